#include "internal/data/project_pool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/filepath.h"
#include "internal/data/project_repos.h"
#include "internal/data/test_util.h"

namespace tessivane::data {
namespace {

using testing::queryInt;
using testing::queryText;
using testing::tempStateDirs;

TEST(NormalizeRootTest, CleansTrimsAndMakesAbsolute) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a/b", "/a/b"},
      {"  /a/b/  ", "/a/b"},
      {"/a//b/../c/./d", "/a/c/d"},
      {"rel/x", std::string(cwd) + "/rel/x"},
  };
  for (const auto& c : cases) {
    auto got = detail::normalizeRoot(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_EQ(detail::normalizeRoot(" \t").error().message(), "project root required");
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto central = Open(dir_.path() + "/central/tessivane.db");
    ASSERT_TRUE(central) << central.error().message();
    central_ = *central;
    pool_ = NewProjectPool(central_, tempStateDirs(dir_));
  }
  void TearDown() override {
    pool_->CloseAll();
    (void)central_.Close();
  }

  base::TempDir dir_;
  Store central_;
  ProjectPoolPtr pool_;
};

TEST_F(PoolTest, OpensOncePerNormalisedRootAndClosesForGood) {
  std::string root = dir_.path() + "/proj";
  auto a = pool_->For(root);
  ASSERT_TRUE(a) << a.error().message();
  auto b = pool_->For("  " + root + "/sub/../ ");
  ASSERT_TRUE(b);
  EXPECT_EQ(a->DB, b->DB);
  EXPECT_TRUE(pool_->Open(root + "/"));
  EXPECT_EQ(testing::schemaVersion(*a->DB), 24);
  // Without central rows there is still an adoption record.
  EXPECT_EQ(queryText(*a->DB, "SELECT adopted_from FROM adoption_meta"), central_.Path);

  ASSERT_TRUE(pool_->Close(root));
  EXPECT_FALSE(pool_->Open(root));
  EXPECT_TRUE(pool_->Close(root));  // not open: no error
  auto c = pool_->For(root);
  ASSERT_TRUE(c);
  EXPECT_NE(c->DB, a->DB);

  pool_->CloseAll();
  EXPECT_FALSE(pool_->Open(root));
  auto closed = pool_->For(root);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), ErrPoolClosed()));
  EXPECT_EQ(pool_->DB(root), nullptr);
}

