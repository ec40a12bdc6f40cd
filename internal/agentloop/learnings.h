// Task learnings: the spent attempts of a task, with the advice attached to them, rendered into
// the prompts of the task's cards.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/agentloop/graph.h"

namespace tessivane::agentloop {

class Engine;

// "executed", "reviewed" or empty.
using LearningSource = std::string;

struct TaskLearning {
  int Attempt = 0;
  std::string Node;
  std::string Failure;
  LearningSource Source;
  std::string DoNotRetry;
  std::string Reason;
  std::string VoidedBecause;
  std::string PathForward;
};

nlohmann::json ToJSON(const TaskLearning& l);

// Blackboard key of a task's learnings.
std::string learningsKey(std::string_view task_id);

void AppendTaskLearning(Engine* e, const std::string& task_id, TaskLearning l);
void AttachLatestTaskLearningAdvice(Engine* e, const std::string& task_id,
                                    const std::string& reason, const std::string& do_not_retry,
                                    const std::string& path_forward);
// The task's learnings from a blackboard object.
std::vector<TaskLearning> TaskLearnings(const nlohmann::json& blackboard,
                                        const std::string& task_id);
std::vector<TaskLearning> taskLearningsFromValue(const nlohmann::json& v);
std::string RenderTaskLearnings(const std::vector<TaskLearning>& list);
std::string renderLearningAdvice(const TaskLearning& l);
// (root cause, do-not-retry, path forward)
std::tuple<std::string, std::string, std::string> ParseLearningsAdvice(std::string_view text);
std::string learningOneLine(std::string_view text);
std::string taskIDForNode(const NodePtr& node);
LearningSource learningSourceForNode(const NodePtr& node);
std::string taskLearningsPromptBlock(const nlohmann::json& blackboard, const NodePtr& node);

}  // namespace tessivane::agentloop
