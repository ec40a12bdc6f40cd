#include "cmd/tessivane/startup.h"

#include "cmd/tessivane/agentloop_startup.h"
#include "cmd/tessivane/verification_startup.h"
#include "internal/appinfo/appinfo.h"
#include "internal/base/log.h"
#include "internal/data/local_store.h"
#include "internal/indexer/treesitter/treesitter.h"
#include "internal/paths/launch_root.h"
#include "internal/paths/startup.h"

namespace tessivane::app {

namespace {
constexpr std::string_view kLog = "startup";
}

bool Run(const base::System& sys) {
  base::InitLogging(sys.Env());
  base::Logf(kLog, "Tessivane {} starting", appinfo::Display());
  indexer::treesitter::Register();

  auto folders = paths::ApplicationFolders(sys);
  if (!folders) {
    base::Logf(kLog, "cannot resolve the application folders: {}", folders.error().message());
    return false;
  }
  for (const auto& f : *folders)
    base::Logf(kLog, "{}: {}", f.name, f.path.empty() ? "(not shipped)" : f.path);

  auto store = data::OpenLocalStore(sys);
  if (!store) {
    base::Logf(kLog, "cannot open the local store: {}", store.error().message());
    return false;
  }
  base::Logf(kLog, "central database {} open", store->Central.Path);

  const auto root_notes = paths::ProjectEnvRootNotes(sys);
  for (const auto& note : root_notes) base::Logf(kLog, "{}", note);
  auto project = paths::PrepareLaunchProject(sys);
  std::unique_ptr<Verification> verification;
  std::unique_ptr<AgentLoop> agentLoop;
  if (!project) {
    base::Logf(kLog, "cannot prepare the launch project: {}", project.error().message());
  } else if (!*project) {
    if (root_notes.empty())
      base::Logf(kLog, "no launch project (set TESSIVANE_PROJECT_ROOT to open one)");
    else
      base::Logf(kLog, "no launch project");
  } else {
    const auto& p = **project;
    base::Logf(kLog, "launch project {} (from {}), state folder {}", p.root, p.source, p.stateDir);
    if (auto db = store->Pool->For(p.root); db) {
      base::Logf(kLog, "project database {} open", db->Path);
      verification = Verification::Start(base::Context::Background(), store->Pool, p.root);
      agentLoop = AgentLoop::Start(base::Context::Background(), store->Pool, p.root,
                                   verification->ContractChecks());
    } else {
      base::Logf(kLog, "cannot open the project database: {}", db.error().message());
    }
  }

  // Quit order: the agent-loop service first, then verification, then the project databases,
  // then the central database.
  if (agentLoop) agentLoop->Stop();
  if (verification) verification->Stop();
  store->Close();
  base::Logf(kLog, "local store closed");

  base::Logf(kLog, "start-up complete; the desktop shell is not available in this build");
  return true;
}

}  // namespace tessivane::app
