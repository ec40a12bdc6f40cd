#include "internal/verify/extract/passing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/json.h"
#include "internal/base/test_data.h"
#include "internal/treesitter/treesitter.h"
#include "internal/verify/extract/dump/dump.h"
#include "internal/verify/extract/extract.h"

namespace tessivane::extract::detail {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The passing facts of every function of the lock fixtures: each input's passing, mutation and
// escape, the effects, the returned parameter and field, the fields, globals and locals, and the
// concurrency facts. Set TESSIVANE_UPDATE_GOLDEN=1 to rewrite the golden after reading the
// differences.
TEST(PassingGolden, LockPatterns) {
  const std::string dir = base::testing::TestDataDir();
  auto dumped = DumpTree(dir + "/passing");
  ASSERT_TRUE(dumped.has_value()) << dumped.error().message();
  auto all = base::OrderedJson::parse(*dumped);
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& e : all) {
    const auto& spec = e["extraction"]["spec"];
    base::OrderedJson row = base::OrderedJson::object();
    row["at"] = e["file"].get<std::string>() + " " + e["name"].get<std::string>();
    base::OrderedJson inputs = base::OrderedJson::array();
    if (spec.contains("inputs") && spec["inputs"].is_array())
      for (const auto& p : spec["inputs"]) {
        std::string line = p["name"].get<std::string>() + " by=" + p.value("by", "") +
                           " mutated=" + p.value("mutated", "") +
                           " escapes=" + p.value("escapes", "");
        inputs.push_back(line);
      }
    row["inputs"] = inputs;
    row["effects"] = spec["effects"];
    for (const char* k : {"returnsParam", "returnsField"})
      if (spec["output"].contains(k)) row[k] = spec["output"][k];
    for (const char* k : {"fields", "globals", "locals"})
      if (spec.contains(k)) row[k] = spec[k];
    row["concurrency"] = spec["concurrency"];
    out.push_back(row);
  }
  auto got = base::Marshal(out, {.indent = true, .trailing_newline = true});
  ASSERT_TRUE(got.has_value());
  const std::string goldenPath = dir + "/passing.golden.json";
  if (std::getenv("TESSIVANE_UPDATE_GOLDEN") != nullptr)
    std::ofstream(goldenPath, std::ios::binary) << *got;
  EXPECT_EQ(*got, readFile(goldenPath));
}

struct Parsed {
  std::string src;
  std::unique_ptr<astmirror::Node> root;
  const astmirror::Node* find(std::string_view kind) const {
    const astmirror::Node* hit = nullptr;
    root->Walk([&](const astmirror::Node& n) {
      if (hit == nullptr && n.Type == kind) hit = &n;
      return hit == nullptr;
    });
    return hit;
  }
};

