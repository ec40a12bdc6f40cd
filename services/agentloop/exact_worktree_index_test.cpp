#include "services/agentloop/exact_worktree_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::services {
namespace {

struct rebuildLog {
  std::vector<std::string> kinds;
  std::vector<std::vector<std::string>> paths;
  void attach(exactWorktreeIndexCache& c) {
    c.SetRebuildObserver([this](std::string_view k, const std::vector<std::string>& p) {
      kinds.emplace_back(k);
      paths.push_back(p);
    });
  }
};

class ExactWorktreeIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = dir_.Join("ws");
    dir_.Write("ws/main.go", "package main\n\nfunc A() int { return 1 }\n");
    dir_.Write("ws/util.go", "package main\n\nfunc B() int { return A() }\n");
    dir_.Write("ws/go.mod", "module example.com/m\n\ngo 1.22\n");
    log_.attach(cache_);
  }
  RunSourceInventory capture(const std::string& run) {
    auto inv = captureRunSourceInventory(run, ws_);
    EXPECT_TRUE(inv) << inv.error().message();
    return inv ? *inv : RunSourceInventory{};
  }

  base::TempDir dir_;
  std::string ws_;
  exactWorktreeIndexCache cache_;
  rebuildLog log_;
};

TEST_F(ExactWorktreeIndexTest, ReusesUnchangedRowsAndReindexesOnlyChangedSources) {
  auto ctx = base::Context::Background();
  auto first = cache_.Snapshot(ctx, ws_, capture("run-1"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE((*first)->IndexedPaths.empty());
  ASSERT_EQ(log_.kinds, std::vector<std::string>{"full"});

  // Same rows under another run id: no rebuild.
  auto second = cache_.Snapshot(ctx, ws_, capture("run-2"));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(log_.kinds.size(), 1u);

  // One source changed: only it is re-indexed.
  dir_.Write("ws/util.go", "package main\n\nfunc B() int { return A() + 1 }\n");
  ASSERT_TRUE(cache_.Snapshot(ctx, ws_, capture("run-3")));
  ASSERT_EQ(log_.kinds.size(), 2u);
  EXPECT_EQ(log_.kinds[1], "paths");
  EXPECT_EQ(log_.paths[1], std::vector<std::string>{"util.go"});

  // A manifest change rebuilds everything.
  dir_.Write("ws/go.mod", "module example.com/m\n\ngo 1.23\n");
  ASSERT_TRUE(cache_.Snapshot(ctx, ws_, capture("run-4")));
  ASSERT_EQ(log_.kinds.size(), 3u);
  EXPECT_EQ(log_.kinds[2], "full");
}

TEST_F(ExactWorktreeIndexTest, RefusesInvalidInventoryBeforeCreatingAnEntry) {
  auto inv = capture("run-1");
  inv.InventorySHA256 = "sha256:" + std::string(64, '0');
  auto snap = cache_.Snapshot(base::Context::Background(), ws_, inv);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message().rfind("validate exact-worktree source identity: ", 0), 0u)
      << snap.error().message();
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(ExactWorktreeIndexTest, LinkAndResolvedPathShareOneEntryAndInvalidateDropsIt) {
  const std::string link = dir_.Join("link");
  ASSERT_EQ(::symlink(ws_.c_str(), link.c_str()), 0);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(cache_.Snapshot(ctx, ws_, capture("run-1")));
  auto viaLink = captureRunSourceInventory("run-2", link);
  ASSERT_TRUE(viaLink) << viaLink.error().message();
  ASSERT_TRUE(cache_.Snapshot(ctx, link, *viaLink));
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_EQ(log_.kinds.size(), 1u);

  // A folder inside the workspace is not the workspace.
  dir_.Write("ws/sub/x.go", "package sub\n");
  ASSERT_TRUE(cache_.Invalidate(ws_ + "/sub"));
  EXPECT_EQ(cache_.size(), 1u);
  ASSERT_TRUE(cache_.Invalidate(link));
  EXPECT_EQ(cache_.size(), 0u);

  auto gone = cache_.Invalidate(dir_.Join("missing"));
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("exact-worktree cache invalidation root"),
            std::string::npos)
      << gone.error().message();
}

TEST(ExactWorktreeIndexCacheTest, EvictsLeastRecentlyUsedNeverTheNewEntry) {
  base::TempDir dir;
  exactWorktreeIndexCache cache(2);
  const std::string a = dir.Join("a"), b = dir.Join("b"), c = dir.Join("c");
  cache.entry(a);
  cache.entry(b);
  cache.entry(a);  // b is now the least recently used
  cache.entry(c);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.contains(a));
  EXPECT_FALSE(cache.contains(b));
  EXPECT_TRUE(cache.contains(c));
}

TEST(ExactWorktreeIndexCacheTest, DeltaPathsRefuseNonSourceAndEmptyPaths) {
  struct Case {
    std::vector<RunSourceDeltaEntry> delta;
    std::vector<std::string> paths;
    bool allowed;
  } cases[] = {
      {{{"b.go", "modified", "", ""}, {"a.ts", "added", "", ""}, {"b.go", "deleted", "", ""}},
       {"a.ts", "b.go"},
       true},
      {{{"a.go", "modified", "", ""}, {"package.json", "modified", "", ""}}, {}, false},
      {{{"", "modified", "", ""}}, {}, false},
      {{}, {}, true},
  };
  for (const auto& c : cases) {
    auto [paths, allowed] = exactWorktreeDeltaPaths(c.delta);
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(allowed, c.allowed);
  }
}

}  // namespace
}  // namespace tessivane::services
