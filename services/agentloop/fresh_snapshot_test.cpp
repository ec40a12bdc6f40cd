#include "services/agentloop/fresh_snapshot.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/guardian/guardian.h"
#include "internal/llm/fake_provider.h"
#include "internal/guardian/testing.h"
#include "services/agentloop/contract_seal.h"
#include "services/agentloop/gate_test_util.h"
#include "services/agentloop/guard.h"
#include "services/agentloop/guardian_audit.h"
#include "services/agentloop/loop_model.h"

namespace tessivane::services {
namespace {

// A rule-judge reply: one item for the rule, failing with the reason and the quoted violation.
std::string failingRuleReply(const std::string& reason, const std::string& violation) {
  return "<results><item id=\"rule-0\" pass=\"false\"><why>" + reason +
         "</why><evidence line=\"1\">" + violation + "</evidence></item></results>";
}

const std::string kParseClause = "An empty name returns an error naming C:\\data\\users.txt";
// The clause as a model quotes it with single back slashes inside a JSON string.
const std::string kPathQuote = "An empty name returns an error naming C:\\data\\users.txt";
const std::string kParseImpl =
    "package p\n\nimport \"errors\"\n\n"
    "func Parse(s string) error {\n\tif s == \"\" {\n"
    "\t\treturn errors.New(\"empty\")\n\t}\n\treturn nil\n}\n";
const std::string kParseTest =
    "package p\n\nimport \"testing\"\n\nfunc TestParse(t *testing.T) {\n"
    "\tif err := Parse(\"\"); err == nil {\n\t\tt.Fatal(\"want an error\")\n\t}\n}\n";

// A Go module with two approved tasks stamped on compiled cards, the run-start inventory bound
// before the change, the seal of task t1 taken, and a signer.
class FreshSnapshot : public ::testing::Test {
 protected:
  base::TempDir dir{"fresh-snapshot-"};
  std::string ws = dir.Join("ws"), artifacts = dir.Join("artifacts");
  std::shared_ptr<agentloop::Graph> graph = std::make_shared<agentloop::Graph>();
  std::shared_ptr<nlohmann::json> board = std::make_shared<nlohmann::json>(
      nlohmann::json{{"agentloop/goal", "Make Parse reject empty input."},
                     {"agentloop/hypothesis", "Parse lacks a guard."}});
  std::shared_ptr<changedClosureSignerCache> keys =
      std::make_shared<changedClosureSignerCache>(dir.Join("keys/signing.key"));
  contractRulesSignerSource signer = [k = keys] { return k->Get(); };

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(artifacts, 0700));
    dir.Write("ws/go.mod", "module example.com/p\n\ngo 1.19\n");
    dir.Write("ws/parse.go", "package p\n\nfunc Parse(s string) error { return nil }\n");
    dir.Write("ws/format.go", "package p\n\nfunc Format(s string) string { return s }\n");
    dir.Write("ws/parse_test.go", kParseTest);
    agentloop::Node plan{.ID = "plan", .Kind = "task_breakdown"};
    plan.SetOutput("preflight_plan_artifact_sha256", "sha256:" + std::string(64, 'b'));
    ASSERT_TRUE(graph->AddNode(plan));
    for (const auto& [id, task, clause, files] :
         {std::tuple{"t1.code", "t1", kParseClause,
                     nlohmann::json{"parse.go", "parse_test.go", "go.mod"}},
          std::tuple{"t2.code", "t2", std::string("Format keeps the text unchanged"),
                     nlohmann::json{"format.go"}}}) {
      agentloop::Node n{.ID = id, .Kind = "task"};
      n.SetOutput("task.id", task);
      n.SetOutput("task.contract", nlohmann::json{clause});
      n.SetOutput("task.files", files);
      ASSERT_TRUE(graph->AddNode(n));
    }
    auto start = captureRunSourceInventory("run-1", ws);
    ASSERT_TRUE(start) << start.error().message();
    (*board)[std::string(kRunSourceInventoryBlackboardKey)] = ToJSON(*start);
    auto seal = run("seal_task_contract", "t1");
    ASSERT_TRUE(seal.Passed) << seal.Evidence;
  }

