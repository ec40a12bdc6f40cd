#include "services/agentloop/proof_map_gate.h"

#include <map>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/dynamic_evidence_gate.h"
#include "services/agentloop/proof_support.h"
#include "services/agentloop/task_stamps.h"
#include "services/agentloop/workspace_trust.h"

namespace tessivane::services {

namespace {

using agentloop::AffectedSymbol;
using agentloop::ClauseProof;
using agentloop::EvidenceRef;
using agentloop::ProofMap;
using agentloop::RuleBinding;
using agentloop::SourceSnapshot;

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

std::string pairKey(std::string_view clause, std::string_view kind) {
  std::string k(clause);
  k.push_back('\0');
  k.append(kind);
  return k;
}

class materializeProofMapValidator : public agentloop::Validator {
 public:
  explicit materializeProofMapValidator(contractRulesSignerSource signer)
      : signer_(std::move(signer)) {}
  std::string Name() const override { return "materialize_proof_map"; }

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
    auto bundle = contractRulesReadBundle(&vc, *scope, signer_, true);
    if (!bundle) return failed("invalid_attestation", bundle.error().message());
    if (auto st = contractRulesReadDynamicEvidenceArtifact(&vc, scope->Scope, scope->TaskID,
                                                           scope->Aggregate, signer_, *bundle);
        !st)
      return failed("invalid_attestation", "read required dynamic evidence: " + st.error().message());
    if (auto st = revalidateContractRulesFreshSnapshot(&vc, scope->Scope, scope->TaskID,
                                                       scope->Aggregate, bundle->Contract,
                                                       bundle->Snapshot);
        !st)
      return contractRulesSnapshotValidationFailure(Name(), st.error());
    auto made = materializeContractRulesProofMap(&vc, scope->Scope, scope->TaskID,
                                                 scope->Aggregate, signer_, *bundle);
    if (!made) return failed("coverage_gap", made.error().message());
    const ProofMap& map = made->Map;
    auto path = changedClosureOutputFile(
        vc.ArtifactDir, "verification/contract-rules/" + scope->Scope + "/proof-map.json");
    if (!path) return failed("invalid_attestation", "prepare proof-map artifact: " + path.error().message());
    auto bytes = base::MarshalIndent(agentloop::ToJson(map));
    if (!bytes) return base::Fail(base::Wrap(bytes.error(), "marshal proof map"));
    const std::string& seal = bundle->Contract.SealSHA256;
    const std::string& snap = bundle->Snapshot.SnapshotSHA256;
    const std::string& audit = bundle->Audit->AuditSHA256;
    auto receipt = writeContractRulesArtifactAndReceipt(&vc, scope->Scope, scope->TaskID,
                                                        scope->Aggregate, "proof_map", *path,
                                                        *bytes, seal, signer_, snap, audit);
    if (!receipt)
      return contractRulesReceiptFailure(Name(), signer_, "sign deterministic proof map",
                                         receipt.error());
    auto verified = verifyContractRulesArtifactReceipt(&vc, scope->Scope, scope->TaskID,
                                                       scope->Aggregate, "proof_map", *path,
                                                       *receipt, seal, snap, audit, signer_);
    if (!verified)
      return contractRulesReceiptFailure(Name(), signer_, "verify deterministic proof map",
                                         verified.error());
    auto back = decodeProofMapBytes(verified->Bytes);
    if (!back) return failed("invalid_attestation", "read proof-map artifact: " + back.error().message());
    if (back->ProofMapSHA256 != map.ProofMapSHA256)
      return failed("invalid_attestation", "read proof-map artifact: proof-map readback hash mismatch");
    if (auto st = agentloop::ValidateProofMap(
            bundle->Contract, *back,
            {.FreshSources = bundle->Snapshot.SourceSnapshots, .RequireRuleBindings = true});
        !st)
      return failed(contractRulesProofMapFailureDisposition(st.error()),
                    "deterministic proof-map validation: " + st.error().message());
    if (auto st = validateChangedClosureProofMap(bundle->Snapshot.AffectedSymbols,
                                                 bundle->Snapshot.Rules,
                                                 bundle->Snapshot.SourceSnapshots, *back);
        !st)
      return failed("coverage_gap", "fresh changed-closure proof-map validation: " + st.error().message());

