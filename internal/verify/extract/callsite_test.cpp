#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/test_data.h"
#include "internal/treesitter/treesitter.h"
#include "internal/verify/extract/dump/dump.h"
#include "internal/verify/extract/extract.h"
#include "internal/verify/extract/internal.h"

namespace tessivane::extract {
namespace {

using G = treesitter::Grammar;

struct Lang {
  G grammar;
  std::string_view fnKind;
};

Lang langOf(std::string_view lang) {
  if (lang == "js") return {G::kJavaScript, "function_declaration"};
  if (lang == "ts") return {G::kTypeScript, "function_declaration"};
  if (lang == "py") return {G::kPython, "function_definition"};
  if (lang == "go") return {G::kGo, "function_declaration"};
  if (lang == "java") return {G::kJava, "method_declaration"};
  if (lang == "kotlin") return {G::kKotlin, "function_declaration"};
  if (lang == "rust") return {G::kRust, "function_item"};
  if (lang == "c") return {G::kC, "function_definition"};
  return {G::kCpp, "function_definition"};
}

// One site as one line: callee@line, then the argument facts, guard, awaited, checked and
// receiver, each only when present.
std::string render(const verify::CallSite& s) {
  std::string out = s.Callee + "@" + std::to_string(s.Line);
  if (!s.Args.empty()) {
    std::vector<std::string> args;
    for (const auto& a : s.Args)
      args.push_back(a.Key + ":" + a.Origin + (a.Detail.empty() ? "" : ":" + a.Detail));
    out += " args=" + base::Join(args, ",");
  }
  if (!s.Guard.empty()) out += " guard=" + s.Guard;
  out += " aw=" + s.Awaited;
  if (!s.Checked.empty()) out += " chk=" + base::Join(s.Checked, ",");
  if (s.Receiver) {
    const auto& r = *s.Receiver;
    out += " recv=" + r.Origin + (r.Detail.empty() ? "" : ":" + r.Detail);
    if (!r.Member.empty()) out += " member=" + r.Member;
    if (r.Awaited) out += " awaited";
  }
  return out;
}

// The sites of the first function (of the language's function kind) in `src`.
std::vector<std::string> sitesOf(std::string_view lang, const std::string& src,
                                 const std::vector<std::string>& params = {},
                                 std::string_view kind = "") {
  Lang l = langOf(lang);
  auto tree = treesitter::Tree::Parse(l.grammar, src);
  EXPECT_TRUE(tree.has_value());
  auto root = astmirror::Build(tree->Root());
  const astmirror::Node* fn = nullptr;
  std::string_view want = kind.empty() ? l.fnKind : kind;
  root->Walk([&](const astmirror::Node& n) {
    if (fn == nullptr && n.Type == want) fn = &n;
    return fn == nullptr;
  });
  EXPECT_NE(fn, nullptr) << src;
  if (fn == nullptr) return {};
  std::vector<std::string> out;
  for (const auto& s : Analyze(lang, src, fn, "f", params, "").CallSites) out.push_back(render(s));
  return out;
}

struct Case {
  std::string lang, src;
  std::vector<std::string> want;
  std::vector<std::string> params = {};
  std::string kind = "";
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(sitesOf(c.lang, c.src, c.params, c.kind), c.want) << c.src;
}

TEST(CallSites, ArgumentOrigins) {
  runCases({
      {"py",
       "def f(retries=3):\n    sleep(retries)\n",
       {"sleep@2 args=0:param:retries(default=3) aw=false chk=discarded"},
       {"retries"}},
      {"js",
       "async function f(id) { const data = await api.get(id); render(data); }",
       {"api.get@1 args=0:param:id aw=true chk=none recv=global:api",
        "render@1 args=0:call:api.get aw=false chk=discarded"},
       {"id"}},
      {"go",
       "package p\nfunc f() { a, b := load(); use(b); c := mk(); use(a, c) }\n",
       {"load@1 aw=n/a chk=none", "use@1 args=0:call:load[1] aw=n/a chk=discarded",
        "mk@1 aw=n/a chk=none", "use@1 args=0:call:load[0],1:call:mk aw=n/a chk=discarded"}},
      {"js",
       "function f() { const [a] = g(); use(a); }",
       {"g@1 aw=false chk=none", "use@1 args=0:call:g[0] aw=false chk=discarded"}},
      // A literal container keeps its literal origin until something changes it.
      {"py",
       "def f():\n    x = [1, 2]\n    g(x)\n    y = [3]\n    y.append(3)\n    g(y)\n",
       {"g@3 args=0:literal:[1,2] aw=false chk=discarded",
        "y.append@5 args=0:literal:3 aw=false chk=discarded recv=local:y",
        "g@6 args=0:local:y aw=false chk=discarded"}},
      {"js",
       "function f() { const xs = [1]; xs.push(2); g(xs); const ys = [1]; g(ys); }",
       {"xs.push@1 args=0:literal:2 aw=false chk=discarded recv=local:xs",
        "g@1 args=0:local:xs aw=false chk=discarded",
        "g@1 args=0:literal:[1] aw=false chk=discarded"}},
      // Go has no mutating methods: the container stays a literal.
      {"go",
       "package p\nfunc f() { xs := []int{1}; xs.add(2); g(xs) }\n",
       {"xs.add@1 args=0:literal:2 aw=n/a chk=discarded recv=literal:[]int{1}",
        "g@1 args=0:literal:[]int{1} aw=n/a chk=discarded"}},
      // Bound twice, or declared and then assigned: a plain local.
      {"py",
       "def f():\n    x = a()\n    x = b()\n    g(x)\n",
       {"a@2 aw=false chk=none", "b@3 aw=false chk=none",
        "g@4 args=0:local:x aw=false chk=discarded"}},
      {"js",
       "function f() { let x; x = a(); g(x); }",
       {"a@1 aw=false chk=none", "g@1 args=0:local:x aw=false chk=discarded"}},
      {"js",
       "function f(n) { g(-1, -n, +2.5, undefined, NaN, this, `a`, `${n}`); }",
       {"g@1 args=0:literal:-1,1:unknown,2:literal:+2.5,3:literal:undefined,4:literal:NaN,"
        "5:param:this,6:literal:`a`,7:unknown aw=false chk=discarded"},
       {"n"}},
      {"py",
       "def f(args, opts, a, b, v, rest):\n    g(*args, **opts)\n    g(a, b, key=v)\n    "
       "g(key=v, *rest)\n",
       {"g@2 args=0:param:*args,1:param:**opts aw=false chk=discarded",
        "g@3 args=0:param:a,1:param:b,key:param:v aw=false chk=discarded",
        "g@4 args=key:param:v,0:param:*rest aw=false chk=discarded"},
       {"args", "opts", "a", "b", "v", "rest"}},
      {"js",
       "function f() { g(...[1, 2], ...xs); }",
       {"g@1 args=0:literal:...[1,2],1:global:...xs aw=false chk=discarded"}},
      {"py",
       "def f():\n    g('a string with spaces', 'abcdefghijklmnopqrstuvwxyz', 'ok', "
       "[1, 2,\n 3], lambda: 1, Path(d) / 'x' / 'y')\n",
       {"g@2 args=0:literal,1:literal,2:literal:'ok',3:literal:[1,2,3],4:func,5:call:Path/ "
        "aw=false chk=discarded",
        "Path@3 args=0:global:d aw=false chk=none"}},
      // Details are cut at 40 bytes; a receiver's long call detail keeps up to 200.
      {"js",
       "function f() { g(someService.withAVeryLongMethodNameThatGoesOn()); "
       "someService.withAVeryLongMethodNameThatGoesOn().run(); }",
       {"g@1 args=0:call:someService.withAVeryLongMethodNameThat\u2026 aw=false chk=discarded",
        "someService.withAVeryLongMethodNameThatGoesOn@1 aw=false chk=none recv=global:someService",
        "run@1 aw=false chk=discarded "
        "recv=call:someService.withAVeryLongMethodNameThatGoesOn",
        "someService.withAVeryLongMethodNameThatGoesOn@1 aw=false chk=none "
        "recv=global:someService"}},
      {"java",
       "class A { void f(int n) { g(new Foo(n), A.B, x.y); } }",
       {"g@1 args=0:call:new(Foo),1:field:A.B,2:field:x.y aw=n/a chk=discarded",
        "Foo@1 args=0:param:n aw=n/a chk=none"},
       {"n"}},
      {"cpp",
       "void f(int n) { g(&n, std::string::npos, *p); }",
       {"g@1 args=0:param:&n,1:global:std.string.npos,2:field:*p aw=n/a chk=discarded"},
       {"n"}},
  });
}

TEST(CallSites, CollectionAndLines) {
  runCases({
      {"py",
       "def f(x):\n    def inner():\n        z()\n    return x.strip()\n",
       {"x.strip@4 aw=false chk=none recv=param:x"},
       {"x"}},
      {"js",
       "function f(xs) {\n  xs.forEach(x => g(x));\n  const h = () => i();\n  const o = { m: "
       "function () { j(); } };\n  new Foo(1);\n}",
       {"xs.forEach@2 args=0:func aw=false chk=discarded recv=param:xs",
        "g@2 args=0:local:x aw=false chk=none"},
       {"xs"}},
      // A method's nested method definitions are not entered.
      {"js",
       "class A { f() { class B { g() { b(); } } a(); } }",
       {"a@1 aw=false chk=discarded"},
       {},
       "method_definition"},
  });
  // One decorator line: the call on the line after the def line is on line 3.
  const std::string src = "@decorator\ndef f(x):\n    return len(x)\n";
  auto tree = treesitter::Tree::Parse(G::kPython, src);
  ASSERT_TRUE(tree.has_value());
  auto root = astmirror::Build(tree->Root());
  const astmirror::Node* dec = root->NamedChild(0);
  ASSERT_EQ(dec->Type, "decorated_definition");
  auto x = Analyze("py", src, dec, "f", {"x"}, "");
  ASSERT_EQ(x.CallSites.size(), 1u);
  EXPECT_EQ(x.CallSites[0].Line, 3);
  EXPECT_EQ(x.CallSites[0].Expression, "len(x)");
}

TEST(CallSites, Receivers) {
  runCases({
      {"js",
       "class A { f(x) { this.repo.save(x); } }",
       {"this.repo.save@1 args=0:param:x aw=false chk=discarded recv=field:this.repo"},
       {"x"},
       "method_definition"},
      {"js",
       "function f(repo, x) { repo.save(x); }",
       {"repo.save@1 args=0:param:x aw=false chk=discarded recv=param:repo"},
       {"repo", "x"}},
      {"js",
       "async function f(q) { (await db.query(q)).rows.map(g); }",
       {"map@1 args=0:global:g aw=false chk=discarded "
        "recv=call:db.query member=.rows awaited",
        "db.query@1 args=0:param:q aw=true chk=none recv=global:db"},
       {"q"}},
      {"js",
       "async function f() { const r = await load(); r.save(); const s = mk().items[0]; "
       "s.go(); }",
       {"load@1 aw=true chk=none", "r.save@1 aw=false chk=discarded recv=call:load awaited",
        "mk@1 aw=false chk=none", "s.go@1 aw=false chk=discarded recv=call:mk member=.items[0]"}},
      {"js",
       "function f() { fetch(u).then(res => res.json()); }",
       {"then@1 args=0:func aw=false chk=discarded recv=call:fetch",
        "fetch@1 args=0:global:u aw=false chk=none",
        "res.json@1 aw=false chk=none recv=call:fetch awaited"}},
      {"js",
       "function f() { const p = open(); p.then(r => r.close()); a.then(g).then(r => r.x()); }",
       {"open@1 aw=false chk=none", "p.then@1 args=0:func aw=false chk=discarded recv=call:open",
        "r.close@1 aw=false chk=none recv=call:open awaited",
        "then@1 args=0:func aw=false chk=discarded recv=call:a.then",
        "a.then@1 args=0:global:g aw=false chk=none recv=global:a",
        "r.x@1 aw=false chk=none recv=local:r"}},
      {"go",
       "package p\nfunc (s *Store) f() { s.mu.Lock() }\n",
       {"s.mu.Lock@1 aw=n/a chk=discarded recv=field:s.mu"},
       {},
       "method_declaration"},
  });
}

TEST(CallSites, Guards) {
  runCases({
      // A mutating call on the guarded name unsettles the guard for the calls after it; a
      // write in the step clause of a loop takes effect at the end of the loop.
      {"js",
       "function f(obj) { if (obj.ok) { h(obj); obj.push(1); g(obj); } }",
       {"h@1 args=0:param:obj guard=obj.ok aw=false chk=discarded",
        "obj.push@1 args=0:literal:1 guard=obj.ok aw=false chk=discarded recv=param:obj",
        "g@1 args=0:param:obj aw=false chk=discarded"},
       {"obj"}},
      {"js",
       "function f(xs, n) { for (let i = 0; i < n; i++) { if (i > 0) { use(i); } } }",
       {"use@1 args=0:local:i guard=i < n && i > 0 aw=false chk=discarded"},
       {"xs", "n"}},
      {"js",
       "function f(user) { if (!user) return; save(user.id); }",
       {"save@1 args=0:field:user.id guard=user aw=false chk=discarded"},
       {"user"}},
      {"go",
       "package p\nfunc f(v int) error { if err != nil { return err }; use(v); return nil }\n",
       {"use@1 args=0:param:v aw=n/a chk=discarded"},
       {"v"}},
      {"py",
       "def f(x):\n    if x is None:\n        return\n    g(x)\n",
       {"g@4 args=0:param:x guard=x is not None aw=false chk=discarded"},
       {"x"}},
      {"js",
       "function f(a, b) { if (a && b) { g(a); } }",
       {"g@1 args=0:param:a guard=a aw=false chk=discarded"},
       {"a", "b"}},
      {"js",
       "function f(x, y) { if (x > 0 || y) return; g(x); }",
       {"g@1 args=0:param:x guard=!(x > 0) aw=false chk=discarded"},
       {"x", "y"}},
      {"js",
       "function f(n) { if (n > 0) { n = 0; use(n); } }",
       {"use@1 args=0:param:n aw=false chk=discarded"},
       {"n"}},
      {"js",
       "function f(ok) { if (ok) { for (;;) { use(ok); ok = false; } } }",
       {"use@1 args=0:param:ok aw=false chk=discarded"},
       {"ok"}},
      {"js",
       "function f(x, y, z) { if (!x) return; if (y) { if (!z) return; g(x, z); } }",
       {"g@1 args=0:param:x,1:param:z guard=x && z aw=false chk=discarded"},
       {"x", "y", "z"}},
      {"py",
       "def f(a, b):\n    if a or b:\n        pass\n    else:\n        g(a)\n    if a and b:\n"
       "        g(a, b)\n",
       {"g@5 args=0:param:a guard=not (a) aw=false chk=discarded",
        "g@7 args=0:param:a,1:param:b guard=a and b aw=false chk=discarded"},
       {"a", "b"}},
      {"js",
       "function f(x) { if (x === 1) { return; } else if (x == null) { throw e; } g(x); }",
       {"g@1 args=0:param:x guard=x !== 1 && x != null aw=false chk=discarded"},
       {"x"}},
      {"js",
       "function f(x) { if (x === 1) { return; } else { return; } g(x); }",
       {"g@1 args=0:param:x aw=false chk=discarded"},
       {"x"}},
      {"py",
       "def f(x):\n    if x == 1:\n        return\n    elif x in s:\n        raise E()\n    "
       "g(x)\n",
       {"E@5 aw=false chk=none",
        "g@6 args=0:param:x guard=x != 1 and x not in s aw=false chk=discarded"},
       {"x"}},
      {"cpp",
       "void f(int n) { assert(n > 0); g(n); }",
       {"assert@1 args=0:unknown aw=n/a chk=discarded",
        "g@1 args=0:param:n guard=n > 0 aw=n/a chk=discarded"},
       {"n"}},
      {"c",
       "void f(int n) { if (n < 0) { abort(); } g(n); }",
       {"abort@1 aw=n/a chk=discarded", "g@1 args=0:param:n guard=!(n < 0) aw=n/a chk=discarded"},
       {"n"}},
      // A call with no identifier among its arguments and no receiver root has no guard.
      {"js",
       "function f(x) { if (x) { g(1); } }",
       {"g@1 args=0:literal:1 aw=false chk=discarded"},
       {"x"}},
      // Loop conditions, ternaries and the left side of a short circuit.
      {"js",
       "function f(xs, i) { for (let i = 0; i < xs.length; i++) { use(i); } "
       "while (xs) { h(xs); } return i ? a(i) : b(i); }",
       {"use@1 args=0:local:i guard=i < xs.length aw=false chk=discarded",
        "h@1 args=0:param:xs guard=xs aw=false chk=discarded",
        "a@1 args=0:local:i guard=i aw=false chk=none",
        "b@1 args=0:local:i guard=!(i) aw=false chk=none"},
       {"xs", "i"}},
      {"py",
       "def f(x):\n    return x and g(x) or h(x)\n",
       {"g@2 args=0:param:x guard=x aw=false chk=none",
        "h@2 args=0:param:x guard=not (x and g(x)) aw=false chk=none"},
       {"x"}},
      // Writes, deletes and mutating calls between the condition and the call drop it.
      {"js",
       "function f(cache, k) { if (cache) { delete cache[k]; use(cache); } }",
       {"use@1 args=0:param:cache aw=false chk=discarded"},
       {"cache", "k"}},
      {"rust",
       "fn f(v: &mut Vec<i32>) { if v.is_empty() { g(v); v.push(1); g(v); } }",
       {"v.is_empty@1 aw=false chk=truthy recv=param:v",
        "g@1 args=0:param:v guard=v.is_empty() aw=false chk=discarded",
        "v.push@1 args=0:literal:1 guard=v.is_empty() aw=false chk=discarded recv=param:v",
        "g@1 args=0:param:v aw=false chk=discarded"},
       {"v"}},
      // Go has no mutating methods.
      {"go",
       "package p\nfunc f(v T) { if v.empty() { v.add(1); g(v) } }\n",
       {"v.empty@1 aw=n/a chk=truthy recv=param:v",
        "v.add@1 args=0:literal:1 guard=v.empty() aw=n/a chk=discarded recv=param:v",
        "g@1 args=0:param:v guard=v.empty() aw=n/a chk=discarded"},
       {"v"}},
      {"js",
       "class A { m() { if (this.ok) { save(this); this.count = 0; save(this); } } }",
       {"save@1 args=0:param:this guard=this.ok aw=false chk=discarded",
        "save@1 args=0:param:this aw=false chk=discarded"},
       {},
       "method_definition"},
      // A Kotlin lambda handed to an inline function is no scope boundary for guards.
      {"kotlin",
       "fun f(x: Int) { if (x > 0) { run { g(x) }; thread { h(x) } } }",
       {"run@1 args=0:func guard=x > 0 aw=n/a chk=discarded",
        "g@1 args=0:param:x guard=x > 0 aw=n/a chk=discarded",
        "thread@1 args=0:func guard=x > 0 aw=n/a chk=discarded",
        "h@1 args=0:param:x aw=n/a chk=discarded"},
       {"x"}},
      // Go wraps the statements of every block and case in a statement list.
      {"go",
       "package p\nfunc f(x int) {\n if x == 0 { return }\n switch { case x > 1:\n "
       "if x > 9 { panic(x) }\n g(x) }\n}\n",
       {"panic@4 args=0:param:x guard=x != 0 && x > 9 aw=n/a chk=discarded",
        "g@5 args=0:param:x guard=x != 0 && !(x > 9) aw=n/a chk=discarded"},
       {"x"}},
      {"go",
       "package p\nfunc f(xs []int) { for i := 0; i < len(xs); i++ { use(xs[i]) } }\n",
       {"len@1 args=0:param:xs aw=n/a chk=none",
        "use@1 args=0:field:xs[i] guard=i < len(xs) aw=n/a chk=discarded"},
       {"xs"}},
  });
}

TEST(CallSites, GuardTextIsBounded) {
  // Eight guard clauses of 24 bytes each: five fit in 160 bytes with their separators.
  std::string src = "function f(x) {\n";
  for (int i = 0; i < 8; ++i)
    src += "  if (x == 100000000000000000" + std::to_string(i) + ") return;\n";
  src += "  g(x);\n}";
  auto sites = sitesOf("js", src, {"x"});
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0],
            "g@10 args=0:param:x guard=x != 1000000000000000000 && x != 1000000000000000001 && "
            "x != 1000000000000000002 && x != 1000000000000000003 && x != 1000000000000000004 "
            "(+3) aw=false chk=discarded");
  // A single condition longer than the limit is shown whole.
  std::string longCond(200, 'y');
  sites = sitesOf("js", "function f(x) { if (x && " + longCond + ") { g(x, " + longCond + "); } }",
                  {"x"});
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_NE(sites[0].find("guard=x (+1)"), std::string::npos) << sites[0];
}

