// Vue/Vite bootstrap files of a changed closure: the host page, its entry module, static data
// modules and the installed router hold little analysable code, so they are pinned as project
// artifacts, but only when the page names an entry module that creates a Vue application and
// mounts it into an element the page declares.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "services/agentloop/workspace_changed_closure_gomod.h"

namespace tessivane::services {

// (snapshot, pinned bootstrap file); a false flag declines the path.
base::Result<std::pair<agentloop::SourceSnapshot, bool>>
changedClosurePinnedVueViteBootstrapArtifact(const std::string& workspace, const std::string& path,
                                             const changedClosureSourceChanges& changes);

struct changedClosureVueViteBootstrap {
  std::string MainPath;
  std::string MainBytes;
  bool Bootstrap = false;
};
base::Result<changedClosureVueViteBootstrap> changedClosureVueViteBootstrapMain(
    const std::string& workspace, const changedClosureSourceChanges& changes);
std::string changedClosureVueViteMainPath(std::string_view page);
bool changedClosureHTMLHasID(std::string_view page, std::string_view id);

// (pinned declarative snapshots, paths still unaccounted for).
base::Result<std::pair<std::vector<agentloop::SourceSnapshot>, std::vector<std::string>>>
changedClosureSupplementalVueViteDeclarativeSnapshots(const base::Context& ctx,
                                                      const std::string& workspace,
                                                      const std::vector<std::string>& remaining,
                                                      const changedClosureSourceChanges& changes);
bool changedClosureIsVueViteStaticDataPath(std::string_view path);
bool changedClosureVueViteMainInstallsRouter(std::string_view main_path, std::string_view main,
                                             std::string_view router_path);
bool changedClosureVueImportResolvesTo(std::string_view importer, std::string_view specifier,
                                       std::string_view target);

}  // namespace tessivane::services