  agentloop::ValidateContext context(const std::string& task) {
    auto node = std::make_shared<agentloop::Node>(agentloop::Node{.ID = "gate"});
    node->SetOutput("task.id", task);
    return agentloop::ValidateContext{.RunID = "run-1",
                                      .Workdir = ws,
                                      .ArtifactDir = artifacts,
                                      .Node = node,
                                      .Graph = graph,
                                      .Blackboard = board};
  }
  agentloop::ValidationResult run(const std::string& type, const std::string& task) {
    auto trust = std::make_shared<changedClosureWorkspaceTrustEvaluator>();
    trust->signer = signer;
    auto registry = newLoopValidators(nullptr, {}, nullptr, {{.Trust = trust}});
    auto v = registry->Build(type, nullptr);
    EXPECT_TRUE(v);
    auto vc = context(task);
    auto r = (*v)->Validate(base::Context::Background(), vc);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : agentloop::ValidationResult{};
  }
  void accept(const std::vector<std::string>& files) { (*board)["touched:t1.code"] = files; }
  base::Status revalidate() {
    auto vc = context("t1");
    auto sealed = contractRulesReadSealArtifact(&vc, "task-t1", "t1", false);
    if (!sealed) return std::unexpected(sealed.error());
    auto snap = contractRulesReadSnapshotArtifact(&vc, "task-t1", "t1", false, signer,
                                                  sealed->Artifacts, sealed->Contract);
    if (!snap) return std::unexpected(snap.error());
    return revalidateContractRulesFreshSnapshot(&vc, "task-t1", "t1", false, sealed->Contract,
                                                *snap);
  }
};

TEST_F(FreshSnapshot, RefreshWritesSignedSnapshotThatStaysFreshUntilAByteChanges) {
  dir.Write("ws/parse.go", kParseImpl);
  accept({"parse.go"});
  auto r = run("refresh_contract_rules", "t1");
  ASSERT_TRUE(r.Passed) << r.Disposition << ": " << r.Evidence;
  ASSERT_EQ(r.ArtifactRefs.size(), 3u);
  const std::string file =
      artifacts + "/verification/contract-rules/task-t1/fresh-contract-rules.json";
  EXPECT_EQ(r.ArtifactRefs[1], file);
  EXPECT_EQ(r.ArtifactRefs[2],
            artifacts + "/verification/contract-rules/task-t1/receipts/fresh_snapshot.json");
  EXPECT_TRUE(base::Exists(artifacts + "/contract-rules-refresh-cache.db"));
  auto doc = nlohmann::json::parse(*base::ReadFile(file));
  EXPECT_TRUE(r.Evidence.ends_with("snapshot " + doc["snapshotSha256"].get<std::string>()));
  EXPECT_EQ(doc["changedFiles"], nlohmann::json{"parse.go"});
  bool carrier = false;
  for (const auto& c : doc["proofCarrierCandidates"])
    carrier =
        carrier || (c["proofKind"] == "unit_test" && c["testName"] == "TestParse" &&
                    c["command"] == nlohmann::json{"go", "test", "-v", ".", "-run", "^TestParse$"});
  EXPECT_TRUE(carrier) << doc["proofCarrierCandidates"].dump();
  bool sealedRule = false;
  for (const auto& rule : doc["rules"])
    sealedRule = sealedRule || rule["origin"] == "sealed_clause";
  EXPECT_TRUE(sealedRule);

  // The file re-read through its receipt decodes; a second refresh reuses the cache.
  ASSERT_TRUE(revalidate());
  // Saved again with the same bytes: still fresh.
  dir.Write("ws/parse.go", kParseImpl);
  EXPECT_TRUE(revalidate());
  // One changed byte: stale.
  dir.Write("ws/parse.go", kParseImpl + " ");
  auto stale = revalidate();
  ASSERT_FALSE(stale);
  auto failure = contractRulesSnapshotValidationFailure("x", stale.error());
  EXPECT_EQ(failure.Disposition, "stale_index");
  EXPECT_EQ(failure.Evidence,
            "the exact source/config/test snapshot identity changed after contracts and rules "
            "were refreshed");
}

