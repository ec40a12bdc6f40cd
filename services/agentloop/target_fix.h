// The prompt material of a rule-fix run: which rules it targets, where they apply, what the judge
// last said, the source the judge read when the run started, the neighbouring rules that must keep
// passing, and the note that asks the agent to re-check the rule before it finishes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/core/vocabulary.h"

namespace tessivane::data {
class ContractChecksRepo;
class SwarmRepo;
}  // namespace tessivane::data

namespace tessivane::services {

class ContractChecksService;

// The window of a rule's scope read from a copy of the project.
struct targetScopeWindow {
  std::string Numbered;  // each line "%4d| %s\n"
  int64_t FirstLine = 0, LastLine = 0;
  std::string Language;  // "unknown" when not recognised
  std::string SymbolName, SymbolKind;
  int64_t SymbolFirstLine = 0, SymbolLastLine = 0;
};
base::Result<targetScopeWindow> readTargetScopeWindow(const std::string& folder,
                                                      std::string_view scope_type,
                                                      std::string_view scope_id,
                                                      std::string_view file_path);

class AgentLoopService;

// One line of a swarm's log.
struct swarmLogEntry {
  std::string Level;
  std::string Message;
  std::string TaskID;
  std::string AgentType;
  core::Time At;
};

// The plan a swarm prepared, as far as its record keeps it here.
struct swarmPreparedPlan {
  std::string Goal;
  std::optional<core::WorkspaceDeliverableManifest> WorkspaceDeliverableManifest;
};

// A swarm held in memory by the swarm service: the stored swarm, its plan and its log.
struct swarmRecord {
  core::Swarm swarm;
  std::string phase;
  bool running = false;
  swarmPreparedPlan plan;
  std::vector<swarmLogEntry> logs;
};

// The goal a swarm's plan is prepared against: the plan's goal, else the approved plan goal, else
// the prompt, each trimmed; empty for no record.
std::string canonicalPlanGoal(const swarmRecord* rec);
// "<swarm>-plan-<label cut to 12 characters, or "unattested">-<Unix time in nanoseconds>".
std::string freshPlanBoundLoopRunID(std::string_view swarmID, std::string_view label);

// The swarm service as far as it is built: its contract-checks service (whose repository may be
// absent), the agent-loop service that records planning failures, the swarm store and the sink of
// front-end events.
struct SwarmService {
  std::shared_ptr<ContractChecksService> checks;
  std::shared_ptr<AgentLoopService> loops;
  std::shared_ptr<data::SwarmRepo> swarms;
  // Sends a named event with a map of strings to the front end.
  std::function<void(const std::string& event, const std::map<std::string, std::string>& payload)>
      emit;
  // Guards every swarm record.
  mutable std::shared_mutex mu;

  // Appends a log line to the record, stores it and sends "swarm:log". Caller holds `mu`.
  void appendLogLocked(swarmRecord* rec, std::string_view level, std::string_view message,
                       std::string_view taskID);
  // Stores the swarm and sends "swarm:updated"; a failed save is not reported. Caller holds `mu`.
  void persistLocked(swarmRecord* rec);
  // Writes a failed task breakdown as a terminal agent-loop run, links the swarm to it and logs
  // the failure; a failed recording is logged only.
  void recordLoopPlanningFailureWithWorkspacePolicy(swarmRecord* rec,
                                                    const std::optional<base::Error>& failure,
                                                    bool workspacePolicyChecked);

  std::string targetFixContextBlock(const std::string& folder,
                                    const std::optional<core::TargetRuleFixBinding>& b) const;
  std::string targetFixSection(const std::string& folder, const std::set<std::string>& targets,
                               const core::TargetRuleFixContract& c) const;
  std::pair<std::string, std::string> targetFixLatestVerdict(
      const core::TargetRuleFixContract& c) const;
  std::string targetFixSiblings(const std::set<std::string>& targets,
                                const core::TargetRuleFixContract& c) const;

 private:
  data::ContractChecksRepo* repo() const;
};

std::optional<std::vector<core::TargetRuleFixContract>> loopTargetFixTargetsForRun(
    const std::optional<core::TargetRuleFixBinding>& b);
std::string targetFixWhere(const base::Error* window_err, const core::TargetRuleFixContract& c,
                           const targetScopeWindow& w);
std::string targetFixWhereFile(const core::TargetRuleFixContract& c);
std::pair<std::string, int> targetFixSourceExcerpt(std::string_view numbered);
std::string targetFixFence(std::string_view text);
std::string targetFixOneLine(std::string_view text, size_t limit);
std::string targetFixClip(std::string_view text, size_t limit);
std::string targetFixCheckToolNote(bool workspace_changed);

}  // namespace tessivane::services
