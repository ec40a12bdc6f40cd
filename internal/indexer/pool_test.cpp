#include "internal/indexer/pool.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::indexer {
namespace {

TEST(IndexerPool, OneIndexerPerRootStartedByTheFirstWait) {
  base::TempDir dir("pool-");
  ASSERT_TRUE(base::WriteFile(dir.Join("a.ts"), "export function a() {}\n"));
  Pool pool;
  auto idx = pool.ForRoot(dir.path());
  EXPECT_EQ(pool.ForRoot(dir.path()), idx);
  EXPECT_NE(pool.ForRoot(""), pool.ForRoot(""));
  EXPECT_NE(ForRoot(nullptr, dir.path()), idx);
  // An idle indexer is started by the wait.
  auto snap = idx->WaitForReady(base::Context::Background());
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ((*snap)->IndexedPaths, std::vector<std::string>{"a.ts"});
  EXPECT_TRUE(idx->EnsureStarted());
  EXPECT_TRUE(idx->RebuildPaths({}));

  ASSERT_TRUE(base::WriteFile(dir.Join("b.ts"), "export function b() {}\n"));
  ASSERT_TRUE(idx->RebuildPaths({"b.ts"}));
  EXPECT_EQ(idx->Current()->IndexedPaths, (std::vector<std::string>{"a.ts", "b.ts"}));
}

TEST(IndexerPool, AFailedBuildAnswersItsError) {
  Pool pool;
  auto idx = pool.ForRoot("/nonexistent-tessivane-root");
  auto snap = idx->WaitForReady(base::Context::Background());
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().message().starts_with("indexer is not ready: "))
      << snap.error().message();
}

TEST(IndexerPool, SeededIndexerPublishesItsSeedAndRemoveForgetsIt) {
  base::TempDir dir("pool-");
  Pool pool;
  auto seed = std::make_shared<Snapshot>();
  seed->RootPath = dir.path();
  seed->IndexedPaths = {"seeded.go"};
  auto idx = pool.ForRootSeeded(dir.path(), seed);
  EXPECT_EQ(idx->Current(), seed);
  auto ready = idx->WaitForReady(base::Context::Background());
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)->IndexedPaths, std::vector<std::string>{"seeded.go"});
  // An existing indexer is answered as it is.
  EXPECT_EQ(pool.ForRootSeeded(dir.path(), nullptr), idx);
  EXPECT_EQ(pool.ForRoot(dir.path()), idx);
  pool.Remove(dir.path());
  auto fresh = pool.ForRoot(dir.path());
  EXPECT_NE(fresh, idx);
  EXPECT_EQ(fresh->Current(), nullptr);
  pool.Remove("/not-pooled");
}

}  // namespace
}  // namespace tessivane::indexer