Parsed parse(treesitter::Grammar grammar, std::string src) {
  auto tree = treesitter::Tree::Parse(grammar, src);
  EXPECT_TRUE(tree.has_value());
  return {src, astmirror::Build(tree->Root())};
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// The passing facts of one extraction as short texts.
struct Facts {
  std::string params, effects, returns, fields, globals, locals, concurrency;
};

Facts factsOf(const verify::Extraction& x) {
  Facts f;
  std::vector<std::string> parts;
  for (const auto& p : x.Spec.Inputs.value_or(std::vector<verify::Param>{}))
    parts.push_back(p.Name + "=" + p.Mutated + "/" + p.Escapes);
  f.params = joined(parts);
  f.effects = x.Spec.Effects.value;
  f.returns = x.Spec.Output.ReturnsParam + "|" + x.Spec.Output.ReturnsField;
  parts.clear();
  for (const auto& v : x.Spec.Fields)
    parts.push_back(v.Owner + "." + v.Name + ":" + v.Access + ":" + v.Sync);
  f.fields = joined(parts);
  parts.clear();
  for (const auto& v : x.Spec.Globals) parts.push_back(v.Name + ":" + v.Access + ":" + v.Sync);
  f.globals = joined(parts);
  parts.clear();
  for (const auto& v : x.Spec.Locals) parts.push_back(v.Name + ":" + v.Type + ":" + v.Nullable);
  f.locals = joined(parts);
  const auto& c = x.Spec.Concurrency;
  f.concurrency = (c.Applies ? "applies" : "no");
  for (const auto& s : c.Sync) f.concurrency += " sync=" + s;
  for (const auto& s : c.Spawns) f.concurrency += " spawn=" + s;
  if (c.Awaits != 0) f.concurrency += " awaits=" + std::to_string(c.Awaits);
  return f;
}

constexpr std::string_view kAny = "*";

struct Case {
  treesitter::Grammar grammar;
  std::string lang, src, kind;
  std::vector<std::string> params;
  // Each expectation is checked unless it is "*".
  std::string params_, effects, returns, fields, globals, locals, concurrency;
};

void run(const Case& c) {
  Parsed p = parse(c.grammar, c.src);
  const astmirror::Node* fn = p.find(c.kind);
  ASSERT_NE(fn, nullptr) << c.src;
  Facts f = factsOf(Analyze(c.lang, p.src, fn, "f", c.params, ""));
  auto check = [&](const std::string& want, const std::string& got, const char* what) {
    if (want != kAny) {
      EXPECT_EQ(got, want) << what << " of " << c.lang << ": " << c.src;
    }
  };
  check(c.params_, f.params, "params");
  check(c.effects, f.effects, "effects");
  check(c.returns, f.returns, "returns");
  check(c.fields, f.fields, "fields");
  check(c.globals, f.globals, "globals");
  check(c.locals, f.locals, "locals");
  check(c.concurrency, f.concurrency, "concurrency");
}

constexpr auto kJS = treesitter::Grammar::kJavaScript;
constexpr auto kTS = treesitter::Grammar::kTypeScript;
constexpr auto kPy = treesitter::Grammar::kPython;
constexpr auto kGo = treesitter::Grammar::kGo;
constexpr auto kJava = treesitter::Grammar::kJava;
constexpr auto kKt = treesitter::Grammar::kKotlin;
constexpr auto kRust = treesitter::Grammar::kRust;
constexpr auto kCpp = treesitter::Grammar::kCpp;
constexpr auto kC = treesitter::Grammar::kC;
const std::string A = std::string(kAny);

// Mutation, escape, effects and returned values.
TEST(Passing, WritesEscapesAndEffects) {
  const Case cases[] = {
      {kJS,
       "js",
       "function f() {}",
       "function_declaration",
       {},
       "",
       "pure",
       "|",
       "",
       "",
       "",
       "applies"},
      {kJS,
       "js",
       "function f(a) { a.push(1) }",
       "function_declaration",
       {"a"},
       "a=true/false",
       "reads_params",
       A,
       A,
       A,
       A,
       A},
      {kTS,
       "js",
       "function f(a: number[]) { a.push(1) }",
       "function_declaration",
       {"a"},
       "a=true/false",
       "writes_params",
       A,
       A,
       A,
       A,
       A},
      {kJS,
       "js",
       "function f(a) { a = [] }",
       "function_declaration",
       {"a"},
       "a=unknown/unknown",
       "pure",
       A,
       A,
       A,
       A,
       A},
      {kJS,
       "js",
       "function f(a) { cache = a }",
       "function_declaration",
       {"a"},
       "a=false/true",
       "writes_globals",
       A,
       "",
       "cache:write:none",
       A,
       A},
      {kJS,
       "js",
       "function f(a) { this.items = a }",
       "function_declaration",
       {"a"},
       "a=false/true",
       "writes_fields",
       A,
       "this.items:write:none",
       A,
       A,
       A},
      {kJS,
       "js",
       "function f(a) { g(() => { this.items = a }) }",
       "function_declaration",
       {"a"},
       "a=false/unknown",
       A,
       A,
       A,
       A,
       A,
       A},
      {kJS,
       "js",
       "function f(a) { const b = a; return 1 }",
       "function_declaration",
       {"a"},
       "a=false/unknown",
       A,
       "|",
       A,
       A,
       A,
       A},
      {kJS,
       "js",
       "function f(a) { return a }",
       "function_declaration",
       {"a"},
       "a=false/true",
       A,
       "a|",
       A,
       A,
       A,
       A},
      {kJS,
       "js",
       "function f(a) { return this.count }",
       "function_declaration",
       {"a"},
       "a=false/false",
       A,
       "|count",
       "this.count:read:none",
       A,
       A,
       A},
      {kJS,
       "js",
       "function f(a) { return this.a.b }",
       "function_declaration",
       {"a"},
       A,
       A,
       "|b",
       "this.a:read:none",
       A,
       A,
       A},
      {kJS,
       "js",
       "function f(a) { return a.b }",
       "function_declaration",
       {"a"},
       "a=false/unknown",
       A,
       "|",
       "a.b:read:none",
       A,
       A,
       A},
      {kJS,
       "js",
       "function f(a) { return a + 1 }",
       "function_declaration",
       {"a"},
       "a=false/false",
       A,
       A,
       A,
       A,
       A,
       A},
      {kJS,
       "js",
       "function f(a, b) { return a || b }",
       "function_declaration",
       {"a", "b"},
       "a=false/true b=false/true",
       A,
       A,
       A,
       A,
       A,
       A},
      {kJS,
       "js",
       "function f(cb) { cb(1) }",
       "function_declaration",
       {"cb"},
       "cb=unknown/unknown",
       "calls_unknown,reads_params",
       A,
       A,
       A,
       A,
       A},
      {kJS,
       "js",
       "function f(a) { g(a) }",
       "function_declaration",
       {"a"},
       "a=unknown/unknown",
       "calls_unknown,reads_params",
       A,
       A,
       A,
       A,
       A},
      {kJS,
       "js",
       "function f(a) { JSON.stringify(a) }",
       "function_declaration",
       {"a"},
       "a=false/false",
       "reads_params",
       A,
       A,
       A,
       A,
       A},
      {kJS,
       "js",
       "function f(a) { Math.max(a, 1) }",
       "function_declaration",
       {"a"},
       "a=unknown/unknown",
       "calls_unknown,reads_params",
       A,
       A,
       A,
       A,
       A},
      {kJS,
       "js",
       "function f() { console.log(1) }",
       "function_declaration",
       {},
       "",
       "io,reads_params",
       A,
       A,
       A,
       A,
       A},
      {kPy,
       "py",
       "def f(self, x):\n    self.x = x\n",
       "function_definition",
       {"self", "x"},
       "self=true/false x=false/true",
       "writes_fields",
       A,
       "self.x:write:unlocked",
       A,
       A,
       A},
      {kGo,
       "go",
       "package p\nfunc (s *S) Add(x int) { s.items = append(s.items, x) }\n",
       "method_declaration",
       {"s", "x"},
       "s=true/unknown x=false/unknown",
       "writes_fields",
       A,
       "s.items:readwrite:unlocked",
       A,
       A,
       A},
      {kGo,
       "go",
       "package p\ntype S struct{ items []int }\n"
       "func (s S) Add(x int) { s.items = append(s.items, x) }\n",
       "method_declaration",
       {"s", "x"},
       A,
       "reads_params",
       A,
       "s.items:readwrite:none",
       A,
       A,
       A},
      {kGo,
       "go",
       "package p\nfunc f(xs []int, dst []int, src []int, y int) {\n"
       "  sort.Ints(xs)\n  copy(dst, src)\n  _ = append(src, y)\n}\n",
       "function_declaration",
       {"xs", "dst", "src", "y"},
       "xs=true/false dst=true/false src=unknown/unknown y=false/unknown",
       "calls_unknown,writes_params",
       A,
       A,
       A,
       A,
       A},
      {kGo,
       "go",
       "package p\nfunc f(p int) { _ = g(p) }\n",
       "function_declaration",
       {"p"},
       "p=false/unknown",
       "calls_unknown,reads_params",
       A,
       A,
       A,
       A,
       A},
      {kGo,
       "go",
       "package p\nfunc f(a, b int) (int, int) { return a, b }\n",
       "function_declaration",
       {"a", "b"},
       "a=false/true b=false/true",
       A,
       "a|",
       A,
       A,
       A,
       A},
      {kPy,
       "py",
       "def f(a, b):\n    return a, b\n",
       "function_definition",
       {"a", "b"},
       "a=false/true b=false/false",
       A,
       "a|",
       A,
       A,
       A,
       A},
      {kC,
       "c",
       "void f(char *buf, char *src, int n) { memcpy(&buf, src, n); }",
       "function_definition",
       {"buf", "src", "n"},
       "buf=true/false src=false/false n=false/false",
       "calls_unknown,writes_params",
       A,
       A,
       A,
       A,
       A},
      {kC,
       "c",
       "void f(char *buf, FILE *fp, int n) { fread(buf, 1, n, fp); }",
       "function_definition",
       {"buf", "fp", "n"},
       "buf=false/false fp=false/false n=false/false",
       "io,reads_params",
       A,
       A,
       A,
       A,
       A},
      {kRust,
       "rust",
       "fn f(p: Vec<u8>) -> Box<Vec<u8>> { return Box::new(p); }",
       "function_item",
       {"p"},
       "p=false/true",
       A,
       A,
       A,
       A,
       A,
       A},
      {kJava,
       "java",
       "class A { List<String> f(String a) { return List.of(a); } }",
       "method_declaration",
       {"a"},
       "a=false/true",
       A,
       A,
       A,
       A,
       A,
       A},
      // A callee listed whole as a mutating function is not a mutating method of a global.
      {kJava,
       "java",
       "class A { void f(List<Integer> xs) { Collections.sort(xs); } }",
       "method_declaration",
       {"xs"},
       "xs=true/false",
       "calls_unknown,writes_params",
       A,
       A,
       "",
       A,
       A},
  };
  for (const auto& c : cases) run(c);
}

// Parameters declared again in the body, globals of Python, nested functions and Kotlin inline
// lambdas.
TEST(Passing, LocalsShadowsAndNestedFunctions) {
  const Case cases[] = {
      // A nested named function or class declares its name in the enclosing body.
      {kPy,
       "py",
       "def f(helper):\n    def helper():\n        y = 1\n    return 1\n",
       "function_definition",
       {"helper"},
       "helper=unknown/unknown",
       A,
       A,
       A,
       A,
       A,
       A},
      {kPy,
       "py",
       "def f(Box, y):\n    class Box:\n        pass\n    return 1\n",
       "function_definition",
       {"Box", "y"},
       "Box=unknown/unknown y=false/false",
       A,
       A,
       A,
       A,
       A,
       A},
      {kJS,
       "js",
       "function f(helper) { function helper() {} return 1 }",
       "function_declaration",
       {"helper"},
       "helper=unknown/unknown",
       A,
       A,
       A,
       A,
       A,
       A},
      {kGo,
       "go",
       "package p\nfunc f(x int) int { x := 1\n return x }\n",
       "function_declaration",
       {"x"},
       "x=unknown/unknown",
       A,
       "|",
       A,
       A,
       A,
       A},
      {kPy,
       "py",
       "def f(x):\n    x = x + 1\n    return x\n",
       "function_definition",
       {"x"},
       "x=unknown/unknown",
       A,
       "|",
       A,
       A,
       A,
       A},
      {kPy,
       "py",
       "def f(n):\n    global counter\n    counter = n\n",
       "function_definition",
       {"n"},
       "n=false/true",
       "writes_globals",
       A,
       A,
       "counter:write:unlocked",
       A,
       A},
      {kJS,
       "js",
       "function f(p) { return () => p }",
       "function_declaration",
       {"p"},
       "p=false/true",
       A,
       A,
       A,
       A,
       A,
       A},
      {kJS,
       "js",
       "function f(p) { g(() => { p = 1 }) }",
       "function_declaration",
       {"p"},
       "p=unknown/unknown",
       A,
       A,
       A,
       A,
       A,
       A},
      {kJS,
       "js",
       "function f(p) { const h = (p) => p; }",
       "function_declaration",
       {"p"},
       "p=false/false",
       A,
       A,
       A,
       A,
       A,
       A},
      {kKt,
       "kotlin",
       "fun f(items: MutableList<Int>) { listOf(1).forEach { items.add(it) } }",
       "function_declaration",
       {"items"},
       "items=true/unknown",
       A,
       A,
       A,
       A,
       A,
       A},
      {kKt,
       "kotlin",
       "fun f(items: MutableList<Int>) { scope.launch { items.add(1) } }",
       "function_declaration",
       {"items"},
       "items=unknown/unknown",
       A,
       A,
       A,
       A,
       A,
       "applies spawn=task"},
  };
  for (const auto& c : cases) run(c);
}

TEST(Passing, KotlinLambdaCallee) {
  struct KCase {
    std::string src, want;
  } cases[] = {
      {"fun f() { items?.filter { it > 1 } }", "filter"},
      {"fun f() { synchronized(lock) { n++ } }", "synchronized"},
      {"fun f() { val g = { 1 } }", ""},
  };
  for (const auto& c : cases) {
    Parsed p = parse(kKt, c.src);
    const astmirror::Node* fn = p.find("function_declaration");
    auto norm = normalizeMirror("kotlin", p.src, fn);
    const Node* lambda = nullptr;
    norm->Walk([&](const Node& n) {
      if (lambda == nullptr && n.Type == "arrow_function") lambda = &n;
      return lambda == nullptr;
    });
    ASSERT_NE(lambda, nullptr) << c.src;
    EXPECT_EQ(ktLambdaCallee(lambda, p.src), c.want) << c.src;
  }
}

// Reads of globals and of fields: value uses, built-in names, callees and first hops.
TEST(Passing, ReadsAndValueUses) {
  const Case cases[] = {
      {kJS,
       "js",
       "function f() { console.log(total) }",
       "function_declaration",
       {},
       A,
       A,
       A,
       "",
       "total:read:none",
       A,
       A},
      {kGo,
       "go",
       "package p\nfunc f() int { return cfg.Timeout }\n",
       "function_declaration",
       {},
       A,
       A,
       A,
       "",
       "cfg:read:none",
       A,
       A},
      {kJS,
       "js",
       "function f(p) { return p.a.b }",
       "function_declaration",
       {"p"},
       A,
       A,
       A,
       "p.a:read:none",
       "",
       A,
       A},
      {kPy,
       "py",
       "def f():\n    return g(x=limit)\n",
       "function_definition",
       {},
       A,
       A,
       A,
       A,
       "",
       A,
       A},
      {kJS,
       "js",
       "function f() { return {key: value} }",
       "function_declaration",
       {},
       A,
       A,
       A,
       A,
       "value:read:none",
       A,
       A},
      {kGo,
       "go",
       "package p\nfunc f() T { return T{Name: v} }\n",
       "function_declaration",
       {},
       A,
       A,
       A,
       A,
       "v:read:none",
       A,
       A},
      {kPy,
       "py",
       "def f():\n    for x in items:\n        pass\n",
       "function_definition",
       {},
       A,
       A,
       A,
       A,
       "items:read:none",
       A,
       A},
      {kGo,
       "go",
       "package p\nfunc f() {\nouter:\n for {\n  break outer\n }\n}\n",
       "function_declaration",
       {},
       A,
       A,
       A,
       A,
       "",
       A,
       A},
      {kJS,
       "js",
       "function f() { obj.method() }",
       "function_declaration",
       {},
       A,
       A,
       A,
       A,
       "",
       A,
       A},
      {kJS,
       "js",
       "function f() { g(obj.field); h(obj) }",
       "function_declaration",
       {},
       A,
       A,
       A,
       A,
       "obj:read:none",
       A,
       A},
      // A name declared inside a nested function is that function's local there.
      {kJS,
       "js",
       "function f() { g(() => { let total = 1; total = total + 1 }); total = 0 }",
       "function_declaration",
       {},
       A,
       A,
       A,
       A,
       "total:write:none",
       A,
       A},
      {kPy,
       "py",
       "counter = 0\ndef f():\n    global counter\n    counter = 1\n",
       "function_definition",
       {},
       A,
       A,
       A,
       A,
       "counter:write:unlocked",
       A,
       A},
  };
  for (const auto& c : cases) run(c);
}

TEST(Passing, AccessRoots) {
  struct RCase {
    treesitter::Grammar grammar;
    std::string lang, src, kind, want;
    bool found;
  } cases[] = {
      {kGo, "go", "package p\nfunc f() { _ = (*p).x }\n", "selector_expression", "p", true},
      {kGo, "go", "package p\nfunc f() { _ = &x }\n", "unary_expression", "", false},
      {kJS, "js", "function f() { return this.a[0].b }", "return_statement", "this", true},
      {kPy, "py", "def f(self, i):\n    return self.items[i]\n", "return_statement", "self", true},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.grammar, c.src);
    const Node* n = p.find(c.kind);
    if (c.kind == "return_statement") n = returnExpr(n);
    ASSERT_NE(n, nullptr) << c.src;
    passCtx ctx(c.lang, p.src, p.root.get());
    auto [name, found] = ctx.root(n);
    EXPECT_EQ(name, c.want) << c.src;
    EXPECT_EQ(found, c.found) << c.src;
  }
}

