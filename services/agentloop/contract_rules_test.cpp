#include "services/agentloop/contract_rules.h"

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/filepath.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/temp_dir.h"
#include "services/agentloop/gate_test_util.h"
#include "services/agentloop/proof_support.h"
#include "services/agentloop/task_stamps.h"

namespace tessivane::services {
namespace {

agentloop::ValidateContext contextFor(const std::string& task, const std::string& artifacts,
                                      const std::string& workdir) {
  auto node = std::make_shared<agentloop::Node>(agentloop::Node{.ID = "n"});
  if (!task.empty()) node->SetOutput("task.id", task);
  return agentloop::ValidateContext{
      .RunID = "r1",
      .Workdir = workdir,
      .ArtifactDir = artifacts,
      .Node = node,
      .Blackboard = std::make_shared<nlohmann::json>(nlohmann::json::object())};
}

TEST(ContractRulesScope, TaskIdentifiers) {
  auto scope = [](const std::string& task) {
    auto vc = contextFor(task, "/a", "/w");
    return contractRulesScopeFor(&vc);
  };
  auto t1 = scope(" t1 ");
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->Scope, "task-t1");
  EXPECT_EQ(t1->TaskID, "t1");
  auto agg = scope("");
  ASSERT_TRUE(agg);
  EXPECT_EQ(agg->Scope, "aggregate");
  EXPECT_EQ(agg->TaskID, "run-finalization");
  EXPECT_TRUE(agg->Aggregate);
  EXPECT_EQ(scope("a/b").error().message(),
            "task id \"a/b\" cannot be used as a contract/rules artifact scope");
  EXPECT_TRUE(scope("a" + std::string(127, 'b')));
  EXPECT_FALSE(scope("a" + std::string(128, 'b')));
}

TEST(ContractRulesScope, AcceptedWriteLedger) {
  auto graph = std::make_shared<agentloop::Graph>();
  agentloop::Node stamped{.ID = "t1.code"};
  stamped.SetOutput("task.id", "t1");
  ASSERT_TRUE(graph->AddNode(stamped));
  ASSERT_TRUE(graph->AddNode(agentloop::Node{.ID = "loose"}));
  ASSERT_TRUE(graph->AddNode(agentloop::Node{.ID = "final-recovery.final-recode"}));
  struct Case {
    nlohmann::json bb;
    bool aggregate;
    std::string want;  // error text, or "" for success
  } cases[] = {
      {{{"touched:t1.code", {"b.go", "a.go"}}}, false, ""},
      {{{"touched:loose", {"x.go"}}},
       false,
       "accepted write key \"touched:loose\" is not bound to a stable visual task"},
      {{{"touched:loose", {"x.go"}}},
       true,
       "accepted write key \"touched:loose\" is not bound to a stable visual task"},
      {{{"touched:final-recovery.final-recode", {"x.go"}}}, true, ""},
      {{{"touched:t1.code", {"a.go", 3}}},
       false,
       "accepted write key \"touched:t1.code\" contains a non-string path"},
      {{{"touched:t1.code", "a.go"}},
       false,
       "accepted write key \"touched:t1.code\" has an unsupported ledger shape"},
      {{{"touched:ghost", {"a.go"}}},
       false,
       "accepted write key \"touched:ghost\" cannot be attributed to the compiled visual graph"},
  };
  for (const auto& c : cases) {
    auto vc = contextFor("t1", "/a", "/w");
    vc.Graph = graph;
    *vc.Blackboard = c.bb;
    auto files =
        contractRulesAcceptedFilesForScope(&vc, c.aggregate ? "aggregate" : "task-t1",
                                           c.aggregate ? "run-finalization" : "t1", c.aggregate);
    if (c.want.empty()) {
      ASSERT_TRUE(files) << files.error().message();
    } else {
      ASSERT_FALSE(files) << c.bb.dump();
      EXPECT_EQ(files.error().message(), c.want);
    }
  }
}

TEST(ContractRulesScope, DeletedSourceBlocksTheChangeSet) {
  base::TempDir dir;
  dir.Write("ws/a.go", "package a\n");
  dir.Write("ws/b.go", "package a\n");
  auto vc = contextFor("t1", dir.Join("art"), dir.Join("ws"));
  auto graph = std::make_shared<agentloop::Graph>();
  agentloop::Node n1{.ID = "t1.code"}, n2{.ID = "t2.code"};
  n1.SetOutput("task.id", "t1");
  n2.SetOutput("task.id", "t2");
  ASSERT_TRUE(graph->AddNode(n1));
  ASSERT_TRUE(graph->AddNode(n2));
  vc.Graph = graph;
  auto inv = captureRunSourceInventory("r1", vc.Workdir);
  ASSERT_TRUE(inv);
  (*vc.Blackboard)[std::string(kRunSourceInventoryBlackboardKey)] = ToJSON(*inv);
  (*vc.Blackboard)["touched:t1.code"] = {"a.go"};
  (*vc.Blackboard)["touched:t2.code"] = {"b.go"};
  dir.Write("ws/a.go", "package a // t1\n");
  auto ok = contractRulesSourceChangeSetForScope(&vc, "task-t1", "t1", false);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->ChangedFiles, std::vector<std::string>{"a.go"});
  ASSERT_TRUE(base::Remove(dir.Join("ws/b.go")));
  auto refused = contractRulesSourceChangeSetForScope(&vc, "task-t1", "t1", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "accepted source/config/test deletion \"b.go\" cannot be certified without a "
            "deletion-proof contract");
}

