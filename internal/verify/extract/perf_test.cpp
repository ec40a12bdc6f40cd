#include <gtest/gtest.h>

#include <algorithm>

#include "internal/treesitter/treesitter.h"
#include "internal/verify/extract/extract.h"

namespace tessivane::extract {
namespace {

using G = treesitter::Grammar;

struct Run {
  verify::Extraction x;
};

verify::Extraction analyzeFirst(G grammar, std::string_view lang, const std::string& src,
                                std::string_view kind, std::string_view name,
                                std::string_view doc = "") {
  // The parser's parameter names, read from the declaration's identifiers.
  std::vector<std::string> params;
  for (const char* p : {"items", "names", "n", "xs", "v", "arr", "x", "self", "ch", "ids", "parts", "i", "q", "users", "s"})
    if (src.find(std::string("(") + p) != std::string::npos ||
        src.find(std::string(", ") + p) != std::string::npos)
      params.push_back(p);
  auto pos = [&](const std::string& p) {
    size_t a = src.find("(" + p), b = src.find(", " + p);
    return std::min(a, b);
  };
  std::sort(params.begin(), params.end(),
            [&](const std::string& a, const std::string& b) { return pos(a) < pos(b); });
  auto tree = treesitter::Tree::Parse(grammar, src);
  EXPECT_TRUE(tree.has_value());
  auto root = astmirror::Build(tree->Root());
  const astmirror::Node* fn = nullptr;
  root->Walk([&](const astmirror::Node& n) {
    if (fn == nullptr && n.Type == kind) fn = &n;
    return fn == nullptr;
  });
  EXPECT_NE(fn, nullptr) << src;
  return Analyze(lang, src, fn, name, params, doc);
}

std::string loopsText(const verify::PerfSummary& p) {
  std::string out;
  if (!p.Loops) return out;
  for (const auto& l : *p.Loops) out += (out.empty() ? "" : ",") + l.Bound + "@" + std::to_string(l.Depth);
  return out;
}

std::string callsText(const std::vector<verify::CallFact>& calls) {
  std::string out;
  for (const auto& c : calls) {
    out += c.Callee + "[";
    for (const auto& b : c.Bounds) out += b + ";";
    out += "](";
    for (const auto& a : c.Args) out += a + ";";
    out += ") ";
  }
  return out;
}

TEST(PerfWalk, SummariesAcrossLanguages) {
  struct Case {
    G grammar;
    std::string lang, kind, name, src;
    std::string time, loops, recursion, termination;
    int64_t chain;
  } cases[] = {
      {G::kGo, "go", "function_declaration", "f",
       "package p\nfunc f(items []int, names []string) {\n for _, it := range items {\n  for j := 0; "
       "j < len(names); j++ { use(it, j) }\n }\n for i := 0; i < 10; i++ {}\n}\n",
       "O(n*m)", "n@1,m@2,10@1", "none", "bounded", 2},
      {G::kGo, "go", "function_declaration", "f",
       "package p\nfunc f(n int) {\n for i := 0; i <= n; i++ {}\n for i > 0 { i-- }\n}\n", "O(?)",
       "n@1,?@1", "none", "unknown", 1},
      {G::kGo, "go", "function_declaration", "f", "package p\nfunc f() int { return 1 }\n", "O(1)",
       "", "none", "bounded", 0},
      {G::kPython, "py", "function_definition", "f",
       "def f(xs: list[int]):\n    for a in xs:\n        for b in xs:\n            g(a, b)\n",
       "O(n^2)", "n@1,n@2", "none", "bounded", 2},
      {G::kPython, "py", "function_definition", "f",
       "def f(xs: list[int]):\n    for i in range(0, len(xs)):\n        pass\n    while i:\n        "
       "i -= 1\n",
       "O(?)", "n@1,?@1", "none", "unknown", 1},
      {G::kPython, "py", "function_definition", "f",
       "def f(xs: list[int], v):\n    return [y for y in xs if v in xs]\n", "O(n)", "n@1", "none",
       "bounded", 1},
      {G::kPython, "py", "function_definition", "f",
       "def f(xs: set[int], v):\n    return v in xs\n", "O(1)", "", "none", "bounded", 0},
      {G::kTypeScript, "ts", "function_declaration", "f",
       "function f(arr: number[]) { for (let i = 0; i < arr.length; i++) { arr.includes(i); } }",
       "O(n^2)", "n@1,n@2", "none", "bounded", 2},
      {G::kTypeScript, "ts", "function_declaration", "f",
       "function f(arr: number[]) { arr.sort((a, b) => a - b); const g = () => { while (1) {} }; }",
       "O(n)", "n@1", "none", "bounded", 1},
      {G::kTypeScript, "ts", "function_declaration", "f",
       "function f(n: number) { if (n < 1) { return 0; } return f(n - 1); }", "O(1)", "", "self",
       "unknown", 0},
      {G::kTypeScript, "ts", "function_declaration", "f",
       "function f(n: number) { f(n - 1); if (n < 1) { return 0; } f(n); }", "O(1)", "", "self",
       "potentially_unbounded", 0},
  };
  for (const auto& c : cases) {
    auto x = analyzeFirst(c.grammar, c.lang, c.src, c.kind, c.name);
    EXPECT_EQ(x.Spec.Perf.Time, c.time) << c.src;
    EXPECT_EQ(loopsText(x.Spec.Perf), c.loops) << c.src;
    EXPECT_EQ(x.Spec.Perf.Recursion, c.recursion) << c.src;
    EXPECT_EQ(x.Spec.Perf.Termination, c.termination) << c.src;
    EXPECT_EQ(x.Spec.Perf.ChainDepth, c.chain) << c.src;
    EXPECT_EQ(x.Spec.Perf.Space, "O(?)");
  }
}

TEST(PerfWalk, CallFacts) {
  struct Case {
    G grammar;
    std::string lang, kind, name, src, calls, hazards;
  } cases[] = {
      {G::kTypeScript, "ts", "function_declaration", "f",
       "function f(items: string[]) { items.forEach(process); this.items.forEach(process); "
       "getItems().forEach(process); }",
       "process[n;](@el:n;) process[?;](@element:this.items;) process[?;](@element:;) getItems[](",
       ""},
      {G::kTypeScript, "ts", "function_declaration", "f",
       "function f(items: string[]) { items.map((x) => save(x)); items.map(x => save(x)); }",
       "save[n;](@el:n;) save[n;](x;) ", ""},
      {G::kPython, "py", "function_definition", "f",
       "def f(self, x):\n    super().save()\n    print(g(x))\n", "g[](x;) ", ""},
      {G::kGo, "go", "function_declaration", "f",
       "package p\nfunc f(xs []int) {\n go worker(ch)\n defer cleanup()\n xs = append(xs, g(1))\n "
       "r.f()\n}\n",
       "cleanup[]() g[](;) r.f[]() ", ""},
      {G::kGo, "go", "function_declaration", "walk",
       "package p\nfunc walk(n int) int {\n walk(n)\n walk(n)\n return 0\n}\n", "",
       "unconditional_self_recursion:walk calls itself unconditionally with no prior conditional "
       "exit (no base case)|"},
      {G::kGo, "go", "function_declaration", "walk",
       "package p\nfunc walk(n int) int {\n if n == 0 {\n  return 0\n }\n return walk(n-1)\n}\n", "",
       ""},
      {G::kTypeScript, "ts", "function_declaration", "f",
       "function f(n: number) { if (n > 0) { f(n - 1); } }", "", ""},
      {G::kJava, "java", "method_declaration", "f",
       "class A { void f(java.util.List<Integer> xs) { for (int x : xs) { g(x, 1); } } }",
       "g[](x;;) ", ""},
  };
  for (const auto& c : cases) {
    auto x = analyzeFirst(c.grammar, c.lang, c.src, c.kind, c.name);
    std::string got = callsText(x.Calls);
    if (c.calls.size() > 0 && c.calls.back() == '(') {
      EXPECT_EQ(got.substr(0, c.calls.size()), c.calls) << c.src;
    } else {
      EXPECT_EQ(got, c.calls) << c.src;
    }
    std::string hz;
    for (const auto& h : x.Hazards) hz += h.Kind + ":" + h.Detail + "|";
    EXPECT_EQ(hz, c.hazards) << c.src;
  }
}

std::string hazardsText(const verify::Extraction& x) {
  std::string hz;
  for (const auto& h : x.Hazards) hz += h.Kind + ": " + h.Detail + "|";
  return hz;
}

// Each hazard beside a near miss that must stay silent.
TEST(LoopHazards, HazardsAndNearMisses) {
  struct Case {
    G grammar;
    std::string lang, kind, src, want, termination;
  } cases[] = {
      {G::kTypeScript, "ts", "function_declaration",
       "function f(items: Item[], ids: string[]) { return items.filter(x => ids.includes(x.id)); }",
       "search_in_loop: .includes() is a linear scan executed inside .filter() \u2014 composed "
       "O(n*m); an index/set/map lookup makes it linear|",
       "bounded"},
      {G::kTypeScript, "ts", "function_declaration",
       "function f(items: Item[], ids: string[]) { const loc = []; for (let i = 0; i < 10; i++) "
       "{ ids.includes(i); } items.forEach(x => loc.includes(x)); }",
       "", "bounded"},
      {G::kPython, "py", "function_definition",
       "def f(xs: list[int], names: list[str]):\n    for x in xs:\n        if x not in names:\n"
       "            pass\n",
       "search_in_loop: `not in names` is a linear scan executed inside for \u2014 composed "
       "O(n*m); an index/set/map lookup makes it linear|",
       "bounded"},
      {G::kPython, "py", "function_definition",
       "def f(xs: list[int], names: set[str]):\n    for x in xs:\n        if x in names:\n"
       "            pass\n",
       "", "bounded"},
      {G::kGo, "go", "function_declaration",
       "package p\nfunc f(parts []string) string {\n s := \"\"\n for _, p := range parts {\n"
       "  s += p\n }\n return s\n}\n",
       "string_accum_in_loop: \"s\" grows by string concatenation inside a loop \u2014 immutable "
       "strings copy on every +=, O(n^2) total; build a list and join instead|",
       "bounded"},
      {G::kGo, "go", "function_declaration",
       "package p\nfunc f(parts []string) string {\n s := \"\"\n for i := 0; i < 10; i++ {\n"
       "  s += parts[i]\n }\n for _, p := range parts {\n  s = s + p\n }\n return s\n}\n",
       "", "bounded"},
      {G::kTypeScript, "ts", "function_declaration",
       "function f(i: number, n: number) { while (i < n) { work(); } }",
       "no_progress_while: the loop condition never advances (no condition variable is assigned "
       "in the body) and no exit exists \u2014 the loop is infinite once entered|",
       "potentially_unbounded"},
      {G::kTypeScript, "ts", "function_declaration",
       "function f(i: number, n: number, q: number[]) { while (i < n) { i++; } while (q.length > "
       "0) { work(); } while (true) { work(); } }",
       "", "unknown"},
      {G::kGo, "go", "function_declaration", "package p\nfunc f() {\n for {\n  work()\n }\n}\n",
       "no_progress_while: the loop condition never advances (`for` without condition) and no "
       "break/return/panic exists \u2014 the loop is infinite once entered|",
       "potentially_unbounded"},
      {G::kGo, "go", "function_declaration",
       "package p\nfunc f() {\n for {\n  if done() {\n   return\n  }\n }\n}\n", "", "unknown"},
  };
  for (const auto& c : cases) {
    auto x = analyzeFirst(c.grammar, c.lang, c.src, c.kind, "f");
    EXPECT_EQ(hazardsText(x), c.want) << c.src;
    EXPECT_EQ(x.Spec.Perf.Termination, c.termination) << c.src;
  }
}

// Each Python body hazard beside a near miss that must stay silent.
TEST(BodyHazards, PythonDetectors) {
  struct Case {
    std::string name, src, want;
  } cases[] = {
      {"f", "def f(a, items=[], opts=dict(), n=0, t: list = []):\n    return items\n",
       "mutable_default_arg: mutable default argument 'items=[]' is evaluated once at definition "
       "time and SHARED across every call: values appended by one caller leak into the next "
       "caller's default. Use None as the default and allocate inside the body|"
       "mutable_default_arg: mutable default argument 'opts=dict()' is evaluated once at "
       "definition time and SHARED across every call: values appended by one caller leak into the "
       "next caller's default. Use None as the default and allocate inside the body|"},
      {"f", "def f(a, items=None, n=tuple()):\n    return items\n", ""},
      {"f",
       "def f(d):\n    for k in d:\n        if k:\n            del d[k]\n    for k in d:\n        "
       "d.pop(k)\n",
       "mutation_during_iteration: mutating dict/collection 'd' during iteration (del d[k]): "
       "changing size during iteration raises RuntimeError and can skip or revisit elements "
       "\u2014 collect the keys first, then mutate after the loop|"},
      {"f", "def f(d, e):\n    for k in list(d):\n        d.pop(k)\n    for k in e:\n        d.pop(k)\n",
       ""},
      {"compute_average", "def compute_average(xs):\n    return sum(xs) // len(xs)\n",
       "floor_division_truncation: 'compute_average' promises a fractional statistic but uses `//` "
       "floor division, which truncates the fraction (and floors toward negative infinity on "
       "negative inputs) \u2014 use `/` or an explicit rounding rule|"},
      {"averageScore", "def averageScore(xs):\n    return sum(xs) // len(xs)\n", ""},
  };
  for (const auto& c : cases) {
    auto x = analyzeFirst(G::kPython, "py", c.src, "function_definition", c.name);
    EXPECT_EQ(hazardsText(x), c.want) << c.src;
  }
}

// Each Go body hazard beside a near miss that must stay silent.
TEST(BodyHazards, GoDetectors) {
  const std::string leak =
      "go_handle_leak: os.Open handle 'f' leaks on an early return: there is no `defer "
      "f.Close()` and a return path after the open reaches no f.Close() call \u2014 every error "
      "exit leaks the file handle. Add `defer f.Close()` immediately after the error check|";
  struct Case {
    std::string src, want;
  } cases[] = {
      {"package p\nfunc f(p string) error {\n f, err := os.Open(p)\n if err != nil {\n  return "
       "err\n }\n if bad() {\n  return nil\n }\n f.Close()\n return nil\n}\n",
       leak},
      {"package p\nfunc f(p string) error {\n f, err := os.Open(p)\n if err != nil {\n  return "
       "err\n }\n defer f.Close()\n if bad() {\n  return nil\n }\n return nil\n}\n",
       ""},
      {"package p\nfunc f(xs []int) {\n m := make(map[int]int)\n for _, x := range xs {\n  go "
       "func() { m[x] = 1; m[x]++ }()\n }\n}\n",
       "go_shared_map_goroutine_write: goroutine writes shared map 'm' with no mutex, sync.Map, or "
       "channel: concurrent map writes are a data race and abort the process with 'fatal error: "
       "concurrent map writes' \u2014 guard with a Mutex or collect per-goroutine results over a "
       "channel|"},
      {"package p\nfunc f(xs []int) {\n m := make(map[int]int)\n go func() { mu.Lock(); m[1] = 1; "
       "mu.Unlock() }()\n}\n",
       ""},
      {"package p\nfunc f(xs []int32) int32 {\n var total int32\n for _, x := range xs {\n  total "
       "+= x\n }\n return total\n}\n",
       "int_accum_overflow: 'total' accumulates into int32 and is returned: int32 wraps silently on "
       "overflow, so for sufficiently large inputs the sum is wrong with no signal \u2014 the "
       "'exact sum' contract needs an overflow check (math/bits.Add64) or big.Int|"},
      {"package p\nfunc f(xs []int32) int32 {\n var total int32\n for _, x := range xs {\n  total "
       "= total + x\n }\n return total\n}\n",
       ""},
  };
  for (const auto& c : cases) {
    auto x = analyzeFirst(G::kGo, "go", c.src, "function_declaration", "f");
    EXPECT_EQ(hazardsText(x), c.want) << c.src;
  }
}

// JavaScript and doc-contract hazards, each beside a near miss.
TEST(BodyHazards, JavaScriptAndDocDetectors) {
  struct Case {
    G grammar;
    std::string lang, kind, name, doc, src, wantPrefix;
  } cases[] = {
      {G::kTypeScript, "ts", "function_declaration", "f", "",
       "function f(arr: number[]) { for (let i = 0; i < arr.length; i++) { arr.splice(i, 1); } }",
       "splice_during_iteration: splice() mutates 'arr' during loop iteration: removing"},
      {G::kTypeScript, "ts", "function_declaration", "f", "",
       "function f(arr: number[], n: number) { for (let i = 0; i < n; i++) { arr.splice(i, 1); } }",
       ""},
      {G::kTypeScript, "ts", "function_declaration", "f", "",
       "function f(arr: number[]) { arr.forEach(x => arr.push(x)); }",
       "splice_during_iteration: push() mutates 'arr' during forEach iteration"},
      {G::kTypeScript, "ts", "function_declaration", "f", "",
       "function f(k: string) { return config.get(k).name + config.get(k).id; }",
       "null_chain_map_get: config.get(...) returns undefined (None) when the key is absent"},
      {G::kTypeScript, "ts", "function_declaration", "f", "",
       "function f(k: string) { return config.get(k)?.name; }", ""},
      {G::kTypeScript, "ts", "function_declaration", "f", "",
       "function f(items: Item[]) { return items.reduce((s, it) => s + it.price, 0); }",
       "money_float_sum: 'f' accumulates money in a JS number (`s + it.price`): IEEE-754"},
      {G::kTypeScript, "ts", "function_declaration", "f", "",
       "function f(items: number[]) { let sum = 0; for (const x of items) { sum += x; } return sum; }",
       ""},
      {G::kPython, "py", "function_definition", "validate_email", "",
       "def validate_email(s):\n    return len(s) > 0\n",
       "weak_validator_vs_doc: 'validate_email' claims to validate an email address"},
      {G::kPython, "py", "function_definition", "validate_email", "",
       "def validate_email(s):\n    return '@' in s\n", ""},
      {G::kPython, "py", "function_definition", "count", "Returns the number of active users.",
       "def count(users):\n    return len(users)\n",
       "count_all_vs_doc_qualifier: 'count' documents a count of ACTIVE elements"},
      {G::kPython, "py", "function_definition", "count", "Returns the number of active users.",
       "def count(users):\n    return len([u for u in users if u.ok])\n", ""},
  };
  for (const auto& c : cases) {
    auto x = analyzeFirst(c.grammar, c.lang, c.src, c.kind, c.name, c.doc);
    std::string got = hazardsText(x);
    if (c.wantPrefix.empty()) {
      EXPECT_EQ(got, "") << c.src;
    } else {
      EXPECT_EQ(got.substr(0, c.wantPrefix.size()), c.wantPrefix) << c.src;
      EXPECT_EQ(std::count(got.begin(), got.end(), '|'), 1) << got;
    }
  }
}

TEST(PerfWalk, HugeInputsDoNotCrash) {
  std::string body;
  for (int i = 0; i < 20000; ++i) body += " x" + std::to_string(i % 7) + " = g(x" + std::to_string(i % 5) + ")\n";
  auto x = analyzeFirst(G::kGo, "go", "package p\nfunc f() {\n" + body + "}\n",
                        "function_declaration", "f");
  EXPECT_EQ(x.Calls.size(), 20000u);
  std::string expr(50000, '(');
  expr += "1";
  expr += std::string(50000, ')');
  auto y = analyzeFirst(G::kTypeScript, "ts", "function f() { return " + expr + "; }",
                        "function_declaration", "f");
  EXPECT_EQ(y.Spec.Perf.Time, "O(1)");
}

}  // namespace
}  // namespace tessivane::extract
