// The tool-calling loops of the coder and researcher roles of a loop run: the model reads the
// project, writes approved files, runs the build and tests (coder) or inspects code, pages and
// the run's working memory (researcher) through the swarm tool hub, inside the guardian's
// tool-calling chat.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/completion.h"
#include "internal/llm/swarm/tools/hub.h"
#include "internal/llm/wire.h"
#include "nlohmann/json.hpp"

namespace tessivane::services {

// Whether TESSIVANE_LOOP_CODER_TOOLS (trimmed) is exactly "0".
bool loopCoderToolsDisabled();
// Whether TESSIVANE_LOOP_RESEARCH_TOOLS (untrimmed) is exactly "0".
bool loopResearchToolsDisabled();

// MaxRounds and MaxToolCalls of the coder loop from the request's "file_scope" annotation.
std::pair<int, int> coderToolBudget(const nlohmann::json& meta);

// The system prompts of the two loops around the assembled prompt of the loop model.
std::string coderToolPrompt(std::string_view system);
std::string researcherToolPrompt(std::string_view system, bool with_workspace);

// The engine's messages as the loops send them: "system" and "assistant" kept, every other role
// "user", a named tool result prefixed with its name.
std::vector<llm::Message> convertLoopMessages(const std::vector<agentloop::ChatMessage>& msgs);

// The default skill hooks of a hub: the enabled skills of the application data folder.
std::pair<std::string, bool> FetchEnabledSkillBody(std::string_view name);
std::vector<llm::swarm::tools::SkillCatalogEntry> EnabledSkillCatalog();

// The output-discipline suffix of reasoning calls.
std::string_view loopReasoningSuffix();

}  // namespace tessivane::services
