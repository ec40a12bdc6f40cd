// The working memory shared by the nodes of one run, and the block that shows it to a model
// call of a loop role.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/llm/swarm/tools/hub.h"

namespace tessivane::services {

// The run's shared working memory is the tool hub's store.
using WorkingMemory = llm::swarm::tools::WorkingMemory;

std::string indentWorkingMemory(const std::string& value);
std::string renderWorkingMemoryForNode(const WorkingMemory* wm, const nlohmann::json& meta);
std::string workingMemoryBlock(const std::string& role, const nlohmann::json& meta,
                               const WorkingMemory* wm, bool writable);

}  // namespace tessivane::services
