#include "services/agentloop/ui_proof.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>

#include "internal/agentloop/contract_categories.h"
#include "internal/base/strings.h"
#include "services/agentloop/task_stamps.h"

namespace tessivane::services {

namespace {

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

std::string joinNul(const std::vector<std::string>& parts) {
  return base::Join(parts, std::string(1, '\0'));
}

base::Error tampered(std::string detail) {
  return agentloop::NewProofMapValidationError(agentloop::kProofMapTampered, std::move(detail));
}

// The trimmed task identifier a node is stamped with, when it is a text.
std::optional<std::string> stampedTaskID(const agentloop::Node& n) {
  if (!n.Outputs.is_object()) return std::nullopt;
  auto it = n.Outputs.find("task.id");
  if (it == n.Outputs.end() || !it->is_string()) return std::nullopt;
  return trim(it->get<std::string>());
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

base::Result<TaskProofRequirements> canonicalTaskProofRequirementsFromStamp(
    const std::string& task_id, const std::vector<std::string>& contract,
    const std::vector<std::string>& static_contract, const nlohmann::json& stamped,
    bool stamped_present) {
  const std::string id = trim(task_id);
  const auto clauses = contractRulesStrings(nlohmann::json(contract));
  const auto statics = contractRulesStrings(nlohmann::json(static_contract));
  if (auto st = contractRulesValidateStaticTaskContract(id, clauses, statics); !st)
    return std::unexpected(st.error());
  auto derived = agentloop::DeriveTaskProofRequirementsWithStaticClauses(clauses, statics);
  if (!stamped_present) return derived;
  auto decoded = contractRulesTaskProofRequirements(stamped);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "decode task.proof_requirements"));
  if (!sameTaskProofRequirements(*decoded, derived))
    return base::Fail(tampered("task.proof_requirements for task " + base::Quote(id) +
                               " diverge from the host-derived task.contract policy"));
  return derived;
}

bool sameTaskProofRequirements(const TaskProofRequirements& a, const TaskProofRequirements& b) {
  const auto ca = agentloop::CanonicalTaskProofRequirements(a);
  const auto cb = agentloop::CanonicalTaskProofRequirements(b);
  if (ca.size() != cb.size()) return false;
  for (size_t i = 0; i < ca.size(); ++i)
    if (ca[i].Clause != cb[i].Clause || ca[i].Category != cb[i].Category ||
        joinNul(ca[i].ProofKinds) != joinNul(cb[i].ProofKinds))
      return false;
  return true;
}

base::Result<TaskProofRequirements> plannedTaskProofRequirements(const agentloop::PlannedTask& t) {
  return canonicalTaskProofRequirementsFromStamp(t.ID, t.TaskContract, t.StaticTaskContract,
                                                 t.ProofRequirements,
                                                 !t.ProofRequirements.is_null());
}

base::Result<TaskProofRequirements> compiledTaskProofRequirements(const agentloop::Graph* graph,
                                                                  const std::string& task_id) {
  if (!graph)
    return base::Fail("task " + base::Quote(task_id) +
                      " proof requirements need the compiled visual graph");
  const std::string id = trim(task_id);
  struct stamp {
    std::vector<std::string> contract, statics;
    bool present = false;
    TaskProofRequirements requirements;
  };
  std::optional<stamp> first;
  std::optional<base::Error> failure;
  for (const auto& n : graph->NodesSorted()) {
    if (failure) break;
    if (!n) continue;
    auto nid = stampedTaskID(*n);
    if (!nid || *nid != id) continue;
    stamp s;
    s.contract = contractRulesStrings(n->Out("task.contract"));
    if (s.contract.empty()) {
      failure =
          base::Error("task " + base::Quote(id) + " is stamped without an immutable task.contract");
      break;
    }
    s.statics = contractRulesStrings(n->Out("task.static_contract"));
    // The compiler writes null for a plan that carried no requirements.
    s.present = !n->Out("task.proof_requirements").is_null();
    auto reqs = canonicalTaskProofRequirementsFromStamp(
        id, s.contract, s.statics, n->Out("task.proof_requirements"), s.present);
    if (!reqs) {
      failure = reqs.error();
      break;
    }
    s.requirements = std::move(*reqs);
    if (!first) {
      first = std::move(s);
      continue;
    }
    if (first->present != s.present || first->contract != s.contract ||
        first->statics != s.statics ||
        !sameTaskProofRequirements(first->requirements, s.requirements))
      failure = tampered("task " + base::Quote(id) +
                         " has divergent immutable task proof stamps in the compiled visual graph");
  }
  if (failure) return std::unexpected(*failure);
  if (first) return first->requirements;
  return base::Fail("task " + base::Quote(id) +
                    " has no immutable proof stamp in the compiled visual graph");
}

std::vector<std::string> uiProofClauses(const TaskProofRequirements& requirements) {
  std::vector<std::string> out;
  for (const auto& r : requirements) {
    const bool ui = std::any_of(r.ProofKinds.begin(), r.ProofKinds.end(), [](const auto& k) {
      return base::TrimSpace(k) == agentloop::kProofKindUITest;
    });
    if (ui) out.push_back(trim(r.Clause));
  }
  return uniqueBrowserProofClauses(out);
}

base::Result<std::vector<std::string>> plannedTaskUIProofClauses(const agentloop::PlannedTask& t) {
  auto reqs = plannedTaskProofRequirements(t);
  if (!reqs) return std::unexpected(reqs.error());
  return uiProofClauses(*reqs);
}

base::Result<std::vector<std::string>> compiledTaskUIProofClauses(const agentloop::Graph* graph,
                                                                  const std::string& task_id) {
  auto reqs = compiledTaskProofRequirements(graph, task_id);
  if (!reqs) return std::unexpected(reqs.error());
  return uiProofClauses(*reqs);
}

base::Result<std::vector<std::string>> compiledGraphUIProofClauses(const agentloop::Graph* graph) {
  std::vector<std::string> all;
  for (const auto& id : compiledTaskIDs(graph)) {
    auto clauses = compiledTaskUIProofClauses(graph, id);
    if (!clauses) return std::unexpected(clauses.error());
    all.insert(all.end(), clauses->begin(), clauses->end());
  }
  return uniqueBrowserProofClauses(all);
}

std::vector<std::string> uniqueBrowserProofClauses(const std::vector<std::string>& clauses) {
  std::vector<std::string> out;
  for (const auto& c : clauses) {
    std::string t = trim(c);
    if (!t.empty() && !contains(out, t)) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> compiledTaskIDs(const agentloop::Graph* graph) {
  std::set<std::string> ids;
  if (!graph) return {};
  for (const auto& n : graph->NodesSorted())
    if (n)
      if (auto id = stampedTaskID(*n); id && !id->empty()) ids.insert(*id);
  return {ids.begin(), ids.end()};
}

std::vector<agentloop::NodePtr> compiledTaskNodes(const agentloop::Graph* graph,
                                                  const std::string& task_id) {
  std::vector<agentloop::NodePtr> out;
  if (!graph || base::TrimSpace(task_id).empty()) return out;
  for (const auto& n : graph->NodesSorted())
    if (n && compiledNodeMatchesProofScope(n.get(), task_id)) out.push_back(n);
  return out;
}

bool compiledNodeMatchesProofScope(const agentloop::Node* node, const std::string& scope) {
  const std::string s = trim(scope);
  if (s.empty()) {
    if (!node || !node->Outputs.is_object()) return true;
    return !node->Outputs.contains("task.id");
  }
  if (!node) return false;
  auto id = stampedTaskID(*node);
  return id && *id == s;
}

std::string uiProofScopeDescription(const std::string& scope, const std::string& task_id,
                                    bool aggregate) {
  (void)scope;
  if (aggregate) return "aggregate scope";
  return "task " + base::Quote(trim(task_id));
}

std::vector<std::string> compiledStartCardIDs(const agentloop::Graph* graph) {
  std::vector<std::string> out;
  if (!graph) return out;
  for (const auto& n : graph->NodesSorted())
    if (n && n->Kind == agentloop::KindStart) out.push_back(n->ID);
  return out;
}

std::vector<std::string> compiledCompletionGateIDs(const agentloop::Graph* graph) {
  std::vector<std::string> out;
  if (!graph) return out;
  for (const auto& n : graph->NodesSorted())
    if (n && n->Kind == agentloop::KindEnd) out.push_back(n->ID);
  if (out.empty() && graph->Node("__finalize.gate")) out.push_back("__finalize.gate");
  return out;
}

bool edgeSkipsUIByContract(const agentloop::Graph* graph, const agentloop::Edge& edge) {
  if (!graph) return false;
  auto from = graph->Node(edge.From);
  if (!from || from->Kind != "decision" || !from->Spec.is_object()) return false;
  std::string when;
  bool found = false;
  for (auto it = from->Spec.begin(); it != from->Spec.end(); ++it) {
    if (base::ToLower(it.key()) != "when") continue;
    if (!it->is_string()) return false;
    when = trim(it->get<std::string>());
    found = true;
  }
  if (!found) return false;
  const bool negated = when.starts_with("!");
  if (negated) when = when.substr(1);
  if (when != "contract.ui_required") return false;
  const std::string_view skip = negated ? "decision == match" : "decision == default";
  return edge.Condition.find(skip) != std::string::npos;
}

namespace {

bool successEdge(const agentloop::Graph* graph, const agentloop::Edge& e,
                 const std::set<std::string>& avoid) {
  if (e.Type == agentloop::EdgeOnFailure) return false;
  if (e.FromPort == "failure" || e.FromPort == "fail") return false;
  if (avoid.contains(e.To)) return false;
  return !edgeSkipsUIByContract(graph, e);
}

}  // namespace

bool compiledSuccessPathExistsAvoiding(const agentloop::Graph* graph, const std::string& from,
                                       const std::string& to, const std::set<std::string>& avoid) {
  if (!graph || from.empty() || to.empty() || avoid.contains(from) || avoid.contains(to))
    return false;
  if (from == to) return true;
  std::map<std::string, std::vector<std::string>> next;
  for (const auto& e : graph->EdgesCopy())
    if (successEdge(graph, e, avoid)) next[e.From].push_back(e.To);
  std::set<std::string> seen{from};
  std::deque<std::string> queue{from};
  while (!queue.empty()) {
    const std::string cur = queue.front();
    queue.pop_front();
    for (const auto& n : next[cur]) {
      if (n == to) return true;
      if (seen.insert(n).second) queue.push_back(n);
    }
  }
  return false;
}

bool compiledSuccessPathExistsWithoutNode(const agentloop::Graph* graph, const std::string& from,
                                          const std::string& to, const std::string& avoid) {
  const std::string a = trim(avoid);
  if (a.empty()) return compiledSuccessPathExistsAvoiding(graph, from, to, {});
  return compiledSuccessPathExistsAvoiding(graph, from, to, {a});
}

bool compiledTaskCanReachCompletion(const agentloop::Graph* graph,
                                    const std::vector<std::string>& starts,
                                    const std::vector<std::string>& completions,
                                    const std::vector<agentloop::NodePtr>& task_nodes) {
  for (const auto& n : task_nodes) {
    if (!n) continue;
    for (const auto& c : completions) {
      if (!compiledSuccessPathExistsAvoiding(graph, n->ID, c, {})) continue;
      if (starts.empty()) return true;
      for (const auto& s : starts)
        if (compiledSuccessPathExistsAvoiding(graph, s, n->ID, {})) return true;
    }
  }
  return false;
}

namespace {

bool gatesCompletion(const agentloop::Graph* graph, const std::vector<std::string>& starts,
                     const std::vector<std::string>& completions,
                     const std::set<std::string>& cards) {
  if (cards.empty()) return false;
  bool connected = false;
  for (const auto& s : starts)
    for (const auto& c : completions) {
      if (!compiledSuccessPathExistsAvoiding(graph, s, c, {})) continue;
      connected = true;
      if (compiledSuccessPathExistsAvoiding(graph, s, c, cards)) return false;
    }
  return connected;
}

}  // namespace

bool compiledTaskGatesCompletion(const agentloop::Graph* graph,
                                 const std::vector<std::string>& starts,
                                 const std::vector<std::string>& completions,
                                 const std::vector<agentloop::NodePtr>& task_nodes) {
  std::set<std::string> ids;
  for (const auto& n : task_nodes)
    if (n) ids.insert(n->ID);
  return gatesCompletion(graph, starts, completions, ids);
}

bool compiledCardGatesCompletion(const agentloop::Graph* graph,
                                 const std::vector<std::string>& starts,
                                 const std::vector<std::string>& completions,
                                 const std::string& card_id) {
  if (!graph || starts.empty() || completions.empty() || base::TrimSpace(card_id).empty())
    return false;
  return gatesCompletion(graph, starts, completions, {card_id});
}

bool compiledCardIsReachableOnSuccessPath(const agentloop::Graph* graph,
                                          const std::string& card_id) {
  const auto completions = compiledCompletionGateIDs(graph);
  if (!graph || completions.empty()) return false;
  const auto starts = compiledStartCardIDs(graph);
  bool reachesEnd = false;
  for (const auto& c : completions)
    if (compiledSuccessPathExistsAvoiding(graph, card_id, c, {})) reachesEnd = true;
  if (!reachesEnd) return false;
  if (starts.empty()) return true;
  for (const auto& s : starts)
    if (compiledSuccessPathExistsAvoiding(graph, s, card_id, {})) return true;
  return false;
}

}  // namespace tessivane::services