TEST(Passing, LocalFacts) {
  const Case cases[] = {
      {kGo,
       "go",
       "package p\nfunc f() {\n var n int\n var p *Node\n var a, b string\n x := &Config{}\n"
       " buf := new(bytes.Buffer)\n ch := make(chan int)\n s := make([]int, 3)\n"
       " m := map[string]int{}\n v := g()\n c, d := T{}, g()\n}\n",
       "function_declaration",
       {},
       A,
       A,
       A,
       A,
       A,
       "n:int:false p:*Node:true a:string:false b:string:false x:*Config:true "
       "buf:*bytes.Buffer:true ch:chan int:true s:[]int:false m:map[string]int:true c:T:false",
       A},
      {kTS,
       "js",
       "function f(obj) { let name: string | null = null; const m = new Map(); const {a} = obj; }",
       "function_declaration",
       {"obj"},
       A,
       A,
       A,
       A,
       A,
       "name:string | null:true m:Map:false",
       A},
      {kJava,
       "java",
       "class A { void f() { var x = load(); List<String> xs = new ArrayList<>(); "
       "Optional<User> u = find(); } }",
       "method_declaration",
       {},
       A,
       A,
       A,
       A,
       A,
       "xs:List<String>:false u:Optional<User>:true",
       A},
      {kKt,
       "kotlin",
       "fun f() { val s: String? = null }",
       "function_declaration",
       {},
       A,
       A,
       A,
       A,
       A,
       "s:String?:true",
       A},
      {kCpp,
       "cpp",
       "void f(std::vector<int> v) { auto it = v.begin(); }",
       "function_definition",
       {"v"},
       A,
       A,
       A,
       A,
       A,
       "",
       A},
      {kPy,
       "py",
       "def f(x):\n    count: int = 0\n    user: Optional[User] = None\n"
       "    other: User | None = None\n    plain = 0\n    x: int = 1\n    count: str = ''\n",
       "function_definition",
       {"x"},
       A,
       A,
       A,
       A,
       A,
       "count:int:false user:Optional[User]:true other:User | None:true",
       A},
  };
  for (const auto& c : cases) run(c);
}

