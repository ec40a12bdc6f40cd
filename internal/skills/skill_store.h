// Skills: named Markdown instruction documents that agents receive. The user's skills live in one
// JSON file (skills.json, Store); the built-in framework skills are compiled into the program and
// verified against their catalog digests when the program starts (BundledStore).
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/skills/embedded_files.h"

namespace tessivane::skills {

struct ManagedSkill {
  std::string id;
  std::string name;
  std::string description;
  std::string body;
  std::string source;  // "user", "tessivane" or "imported"
  bool read_only = false;
  std::string framework;
  std::string family;
  std::string role;
  std::string platforms;
  std::string compatibility;
  std::string version;
  std::string status;
  std::string caveats;
  std::vector<std::string> capabilities;
  bool enabled = false;
  std::string created_at;  // RFC 3339, UTC, whole seconds
  // Registry skills: the commit the text was read at and "sha256:" + hex of the body.
  std::string commit;
  std::string body_sha256;

  // "name is required" when the name is blank.
  base::Status Validate() const;

  bool operator==(const ManagedSkill&) const = default;
};

// The JSON form of a skill (keys in field order, empty optional fields left out).
base::OrderedJson SkillToJson(const ManagedSkill& skill);
// Reads a skill object; keys match in any letter case, unknown keys are ignored.
base::Result<ManagedSkill> SkillFromJson(const base::Json& obj);

// The user's skills in one JSON file. Every operation reads the file afresh; every change rewrites
// it whole (atomically, through a temporary file).
class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  // Sorted by lower-cased name (stable). A missing or unreadable file gives an empty list.
  std::vector<ManagedSkill> List();
  std::vector<ManagedSkill> Enabled();
  std::optional<ManagedSkill> Get(std::string_view id);
  // Stores the skill (replacing the record with the same id) and returns the stored form.
  base::Result<ManagedSkill> Upsert(ManagedSkill skill);
  base::Status Remove(std::string_view id);
  base::Status SetEnabled(std::string_view id, bool enabled);
  bool HasName(std::string_view name);

  const std::string& path() const { return path_; }

 private:
  // A missing file is an empty list; a file that exists but cannot be read or parsed is an error,
  // so that a change never replaces it with a list that lost its skills.
  base::Result<std::vector<ManagedSkill>> readLocked();
  base::Status writeLocked(const std::vector<ManagedSkill>& list);

  std::string path_;
  std::mutex mu_;
};

// The built-in skills. Every method returns copies of the list built at program start.
class BundledStore {
 public:
  std::vector<ManagedSkill> List() const;
  std::vector<ManagedSkill> Enabled() const;
  std::optional<ManagedSkill> Get(std::string_view id) const;
  // Built-in skills stay enabled: a known id changes nothing; an unknown one is an error.
  base::Status SetEnabled(std::string_view id, bool enabled) const;
  bool HasName(std::string_view name) const;
};

std::optional<ManagedSkill> BundledByID(std::string_view id);

// The enabled skills of dir/skills.json followed by every enabled built-in skill.
std::vector<ManagedSkill> LoadEnabled(std::string_view dir);

// The body as it may enter a prompt: trimmed, the confidential-context tags escaped, at most
// 32,000 characters.
std::string BodyForContext(std::string_view body);

struct Frontmatter {
  std::string name;
  std::string description;
};
Frontmatter ParseFrontmatter(std::string_view text);
std::string BodyAfterFrontmatter(std::string_view text);

// Builds the built-in list from an embedded tree, checking the catalog and every file digest.
// The program stops at start-up when this fails for its own tree.
base::Result<std::vector<ManagedSkill>> LoadBundledSkills(std::span<const EmbeddedFile> files);

// Loads and checks the built-in catalog once; the program calls it at start-up, before any service
// runs, and stops with the check's message when the embedded tree is inconsistent. Every use of
// the built-in list loads it the same way.
void MustLoadBundledSkills();

// The metadata checks of the catalog; the error text names the first mismatch.
base::Status validateBundledCatalogMetadata(int64_t schema, std::string_view suite_id,
                                            std::string_view suite_version, std::string_view owner,
                                            int64_t declared, int64_t actual);

namespace internal {
std::string cleanScalar(std::string_view value);
std::string newID();
}  // namespace internal

}  // namespace tessivane::skills
