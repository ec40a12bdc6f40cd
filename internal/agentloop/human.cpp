// Waiting for a person: guidance after recovery exhaustion, policy decisions, step mode and the
// guidance node.
#include "internal/agentloop/engine.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {

std::string Engine::AwaitingGuidance() {
  if (!awaiting.load()) return "";
  std::lock_guard lock(mu);
  return awaitTask;
}

Engine::PolicyWait Engine::AwaitingPolicy() {
  if (!awaiting.load()) return {};
  std::lock_guard lock(mu);
  if (awaitReason != "policy") return {};
  return {awaitTask, awaitRule, awaitDetail};
}

base::Status Engine::ProvideGuidance(const std::string& text) {
  {
    std::lock_guard lock(mu);
    if (!awaiting.load() || awaitTask.empty())
      return base::Fail("agentloop: no task is awaiting guidance");
    pendingResolve = true;
    pendingGiveUp = false;
    pendingGuidance = text;
  }
  guidanceCh->TrySend(true);
  return base::Ok();
}

base::Status Engine::GiveUp() {
  {
    std::lock_guard lock(mu);
    if (!awaiting.load() || awaitTask.empty())
      return base::Fail("agentloop: no task is awaiting guidance");
    pendingResolve = true;
    pendingGiveUp = true;
  }
  guidanceCh->TrySend(true);
  return base::Ok();
}

void Engine::SetStepMode(bool on) {
  stepMode.store(on);
  if (!on) stepResume->TrySend(true);
}

std::optional<Engine::StepWait> Engine::StepInfo() {
  if (!stepWaiting.load()) return std::nullopt;
  std::lock_guard lock(mu);
  if (!stepWaiting.load() || stepNode.empty()) return std::nullopt;
  return StepWait{stepNode, stepSnap};
}

base::Status Engine::Advance(const std::string& guidance) {
  {
    std::lock_guard lock(mu);
    const bool was = stepWaiting.exchange(false);
    if (!was || stepNode.empty()) return base::Fail("agentloop: no node is awaiting a step");
    stepGuidance = guidance;
  }
  stepResume->TrySend(true);
  return base::Ok();
}

void Engine::parkAwaitingHuman(const NodePtr& node, const std::string& reason,
                               const std::string& rule, const std::string& detail,
                               const std::string& event_type) {
  node->Status = StatusAwaitingGuidance;
  {
    std::lock_guard lock(mu);
    awaitTask = node->ID;
    awaitReason = reason;
    awaitRule = rule;
    awaitDetail = detail;
  }
  awaiting.store(true);
  emit({.Type = event_type,
        .NodeID = node->ID,
        .TaskID = node->ID,
        .Detail = detail,
        .Node = snapshotNodeJSON(*node)});
}

void Engine::clearAwait() {
  {
    std::lock_guard lock(mu);
    awaitTask.clear();
    awaitReason.clear();
    awaitRule.clear();
    awaitDetail.clear();
  }
  awaiting.store(false);
}

void Engine::applyPendingGuidance() {
  std::string id, text;
  bool give_up = false;
  {
    std::lock_guard lock(mu);
    if (!pendingResolve) return;
    id = awaitTask;
    text = std::move(pendingGuidance);
    give_up = pendingGiveUp;
    pendingResolve = false;
    pendingGiveUp = false;
    pendingGuidance.clear();
  }
  if (auto node = Graph->Node(id)) {
    auto gate = Graph->GateOf(id);
    if (give_up) {
      markGivenUp(
          node, gate,
          node->LastErr.empty() ? "given up by human after recovery exhaustion" : node->LastErr);
    } else {
      if (!base::TrimSpace(text).empty())
        SetBlackboard("recovery_guidance:" + id, cutWithEllipsis(base::TrimSpace(text), 3000));
      SetBlackboard("flow:guidance_resolved:" + id, 1);
      node->Cycle = 0;
      node->RecoveryAttempts = 0;
      node->Attempts = 0;
      node->Status = StatusPending;
      rearmTaskForRetry(node, gate, true);
      emit({.Type = "guidance_provided", .TaskID = id, .Detail = cutWithEllipsis(text, 200)});
    }
  }
  clearAwait();
}

base::Status Engine::stepGate(const base::Context& ctx, const NodePtr& node) {
  if (!stepMode.load()) return base::Ok();
  while (stepResume->TryRecv()) {
  }
  const std::string snap = snapshotNodeJSON(*node);
  auto task = owningTask(node);
  const std::string task_id = task ? task->ID : "";
  {
    std::lock_guard lock(mu);
    stepNode = node->ID;
    stepSnap = snap;
  }
  stepWaiting.store(true);
  emit({.Type = "awaiting_step",
        .NodeID = node->ID,
        .TaskID = task_id,
        .Detail = "about to run " + node->Kind + " " + node->ID,
        .Node = snap});
  auto woke = stepResume->Recv(ctx);
  std::string guidance;
  {
    std::lock_guard lock(mu);
    guidance = std::move(stepGuidance);
    stepGuidance.clear();
    stepNode.clear();
    stepSnap.clear();
    stepWaiting.store(false);
  }
  if (!woke) return base::Fail(woke.error());
  if (!base::TrimSpace(guidance).empty() && !task_id.empty())
    SetBlackboard("recovery_guidance:" + task_id, cutWithEllipsis(guidance, 3000));
  emit({.Type = "step_advanced", .NodeID = node->ID});
  return base::Ok();
}

