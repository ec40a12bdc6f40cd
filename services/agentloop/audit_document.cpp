#include "services/agentloop/audit_document.h"

#include <utf8proc.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "internal/agentloop/contract_categories.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {

namespace {

using json = nlohmann::ordered_json;

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

std::vector<std::string> sortedSet(const std::vector<std::string>& in) {
  std::set<std::string> s;
  for (const auto& e : in)
    if (auto t = trim(e); !t.empty()) s.insert(t);
  return {s.begin(), s.end()};
}

std::vector<std::string> orderedSet(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : in)
    if (auto t = trim(e); !t.empty() && seen.insert(t).second) out.push_back(t);
  return out;
}

json textsOrNull(const std::vector<std::string>& v) {
  return v.empty() ? json(nullptr) : json(v);
}

json obligationJSON(const contractRulesAuditObligation& o) {
  json j;
  j["clauseId"] = o.ClauseID;
  if (!o.SelectedRuleIDs.empty()) j["selectedRuleIds"] = o.SelectedRuleIDs;
  if (!o.SelectedProofIDs.empty()) j["selectedProofIds"] = o.SelectedProofIDs;
  if (!o.CarrierSelections.empty()) {
    json sel = json::array();
    for (const auto& s : o.CarrierSelections)
      sel.push_back(
          json{{"proofKind", s.ProofKind}, {"candidateIds", textsOrNull(s.CandidateIDs)}});
    j["carrierSelections"] = sel;
  }
  j["ruleIds"] = json(o.RuleIDs.empty() ? json::array() : json(o.RuleIDs));
  j["symbolIds"] = json(o.SymbolIDs.empty() ? json::array() : json(o.SymbolIDs));
  j["requiredProofKinds"] =
      json(o.RequiredProofKinds.empty() ? json::array() : json(o.RequiredProofKinds));
  if (o.Citations.empty()) {
    j["citations"] = nullptr;
  } else {
    json cs = json::array();
    for (const auto& c : o.Citations) {
      json cj{{"source", c.Source}, {"quote", c.Quote}};
      if (c.Span) cj["span"] = agentloop::ToJson(*c.Span);
      cs.push_back(cj);
    }
    j["citations"] = cs;
  }
  j["coverage"] = o.Coverage;
  if (!o.Gap.empty()) j["gap"] = o.Gap;
  return j;
}

// ---- strict reading: undeclared keys refused, names matched without regard to case ----

using Fields = std::vector<std::string>;

base::Result<std::map<std::string, const nlohmann::json*>> members(const nlohmann::json& obj,
                                                                   const Fields& known,
                                                                   std::string_view type) {
  if (!obj.is_object())
    return base::Fail("json: cannot unmarshal " + std::string(obj.type_name()) +
                      " into Go value of type " + std::string(type));
  std::map<std::string, const nlohmann::json*> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    auto k = std::find_if(known.begin(), known.end(),
                          [&](const std::string& n) { return base::EqualFold(n, it.key()); });
    if (k == known.end()) return base::Fail("json: unknown field " + base::Quote(it.key()));
    out[*k] = &*it;
  }
  return out;
}

base::Status text(const std::map<std::string, const nlohmann::json*>& m, const std::string& key,
                  std::string* out) {
  auto it = m.find(key);
  if (it == m.end() || it->second->is_null()) return base::Ok();
  if (!it->second->is_string())
    return base::Fail("json: cannot unmarshal " + std::string(it->second->type_name()) +
                      " into Go struct field ." + key + " of type string");
  *out = it->second->get<std::string>();
  return base::Ok();
}

