#include "internal/indexwatch/index_watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "internal/base/temp_dir.h"

namespace tessivane::indexwatch {
namespace {

TEST(IndexWatcherTest, RebuildsChangedPathsThenCallsAfterRebuild) {
  base::TempDir dir{"indexwatch-"};
  dir.Write("main.go", "package main\n");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> rebuilt, before, after;
  bool fail = true;
  indexWatcher w;
  w.kind = "worktree";
  w.runID = "run-1";
  w.beforeRebuild = [&](const std::string&, const std::vector<std::string>& p) {
    std::lock_guard lk(mu);
    before.insert(before.end(), p.begin(), p.end());
  };
  w.rebuild = [&](const std::vector<std::string>& p) -> base::Status {
    std::lock_guard lk(mu);
    rebuilt.insert(rebuilt.end(), p.begin(), p.end());
    cv.notify_all();
    if (fail) {
      fail = false;
      return base::Fail("index busy");
    }
    return base::Ok();
  };
  w.onRebuilt = [&](const std::string& root, const std::vector<std::string>& p) {
    std::lock_guard lk(mu);
    EXPECT_EQ(root, dir.path());
    after.insert(after.end(), p.begin(), p.end());
    cv.notify_all();
  };
  ASSERT_TRUE(w.Start(dir.path(), {.Debounce = std::chrono::milliseconds(50)}));
  dir.Write("main.go", "package main\n\nfunc A() {}\n");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return !rebuilt.empty(); }));
  }
  // The failed rebuild is not followed by the after-rebuild step; the next batch is.
  dir.Write("util.go", "package main\n");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return !after.empty(); }));
    EXPECT_EQ(after, std::vector<std::string>{"util.go"});
    EXPECT_EQ(before.front(), "main.go");
  }
  w.Stop();
  w.Stop();
}

}  // namespace
}  // namespace tessivane::indexwatch
