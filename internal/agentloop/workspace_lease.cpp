#include "internal/agentloop/workspace_lease.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/sync.h"

extern char** environ;

namespace tessivane::agentloop {

struct workspaceMutationCoordinator {
  base::Channel<char> gate{1};
  uint64_t generation = 0;
  int references = 0;
};

namespace {

std::mutex& registryMutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, std::shared_ptr<workspaceMutationCoordinator>>& registry() {
  static auto* m = new std::map<std::string, std::shared_ptr<workspaceMutationCoordinator>>();
  return *m;
}

// Variables that would point git at another repository, object store or index than the shadow
// one; the three that name the shadow repository are set last.
bool gitLocationVariable(std::string_view entry) {
  for (std::string_view name :
       {"GIT_DIR=", "GIT_WORK_TREE=", "GIT_INDEX_FILE=", "GIT_OBJECT_DIRECTORY=",
        "GIT_ALTERNATE_OBJECT_DIRECTORIES=", "GIT_COMMON_DIR=", "GIT_NAMESPACE="}) {
    if (entry.starts_with(name)) return true;
  }
  return false;
}

std::string trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

}  // namespace

const std::vector<std::string>& defaultShadowExcludes() {
  static const std::vector<std::string> names = {"node_modules",
                                                 ".git",
                                                 ".next",
                                                 "dist",
                                                 "build",
                                                 "__pycache__",
                                                 ".venv",
                                                 "target",
                                                 ".tessivane-architecture",
                                                 "tessivane-architecture"};
  return names;
}

base::Result<std::string> canonicalWorkspaceRoot(std::string_view path) {
  if (base::TrimSpace(path).empty())
    return base::Fail("agentloop: workspace mutation requires a workspace");
  auto abs = base::filepath::Abs(path);
  if (!abs)
    return base::Fail(base::Wrap(abs.error(), "agentloop: resolve workspace mutation root"));
  auto resolved = base::filepath::EvalSymlinks(*abs);
  if (!resolved)
    return base::Fail(base::Wrap(resolved.error(), "agentloop: resolve workspace mutation root"));
  return base::filepath::Clean(*resolved);
}

std::shared_ptr<workspaceMutationCoordinator> retainWorkspaceMutationCoordinator(
    const std::string& root) {
  std::lock_guard lock(registryMutex());
  auto& reg = registry();
  auto it = reg.find(root);
  if (it != reg.end()) {
    it->second->references++;
    return it->second;
  }
  auto c = std::make_shared<workspaceMutationCoordinator>();
  c->gate.TrySend('t');
  c->references = 1;
  reg[root] = c;
  return c;
}

void releaseWorkspaceMutationCoordinator(
    const std::string& root, const std::shared_ptr<workspaceMutationCoordinator>& coordinator) {
  std::lock_guard lock(registryMutex());
  coordinator->references--;
  if (coordinator->references > 0) return;
  auto& reg = registry();
  auto it = reg.find(root);
  if (it != reg.end() && it->second == coordinator) reg.erase(it);
}

base::Result<WorkspaceLease> acquireWorkspaceMutation(const base::Context& ctx,
                                                      std::string_view workdir) {
  ASSIGN_OR_RETURN(std::string root, canonicalWorkspaceRoot(workdir));
  auto coordinator = retainWorkspaceMutationCoordinator(root);
  auto token = coordinator->gate.Recv(ctx);
  if (!token) {
    releaseWorkspaceMutationCoordinator(root, coordinator);
    return base::Fail(token.error());
  }
  auto giveBack = [&] {
    coordinator->gate.TrySend('t');
    releaseWorkspaceMutationCoordinator(root, coordinator);
  };
  if (auto err = ctx.Err()) {
    giveBack();
    return base::Fail(*err);
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    base::Error err = base::PathError("stat", root, errno);
    giveBack();
    return base::Fail(base::Wrap(err, "agentloop: inspect workspace mutation root"));
  }
  auto lease = std::make_shared<workspaceMutationLease>();
  lease->coordinator = coordinator;
  lease->root = root;
  lease->rootIdentity = st;
  lease->generation = coordinator->generation;
  return lease;
}

void workspaceMutationLease::close() {
  if (closed || !coordinator) return;
  closed = true;
  coordinator->gate.TrySend('t');
  releaseWorkspaceMutationCoordinator(root, coordinator);
}

uint64_t workspaceMutationLease::coordinatorGeneration() const {
  return coordinator ? coordinator->generation : 0;
}

void workspaceMutationLease::advanceGeneration() {
  if (!coordinator) return;
  coordinator->generation++;
  generation = coordinator->generation;
}

base::Command shadowGitCommand(std::string_view shadowDir, std::string_view workTree,
                               const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = "git";
  cmd.args = {"-c", "core.quotePath=false"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // Both are made absolute: git resolves them against the working folder set here.
  std::string tree = base::filepath::Abs(workTree).value_or(std::string(workTree));
  std::string dir = base::filepath::Abs(shadowDir).value_or(std::string(shadowDir));
  cmd.dir = tree;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (!gitLocationVariable(*e)) env.emplace_back(*e);
  }
  env.push_back("GIT_DIR=" + base::filepath::Join(dir, "shadow.git"));
  env.push_back("GIT_WORK_TREE=" + tree);
  env.push_back("GIT_INDEX_FILE=" + base::filepath::Join(dir, "shadow.index"));
  cmd.env = std::move(env);
  cmd.stderr_output = base::Output::ToStdout();
  return cmd;
}

base::Error shadowGitError(const std::vector<std::string>& args, const base::Error& cause,
                           std::string_view output) {
  return base::Error("shadow git " + base::Join(std::span<const std::string>(args), " ") + ": " +
                     cause.message() + ": " + trimmed(output));
}

base::Result<std::string> shadowGit(std::string_view shadowDir, std::string_view workTree,
                                    const std::vector<std::string>& args) {
  auto res = base::Run(base::Context::Background(), shadowGitCommand(shadowDir, workTree, args));
  if (!res) {
    const base::ProcessResult* partial = base::PartialResult(res.error());
    return base::Fail(shadowGitError(args, res.error(), partial ? partial->out : ""));
  }
  if (auto st = res->ExitStatus(); !st)
    return base::Fail(shadowGitError(args, st.error(), res->out));
  return std::move(res->out);
}

std::vector<std::string> shadowPathspec(const std::vector<std::string>& excludes) {
  std::vector<std::string> out = {"--", "."};
  for (const auto& x : excludes) {
    out.push_back(":(exclude)" + x);
    out.push_back(":(glob,exclude)**/" + x + "/**");
  }
  return out;
}

base::Result<std::string> shadowSnapshotWithExcludes(std::string_view shadowDir,
                                                     std::string_view workTree,
                                                     const std::vector<std::string>& excludes) {
  if (shadowDir.empty()) return base::Fail("agentloop: no shadow dir configured for this run");
  std::string gitDir = base::filepath::Join(std::string(shadowDir), "shadow.git");
  if (!base::Stat(gitDir)) {
    TRY_STATUS(base::MkdirAll(shadowDir, 0755));
    base::Command init;
    init.path = "git";
    init.args = {"init", "-q", "--bare", gitDir};
    init.stderr_output = base::Output::ToStdout();
    auto res = base::Run(base::Context::Background(), init);
    if (!res) return base::Fail("shadow init: " + res.error().message() + ": ");
    if (auto st = res->ExitStatus(); !st)
      return base::Fail("shadow init: " + st.error().message() + ": " + trimmed(res->out));
  }
  std::vector<std::string> add = {"add", "-A", "-f"};
  auto spec = shadowPathspec(excludes);
  add.insert(add.end(), spec.begin(), spec.end());
  TRY_STATUS(shadowGit(shadowDir, workTree, add));
  ASSIGN_OR_RETURN(std::string tree, shadowGit(shadowDir, workTree, {"write-tree"}));
  return trimmed(tree);
}

base::Result<std::string> shadowSnapshot(std::string_view shadowDir, std::string_view workTree) {
  ASSIGN_OR_RETURN(auto lease, acquireWorkspaceMutation(base::Context::Background(), workTree));
  auto tree = shadowSnapshotWithExcludes(shadowDir, workTree, defaultShadowExcludes());
  lease->close();
  return tree;
}

}  // namespace tessivane::agentloop
