// Phase mode: the run loop over the phase pipeline and its five built-in phases.
#include <set>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/engine.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Status ContextErr(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  return base::Ok();
}

// What changes when a pass makes progress: every node's status and counters.
std::string ProgressSignature(const Graph& g) {
  std::string sig;
  for (const auto& n : g.NodesSorted()) {
    sig += n->ID + '\x1f' + n->Status + '\x1f' + std::to_string(n->Attempts) + '\x1f' +
           std::to_string(n->RecoveryAttempts) + '\x1f' + std::to_string(n->Cycle) + '\x1e';
  }
  return sig;
}

}  // namespace

std::pair<std::vector<NodePtr>, std::vector<NodePtr>> pickDisjointBatch(
    const std::vector<NodePtr>& candidates, int limit) {
  std::vector<NodePtr> batch, rest;
  std::set<std::string> claimed;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& n = candidates[i];
    if (static_cast<int>(batch.size()) >= limit) {
      rest.push_back(n);
      continue;
    }
    if (n->Kind == KindCheckpoint) {
      if (batch.empty()) {
        batch.push_back(n);
        rest.insert(rest.end(), candidates.begin() + static_cast<long>(i) + 1, candidates.end());
        break;
      }
      rest.push_back(n);
      continue;
    }
    bool clash = false;
    for (const auto& m : n->FileMods)
      if (claimed.count(m.Path)) clash = true;
    if (clash) {
      rest.push_back(n);
      continue;
    }
    for (const auto& m : n->FileMods) claimed.insert(m.Path);
    batch.push_back(n);
  }
  return {batch, rest};
}

base::Status Engine::Run(const base::Context& ctx) {
  if (!confirmed.load())
    return base::Fail("agentloop: ConfirmPlan must be called before Run (autonomy boundary)");
  bool expected = false;
  if (!running.compare_exchange_strong(expected, true))
    return base::Fail("agentloop: already running");
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f.store(false); }
  } clear{running};

  armProtectedSnapshot();
  int idle_errors = 0;  // failed passes in a row that changed nothing else
  while (!ctx.Done()) {
    if (paused.load()) return base::Ok();
    if (abandoned.load()) {
      emit({.Type = "run_failed", .Detail = abandonReasonStr()});
      (void)saveSnapshotToWithGraph(ctx, mainSnapshotKey(), "");
      return base::Fail(ErrRunFailed());
    }
    if (awaiting.load()) {
      auto woke = guidanceCh->Recv(ctx);
      if (!woke) return base::Fail(woke.error());
      applyPendingGuidance();
      continue;
    }
    if (Graph->Done()) {
      emit({.Type = "run_done"});
      return saveSnapshotToWithGraph(ctx, mainSnapshotKey(), "");
    }
    const int64_t seq_before = evSeq.load();
    const std::string sig_before = ProgressSignature(*Graph);
    auto [pass_ctx, cancel] = base::Context::WithCancel(ctx);
    {
      std::lock_guard lock(cancelMu);
      stepCancl = cancel;
    }
    auto st = step(pass_ctx);
    const bool pass_ended = pass_ctx.Done();
    cancel();
    {
      std::lock_guard lock(cancelMu);
      stepCancl = nullptr;
    }
    if (!st && !pass_ended) {
      emit({.Type = "engine_error", .Detail = st.error().message()});
      MemoryRecord rec;
      rec.ID = "engine-err-" + std::to_string(NowNanos());
      rec.Kind = "failure";
      rec.RunID = RunID;
      rec.Text = "engine step error: " + st.error().message();
      rec.Tags = {"engine"};
      rec.CreatedAt = detail::NowUTC();
      (void)Memory->Remember(ctx, std::move(rec));
      // A pass that fails the same way without changing anything would fail again at once:
      // back off (doubling from 100 ms up to 30 s) before the next one, waking early for a
      // pause or an answer.
      if (evSeq.load() == seq_before + 1 && ProgressSignature(*Graph) == sig_before) {
        const auto wait = std::min<std::chrono::milliseconds>(
            std::chrono::milliseconds(100LL << std::min(idle_errors, 9)), std::chrono::seconds(30));
        ++idle_errors;
        auto [wctx, wcancel] = base::Context::WithTimeout(ctx, wait);
        if (guidanceCh->Recv(wctx)) guidanceCh->TrySend(true);  // keep the wake-up for its owner
        wcancel();
      } else {
        idle_errors = 0;
      }
      continue;
    }
    idle_errors = 0;
    if (!st || paused.load() || abandoned.load() || awaiting.load() || ctx.Done()) continue;
    // A pass that changed nothing would be followed by identical passes: wait for the outside
    // world when something waits on it, else end the run instead of spinning.
    if (evSeq.load() != seq_before || ProgressSignature(*Graph) != sig_before) continue;
    if (Graph->Done()) continue;
    NodePtr orphan;  // a node left waiting for a person with no wait recorded (after a restore)
    Graph->Range([&](const NodePtr& n) {
      if (!orphan && n->Status == StatusAwaitingGuidance) orphan = n;
    });
    if (orphan) {
      parkAwaitingHuman(orphan, "exhausted", "",
                        orphan->LastErr.empty() ? "waiting for guidance" : orphan->LastErr,
                        "awaiting_guidance");
      continue;
    }
    if (waitsOutside()) {
      auto woke = guidanceCh->Recv(ctx);
      if (!woke) break;
      applyPendingGuidance();
      continue;
    }
    const std::string reason = stallReason();
    {
      std::lock_guard lock(mu);
      if (abandonReason.empty()) abandonReason = reason;
    }
    abandoned.store(true);
  }
  return ContextErr(ctx);
}

