// A failed task-breakdown planning attempt, classified: its failure kind, the engine's error
// class, the advice for the user and the evidence of the workspace state, as the planning-failure
// envelope written into the failed run's folder.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/core/vocabulary.h"

namespace tessivane::services {

// The swarm's workspace preflight refusal, carried by a base::Error (find it with
// err.As<WorkspacePreflightError>()).
struct WorkspacePreflightError : base::ErrorDetail {
  std::string Kind;
  std::string Source;
  std::string Tool;
  std::string Command;
  std::vector<std::string> ExpectedTools;
  std::string Detail;
  // "workspace preflight: <kind>" and ": <detail>" when there is one.
  std::string Text() const;
  base::Error ToError() const;
};

struct workspacePreflightClass {
  std::string Kind;
  std::string ErrClass;
  bool Matched = false;
};
workspacePreflightClass classifyWorkspacePreflightFailure(const std::optional<base::Error>& err);
std::string classifyPlanningFailureKind(std::string_view message,
                                        const std::optional<base::Error>& err);

struct planningFailureClass {
  std::string Message;
  std::string ErrClass;
  int64_t RetryAfterMS = 0;
  std::string Kind;
  std::string Remediation;
  std::optional<nlohmann::ordered_json> Evidence;
};
planningFailureClass classifyPlanningFailure(const std::optional<base::Error>& err);
std::optional<nlohmann::ordered_json> workspacePreflightEvidence(
    const std::optional<base::Error>& err);
std::string planningFailureRemediation(std::string_view kind);

std::string planningFailureCanonicalRoot(std::string_view path);
// The digest or the error text; exactly one is non-empty.
std::pair<std::string, std::string> planningFailureContentInventory(std::string_view root);
std::string planningFailureManifestSHA256(
    const std::optional<core::WorkspaceDeliverableManifest>& manifest);

struct planningFailureEnvelope {
  int SchemaVersion = 3;
  std::string RunID;
  std::string Goal;
  std::string Workdir;
  std::string Stage = "task_breakdown";
  std::string Reason;
  std::string ErrClass;
  int64_t RetryAfterMS = 0;
  std::string FailureKind;
  std::string Remediation;
  std::optional<nlohmann::ordered_json> WorkspacePreflight;
  std::string SourceRoot;
  std::string SourceInventorySHA256;
  std::string WorkspaceInventorySHA256;
  std::string SourceInventoryError;
  std::string WorkspaceInventoryError;
  std::string WorkspaceManifestSHA256;
  std::optional<core::TaskBreakdownPreflight> TaskBreakdownPreflight;
  bool WorkspacePolicyChecked = false;
  base::Time CreatedAt{};
};
nlohmann::ordered_json ToJSON(const planningFailureEnvelope& e);

}  // namespace tessivane::services
