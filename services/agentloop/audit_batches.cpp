#include "services/agentloop/audit_batches.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "internal/agentloop/contract_categories.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/loop_helpers.h"

namespace tessivane::services {

namespace {

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

// Refuses keys outside `known` (matched without regard to case) and answers the members by name.
base::Result<std::map<std::string, const nlohmann::json*>> strictMembers(
    const nlohmann::json& obj, const std::vector<std::string>& known) {
  if (!obj.is_object())
    return base::Fail("json: cannot unmarshal " + std::string(obj.type_name()) + " into object");
  std::map<std::string, const nlohmann::json*> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    auto k = std::find_if(known.begin(), known.end(),
                          [&](const std::string& n) { return base::EqualFold(n, it.key()); });
    if (k == known.end()) return base::Fail("json: unknown field " + base::Quote(it.key()));
    out[*k] = &*it;
  }
  return out;
}

std::string textOf(const std::map<std::string, const nlohmann::json*>& m, const std::string& key) {
  auto it = m.find(key);
  return it != m.end() && it->second->is_string() ? it->second->get<std::string>() : "";
}

base::Result<std::vector<std::string>> clauseIDs(const nlohmann::json* list,
                                                 const std::vector<std::string>& known,
                                                 const std::string& idKey) {
  std::vector<std::string> out;
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return base::Fail("json: clauses is not a list");
  for (const auto& c : *list) {
    auto m = strictMembers(c, known);
    if (!m) return std::unexpected(m.error());
    out.push_back(trim(textOf(*m, idKey)));
  }
  return out;
}

}  // namespace

base::Result<contractRulesAuditBatchExpectation> newContractRulesAuditBatchExpectation(
    std::string_view prompt) {
  auto doc = base::DecodeStrict(prompt);
  if (!doc) {
    if (doc.error().message().find("expected end of input") != std::string::npos) {
      std::istringstream in{std::string(prompt)};
      nlohmann::json first, second;
      try {
        in >> first;
        in >> second;
        return base::Fail("host-built Guardian proof-audit prompt contains multiple JSON values");
      } catch (const std::exception&) {
      }
      return base::Fail(
          base::Wrap(doc.error(), "finish decoding host-built Guardian proof-audit prompt"));
    }
    return base::Fail(base::Wrap(doc.error(), "decode host-built Guardian proof-audit prompt"));
  }
  auto wrap = [](const base::Error& e) {
    return base::Fail(base::Wrap(e, "decode host-built Guardian proof-audit prompt"));
  };
  auto top = strictMembers(*doc, {"goal", "hypothesis", "contract", "freshSnapshot",
                                  "auditProjection", "batch", "proofRefinement"});
  if (!top) return wrap(top.error());
  std::vector<std::string> contract, projected;
  if (auto it = top->find("contract"); it != top->end()) {
    auto m =
        strictMembers(*it->second, {"schemaVersion", "runId", "taskId", "sealSha256", "clauses"});
    if (!m) return wrap(m.error());
    auto ids = clauseIDs(m->contains("clauses") ? m->at("clauses") : nullptr,
                         {"id", "text", "category"}, "id");
    if (!ids) return wrap(ids.error());
    contract = *ids;
  }
  if (auto it = top->find("auditProjection"); it != top->end()) {
    auto m = strictMembers(*it->second, {"schemaVersion", "contractSealSha256", "snapshotSha256",
                                         "clauses", "projectionSha256"});
    if (!m) return wrap(m.error());
    auto ids = clauseIDs(m->contains("clauses") ? m->at("clauses") : nullptr,
                         {"clauseId", "citationQuote", "ruleCandidates", "ruleCandidatesTruncated",
                          "proofCandidates"},
                         "clauseId");
    if (!ids) return wrap(ids.error());
    projected = *ids;
  }
  contractRulesAuditBatchExpectation e;
  if (auto it = top->find("batch"); it != top->end() && it->second->is_object()) {
    auto m = strictMembers(*it->second, {"index", "count", "totalClauses"});
    if (!m) return wrap(m.error());
    auto num = [&](const char* k) -> int64_t {
      auto f = m->find(k);
      return f != m->end() && f->second->is_number_integer() ? f->second->get<int64_t>() : 0;
    };
    e.Index = num("index");
    e.Count = num("count");
  }
  if (e.Index <= 0 || e.Count <= 0)
    return base::Fail("host-built Guardian proof-audit prompt has no valid batch metadata");
  if (contract.size() != projected.size() || contract.empty())
    return base::Fail("host-built Guardian proof-audit prompt has " +
                      std::to_string(contract.size()) + " contract clauses and " +
                      std::to_string(projected.size()) + " projection clauses");
  const std::string idx = std::to_string(e.Index);
  std::set<std::string> contractSet, projectedSet;
  for (const auto& id : contract) {
    if (id.empty())
      return base::Fail("host-built Guardian proof-audit prompt batch " + idx +
                        " has a contract clause without an ID");
    if (!contractSet.insert(id).second)
      return base::Fail("host-built Guardian proof-audit prompt batch " + idx +
                        " repeats contract clause " + base::Quote(id));
  }
  for (const auto& id : projected) {
    if (id.empty())
      return base::Fail("host-built Guardian proof-audit prompt batch " + idx +
                        " has a projection clause without an ID");
    if (!contractSet.contains(id))
      return base::Fail("host-built Guardian proof-audit prompt batch " + idx +
                        " projects clause " + base::Quote(id) +
                        " that is absent from its contract");
    if (!projectedSet.insert(id).second)
      return base::Fail("host-built Guardian proof-audit prompt batch " + idx +
                        " repeats projection clause " + base::Quote(id));
  }
  e.ClauseIDs = projected;
  return e;
}

