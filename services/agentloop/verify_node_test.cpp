#include "services/agentloop/verify_node.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/data/test_util.h"
#include "internal/guardian/guardian.h"
#include "services/agentloop/contract_gate.h"
#include "services/agentloop/gate_test_util.h"
#include "services/agentloop/node_fixture_test.h"
#include "services/agentloop/run_source_inventory.h"
#include "services/agentloop/service_nodes.h"
#include "services/contractchecks/contract_regressions.h"
#include "services/contractchecks/judge_model_fake_test.h"

namespace tessivane::services {
namespace {

TEST(VerifyNodeConfig, DefaultsAndRefusals) {
  for (const char* raw : {"", "null", "{}"}) {
    auto c = decodeVerifyNodeConfig(raw);
    ASSERT_TRUE(c) << raw;
    EXPECT_EQ(c->scope, "task");
    EXPECT_FALSE(c->executed.build.has_value());
    EXPECT_EQ(c->executed.tests, "detected");
    EXPECT_FALSE(c->executed.public_api.has_value());
    EXPECT_EQ(c->judged.mode, "impacted");
    EXPECT_EQ(c->judged.closure, "changed");
    EXPECT_EQ(c->judged.baseline, "run-start");
  }
  auto c = decodeVerifyNodeConfig(R"({"executed":{"build":false,"public_api":true}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->executed.build, std::optional<bool>(false));
  EXPECT_EQ(c->executed.public_api, std::optional<bool>(true));

  struct Case {
    const char* raw;
    const char* err;
  } cases[] = {
      {R"({"scope":"Run"})", "verify node scope \"Run\" is not \"task\" or \"run\""},
      {R"({"executed":{"tests":"Green"}})",
       "verify node executed.tests \"Green\" is not \"detected\", \"green\" or \"off\""},
      {R"({"judged":{"mode":"all"}})",
       "verify node judged.mode \"all\" is not \"impacted\" or "
       "\"off\""},
      {R"({"judged":{"closure":"full"}})",
       "verify node judged.closure \"full\" is not "
       "\"changed\""},
      {R"({"judged":{"baseline":"head"}})",
       "verify node judged.baseline \"head\" is not "
       "\"run-start\""},
      {R"({"extra":1})", "verify node config: json: unknown field \"extra\""},
      {R"({"judged":{"mode":"off","why":1}})", "verify node config: json: unknown field \"why\""},
  };
  for (const auto& k : cases) {
    auto r = decodeVerifyNodeConfig(k.raw);
    ASSERT_FALSE(r) << k.raw;
    EXPECT_EQ(r.error().message(), k.err);
  }
  // The factory refuses what the decoder refuses.
  auto f = newVerifyFactory(nullptr, {}, nullptr, nullptr);
  EXPECT_FALSE(f(nlohmann::json{{"scope", "both"}}));
}

TEST(VerifyNodeEvidence, SummaryForms) {
  verifyStageOutcome o{.ran = true, .passed = true, .stages = {"build", "tests"}};
  EXPECT_EQ(executedSummary(o), "EXECUTED: passed (build, tests).");
  o.notExecuted = {"tests"};
  EXPECT_EQ(executedSummary(o), "EXECUTED: passed (build); not executed: tests.");
  o.stages = {"tests"};
  EXPECT_EQ(executedSummary(o), "EXECUTED: nothing executed (not executed: tests).");
  EXPECT_TRUE(stageExecutedNothing("  NO TESTS EXECUTED \u2014 none"));
  EXPECT_TRUE(stageExecutedNothing("SKIPPED \u2014 no build"));
  EXPECT_FALSE(stageExecutedNothing("skipped"));

  verifyReport r{.judged = {.ran = true, .passed = false, .complete = false, .evidence = "x"}};
  EXPECT_EQ(verifyEvidence(r),
            "EXECUTED: no executed stage configured on this card.\nJUDGED: x\nThis is an "
            "evaluation problem, not a proven defect in the change set.");
  const std::string dispute = verifyNoChangesEvidence({{"contract_rules:target_rules", "{}"}});
  EXPECT_EQ(dispute.size(), 396u);
  EXPECT_NE(dispute.find("`RULE DISPUTE:`"), std::string::npos);
  EXPECT_EQ(verifyNoChangesEvidence(nlohmann::json::object()).find("RULE DISPUTE"),
            std::string::npos);
}

// A stage with a fixed verdict.
class fixedStage : public agentloop::Validator {
 public:
  fixedStage(bool passed, std::string evidence, std::string disposition = "")
      : r_{.Passed = passed,
           .Name = "s",
           .Evidence = std::move(evidence),
           .Disposition = std::move(disposition)} {}
  std::string Name() const override { return "s"; }
  base::Result<agentloop::ValidationResult> Validate(const base::Context&,
                                                     const agentloop::ValidateContext&) override {
    calls++;
    return r_;
  }
  int calls = 0;

 private:
  agentloop::ValidationResult r_;
};

struct TaskScope {
  std::shared_ptr<nlohmann::json> bb = std::make_shared<nlohmann::json>(nlohmann::json::object());
  agentloop::NodePtr node = std::make_shared<agentloop::Node>(agentloop::Node{.ID = "t1.verify"});
  agentloop::ValidateContext vc{
      .RunID = "r1", .Workdir = "/nonexistent", .Node = node, .Blackboard = bb};
  nlohmann::json report() {
    return nlohmann::json::parse((*bb)["verify:report:t1"].get<std::string>());
  }
};

TEST(VerifyNode, StagesAndJudgement) {
  // Nothing executed and the judgement off: never a pass.
  {
    TaskScope s;
    verifyValidator v;
    v.skipJudge = true;
    auto r = v.Validate(base::Context::Background(), s.vc);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Passed);
    EXPECT_EQ(r->Disposition, "coverage_gap");
    EXPECT_EQ(r->Evidence,
              "EXECUTED: no executed stage configured on this card.\nJUDGED: the verification "
              "engine did not evaluate this change set.");
    EXPECT_EQ((*s.bb)["verify:report:t1"].get<std::string>(),
              R"({"schemaVersion":1,"scope":"task","nodeId":"t1.verify","executed":{"ran":false,)"
              R"("passed":true},"judged":{"ran":false,"passed":false,"complete":false},)"
              R"("disposition":"coverage_gap","passed":false})");
    EXPECT_EQ(s.node->Out("verify_report"), (*s.bb)["verify:report:t1"]);
  }
  // A failing build stops the tests; its own evidence and "rule_violation".
  {
    TaskScope s;
    base::TempDir ws("verify-ws-");
    ws.Write("a.go", "package a\n");
    s.vc.Workdir = ws.path();
    verifyValidator v;
    auto build = std::make_shared<fixedStage>(false, "BUILD FAILED: a.go:1: broke");
    auto tests = std::make_shared<fixedStage>(true, "ok");
    v.build = build;
    v.tests = tests;
    auto r = v.Validate(base::Context::Background(), s.vc);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Passed);
    EXPECT_EQ(r->Evidence, "BUILD FAILED: a.go:1: broke");
    EXPECT_EQ(r->Disposition, "rule_violation");
    EXPECT_EQ(tests->calls, 0);
    // The build verdict became the task's execution receipt.
    EXPECT_TRUE(s.bb->contains("agentloop/execution-evidence:t1"));
  }
  // Tests that executed nothing are listed as such; no gate wired is unavailable.
  {
    TaskScope s;
    verifyValidator v;
    v.tests = std::make_shared<fixedStage>(true, "NO TESTS EXECUTED \u2014 no suite");
    auto r = v.Validate(base::Context::Background(), s.vc);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Passed);
    EXPECT_EQ(r->Disposition, "verification_unavailable");
    EXPECT_EQ(r->Evidence,
              "EXECUTED: nothing executed (not executed: tests).\nNO TESTS EXECUTED \u2014 no "
              "suite\nJUDGED: the verification engine did not evaluate this change set.");
    EXPECT_EQ(s.report()["judged"]["evidence"],
              "CONTRACT VERIFICATION INCOMPLETE: no verification engine is wired to this run.");
    EXPECT_EQ(s.report()["executed"]["notExecuted"], nlohmann::json::array({"tests"}));
  }
  // A stage error is the gate's error, and nothing is published.
  {
    TaskScope s;
    class broken : public agentloop::Validator {
     public:
      std::string Name() const override { return "b"; }
      base::Result<agentloop::ValidationResult> Validate(
          const base::Context&, const agentloop::ValidateContext&) override {
        return base::Fail("runner vanished");
      }
    };
    verifyValidator v;
    v.build = std::make_shared<broken>();
    EXPECT_FALSE(v.Validate(base::Context::Background(), s.vc));
    EXPECT_FALSE(s.bb->contains("verify:report:t1"));
  }
}

