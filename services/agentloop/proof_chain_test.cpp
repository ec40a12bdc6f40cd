// The links after the Guardian proof audit, run for real over a small Go module: the seal,
// refresh and audit cards first (the audit's model a loopback provider), then the carrier set,
// the dynamic evidence (the carrier is a real `go test`) and the proof map.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <functional>
#include <map>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/guardian/guardian.h"
#include "internal/guardian/testing.h"
#include "internal/llm/fake_provider.h"
#include "services/agentloop/changed_closure_gate.h"
#include "services/agentloop/contract_seal.h"
#include "services/agentloop/dynamic_evidence_gate.h"
#include "services/agentloop/fresh_snapshot.h"
#include "services/agentloop/gate_test_util.h"
#include "services/agentloop/guard.h"
#include "services/agentloop/loop_model.h"
#include "services/agentloop/proof_map_gate.h"
#include "services/agentloop/workspace_changed_closure.h"
#include "services/agentloop/workspace_trust.h"

namespace tessivane::services {
namespace {

const std::string kClause = "An empty name returns an error";
const std::string kSlugClause = "Slugify lowercases the title";
const std::string kSlug = "export function slugify(title) {\n  return title.toLowerCase();\n}\n";
const std::string kSlugTest =
    "import { test } from 'node:test';\nimport assert from 'node:assert/strict';\n"
    "import { slugify } from './slug.mjs';\n\n"
    "test('slugify lowercases', () => {\n  assert.equal(slugify('AB'), 'ab');\n});\n";
const std::string kParseImpl =
    "package p\n\nimport \"errors\"\n\n"
    "func Parse(s string) error {\n\tif s == \"\" {\n"
    "\t\treturn errors.New(\"empty\")\n\t}\n\treturn nil\n}\n";
const std::string kParseBroken =
    "package p\n\nfunc Parse(s string) error {\n\tif s == \"x\" {\n\t\treturn nil\n\t}\n"
    "\treturn nil\n}\n";
const std::string kParseTest =
    "package p\n\nimport \"testing\"\n\nfunc TestParse(t *testing.T) {\n"
    "\tif err := Parse(\"\"); err == nil {\n\t\tt.Fatal(\"want an error\")\n\t}\n}\n";

class ProofChain : public ::testing::Test {
 protected:
  base::TempDir dir{"proof-chain-"};
  std::string ws = dir.Join("ws"), artifacts = dir.Join("artifacts");
  std::shared_ptr<agentloop::Graph> graph = std::make_shared<agentloop::Graph>();
  std::shared_ptr<nlohmann::json> board = std::make_shared<nlohmann::json>(
      nlohmann::json{{"agentloop/goal", "Make Parse reject empty input."},
                     {"agentloop/hypothesis", "Parse lacks a guard."}});
  std::shared_ptr<changedClosureSignerCache> keys =
      std::make_shared<changedClosureSignerCache>(dir.Join("keys/signing.key"));
  contractRulesSignerSource signer = [k = keys] { return k->Get(); };
  llm::testing::FakeProvider fake;
  std::shared_ptr<guardian::Guardian> g = std::make_shared<guardian::Guardian>();
  std::string savedData;
  // The module file at run start and the clause the Go carrier proves.
  std::string goModStart = "module example.com/p\n\ngo 1.19\n";
  std::string goClause = kClause;
  std::vector<std::string> extraTouched;

  void SetUp() override {
    // The isolated grader folders go below a data folder of this test.
    if (const char* d = std::getenv("TESSIVANE_DATA_DIR")) savedData = d;
    ::setenv("TESSIVANE_DATA_DIR", dir.Join("data").c_str(), 1);
    ASSERT_TRUE(base::MkdirAll(artifacts, 0700));
    dir.Write("ws/go.mod", goModStart);
    dir.Write("ws/parse.go", "package p\n\nfunc Parse(s string) error { return nil }\n");
    dir.Write("ws/parse_test.go", kParseTest);
    dir.Write("ws/web/package.json",
              "{\"name\":\"web\",\"type\":\"module\",\"scripts\":{\"test\":\"node --test\"}}\n");
    dir.Write("ws/web/slug.mjs", "export function slugify(title) {\n  return title;\n}\n");
    dir.Write("ws/web/slug.test.mjs", kSlugTest);
    agentloop::Node plan{.ID = "plan", .Kind = "task_breakdown"};
    plan.SetOutput("preflight_plan_artifact_sha256", "sha256:" + std::string(64, 'b'));
    ASSERT_TRUE(graph->AddNode(plan));
    agentloop::Node n{.ID = "t1.code", .Kind = "task"};
    n.SetOutput("task.id", "t1");
    n.SetOutput("task.contract", nlohmann::json{goClause, kSlugClause});
    n.SetOutput("task.files", nlohmann::json{"parse.go", "parse_test.go", "go.mod", "web/slug.mjs",
                                             "web/slug.test.mjs"});
    ASSERT_TRUE(graph->AddNode(n));
    auto start = captureRunSourceInventory("run-1", ws);
    ASSERT_TRUE(start) << start.error().message();
    (*board)[std::string(kRunSourceInventoryBlackboardKey)] = ToJSON(*start);
    auto cfg = guardian::testing::LoopbackModelConfig(fake.URL());
    ASSERT_TRUE(g->SaveConfig(base::Context::Background(), &cfg));
    ASSERT_TRUE(run("seal_task_contract").Passed);
  }
  void TearDown() override {
    if (savedData.empty())
      ::unsetenv("TESSIVANE_DATA_DIR");
    else
      ::setenv("TESSIVANE_DATA_DIR", savedData.c_str(), 1);
  }

