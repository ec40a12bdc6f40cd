#include "internal/agentloop/engine.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/validators.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

const base::Error& ErrRunFailed() {
  static const base::Error err =
      base::Error::Sentinel("agentloop: run failed: a task exhausted its recovery budget");
  return err;
}

RecoveryPolicy DefaultRecoveryPolicy() {
  RecoveryPolicy p;
  p.Rungs = {
      {"retry", "", 1, "", false},
      {"repair", "coder", 3, "Fix the failing validators with the smallest possible change.",
       false},
      {"review_then_repair", "reviewer", 2,
       "Review the failing work, identify root cause, propose the fix.", false},
      {"alternative", "coder", 2,
       "Previous approaches failed. Implement a materially different approach. Consult memory to "
       "avoid repeats.",
       false},
      {"replan", "architect", 1, "Re-plan this task subtree with a different decomposition.", true},
  };
  p.BackoffBaseMS = 500;
  p.BackoffMaxMS = 60000;
  p.MaxAttempts = 0;
  return p;
}

base::Error MakeFaultError(std::string fault, int status, int64_t retry_after_ms,
                           std::string message) {
  auto d = std::make_shared<FaultError>();
  d->Fault = std::move(fault);
  d->Status = status;
  d->RetryAfterMS = retry_after_ms;
  d->Message = message;
  return base::Error::WithDetail(std::move(message), std::move(d));
}

// ---- execution and validation contexts ----

void ExecContext::Emit(Event e) {
  if (bufferEvents) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    return;
  }
  if (Engine) Engine->emit(std::move(e));
}

std::vector<Event> ExecContext::TakeEvents() {
  std::lock_guard lock(mu_);
  return std::exchange(events_, {});
}

void ExecContext::AddLLMSeq(int seq) {
  std::lock_guard lock(mu_);
  llmSeq_.push_back(seq);
}

std::vector<int> ExecContext::LLMSeq() const {
  std::lock_guard lock(mu_);
  return llmSeq_;
}

void ValidateContext::SetBlackboard(const std::string& key, nlohmann::json value) const {
  if (Blackboard && Blackboard->is_object()) (*Blackboard)[key] = value;
  if (Engine) Engine->SetBlackboard(key, std::move(value));
}

nlohmann::json ValidateContext::UpdateBlackboard(
    const std::string& key, const std::function<nlohmann::json(const nlohmann::json&)>& fn) const {
  nlohmann::json written;
  if (Engine) {
    Engine->UpdateBlackboard(key, [&](const nlohmann::json& cur) {
      written = fn(cur);
      return written;
    });
  } else {
    nlohmann::json cur;
    if (Blackboard && Blackboard->is_object()) {
      auto it = Blackboard->find(key);
      if (it != Blackboard->end()) cur = *it;
    }
    written = fn(cur);
  }
  if (Blackboard && Blackboard->is_object()) (*Blackboard)[key] = written;
  return written;
}

base::Result<GraphPtr> SubtreeResetPlanner::Plan(const base::Context&, Engine& e,
                                                 const std::string&) {
  return e.Graph;
}

base::Status SubtreeResetPlanner::Replan(const base::Context&, Engine& e, const NodePtr& task,
                                         const std::vector<std::string>&) {
  if (task) e.Graph->ResetSubtree(task->ID);
  return base::Ok();
}

// ---- construction ----

base::Result<std::unique_ptr<Engine>> New(Config cfg) {
  if (!cfg.Store || !cfg.Memory)
    return base::Fail("agentloop: Config.Store and Config.Memory are required");
  std::shared_ptr<LLMRouter> router = cfg.Router;
  if (!router) {
    if (!cfg.LLM) return base::Fail("agentloop: provide Config.LLM or Config.Router");
    auto sr = std::make_shared<StaticRouter>();
    sr->Default = cfg.LLM;
    router = sr;
  }
  std::unique_ptr<Engine> e(new Engine());
  e->RunID = cfg.RunID.empty() ? "run-" + std::to_string(NowNanos()) : cfg.RunID;
  e->Goal = cfg.Goal;
  e->Workdir = cfg.Workdir;
  e->artifactDir = cfg.ArtifactDir;
  e->SharedContext = cfg.SharedContext;
  e->Graph = std::make_shared<Graph>();
  e->events =
      std::make_shared<base::Channel<Event>>(static_cast<size_t>(std::max(256, cfg.EventBuffer)));
  e->stepMode.store(cfg.StepMode);
  e->Store = cfg.Store;
  e->Memory = cfg.Memory;
  e->router = router;
  e->Agents = cfg.Agents ? cfg.Agents : std::make_shared<AgentRegistry>();
  e->Executors = cfg.Executors ? cfg.Executors : NewExecutorRegistry();
  e->Validators = cfg.Validators ? cfg.Validators : NewValidatorRegistry();
  e->Planner = cfg.Planner ? cfg.Planner : std::make_shared<SubtreeResetPlanner>();
  e->maxParallel = cfg.MaxParallel > 0 ? cfg.MaxParallel : 4;
  e->defRecovery = cfg.Recovery.Rungs.empty() ? DefaultRecoveryPolicy() : cfg.Recovery;
  e->guidanceOnExhaustion = cfg.GuidanceOnExhaustion;
  e->shadowDir = cfg.ShadowDir;
  e->lockedPath = cfg.LockedPath;
  e->modelChainValidator = cfg.ModelChainValidator;
  e->routeScript = cfg.RouteScript;
  e->runDir = cfg.RunDir;
  auto bind = [](base::Status (Engine::*fn)(const base::Context&)) -> PhaseFunc {
    return [fn](const base::Context& ctx, Engine& eng) { return (eng.*fn)(ctx); };
  };
  e->pipeline = {
      {"schedule_execute", bind(&Engine::phaseScheduleExecute)},
      {"gates", bind(&Engine::phaseGates)},
      {"recover", bind(&Engine::phaseRecover)},
      {"propagate", bind(&Engine::phasePropagate)},
      {"persist", bind(&Engine::phasePersist)},
  };
  return e;
}

