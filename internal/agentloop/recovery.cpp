// The recovery ladder of phase-mode tasks, the per-task recovery notes and failure-pathway
// guidance.
#include <random>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/engine.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace tessivane::agentloop {
namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string JoinLines(const std::vector<std::string>& lines, std::string_view sep) {
  return base::Join(std::span<const std::string>(lines), sep);
}

bool Settled(std::string_view s) {
  return s == StatusPassed || s == StatusSkipped || s == StatusGivenUp || s == StatusFailed;
}

}  // namespace

std::chrono::nanoseconds backoff(const RecoveryPolicy& p, int cycle) {
  using std::chrono::milliseconds;
  const auto base_d = milliseconds(std::max<int64_t>(p.BackoffBaseMS, 100));
  const auto ceiling = milliseconds(std::max<int64_t>(p.BackoffMaxMS, 1000));
  std::chrono::nanoseconds d = base_d;
  for (int left = cycle; left > 1 && d < ceiling; --left) d *= 2;
  d = std::min<std::chrono::nanoseconds>(d, ceiling);
  static thread_local std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<int64_t> jitter(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(base_d).count() - 1);
  return d + std::chrono::nanoseconds(jitter(rng));
}

NodePtr Engine::owningTask(const NodePtr& node) const {
  if (!node) return nullptr;
  std::string id = node->ParentID;
  for (int guard = 0; !id.empty() && guard < 10000; ++guard) {
    auto n = Graph->Node(id);
    if (!n) return nullptr;
    if (n->Kind == KindTask) return n;
    id = n->ParentID;
  }
  return nullptr;
}

void Engine::setRecovery(const std::string& task_id, const std::string& hint,
                         std::optional<std::vector<std::string>> evidence) {
  std::lock_guard lock(mu);
  if (hint.empty() && !evidence) {
    recHints.erase(task_id);
    recEvid.erase(task_id);
    return;
  }
  recHints[task_id] = hint;
  recEvid[task_id] = evidence ? std::move(*evidence) : std::vector<std::string>{};
}

std::string Engine::recoveryHintFor(const std::string& task_id) {
  std::lock_guard lock(mu);
  std::string h;
  if (auto it = recHints.find(task_id); it != recHints.end()) h = it->second;
  std::string g;
  if (auto it = blackboard.find("recovery_guidance:" + task_id);
      it != blackboard.end() && it->is_string())
    g = it->get<std::string>();
  if (g.empty()) return h;
  if (h.empty()) return "Failure-pathway guidance:\n" + g;
  return h + "\n\nFailure-pathway guidance:\n" + g;
}

std::string Engine::recoveryHint(const NodePtr& node) {
  return node ? recoveryHintFor(node->ID) : "";
}

std::vector<std::string> Engine::recoveryEvidence(const NodePtr& node) {
  if (!node) return {};
  std::lock_guard lock(mu);
  auto it = recEvid.find(node->ID);
  return it == recEvid.end() ? std::vector<std::string>{} : it->second;
}

std::string Engine::abandonReasonStr() {
  std::lock_guard lock(mu);
  return abandonReason;
}

std::string Engine::failedClass(const NodePtr& task) {
  if (!task) return "";
  for (const auto& n : descendants(*Graph, task->ID))
    if (n->Status == StatusFailed && !n->ErrClass.empty()) return n->ErrClass;
  return task->ErrClass;
}

bool Engine::isAwaiting(const NodePtr& node) {
  if (!node || !awaiting.load()) return false;
  std::lock_guard lock(mu);
  return awaitTask == node->ID;
}

void Engine::rearmTaskForRetry(const NodePtr& task, const NodePtr& gate, bool reset_actions) {
  for (const auto& n : descendants(*Graph, task->ID))
    if (n->Status == StatusFailed) n->Status = StatusPending;
  if (gate) {
    for (const auto& v : Graph->Validators(gate->ID))
      if (v->Status == StatusFailed) v->Status = StatusPending;
  }
  if (reset_actions) {
    for (const auto& c : Graph->Children(task->ID))
      if (c->Kind == KindAction) c->Status = StatusPending;
  }
  for (const auto& h :
       Graph->FailureHandlers(task->ID, [this](const NodePtr& n) { return owningTask(n); }))
    if (Settled(h->Status)) h->Status = StatusPending;
  if (gate && gate->Status == StatusFailed) gate->Status = StatusPending;
}

