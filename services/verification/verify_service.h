// The verification service of the calling window's project: passes, one-file verification,
// progress and counts, function states and the user's placeholder verdicts. A window showing an
// agent's worktree is answered from that run's workspace verification records as an overlay.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/data/placeholder_overrides_repo.h"
#include "internal/data/verify_functions_repo.h"
#include "internal/data/verify_workspace_repo.h"
#include "services/project_resolver.h"
#include "services/verification/verify_orchestrator.h"
#include "services/verification/verify_status.h"

namespace tessivane::services {

// What the project-side service needs of the worktree verification service.
class WorkspaceVerifyControl {
 public:
  virtual ~WorkspaceVerifyControl() = default;
  virtual base::Status scheduleWorkspaceRetry(std::string_view root, std::string_view runID,
                                              std::string_view worktree) = 0;
  virtual base::Status cancelWorkspaceVerification(std::string_view root,
                                                   std::string_view runID) = 0;
  // Whether a pass of the run is alive.
  virtual bool workspacePassLive(std::string_view root, std::string_view runID) = 0;
};

class VerifyService {
 public:
  // The project root of the window named in the context (a project without a workspace).
  using ProjectResolver = std::function<base::Result<std::string>(const base::Context&)>;

  VerifyService(std::shared_ptr<Orchestrator> orchestrator,
                std::shared_ptr<data::VerifyFunctionsRepo> functions, ProjectResolver resolver);
  VerifyService(std::shared_ptr<Orchestrator> orchestrator,
                std::shared_ptr<data::VerifyFunctionsRepo> functions,
                std::shared_ptr<data::VerifyWorkspaceRepo> workspaces,
                std::shared_ptr<WorkspaceVerifyControl> workspaceVerify,
                WindowProjectResolver resolver);

  base::Status ServiceStartup() { return base::Ok(); }
  base::Result<services::Stats> Scan(const base::Context& ctx) const;
  base::Result<services::Stats> CancelScan(const base::Context& ctx) const;
  base::Result<services::Stats> ScanFile(const base::Context& ctx, std::string_view path) const;
  base::Result<services::Stats> Stats(const base::Context& ctx) const;
  base::Result<std::vector<FunctionState>> FileStates(const base::Context& ctx,
                                                      std::string_view path) const;
  base::Result<std::vector<FunctionState>> FunctionStates(const base::Context& ctx) const;
  struct Page {
    std::vector<FunctionState> States;
    int64_t Total = 0;
  };
  base::Result<Page> FunctionStatesPaged(const base::Context& ctx, std::string_view filter,
                                         std::string_view query, int64_t page, int64_t size) const;
  base::Status SetPlaceholderOverride(const base::Context& ctx, std::string_view symbolID,
                                      std::string_view filePath, std::string_view qualifiedName,
                                      std::string_view verdict, std::string_view note) const;
  base::Status ClearPlaceholderOverride(const base::Context& ctx, std::string_view symbolID,
                                        std::string_view filePath) const;

  base::Result<ActiveProject> active(const base::Context& ctx) const;
  base::Result<services::Stats> statsFor(std::string_view root) const;
  base::Result<services::Stats> workspaceStats(const ActiveProject& p) const;
  base::Result<std::vector<data::VerifyWorkspaceSymbol>> workspaceRows(
      const ActiveProject& p, std::string* workspaceID) const;
  base::Result<std::vector<FunctionState>> workspaceOverlayStates(const ActiveProject& p) const;
  base::Result<std::pair<std::string, std::shared_ptr<data::VerifyPlaceholderOverridesRepo>>>
  placeholderStore(const base::Context& ctx) const;
  void reverifyAfterOverride(std::string_view root, std::string_view path) const;

 private:
  std::shared_ptr<Orchestrator> orchestrator_;
  std::shared_ptr<data::VerifyFunctionsRepo> functions_;
  std::shared_ptr<data::VerifyWorkspaceRepo> workspaces_;
  std::shared_ptr<WorkspaceVerifyControl> workspaceVerify_;
  WindowProjectResolver resolver_;
};

// The service as the agents' status tool reaches it.
std::shared_ptr<VerifyStatusService> NewVerifyStatusService(std::shared_ptr<VerifyService> svc);
std::vector<FunctionState> functionStates(const std::vector<data::VerifyFunction>& rows);
// One page of the states matching the filter and the query, and the number of matches.
std::pair<std::vector<FunctionState>, int64_t> pagedFunctionStates(
    const std::vector<FunctionState>& states, std::string_view filter, std::string_view query,
    int64_t page, int64_t size);
services::Stats missingWorkspaceStats(std::string_view root, const WorkspaceContext& w);
services::Stats withVerifyScope(services::Stats s, const ActiveProject& p);
// The worktree's symbol rows as function states; `hashed` are the files the worktree changed.
std::vector<FunctionState> workspaceFunctionStates(
    const std::vector<data::VerifyWorkspaceSymbol>& symbols, const std::set<std::string>& hashed);
// The paths of the workspace's file rows that are not deleted.
base::Result<std::set<std::string>> hashedWorkspaceFiles(const data::VerifyWorkspaceRepo* repo,
                                                         std::string_view root,
                                                         std::string_view workspaceID);
// The bytes of a project file for a path that stays inside the root: relative, not climbing out
// and not leading out through a link.
base::Result<std::string> readConfinedProjectFile(std::string_view root, std::string_view path);

}  // namespace tessivane::services