Engine::~Engine() = default;

// ---- phase registry ----

std::vector<std::string> Engine::Phases() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& p : pipeline) out.push_back(p.Name);
  return out;
}

base::Status Engine::ReplacePhase(const std::string& name, PhaseFunc fn) {
  std::lock_guard lock(mu);
  for (auto& p : pipeline) {
    if (p.Name == name) {
      p.Run = std::move(fn);
      return base::Ok();
    }
  }
  return base::Fail("agentloop: unknown phase " + base::Quote(name));
}

base::Status Engine::InsertPhase(const std::string& name, PhaseFunc fn, const std::string& anchor,
                                 bool after) {
  std::lock_guard lock(mu);
  for (size_t i = 0; i < pipeline.size(); ++i) {
    if (pipeline[i].Name == anchor) {
      pipeline.insert(pipeline.begin() + static_cast<long>(i + (after ? 1 : 0)),
                      Phase{name, std::move(fn)});
      return base::Ok();
    }
  }
  return base::Fail("agentloop: unknown anchor phase " + base::Quote(anchor));
}

base::Status Engine::RemovePhase(const std::string& name) {
  std::lock_guard lock(mu);
  for (size_t i = 0; i < pipeline.size(); ++i) {
    if (pipeline[i].Name == name) {
      pipeline.erase(pipeline.begin() + static_cast<long>(i));
      return base::Ok();
    }
  }
  return base::Fail("agentloop: unknown phase " + base::Quote(name));
}

base::Status Engine::ReorderPhases(const std::vector<std::string>& names) {
  std::lock_guard lock(mu);
  if (names.size() != pipeline.size())
    return base::Fail("agentloop: reorder must include all " + std::to_string(pipeline.size()) +
                      " phases");
  std::vector<bool> taken(pipeline.size(), false);
  std::vector<Phase> out;
  for (const auto& n : names) {
    bool found = false;
    for (size_t i = 0; i < pipeline.size(); ++i) {
      if (!taken[i] && pipeline[i].Name == n) {
        taken[i] = true;
        out.push_back(pipeline[i]);
        found = true;
        break;
      }
    }
    if (!found) return base::Fail("agentloop: unknown phase " + base::Quote(n));
  }
  pipeline = std::move(out);
  return base::Ok();
}

void Engine::RegisterPhase(const std::string& name, PhaseFunc fn) {
  std::lock_guard lock(mu);
  phaseDefs[name] = std::move(fn);
}

base::Status Engine::SetPipelineByNames(const std::vector<std::string>& names) {
  if (names.empty()) return base::Fail("agentloop: pipeline must contain at least one phase");
  static const std::map<std::string, base::Status (Engine::*)(const base::Context&)> builtins = {
      {"schedule_execute", &Engine::phaseScheduleExecute},
      {"gates", &Engine::phaseGates},
      {"recover", &Engine::phaseRecover},
      {"propagate", &Engine::phasePropagate},
      {"persist", &Engine::phasePersist},
  };
  std::lock_guard lock(mu);
  std::vector<Phase> out;
  for (const auto& n : names) {
    if (auto it = phaseDefs.find(n); it != phaseDefs.end()) {
      out.push_back({n, it->second});
    } else if (auto b = builtins.find(n); b != builtins.end()) {
      auto fn = b->second;
      out.push_back({n, [fn](const base::Context& ctx, Engine& e) { return (e.*fn)(ctx); }});
    } else {
      return base::Fail("agentloop: unknown phase " + base::Quote(n) +
                        " (register it with RegisterPhase)");
    }
  }
  pipeline = std::move(out);
  return base::Ok();
}