TEST(CallSites, AwaitedAndChecked) {
  runCases({
      {"js",
       "async function f(id) { await api.load(id); const r = await fetch(u); }",
       {"api.load@1 args=0:param:id aw=true chk=discarded recv=global:api",
        "fetch@1 args=0:global:u aw=true"},
       {"id"}},
      {"js",
       "async function f() { await Promise.all([a(), b()]); void save(x); }",
       {"Promise.all@1 args=0:literal:[a(),b()] aw=true chk=discarded recv=global:Promise",
        "a@1 aw=false chk=none", "b@1 aw=false chk=none",
        "save@1 args=0:global:x aw=false chk=discarded"}},
      {"go",
       "package p\nfunc f() { g(); go h(); defer k() }\n",
       {"g@1 aw=n/a chk=discarded", "h@1 aw=n/a chk=discarded", "k@1 aw=n/a chk=discarded"}},
      {"rust",
       "fn f() -> Result<(), E> { let v = read()?; Ok(v) }",
       {"read@1 aw=false chk=error", "Ok@1 args=0:call:read aw=false chk=none"}},
      {"py", "async def f():\n    x = await get()\n", {"get@2 aw=true"}},
      {"kotlin", "fun f() { g() }", {"g@1 aw=n/a chk=discarded"}},
  });
}