TEST_F(PoolTest, AdoptsCentralRowsOnceOnFirstOpen) {
  std::string root = dir_.path() + "/proj";
  std::string other = dir_.path() + "/other";
  DB& c = *central_.DB;
  auto seed = [&](const std::string& r, const std::string& tag) {
    ASSERT_TRUE(
        c.Exec("INSERT INTO contract_checks (id, project_root, scope_type, scope_id, kind, "
               "text, created_at, updated_at) VALUES (?, ?, 'file', 'f', 'rule', 'central', "
               "'x', 'x')",
               "cc-" + tag, r));
    ASSERT_TRUE(c.Exec("INSERT INTO documents (id, project_root, title) VALUES (?, ?, 'doc')",
                       "doc-" + tag, r));
    ASSERT_TRUE(
        c.Exec("INSERT INTO code_health_rules (project_root, id, title) VALUES (?, 'r', 't')", r));
    ASSERT_TRUE(
        c.Exec("INSERT INTO code_health_state (project_root, guidance_path) VALUES (?, 'g')", r));
    ASSERT_TRUE(c.Exec("INSERT INTO code_health_audits (project_root, kind) VALUES (?, 'k')", r));
    ASSERT_TRUE(c.Exec(
        "INSERT INTO arch_artifacts (project_root, name, payload) VALUES (?, 'nodes', 'abc')", r));
    ASSERT_TRUE(
        c.Exec("INSERT INTO source_summaries (project_root, file_path) VALUES (?, 'a.go')", r));
    ASSERT_TRUE(c.Exec("INSERT INTO framework_overrides (project_root) VALUES (?)", r));
    ASSERT_TRUE(
        c.Exec("INSERT INTO component_fixtures (project_root, symbol_id) VALUES (?, 's')", r));
    std::string swarm = "sw-" + tag;
    ASSERT_TRUE(
        c.Exec("INSERT INTO swarms (id, data, created_at, updated_at) VALUES (?, json_object("
               "'id', ?, 'srcRoot', ?), 'x', 'x')",
               swarm, swarm, r));
    for (const char* msg : {"one", "two", "three"}) {
      ASSERT_TRUE(
          c.Exec("INSERT INTO swarm_logs (swarm_id, level, message, created_at) VALUES (?, "
                 "'info', ?, 'x')",
                 swarm, msg));
    }
  };
  seed(root, "mine");
  seed(other, "theirs");

  // A project-side row with the same key keeps its project-side values.
  {
    auto pre =
        detail::openProjectDB(base::filepath::Join(*tempStateDirs(dir_)(root), "project.db"));
    ASSERT_TRUE(pre) << pre.error().message();
    ASSERT_TRUE(
        pre->DB->Exec("INSERT INTO contract_checks (id, project_root, scope_type, scope_id, "
                      "kind, text, created_at, updated_at) VALUES ('cc-mine', ?, 'file', 'f', "
                      "'rule', 'project', 'x', 'x')",
                      root));
    ASSERT_TRUE(pre->Close());
  }

  auto store = pool_->For(root);
  ASSERT_TRUE(store) << store.error().message();
  DB& p = *store->DB;
  for (const char* table : {"contract_checks", "documents", "code_health_rules",
                            "code_health_state", "code_health_audits", "arch_artifacts",
                            "source_summaries", "framework_overrides", "component_fixtures"}) {
    std::string count = fmt::format("SELECT COUNT(*) FROM {} WHERE project_root = ", table);
    EXPECT_EQ(queryInt(p, count + "'" + root + "'"), 1) << table;
    EXPECT_EQ(queryInt(c, count + "'" + root + "'"), 0) << table;
    EXPECT_EQ(queryInt(c, count + "'" + other + "'"), 1) << table;
  }
  EXPECT_EQ(queryText(p, "SELECT text FROM contract_checks"), "project");
  EXPECT_EQ(queryText(p, "SELECT id FROM swarms"), "sw-mine");
  EXPECT_EQ(queryText(p,
                      "SELECT group_concat(message, ',') FROM (SELECT message FROM swarm_logs "
                      "ORDER BY id)"),
            "one,two,three");
  EXPECT_EQ(queryInt(c, "SELECT COUNT(*) FROM swarms"), 1);
  EXPECT_EQ(queryInt(c, "SELECT COUNT(*) FROM swarm_logs"), 3);
  EXPECT_FALSE(queryText(p, "SELECT adopted_at FROM adoption_meta WHERE id = 1").empty());
  // The metadata trigger saw the adopted artefact.
  EXPECT_EQ(queryInt(p, "SELECT payload_bytes FROM arch_artifacts_meta"), 3);

  // Adopted once: rows that reach the central database later stay there.
  ASSERT_TRUE(pool_->Close(root));
  ASSERT_TRUE(
      c.Exec("INSERT INTO documents (id, project_root, title) VALUES ('late', ?, 'doc')", root));
  auto again = pool_->For(root);
  ASSERT_TRUE(again);
  EXPECT_EQ(queryInt(*again->DB, "SELECT COUNT(*) FROM documents"), 1);
  EXPECT_EQ(queryInt(c, "SELECT COUNT(*) FROM documents WHERE id = 'late'"), 1);
}

TEST(PoolFailureTest, UnusableStateFolderFailsWritesAndLogsReadsOnce) {
  base::TempDir dir;
  int calls = 0;
  auto pool = NewProjectPool(std::nullopt, [&](std::string_view) -> base::Result<std::string> {
    ++calls;
    return base::Fail("state folder unusable");
  });
  std::string root = dir.path() + "/p";
  EXPECT_EQ(pool->DB(root), nullptr);
  EXPECT_EQ(pool->DB(root), nullptr);
  EXPECT_EQ(calls, 2);  // a failed opening is retried next time

  DocumentsRepo docs(pool);
  DocumentRow d;
  d.ID = "x";
  auto saved = docs.Save(root, d);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "state folder unusable");
  EXPECT_TRUE(docs.Save("  ", d));  // blank root: nothing to do
  EXPECT_TRUE(base::Is(docs.Load(root, "x").error(), base::ErrNoRows()));
  EXPECT_TRUE(docs.List(root)->empty());

  // A missing pool is harmless.
  ProjectPoolPtr none;
  EXPECT_TRUE(base::Is(ProjectStoreFor(none, root).error(), ErrPoolNotConfigured()));
  EXPECT_TRUE(DocumentsRepo(none).Save(root, d));
  EXPECT_TRUE(SourceSummariesRepo(none).Put(root, "", "", "", "", ""));
}

TEST(PoolFailureTest, WithoutCentralStoreNothingIsAdopted) {
  base::TempDir dir;
  auto pool = NewProjectPool(std::nullopt, tempStateDirs(dir));
  auto store = pool->For(dir.path() + "/p");
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(queryInt(*store->DB, "SELECT COUNT(*) FROM adoption_meta"), 0);
}

}  // namespace
}  // namespace tessivane::data
