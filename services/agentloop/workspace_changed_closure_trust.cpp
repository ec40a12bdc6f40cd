// The changed-closure workspace trust evaluation and the revalidation of its signed manifest.
#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/verify/pipeline/engine.h"
#include "internal/verify/rules/rules.h"
#include "internal/verify/store/store.h"
#include "services/agentloop/carrier_candidates.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/contract_seal.h"
#include "services/agentloop/proof_map_gate.h"
#include "services/agentloop/proof_support.h"
#include "services/agentloop/workspace_changed_closure.h"
#include "services/agentloop/workspace_changed_closure_split.h"

namespace tessivane::services {

namespace {

constexpr uint32_t kStaticExtractorVersion = 17;
constexpr uint32_t kStaticVerifierVersion = 3;
constexpr std::string_view kTrustedDetail =
    "fresh exact-worktree changed caller/callee closure certified with passed proof obligations "
    "and signed manifest";

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

// A report that certifies nothing: status, reason, profile, run, workspace, the request's
// changed files and the trimmed message.
WorkspaceTrustReport refused(const WorkspaceTrustRequest& req, const std::string& ws,
                             std::string status, std::string disposition, std::string detail) {
  WorkspaceTrustReport r;
  r.Status = std::move(status);
  r.Disposition = std::move(disposition);
  r.Profile = std::string(kTrustProfileChangedClosure);
  r.RunID = req.RunID;
  r.Workdir = ws;
  r.ChangedFiles = req.ChangedFiles;
  r.Detail = trim(detail);
  return r;
}

WorkspaceTrustReport fromFailure(const WorkspaceTrustRequest& req, const std::string& ws,
                                 const base::Error& err) {
  if (const auto* f = err.As<changedClosureTrustFailure>())
    return refused(req, ws, f->Status, f->Disposition, err.message());
  return refused(req, ws, "pending", "stale_index", err.message());
}

WorkspaceTrustReport fromArtifactError(const WorkspaceTrustRequest& req, const std::string& ws,
                                       const base::Error& err, const std::string& prefix = "") {
  const std::string d = changedClosureGoModuleFailureDisposition(err);
  return refused(req, ws, changedClosureDispositionStatus(d), d, prefix + err.message());
}

std::pair<std::string, std::string> proofMapDispositionOutcome(const std::string& d) {
  if (d == "tampered") return {"failed", "invalid_attestation"};
  if (d == "stale_source" || d == "missing_source") return {"pending", "stale_index"};
  if (d == "unsupported_verifier") return {"unsupported", "verification_unavailable"};
  return {"pending", "coverage_gap"};
}

}  // namespace

base::Result<WorkspaceTrustReport> changedClosureWorkspaceTrustEvaluator::EvaluateWorkspaceTrust(
    const base::Context& ctx, const WorkspaceTrustRequest& req) {
  // Phase 1: request and provenance.
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (normalizeWorkspaceTrustProfile(req.Profile) != kTrustProfileChangedClosure)
    return base::Fail("changed closure evaluator requires profile " +
                      base::Quote(kTrustProfileChangedClosure));
  if (trim(req.RunID).empty()) return base::Fail("changed closure evaluator requires a run id");
  auto ws = canonicalCoverageDir(req.Workdir, "changed closure workspace");
  if (!ws) return base::Fail(ws.error());
  auto art = canonicalCoverageDir(req.ArtifactDir, "changed closure artifact directory");
  if (!art) return base::Fail(art.error());
  if (changedClosurePathContains(*ws, *art) || changedClosurePathContains(*art, *ws))
    return base::Fail("changed closure workdir and artifact directory must not overlap");
  auto report = [&](std::string status, std::string disposition, std::string detail) {
    return refused(req, *ws, std::move(status), std::move(disposition), std::move(detail));
  };
  auto changes = changedClosureRunSourceChanges(req, *ws);
  if (!changes) return report("pending", "coverage_gap", changes.error().message());
  auto files = canonicalChangedClosureFiles(req.ChangedFiles);
  if (!files) return report("pending", "coverage_gap", files.error().message());
  if (files->empty())
    return report("pending", "coverage_gap",
                  "changed closure requires at least one accepted source change");
  auto contractPath = changedClosureArtifactFile(*art, req.SealedContractPath, "sealed contract");
  if (!contractPath) return report("failed", "invalid_attestation", contractPath.error().message());
  auto proofMapPath = changedClosureArtifactFile(*art, req.ProofMapPath, "proof map");
  if (!proofMapPath) return report("failed", "invalid_attestation", proofMapPath.error().message());
  auto contract = readSealedTaskContract(*contractPath);
  if (!contract)
    return report("failed", "invalid_attestation",
                  "read sealed contract: " + contract.error().message());
  if (contract->RunID != req.RunID)
    return report("failed", "invalid_attestation", "sealed contract is not bound to this run");
  auto artifacts = changedClosureSplitChangedArtifacts(*ws, *files, *changes, *contract);
  if (!artifacts) return fromArtifactError(req, *ws, artifacts.error());
  if (artifacts->Sources.empty() && !artifacts->Readme && !artifacts->Launch &&
      artifacts->Projects.empty())
    return report("pending", "coverage_gap",
                  artifacts->GoMod ? "changed go.mod requires at least one analyzable "
                                     "implementation or test source"
                                   : "the changed closure has no analyzable source and no "
                                     "host-verified project artifact to certify");

  // Phase 2: fresh workspace and fresh analysis.
  auto coverage = changedClosureFreshCoverageFor(changes->CurrentInventory);
  if (!coverage)
    return base::Fail(
        base::Wrap(coverage.error(), "changed closure collect fresh workspace inventory"));
  std::vector<agentloop::SourceSnapshot> workspaceSnapshots;
  for (const auto& [path, src] : coverage->Sources)
    if (src.Status == "supported" && !src.SHA256.empty())
      workspaceSnapshots.push_back({path, src.SHA256});
  auto freshSet = changedClosureMergeSourceSnapshots(workspaceSnapshots,
                                                     changedClosureArtifactSnapshots(*artifacts));
  if (!freshSet) return report("failed", "invalid_attestation", freshSet.error().message());
  for (const auto& f : artifacts->Sources) {
    if (coverage->Sources.contains(f)) continue;
    if (coverage->InventoryKind.contains(f))
      return report(
          "unsupported", "unsupported_language",
          "changed file " + base::Quote(f) + " is unsupported: no parser-supported language");
    return report("unsupported", "verification_unavailable",
                  "changed file " + base::Quote(f) + " is outside the supported source inventory");
  }
  auto cachePath = changedClosureOutputFile(*art, "changed-closure-cache.db");
  if (!cachePath) return base::Fail(cachePath.error());
  auto store = verify::store::Open(*cachePath);
  if (!store)
    return base::Fail(base::Wrap(store.error(), "changed closure open run-private cache"));
  verify::pipeline::Engine engine;
  engine.Store = store->get();
  engine.Extractor = std::make_shared<verify::rules::StaticExtractor>();
  engine.Verifier = std::make_shared<verify::rules::StaticVerifier>();
  engine.Opts.ExtractorVersion = kStaticExtractorVersion;
  engine.Opts.VerifierVersion = kStaticVerifierVersion;
  engine.Opts.Composer = std::make_shared<verify::rules::Composer>();
  engine.Opts.SourceRoot = *ws;
  auto ran = engine.Run(ctx, coverage->ParserFiles);
  if (!ran.Result || ran.Err)
    return base::Fail(base::Wrap(ran.Err ? *ran.Err : base::Error("no result"),
                                 "changed closure fresh pipeline"));
  const auto& run = *ran.Result;

  // Phase 3: the changed closure.
  auto fresh = changedClosureFreshClosureFor(ctx, *ws, run, *coverage, *contract, *changes,
                                             *artifacts, req.WorkspaceDeliverableManifest);
  if (!fresh) return fromFailure(req, *ws, fresh.error());
  auto closureSHA = changedClosureDigest(fresh->Files, fresh->Symbols);
  if (!closureSHA) return base::Fail(closureSHA.error());

  // Phase 4: proof checks.
  auto signer = currentSigner();
  if (!signer) return report("pending", "verification_unavailable", signer.error().message());
  auto scope = contractRulesScopeForSealedContract(*contract);
  if (!scope)
    return report("failed", "invalid_attestation",
                  "derive sealed contract/rules scope: " + scope.error().message());
  auto carriers = contractRulesHostProofCarrierCandidates(*ws, &run, *contract, fresh->Affected,
                                                          coverage->Sources);
  if (!carriers)
    return report("pending", "stale_index",
                  "recompute host proof carriers: " + carriers.error().message());
  auto snapshot = newContractRulesFreshSnapshotWithSourceProvenance(
      req.RunID, *ws, scope->Scope, scope->TaskID, scope->Aggregate, *files, coverage->Digest,
      *contract, *changes, fresh->Files, fresh->Affected, fresh->Bindings, *carriers,
      req.GoalNamed);
  if (!snapshot)
    return report("failed", "invalid_attestation",
                  "recompute fresh contract/rules snapshot: " + snapshot.error().message());
  const std::string signerHex = signer->PublicHex();
  auto evidence = validateProofEvidenceArtifacts(*art, *ws, *proofMapPath, *scope, signerHex,
                                                 *contract, *snapshot);
  if (!evidence) return report("failed", "invalid_attestation", evidence.error().message());
  const auto& map = evidence->Map;
  if (map.Verifier.ID != "changed_closure" || map.Verifier.Version != "v2")
    return report("unsupported", "verification_unavailable",
                  "proof map verifier profile " + base::Quote(map.Verifier.ID) + "/" +
                      base::Quote(map.Verifier.Version) +
                      " is not supported by changed-closure certification");
  if (map.Verifier.ConfigSHA256 != changedClosureVerifierConfigSHA256())
    return report("failed", "invalid_attestation",
                  "proof map verifier configuration is not the strict changed-closure profile");
  if (auto st = agentloop::ValidateProofMap(
          *contract, map, {.FreshSources = *freshSet, .RequireRuleBindings = true});
      !st) {
    auto [status, reason] =
        proofMapDispositionOutcome(agentloop::ProofMapValidationDisposition(st.error()));
    return report(status, reason, st.error().message());
  }
  if (auto st = validateChangedClosureProofMap(fresh->Affected, fresh->Bindings, fresh->Files, map);
      !st)
    return report("pending", "coverage_gap", st.error().message());

  // Phase 5: nothing changed while the evidence was collected.
  auto final = captureRunSourceInventory(req.RunID, *ws);
  if (!final)
    return base::Fail(base::Wrap(final.error(), "changed closure final workspace snapshot"));
  auto finalCoverage = changedClosureFreshCoverageFor(*final);
  if (!finalCoverage)
    return base::Fail(
        base::Wrap(finalCoverage.error(), "changed closure final workspace snapshot"));
  if (finalCoverage->Digest != coverage->Digest)
    return report("pending", "stale_index",
                  "workspace changed while fresh closure evidence was being collected");
  auto again = changedClosureRunSourceChanges(req, *ws);
  if (!again)
    return report("pending", "coverage_gap",
                  "re-snapshot source-delta provenance before signing: " + again.error().message());
  if (again->CurrentInventory.InventorySHA256 != changes->CurrentInventory.InventorySHA256 ||
      again->Delta != changes->Delta)
    return report("pending", "stale_index",
                  "source/config/test state changed while fresh closure evidence was being "
                  "collected");
  if (auto st = changedClosureSplitChangedArtifacts(*ws, *files, *again, *contract); !st)
    return fromArtifactError(req, *ws, st.error(), "re-verify root go.mod before signing: ");
  auto contractAgain = readSealedTaskContract(*contractPath);
  if (!contractAgain)
    return report("failed", "invalid_attestation",
                  "re-read sealed contract before signing: " + contractAgain.error().message());
  auto evidenceAgain = validateProofEvidenceArtifacts(*art, *ws, *proofMapPath, *scope,
                                                      signer->PublicHex(), *contract, *snapshot);
  if (!evidenceAgain)
    return report("failed", "invalid_attestation",
                  "re-read receipt-verified proof evidence before signing: " +
                      evidenceAgain.error().message());
  if (contractAgain->SealSHA256 != contract->SealSHA256 ||
      evidenceAgain->Map.ProofMapSHA256 != map.ProofMapSHA256)
    return report("failed", "invalid_attestation",
                  "sealed contract or proof map changed during certification");

  // Phase 6: the signed manifest.
  auto manifestPath = changedClosureOutputFile(*art, "verification/changed-closure-manifest.json");
  if (!manifestPath) return base::Fail(manifestPath.error());
  WorkspaceTrustReport r = report("", "", "");
  r.ChangedFiles = *files;
  r.SourceFiles = r.SupportedFiles = r.ClosureFiles = static_cast<int64_t>(fresh->Files.size());
  r.Symbols = r.ClosureSymbols = static_cast<int64_t>(fresh->Symbols.size());
  r.SourceInventoryDigest = coverage->Digest;
  r.RunStartSourceInventorySHA256 = changes->RunStartInventory.InventorySHA256;
  r.RunSourceInventorySHA256 = changes->CurrentInventory.InventorySHA256;
  r.ActualSourceDelta = changes->Delta;
  r.ClosureSHA256 = *closureSHA;
  r.ProofMapPath = *proofMapPath;
  r.ProofMapSHA256 = map.ProofMapSHA256;
  r.SealedContractPath = *contractPath;
  r.SealedContractSHA256 = contract->SealSHA256;
  r.VerifierProfile = map.Verifier.ID + "/" + map.Verifier.Version;
  ChangedClosureManifest m{.SchemaVersion = 2,
                           .Profile = std::string(kTrustProfileChangedClosure),
                           .RunID = req.RunID,
                           .NodeID = req.NodeID,
                           .Workdir = *ws,
                           .ChangedFiles = *files,
                           .SourceInventoryDigest = r.SourceInventoryDigest,
                           .RunStartSourceInventorySHA256 = r.RunStartSourceInventorySHA256,
                           .RunSourceInventorySHA256 = r.RunSourceInventorySHA256,
                           .ActualSourceDelta = r.ActualSourceDelta,
                           .ClosureSHA256 = r.ClosureSHA256,
                           .ClosureFiles = fresh->Files,
                           .ClosureSymbols = fresh->Symbols,
                           .SealedContractPath = r.SealedContractPath,
                           .SealedContractSHA256 = r.SealedContractSHA256,
                           .ProofMapPath = r.ProofMapPath,
                           .ProofMapSHA256 = r.ProofMapSHA256,
                           .VerifierProfile = r.VerifierProfile,
                           .Evidence = evidenceAgain->Refs};
  if (auto st = signChangedClosureManifest(m, *signer); !st)
    return base::Fail(base::Wrap(st.error(), "changed closure canonical manifest"));
  if (auto st = writeChangedClosureManifest(*manifestPath, m); !st)
    return base::Fail(base::Wrap(st.error(), "write changed closure manifest"));
  auto readBack = readAndValidateChangedClosureManifest(*art, *manifestPath, signer->PublicHex());
  if (!readBack)
    return report("failed", "invalid_attestation",
                  "manifest readback failed: " + readBack.error().message());
  if (!changedClosureManifestMatchesReport(*readBack, r))
    return report("failed", "invalid_attestation",
                  "manifest readback does not match current changed-closure evaluation");
  r.ManifestPath = *manifestPath;
  r.Attestation = readBack->Attestation;
  r.Rules = static_cast<int64_t>(fresh->Bindings.size());
  r.Verified = r.Signed = r.ClosureSymbols;
  r.Status = "trusted";
  r.Disposition = "";
  r.Detail = std::string(kTrustedDetail);
  return r;
}

base::Status changedClosureWorkspaceTrustEvaluator::ValidateWorkspaceTrustManifest(
    const base::Context& ctx, const WorkspaceTrustRequest& req,
    const WorkspaceTrustReport& report) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (normalizeWorkspaceTrustProfile(req.Profile) != kTrustProfileChangedClosure)
    return base::Fail("changed-closure manifest validation requires changed_closure profile");
  if (!report.Trusted() || report.Profile != kTrustProfileChangedClosure)
    return base::Fail("report is not a complete changed-closure certificate");
  auto ws = canonicalCoverageDir(req.Workdir, "changed closure workspace");
  if (!ws) return base::Fail(ws.error());
  auto art = canonicalCoverageDir(req.ArtifactDir, "changed closure artifact directory");
  if (!art) return base::Fail(art.error());
  if (!sameTrustWorkspace(report.Workdir, *ws) || report.RunID != req.RunID)
    return base::Fail("report does not bind this run/workspace");
  auto signer = currentSigner();
  if (!signer) return base::Fail(signer.error());
  const std::string key = signer->PublicHex();
  auto manifestFile =
      changedClosureArtifactFile(*art, report.ManifestPath, "changed closure manifest");
  if (!manifestFile) return base::Fail(manifestFile.error());
  auto m = readAndValidateChangedClosureManifest(*art, *manifestFile, key);
  if (!m) return base::Fail(m.error());
  if (m->RunID != req.RunID || m->NodeID != req.NodeID || !sameTrustWorkspace(m->Workdir, *ws))
    return base::Fail("manifest does not bind this validator run/node/workspace");
  auto files = canonicalChangedClosureFiles(req.ChangedFiles);
  if (!files) return base::Fail(files.error());
  if (*files != m->ChangedFiles.value_or(std::vector<std::string>{}))
    return base::Fail("manifest changed-file set does not match this run");
  auto changes = changedClosureRunSourceChanges(req, *ws);
  if (!changes) return base::Fail(base::Wrap(changes.error(), "rederive source-delta provenance"));
  if (m->RunStartSourceInventorySHA256 != changes->RunStartInventory.InventorySHA256 ||
      m->RunSourceInventorySHA256 != changes->CurrentInventory.InventorySHA256 ||
      m->ActualSourceDelta != changes->Delta)
    return base::Fail("manifest source-delta provenance does not match this run workspace");
  if (!changedClosureManifestMatchesReport(*m, report))
    return base::Fail("manifest fields do not match the certificate report");
  const auto& a = m->Attestation;
  const auto& b = report.Attestation;
  if (m->ManifestSHA256 != b.ManifestHash || a.Workdir != b.Workdir || a.RunID != b.RunID ||
      a.Profile != b.Profile || a.ManifestHash != b.ManifestHash ||
      a.PayloadHash != b.PayloadHash || a.Signature != b.Signature || a.Signer != b.Signer)
    return base::Fail("report attestation does not match signed manifest");
  if (!changedClosureArtifactPathEqual(*art, m->SealedContractPath, report.SealedContractPath,
                                       "sealed contract") ||
      !changedClosureArtifactPathEqual(*art, m->ProofMapPath, report.ProofMapPath, "proof map"))
    return base::Fail("report artifact paths do not match signed manifest");
  auto contractPath = changedClosureArtifactFile(*art, m->SealedContractPath, "sealed contract");
  if (!contractPath) return base::Fail(contractPath.error());
  auto proofMapPath = changedClosureArtifactFile(*art, m->ProofMapPath, "proof map");
  if (!proofMapPath) return base::Fail(proofMapPath.error());
  auto contract = readSealedTaskContract(*contractPath);
  if (!contract) return base::Fail(base::Wrap(contract.error(), "re-read sealed contract"));
  if (contract->RunID != req.RunID || contract->SealSHA256 != m->SealedContractSHA256)
    return base::Fail("re-read contract/proof artifacts are stale or replayed");
  if (auto st = changedClosureSplitChangedArtifacts(*ws, *files, *changes, *contract); !st)
    return base::Fail(base::Wrap(st.error(), "re-verify root go.mod artifact"));
  auto scope = contractRulesScopeForSealedContract(*contract);
  if (!scope) return base::Fail(base::Wrap(scope.error(), "derive sealed contract/rules scope"));
  auto mapReceipt = readVerifiedContractRulesArtifactReceipt(
      *art, *ws, scope->Scope, scope->TaskID, scope->Aggregate, "proof_map", *proofMapPath,
      contract->RunID, contract->SealSHA256, key);
  if (!mapReceipt)
    return base::Fail(
        base::Wrap(mapReceipt.error(), "bootstrap proof map from receipt-verified bytes"));
  auto boot = decodeProofMapBytes(mapReceipt->Bytes);
  if (!boot) return base::Fail(base::Wrap(boot.error(), "decode receipt-verified proof map"));
  auto snapPath = changedClosureArtifactFile(
      *art, "verification/contract-rules/" + scope->Scope + "/fresh-contract-rules.json",
      "fresh contract/rules snapshot");
  if (!snapPath)
    return base::Fail(
        base::Wrap(snapPath.error(), "bootstrap fresh snapshot from receipt-verified bytes"));
  auto snapReceipt = readVerifiedContractRulesArtifactReceipt(
      *art, *ws, scope->Scope, scope->TaskID, scope->Aggregate, "fresh_snapshot", *snapPath,
      contract->RunID, contract->SealSHA256, key);
  if (!snapReceipt)
    return base::Fail(
        base::Wrap(snapReceipt.error(), "bootstrap fresh snapshot from receipt-verified bytes"));
  auto stored = decodeContractRulesFreshSnapshot(snapReceipt->Bytes);
  if (!stored)
    return base::Fail(base::Wrap(stored.error(), "decode receipt-verified fresh snapshot"));
  auto recomputed = newContractRulesFreshSnapshotWithSourceProvenance(
      m->RunID, *ws, scope->Scope, scope->TaskID, scope->Aggregate,
      m->ChangedFiles.value_or(std::vector<std::string>{}), m->SourceInventoryDigest, *contract,
      *changes, m->ClosureFiles, boot->AffectedSymbols, boot->Rules, stored->ProofCarrierCandidates,
      req.GoalNamed);
  if (!recomputed)
    return base::Fail(base::Wrap(recomputed.error(), "recompute fresh contract/rules snapshot"));
  auto evidence =
      validateProofEvidenceArtifacts(*art, *ws, *proofMapPath, *scope, key, *contract, *recomputed);
  if (!evidence) return base::Fail(base::Wrap(evidence.error(), "re-read proof evidence"));
  const auto& map = evidence->Map;
  if (map.ProofMapSHA256 != boot->ProofMapSHA256 || map.ProofMapSHA256 != m->ProofMapSHA256)
    return base::Fail("proof map changed between snapshot reconstruction and receipt verification");
  if (map.Verifier.ID != "changed_closure" || map.Verifier.Version != "v2")
    return base::Fail("re-read proof map has unsupported verifier profile");
  if (map.Verifier.ConfigSHA256 != changedClosureVerifierConfigSHA256())
    return base::Fail(
        "re-read proof map verifier configuration is not the strict changed-closure profile");
  if (auto st = agentloop::ValidateProofMap(
          *contract, map, {.FreshSources = m->ClosureFiles, .RequireRuleBindings = true});
      !st)
    return base::Fail(base::Wrap(st.error(), "re-read proof map validation"));
  if (!changedClosureEvidenceEqual(evidence->Refs, m->Evidence))
    return base::Fail("re-read proof evidence does not match signed manifest");
  auto inventory = captureRunSourceInventory(req.RunID, *ws);
  if (!inventory)
    return base::Fail(base::Wrap(inventory.error(), "re-snapshot changed-closure workspace"));
  auto coverage = changedClosureFreshCoverageFor(*inventory);
  if (!coverage)
    return base::Fail(base::Wrap(coverage.error(), "re-snapshot changed-closure workspace"));
  if (coverage->Digest != m->SourceInventoryDigest)
    return base::Fail("workspace changed after changed-closure certification");
  auto again = changedClosureRunSourceChanges(req, *ws);
  if (!again) return base::Fail(base::Wrap(again.error(), "re-snapshot source-delta provenance"));
  if (again->CurrentInventory.InventorySHA256 != m->RunSourceInventorySHA256 ||
      again->Delta != m->ActualSourceDelta)
    return base::Fail("source/config/test state changed after changed-closure certification");
  return base::Ok();
}

}  // namespace tessivane::services