base::Status texts(const std::map<std::string, const nlohmann::json*>& m, const std::string& key,
                   std::vector<std::string>* out) {
  auto it = m.find(key);
  if (it == m.end() || it->second->is_null()) return base::Ok();
  if (!it->second->is_array())
    return base::Fail("json: cannot unmarshal " + std::string(it->second->type_name()) +
                      " into Go struct field ." + key + " of type []string");
  for (const auto& e : *it->second) {
    if (!e.is_string())
      return base::Fail("json: cannot unmarshal " + std::string(e.type_name()) +
                        " into Go struct field ." + key + " of type string");
    out->push_back(e.get<std::string>());
  }
  return base::Ok();
}

base::Result<agentloop::SourceSpan> readSpan(const nlohmann::json& j) {
  auto m = members(j, {"path", "startLine", "startColumn", "endLine", "endColumn"}, "SourceSpan");
  if (!m) return std::unexpected(m.error());
  agentloop::SourceSpan s;
  if (auto st = text(*m, "path", &s.Path); !st) return std::unexpected(st.error());
  for (auto [key, field] :
       {std::pair{"startLine", &s.StartLine}, std::pair{"startColumn", &s.StartColumn},
        std::pair{"endLine", &s.EndLine}, std::pair{"endColumn", &s.EndColumn}}) {
    auto it = m->find(key);
    if (it == m->end() || it->second->is_null()) continue;
    if (!it->second->is_number_integer())
      return base::Fail("json: cannot unmarshal " + std::string(it->second->type_name()) +
                        " into Go struct field SourceSpan." + key + " of type int");
    *field = it->second->get<int64_t>();
  }
  return s;
}

base::Result<contractRulesAuditObligation> readObligation(const nlohmann::json& j) {
  auto m = members(j,
                   {"clauseId", "selectedRuleIds", "selectedProofIds", "carrierSelections",
                    "ruleIds", "symbolIds", "requiredProofKinds", "citations", "coverage", "gap"},
                   "contractRulesAuditObligation");
  if (!m) return std::unexpected(m.error());
  contractRulesAuditObligation o;
  for (auto [key, field] : {std::pair{"clauseId", &o.ClauseID}, std::pair{"coverage", &o.Coverage}})
    if (auto st = text(*m, key, field); !st) return std::unexpected(st.error());
  for (auto [key, field] : {std::pair{"selectedRuleIds", &o.SelectedRuleIDs},
                            std::pair{"selectedProofIds", &o.SelectedProofIDs},
                            std::pair{"ruleIds", &o.RuleIDs}, std::pair{"symbolIds", &o.SymbolIDs},
                            std::pair{"requiredProofKinds", &o.RequiredProofKinds}})
    if (auto st = texts(*m, key, field); !st) return std::unexpected(st.error());
  if (auto it = m->find("gap"); it != m->end()) {
    auto gap = decodeContractRulesOptionalGap(it->second);
    if (!gap) return std::unexpected(gap.error());
    o.Gap = *gap;
  }
  if (auto it = m->find("carrierSelections"); it != m->end() && !it->second->is_null()) {
    if (!it->second->is_array()) return base::Fail("json: carrierSelections is not a list");
    for (const auto& e : *it->second) {
      auto sm = members(e, {"proofKind", "candidateIds"}, "contractRulesAuditCarrierSelection");
      if (!sm) return std::unexpected(sm.error());
      contractRulesAuditCarrierSelection s;
      if (auto st = text(*sm, "proofKind", &s.ProofKind); !st) return std::unexpected(st.error());
      if (auto st = texts(*sm, "candidateIds", &s.CandidateIDs); !st)
        return std::unexpected(st.error());
      o.CarrierSelections.push_back(std::move(s));
    }
  }
  if (auto it = m->find("citations"); it != m->end() && !it->second->is_null()) {
    if (!it->second->is_array()) return base::Fail("json: citations is not a list");
    for (const auto& e : *it->second) {
      auto cm = members(e, {"source", "quote", "span"}, "contractRulesCitation");
      if (!cm) return std::unexpected(cm.error());
      contractRulesCitation c;
      if (auto st = text(*cm, "source", &c.Source); !st) return std::unexpected(st.error());
      if (auto st = text(*cm, "quote", &c.Quote); !st) return std::unexpected(st.error());
      if (auto sp = cm->find("span"); sp != cm->end() && !sp->second->is_null()) {
        auto span = readSpan(*sp->second);
        if (!span) return std::unexpected(span.error());
        c.Span = *span;
      }
      o.Citations.push_back(std::move(c));
    }
  }
  return o;
}