TEST(ContractRulesArtifacts, PersistedRecordShapes) {
  auto vc = contextFor("t1", "/a", "/w");
  EXPECT_EQ(contractRulesArtifactsFor(&vc, "task-t1", "t1", false).error().message(),
            "contract/rules artifacts for task-t1 are missing from the visible preceding card");
  contractRulesArtifacts rec{
      .RunID = "r1", .Scope = "task-t1", .TaskID = "t1", .SealSHA256 = "sha256:x"};
  contractRulesPublishArtifacts(&vc, rec);
  EXPECT_EQ(rec.SchemaVersion, 2);
  // The record as a persisted snapshot gives it back: a plain map.
  (*vc.Blackboard)["contract_rules/task-t1/artifacts"] =
      nlohmann::json::parse((*vc.Blackboard)["contract_rules/task-t1/artifacts"].dump());
  auto back = contractRulesArtifactsFor(&vc, "task-t1", "t1", false);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->SealSHA256, "sha256:x");
  EXPECT_EQ(base::Marshal(ToJSON(*back)).value(),
            "{\"schemaVersion\":2,\"runId\":\"r1\",\"scope\":\"task-t1\",\"taskId\":\"t1\","
            "\"sealSha256\":\"sha256:x\"}");
  (*vc.Blackboard)["contract_rules/task-t1/artifacts"]["schemaVersion"] = 1;
  EXPECT_EQ(contractRulesArtifactsFor(&vc, "task-t1", "t1", false).error().message(),
            "contract/rules artifacts for task-t1 are stale or belong to another run");
  (*vc.Blackboard)["contract_rules/task-t1/artifacts"] = "text";
  EXPECT_EQ(contractRulesArtifactsFor(&vc, "task-t1", "t1", false).error().message(),
            "contract/rules artifacts for task-t1 have an unsupported persisted shape");
}

class ContractRulesReceipt : public ::testing::Test {
 protected:
  base::TempDir dir;
  std::string key = dir.Join("data/agentloop/changed-closure/signing.key");
  std::shared_ptr<changedClosureSignerCache> cache =
      std::make_shared<changedClosureSignerCache>(key);
  std::shared_ptr<changedClosureWorkspaceTrustEvaluator> trust = [this] {
    auto t = std::make_shared<changedClosureWorkspaceTrustEvaluator>();
    t->signer = [c = cache] { return c->Get(); };
    return t;
  }();
  contractRulesSignerSource source = [t = trust] { return t->contractRulesReceiptSigner(); };
  agentloop::ValidateContext vc = [this] {
    EXPECT_TRUE(base::MkdirAll(dir.Join("art")));
    EXPECT_TRUE(base::MkdirAll(dir.Join("ws")));
    return contextFor("t1", dir.Join("art"), dir.Join("ws"));
  }();
  const std::string artifact = "verification/contract-rules/task-t1/fresh-contract-rules.json";

