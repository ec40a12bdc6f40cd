// The architect planner: asks the architect role for a JSON task plan, turns it into graph
// nodes and edges, and re-plans one failing task in place.
#pragma once

#include <string>
#include <vector>

#include "internal/agentloop/executor.h"

namespace tessivane::agentloop {

struct planAction {
  std::string ID, Title, Agent, Instructions;
  std::vector<FileMod> FileMods;
  std::vector<std::string> DependsOn;
};

struct planTest {
  std::string ID, Title, Kind;
  std::string ValidatorType;
  nlohmann::json ValidatorParams;  // null when absent
  std::vector<std::string> After;
};

struct planTask {
  std::string ID, Title;
  std::vector<std::string> DependsOn;
  std::vector<std::string> Acceptance;
  std::vector<planAction> Actions;
  std::vector<planTest> Tests;
};

struct planDoc {
  std::vector<planTask> Tasks;
};

class ArchitectPlanner : public Planner {
 public:
  std::string AgentRole;
  int MaxParseRetries = 0;
  std::string TestCommand;
  std::string ExtraGuidance;

  base::Result<GraphPtr> Plan(const base::Context& ctx, Engine& e,
                              const std::string& goal) override;
  base::Status Replan(const base::Context& ctx, Engine& e, const NodePtr& task,
                      const std::vector<std::string>& evidence) override;
};

// The first balanced JSON object of a text (code fences removed first).
base::Result<std::string> ExtractJSONObject(std::string_view text);
base::Result<planDoc> parsePlan(std::string_view text);
base::Status buildGraph(Graph& g, const planDoc* doc, const std::string& parent);
// Replaces the task's children with the document's single task. A failure leaves the graph as
// it was.
base::Status ApplyReplanDoc(Graph& g, const NodePtr& task, const planDoc& doc);
std::string summarizePlan(const planDoc& doc);
std::string planningPrompt(const ArchitectPlanner& p, const std::string& goal);

}  // namespace tessivane::agentloop
