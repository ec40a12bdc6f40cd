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

TEST(TreeSitter, EveryGrammarParsesASmallFile) {
  struct Case {
    Grammar grammar;
    std::string_view source;
    std::string_view root;
  };
  const Case cases[] = {
      {Grammar::kTypeScript, "function f(a: number): number { return a }\n", "program"},
      {Grammar::kTsx, "const x = <div>{a}</div>;\n", "program"},
      {Grammar::kJavaScript, "function f(a) { return a }\n", "program"},
      {Grammar::kPython, "def f(a):\n    return a\n", "module"},
      {Grammar::kSwift, "func f(a: Int) -> Int { return a }\n", "source_file"},
      {Grammar::kKotlin, "fun f(a: Int): Int { return a }\n", "source_file"},
      {Grammar::kJava, "class A { int f(int a) { return a; } }\n", "program"},
      {Grammar::kRust, "fn f(a: i32) -> i32 { a }\n", "source_file"},
      {Grammar::kRuby, "def f(a)\n  a\nend\n", "program"},
      {Grammar::kC, "int f(int a) { return a; }\n", "translation_unit"},
      {Grammar::kCpp, "int f(int a) { return a; }\n", "translation_unit"},
      {Grammar::kCSharp, "class A { int F(int a) { return a; } }\n", "compilation_unit"},
      {Grammar::kPhp, "<?php function f($a) { return $a; }\n", "program"},
      {Grammar::kBash, "f() { echo \"$1\"; }\n", "program"},
      {Grammar::kLua, "function f(a) return a end\n", "chunk"},
      {Grammar::kScala, "object A { def f(a: Int): Int = a }\n", "compilation_unit"},
      {Grammar::kElixir, "defmodule A do\n  def f(a), do: a\nend\n", "source"},
      {Grammar::kHtml, "<p>hi</p>\n", "document"},
      {Grammar::kCss, "a { color: red; }\n", "stylesheet"},
      {Grammar::kYaml, "a: 1\n", "stream"},
      {Grammar::kToml, "a = 1\n", "document"},
      {Grammar::kMarkdown, "# Title\n\ntext\n", "document"},
      {Grammar::kSql, "SELECT a FROM t;\n", "program"},
      {Grammar::kSvelte, "<p>{a}</p>\n", "document"},
  };
  for (const Case& c : cases) {
    auto tree = Tree::Parse(c.grammar, c.source);
    ASSERT_TRUE(tree) << c.source;
    EXPECT_FALSE(tree->HasError()) << c.source;
    EXPECT_EQ(tree->Root().Type(), c.root) << c.source;
  }
}

}  // namespace
}  // namespace tessivane::treesitter
