// The node executors that live beside the engine: checkpoint, guidance, triage and wait, and
// the step visit around every phase-mode execution.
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
namespace {

int64_t SpecInt(const Node& n, const char* key, int64_t def) {
  if (!n.Spec.is_object()) return def;
  auto it = n.Spec.find(key);
  if (it == n.Spec.end()) return def;
  const int64_t v = lenientInt(*it);
  return v > 0 ? v : def;
}

}  // namespace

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

base::Status execTriage(const base::Context&, ExecContext& ec) {
  Engine& e = *ec.Engine;
  const auto last = e.BlackboardValue("flow:last_failed_node");
  const std::string from = last.is_string() ? last.get<std::string>() : "";
  std::string cls = "default";
  int64_t after = 0;
  if (auto n = from.empty() ? nullptr : e.Graph->Node(from)) {
    std::string c(base::TrimSpace(n->ErrClass));
    if (c == "unsupported_verifier") c = "verification_unavailable";
    if (!c.empty()) cls = c;
    after = n->RetryAfterMS;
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
  const int64_t base_ms = SpecInt(*ec.Node, "backoff_base_ms", 1000);
  const int64_t max_ms = SpecInt(*ec.Node, "backoff_max_ms", 60000);
  const int visit = std::max(ec.Node->Attempts, 1);
  int64_t d = base_ms;
  for (int i = 1; i < visit && d < max_ms; ++i) d *= 2;
  d = std::min(d, max_ms);
  const int64_t hinted = lenientInt(e.BlackboardValue("flow:retry_after_ms"));
  if (hinted > 0) {
    d = std::min<int64_t>(hinted, 600000);
    e.SetBlackboard("flow:retry_after_ms", 0);
  }
  const auto dur = std::chrono::milliseconds(d);
  ec.Emit({.Type = "flow_waiting",
           .NodeID = ec.Node->ID,
           .Detail = "backing off " + base::FormatDuration(dur) + " (visit " +
                     std::to_string(visit) + ")"});
  TRY_STATUS(base::SleepContext(ctx, dur));
  ec.Node->Status = StatusPassed;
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
  r->Register("compact", std::make_shared<FuncExecutor>(execCompact));
  r->Register("action", std::make_shared<FuncExecutor>(execAction));
  r->Register("model_swap", std::make_shared<FuncExecutor>(execModelSwap));
  r->Register("task_breakdown", std::make_shared<FuncExecutor>(execTaskBreakdown));
  for (const char* kind : {"test", "rule", "verify"})
    r->Register(kind, std::make_shared<FuncExecutor>(execValidation));
  registerWorkspaceExecutors(*r);
  return r;
}

// ---- step visits ----

namespace {

// The inputs a node declares that the blackboard does not hold yet.
std::vector<std::string> checkRequiredInputs(const Node& n, const nlohmann::json& bb) {
  std::vector<std::string> missing;
  for (const auto& req : n.Requires) {
    if (req.From.empty()) continue;
    const bool has = bb.contains("pub:" + req.From) || bb.contains("out:" + req.From);
    if (!has) {
      missing.push_back(req.From + (req.Key.empty() ? "" : "#" + req.Key));
      continue;
    }
    if (!req.Key.empty()) {
      auto it = bb.find("pub:" + req.From);
      nlohmann::json pub;
      if (it != bb.end() && it->is_string()) {
        auto parsed = detail::ParseJSON(it->get<std::string>());
        if (parsed) pub = std::move(*parsed);
      }
      if (!pub.is_object() || !pub.contains(req.Key)) missing.push_back(req.From + "#" + req.Key);
    }
  }
  return missing;
}

}  // namespace

Engine::stepVisit Engine::beginStepVisit(ExecContext& ec) {
  auto& n = *ec.Node;
  stepVisit v;
  v.started = detail::NowUTC();
  DeleteBlackboard("pub:" + n.ID);
  n.EraseOutput("published");
  if (n.Outputs.is_object() &&
      (n.Outputs.contains("input_contract") || n.Outputs.contains("output_contract"))) {
    n.EraseOutput("input_contract");
    n.EraseOutput("output_contract");
    n.EraseOutput("evidence");
  }
  const auto missing = checkRequiredInputs(n, BlackboardCopy());
  if (!missing.empty()) {
    std::string text = "INPUT CONTRACT: missing declared input";
    text += missing.size() > 1 ? "s: " : ": ";
    text += base::Join(std::span<const std::string>(missing), ", ");
    v.blocked = true;
    n.Status = StatusFailed;
    n.ErrClass = "deterministic";
    n.RetryAfterMS = 0;
    n.LastErr = text;
    n.SetOutput("input_contract", missing);
    n.SetOutput("evidence", text);
  }
  std::lock_guard lock(mu);
  v.index = ++stepIOVisits[n.ID];
  return v;
}

void Engine::finishStepVisit(ExecContext& ec, const stepVisit&) {
  auto& n = *ec.Node;
  if (n.Status != StatusPassed) return;
  if (!n.Output || n.Output->Format != "json") return;
  // A passed node with a JSON contract publishes its declared output.
  auto out = BlackboardValue("out:" + n.ID);
  std::string text = out.is_string() ? out.get<std::string>() : n.OutputText("text");
  auto parsed = detail::ParseJSON(text);
  if (!parsed || !parsed->is_object()) {
    n.Status = StatusFailed;
    n.ErrClass = "output_protocol";
    n.LastErr = "OUTPUT CONTRACT: the output is not a JSON object";
    n.SetOutput("evidence", n.LastErr);
    return;
  }
  auto canon = base::Marshal(*parsed);
  if (!canon) return;
  SetBlackboard("pub:" + n.ID, *canon);
  n.SetOutput("published", *canon);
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