TEST_F(FreshSnapshot, RefusesChangesWithoutAnalyzableSource) {
  dir.Write("ws/go.mod", "module example.com/p\n\ngo 1.20\n");
  accept({"go.mod"});
  auto r = run("refresh_contract_rules", "t1");
  EXPECT_FALSE(r.Passed);
  // The changed go.mod is pinned first, and this contract states no module/go requirement.
  EXPECT_EQ(r.Disposition, "verification_unavailable");
  EXPECT_EQ(r.Evidence, "changed go.mod has no exact host-supported sealed module/go requirement");
  EXPECT_FALSE(
      base::Exists(artifacts + "/verification/contract-rules/task-t1/fresh-contract-rules.json"));

  // Without a signer nothing is written.
  dir.Write("ws/go.mod", "module example.com/p\n\ngo 1.19\n");
  dir.Write("ws/parse.go", kParseImpl);
  accept({"parse.go"});
  signer = [] { return std::optional<verify::attest::Signer>(); };
  r = run("refresh_contract_rules", "t1");
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Disposition, "verification_unavailable");
  EXPECT_TRUE(r.Evidence.starts_with("sign fresh contract/rules snapshot")) << r.Evidence;
}

TEST_F(FreshSnapshot, DecodingChecksTheSelfHash) {
  dir.Write("ws/parse.go", kParseImpl);
  accept({"parse.go"});
  ASSERT_TRUE(run("refresh_contract_rules", "t1").Passed);
  const auto bytes =
      *base::ReadFile(artifacts + "/verification/contract-rules/task-t1/fresh-contract-rules.json");
  auto good = decodeContractRulesFreshSnapshot(bytes);
  ASSERT_TRUE(good) << good.error().message();
  auto doc = nlohmann::json::parse(bytes);
  doc["unknownKey"] = 1;
  auto extra = decodeContractRulesFreshSnapshot(doc.dump());
  ASSERT_TRUE(extra);
  EXPECT_TRUE(contractRulesFreshSnapshotEqual(*good, *extra));
  for (const auto& [key, value] :
       {std::pair{"closureSha256", nlohmann::json("sha256:x")},
        std::pair{"schemaVersion", nlohmann::json(1)}, std::pair{"taskId", nlohmann::json("t2")}}) {
    auto edited = nlohmann::json::parse(bytes);
    edited[key] = value;
    auto got = decodeContractRulesFreshSnapshot(edited.dump());
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error().message(),
              "fresh contract/rules snapshot hash does not match its canonical payload");
  }
}

// The node's model behind a loopback provider, with every request the gate made recorded.
class recordingLLM : public agentloop::LLM {
 public:
  std::shared_ptr<agentloop::LLM> inner;
  std::vector<agentloop::CompletionRequest> requests;
  base::Result<agentloop::CompletionResponse> Complete(
      const base::Context& ctx, const agentloop::CompletionRequest& req) override {
    requests.push_back(req);
    return inner->Complete(ctx, req);
  }
  std::string Name() const override { return "recording"; }
};

class GuardianProofAudit : public FreshSnapshot {
 protected:
  void SetUp() override {
    FreshSnapshot::SetUp();
    auto cfg = guardian::testing::LoopbackModelConfig(fake_.URL());
    ASSERT_TRUE(g_->SaveConfig(base::Context::Background(), &cfg));
    auto inner = std::make_shared<guardianLoopLLM>();
    inner->g = g_;
    inner->modelID = "m";
    model_->inner = inner;
  }
  agentloop::ValidationResult audit() {
    auto trust = std::make_shared<changedClosureWorkspaceTrustEvaluator>();
    trust->signer = signer;
    auto registry = newLoopValidators(nullptr, {}, nullptr, {{.Trust = trust}});
    auto v = registry->Build("guardian_proof_audit", nullptr);
    EXPECT_TRUE(v);
    auto vc = context("t1");
    vc.LLM = model_;
    vc.LLMModel = "m";
    auto r = (*v)->Validate(base::Context::Background(), vc);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : agentloop::ValidationResult{};
  }
  void reply(const std::string& text) {
    fake_.PushJSON(200, llm::testing::Reply(nlohmann::json(text).dump()));
  }