  agentloop::ValidateContext context() {
    auto node = std::make_shared<agentloop::Node>(agentloop::Node{.ID = "gate"});
    node->SetOutput("task.id", "t1");
    return agentloop::ValidateContext{.RunID = "run-1",
                                      .Workdir = ws,
                                      .ArtifactDir = artifacts,
                                      .Node = node,
                                      .Graph = graph,
                                      .Blackboard = board};
  }
  agentloop::ValidationResult run(const std::string& type,
                                  const nlohmann::json& params = nullptr) {
    auto trust = std::make_shared<changedClosureWorkspaceTrustEvaluator>();
    trust->signer = signer;
    auto registry = newLoopValidators(nullptr, {"go", "node"}, nullptr, {{.Trust = trust}});
    auto v = registry->Build(type, params);
    EXPECT_TRUE(v);
    auto vc = context();
    auto model = std::make_shared<guardianLoopLLM>();
    model->g = g;
    model->modelID = "m";
    vc.LLM = model;
    vc.LLMModel = "m";
    auto r = (*v)->Validate(base::Context::Background(), vc);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : agentloop::ValidationResult{};
  }

  // Refreshes the snapshot over the given implementations and has the Guardian select the
  // TestParse carrier for the Go clause and the node test carrier for the slug clause; answers
  // the two selected candidates.
  std::pair<std::string, std::string> refreshAndAudit(const std::string& impl) {
    dir.Write("ws/parse.go", impl);
    dir.Write("ws/web/slug.mjs", kSlug);
    std::vector<std::string> touched{"parse.go", "web/slug.mjs"};
    touched.insert(touched.end(), extraTouched.begin(), extraTouched.end());
    (*board)["touched:t1.code"] = touched;
    auto refreshed = run("refresh_contract_rules");
    EXPECT_TRUE(refreshed.Passed) << refreshed.Evidence;
    if (!refreshed.Passed) return {};
    auto snap = nlohmann::json::parse(*base::ReadFile(refreshed.ArtifactRefs[1]));
    std::string goCarrier, nodeCarrier;
    for (const auto& c : snap["proofCarrierCandidates"]) {
      if (c["proofKind"] != "unit_test") continue;
      if (c["testName"] == "TestParse") goCarrier = c["candidateId"];
      if (c["runnerId"] == "nodetest") nodeCarrier = c["candidateId"];
    }
    EXPECT_FALSE(goCarrier.empty()) << snap["proofCarrierCandidates"].dump(2);
    EXPECT_FALSE(nodeCarrier.empty()) << snap["proofCarrierCandidates"].dump(2);
    auto vc = context();
    auto sealed = contractRulesReadSealArtifact(&vc, "task-t1", "t1", false);
    EXPECT_TRUE(sealed);
    if (!sealed) return {};
    nlohmann::json obligations = nlohmann::json::array();
    for (const auto& c : sealed->Contract.Clauses)
      obligations.push_back({{"clauseId", c.ID},
                             {"carrierSelections",
                              {{{"proofKind", "unit_test"},
                                {"candidateIds", {c.Text == goClause ? goCarrier : nodeCarrier}}}}},
                             {"citations", {{{"quote", c.Text}}}},
                             {"coverage", "covered"},
                             {"gap", false}});
    const nlohmann::json reply{{"obligations", obligations}};
    fake.PushJSON(200, llm::testing::Reply(nlohmann::json(reply.dump()).dump()));
    auto audited = run("guardian_proof_audit");
    EXPECT_TRUE(audited.Passed) << audited.Disposition << ": " << audited.Evidence;
    return {goCarrier, nodeCarrier};
  }

