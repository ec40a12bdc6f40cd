#include "services/agentloop/changed_closure_gate.h"

#include <map>

#include "internal/agentloop/contract_records.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/carrier_candidates.h"
#include "services/agentloop/contract_seal.h"
#include "services/agentloop/guardian_audit.h"
#include "services/agentloop/lenient_json.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {

namespace {

using agentloop::NewProofMapValidationError;
using agentloop::ResolvedProofCarrier;
using agentloop::ResolvedProofCarrierComponent;
using agentloop::ResolvedProofCarrierSet;

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

base::Result<ResolvedProofCarrier> carrierFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail("json: resolved proof carrier is not an object");
  ResolvedProofCarrier c;
  if (auto st = lenient::text(j, "clauseId", &c.ClauseID); !st) return base::Fail(st.error());
  if (auto st = lenient::text(j, "proofKind", &c.ProofKind); !st) return base::Fail(st.error());
  if (auto st = lenient::list(j, "components", &c.Components, proofCarrierComponentFromJSON); !st)
    return base::Fail(st.error());
  return c;
}

base::Result<ResolvedProofCarrierSet> carrierSetFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail("json: resolved proof carrier set is not an object");
  ResolvedProofCarrierSet s;
  if (auto st = lenient::integer(j, "schemaVersion", &s.SchemaVersion); !st)
    return base::Fail(st.error());
  std::pair<std::string_view, std::string*> texts[] = {
      {"runId", &s.RunID},
      {"scope", &s.Scope},
      {"taskId", &s.TaskID},
      {"contractSealSha256", &s.ContractSealSHA256},
      {"snapshotSha256", &s.SnapshotSHA256},
      {"guardianAuditSha256", &s.GuardianAuditSHA256},
      {"payloadSha256", &s.PayloadSHA256}};
  for (auto& [key, field] : texts)
    if (auto st = lenient::text(j, key, field); !st) return base::Fail(st.error());
  if (auto st = lenient::list(j, "carriers", &s.Carriers, carrierFromJSON); !st)
    return base::Fail(st.error());
  return s;
}

class evaluateChangedClosureValidator : public agentloop::Validator {
 public:
  explicit evaluateChangedClosureValidator(contractRulesSignerSource signer)
      : signer_(std::move(signer)) {}
  std::string Name() const override { return "evaluate_changed_closure"; }

  base::Result<agentloop::ValidationResult> Validate(
      const base::Context&, const agentloop::ValidateContext& vc) override {
    auto failed = [&](std::string disposition, std::string_view evidence) {
      return agentloop::ValidationResult{.Passed = false,
                                         .Name = Name(),
                                         .Evidence = trim(evidence),
                                         .Disposition = std::move(disposition)};
    };
    auto scope = contractRulesScopeFor(&vc);
    if (!scope) return failed("coverage_gap", scope.error().message());
    auto sealed = contractRulesReadSealArtifact(&vc, scope->Scope, scope->TaskID, scope->Aggregate);
    if (!sealed) return failed("invalid_attestation", sealed.error().message());
    contractRulesBundle bundle{.Artifacts = sealed->Artifacts, .Contract = sealed->Contract};
    auto snapshot =
        contractRulesReadSnapshotArtifact(&vc, scope->Scope, scope->TaskID, scope->Aggregate,
                                          signer_, bundle.Artifacts, bundle.Contract);
    if (!snapshot) return failed("invalid_attestation", snapshot.error().message());
    bundle.Snapshot = std::move(*snapshot);
    if (auto st = contractRulesReadProofAuditArtifact(&vc, scope->Scope, scope->TaskID,
                                                      scope->Aggregate, signer_, bundle);
        !st)
      return failed("invalid_attestation", st.error().message());
    if (auto st = revalidateContractRulesFreshSnapshot(
            &vc, scope->Scope, scope->TaskID, scope->Aggregate, bundle.Contract, bundle.Snapshot);
        !st)
      return contractRulesSnapshotValidationFailure(Name(), st.error());
    if (auto st = resolveContractRulesProofCarriers(scope->Scope, scope->TaskID, scope->Aggregate,
                                                    bundle);
        !st)
      return failed(contractRulesProofMapFailureDisposition(st.error()), st.error().message());
    const ResolvedProofCarrierSet& set = *bundle.Carriers;
    auto path =
        changedClosureOutputFile(vc.ArtifactDir, "verification/contract-rules/" + scope->Scope +
                                                     "/resolved-proof-carriers.json");
    if (!path)
      return failed("invalid_attestation",
                    "prepare resolved proof-carrier artifact: " + path.error().message());
    auto bytes = base::MarshalIndent(agentloop::ToJson(set));
    if (!bytes) return base::Fail(base::Wrap(bytes.error(), "marshal resolved proof carriers"));
    const std::string& seal = bundle.Contract.SealSHA256;
    const std::string& snap = bundle.Snapshot.SnapshotSHA256;
    const std::string& audit = bundle.Audit->AuditSHA256;
    auto receipt = writeContractRulesArtifactAndReceipt(&vc, scope->Scope, scope->TaskID,
                                                        scope->Aggregate, "resolved_proof_carriers",
                                                        *path, *bytes, seal, signer_, snap, audit);
    if (!receipt)
      return contractRulesReceiptFailure(Name(), signer_, "sign resolved proof carriers",
                                         receipt.error());
    auto verified = verifyContractRulesArtifactReceipt(&vc, scope->Scope, scope->TaskID,
                                                       scope->Aggregate, "resolved_proof_carriers",
                                                       *path, *receipt, seal, snap, audit, signer_);
    if (!verified)
      return contractRulesReceiptFailure(Name(), signer_, "verify resolved proof carriers",
                                         verified.error());
    contractRulesBundle readback = bundle;
    if (auto st = decodeResolvedProofCarrierSet(verified->Bytes, scope->Scope, scope->TaskID,
                                                scope->Aggregate, readback);
        !st)
      return failed("invalid_attestation", st.error().message());
    if (readback.Carriers->PayloadSHA256 != set.PayloadSHA256)
      return failed("invalid_attestation", "resolved proof-carrier readback hash mismatch");

    contractRulesArtifacts record = bundle.Artifacts;
    record.CarrierSetPath = *path;
    record.CarrierSetSHA256 = set.PayloadSHA256;
    record.CarrierReceiptPath = *receipt;
    contractRulesPublishArtifacts(&vc, record);
    vc.SetBlackboard("contract_rules/resolved_proof_carriers/" + scope->Scope,
                     nlohmann::json(agentloop::ToJson(set)));
    return agentloop::ValidationResult{
        .Passed = true,
        .Name = Name(),
        .Evidence = "revalidated unchanged source identity and resolved " +
                    std::to_string(set.Carriers.size()) + " host proof carrier(s) for " +
                    std::to_string(bundle.Snapshot.AffectedSymbols.size()) + " closure symbols",
        .ArtifactRefs = {bundle.Artifacts.SnapshotPath, bundle.Artifacts.AuditPath, *path,
                         *receipt}};
  }

