#include "services/verification/verify_cause.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/temp_dir.h"

namespace tessivane::services {
namespace {

ActivityCause cause(std::string trigger, std::string actor = "", std::string run = "") {
  ActivityCause c;
  c.Trigger = std::move(trigger);
  c.Actor = std::move(actor);
  c.RunID = std::move(run);
  return c;
}

TEST(VerifyCause, TravelsInTheContext) {
  auto bg = base::Context::Background();
  EXPECT_FALSE(verifyCauseFrom(bg).second);
  EXPECT_FALSE(verifyCauseFrom(nullptr).second);
  EXPECT_FALSE(verifyCauseFrom(withVerifyCause(bg, cause("  "))).second);

  auto saved = withVerifyCause(bg, cause("file_saved", "user"));
  auto kept = withDefaultVerifyCause(saved, cause("project_opened"));
  auto [c, found] = verifyCauseFrom(kept);
  ASSERT_TRUE(found);
  EXPECT_EQ(c.Trigger, "file_saved");
  EXPECT_EQ(verifyCauseFrom(withDefaultVerifyCause(bg, cause("reindexed"))).first.Trigger,
            "reindexed");
  // A later cause shadows the first.
  EXPECT_EQ(verifyCauseFrom(withVerifyCause(saved, cause("requested"))).first.Trigger, "requested");

  ActivityCause full = cause("files_changed", "agent", "r1");
  full.FilePaths = {"a.go"};
  full.FileCount = 1;
  EXPECT_EQ(base::Marshal(full.ToJSON()).value_or(""),
            R"({"trigger":"files_changed","actor":"agent","runId":"r1","filePaths":["a.go"],)"
            R"("fileCount":1})");
  EXPECT_EQ(base::Marshal(cause("requested").ToJSON()).value_or(""), R"({"trigger":"requested"})");
}

TEST(VerifyCause, RelativeChangePaths) {
  EXPECT_EQ(relativeChangePaths("/p", {"/p/b.go", "a.go", "./a.go", "../x.go", "/q/c.go", ""}),
            (std::vector<std::string>{"a.go", "b.go"}));
  base::TempDir dir("cause-");
  ASSERT_TRUE(base::MkdirAll(dir.Join("real/src")));
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("link").c_str()), 0);
  EXPECT_EQ(relativeChangePaths(dir.Join("link"), {dir.Join("real/src/a.go")}),
            std::vector<std::string>{"src/a.go"});
  EXPECT_EQ(changeRootKey(dir.Join("link")), changeRootKey(dir.Join("real")));
  EXPECT_EQ(changeRootKey("  "), "");
}

TEST(VerifyCause, FilesChangedCauseListsAtMostAHundred) {
  std::vector<std::string> paths;
  for (int i = 0; i < 250; ++i) paths.push_back("f" + std::to_string(1000 + i) + ".go");
  ActivityCause author = cause("ignored", "agent", "run-1");
  author.PluginID = "p";
  author.AgentTitle = "T";
  author.FileCount = 3;
  auto c = filesChangedCause("/p", paths, author);
  EXPECT_EQ(c.Trigger, "files_changed");
  EXPECT_EQ(c.Actor, "agent");
  EXPECT_EQ(c.RunID, "run-1");
  EXPECT_EQ(c.PluginID, "p");
  EXPECT_EQ(c.AgentTitle, "T");
  EXPECT_EQ(c.FilePaths.size(), 100u);
  EXPECT_EQ(c.FilePaths.front(), "f1000.go");
  EXPECT_EQ(c.FileCount, 250);
}

class ChangeAuthorTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::setChangeAuthorClockForTesting(&clock_); }
  void TearDown() override { detail::setChangeAuthorClockForTesting(nullptr); }
  base::FakeClock clock_{base::Time{} + std::chrono::hours(1000)};
};

TEST_F(ChangeAuthorTest, OneAuthorIsNamedOnceMixedAuthorsNever) {
  noteChangeAuthor("/p", {"/p/a.go"}, cause("x", "user"));
  noteChangeAuthor("/p", {"b.go"}, cause("", "agent", "r1"));
  // Mixed authorship: not found, nothing removed.
  EXPECT_FALSE(takeChangeAuthor("/p", {"a.go", "b.go"}).second);
  auto [user, found] = takeChangeAuthor("/p", {"a.go"});
  ASSERT_TRUE(found);
  EXPECT_EQ(user.Actor, "user");
  EXPECT_EQ(user.Trigger, "");
  EXPECT_FALSE(takeChangeAuthor("/p", {"a.go"}).second);  // used up
  // One unexplained file makes the change anonymous.
  EXPECT_FALSE(takeChangeAuthor("/p", {"b.go", "c.go"}).second);
  auto [agent, ok] = takeChangeAuthor("/p", {"/p/b.go"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(agent.RunID, "r1");
}

TEST_F(ChangeAuthorTest, NotesExpireAfterTwoMinutes) {
  noteChangeAuthor("/p", {"a.go", "b.go"}, cause("", "user"));
  clock_.Advance(std::chrono::seconds(120));
  EXPECT_TRUE(takeChangeAuthor("/p", {"a.go"}).second);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(takeChangeAuthor("/p", {"b.go"}).second);
}

TEST(VerifyCause, SwarmAuthor) {
  core::Swarm s;
  s.ID = "sw-1";
  s.LoopRunID = "  ";
  auto a = swarmAuthor(s);
  EXPECT_EQ(a.Actor, "agent");
  EXPECT_EQ(a.RunID, "sw-1");
  EXPECT_EQ(a.PluginID, "tessivane");
  EXPECT_EQ(a.AgentTitle, "Tessivane Agent");
  s.LoopRunID = "loop-9";
  EXPECT_EQ(swarmAuthor(s).RunID, "loop-9");
}

TEST(VerifyCause, MergeAuthorNotesTheChangedPaths) {
  base::TempDir dir("merge-");
  auto git = [&](std::vector<std::string> args) {
    base::Command c;
    c.path = "git";
    c.args = std::move(args);
    c.dir = dir.path();
    c.env = std::vector<std::string>{"GIT_AUTHOR_NAME=t",    "GIT_AUTHOR_EMAIL=t@t",
                                     "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@t",
                                     "HOME=" + dir.path(),   "PATH=/usr/bin:/bin"};
    auto r = base::Run(base::Context::Background(), c);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().message());
  };
  git({"init", "-q", "-b", "main"});
  ASSERT_TRUE(base::WriteFile(dir.Join("a.go"), "package a\n"));
  git({"add", "."});
  git({"commit", "-qm", "a"});
  git({"checkout", "-qb", "work"});
  ASSERT_TRUE(base::WriteFile(dir.Join("b.go"), "package a\n"));
  git({"add", "."});
  git({"commit", "-qm", "b"});
  git({"checkout", "-q", "main"});
  announceMergeAuthor(base::Context::Background(), dir.path(), "work", cause("", "agent", "r7"));
  auto [author, found] = takeChangeAuthor(dir.path(), {"b.go"});
  ASSERT_TRUE(found);
  EXPECT_EQ(author.RunID, "r7");
}

}  // namespace
}  // namespace tessivane::services