  base::Result<std::string> write(const std::string& bytes) {
    return writeContractRulesArtifactAndReceipt(&vc, "task-t1", "t1", false, "fresh_snapshot",
                                                artifact, bytes, "sha256:seal", source,
                                                "sha256:snap", "");
  }
  base::Result<contractRulesVerifiedArtifact> verify(const std::string& scope = "task-t1",
                                                     const std::string& task = "t1") {
    return verifyContractRulesArtifactReceipt(
        &vc, scope, task, false, "fresh_snapshot", artifact,
        dir.Join("art/" + contractRulesReceiptRelativePath(scope, "fresh_snapshot")), "sha256:seal",
        "sha256:snap", "", source);
  }
};

TEST_F(ContractRulesReceipt, SignedWithTheInstallationKey) {
  auto receipt_path = write("{\"a\":1}");
  ASSERT_TRUE(receipt_path) << receipt_path.error().message();
  EXPECT_EQ(*receipt_path,
            dir.Join("art/verification/contract-rules/task-t1/receipts/fresh_snapshot.json"));
  ASSERT_TRUE(verify());
  auto info = base::Stat(*receipt_path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->perm(), 0600u);

  // The signature verifies with openssl over the domain, NUL and the payload, with the public
  // key of the seed in signing.key.
  auto seed = base::ReadFile(key);
  ASSERT_TRUE(seed);
  ASSERT_EQ(seed->size(), 32u);
  auto der = base::HexDecode("302e020100300506032b657004220420");
  ASSERT_TRUE(der);
  dir.Write("k/priv.der", *der + *seed);
  testing::Run(dir.path(), {"openssl", "pkey", "-inform", "DER", "-in", dir.Join("k/priv.der"),
                            "-pubout", "-out", dir.Join("k/pub.pem")});
  auto doc = base::DecodeStrict(*base::ReadFile(*receipt_path));
  ASSERT_TRUE(doc);
  // The payload as written out by hand: the receipt's keys in order, without signer and
  // signature, compact.
  std::string payload = "{\"schemaVersion\":1";
  for (const char* k : {"kind", "runId", "scope", "taskId", "workdir", "artifact", "artifactSha256",
                        "contractSealSha256", "snapshotSha256"})
    payload += std::string(",\"") + k + "\":\"" + (*doc)[k].get<std::string>() + "\"";
  payload += "}";
  EXPECT_EQ((*doc)["workdir"], dir.Join("ws"));
  EXPECT_EQ((*doc)["artifact"], artifact);
  dir.Write("k/msg", std::string(kContractRulesReceiptDomain) + std::string(1, '\0') + payload);
  auto sig = base::Base64Decode((*doc)["signature"].get<std::string>());
  ASSERT_TRUE(sig);
  dir.Write("k/sig", *sig);
  testing::Run(dir.path(),
               {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", dir.Join("k/pub.pem"),
                "-rawin", "-in", dir.Join("k/msg"), "-sigfile", dir.Join("k/sig")});
}

