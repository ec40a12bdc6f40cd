// Finding skills that are not in the store yet: the public skills registry (search, and the
// SKILL.md of a registry skill from the source-hosting service at a pinned commit), skill folders
// inside a project, and local ranking of a list of skills against a query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/skills/skill_store.h"

namespace tessivane::skills {

// One search hit of the registry, as it sends it.
struct RegistrySkill {
  std::string id;
  std::string skill_id;
  std::string name;
  std::string source;
  int64_t installs = 0;
};

struct RegistryClient {
  std::string search_base;      // the skills registry
  std::string github_api_base;  // the source-hosting REST interface
  std::string github_raw_base;  // its raw files: <base>/<owner>/<repo>/<ref>/<path>
  // Shared client; when null each request uses a fresh one with a 20-second time-out.
  base::HttpClient* http = nullptr;

  base::Result<std::vector<RegistrySkill>> Search(const base::Context& ctx, std::string_view query,
                                                  int limit) const;
  // The registry skill `id` ("owner/repo/skill") as an unsaved skill. The skill's files are read at
  // the commit the default branch points to; the skill records that commit and its body's digest.
  base::Result<ManagedSkill> Fetch(const base::Context& ctx, std::string_view id) const;

  // Private steps, public for tests.
  base::Result<std::string> get(const base::Context& ctx, const std::string& url) const;
};

struct RegistryID {
  std::string owner, repo, skill;
};
base::Result<RegistryID> ParseRegistryID(std::string_view id);

// Preference of a candidate SKILL.md path in a repository: lower is better.
int skillPathScore(std::string_view path);

// The best-matching skills of `skills` (best first, bodies left out).
std::vector<ManagedSkill> Search(const std::vector<ManagedSkill>& skills, std::string_view query,
                                 int limit, std::string_view framework, std::string_view role);
// The skill named or identified by `reference`.
std::optional<ManagedSkill> Match(const std::vector<ManagedSkill>& skills,
                                  std::string_view reference);

// A skill folder found in a project.
struct Skill {
  std::string name;
  std::string description;
  std::string path;  // of its SKILL.md, relative to the project root
};
std::vector<Skill> Detect(std::string_view root);
std::vector<ManagedSkill> DetectImportable(std::string_view root);

namespace internal {
int scoreSkill(std::string_view query, std::string_view compact_query,
               const std::vector<std::string>& tokens, const ManagedSkill& skill);
std::vector<std::string> searchTokens(std::string_view query);
std::string compactAlnum(std::string_view text);
}  // namespace internal

}  // namespace tessivane::skills
