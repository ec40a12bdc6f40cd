#include "internal/agentloop/proof_map.h"

#include <map>
#include <set>

#include "internal/agentloop/proof_json.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

using detail::isBlank;

std::string Trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

base::Error Fault(std::string_view disposition, std::string detail) {
  return NewProofMapValidationError(disposition, std::move(detail));
}

base::OrderedJson ToJson(const SymbolReference& r) {
  return base::Obj().Field("id", r.ID).Field("path", r.Path).Field("sha256", r.SHA256).Build();
}

base::OrderedJson ToJson(const EvidenceRef& e) {
  base::Obj o;
  o.Field("id", e.ID).Field("path", e.Path).Field("sha256", e.SHA256).Field("status", e.Status);
  if (e.Span) o.Field("span", ToJson(*e.Span));
  return std::move(o).Build();
}

base::OrderedJson ToJson(const ClauseProof& p) {
  base::Obj o;
  o.Field("id", p.ID).Field("clauseId", p.ClauseID);
  o.FieldOmitEmpty("ruleIds", p.RuleIDs).FieldOmitEmpty("symbolIds", p.SymbolIDs);
  o.Field("kind", p.Kind).Field("status", p.Status);
  o.Field("evidence",
          detail::JsonListOrNull(p.Evidence, [](const EvidenceRef& e) { return ToJson(e); }));
  o.FieldOmitEmpty("sourceSha256", p.SourceSHA256)
      .FieldOmitEmpty("specSha256", p.SpecSHA256)
      .FieldOmitEmpty("ruleSha256", p.RuleSHA256);
  return std::move(o).Build();
}

std::vector<SymbolReference> cloneSymbolReferences(const std::vector<SymbolReference>& refs) {
  std::vector<SymbolReference> out;
  for (const auto& r : refs) out.push_back({Trimmed(r.ID), Trimmed(r.Path), Trimmed(r.SHA256)});
  detail::SortByKeysThenEncoding(
      out, [](const SymbolReference& r) { return std::vector<std::string>{r.ID}; },
      [](const SymbolReference& r) { return ToJson(r); });
  return out;
}

std::vector<AffectedSymbol> cloneAffectedSymbols(const std::vector<AffectedSymbol>& symbols) {
  std::vector<AffectedSymbol> out;
  for (const auto& s : symbols) {
    out.push_back({Trimmed(s.ID), Trimmed(s.Path), Trimmed(s.SHA256), s.SpecSHA256, s.RuleSHA256,
                   cloneSymbolReferences(s.Callers), cloneSymbolReferences(s.Callees)});
  }
  return out;
}

