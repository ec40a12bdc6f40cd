#include "services/agentloop/proof_map_gate.h"

#include <map>
#include <optional>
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
      return failed("invalid_attestation",
                    "read required dynamic evidence: " + st.error().message());
    if (auto st = revalidateContractRulesFreshSnapshot(
            &vc, scope->Scope, scope->TaskID, scope->Aggregate, bundle->Contract, bundle->Snapshot);
        !st)
      return contractRulesSnapshotValidationFailure(Name(), st.error());
    auto made = materializeContractRulesProofMap(&vc, scope->Scope, scope->TaskID, scope->Aggregate,
                                                 signer_, *bundle);
    if (!made) return failed("coverage_gap", made.error().message());
    const ProofMap& map = made->Map;
    auto path = changedClosureOutputFile(
        vc.ArtifactDir, "verification/contract-rules/" + scope->Scope + "/proof-map.json");
    if (!path)
      return failed("invalid_attestation", "prepare proof-map artifact: " + path.error().message());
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
    if (!back)
      return failed("invalid_attestation", "read proof-map artifact: " + back.error().message());
    if (back->ProofMapSHA256 != map.ProofMapSHA256)
      return failed("invalid_attestation",
                    "read proof-map artifact: proof-map readback hash mismatch");
    if (auto st = agentloop::ValidateProofMap(
            bundle->Contract, *back,
            {.FreshSources = bundle->Snapshot.SourceSnapshots, .RequireRuleBindings = true});
        !st)
      return failed(contractRulesProofMapFailureDisposition(st.error()),
                    "deterministic proof-map validation: " + st.error().message());
    if (auto st =
            validateChangedClosureProofMap(bundle->Snapshot.AffectedSymbols, bundle->Snapshot.Rules,
                                           bundle->Snapshot.SourceSnapshots, *back);
        !st)
      return failed("coverage_gap",
                    "fresh changed-closure proof-map validation: " + st.error().message());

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
    return base::Fail(
        "proof-map materialization requires the audit, carriers and dynamic evidence");
  const auto& record = bundle.Artifacts;
  const std::string& seal = bundle.Contract.SealSHA256;
  const std::string& snap = bundle.Snapshot.SnapshotSHA256;
  auto auditRead = verifyContractRulesArtifactReceipt(
      vc, scope, task_id, aggregate, "guardian_audit", record.AuditPath, record.AuditReceiptPath,
      seal, snap, bundle.Audit->AuditSHA256, signer);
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
  for (const std::string& h :
       {snap, auditHash, bundle.Carriers->PayloadSHA256, bundle.Dynamic->EvidenceSHA256}) {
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

// ---- scopes and the evidence of a proof map ----

base::Result<contractRulesScope> contractRulesScopeForSealedContract(
    const agentloop::SealedTaskContract& contract) {
  const std::string task = trim(contract.TaskID);
  if (task == "run-finalization") return contractRulesScope{"aggregate", task, true};
  if (isContractRulesTaskID(task)) return contractRulesScope{"task-" + task, task, false};
  return base::Fail("sealed contract task id " + base::Quote(task) +
                    " cannot be used as a contract/rules artifact scope");
}

base::Result<contractRulesScope> changedClosureContractRulesScope(std::string_view scope_text,
                                                                  std::string_view task_id) {
  const std::string scope = trim(scope_text), task = trim(task_id);
  if (scope == "aggregate") {
    if (task != "run-finalization")
      return base::Fail("aggregate contract/rules evidence is bound to task " + base::Quote(task) +
                        ", want run-finalization");
    return contractRulesScope{"aggregate", task, true};
  }
  if (scope.starts_with("task-")) {
    const std::string rest = scope.substr(5);
    if (rest.empty() || !isContractRulesTaskID(rest) || rest != task)
      return base::Fail("contract/rules evidence scope " + base::Quote(scope) +
                        " is not bound to proof-map task " + base::Quote(task));
    return contractRulesScope{scope, task, false};
  }
  return base::Fail("contract/rules evidence scope " + base::Quote(scope) +
                    " is not a task or aggregate scope");
}

base::Result<changedClosureContractRulesEvidenceRefs> changedClosureContractRulesEvidenceRefsFor(
    const std::string& artifact_dir, const ProofMap& map) {
  std::string scopeText;
  std::optional<EvidenceRef> refs[3];
  static const char* kPrefixes[3] = {"contract-rules/audit/", "contract-rules/carriers/",
                                     "contract-rules/dynamic/"};
  static const char* kNames[3] = {"an audit", "a carrier", "a dynamic"};
  static const char* kInconsistent[3] = {"Guardian audit evidence", "resolved-carrier evidence",
                                         "required dynamic evidence"};
  for (const auto& p : map.Proofs) {
    const std::string pid = base::Quote(p.ID);
    if (p.Evidence.size() != 3)
      return base::Fail("proof " + pid +
                        " must reference exactly the Guardian audit, resolved carriers, and "
                        "required dynamic-evidence artifacts; opaque evidence cannot substitute");
    bool seen[3] = {false, false, false};
    for (const auto& e : p.Evidence) {
      if (e.Status != "passed")
        return base::Fail("proof " + pid + " has non-passing contract/rules evidence");
      auto resolved =
          changedClosureArtifactFile(artifact_dir, e.Path, "contract/rules proof evidence");
      if (!resolved) return base::Fail(resolved.error());
      EvidenceRef ref = e;
      ref.Path = *resolved;
      int kind = -1;
      for (int k = 0; k < 3; ++k)
        if (e.ID.starts_with(kPrefixes[k])) kind = k;
      if (kind < 0)
        return base::Fail("proof " + pid + " references opaque evidence " + base::Quote(e.ID) +
                          " instead of a contract/rules audit, carrier, or dynamic-evidence "
                          "artifact");
      const std::string rest = e.ID.substr(std::string_view(kPrefixes[kind]).size());
      if (rest.empty())
        return base::Fail("proof " + pid + " has " + kNames[kind] +
                          " evidence reference without a scope");
      if (!scopeText.empty() && scopeText != rest)
        return base::Fail("proof map mixes contract/rules evidence scopes " +
                          base::Quote(scopeText) + " and " + base::Quote(rest));
      if (seen[kind] || (refs[kind] && !(*refs[kind] == ref)))
        return base::Fail("proof " + pid + " has inconsistent " + kInconsistent[kind]);
      seen[kind] = true;
      refs[kind] = ref;
      scopeText = rest;
    }
  }
  if (scopeText.empty() || !refs[0] || !refs[1] || !refs[2])
    return base::Fail(
        "proof map omitted the required contract/rules audit, carrier, or "
        "dynamic-evidence artifact");
  auto scope = changedClosureContractRulesScope(scopeText, map.TaskID);
  if (!scope) return base::Fail(scope.error());
  for (int k = 0; k < 3; ++k)
    if (refs[k]->ID != kPrefixes[k] + scope->Scope)
      return base::Fail(
          "contract/rules evidence references do not have the required scope "
          "identity " +
          base::Quote(scope->Scope));
  static const char* kFiles[3] = {"guardian-proof-audit.json", "resolved-proof-carriers.json",
                                  "required-dynamic-evidence.json"};
  static const char* kMisplaced[3] = {
      "Guardian proof-audit evidence is not stored at its run-private contract/rules path",
      "resolved proof-carrier evidence is not stored at its run-private contract/rules path",
      "required dynamic evidence is not stored at its run-private contract/rules path"};
  for (int k = 0; k < 3; ++k)
    if (!changedClosureArtifactPathEqual(
            artifact_dir, refs[k]->Path,
            "verification/contract-rules/" + scope->Scope + "/" + kFiles[k],
            "contract/rules proof evidence"))
      return base::Fail(kMisplaced[k]);
  return changedClosureContractRulesEvidenceRefs{
      .Scope = *scope, .Audit = *refs[0], .Carriers = *refs[1], .Dynamic = *refs[2]};
}

base::Result<changedClosureProofEvidence> validateProofEvidenceArtifacts(
    const std::string& artifact_dir, const std::string& workdir, const std::string& proof_map_path,
    const contractRulesScope& scope, const std::string& signer_hex,
    const agentloop::SealedTaskContract& contract, const contractRulesFreshSnapshot& fresh) {
  if (base::TrimSpace(signer_hex).empty())
    return base::Fail("contract/rules artifact receipt signer is unavailable");
  if (scope.TaskID != contract.TaskID || contract.RunID != fresh.RunID ||
      scope.Scope != fresh.Scope || scope.TaskID != fresh.TaskID ||
      contract.SealSHA256 != fresh.ContractSealSHA256)
    return base::Fail(
        "fresh contract/rules snapshot is not bound to the final sealed task contract");
  const std::string dirOf = "verification/contract-rules/" + scope.Scope + "/";
  auto receipt = [&](const std::string& kind, const std::string& file, const std::string& snap,
                     const std::string& audit) {
    return validateContractRulesArtifactReceipt(artifact_dir, workdir, scope.Scope, scope.TaskID,
                                                scope.Aggregate, kind, dirOf + file, contract.RunID,
                                                contract.SealSHA256, snap, audit, signer_hex);
  };
  auto snapRead = receipt("fresh_snapshot", "fresh-contract-rules.json", fresh.SnapshotSHA256, "");
  if (!snapRead)
    return base::Fail(
        base::Wrap(snapRead.error(), "validate fresh contract/rules snapshot receipt"));
  auto persisted = decodeContractRulesFreshSnapshot(snapRead->Bytes);
  if (!persisted)
    return base::Fail(
        base::Wrap(persisted.error(), "decode receipt-verified fresh contract/rules snapshot"));
  if (!contractRulesFreshSnapshotEqual(*persisted, fresh))
    return base::Fail(
        "persisted fresh contract/rules snapshot does not match the final "
        "exact-worktree recomputation");
  auto auditRead = readVerifiedContractRulesArtifactReceipt(
      artifact_dir, workdir, scope.Scope, scope.TaskID, scope.Aggregate, "guardian_audit",
      dirOf + "guardian-proof-audit.json", contract.RunID, contract.SealSHA256, signer_hex);
  if (!auditRead)
    return base::Fail(base::Wrap(auditRead.error(), "validate Guardian proof-audit receipt"));
  auto audit = decodeContractRulesProofAuditBytes(auditRead->Bytes);
  if (!audit)
    return base::Fail(base::Wrap(audit.error(), "decode receipt-verified Guardian proof audit"));
  if (trim(auditRead->Receipt.SnapshotSHA256) != fresh.SnapshotSHA256 ||
      trim(auditRead->Receipt.AuditSHA256).empty() ||
      trim(auditRead->Receipt.AuditSHA256) != audit->AuditSHA256)
    return base::Fail(
        "Guardian proof-audit receipt is not bound to its receipt-verified snapshot "
        "and audit bytes");
  if (auto st = validateContractRulesProofAudit(scope.Scope, scope.TaskID, scope.Aggregate, *audit,
                                                contract, fresh);
      !st)
    return base::Fail(base::Wrap(
        st.error(), "Guardian proof audit is not semantically bound to the fresh proof map"));
  contractRulesBundle bundle{.Contract = contract, .Snapshot = fresh, .Audit = *audit};
  auto carrierRead = receipt("resolved_proof_carriers", "resolved-proof-carriers.json",
                             fresh.SnapshotSHA256, audit->AuditSHA256);
  if (!carrierRead)
    return base::Fail(base::Wrap(carrierRead.error(), "validate resolved proof-carrier receipt"));
  if (auto st = decodeResolvedProofCarrierSet(carrierRead->Bytes, scope.Scope, scope.TaskID,
                                              scope.Aggregate, bundle);
      !st)
    return base::Fail(base::Wrap(st.error(), "decode receipt-verified resolved proof carriers"));
  auto dynamicRead = receipt("dynamic_evidence", "required-dynamic-evidence.json",
                             fresh.SnapshotSHA256, audit->AuditSHA256);
  if (!dynamicRead)
    return base::Fail(
        base::Wrap(dynamicRead.error(), "validate required dynamic-evidence receipt"));
  auto dynamic = decodeContractRulesDynamicEvidence(dynamicRead->Bytes);
  if (!dynamic)
    return base::Fail(
        base::Wrap(dynamic.error(), "decode receipt-verified required dynamic evidence"));
  bundle.Dynamic = *dynamic;
  if (auto st = validateContractRulesDynamicEvidenceForGraph(scope.Scope, scope.TaskID,
                                                             scope.Aggregate, nullptr, bundle);
      !st)
    return base::Fail(
        base::Wrap(st.error(),
                   "required dynamic evidence is not semantically bound to the audited proof map"));
  if (!changedClosureArtifactPathEqual(artifact_dir, proof_map_path, dirOf + "proof-map.json",
                                       "contract/rules proof map"))
    return base::Fail(
        "proof map is not stored at its deterministic run-private contract/rules path");
  auto mapRead = receipt("proof_map", "proof-map.json", fresh.SnapshotSHA256, audit->AuditSHA256);
  if (!mapRead)
    return base::Fail(base::Wrap(mapRead.error(), "validate deterministic proof-map receipt"));
  auto map = decodeProofMapBytes(mapRead->Bytes);
  if (!map) return base::Fail(base::Wrap(map.error(), "decode receipt-verified proof map"));
  if (map->RunID != contract.RunID || map->TaskID != scope.TaskID ||
      map->ContractSealSHA256 != contract.SealSHA256)
    return base::Fail("receipt-verified proof map is not bound to this sealed task contract");
  auto refs = changedClosureContractRulesEvidenceRefsFor(artifact_dir, *map);
  if (!refs) return base::Fail(refs.error());
  if (refs->Scope.Scope != scope.Scope || refs->Scope.TaskID != scope.TaskID ||
      refs->Scope.Aggregate != scope.Aggregate)
    return base::Fail("receipt-verified proof map references a different contract/rules scope");
  const std::pair<const EvidenceRef*, const contractRulesVerifiedArtifact*> pairs[] = {
      {&refs->Audit, &*auditRead},
      {&refs->Carriers, &*carrierRead},
      {&refs->Dynamic, &*dynamicRead}};
  for (const auto& [ref, read] : pairs) {
    auto readPath =
        changedClosureArtifactFile(artifact_dir, read->Path, "contract/rules proof evidence");
    if (!readPath || ref->Path != *readPath ||
        ref->SHA256 != changedClosureHash(kDynamicEvidenceDomain, read->Bytes))
      return base::Fail(
          "receipt-verified proof evidence digest does not match the "
          "receipt-verified audit/carrier/dynamic bytes");
  }
  TRY_STATUS(validateChangedClosureContractRulesProofMapping(*map, *audit));
  if (base::filepath::Clean(map->Attestation.Artifact) !=
      "verification/changed-closure-manifest.json")
    return base::Fail("proof map attestation artifact " + base::Quote(map->Attestation.Artifact) +
                      " does not name the changed-closure manifest");
  std::string intent = contract.SealSHA256;
  for (const std::string& h : {fresh.SnapshotSHA256, audit->AuditSHA256,
                               bundle.Carriers->PayloadSHA256, dynamic->EvidenceSHA256}) {
    intent.push_back('\0');
    intent.append(h);
  }
  if (changedClosureHash("tessivane/proof-map-attestation-intent/v1", intent) !=
      map->Attestation.SHA256)
    return base::Fail(
        "proof map attestation intent is not bound to the sealed contract, audited "
        "snapshot, Guardian audit, carriers, and dynamic evidence");
  return changedClosureProofEvidence{.Refs = {refs->Audit, refs->Carriers, refs->Dynamic},
                                     .Map = std::move(*map)};
}

agentloop::ValidatorRegistry::Factory newMaterializeProofMapFactory(
    contractRulesSignerSource signer) {
  return [signer](const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    return std::shared_ptr<agentloop::Validator>(
        std::make_shared<materializeProofMapValidator>(signer));
  };
}

}  // namespace tessivane::services
