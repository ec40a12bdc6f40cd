#include "internal/agentloop/side_effects.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

using Paths = std::vector<std::string>;

std::string Lines(int n, const std::string& prefix = "line") {
  std::string out;
  for (int i = 0; i < n; ++i) out += prefix + std::to_string(i) + "\n\n";
  return out;
}

TEST(SideEffects, DestructiveRewrites) {
  std::string keys4 = "a: 1\nkey: 1\nkey: 2\n'key': 3\n  \"key\" : 4\n";
  struct Case {
    std::string name, oldText, newText;
    bool destructive;
  } cases[] = {
      {"50 to 29 lines", Lines(50), Lines(29), true},
      {"50 to 30 lines", Lines(50), Lines(30), false},
      {"39 to 1 line", Lines(39), Lines(1), false},
      {"key kept twice of four", keys4, "key: 1\nkey: 2\n", false},
      {"key kept once of four", keys4, "key: 1\n", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isDestructiveSourceRewrite(c.oldText, c.newText), c.destructive) << c.name;
}

TEST(SideEffects, SnapshotFindAndRestore) {
  base::TempDir outside("agentloop-outside-");
  std::string victim = outside.Write("victim.go", "outside\n");
  base::TempDir ws("agentloop-ws-");
  ws.Write("src/big.go", Lines(50));
  ws.Write("src/link_me.go", Lines(50));
  ws.Write("docs/notes.md", Lines(50));
  ws.Write("src/a_test.go", Lines(50));
  auto snap = SnapshotExistingFiles(ws.path(), {"./src/big.go", "src/link_me.go", "docs/notes.md",
                                                "src/a_test.go", "src/new.go", "../x.go"});
  Paths keys;
  for (const auto& [k, v] : snap) keys.push_back(k);
  EXPECT_EQ(keys, (Paths{"docs/notes.md", "src/big.go", "src/link_me.go"}));

  ws.Write("src/big.go", Lines(5));
  ws.Write("docs/notes.md", "");
  ASSERT_TRUE(base::Remove(ws.Join("src/link_me.go")));
  ASSERT_TRUE(base::Symlink(victim, ws.Join("src/link_me.go")));
  EXPECT_EQ(destructiveSourceRewritePaths(ws.path(), snap), Paths{"src/big.go"});
  EXPECT_EQ(restoreSourceFiles(ws.path(), snap,
                               {"src/link_me.go", "src/big.go", "docs/notes.md", "src/new.go"}),
            (Paths{"src/big.go", "src/link_me.go"}));
  EXPECT_EQ(*base::ReadFile(ws.Join("src/big.go")), Lines(50));
  EXPECT_EQ(*base::ReadFile(ws.Join("src/link_me.go")), Lines(50));
  EXPECT_FALSE(base::Lstat(ws.Join("src/link_me.go"))->is_symlink);
  EXPECT_EQ(*base::ReadFile(victim), "outside\n");

  ASSERT_TRUE(base::Symlink(outside.path(), ws.Join("out")));
  EXPECT_EQ(snapshotExistingPathSet(ws.path(), {"src/big.go", "out/victim.go", "src", "nope.go"}),
            std::set<std::string>{"src/big.go"});
}

TEST(SideEffects, ToleratedToolSideEffects) {
  struct Case {
    std::string path;
    bool cache, regenerated;
  } cases[] = {
      {"a/b/__pycache__/m.pyc", true, false},
      {".tox", true, false},
      {"env.tox/x", false, false},
      {"web/tsconfig.tsbuildinfo", true, true},
      {"web/package-lock.json", false, false},
      {"package-lock.json", true, true},
      {"npm-shrinkwrap.json", false, false},
      {"./next-env.d.ts", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isToolCacheSideEffectPath(c.path), c.cache) << c.path;
    EXPECT_EQ(IsToolchainRegeneratedArtifactPath(c.path), c.regenerated) << c.path;
  }
  EXPECT_EQ(
      generatedNPMLockfileSideEffectPaths(
          {"web/package-lock.json", "./old/yarn.lock", "npm-shrinkwrap.json", "x/yarn.lock"},
          {{"old/yarn.lock", 0100644}}, {"web/package.json", "old/package.json", "package.json"}),
      (Paths{"web/package-lock.json", "npm-shrinkwrap.json"}));
  EXPECT_EQ(removePaths({"a", "b", "c"}, {"b"}), (Paths{"a", "c"}));
}

}  // namespace
}  // namespace tessivane::agentloop
