// Listing checks (of a scope, of a file, of the whole project) with their display names and
// staleness, and reading the source a scope's checks are judged against.
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

std::vector<ContractCheck> dropDismissed(std::vector<ContractCheck> rows) {
  std::erase_if(rows, [](const ContractCheck& r) { return !r.Dismissal.empty(); });
  return rows;
}

std::string jsonText(const base::Json& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

base::Result<ListChecksRequest> ListChecksRequest::FromJSON(const base::Json& value) {
  if (!value.is_object()) return base::Fail("list checks request: not an object");
  ListChecksRequest req;
  if (auto it = value.find("scope"); it != value.end()) {
    if (!it->is_object()) return base::Fail("list checks request: scope is not an object");
    req.Scope.Type = jsonText(*it, "type");
    req.Scope.ID = jsonText(*it, "id");
    req.Scope.FilePath = jsonText(*it, "filePath");
  }
  return req;
}

base::Result<ListForFileRequest> ListForFileRequest::FromJSON(const base::Json& value) {
  if (!value.is_object()) return base::Fail("list for file request: not an object");
  return ListForFileRequest{jsonText(value, "path")};
}

base::OrderedJson ChecksResponse::ToJSON() const {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& c : Checks) list.push_back(c.ToJSON());
  base::OrderedJson out = base::OrderedJson::object();
  out["checks"] = std::move(list);
  return out;
}

void ContractChecksService::SetListAllLoadHook(std::function<void()> hook) {
  std::lock_guard lk(hooksMu);
  listAllLoadHook = std::move(hook);
}

base::Result<ChecksResponse> ContractChecksService::List(const base::Context& ctx,
                                                         const ListChecksRequest& req) {
  setActiveRoot(ctx);
  ASSIGN_OR_RETURN(auto rows, listWithStale(req.Scope.Type, req.Scope.ID, req.Scope.FilePath));
  return ChecksResponse{std::move(rows)};
}

base::Result<std::vector<ContractCheck>> ContractChecksService::listWithStale(
    std::string_view scopeType, std::string_view scopeID, std::string_view filePath) const {
  if (!repo_) return base::Fail("contract checks service unavailable");
  ASSIGN_OR_RETURN(auto listed, repo_->List(projectRoot(), scopeType, scopeID));
  auto rows = dropDismissed(std::move(listed));
  std::string source;
  bool usable = false;
  if (scopeType != "directory") {
    if (auto read = readScopeSource(scopeType, scopeID, filePath)) {
      source = std::move(read->source);
      usable = true;
    }
  }
  for (auto& r : rows) applyStale(r, source, usable);
  return rows;
}

base::Result<ChecksResponse> ContractChecksService::ListAll(const base::Context& ctx) {
  setActiveRoot(ctx);
  if (!repo_) return base::Fail("contract checks service unavailable");
  std::string root = projectRoot();
  ASSIGN_OR_RETURN(
      auto rows, listAllFlight.Do(root, [this, root]() -> base::Result<std::vector<ContractCheck>> {
        std::function<void()> hook;
        {
          std::lock_guard lk(hooksMu);
          hook = listAllLoadHook;
        }
        if (hook) hook();
        ASSIGN_OR_RETURN(auto listed, repo_->ListByProjectRoot(root));
        auto shown = dropDismissed(std::move(listed));
        resolveScopeNames(root, shown);
        return shown;
      }));
  return ChecksResponse{std::move(rows)};
}