TEST(Passing, ConcurrencyFacts) {
  const Case cases[] = {
      {kGo,
       "go",
       "package p\nfunc f(ch chan int, v int) {\n mu.Lock()\n ch <- v\n go worker()\n"
       " _ = make(chan int)\n _ = make([]int, v)\n}\n",
       "function_declaration",
       {"ch", "v"},
       A,
       A,
       A,
       A,
       A,
       A,
       "applies sync=channel sync=mutex spawn=goroutine"},
      {kGo,
       "go",
       "package p\nfunc f() { mu.RLock(); atomic.AddInt64(&n, 1); wg.Wait() }\n",
       "function_declaration",
       {},
       A,
       A,
       A,
       A,
       A,
       A,
       "applies sync=atomic sync=rwmutex"},
      {kPy,
       "py",
       "async def f(self):\n    async with self._lock:\n        await a()\n    await b()\n"
       "    asyncio.create_task(g())\n    threading.Thread(target=h)\n    lock.acquire()\n",
       "function_definition",
       {"self"},
       A,
       A,
       A,
       A,
       A,
       A,
       "applies sync=async_lock sync=lock spawn=task spawn=thread awaits=2"},
      {kJS,
       "js",
       "async function f(u) { await fetch(u); setTimeout(g, 10); new Promise(r => r());"
       " Promise.resolve(); new Worker(u); Atomics.add(a, 0, 1); }",
       "function_declaration",
       {"u"},
       A,
       A,
       A,
       A,
       A,
       A,
       "applies sync=atomic spawn=promise spawn=thread spawn=timer awaits=1"},
      {kJava,
       "java",
       "class A { void f(Runnable r) { new Thread(r); executor.submit(r);"
       " synchronized (this) { n++; } lock.lock(); new ReentrantLock(); latch.countDown(); } }",
       "method_declaration",
       {"r"},
       A,
       A,
       A,
       A,
       A,
       A,
       "applies sync=lock sync=synchronized sync=waitgroup spawn=task spawn=thread"},
      {kKt,
       "kotlin",
       "suspend fun f(d: Deferred<Int>) { scope.launch { }; d.await(); mutex.lock() }",
       "function_declaration",
       {"d"},
       A,
       A,
       A,
       A,
       A,
       A,
       "applies sync=async_lock spawn=task awaits=1"},
      {kRust,
       "rust",
       "async fn f(m: Mutex<i32>) { tokio::spawn(g()); m.lock(); x.await; mpsc::channel(); }",
       "function_item",
       {"m"},
       A,
       A,
       A,
       A,
       A,
       A,
       "applies sync=channel sync=mutex spawn=task awaits=1"},
      {kCpp,
       "cpp",
       "void f() { std::lock_guard<std::mutex> g(m); std::shared_lock<std::shared_mutex> l(s);"
       " std::thread t(w); pthread_mutex_lock(&m); }",
       "function_definition",
       {},
       A,
       A,
       A,
       A,
       A,
       A,
       "applies sync=mutex sync=rwmutex spawn=thread"},
      {kJS,
       "js",
       "function f() { return 1 }",
       "function_declaration",
       {},
       A,
       A,
       A,
       A,
       A,
       A,
       "applies"},
  };
  for (const auto& c : cases) run(c);
}

