// The enabled skills of an application data folder as agents look them up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/skills/skill_registry.h"
#include "internal/skills/skill_store.h"

namespace tessivane::skills {

// The body of the enabled skill `name` of `dir` (user skills, then built-ins), and whether found.
std::pair<std::string, bool> FetchEnabledSkillBody(std::string_view dir, std::string_view name);

}  // namespace tessivane::skills
