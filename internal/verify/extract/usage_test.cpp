#include <gtest/gtest.h>

#include "internal/treesitter/treesitter.h"
#include "internal/verify/extract/internal.h"

namespace tessivane::extract::detail {
namespace {

using G = treesitter::Grammar;

// A parsed function: the tree, its mirror and, for the rewritten languages, the normalised copy.
struct ParsedFn {
  std::string src;
  std::unique_ptr<Node> mirror, normalized;
  const Node* fn = nullptr;
};

ParsedFn parseFn(G grammar, std::string_view lang, std::string src, std::string_view kind) {
  ParsedFn p;
  p.src = std::move(src);
  auto tree = treesitter::Tree::Parse(grammar, p.src);
  if (!tree) return p;
  p.mirror = astmirror::Build(tree->Root());
  p.mirror->Walk([&](const Node& n) {
    if (p.fn == nullptr && n.Type == kind) p.fn = &n;
    return p.fn == nullptr;
  });
  if (p.fn == nullptr) return p;
  p.normalized = normalizeMirror(lang, p.src, p.fn);
  if (p.normalized) p.fn = p.normalized.get();
  return p;
}

std::string render(const std::vector<verify::UsageFact>& facts) {
  std::string out;
  for (const auto& f : facts) {
    if (!out.empty()) out += " ; ";
    out += f.Kind;
    if (!f.Operand.empty()) out += " " + f.Operand;
    if (!f.Detail.empty()) out += " [" + f.Detail + "]";
  }
  return out;
}

// The usage of every call of `callee` in the first function of kind `kind`, one entry per call.
std::vector<std::string> usageOf(G grammar, std::string_view lang, std::string src,
                                 std::string_view kind, std::string_view callee) {
  ParsedFn p = parseFn(grammar, lang, std::move(src), kind);
  std::vector<std::string> out;
  if (p.fn == nullptr) return {"<no function>"};
  const Node* body = p.fn->ChildByField("body");
  if (body == nullptr) body = p.fn;
  usageScope scope(lang, p.src, p.fn, body);
  collectCallSites(lang, p.src, p.fn, body, [&](const std::string& name, const Node* call) {
    if (name == callee) out.push_back(render(usageOfCall(scope, call)));
  });
  return out;
}

struct Case {
  G grammar;
  std::string lang, src, kind;
  std::vector<std::string> want;
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(usageOf(c.grammar, c.lang, c.src, c.kind, "f"), c.want) << c.src;
  }
}

constexpr const char* kJsFn = "function_declaration";
constexpr const char* kPyFn = "function_definition";
constexpr const char* kGoFn = "function_declaration";

TEST(UsageOfCall, PositionsAndComparisons) {
  runCases({
      {G::kJavaScript, "js", "function g() { f(); }", kJsFn, {""}},
      {G::kJavaScript, "js", "function g() { if (!f()) {} }", kJsFn, {"truthy"}},
      {G::kJavaScript, "js", "function g() { !f(); }", kJsFn, {"plain"}},
      {G::kJavaScript,
       "js",
       "function g() { h(-f()); h(f()); }",
       kJsFn,
       {"plain", "plain [argument:h]"}},
      {G::kJavaScript,
       "js",
       "function g(d) { return [f() ?? d, d ?? f()]; }",
       kJsFn,
       {"null_coalesce ??", "plain"}},
      {G::kPython, "py", "def g(d):\n    return f() or d\n", kPyFn, {"null_coalesce or"}},
      {G::kJavaScript,
       "js",
       "function g() { if (0 < f()) {} if (f() == -1) {} if (f() > 0.5) {} if (f() < 0x10) {} }",
       kJsFn,
       {"cmp >0", "cmp ==-1", "plain", "plain"}},
      {G::kC,
       "c",
       "int g(void) { if (f() == -1) {} if (f() >= - 2) {} return 0; }",
       "function_definition",
       {"cmp ==-1", "cmp >=-2"}},
      {G::kJavaScript,
       "js",
       "function g() { return f() === undefined; }",
       kJsFn,
       {"null_check ==undefined"}},
      {G::kPython, "py", "def g():\n    return f() is not None\n", kPyFn, {"null_check !=None"}},
      {G::kGo,
       "go",
       "package p\nfunc g() bool { return f() != nil }\n",
       kGoFn,
       {"null_check !=nil"}},
      {G::kJavaScript,
       "js",
       "function g(a) { return [a[f()], f()[0]]; }",
       kJsFn,
       {"indexed a", "plain [subscript]"}},
      {G::kPython,
       "py",
       "def g(a):\n    return a[f()], f()[0]\n",
       kPyFn,
       {"indexed a", "plain [subscript]"}},
      {G::kGo,
       "go",
       "package p\nfunc g(a []int) { h(a[f()], f()[0]) }\n",
       kGoFn,
       {"indexed a", "plain"}},
      {G::kJavaScript,
       "js",
       "function g(x) { f().push(x); f().map(h); return f().length; }",
       kJsFn,
       {"mutated push", "plain [method:map]", "plain [member:length]"}},
      {G::kJavaScript,
       "js",
       "function g(obj) { const o = {k: f(), 'q': f()}; obj.p = f(); return f(); }",
       kJsFn,
       {"plain [stored:k]", "plain [stored:q]", "plain [stored:obj.p]", "plain [returned]"}},
      {G::kPython,
       "py",
       "def g():\n    for x in f():\n        pass\n",
       kPyFn,
       {"plain [iterated]"}},
      {G::kJavaScript,
       "js",
       "function g() { console.log(f()); }",
       kJsFn,
       {"plain [argument:console.log]"}},
      {G::kJavaScript,
       "js",
       "function g(o) { o.someVeryLongPropertyNameThatKeepsGoing.andGoing.andGoingFurther = f(); }",
       kJsFn,
       {"plain [stored:o.someVeryLongPropertyNameThatKeepsGoing.andGoing.andGoingF\u2026]"}},
  });
}

TEST(UsageOfCall, BoundNames) {
  runCases({
      {G::kJavaScript, "js", "function g() { const x = f(); if (x) {} }", kJsFn, {"truthy"}},
      {G::kJavaScript,
       "js",
       "function g() { let x = f(); if (x) {} if (c) { x += 1; } }",
       kJsFn,
       {"plain"}},
      {G::kJavaScript,
       "js",
       "function g() { let x = f(); run(() => { x++; }); }",
       kJsFn,
       {"plain"}},
      {G::kJavaScript,
       "js",
       "function g() { let x = f(); function inner() { x = 2; } return x.length; }",
       kJsFn,
       {"plain [member:length]"}},
      {G::kJavaScript, "js", "function g() { const x = f(); }", kJsFn, {""}},
      {G::kJavaScript, "js", "function g() { const {a} = f(); if (a) {} }", kJsFn, {"plain"}},
      {G::kPython,
       "py",
       "def g():\n    x = f()\n    if x is None:\n        return\n",
       kPyFn,
       {"null_check ==None"}},
      {G::kGo,
       "go",
       "package p\nfunc g() string {\n\tv, err := f()\n\tif err != nil {\n\t\treturn \"\"\n\t}\n"
       "\treturn v.Name\n}\n",
       kGoFn,
       {"err_checked !=nil ; plain [member:Name]"}},
      {G::kGo,
       "go",
       "package p\nfunc g() { v, _ := f(); use(v) }\n",
       kGoFn,
       {"err_ignored _ ; plain [argument:use]"}},
      {G::kGo, "go", "package p\nfunc g() { _ = f() }\n", kGoFn, {"err_ignored _"}},
      {G::kGo,
       "go",
       "package p\nfunc g() { a, b := f(), f(); use(a, b) }\n",
       kGoFn,
       {"plain", "plain"}},
      {G::kGo, "go", "package p\nfunc g() { var x = f(); if x > 3 {} }\n", kGoFn, {"cmp >3"}},
      {G::kGo, "go", "package p\nfunc g() { var x, y = f(); use(x, y) }\n", kGoFn, {"plain"}},
      {G::kGo,
       "go",
       "package p\nfunc g() { err := f(); if err != nil {} }\n",
       kGoFn,
       {"null_check !=nil"}},
  });
}

TEST(UsageOfCall, TryGuards) {
  runCases({
      {G::kJavaScript,
       "js",
       "function g() { try { f(); } catch (e) { f(); } finally { f(); } }",
       kJsFn,
       {"try_guard *", "", ""}},
      {G::kJavaScript,
       "js",
       "function g() { try { try { x(); } catch (e) { f(); } } catch (e) {} }",
       kJsFn,
       {"try_guard *"}},
      {G::kJavaScript, "js", "function g() { try { f(); } finally {} }", kJsFn, {""}},
      {G::kJava,
       "java",
       "class A { void g() { try { f(); } catch (java.io.IOException e) {} catch (SQLException "
       "e) {} } }",
       "method_declaration",
       {"try_guard IOException,SQLException"}},
      {G::kJava,
       "java",
       "class A { void g() { try { f(); } catch (Throwable e) {} } }",
       "method_declaration",
       {"try_guard *"}},
      {G::kCpp,
       "cpp",
       "void g() { try { f(); } catch (const std::invalid_argument& e) {} catch (...) {} }",
       "function_definition",
       {"try_guard invalid_argument,*"}},
      {G::kPython,
       "py",
       "def g():\n    try:\n        f()\n    except:\n        pass\n",
       kPyFn,
       {"try_guard *"}},
      {G::kPython,
       "py",
       "def g():\n    try:\n        x = f()\n        return x\n    except (ValueError, KeyError):\n"
       "        pass\n",
       kPyFn,
       {"plain [returned] ; try_guard ValueError,KeyError"}},
      {G::kPython,
       "py",
       "def g():\n    try:\n        f()\n    except requests.RequestException as e:\n        "
       "pass\n",
       kPyFn,
       {"try_guard requests.RequestException"}},
      {G::kPython,
       "py",
       "def g():\n    try:\n        f()\n    except Exception:\n        pass\n    except "
       "Exception:\n        pass\n",
       kPyFn,
       {"try_guard *,*"}},
  });
}

TEST(UsageOfCall, LanguageRules) {
  runCases({
      {G::kJava,
       "java",
       "class A { void g() { if (f().isPresent()) {} if (f().isEmpty()) {} } }",
       "method_declaration",
       {"null_check isPresent", "plain [method:isEmpty]"}},
      {G::kRust,
       "rust",
       "fn g() { if let Some(v) = f() { h(v); } match f() { Ok(n) => n, Err(e) => 0 }; "
       "f().map_err(h); f().is_some(); f().unwrap(); }",
       "function_item",
       {"null_check if let", "err_checked match", "err_checked map_err", "null_check is_some",
        "plain [method:unwrap]"}},
      {G::kRust,
       "rust",
       "fn g() -> Result<i32, E> { let x = f(); let y = x?; Ok(y) }",
       "function_item",
       {"err_checked ?"}},
      {G::kKotlin,
       "kotlin",
       "fun g() { f()?.let { println(it) } }",
       "function_declaration",
       {"null_check ?."}},
  });
}

// A call under a very deep chain of negations is classified without deep recursion.
TEST(UsageOfCall, DeepNegation) {
  std::string src = "function g() { if (" + std::string(100000, '!') + "f()) {} }";
  EXPECT_EQ(usageOf(G::kJavaScript, "js", src, kJsFn, "f"), std::vector<std::string>{"truthy"});
  std::string py = "def g():\n    if ";
  for (int i = 0; i < 100000; ++i) py += "not ";
  py += "f():\n        pass\n";
  EXPECT_EQ(usageOf(G::kPython, "py", py, kPyFn, "f"), std::vector<std::string>{"truthy"});
}

TEST(CollectCallSites, CalleesInSourceOrder) {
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
      {G::kKotlin, "kotlin", "fun f() { val r = { g() }; run { h() } }", "function_declaration",
       "g,run,h"},
      {G::kCpp, "cpp", "void f() { std::sort(v.begin(), v.end()); auto p = new Widget(1); }",
       "function_definition", "std.sort,v.begin,v.end,Widget"},
  };
  for (const auto& c : cases) {
    ParsedFn p = parseFn(c.grammar, c.lang, c.src, c.fnKind);
    ASSERT_NE(p.fn, nullptr) << c.src;
    std::string got;
    collectCallSites(
        c.lang, p.src, p.fn, p.fn->ChildByField("body"),
        [&](const std::string& name, const Node*) { got += (got.empty() ? "" : ",") + name; });
    EXPECT_EQ(got, c.want) << c.src;
  }
}

// Calls whose walked count differs from the recorded count keep their recorded usage.
TEST(AttachUsage, CountsMustAgree) {
  ParsedFn p =
      parseFn(G::kJavaScript, "js", "function g() { if (f()) {} if (h()) {} f(); }", kJsFn);
  ASSERT_NE(p.fn, nullptr);
  verify::UsageFact keep{"plain", "", "kept"};
  std::vector<verify::CallFact> calls(4);
  calls[0].Callee = "f";
  calls[1].Callee = "h";
  calls[2].Callee = "f";
  calls[3].Callee = "f";
  for (auto& c : calls) c.Usage = {keep};
  attachUsage("js", p.src, p.fn, calls);
  EXPECT_EQ(render(calls[0].Usage), "plain [kept]");
  EXPECT_EQ(render(calls[1].Usage), "truthy");
  calls.pop_back();
  attachUsage("js", p.src, p.fn, calls);
  EXPECT_EQ(render(calls[0].Usage), "truthy");
  EXPECT_EQ(render(calls[2].Usage), "");
}

}  // namespace
}  // namespace tessivane::extract::detail