// Many guard clauses each followed by a call, deeply nested conditions and a long chain of
// locals: every site is produced and the process neither recurses without bound nor stores the
// clauses once per call.
TEST(CallSites, LargeBodies) {
  std::string wide = "function f(x) {\n";
  for (int i = 0; i < 800; ++i) wide += "  if (x === " + std::to_string(i) + ") return;\n  g(x);\n";
  wide += "}";
  auto sites = sitesOf("js", wide, {"x"});
  ASSERT_EQ(sites.size(), 800u);
  EXPECT_NE(sites.back().find(" (+"), std::string::npos);

  std::string deep = "function f(x) {\n";
  for (int i = 0; i < 1500; ++i) deep += "if (x > " + std::to_string(i) + ") {";
  deep += "g(x);";
  for (int i = 0; i < 1500; ++i) deep += "}";
  deep += "\n  let a0 = h();\n";
  for (int i = 1; i < 1500; ++i)
    deep += "  const a" + std::to_string(i) + " = a" + std::to_string(i - 1) + ";\n";
  deep += "  k(a1499);\n}";
  sites = sitesOf("js", deep, {"x"});
  ASSERT_EQ(sites.size(), 3u);
  EXPECT_EQ(sites[0].substr(0, 24), "g@2 args=0:param:x guard");
  EXPECT_EQ(sites[2], "k@1503 args=0:local:a1499 aw=false chk=discarded");
}