// Lock state of writes: the last lock transition before the write in an enclosing block decides.
TEST(Passing, LockStateOfWrites) {
  const Case cases[] = {
      {kGo,
       "go",
       "package p\nfunc (s *S) f(n int) { s.mu.Lock(); defer s.mu.Unlock(); s.count = n }\n",
       "method_declaration",
       {"s", "n"},
       A,
       A,
       A,
       "s.count:write:locked s.mu:read:none",
       A,
       A,
       A},
      {kGo,
       "go",
       "package p\nfunc (s *S) f(n int) { s.count = n; s.mu.Lock(); s.count = n }\n",
       "method_declaration",
       {"s", "n"},
       A,
       A,
       A,
       "s.count:write:mixed s.mu:read:none",
       A,
       A,
       A},
      {kGo,
       "go",
       "package p\nfunc (s *S) f(c bool) {\n s.mu.Lock()\n if c { s.mu.Unlock(); return }\n"
       " s.n = 1\n}\n",
       "method_declaration",
       {"s", "c"},
       A,
       A,
       A,
       "s.n:write:unlocked s.mu:read:none",
       A,
       A,
       A},
      {kGo,
       "go",
       "package p\nfunc (s *S) f(c bool) {\n s.mu.Lock()\n if c { for { s.n = 1 } }\n}\n",
       "method_declaration",
       {"s", "c"},
       A,
       A,
       A,
       "s.n:write:locked s.mu:read:none",
       A,
       A,
       A},
      // One statement with a lock and an unlock call counts as a lock.
      {kGo,
       "go",
       "package p\nfunc (s *S) f() {\n s.mu.Unlock()\n g(s.mu.Unlock(), s.mu.Lock())\n"
       " s.n = 1\n}\n",
       "method_declaration",
       {"s"},
       A,
       A,
       A,
       "s.n:write:locked s.mu:read:none",
       A,
       A,
       A},
      {kGo,
       "go",
       "package p\ntype S struct{ x int }\nfunc f(p S, q *S) { p.x = 1; q.x = 1 }\n",
       "function_declaration",
       {"p", "q"},
       A,
       A,
       A,
       "p.x:write:none q.x:write:unlocked",
       A,
       A,
       A},
      {kPy,
       "py",
       "def f(self, x):\n    with self._lock:\n        self.items.append(x)\n"
       "    with open(p) as fh:\n        self.n = 1\n",
       "function_definition",
       {"self", "x"},
       A,
       A,
       A,
       "self.items:write:locked self.n:write:unlocked self._lock:read:none",
       A,
       A,
       A},
      {kJava,
       "java",
       "class A { synchronized void f(int v) { this.n = v; } }",
       "method_declaration",
       {"v"},
       A,
       A,
       A,
       "this.n:write:locked",
       A,
       A,
       A},
      {kJava,
       "java",
       "class A { void f(int v) { lock.lock(); try { this.n = v; } finally { lock.unlock(); }"
       " synchronized (this) { this.m = v; } this.k = v; } }",
       "method_declaration",
       {"v"},
       A,
       A,
       A,
       "this.n:write:locked this.m:write:locked this.k:write:unlocked",
       "",
       A,
       A},
      {kCpp,
       "cpp",
       "void A::f(int v) { { std::lock_guard<std::mutex> g(m); this->n = v; }"
       " pthread_mutex_unlock(&m); this->k = v; }",
       "function_definition",
       {"v"},
       A,
       A,
       A,
       "this.n:write:locked this.k:write:unlocked",
       A,
       A,
       A},
      {kC,
       "c",
       "void f(struct s *p) { pthread_mutex_lock(&p->mu); p->n = 1; }",
       "function_definition",
       {"p"},
       A,
       A,
       A,
       "p.n:write:locked p.mu:read:none",
       A,
       A,
       A},
      {kJS,
       "js",
       "function f(v) { lock.acquire(); this.n = v; config.debug = true }",
       "function_declaration",
       {"v"},
       A,
       A,
       A,
       "this.n:write:none",
       "config:write:none",
       A,
       A},
      {kGo,
       "go",
       "package p\nfunc f() { config.debug = true; x := T{}; x.n = 1 }\n",
       "function_declaration",
       {},
       A,
       A,
       A,
       "",
       "config:write:unlocked",
       A,
       A},
  };
  for (const auto& c : cases) run(c);
}

