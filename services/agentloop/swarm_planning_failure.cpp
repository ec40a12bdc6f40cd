// The swarm side of a failed task breakdown: the failure is recorded as a terminal agent-loop run
// outside the swarm lock, then the swarm is linked to that run and the outcome logged.
#include <chrono>
#include <mutex>

#include "internal/base/strings.h"
#include "internal/data/swarm_repo.h"
#include "services/agentloop/planning_failure_record.h"
#include "services/agentloop/target_fix.h"

namespace tessivane::services {
namespace {

std::string trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

}  // namespace

std::string canonicalPlanGoal(const swarmRecord* rec) {
  if (!rec) return "";
  for (std::string_view g :
       {std::string_view(rec->plan.Goal), std::string_view(rec->swarm.ApprovedPlanGoal),
        std::string_view(rec->swarm.Prompt)})
    if (auto t = base::TrimSpace(g); !t.empty()) return std::string(t);
  return "";
}

std::string freshPlanBoundLoopRunID(std::string_view swarmID, std::string_view label) {
  std::string cut = trimmed(label);
  if (cut.size() > 12) cut.resize(12);
  if (cut.empty()) cut = "unattested";
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::string(swarmID) + "-plan-" + cut + "-" + std::to_string(ns);
}

void SwarmService::appendLogLocked(swarmRecord* rec, std::string_view level,
                                   std::string_view message, std::string_view taskID) {
  if (!rec) return;
  swarmLogEntry e{std::string(level), std::string(message), std::string(taskID), "",
                  std::chrono::system_clock::now()};
  rec->logs.push_back(e);
  if (swarms) (void)swarms->AppendLog(rec->swarm.SrcRoot, rec->swarm.ID, level, message, taskID);
  if (emit) {
    std::map<std::string, std::string> payload{
        {"id", rec->swarm.ID}, {"level", e.Level}, {"message", e.Message}, {"taskId", e.TaskID}};
    if (!e.AgentType.empty()) payload["agentType"] = e.AgentType;
    emit("swarm:log", payload);
  }
}

void SwarmService::persistLocked(swarmRecord* rec) {
  if (!rec) return;
  if (swarms) (void)swarms->Save(rec->swarm.SrcRoot, rec->swarm);
  if (emit) emit("swarm:updated", {{"id", rec->swarm.ID}});
}

void SwarmService::recordLoopPlanningFailureWithWorkspacePolicy(
    swarmRecord* rec, const std::optional<base::Error>& failure, bool workspacePolicyChecked) {
  if (!rec || !failure || !loops) return;
  planningFailureRequest req;
  bool loopChosen = false;
  std::string existingRunID, swarmID;
  {
    std::shared_lock lk(mu);
    const auto& sw = rec->swarm;
    loopChosen = !base::TrimSpace(sw.LoopID).empty();
    req.Workdir = trimmed(base::TrimSpace(sw.WorkDir).empty() ? sw.SrcRoot : sw.WorkDir);
    req.SourceRoot = trimmed(sw.SrcRoot);
    req.Goal = canonicalPlanGoal(rec);
    existingRunID = trimmed(sw.LoopRunID);
    swarmID = sw.ID;
    req.Preflight = sw.TaskBreakdownPreflight;
    req.Manifest = sw.WorkspaceDeliverableManifest ? sw.WorkspaceDeliverableManifest
                                                   : rec->plan.WorkspaceDeliverableManifest;
  }
  if (!loopChosen || req.Workdir.empty() || req.Goal.empty() || swarmID.empty()) return;
  req.RunID =
      existingRunID.empty() ? swarmID : freshPlanBoundLoopRunID(swarmID, "planning-failure");
  req.Failure = failure;
  req.WorkspacePolicyChecked = workspacePolicyChecked;
  auto view = recordPlanningFailure(loops.get(), req);

  std::unique_lock lk(mu);
  if (!view) {
    appendLogLocked(rec, "error",
                    "failed to record terminal planning envelope: " + view.error().message(), "");
    return;
  }
  rec->swarm.LoopRunID = view->RunID;
  rec->swarm.UpdatedAt = std::chrono::system_clock::now();
  appendLogLocked(rec, "error",
                  "planning failed before loop compilation; terminal Task Breakdown failure "
                  "recorded in agent-loop run " +
                      view->RunID + ": " + failure->message(),
                  "");
  persistLocked(rec);
}

}  // namespace tessivane::services
