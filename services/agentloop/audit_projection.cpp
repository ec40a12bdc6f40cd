#include "services/agentloop/audit_projection.h"

#include <algorithm>
#include <map>

#include "internal/agentloop/contract_categories.h"
#include "internal/agentloop/probe_requirements.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/carrier_candidates.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {

namespace {

using agentloop::ResolvedProofCarrierComponent;
using json = nlohmann::ordered_json;

constexpr int64_t kPlaceholderBatch = 1000000000;

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

bool isDynamicKind(std::string_view k) {
  return agentloop::IsDynamicProofKind(k);
}

void putOmit(json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

template <typename T, typename F>
json list(const std::vector<T>& v, F f) {
  json out = json::array();
  for (const auto& e : v) out.push_back(f(e));
  return out;
}

json ruleJSON(const contractRulesAuditRuleCandidate& r) {
  json o;
  o["id"] = r.ID;
  o["origin"] = r.Origin;
  putOmit(o, "clauseId", r.ClauseID);
  o["symbolId"] = r.SymbolID;
  putOmit(o, "nodeHash", r.NodeHash);
  putOmit(o, "sha256", r.SHA256);
  putOmit(o, "sourceSha256", r.SourceSHA256);
  putOmit(o, "specSha256", r.SpecSHA256);
  putOmit(o, "ruleSha256", r.RuleSHA256);
  o["span"] = agentloop::ToJson(r.Span);
  return o;
}

json promptRuleJSON(const contractRulesAuditRuleCandidate& r) {
  json o;
  o["id"] = r.ID;
  o["origin"] = r.Origin;
  putOmit(o, "clauseId", r.ClauseID);
  o["symbolId"] = r.SymbolID;
  o["span"] = agentloop::ToJson(r.Span);
  return o;
}

json promptCarrierJSON(const ResolvedProofCarrierComponent& c) {
  json o;
  o["id"] = c.CandidateID;
  o["proofKind"] = c.ProofKind;
  o["runnerId"] = c.RunnerID;
  o["runnerRoot"] = c.RunnerRoot;
  o["command"] = c.Command;
  o["target"] = c.Target;
  o["testCaseId"] = c.TestCaseID;
  o["testName"] = c.TestName;
  o["testSource"] = c.TestSource;
  o["testSpan"] = agentloop::ToJson(c.TestSpan);
  o["reachedSymbolIds"] = c.ReachedSymbolIDs;
  o["evidencePath"] = c.EvidencePath;
  if (c.Focused) o["focused"] = true;
  return o;
}

json proofJSON(const contractRulesAuditProofCandidate& p, bool prompt) {
  json o;
  o["id"] = p.ID;
  o["kind"] = p.Kind;
  putOmit(o, "validationId", p.ValidationID);
  putOmit(o, "evidencePath", p.EvidencePath);
  if (!p.ProbeRequirements.empty())
    o["probeRequirements"] =
        list(p.ProbeRequirements, [](const auto& r) { return agentloop::ToJson(r); });
  if (!p.CarrierCandidates.empty())
    o["carrierCandidates"] =
        prompt ? list(p.CarrierCandidates, promptCarrierJSON)
               : list(p.CarrierCandidates, [](const auto& c) { return agentloop::ToJson(c); });
  return o;
}

json clauseJSON(const contractRulesAuditProjectionClause& c, bool prompt) {
  json o;
  o["clauseId"] = c.ClauseID;
  o["citationQuote"] = c.CitationQuote;
  o["ruleCandidates"] =
      prompt ? list(c.RuleCandidates, promptRuleJSON) : list(c.RuleCandidates, ruleJSON);
  if (c.RuleCandidatesTruncated) o["ruleCandidatesTruncated"] = true;
  o["proofCandidates"] =
      list(c.ProofCandidates, [&](const auto& p) { return proofJSON(p, prompt); });
  return o;
}

std::string kindLabel(const std::string& kind) {
  if (kind == "unit_test") return "unit test";
  if (kind == "integration_test") return "integration test";
  return kind;
}

}  // namespace

nlohmann::ordered_json ToJSON(const contractRulesAuditProjection& p) {
  json o;
  o["schemaVersion"] = p.SchemaVersion;
  o["contractSealSha256"] = p.ContractSealSHA256;
  o["snapshotSha256"] = p.SnapshotSHA256;
  o["clauses"] = list(p.Clauses, [](const auto& c) { return clauseJSON(c, false); });
  o["projectionSha256"] = p.ProjectionSHA256;
  return o;
}

nlohmann::ordered_json ToJSON(const contractRulesAuditPrompt& p) {
  json o;
  o["goal"] = p.Goal;
  o["hypothesis"] = p.Hypothesis;
  o["contract"] = json{{"schemaVersion", p.ContractSchemaVersion},
                       {"runId", p.RunID},
                       {"taskId", p.TaskID},
                       {"sealSha256", p.SealSHA256},
                       {"clauses", list(p.ContractClauses, [](const agentloop::ContractClause& c) {
                          return json{{"id", c.ID}, {"text", c.Text}, {"category", c.Category}};
                        })}};
  o["freshSnapshot"] = json{{"snapshotSha256", p.SnapshotSHA256},
                            {"affectedSymbolCount", p.AffectedSymbolCount},
                            {"ruleBindingCount", p.RuleBindingCount}};
  o["auditProjection"] = json{
      {"schemaVersion", p.ProjectionSchemaVersion},
      {"contractSealSha256", p.ProjectionSealSHA256},
      {"snapshotSha256", p.ProjectionSnapshotSHA256},
      {"clauses", list(p.ProjectionClauses, [](const auto& c) { return clauseJSON(c, true); })},
      {"projectionSha256", p.ProjectionSHA256}};
  if (p.Batch)
    o["batch"] = json{{"index", p.Batch->Index},
                      {"count", p.Batch->Count},
                      {"totalClauses", p.Batch->TotalClauses}};
  if (p.ProofRefinement)
    o["proofRefinement"] = json{{"sourceNodeId", p.ProofRefinement->SourceNodeID},
                                {"guidance", p.ProofRefinement->Guidance}};
  return o;
}

contractRulesAuditProjection normalizeContractRulesAuditProjection(contractRulesAuditProjection p) {
  p.ContractSealSHA256 = trim(p.ContractSealSHA256);
  p.SnapshotSHA256 = trim(p.SnapshotSHA256);
  p.ProjectionSHA256 = trim(p.ProjectionSHA256);
  for (auto& c : p.Clauses) {
    c.ClauseID = trim(c.ClauseID);
    c.CitationQuote = trim(c.CitationQuote);
    for (auto& r : c.RuleCandidates)
      for (auto* f : {&r.ID, &r.Origin, &r.ClauseID, &r.SymbolID, &r.NodeHash, &r.SHA256,
                      &r.SourceSHA256, &r.SpecSHA256, &r.RuleSHA256, &r.Span.Path})
        *f = trim(*f);
    for (auto& pc : c.ProofCandidates) {
      for (auto* f : {&pc.ID, &pc.Kind, &pc.ValidationID, &pc.EvidencePath}) *f = trim(*f);
      pc.ProbeRequirements = agentloop::CanonicalContractProbeRequirements(pc.ProbeRequirements);
      std::sort(pc.CarrierCandidates.begin(), pc.CarrierCandidates.end(),
                [](const auto& a, const auto& b) { return a.CandidateID < b.CandidateID; });
    }
    std::sort(c.RuleCandidates.begin(), c.RuleCandidates.end(),
              [](const auto& a, const auto& b) { return a.ID < b.ID; });
    std::sort(c.ProofCandidates.begin(), c.ProofCandidates.end(),
              [](const auto& a, const auto& b) { return a.ID < b.ID; });
  }
  std::sort(p.Clauses.begin(), p.Clauses.end(),
            [](const auto& a, const auto& b) { return a.ClauseID < b.ClauseID; });
  return p;
}

base::Result<std::string> contractRulesAuditProjection::canonicalPayload() const {
  auto p = normalizeContractRulesAuditProjection(*this);
  p.ProjectionSHA256.clear();
  return base::Marshal(ToJSON(p));
}

std::vector<ResolvedProofCarrierComponent> contractRulesEligibleCarrierCandidates(
    const agentloop::SealedTaskContract& contract, const std::string& clause_id,
    const contractRulesFreshSnapshot& snapshot, const std::string& kind) {
  std::set<std::string> affected;
  for (const auto& a : snapshot.AffectedSymbols) affected.insert(a.ID);
  std::vector<ResolvedProofCarrierComponent> out;
  for (const auto& c : snapshot.ProofCarrierCandidates) {
    if (!agentloop::ValidateProofCarrierCandidate(c) || c.ProofKind != kind || c.Disabled ||
        !c.RequireGreen || c.Command.empty())
      continue;
    if (!contractRulesCandidateSupportsProofKind(kind, contract, c, clause_id)) continue;
    if (std::none_of(c.ReachedSymbolIDs.begin(), c.ReachedSymbolIDs.end(),
                     [&](const std::string& id) { return affected.contains(id); }))
      continue;
    out.push_back(c);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.CandidateID < b.CandidateID; });
  return out;
}