TEST(VerifyNode, RequiredUIProof) {
  auto g = std::make_shared<agentloop::Graph>();
  auto task_node = [](std::string id, nlohmann::json spec) {
    agentloop::Node n{.ID = std::move(id), .Kind = "verify", .Spec = std::move(spec)};
    n.SetOutput("task.id", "t1");
    n.SetOutput("task.contract",
                nlohmann::json::array({"The settings page shows the saved theme in the browser.",
                                       "Parse returns an error for empty input."}));
    return n;
  };
  auto verify = g->AddNode(task_node("t1.verify", {{"validator", {{"type", "verify"}}}}));
  auto ui = g->AddNode(task_node("t1.ui", {{"validator", {{"type", "ui_test"}}}}));
  ASSERT_TRUE(verify && ui);
  agentloop::ValidateContext vc{.RunID = "r1", .Node = *verify, .Graph = g};
  (*ui)->Status = std::string(agentloop::StatusPassed);
  (*ui)->SetOutput("evidence", "UI test skipped: no app");
  auto a = requiredUIProof(&vc);
  EXPECT_FALSE(a.satisfied);
  EXPECT_EQ(a.disposition, "coverage_gap");
  EXPECT_EQ(a.message,
            "REQUIRED UI PROOF: task \"t1\" requires UI evidence for 1 clause(s), and no UI card "
            "in this scope passed with observed evidence.");
  (*ui)->SetOutput("evidence", "WEB VERIFY: app booted OK");
  EXPECT_TRUE(requiredUIProof(&vc).satisfied);
  (*ui)->Status = std::string(agentloop::StatusFailed);
  EXPECT_FALSE(requiredUIProof(&vc).satisfied);

  // The verify card stops before the judgement and publishes the UI message alone.
  auto bb = std::make_shared<nlohmann::json>(nlohmann::json::object());
  vc.Blackboard = bb;
  std::atomic<int> judged{0};
  verifyValidator v;
  v.gate = [&](const base::Context&, const LoopContractGateRequest&) {
    judged++;
    return std::string();
  };
  auto r = v.Validate(base::Context::Background(), vc);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Passed);
  EXPECT_EQ(r->Evidence, a.message);
  EXPECT_EQ(judged.load(), 0);
}

class RunScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TESSIVANE_HOME", dir_.path().c_str(), 1);
    root_ = dir_.Join("proj");
    dir_.Write("proj/go.mod", "module example.com/m\n\ngo 1.19\n");
    dir_.Write("proj/a.go", "package m\n\nfunc A() int { return 1 }\n");
    dir_.Write("proj/a_test.go",
               "package m\n\nimport \"testing\"\n\nfunc TestA(t *testing.T) {\n\tif A() != 1 "
               "{\n\t\tt.Fatal(\"A\")\n\t}\n}\n");
    testing::GitInit(root_);
    testing::GitCommitAll(root_);
    wt_ = dir_.Join("wt");
    testing::Run(root_, {"git", "worktree", "add", "-q", "-b", "agent", wt_});
    auto inv = captureRunSourceInventory("r1", wt_);
    ASSERT_TRUE(inv) << inv.error().message();
    (*bb_)[std::string(kRunSourceInventoryBlackboardKey)] = ToJSON(*inv);
    (*bb_)["contract_rules:project_root"] = root_;
  }
  agentloop::ValidateContext vc() {
    return {.RunID = "r1", .Workdir = wt_, .Node = node_, .Blackboard = bb_};
  }
  base::TempDir dir_{"verify-node-"};
  std::string root_, wt_;
  std::shared_ptr<nlohmann::json> bb_ = std::make_shared<nlohmann::json>(nlohmann::json::object());
  agentloop::NodePtr node_ =
      std::make_shared<agentloop::Node>(agentloop::Node{.ID = "finalize-verify"});
};