std::vector<std::string> missingContractRulesAuditBatchClauses(
    const contractRulesAuditBatchExpectation& expectation, const contractRulesProofAudit& audit) {
  std::set<std::string> named;
  for (const auto& o : audit.Obligations) named.insert(trim(o.ClauseID));
  std::vector<std::string> out;
  for (const auto& id : expectation.ClauseIDs)
    if (!named.contains(id)) out.push_back(id);
  return out;
}

base::Status contractRulesAuditBatchExpectation::validate(
    const contractRulesProofAudit& audit) const {
  if (Index < 1 || Count < 1 || ClauseIDs.empty())
    return base::Fail("Guardian proof-audit batch expectation is invalid");
  const std::string where = std::to_string(Index) + "/" + std::to_string(Count);
  const std::set<std::string> supplied(ClauseIDs.begin(), ClauseIDs.end());
  std::set<std::string> seen;
  for (const auto& o : audit.Obligations) {
    const std::string id = trim(o.ClauseID);
    if (!supplied.contains(id))
      return base::Fail("Guardian proof-audit batch " + where + " returned clause " +
                        base::Quote(id) + " outside its supplied clause set");
    if (!seen.insert(id).second)
      return base::Fail("Guardian proof-audit batch " + where + " repeats supplied clause " +
                        base::Quote(id));
  }
  if (audit.Obligations.size() != ClauseIDs.size())
    return base::Fail("Guardian proof-audit batch " + where + " returned " +
                      std::to_string(audit.Obligations.size()) + " obligations for " +
                      std::to_string(ClauseIDs.size()) + " supplied clauses and omitted " +
                      base::Join(missingContractRulesAuditBatchClauses(*this, audit), ", "));
  return base::Ok();
}

std::optional<contractRulesProofRefinement> contractRulesAuditProofRefinement(
    const agentloop::ValidateContext* vc, const std::string&, const std::string& task_id,
    bool aggregate) {
  if (!vc || !vc->Graph || !vc->Node) return std::nullopt;
  std::string refineID;
  if (aggregate) {
    refineID = "finalize-refine-contract-proof";
  } else {
    constexpr std::string_view kSuffix = ".validate-contract-rules.guardian-proof-audit";
    const std::string& id = vc->Node->ID;
    if (!id.ends_with(kSuffix) || id.size() <= kSuffix.size()) return std::nullopt;
    const std::string prefix = id.substr(0, id.size() - kSuffix.size());
    if (prefix != task_id && !prefix.starts_with(task_id + ".")) return std::nullopt;
    refineID = prefix + ".refine-contract-proof";
  }
  auto node = vc->Graph->Node(refineID);
  if (!node || node->Kind != agentloop::KindAction || node->Agent != "architect" ||
      !(node->Permission.empty() || node->Permission == agentloop::PermReadOnly) ||
      node->Status != agentloop::StatusPassed || !node->Outputs.is_object())
    return std::nullopt;
  if (!aggregate && trim(node->OutputText("task.id")) != task_id) return std::nullopt;
  const std::string text = trim(node->OutputText("text"));
  if (text.empty()) return std::nullopt;
  return contractRulesProofRefinement{refineID, clampTestEvidenceLimit(text, 4000)};
}