base::Result<contractRulesProofAudit> readAudit(const nlohmann::json& j) {
  auto m = members(j,
                   {"schemaVersion", "runId", "scope", "taskId", "contractSealSha256",
                    "snapshotSha256", "projectionSha256", "obligations", "auditSha256"},
                   "contractRulesProofAudit");
  if (!m) return std::unexpected(m.error());
  contractRulesProofAudit a;
  if (auto it = m->find("schemaVersion"); it != m->end() && !it->second->is_null()) {
    if (!it->second->is_number_integer())
      return base::Fail("json: cannot unmarshal " + std::string(it->second->type_name()) +
                        " into Go struct field contractRulesProofAudit.schemaVersion of type int");
    a.SchemaVersion = it->second->get<int64_t>();
  }
  for (auto [key, field] :
       {std::pair{"runId", &a.RunID}, std::pair{"scope", &a.Scope}, std::pair{"taskId", &a.TaskID},
        std::pair{"contractSealSha256", &a.ContractSealSHA256},
        std::pair{"snapshotSha256", &a.SnapshotSHA256},
        std::pair{"projectionSha256", &a.ProjectionSHA256},
        std::pair{"auditSha256", &a.AuditSHA256}})
    if (auto st = text(*m, key, field); !st) return std::unexpected(st.error());
  if (auto it = m->find("obligations"); it != m->end() && !it->second->is_null()) {
    if (!it->second->is_array()) return base::Fail("json: obligations is not a list");
    for (const auto& e : *it->second) {
      auto o = readObligation(e);
      if (!o) return std::unexpected(o.error());
      a.Obligations.push_back(std::move(*o));
    }
  }
  return a;
}

bool wordRune(char32_t r) {
  if (r == U'_') return true;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
         cat == UTF8PROC_CATEGORY_ND;
}

}  // namespace

nlohmann::ordered_json ToJSON(const contractRulesProofAudit& a) {
  json j;
  j["schemaVersion"] = a.SchemaVersion;
  j["runId"] = a.RunID;
  j["scope"] = a.Scope;
  j["taskId"] = a.TaskID;
  j["contractSealSha256"] = a.ContractSealSHA256;
  j["snapshotSha256"] = a.SnapshotSHA256;
  if (!a.ProjectionSHA256.empty()) j["projectionSha256"] = a.ProjectionSHA256;
  if (a.Obligations.empty()) {
    j["obligations"] = nullptr;
  } else {
    json list = json::array();
    for (const auto& o : a.Obligations) list.push_back(obligationJSON(o));
    j["obligations"] = list;
  }
  j["auditSha256"] = a.AuditSHA256;
  return j;
}

std::string contractRulesCanonicalAuditCoverage(std::string_view text) {
  std::string c = base::ToLower(base::TrimSpace(text));
  return c == "exactly covered" ? "covered" : c;
}

std::vector<std::string> contractRulesProofKinds(const std::vector<std::string>& kinds) {
  return sortedSet(kinds);
}

std::vector<contractRulesAuditCarrierSelection> normalizeContractRulesAuditCarrierSelections(
    std::vector<contractRulesAuditCarrierSelection> list) {
  for (auto& s : list) {
    s.ProofKind = trim(s.ProofKind);
    s.CandidateIDs = sortedSet(s.CandidateIDs);
  }
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.ProofKind < b.ProofKind; });
  return list;
}

