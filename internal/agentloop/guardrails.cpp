#include "internal/agentloop/guardrails.h"

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

const char* kNotExecutable[] = {"mux",  "task",    "test",       "gate",
                                "rule", "barrier", "checkpoint", "human_gate"};

}  // namespace

nlohmann::json validationSpec(const std::string& type, const nlohmann::json& params) {
  nlohmann::json v = {{"type", type}};
  if (!base::IsEmptyJsonValue(params)) v["params"] = params;
  return {{"validator", std::move(v)}};
}

bool hasEdge(const Graph& g, const std::string& from, const std::string& to,
             std::string_view type) {
  for (const auto& e : g.EdgesCopy())
    if (e.From == from && e.Type == type && (to.empty() || e.To == to)) return true;
  return false;
}

std::string ensureGate(Graph& g, const NodePtr& task, base::Status* err) {
  for (const auto& c : g.Children(task->ID))
    if (c->Kind == KindGate) return c->ID;
  std::string id = task->ID + ".gate";
  if (g.Node(id)) return id;
  Node gate;
  gate.ID = id;
  gate.Kind = std::string(KindGate);
  gate.ParentID = task->ID;
  gate.Title = task->Title + " gate";
  if (auto r = g.AddNode(std::move(gate)); !r) *err = base::Fail(r.error());
  return id;
}

base::Status wireLooseValidators(Graph& g, const std::string& task_id, const std::string& gate) {
  for (const auto& c : g.Children(task_id)) {
    if (c->Kind != "test" && c->Kind != "rule") continue;
    if (hasEdge(g, c->ID, "", EdgeValidates)) continue;
    TRY_STATUS(g.AddEdge(c->ID, gate, std::string(EdgeValidates)));
  }
  return base::Ok();
}

std::vector<std::string> executableChildren(const Graph& g, const std::string& task_id) {
  std::vector<std::string> out;
  for (const auto& c : g.Children(task_id)) {
    bool skip = false;
    for (const char* k : kNotExecutable)
      if (c->Kind == k) skip = true;
    if (!skip) out.push_back(c->ID);
  }
  return out;
}

std::pair<std::string, nlohmann::json> unitTestValidatorSpec(const GuardrailConfig& cfg) {
  nlohmann::json args = nlohmann::json::array();
  for (size_t i = 1; i < cfg.TestCommand.size(); ++i) args.push_back(cfg.TestCommand[i]);
  nlohmann::json params = {
      {"args", args},
      {"cmd", cfg.TestCommand.empty() ? std::string() : cfg.TestCommand[0]},
      {"label", "unit_tests"},
      {"pass_exit", 0},
      {"timeout_s", cfg.TestTimeoutS < 1 ? 600 : cfg.TestTimeoutS},
  };
  return {"command", params};
}

base::Status ensureGuardValidator(Graph& g, const std::string& task_id, const std::string& gate,
                                  const std::vector<std::string>& children, const std::string& id,
                                  const std::string& kind, const std::string& title,
                                  const std::string& type, const nlohmann::json& params) {
  if (g.Node(id)) return base::Ok();
  if (auto st = base::Marshal(params); !st) return base::Fail(st.error());
  Node guard;
  guard.ID = id;
  guard.Kind = kind;
  guard.ParentID = task_id;
  guard.Title = title;
  guard.Spec = validationSpec(type, params);
  if (auto r = g.AddNode(std::move(guard)); !r) return base::Fail(r.error());
  for (const auto& c : children) TRY_STATUS(g.AddEdge(c, id, std::string(EdgeDependency)));
  return g.AddEdge(id, gate, std::string(EdgeValidates));
}

base::Status ensureCheckpoint(Graph& g, const NodePtr& task, const std::string& gate) {
  for (const auto& c : g.Children(task->ID))
    if (c->Kind == KindCheckpoint) return base::Ok();
  std::string id = task->ID + ".checkpoint";
  if (g.Node(id)) return base::Ok();
  Node cp;
  cp.ID = id;
  cp.Kind = std::string(KindCheckpoint);
  cp.ParentID = task->ID;
  cp.Title = task->Title + " checkpoint";
  if (auto r = g.AddNode(std::move(cp)); !r) return base::Fail(r.error());
  return g.AddEdge(gate, id, std::string(EdgeDependency));
}

base::Status EnforceGuardrails(Graph& g, const GuardrailConfig& cfg) {
  if (cfg.RulesValidator.empty())
    return base::Fail("agentloop: guardrails require a rules validator");
  std::vector<NodePtr> tasks;
  for (const auto& n : g.NodesSorted())
    if (n->Kind == KindTask) tasks.push_back(n);
  for (const auto& task : tasks) {
    base::Status err = base::Ok();
    auto gate = ensureGate(g, task, &err);
    TRY_STATUS(err);
    TRY_STATUS(wireLooseValidators(g, task->ID, gate));
    auto children = executableChildren(g, task->ID);
    if (!cfg.TestCommand.empty()) {
      auto [type, params] = unitTestValidatorSpec(cfg);
      TRY_STATUS(ensureGuardValidator(g, task->ID, gate, children, task->ID + ".guard.unit_tests",
                                      "test", "Unit tests (enforced)", type, params));
    }
    nlohmann::json rules = cfg.RulesParams ? *cfg.RulesParams : nlohmann::json(nullptr);
    TRY_STATUS(ensureGuardValidator(g, task->ID, gate, children, task->ID + ".guard.rules", "rule",
                                    "Rules validation (enforced)", cfg.RulesValidator, rules));
    TRY_STATUS(ensureCheckpoint(g, task, gate));
  }
  return base::Ok();
}

}  // namespace tessivane::agentloop
