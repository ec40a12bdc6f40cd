#include "internal/indexer/imports.h"

#include <gtest/gtest.h>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::indexer {
namespace {

using Paths = std::vector<std::string>;

// A Go module with two packages and a TypeScript tree with relative imports.
class ImportGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    write("go.mod", "module example.com/shop // the shop\n\ngo 1.22\n");
    write("main.go",
          "package main\n\nimport (\n\t\"fmt\"\n\t\"example.com/shop/store\"\n)\n\n"
          "func main() { fmt.Println(store.Total()) }\n");
    write("store/total.go", "package store\n\nfunc Total() int { return price() }\n");
    write("store/price.go", "package store\n\nfunc price() int { return 2 }\n");
    write("store/price_test.go", "package store\n\nimport \"testing\"\n\nfunc TestP(t *testing.T) {}\n");
    write("lone/lone.go", "package lone\n\nfunc Lone() int { return 1 }\n");
    write("web/app.ts", "import { sum } from './lib/sum';\nexport function app() { return sum(1); }\n");
    write("web/lib/sum.ts", "import { one } from '../one';\nexport function sum(a: number) { return a + one; }\n");
    write("web/one.ts", "export const one = 1;\n");
    auto snap = BuildSnapshot(base::Context::Background(), dir.path());
    ASSERT_TRUE(snap) << snap.error().message();
    s = *snap;
  }
  void write(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::filepath::Dir(dir.Join(rel))));
    ASSERT_TRUE(base::WriteFile(dir.Join(rel), text));
  }
  base::TempDir dir{"indexer-imports-"};
  SnapshotPtr s;
};

TEST_F(ImportGraph, GoPackagesAndRelativeImportsBecomeEdges) {
  EXPECT_EQ(s->Aliases, (std::map<std::string, std::string>{{"example.com/shop", "."}}));
  EXPECT_EQ(s->Imports.at("main.go"), (Paths{"fmt", "example.com/shop/store"}));
  EXPECT_EQ(s->Imports.at("web/app.ts"), Paths{"./lib/sum"});
  EXPECT_FALSE(s->Imports.count("web/one.ts"));
  // The package's test file is no import target.
  EXPECT_EQ(s->DependsOn.at("main.go"), (Paths{"store/price.go", "store/total.go"}));
  EXPECT_EQ(s->DependsOn.at("web/app.ts"), Paths{"web/lib/sum.ts"});
  EXPECT_EQ(s->DependsOn.at("web/lib/sum.ts"), Paths{"web/one.ts"});
  EXPECT_EQ(DependentFilesFromSnapshot({"web/one.ts"}, *s),
            (Paths{"web/app.ts", "web/lib/sum.ts", "web/one.ts"}));
}

TEST_F(ImportGraph, ImportersOfDeletedAndPresentFiles) {
  struct Case {
    Paths given;
    Paths want;
  } cases[] = {
      {{"web/one.ts"}, {"web/app.ts", "web/lib/sum.ts"}},
      // A deleted file keeps its importers: the paths count as indexed for resolution.
      {{"web/gone.ts"}, {}},
      {{"store/total.go"}, {"main.go", "store/price.go", "store/price_test.go"}},
      {{"lone/lone.go"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ImportersOf(c.given, *s), c.want) << c.given.size();

  // A file deleted after the snapshot: its importer still names it.
  auto copy = std::make_shared<Snapshot>(*s);
  copy->IndexedPaths.erase(std::find(copy->IndexedPaths.begin(), copy->IndexedPaths.end(), "web/one.ts"));
  EXPECT_EQ(ImportersOf({"web/one.ts"}, *copy), (Paths{"web/app.ts", "web/lib/sum.ts"}));
}

TEST_F(ImportGraph, ResolverFindsDeclarations) {
  auto r = NewSnapshotImportResolver(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ResolutionConfigHash().size(), 64u);
  ::tessivane::core::ImportBinding b;
  b.LocalName = "sum";
  b.ImportedName = "sum";
  b.Source = "./lib/sum";
  auto [ref, ok] = r->ResolveImport("web/app.ts", "typescript", b);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ref.FilePath, "web/lib/sum.ts");
  EXPECT_FALSE(ref.SymbolID.empty());
  b.Kind = "package_ambiguous";
  EXPECT_FALSE(r->ResolveImport("web/app.ts", "typescript", b).second);
  b.Kind.clear();
  b.Source = "./nothing";
  EXPECT_FALSE(r->ResolveImport("web/app.ts", "typescript", b).second);
  EXPECT_EQ(NewSnapshotImportResolver(nullptr), nullptr);
}

TEST(ImportGraphCoversDeletion, GoJavaScriptTypeScriptOnly) {
  EXPECT_TRUE(ImportGraphCoversDeletion("a/b.go"));
  EXPECT_TRUE(ImportGraphCoversDeletion("a/b.ts"));
  EXPECT_TRUE(ImportGraphCoversDeletion("a/b.tsx"));
  EXPECT_TRUE(ImportGraphCoversDeletion("a/b.mjs"));
  EXPECT_FALSE(ImportGraphCoversDeletion("a/b.py"));
  EXPECT_FALSE(ImportGraphCoversDeletion("a/b.md"));
}

TEST(GoModulePath, ReadsTheModuleLine) {
  EXPECT_EQ(GoModulePath("// c\nmodule   \"x.io/y\"\n"), "x.io/y");
  EXPECT_EQ(GoModulePath("go 1.21\n"), "");
  EXPECT_EQ(GoModulePath("modules x\n"), "");
}

}  // namespace
}  // namespace tessivane::indexer
