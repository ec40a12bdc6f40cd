#include "internal/agentloop/workspace_command.h"

#include "internal/agentloop/process_tree.h"
#include "internal/agentloop/readonly_workspace.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {

using namespace std::chrono_literals;

base::Result<std::string> ResolveWorkspaceWorkdir(std::string_view root, std::string_view dir) {
  auto resolvedRoot = base::filepath::EvalSymlinks(root);
  if (!resolvedRoot)
    return base::Fail(base::Wrap(resolvedRoot.error(), "resolve execution workspace"));
  auto absRoot = base::filepath::Abs(*resolvedRoot);
  if (!absRoot) return base::Fail(base::Wrap(absRoot.error(), "make execution workspace absolute"));
  std::string target = *absRoot;
  std::string quoted = base::Quote(dir);
  if (!dir.empty()) {
    std::string clean = base::filepath::Clean(dir);
    if (base::filepath::IsAbs(clean) || clean == ".." || clean.starts_with("../"))
      return base::Fail("working directory " + quoted + " escapes the execution workspace");
    target = base::filepath::Join(*absRoot, clean);
  }
  auto resolved = base::filepath::EvalSymlinks(target);
  if (!resolved)
    return base::Fail(base::Wrap(resolved.error(), "resolve working directory " + quoted));
  auto abs = base::filepath::Abs(*resolved);
  if (!abs)
    return base::Fail(base::Wrap(abs.error(), "make working directory " + quoted + " absolute"));
  if (!pathWithinWorkspace(*absRoot, *abs))
    return base::Fail("working directory " + quoted +
                      " resolves outside and escapes the execution workspace");
  auto st = base::Stat(*abs);
  if (!st) return base::Fail(base::Wrap(st.error(), "inspect working directory " + quoted));
  if (!st->is_dir) return base::Fail("working directory " + quoted + " is not a directory");
  return *abs;
}

base::Result<base::ProcessResult> RunWorkspaceCommand(const base::Context& ctx,
                                                      WorkspaceCommand cmd) {
  if (cmd.command.path.empty()) return base::Fail("agentloop: workspace command is nil");
  // Own process group: the context's end sends SIGKILL to the whole group.
  cmd.command.own_process_group = true;
  cmd.command.kill_grace.reset();
  if (!cmd.command.wait_delay) cmd.command.wait_delay = 100ms;
  auto proc = cmd.confiner ? cmd.confiner->Start(ctx, std::move(cmd.command), cmd.policy)
                           : base::Process::Start(ctx, std::move(cmd.command));
  if (!proc) return base::Fail(proc.error());
  auto tree = startWorkspaceProcessTree(proc->pid());
  auto res = proc->Wait();
  tree->terminate();
  if (!res && base::Is(res.error(), base::ErrWaitDelay())) {
    const base::ProcessResult* partial = base::PartialResult(res.error());
    if (partial && partial->Success()) return *partial;
  }
  return res;
}

}  // namespace tessivane::agentloop
