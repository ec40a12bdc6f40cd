// Task identity of a per-task node: its task identifier, approved and upstream files, the
// host-derived execution guidance, the task's authoritative text and the card objective that
// replaces the run goal in a card's prompts. Read from the outputs the compiler stamps on
// per-task nodes ("task.id", "task.files", ...).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/planned_task.h"
#include "internal/agentloop/graph.h"

namespace tessivane::agentloop {

class Engine;

// The host execution guidance sentence (also a sentinel compared byte for byte).
extern const std::string_view kHostExecutionGuidance;

std::string visualTaskID(const Node* node);
bool hasVisualTaskContract(const Node* node);
// The string elements of an output list (a list of strings or of any values); empty otherwise.
std::vector<std::string> taskOutputStrings(const Node* node, const std::string& key);
// Trimmed paths of an output list, one leading "./" removed, "" and "." dropped, first-seen order.
std::vector<std::string> taskOutputFiles(const Node* node, const std::string& key);
std::vector<std::string> taskApprovedFiles(const Node* node);
std::vector<std::string> taskUpstreamFiles(const Node* node);
std::string taskAuthoritativeText(const Node* node);
std::string visualTaskObjective(std::string_view title, std::string_view instructions,
                                std::string_view acceptance,
                                const std::vector<std::string>& contract,
                                const std::vector<std::string>& files);
std::string scopedTaskObjective(const Node* task, const std::vector<std::string>& files);
std::string plannedTaskObjective(const PlannedTask& task);
std::string VisualObjectiveForNode(std::string_view goal, const Node* node);
// The engine's method form: VisualObjectiveForNode with the run goal.
std::string ObjectiveForNode(const Engine& e, const Node* node);

}  // namespace tessivane::agentloop
