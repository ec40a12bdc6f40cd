#include "services/agentloop/analytics.h"

#include <algorithm>
#include <vector>

#include "internal/agentloop/engine.h"
#include "internal/analytics/analytics.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::services {
namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string failureKind(std::string_view text) {
  std::string lower = base::ToLower(base::TrimSpace(text));
  if (lower.empty()) return "unknown";
  if (lower.size() > 400) lower.resize(400);
  struct Rule {
    std::initializer_list<std::string_view> phrases;
    const char* kind;
  };
  static const Rule rules[] = {
      {{"target still failing:"}, "target_still_failing"},
      {{"target function missing:"}, "target_missing"},
      {{"target not re-checked:"}, "verification_incomplete"},
      {{"executable file not found", "package manager is not installed", "toolchain not available"},
       "toolchain_missing"},
      {{"context window budget exhausted", "context length", "contextwindow"}, "context_overflow"},
      {{"dependency installation failed"}, "dependency_install_failed"},
      {{"review blocked"}, "review_blocked"},
      {{"produced no file changes", "file protocol"}, "no_file_changes"},
      {{"reverted edits to protected files", "protected files"}, "protected_file_reverted"},
      {{"outside the accepted-write ledger"}, "unowned_write"},
      {{"workspace guard violations", "out-of-scope", "outside this visible task"},
       "scope_violation"},
      {{"contract verification incomplete", "verification engine did not evaluate"},
       "verification_incomplete"},
      {{"contract rules:", "newly failing"}, "rule_regression"},
      {{"unit tests", "test(s) are still failing", "tests failed"}, "tests_failed"},
      {{"build failed", "build verify", "build not verified", "compile", "typecheck"},
       "build_failed"},
      {{"required ui proof", "ui verify", "no runnable web app"}, "ui_proof_missing"},
      {{"no shadow checkpoint"}, "no_checkpoint"},
      {{"stuck:"}, "stuck_detected"},
      {{"guidance budget spent"}, "guidance_exhausted"},
      {{"refused (policy conflict", "policy"}, "policy_refusal"},
      {{"empty response", "http 5", "timeout", "timed out"}, "provider_transient"},
      {{"rule"}, "rule_violation"},
  };
  for (const auto& r : rules)
    if (containsAny(lower, r.phrases)) return r.kind;
  return "other";
}

std::string retryKind(std::string_view text) {
  const std::string lower = base::ToLower(base::TrimSpace(text));
  if (lower.empty()) return "unknown";
  if (containsAny(lower, {"transient provider"})) return "provider_transient";
  if (containsAny(lower, {"no file changes"})) return "no_file_changes";
  if (containsAny(lower, {"file protocol", "terminal response"})) return "output_protocol";
  if (containsAny(lower, {"scope"})) return "scope_violation";
  if (containsAny(lower, {"protected"})) return "protected_file_reverted";
  if (containsAny(lower, {"compile", "typecheck"})) return "patch_compile_failed";
  if (containsAny(lower, {"verdict"})) return "review_verdict_format";
  if (containsAny(lower, {"read-only", "permission"})) return "permission_denied";
  return "other";
}

