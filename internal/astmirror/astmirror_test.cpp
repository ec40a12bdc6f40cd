#include "internal/astmirror/astmirror.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivane::astmirror {
namespace {

TEST(Build, MirrorsFieldsSpansAndLinks) {
  const std::string src = "package p\n\nfunc Add(a, b int) int { return a + b }\n";
  auto tree = treesitter::Tree::Parse(treesitter::Grammar::kGo, src);
  ASSERT_TRUE(tree);
  treesitter::Node fn = tree->Root().NamedChild(1);
  auto m = Build(fn);
  const Node* root = m->Root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Type, "function_declaration");
  EXPECT_EQ(root->Field, "");
  EXPECT_EQ(root->Parent, nullptr);
  EXPECT_EQ(root->Text(src), "func Add(a, b int) int { return a + b }");
  EXPECT_EQ(root->Start, fn.StartByte());  // offsets stay those of the file

  const Node* name = root->ChildByField("name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->Text(src), "Add");
  EXPECT_EQ(name->Parent, root);
  EXPECT_EQ(root->NamedChild(0), name);
  EXPECT_EQ(root->NamedChildCount(), 4u);  // name, parameters, result, body
  EXPECT_FALSE(root->Children.front()->Named);
  EXPECT_EQ(root->Children.front()->Type, "func");
  EXPECT_EQ(root->NamedChild(9), nullptr);

  const Node* body = root->ChildByField("body");
  ASSERT_NE(body, nullptr);
  EXPECT_TRUE(root->Contains(*body));
  EXPECT_FALSE(body->Contains(*name));

  std::vector<std::string> ids;
  size_t count = 0;
  root->Walk([&](const Node& n) {
    ++count;
    if (n.Type == "identifier") ids.emplace_back(n.Text(src));
    return n.Type != "parameter_list";
  });
  EXPECT_EQ(ids, (std::vector<std::string>{"Add", "a", "b"}));
  EXPECT_LT(count, root->CountNodes());
  EXPECT_EQ(Build(treesitter::Node())->Root(), nullptr);
}

TEST(Build, DeepTreesWithoutRecursion) {
  std::string src = "package p\nvar x = " + std::string(20000, '(') + "1" + std::string(20000, ')');
  auto tree = treesitter::Tree::Parse(treesitter::Grammar::kGo, src);
  ASSERT_TRUE(tree);
  auto m = Build(tree->Root());
  EXPECT_GT(m->Root()->CountNodes(), 40000u);
}

}  // namespace
}  // namespace tessivane::astmirror
