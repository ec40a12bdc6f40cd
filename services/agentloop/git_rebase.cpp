#include "services/agentloop/git_rebase.h"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "internal/agentloop/engine.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/git_helpers.h"

namespace tessivane::services {

namespace fp = base::filepath;

nlohmann::ordered_json ToJSON(const loopRebaseResult& r) {
  return base::Obj()
      .FieldOmitEmpty("baseBranch", r.baseBranch)
      .FieldOmitEmpty("baseCommit", r.baseCommit)
      .Field("rebased", r.rebased)
      .FieldOmitEmpty("conflicts", r.conflicts)
      .Build();
}

std::function<void()> lockRepoForMerge(std::string_view repo) {
  static std::mutex table_mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::string key = fp::Clean(base::TrimSpace(repo));
  if (auto resolved = fp::EvalSymlinks(key); resolved) key = *resolved;
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lock(table_mu);
    auto& slot = locks[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  m->lock();
  return [m] { m->unlock(); };
}

namespace {

// The kind of git operation in progress in a checkout: "merge", "rebase", "cherry-pick",
// "revert", or "".
base::Result<std::string> gitOperationInProgress(const base::Context& ctx, std::string_view dir) {
  auto git_dir = runGitCmd(ctx, dir, {"rev-parse", "--absolute-git-dir"});
  if (!git_dir.Err)
    return base::Fail(
        base::Wrap(git_dir.Err.error(), std::string(base::TrimSpace(git_dir.Output))));
  const std::string d(base::TrimSpace(git_dir.Output));
  if (base::Exists(fp::Join(d, "rebase-merge")) || base::Exists(fp::Join(d, "rebase-apply")))
    return std::string("rebase");
  if (base::Exists(fp::Join(d, "MERGE_HEAD"))) return std::string("merge");
  if (base::Exists(fp::Join(d, "CHERRY_PICK_HEAD"))) return std::string("cherry-pick");
  if (base::Exists(fp::Join(d, "REVERT_HEAD"))) return std::string("revert");
  return std::string();
}

std::string resolvedOrClean(std::string_view path) {
  const std::string clean = fp::Clean(base::TrimSpace(path));
  auto resolved = fp::EvalSymlinks(clean);
  return resolved ? *resolved : clean;
}

GitOutput runRebase(const base::Context& ctx, std::string_view dir,
                    const std::vector<std::string>& args) {
  std::vector<std::string> full = {
      "-c", "user.name=Tessivane",    "-c",    "user.email=" + std::string(kAgentGitEmail),
      "-c", "core.editor=true",       "-c",    "rebase.updateRefs=false",
      "-c", "rebase.autoStash=false", "rebase"};
  full.insert(full.end(), args.begin(), args.end());
  return runGitCmd(ctx, dir, full);
}

// Resolved: both sides are recorded as unmerged stages and the file is readable text without
// conflict markers, or is gone.
bool rebasePathResolved(const base::Context& ctx, std::string_view worktree,
                        const std::string& path) {
  auto staged = runGitCmd(ctx, worktree, {"ls-files", "-u", "--", path});
  if (!staged.Err) return false;
  if (!base::Contains(staged.Output, " 2\t") || !base::Contains(staged.Output, " 3\t"))
    return false;
  const std::string full = fp::Join(std::string(worktree), path);
  auto info = base::Lstat(full);
  if (!info) return !base::Exists(full);
  if (!info->is_regular) return false;
  std::ifstream in(full, std::ios::binary);
  if (!in) return false;
  std::string head(8192, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (in.bad()) return false;
  head.resize(static_cast<size_t>(in.gcount()));
  if (head.find('\0') != std::string::npos) return false;
  return !scanConflictMarkers(worktree, path);
}

}  // namespace

base::Status ensureCheckoutReadyForMerge(const base::Context& ctx, std::string_view checkout) {
  auto op = gitOperationInProgress(ctx, checkout);
  if (!op) return base::Fail(base::Wrap(op.error(), "read the checkout's state"));
  auto unmerged = listConflictedPaths(ctx, checkout);
  if (!unmerged) return base::Fail(base::Wrap(unmerged.error(), "read the checkout's conflicts"));
  const std::string paths = base::Join(*unmerged, ", ");
  if (!op->empty() && !unmerged->empty())
    return base::Fail("your checkout has an unfinished " + *op + " with " +
                      std::to_string(unmerged->size()) + " conflicted file(s) (" + paths +
                      "); finish or abort it before merging");
  if (!op->empty())
    return base::Fail("your checkout has an unfinished " + *op +
                      "; finish or abort it before merging");
  if (!unmerged->empty())
    return base::Fail("your checkout has " + std::to_string(unmerged->size()) +
                      " unresolved conflicted file(s) (" + paths +
                      "); resolve them before merging");
  return base::Ok();
}

base::Error loopRebaseConflict(const std::vector<std::string>& paths) {
  return base::Error(
      "WORKTREE REBASE CONFLICT: the base moved; resolve the conflict markers in " +
      base::Join(paths, ", ") +
      ", preserving both the task's fix and the newer base changes. Edit the files in your "
      "workspace and run the relevant tests. Tessivane will stage the resolutions, continue the "
      "host rebase and verify again; do not abort, skip commits or merge");
}

bool linkedLoopWorktree(const base::Context& ctx, std::string_view worktree,
                        std::string_view project_root) {
  // An empty folder would make git answer for this process's folder.
  if (base::TrimSpace(worktree).empty() || base::TrimSpace(project_root).empty() ||
      sameCleanPath(worktree, project_root))
    return false;
  auto common = [&](std::string_view dir) -> std::string {
    auto out = runGitCmd(ctx, dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    if (!out.Err) return "";
    const std::string text(base::TrimSpace(out.Output));
    if (text.empty()) return "";
    return resolvedOrClean(text);
  };
  const std::string mine = common(worktree);
  return !mine.empty() && mine == common(project_root);
}

loopSync syncLoopWorktree(const base::Context& ctx, std::string_view worktree,
                          std::string_view project_root) {
  loopSync out{.err = base::Ok()};
  auto fail = [&](base::Error err) {
    out.err = base::Fail(std::move(err));
    return out;
  };
  if (!linkedLoopWorktree(ctx, worktree, project_root)) return out;
  auto release = lockRepoForMerge(project_root);
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } releaser{std::move(release)};

  if (auto st = ensureCheckoutReadyForMerge(ctx, project_root); !st) return fail(st.error());
  auto branch = gitCurrentBranch(ctx, project_root);
  if (!branch) return fail(branch.error());
  if (branch->empty())
    return fail(base::Error("check out a project branch before bringing the candidate up to date"));
  out.result.baseBranch = *branch;
  auto head = runGitCmd(ctx, project_root, {"rev-parse", "--verify", "HEAD"});
  if (!head.Err) return fail(head.Err.error());
  out.result.baseCommit = std::string(base::TrimSpace(head.Output));

  if (!agentRebaseBranch(ctx, worktree).empty()) {
    auto unmerged = listConflictedPaths(ctx, worktree);
    if (!unmerged) return fail(unmerged.error());
    for (const auto& p : *unmerged)
      if (!rebasePathResolved(ctx, worktree, p)) {
        out.result.conflicts = *unmerged;
        return fail(loopRebaseConflict(*unmerged));
      }
    if (!unmerged->empty()) {
      std::vector<std::string> add = {"add", "--"};
      add.insert(add.end(), unmerged->begin(), unmerged->end());
      auto staged = runGitCmd(ctx, worktree, add);
      if (!staged.Err)
        return fail(base::Error("stage rebase resolutions: " +
                                std::string(base::TrimSpace(staged.Output))));
    }
    auto cont = runRebase(ctx, worktree, {"--continue"});
    if (!cont.Err) {
      auto again = listConflictedPaths(ctx, worktree);
      if (again && !again->empty()) {
        out.result.conflicts = *again;
        return fail(loopRebaseConflict(*again));
      }
      return fail(
          base::Error("continue candidate rebase: " + std::string(base::TrimSpace(cont.Output))));
    }
    out.result.rebased = true;
  }

  if (auto st = ensureAgentWorktreeNotRebasing(ctx, worktree); !st) return fail(st.error());
  if (auto c = commitWorktree(ctx, worktree, "Save graph work before certification"); !c)
    return fail(c.error());

  const std::string& base_commit = out.result.baseCommit;
  const bool contained = static_cast<bool>(
      runGitCmd(ctx, worktree, {"merge-base", "--is-ancestor", base_commit, "HEAD"}).Err);
  const bool behind =
      !contained &&
      static_cast<bool>(
          runGitCmd(ctx, worktree, {"merge-base", "--is-ancestor", "HEAD", base_commit}).Err);
  if (!contained && !behind) {
    auto rebased = runRebase(ctx, worktree, {"--rebase-merges", base_commit});
    if (!rebased.Err) {
      auto unmerged = listConflictedPaths(ctx, worktree);
      if (unmerged && !unmerged->empty()) {
        out.result.conflicts = *unmerged;
        return fail(loopRebaseConflict(*unmerged));
      }
      return fail(base::Error("rebase candidate onto " + *branch + ": " +
                              std::string(base::TrimSpace(rebased.Output))));
    }
    out.result.rebased = true;
  }
  return out;
}

base::Status gitRebaseExecutor::Execute(const base::Context& ctx, agentloop::ExecContext& ec) {
  agentloop::Engine& e = *ec.Engine;
  agentloop::Node& node = *ec.Node;
  e.SetBlackboard("services/agentloop/certified-candidate", "");
  if (node.EffectivePermission() == agentloop::PermReadOnly) {
    node.Status = agentloop::StatusFailed;
    node.LastErr = "Rebasing requires read-write permission";
    return base::Ok();
  }
  const auto bb = e.BlackboardCopy();
  std::string root;
  if (auto it = bb.find("contract_rules:project_root"); it != bb.end() && it->is_string())
    root = std::string(base::TrimSpace(it->get<std::string>()));
  auto sync = syncLoopWorktree(ctx, e.Workdir, root);
  node.Outputs = nlohmann::json::object();
  node.Outputs["rebase"] = nlohmann::json::parse(ToJSON(sync.result).dump());
  if (!sync.err) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    node.Status = agentloop::StatusFailed;
    node.LastErr = sync.err.error().message();
    return base::Ok();
  }
  node.Status = agentloop::StatusPassed;
  return base::Ok();
}

}  // namespace tessivane::services
