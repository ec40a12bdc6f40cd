#include "services/agentloop/architect_verify.h"

#include <algorithm>
#include <map>

#include "internal/agentloop/contract_categories.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/llm/llm.h"
#include "services/agentloop/task_stamps.h"

namespace tessivane::services {

std::vector<agentloop::ContractProbeRequirement> lockedTaskContractProbeRequirements(
    const agentloop::ValidateContext* vc) {
  if (!vc || !vc->Node) return {};
  const auto clauses = contractRulesStrings(vc->Node->Out("task.contract"));
  std::map<std::string, agentloop::ContractProbeRequirement> kept;
  for (size_t i = 0; i < clauses.size(); ++i) {
    const std::string category = agentloop::ClassifyContractClauseCategory(clauses[i]);
    const agentloop::ContractClause clause{.ID = "task/" + category + "-" + std::to_string(i + 1),
                                           .Text = clauses[i],
                                           .Category = category};
    for (const auto& kind : agentloop::MinimumProofKindsForCategory(category))
      for (auto& r : agentloop::ContractProbeRequirementsForClause(clause, kind)) kept[r.ID] = r;
  }
  for (std::string_view d : {"empty-or-missing", "invalid-character", "repeated-delimiter",
                             "duplicate-marker", "numeric-or-length-boundary"}) {
    const std::string unbound = "grammar-" + std::string(d);
    const bool bound = std::any_of(kept.begin(), kept.end(), [&](const auto& e) {
      return e.first.starts_with("grammar-") && e.first.ends_with("-" + std::string(d)) &&
             e.first != unbound;
    });
    if (bound) kept.erase(unbound);
  }
  std::vector<agentloop::ContractProbeRequirement> out;
  for (auto& [_, r] : kept) out.push_back(r);  // the map keeps byte order
  return out;
}

namespace {

std::string requiredCaseLines(const std::vector<agentloop::ContractProbeRequirement>& reqs) {
  std::string out;
  for (const auto& r : reqs) out += "\n- " + r.ID + ": " + r.Description;
  return out;
}

}  // namespace

std::string candidateSection(const std::vector<agentloop::ContractProbeRequirement>& reqs,
                             const std::vector<probeCandidate>& candidates) {
  if (candidates.empty()) return "";
  return "\n\nCANDIDATE CASES (host-enumerated; map each requirement to one id):\n" +
         renderProbeCandidates(candidates) + candidateSaliencyHints(reqs, candidates);
}

std::string supervisorProbeRequirementsPrompt(
    const std::vector<agentloop::ContractProbeRequirement>& reqs,
    const std::vector<probeCandidate>& candidates) {
  if (reqs.empty()) return "";
  std::string out =
      " The locked task contract generated host-derived contract probe requirements. To "
      "approve, return exactly one probeWitnesses entry for every verifier-generated "
      "requirement. Map each requirement to one host-enumerated case of the candidate list as "
      "{\"requirementId\":\"...\",\"candidateId\":\"cN\"}, picking the case whose body visibly "
      "exercises the requirement. Never copy or escape source text: cite an id. Grammar and "
      "ownership requirements each need their own distinct case; two of them are never mapped "
      "to one candidate. API-signature and concurrency facets of one consumer or race test may "
      "share a candidate when that case exercises each. Never invent a case; leave a "
      "requirement unmapped when no candidate exercises it (verification stays incomplete and "
      "Coding adds the proof). An exact span {\"requirementId\":\"...\",\"evidencePath\":\"...\","
      "\"startLine\":N,\"endLine\":N} may be cited instead, but a candidate id is safer.";
  auto any = [&](std::string_view prefix) {
    return std::any_of(reqs.begin(), reqs.end(),
                       [&](const auto& r) { return r.ID.starts_with(prefix); });
  };
  if (any("grammar-"))
    out +=
        "\n\nGrammar requirements need distinct positive and negative boundary cases before "
        "semantic normalization. A component ignored for precedence or output must still be "
        "parsed and validated when its grammar constrains it. A component-bound requirement (its "
        "identifier names the component, for example grammar-build-metadata-...) is satisfied "
        "only by a case that visibly exercises that exact component. One broad table or "
        "assertion must not be relabelled as several boundary cases.";
  if (any("ownership-"))
    out +=
        "\n\nThe ownership, aliasing, immutability or non-mutation clause requires distinct "
        "end-to-end executable mutation probes: each cited case has its own input setup, "
        "operation call, mutation through the returned nested value and assertion that the "
        "source inputs remain unchanged. For a multi-input operation, first-only, second-only "
        "and overlapping or merged paths are three separate cases. Directly assigning a nested "
        "mutable input is invalid unless it is cloned; shallow snapshots and reference or "
        "address comparisons are not proof; one case is not split into disconnected fragments. "
        "Ownership requirements map to a whole test-function candidate, never a single table "
        "row.";
  out += "\n\nREQUIRED CASES:" + requiredCaseLines(reqs);
  out += candidateSection(reqs, candidates);
  return out;
}

agentloop::ValidationResult incompleteSupervisorProbeResult(
    std::string_view reason, const std::vector<agentloop::ContractProbeRequirement>& reqs) {
  std::vector<std::string> ids;
  for (const auto& r : reqs) ids.push_back(r.ID);
  std::string text =
      "architect verification has an incomplete source-grounded probe witness certificate: " +
      std::string(base::TrimSpace(reason)) + "; required verifier cases: " + base::Join(ids, ", ") +
      ". Every required case needs its own executable test in a supplied test/probe source. A "
      "seeded read-only grader test that already exercises the case is the preferred witness and "
      "is not to be edited. Coding adds a case (a new task-owned test file is fine) only when no "
      "supplied source exercises it, never duplicates a grader case and never re-emits "
      "implementation code.";
  std::string missing;
  for (const auto& r : reqs)
    if (reason.find(r.ID) != std::string_view::npos)
      missing += "\n- " + r.ID + " \u2014 " + r.Description;
  if (!missing.empty())
    text +=
        "\n\nNo supplied test/probe source proves these yet; Coding must ADD one NEW, DISTINCT "
        "executable case for each (existing sources, seeded grader tests included, are cited, "
        "never duplicated):" +
        missing;
  return supervisorResult(false, text);
}

std::pair<std::vector<supervisorProbeWitness>, bool> parseBareProbeWitnessList(
    std::string_view reply) {
  std::vector<supervisorProbeWitness> list;
  auto st = llm::ExtractJSON(reply, [&](const nlohmann::json& j) -> base::Status {
    auto w = supervisorProbeWitnessesFromJSON(j);
    if (!w) return std::unexpected(w.error());
    if (!j.is_array()) return base::Fail("not a witness list");
    list = std::move(*w);
    return base::Ok();
  });
  auto allNamed = [](const std::vector<supervisorProbeWitness>& ws) {
    return std::all_of(ws.begin(), ws.end(), [](const supervisorProbeWitness& w) {
      return !base::TrimSpace(w.requirementId).empty();
    });
  };
  if (st && !list.empty()) return {list, allNamed(list)};
  std::string text(base::TrimSpace(llm::SplitThinking(reply).second));
  for (std::string_view fence : {"```json", "```"})
    if (std::string_view(text).starts_with(fence)) text = text.substr(fence.size());
  if (std::string_view(text).ends_with("```")) text.resize(text.size() - 3);
  text = std::string(base::TrimSpace(text));
  if (!text.starts_with("{")) return {{}, false};
  std::vector<std::string> rows;
  for (auto line : base::Split(text, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (t.empty()) continue;
    if (t.ends_with(",")) t.remove_suffix(1);
    if (!t.starts_with("{") || !t.ends_with("}")) return {{}, false};
    rows.emplace_back(t);
  }
  auto doc =
      nlohmann::json::parse(llm::RepairJSON("[" + base::Join(rows, ",") + "]"), nullptr, false);
  if (doc.is_discarded()) return {{}, false};
  auto ws = supervisorProbeWitnessesFromJSON(doc);
  if (!ws || ws->empty() || !allNamed(*ws)) return {{}, false};
  return {*ws, true};
}

base::Result<supervisorVerdict> repairSupervisorProbeCertificate(
    const base::Context& ctx, const agentloop::ValidateContext& vc, const supervisorVerdict& v,
    std::string_view reason, const std::vector<agentloop::ContractProbeRequirement>& reqs,
    const std::vector<supervisorTestSource>& sources, const std::vector<probeCandidate>& candidates,
    const std::string& model) {
  const std::string system =
      "You are a strict evidence-location formatter for the current visible Architect "
      "verification card. Do not re-review or change the verdict. Do not write code, invent a "
      "requirement, or copy source text. Map only the already-required probe cases to "
      "host-numbered lines in the supplied test/probe sources \u2014 a seeded read-only grader "
      "file is a valid, preferred witness when it already exercises the case.";
  auto verdict_json = base::Marshal(ToJSON(v));
  std::string user =
      "The host accepted the preceding review conclusion but rejected only its probeWitnesses "
      "materialization. Do not re-review or change the verdict.\nRejection reason: " +
      std::string(base::TrimSpace(reason)) +
      "\n\nReturn exactly one JSON object with block=false and exactly one probeWitnesses entry "
      "per requirement, preferring {\"requirementId\":\"...\",\"candidateId\":\"cN\"} and "
      "otherwise an exact span {\"requirementId\":\"...\",\"evidencePath\":\"...\","
      "\"startLine\":N,\"endLine\":N}. Two grammar or ownership requirements never share a "
      "candidate (API-signature and concurrency facets may). Never invent a candidate, never "
      "return quote fields, and never omit a requirement.\n\nREQUIRED CASES:" +
      requiredCaseLines(reqs) +
      "\n\nPRECEDING VERDICT (conclusion is immutable; use only to understand the rejected "
      "mapping):\n" +
      (verdict_json ? *verdict_json : std::string("{}")) +
      "\n\nLINE-ADDRESSED TEST / PROBE SOURCE (seeded read-only files are valid witness "
      "evidence):\n" +
      renderLineAddressedTaskTestSources(sources, 32000) + candidateSection(reqs, candidates);
  ASSIGN_OR_RETURN(
      auto resp,
      callSupervisorModel(ctx, vc, system, user, model,
                          {{"certificate_repair", "architect_supervisor_probe_witnesses"}}));
  auto parsed = parseSupervisorVerdict(resp.Text);
  if (!parsed) {
    auto [list, ok] = parseBareProbeWitnessList(resp.Text);
    if (ok) return supervisorVerdict{.probeWitnesses = list};
    return std::unexpected(base::Wrap(
        parsed.error(), "architect probe-certificate repair returned invalid structured data"));
  }
  if (parsed->probeWitnesses.empty()) {
    auto [list, ok] = parseBareProbeWitnessList(resp.Text);
    if (ok) return supervisorVerdict{.probeWitnesses = list};
  }
  return supervisorVerdict{.probeWitnesses = parsed->probeWitnesses};
}

base::Result<agentloop::ValidationResult> supervisorPassResultWithProbeRepair(
    const base::Context& ctx, const agentloop::ValidateContext& vc, const supervisorVerdict& v,
    const std::vector<agentloop::ContractProbeRequirement>& reqs, std::string_view joined,
    const std::vector<supervisorTestSource>& sources, const std::vector<probeCandidate>& candidates,
    std::string_view pass_text) {
  if (reqs.empty()) return supervisorResult(true, pass_text);
  auto ground = [&](const std::vector<supervisorProbeWitness>& ws) {
    return groundedSupervisorProbeWitnesses(resolveCandidateWitnesses(ws, candidates), reqs, joined,
                                            sources);
  };
  auto [ok, reason] = ground(v.probeWitnesses);
  if (ok) return supervisorResult(true, pass_text);
  if (!vc.LLM || sources.empty()) return incompleteSupervisorProbeResult(reason, reqs);
  ASSIGN_OR_RETURN(auto first, repairSupervisorProbeCertificate(ctx, vc, v, reason, reqs, sources,
                                                                candidates, vc.LLMModel));
  auto [ok1, reason1] = ground(first.probeWitnesses);
  if (ok1)
    return supervisorResult(
        true,
        std::string(pass_text) + " (one bounded Architect probe-certificate repair was recorded)");
  auto second = repairSupervisorProbeCertificate(ctx, vc, v, reason1, reqs, sources, candidates,
                                                 std::string(kVerifierLevel2Model));
  if (second && ground(second->probeWitnesses).first)
    return supervisorResult(true, std::string(pass_text) +
                                      " (one bounded Architect probe-certificate repair and one "
                                      "stronger-lane repair were recorded)");
  return incompleteSupervisorProbeResult(
      reason + "; bounded probe-certificate repair also failed: " + reason1, reqs);
}

}  // namespace tessivane::services