  std::string scopeFile(const std::string& name) {
    return artifacts + "/verification/contract-rules/task-t1/" + name;
  }
};

verify::attest::Signer signerFromByte(uint8_t b) {
  std::vector<uint8_t> seed(32, b);
  return *verify::attest::NewSignerFromSeed(seed);
}

// "sha256:" and sha256sum of the domain, a zero byte and the file's bytes.
std::string proofEvidenceDigest(const std::string& dir, const std::string& file) {
  const std::string out = testing::Run(
      dir, {"bash", "-c",
            "{ printf 'tessivane/proof-evidence/v1\\0'; cat \"$0\"; } | sha256sum | cut -d' ' -f1",
            file});
  return "sha256:" + std::string(base::TrimSpace(out));
}

TEST_F(ProofChain, CarriersRunAndTheProofMapIsMaterialized) {
  const auto [goCarrier, nodeCarrier] = refreshAndAudit(kParseImpl);
  ASSERT_FALSE(goCarrier.empty() || nodeCarrier.empty());

  auto closure = run("evaluate_changed_closure");
  ASSERT_TRUE(closure.Passed) << closure.Disposition << ": " << closure.Evidence;
  EXPECT_TRUE(closure.Evidence.starts_with(
      "revalidated unchanged source identity and resolved 2 host proof carrier(s) for "))
      << closure.Evidence;
  ASSERT_EQ(closure.ArtifactRefs.size(), 4u);
  EXPECT_EQ(closure.ArtifactRefs[2], scopeFile("resolved-proof-carriers.json"));
  ASSERT_TRUE(board->contains("contract_rules/resolved_proof_carriers/task-t1"));
  std::map<std::string, nlohmann::json> commands;  // candidate id -> resolved argv
  auto carriers = nlohmann::json::parse(*base::ReadFile(closure.ArtifactRefs[2]));
  for (const auto& c : carriers["carriers"])
    for (const auto& comp : c["components"]) commands[comp["candidateId"]] = comp["command"];

  auto dynamic = run("record_dynamic_evidence");
  ASSERT_TRUE(dynamic.Passed) << dynamic.Disposition << ": " << dynamic.Evidence;
  // Each clause needs the fresh static rules and a unit test.
  EXPECT_EQ(dynamic.Evidence, "recorded 4 explicit dynamic proof evidence result(s)");
  ASSERT_EQ(dynamic.ArtifactRefs.size(), 3u);
  auto doc = nlohmann::json::parse(*base::ReadFile(dynamic.ArtifactRefs[1]));
  ASSERT_EQ(doc["entries"].size(), 4u);
  std::map<std::string, std::string> outputs;  // candidate id -> recorded output
  for (const auto& e : doc["entries"]) {
    if (e["kind"] != "unit_test") {
      EXPECT_EQ(e["sourceNodeId"], "refresh-contract-rules");
      continue;
    }
    EXPECT_EQ(e["sourceNodeId"], "resolved-proof-carriers");
    ASSERT_EQ(e["executedCarrierComponents"].size(), 1u);
    const auto& executed = e["executedCarrierComponents"][0];
    EXPECT_EQ(executed["command"], commands[executed["candidateId"]]);
    outputs[executed["candidateId"]] = executed["output"];
  }
  EXPECT_NE(outputs[goCarrier].find("--- PASS: TestParse"), std::string::npos)
      << outputs[goCarrier];
  EXPECT_NE(outputs[nodeCarrier].find("# pass 1"), std::string::npos) << outputs[nodeCarrier];
  EXPECT_EQ(commands[nodeCarrier][0], "node");

  auto map = run("materialize_proof_map");
  ASSERT_TRUE(map.Passed) << map.Disposition << ": " << map.Evidence;
  EXPECT_TRUE(RE2::FullMatch(
      map.Evidence,
      R"(materialized deterministic proof map sha256:[0-9a-f]{64} for 4 clause proof\(s\))"))
      << map.Evidence;
  ASSERT_EQ(map.ArtifactRefs.size(), 7u);
  auto proofMap = nlohmann::json::parse(*base::ReadFile(map.ArtifactRefs[5]));
  ASSERT_EQ(proofMap["proofs"].size(), 4u);
  const std::vector<std::string> files{scopeFile("guardian-proof-audit.json"),
                                       scopeFile("resolved-proof-carriers.json"),
                                       scopeFile("required-dynamic-evidence.json")};
  const std::vector<std::string> ids{"contract-rules/audit/task-t1",
                                     "contract-rules/carriers/task-t1",
                                     "contract-rules/dynamic/task-t1"};
  for (const auto& proof : proofMap["proofs"]) {
    const auto& evidence = proof["evidence"];
    ASSERT_EQ(evidence.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(evidence[i]["sha256"], proofEvidenceDigest(dir.path(), files[i])) << i;
      EXPECT_EQ(evidence[i]["id"], ids[i]);
      EXPECT_EQ(evidence[i]["status"], "passed");
    }
  }
  auto artifactsRecord = (*board)["contract_rules/task-t1/artifacts"];
  EXPECT_EQ(artifactsRecord["proofMapPath"], map.ArtifactRefs[5]);
  EXPECT_EQ((*board)["workspace_trust_artifacts"]["ProofMapPath"], map.ArtifactRefs[5]);

  // The proof map read back passes the changed-closure checks, and the mapping to the audit.
  auto vc = context();
  auto scope = contractRulesScopeFor(&vc);
  ASSERT_TRUE(scope);
  auto bundle = contractRulesReadBundle(&vc, *scope, signer, true);
  ASSERT_TRUE(bundle) << bundle.error().message();
  auto decoded = decodeProofMapBytes(*base::ReadFile(map.ArtifactRefs[5]));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(validateChangedClosureContractRulesProofMapping(*decoded, *bundle->Audit));

  // The workspace-trust evidence check over a snapshot recomputed from the exact worktree.
  auto fresh = collectContractRulesFreshSnapshot(base::Context::Background(), &vc, scope->Scope,
                                                 scope->TaskID, scope->Aggregate, bundle->Contract);
  ASSERT_TRUE(fresh) << fresh.error().message();
  auto key = signer();
  ASSERT_TRUE(key);
  auto checked = validateProofEvidenceArtifacts(artifacts, ws, map.ArtifactRefs[5], *scope,
                                                key->PublicHex(), bundle->Contract, *fresh);
  ASSERT_TRUE(checked) << checked.error().message();
  ASSERT_EQ(checked->Refs.size(), 3u);
  EXPECT_EQ(checked->Refs[2].ID, "contract-rules/dynamic/task-t1");
  auto other =
      validateProofEvidenceArtifacts(artifacts, ws, map.ArtifactRefs[5], *scope,
                                     signerFromByte(3).PublicHex(), bundle->Contract, *fresh);
  EXPECT_FALSE(other);

  // The dynamic evidence against the proof graph: every deviation is refused.
  ASSERT_TRUE(contractRulesReadDynamicEvidenceArtifact(&vc, scope->Scope, scope->TaskID,
                                                       scope->Aggregate, signer, *bundle));
  auto refused = [&](const std::function<void(contractRulesDynamicEvidence&)>& edit) {
    auto b = *bundle;
    edit(*b.Dynamic);
    auto st = validateContractRulesDynamicEvidenceForGraph(scope->Scope, scope->TaskID,
                                                           scope->Aggregate, nullptr, b);
    return st ? std::string() : st.error().message();
  };
  EXPECT_EQ(refused([](auto&) {}), "");
  EXPECT_EQ(refused([](auto& d) { d.Entries.push_back(d.Entries.front()); }),
            "dynamic evidence has 5 entries, want exactly 4 audited proof obligations");
  EXPECT_TRUE(refused([](auto& d) {
                d.Entries.front().ID = "evidence/x/unit_test/0";
              }).starts_with("dynamic evidence contains an unaudited proof entry"));
  EXPECT_TRUE(refused([](auto& d) {
                d.Entries.front().Status = "failed";
              }).ends_with("is incomplete or non-passing"));
  auto carrierEntry = [](contractRulesDynamicEvidence& d) -> contractRulesDynamicEvidenceEntry& {
    for (auto& e : d.Entries)
      if (e.Kind == "unit_test") return e;
    return d.Entries.front();
  };
  EXPECT_TRUE(refused([&](auto& d) {
                carrierEntry(d).ExecutedCarrierComponents.front().Command.back() += "x";
              }).ends_with("does not record its exact argv and observed output"));
  EXPECT_EQ(
      refused([&](auto& d) { carrierEntry(d).Output = "\n" + carrierEntry(d).Output + "\n"; }), "");
  EXPECT_TRUE(refused([&](auto& d) {
                carrierEntry(d).Output += "x";
              }).ends_with("dynamic proof summary does not match its component outputs"));
  EXPECT_TRUE(refused([&](auto& d) {
                carrierEntry(d).SourceNodeID = "dynamic:v1";
              }).ends_with("dynamic proof must come only from its resolved proof carrier"));

  decoded->Proofs.pop_back();
  EXPECT_EQ(
      validateChangedClosureContractRulesProofMapping(*decoded, *bundle->Audit).error().message(),
      "proof map does not exactly cover every Guardian-audited clause/proof-kind obligation");
}

TEST_F(ProofChain, WorkspaceTrustCertifiesTheChangedClosureAndRevalidates) {
  ASSERT_FALSE(refreshAndAudit(kParseImpl).first.empty());
  for (const std::string card :
       {"evaluate_changed_closure", "record_dynamic_evidence", "materialize_proof_map"}) {
    auto r = run(card);
    ASSERT_TRUE(r.Passed) << card << ": " << r.Disposition << ": " << r.Evidence;
  }
  const nlohmann::json changedClosure{{"profile", "changed_closure"}};
  auto trust = run("workspace_trust", changedClosure);
  ASSERT_TRUE(trust.Passed) << trust.Disposition << ": " << trust.Evidence;
  const std::string manifestPath = artifacts + "/verification/changed-closure-manifest.json";
  auto manifest = nlohmann::json::parse(*base::ReadFile(manifestPath));
  EXPECT_EQ(manifest["profile"], "changed_closure");
  EXPECT_EQ(manifest["runId"], "run-1");

  // An edit after certification: the revalidation no longer holds.
  dir.Write("ws/parse.go", kParseImpl + "\n// edited\n");
  auto stale = run("workspace_trust", changedClosure);
  EXPECT_FALSE(stale.Passed);
}

// The same chain over the module shop/api whose sealed clause pins go.mod; the run changes
// Parse, its test and go.mod, and the installation key lives in the data folder.
class GoModuleProofChain : public ProofChain {
 protected:
  GoModuleProofChain() {
    goModStart = "module shop/api\n\ngo 1.21\n";
    goClause = kClause + "; the module stays go.mod(module shop/api, go 1.22)";
    extraTouched = {"parse_test.go", "go.mod"};
    keys = std::make_shared<changedClosureSignerCache>(
        dir.Join("data/agentloop/changed-closure/signing.key"));
    signer = [k = keys] { return k->Get(); };
  }
  void change() {
    dir.Write("ws/go.mod", "module shop/api\n\ngo 1.22\n");
    dir.Write("ws/parse_test.go", kParseTest + "\n// covers the empty name\n");
  }
  std::shared_ptr<changedClosureWorkspaceTrustEvaluator> evaluator() {
    auto t = std::make_shared<changedClosureWorkspaceTrustEvaluator>();
    t->signer = signer;
    return t;
  }
  // The request the workspace_trust card builds, for a direct call of the evaluator.
  WorkspaceTrustRequest request(std::vector<std::string> changed) {
    auto vc = context();
    auto scope = contractRulesScopeFor(&vc);
    EXPECT_TRUE(scope);
    auto set = contractRulesSourceChangeSetForScope(&vc, scope->Scope, scope->TaskID,
                                                    scope->Aggregate);
    WorkspaceTrustRequest req{.RunID = "run-1",
                              .NodeID = "gate",
                              .Profile = "changed_closure",
                              .Workdir = ws,
                              .ArtifactDir = artifacts,
                              .ChangedFiles = std::move(changed)};
    if (set) {
      req.AllAcceptedFiles = set->AcceptedFiles;
      req.RunStartSourceInventory = set->RunStartInventory;
    } else {
      auto start = runSourceInventoryFromBlackboard(
          (*board)[std::string(kRunSourceInventoryBlackboardKey)], "run-1", ws);
      EXPECT_TRUE(start);
      req.RunStartSourceInventory = *start;
    }
    auto [run, sealed, proof, found] = workspaceTrustArtifactsForRun(*board, "run-1");
    req.SealedContractPath = found ? sealed : scopeFile("sealed-task-contract.json");
    req.ProofMapPath = found ? proof : req.SealedContractPath;
    return req;
  }
  void chain() {
    change();
    ASSERT_FALSE(refreshAndAudit(kParseImpl).first.empty());
    for (const std::string card :
         {"evaluate_changed_closure", "record_dynamic_evidence", "materialize_proof_map"}) {
      auto r = run(card);
      ASSERT_TRUE(r.Passed) << card << ": " << r.Disposition << ": " << r.Evidence;
    }
  }
};

TEST_F(GoModuleProofChain, CertifiesGoModAndRevalidatesUntilTheNextEdit) {
  chain();
  if (HasFatalFailure()) return;
  const nlohmann::json changedClosure{{"profile", "changed_closure"}};
  auto trust = run("workspace_trust", changedClosure);
  ASSERT_TRUE(trust.Passed) << trust.Disposition << ": " << trust.Evidence;

  const std::string manifestPath = artifacts + "/verification/changed-closure-manifest.json";
  auto manifest = nlohmann::json::parse(*base::ReadFile(manifestPath));
  std::vector<std::string> closureFiles;
  for (const auto& f : manifest["closureFiles"]) closureFiles.push_back(f["id"]);
  EXPECT_NE(std::find(closureFiles.begin(), closureFiles.end(), "go.mod"), closureFiles.end())
      << manifest["closureFiles"].dump();
  auto proofMap = nlohmann::json::parse(*base::ReadFile(manifest["proofMapPath"].get<std::string>()));
  int gomod = 0;
  for (const auto& r : proofMap["rules"])
    if (r["id"].get<std::string>().starts_with("sealed-gomod:")) ++gomod;
  EXPECT_GT(gomod, 0);

  // openssl verifies the attestation with the installation key of the data folder.
  const auto& att = manifest["attestation"];
  dir.Write("att/msg", changedClosureAttestationMessage(att["manifestHash"].get<std::string>(),
                                                        att["workdir"].get<std::string>(),
                                                        att["runId"].get<std::string>()));
  dir.Write("att/sig.b64", att["signature"].get<std::string>());
  const std::string verified = testing::Run(
      dir.Join("att"),
      {"bash", "-c",
       "set -e; base64 -d sig.b64 > sig; "
       "{ printf '\\x30\\x2e\\x02\\x01\\x00\\x30\\x05\\x06\\x03\\x2b\\x65\\x70"
       "\\x04\\x22\\x04\\x20'; cat \"$0\"; } > key.der; "
       "openssl pkey -inform DER -in key.der -pubout -out pub.pem; "
       "openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in msg -sigfile sig",
       dir.Join("data/agentloop/changed-closure/signing.key")});
  EXPECT_NE(verified.find("Signature Verified Successfully"), std::string::npos) << verified;

  // The evaluator called as the card calls it: the certificate revalidates until the changed
  // source is edited again.
  auto ctx = base::Context::Background();
  auto req = request({"go.mod", "parse.go", "parse_test.go", "web/slug.mjs"});
  auto report = evaluator()->EvaluateWorkspaceTrust(ctx, req);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->Status, "trusted") << report->Detail;
  EXPECT_TRUE(evaluator()->ValidateWorkspaceTrustManifest(ctx, req, *report));
  dir.Write("ws/parse.go", kParseImpl + "\n// edited again\n");
  auto stale = evaluator()->ValidateWorkspaceTrustManifest(ctx, req, *report);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "manifest source-delta provenance does not match this run workspace");
  EXPECT_FALSE(run("workspace_trust", changedClosure).Passed);
}