TEST_F(RunScopeTest, CertifiesTheExactCandidate) {
  testing::FakeJudgeModel judge;  // passes every rule it is asked about
  auto g = std::make_shared<guardian::Guardian>();
  auto cfg = guardian::testing::NamedModelsConfig(
      judge.url(),
      {"tessivane-verifier-level-1", "tessivane-verifier-level-2", "tessivane-verifier-level-3"});
  ASSERT_TRUE(g->SaveConfig(base::Context::Background(), &cfg));
  auto pool = data::NewProjectPool(std::nullopt, data::testing::tempStateDirs(dir_));
  auto repo = std::make_shared<data::ContractChecksRepo>(pool);
  data::ContractCheck rule;
  rule.ID = "r1";
  rule.ProjectRoot = root_;
  rule.ScopeType = "file";
  rule.ScopeID = "a.go";
  rule.FilePath = "a.go";
  rule.Kind = "rule";
  rule.Text = "A returns 1.";
  rule.Status = "passing";
  rule.Enabled = true;
  rule.Source = "authored";
  ASSERT_TRUE(repo->Put(rule));
  ServiceDeps deps;
  deps.Guardian = g;
  deps.Repo = repo;
  deps.VerifyFns = std::make_shared<data::VerifyFunctionsRepo>(pool);
  auto svc = std::make_shared<ContractChecksService>(deps);
  svc->SetActiveRoot(root_);

  // The run's change: a new helper beside A.
  dir_.Write("wt/b.go", "package m\n\nfunc B() int { return A() + 1 }\n");
  (*bb_)["touched:t1.code"] = nlohmann::json::array({"b.go"});
  auto reg = newLoopValidators(nullptr, {"go"}, g,
                               {loopValidatorOptions{.ContractGate = newLoopContractGate(svc)}});
  auto v = reg->Build("verify", nlohmann::json{{"scope", "run"}});
  ASSERT_TRUE(v && *v) << (v ? "" : v.error().message());
  auto r = (*v)->Validate(base::Context::Background(), vc());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Passed) << r->Evidence;
  EXPECT_TRUE(r->Evidence.starts_with("EXECUTED: passed (build, tests).\n")) << r->Evidence;
  EXPECT_TRUE(r->Evidence.ends_with("\nJUDGED: no rule newly fails after this change set."))
      << r->Evidence;
  const std::string certified = (*bb_)["services/agentloop/certified-candidate"];
  EXPECT_EQ(certified.size(), 64u);
  EXPECT_EQ(node_->Out("certified_candidate"), certified);
  auto fresh = loopCandidateFingerprint(base::Context::Background(), wt_, root_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, certified);
  EXPECT_EQ((*bb_)["verify:summary:run"], r->Evidence);
  auto report = nlohmann::json::parse((*bb_)["verify:report:run"].get<std::string>());
  EXPECT_EQ(report["passed"], true);
  EXPECT_EQ(report["executed"]["stages"], nlohmann::json::array({"build", "tests"}));
  svc.reset();
  pool->CloseAll();
}

TEST_F(RunScopeTest, MovingProjectEndsTransient) {
  dir_.Write("wt/b.go", "package m\n\nfunc B() int { return 2 }\n");
  (*bb_)["touched:t1.code"] = nlohmann::json::array({"b.go"});
  int commits = 0;
  auto reg =
      newLoopValidators(nullptr, {"go"}, nullptr,
                        {loopValidatorOptions{.ContractGate = [&](const base::Context&,
                                                                  const LoopContractGateRequest&) {
                          // Someone lands a commit on the project while the candidate is judged.
                          dir_.Write("proj/c" + std::to_string(++commits) + ".txt", "x\n");
                          testing::GitCommitAll(root_);
                          return std::string();
                        }}});
  auto v = reg->Build("verify", nlohmann::json{{"scope", "run"},
                                               {"executed", {{"build", false}, {"tests", "off"}}}});
  ASSERT_TRUE(v && *v);
  auto r = (*v)->Validate(base::Context::Background(), vc());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Passed);
  EXPECT_EQ(r->Disposition, "transient");
  EXPECT_EQ(r->Evidence,
            "The base kept moving during certification; retry verification on the current base");
  EXPECT_EQ(commits, 3);
  EXPECT_EQ((*bb_)["services/agentloop/certified-candidate"], "");
  EXPECT_FALSE(node_->Outputs.contains("certified_candidate"));
  EXPECT_EQ(
      (*bb_)["verify:report:run"],
      R"({"schemaVersion":1,"scope":"run","nodeId":"finalize-verify","executed":{"ran":false,)"
      R"("passed":false},"judged":{"ran":false,"passed":false,"complete":false},)"
      R"("passed":false})");
}