contractRulesProofAudit completeContractRulesAuditSelections(
    const contractRulesAuditProjection& projection, contractRulesProofAudit audit) {
  for (auto& o : audit.Obligations) {
    auto pc = std::find_if(projection.Clauses.begin(), projection.Clauses.end(),
                           [&](const auto& c) { return c.ClauseID == o.ClauseID; });
    if (pc == projection.Clauses.end()) continue;
    if (!pc->ProofCandidates.empty()) {
      o.SelectedProofIDs.clear();
      for (const auto& p : pc->ProofCandidates) o.SelectedProofIDs.push_back(p.ID);
    }
    if (!pc->RuleCandidates.empty()) {
      o.SelectedRuleIDs.clear();
      for (const auto& r : pc->RuleCandidates) o.SelectedRuleIDs.push_back(r.ID);
    }
    if (trim(o.Coverage).empty() && trim(o.Gap).empty()) o.Coverage = "covered";
  }
  return audit;
}

base::Status validateContractRulesAuditBatchSelections(
    const contractRulesAuditProjection& projection, const contractRulesProofAudit& in) {
  const auto audit = completeContractRulesAuditSelections(projection, in);
  for (const auto& o : audit.Obligations) {
    if (contractRulesCanonicalAuditCoverage(o.Coverage) != "covered") continue;
    const std::string q = base::Quote(o.ClauseID);
    auto pc = std::find_if(projection.Clauses.begin(), projection.Clauses.end(),
                           [&](const auto& c) { return c.ClauseID == o.ClauseID; });
    if (pc == projection.Clauses.end())
      return base::Fail("Guardian proof audit obligation " + q + " has no immutable projection");
    if (auto st = validateContractRulesAuditSelection(*pc, o); !st)
      return base::Fail(base::Wrap(st.error(), "Guardian proof audit obligation " + q));
    if (o.Citations.empty())
      return base::Fail("Guardian proof audit obligation " + q +
                        " is missing its contract citation");
    const agentloop::ContractClause quote{.Text = pc->CitationQuote};
    if (std::none_of(o.Citations.begin(), o.Citations.end(), [&](const auto& c) {
          return contractRulesCitationCanCanonicalizeAfterValidSelection(c, quote);
        }))
      return base::Fail("Guardian proof audit obligation " + q +
                        " has no contract citation grounded in its immutable citationQuote");
  }
  return base::Ok();
}

contractRulesProofAudit bindContractRulesProofAuditToHost(
    const std::string& scope, const std::string&, bool, contractRulesProofAudit audit,
    const agentloop::SealedTaskContract& contract, const contractRulesFreshSnapshot& snapshot) {
  audit = normalizeContractRulesAudit(std::move(audit));
  for (auto& o : audit.Obligations) {
    auto clause = std::find_if(contract.Clauses.begin(), contract.Clauses.end(),
                               [&](const auto& c) { return c.ID == o.ClauseID; });
    if (clause == contract.Clauses.end()) continue;
    o.RequiredProofKinds = agentloop::MinimumProofKindsForCategory(clause->Category);
    o.RuleIDs.clear();
    std::set<std::string> seenRules;
    for (const auto& r : snapshot.Rules) {
      if (r.Origin == "sealed_clause" && r.ClauseID != o.ClauseID) continue;
      const std::string id = trim(r.ID);
      if (!id.empty() && seenRules.insert(id).second) o.RuleIDs.push_back(id);
    }
    o.SymbolIDs.clear();
    std::set<std::string> seenSymbols;
    for (const auto& s : snapshot.AffectedSymbols)
      if (auto id = trim(s.ID); !id.empty() && seenSymbols.insert(id).second)
        o.SymbolIDs.push_back(id);
    for (auto& c : o.Citations)
      if (contractRulesCitationMatchesClause(c, *clause))
        c = contractRulesCitation{.Source = "contract", .Quote = clause->Text};
  }
  audit.SchemaVersion = 2;
  audit.RunID = contract.RunID;
  audit.TaskID = contract.TaskID;
  audit.Scope = scope;
  audit.ContractSealSHA256 = contract.SealSHA256;
  audit.SnapshotSHA256 = snapshot.SnapshotSHA256;
  audit.ProjectionSHA256.clear();
  audit.AuditSHA256.clear();
  return normalizeContractRulesAudit(std::move(audit));
}