base::Result<contractRulesAuditProjection> newContractRulesAuditProjection(
    const agentloop::SealedTaskContract& contract, const contractRulesFreshSnapshot& snapshot) {
  if (trim(contract.SealSHA256).empty() || trim(snapshot.SnapshotSHA256).empty())
    return base::Fail(
        "Guardian audit projection requires receipt-verified seal and snapshot hashes");
  std::vector<agentloop::RuleBinding> extracted;
  std::map<std::string, std::vector<agentloop::RuleBinding>> sealed;
  for (const auto& r : snapshot.Rules) {
    if (r.Origin == "extracted") extracted.push_back(r);
    if (r.Origin == "sealed_clause") sealed[r.ClauseID].push_back(r);
  }
  auto byID = [](const auto& a, const auto& b) { return a.ID < b.ID; };
  std::sort(extracted.begin(), extracted.end(), byID);
  for (auto& [_, g] : sealed) std::sort(g.begin(), g.end(), byID);
  auto candidate = [](const agentloop::RuleBinding& r) {
    return contractRulesAuditRuleCandidate{.ID = r.ID,
                                           .Origin = r.Origin,
                                           .ClauseID = r.ClauseID,
                                           .SymbolID = r.SymbolID,
                                           .NodeHash = r.NodeHash,
                                           .SHA256 = r.SHA256,
                                           .SourceSHA256 = r.SourceSHA256,
                                           .SpecSHA256 = r.SpecSHA256,
                                           .RuleSHA256 = r.RuleHash,
                                           .Span = r.Span};
  };
  contractRulesAuditProjection p{.SchemaVersion = 2,
                                 .ContractSealSHA256 = trim(contract.SealSHA256),
                                 .SnapshotSHA256 = trim(snapshot.SnapshotSHA256)};
  for (const auto& clause : contract.Clauses) {
    contractRulesAuditProjectionClause pc{.ClauseID = clause.ID, .CitationQuote = clause.Text};
    const auto& own = sealed[clause.ID];
    for (size_t i = 0; i < own.size() && i < 4; ++i) pc.RuleCandidates.push_back(candidate(own[i]));
    for (size_t i = 0; i < extracted.size() && i < 4; ++i)
      pc.RuleCandidates.push_back(candidate(extracted[i]));
    if (pc.RuleCandidates.empty())
      return base::Fail("Guardian audit projection has no fresh rule candidate for sealed clause " +
                        base::Quote(clause.ID));
    pc.RuleCandidatesTruncated = own.size() > 4 || extracted.size() > 4;
    for (const auto& kind : agentloop::MinimumProofKindsForCategory(clause.Category)) {
      contractRulesAuditProofCandidate proof{
          .ID = contractRulesClauseProofID(clause.ID, kind),
          .Kind = kind,
          .ProbeRequirements = agentloop::CanonicalContractProbeRequirements(
              agentloop::ContractProbeRequirementsForClause(clause, kind))};
      for (const auto& b : contract.ValidationBindings)
        if (b.ClauseID == clause.ID && b.ProofKind == kind) {
          proof.ValidationID = b.ValidationID;
          proof.EvidencePath = b.EvidencePath;
          break;
        }
      if (isDynamicKind(kind)) {
        proof.CarrierCandidates =
            contractRulesEligibleCarrierCandidates(contract, clause.ID, snapshot, kind);
        if (proof.CarrierCandidates.empty()) {
          const std::string label = kindLabel(kind);
          return base::Fail("sealed clause " + base::Quote(clause.ID) + " (" +
                            contractRulesClauseSummary(clause.Text) + ") requires " + label +
                            " proof, but no " + label +
                            " in this workspace reaches the code that satisfies it. A suite that "
                            "passes WITHOUT importing and exercising the new code does not prove "
                            "this clause — the project's pre-existing tests do not count. Write a "
                            "test that imports the new module and asserts this behavior, then "
                            "re-run");
        }
      }
      pc.ProofCandidates.push_back(std::move(proof));
    }
    p.Clauses.push_back(std::move(pc));
  }
  p = normalizeContractRulesAuditProjection(std::move(p));
  auto payload = p.canonicalPayload();
  if (!payload) return std::unexpected(payload.error());
  p.ProjectionSHA256 = changedClosureHash(kAuditProjectionDomain, *payload);
  return p;
}

