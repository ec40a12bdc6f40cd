#include "internal/verify/panicscan/panicscan.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace tessivane::panicscan {
namespace {

using G = treesitter::Grammar;

// Every construct of `lang` found in `src`, as "what: node text", in tree order.
std::vector<std::string> scan(G grammar, std::string_view lang, const std::string& src) {
  auto tree = treesitter::Tree::Parse(grammar, src);
  EXPECT_TRUE(tree.has_value());
  const auto* list = constructsFor(lang);
  EXPECT_NE(list, nullptr);
  std::vector<std::string> out;
  tree->Walk([&](const treesitter::Node& n) {
    for (const auto& c : *list) {
      for (const auto& t : c.types) {
        if (n.Type() != t) continue;
        if (!c.match || c.match(n, tree->Source()))
          out.push_back(c.what + ": " + std::string(text(n, tree->Source())));
      }
    }
    return true;
  });
  return out;
}

TEST(Walkers, KeysAndSharedTypeScriptList) {
  for (std::string_view k : {"ts", "tsx", "js", "vue-sfc"}) {
    const auto* list = constructsFor(k);
    ASSERT_NE(list, nullptr) << k;
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].what, "non-null assertion");
    EXPECT_EQ((*list)[1].what, "throw statement");
    EXPECT_FALSE((*list)[0].match);
  }
  for (std::string_view k : {"c", "cpp", "ruby", ""}) EXPECT_EQ(constructsFor(k), nullptr) << k;
  EXPECT_EQ(walkers().size(), 11u);
  std::vector<std::string> rust;
  for (const auto& c : *constructsFor("rust")) rust.push_back(c.what);
  EXPECT_EQ(rust,
            (std::vector<std::string>{"unwrap", "expect", "panic! macro", "unreachable! macro"}));
}

TEST(Matchers, PerLanguage) {
  struct Case {
    G grammar;
    std::string lang, src;
    std::vector<std::string> want;
  } cases[] = {
      {G::kGo,
       "go",
       "package p\nfunc f(x any) {\n\tv, ok := x.(int)\n\tvar w, ok2 = x.(string)\n\tu := "
       "x.(bool)\n\tg(x.(float64))\n\ta, b = x.(T)\n\tpanic(v)\n\ts.panic(1)\n}\nfunc h(x any) "
       "int { return x.(int) }\n",
       {"unchecked type assertion: x.(bool)", "unchecked type assertion: x.(float64)",
        "panic call: panic(v)", "unchecked type assertion: x.(int)"}},
      {G::kRust,
       "rust",
       "fn f(x: Option<i32>) { x.unwrap(); x.expect(\"y\"); Option::unwrap(x); panic!(\"a\"); "
       "core::panic!(\"b\"); std::unreachable!(); println!(\"c\"); }",
       {"unwrap: x.unwrap()", "expect: x.expect(\"y\")", "panic! macro: panic!(\"a\")",
        "panic! macro: core::panic!(\"b\")", "unreachable! macro: std::unreachable!()"}},
      {G::kPython,
       "py",
       "def f(x):\n    assert x\n    raise ValueError(x)\n",
       {"assert: assert x", "raise statement: raise ValueError(x)"}},
      {G::kJava,
       "java",
       "class A { void f(Object o) { int i = (int) 1.5; String s = (String) o; boolean b = "
       "(boolean) o; throw new E(); } }",
       {"unchecked cast: (String) o", "throw statement: throw new E();"}},
      {G::kKotlin,
       "kotlin",
       "fun f(x: String?) { val n = x!!.length\n throw E()\n return }",
       {"not-null assertion: x!!", "throw statement: throw E()"}},
      {G::kSwift,
       "swift",
       "func f(x: Any, y: Int?) throws {\n let a = x as! Int\n let b = x as? Int\n let c = y!\n "
       "throw E.bad\n}",
       {"forced cast: x as! Int", "force unwrap: y!", "throw statement: throw E.bad"}},
      {G::kTypeScript,
       "ts",
       "function f(x?: string) { const n = x!.length; throw new Error(); }",
       {"non-null assertion: x!", "throw statement: throw new Error();"}},
      {G::kCSharp,
       "csharp",
       "class A { int F(string s) { var t = s ?? throw new E(); throw new E(); } }",
       {"throw expression: throw new E()", "throw statement: throw new E();"}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.grammar, c.lang, c.src), c.want) << c.src;
}

TEST(Text, BoundsChecked) {
  auto tree = treesitter::Tree::Parse(G::kGo, "package p\n");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(text(treesitter::Node(), "abc"), "");
  EXPECT_EQ(text(tree->Root(), "package p\n"), "package p\n");
  EXPECT_EQ(text(tree->Root(), "pack"), "");  // ends beyond the given bytes
}

TEST(Patterns, NumberedLinesAndTruncation) {
  EXPECT_TRUE(re2::RE2::PartialMatch("12| x := 1", lineNumber()));
  EXPECT_TRUE(re2::RE2::PartialMatch("   7|", lineNumber()));
  EXPECT_FALSE(re2::RE2::PartialMatch("x 12| y", lineNumber()));
  EXPECT_FALSE(re2::RE2::PartialMatch("|12", lineNumber()));
  EXPECT_TRUE(re2::RE2::PartialMatch("[truncated: 40 lines]   ", truncationMarker()));
  EXPECT_TRUE(re2::RE2::PartialMatch("[truncated: ]", truncationMarker()));
  EXPECT_FALSE(re2::RE2::PartialMatch("[truncated: 40 lines] more", truncationMarker()));
  EXPECT_FALSE(re2::RE2::PartialMatch(" [truncated: 40 lines]", truncationMarker()));
}

}  // namespace
}  // namespace tessivane::panicscan
