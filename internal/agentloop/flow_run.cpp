// Flow mode: one token walks the graph along guarded and routed edges.
#include "internal/agentloop/flow_run.h"
#include "internal/agentloop/model_swap.h"

#include <algorithm>
#include <functional>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/engine.h"
#include "internal/agentloop/flow_guards.h"
#include "internal/base/strings.h"
#include "internal/llm/llm.h"

namespace tessivane::agentloop {
namespace {

constexpr int64_t kVisitCap = 20;
constexpr int64_t kStepCap = 500;

base::Status ContextErr(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  return base::Ok();
}

bool IsRetryStep(std::string_view id) {
  return id == "retry-failed-step" || id.ends_with(".retry-failed-step");
}

int64_t JsonCount(const nlohmann::json& v) {
  return lenientInt(v);
}

// Releases the running flag on every way out of a walk.
struct RunningGuard {
  std::atomic<bool>& f;
  ~RunningGuard() { f.store(false); }
};

}  // namespace

// ---- FlowContext ----

int64_t FlowContext::recordClassVisit(const std::string& node_id, std::string_view cls) {
  return ++ClassVisits[node_id][normalizeErrClass(cls)];
}

int64_t FlowContext::classVisitCount(const std::string& node_id, std::string_view cls) const {
  auto it = ClassVisits.find(node_id);
  if (it == ClassVisits.end()) return 0;
  auto c = it->second.find(normalizeErrClass(cls));
  return c == it->second.end() ? 0 : c->second;
}

nlohmann::ordered_json ToJSON(const FlowContext& c) {
  nlohmann::ordered_json j;
  j["Visits"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : c.Visits) j["Visits"][k] = v;
  j["ClassVisits"] = nlohmann::ordered_json::object();
  for (const auto& [k, m] : c.ClassVisits) {
    auto& inner = j["ClassVisits"][k] = nlohmann::ordered_json::object();
    for (const auto& [cls, v] : m) inner[cls] = v;
  }
  j["LastStatus"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : c.LastStatus) j["LastStatus"][k] = v;
  j["ErrorCount"] = c.ErrorCount;
  j["TotalSteps"] = c.TotalSteps;
  j["Vars"] =
      c.Vars.is_object() ? nlohmann::ordered_json(c.Vars) : nlohmann::ordered_json::object();
  if (c.RoutePending) j["RoutePending"] = true;
  return j;
}

base::Status FromJSON(const nlohmann::json& j, FlowContext& out) {
  out = FlowContext{};
  if (!j.is_object()) return base::Fail("agentloop: flow context is not an object");
  if (auto it = j.find("Visits"); it != j.end() && it->is_object())
    for (auto v = it->begin(); v != it->end(); ++v) out.Visits[v.key()] = JsonCount(*v);
  if (auto it = j.find("ClassVisits"); it != j.end() && it->is_object())
    for (auto v = it->begin(); v != it->end(); ++v) {
      if (!v->is_object()) continue;
      auto& inner = out.ClassVisits[v.key()];
      for (auto c = v->begin(); c != v->end(); ++c) inner[c.key()] = JsonCount(*c);
    }
  if (auto it = j.find("LastStatus"); it != j.end() && it->is_object())
    for (auto v = it->begin(); v != it->end(); ++v)
      if (v->is_string()) out.LastStatus[v.key()] = v->get<std::string>();
  if (auto it = j.find("ErrorCount"); it != j.end()) out.ErrorCount = JsonCount(*it);
  if (auto it = j.find("TotalSteps"); it != j.end()) out.TotalSteps = JsonCount(*it);
  if (auto it = j.find("Vars"); it != j.end() && it->is_object()) out.Vars = *it;
  if (auto it = j.find("RoutePending"); it != j.end() && it->is_boolean())
    out.RoutePending = it->get<bool>();
  return base::Ok();
}

// ---- flow position ----

void Engine::storeFlowState(const std::string& node_id, const FlowContext& fc) {
  std::lock_guard lock(mu);
  flowPC = node_id;
  flowCtx = fc;
}

std::pair<std::string, std::optional<FlowContext>> Engine::takeFlowState() {
  std::lock_guard lock(mu);
  return {flowPC, flowCtx};
}

void Engine::clearFlowState() {
  std::lock_guard lock(mu);
  flowPC.clear();
  flowCtx.reset();
}

// ---- confirmation and the walk ----

base::Status Engine::ConfirmFlow(const base::Context& ctx) {
  TRY_STATUS(Graph->CheckFlow());
  // Route functions are compiled now, so that a broken one is refused before anything runs.
  for (const auto& e : Graph->EdgesCopy()) {
    if (!e.Route || e.Route->Kind != RouteKindFunction) continue;
    auto fn = compiledRouteFunction(e.Route->Function);
    if (!fn)
      return base::Fail(base::WrapAs(fn.error(), "agentloop: route on edge " + e.From + " -> " +
                                                     e.To + ": " + fn.error().message()));
  }
  confirmed.store(true);
  emit({.Type = "plan_confirmed", .Detail = "autonomous execution enabled"});
  return saveSnapshotToWithGraph(ctx, mainSnapshotKey(), "");
}

base::Status Engine::RunFlow(const base::Context& ctx) {
  if (!confirmed.load())
    return base::Fail("agentloop: ConfirmFlow must be called before RunFlow (autonomy boundary)");
  TRY_STATUS(Graph->CheckFlow());
  bool expected = false;
  if (!running.compare_exchange_strong(expected, true))
    return base::Fail("agentloop: already running");
  RunningGuard guard{running};

  armProtectedSnapshot();
  const flowSnapshot s = buildFlowSnapshot(*Graph);
  NodePtr cur = s.starts.empty() ? nullptr : Graph->Node(s.starts[0]);
  FlowContext fc;

  auto save = [&] { return saveSnapshotToWithGraph(ctx, mainSnapshotKey(), ""); };
  auto endFailed = [&](const NodePtr& at) -> base::Status {
    recordFailurePoint(lastFailedFlowNode(at));
    clearFlowState();
    (void)save();
    return base::Fail(ErrRunFailed());
  };

  auto [saved_id, saved_ctx] = takeFlowState();
  if (saved_ctx && !saved_id.empty()) {
    if (auto at = Graph->Node(saved_id)) {
      fc = *saved_ctx;
      const int64_t v = fc.Visits.count(saved_id) ? fc.Visits[saved_id] : 0;
      if (fc.RoutePending) {
        emit({.Type = "flow_resumed",
              .NodeID = saved_id,
              .Detail = "resuming route evaluation at " + saved_id + " (visit " +
                        std::to_string(v) + ", " + std::to_string(fc.TotalSteps) +
                        " total steps)"});
        TRY_STATUS(ContextErr(ctx));
        auto next = advanceFlowToken(ctx, s, at, fc);
        if (!next) return base::Fail(next.error());
        if (!*next) {
          // The advance ended the walk or stopped it for a pause.
          return base::Ok();
        }
        cur = *next;
      } else {
        emit({.Type = "flow_resumed",
              .NodeID = saved_id,
              .Detail = "resuming at " + saved_id + " (visit " + std::to_string(v + 1) + ", " +
                        std::to_string(fc.TotalSteps) + " total steps)"});
        cur = at;
      }
    } else {
      emit({.Type = "flow_resumed",
            .NodeID = s.starts.empty() ? "" : s.starts[0],
            .Detail = "saved resume node " + base::Quote(saved_id) +
                      " no longer exists; restarting from start"});
      clearFlowState();
    }
  }

  while (true) {
    if (!cur) return base::Ok();
    TRY_STATUS(ContextErr(ctx));
    if (paused.load()) return base::Ok();
    if (awaiting.load()) {
      auto woke = guidanceCh->Recv(ctx);
      if (!woke) return base::Fail(woke.error());
      if (paused.load()) return base::Ok();
      applyPendingGuidance();
      if (abandoned.load()) {
        emit({.Type = "run_failed", .Detail = abandonReasonStr()});
        return endFailed(cur);
      }
      continue;
    }
    const int64_t visits = ++fc.Visits[cur->ID];
    ++fc.TotalSteps;
    if (visits > kVisitCap) {
      emit({.Type = "flow_halted",
            .NodeID = cur->ID,
            .Detail =
                "node entered more than " + std::to_string(kVisitCap) + " times (guard backstop)"});
      emit({.Type = "run_failed", .Detail = "flow visit cap exceeded at " + cur->ID});
      return endFailed(cur);
    }
    if (fc.TotalSteps > kStepCap) {
      emit(
          {.Type = "flow_halted",
           .NodeID = cur->ID,
           .Detail = "run exceeded " + std::to_string(kStepCap) + " total steps (runaway cutoff)"});
      emit({.Type = "run_failed", .Detail = "flow total-step cap exceeded (runaway loop)"});
      return endFailed(cur);
    }
    if (cur->Kind == KindFail) {
      cur->Status = StatusFailed;
      if (cur->LastErr.empty()) {
        auto last = BlackboardValue("flow:last_failure");
        if (last.is_string() && !last.get<std::string>().empty())
          cur->LastErr = last.get<std::string>();
      }
      if (cur->LastErr.empty()) cur->LastErr = "flow reached a failure terminal";
      emit({.Type = "node_failed",
            .NodeID = cur->ID,
            .Detail = cur->LastErr,
            .Node = snapshotNodeJSON(*cur)});
      std::string detail = "flow reached failure terminal " + cur->ID;
      if (cur->LastErr != "flow reached a failure terminal") detail += ": " + cur->LastErr;
      emit({.Type = "run_failed", .Detail = detail});
      return endFailed(cur);
    }
    if (cur->Kind == KindStart) {
      cur->Status = StatusPassed;
      emit({.Type = "node_passed", .NodeID = cur->ID, .Node = snapshotNodeJSON(*cur)});
    } else if (cur->Kind == KindEnd) {
      cur->Status = StatusPassed;
      emit({.Type = "node_passed", .NodeID = cur->ID, .Node = snapshotNodeJSON(*cur)});
      emit({.Type = "run_done"});
      clearFlowState();
      return save();
    } else {
      auto [step_ctx, cancel] = base::Context::WithCancel(ctx);
      {
        std::lock_guard lock(cancelMu);
        stepCancl = cancel;
      }
      auto st = runFlowNode(step_ctx, cur);
      cancel();
      {
        std::lock_guard lock(cancelMu);
        stepCancl = nullptr;
      }
      if (!st) {
        if (paused.load()) return base::Ok();
        TRY_STATUS(ContextErr(ctx));
        return st;
      }
      if (awaiting.load()) continue;
      if (cur->Status == StatusFailed) {
        recordFailurePoint(cur->ID);
        ++fc.ErrorCount;
        std::string text = cur->OutputText("evidence");
        if (text.empty()) text = cur->LastErr;
        SetBlackboard("flow:last_failure", text);
        SetBlackboard("flow:last_failed_node", cur->ID);
        appendFailureLedger(cur->ID, text);
        recordTaskNodeFailure(cur, text);
      } else if (cur->Status == StatusPassed) {
        foldLearnCardOutput(cur);
      }
    }
    fc.LastStatus[cur->ID] = cur->Status;
    if (cur->Kind == "triage" && !cur->ErrClass.empty())
      fc.recordClassVisit(cur->ID, cur->ErrClass);
    auto next = advanceFlowToken(ctx, s, cur, fc);
    if (!next) return base::Fail(next.error());
    if (!*next) return base::Ok();
    cur = *next;
  }
}

base::Status Engine::runFlowNode(const base::Context& ctx, const NodePtr& node) {
  TRY_STATUS(stepGate(ctx, node));
  auto& n = *node;
  n.Status = StatusRunning;
  n.Attempts++;
  n.ErrClass.clear();
  n.RetryAfterMS = 0;
  emit({.Type = "node_started", .NodeID = n.ID});
  ExecContext ec;
  ec.Engine = this;
  ec.Node = node;
  const stepVisit v = beginStepVisit(ec);
  if (!v.blocked) {
    auto ex = Executors ? Executors->Lookup(n.Kind) : nullptr;
    if (!ex) {
      n.Status = StatusFailed;
      n.LastErr = "no executor registered for kind " + base::Quote(n.Kind);
      n.ErrClass = "deterministic";
    } else {
      auto st = ex->Execute(ctx, ec);
      if (ctx.Done()) {
        n.Status = StatusPending;
        return ContextErr(ctx);
      }
      if (!st) {
        if (const auto* pc = st.error().As<llm::PolicyConflictError>()) {
          std::string msg = "policy conflict: blocked by " + pc->Rule;
          if (!pc->Reason.empty()) msg += ": " + pc->Reason;
          n.LastErr = msg;
          if (guidanceOnExhaustion) {
            n.Status = StatusPending;
            parkAwaitingHuman(node, "policy", pc->Rule, msg, "awaiting_policy_decision");
            return base::Ok();
          }
          n.Status = StatusFailed;
          n.ErrClass = "deterministic";
          n.LastErr = (pc->Terminal ? "REFUSED (policy conflict, terminal): "
                                    : "REFUSED (policy conflict, no human to consult): ") +
                      msg;
        } else {
          n.Status = StatusFailed;
          n.LastErr = st.error().message();
          auto [cls, after] = ClassifyError(st.error());
          n.ErrClass = cls;
          n.RetryAfterMS = after;
        }
      }
    }
  }
  finishStepVisit(ec, v);
  if (n.Status == StatusFailed) {
    emit({.Type = "node_failed", .NodeID = n.ID, .Detail = n.LastErr, .Node = snapshotNodeJSON(n)});
  } else if (n.Status == StatusPassed || n.Status == StatusSkipped) {
    // A role escalated to a stronger model returns to its primary once its work is green.
    clearModelOverrideOnGreen(*this, n);
    clearModelOverridesOnVerified(*this, n);
    emit({.Type = "node_passed", .NodeID = n.ID, .Node = snapshotNodeJSON(n)});
  }
  return base::Ok();
}

base::Result<NodePtr> Engine::advanceFlowToken(const base::Context& ctx, const flowSnapshot& s,
                                               const NodePtr& node, FlowContext& fc) {
  auto next = chooseNextFlowNode(ctx, s, node, fc);
  auto endFailed = [&]() -> base::Result<NodePtr> {
    recordFailurePoint(lastFailedFlowNode(node));
    clearFlowState();
    (void)saveSnapshotToWithGraph(ctx, mainSnapshotKey(), "");
    return base::Fail(ErrRunFailed());
  };
  if (!next) {
    const auto& err = next.error();
    if (const auto* re = err.As<routeEvaluationError>()) {
      // The evaluation error's own text names the edge, the evaluator and the cause.
      std::string text = err.message();
      if (auto at = text.find("route " + re->From + " -> "); at != std::string::npos)
        text = text.substr(at);
      emit({.Type = "flow_halted", .NodeID = node->ID, .Detail = text});
      emit({.Type = "run_failed", .Detail = "flow halted at " + node->ID + ": " + text});
      return endFailed();
    }
    if (paused.load()) return NodePtr();
    if (ctx.Done()) return base::Fail(*ctx.Err());
    emit({.Type = "engine_error", .Detail = err.message()});
    return base::Fail(err);
  }
  if (*next) {
    fc.RoutePending = false;
    storeFlowState((*next)->ID, fc);
    (void)saveSnapshotToWithGraph(ctx, mainSnapshotKey(), "");
    return *next;
  }
  if (node->Status == StatusFailed) {
    emit({.Type = "flow_halted",
          .NodeID = node->ID,
          .Detail = "failed with no matching outgoing edge"});
    emit({.Type = "run_failed", .Detail = "flow halted at failed node " + node->ID});
    return endFailed();
  }
  const int64_t v = fc.Visits.count(node->ID) ? fc.Visits[node->ID] : 0;
  emit({.Type = "flow_halted",
        .NodeID = node->ID,
        .Detail = "no outgoing edge matches status " + node->Status + " at visit " +
                  std::to_string(v) + " — guard coverage gap; the end node was never reached"});
  emit({.Type = "run_failed",
        .Detail = "flow stranded at " + node->ID + " (no matching edge; end never reached)"});
  return endFailed();
}

namespace {

GuardInputs InputsFor(const Node& n, const FlowContext& fc, int64_t count) {
  GuardInputs in;
  in.status = n.Status;
  auto it = fc.Visits.find(n.ID);
  in.visits = it == fc.Visits.end() ? 0 : it->second;
  in.class_visits = count;
  in.err_class = n.ErrClass;
  if (n.Kind == "decision") in.decision = n.OutputText("decision");
  return in;
}

base::Error GuardErr(const Edge& e, const base::Error& cause) {
  return base::WrapAs(cause, "agentloop: edge " + e.From + "->" + e.To + ": " + cause.message());
}

}  // namespace

base::Result<NodePtr> Engine::chooseNextFlowNode(const base::Context& ctx, const flowSnapshot& s,
                                                 const NodePtr& node, FlowContext& fc) {
  if (IsRetryStep(node->ID)) {
    auto last = BlackboardValue("flow:last_failed_node");
    const std::string target =
        retryTargetForFailedStep(node->ID, last.is_string() ? last.get<std::string>() : "");
    if (!target.empty()) {
      if (auto t = Graph->Node(target)) {
        emit({.Type = "flow_edge_taken",
              .NodeID = node->ID,
              .Detail = node->ID + " -> " + target + " [retry the failed step]"});
        return t;
      }
    }
  }
  int64_t count = fc.Visits.count(node->ID) ? fc.Visits[node->ID] : 0;
  if (node->Kind == "triage") count = fc.classVisitCount(node->ID, node->ErrClass);
  auto it = s.adj.find(node->ID);
  if (it == s.adj.end()) return NodePtr();
  for (const auto& e : it->second)
    if (e.Route) return chooseRoutedFlowNode(ctx, s, node, fc, count);
  const GuardInputs in = InputsFor(*node, fc, count);
  for (const auto& e : it->second) {
    const std::string guard = effectiveGuard(e);
    auto holds = evalGuardCounts(guard, in);
    if (!holds) return base::Fail(GuardErr(e, holds.error()));
    if (*holds) return takeFlowEdge(s, node, fc, guard, e);
  }
  return NodePtr();
}

base::Result<NodePtr> Engine::chooseRoutedFlowNode(const base::Context& ctx, const flowSnapshot& s,
                                                   const NodePtr& node, FlowContext& fc,
                                                   int64_t count) {
  fc.RoutePending = true;
  storeFlowState(node->ID, fc);
  (void)saveSnapshotToWithGraph(ctx, mainSnapshotKey(), "");
  auto [rctx, cancel] = base::Context::WithCancel(ctx);
  {
    std::lock_guard lock(cancelMu);
    stepCancl = cancel;
  }
  struct Clear {
    Engine* e;
    base::CancelFunc c;
    ~Clear() {
      c();
      std::lock_guard lock(e->cancelMu);
      e->stepCancl = nullptr;
    }
  } clear{this, cancel};
  if (paused.load()) return base::Fail(base::ContextCanceled());
  const GuardInputs in = InputsFor(*node, fc, count);
  for (const auto& e : routeEvaluationOrder(s.adj.at(node->ID))) {
    const std::string guard = effectiveGuard(e);
    auto holds = evalGuardCounts(guard, in);
    if (!holds) return base::Fail(GuardErr(e, holds.error()));
    if (!*holds) continue;
    if (!e.Route) return takeFlowEdge(s, node, fc, guard, e);
    ASSIGN_OR_RETURN(bool take, evaluateRoute(rctx, node, &fc, guard, e));
    if (take) return takeFlowEdge(s, node, fc, guard, e);
  }
  return NodePtr();
}

NodePtr Engine::takeFlowEdge(const flowSnapshot& s, const NodePtr& node, const FlowContext& fc,
                             const std::string& guard, const Edge& e) {
  emit({.Type = "flow_edge_taken",
        .NodeID = node->ID,
        .Detail = e.From + " -> " + e.To + " [" + guard + "]"});
  if (s.backEdges.count({e.From, e.To})) {
    auto it = fc.Visits.find(e.To);
    const int64_t v = (it == fc.Visits.end() ? 0 : it->second) + 1;
    emit({.Type = "recovery_cycle",
          .NodeID = node->ID,
          .Detail = "flow recovery lap: back-edge " + e.From + " -> " + e.To + " (target visit " +
                    std::to_string(v) + ")"});
  }
  return Graph->Node(e.To);
}

}  // namespace tessivane::agentloop