 private:
  contractRulesSignerSource signer_;
};

}  // namespace

std::string contractRulesProofMapFailureDisposition(const base::Error& err) {
  const std::string d = agentloop::ProofMapValidationDisposition(err);
  if (d == "tampered") return "invalid_attestation";
  if (d == "stale_source" || d == "missing_source") return "stale_index";
  if (d == "unsupported_verifier") return "verification_unavailable";
  return "coverage_gap";
}

base::Status resolveContractRulesProofCarriers(const std::string& scope, const std::string& task_id,
                                               bool, contractRulesBundle& bundle) {
  bundle.Carriers.reset();
  if (!bundle.Audit)
    return base::Fail("Guardian proof audit is missing from the visible preceding card");
  std::map<std::string, const ResolvedProofCarrierComponent*> candidates;
  for (const auto& c : bundle.Snapshot.ProofCarrierCandidates) {
    if (auto st = agentloop::ValidateProofCarrierCandidate(c); !st) return st;
    if (!candidates.emplace(c.CandidateID, &c).second)
      return base::Fail(NewProofMapValidationError(
          "tampered", "fresh snapshot repeats a proof-carrier candidate"));
  }
  std::vector<ResolvedProofCarrier> carriers;
  for (const auto& obligation : bundle.Audit->Obligations) {
    std::map<std::string, std::vector<std::string>> selections;
    for (const auto& sel :
         normalizeContractRulesAuditCarrierSelections(obligation.CarrierSelections))
      selections.emplace(sel.ProofKind, sel.CandidateIDs);
    for (const auto& kind : obligation.RequiredProofKinds) {
      if (!contractRulesIsDynamicProofKind(kind)) continue;
      auto sel = selections.find(kind);
      if (sel == selections.end() || sel->second.empty())
        return base::Fail(NewProofMapValidationError(
            "coverage_gap", "sealed clause " + base::Quote(obligation.ClauseID) +
                                " has no concrete carrier for required dynamic proof kind " +
                                base::Quote(kind)));
      ResolvedProofCarrier carrier{.ClauseID = obligation.ClauseID, .ProofKind = kind};
      for (const auto& id : sel->second) {
        auto it = candidates.find(id);
        if (it == candidates.end())
          return base::Fail(NewProofMapValidationError(
              "tampered", "Guardian selected invented proof-carrier candidate " + base::Quote(id)));
        const ResolvedProofCarrierComponent& candidate = *it->second;
        if (candidate.ProofKind != kind)
          return base::Fail(NewProofMapValidationError(
              "tampered", "Guardian selected proof-carrier candidate " + base::Quote(id) + " for " +
                              base::Quote(kind) + ", but it is bound to " +
                              base::Quote(candidate.ProofKind)));
        if (!contractRulesCandidateSupportsProofKind(kind, bundle.Contract, candidate,
                                                     obligation.ClauseID))
          return base::Fail(NewProofMapValidationError(
              "coverage_gap", "Guardian selected proof-carrier candidate " + base::Quote(id) +
                                  " whose discovered metadata, target, and explicit probe "
                                  "requirements do not substantiate " +
                                  base::Quote(kind)));
        auto component = agentloop::NewResolvedProofCarrierComponent(candidate);
        if (!component) return base::Fail(component.error());
        carrier.Components.push_back(std::move(*component));
      }
      carriers.push_back(std::move(carrier));
    }
  }
  auto set = agentloop::NewResolvedProofCarrierSet(
      bundle.Contract.RunID, scope, task_id, bundle.Contract.SealSHA256,
      bundle.Snapshot.SnapshotSHA256, bundle.Audit->AuditSHA256, carriers);
  if (!set) return base::Fail(set.error());
  bundle.Carriers = std::move(*set);
  return base::Ok();
}