    contractRulesArtifacts record = bundle->Artifacts;
    record.ProofMapPath = *path;
    record.ProofMapSHA256 = map.ProofMapSHA256;
    record.ProofMapReceiptPath = *receipt;
    contractRulesPublishArtifacts(&vc, record);
    vc.SetBlackboard("workspace_trust_artifacts",
                     nlohmann::json{{"RunID", vc.RunID},
                                    {"SealedContractPath", bundle->Artifacts.SealedContractPath},
                                    {"ProofMapPath", *path}});
    std::vector<std::string> refs = made->ArtifactRefs;
    refs.push_back(*path);
    refs.push_back(*receipt);
    return agentloop::ValidationResult{
        .Passed = true,
        .Name = Name(),
        .Evidence = "materialized deterministic proof map " + map.ProofMapSHA256 + " for " +
                    std::to_string(map.Proofs.size()) + " clause proof(s)",
        .ArtifactRefs = std::move(refs)};
  }

 private:
  contractRulesSignerSource signer_;
};

}  // namespace

base::Result<ProofMap> decodeProofMapBytes(std::string_view bytes) {
  auto doc = base::DecodeStrict(bytes);
  if (!doc) return base::Fail(doc.error());
  return agentloop::ProofMapFromJson(*doc);
}

EvidenceRef contractRulesEvidenceRefFromBytes(const std::string& path, const std::string& id,
                                              std::string_view bytes) {
  return EvidenceRef{.ID = id,
                     .Path = base::filepath::Clean(path),
                     .SHA256 = changedClosureHash(kDynamicEvidenceDomain, bytes),
                     .Status = "passed"};
}

std::vector<std::string> contractRulesProofRuleIDs(const std::vector<RuleBinding>& rules,
                                                   const std::string& clause_id) {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& r : rules) {
    if (r.Origin == "sealed_clause" && r.ClauseID != clause_id) continue;
    ids.push_back(r.ID);
  }
  return contractRulesStrings(ids);
}

std::vector<std::string> contractRulesSymbolIDs(const std::vector<AffectedSymbol>& symbols) {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& s : symbols) ids.push_back(s.ID);
  return contractRulesStrings(ids);
}

