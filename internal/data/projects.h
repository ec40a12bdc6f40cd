// The user's projects: rows of the central table `projects`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/data/store.h"

namespace tessivane::data {

struct Project {
  std::string ID;
  std::string Name;
  std::string Description;
  std::optional<std::string> RepoURL;
  std::string DefaultBranch;
  std::string LocalPath;
  std::string RecolloProjectID;
  std::string Instructions;
  std::vector<std::string> ConnectorIDs;
  std::optional<std::string> GithubInstallationID;
  std::string ProjectUID;
  bool IsGit = false;
  std::string CreatedAt;
  std::string UpdatedAt;

  bool operator==(const Project&) const = default;
  // The JSON form; every key is written, none as null but the two optional texts.
  base::OrderedJson ToJSON() const;
};

// A creation or change request; absent fields are left alone.
struct ProjectInput {
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> RepoURL;
  std::optional<std::string> DefaultBranch;
  std::optional<std::string> LocalPath;
  std::optional<std::string> RecolloProjectID;
  std::optional<std::string> Instructions;
  std::optional<std::vector<std::string>> ConnectorIDs;
  std::optional<std::string> GithubInstallationID;

  base::OrderedJson ToJSON() const;
  static base::Result<ProjectInput> FromJSON(const base::Json& value);
};

// Gives a project's stable identifier and whether it came from a git repository.
using ProjectUIDSource = std::function<std::pair<std::string, bool>()>;

class ProjectsRepo {
 public:
  explicit ProjectsRepo(DBHandle db) : db_(std::move(db)) {}

  // Every project, most recently updated first (then by name).
  base::Result<std::vector<Project>> List() const;
  std::optional<std::string> MostRecentLocalRoot() const;
  // The first existing project folder, most recent first, that `exclude` does not reject.
  std::optional<std::string> MostRecentLocalRootExcluding(
      const std::function<bool(std::string_view)>& exclude) const;
  // base::ErrNoRows() when there is no such project.
  base::Result<Project> Get(std::string_view id) const;
  base::Result<Project> FindByLocalPath(std::string_view folder) const;
  base::Status Touch(std::string_view id) const;
  base::Result<Project> Create(const ProjectInput& in) const;
  base::Result<Project> Update(std::string_view id, const ProjectInput& in) const;
  base::Status Delete(std::string_view id) const;
  // The project's project_uid, assigned once; concurrent first calls agree on one identifier.
  base::Result<std::string> EnsureProjectUID(std::string_view folder,
                                             const ProjectUIDSource& source = {}) const;
  base::Result<std::string> EnsureDemoUID(std::string_view folder) const;
  base::Result<Project> EnsureDefault() const;

 private:
  DBHandle db_;
};

inline ProjectsRepo NewProjectsRepo(DBHandle db) {
  return ProjectsRepo(std::move(db));
}

namespace detail {
// n random bytes as 2n lower-case hexadecimal digits.
std::string randHex(std::size_t n);
}  // namespace detail

}  // namespace tessivane::data
