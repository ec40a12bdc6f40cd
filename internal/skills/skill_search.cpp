#include "internal/skills/skill_search.h"

namespace tessivane::skills {

std::pair<std::string, bool> FetchEnabledSkillBody(std::string_view dir, std::string_view name) {
  auto found = Match(LoadEnabled(dir), name);
  if (!found) return {"", false};
  return {found->body, true};
}

}  // namespace tessivane::skills
