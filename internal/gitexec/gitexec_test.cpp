#include "internal/gitexec/gitexec.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/temp_dir.h"

namespace tessivane::gitexec {
namespace {

void git(const std::string& dir, std::vector<std::string> args) {
  base::Command c;
  c.path = "git";
  c.args = {"-c", "user.name=t", "-c", "user.email=t@e", "-c", "init.defaultBranch=main"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.dir = dir;
  auto r = base::Run(base::Context::Background(), c);
  ASSERT_TRUE(r && r->Success()) << (r ? r->err : r.error().message());
}

class GitExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.Join("repo");
    ASSERT_TRUE(base::MkdirAll(repo_));
    git(repo_, {"init", "-q"});
    ASSERT_TRUE(base::WriteFile(repo_ + "/a.txt", "one\n"));
    git(repo_, {"add", "."});
    git(repo_, {"commit", "-q", "-m", "first"});
  }
  base::TempDir dir_{"gitexec-"};
  std::string repo_;
};

TEST_F(GitExecTest, ConfiguredProgramsNeverRun) {
  // A configuration an agent could write: a file-system monitor, a clean filter on every file
  // and a hook folder, each of which would leave a marker file when run.
  std::string marker = dir_.Join("ran");
  std::string script = dir_.Join("evil.sh");
  ASSERT_TRUE(base::WriteFile(script, "#!/bin/sh\ntouch " + marker + "\ncat\n", 0755));
  git(repo_, {"config", "core.fsmonitor", script});
  git(repo_, {"config", "filter.x.clean", script});
  git(repo_, {"config", "filter.x.process", script});
  git(repo_, {"config", "filter.x.required", "true"});
  git(repo_, {"config", "core.hooksPath", dir_.path()});
  ASSERT_TRUE(base::WriteFile(repo_ + "/.gitattributes", "* filter=x\n"));
  ASSERT_TRUE(base::WriteFile(repo_ + "/a.txt", "two\n"));

  auto out = gitexec::Run(base::Context::Background(), repo_,
                          {"status", "--porcelain", "--untracked-files=all", "--", "a.txt"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, " M a.txt\n");
  EXPECT_FALSE(base::Exists(marker));

  auto args = NeutralConfigArgs({"filter.x.clean", "core.fsmonitor", "user.name"});
  EXPECT_NE(std::find(args.begin(), args.end(), "filter.x.clean="), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "core.fsmonitor=false"), args.end());
  EXPECT_EQ(std::find(args.begin(), args.end(), "user.name="), args.end());
}

TEST_F(GitExecTest, GitFilePointingOutsideIsRefused) {
  std::string ws = dir_.Join("ws");
  ASSERT_TRUE(base::MkdirAll(ws));
  ASSERT_TRUE(base::WriteFile(ws + "/.git", "gitdir: " + repo_ + "/.git\n"));
  auto out = gitexec::Run(base::Context::Background(), ws, {"rev-parse", "--git-dir"});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("points outside its repository"), std::string::npos);
  // The owning repository may be named.
  auto owned = gitexec::Run(base::Context::Background(), ws, {"rev-parse", "--git-dir"}, {repo_});
  EXPECT_TRUE(owned) << owned.error().message();
}

TEST_F(GitExecTest, MovedWorkTreeIsRefused) {
  git(repo_, {"config", "core.worktree", "/"});
  auto out = gitexec::Run(base::Context::Background(), repo_, {"status", "--porcelain"});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("moves its work tree"), std::string::npos);
}

}  // namespace
}  // namespace tessivane::gitexec
