#include "internal/treesitterutil/treesitterutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivane::treesitterutil {
namespace {

using treesitter::Grammar;
using treesitter::Tree;

TEST(ParseDefects, ConflictMarkerLines) {
  struct Case {
    std::string_view text;
    bool found;
    std::string_view line;
    size_t offset;
  };
  const Case cases[] = {
      {"a\n<<<<<<< main\nx\n=======\ny\n>>>>>>> topic\n", true, "<<<<<<< main", 2},
      {"a\r\n<<<<<<< main\r\nx\r\n=======\r\n>>>>>>> b\r\n", true, "<<<<<<< main", 3},
      {"Title\n=======\ntext\n=======\n", false, "", 0},
      {"=======\n|||||||\n", true, "=======", 0},
      {"|||||||\n", true, "|||||||", 0},
      {"<<<<<<<< eight\n", false, "", 0},
      {"<<<<<<<x\n", false, "", 0},
      {"  <<<<<<< indented\n", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    ConflictMarker m = ConflictMarkerLine(c.text);
    EXPECT_EQ(m.Found, c.found) << c.text;
    EXPECT_EQ(m.Line, c.line) << c.text;
    EXPECT_EQ(m.Offset, c.offset) << c.text;
  }
}

TEST(ParseDefects, ClassifiesAConflictInsideTheRange) {
  std::string src = "func f() {\n<<<<<<< main\n\ta := 1\n=======\n\ta := 2\n>>>>>>> topic\n}\n";
  ParseDefect syntax{"syntax", 11, 20, 2, 2, "x"};
  ParseDefect d = ClassifyParseDefect(syntax, src, 0, static_cast<int64_t>(src.size()));
  EXPECT_EQ(d.Kind, "conflict_marker");
  EXPECT_EQ(d.Witness, "<<<<<<< main");
  EXPECT_EQ(d.StartByte, 11);
  EXPECT_EQ(d.EndByte, 23);
  EXPECT_EQ(d.LineStart, 2);
  EXPECT_EQ(d.LineEnd, 2);
  // Only separators: stays a syntax defect. A reversed range is the empty range at its end.
  EXPECT_EQ(ClassifyParseDefect(syntax, "a\n=======\nb\n", 0, 12).Kind, "syntax");
  EXPECT_EQ(ClassifyParseDefect(syntax, src, 40, 5).Kind, "syntax");
}

TEST(ParseDefects, CollectsErrorAndMissingNodes) {
  auto ok = Tree::Parse(Grammar::kGo, "package p\nfunc f() {}\n");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(CollectParseDefects(ok->Root(), ok->Source()).empty());

  // A missing closing parenthesis: one zero-width region, its parent not reported as well.
  std::string missing = "package p\nfunc f() { g(1 }\n";
  auto t = Tree::Parse(Grammar::kGo, missing);
  ASSERT_TRUE(t);
  auto defects = CollectParseDefects(t->Root(), t->Source());
  ASSERT_EQ(defects.size(), 1u);
  EXPECT_EQ(defects[0].Kind, "syntax");
  EXPECT_EQ(defects[0].StartByte, 24);
  EXPECT_EQ(defects[0].EndByte, 24);
  EXPECT_EQ(defects[0].LineStart, 2);
  EXPECT_EQ(defects[0].LineEnd, 2);
  EXPECT_EQ(defects[0].Witness, "");

  // A long error region: its witness is cut to 200 bytes on a character boundary.
  std::string body(150, 'x');
  std::string longsrc = "package p\n@@@ " + body + " \xc3\xa9\xc3\xa9\xc3\xa9 " + body + "\n";
  auto lt = Tree::Parse(Grammar::kGo, longsrc);
  ASSERT_TRUE(lt);
  auto ld = CollectParseDefects(lt->Root(), lt->Source());
  ASSERT_FALSE(ld.empty());
  for (const auto& d : ld) EXPECT_LE(d.Witness.size(), 200u);
  EXPECT_EQ(detail::excerpt(std::string(199, 'a') + "\xc3\xa9").size(), 199u);
}

TEST(Structural, IdentifierHelpers) {
  EXPECT_EQ(detail::lastIdentifier("Foo::bar"), "bar");
  EXPECT_EQ(detail::lastIdentifier("9lives"), "lives");
  EXPECT_EQ(detail::lastIdentifier("a1b"), "a1b");
  EXPECT_EQ(detail::lastIdentifier("foo<int>"), "int");
  EXPECT_EQ(detail::firstIdentifier("  sealed interface X"), "sealed");
  EXPECT_TRUE(detail::isIdentifierWithLanguageSuffix("empty?"));
  EXPECT_TRUE(detail::isIdentifierWithLanguageSuffix("save!"));
  EXPECT_TRUE(detail::isIdentifierWithLanguageSuffix("name="));
  EXPECT_FALSE(detail::isIdentifierWithLanguageSuffix("?"));
  EXPECT_FALSE(detail::isIdentifierWithLanguageSuffix("a?b"));
  EXPECT_EQ(detail::identifierFromText("`has spaces here`"), "has spaces here");
  EXPECT_EQ(detail::identifierFromText("``"), "");
  EXPECT_EQ(detail::identifierFromText("Outer::Inner"), "Inner");
  EXPECT_EQ(detail::identifierFromText("valid?"), "valid?");
}

// Every definition the classification finds in a file, as "kind name signature" lines.
std::vector<std::string> classifyAll(Grammar g, std::string_view src) {
  auto t = Tree::Parse(g, src);
  EXPECT_TRUE(t);
  std::vector<std::string> out;
  t->Walk([&](const Node& n) {
    Declaration d = ClassifyDeclaration(n, t->Source());
    if (d.Found)
      out.push_back(d.Kind + " " + d.Name + (d.Signature.empty() ? "" : " " + d.Signature));
    return true;
  });
  return out;
}

TEST(Structural, ClassifiesDefinitionsAcrossGrammars) {
  struct Case {
    Grammar grammar;
    std::string_view source;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {Grammar::kRust,
       "impl<T> Display for Wrapper<T> { fn fmt(&self) {} }\n"
       "trait Shape { fn area(&self) -> f64; }\nstruct Unit;\n",
       {"function fmt (&self)", "interface Shape"}},
      {Grammar::kCpp,
       "void Foo::bar(int x) {}\nclass K { void m() {} };\nint proto(int);\n",
       {"function bar (int x)", "class K", "function m ()"}},
      {Grammar::kC,
       "typedef struct Foo { int a; } Foo;\ntypedef struct { int b; } Bar;\n",
       {"class Foo", "type Bar"}},
      {Grammar::kJava,
       "interface Shape { double area(); }\nclass A { A() {} void run() { Runnable r = () -> {}; } "
       "}\n",
       {"interface Shape", "class A", "function A ()", "function run ()"}},
      {Grammar::kKotlin,
       "class T { fun `does a thing`() {} }\n",
       {"class T", "function does a thing ()"}},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyAll(c.grammar, c.source), c.want) << c.source;
}

TEST(Structural, TypeHeadsOfImplBlocks) {
  struct Case {
    std::string_view source;
    std::string_view head;
  };
  const Case cases[] = {{"impl<T> Display for Wrapper<T> {}", "Wrapper"},
                        {"impl Foo for &Bar {}", "Bar"},
                        {"impl Trait for i32 {}", "i32"},
                        {"impl a::b::C {}", "C"}};
  for (const Case& c : cases) {
    auto t = Tree::Parse(Grammar::kRust, c.source);
    ASSERT_TRUE(t);
    Node impl = t->Root().NamedChild(0);
    ASSERT_EQ(impl.Type(), "impl_item");
    EXPECT_EQ(DefinitionName(impl, t->Source()), c.head) << c.source;
    EXPECT_TRUE(IsContainerDefinition(impl));
  }
}

TEST(Structural, AncestorQuestions) {
  std::string src =
      "class Outer { class Inner { void m() { Runnable r = () -> { int x = 1; }; } } }\n";
  auto t = Tree::Parse(Grammar::kJava, src);
  ASSERT_TRUE(t);
  // Ancestors of the local variable inside the lambda, gathered by the walk.
  std::vector<Node> path;
  std::vector<Node> found;
  std::vector<std::pair<Node, size_t>> stack = {{t->Root(), 0}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    path.resize(depth);
    if (n.Type() == "local_variable_declaration" && found.empty() &&
        t->Text(n).find("int x") != std::string_view::npos)
      found = path;
    if (n.Type() == "method_declaration") {
      EXPECT_FALSE(IsNestedExecutableScope(path));
      EXPECT_EQ(EnclosingDeclarationPath(path, t->Source()), "Outer.Inner");
    }
    path.push_back(n);
    for (uint32_t i = n.NamedChildCount(); i-- > 0;) stack.push_back({n.NamedChild(i), depth + 1});
  }
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(IsNestedExecutableScope(found));
  EXPECT_EQ(EnclosingDeclarationPath(found, t->Source()), "Outer.Inner.m");
  EXPECT_EQ(EnclosingDeclarationPath({}, t->Source()), "");
}

}  // namespace
}  // namespace tessivane::treesitterutil
