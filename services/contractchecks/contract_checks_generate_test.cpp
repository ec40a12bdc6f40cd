#include "services/contractchecks/contract_checks_generate.h"

#include <gtest/gtest.h>

#include "internal/analytics/analytics.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/contractchecks/judge_model_fake_test.h"

namespace tessivane::services {
namespace {

constexpr std::string_view kA = "export function a(id: string): string {\n  return id;\n}\n";

class ScopeOperations : public testing::FakeJudgeService {
 protected:
  void SetUp() override {
    FakeJudgeService::SetUp();
    ASSERT_TRUE(base::WriteFile(root_ + "/src/a.ts", kA));
    model_.reply([this](const std::string& user) {
      if (base::HasPrefix(user, "Propose ")) return generated_;
      return testing::judgeReply(user, true);
    });
  }
  std::vector<std::string> proposals() {
    std::vector<std::string> out;
    for (const auto& u : model_.users())
      if (base::HasPrefix(u, "Propose ")) out.push_back(u.substr(0, u.find('\n')));
    return out;
  }
  std::vector<std::string> texts(const std::vector<ContractCheck>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ID.size() > 12 ? r.Text : r.ID + ":" + r.Status);
    return out;
  }

  std::string generated_ =
      R"(Here: {"items": ["Returns a string.", " Returns a string. ", "Keeps ids.", "  ", "Never throws."]})";
};

TEST_F(ScopeOperations, GenerateAsksForABoundedCountAndStoresEachNewTextOnce) {
  put("keep", "rule", "Keeps ids.", "src/a.ts");
  auto rows =
      svc_->Generate(base::Context::Background(), "file", "src/a.ts", "src/a.ts", "rule", 0);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(texts(*rows),
            (std::vector<std::string>{"keep:not_run", "Returns a string.", "Never throws."}));
  for (size_t i = 1; i < rows->size(); ++i) {
    const auto& r = (*rows)[i];
    EXPECT_EQ(r.Status, "not_run");
    EXPECT_TRUE(r.Enabled);
    EXPECT_EQ(r.FilePath, "src/a.ts");
    EXPECT_EQ(r.Kind, "rule");
    EXPECT_FALSE(r.CreatedAt.empty());
    EXPECT_GT(r.Position, (*rows)[i - 1].Position);
  }
  EXPECT_EQ(model_.maxTokens().back(), 4096);
  for (int count : {-1, 9, 8, 1}) {
    auto again =
        svc_->Generate(base::Context::Background(), "file", "src/a.ts", "src/a.ts", "rule", count);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 3u);
  }
  auto ask = [](int n) {
    return "Propose " + std::to_string(n) + " rules for this file src/a.ts.";
  };
  EXPECT_EQ(proposals(), (std::vector<std::string>{ask(4), ask(4), ask(4), ask(8), ask(1)}));

  generated_ = "no list at all";
  auto bad = svc_->Generate(base::Context::Background(), "file", "src/a.ts", "src/a.ts", "test", 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "could not parse generated checks");
  EXPECT_EQ(proposals().back(), "Propose 2 test cases for this file src/a.ts.");
}

TEST_F(ScopeOperations, GenerationStopsWhenTheMessagesLeaveNoOutput) {
  auto sized = [](size_t a, size_t b) {
    return std::vector<llm::Message>{{"system", std::string(a, 's')},
                                     {"user", std::string(b, 'u')}};
  };
  EXPECT_EQ(generationOutputAllowance(sized(10, 10)), 4096);
  EXPECT_EQ(generationOutputAllowance(sized(20000, 3452)), 100);
  EXPECT_EQ(generationOutputAllowance(sized(20000, 3552)), 0);
  EXPECT_EQ(bulletList({"a", "b"}), "- a\n- b\n");
  EXPECT_EQ(bulletList({}), "");
  EXPECT_EQ(generationCount(0), 4);
  EXPECT_EQ(generationCount(8), 8);
}

class RecordingOrchestrator : public VerifyOrchestrator {
 public:
  std::pair<int, std::vector<std::string>> UpdateRulesForWorkspaceFiles(
      const base::Context&, std::string_view, std::string_view,
      const std::vector<std::string>&) override {
    return {0, {}};
  }
  base::Status RunFile(const base::Context&, std::string_view root, std::string_view file,
                       const RunCause& cause) override {
    calls.push_back(std::string(root) + "|" + std::string(file) + "|" + cause.Trigger + "|" +
                    cause.Actor + "|" + base::Join(cause.Files, ",") + "|" +
                    std::to_string(cause.FileCount));
    return base::Ok();
  }
  std::vector<std::string> calls;
};

TEST_F(ScopeOperations, WithAnOrchestratorRulesOfAFileComeFromVerifyingIt) {
  auto orch = std::make_shared<RecordingOrchestrator>();
  svc_->SetVerifyOrchestrator(orch);
  put("keep", "rule", "Keeps ids.", "src/a.ts");
  auto rows = svc_->Generate(base::Context::Background(), "file", "src/a.ts", "", "rule", 2);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(texts(*rows), std::vector<std::string>{"keep:not_run"});
  EXPECT_EQ(orch->calls,
            std::vector<std::string>{root_ + "|src/a.ts|rules_requested|user|src/a.ts|1"});
  EXPECT_TRUE(proposals().empty());

  // A folder has no owning file: the model proposes its rules.
  indexer_ = indexer::Indexer::New(root_);
  ASSERT_TRUE(indexer_->RebuildContext(base::Context::Background()));
  rows = svc_->Generate(base::Context::Background(), "directory", "src", "", "rule", 2);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(proposals(), std::vector<std::string>{"Propose 2 rules for this directory src."});
  EXPECT_EQ(orch->calls.size(), 1u);
}