std::vector<RuleBinding> cloneRuleBindings(const std::vector<RuleBinding>& rules) {
  std::vector<RuleBinding> out;
  for (const auto& r : rules) {
    RuleBinding n{Trimmed(r.ID),
                  Trimmed(r.SHA256),
                  Trimmed(r.Origin),
                  Trimmed(r.SymbolID),
                  Trimmed(r.NodeHash),
                  Trimmed(r.SpecSHA256),
                  Trimmed(r.RuleHash),
                  Trimmed(r.ClauseID),
                  Trimmed(r.Status),
                  Trimmed(r.SourceSHA256),
                  r.Span};
    n.Span.Path = Trimmed(r.Span.Path);
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<ClauseProof> cloneClauseProofs(const std::vector<ClauseProof>& proofs) {
  std::vector<ClauseProof> out;
  for (const auto& p : proofs) {
    ClauseProof n = p;
    n.ID = Trimmed(p.ID);
    n.ClauseID = Trimmed(p.ClauseID);
    n.RuleIDs = detail::canonicalStrings(p.RuleIDs);
    n.SymbolIDs = detail::canonicalStrings(p.SymbolIDs);
    for (auto& e : n.Evidence) {
      e.ID = Trimmed(e.ID);
      e.Path = Trimmed(e.Path);
      e.SHA256 = Trimmed(e.SHA256);
      if (e.Span) e.Span->Path = Trimmed(e.Span->Path);
    }
    detail::SortByKeysThenEncoding(
        n.Evidence,
        [](const EvidenceRef& e) {
          return std::vector<std::string>{e.ID, e.Path};
        },
        [](const EvidenceRef& e) { return ToJson(e); });
    out.push_back(std::move(n));
  }
  return out;
}

template <typename T>
void SortById(std::vector<T>& items) {
  detail::SortByKeysThenEncoding(
      items, [](const T& e) { return std::vector<std::string>{e.ID}; },
      [](const T& e) { return ToJson(e); });
}

}  // namespace

namespace detail {

ProofMap normalizeProofMap(ProofMap map) {
  map.RunID = Trimmed(map.RunID);
  map.TaskID = Trimmed(map.TaskID);
  map.ContractSealSHA256 = Trimmed(map.ContractSealSHA256);
  map.SourceSnapshots = cloneSnapshots(map.SourceSnapshots);
  map.AffectedSymbols = cloneAffectedSymbols(map.AffectedSymbols);
  map.Rules = cloneRuleBindings(map.Rules);
  map.Proofs = cloneClauseProofs(map.Proofs);
  map.Verifier.ID = Trimmed(map.Verifier.ID);
  map.Verifier.Version = Trimmed(map.Verifier.Version);
  map.Attestation.Artifact = Trimmed(map.Attestation.Artifact);
  map.Attestation.SHA256 = Trimmed(map.Attestation.SHA256);
  SortById(map.SourceSnapshots);
  SortById(map.AffectedSymbols);
  SortById(map.Rules);
  SortById(map.Proofs);
  return map;
}

base::Status validateProofMapPayload(const ProofMap& map) {
  if (map.SchemaVersion != kProofMapSchemaVersion || isBlank(map.RunID) || isBlank(map.TaskID) ||
      isBlank(map.ContractSealSHA256))
    return base::Fail(
        Fault(kProofMapInvalid, "proof map requires schema, run/task ids, and contract seal hash"));
  TRY_STATUS(validateSnapshots(map.SourceSnapshots, "proof map source snapshots"));
  if (isBlank(map.Verifier.ID) || isBlank(map.Verifier.Version))
    return base::Fail(
        Fault(kProofMapUnsupportedVerifier, "proof map omitted verifier profile id or version"));
  if (isBlank(map.Attestation.Artifact) || isBlank(map.Attestation.SHA256))
    return base::Fail(Fault(kProofMapInvalid, "proof map omitted attestation artifact or hash"));
  return base::Ok();
}

base::Status validateSymbolReferences(const std::vector<SymbolReference>& refs,
                                      std::string_view label) {
  std::set<std::string> seen;
  for (const auto& r : refs) {
    if (isBlank(r.ID) || isBlank(r.Path) || isBlank(r.SHA256))
      return base::Fail(
          Fault(kProofMapInvalid, std::string(label) + " has incomplete symbol reference"));
    if (!seen.insert(r.ID).second)
      return base::Fail(
          Fault(kProofMapInvalid,
                std::string(label) + " has duplicate symbol reference " + base::Quote(r.ID)));
  }
  return base::Ok();
}

base::Status validateProofMapStructure(const SealedTaskContract& seal, const ProofMap& map,
                                       const ProofMapValidationOptions& options) {
  TRY_STATUS(validateProofMapPayload(map));
  std::set<std::string> clause_ids;
  for (const auto& c : seal.Clauses) clause_ids.insert(c.ID);

  std::set<std::string> symbols;
  for (const auto& s : map.AffectedSymbols) {
    if (isBlank(s.ID) || isBlank(s.Path) || isBlank(s.SHA256))
      return base::Fail(Fault(kProofMapInvalid, "affected symbols require id, path, and hash"));
    if (!symbols.insert(s.ID).second)
      return base::Fail(Fault(kProofMapInvalid, "duplicate affected symbol " + base::Quote(s.ID)));
    TRY_STATUS(validateSymbolReferences(s.Callers, "caller context for " + s.ID));
    TRY_STATUS(validateSymbolReferences(s.Callees, "callee context for " + s.ID));
  }
  if (symbols.empty())
    return base::Fail(Fault(kProofMapCoverageGap, "proof map has no affected symbols"));

  std::set<std::string> rules;
  for (const auto& r : map.Rules) {
    if (isBlank(r.ID) || isBlank(r.SHA256) || isBlank(r.Span.Path))
      return base::Fail(Fault(kProofMapInvalid, "rule bindings require id, hash, and source span"));
    if (!rules.insert(r.ID).second)
      return base::Fail(Fault(kProofMapInvalid, "duplicate rule binding " + base::Quote(r.ID)));
    if (r.Origin.empty()) continue;
    if (r.Origin == "extracted") {
      if (isBlank(r.SymbolID) || isBlank(r.NodeHash) || isBlank(r.RuleHash) ||
          isBlank(r.SourceSHA256))
        return base::Fail(
            Fault(kProofMapInvalid, "extracted rule binding " + base::Quote(r.ID) +
                                        " requires symbol, node, rule, and source identities"));
    } else if (r.Origin == "sealed_clause") {
      if (isBlank(r.SymbolID) || isBlank(r.NodeHash) || isBlank(r.SpecSHA256) ||
          isBlank(r.RuleHash) || isBlank(r.ClauseID) || isBlank(r.SourceSHA256))
        return base::Fail(
            Fault(kProofMapInvalid, "sealed-clause binding " + base::Quote(r.ID) +
                                        " requires clause, symbol, node/spec, rule, and source "
                                        "identities"));
    } else {
      return base::Fail(Fault(kProofMapUnsupportedVerifier, "rule binding " + base::Quote(r.ID) +
                                                                " has unsupported origin " +
                                                                base::Quote(r.Origin)));
    }
  }

  if (map.Proofs.empty())
    return base::Fail(Fault(kProofMapCoverageGap, "proof map has no clause proofs"));
  std::set<std::string> proofs, covered;
  for (const auto& p : map.Proofs) {
    std::string id = base::Quote(p.ID);
    if (isBlank(p.ID) || isBlank(p.ClauseID) || isBlank(p.Kind))
      return base::Fail(
          Fault(kProofMapInvalid, "clause proofs require id, clause id, and proof kind"));
    if (!proofs.insert(p.ID).second)
      return base::Fail(Fault(kProofMapInvalid, "duplicate clause proof " + id));
    if (!clause_ids.contains(p.ClauseID))
      return base::Fail(Fault(kProofMapInvalid, "proof " + id + " references unknown clause " +
                                                    base::Quote(p.ClauseID)));
    covered.insert(p.ClauseID);
    if (p.SymbolIDs.empty())
      return base::Fail(Fault(kProofMapCoverageGap, "proof " + id + " has no affected symbols"));
    for (const auto& s : p.SymbolIDs)
      if (!symbols.contains(s))
        return base::Fail(
            Fault(kProofMapCoverageGap,
                  "proof " + id + " references unknown affected symbol " + base::Quote(s)));
    if (options.RequireRuleBindings && p.RuleIDs.empty())
      return base::Fail(Fault(kProofMapCoverageGap, "proof " + id + " has no bound rule"));
    for (const auto& r : p.RuleIDs)
      if (!rules.contains(r))
        return base::Fail(Fault(kProofMapCoverageGap,
                                "proof " + id + " references unknown rule " + base::Quote(r)));
    if (p.Status != "passed")
      return base::Fail(Fault(kProofMapCoverageGap, "proof " + id + " status is " +
                                                        base::Quote(p.Status) + ", not passed"));
    if (p.Evidence.empty())
      return base::Fail(Fault(kProofMapCoverageGap, "proof " + id + " has no evidence artifacts"));
    for (const auto& e : p.Evidence)
      if (isBlank(e.ID) || isBlank(e.Path) || isBlank(e.SHA256) || e.Status != "passed")
        return base::Fail(
            Fault(kProofMapCoverageGap, "proof " + id + " has incomplete/non-passing evidence"));
  }
  for (const auto& c : seal.Clauses)
    if (!covered.contains(c.ID))
      return base::Fail(Fault(kProofMapCoverageGap,
                              "sealed clause " + base::Quote(c.ID) + " has no proof obligation"));
  return base::Ok();
}

base::Status validateFreshSources(const std::vector<SourceSnapshot>& recorded,
                                  const std::vector<SourceSnapshot>& fresh) {
  if (fresh.empty())
    return base::Fail(Fault(kProofMapMissingSource, "fresh source snapshot set is empty"));
  std::map<std::string, std::string> index;
  for (const auto& f : fresh)
    if (!isBlank(f.ID) && !isBlank(f.SHA256)) index[f.ID] = f.SHA256;
  for (const auto& r : recorded) {
    auto it = index.find(r.ID);
    if (it == index.end())
      return base::Fail(
          Fault(kProofMapMissingSource, "fresh snapshot missing " + base::Quote(r.ID)));
    if (it->second != r.SHA256)
      return base::Fail(Fault(kProofMapStaleSource, "fresh snapshot " + base::Quote(r.ID) +
                                                        " changed (" + it->second +
                                                        " != " + r.SHA256 + ")"));
  }
  return base::Ok();
}

}  // namespace detail

base::OrderedJson ToJson(const ProofMap& map) {
  auto list = [](const auto& items) {
    return detail::JsonListOrNull(items, [](const auto& e) { return ToJson(e); });
  };
  base::Obj verifier;
  verifier.Field("id", map.Verifier.ID).Field("version", map.Verifier.Version);
  verifier.FieldOmitEmpty("configSha256", map.Verifier.ConfigSHA256);
  return base::Obj()
      .Field("schemaVersion", map.SchemaVersion)
      .Field("runId", map.RunID)
      .Field("taskId", map.TaskID)
      .Field("contractSealSha256", map.ContractSealSHA256)
      .Field("sourceSnapshots", list(map.SourceSnapshots))
      .Field("affectedSymbols", list(map.AffectedSymbols))
      .Field("rules", list(map.Rules))
      .Field("proofs", list(map.Proofs))
      .Field("verifier", std::move(verifier))
      .Field("attestation", base::Obj()
                                .Field("artifact", map.Attestation.Artifact)
                                .Field("sha256", map.Attestation.SHA256)
                                .Field("signer", map.Attestation.Signer)
                                .Field("signature", map.Attestation.Signature))
      .Field("proofMapSha256", map.ProofMapSHA256)
      .Build();
}

base::Result<std::string> CanonicalJSON(const ProofMap& map) {
  ProofMap copy = detail::normalizeProofMap(map);
  copy.ProofMapSHA256.clear();
  TRY_STATUS(detail::validateProofMapPayload(copy));
  return detail::EncodeProofDocument(ToJson(copy));
}

base::Result<ProofMap> NewProofMap(const SealedTaskContract& seal,
                                   const std::vector<SourceSnapshot>& sources,
                                   const std::vector<AffectedSymbol>& symbols,
                                   const std::vector<RuleBinding>& rules,
                                   const std::vector<ClauseProof>& proofs,
                                   const VerifierProfile& verifier,
                                   const AttestationRef& attestation) {
  TRY_STATUS(detail::validateSeal(seal));
  ProofMap map{.SchemaVersion = kProofMapSchemaVersion,
               .RunID = seal.RunID,
               .TaskID = seal.TaskID,
               .ContractSealSHA256 = seal.SealSHA256,
               .SourceSnapshots = detail::cloneSnapshots(sources),
               .AffectedSymbols = cloneAffectedSymbols(symbols),
               .Rules = cloneRuleBindings(rules),
               .Proofs = cloneClauseProofs(proofs),
               .Verifier = verifier,
               .Attestation = attestation,
               .ProofMapSHA256 = ""};
  TRY_STATUS(detail::validateProofMapStructure(seal, map, {}));
  ASSIGN_OR_RETURN(std::string payload, CanonicalJSON(map));
  map.ProofMapSHA256 = detail::proofMapHash(kProofMapSchema, payload);
  return detail::normalizeProofMap(std::move(map));
}

base::Status ValidateProofMap(const SealedTaskContract& seal, const ProofMap& map,
                              const ProofMapValidationOptions& options) {
  TRY_STATUS(detail::validateSeal(seal));
  if (map.SchemaVersion != kProofMapSchemaVersion)
    return base::Fail(Fault(kProofMapInvalid, "proof map schema version " +
                                                  std::to_string(map.SchemaVersion) + ", want " +
                                                  std::to_string(kProofMapSchemaVersion)));
  if (map.RunID != seal.RunID || map.TaskID != seal.TaskID ||
      map.ContractSealSHA256 != seal.SealSHA256)
    return base::Fail(
        Fault(kProofMapTampered, "proof map is not bound to this sealed task contract"));
  ASSIGN_OR_RETURN(std::string payload, CanonicalJSON(map));
  if (isBlank(map.ProofMapSHA256) ||
      map.ProofMapSHA256 != detail::proofMapHash(kProofMapSchema, payload))
    return base::Fail(
        Fault(kProofMapTampered, "proof map hash does not match its canonical payload"));
  TRY_STATUS(detail::validateProofMapStructure(seal, detail::normalizeProofMap(map), options));
  return detail::validateFreshSources(map.SourceSnapshots, options.FreshSources);
}

namespace {

base::Result<SymbolReference> SymbolReferenceFromJson(const base::Json& j) {
  TRY_STATUS(detail::NeedJsonObject(j, "SymbolReference"));
  SymbolReference r;
  TRY_STATUS(detail::ReadJsonString(j, "id", &r.ID));
  TRY_STATUS(detail::ReadJsonString(j, "path", &r.Path));
  TRY_STATUS(detail::ReadJsonString(j, "sha256", &r.SHA256));
  return r;
}

base::Result<EvidenceRef> EvidenceRefFromJson(const base::Json& j) {
  TRY_STATUS(detail::NeedJsonObject(j, "EvidenceRef"));
  EvidenceRef e;
  TRY_STATUS(detail::ReadJsonString(j, "id", &e.ID));
  TRY_STATUS(detail::ReadJsonString(j, "path", &e.Path));
  TRY_STATUS(detail::ReadJsonString(j, "sha256", &e.SHA256));
  TRY_STATUS(detail::ReadJsonString(j, "status", &e.Status));
  if (auto it = j.find("span"); it != j.end() && !it->is_null()) {
    ASSIGN_OR_RETURN(auto span, SourceSpanFromJson(*it));
    e.Span = std::move(span);
  }
  return e;
}

base::Result<ClauseProof> ClauseProofFromJson(const base::Json& j) {
  TRY_STATUS(detail::NeedJsonObject(j, "ClauseProof"));
  ClauseProof p;
  TRY_STATUS(detail::ReadJsonString(j, "id", &p.ID));
  TRY_STATUS(detail::ReadJsonString(j, "clauseId", &p.ClauseID));
  ASSIGN_OR_RETURN(p.RuleIDs, base::GetStringList(j, "ruleIds"));
  ASSIGN_OR_RETURN(p.SymbolIDs, base::GetStringList(j, "symbolIds"));
  TRY_STATUS(detail::ReadJsonString(j, "kind", &p.Kind));
  TRY_STATUS(detail::ReadJsonString(j, "status", &p.Status));
  TRY_STATUS(detail::ReadJsonList(j, "evidence", &p.Evidence, EvidenceRefFromJson));
  TRY_STATUS(detail::ReadJsonString(j, "sourceSha256", &p.SourceSHA256));
  TRY_STATUS(detail::ReadJsonString(j, "specSha256", &p.SpecSHA256));
  TRY_STATUS(detail::ReadJsonString(j, "ruleSha256", &p.RuleSHA256));
  return p;
}

}  // namespace

base::OrderedJson ToJson(const AffectedSymbol& s) {
  base::Obj o;
  o.Field("id", s.ID).Field("path", s.Path).Field("sha256", s.SHA256);
  o.FieldOmitEmpty("specSha256", s.SpecSHA256).FieldOmitEmpty("ruleSha256", s.RuleSHA256);
  auto refs = [](const SymbolReference& r) { return ToJson(r); };
  if (!s.Callers.empty()) o.Field("callers", detail::JsonListOrNull(s.Callers, refs));
  if (!s.Callees.empty()) o.Field("callees", detail::JsonListOrNull(s.Callees, refs));
  return std::move(o).Build();
}

base::OrderedJson ToJson(const RuleBinding& r) {
  return base::Obj()
      .Field("id", r.ID)
      .Field("sha256", r.SHA256)
      .FieldOmitEmpty("origin", r.Origin)
      .FieldOmitEmpty("symbolId", r.SymbolID)
      .FieldOmitEmpty("nodeHash", r.NodeHash)
      .FieldOmitEmpty("specSha256", r.SpecSHA256)
      .FieldOmitEmpty("ruleHash", r.RuleHash)
      .FieldOmitEmpty("clauseId", r.ClauseID)
      .FieldOmitEmpty("status", r.Status)
      .FieldOmitEmpty("sourceSha256", r.SourceSHA256)
      .Field("span", ToJson(r.Span))
      .Build();
}

base::Result<AffectedSymbol> AffectedSymbolFromJson(const base::Json& j) {
  TRY_STATUS(detail::NeedJsonObject(j, "AffectedSymbol"));
  AffectedSymbol s;
  TRY_STATUS(detail::ReadJsonString(j, "id", &s.ID));
  TRY_STATUS(detail::ReadJsonString(j, "path", &s.Path));
  TRY_STATUS(detail::ReadJsonString(j, "sha256", &s.SHA256));
  TRY_STATUS(detail::ReadJsonString(j, "specSha256", &s.SpecSHA256));
  TRY_STATUS(detail::ReadJsonString(j, "ruleSha256", &s.RuleSHA256));
  TRY_STATUS(detail::ReadJsonList(j, "callers", &s.Callers, SymbolReferenceFromJson));
  TRY_STATUS(detail::ReadJsonList(j, "callees", &s.Callees, SymbolReferenceFromJson));
  return s;
}

base::Result<RuleBinding> RuleBindingFromJson(const base::Json& j) {
  TRY_STATUS(detail::NeedJsonObject(j, "RuleBinding"));
  RuleBinding r;
  std::pair<const char*, std::string*> texts[] = {{"id", &r.ID},
                                                  {"sha256", &r.SHA256},
                                                  {"origin", &r.Origin},
                                                  {"symbolId", &r.SymbolID},
                                                  {"nodeHash", &r.NodeHash},
                                                  {"specSha256", &r.SpecSHA256},
                                                  {"ruleHash", &r.RuleHash},
                                                  {"clauseId", &r.ClauseID},
                                                  {"status", &r.Status},
                                                  {"sourceSha256", &r.SourceSHA256}};
  for (auto& [key, field] : texts) TRY_STATUS(detail::ReadJsonString(j, key, field));
  if (auto it = j.find("span"); it != j.end() && !it->is_null()) {
    ASSIGN_OR_RETURN(r.Span, SourceSpanFromJson(*it));
  }
  return r;
}

base::Result<ProofMap> ProofMapFromJson(const base::Json& j) {
  TRY_STATUS(detail::NeedJsonObject(j, "ProofMap"));
  ProofMap m;
  TRY_STATUS(detail::ReadJsonInt(j, "schemaVersion", &m.SchemaVersion));
  TRY_STATUS(detail::ReadJsonString(j, "runId", &m.RunID));
  TRY_STATUS(detail::ReadJsonString(j, "taskId", &m.TaskID));
  TRY_STATUS(detail::ReadJsonString(j, "contractSealSha256", &m.ContractSealSHA256));
  TRY_STATUS(
      detail::ReadJsonList(j, "sourceSnapshots", &m.SourceSnapshots, SourceSnapshotFromJson));
  TRY_STATUS(
      detail::ReadJsonList(j, "affectedSymbols", &m.AffectedSymbols, AffectedSymbolFromJson));
  TRY_STATUS(detail::ReadJsonList(j, "rules", &m.Rules, RuleBindingFromJson));
  TRY_STATUS(detail::ReadJsonList(j, "proofs", &m.Proofs, ClauseProofFromJson));
  if (auto it = j.find("verifier"); it != j.end() && it->is_object()) {
    TRY_STATUS(detail::ReadJsonString(*it, "id", &m.Verifier.ID));
    TRY_STATUS(detail::ReadJsonString(*it, "version", &m.Verifier.Version));
    TRY_STATUS(detail::ReadJsonString(*it, "configSha256", &m.Verifier.ConfigSHA256));
  }
  if (auto it = j.find("attestation"); it != j.end() && it->is_object()) {
    TRY_STATUS(detail::ReadJsonString(*it, "artifact", &m.Attestation.Artifact));
    TRY_STATUS(detail::ReadJsonString(*it, "sha256", &m.Attestation.SHA256));
    TRY_STATUS(detail::ReadJsonString(*it, "signer", &m.Attestation.Signer));
    TRY_STATUS(detail::ReadJsonString(*it, "signature", &m.Attestation.Signature));
  }
  TRY_STATUS(detail::ReadJsonString(j, "proofMapSha256", &m.ProofMapSHA256));
  return m;
}

}  // namespace tessivane::agentloop
