#include <gtest/gtest.h>

#include "internal/treesitter/treesitter.h"
#include "internal/verify/extract/internal.h"

namespace tessivane::extract::detail {
namespace {

TEST(CollectCallSites, CalleesInSourceOrder) {
  using G = treesitter::Grammar;
  struct Case {
    G grammar;
    std::string lang, src, fnKind, want;
  } cases[] = {
      {G::kJavaScript, "js",
       "function f(xs) { a(b(1)); this.cache.get(k); xs.map(x => g(x)); xs.sort((p, q) => "
       "h(p)); const k2 = () => i(); run(function () { j(); }); new Foo(); }",
       "function_declaration", "a,b,this.cache.get,xs.map,g,xs.sort,run"},
      {G::kGo, "go", "package p\nfunc f() { fmt.Println(a.b.c(1)); go func() { g() }() }\n",
       "function_declaration", "fmt.Println,a.b.c,g"},
      {G::kPython, "py",
       "def f(x):\n    y = len(x)\n    def inner():\n        z()\n    return x.strip()\n",
       "function_definition", "len,x.strip"},
      {G::kJava, "java", "class A { void f() { a.b(c); new Foo(); Runnable r = () -> g(); } }",
       "method_declaration", "a.b,Foo,g"},
      {G::kCpp, "cpp", "void f() { std::sort(v.begin(), v.end()); auto p = new Widget(1); }",
       "function_definition", "std.sort,v.begin,v.end,Widget"},
  };
  for (const auto& c : cases) {
    auto tree = treesitter::Tree::Parse(c.grammar, c.src);
    ASSERT_TRUE(tree.has_value());
    auto mirror = astmirror::Build(tree->Root());
    const Node* fn = nullptr;
    mirror->Walk([&](const Node& n) {
      if (fn == nullptr && n.Type == c.fnKind) fn = &n;
      return fn == nullptr;
    });
    ASSERT_NE(fn, nullptr) << c.src;
    auto normalized = normalizeMirror(c.lang, c.src, fn);
    if (normalized) fn = normalized.get();
    std::string got;
    collectCallSites(
        c.lang, c.src, fn, fn->ChildByField("body"),
        [&](const std::string& name, const Node*) { got += (got.empty() ? "" : ",") + name; });
    EXPECT_EQ(got, c.want) << c.src;
  }
}

}  // namespace
}  // namespace tessivane::extract::detail
