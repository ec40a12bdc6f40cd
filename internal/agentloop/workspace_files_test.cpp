#include "internal/agentloop/workspace_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

using Paths = std::vector<std::string>;

TEST(WorkspaceFiles, ListingKeepsVisibleTextFilesOnly) {
  base::TempDir outside("agentloop-outside-");
  std::string secret = outside.Write("secret.txt", "private key material\n");
  base::TempDir ws("agentloop-ws-");
  ws.Write("Makefile", "all:\n");
  ws.Write("logo.PNG", "not really a picture");
  ws.Write("archive.tar.gz", "zipped");
  ws.Write("empty.txt", "");
  ws.Write("build", "a plain file named build\n");
  ws.Write("web/node_modules/dep/index.js", "module.exports = 1;\n");
  ws.Write("web/app.js", "console.log(1);\n");
  ws.Write("dist/out.js", "x\n");
  ws.Write("bin.dat", std::string("ab\0cd", 5));
  ws.Write("exact.txt", std::string(kMaxVisibleFileBytes, 'x'));
  ws.Write("over.txt", std::string(kMaxVisibleFileBytes + 1, 'x'));
  ws.Write("late-zero.txt", std::string(9000, 'a') + '\0' + "tail");
  ws.Write("real/inner.txt", "inside\n");
  ASSERT_TRUE(base::Symlink(secret, ws.Join("leak.txt")));
  ASSERT_TRUE(base::Symlink(outside.path(), ws.Join("outdir")));
  ASSERT_TRUE(base::Symlink(ws.Join("missing"), ws.Join("dangling.txt")));

  EXPECT_EQ(collectTree(ws.path()), (Paths{"Makefile", "build", "empty.txt", "exact.txt",
                                           "late-zero.txt", "real/inner.txt", "web/app.js"}));

  // Links are never read, whatever they point at.
  EXPECT_EQ(readClamped(ws.Join("leak.txt"), 100), std::nullopt);
  EXPECT_TRUE(looksBinary(ws.Join("leak.txt")));
  auto root = base::ConfinedRoot::Open(ws.path());
  ASSERT_TRUE(root);
  EXPECT_EQ(readClampedAt(*root, "outdir/secret.txt", 100), std::nullopt);
  EXPECT_EQ(readClampedAt(*root, "real/inner.txt", 100), "inside\n");
}

TEST(WorkspaceFiles, ClampedReads) {
  base::TempDir ws("agentloop-ws-");
  ws.Write("ten.txt", "0123456789");
  ws.Write("empty.txt", "");
  ws.Write("late-zero.txt", std::string(9000, 'a') + '\0' + "tail");
  ASSERT_TRUE(base::MkdirAll(ws.Join("dir")));
  struct Case {
    std::string rel;
    size_t limit;
    std::optional<std::string> want;
  } cases[] = {
      {"ten.txt", 10, "0123456789"},
      {"ten.txt", 9, std::string("012345678") + std::string(kTruncationMarker)},
      {"empty.txt", 10, std::nullopt},
      {"late-zero.txt", 20000, std::nullopt},
      {"late-zero.txt", 100, std::string(100, 'a') + std::string(kTruncationMarker)},
      {"dir", 10, std::nullopt},
      {"missing.txt", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readClamped(ws.Join(c.rel), c.limit), c.want) << c.rel << " " << c.limit;
    EXPECT_EQ(readClampedIn(ws.path(), c.rel, c.limit), c.want) << c.rel << " " << c.limit;
  }
  EXPECT_EQ(kTruncationMarker.size(), 16u);
}

TEST(WorkspaceFiles, ListingStopsAfter481PathsInWalkOrder) {
  base::TempDir ws("agentloop-ws-");
  // In walk order the folder "a" (and its files) comes before "a.txt"; sorted, "a.txt" first.
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "a/f%04d", i);
    ws.Write(name, "");
  }
  ws.Write("a.txt", "");
  auto listing = collectTree(ws.path());
  ASSERT_EQ(listing.size(), 481u);
  EXPECT_EQ(listing.front(), "a/f0000");
  EXPECT_EQ(listing.back(), "a/f0480");
}

TEST(WorkspaceFiles, SkippedOrMissingRootListsNothing) {
  base::TempDir ws("agentloop-ws-");
  ws.Write("build/main.go", "package main\n");
  EXPECT_TRUE(collectTree(ws.Join("build")).empty());
  EXPECT_TRUE(collectTree(ws.Join("nowhere")).empty());
  EXPECT_EQ(collectTree(ws.path()), Paths{});
}

}  // namespace
}  // namespace tessivane::agentloop
