// Rule and test-case generation for a scope: the numbers the generation request is made with.
#pragma once

#include <string>
#include <vector>

#include "internal/llm/llm.h"

namespace tessivane::services {

// Message contents of a generation request may use this many bytes before no output remains.
inline constexpr int64_t kGenerationContextBytes = 23552;

// The number of items asked of the model: the count when it lies in 1..8, else 4.
int generationCount(int count);
// The output allowance of a generation request: what the messages leave of the context, at
// most 4096; zero or less when nothing remains.
int generationOutputAllowance(const std::vector<llm::Message>& msgs);
// Each text as a line "- %s\n".
std::string bulletList(const std::vector<std::string>& items);

}  // namespace tessivane::services
