#include "internal/data/swarm_repo.h"

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/data/test_util.h"

namespace tessivane::data {
namespace {

class SwarmRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = NewProjectPool(std::nullopt, testing::tempStateDirs(dir_));
    root_ = dir_.path() + "/proj";
    auto s = pool_->For(root_);
    ASSERT_TRUE(s) << s.error().message();
    db_ = s->DB;
  }
  void TearDown() override { pool_->CloseAll(); }

  core::Swarm swarm(const std::string& id) {
    core::Swarm s;
    s.ID = id;
    s.Name = "swarm " + id;
    s.SrcRoot = root_;
    s.Requirements = {"r1"};
    return s;
  }

  base::TempDir dir_;
  ProjectPoolPtr pool_;
  std::string root_;
  DBHandle db_;
};

TEST_F(SwarmRepoTest, SaveLoadListDelete) {
  SwarmRepo repo(pool_);
  ASSERT_TRUE(repo.Save(root_, swarm("b")));
  ASSERT_TRUE(repo.Save(root_, swarm("a")));
  auto loaded = repo.Load(root_, "a");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Name, "swarm a");
  EXPECT_EQ(loaded->Requirements, std::vector<std::string>{"r1"});
  EXPECT_EQ(
      testing::queryText(*db_, "SELECT json_extract(data, '$.srcRoot') FROM swarms WHERE id = 'a'"),
      root_);
  EXPECT_TRUE(base::Is(repo.Load(root_, "zz").error(), base::ErrNoRows()));

  // Same second: ascending id. A later save keeps the creation time and the list order.
  ASSERT_TRUE(db_->Exec("UPDATE swarms SET created_at = '2020-01-01T00:00:00Z'"));
  ASSERT_TRUE(db_->Exec("UPDATE swarms SET created_at = '2021-01-01T00:00:00Z' WHERE id = 'b'"));
  auto b = swarm("b");
  b.Name = "renamed";
  ASSERT_TRUE(repo.Save(root_, b));
  EXPECT_EQ(testing::queryText(*db_, "SELECT created_at FROM swarms WHERE id = 'b'"),
            "2021-01-01T00:00:00Z");
  auto list = repo.List(root_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "renamed");
  ASSERT_TRUE(db_->Exec("UPDATE swarms SET created_at = '2021-01-01T00:00:00Z'"));
  EXPECT_EQ(repo.List(root_)->front().ID, "a");

  for (int i = 0; i < 210; ++i) {
    auto id = repo.AppendLog(root_, "b", "info", "line " + std::to_string(i), i % 2 ? "t1" : "");
    ASSERT_TRUE(id);
    EXPECT_GT(*id, 0);
  }
  auto all = repo.ListLogs(root_, "b", 0);
  ASSERT_EQ(all->size(), 200u);
  EXPECT_EQ(all->front().Message, "line 209");
  auto five = repo.ListLogs(root_, "b", 5);
  ASSERT_EQ(five->size(), 5u);
  EXPECT_EQ(five->back().Message, "line 205");
  EXPECT_EQ(five->front().TaskID, "t1");

  ASSERT_TRUE(repo.Delete(root_, "b"));
  EXPECT_TRUE(repo.ListLogs(root_, "b", 0)->empty());
  ASSERT_TRUE(repo.Delete(root_, "b"));

  ASSERT_TRUE(db_->Exec("UPDATE swarms SET data = 'not json'"));
  EXPECT_FALSE(repo.List(root_));
}

TEST(SwarmRepoFailureTest, MissingDatabaseAndLoggedOnce) {
  base::TempDir dir;
  auto pool = NewProjectPool(std::nullopt, [](std::string_view) -> base::Result<std::string> {
    return base::Fail("disk full");
  });
  base::LogCapture capture;
  SwarmRepo repo(pool);
  std::string root = dir.path() + "/p";
  EXPECT_TRUE(repo.List(root)->empty());
  EXPECT_TRUE(repo.ListLogs(root, "s", 0)->empty());
  EXPECT_TRUE(base::Is(repo.Load(root, "s").error(), base::ErrNoRows()));
  EXPECT_EQ(repo.AppendLog(root, "s", "info", "m", "").error().message(), "disk full");
  EXPECT_EQ(*SwarmRepo(nullptr).AppendLog(root, "s", "info", "m", ""), 0);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[projectpool] PERSISTENCE DISABLED for " + root +
                          ": disk full \u2014 per-project writes (verification ledger, contract "
                          "checks, documents) are being discarded");
}

}  // namespace
}  // namespace tessivane::data