contractRulesProofAudit normalizeContractRulesAudit(contractRulesProofAudit a) {
  for (auto* f : {&a.RunID, &a.Scope, &a.TaskID, &a.ContractSealSHA256, &a.SnapshotSHA256,
                  &a.ProjectionSHA256})
    *f = trim(*f);
  for (auto& o : a.Obligations) {
    o.ClauseID = trim(o.ClauseID);
    o.SelectedRuleIDs = sortedSet(o.SelectedRuleIDs);
    o.SelectedProofIDs = sortedSet(o.SelectedProofIDs);
    o.CarrierSelections = normalizeContractRulesAuditCarrierSelections(o.CarrierSelections);
    o.RuleIDs = orderedSet(o.RuleIDs);
    o.SymbolIDs = orderedSet(o.SymbolIDs);
    o.RequiredProofKinds = contractRulesProofKinds(o.RequiredProofKinds);
    o.Coverage = contractRulesCanonicalAuditCoverage(o.Coverage);
    o.Gap = trim(o.Gap);
    for (auto& c : o.Citations) {
      c.Source = base::ToLower(base::TrimSpace(c.Source));
      c.Quote = trim(c.Quote);
      if (c.Span) c.Span->Path = trim(c.Span->Path);
    }
    std::sort(o.Citations.begin(), o.Citations.end(), [](const auto& x, const auto& y) {
      return x.Source != y.Source ? x.Source < y.Source : x.Quote < y.Quote;
    });
  }
  std::sort(a.Obligations.begin(), a.Obligations.end(),
            [](const auto& x, const auto& y) { return x.ClauseID < y.ClauseID; });
  return a;
}

base::Result<std::string> contractRulesProofAudit::canonicalPayload() const {
  auto a = normalizeContractRulesAudit(*this);
  a.AuditSHA256.clear();
  return base::Marshal(ToJSON(a));
}

base::Result<contractRulesProofAudit> decodeContractRulesProofAudit(std::string_view in) {
  const std::string_view t = base::TrimSpace(in);
  auto doc = base::DecodeStrict(t);
  if (!doc) {
    // A second value after the first reads as its own error (tried only for trailing text, so
    // the first value was within the decoder's depth limit).
    if (doc.error().message().find("expected end of input") == std::string::npos)
      return base::Fail(doc.error());
    std::istringstream in{std::string(t)};
    nlohmann::json first, second;
    try {
      in >> first;
      in >> second;
      return base::Fail("multiple JSON values");
    } catch (const std::exception&) {
    }
    return base::Fail(doc.error());
  }
  auto a = readAudit(*doc);
  if (!a) return std::unexpected(a.error());
  return normalizeContractRulesAudit(std::move(*a));
}

base::Result<contractRulesProofAudit> decodeContractRulesProofAuditBytes(std::string_view bytes) {
  auto a = decodeContractRulesProofAudit(bytes);
  if (!a) return std::unexpected(a.error());
  auto payload = a->canonicalPayload();
  if (!payload) return std::unexpected(payload.error());
  if (a->AuditSHA256.empty() || a->AuditSHA256 != changedClosureHash(kProofAuditDomain, *payload))
    return base::Fail("Guardian proof audit hash does not match its canonical payload");
  return a;
}

base::Status validateContractRulesProofKinds(const agentloop::ContractClause& clause,
                                             const std::vector<std::string>& kinds) {
  for (const auto& k : kinds)
    if (agentloop::detail::taskProofKindOrder(k) > 8)
      return base::Fail("unsupported proof kind " + base::Quote(k));
  for (const auto& need : agentloop::MinimumProofKindsForCategory(clause.Category))
    if (std::find(kinds.begin(), kinds.end(), need) == kinds.end())
      return base::Fail("missing required " + base::Quote(need) + " proof kind for " +
                        clause.Category + " clause");
  return base::Ok();
}

