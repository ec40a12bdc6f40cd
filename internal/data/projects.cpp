#include "internal/data/projects.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/data/text.h"

namespace tessivane::data {

using base::Result;
using base::Status;

namespace {

constexpr std::string_view kProjectColumns =
    "id, name, description, repo_url, default_branch, local_path, recollo_project_id, "
    "instructions, connector_ids, github_installation_id, project_uid, is_git, created_at, "
    "updated_at";

// SQLite's trim() with the white space that a trimmed Go text loses.
constexpr std::string_view kBlankUID = "trim(project_uid, char(32, 9, 10, 13, 11, 12)) = ''";

Result<std::vector<std::string>> parseStringArray(std::string_view text) {
  ASSIGN_OR_RETURN(base::Json v, base::DecodeStrict(text));
  std::vector<std::string> out;
  if (v.is_null()) return out;
  auto kind = [](const base::Json& j) -> std::string {
    if (j.is_object()) return "object";
    if (j.is_array()) return "array";
    if (j.is_string()) return "string";
    if (j.is_boolean()) return "bool";
    if (j.is_number()) return "number";
    return "null";
  };
  if (!v.is_array()) {
    return base::Fail(
        fmt::format("json: cannot unmarshal {} into Go value of type []string", kind(v)));
  }
  for (const auto& e : v) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (!e.is_string()) {
      return base::Fail(
          fmt::format("json: cannot unmarshal {} into Go value of type string", kind(e)));
    } else {
      out.push_back(e.get<std::string>());
    }
  }
  return out;
}

Result<std::string> marshalStrings(const std::vector<std::string>& list) {
  base::Json arr = base::Json::array();
  for (const auto& s : list) arr.push_back(s);
  return base::Marshal(arr);
}

Result<Project> scanProject(const Rows& r) {
  Project p;
  p.ID = r.Text(0);
  p.Name = r.Text(1);
  p.Description = r.Text(2);
  p.RepoURL = r.OptionalText(3);
  p.DefaultBranch = r.Text(4);
  p.LocalPath = r.Text(5);
  p.RecolloProjectID = r.Text(6);
  p.Instructions = r.Text(7);
  std::string connectors = r.Text(8);
  p.GithubInstallationID = r.OptionalText(9);
  p.ProjectUID = r.Text(10);
  p.IsGit = r.Int64(11) != 0;
  p.CreatedAt = r.Text(12);
  p.UpdatedAt = r.Text(13);
  if (!connectors.empty()) {
    auto ids = parseStringArray(connectors);
    if (!ids) return base::Fail(base::Wrap(ids.error(), "parse connectorIds"));
    p.ConnectorIDs = std::move(*ids);
  }
  return p;
}

}  // namespace

namespace detail {
std::string randHex(std::size_t n) {
  return base::RandomHex(n);
}
}  // namespace detail

base::OrderedJson Project::ToJSON() const {
  return base::Obj()
      .Field("id", ID)
      .Field("name", Name)
      .Field("description", Description)
      .Field("repoUrl", RepoURL)
      .Field("defaultBranch", DefaultBranch)
      .Field("localPath", LocalPath)
      .Field("recolloProjectId", RecolloProjectID)
      .Field("instructions", Instructions)
      .Field("connectorIds", ConnectorIDs)
      .Field("githubInstallationId", GithubInstallationID)
      .Field("projectUid", ProjectUID)
      .Field("isGit", IsGit)
      .Field("createdAt", CreatedAt)
      .Field("updatedAt", UpdatedAt)
      .Build();
}

base::OrderedJson ProjectInput::ToJSON() const {
  return base::Obj()
      .Field("name", Name)
      .FieldOmitEmpty("description", Description)
      .FieldOmitEmpty("repoUrl", RepoURL)
      .FieldOmitEmpty("defaultBranch", DefaultBranch)
      .FieldOmitEmpty("localPath", LocalPath)
      .FieldOmitEmpty("recolloProjectId", RecolloProjectID)
      .FieldOmitEmpty("instructions", Instructions)
      .FieldOmitEmpty("connectorIds", ConnectorIDs)
      .FieldOmitEmpty("githubInstallationId", GithubInstallationID)
      .Build();
}