base::Result<contractRulesMaterializedProofMap> materializeContractRulesProofMap(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate, const contractRulesSignerSource& signer, contractRulesBundle& bundle) {
  if (!vc) return base::Fail("proof-map materialization requires validation context");
  if (!bundle.Audit || !bundle.Carriers || !bundle.Dynamic)
    return base::Fail("proof-map materialization requires the audit, carriers and dynamic evidence");
  const auto& record = bundle.Artifacts;
  const std::string& seal = bundle.Contract.SealSHA256;
  const std::string& snap = bundle.Snapshot.SnapshotSHA256;
  auto auditRead = verifyContractRulesArtifactReceipt(vc, scope, task_id, aggregate,
                                                      "guardian_audit", record.AuditPath,
                                                      record.AuditReceiptPath, seal, snap,
                                                      bundle.Audit->AuditSHA256, signer);
  if (!auditRead) return base::Fail(auditRead.error());
  auto audit = decodeContractRulesProofAuditBytes(auditRead->Bytes);
  if (!audit) return base::Fail(audit.error());
  TRY_STATUS(validateContractRulesProofAudit(scope, task_id, aggregate, *audit, bundle.Contract,
                                             bundle.Snapshot));
  bundle.Audit = *audit;
  const std::string& auditHash = bundle.Audit->AuditSHA256;
  auto carrierRead = verifyContractRulesArtifactReceipt(
      vc, scope, task_id, aggregate, "resolved_proof_carriers", record.CarrierSetPath,
      record.CarrierReceiptPath, seal, snap, auditHash, signer);
  if (!carrierRead) return base::Fail(carrierRead.error());
  if (record.CarrierSetSHA256 != bundle.Carriers->PayloadSHA256)
    return base::Fail("resolved proof carrier changed between handoff and materialization");
  TRY_STATUS(decodeResolvedProofCarrierSet(carrierRead->Bytes, scope, task_id, aggregate, bundle));
  auto dynamicRead = verifyContractRulesArtifactReceipt(
      vc, scope, task_id, aggregate, "dynamic_evidence", record.DynamicEvidencePath,
      record.DynamicReceiptPath, seal, snap, auditHash, signer);
  if (!dynamicRead) return base::Fail(dynamicRead.error());
  auto dynamic = decodeContractRulesDynamicEvidence(dynamicRead->Bytes);
  if (!dynamic) return base::Fail(dynamic.error());
  bundle.Dynamic = *dynamic;
  TRY_STATUS(validateContractRulesDynamicEvidenceForGraph(scope, task_id, aggregate,
                                                          vc->Graph.get(), bundle));
  const std::vector<EvidenceRef> evidence{
      contractRulesEvidenceRefFromBytes(auditRead->Path, "contract-rules/audit/" + scope,
                                        auditRead->Bytes),
      contractRulesEvidenceRefFromBytes(carrierRead->Path, "contract-rules/carriers/" + scope,
                                        carrierRead->Bytes),
      contractRulesEvidenceRefFromBytes(dynamicRead->Path, "contract-rules/dynamic/" + scope,
                                        dynamicRead->Bytes)};
  std::set<std::string> entries;
  for (const auto& e : bundle.Dynamic->Entries) entries.insert(e.ID);
  const std::vector<std::string> symbols = contractRulesSymbolIDs(bundle.Snapshot.AffectedSymbols);
  std::vector<ClauseProof> proofs;
  for (const auto& o : bundle.Audit->Obligations) {
    const auto rules = contractRulesProofRuleIDs(bundle.Snapshot.Rules, o.ClauseID);
    for (const auto& kind : o.RequiredProofKinds) {
      const std::string id = contractRulesDynamicEvidenceID(o.ClauseID, kind);
      if (!entries.contains(id))
        return base::Fail("missing dynamic evidence entry " + base::Quote(id));
      proofs.push_back(ClauseProof{.ID = contractRulesClauseProofID(o.ClauseID, kind),
                                   .ClauseID = o.ClauseID,
                                   .RuleIDs = rules,
                                   .SymbolIDs = symbols,
                                   .Kind = kind,
                                   .Status = "passed",
                                   .Evidence = evidence});
    }
  }
  std::string intent = seal;
  for (const std::string& h : {snap, auditHash, bundle.Carriers->PayloadSHA256,
                               bundle.Dynamic->EvidenceSHA256}) {
    intent.push_back('\0');
    intent.append(h);
  }
  const agentloop::VerifierProfile verifier{.ID = "changed_closure",
                                            .Version = "v2",
                                            .ConfigSHA256 = changedClosureVerifierConfigSHA256()};
  const agentloop::AttestationRef attestation{
      .Artifact = "verification/changed-closure-manifest.json",
      .SHA256 = changedClosureHash("tessivane/proof-map-attestation-intent/v1", intent),
      .Signer = "pending-changed-closure-signer",
      .Signature = "pending-manifest"};
  auto map = agentloop::NewProofMap(bundle.Contract, bundle.Snapshot.SourceSnapshots,
                                    bundle.Snapshot.AffectedSymbols, bundle.Snapshot.Rules, proofs,
                                    verifier, attestation);
  if (!map) return base::Fail(map.error());
  return contractRulesMaterializedProofMap{
      .Map = std::move(*map),
      .ArtifactRefs = {record.SealedContractPath, record.SnapshotPath, record.AuditPath,
                       record.CarrierSetPath, record.DynamicEvidencePath}};
}

// ---- the fresh changed-closure checks ----