void Engine::markGivenUp(const NodePtr& node, const NodePtr& gate, const std::string& reason) {
  node->Status = StatusGivenUp;
  node->LastErr = reason;
  if (gate) gate->Status = StatusGivenUp;
  {
    std::lock_guard lock(mu);
    if (abandonReason.empty()) abandonReason = "task " + base::Quote(node->ID) + ": " + reason;
  }
  abandoned.store(true);
}

bool Engine::failureHandlerArmed(const NodePtr& task) {
  if (!task) return false;
  const auto edges = Graph->EdgesCopy();
  for (const auto& h :
       Graph->FailureHandlers(task->ID, [this](const NodePtr& n) { return owningTask(n); })) {
    if (Settled(h->Status)) continue;
    for (const auto& e : edges) {
      if (e.Type != EdgeOnFailure || e.To != h->ID) continue;
      auto src = Graph->Node(e.From);
      if (src && src->Status == StatusFailed) return true;
    }
  }
  return false;
}

void Engine::applyFailureGuidance() {
  for (const auto& e : Graph->EdgesCopy()) {
    if (e.Type != EdgeOnFailure) continue;
    auto target = Graph->Node(e.To);
    if (!target || target->Status != StatusPassed) continue;
    const auto& text = target->Out("text");
    if (!text.is_string()) continue;
    const std::string t = text.get<std::string>();
    if (base::TrimSpace(t).empty()) continue;
    auto task = owningTask(Graph->Node(e.From));
    if (!task) continue;
    SetBlackboard("recovery_guidance:" + task->ID, cutWithEllipsis(t, 3000));
  }
}