base::Result<contractRulesProofAudit> canonicalizeContractRulesProofAuditCitationsAfterSelection(
    const agentloop::SealedTaskContract& contract, contractRulesProofAudit audit,
    const contractRulesFreshSnapshot& snapshot) {
  audit = normalizeContractRulesAudit(std::move(audit));
  bool selected = !audit.ProjectionSHA256.empty();
  for (const auto& o : audit.Obligations)
    selected = selected || !o.SelectedRuleIDs.empty() || !o.SelectedProofIDs.empty();
  if (!selected) return audit;
  auto projection = newContractRulesAuditProjection(contract, snapshot);
  if (!projection)
    return base::Fail(base::Wrap(projection.error(), "rebuild Guardian audit projection"));
  if (!audit.ProjectionSHA256.empty() && audit.ProjectionSHA256 != projection->ProjectionSHA256)
    return base::Fail(
        "Guardian proof audit projection hash does not match this receipt-verified sealed contract "
        "and fresh snapshot");
  for (auto& o : audit.Obligations) {
    const std::string q = base::Quote(o.ClauseID);
    auto clause = std::find_if(contract.Clauses.begin(), contract.Clauses.end(),
                               [&](const auto& c) { return c.ID == o.ClauseID; });
    if (clause == contract.Clauses.end())
      return base::Fail("Guardian proof audit references unknown contract clause " + q);
    if (o.Coverage != "covered") continue;
    auto pc = std::find_if(projection->Clauses.begin(), projection->Clauses.end(),
                           [&](const auto& c) { return c.ClauseID == o.ClauseID; });
    if (pc == projection->Clauses.end())
      return base::Fail("Guardian proof audit has no receipt-verified projection clause for " + q);
    if (auto st = validateContractRulesAuditSelection(*pc, o); !st)
      return base::Fail(base::Wrap(st.error(), "Guardian proof audit obligation " + q));
    if (o.Citations.empty()) continue;
    if (std::none_of(o.Citations.begin(), o.Citations.end(), [&](const auto& c) {
          return contractRulesCitationCanCanonicalizeAfterValidSelection(c, *clause);
        }))
      return base::Fail("Guardian proof audit obligation " + q +
                        " has no contract citation grounded in its immutable citationQuote");
    o.Citations = {contractRulesCitation{.Source = "contract", .Quote = clause->Text}};
  }
  return normalizeContractRulesAudit(std::move(audit));
}

base::Status contractRulesValidateTargetRuleFixCapability(
    const agentloop::ValidateContext* vc, const std::string&, const std::string& task_id,
    bool aggregate, const agentloop::SealedTaskContract& contract) {
  const bool applies =
      std::any_of(contract.Clauses.begin(), contract.Clauses.end(),
                  [](const auto& c) { return trim(c.Category) == agentloop::kCategoryTargetRule; });
  if (!applies) return base::Ok();
  if (!vc) return base::Fail("target-rule contract has no validation context");
  std::optional<targetRuleFixAuditCapability> cap;
  if (vc->Blackboard && vc->Blackboard->is_object())
    if (auto it = vc->Blackboard->find("services/agentloop/target-rule-fix-audit-capability");
        it != vc->Blackboard->end())
      cap = targetRuleFixAuditCapabilityFromBlackboard(*it);
  if (!cap || cap->RunID != trim(vc->RunID))
    return base::Fail("target-rule contract has no matching private run-start capability");
  for (const auto& c : contract.Clauses) {
    if (trim(c.Category) != agentloop::kCategoryTargetRule) continue;
    std::string owner = task_id;
    if (aggregate) {
      owner = contractRulesClauseTaskID(c.ID);
      if (!isContractRulesTaskID(owner))
        return base::Fail("target-rule clause " + base::Quote(c.ID) + " has no valid owning task");
    }
    const std::string want = "Tessivane target-rule recheck: " + base::Join(cap->CheckIDs, ", ") +
                             ". Task " + owner +
                             " contributes to the scoped source repair; after all task cards "
                             "settle, the host re-evaluates every named rule and all must pass.";
    if (trim(c.Text) != want)
      return base::Fail("target-rule clause " + base::Quote(c.ID) +
                        " does not match the private run-start capability");
  }
  return base::Ok();
}

bool contractRulesSameContractClauseSet(const std::vector<agentloop::ContractClause>& a,
                                        const std::vector<agentloop::ContractClause>& b) {
  if (a.size() != b.size()) return false;
  std::map<std::string, const agentloop::ContractClause*> byID;
  for (const auto& c : a) {
    const std::string id = trim(c.ID);
    if (id.empty() || !byID.emplace(id, &c).second) return false;
  }
  for (const auto& c : b) {
    auto it = byID.find(c.ID);
    if (it == byID.end() || !(*it->second == c)) return false;
  }
  return true;
}

}  // namespace tessivane::services