std::vector<contractRulesAuditRuleCandidate> contractRulesAuditPromptRuleCandidates(
    const std::string& clause_id, const std::vector<contractRulesAuditRuleCandidate>& candidates) {
  std::vector<contractRulesAuditRuleCandidate> out;
  for (const auto& c : candidates)
    if (c.Origin == "sealed_clause" && c.ClauseID == clause_id) {
      out.push_back(c);
      break;
    }
  for (const auto& c : candidates)
    if (c.Origin == "extracted") {
      out.push_back(c);
      break;
    }
  if (out.empty() && !candidates.empty()) out.push_back(candidates.front());
  return out;
}

std::vector<contractRulesAuditProjectionClause> contractRulesAuditPromptProjectionFrom(
    const contractRulesAuditProjection& projection) {
  auto p = normalizeContractRulesAuditProjection(projection);
  std::vector<contractRulesAuditProjectionClause> out;
  for (auto c : p.Clauses) {
    const size_t offered = c.RuleCandidates.size();
    c.RuleCandidates = contractRulesAuditPromptRuleCandidates(c.ClauseID, c.RuleCandidates);
    c.RuleCandidatesTruncated = c.RuleCandidatesTruncated || c.RuleCandidates.size() < offered;
    out.push_back(std::move(c));
  }
  return out;
}

