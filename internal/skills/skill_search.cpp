#include "internal/skills/skill_search.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace tessivane::skills {
namespace {

std::string lower(std::string_view s) {
  return base::ToLower(base::TrimSpace(s));
}

std::string withoutBuiltin(std::string s) {
  if (s.starts_with("builtin:")) s.erase(0, 8);
  return s;
}

// Name and framework hits weigh most, then family, platforms and role, then the description.
int score(const ManagedSkill& s, const std::string& query) {
  if (query.empty()) return 1;
  int total = 0;
  const std::string name = lower(s.name), fw = lower(s.framework), desc = lower(s.description),
                    other = lower(s.family + " " + s.platforms + " " + s.role);
  if (name == query || fw == query) total += 20;
  for (auto word : base::Fields(query)) {
    const std::string w(word);
    if (name.find(w) != std::string::npos) total += 6;
    if (fw.find(w) != std::string::npos) total += 6;
    if (other.find(w) != std::string::npos) total += 3;
    if (desc.find(w) != std::string::npos) total += 1;
  }
  return total;
}

}  // namespace

std::vector<ManagedSkill> Search(const std::vector<ManagedSkill>& skills, std::string_view query,
                                 int limit, std::string_view framework, std::string_view role) {
  const std::string q = lower(query), fw = lower(framework), r = lower(role);
  if (q.empty() && fw.empty() && r.empty()) return {};
  if (limit < 1) limit = 8;
  limit = std::min(limit, 20);
  std::vector<std::pair<int, ManagedSkill>> scored;
  for (const auto& s : skills) {
    if (!fw.empty() && lower(s.framework) != fw) continue;
    if (!r.empty() && lower(s.role) != r) continue;
    const int sc = score(s, q);
    if (sc <= 0) continue;
    ManagedSkill copy = s;
    copy.body.clear();
    scored.emplace_back(sc, std::move(copy));
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return lower(a.second.name) < lower(b.second.name);
  });
  std::vector<ManagedSkill> out;
  for (auto& [sc, s] : scored) {
    if (static_cast<int>(out.size()) >= limit) break;
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<ManagedSkill> Match(const std::vector<ManagedSkill>& skills, std::string_view name) {
  const std::string want = withoutBuiltin(lower(name));
  if (want.empty()) return std::nullopt;
  for (const auto& s : skills) {
    const std::string id = lower(s.id);
    if (lower(s.name) == want || id == want || withoutBuiltin(id) == want) return s;
  }
  return std::nullopt;
}

std::pair<std::string, bool> FetchEnabledSkillBody(std::string_view dir, std::string_view name) {
  auto found = Match(LoadEnabled(dir), name);
  if (!found) return {"", false};
  return {found->body, true};
}

}  // namespace tessivane::skills
