// Rule authoring: the tutorial rule placed in the to-do starter project, and the test for a rule
// text already present among a scope's records.
#pragma once

#include <string_view>
#include <vector>

#include "internal/data/contract_check.h"

namespace tessivane::services {

inline constexpr std::string_view kTutorialRulePath = "app/api/todos/route.ts";
inline constexpr std::string_view kTutorialRuleText =
    "POST /api/todos validates the body before creating a to-do: a missing, non-string, empty or "
    "longer-than-200-character `title` is rejected with a 400 response.";

// Whether a record of kind "rule" has exactly the given text (both trimmed, case-sensitive).
bool hasRuleText(const std::vector<data::ContractCheck>& rows, std::string_view text);

}  // namespace tessivane::services