TEST_F(GoModuleProofChain, RefusedVariants) {
  struct Outcome {
    std::string status, disposition, detail;
  };
  auto outcome = [](const base::Result<WorkspaceTrustReport>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? Outcome{r->Status, r->Disposition, r->Detail} : Outcome{};
  };
  auto expect = [](const Outcome& got, const Outcome& want) {
    EXPECT_EQ(got.status, want.status) << got.detail;
    EXPECT_EQ(got.disposition, want.disposition) << got.detail;
    EXPECT_EQ(got.detail, want.detail);
  };
  auto ctx = base::Context::Background();

  // go.mod naming another module.
  dir.Write("ws/go.mod", "module shop/web\n\ngo 1.22\n");
  auto req = request({"go.mod", "parse.go"});
  dir.Write("ws/parse.go", kParseImpl);
  req.AllAcceptedFiles = {"go.mod", "parse.go"};
  expect(outcome(evaluator()->EvaluateWorkspaceTrust(ctx, req)),
         {"failed", "rule_violation",
          "go.mod does not satisfy sealed module/go requirement: got module \"shop/web\", go "
          "\"1.22\"; want module \"shop/api\", go \"1.22\""});

  // A src/main.ts mounting #root while index.html declares only id app.
  dir.Write("ws/go.mod", goModStart);
  dir.Write("ws/index.html",
            "<div id=\"app\"></div><script type=\"module\" src=\"/src/main.ts\"></script>\n");
  dir.Write("ws/src/main.ts",
            "import { createApp } from 'vue'\nimport App from './App.vue'\n"
            "createApp(App).mount('#root')\n");
  req.ChangedFiles = req.AllAcceptedFiles = {"index.html", "parse.go", "src/main.ts"};
  expect(outcome(evaluator()->EvaluateWorkspaceTrust(ctx, req)),
         {"failed", "rule_violation",
          "src/main.ts does not mount a Vue application into an element declared by index.html"});

  // An accepted, claimed deletion.
  std::filesystem::remove(dir.Join("ws/index.html"));
  std::filesystem::remove(dir.Join("ws/src/main.ts"));
  std::filesystem::remove(dir.Join("ws/parse_test.go"));
  req.ChangedFiles = req.AllAcceptedFiles = {"parse.go", "parse_test.go"};
  expect(outcome(evaluator()->EvaluateWorkspaceTrust(ctx, req)),
         {"pending", "coverage_gap",
          "accepted source/config/test deletion \"parse_test.go\" cannot be certified without a "
          "deletion-proof contract"});
}