base::Status validateContractRulesAuditSelection(const contractRulesAuditProjectionClause& clause,
                                                 const contractRulesAuditObligation& obligation) {
  const auto rules = sortedSet(obligation.SelectedRuleIDs);
  if (rules.empty()) return base::Fail("is missing selectedRuleIds");
  std::set<std::string> projected;
  bool hasSealed = false, selectedSealed = false;
  for (const auto& r : clause.RuleCandidates) {
    projected.insert(r.ID);
    if (r.Origin == "sealed_clause" && r.ClauseID == obligation.ClauseID) {
      hasSealed = true;
      selectedSealed = selectedSealed || std::find(rules.begin(), rules.end(), r.ID) != rules.end();
    }
  }
  for (const auto& id : rules)
    if (!projected.contains(id))
      return base::Fail("selected non-projected rule " + base::Quote(id));
  if (hasSealed && !selectedSealed) return base::Fail("must select a projected sealed-clause rule");
  const auto proofs = sortedSet(obligation.SelectedProofIDs);
  if (proofs.empty()) return base::Fail("is missing selectedProofIds");
  std::vector<std::string> wanted;
  for (const auto& p : clause.ProofCandidates) wanted.push_back(p.ID);
  if (proofs != sortedSet(wanted))
    return base::Fail(
        "selectedProofIds do not exactly match the projected falsification mechanisms");
  auto selections = normalizeContractRulesAuditCarrierSelections(obligation.CarrierSelections);
  std::map<std::string, const contractRulesAuditCarrierSelection*> byKind;
  for (const auto& s : selections)
    if (!byKind.emplace(s.ProofKind, &s).second)
      return base::Fail("repeats carrier selection for proof kind " + base::Quote(s.ProofKind));
  std::set<std::string> used;
  for (const auto& p : clause.ProofCandidates) {
    if (!agentloop::IsDynamicProofKind(p.Kind)) continue;
    auto it = byKind.find(p.Kind);
    if (it == byKind.end() || it->second->CandidateIDs.empty())
      return base::Fail("is missing proof-carrier candidates for dynamic proof kind " +
                        base::Quote(p.Kind));
    for (const auto& id : it->second->CandidateIDs)
      if (std::none_of(p.CarrierCandidates.begin(), p.CarrierCandidates.end(),
                       [&](const auto& c) { return c.CandidateID == id; }))
        return base::Fail("selected non-projected carrier candidate " + base::Quote(id) +
                          " for proof kind " + base::Quote(p.Kind));
    used.insert(p.Kind);
  }
  for (const auto& [kind, _] : byKind)
    if (!used.contains(kind))
      return base::Fail("selected a carrier for a non-dynamic or unprojected proof kind");
  return base::Ok();
}

