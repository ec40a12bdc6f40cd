#include "internal/filewatch/filewatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::filewatch {
namespace {

class batches {
 public:
  void add(std::vector<std::string> b) {
    std::lock_guard lk(mu_);
    for (auto& p : b) seen_.insert(std::move(p));
    cv_.notify_all();
  }
  // Waits (generously) until every wanted path was reported.
  bool waitFor(const std::set<std::string>& want) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] {
      return std::includes(seen_.begin(), seen_.end(), want.begin(), want.end());
    });
  }
  std::set<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> seen_;
};

TEST(FileWatchTest, ReportsChangesInOldAndNewFolders) {
  base::TempDir dir{"filewatch-"};
  dir.Write("a/old.go", "package a\n");
  dir.Write("skip/x.go", "package x\n");
  batches got;
  auto w = Watcher::Start(
      dir.path(), [&](std::vector<std::string> b) { got.add(std::move(b)); },
      {.Debounce = std::chrono::milliseconds(50),
       .SkipDir = [](std::string_view rel) { return rel == "skip"; }});
  ASSERT_TRUE(w) << w.error().message();
  dir.Write("a/old.go", "package a\n\nfunc A() {}\n");
  ASSERT_TRUE(base::MkdirAll(dir.Join("b/c")));
  dir.Write("b/c/new.go", "package c\n");
  dir.Write("skip/x.go", "package x\n// changed\n");
  dir.Write("top.go", "package top\n");
  EXPECT_TRUE(got.waitFor({"a/old.go", "b/c/new.go", "top.go"}));
  EXPECT_FALSE(got.seen().contains("skip/x.go"));
  (*w)->Stop();
  (*w)->Stop();
}

TEST(FileWatchTest, RefusesAMissingRoot) {
  base::TempDir dir{"filewatch-"};
  EXPECT_FALSE(Watcher::Start(dir.Join("missing"), nullptr));
}

}  // namespace
}  // namespace tessivane::filewatch