std::map<std::string, int> topCounts(const std::map<std::string, int>& table, int n) {
  if (table.empty()) return {};
  std::vector<std::pair<std::string, int>> entries(table.begin(), table.end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (n > 0 && static_cast<size_t>(n) < entries.size()) entries.resize(n);
  return {entries.begin(), entries.end()};
}

std::string nodeSnapshotField(const std::string& member, const agentloop::Event& e) {
  if (e.Node.empty()) return "";
  auto parsed = base::DecodeStrict(e.Node);
  if (!parsed || !parsed->is_object()) return "";
  const auto& j = *parsed;
  auto it = j.find(member);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

loopAnalytics::loopAnalytics(std::string run_id, std::string loop_id, bool new_project)
    : runID(std::move(run_id)),
      loopID(std::move(loop_id)),
      newProj(new_project),
      started(std::chrono::steady_clock::now()) {
  track = [](const std::string& event, const nlohmann::json& props) {
    analytics::Track(event, props);
  };
}

std::shared_ptr<loopAnalytics> newLoopAnalytics(const std::string& run_id,
                                                const std::string& loop_id, bool new_project) {
  return std::make_shared<loopAnalytics>(run_id, loop_id, new_project);
}

void loopAnalytics::emit(const std::string& name, nlohmann::json props) {
  if (!props.contains("run_id")) props["run_id"] = runID;
  if (!props.contains("loop_id")) props["loop_id"] = loopID;
  if (!props.contains("new_project")) props["new_project"] = newProj;
  if (track) track(name, props);
}

void loopAnalytics::SetTaskCount(int n) {
  std::lock_guard lk(mu);
  taskCount = n;
}

void loopAnalytics::Observe(const agentloop::Event& e) {
  std::lock_guard lk(mu);
  const auto& t = e.Type;
  if (t == "node_started") {
    nodesSeen.insert(e.NodeID);
    ++nodeVisits;
  } else if (t == "node_passed") {
    ++nodePassed;
  } else if (t == "node_failed") {
    ++nodeFailed;
    const auto kind = failureKind(e.Detail);
    const auto cls = nodeSnapshotField("err_class", e);
    const auto hash = agentloop::NormalizedFailureFingerprint(e.Detail);
    ++failureKinds[kind];
    if (!cls.empty()) ++failureClasses[cls];
    if (!hash.empty()) ++failureHashes[hash];
    emit("agent_loop_node_failed", {{"node_id", e.NodeID},
                                    {"node_kind", nodeSnapshotField("kind", e)},
                                    {"node_role", nodeSnapshotField("agent", e)},
                                    {"task_id", e.TaskID},
                                    {"failure_kind", kind},
                                    {"err_class", cls},
                                    {"failure_hash", hash},
                                    {"detail_length", e.Detail.size()},
                                    {"visit", nodeVisits}});
  } else if (t == "action_attempt_retry") {
    ++retries;
    std::string reason;
    int attempt = 0, max = 0;
    if (e.ActionAttempt) {
      reason = e.ActionAttempt->RetryReason.empty() ? e.ActionAttempt->Error
                                                    : e.ActionAttempt->RetryReason;
      attempt = e.ActionAttempt->Attempt;
      max = e.ActionAttempt->MaxAttempts;
    }
    const auto kind = retryKind(reason);
    ++retryKinds[kind];
    emit("agent_loop_node_retry", {{"node_id", e.NodeID},
                                   {"task_id", e.TaskID},
                                   {"retry_kind", kind},
                                   {"attempt", attempt},
                                   {"max_attempts", max},
                                   {"reason_length", reason.size()}});
  } else if (t == "recovery_cycle") {
    ++recoveryCycles;
    emit("agent_loop_recovery_cycle",
         {{"node_id", e.NodeID}, {"task_id", e.TaskID}, {"cycles", recoveryCycles}});
  } else if (t == "repeat_failure") {
    ++repeatFailures;
    emit("agent_loop_repeat_failure", {{"node_id", e.NodeID}, {"task_id", e.TaskID}});
  } else if (t == "model_swapped") {
    ++modelSwaps;
    emit("agent_loop_model_swapped",
         {{"node_id", e.NodeID}, {"task_id", e.TaskID}, {"swaps", modelSwaps}});
  } else if (t == "awaiting_guidance") {
    ++guidanceAsks;
    emit("agent_loop_guidance_requested",
         {{"node_id", e.NodeID}, {"task_id", e.TaskID}, {"asks", guidanceAsks}});
  } else if (t == "replan") {
    ++replans;
  } else if (t == "context_compacted") {
    ++compactions;
  } else if (t == "checkpoint") {
    ++checkpoints;
  } else if (t == "recovery_attempt") {
    if (e.Detail.find("rolled back") != std::string::npos) ++rollbacks;
  } else if (t == "engine_error") {
    ++engineErrors;
  } else if (t == "recovery_exhausted") {
    ++recoveryExhaust;
  }
}

void loopAnalytics::ObserveLLM(const agentloop::LLMCallTelemetry& call) {
  nlohmann::json props;
  {
    std::lock_guard lk(mu);
    ++llmCalls;
    ++perRoleCalls[call.Role];
    promptChars += call.SystemChars + call.MessageChars;
    tokensInput += call.TokensInput;
    tokensOutput += call.TokensOutput;
    if (call.ToolCalls > 0) {
      toolCalls += static_cast<int>(call.ToolCalls);
      perNodeTools[call.NodeID] += static_cast<int>(call.ToolCalls);
    }
    std::string errKind;
    if (!call.Error.empty()) {
      ++llmErrors;
      errKind = failureKind(call.Error);
    }
    props = {{"node_id", call.NodeID},
             {"task_id", call.TaskID},
             {"role", call.Role},
             {"model", call.Model},
             {"system_chars", call.SystemChars},
             {"message_chars", call.MessageChars},
             {"tokens_input", call.TokensInput},
             {"tokens_output", call.TokensOutput},
             {"tool_calls", call.ToolCalls},
             {"duration_ms", call.DurationMS},
             {"error_kind", errKind}};
    props["run_id"] = runID;
    props["loop_id"] = loopID;
    props["new_project"] = newProj;
  }
  if (track) track("agent_loop_llm_call", props);
}

void loopAnalytics::Finish(const std::string& outcome) {
  nlohmann::json props;
  {
    std::lock_guard lk(mu);
    if (finished) return;
    finished = true;
    int maxRepeat = 0;
    for (const auto& [_, c] : failureHashes) maxRepeat = std::max(maxRepeat, c);
    const int perNode =
        perNodeTools.empty() ? 0 : toolCalls / static_cast<int>(perNodeTools.size());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    props = {{"outcome", outcome},
             {"duration_ms", static_cast<int64_t>(ms)},
             {"task_count", taskCount},
             {"distinct_nodes", nodesSeen.size()},
             {"node_visits", nodeVisits},
             {"nodes_passed", nodePassed},
             {"nodes_failed", nodeFailed},
             {"retries", retries},
             {"recovery_cycles", recoveryCycles},
             {"repeat_failures", repeatFailures},
             {"model_swaps", modelSwaps},
             {"replans", replans},
             {"compactions", compactions},
             {"checkpoints", checkpoints},
             {"rollbacks", rollbacks},
             {"guidance_requests", guidanceAsks},
             {"recovery_exhausted", recoveryExhaust},
             {"engine_errors", engineErrors},
             {"llm_calls", llmCalls},
             {"llm_errors", llmErrors},
             {"tool_calls", toolCalls},
             {"prompt_chars", promptChars},
             {"tokens_input", tokensInput},
             {"tokens_output", tokensOutput},
             {"failure_kinds", topCounts(failureKinds, 8)},
             {"failure_classes", topCounts(failureClasses, 8)},
             {"retry_kinds", topCounts(retryKinds, 8)},
             {"distinct_failures", failureHashes.size()},
             {"max_failure_repeat", maxRepeat},
             {"tool_calls_per_node", perNode},
             {"llm_calls_by_role", topCounts(perRoleCalls, 8)}};
    props["run_id"] = runID;
    props["loop_id"] = loopID;
    props["new_project"] = newProj;
  }
  if (track) track("agent_loop_run_summary", props);
}

swarmbench::RunBehavior loopAnalytics::Counts() const {
  std::lock_guard lk(mu);
  swarmbench::RunBehavior b;
  b.TaskCount = taskCount;
  b.DistinctNodes = static_cast<int>(nodesSeen.size());
  b.NodeVisits = nodeVisits;
  b.NodeFailures = nodeFailed;
  b.Retries = retries;
  b.RecoveryCycles = recoveryCycles;
  b.Replans = replans;
  b.ModelSwaps = modelSwaps;
  b.Rollbacks = rollbacks;
  auto stuck = failureKinds.find("stuck_detected");
  b.StuckEscalations = stuck == failureKinds.end() ? 0 : stuck->second;
  b.RecoveryExhausted = recoveryExhaust;
  b.GuidanceRequests = guidanceAsks;
  b.DistinctFailures = static_cast<int>(failureHashes.size());
  for (const auto& [_, c] : failureHashes) b.MaxFailureRepeat = std::max(b.MaxFailureRepeat, c);
  b.ToolCalls = toolCalls;
  b.LLMCalls = llmCalls;
  return b;
}

void analyticsObserve(loopAnalytics* a, const agentloop::Event& e) {
  if (a) a->Observe(e);
}
void analyticsObserveLLM(loopAnalytics* a, const agentloop::LLMCallTelemetry& call) {
  if (a) a->ObserveLLM(call);
}
void analyticsFinish(loopAnalytics* a, const std::string& outcome) {
  if (a) a->Finish(outcome);
}
swarmbench::RunBehavior analyticsCounts(const loopAnalytics* a) {
  return a ? a->Counts() : swarmbench::RunBehavior{};
}

}  // namespace tessivane::services