// ---- plan and confirmation ----

base::Status Engine::ProposePlan(const base::Context& ctx) {
  ASSIGN_OR_RETURN(auto g, Planner->Plan(ctx, *this, Goal));
  if (g) Graph = g;
  return Graph->CheckDAG();
}

base::Status Engine::EditGraph(const std::function<base::Status(agentloop::Graph&)>& fn) {
  if (confirmed.load() && !paused.load() && running.load())
    return base::Fail("agentloop: pause the run before editing the graph");
  TRY_STATUS(fn(*Graph));
  return Graph->IsFlow() ? Graph->CheckFlow() : Graph->CheckDAG();
}

base::Status Engine::ConfirmPlan(const base::Context& ctx) {
  TRY_STATUS(Graph->CheckDAG());
  confirmed.store(true);
  emit({.Type = "plan_confirmed", .Detail = "autonomous execution enabled"});
  return saveSnapshotToWithGraph(ctx, mainSnapshotKey(), "");
}

// ---- pause, resume, reset ----

base::Status Engine::Pause(const base::Context& ctx) {
  paused.store(true);
  {
    std::lock_guard lock(cancelMu);
    if (stepCancl) stepCancl();
  }
  guidanceCh->TrySend(true);
  stepResume->TrySend(true);
  while (running.load()) {
    if (ctx.WaitFor(std::chrono::milliseconds(10))) return base::Fail(*ctx.Err());
  }
  Graph->Range([](const NodePtr& n) {
    if (n->Status == StatusRunning) n->Status = StatusPending;
  });
  emit({.Type = "paused"});
  return saveSnapshotToWithGraph(ctx, mainSnapshotKey(), "");
}

void Engine::Resume() {
  paused.store(false);
  emit({.Type = "resumed"});
}

int Engine::ResetFailures() {
  int count = 0;
  Graph->Range([&](const NodePtr& n) {
    if (n->Status == StatusFailed) {
      n->Status = StatusPending;
      ++count;
    } else if (n->Status == StatusGivenUp || n->Status == StatusAwaitingGuidance) {
      n->Status = StatusPending;
      n->RecoveryAttempts = 0;
      n->Attempts = 0;
      n->Cycle = 0;
      n->LastErr.clear();
      ++count;
    }
  });
  abandoned.store(false);
  awaiting.store(false);
  std::lock_guard lock(mu);
  awaitTask.clear();
  abandonReason.clear();
  return count;
}

void Engine::Wake() {
  guidanceCh->TrySend(true);
}

// ---- events ----

void Engine::emit(Event e) {
  e.Seq = evSeq.fetch_add(1) + 1;
  e.At = detail::NowUTC();
  {
    std::lock_guard lock(mu);
    Event copy = e;
    copy.Node.clear();
    evLog.push_back(std::move(copy));
    while (evLog.size() > 5000) evLog.pop_front();
  }
  if (!events->TrySend(std::move(e))) dropped.fetch_add(1);
}

std::vector<Event> Engine::EventLog() {
  std::lock_guard lock(mu);
  return {evLog.begin(), evLog.end()};
}

// ---- blackboard ----

void Engine::SetBlackboard(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mu);
  blackboard[key] = std::move(value);
}

void Engine::UpdateBlackboard(const std::string& key,
                              const std::function<nlohmann::json(const nlohmann::json&)>& fn) {
  std::lock_guard lock(mu);
  auto it = blackboard.find(key);
  nlohmann::json next = fn(it == blackboard.end() ? nlohmann::json() : *it);
  blackboard[key] = std::move(next);
}

nlohmann::json Engine::BlackboardCopy() {
  std::lock_guard lock(mu);
  return blackboard;
}

nlohmann::json Engine::BlackboardValue(const std::string& key) {
  std::lock_guard lock(mu);
  auto it = blackboard.find(key);
  return it == blackboard.end() ? nlohmann::json() : *it;
}

void Engine::DeleteBlackboard(const std::string& key) {
  std::lock_guard lock(mu);
  blackboard.erase(key);
}

void Engine::setSharedContext(const std::string& text) {
  std::lock_guard lock(mu);
  SharedContext = text;
}

std::string Engine::sharedContext() {
  std::lock_guard lock(mu);
  return SharedContext;
}

// ---- helpers ----

std::string cutWithEllipsis(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(base::TruncateBytes(text, max)) + "…";
}

int64_t lenientInt(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d != d || d > 9.2e18 || d < -9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

}  // namespace tessivane::agentloop
