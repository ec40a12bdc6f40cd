// Taking a run up again at a chosen node, and the failure point the run view offers for it.
#include <algorithm>

#include "internal/agentloop/engine.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {}  // namespace

void Engine::recordFailurePoint(const std::string& node_id) {
  std::lock_guard lock(mu);
  failedNodeID = std::string(base::TrimSpace(node_id));
}

std::string Engine::LastFailedNode() {
  std::lock_guard lock(mu);
  return failedNodeID;
}

std::string Engine::FlowPosition() {
  std::lock_guard lock(mu);
  return flowPC;
}

std::optional<FlowContext> Engine::FlowContextCopy() {
  std::lock_guard lock(mu);
  return flowCtx;
}

base::Result<NodePtr> Engine::resolveRestartTarget(const std::string& name) {
  if (auto n = Graph->Node(name)) return n;
  std::vector<NodePtr> matches;
  for (const auto& n : Graph->NodesSorted())
    if (n->ID.ends_with("." + name)) matches.push_back(n);
  if (matches.empty())
    return base::Fail("agentloop: run " + RunID + " has no node " + base::Quote(name) +
                      " to restart from");
  if (matches.size() == 1) return matches.front();
  std::vector<NodePtr> failed;
  for (const auto& n : matches)
    if (n->Status == StatusFailed) failed.push_back(n);
  if (failed.size() == 1) return failed.front();
  const std::string last = LastFailedNode();
  for (const auto& n : matches)
    if (!last.empty() && n->ID == last) return n;
  std::vector<std::string> ids;
  for (const auto& n : matches) ids.push_back(n->ID);
  return base::Fail("agentloop: " + base::Quote(name) + " names " + std::to_string(matches.size()) +
                    " cards in run " + RunID + " (" +
                    base::Join(std::span<const std::string>(ids), ", ") +
                    "); restart from one of them");
}

base::Status Engine::RestartFrom(const std::string& raw_name) {
  const std::string name(base::TrimSpace(raw_name));
  if (name.empty()) return base::Fail("agentloop: restart needs a node id");
  ASSIGN_OR_RETURN(auto target, resolveRestartTarget(name));
  if (IsTerminal(target->Kind))
    return base::Fail("agentloop: node " + base::Quote(name) +
                      " is a terminal; restart from the card that failed");
  ResetFailures();
  target->Attempts = 0;
  target->Cycle = 0;
  target->RecoveryAttempts = 0;
  target->LastErr.clear();
  target->ErrClass.clear();
  target->Status = StatusPending;
  {
    std::lock_guard lock(mu);
    for (auto it = blackboard.begin(); it != blackboard.end(); ++it) {
      if (it.key().starts_with("flow:guidance_asks:") ||
          it.key().starts_with("flow:guidance_asked:"))
        it.value() = 0;
    }
    FlowContext fc = flowCtx ? *flowCtx : FlowContext{};
    fc.Visits.erase(target->ID);
    fc.ClassVisits.erase(target->ID);
    fc.RoutePending = false;
    flowCtx = std::move(fc);
    flowPC = target->ID;
    failedNodeID.clear();
  }
  emit({.Type = "resumed", .NodeID = target->ID, .Detail = "restarted from this node"});
  return base::Ok();
}

std::string Engine::lastFailedFlowNode(const NodePtr& node) {
  if (node && !IsTerminal(node->Kind)) return node->ID;
  NodePtr best;
  for (const auto& n : Graph->NodesSorted()) {
    if (IsTerminal(n->Kind) || n->Status != StatusFailed) continue;
    if (!best || n->Attempts > best->Attempts) best = n;
  }
  return best ? best->ID : "";
}

std::string taskPrefixOf(std::string_view id) {
  auto dot = id.find('.');
  if (dot == std::string_view::npos) return "";
  return std::string(id.substr(0, dot + 1));
}

std::string retryTargetForFailedStep(std::string_view current, std::string_view failed) {
  const auto c = base::TrimSpace(current);
  const auto f = base::TrimSpace(failed);
  if (c.empty() || f.empty() || c == f) return "";
  if (taskPrefixOf(f) != taskPrefixOf(c)) return "";
  return std::string(f);
}

}  // namespace tessivane::agentloop
