#include "internal/indexer/indexer.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::indexer {
namespace {

TEST(Indexer, SnapshotsSymbolsAndRelativeImports) {
  base::TempDir dir("indexer-");
  ASSERT_TRUE(base::MkdirAll(dir.Join("src/lib")));
  ASSERT_TRUE(base::MkdirAll(dir.Join("node_modules/x")));
  ASSERT_TRUE(
      base::WriteFile(dir.Join("src/a.ts"),
                      "import { b } from './lib/b';\nexport function a() {\n  return b();\n}\n"));
  ASSERT_TRUE(base::WriteFile(dir.Join("src/lib/b.ts"),
                              "import { c } from './c';\nexport function b() {\n  return c;\n}\n"));
  ASSERT_TRUE(base::WriteFile(dir.Join("src/lib/c.ts"), "export const c = 1;\n"));
  ASSERT_TRUE(base::WriteFile(dir.Join("src/other.ts"), "export function other() {}\n"));
  ASSERT_TRUE(base::WriteFile(dir.Join("node_modules/x/index.ts"), "export function x() {}\n"));

  auto idx = Indexer::New(dir.path());
  EXPECT_EQ(idx->Current(), nullptr);
  ASSERT_TRUE(idx->RebuildContext(base::Context::Background()));
  auto snap = idx->WaitForReady(base::Context::Background());
  ASSERT_TRUE(snap);
  const Snapshot& s = **snap;
  EXPECT_EQ(s.IndexedPaths,
            (std::vector<std::string>{"src/a.ts", "src/lib/b.ts", "src/lib/c.ts", "src/other.ts"}));
  ASSERT_TRUE(s.SymbolsByFile.count("src/a.ts"));
  const auto& a = s.SymbolsByFile.at("src/a.ts");
  auto fn = std::find_if(a.begin(), a.end(), [](const auto& r) { return r.Name == "a"; });
  ASSERT_NE(fn, a.end());
  EXPECT_EQ(fn->LineStart, 2);
  EXPECT_EQ(s.SymbolByID.at(fn->SymbolID).FilePath, "src/a.ts");
  EXPECT_EQ(s.DependsOn.at("src/a.ts"), std::vector<std::string>{"src/lib/b.ts"});

  EXPECT_EQ(DependentFilesFromSnapshot({"src/lib/c.ts"}, s),
            (std::vector<std::string>{"src/a.ts", "src/lib/b.ts", "src/lib/c.ts"}));
  EXPECT_EQ(RelatedFilesFromSnapshot({"src/lib/b.ts"}, s),
            (std::vector<std::string>{"src/a.ts", "src/lib/b.ts", "src/lib/c.ts"}));
  EXPECT_EQ(idx->RelatedFiles({"src/other.ts"}), std::vector<std::string>{"src/other.ts"});
}

TEST(Indexer, WaitForReadyEndsWithItsContext) {
  auto idx = Indexer::New("/nonexistent");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(idx->WaitForReady(ctx));
}

}  // namespace
}  // namespace tessivane::indexer