std::string parsePolicyConflictRule(std::string_view text) {
  std::string_view rest;
  bool found = false;
  for (std::string_view marker : {"policy conflict: blocked by ", "guardian: blocked by "}) {
    auto pos = text.find(marker);
    if (pos == std::string_view::npos) continue;
    rest = text.substr(pos + marker.size());
    found = true;
    break;
  }
  if (!found) return "";
  if (auto colon = rest.find(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  return std::string(base::TrimSpace(rest));
}

std::string humanGuidanceTaskID(const NodePtr& node) {
  if (!node) return "";
  const auto& t = node->Out("task.id");
  if (t.is_string()) {
    const std::string raw = t.get<std::string>();
    auto s = base::TrimSpace(raw);
    if (!s.empty()) return std::string(s);
  }
  auto p = base::TrimSpace(node->ParentID);
  if (!p.empty()) return std::string(p);
  return taskNodePrefix(node->ID);
}

std::string humanGuidanceKeyForNode(const NodePtr& node) {
  const std::string id(base::TrimSpace(humanGuidanceTaskID(node)));
  if (id.empty()) return "flow:human_guidance";
  return "flow:human_guidance:" + id;
}

base::Status execGuidance(const base::Context&, ExecContext& ec) {
  Engine& e = *ec.Engine;
  auto& n = ec.Node;
  std::string question =
      "The loop has exhausted its own recovery. Provide one concrete steer for the next attempt, "
      "or give up.";
  int64_t max_asks = 2;
  std::string headless = "continue";
  if (n->Spec.is_object()) {
    if (auto it = n->Spec.find("question");
        it != n->Spec.end() && it->is_string() && !it->get<std::string>().empty())
      question = it->get<std::string>();
    if (auto it = n->Spec.find("max_asks"); it != n->Spec.end() && it->is_number_integer())
      max_asks = it->get<int64_t>();
    if (auto it = n->Spec.find("headless_default");
        it != n->Spec.end() && it->is_string() && !it->get<std::string>().empty())
      headless = it->get<std::string>();
  }
  if (max_asks <= 0) max_asks = 2;
  if (!n->Outputs.is_object()) n->Outputs = nlohmann::json::object();
  const std::string id = n->ID;
  const auto bb = e.BlackboardCopy();
  auto val = [&](const std::string& key) {
    auto it = bb.find(key);
    return it == bb.end() ? nlohmann::json() : *it;
  };
  const int64_t asked = lenientInt(val("flow:guidance_asked:" + id));
  const int64_t resolved = lenientInt(val("flow:guidance_resolved:" + id));
  if (asked == 1 && resolved == 1) {
    e.SetBlackboard("flow:guidance_asked:" + id, 0);
    e.SetBlackboard("flow:guidance_resolved:" + id, 0);
    std::string g;
    if (auto v = val("recovery_guidance:" + id); v.is_string())
      g = std::string(base::TrimSpace(v.get<std::string>()));
    e.SetBlackboard(humanGuidanceKeyForNode(n), g);
    if (!g.empty()) {
      e.SetBlackboard("recovery_guidance:" + id, "");
      n->SetOutput("text", g);
      n->SetOutput("guidance", g);
    } else {
      n->EraseOutput("text");
      n->EraseOutput("guidance");
    }
    e.SetBlackboard("flow:failure_hashes", nlohmann::json::object());
    n->SetOutput("decision", "continue");
    n->Status = StatusPassed;
    return base::Ok();
  }
  const int64_t asks = lenientInt(val("flow:guidance_asks:" + id));
  if (asked != 1 && asks >= max_asks) {
    n->Status = StatusFailed;
    n->LastErr = "guidance budget spent (" + std::to_string(asks) + " asks)";
    return base::Ok();
  }
  if (e.guidanceOnExhaustionEnabled()) {
    if (asked != 1) {
      e.SetBlackboard("flow:guidance_asks:" + id, asks + 1);
      e.SetBlackboard("flow:guidance_asked:" + id, 1);
    }
    e.parkAwaitingHuman(n, "exhausted", "", question, "awaiting_guidance");
    return base::Ok();
  }
  n->SetOutput("decision", "headless_" + headless);
  if (headless == "skip") {
    n->Status = StatusSkipped;
  } else if (headless == "abort") {
    n->Status = StatusFailed;
    n->LastErr = "no human available; guidance node headless default is abort";
  } else {
    n->Status = StatusPassed;
  }
  return base::Ok();
}

}  // namespace tessivane::agentloop
