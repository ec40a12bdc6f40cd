#include "internal/treesitter/treesitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivane::treesitter {
namespace {

TEST(TreeSitter, ParsesGoAndWalksInSourceOrder) {
  auto tree =
      Tree::Parse(Grammar::kGo, "package demo\n\nfunc Add(a, b int) int { return a + b }\n");
  ASSERT_TRUE(tree);
  EXPECT_FALSE(tree->HasError());
  Node root = tree->Root();
  EXPECT_EQ(root.Type(), "source_file");
  ASSERT_EQ(root.NamedChildCount(), 2u);
  Node fn = root.NamedChild(1);
  EXPECT_EQ(fn.Type(), "function_declaration");
  EXPECT_EQ(tree->Text(fn.ChildByField("name")), "Add");
  EXPECT_EQ(fn.Start().row, 2u);

  std::vector<std::string> ids;
  tree->Walk([&](const Node& n) {
    if (n.Type() == "identifier") ids.emplace_back(tree->Text(n));
    return n.Type() != "parameter_list";  // skip the parameters
  });
  EXPECT_EQ(ids, (std::vector<std::string>{"Add", "a", "b"}));
}

TEST(TreeSitter, SyntaxErrorsStillGiveATree) {
  auto tree = Tree::Parse(Grammar::kGo, "package demo\nfunc Broken( {\nvar X = 1\n");
  ASSERT_TRUE(tree);
  EXPECT_TRUE(tree->HasError());
  EXPECT_EQ(tree->Root().Type(), "source_file");
}

TEST(TreeSitter, DeepNestingWalksWithoutRecursion) {
  std::string src = "package p\nvar x = " + std::string(20000, '(') + "1" + std::string(20000, ')');
  auto tree = Tree::Parse(Grammar::kGo, src);
  ASSERT_TRUE(tree);
  size_t count = 0;
  tree->Walk([&](const Node&) {
    ++count;
    return true;
  });
  EXPECT_GT(count, 20000u);
}

}  // namespace
}  // namespace tessivane::treesitter