contractRulesAuditPrompt newContractRulesAuditPrompt(
    const std::string& goal, const std::string& hypothesis,
    const contractRulesAuditProjection& projection,
    const std::optional<contractRulesProofRefinement>& refinement,
    const agentloop::SealedTaskContract& contract, const contractRulesFreshSnapshot& snapshot) {
  contractRulesAuditPrompt p;
  p.Goal = trim(goal);
  p.Hypothesis = trim(hypothesis);
  p.ContractSchemaVersion = contract.SchemaVersion;
  p.RunID = trim(contract.RunID);
  p.TaskID = trim(contract.TaskID);
  p.SealSHA256 = trim(contract.SealSHA256);
  for (const auto& c : contract.Clauses)
    p.ContractClauses.push_back(
        {.ID = trim(c.ID), .Text = trim(c.Text), .Category = trim(c.Category)});
  std::sort(p.ContractClauses.begin(), p.ContractClauses.end(),
            [](const auto& a, const auto& b) { return a.ID < b.ID; });
  p.SnapshotSHA256 = snapshot.SnapshotSHA256;
  p.AffectedSymbolCount = static_cast<int64_t>(snapshot.AffectedSymbols.size());
  p.RuleBindingCount = static_cast<int64_t>(snapshot.Rules.size());
  const auto normalized = normalizeContractRulesAuditProjection(projection);
  p.ProjectionSchemaVersion = normalized.SchemaVersion;
  p.ProjectionSealSHA256 = normalized.ContractSealSHA256;
  p.ProjectionSnapshotSHA256 = normalized.SnapshotSHA256;
  p.ProjectionSHA256 = normalized.ProjectionSHA256;
  p.ProjectionClauses = contractRulesAuditPromptProjectionFrom(normalized);
  p.ProofRefinement = refinement;
  return p;
}