Result<ProjectInput> ProjectInput::FromJSON(const base::Json& v) {
  if (!v.is_object()) return base::Fail("json: cannot unmarshal non-object into ProjectInput");
  ProjectInput in;
  ASSIGN_OR_RETURN(auto name, base::GetString(v, "name"));
  if (name) in.Name = *name;
  std::pair<const char*, std::optional<std::string>*> texts[] = {
      {"description", &in.Description},
      {"repoUrl", &in.RepoURL},
      {"defaultBranch", &in.DefaultBranch},
      {"localPath", &in.LocalPath},
      {"recolloProjectId", &in.RecolloProjectID},
      {"instructions", &in.Instructions},
      {"githubInstallationId", &in.GithubInstallationID},
  };
  for (auto& [key, field] : texts) {
    ASSIGN_OR_RETURN(*field, base::GetString(v, key));
  }
  if (auto it = v.find("connectorIds"); it != v.end() && !it->is_null()) {
    ASSIGN_OR_RETURN(auto ids, parseStringArray(it->dump()));
    in.ConnectorIDs = std::move(ids);
  }
  return in;
}

Result<std::vector<Project>> ProjectsRepo::List() const {
  auto rows =
      db_->Query(fmt::format("SELECT {} FROM projects ORDER BY datetime(updated_at) DESC, "
                             "name ASC",
                             kProjectColumns));
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list projects"));
  std::vector<Project> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows->Next());
    if (!has) break;
    ASSIGN_OR_RETURN(Project p, scanProject(*rows));
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::string> ProjectsRepo::MostRecentLocalRoot() const {
  return MostRecentLocalRootExcluding({});
}

std::optional<std::string> ProjectsRepo::MostRecentLocalRootExcluding(
    const std::function<bool(std::string_view)>& exclude) const {
  auto projects = List();
  if (!projects) return std::nullopt;
  for (const auto& p : *projects) {
    if (detail::trimSpace(p.LocalPath).empty()) continue;
    auto abs = base::filepath::Abs(p.LocalPath);
    if (!abs) continue;
    if (!base::IsDir(*abs)) continue;
    if (!exclude || !exclude(*abs)) return *abs;
  }
  return std::nullopt;
}

Result<Project> ProjectsRepo::Get(std::string_view id) const {
  ASSIGN_OR_RETURN(
      Rows row,
      db_->QueryRow(fmt::format("SELECT {} FROM projects WHERE id = ?", kProjectColumns), id));
  return scanProject(row);
}

Result<Project> ProjectsRepo::FindByLocalPath(std::string_view folder) const {
  ASSIGN_OR_RETURN(Rows row,
                   db_->QueryRow(fmt::format("SELECT {} FROM projects WHERE local_path = ? "
                                             "LIMIT 1",
                                             kProjectColumns),
                                 folder));
  return scanProject(row);
}

Status ProjectsRepo::Touch(std::string_view id) const {
  if (auto st =
          db_->Exec("UPDATE projects SET updated_at = ? WHERE id = ?", detail::nowRFC3339(), id);
      !st) {
    return base::Fail(base::Wrap(st.error(), "touch project"));
  }
  return base::Ok();
}

Result<Project> ProjectsRepo::Create(const ProjectInput& in) const {
  if (in.Name.empty()) return base::Fail("project name required");
  std::string now = detail::nowRFC3339();
  Project p;
  p.ID = "proj_" + detail::randHex(10);
  p.Name = in.Name;
  p.Description = in.Description.value_or("");
  p.LocalPath = in.LocalPath.value_or("");
  p.RecolloProjectID = in.RecolloProjectID.value_or("");
  p.Instructions = in.Instructions.value_or("");
  p.DefaultBranch = in.DefaultBranch && !in.DefaultBranch->empty() ? *in.DefaultBranch : "main";
  p.RepoURL = in.RepoURL;
  p.GithubInstallationID = in.GithubInstallationID;
  p.ConnectorIDs = in.ConnectorIDs.value_or(std::vector<std::string>{});
  p.CreatedAt = now;
  p.UpdatedAt = now;
  auto connectors = marshalStrings(p.ConnectorIDs);
  if (!connectors) return base::Fail(base::Wrap(connectors.error(), "marshal connectorIds"));
  TRY_STATUS(db_->Exec(
      "INSERT INTO projects (id, name, description, repo_url, default_branch, local_path, "
      "recollo_project_id, instructions, connector_ids, github_installation_id, project_uid, "
      "is_git, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      p.ID, p.Name, p.Description, p.RepoURL, p.DefaultBranch, p.LocalPath, p.RecolloProjectID,
      p.Instructions, *connectors, p.GithubInstallationID, p.ProjectUID, p.IsGit, p.CreatedAt,
      p.UpdatedAt));
  return p;
}

