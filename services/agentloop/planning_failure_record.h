// A failed task-breakdown planning attempt written as a terminal agent-loop run: a run folder with
// a fixed projection graph, a short event history, a blackboard of failure facts, the
// planning-failure envelope, the preflight record, run metadata and the run's summaries.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/agentloop/event.h"
#include "internal/agentloop/graph.h"
#include "internal/base/error.h"
#include "internal/core/vocabulary.h"
#include "services/agentloop/planning_failure.h"
#include "services/agentloop/service.h"

namespace tessivane::services {

struct planningFailureAttempts {
  int Attempts = 0;
  int Retries = 0;
};
planningFailureAttempts planningFailureAttemptSummary(
    const std::optional<core::TaskBreakdownPreflight>& preflight);

// The recovery node a failure's error class selects.
std::string planningFailureRecoveryNode(std::string_view err_class);

struct planningFailureProjection {
  std::unique_ptr<agentloop::Graph> Graph;
  agentloop::NodePtr Breakdown;
  agentloop::NodePtr Triage;
  agentloop::NodePtr Fail;
};
base::Result<planningFailureProjection> planningFailureGraph(
    const planningFailureClass& failure,
    const std::optional<core::TaskBreakdownPreflight>& preflight, bool workspace_policy_checked);
std::vector<agentloop::Event> planningFailureEvents(agentloop::Time at, const std::string& message,
                                                    const agentloop::Node& breakdown,
                                                    const agentloop::Node& triage,
                                                    const agentloop::Node& fail,
                                                    bool workspace_policy_checked);

struct planningFailureRequest {
  std::string RunID;
  std::string Goal;
  std::string Workdir;
  std::optional<base::Error> Failure;
  std::string SourceRoot;
  std::optional<core::WorkspaceDeliverableManifest> Manifest;
  std::optional<core::TaskBreakdownPreflight> Preflight;
  bool WorkspacePolicyChecked = false;
};

// Records the failure as the finished, failed run `RunID` of the service's runs folder and
// returns its view rebuilt from the folder.
base::Result<LoopRunDTO> recordPlanningFailure(AgentLoopService* service,
                                               const planningFailureRequest& req);

}  // namespace tessivane::services