base::Status Engine::recoverTask(const base::Context& ctx, const NodePtr& task,
                                 const NodePtr& gate) {
  if (task->Status == StatusGivenUp || isAwaiting(task)) return base::Ok();
  int budget =
      task->Recovery.MaxAttempts > 0 ? task->Recovery.MaxAttempts : defRecovery.MaxAttempts;
  if (budget <= 0) budget = 8;
  if (budget > 20) budget = 20;
  if (task->RecoveryAttempts >= budget) return exhaustTask(ctx, task, gate);
  const RecoveryPolicy& p = task->Recovery.Rungs.empty() ? defRecovery : task->Recovery;

  auto rung_at = [&](int pos) -> const RecoveryRung* {
    for (const auto& r : p.Rungs) {
      const int w = std::max(r.Attempts, 1);
      if (pos < w) return &r;
      pos -= w;
    }
    return nullptr;
  };
  const RecoveryRung* rung = rung_at(task->Attempts);
  if (!rung) {
    task->Attempts = 0;
    task->Cycle++;
    rung = p.Rungs.empty() ? nullptr : &p.Rungs.front();
    const auto d = backoff(p, task->Cycle);
    emit({.Type = "recovery_cycle",
          .TaskID = task->ID,
          .Detail = "ladder cycle " + std::to_string(task->Cycle) + ", backing off " +
                    base::FormatDuration(d) + " (within recovery budget " + std::to_string(budget) +
                    ")"});
    TRY_STATUS(base::SleepContext(ctx, d));
  }
  if (failedClass(task) == "deterministic") {
    while (rung && rung->Agent.empty() && !rung->Replan) {
      const RecoveryRung* next = rung_at(task->Attempts + 1);
      if (!next) break;
      task->Attempts++;
      rung = next;
    }
  }
  static const RecoveryRung kNone{};
  if (!rung) rung = &kNone;
  task->Attempts++;
  task->RecoveryAttempts++;
  const auto evidence = recoveryEvidence(task);
  emit({.Type = "recovery_attempt",
        .TaskID = task->ID,
        .Detail = "strategy=" + rung->Strategy + " agent=" + rung->Agent +
                  " attempt=" + std::to_string(task->RecoveryAttempts) + "/" +
                  std::to_string(budget) + " cycle=" + std::to_string(task->Cycle)});
  {
    MemoryRecord rec;
    rec.ID = "fail-" + task->ID + "-" + std::to_string(NowNanos());
    rec.Kind = "failure";
    rec.RunID = RunID;
    rec.TaskID = task->ID;
    rec.Text = "task " + base::Quote(task->Title) + " failed gate: " + JoinLines(evidence, "; ") +
               " (strategy now: " + rung->Strategy + ")";
    rec.Tags = {"recovery", task->ID};
    rec.CreatedAt = detail::NowUTC();
    (void)Memory->Remember(ctx, std::move(rec));
  }
  if (rung->Replan) {
    emit({.Type = "replan", .TaskID = task->ID});
    if (!Planner->Replan(ctx, *this, task, evidence)) Graph->ResetSubtree(task->ID);
    setRecovery(task->ID, rung->Hint, evidence);
    return base::Ok();
  }
  if (!rung->Agent.empty()) {
    if (auto agent = Agents ? Agents->Lookup(rung->Agent) : nullptr) {
      auto recalled = Memory->Recall(ctx, task->Title + " failure", 8, {"recovery"});
      AgentInput in;
      in.RunID = RunID;
      in.Goal = Goal;
      in.Node = gate;
      in.Task = task;
      in.Hint = rung->Hint;
      in.Evidence = evidence;
      if (recalled) in.Recalled = std::move(*recalled);
      in.Blackboard = BlackboardCopy();
      in.SharedContext = sharedContext();
      auto out = agent->Run(ctx, in);
      if (out) {
        SetBlackboard("recovery:" + task->ID, out->Text);
        for (auto m : out->Memories) {
          m.Kind = "fix";
          m.RunID = RunID;
          m.TaskID = task->ID;
          (void)Memory->Remember(ctx, std::move(m));
        }
      }
    }
  }
  rearmTaskForRetry(task, gate, rung->Strategy != "retry");
  setRecovery(task->ID, rung->Hint, evidence);
  return base::Ok();
}

base::Status Engine::exhaustTask(const base::Context& ctx, const NodePtr& task,
                                 const NodePtr& gate) {
  const auto evidence = recoveryEvidence(task);
  const std::string m = "recovery budget exhausted after " +
                        std::to_string(task->RecoveryAttempts) +
                        " attempts: " + JoinLines(evidence, "; ");
  {
    MemoryRecord rec;
    rec.ID = "exhausted-" + task->ID + "-" + std::to_string(NowNanos());
    rec.Kind = "failure";
    rec.RunID = RunID;
    rec.TaskID = task->ID;
    rec.Text = "task gave up: " + m;
    rec.Tags = {"recovery", "exhausted", task->ID};
    rec.CreatedAt = detail::NowUTC();
    (void)Memory->Remember(ctx, std::move(rec));
  }
  std::string rule;
  for (const auto& line : evidence) {
    rule = parsePolicyConflictRule(line);
    if (!rule.empty()) break;
  }
  std::string detail_text;
  if (!rule.empty() && guidanceOnExhaustion) {
    parkAwaitingHuman(task, "policy", rule, m, "awaiting_policy_decision");
    detail_text = m;
  } else if (!rule.empty()) {
    markGivenUp(task, gate, m + " (policy conflict, no human to decide: giving up)");
    detail_text = m + " (policy conflict, headless: giving up)";
  } else if (guidanceOnExhaustion) {
    parkAwaitingHuman(task, "exhausted", "", m, "awaiting_guidance");
    detail_text = m;
  } else {
    markGivenUp(task, gate, m);
    detail_text = m + " (no guidance consumer: giving up)";
  }
  emit({.Type = "recovery_exhausted",
        .TaskID = task->ID,
        .Detail = detail_text,
        .Node = snapshotNodeJSON(*task)});
  return base::Ok();
}

}  // namespace tessivane::agentloop