TEST_F(GoModuleProofChain, AnEditWhileEvidenceIsCollectedIsStale) {
  chain();
  if (HasFatalFailure()) return;
  auto req = request({"go.mod", "parse.go", "parse_test.go", "web/slug.mjs"});
  // The second time parse.go is hashed (the re-check before signing) it reads as edited.
  auto saved = runSourceInventoryFileHasher;
  int calls = 0;
  runSourceInventoryFileHasher = [&](const std::string& path, const struct stat& st)
      -> base::Result<std::pair<std::string, int64_t>> {
    auto h = saved(path, st);
    if (h && path.ends_with("/parse.go") && ++calls == 2)
      h->first = "sha256:" + std::string(64, 'e');
    return h;
  };
  auto got = evaluator()->EvaluateWorkspaceTrust(base::Context::Background(), req);
  runSourceInventoryFileHasher = saved;
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Status, "pending");
  EXPECT_EQ(got->Disposition, "stale_index");
  EXPECT_EQ(got->Detail, "workspace changed while fresh closure evidence was being collected");
  EXPECT_FALSE(base::Exists(artifacts + "/verification/changed-closure-manifest.json"));
}

TEST(TaskValidations, MissingStampsAreACoverageGap) {
  auto none = contractRulesTaskValidations(nullptr, "t1");
  ASSERT_FALSE(none);
  EXPECT_EQ(
      contractRulesDynamicValidationFailure("record_dynamic_evidence", none.error()).Disposition,
      "coverage_gap");
  EXPECT_EQ(none.error().message(), "compiled task validation contract is unavailable");
  agentloop::Graph graph;
  agentloop::Node n{.ID = "t1.code", .Kind = "task"};
  n.SetOutput("task.id", "t1");
  n.SetOutput("task.validation_tests",
              nlohmann::json::array({{{"id", " v1 "}, {"evidencePath", "./pkg/a_test.go"}}}));
  ASSERT_TRUE(graph.AddNode(n));
  auto missing = contractRulesTaskValidations(&graph, "t2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "task \"t2\" has missing or divergent approved validation-test stamps");
  auto got = contractRulesTaskValidations(&graph, "t1");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, "v1");
  EXPECT_EQ((*got)[0].EvidencePath, "pkg/a_test.go");
}