base::Result<size_t> guardianProofAuditPromptExpectedFullCoverageBytes(
    const contractRulesAuditPrompt& prompt) {
  json obligations = json::array();
  for (const auto& c : prompt.ProjectionClauses) {
    if (trim(c.ClauseID).empty())
      return base::Fail("Guardian proof-audit prompt response has a clause without an ID");
    if (c.RuleCandidates.empty())
      return base::Fail("Guardian proof-audit prompt response clause " + base::Quote(c.ClauseID) +
                        " has no selectable rule candidate");
    if (c.ProofCandidates.empty())
      return base::Fail("Guardian proof-audit prompt response clause " + base::Quote(c.ClauseID) +
                        " has no selectable proof candidate");
    json o;
    o["clauseId"] = c.ClauseID;
    o["selectedRuleIds"] = list(c.RuleCandidates, [](const auto& r) { return r.ID; });
    o["selectedProofIds"] = list(c.ProofCandidates, [](const auto& p) { return p.ID; });
    json selections = json::array();
    for (const auto& p : c.ProofCandidates)
      if (isDynamicKind(p.Kind))
        selections.push_back(json{{"proofKind", p.Kind},
                                  {"candidateIds", list(p.CarrierCandidates, [](const auto& k) {
                                     return k.CandidateID;
                                   })}});
    if (!selections.empty()) o["carrierSelections"] = selections;
    o["citations"] = json::array({json{{"quote", c.CitationQuote}}});
    o["coverage"] = "covered";
    obligations.push_back(std::move(o));
  }
  auto bytes = base::Marshal(json{{"obligations", obligations}});
  if (!bytes)
    return base::Fail(base::Wrap(bytes.error(), "encode Guardian proof-audit expected response"));
  return bytes->size();
}

base::Result<std::pair<size_t, size_t>> guardianProofAuditPromptCapacity(
    const contractRulesAuditPrompt& prompt) {
  contractRulesAuditPrompt measured = prompt;
  if (!measured.Batch)
    measured.Batch =
        contractRulesAuditPromptBatch{kPlaceholderBatch, kPlaceholderBatch, kPlaceholderBatch};
  auto bytes = base::Marshal(ToJSON(measured));
  if (!bytes)
    return base::Fail(base::Wrap(bytes.error(), "encode Guardian proof-audit prompt batch"));
  auto output = guardianProofAuditPromptExpectedFullCoverageBytes(prompt);
  if (!output) return std::unexpected(output.error());
  return std::pair{bytes->size(), *output};
}

base::Error guardianProofAuditPromptCapacityError(const std::string& clause_id, size_t input,
                                                  size_t output) {
  std::vector<std::string> reasons;
  if (input > kGuardianProofAuditInputBytes)
    reasons.push_back("input requires " + std::to_string(input) + " bytes (limit " +
                      std::to_string(kGuardianProofAuditInputBytes) + ")");
  if (output > kGuardianProofAuditOutputBytes)
    reasons.push_back("expected structured output requires " + std::to_string(output) +
                      " bytes (limit " + std::to_string(kGuardianProofAuditOutputBytes) +
                      " under " + std::to_string(kGuardianProofAuditMaxTokens) + " max tokens)");
  if (reasons.empty())
    return base::Error("Guardian proof-audit clause " + base::Quote(clause_id) +
                       " does not fit an unknown bounded prompt capacity");
  return base::Error("Guardian proof-audit clause " + base::Quote(clause_id) +
                     " exceeds bounded capacity: " + base::Join(reasons, "; "));
}

