#include "internal/agentloop/go_symbols.h"

#include <gtest/gtest.h>

#include "internal/agentloop/go_fixture_test.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

using testing::GoWorkspace;
using testing::TestDataDir;
using Paths = std::vector<std::string>;

std::string Block(const std::string& path, const std::string& body) {
  return "<<<FILE " + path + ">>>\n" + body + "\n<<<END>>>\n";
}

TEST(GoSymbols, DuplicateInNewFileIsRejectedWithGoldenText) {
  GoWorkspace ws;
  std::string reply = "Here is the patch.\n" +
                      Block("todo/record.go",
                            "package todo\n\ntype Todo struct{ ID int }\n\nfunc newFixture() Todo "
                            "{ return Todo{} }\n\nfunc helper() {}\n\nfunc (r Todo) Key() int { "
                            "return r.ID }");
  auto [inv, ran] = inspectGoPatchSymbols(ws.root, reply);
  ASSERT_TRUE(ran);
  EXPECT_TRUE(inv.Supported);
  EXPECT_TRUE(inv.Complete);
  EXPECT_EQ(inv.ScannedFiles, 5);
  EXPECT_EQ(inv.ProposedFiles, Paths{"todo/record.go"});
  ASSERT_EQ(inv.Collisions.size(), 2u);
  EXPECT_EQ(inv.Collisions[0],
            (goSymbolCollision{
                "Todo", "todo", "todo", {"todo/record.go", "todo/todo.go"}, {"todo/record.go"}}));
  auto want = base::ReadFile(TestDataDir() + "/golden/symbol-rejection.txt");
  ASSERT_TRUE(want);
  EXPECT_EQ(symbolInventoryFailureDetail(inv), base::TrimSuffix(*want, "\n"));
}

TEST(GoSymbols, InspectionCases) {
  struct Case {
    std::string name, reply;
    std::vector<std::string> collisions;  // "name:paths"
    bool ran = true;
  } cases[] = {
      {"rewrite keeps its own names",
       Block("todo/todo.go",
             "package todo\n\ntype Todo struct{}\n\nfunc New(string) Todo { "
             "return Todo{} }"),
       {}},
      {"two proposed files",
       Block("todo/a.go", "package todo\nvar Shared = 1") +
           Block("todo/b.go", "package todo\nvar Shared = 2"),
       {"Shared:todo/a.go,todo/b.go"}},
      {"external test package is another package",
       Block("todo/extra.go", "package todo\nfunc TestString() {}"),
       {}},
      {"workspace prefix dropped",
       Block("workspace/todo/dup.go", "package todo\nconst maxItems = 3"),
       {"maxItems:todo/dup.go,todo/todo.go"}},
      {"outside the workspace ignored",
       Block("../todo/dup.go", "package todo\nconst maxItems = 3"),
       {},
       false},
      {"deletion removes the names",
       "<<<DELETE todo/todo.go>>>\n" + Block("todo/new.go", "package todo\ntype Todo int"),
       {}},
      {"blank, init and methods never collide",
       Block("todo/m.go",
             "package todo\nvar _ = 2\nfunc init() {}\nfunc (t Todo) String() string "
             "{ return \"\" }"),
       {}},
      {"a name repeated inside one file",
       Block("todo/d.go", "package todo\nvar Dup = 1\nvar Dup = 2"),
       {}},
      {"no Go blocks", Block("README.md", "hi"), {}, false},
  };
  for (const auto& c : cases) {
    GoWorkspace ws;
    auto [inv, ran] = inspectGoPatchSymbols(ws.root, c.reply);
    EXPECT_EQ(ran, c.ran) << c.name;
    std::vector<std::string> got;
    for (const auto& col : inv.Collisions)
      got.push_back(col.Name + ":" + base::Join(std::span<const std::string>(col.Paths), ","));
    EXPECT_EQ(got, c.collisions) << c.name;
  }
}

TEST(GoSymbols, WorkspaceFolderKeepsItsPrefix) {
  GoWorkspace ws;
  ASSERT_TRUE(base::MkdirAll(ws.root + "/workspace"));
  auto blocks = finalProposedGoBlocks(ws.root, Block("workspace/x.go", "package x"));
  ASSERT_TRUE(blocks);
  EXPECT_TRUE(blocks->contains("workspace/x.go"));
}

TEST(GoSymbols, RenamesAndManyCollisions) {
  EXPECT_EQ(collisionFreeRename("todo", {"Todo", "todoImpl"}), "todoHelper");
  EXPECT_EQ(collisionFreeRename("Todo", {"TodoImpl", "TodoHelper", "TodoFn", "Todo2"}), "");

  std::vector<goSymbol> merged;
  for (char c = 'A'; c < 'A' + 7; ++c) {
    merged.push_back({std::string(1, c), "p", "p", "p/old.go", false});
    merged.push_back({std::string(1, c), "p", "p", "p/new.go", true});
  }
  sortGoSymbols(merged);
  goPatchSymbolInventory inv;
  inv.Collisions = findGoSymbolCollisions(merged);
  inv.OccupiedByPackage = occupiedPackageNames(merged, inv.Collisions);
  std::string text = symbolInventoryFailureDetail(inv);
  EXPECT_TRUE(base::Contains(text,
                             "F in package p (p/new.go, p/old.go); \u2026 (1 additional "
                             "collisions). Rename"));
  EXPECT_TRUE(base::Contains(text, "rename is available: G -> GImpl."));
}

TEST(GoSymbols, InventoryPrompt) {
  GoWorkspace ws;
  EXPECT_EQ(goSymbolInventoryPrompt(ws.root, {"todo/todo.go", "notes.md"}),
            "## ENGINE-EXTRACTED PACKAGE SYMBOL INVENTORY\n\nBefore writing, preserve these "
            "existing package-level names. Do not introduce or rename a top-level symbol to one of "
            "them; the engine rejects collisions before applying a patch.\n"
            "- package todo: New (todo/todo.go)\n"
            "- package todo: TestNew (todo/todo_test.go)\n"
            "- package todo: Todo (todo/todo.go)\n"
            "- package todo: defaultTitle (todo/todo.go)\n"
            "- package todo: maxItems (todo/todo.go)\n"
            "- package todo: newFixture (todo/helpers_test.go)\n"
            "- package todo_test: TestString (todo/external_test.go)\n"
            "- package todo_test: Todo (todo/external_test.go)");
  EXPECT_EQ(goSymbolInventoryPrompt(ws.root, {"notes.md"}), "");
}

}  // namespace
}  // namespace tessivane::agentloop
