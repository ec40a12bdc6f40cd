#include "services/agentloop/git_helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

extern char** environ;

namespace tessivane::services {
namespace {

namespace fp = base::filepath;

std::vector<std::string> gitEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  return env;
}

constexpr size_t kConflictScanLimit = 2 << 20;
constexpr size_t kBinaryProbe = 8192;

}  // namespace

GitOutput runGitCmd(const base::Context& ctx, std::string_view dir,
                    const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = "git";
  cmd.args = args;
  cmd.dir = std::string(dir);
  cmd.env = gitEnv();
  cmd.stdin_input = base::Input::Null();
  cmd.stderr_output = base::Output::ToStdout();
  auto res = base::Run(ctx, cmd);
  if (!res) return {"", base::Fail(res.error())};
  return {res->out, res->ExitStatus()};
}

base::Result<std::string> gitCurrentBranch(const base::Context& ctx, std::string_view dir) {
  auto out = runGitCmd(ctx, dir, {"branch", "--show-current"});
  if (!out.Err) return base::Fail("read project branch: " + out.Output);
  return std::string(base::TrimSpace(out.Output));
}

std::string agentRebaseBranch(const base::Context& ctx, std::string_view worktree) {
  auto git_dir = runGitCmd(ctx, worktree, {"rev-parse", "--absolute-git-dir"});
  if (!git_dir.Err) return "";
  const std::string dir(base::TrimSpace(git_dir.Output));
  for (const char* state : {"rebase-merge", "rebase-apply"}) {
    if (!base::IsDir(fp::Join(dir, state))) continue;
    auto head = base::ReadFile(fp::Join(dir, state, "head-name"));
    if (head) return std::string(base::TrimSpace(*head));
  }
  return "";
}

base::Result<std::vector<std::string>> listConflictedPaths(const base::Context& ctx,
                                                           std::string_view dir) {
  auto out = runGitCmd(ctx, dir, {"diff", "--name-only", "--diff-filter=U", "-z"});
  if (!out.Err) return base::Fail(out.Err.error());
  std::vector<std::string> paths;
  for (std::string_view p : base::Split(out.Output, std::string_view("\0", 1)))
    if (!p.empty()) paths.emplace_back(p);
  return paths;
}

base::Status ensureAgentWorktreeNotRebasing(const base::Context& ctx, std::string_view worktree) {
  if (!agentRebaseBranch(ctx, worktree).empty())
    return base::Fail(
        "a rebase is in progress in the agent worktree; resolve and stage its conflicts, then "
        "continue the rebase, or cancel the rebase before merging");
  auto conflicted = listConflictedPaths(ctx, worktree);
  if (!conflicted) return base::Fail(conflicted.error());
  if (!conflicted->empty())
    return base::Fail(
        "the agent worktree has unresolved conflicts; resolve its current Git operation before "
        "committing or merging");
  return base::Ok();
}

base::Result<WorktreeCommit> commitWorktree(const base::Context& ctx, std::string_view worktree,
                                            std::string_view message) {
  auto fail = [](const char* what, const GitOutput& out) {
    return base::Fail(std::string(what) + ": " + out.Err.error().message() + ": " +
                      std::string(base::TrimSpace(out.Output)));
  };
  auto add = runGitCmd(ctx, worktree, {"add", "-A"});
  if (!add.Err) return fail("git add", add);
  auto status = runGitCmd(ctx, worktree, {"status", "--porcelain"});
  if (!status.Err) return fail("git status", status);
  WorktreeCommit out;
  if (base::TrimSpace(status.Output).empty()) {
    out.NothingToCommit = true;
  } else {
    auto staged = runGitCmd(ctx, worktree, {"diff", "--cached", "--name-only", "-z"});
    if (staged.Err)
      for (std::string_view p : base::Split(staged.Output, std::string_view("\0", 1)))
        if (!p.empty()) out.Paths.emplace_back(p);
    auto commit = runGitCmd(ctx, worktree, {"commit", "-q", "-m", std::string(message)});
    if (!commit.Err) return fail("git commit", commit);
  }
  auto head = runGitCmd(ctx, worktree, {"rev-parse", "--short", "HEAD"});
  if (head.Err) out.Head = std::string(base::TrimSpace(head.Output));
  return out;
}

bool scanConflictMarkers(std::string_view dir, std::string_view rel) {
  const std::string path = fp::Join(std::string(dir), std::string(rel));
  auto st = base::Lstat(path);
  if (!st || !st->is_regular) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string data;
  char buf[65536];
  while (data.size() < kConflictScanLimit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kConflictScanLimit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (data.substr(0, kBinaryProbe).find('\0') != std::string::npos) return false;
  bool open = false, middle = false;
  for (std::string_view line : base::Split(data, "\n")) {
    if (line.starts_with("<<<<<<<"))
      open = true;
    else if (open && line.starts_with("======="))
      middle = true;
    else if (middle && line.starts_with(">>>>>>>"))
      return true;
  }
  return false;
}

bool sameCleanPath(std::string_view a, std::string_view b) {
  if (fp::Clean(a) == fp::Clean(b)) return true;
  auto ra = fp::EvalSymlinks(a);
  auto rb = fp::EvalSymlinks(b);
  return ra && rb && fp::Clean(*ra) == fp::Clean(*rb);
}

}  // namespace tessivane::services