TEST_F(ContractRulesReceipt, TamperingIsRefused) {
  ASSERT_TRUE(write("{\"a\":1}"));
  const std::string artifact_file = dir.Join("art/" + artifact);
  const std::string receipt_file =
      dir.Join("art/" + contractRulesReceiptRelativePath("task-t1", "fresh_snapshot"));
  dir.Write("art/" + artifact, "{\"a\":2}");
  EXPECT_EQ(verify().error().message(),
            "contract/rules receipt artifact digest does not match verified bytes");
  dir.Write("art/" + artifact, "{\"a\":1}");
  ASSERT_TRUE(verify());

  // The same receipt copied into another scope's folder.
  dir.Write("art/" + contractRulesReceiptRelativePath("task-t2", "fresh_snapshot"),
            *base::ReadFile(receipt_file));
  EXPECT_EQ(verify("task-t2", "t2").error().message(),
            "contract/rules artifact receipt is not bound to the expected run, scope, artifact, "
            "and proof inputs");

  // A receipt whose snapshot digest was edited (and expected so) fails its signature.
  const std::string original = *base::ReadFile(receipt_file);
  dir.Write("art/" + contractRulesReceiptRelativePath("task-t1", "fresh_snapshot"),
            base::ReplaceAll(original, "sha256:snap", "sha256:snip"));
  auto edited =
      verifyContractRulesArtifactReceipt(&vc, "task-t1", "t1", false, "fresh_snapshot", artifact,
                                         receipt_file, "sha256:seal", "sha256:snip", "", source);
  EXPECT_EQ(edited.error().message(), "contract/rules artifact receipt signature is invalid");
  dir.Write("art/" + contractRulesReceiptRelativePath("task-t1", "fresh_snapshot"), original);

  // A hand-off naming a copy elsewhere in the folder.
  dir.Write("art/copy.json", original);
  auto copy = verifyContractRulesArtifactReceipt(&vc, "task-t1", "t1", false, "fresh_snapshot",
                                                 artifact, dir.Join("art/copy.json"), "sha256:seal",
                                                 "sha256:snap", "", source);
  EXPECT_EQ(copy.error().message(),
            "fresh_snapshot receipt is not stored at its deterministic run-private path");

  // A new signing identity no longer accepts the receipt.
  base::TempDir other;
  auto fresh = std::make_shared<changedClosureSignerCache>(other.Join("signing.key"));
  contractRulesSignerSource other_source = [fresh] { return fresh->Get(); };
  auto refused = verifyContractRulesArtifactReceipt(&vc, "task-t1", "t1", false, "fresh_snapshot",
                                                    artifact, receipt_file, "sha256:seal",
                                                    "sha256:snap", "", other_source);
  EXPECT_EQ(refused.error().message(),
            "contract/rules artifact receipt is not bound to the expected run, scope, artifact, "
            "and proof inputs");

  auto failure = contractRulesReceiptFailure("refresh_contract_rules", source, "read snapshot",
                                             refused.error());
  EXPECT_EQ(failure.Disposition, "invalid_attestation");
  EXPECT_EQ(contractRulesReceiptFailure("x", nullptr, "c", refused.error()).Disposition,
            "verification_unavailable");
  EXPECT_EQ(writeContractRulesArtifactAndReceipt(&vc, "task-t1", "t1", false, "other", artifact,
                                                 "x", "s", source, "", "")
                .error()
                .message(),
            "unsupported contract/rules artifact receipt kind \"other\"");
}

TEST(ContractRulesRegistry, SignerSourceComesFromTheTrustEvaluator) {
  base::TempDir dir;
  auto trust = std::make_shared<changedClosureWorkspaceTrustEvaluator>();
  auto cache = std::make_shared<changedClosureSignerCache>(dir.Join("signing.key"));
  trust->signer = [cache] { return cache->Get(); };
  loopValidatorOptions opts{.Trust = trust};
  auto reg = newLoopValidators(nullptr, {}, nullptr, {opts});
  EXPECT_EQ(reg->Types().size(), 27u);
  EXPECT_TRUE(trust->contractRulesReceiptSigner().has_value());
  EXPECT_TRUE(base::Exists(dir.Join("signing.key")));
  EXPECT_FALSE(trust->EvaluateWorkspaceTrust(base::Context::Background(), {}));
}

TEST(TaskStamps, Readers) {
  EXPECT_EQ(contractRulesStrings("- first clause\n- second clause"),
            (std::vector<std::string>{"first clause", "second clause"}));
  EXPECT_EQ(contractRulesStrings(nlohmann::json::array({"a", 3, " b ", "a", " "})),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(contractRulesStrings(nlohmann::json{{"k", "v"}}).empty());
  EXPECT_TRUE(contractRulesValidateStaticTaskContract("t1", {"a"}, {}));
  EXPECT_EQ(contractRulesValidateStaticTaskContract("t1", {"a"}, {"b"}).error().message(),
            "task \"t1\" host-static task.contract clause \"b\" is not an exact immutable "
            "clause owned by that card");
  auto none = contractRulesTaskProofRequirements(nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(contractRulesTaskProofRequirements(nlohmann::json{{"clause", "x"}}));
  auto reqs = contractRulesTaskProofRequirements(nlohmann::json::array(
      {{{"Clause", " b "}, {"category", "behavior"}, {"proofKinds", {"unit_test"}}},
       {{"clause", "a"}, {"category", "source_shape"}, {"proofKinds", {"static_rule"}}}}));
  ASSERT_TRUE(reqs) << reqs.error().message();
  ASSERT_EQ(reqs->size(), 2u);
  EXPECT_EQ((*reqs)[0].Clause, "a");
  EXPECT_EQ((*reqs)[1].Clause, "b");
}

}  // namespace
}  // namespace tessivane::services