TEST_F(RunScopeTest, NoChangesAsksForAChangeOrADispute) {
  (*bb_)["contract_rules:target_rules"] = "{\"checkIds\":[\"r1\"]}";
  auto reg =
      newLoopValidators(nullptr, {"go"}, nullptr,
                        {loopValidatorOptions{.ContractGate = [](const base::Context&,
                                                                 const LoopContractGateRequest&) {
                          return std::string("unexpected");
                        }}});
  auto v = reg->Build("verify", nlohmann::json{{"scope", "run"},
                                               {"executed", {{"build", false}, {"tests", "off"}}}});
  ASSERT_TRUE(v && *v);
  auto r = (*v)->Validate(base::Context::Background(), vc());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Passed);
  EXPECT_EQ(r->Disposition, "default");
  EXPECT_NE(r->Evidence.find("JUDGED: NO CHANGES TO CERTIFY"), std::string::npos) << r->Evidence;
  EXPECT_NE(r->Evidence.find("`RULE DISPUTE:`"), std::string::npos);
}


TEST(VerifyNode, UIRequiredFactReadsTheCompiledClauses) {
  testing::NodeFixture f;
  agentloop::Node card{.ID = "t1.code", .Kind = "task"};
  card.SetOutput("task.id", "t1");
  const auto contract =
      nlohmann::json::array({"The settings page shows the saved theme in the browser.",
                             " The settings page shows the saved theme in the browser."});
  card.SetOutput("task.contract", contract);
  ASSERT_TRUE(f.engine->Graph->AddNode(std::move(card)));
  auto reg = newLoopExecutors(nullptr, commandPolicy{}, {}, "");
  auto ex = reg->Lookup("decision");
  ASSERT_TRUE(ex);
  agentloop::Node scoped{
      .ID = "t1.ui_required", .Kind = "decision", .Spec = {{"when", "contract.ui_required"}}};
  scoped.SetOutput("task.id", "t1");
  scoped.SetOutput("task.contract", contract);  // every card of a compiled task carries it
  ASSERT_TRUE(f.Run(*ex, scoped));
  EXPECT_EQ(f.last->OutputText("evidence"),
            "contract.ui_required: 1 sealed UI clause(s) in this scope \u2192 match");
  ASSERT_TRUE(f.Run(*ex, agentloop::Node{.ID = "ui_required",
                                         .Kind = "decision",
                                         .Spec = {{"when", "contract.ui_required"}}}));
  EXPECT_EQ(f.last->OutputText("evidence"),
            "contract.ui_required: 1 sealed UI clause(s) in this run \u2192 match");
  agentloop::Node other{
      .ID = "t2.ui_required", .Kind = "decision", .Spec = {{"when", "contract.ui_required"}}};
  other.SetOutput("task.id", "t2");
  ASSERT_TRUE(f.Run(*ex, other));
  EXPECT_EQ(f.last->OutputText("evidence"),
            "contract.ui_required: no sealed UI clause in this scope \u2192 default");
}


TEST_F(RunScopeTest, ConflictingUpdateAndProjectRootRuns) {
  auto reg =
      newLoopValidators(nullptr, {"go"}, nullptr,
                        {loopValidatorOptions{.ContractGate = [](const base::Context&,
                                                                 const LoopContractGateRequest&) {
                          return std::string();
                        }}});
  const nlohmann::json params = {{"scope", "run"},
                                 {"executed", {{"build", false}, {"tests", "off"}}}};
  // The project root itself: judged and passed, never certified.
  {
    auto v = reg->Build("verify", params);
    ASSERT_TRUE(v && *v);
    dir_.Write("proj/b.go", "package m\n\nfunc B() int { return 2 }\n");
    (*bb_)["touched:t1.code"] = nlohmann::json::array({"b.go"});
    auto vc = this->vc();
    vc.Workdir = root_;
    auto r = (*v)->Validate(base::Context::Background(), vc);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->Passed) << r->Evidence;
    EXPECT_EQ((*bb_)["services/agentloop/certified-candidate"], "");
    EXPECT_FALSE(node_->Outputs.contains("certified_candidate"));
    testing::GitCommitAll(root_);
  }
  // The worktree cannot be brought up to date: the update's error, no disposition.
  dir_.Write("wt/a.go", "package m\n\nfunc A() int { return 2 }\n");
  dir_.Write("proj/a.go", "package m\n\nfunc A() int { return 3 }\n");
  testing::GitCommitAll(root_);
  auto v = reg->Build("verify", params);
  ASSERT_TRUE(v && *v);
  auto r = (*v)->Validate(base::Context::Background(), vc());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Passed);
  EXPECT_EQ(r->Disposition, "");
  EXPECT_FALSE(r->Evidence.empty());
  EXPECT_EQ((*bb_)["verify:summary:run"], r->Evidence);
}

}  // namespace
}  // namespace tessivane::services
