// Taking a fresh contract-rules snapshot: the verification pipeline over the workspace's
// parser-supported files (static extraction, no model), the caller/callee closure of the changed
// symbols, the rules bound to it and the host proof-carrier candidates; and the card that writes
// it with its receipt.
#include <map>
#include <set>

#include "internal/agentloop/write_policy.h"
#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/verify/extract/extract.h"
#include "internal/verify/parse/parse.h"
#include "internal/verify/pipeline/engine.h"
#include "internal/verify/rulegen/rulegen.h"
#include "internal/verify/rules/rules.h"
#include "internal/verify/store/store.h"
#include "services/agentloop/carrier_candidates.h"
#include "services/agentloop/contract_seal.h"
#include "services/agentloop/fresh_snapshot.h"
#include "services/agentloop/proof_support.h"
#include "services/agentloop/workspace_changed_closure_context.h"
#include "services/agentloop/workspace_changed_closure_split.h"
#include "services/agentloop/workspace_preflight.h"

namespace tessivane::services {

namespace {

using agentloop::AffectedSymbol;
using agentloop::RuleBinding;
using agentloop::SourceSnapshot;

constexpr uint32_t kStaticExtractorVersion = 17;
constexpr uint32_t kStaticVerifierVersion = 3;

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

base::Error snapErr(std::string disposition, std::string detail) {
  return newContractRulesSnapshotError(std::move(disposition), std::move(detail));
}

}  // namespace

base::Result<contractRulesFreshSnapshot> collectContractRulesFreshSnapshot(
    const base::Context& ctx, const agentloop::ValidateContext* vc, const std::string& scope,
    const std::string& task_id, bool aggregate, const agentloop::SealedTaskContract& contract) {
  if (!vc || trim(vc->RunID).empty())
    return base::Fail(snapErr("coverage_gap", "fresh contract/rules snapshot requires a run id"));
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto ws = canonicalCoverageDir(vc->Workdir, "contract/rules workspace");
  if (!ws) return base::Fail(snapErr("stale_index", ws.error().message()));
  auto art = canonicalCoverageDir(vc->ArtifactDir, "contract/rules artifact directory");
  if (!art) return base::Fail(snapErr("invalid_attestation", art.error().message()));
  if (changedClosurePathContains(*ws, *art) || changedClosurePathContains(*art, *ws))
    return base::Fail(snapErr("invalid_attestation",
                              "contract/rules workspace and artifact directory must not overlap"));
  auto change = contractRulesSourceChangeSetForScope(vc, scope, task_id, aggregate);
  if (!change) {
    const std::string text = change.error().message();
    if (text.find("outside the accepted-write ledger") != std::string::npos)
      return base::Fail(
          snapErr("rule_violation",
                  text + " — the named file's accepted-write provenance was lost when a later lap "
                         "attested other files. Coding must re-emit that exact file with the file "
                         "protocol (its current content is correct and must not change) to restore "
                         "ledger ownership"));
    return base::Fail(snapErr("coverage_gap", text));
  }
  auto files = canonicalChangedClosureFiles(change->ChangedFiles);
  if (!files) return base::Fail(snapErr("coverage_gap", files.error().message()));
  if (files->empty())
    return base::Fail(snapErr("coverage_gap",
                              "fresh contract/rules snapshot requires at least one accepted "
                              "source change"));

  // Plain sources for the fresh index; every project artifact pinned on the way.
  auto artifacts = changedClosureSplitChangedArtifacts(*ws, *files, *change, contract);
  if (!artifacts)
    return base::Fail(snapErr(changedClosureGoModuleFailureDisposition(artifacts.error()),
                              artifacts.error().message()));
  const std::vector<std::string>& code = artifacts->Sources;
  if (code.empty() && !artifacts->Readme && !artifacts->Launch && artifacts->Projects.empty())
    return base::Fail(snapErr(
        "coverage_gap", artifacts->GoMod ? "changed go.mod requires at least one analyzable "
                                           "implementation or test source"
                                         : "the changed closure has no analyzable source and no "
                                           "host-verified project artifact to certify"));

  // The coverage inventory: the parser-supported files of the current run-source inventory.
  auto coverage = changedClosureFreshCoverageFor(change->CurrentInventory);
  if (!coverage) return base::Fail(coverage.error());
  for (const auto& f : code) {
    if (coverage->Sources.contains(f)) continue;
    return base::Fail(
        snapErr(coverage->InventoryKind.contains(f) && parse::LangForPath(f).empty()
                    ? "unsupported_language"
                    : "verification_unavailable",
                "changed source " + base::Quote(f) + " is outside supported fresh extraction"));
  }
  const std::string coverageDigest = coverage->Digest;

  auto cachePath = changedClosureOutputFile(*art, "contract-rules-refresh-cache.db");
  if (!cachePath) return base::Fail(cachePath.error());
  auto store = verify::store::Open(*cachePath);
  if (!store)
    return base::Fail(snapErr("stale_index",
                              "open fresh run-private verifier cache: " + store.error().message()));

  verify::pipeline::Engine engine;
  engine.Store = store->get();
  engine.Extractor = std::make_shared<verify::rules::StaticExtractor>();
  engine.Verifier = std::make_shared<verify::rules::StaticVerifier>();
  engine.Opts.ExtractorVersion = kStaticExtractorVersion;
  engine.Opts.VerifierVersion = kStaticVerifierVersion;
  engine.Opts.Composer = std::make_shared<verify::rules::Composer>();
  engine.Opts.SourceRoot = *ws;
  auto ran = engine.Run(ctx, coverage->ParserFiles);
  if (!ran.Result)
    return base::Fail(snapErr("stale_index", "fresh contract/rules pipeline: " +
                                                 (ran.Err ? ran.Err->message() : "no result")));
  if (ran.Err)
    return base::Fail(
        snapErr("stale_index", "fresh contract/rules pipeline: " + ran.Err->message()));
  const auto& run = *ran.Result;

  std::optional<core::WorkspaceDeliverableManifest> manifest;
  if (vc->Blackboard)
    if (auto m = vc->Blackboard->find("agentloop/workspace-deliverable-manifest");
        m != vc->Blackboard->end())
      manifest = workspaceDeliverableManifestFromBlackboard(*m);
  auto fresh = changedClosureFreshClosureFor(ctx, *ws, run, *coverage, contract, *change,
                                             *artifacts, manifest);
  if (!fresh) {
    const auto* f = fresh.error().As<changedClosureTrustFailure>();
    return base::Fail(snapErr(f ? f->Disposition : "stale_index", fresh.error().message()));
  }
  const std::vector<AffectedSymbol>& affected = fresh->Affected;

  auto candidates =
      contractRulesHostProofCarrierCandidates(*ws, &run, contract, affected, coverage->Sources);
  if (!candidates)
    return base::Fail(snapErr(
        "stale_index", "enumerate host proof-carrier candidates: " + candidates.error().message()));
  std::optional<std::set<std::string>> goalNamed;
  if (vc->Blackboard) goalNamed = goalNamedPathSet(*vc->Blackboard);
  return newContractRulesFreshSnapshotWithSourceProvenance(
      vc->RunID, *ws, scope, task_id, aggregate, *files, coverageDigest, contract, *change,
      fresh->Files, affected, fresh->Bindings, *candidates, goalNamed);
}

namespace {

class refreshContractRulesValidator : public agentloop::Validator {
 public:
  explicit refreshContractRulesValidator(contractRulesSignerSource signer)
      : signer_(std::move(signer)) {}
  std::string Name() const override { return "refresh_contract_rules"; }