TEST(ChangedClosureScopes, FromContractsAndEvidence) {
  agentloop::SealedTaskContract c{.TaskID = "run-finalization"};
  EXPECT_EQ(contractRulesScopeForSealedContract(c)->Scope, "aggregate");
  c.TaskID = " t-1 ";
  EXPECT_EQ(contractRulesScopeForSealedContract(c)->Scope, "task-t-1");
  for (const std::string& bad : {std::string("_t"), std::string(".t"), std::string(129, 'a')}) {
    c.TaskID = bad;
    EXPECT_FALSE(contractRulesScopeForSealedContract(c)) << bad;
  }
  EXPECT_TRUE(changedClosureContractRulesScope("aggregate", "run-finalization")->Aggregate);
  EXPECT_EQ(changedClosureContractRulesScope("aggregate", "t1").error().message(),
            "aggregate contract/rules evidence is bound to task \"t1\", want run-finalization");
  EXPECT_EQ(changedClosureContractRulesScope("task-t1", "t1")->TaskID, "t1");
  EXPECT_FALSE(changedClosureContractRulesScope("task-t2", "t1"));
  EXPECT_FALSE(changedClosureContractRulesScope("other", "t1"));
}

TEST_F(ProofChain, AnEditedCarrierSetIsRefusedBeforeAnyCarrierRuns) {
  ASSERT_FALSE(refreshAndAudit(kParseImpl).first.empty());
  ASSERT_TRUE(run("evaluate_changed_closure").Passed);
  const std::string file = scopeFile("resolved-proof-carriers.json");
  std::string bytes = *base::ReadFile(file);
  const size_t at = bytes.find("TestParse");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'X';
  ASSERT_TRUE(base::WriteFile(file, bytes));
  for (const std::string card : {"record_dynamic_evidence", "materialize_proof_map"}) {
    auto r = run(card);
    EXPECT_FALSE(r.Passed) << card;
    EXPECT_EQ(r.Disposition, "invalid_attestation") << card << ": " << r.Evidence;
  }
  EXPECT_FALSE(base::Exists(scopeFile("required-dynamic-evidence.json")));
  EXPECT_FALSE(base::Exists(scopeFile("proof-map.json")));
}

