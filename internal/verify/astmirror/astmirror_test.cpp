#include "internal/verify/astmirror/astmirror.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tessivane::astmirror {
namespace {

using treesitter::Grammar;
using treesitter::Tree;

TEST(AstMirror, MirrorsACallExpression) {
  std::string src = "package p\nfunc f() { g(a, b) }\n";
  auto parsed = Tree::Parse(Grammar::kGo, src);
  ASSERT_TRUE(parsed);
  auto tree = std::make_unique<Tree>(std::move(*parsed));
  treesitter::Node call;
  tree->Walk([&](const treesitter::Node& n) {
    if (n.Type() == "call_expression") call = n;
    return call.IsNull();
  });
  ASSERT_FALSE(call.IsNull());
  auto m = Build(call);
  tree.reset();  // the mirror outlives the tree
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "call_expression");
  EXPECT_EQ(m->Field, "");
  EXPECT_EQ(m->Parent, nullptr);
  ASSERT_EQ(m->Children.size(), 2u);
  EXPECT_EQ(m->Children[0]->Field, "function");
  EXPECT_EQ(m->Children[0]->Text(src), "g");
  const Node* args = m->ChildByField("arguments");
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(args->Parent, m.get());
  EXPECT_EQ(args->Children.front()->Type, "(");
  EXPECT_FALSE(args->Children.front()->Named);
  EXPECT_EQ(args->Children.back()->Type, ")");
  EXPECT_EQ(args->NamedChildCount(), 2);
  EXPECT_EQ(args->NamedChild(1)->Text(src), "b");
  EXPECT_EQ(args->NamedChild(2), nullptr);
  EXPECT_EQ(m->ChildByField("nope"), nullptr);
  EXPECT_TRUE(m->Contains(*args));
  EXPECT_FALSE(args->Contains(*m));
  EXPECT_EQ(m->CountNodes(), 8);  // call, g, arguments, "(", a, ",", b, ")"
  int visited = 0;
  m->Walk([&](const Node&) {
    ++visited;
    return false;
  });
  EXPECT_EQ(visited, 1);
  EXPECT_EQ(args->NamedChild(0)->CountNodes(), 1);
  EXPECT_EQ(Build(treesitter::Node()), nullptr);
}

TEST(AstMirror, DeepTreesBuildWalkAndFreeIteratively) {
  std::string src = "package p\nvar x = " + std::string(50000, '(') + "1" + std::string(50000, ')');
  auto tree = Tree::Parse(Grammar::kGo, src);
  ASSERT_TRUE(tree);
  auto m = Build(tree->Root());
  ASSERT_TRUE(m);
  EXPECT_GT(m->CountNodes(), 150000);
}

}  // namespace
}  // namespace tessivane::astmirror
