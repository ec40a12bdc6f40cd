#include "services/agentloop/git_helpers.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::services {
namespace {

const base::Context kBg = base::Context::Background();

void Git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> full = {
      "-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c", "commit.gpgsign=false"};
  full.insert(full.end(), args.begin(), args.end());
  auto out = runGitCmd(kBg, dir, full);
  ASSERT_TRUE(out.Err) << out.Output;
}

TEST(GitHelpersTest, BranchCommitAndConflicts) {
  base::TempDir repo;
  Git(repo.path(), {"init", "-q", "-b", "main"});
  Git(repo.path(), {"config", "user.name", "t"});
  Git(repo.path(), {"config", "user.email", "t@example.invalid"});
  Git(repo.path(), {"config", "commit.gpgsign", "false"});
  repo.Write("a.txt", "one\n");
  auto c = commitWorktree(kBg, repo.path(), "first");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->NothingToCommit);
  EXPECT_EQ(c->Paths, std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(c->Head.empty());
  c = commitWorktree(kBg, repo.path(), "again");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->NothingToCommit);
  EXPECT_EQ(*gitCurrentBranch(kBg, repo.path()), "main");
  EXPECT_TRUE(ensureAgentWorktreeNotRebasing(kBg, repo.path()));

  // A conflicting rebase leaves a rebase in progress and an unmerged path.
  Git(repo.path(), {"checkout", "-q", "-b", "side"});
  repo.Write("a.txt", "side\n");
  Git(repo.path(), {"commit", "-qam", "side"});
  Git(repo.path(), {"checkout", "-q", "main"});
  repo.Write("a.txt", "main\n");
  Git(repo.path(), {"commit", "-qam", "main"});
  Git(repo.path(), {"checkout", "-q", "side"});
  auto rebase =
      runGitCmd(kBg, repo.path(), {"-c", "user.name=t", "-c", "user.email=t@e", "rebase", "main"});
  EXPECT_FALSE(rebase.Err);
  EXPECT_EQ(agentRebaseBranch(kBg, repo.path()), "refs/heads/side");
  EXPECT_EQ(*listConflictedPaths(kBg, repo.path()), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(scanConflictMarkers(repo.path(), "a.txt"));
  auto st = ensureAgentWorktreeNotRebasing(kBg, repo.path());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("a rebase is in progress in the agent worktree"));
}

TEST(GitHelpersTest, PathsAndMarkers) {
  base::TempDir d;
  d.Write("plain.txt", "<<<<<<< not closed\n");
  d.Write("bin.dat", std::string("<<<<<<< a\n=======\n>>>>>>> b\n") + std::string(1, '\0'));
  EXPECT_FALSE(scanConflictMarkers(d.path(), "plain.txt"));
  EXPECT_FALSE(scanConflictMarkers(d.path(), "bin.dat"));
  EXPECT_FALSE(scanConflictMarkers(d.path(), "missing.txt"));
  ASSERT_TRUE(base::Symlink(d.path(), d.Join("self")));
  EXPECT_TRUE(sameCleanPath(d.path() + "/x/..", d.path()));
  EXPECT_TRUE(sameCleanPath(d.Join("self"), d.path()));
  EXPECT_FALSE(sameCleanPath(d.Join("plain.txt"), d.path()));
}

}  // namespace
}  // namespace tessivane::services