bool Engine::waitsOutside() {
  bool waits = false;
  Graph->Range([&](const NodePtr& n) {
    if (n->Status == StatusWaitingHuman) waits = true;
  });
  return waits;
}

std::string Engine::stallReason() {
  std::vector<std::string> stuck;
  Graph->Range([&](const NodePtr& n) {
    if (!Terminal(n->Status) && n->Kind != KindTask)
      stuck.push_back(base::Quote(n->ID) + " (" + n->Status + ")");
  });
  std::string list;
  for (size_t i = 0; i < stuck.size() && i < 8; ++i) list += (i ? ", " : "") + stuck[i];
  if (stuck.size() > 8) list += ", …";
  return "no node can make progress: " + list;
}

base::Status Engine::step(const base::Context& ctx) {
  std::vector<Phase> phases;
  {
    std::lock_guard lock(mu);
    phases = pipeline;
  }
  for (const auto& p : phases) {
    if (paused.load() || ctx.Done()) return ContextErr(ctx);
    if (auto st = p.Run(ctx, *this); !st)
      return base::Fail(base::WrapAs(st.error(), "phase " + p.Name + ": " + st.error().message()));
  }
  return base::Ok();
}

base::Status Engine::executeNode(const base::Context& ctx, ExecContext& ec, const stepVisit& v) {
  auto& n = *ec.Node;
  if (v.blocked) return base::Ok();
  n.ErrClass.clear();
  n.RetryAfterMS = 0;
  auto ex = Executors ? Executors->Lookup(n.Kind) : nullptr;
  if (!ex) {
    n.Status = StatusFailed;
    n.LastErr = "no executor registered for kind " + base::Quote(n.Kind);
    n.ErrClass = "deterministic";
    return base::Ok();
  }
  auto st = ex->Execute(ctx, ec);
  if (ctx.Done()) {
    n.Status = StatusPending;
  } else if (!st) {
    n.Status = StatusFailed;
    n.LastErr = st.error().message();
    auto [cls, after] = ClassifyError(st.error());
    n.ErrClass = cls;
    n.RetryAfterMS = after;
  }
  return base::Ok();
}

base::Status Engine::phaseScheduleExecute(const base::Context& ctx) {
  std::vector<NodePtr> candidates;
  for (const auto& n : Graph->Ready())
    if (n->Kind != KindGate) candidates.push_back(n);
  while (!candidates.empty()) {
    if (paused.load() || ctx.Done()) return ContextErr(ctx);
    auto [batch, rest] = pickDisjointBatch(candidates, stepMode.load() ? 1 : maxParallel);
    std::vector<std::unique_ptr<ExecContext>> ecs;
    std::vector<stepVisit> visits;
    for (const auto& n : batch) {
      auto ec = std::make_unique<ExecContext>();
      ec->Engine = this;
      ec->Node = n;
      ec->bufferEvents = true;
      if (auto st = stepGate(ctx, n); !st) {
        // The nodes of this batch already marked never ran.
        for (const auto& ec : ecs) ec->Node->Status = StatusPending;
        return st;
      }
      n->Status = StatusRunning;
      n->Attempts++;
      emit({.Type = "node_started", .NodeID = n->ID});
      visits.push_back(beginStepVisit(*ec));
      ecs.push_back(std::move(ec));
    }
    ASSIGN_OR_RETURN(auto graph_json, Graph->MarshalJSON());
    for (auto& ec : ecs) ec->snapshotGraph = graph_json;
    {
      base::WaitGroup wg;
      for (size_t i = 0; i < ecs.size(); ++i) {
        ExecContext* ec = ecs[i].get();
        const stepVisit* v = &visits[i];
        wg.Go([this, &ctx, ec, v] { (void)executeNode(ctx, *ec, *v); });
      }
      wg.Wait();
    }
    for (size_t i = 0; i < ecs.size(); ++i) {
      auto& ec = *ecs[i];
      for (auto& ev : ec.TakeEvents()) emit(std::move(ev));
      finishStepVisit(ec, visits[i]);
      const auto& n = *ec.Node;
      if (n.Status == StatusFailed) {
        emit({.Type = "node_failed",
              .NodeID = n.ID,
              .Detail = n.LastErr,
              .Node = snapshotNodeJSON(n)});
      } else if (n.Status == StatusPassed) {
        emit({.Type = "node_passed", .NodeID = n.ID, .Node = snapshotNodeJSON(n)});
      }
    }
    candidates = std::move(rest);
  }
  return base::Ok();
}