  base::Result<agentloop::ValidationResult> Validate(
      const base::Context& ctx, const agentloop::ValidateContext& vc) override {
    auto failed = [&](std::string disposition, std::string evidence) {
      return agentloop::ValidationResult{.Passed = false,
                                         .Name = Name(),
                                         .Evidence = trim(evidence),
                                         .Disposition = std::move(disposition)};
    };
    auto scope = contractRulesScopeFor(&vc);
    if (!scope) return failed("coverage_gap", scope.error().message());
    auto sealed = contractRulesReadSealArtifact(&vc, scope->Scope, scope->TaskID, scope->Aggregate);
    if (!sealed) return failed("coverage_gap", sealed.error().message());
    auto snapshot = collectContractRulesFreshSnapshot(ctx, &vc, scope->Scope, scope->TaskID,
                                                      scope->Aggregate, sealed->Contract);
    if (!snapshot) return contractRulesSnapshotValidationFailure(Name(), snapshot.error());
    auto path =
        changedClosureOutputFile(vc.ArtifactDir, "verification/contract-rules/" + scope->Scope +
                                                     "/fresh-contract-rules.json");
    if (!path)
      return failed("invalid_attestation",
                    "prepare fresh contract/rules artifact: " + path.error().message());
    auto bytes = base::MarshalIndent(ToJSON(*snapshot));
    if (!bytes)
      return base::Fail(base::Wrap(bytes.error(), "marshal fresh contract/rules snapshot"));
    auto receipt = writeContractRulesArtifactAndReceipt(
        &vc, scope->Scope, scope->TaskID, scope->Aggregate, "fresh_snapshot", *path, *bytes,
        sealed->Contract.SealSHA256, signer_, snapshot->SnapshotSHA256, "");
    if (!receipt)
      return contractRulesReceiptFailure(Name(), signer_, "sign fresh contract/rules snapshot",
                                         receipt.error());
    vc.SetBlackboard("contract_rules/fresh_snapshot/" + scope->Scope,
                     nlohmann::ordered_json{{"runId", trim(vc.RunID)},
                                            {"path", *path},
                                            {"snapshotSha256", snapshot->SnapshotSHA256},
                                            {"snapshot", ToJSON(*snapshot)}});
    contractRulesArtifacts record = sealed->Artifacts;
    record.SnapshotPath = *path;
    record.SnapshotSHA256 = snapshot->SnapshotSHA256;
    record.SnapshotReceiptPath = *receipt;
    contractRulesPublishArtifacts(&vc, record);
    return agentloop::ValidationResult{
        .Passed = true,
        .Name = Name(),
        .Evidence = "refreshed exact-worktree rules and changed caller/callee closure: " +
                    std::to_string(snapshot->AffectedSymbols.size()) + " symbol(s), " +
                    std::to_string(snapshot->Rules.size()) + " rule binding(s), snapshot " +
                    snapshot->SnapshotSHA256,
        .ArtifactRefs = {sealed->Artifacts.SealedContractPath, *path, *receipt}};
  }

 private:
  contractRulesSignerSource signer_;
};

}  // namespace

agentloop::ValidatorRegistry::Factory newRefreshContractRulesFactory(
    contractRulesSignerSource signer) {
  return [signer](const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    return std::shared_ptr<agentloop::Validator>(
        std::make_shared<refreshContractRulesValidator>(signer));
  };
}

}  // namespace tessivane::services