// The call sites of the fixture files against their golden document. Set
// TESSIVANE_UPDATE_GOLDEN=1 to rewrite the golden after reading the differences.
TEST(CallSitesGolden, Fixtures) {
  const std::string dir = base::testing::TestDataDir();
  auto dump = DumpTree(dir + "/callsites");
  ASSERT_TRUE(dump.has_value()) << dump.error().message();
  auto all = base::OrderedJson::parse(*dump);
  base::OrderedJson out = base::OrderedJson::array();
  for (auto& e : all) {
    base::OrderedJson entry = base::OrderedJson::object();
    entry["file"] = e["file"];
    entry["name"] = e["name"];
    entry["callSites"] =
        e["extraction"].contains("callSites") ? e["extraction"]["callSites"] : base::OrderedJson();
    out.push_back(std::move(entry));
  }
  auto got = base::Marshal(out, {.indent = true, .trailing_newline = true});
  ASSERT_TRUE(got.has_value());
  const std::string goldenPath = dir + "/callsites.golden.json";
  if (std::getenv("TESSIVANE_UPDATE_GOLDEN") != nullptr)
    std::ofstream(goldenPath, std::ios::binary) << *got;
  std::ifstream in(goldenPath, std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(*got, want.str());
}

}  // namespace
}  // namespace tessivane::extract