namespace tessivane::services {
namespace {

TEST(ContractRulesHelpers, SmallHelpers) {
  EXPECT_EQ(contractRulesClauseTaskID("t1/c2"), "t1");
  EXPECT_EQ(contractRulesClauseTaskID("/c2"), "");
  EXPECT_EQ(contractRulesClauseTaskID("c2"), "");
  const std::string id = contractRulesClauseProofID(" t1/c2 ", "unit_test");
  EXPECT_EQ(id, "proof/" + changedClosureHash("tessivane/contract-rules-proof/v2",
                                              std::string("t1/c2\0unit_test", 15))
                               .substr(7, 20));
  EXPECT_EQ(contractRulesClauseSummary("  "), "no clause text recorded");
  EXPECT_EQ(contractRulesClauseSummary(std::string(150, 'x')), std::string(140, 'x') + "\u2026");
  EXPECT_TRUE(contractRulesSameStrings({" b", "a", "a"}, {"a", "b", ""}));
  EXPECT_FALSE(contractRulesCanonicalStrings({" ", ""}));
  EXPECT_EQ(shortSHA(" sha256:0123456789abcdef "), "0123456789ab");
  base::TempDir dir;
  dir.Write("node_modules/.bin/vitest", "#!/bin/sh\n");
  EXPECT_EQ(contractRulesWorkspaceRunnerExecutable(dir.path(), "vitest"),
            dir.Join("node_modules/.bin/vitest"));
  EXPECT_EQ(contractRulesWorkspaceRunnerExecutable(dir.path(), "./vitest"), "");

  auto vc = contextFor("t1", "/a", "/w");
  contractRulesRecordAuditedProjection(&vc, "sha256:p");
  EXPECT_FALSE(contractRulesProjectionReusableForScope(&vc, "task-t1", "t1", false, "sha256:p"));
  contractRulesArtifacts rec{.RunID = "r1",
                             .Scope = "task-t1",
                             .TaskID = "t1",
                             .AuditPath = "/a/x.json",
                             .AuditSHA256 = "sha256:a"};
  contractRulesPublishArtifacts(&vc, rec);
  EXPECT_TRUE(contractRulesProjectionReusableForScope(&vc, "task-t1", "t1", false, "sha256:p"));
  EXPECT_FALSE(contractRulesProjectionReusableForScope(&vc, "task-t1", "t1", false, "sha256:q"));
}

TEST(ContractRulesHelpers, TargetRuleFixAuditCapability) {
  EXPECT_FALSE(targetRuleFixAuditCapabilityForRun("r1", std::nullopt));
  EXPECT_FALSE(targetRuleFixAuditCapabilityForRun("r1", targetRuleBinding{{"bad id"}, "fp"}));
  auto cap =
      targetRuleFixAuditCapabilityForRun(" r1 ", targetRuleBinding{{"b", " a", "b"}, " fp "});
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->CheckIDs, (std::vector<std::string>{"a", "b"}));
  auto back =
      targetRuleFixAuditCapabilityFromBlackboard(nlohmann::json::parse(ToJSON(*cap).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->RunID, "r1");
  EXPECT_EQ(back->BindingFingerprint, "fp");
  EXPECT_FALSE(targetRuleFixAuditCapabilityFromBlackboard(
      nlohmann::json{{"runId", "r1"}, {"checkIds", {"a"}}, {"bindingFingerprint", " "}}));
}

}  // namespace
}  // namespace tessivane::services