base::Result<ChecksResponse> ContractChecksService::ListForFile(const base::Context& ctx,
                                                                const ListForFileRequest& req) {
  setActiveRoot(ctx);
  std::string path = req.Path;
  if (base::HasPrefix(path, "/")) path.erase(0, 1);
  if (path.empty()) return base::Fail("path required");
  if (!repo_) return base::Fail("contract checks service unavailable");
  std::string root = projectRoot();
  ASSIGN_OR_RETURN(auto listed, repo_->ListByFile(root, path));
  auto rows = dropDismissed(std::move(listed));
  bool indexed = indexerForRoot(root) != nullptr;
  resolveScopeNames(root, rows);
  std::string fileSource;
  bool fileOK = false;
  if (auto read = readScopeSourceAt("file", path, "", root)) {
    fileSource = std::move(read->source);
    fileOK = true;
  }
  for (auto& r : rows) {
    auto [source, usable] = staleSourceForAt(root, indexed, fileSource, fileOK, r);
    applyStale(r, source, usable);
  }
  return ChecksResponse{std::move(rows)};
}

base::Result<int64_t> ContractChecksService::CountActionableRuleFailures(const base::Context& ctx) {
  setActiveRoot(ctx);
  if (!repo_) return base::Fail("contract checks service unavailable");
  return repo_->CountActionableRuleFailures(projectRoot());
}

std::pair<std::string, bool> ContractChecksService::staleSourceForAt(
    std::string_view root, bool indexerPresent, std::string_view fileSource, bool fileSourceOK,
    const ContractCheck& check) const {
  if (check.ScopeType == "file") return {std::string(fileSource), fileSourceOK};
  if (check.ScopeType == "symbol" && indexerPresent) {
    auto read = readScopeSourceAt("symbol", check.ScopeID, check.FilePath, root);
    if (read) return {std::move(read->source), true};
  }
  return {"", false};
}

void ContractChecksService::resolveScopeNames(std::string_view root,
                                              std::vector<ContractCheck>& rows) const {
  // One snapshot serves the whole list.
  auto snap = snapshotForRoot(root);
  for (auto& r : rows) {
    r.ScopeName = data::ScopeNameFor(r);
    if (r.ScopeType != "symbol" || !snap) continue;
    if (auto it = snap->SymbolByID.find(r.ScopeID); it != snap->SymbolByID.end())
      r.ScopeName = it->second.Name;
  }
}

std::string ContractChecksService::rootForScope(std::string_view scopeType,
                                                std::string_view scopeID) const {
  std::string current = projectRoot();
  if (!repo_) return current;
  std::string owner = repo_->ProjectRootForScope(current, scopeType, scopeID);
  return owner.empty() ? current : owner;
}

std::string ContractChecksService::owningFileAt(std::string_view scopeType,
                                                std::string_view scopeID, std::string_view filePath,
                                                std::string_view root) const {
  if (scopeType == "file") return std::string(scopeID);
  if (scopeType != "symbol") return "";
  if (!filePath.empty()) return std::string(filePath);
  if (auto snap = snapshotForRoot(root))
    if (auto it = snap->SymbolByID.find(std::string(scopeID)); it != snap->SymbolByID.end())
      return it->second.FilePath;
  return "";
}

base::Result<ContractChecksService::scopeSource> ContractChecksService::readScopeSource(
    std::string_view scopeType, std::string_view scopeID, std::string_view filePath) const {
  return readScopeSourceAt(scopeType, scopeID, filePath, rootForScope(scopeType, scopeID));
}

base::Result<ContractChecksService::scopeSource> ContractChecksService::readScopeSourceAt(
    std::string_view scopeType, std::string_view scopeID, std::string_view filePath,
    std::string_view root) const {
  IndexSnapshotPtr snap;
  if (scopeType != "file") {
    auto idx = indexerForRoot(root);
    if (!idx) return base::Fail("project indexer unavailable");
    snap = idx->Current();
  }
  // A file scope is read beneath the root only: an absolute path, one that climbs out and a link
  // that leads out all fail.
  ASSIGN_OR_RETURN(auto read, readScopeSourceFromSnapshotWith(scopeType, scopeID, filePath, root,
                                                              nullptr, snap.get()));
  return scopeSource{std::move(read.source), std::move(read.sourceHash), std::move(read.language)};
}

}  // namespace tessivane::services