TEST_F(ScopeOperations, RunScopeJudgesEnabledRulesInTheBackground) {
  put("r1", "rule", "Returns the id.", "src/a.ts");
  auto off = put("r2", "rule", "Is disabled.", "src/a.ts");
  off.Enabled = false;
  ASSERT_TRUE(repo_->Put(off));
  auto hidden = put("r3", "rule", "Is hidden.", "src/a.ts");
  hidden.Dismissal = "false_positive";
  hidden.DismissedAt = nowRFC();
  ASSERT_TRUE(repo_->Put(hidden));
  auto intent = put("r4", "rule", "Hands ids back.", "src/a.ts");
  intent.Source = "extracted";
  intent.Category = "Intent";
  intent.TestName = "old";
  ASSERT_TRUE(repo_->Put(intent));
  put("t1", "test", "Trims nothing.", "src/b.ts");

  // Only tests in the scope and only rules asked for: nothing starts.
  auto none = svc_->RunScope(base::Context::Background(), "file", "src/b.ts", "src/b.ts", "rule");
  ASSERT_TRUE(none);
  EXPECT_EQ(texts(*none), std::vector<std::string>{"t1:not_run"});

  auto rows = svc_->RunScope(base::Context::Background(), "file", "src/a.ts", "src/a.ts", "rule");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(texts(*rows), (std::vector<std::string>{"r1:running", "r2:not_run", "r4:asserted"}));
  svc_->WaitBackground();
  EXPECT_EQ(row("r1").Status, "passing");
  EXPECT_EQ(row("r2").Status, "not_run");
  EXPECT_EQ(row("r4").Status, "asserted");
  EXPECT_EQ(row("r4").TestName, "");
  EXPECT_EQ(row("t1").Status, "not_run");
  for (const auto& u : model_.users()) EXPECT_EQ(u.find("Hands ids back."), std::string::npos);
}

TEST_F(ScopeOperations, ValidationStoresAVerdictOrTheReasonTheSourceCouldNotBeRead) {
  ASSERT_TRUE(base::WriteFile(dir_.Join("secret.txt"), "SECRET-CONTENT\n"));
  put("ok", "rule", "Returns the id.", "src/a.ts");
  put("gone", "rule", "Exists.", "src/gone.ts");
  put("out", "rule", "Reads the secret.", "../secret.txt");
  svc_->runValidation(root_, "nobody", "not_run");
  svc_->runValidation(root_, "ok", "not_run");
  EXPECT_EQ(row("ok").Status, "passing");
  EXPECT_TRUE(base::HasPrefix(row("ok").SourceFingerprint, "sha256:"));
  for (std::string id : {"gone", "out"}) {
    svc_->runValidation(root_, id, "not_run");
    EXPECT_EQ(row(id).Status, "error") << id;
    EXPECT_TRUE(base::HasPrefix(row(id).Detail, "could not read source: ")) << row(id).Detail;
  }
  for (const auto& u : model_.users()) EXPECT_EQ(u.find("SECRET-CONTENT"), std::string::npos);
}


TEST_F(ScopeOperations, DependencyInstallsReportFailureInTheirAnswer) {
  auto res = svc_->InstallDependencies(base::Context::Background());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_FALSE(res->OK);
  EXPECT_LE(res->Output.size(), 4000u);
  auto j = res->ToJSON();
  EXPECT_EQ(j.begin().key(), "ok");
  svc_->SetActiveRoot("");
  EXPECT_EQ(svc_->InstallDependencies(base::Context::Background()).error().message(),
            "no active project");
}

TEST_F(ScopeOperations, RunsAndValidationsAreCounted) {
  testing::Intake intake;
  auto client = analytics::New("phc_key", intake.url(), "1.2.3", "b42", "anon-1",
                               std::chrono::milliseconds(0), std::nullopt, false);
  analytics::SetDefault(client);
  put("r1", "rule", "Returns the id.", "src/a.ts");
  put("r2", "rule", "Exists.", "src/gone.ts");
  put("t1", "test", "Trims nothing.", "src/a.ts");
  auto on = svc_->RunScope(base::Context::Background(), "file", "src/a.ts", "src/a.ts", "rule");
  ASSERT_TRUE(on);
  svc_->WaitBackground();
  svc_->runValidation(root_, "nobody", "not_run");
  svc_->runValidation(root_, "r2", "not_run");
  analytics::SetDefault(nullptr);
  ASSERT_TRUE(client->Close());

  auto batches = intake.properties("contracts_scope_evaluated_batch");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]["scope_type"], "file");
  EXPECT_EQ(batches[0]["rule_count"], 1);
  EXPECT_EQ(batches[0]["test_count"], 0);
  EXPECT_EQ(batches[0]["success_count"], 1);
  EXPECT_EQ(batches[0]["fail_count"], 0);
  std::vector<base::Json> validated;
  for (const auto& e : intake.properties("contract_rule_evaluated"))
    if (!e.contains("batched")) validated.push_back(e);
  ASSERT_EQ(validated.size(), 1u);
  EXPECT_EQ(validated[0]["check_id"], "r2");
  EXPECT_EQ(validated[0]["status"], "error");
  EXPECT_EQ(validated[0]["has_source_file"], false);
}

}  // namespace
}  // namespace tessivane::services