TEST_F(ProofChain, CarrierResolutionRefusesWhatTheAuditDidNotSubstantiate) {
  const auto [goCarrier, nodeCarrier] = refreshAndAudit(kParseImpl);
  ASSERT_FALSE(goCarrier.empty() || nodeCarrier.empty());
  auto vc = context();
  auto scope = contractRulesScopeFor(&vc);
  ASSERT_TRUE(scope);
  auto read = contractRulesReadBundle(&vc, *scope, signer, false);
  ASSERT_TRUE(read) << read.error().message();
  auto resolve = [&](const std::function<void(contractRulesBundle&)>& edit) {
    auto b = *read;
    edit(b);
    auto st = resolveContractRulesProofCarriers(scope->Scope, scope->TaskID, scope->Aggregate, b);
    return st ? std::string("ok")
              : contractRulesProofMapFailureDisposition(st.error()) + ": " + st.error().message();
  };
  EXPECT_EQ(resolve([](auto&) {}), "ok");
  auto selection = [](contractRulesBundle& b) -> std::vector<std::string>& {
    return b.Audit->Obligations.front().CarrierSelections.front().CandidateIDs;
  };
  EXPECT_EQ(resolve([&](auto& b) { selection(b) = {"candidate/invented"}; }),
            "invalid_attestation: proof map validation (tampered): Guardian selected invented "
            "proof-carrier candidate \"candidate/invented\"");
  // The same candidate twice resolves once.
  EXPECT_EQ(resolve([&](auto& b) { selection(b).push_back(selection(b).front()); }), "ok");
  EXPECT_TRUE(resolve([&](auto& b) { selection(b).clear(); }).starts_with("coverage_gap: "));
  EXPECT_TRUE(resolve([](auto& b) {
                b.Snapshot.ProofCarrierCandidates.push_back(
                    b.Snapshot.ProofCarrierCandidates.front());
              }).ends_with("fresh snapshot repeats a proof-carrier candidate"));

  // Without a receipt signer nothing signed can be read back: the fresh snapshot read fails.
  auto trust = std::make_shared<changedClosureWorkspaceTrustEvaluator>();
  trust->signer = [] { return std::optional<verify::attest::Signer>{}; };
  auto registry = newLoopValidators(nullptr, {"go", "node"}, nullptr, {{.Trust = trust}});
  for (const std::string card : {"evaluate_changed_closure", "record_dynamic_evidence"}) {
    auto v = registry->Build(card, nullptr);
    ASSERT_TRUE(v);
    auto r = (*v)->Validate(base::Context::Background(), vc);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Passed);
    EXPECT_EQ(r->Disposition, "invalid_attestation") << card << ": " << r->Evidence;
  }
}

