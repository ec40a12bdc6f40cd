// The node executors that live beside the engine and the table of built-in kinds.
#include "internal/agentloop/action_executor.h"
#include "internal/agentloop/codec.h"
#include "internal/agentloop/engine.h"
#include "internal/agentloop/model_swap.h"
#include "internal/agentloop/task_breakdown.h"
#include "internal/agentloop/protected_files.h"
#include "internal/agentloop/rollback_nodes.h"
#include "internal/agentloop/validators.h"
#include "internal/agentloop/workspace_lease.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace tessivane::agentloop {

base::Status execCheckpoint(const base::Context& ctx, ExecContext& ec) {
  Engine& e = *ec.Engine;
  const std::string key = CheckpointKey(e.RunID, ec.Node->ID);
  // A checkpoint runs alone in its batch, so the live graph is consistent.
  TRY_STATUS(e.saveSnapshotToWithGraph(ctx, key, ""));
  (void)e.Store->Set(ctx, LastCheckpointKey(e.RunID), key);
  if (!e.shadowDir.empty() && !e.Workdir.empty()) {
    auto tree = e.shadowSnapshot ? e.shadowSnapshot(ctx, e) : shadowSnapshot(e.shadowDir, e.Workdir);
    if (tree) {
      e.SetBlackboard("flow:shadow_tree:" + ec.Node->ID, *tree);
      e.SetBlackboard("flow:last_shadow_tree", *tree);
      ec.Node->SetOutput("shadow_tree", *tree);
    } else {
      ec.Node->SetOutput("shadow_error", tree.error().message());
    }
  }
  ec.Node->SetOutput("snapshot_key", key);
  ec.Node->SetOutput(
      "at", detail::FormatTime(std::chrono::floor<std::chrono::seconds>(detail::NowUTC())));
  ec.Node->Status = StatusPassed;
  return base::Ok();
}