  llm::testing::FakeProvider fake_;
  std::shared_ptr<guardian::Guardian> g_ = std::make_shared<guardian::Guardian>();
  std::shared_ptr<recordingLLM> model_ = std::make_shared<recordingLLM>();
};

TEST_F(GuardianProofAudit, BoundedFormatRepairsThenCertifiedAndReused) {
  dir.Write("ws/parse.go", kParseImpl);
  accept({"parse.go"});
  auto refreshed = run("refresh_contract_rules", "t1");
  ASSERT_TRUE(refreshed.Passed) << refreshed.Evidence;
  auto snap = nlohmann::json::parse(*base::ReadFile(refreshed.ArtifactRefs[1]));
  std::string carrier;
  for (const auto& c : snap["proofCarrierCandidates"])
    if (c["proofKind"] == "unit_test" && c["testName"] == "TestParse") carrier = c["candidateId"];
  ASSERT_FALSE(carrier.empty());
  const std::string clauseID = snap["rules"][0]["clauseId"];

  reply("I cannot answer in JSON.");
  reply("{\"obligations\": [");
  // A fenced reply whose quote holds a Windows path with single back slashes.
  reply("```json\n{\"obligations\":[{\"clauseId\":\"" + clauseID +
        "\",\"carrierSelections\":[{\"proofKind\":\"unit_test\",\"candidateIds\":[\"" + carrier +
        "\"]}],\"citations\":[{\"quote\":\"" + kPathQuote +
        "\"}],\"coverage\":\"covered\",\"gap\":false}]}\n```");
  auto r = audit();
  ASSERT_TRUE(r.Passed) << r.Disposition << ": " << r.Evidence;
  EXPECT_TRUE(r.Evidence.ends_with("(2 bounded Guardian format repairs were recorded)"))
      << r.Evidence;
  ASSERT_EQ(model_->requests.size(), 3u);
  EXPECT_EQ(model_->requests[2].Temperature, 0.3);
  EXPECT_EQ(model_->requests[2].Meta["structured_output_repair_attempt"], 2);
  EXPECT_EQ(model_->requests[2].Meta["structured_output_repair"], "guardian_proof_audit");
  EXPECT_EQ(model_->requests[0].MaxTokens, 5000);

  ASSERT_EQ(r.ArtifactRefs.size(), 4u);
  const std::string file = r.ArtifactRefs[2];
  auto doc = nlohmann::json::parse(*base::ReadFile(file));
  const std::string recomputed = testing::Run(
      dir.path(), {"bash", "-c",
                   "{ printf 'tessivane/guardian-proof-audit/v1\\0'; jq -cj '.auditSha256=\"\"' " +
                       file + "; } | sha256sum | cut -d' ' -f1"});
  EXPECT_EQ(doc["auditSha256"], "sha256:" + std::string(base::TrimSpace(recomputed)));
  auto vc = context("t1");
  auto sealed = contractRulesReadSealArtifact(&vc, "task-t1", "t1", false);
  ASSERT_TRUE(sealed);
  auto snapshot = contractRulesReadSnapshotArtifact(&vc, "task-t1", "t1", false, signer,
                                                    sealed->Artifacts, sealed->Contract);
  ASSERT_TRUE(snapshot);
  auto back = contractRulesReadProofAuditArtifact(&vc, "task-t1", "t1", false, signer,
                                                  sealed->Artifacts, sealed->Contract, *snapshot);
  ASSERT_TRUE(back) << back.error().message();

  // The same projection again: reused without a model call.
  const size_t seen = fake_.Requests().size();
  auto again = audit();
  EXPECT_TRUE(again.Passed);
  EXPECT_TRUE(again.Evidence.starts_with("Guardian proof audit reused: ")) << again.Evidence;
  EXPECT_EQ(fake_.Requests().size(), seen);
}

