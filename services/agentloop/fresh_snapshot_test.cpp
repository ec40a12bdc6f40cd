#include "services/agentloop/fresh_snapshot.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "services/agentloop/contract_seal.h"
#include "services/agentloop/gate_test_util.h"
#include "services/agentloop/guard.h"

namespace tessivane::services {
namespace {

const std::string kParseClause = "An empty name returns an error";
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
  EXPECT_EQ(r.Disposition, "coverage_gap");
  EXPECT_EQ(r.Evidence,
            "changed go.mod requires at least one analyzable implementation or test source");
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

}  // namespace
}  // namespace tessivane::services
