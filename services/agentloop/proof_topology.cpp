#include "services/agentloop/proof_topology.h"

#include <algorithm>
#include <set>

#include "internal/agentloop/contract_categories.h"
#include "internal/base/strings.h"
#include "services/agentloop/guard.h"
#include "services/agentloop/task_stamps.h"

namespace tessivane::services {

namespace {

constexpr std::string_view kRecommendedLoop = "coding-tasks";

// Retired loop identifiers and the loops that replace them.
constexpr std::pair<std::string_view, std::string_view> kRetiredLoops[] = {
    {"coding-task-ui-testing", "coding-tasks"},
};

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

// Go's %q of a list of texts: [“a” “b”].
std::string quoteList(const std::vector<std::string>& list) {
  std::vector<std::string> parts;
  for (const auto& s : list) parts.push_back(base::Quote(s));
  return "[" + base::Join(parts, " ") + "]";
}

bool judgedOffVerify(const agentloop::Node* node) {
  if (validatorTypeForCompiledNode(node) != "verify") return false;
  auto [scope, mode, decoded] = readCompiledVerifyConfig(node);
  return decoded && mode == "off";
}

std::vector<agentloop::NodePtr> scopedCardsOfType(const agentloop::Graph* graph,
                                                  const std::string& scope,
                                                  const std::string& type) {
  std::vector<agentloop::NodePtr> out;
  if (!graph) return out;
  for (const auto& n : graph->NodesSorted())
    if (n && validatorTypeForCompiledNode(n.get()) == type && !judgedOffVerify(n.get()) &&
        compiledNodeMatchesProofScope(n.get(), scope))
      out.push_back(n);
  return out;
}

bool isWriter(const agentloop::Node& n) {
  return n.CanWrite() || n.Kind == "rollback";
}

// Whether the card lies on a start-to-completion path and, with start cards, gates completion.
base::Status requireOnPathAndUnavoidable(const agentloop::Graph* graph,
                                         const std::vector<std::string>& starts,
                                         const std::vector<std::string>& completions,
                                         const agentloop::NodePtr& card) {
  const std::string type = validatorTypeForCompiledNode(card.get());
  if (!compiledCardIsReachableOnSuccessPath(graph, card->ID))
    return base::Fail("required " + type + " card " + base::Quote(card->ID) +
                      " cannot reach a completion gate");
  if (!starts.empty() && !compiledCardGatesCompletion(graph, starts, completions, card->ID))
    return base::Fail("a start-to-completion success path can bypass required " + type + " card " +
                      base::Quote(card->ID));
  return base::Ok();
}

}  // namespace

std::string validatorTypeForCompiledNode(const agentloop::Node* node) {
  if (!node || !node->Spec.is_object()) return "";
  auto v = node->Spec.find("validator");
  if (v == node->Spec.end() || !v->is_object()) return "";
  auto t = v->find("type");
  if (t == v->end() || !t->is_string()) return "";
  return trim(t->get<std::string>());
}

std::vector<std::string> compiledProofCarrierCardsOfType(const agentloop::Graph* graph,
                                                         const std::string& scope,
                                                         const std::string& type) {
  std::vector<std::string> out;
  for (const auto& n : scopedCardsOfType(graph, scope, type)) out.push_back(n->ID);
  return out;
}

std::vector<std::string> compiledProofCarrierCards(const agentloop::Graph* graph,
                                                   const std::string& scope) {
  auto verify = compiledProofCarrierCardsOfType(graph, scope, "verify");
  if (!verify.empty()) return verify;
  return compiledProofCarrierCardsOfType(graph, scope, "record_dynamic_evidence");
}

base::Result<agentloop::NodePtr> resolveCompiledScopedValidatorCard(const agentloop::Graph* graph,
                                                                    const std::string& scope,
                                                                    const std::string& type) {
  const auto cards = scopedCardsOfType(graph, scope, type);
  if (cards.size() == 1) return cards.front();
  if (cards.empty())
    return base::Fail("required " + type + " card is absent from proof scope " +
                      base::Quote(trim(scope)));
  std::vector<std::string> ids;
  for (const auto& c : cards) ids.push_back(c->ID);
  return base::Fail("required " + type + " card is ambiguous in proof scope " +
                    base::Quote(trim(scope)) + ": " + base::Join(ids, ", "));
}

base::Result<agentloop::NodePtr> resolveCompiledScopedProofCarrier(const agentloop::Graph* graph,
                                                                   const std::string& scope) {
  auto verify = resolveCompiledScopedValidatorCard(graph, scope, "verify");
  if (verify) return verify;
  auto dynamic = resolveCompiledScopedValidatorCard(graph, scope, "record_dynamic_evidence");
  if (dynamic) return dynamic;
  return verify;
}

base::Result<agentloop::NodePtr> resolveVisibleUIEvidenceCard(const agentloop::Graph* graph,
                                                              const std::string& scope,
                                                              const std::string& task_id,
                                                              bool aggregate) {
  const std::string scopeTask = aggregate ? "" : trim(task_id);
  const std::string desc = uiProofScopeDescription(scope, task_id, aggregate);
  if (!graph)
    return base::Fail("visible ui_test evidence for " + desc + " needs the compiled visual graph");
  if (!aggregate && scopeTask.empty())
    return base::Fail("visible ui_test evidence has no exact task scope");
  auto certs = compiledProofCarrierCards(graph, scopeTask);
  for (const auto& c : compiledProofCarrierCards(graph, "")) certs.push_back(c);
  if (certs.empty())
    return base::Fail("visible ui_test evidence for " + desc +
                      " has no matching certification card");
  std::vector<std::string> candidates, reasons;
  bool scoped = false;
  for (const auto& n : graph->NodesSorted()) {
    if (!n || validatorTypeForCompiledNode(n.get()) != "ui_test" ||
        !compiledNodeMatchesProofScope(n.get(), scopeTask))
      continue;
    scoped = true;
    if (n->Kind != "test") {
      reasons.push_back(n->ID + " is " + n->Kind + ", not a test card");
      continue;
    }
    if (!compiledCardIsReachableOnSuccessPath(graph, n->ID)) {
      reasons.push_back(n->ID + " is not on a start-to-Done success path");
      continue;
    }
    const bool certifies = std::any_of(certs.begin(), certs.end(), [&](const std::string& c) {
      return compiledSuccessPathExistsAvoiding(graph, n->ID, c, {});
    });
    if (!certifies) {
      reasons.push_back(n->ID + " reaches no certification card on success");
      continue;
    }
    candidates.push_back(n->ID);
  }
  if (candidates.size() == 1) return graph->Node(candidates.front());
  if (candidates.size() > 1)
    return base::Fail("visible ui_test evidence for " + desc +
                      " is ambiguous; expected exactly one candidate, found " +
                      base::Join(candidates, ", "));
  return base::Fail("visible ui_test evidence for " + desc + " is absent: " +
                    (scoped ? "scoped cards were ineligible: " + base::Join(reasons, "; ")
                            : std::string("no scoped ui_test validator exists")));
}

bool compiledAggregateDynamicEvidencePath(const agentloop::Graph* graph) {
  if (!graph) return false;
  const auto carriers = compiledProofCarrierCards(graph, "");
  if (carriers.empty()) return false;
  for (const auto& n : graph->NodesSorted()) {
    if (!n || validatorTypeForCompiledNode(n.get()) != "seal_task_contract" ||
        !compiledNodeMatchesProofScope(n.get(), ""))
      continue;
    for (const auto& c : carriers)
      if (compiledSuccessPathExistsAvoiding(graph, n->ID, c, {})) return true;
  }
  return false;
}

base::Result<compiledTaskProofPath> validateCompiledTaskProofPath(
    const agentloop::Graph* graph, const std::vector<std::string>& starts,
    const std::vector<std::string>& completions, const std::string& task_id,
    const TaskProofRequirements& requirements) {
  compiledTaskProofPath path;
  auto seal = resolveCompiledScopedValidatorCard(graph, task_id, "seal_task_contract");
  if (!seal) return std::unexpected(seal.error());
  path.seal = *seal;
  auto carrier = resolveCompiledScopedProofCarrier(graph, task_id);
  if (!carrier) return std::unexpected(carrier.error());
  path.carrier = *carrier;
  const bool needsRefresh = std::any_of(requirements.begin(), requirements.end(), [](auto& r) {
    return std::any_of(r.ProofKinds.begin(), r.ProofKinds.end(), [](const std::string& k) {
      return base::TrimSpace(k) == agentloop::kProofKindStaticRule;
    });
  });
  if (needsRefresh) {
    auto refresh = resolveCompiledScopedValidatorCard(graph, task_id, "refresh_contract_rules");
    if (refresh)
      path.refresh = *refresh;
    else if (validatorTypeForCompiledNode(path.carrier.get()) != "verify")
      return std::unexpected(refresh.error());
  }
  for (const auto& card : {path.seal, path.carrier, path.refresh}) {
    if (!card) continue;
    if (auto st = requireOnPathAndUnavoidable(graph, starts, completions, card); !st)
      return std::unexpected(st.error());
  }
  if (path.refresh &&
      (!compiledSuccessPathExistsAvoiding(graph, path.seal->ID, path.refresh->ID, {}) ||
       !compiledSuccessPathExistsAvoiding(graph, path.refresh->ID, path.carrier->ID, {})))
    return base::Fail("required static proof chain must order " + base::Quote(path.seal->ID) +
                      " -> " + base::Quote(path.refresh->ID) + " -> " +
                      base::Quote(path.carrier->ID));
  if (!compiledSuccessPathExistsAvoiding(graph, path.seal->ID, path.carrier->ID, {}))
    return base::Fail("required dynamic-evidence card " + base::Quote(path.carrier->ID) +
                      " is not downstream of contract seal " + base::Quote(path.seal->ID));
  return path;
}

base::Status validateCompiledUIProofAfterWriters(const agentloop::Graph* graph,
                                                 const std::vector<std::string>& starts,
                                                 const std::vector<std::string>& completions,
                                                 const agentloop::NodePtr& seal,
                                                 const agentloop::NodePtr& ui_card,
                                                 const agentloop::NodePtr& carrier) {
  if (!seal || !ui_card || !carrier) return base::Fail("required UI proof topology is incomplete");
  const std::string s = seal->ID, u = ui_card->ID, c = carrier->ID;
  if (!compiledSuccessPathExistsAvoiding(graph, s, u, {}) ||
      !compiledSuccessPathExistsAvoiding(graph, u, c, {}))
    return base::Fail("required ui_test card " + base::Quote(u) + " must execute after seal " +
                      base::Quote(s) + " and before record_dynamic_evidence card " +
                      base::Quote(c));
  if (compiledSuccessPathExistsAvoiding(graph, s, c, {u}))
    return base::Fail("required ui_test card " + base::Quote(u) +
                      " can be bypassed before record_dynamic_evidence card " + base::Quote(c));
  if (!starts.empty() && !compiledCardGatesCompletion(graph, starts, completions, u))
    return base::Fail("a start-to-completion success path can bypass required ui_test card " +
                      base::Quote(u));
  for (const auto& w : graph->NodesSorted()) {
    if (!w || w->ID == u || !isWriter(*w)) continue;
    if (!compiledSuccessPathExistsAvoiding(graph, w->ID, c, {})) continue;
    if (!compiledSuccessPathExistsAvoiding(graph, w->ID, u, {}) ||
        compiledSuccessPathExistsAvoiding(graph, w->ID, c, {u}))
      return base::Fail("required ui_test card " + base::Quote(u) +
                        " must execute after every workspace-mutating node for this candidate; "
                        "writer " +
                        base::Quote(w->ID) + " can reach proof completion without a fresh UI pass");
  }
  return base::Ok();
}

base::Result<std::vector<selectedLoopUIProofRequirement>> selectedLoopUIProofRequirements(
    const std::vector<agentloop::PlannedTask>& tasks) {
  std::vector<selectedLoopUIProofRequirement> out;
  for (const auto& t : tasks) {
    const std::string id = trim(t.ID);
    if (id.empty()) continue;
    auto clauses = plannedTaskUIProofClauses(t);
    if (!clauses)
      return base::Fail(base::WrapAs(clauses.error(),
                                     "task " + base::Quote(id) + ": " + clauses.error().message()));
    if (!clauses->empty()) out.push_back({id, std::move(*clauses)});
  }
  return out;
}

base::Error selectedLoopUIProofTopologyError(const std::string& loop_id, const std::string& task_id,
                                             const std::vector<std::string>& host_clauses,
                                             const base::Error& cause) {
  return base::WrapAs(
      cause, "agentloop: selected loop " + base::Quote(loop_id) +
                 " cannot honor required ui_test proof for task " + base::Quote(task_id) +
                 " (host clauses " + quoteList(host_clauses) +
                 "): exactly one reachable semantic UI evidence card is required before contract "
                 "proof validation (" +
                 cause.message() + "). Select " + base::Quote(kRecommendedLoop) +
                 ", whose UI decision routes to a browser check when the sealed contract asks "
                 "for one, or a loop with that visible ui_test card");
}

base::Error selectedLoopUIAggregateProofTopologyError(const std::string& loop_id,
                                                      const base::Error& cause) {
  return base::WrapAs(
      cause, "agentloop: selected loop " + base::Quote(loop_id) +
                 " cannot honor its aggregate required ui_test proof: exactly one reachable "
                 "aggregate UI evidence card is required before aggregate contract proof "
                 "validation (" +
                 cause.message() + "). Select " + base::Quote(kRecommendedLoop) +
                 ", whose UI decision routes to a browser check when the sealed contract asks "
                 "for one, or a loop with that visible ui_test card");
}

base::Status validateSelectedLoopProofTopology(const std::string& loop_id,
                                               const agentloop::Graph* graph,
                                               const std::vector<agentloop::PlannedTask>& tasks) {
  const std::string L = base::Quote(loop_id);
  const std::string prefix = "agentloop: selected loop " + L;
  if (!graph) return base::Fail(prefix + " did not produce a compiled graph for proof preflight");
  auto host = selectedLoopUIProofRequirements(tasks);
  if (!host)
    return base::Fail(base::WrapAs(host.error(), prefix +
                                                     " has invalid host UI-proof "
                                                     "requirements: " +
                                                     host.error().message()));
  const auto starts = compiledStartCardIDs(graph);
  const auto completions = compiledCompletionGateIDs(graph);
  const bool flow = graph->IsFlow();
  if (!tasks.empty() && completions.empty())
    return base::Fail(prefix + " has no completion gate for its approved tasks");
  auto hostClauses = [&](const std::string& id) -> const std::vector<std::string>* {
    for (const auto& r : *host)
      if (r.taskID == id) return &r.clauses;
    return nullptr;
  };
  bool anyUI = false;
  std::set<std::string> seen;
  for (const auto& t : tasks) {
    const std::string id = trim(t.ID);
    const std::string I = base::Quote(id);
    if (id.empty()) return base::Fail(prefix + " has an approved planned task with no task id");
    if (!seen.insert(id).second)
      return base::Fail(prefix + " has duplicate approved planned task " + I);
    const auto nodes = compiledTaskNodes(graph, id);
    if (nodes.empty())
      return base::Fail(prefix + " omitted approved planned task " + I +
                        ": the task is absent from the compiled graph");
    if (flow) {
      if (!compiledTaskCanReachCompletion(graph, starts, completions, nodes))
        return base::Fail(prefix + " compiled approved planned task " + I +
                          " outside every start-to-completion path");
      if (!compiledTaskGatesCompletion(graph, starts, completions, nodes))
        return base::Fail(prefix +
                          " has a start-to-completion path that bypasses approved "
                          "planned task " +
                          I);
    }
    const auto* clauses = hostClauses(id);
    if (clauses) anyUI = true;
    if (contractRulesStrings(nlohmann::json(t.TaskContract)).empty()) continue;
    auto planned = plannedTaskProofRequirements(t);
    if (!planned)
      return base::Fail(base::WrapAs(planned.error(), prefix +
                                                          " has invalid task.proof_requirements "
                                                          "for task " +
                                                          I + ": " + planned.error().message()));
    auto compiled = compiledTaskProofRequirements(graph, id);
    if (!compiled)
      return base::Fail(
          base::WrapAs(compiled.error(), prefix +
                                             " has invalid compiled task.proof_requirements for "
                                             "task " +
                                             I + ": " + compiled.error().message()));
    if (!sameTaskProofRequirements(*planned, *compiled))
      return base::Fail(prefix + " compiled divergent task.proof_requirements for task " + I);
    if (!flow) {
      if (clauses)
        return base::Fail(selectedLoopUIProofTopologyError(
            loop_id, id, *clauses,
            base::Error("compiler-owned graph loops do not provide the required rules-first "
                        "proof path")));
      continue;
    }
    auto path = validateCompiledTaskProofPath(graph, starts, completions, id, *planned);
    if (!path)
      return base::Fail(
          base::WrapAs(path.error(), prefix +
                                         " cannot carry required proof obligations "
                                         "for task " +
                                         I + " to its completion gate: " + path.error().message()));
    if (!clauses) continue;
    auto wrapUI = [&](const base::Error& cause) {
      return base::Fail(selectedLoopUIProofTopologyError(loop_id, id, *clauses, cause));
    };
    auto compiledUI = compiledTaskUIProofClauses(graph, id);
    if (!compiledUI) return wrapUI(compiledUI.error());
    if (*compiledUI != *clauses)
      return wrapUI(base::Error("compiled task UI requirements " + quoteList(*compiledUI) +
                                " do not match approved host requirements " + quoteList(*clauses)));
    auto ui = resolveVisibleUIEvidenceCard(graph, "task-" + id, id, false);
    if (!ui) return wrapUI(ui.error());
    if (auto st = validateCompiledUIProofAfterWriters(graph, starts, completions, path->seal, *ui,
                                                      path->carrier);
        !st)
      return wrapUI(st.error());
  }
  if (anyUI && compiledAggregateDynamicEvidencePath(graph)) {
    auto wrap = [&](const base::Error& cause) {
      return base::Fail(selectedLoopUIAggregateProofTopologyError(loop_id, cause));
    };
    auto ui = resolveVisibleUIEvidenceCard(graph, "aggregate", "", true);
    if (!ui) return wrap(ui.error());
    auto seal = resolveCompiledScopedValidatorCard(graph, "", "seal_task_contract");
    if (!seal) return wrap(seal.error());
    auto carrier = resolveCompiledScopedProofCarrier(graph, "");
    if (!carrier) return wrap(carrier.error());
    if (auto st =
            validateCompiledUIProofAfterWriters(graph, starts, completions, *seal, *ui, *carrier);
        !st)
      return wrap(st.error());
  }
  return base::Ok();
}

std::pair<std::string, std::string> resolveSelectedLoopID(const std::string& loop_id) {
  const std::string t = trim(loop_id);
  for (const auto& [retired, replacement] : kRetiredLoops)
    if (t == retired)
      return {std::string(replacement), "loop " + base::Quote(loop_id) + " was retired; using " +
                                            base::Quote(replacement) +
                                            ", which decides UI testing from the sealed contract"};
  return {loop_id, ""};
}

}  // namespace tessivane::services