Result<Project> ProjectsRepo::Update(std::string_view id, const ProjectInput& in) const {
  ASSIGN_OR_RETURN(Project p, Get(id));
  if (!in.Name.empty()) p.Name = in.Name;
  if (in.Description) p.Description = *in.Description;
  if (in.LocalPath) p.LocalPath = *in.LocalPath;
  if (in.RecolloProjectID) p.RecolloProjectID = *in.RecolloProjectID;
  if (in.Instructions) p.Instructions = *in.Instructions;
  if (in.RepoURL) p.RepoURL = in.RepoURL;
  if (in.GithubInstallationID) p.GithubInstallationID = in.GithubInstallationID;
  if (in.DefaultBranch && !in.DefaultBranch->empty()) p.DefaultBranch = *in.DefaultBranch;
  if (in.ConnectorIDs) p.ConnectorIDs = *in.ConnectorIDs;
  p.UpdatedAt = detail::nowRFC3339();
  auto connectors = marshalStrings(p.ConnectorIDs);
  if (!connectors) return base::Fail(base::Wrap(connectors.error(), "marshal connectorIds"));
  if (auto st = db_->Exec(
          "UPDATE projects SET name = ?, description = ?, repo_url = ?, default_branch = ?, "
          "local_path = ?, recollo_project_id = ?, instructions = ?, connector_ids = ?, "
          "github_installation_id = ?, project_uid = ?, is_git = ?, updated_at = ? WHERE id = ?",
          p.Name, p.Description, p.RepoURL, p.DefaultBranch, p.LocalPath, p.RecolloProjectID,
          p.Instructions, *connectors, p.GithubInstallationID, p.ProjectUID, p.IsGit, p.UpdatedAt,
          p.ID);
      !st) {
    return base::Fail(base::Wrap(st.error(), "update project"));
  }
  return p;
}

Status ProjectsRepo::Delete(std::string_view id) const {
  TRY_STATUS(db_->Exec("DELETE FROM projects WHERE id = ?", id));
  return base::Ok();
}

Result<std::string> ProjectsRepo::EnsureProjectUID(std::string_view folder,
                                                   const ProjectUIDSource& source) const {
  ASSIGN_OR_RETURN(Project p, FindByLocalPath(folder));
  if (!detail::trimSpace(p.ProjectUID).empty()) return p.ProjectUID;
  std::string uid;
  bool isGit = false;
  if (source) std::tie(uid, isGit) = source();
  if (detail::trimSpace(uid).empty()) uid = "dir:" + detail::randHex(8);
  // Only a blank identifier is replaced, and the stored one is read back: when two callers race
  // on the first assignment, both return the one that was written first.
  auto persist = [&]() -> Result<std::string> {
    TRY_STATUS(db_->Exec(fmt::format("UPDATE projects SET project_uid = ?, is_git = ? WHERE id = ? "
                                     "AND {}",
                                     kBlankUID),
                         uid, isGit, p.ID));
    ASSIGN_OR_RETURN(Rows row,
                     db_->QueryRow("SELECT project_uid FROM projects WHERE id = ?", p.ID));
    return row.Text(0);
  };
  auto stored = persist();
  if (!stored) return base::Fail(base::Wrap(stored.error(), "persist project_uid"));
  return *stored;
}

Result<std::string> ProjectsRepo::EnsureDemoUID(std::string_view folder) const {
  ASSIGN_OR_RETURN(Project p, FindByLocalPath(folder));
  if (p.ProjectUID.starts_with("demo:")) return p.ProjectUID;
  std::string uid = "demo:" + detail::randHex(8);
  auto persist = [&]() -> Result<std::string> {
    TRY_STATUS(
        db_->Exec("UPDATE projects SET project_uid = ? WHERE id = ? AND "
                  "substr(project_uid, 1, 5) <> 'demo:'",
                  uid, p.ID));
    ASSIGN_OR_RETURN(Rows row,
                     db_->QueryRow("SELECT project_uid FROM projects WHERE id = ?", p.ID));
    return row.Text(0);
  };
  auto stored = persist();
  if (!stored) return base::Fail(base::Wrap(stored.error(), "persist demo project_uid"));
  return *stored;
}

Result<Project> ProjectsRepo::EnsureDefault() const {
  ASSIGN_OR_RETURN(auto projects, List());
  if (!projects.empty()) return projects.front();
  ProjectInput in;
  in.Name = "Default";
  in.Description = "Default project for all swarms";
  return Create(in);
}

}  // namespace tessivane::data