TEST_F(ProofChain, AFailingCarrierIsARuleViolationAndWritesNothing) {
  const std::string carrier = refreshAndAudit(kParseBroken).first;
  ASSERT_FALSE(carrier.empty());
  ASSERT_TRUE(run("evaluate_changed_closure").Passed);
  auto r = run("record_dynamic_evidence");
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Disposition, "rule_violation");
  EXPECT_TRUE(r.Evidence.starts_with("resolved proof carrier " + base::Quote(carrier) +
                                     " failed: exit status 1\n"))
      << r.Evidence;
  EXPECT_NE(r.Evidence.find("--- FAIL: TestParse"), std::string::npos) << r.Evidence;
  EXPECT_FALSE(base::Exists(scopeFile("required-dynamic-evidence.json")));
}

TEST(ChangedClosureGate, ProofMapDispositions) {
  for (const auto& [proofMap, validation] : std::vector<std::pair<std::string, std::string>>{
           {"tampered", "invalid_attestation"},
           {"stale_source", "stale_index"},
           {"missing_source", "stale_index"},
           {"unsupported_verifier", "verification_unavailable"},
           {"invalid", "coverage_gap"}})
    EXPECT_EQ(contractRulesProofMapFailureDisposition(
                  agentloop::NewProofMapValidationError(proofMap, "x")),
              validation)
        << proofMap;
  EXPECT_EQ(contractRulesProofMapFailureDisposition(base::Error("plain")), "coverage_gap");
}

}  // namespace
}  // namespace tessivane::services
