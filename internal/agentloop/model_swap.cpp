#include "internal/agentloop/model_swap.h"

#include "internal/agentloop/codec.h"
#include "internal/agentloop/engine.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

constexpr std::string_view kOverride = "flow:model_override:";
constexpr std::string_view kRestore = "flow:model_override_restore:";

std::string bbString(const nlohmann::json& bb, const std::string& key) {
  auto it = bb.is_object() ? bb.find(key) : bb.end();
  return bb.is_object() && it != bb.end() && it->is_string() ? it->get<std::string>() : "";
}

void swapEvent(Engine& e, const Node& n, std::string detail) {
  e.emit({.Type = "model_swapped", .NodeID = n.ID, .Detail = std::move(detail)});
}

std::string currentOverride(const nlohmann::json& bb, const std::string& role) {
  std::string m = bbString(bb, std::string(kOverride) + role);
  if (m.empty()) m = bbString(bb, std::string(kOverride));
  return m;
}

}  // namespace

base::Status execModelSwap(const base::Context&, ExecContext& ec) {
  Engine& e = *ec.Engine;
  Node& n = *ec.Node;
  std::vector<std::string> chain;
  std::string role, restoreOn;
  bool stick = false;
  if (n.Spec.is_object()) {
    detail::FieldReader r(n.Spec);
    r.StrList("chain", chain);
    r.Str("role", role);
    r.Bool("stick", stick);
    r.Str("restore_on", restoreOn);
    if (r.err()) chain.clear(), role.clear(), restoreOn.clear(), stick = false;
  }
  if (!n.Outputs.is_object()) n.Outputs = nlohmann::json::object();
  if (chain.empty()) {
    n.Status = StatusFailed;
    n.LastErr = "model_swap node has no fallback chain configured";
    return base::Ok();
  }
  const int attempt = std::max(n.Attempts, 1);
  const auto bb = e.BlackboardCopy();
  std::string cls;
  if (auto last = e.Graph->Node(bbString(bb, "flow:last_failed_node"))) {
    cls = last->ErrClass;
    if (role.empty()) role = last->Agent;
  }
  const std::string current = currentOverride(bb, role);
  const std::string shown = current.empty() ? "primary" : current;
  if (!cls.empty() && cls != "coverage_gap" && cls != "rule_violation" &&
      cls != "output_protocol") {
    n.SetOutput("model", current);
    n.SetOutput("role", role);
    n.SetOutput("skipped_class", cls);
    swapEvent(e, n,
              "no escalation: " + base::Quote(cls) +
                  " is not a model-capability failure, so role " + base::Quote(role) +
                  " stays on its current model");
    n.Status = StatusPassed;
    return base::Ok();
  }
  const size_t index = static_cast<size_t>(attempt - 1);
  if (index < chain.size()) {
    const std::string& candidate = chain[index];
    if (e.modelChainValidator && !e.modelChainValidator(candidate)) {
      if (!stick) {
        n.Status = StatusFailed;
        n.LastErr = "model fallback " + base::Quote(candidate) +
                    " is not a configured/resolvable model in this run";
        return base::Ok();
      }
      n.SetOutput("model", current);
      n.SetOutput("chain_index", index);
      n.SetOutput("role", role);
      swapEvent(e, n,
                "model fallback " + base::Quote(candidate) +
                    " is not resolvable in this run; role " + base::Quote(role) + " stays on " +
                    base::Quote(shown));
    } else {
      e.SetBlackboard(std::string(kOverride) + role, candidate);
      e.SetBlackboard(std::string(kRestore) + role, restoreOn.empty() ? "action_pass" : restoreOn);
      n.SetOutput("model", candidate);
      n.SetOutput("chain_index", index);
      n.SetOutput("role", role);
      swapEvent(e, n,
                "role " + base::Quote(role) + " now uses " + base::Quote(candidate) + " (chain " +
                    std::to_string(attempt) + "/" + std::to_string(chain.size()) +
                    "); primary restores on next green");
    }
  } else {
    const std::string exhausted =
        "model fallback chain exhausted (" + std::to_string(chain.size()) + " models tried)";
    if (!stick) {
      n.Status = StatusFailed;
      n.LastErr = exhausted;
      return base::Ok();
    }
    n.SetOutput("model", current);
    n.SetOutput("chain_index", chain.size());
    n.SetOutput("role", role);
    swapEvent(e, n, exhausted + "; role " + base::Quote(role) + " stays on " + base::Quote(shown));
  }
  n.Status = StatusPassed;
  return base::Ok();
}

void clearModelOverrideOnGreen(Engine& e, const Node& node) {
  if (node.Kind != KindAction || node.Agent.empty()) return;
  const auto bb = e.BlackboardCopy();
  for (const std::string& role : {node.Agent, std::string()}) {
    const std::string model = bbString(bb, std::string(kOverride) + role);
    if (model.empty() || bbString(bb, std::string(kRestore) + role) == "verification_pass")
      continue;
    e.SetBlackboard(std::string(kOverride) + role, "");
    e.SetBlackboard(std::string(kRestore) + role, "");
    swapEvent(e, node,
              "green pass by " + base::Quote(node.Agent) + " — override " + base::Quote(model) +
                  " cleared, primary model restored");
  }
}

void clearModelOverridesOnVerified(Engine& e, const Node& node) {
  if (node.Status != StatusPassed || (node.Kind != "rule" && node.Kind != "test")) return;
  if (!node.Spec.is_object()) return;
  auto v = node.Spec.find("validator");
  if (v == node.Spec.end() || !v->is_object()) return;
  auto p = v->find("params");
  if (p == v->end() || !p->is_object() || p->empty()) return;
  std::vector<std::string> roles;
  if (auto it = p->find("restore_model_roles"); it != p->end()) {
    if (it->is_string() && !it->get<std::string>().empty()) roles.push_back(*it);
    if (it->is_array())
      for (const auto& r : *it)
        if (r.is_string() && !r.get<std::string>().empty()) roles.push_back(r);
  }
  const auto bb = e.BlackboardCopy();
  for (const auto& role : roles) {
    const std::string model = bbString(bb, std::string(kOverride) + role);
    if (model.empty()) continue;
    e.SetBlackboard(std::string(kOverride) + role, "");
    e.SetBlackboard(std::string(kRestore) + role, "");
    swapEvent(e, node,
              "verified candidate restored role " + base::Quote(role) + " from " +
                  base::Quote(model) + " to the primary model");
  }
}

}  // namespace tessivane::agentloop
