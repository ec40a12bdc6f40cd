// Execution receipts: per task of a run, the last observed build and test verdicts, each bound to
// the run, the task and the content fingerprint of the workspace when it was observed, so that
// model-driven gates can rely on a failed verdict only while it still describes the candidate.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/base/error.h"

namespace tessivane::services {

struct deterministicExecutionResult {
  std::string NodeID;
  std::string Kind;  // "build" or "test"
  bool Passed = false;
  std::string CandidateFingerprint;
  std::string Evidence;
};

struct deterministicExecutionEvidence {
  int64_t SchemaVersion = 1;
  std::string RunID;
  std::string TaskID;
  std::map<std::string, deterministicExecutionResult> Results;
};

nlohmann::ordered_json ToJSON(const deterministicExecutionEvidence& e);

// "t3" for a node "t3.build_gate" without a parent; the trimmed parent when set; else "global".
std::string executionEvidenceTaskID(const agentloop::Node* node);
bool isObservedDeterministicExecutionResult(std::string_view kind, std::string_view evidence);

// Records one verdict of kind "build" or "test"; best effort, never fails. The receipt is
// updated as one step under the engine's lock, so parallel gates of one task keep both kinds.
void recordDeterministicExecutionEvidence(const agentloop::ValidateContext* vc,
                                          std::string_view kind,
                                          const agentloop::ValidationResult* result);
base::Result<deterministicExecutionEvidence> deterministicExecutionEvidenceFromBlackboard(
    const nlohmann::json& value, std::string_view run_id, std::string_view task_id);
// The failed results still describing the current workspace, or none and the reason.
std::pair<std::vector<deterministicExecutionResult>, std::string> freshFailedExecutionEvidence(
    const agentloop::ValidateContext* vc);
std::string executionEvidencePromptBlock(const agentloop::ValidateContext* vc);

}  // namespace tessivane::services