bool changedClosureSymbolReferencesEqual(const std::vector<agentloop::SymbolReference>& recorded,
                                         const std::vector<agentloop::SymbolReference>& fresh) {
  if (recorded.size() != fresh.size()) return false;
  std::map<std::string, const agentloop::SymbolReference*> byID;
  for (const auto& r : recorded)
    if (!byID.emplace(r.ID, &r).second) return false;
  for (const auto& f : fresh) {
    auto it = byID.find(f.ID);
    if (it == byID.end() || coverageRelPath(it->second->Path) != coverageRelPath(f.Path) ||
        it->second->SHA256 != f.SHA256)
      return false;
  }
  return true;
}

bool changedClosureSymbolEqual(const AffectedSymbol& recorded, const AffectedSymbol& fresh) {
  return recorded.ID == fresh.ID && coverageRelPath(recorded.Path) == fresh.Path &&
         recorded.SHA256 == fresh.SHA256 && recorded.SpecSHA256 == fresh.SpecSHA256 &&
         recorded.RuleSHA256 == fresh.RuleSHA256 &&
         changedClosureSymbolReferencesEqual(recorded.Callers, fresh.Callers) &&
         changedClosureSymbolReferencesEqual(recorded.Callees, fresh.Callees);
}

base::Status validateChangedClosureSourceSnapshots(const std::vector<SourceSnapshot>& recorded,
                                                   const std::vector<SourceSnapshot>& fresh) {
  if (recorded.size() != fresh.size())
    return base::Fail("proof map has " + std::to_string(recorded.size()) +
                      " source snapshots, want exact changed closure of " +
                      std::to_string(fresh.size()));
  std::map<std::string, std::string> byPath;
  for (const auto& s : recorded) {
    const std::string p = coverageRelPath(s.ID);
    if (p.empty() || p == "." || s.SHA256.empty())
      return base::Fail("proof map has an incomplete changed-closure source snapshot");
    if (!byPath.emplace(p, s.SHA256).second)
      return base::Fail("proof map repeats changed-closure source snapshot " + base::Quote(p));
  }
  for (const auto& f : fresh) {
    auto it = byPath.find(coverageRelPath(f.ID));
    if (it == byPath.end() || it->second != f.SHA256)
      return base::Fail("proof map source snapshot " + base::Quote(f.ID) +
                        " does not match fresh changed-closure source");
  }
  return base::Ok();
}

base::Status validateChangedClosureProofMap(const std::vector<AffectedSymbol>& symbols,
                                            const std::vector<RuleBinding>& rules,
                                            const std::vector<SourceSnapshot>& files,
                                            const ProofMap& map) {
  TRY_STATUS(validateChangedClosureSourceSnapshots(map.SourceSnapshots, files));
  if (map.AffectedSymbols.size() != symbols.size())
    return base::Fail("proof map has " + std::to_string(map.AffectedSymbols.size()) +
                      " affected symbols, want exact changed closure of " +
                      std::to_string(symbols.size()));
  std::map<std::string, const AffectedSymbol*> freshSymbols;
  for (const auto& s : symbols) freshSymbols[s.ID] = &s;
  for (const auto& s : map.AffectedSymbols) {
    auto it = freshSymbols.find(s.ID);
    if (it == freshSymbols.end())
      return base::Fail("proof map names non-closure symbol " + base::Quote(s.ID));
    if (!changedClosureSymbolEqual(s, *it->second))
      return base::Fail("proof map symbol " + base::Quote(s.ID) +
                        " does not match the fresh changed-closure identity/context");
  }
  if (map.Rules.size() != rules.size())
    return base::Fail("proof map has " + std::to_string(map.Rules.size()) +
                      " rule bindings, want exact fresh binding set of " +
                      std::to_string(rules.size()));
  std::map<std::string, const RuleBinding*> freshRules;
  for (const auto& r : rules) freshRules[r.ID] = &r;
  for (const auto& r : map.Rules) {
    auto it = freshRules.find(r.ID);
    if (it == freshRules.end() || !(r == *it->second))
      return base::Fail("proof map rule binding " + base::Quote(r.ID) +
                        " does not match fresh extraction/contract materialization");
  }
  std::set<std::string> provenSymbols, provenRules, provenClauses;
  for (const auto& p : map.Proofs) {
    if (p.Status != "passed" || p.Evidence.empty() || p.RuleIDs.empty()) continue;
    std::set<std::string> own(p.SymbolIDs.begin(), p.SymbolIDs.end());
    for (const auto& s : p.SymbolIDs) {
      if (!freshSymbols.contains(s))
        return base::Fail("proof " + base::Quote(p.ID) + " names a non-closure symbol " +
                          base::Quote(s));
      provenSymbols.insert(s);
    }
    for (const auto& id : p.RuleIDs) {
      auto it = freshRules.find(id);
      if (it == freshRules.end())
        return base::Fail("proof " + base::Quote(p.ID) + " references a non-fresh rule " +
                          base::Quote(id));
      const RuleBinding& b = *it->second;
      if (!own.contains(b.SymbolID))
        return base::Fail("proof " + base::Quote(p.ID) + " does not bind fresh rule " +
                          base::Quote(id) + " to its owning symbol " + base::Quote(b.SymbolID));
      if (b.Origin == "sealed_clause" && b.ClauseID != p.ClauseID)
        return base::Fail("proof " + base::Quote(p.ID) + " binds sealed clause rule " +
                          base::Quote(id) + " to a different clause");
      provenRules.insert(id);
    }
    provenClauses.insert(p.ClauseID);
  }
  for (const auto& s : symbols)
    if (!provenSymbols.contains(s.ID))
      return base::Fail("changed-closure symbol " + base::Quote(s.ID) +
                        " has no passed proof obligation");
  for (const auto& r : rules)
    if (!provenRules.contains(r.ID))
      return base::Fail("fresh rule binding " + base::Quote(r.ID) +
                        " has no passed proof obligation");
  for (const auto& r : rules)
    if (r.Origin == "sealed_clause" && !provenClauses.contains(r.ClauseID))
      return base::Fail("sealed contract clause " + base::Quote(r.ClauseID) +
                        " has no passed changed-closure proof");
  return base::Ok();
}