base::Status validateContractRulesProofAudit(const std::string& scope, const std::string& task_id,
                                             bool, const contractRulesProofAudit& audit,
                                             const agentloop::SealedTaskContract& contract,
                                             const contractRulesFreshSnapshot& snapshot) {
  (void)task_id;
  if (audit.SchemaVersion != 2 || audit.RunID != contract.RunID || audit.Scope != scope ||
      audit.TaskID != contract.TaskID || audit.ContractSealSHA256 != contract.SealSHA256 ||
      audit.SnapshotSHA256 != snapshot.SnapshotSHA256)
    return base::Fail(
        "Guardian proof audit is not bound to this sealed contract and fresh snapshot");
  bool needProjection = !audit.ProjectionSHA256.empty();
  for (const auto& o : audit.Obligations)
    needProjection = needProjection || !o.SelectedRuleIDs.empty() || !o.SelectedProofIDs.empty();
  std::map<std::string, contractRulesAuditProjectionClause> projected;
  if (needProjection) {
    auto p = newContractRulesAuditProjection(contract, snapshot);
    if (!p) return base::Fail(base::Wrap(p.error(), "rebuild Guardian audit projection"));
    if (!audit.ProjectionSHA256.empty() && audit.ProjectionSHA256 != p->ProjectionSHA256)
      return base::Fail(
          "Guardian proof audit projection hash does not match this receipt-verified sealed "
          "contract and fresh snapshot");
    for (const auto& c : p->Clauses) projected[c.ClauseID] = c;
  }
  std::map<std::string, const agentloop::ContractClause*> clauses;
  for (const auto& c : contract.Clauses) clauses[c.ID] = &c;
  std::set<std::string> affected;
  for (const auto& s : snapshot.AffectedSymbols) affected.insert(s.ID);
  std::map<std::string, const agentloop::RuleBinding*> rules;
  std::map<std::string, std::vector<std::string>> sealedRules;
  for (const auto& r : snapshot.Rules) {
    rules[r.ID] = &r;
    if (r.Origin == "sealed_clause") sealedRules[r.ClauseID].push_back(r.ID);
  }
  std::set<std::string> seen;
  for (const auto& o : audit.Obligations) {
    const std::string q = base::Quote(o.ClauseID);
    auto clause = clauses.find(o.ClauseID);
    if (clause == clauses.end())
      return base::Fail("Guardian proof audit references unknown contract clause " + q);
    if (!seen.insert(o.ClauseID).second)
      return base::Fail("Guardian proof audit repeats contract clause " + q);
    if (o.Coverage != "covered")
      return base::Fail(o.Gap.empty()
                            ? "Guardian reported an uncovered proof obligation"
                            : "Guardian proof audit coverage gap for " + q + ": " + o.Gap);
    if (needProjection) {
      auto pc = projected.find(o.ClauseID);
      if (pc == projected.end())
        return base::Fail("Guardian proof audit has no receipt-verified projection clause for " +
                          q);
      if (auto st = validateContractRulesAuditSelection(pc->second, o); !st)
        return base::Fail(base::Wrap(st.error(), "Guardian proof audit obligation " + q));
    }
    if (o.RuleIDs.empty() || o.SymbolIDs.empty() || o.RequiredProofKinds.empty() ||
        o.Citations.empty())
      return base::Fail("Guardian proof audit obligation " + q +
                        " is missing rule, symbol, proof-kind, or grounded-citation evidence");
    for (const auto& id : o.RuleIDs) {
      auto r = rules.find(id);
      if (r == rules.end())
        return base::Fail("Guardian proof audit obligation " + q + " names non-fresh rule " +
                          base::Quote(id));
      if (r->second->Origin == "sealed_clause" && r->second->ClauseID != o.ClauseID)
        return base::Fail("Guardian proof audit maps sealed rule " + base::Quote(id) +
                          " to the wrong clause");
    }
    for (const auto& id : sealedRules[o.ClauseID])
      if (std::find(o.RuleIDs.begin(), o.RuleIDs.end(), id) == o.RuleIDs.end())
        return base::Fail("Guardian proof audit omitted fresh sealed-clause rule " +
                          base::Quote(id) + " for " + q);
    std::set<std::string> named;
    for (const auto& id : o.SymbolIDs) {
      if (!affected.contains(id))
        return base::Fail("Guardian proof audit obligation " + q + " names non-closure symbol " +
                          base::Quote(id));
      named.insert(id);
    }
    if (named.size() != affected.size())
      return base::Fail("Guardian proof audit obligation " + q +
                        " does not cover the complete changed caller/callee closure");
    for (const auto& id : o.RuleIDs)
      if (!named.contains(rules[id]->SymbolID))
        return base::Fail("Guardian proof audit rule " + base::Quote(id) +
                          " is not bound to its closure symbol");
    if (auto st = validateContractRulesProofKinds(*clause->second, o.RequiredProofKinds); !st)
      return base::Fail(base::Wrap(st.error(), "Guardian proof audit obligation " + q));
    if (std::none_of(o.Citations.begin(), o.Citations.end(), [&](const contractRulesCitation& c) {
          return c.Source == "contract" && contractRulesCitationMatchesClause(c, *clause->second);
        }))
      return base::Fail("Guardian proof audit obligation " + q +
                        " has no exact grounded contract citation");
  }
  if (seen.size() != clauses.size())
    return base::Fail("Guardian proof audit covers " + std::to_string(seen.size()) +
                      " sealed clauses, want " + std::to_string(clauses.size()));
  return base::Ok();
}