// A block's statements are scanned for lock calls once, however many writes follow them.
TEST(Passing, LockTransitionsAreMemoisedPerBlock) {
  std::string src = "package p\nfunc (s *S) f(v int) {\n s.mu.Lock()\n";
  const int writes = 500;
  for (int i = 0; i < writes; ++i) src += " s.f" + std::to_string(i) + " = v\n";
  src += " s.mu.Unlock()\n}\n";
  Parsed p = parse(kGo, src);
  auto fn = p.find("method_declaration");
  ASSERT_NE(fn, nullptr);
  passCtx c("go", p.src, fn);
  c.receiver = "s";
  for (std::string name : {"s", "v"}) {
    c.facts.params[name] = paramFacts{};
    c.paramBy[name] = name == "s" ? "pointer" : "value";
    c.params.insert(name);
  }
  const Node* body = fn->ChildByField("body");
  c.collectLocals(body);
  c.visit(body);
  std::vector<verify::FieldFact> facts = c.fieldFacts();
  ASSERT_EQ(facts.size(), static_cast<size_t>(writes));
  for (const auto& f : facts) EXPECT_EQ(f.Sync, "locked") << f.Name;
  // Only the statement list is laid out (the lock is found there), each statement once.
  EXPECT_EQ(c.blockScans(), 1);
  EXPECT_LE(c.transitionScans(), writes + 2 + 3);
}

// Deeply nested calls and closures: the facts come from per-node summaries, not from a walk per
// call or per nested function.
TEST(Passing, DeepNesting) {
  const int depth = 5000;
  std::string calls = "a", closures = "a";
  for (int i = 0; i < depth; ++i) {
    calls = "g(" + calls + ")";
    closures = "() => " + closures;
  }
  run({kJS,
       "js",
       "function f(a) { " + calls + "; }",
       "function_declaration",
       {"a"},
       "a=unknown/unknown",
       "calls_unknown,reads_params",
       A,
       A,
       A,
       A,
       A});
  run({kJS,
       "js",
       "function f(a) { return " + closures + "; }",
       "function_declaration",
       {"a"},
       "a=false/true",
       "pure",
       A,
       A,
       A,
       A,
       A});
}

}  // namespace
}  // namespace tessivane::extract::detail