base::Status validateChangedClosureContractRulesProofMapping(const ProofMap& map,
                                                             const contractRulesProofAudit& audit) {
  std::map<std::string, const contractRulesAuditObligation*> registered;
  for (const auto& o : audit.Obligations)
    for (const auto& kind : o.RequiredProofKinds)
      if (!registered.emplace(pairKey(o.ClauseID, kind), &o).second)
        return base::Fail("Guardian proof audit repeats clause/proof-kind obligation " +
                          base::Quote(o.ClauseID) + "/" + base::Quote(kind));
  std::set<std::string> met;
  for (const auto& p : map.Proofs) {
    auto it = registered.find(pairKey(p.ClauseID, p.Kind));
    if (it == registered.end())
      return base::Fail("proof " + base::Quote(p.ID) + " has an unaudited clause/proof-kind pair " +
                        base::Quote(p.ClauseID) + "/" + base::Quote(p.Kind));
    if (!met.insert(it->first).second)
      return base::Fail("proof map repeats audited clause/proof-kind pair " +
                        base::Quote(p.ClauseID) + "/" + base::Quote(p.Kind));
    const std::set<std::string> rules(p.RuleIDs.begin(), p.RuleIDs.end());
    const std::set<std::string> syms(p.SymbolIDs.begin(), p.SymbolIDs.end());
    for (const auto& r : it->second->RuleIDs)
      if (!rules.contains(r))
        return base::Fail("proof " + base::Quote(p.ID) + " omits Guardian-audited rule " +
                          base::Quote(r));
    for (const auto& s : it->second->SymbolIDs)
      if (!syms.contains(s))
        return base::Fail("proof " + base::Quote(p.ID) + " omits Guardian-audited closure symbol " +
                          base::Quote(s));
  }
  if (met.size() != registered.size())
    return base::Fail(
        "proof map does not exactly cover every Guardian-audited clause/proof-kind obligation");
  return base::Ok();
}

agentloop::ValidatorRegistry::Factory newMaterializeProofMapFactory(
    contractRulesSignerSource signer) {
  return [signer](const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    return std::shared_ptr<agentloop::Validator>(
        std::make_shared<materializeProofMapValidator>(signer));
  };
}

}  // namespace tessivane::services