base::Status decodeResolvedProofCarrierSet(std::string_view bytes, const std::string& scope,
                                           const std::string& task_id, bool,
                                           contractRulesBundle& bundle) {
  bundle.Carriers.reset();
  auto doc = base::DecodeStrict(bytes);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "decode resolved proof carriers"));
  auto set = carrierSetFromJSON(*doc);
  if (!set) return base::Fail(base::Wrap(set.error(), "decode resolved proof carriers"));
  const std::string audit = bundle.Audit ? bundle.Audit->AuditSHA256 : "";
  if (auto st = agentloop::ValidateResolvedProofCarrierSet(
          bundle.Contract.RunID, scope, task_id, bundle.Contract.SealSHA256,
          bundle.Snapshot.SnapshotSHA256, audit, *set);
      !st)
    return st;
  bundle.Carriers = std::move(*set);
  return base::Ok();
}

base::Status contractRulesReadProofAuditArtifact(const agentloop::ValidateContext* vc,
                                                 const std::string& scope,
                                                 const std::string& task_id, bool aggregate,
                                                 const contractRulesSignerSource& signer,
                                                 contractRulesBundle& bundle) {
  bundle.Audit.reset();
  auto audit = contractRulesReadProofAuditArtifact(
      vc, scope, task_id, aggregate, signer, bundle.Artifacts, bundle.Contract, bundle.Snapshot);
  if (!audit) return base::Fail(audit.error());
  bundle.Audit = std::move(*audit);
  return base::Ok();
}

base::Status contractRulesReadCarrierSetArtifact(const agentloop::ValidateContext* vc,
                                                 const std::string& scope,
                                                 const std::string& task_id, bool aggregate,
                                                 const contractRulesSignerSource& signer,
                                                 contractRulesBundle& bundle) {
  bundle.Carriers.reset();
  const auto& record = bundle.Artifacts;
  if (!vc || trim(record.CarrierSetPath).empty() || trim(record.CarrierSetSHA256).empty())
    return base::Fail("resolved proof carrier set is missing from evaluate_changed_closure");
  const std::string audit = bundle.Audit ? bundle.Audit->AuditSHA256 : "";
  auto verified = verifyContractRulesArtifactReceipt(
      vc, scope, task_id, aggregate, "resolved_proof_carriers", record.CarrierSetPath,
      record.CarrierReceiptPath, bundle.Contract.SealSHA256, bundle.Snapshot.SnapshotSHA256, audit,
      signer);
  if (!verified) return base::Fail(verified.error());
  if (auto st = decodeResolvedProofCarrierSet(verified->Bytes, scope, task_id, aggregate, bundle);
      !st)
    return st;
  if (bundle.Carriers->PayloadSHA256 != record.CarrierSetSHA256) {
    bundle.Carriers.reset();
    return base::Fail(
        "resolved proof carrier handoff hash does not match its run-private artifact");
  }
  return base::Ok();
}

base::Result<contractRulesBundle> contractRulesReadBundle(const agentloop::ValidateContext* vc,
                                                          const contractRulesScope& scope,
                                                          const contractRulesSignerSource& signer,
                                                          bool with_carriers) {
  auto sealed = contractRulesReadSealArtifact(vc, scope.Scope, scope.TaskID, scope.Aggregate);
  if (!sealed) return base::Fail(sealed.error());
  contractRulesBundle bundle{.Artifacts = sealed->Artifacts, .Contract = sealed->Contract};
  auto snapshot = contractRulesReadSnapshotArtifact(vc, scope.Scope, scope.TaskID, scope.Aggregate,
                                                    signer, bundle.Artifacts, bundle.Contract);
  if (!snapshot) return base::Fail(snapshot.error());
  bundle.Snapshot = std::move(*snapshot);
  TRY_STATUS(contractRulesReadProofAuditArtifact(vc, scope.Scope, scope.TaskID, scope.Aggregate,
                                                 signer, bundle));
  if (with_carriers)
    TRY_STATUS(contractRulesReadCarrierSetArtifact(vc, scope.Scope, scope.TaskID, scope.Aggregate,
                                                   signer, bundle));
  return bundle;
}

agentloop::ValidatorRegistry::Factory newEvaluateChangedClosureFactory(
    contractRulesSignerSource signer) {
  return [signer](const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    return std::shared_ptr<agentloop::Validator>(
        std::make_shared<evaluateChangedClosureValidator>(signer));
  };
}

}  // namespace tessivane::services