// ---- citations ----

std::string contractRulesComparableCitationText(std::string_view text) {
  std::string s = base::ReplaceAll(base::ReplaceAll(text, "`", ""), "\u2026", "...");
  std::vector<std::string> parts;
  for (auto f : base::Fields(s)) parts.emplace_back(f);
  return base::Join(parts, " ");
}

bool contractRulesCitationEllipsisAnchorIsSubstantial(std::string_view text) {
  return base::RuneCount(base::ReplaceAll(text, " ", "")) > 7;
}

bool contractRulesAnchoredEllipsisCitationMatchesClause(std::string_view q, std::string_view c) {
  const size_t at = q.find("...");
  if (at == std::string_view::npos || at == 0 || at + 3 >= q.size()) return false;
  if (q[at - 1] == '.' || q[at + 3] == '.') return false;
  if (q.find("...", at + 3) != std::string_view::npos) return false;
  const std::string head = trim(q.substr(0, at)), tail = trim(q.substr(at + 3));
  if (!contractRulesCitationEllipsisAnchorIsSubstantial(head) ||
      !contractRulesCitationEllipsisAnchorIsSubstantial(tail))
    return false;
  for (size_t pos = c.find(head); pos != std::string_view::npos; pos = c.find(head, pos + 1)) {
    const size_t after = pos + head.size();
    const size_t t = c.find(tail, after);
    if (t != std::string_view::npos && !base::TrimSpace(c.substr(after, t - after)).empty())
      return true;
  }
  return false;
}

bool contractRulesCitationMatchesClause(const contractRulesCitation& citation,
                                        const agentloop::ContractClause& clause) {
  const std::string q = contractRulesComparableCitationText(citation.Quote);
  const std::string c = contractRulesComparableCitationText(clause.Text);
  if (q.empty() || c.empty()) return false;
  if (c.find(q) != std::string::npos) return true;
  return contractRulesAnchoredEllipsisCitationMatchesClause(q, c);
}

std::vector<contractRulesCitationLexicalToken> contractRulesCitationLexicalTokens(
    std::string_view text) {
  std::vector<contractRulesCitationLexicalToken> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back({std::move(word), true});
    word.clear();
  };
  while (!text.empty()) {
    auto [r, n] = base::DecodeRune(text);
    const std::string_view piece = text.substr(0, n == 0 ? 1 : n);
    text.remove_prefix(piece.size());
    if (wordRune(r)) {
      word += piece;
    } else if (base::IsSpace(r)) {
      flush();
    } else {
      flush();
      out.push_back({std::string(piece), false});
    }
  }
  flush();
  return out;
}

bool contractRulesCitationCanCanonicalizeAfterValidSelection(
    const contractRulesCitation& citation, const agentloop::ContractClause& clause) {
  if (contractRulesCitationMatchesClause(citation, clause)) return true;
  const auto a =
      contractRulesCitationLexicalTokens(contractRulesComparableCitationText(citation.Quote));
  const auto b =
      contractRulesCitationLexicalTokens(contractRulesComparableCitationText(clause.Text));
  if (b.size() != a.size() + 1) return false;
  for (size_t skip = 0; skip < b.size(); ++skip) {
    if (!b[skip].Word) continue;
    bool same = true;
    for (size_t i = 0, j = 0; i < a.size(); ++i, ++j) {
      if (j == skip) ++j;
      if (!(a[i] == b[j])) {
        same = false;
        break;
      }
    }
    if (same) return true;
  }
  return false;
}

}  // namespace tessivane::services