base::Status Engine::phaseGates(const base::Context&) {
  for (const auto& gate : Graph->Ready()) {
    if (gate->Kind != KindGate) continue;
    std::vector<std::string> failures;
    for (const auto& v : Graph->Validators(gate->ID)) {
      if (v->Status == StatusPassed || v->Status == StatusSkipped) continue;
      std::string reason = v->OutputText("evidence");
      if (reason.empty()) reason = v->LastErr;
      if (reason.empty()) reason = "failed";
      failures.push_back(v->ID + ": " + reason);
    }
    const std::string task_id = gate->ParentID;
    if (failures.empty()) {
      gate->Status = StatusPassed;
      setRecovery(task_id, "", std::nullopt);
      emit({.Type = "gate_passed", .NodeID = gate->ID, .TaskID = task_id});
    } else {
      gate->Status = StatusFailed;
      gate->LastErr = base::Join(std::span<const std::string>(failures), " | ");
      setRecovery(task_id, recoveryHintFor(task_id), failures);
      emit({.Type = "gate_failed", .NodeID = gate->ID, .TaskID = task_id, .Detail = gate->LastErr});
    }
  }
  return base::Ok();
}

base::Status Engine::phaseRecover(const base::Context& ctx) {
  applyFailureGuidance();
  std::set<std::string> handled;
  auto climb = [&](const NodePtr& task, const NodePtr& gate) -> base::Status {
    if (failureHandlerArmed(task)) return base::Ok();
    auto st = recoverTask(ctx, task, gate);
    if (!st && ctx.Done()) return st;
    return base::Ok();
  };
  for (const auto& n : Graph->NodesSorted()) {
    if (n->Kind != KindGate || n->Status != StatusFailed) continue;
    auto task = n->ParentID.empty() ? nullptr : Graph->Node(n->ParentID);
    if (!task) {
      n->Status = StatusPending;
      continue;
    }
    handled.insert(task->ID);
    TRY_STATUS(climb(task, n));
    if (awaiting.load() || abandoned.load()) return base::Ok();
  }
  for (const auto& n : Graph->NodesSorted()) {
    if (n->Status != StatusFailed || n->Kind == KindTask || n->Kind == KindGate) continue;
    auto task = owningTask(n);
    if (!task || handled.count(task->ID)) continue;
    auto gate = Graph->GateOf(task->ID);
    if (!gate || gate->Status == StatusFailed) continue;
    handled.insert(task->ID);
    auto evid = recoveryEvidence(task);
    evid.push_back(n->ID + ": " + (n->LastErr.empty() ? std::string("failed") : n->LastErr));
    setRecovery(task->ID, recoveryHintFor(task->ID), evid);
    TRY_STATUS(climb(task, gate));
    if (awaiting.load() || abandoned.load()) break;
  }
  return base::Ok();
}

base::Status Engine::phasePropagate(const base::Context&) {
  Graph->SettleFailureHandlers();
  applyFailureGuidance();
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& t : Graph->NodesSorted()) {
      if (t->Kind != KindTask || t->Status == StatusPassed) continue;
      auto gate = Graph->GateOf(t->ID);
      if (!gate || gate->Status != StatusPassed) continue;
      bool all = true;
      for (const auto& c : Graph->Children(t->ID))
        if (!Terminal(c->Status) && c->Status != StatusFailed) all = false;
      if (!all) continue;
      t->Status = StatusPassed;
      emit({.Type = "task_passed", .TaskID = t->ID});
      changed = true;
    }
  }
  return base::Ok();
}

base::Status Engine::phasePersist(const base::Context& ctx) {
  return saveSnapshotToWithGraph(ctx, mainSnapshotKey(), "");
}

}  // namespace tessivane::agentloop