namespace {

// A node's settings object; null when the configuration is empty or not an object.
const nlohmann::json& nodeSettings(const Node& n) {
  static const nlohmann::json kNull;
  return n.Spec.is_object() ? n.Spec : kNull;
}

int64_t settingInt(const Node& n, const char* key, int64_t def) {
  const auto& s = nodeSettings(n);
  if (s.is_null()) return def;
  auto it = s.find(key);
  if (it == s.end() || !it->is_number()) return def;
  const int64_t v = lenientInt(*it);
  return v > 0 ? v : def;
}

std::string bbText(const nlohmann::json& bb, const char* key) {
  auto it = bb.find(key);
  return it != bb.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

base::Status execStuck(const base::Context&, ExecContext& ec) {
  Engine& e = *ec.Engine;
  Node& n = *ec.Node;
  const int64_t threshold = settingInt(n, "threshold", 3);
  if (!n.Outputs.is_object()) n.Outputs = nlohmann::json::object();
  const auto bb = e.BlackboardCopy();
  std::string key = bbText(bb, "flow:last_failure_hash");
  if (key.empty()) {
    const std::string failure = bbText(bb, "flow:last_failure");
    const std::string node = bbText(bb, "flow:last_failed_node");
    if (failure.empty() || node.empty()) {
      n.SetOutput("repeats", 0);
      n.Status = StatusPassed;
      return base::Ok();
    }
    key = node + "|" + failureHash(failure);
  }
  int64_t count = 0;
  if (auto it = bb.find("flow:failure_hashes"); it != bb.end() && it->is_object())
    if (auto c = it->find(key); c != it->end()) count = lenientInt(*c);
  n.SetOutput("repeats", count);
  n.SetOutput("hash", key);
  if (count < threshold) {
    n.Status = StatusPassed;
    return base::Ok();
  }
  n.Status = StatusFailed;
  n.LastErr = "stuck: the same normalized failure repeated " + std::to_string(count) +
              "\u00d7 (threshold " + std::to_string(threshold) +
              ") \u2014 redirecting for escalation";
  return base::Ok();
}

base::Status execTriage(const base::Context&, ExecContext& ec) {
  Engine& e = *ec.Engine;
  const std::string last = bbText(e.BlackboardCopy(), "flow:last_failed_node");
  std::string cls = "default", from;
  int64_t after = 0;
  if (auto n = last.empty() ? nullptr : e.Graph->Node(last)) {
    std::string c(base::TrimSpace(n->ErrClass));
    if (c == "unsupported_verifier") c = "verification_unavailable";
    if (!c.empty()) cls = c;
    after = n->RetryAfterMS;
    from = n->ID;
  }
  ec.Node->ErrClass = cls;
  ec.Node->RetryAfterMS = after;
  ec.Node->SetOutput("class", cls);
  ec.Node->SetOutput("from", from);
  e.SetBlackboard("flow:triage_class", cls);
  e.SetBlackboard("flow:retry_after_ms", after);
  ec.Node->Status = StatusPassed;
  return base::Ok();
}

base::Status execWait(const base::Context& ctx, ExecContext& ec) {
  Engine& e = *ec.Engine;
  Node& n = *ec.Node;
  const int64_t base_ms = settingInt(n, "base_ms", 1000);
  const int64_t max_ms = settingInt(n, "max_ms", 60000);
  const int visit = std::max(n.Attempts, 1);
  int64_t backoff = base_ms;
  for (int i = 1; i < visit && backoff < max_ms; ++i) backoff *= 2;
  int64_t wait = std::min(backoff, max_ms);
  const int64_t hint = lenientInt(e.BlackboardCopy().value("flow:retry_after_ms", nlohmann::json()));
  if (hint > 0) {
    e.SetBlackboard("flow:retry_after_ms", 0);
    wait = std::min<int64_t>(hint, 600000);
  }
  e.emit({.Type = "flow_waiting",
          .NodeID = n.ID,
          .Detail = "backing off " + base::FormatDuration(std::chrono::milliseconds(wait)) +
                    " (visit " + std::to_string(visit) + ")"});
  // Portions of at most a second bound how long a cancelled run keeps this task.
  for (int64_t left = wait; left > 0;) {
    const int64_t part = std::min<int64_t>(left, 1000);
    auto st = e.sleep ? e.sleep(ctx, std::chrono::milliseconds(part))
                      : base::SleepContext(ctx, std::chrono::milliseconds(part));
    if (!st) return st;
    if (auto err = ctx.Err()) return base::Fail(*err);
    left -= part;
  }
  n.SetOutput("slept_ms", wait);
  n.Status = StatusPassed;
  return base::Ok();
}

base::Status execControl(const base::Context&, ExecContext& ec) {
  ec.Node->Status = StatusPassed;
  return base::Ok();
}

base::Status execHumanGate(const base::Context&, ExecContext& ec) {
  if (ec.Engine && ec.Engine->Confirmed()) {
    ec.Node->Status = StatusPassed;
    ec.Emit(Event{.Type = "human_gate_auto_passed",
                  .NodeID = ec.Node->ID,
                  .Detail = "autonomous mode: human gate auto-approved post-confirmation"});
    return base::Ok();
  }
  ec.Node->Status = StatusWaitingHuman;
  return base::Ok();
}

std::shared_ptr<ExecutorRegistry> NewExecutorRegistry() {
  auto r = std::make_shared<ExecutorRegistry>();
  for (const char* kind : {"start", "end", "fail", "for_each"})
    r->Register(kind, std::make_shared<FuncExecutor>(execControl));
  r->Register("human_gate", std::make_shared<FuncExecutor>(execHumanGate));
  r->Register("checkpoint", std::make_shared<FuncExecutor>(execCheckpoint));
  r->Register("guidance", std::make_shared<FuncExecutor>(execGuidance));
  r->Register("triage", std::make_shared<FuncExecutor>(execTriage));
  r->Register("wait", std::make_shared<FuncExecutor>(execWait));
  r->Register("stuck_check", std::make_shared<FuncExecutor>(execStuck));
  r->Register("compact", std::make_shared<FuncExecutor>(execCompact));
  r->Register("action", std::make_shared<FuncExecutor>(execAction));
  r->Register("model_swap", std::make_shared<FuncExecutor>(execModelSwap));
  r->Register("task_breakdown", std::make_shared<FuncExecutor>(execTaskBreakdown));
  for (const char* kind : {"test", "rule", "verify"})
    r->Register(kind, std::make_shared<FuncExecutor>(execValidation));
  registerWorkspaceExecutors(*r);
  return r;
}

void Engine::armProtectedSnapshot() {
  {
    std::lock_guard lock(mu);
    if (!Goal.empty()) blackboard["agentloop/goal"] = Goal;
    if (Workdir.empty()) return;
    if (blackboard.contains("agentloop/protected/snapshot") &&
        blackboard.contains("agentloop/protected/seeded-paths"))
      return;
  }
  // The walks run outside the lock; entries set meanwhile are kept.
  nlohmann::json snapshot = nlohmann::json::object();
  for (auto& [path, content] : SnapshotProtectedFiles(Workdir)) snapshot[path] = content;
  nlohmann::json seeded = nlohmann::json::object();
  for (const auto& path : SnapshotSeededPaths(Workdir)) seeded[path] = true;
  std::lock_guard lock(mu);
  if (!blackboard.contains("agentloop/protected/snapshot"))
    blackboard["agentloop/protected/snapshot"] = std::move(snapshot);
  if (!blackboard.contains("agentloop/protected/seeded-paths"))
    blackboard["agentloop/protected/seeded-paths"] = std::move(seeded);
}

}  // namespace tessivane::agentloop
