// Finding skills: the catalogue search agents use, the lookup of one skill by name, and the
// enabled skills of an application data folder as agents see them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/skills/skill_store.h"

namespace tessivane::skills {

// The skills that pass the framework and role filters, scored against the query, best first
// (then by lower-cased name), at most `limit` (8 below 1, never more than 20), bodies emptied.
// Nothing when query, framework and role are all blank.
std::vector<ManagedSkill> Search(const std::vector<ManagedSkill>& skills, std::string_view query,
                                 int limit, std::string_view framework, std::string_view role);

// The first skill whose name or id (with or without "builtin:") equals `name` without regard to
// case, the query's own "builtin:" prefix ignored.
std::optional<ManagedSkill> Match(const std::vector<ManagedSkill>& skills, std::string_view name);

// The body of the enabled skill `name` of `dir` (user skills, then built-ins), and whether found.
std::pair<std::string, bool> FetchEnabledSkillBody(std::string_view dir, std::string_view name);

}  // namespace tessivane::skills