base::Result<std::vector<std::string>> newContractRulesAuditPromptInputs(
    const std::string& goal, const std::string& hypothesis,
    const contractRulesAuditProjection& projection,
    const std::optional<contractRulesProofRefinement>& refinement,
    const agentloop::SealedTaskContract& contract, const contractRulesFreshSnapshot& snapshot) {
  const auto full =
      newContractRulesAuditPrompt(goal, hypothesis, projection, refinement, contract, snapshot);
  if (full.ContractClauses.size() != full.ProjectionClauses.size())
    return base::Fail(
        "Guardian proof-audit prompt contract has " + std::to_string(full.ContractClauses.size()) +
        " clauses but its projection has " + std::to_string(full.ProjectionClauses.size()));
  if (full.ContractClauses.empty())
    return base::Fail("Guardian proof-audit prompt has no sealed clauses");
  contractRulesAuditPrompt empty = full;
  empty.ContractClauses.clear();
  empty.ProjectionClauses.clear();
  empty.Batch.reset();
  std::vector<contractRulesAuditPrompt> batches;
  contractRulesAuditPrompt current = empty;
  for (const auto& pc : full.ProjectionClauses) {
    auto cc = std::find_if(full.ContractClauses.begin(), full.ContractClauses.end(),
                           [&](const auto& c) { return c.ID == pc.ClauseID; });
    if (cc == full.ContractClauses.end())
      return base::Fail("Guardian proof-audit prompt projection clause " +
                        base::Quote(pc.ClauseID) + " has no sealed contract clause");
    contractRulesAuditPrompt enlarged = current;
    enlarged.ContractClauses.push_back(*cc);
    enlarged.ProjectionClauses.push_back(pc);
    auto cap = guardianProofAuditPromptCapacity(enlarged);
    if (!cap) return std::unexpected(cap.error());
    if (enlarged.ProjectionClauses.size() > kGuardianProofAuditBatchClauses ||
        cap->first > kGuardianProofAuditInputBytes ||
        cap->second > kGuardianProofAuditOutputBytes) {
      if (current.ProjectionClauses.empty())
        return base::Fail(
            guardianProofAuditPromptCapacityError(pc.ClauseID, cap->first, cap->second));
      batches.push_back(current);
      current = empty;
      current.ContractClauses.push_back(*cc);
      current.ProjectionClauses.push_back(pc);
      auto alone = guardianProofAuditPromptCapacity(current);
      if (!alone) return std::unexpected(alone.error());
      if (alone->first > kGuardianProofAuditInputBytes ||
          alone->second > kGuardianProofAuditOutputBytes)
        return base::Fail(
            guardianProofAuditPromptCapacityError(pc.ClauseID, alone->first, alone->second));
    } else {
      current = std::move(enlarged);
    }
  }
  batches.push_back(current);
  std::vector<std::string> out;
  const auto n = static_cast<int64_t>(batches.size());
  for (int64_t i = 0; i < n; ++i) {
    auto& b = batches[static_cast<size_t>(i)];
    b.Batch = contractRulesAuditPromptBatch{i + 1, n,
                                            static_cast<int64_t>(full.ProjectionClauses.size())};
    const std::string idx = std::to_string(i + 1);
    if (b.ProjectionClauses.size() > kGuardianProofAuditBatchClauses)
      return base::Fail("Guardian proof-audit prompt batch " + idx + " has " +
                        std::to_string(b.ProjectionClauses.size()) +
                        " sealed clauses, exceeding the deterministic " +
                        std::to_string(kGuardianProofAuditBatchClauses) + "-clause semantic limit");
    auto bytes = base::Marshal(ToJSON(b));
    if (!bytes)
      return base::Fail(
          base::Wrap(bytes.error(), "encode Guardian proof-audit prompt batch " + idx));
    if (bytes->size() > kGuardianProofAuditInputBytes)
      return base::Fail("Guardian proof-audit prompt batch " + idx + " requires " +
                        std::to_string(bytes->size()) + " bytes, exceeding the " +
                        std::to_string(kGuardianProofAuditInputBytes) +
                        "-byte bounded input budget");
    auto output = guardianProofAuditPromptExpectedFullCoverageBytes(b);
    if (!output) return std::unexpected(output.error());
    if (*output > kGuardianProofAuditOutputBytes)
      return base::Fail(
          "Guardian proof-audit prompt batch " + idx + " requires " + std::to_string(*output) +
          " expected structured-output bytes, exceeding the " +
          std::to_string(kGuardianProofAuditOutputBytes) + "-byte bounded output budget");
    out.push_back(std::move(*bytes));
  }
  return out;
}

base::Result<std::string> decodeContractRulesOptionalGap(const nlohmann::json* value) {
  if (!value) return base::Fail("decode optional Guardian proof-audit gap into nil receiver");
  if (value->is_null() || (value->is_boolean() && !value->get<bool>())) return std::string();
  if (value->is_boolean())
    return base::Fail("optional Guardian proof-audit gap may be false or a string, not true");
  if (value->is_string()) return value->get<std::string>();
  return base::Fail(
      "optional Guardian proof-audit gap must be a string or false: json: cannot "
      "unmarshal " +
      std::string(value->type_name()) + " into Go value of type string");
}

}  // namespace tessivane::services