// Three clauses, a reply that covers two, and a clause naming a function whose body a judge
// quotes: the completeness repair names the omitted clause, and a grounded failing probe fails
// the audit while an ungrounded one lets it pass.
TEST_F(GuardianProofAudit, CompletenessRepairAndFalsificationProbe) {
  const std::vector<std::string> clauses{kParseClause, "Check returns an error for an empty name",
                                         "A long name is accepted"};
  graph->Node("t1.code")->SetOutput("task.contract", clauses);
  ASSERT_TRUE(run("seal_task_contract", "t1").Passed);
  dir.Write("ws/parse.go",
            "package p\n\nimport \"errors\"\n\nfunc Check(s string) error {\n\tif s == \"\" {\n"
            "\t\treturn errors.New(\"empty\")\n\t}\n\treturn nil\n}\n\n"
            "func Parse(s string) error {\n\treturn Check(s)\n}\n");
  accept({"parse.go"});
  auto refreshed = run("refresh_contract_rules", "t1");
  ASSERT_TRUE(refreshed.Passed) << refreshed.Evidence;
  auto vc = context("t1");
  auto sealed = contractRulesReadSealArtifact(&vc, "task-t1", "t1", false);
  ASSERT_TRUE(sealed);
  auto snap = nlohmann::json::parse(*base::ReadFile(refreshed.ArtifactRefs[1]));
  std::string carrier;
  for (const auto& c : snap["proofCarrierCandidates"])
    if (c["proofKind"] == "unit_test" && c["testName"] == "TestParse") carrier = c["candidateId"];
  ASSERT_FALSE(carrier.empty());
  std::map<std::string, std::string> ids;  // clause text -> id
  for (const auto& c : sealed->Contract.Clauses) ids[c.Text] = c.ID;
  auto obligation = [&](const std::string& text) {
    return nlohmann::json{
        {"clauseId", ids[text]},
        {"carrierSelections", {{{"proofKind", "unit_test"}, {"candidateIds", {carrier}}}}},
        {"citations", {{{"quote", text}}}},
        {"coverage", "covered"}};
  };
  auto replyWith = [&](const std::vector<std::string>& texts) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& t : texts) list.push_back(obligation(t));
    reply(nlohmann::json{{"obligations", list}}.dump());
  };
  replyWith({clauses[0], clauses[1]});
  replyWith({clauses[2]});
  reply(failingRuleReply("blank names   pass", "if s == \"\" {"));
  auto r = audit();
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Disposition, "coverage_gap");
  EXPECT_TRUE(
      r.Evidence.starts_with("clause falsification probe for \"" + ids[clauses[1]] + "\": "))
      << r.Evidence;
  ASSERT_GE(model_->requests.size(), 2u);
  const std::string repair = model_->requests[1].Messages[0].Content;
  const std::string head = repair.substr(0, repair.find("\n\n"));
  size_t count = 0;
  for (size_t at = head.find(ids[clauses[2]]); at != std::string::npos;
       at = head.find(ids[clauses[2]], at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << head;
  EXPECT_EQ(model_->requests[1].Meta["structured_output_repair"],
            "guardian_proof_audit_completeness");

  // A quote that is in neither the function nor its delegates falsifies nothing.
  replyWith(clauses);
  reply(failingRuleReply("x", "if len(s) > 100 { return nil }"));
  auto ok = audit();
  EXPECT_TRUE(ok.Passed) << ok.Disposition << ": " << ok.Evidence;
}

TEST(AggregateLineage, AppliesOnlyOverTaskHandoffs) {
  agentloop::SealedTaskContract contract{.RunID = "run-1", .TaskID = "run-finalization"};
  contract.Clauses = {{.ID = "t1/clause-01-a", .Text = "x", .Category = "behavior"},
                      {.ID = "t2/clause-01-b", .Text = "y", .Category = "behavior"}};
  agentloop::ValidateContext vc{
      .RunID = "run-1", .Blackboard = std::make_shared<nlohmann::json>(nlohmann::json::object())};
  auto none = contractRulesValidateAggregateTaskProofLineage(&vc, "aggregate", "run-finalization",
                                                             true, nullptr, contract);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  (*vc.Blackboard)["contract_rules/task-t1/artifacts"] = nlohmann::json::object();
  auto partial = contractRulesValidateAggregateTaskProofLineage(
      &vc, "aggregate", "run-finalization", true, nullptr, contract);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(),
            "aggregate contract has receipt handoffs for 1 of 2 task owners");
}

}  // namespace
}  // namespace tessivane::services
