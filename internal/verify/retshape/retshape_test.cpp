#include "internal/verify/retshape/retshape.h"

#include <gtest/gtest.h>

#include "internal/treesitter/treesitter.h"

namespace tessivane::retshape {
namespace {

using astmirror::Node;

struct Parsed {
  std::string src;
  std::unique_ptr<Node> root;
  // The first node of one of the function kinds (or of `kind`), in pre-order.
  const Node* find(std::string_view kind = "") const {
    const Node* hit = nullptr;
    root->Walk([&](const Node& n) {
      if (hit != nullptr) return false;
      bool fn = n.Type == "function_declaration" || n.Type == "arrow_function" ||
                n.Type == "method_definition" || n.Type == "function_expression" ||
                n.Type == "generator_function_declaration";
      if (kind.empty() ? fn : n.Type == kind) hit = &n;
      return hit == nullptr;
    });
    return hit;
  }
};

Parsed parse(std::string src, bool ts = false) {
  auto tree = treesitter::Tree::Parse(
      ts ? treesitter::Grammar::kTypeScript : treesitter::Grammar::kJavaScript, src);
  EXPECT_TRUE(tree.has_value());
  return {src, astmirror::Build(tree->Root())};
}

Facts analyze(const std::string& src, bool ts = false, std::string_view kind = "") {
  Parsed p = parse(src, ts);
  return Analyze(ts ? "ts" : "js", p.src, p.find(kind));
}

TEST(Gate, Abstentions) {
  struct Case {
    std::string lang, src, kind, want;
  };
  const Case cases[] = {
      {"py", "function f() { return 1; }", "", "language not modeled: py"},
      {"jsx", "function f() { return 1; }", "", "language not modeled: jsx"},
      {"js", "class A { m() { return 1; } }", "class_declaration",
       "not a function node: class_declaration"},
      {"ts", "function f(a: number): number;\nfunction f(a) { return a; }", "function_signature",
       "not a function node: function_signature"},
      {"ts", "abstract class A { abstract m(): number; }", "abstract_method_signature",
       "not a function node: abstract_method_signature"},
      {"js", "function* g() { yield 1; }", "",
       "generator: the return value is an iterator, not the yielded values"},
      {"js", "class A { *g() { yield 1; } }", "", "generator: the return value is an iterator"},
      {"js", "class A { constructor(x) { this.x = x; } }", "",
       "constructor: parameter properties and the implicit instance return are outside the body"},
      {"ts", "class A {\n  @memo\n  m() { return 1; }\n}", "method_definition",
       "decorated: a decorator sibling can replace the function"},
      {"ts", "class A {\n  @route(\n    'a',\n  )\n  // note\n\n  m() { return 1; }\n}",
       "method_definition", "decorated: a decorator sibling can replace the function"},
      {"ts", "class A {\n  @memo\n  x = 1;\n  m() { return 1; }\n}", "method_definition", ""},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.src, c.lang == "ts");
    const Node* n = p.find(c.kind);
    ASSERT_NE(n, nullptr) << c.src;
    Facts f = Analyze(c.lang, p.src, n);
    EXPECT_EQ(f.Abstain, c.want) << c.src;
    EXPECT_EQ(f.Complete, c.want.empty()) << c.src;
  }
  EXPECT_EQ(Analyze("js", "", nullptr).Abstain, "no node");

  // A decorator more than 40 lines above does not count.
  std::string far = "class A {\n  @memo\n" + std::string(41, '\n') + "  m() { return 1; }\n}";
  Parsed p = parse(far, true);
  EXPECT_TRUE(Analyze("ts", p.src, p.find("method_definition")).Complete);
}

TEST(Gate, DecoratorChildOfFunctionNode) {
  // A hand-built method with its decorator as a child.
  std::string src = "@d m() {}";
  Node fn;
  fn.Type = "method_definition";
  auto dec = std::make_unique<Node>();
  dec->Type = "decorator";
  fn.Children.push_back(std::move(dec));
  auto body = std::make_unique<Node>();
  body->Type = "statement_block";
  body->Field = "body";
  fn.Children.push_back(std::move(body));
  EXPECT_EQ(Gate("js", src, &fn).Reason, "decorated: a decorator can replace the function");
}

TEST(Analyze, ExitsAndConstants) {
  Facts f = analyze("const g = x => x;", false, "variable_declarator");
  ASSERT_TRUE(f.Complete);
  ASSERT_EQ(f.Returns.size(), 1u);
  EXPECT_EQ(f.Returns[0].Kind, "other");
  EXPECT_FALSE(f.ImplicitVoid);
  EXPECT_TRUE(f.Params.empty());

  f = analyze("function f(a) { a.go; }");
  EXPECT_EQ(f.ReturnCount, 0);
  EXPECT_TRUE(f.ImplicitVoid);
  EXPECT_TRUE(f.HasConstant);
  EXPECT_EQ(f.Constant, (Value{"undefined", "undefined"}));
  EXPECT_TRUE(f.HasNullishReturn);
  EXPECT_FALSE(f.AllNonNull);
  EXPECT_FALSE(f.NeverReturns);

  f = analyze("function f() { throw new Error('x'); }");
  EXPECT_TRUE(f.NeverReturns);
  EXPECT_FALSE(f.HasConstant);
  EXPECT_FALSE(f.AllNonNull);
  EXPECT_EQ(f.Effects.value, "io");
  EXPECT_TRUE(f.Throws);

  f = analyze("function f(x) { if (x) { return 1; } else { return 1; } }");
  EXPECT_FALSE(f.ImplicitVoid);
  EXPECT_TRUE(f.HasConstant);
  EXPECT_EQ(f.Constant, (Value{"number", "1"}));
  EXPECT_TRUE(f.AllNonNull);

  f = analyze("function f(x) { if (x) { return 1; } }");
  EXPECT_TRUE(f.ImplicitVoid);
  EXPECT_FALSE(f.HasConstant);
  EXPECT_TRUE(f.HasNullishReturn);
  EXPECT_FALSE(f.AllNonNull);

  f = analyze("async function f() { return 'ok'; }");
  EXPECT_TRUE(f.Async);
  EXPECT_EQ(f.Constant, (Value{"string", "ok"}));

  // Returns of nested functions and classes are not the function's own.
  f = analyze(
      "function f() { const g = () => { return 2; }; class C { m() { return 3; } } return 1; }");
  ASSERT_EQ(f.ReturnCount, 1);
  EXPECT_EQ(f.Returns[0].Const.Text, "1");
}

TEST(Classify, Table) {
  struct Case {
    std::string expr;
    ExprKind kind;
    Value want;  // checked when kind is "const"
    bool ts = false;
  };
  const Case cases[] = {
      {"", "const", {"undefined", "undefined"}},
      {"undefined", "const", {"undefined", "undefined"}},
      {"void 0", "other", {}},
      {"null", "const", {"null", "null"}},
      {"true", "const", {"bool", "true"}},
      {"-1", "const", {"number", "-1"}},
      {"+1.5", "const", {"number", "+1.5"}},
      {"!x", "other", {}},
      {"-x", "other", {}},
      {"((2) as number)", "const", {"number", "2"}, true},
      {"`a${x}`", "template", {}},
      {"`plain`", "const", {"string", "plain"}},
      {"'a\\nb'", "const", {"string", "a\\nb"}},
      {"[]", "const", {"emptyArray", "[]"}},
      {"[ \n ]", "const", {"emptyArray", "[]"}},
      {"[/* c */]", "array", {}},
      {"[1]", "array", {}},
      {"{}", "const", {"emptyObject", "{}"}},
      {"new Map()", "new", {}},
      {"g()", "other", {}},
  };
  for (const Case& c : cases) {
    Facts f = analyze("function f(x) { return " + c.expr + "; }", c.ts);
    ASSERT_EQ(f.Returns.size(), 1u) << c.expr;
    EXPECT_EQ(f.Returns[0].Kind, c.kind) << c.expr;
    EXPECT_EQ(f.Returns[0].HasConst, c.kind == "const") << c.expr;
    if (c.kind == "const") {
      EXPECT_EQ(f.Returns[0].Const, c.want) << c.expr;
    }
  }
  // Seventeen wrappers are one too many.
  std::string deep = "1";
  for (int i = 0; i < 17; ++i) deep = "(" + deep + ")";
  EXPECT_EQ(analyze("function f() { return " + deep + "; }").Returns[0].Kind, "other");
  EXPECT_EQ(classify("", nullptr).Kind, "other");
}

TEST(Classify, ObjectShapes) {
  Facts f = analyze("function f(b) { return { a: 1, 'q': b, b }; }");
  ASSERT_TRUE(f.ObjectShape.has_value());
  const auto& fields = f.ObjectShape->Fields;
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].Key, "a");
  EXPECT_TRUE(fields[0].HasConst);
  EXPECT_EQ(fields[0].Const, (Value{"number", "1"}));
  EXPECT_EQ(fields[1].Key, "q");
  EXPECT_FALSE(fields[1].HasConst);
  EXPECT_EQ(fields[2].Key, "b");
  EXPECT_FALSE(fields[2].HasConst);

  for (std::string lit :
       {"{ ...o, a: 1 }", "{ a: 1, a: 2 }", "{ [k]: 1 }", "{ m() { return 1; } }"}) {
    f = analyze("function f(o, k) { return " + lit + "; }");
    ASSERT_EQ(f.Returns.size(), 1u) << lit;
    EXPECT_EQ(f.Returns[0].Kind, "object") << lit;
    EXPECT_TRUE(f.Returns[0].Fields.empty()) << lit;
    EXPECT_FALSE(f.ObjectShape.has_value()) << lit;
  }
}

TEST(Analyze, Params) {
  EXPECT_EQ(analyze("function f(a, b = 1, ...rest) {}").Params,
            (std::vector<std::string>{"a", "rest"}));
  EXPECT_EQ(analyze("function f(a, b = 1, ...rest) {}", true).Params,
            (std::vector<std::string>{"a", "b", "rest"}));
}

TEST(Analyze, Effects) {
  struct Case {
    std::string body;
    std::string effects;
    std::set<std::string> writes;
    bool throws = false;
  };
  const Case cases[] = {
      {"p.x = 1;", "writes_params", {"p"}},  {"let y; y = 1;", "pure", {"y"}},
      {"let y = 0; y += 2;", "pure", {"y"}}, {"let i = 0; i++;", "pure", {}},
      {"p.x = 1; g();", "io", {"p"}},        {"const h = () => g(); return h;", "io", {}},
      {"if (p) throw 1;", "pure", {}, true},
  };
  for (const Case& c : cases) {
    Facts f = analyze("function f(p) { " + c.body + " }");
    EXPECT_EQ(f.Effects.value, c.effects) << c.body;
    EXPECT_EQ(f.WritesTo, c.writes) << c.body;
    EXPECT_EQ(f.Throws, c.throws) << c.body;
  }
}

TEST(Analyze, HiddenWrites) {
  struct Case {
    std::string body;
    std::set<std::string> mayModify;
    bool memberUpdates, outerWrites;
  };
  const Case cases[] = {
      {"p.n++;", {"p"}, true, false},
      {"delete p.k;", {"p"}, true, false},
      {"p.push(1);", {"p"}, false, false},
      {"p.a.b = 1;", {"p"}, false, false},
      {"const q = p; q.x = 1;", {"p", "q"}, false, false},
      {"count = 1;", {}, false, true},
      {"count++;", {}, false, true},
      {"let n = 0; n++; n = 2;", {}, false, false},
      {"p = 1;", {}, false, false},
  };
  for (const Case& c : cases) {
    Facts f = analyze("function f(p) { " + c.body + " }");
    EXPECT_EQ(f.MayModify, c.mayModify) << c.body;
    EXPECT_EQ(f.MemberUpdates, c.memberUpdates) << c.body;
    EXPECT_EQ(f.OuterWrites, c.outerWrites) << c.body;
  }
}

TEST(SingleReturn, Forms) {
  struct Case {
    std::string fn;
    std::string param, length, binary;
    IndexRef index;
    MethodCall method;
    PromiseWrapper promise;
    bool ts = false;
  };
  const Case cases[] = {
      {"const f = (x) => ((x as any));", "x", "", "", {}, {}, {}, true},
      {"function f(p, q) { if (q) return p; if (p) return q; return p; }", "", "", "", {}, {}, {}},
      {"function f(p) { return; }", "", "", "", {}, {}, {}},
      {"function f(p) { p; }", "", "", "", {}, {}, {}},
      {"function f(p) { xs.map(v => { return 1; }); return p; }", "p", "", "", {}, {}, {}},
      {"function f(p) { return () => p; }", "", "", "", {}, {}, {}},
      {"function f(xs) { return xs.length; }", "", "xs", "", {}, {}, {}},
      {"function f(xs) { return (xs.length); }", "", "", "", {}, {}, {}},
      {"function f(xs) { return (xs)!.length; }", "", "xs", "", {}, {}, {}, true},
      {"function f(xs) { return xs.a.length; }", "", "", "", {}, {}, {}},
      {"function f(xs) { return xs.at(0); }", "", "", "", {"xs", 0}, {"xs", "at", {"0"}}, {}},
      {"function f(xs) { return xs[2]; }", "", "", "", {"xs", 2}, {}, {}},
      {"function f(xs) { return xs[007]; }", "", "", "", {"xs", 7}, {}, {}},
      {"function f(xs) { return xs[-1]; }", "", "", "", {}, {}, {}},
      {"function f(xs) { return xs[1.0]; }", "", "", "", {}, {}, {}},
      {"function f(xs) { return xs[1e0]; }", "", "", "", {}, {}, {}},
      {"function f(xs) { return xs[0x1]; }", "", "", "", {}, {}, {}},
      {"function f(xs, i) { return xs[i]; }", "", "", "", {}, {}, {}},
      {"function f(xs) { return xs.at(); }", "", "", "", {}, {"xs", "at", {}}, {}},
      {"function f(xs, c) { if (c) return xs[0]; return xs[1]; }", "", "", "", {}, {}, {}},
      {"function f(a, b) { return a + b; }", "", "", "a + b", {}, {}, {}},
      {"function f(a) { return a.n * 2; }", "", "", "a.n * 2", {}, {}, {}},
      {"function f(a) { return a.b.c - 1; }", "", "", "a.b.c - 1", {}, {}, {}},
      {"function f(a) { return a ** 2; }", "", "", "a ** 2", {}, {}, {}},
      {"function f(a, b) { return a < b; }", "", "", "", {}, {}, {}},
      {"function f(a) { return a + 'x'; }", "", "", "", {}, {}, {}},
      {"function f(a) { return a + g(); }", "", "", "", {}, {}, {}},
      {"function f(a) { return a.b.c.d + 1; }", "", "", "", {}, {}, {}},
      {"function f(a, b, c) { return a + b + c; }", "", "", "", {}, {}, {}},
      {"function f() { return 1 + 2; }", "", "", "1 + 2", {}, {}, {}},
      {"function f(s, n, o) { return s.padStart(2, '0', n, o.w); }",
       "",
       "",
       "",
       {},
       {"s", "padStart", {"2", "'0'", "n", "o.w"}},
       {}},
      {"function f(s) { return s.f(...a); }", "", "", "", {}, {}, {}},
      {"function f(s) { return s.f(`a`); }", "", "", "", {}, {}, {}},
      {"function f(s) { return s.f(() => 1); }", "", "", "", {}, {}, {}},
      {"function f(s) { return s.a.trim(); }", "", "", "", {}, {}, {}},
      {"function f(s) { return s.trim(); }", "", "", "", {}, {"s", "trim", {}}, {}},
      {"function f(x) { return Promise.resolve(x); }", "", "", "", {}, {}, {"x", 1}},
      {"function f() { return new Promise(r => r(42)); }", "", "", "", {}, {}, {"42", 2}},
      {"function f() { return new Promise(r => other(42)); }", "", "", "", {}, {}, {"42", 2}},
      {"function f() { return new Promise(r => { r(42); }); }", "", "", "", {}, {}, {}},
  };
  for (const Case& c : cases) {
    Facts f = analyze(c.fn, c.ts, c.fn.starts_with("const") ? "variable_declarator" : "");
    ASSERT_TRUE(f.Complete) << c.fn << f.Abstain;
    EXPECT_EQ(f.ReturnsParam, c.param) << c.fn;
    EXPECT_EQ(f.ReturnsLengthOf, c.length) << c.fn;
    EXPECT_EQ(f.ReturnsBinaryExpr, c.binary) << c.fn;
    EXPECT_EQ(f.ReturnsIndexOf, c.index) << c.fn;
    EXPECT_EQ(f.ReturnsMethodCall, c.method) << c.fn;
    EXPECT_EQ(f.ReturnsPromiseWrapper, c.promise) << c.fn;
  }
}

// Hand-built trees far deeper than any parser would produce.
TEST(Analyze, DeepMirrors) {
  constexpr int kDepth = 100000;
  std::string src(16, 'a');
  auto node = [](std::string type, std::string field = "", bool named = true) {
    auto n = std::make_unique<Node>();
    n->Type = std::move(type);
    n->Field = std::move(field);
    n->Named = named;
    return n;
  };
  // function f() { { { ... { } ... } } }
  {
    auto fn = node("function_declaration");
    Node* block = fn->Children.emplace_back(node("statement_block", "body")).get();
    for (int i = 0; i < kDepth; ++i)
      block = block->Children.emplace_back(node("statement_block")).get();
    Facts f = Analyze("js", src, fn.get());
    EXPECT_TRUE(f.Complete);
    EXPECT_TRUE(f.ImplicitVoid);
  }
  // function f() { return { a: { a: { ... } } }; }
  {
    auto fn = node("function_declaration");
    Node* body = fn->Children.emplace_back(node("statement_block", "body")).get();
    Node* ret = body->Children.emplace_back(node("return_statement")).get();
    Node* obj = ret->Children.emplace_back(node("object")).get();
    for (int i = 0; i < kDepth; ++i) {
      Node* pair = obj->Children.emplace_back(node("pair")).get();
      pair->Children.emplace_back(node("property_identifier", "key"))->End = 1;
      obj = pair->Children.emplace_back(node("object", "value")).get();
    }
    Facts f = Analyze("js", src, fn.get());
    ASSERT_EQ(f.Returns.size(), 1u);
    EXPECT_EQ(f.Returns[0].Kind, "object");
    ASSERT_EQ(f.Returns[0].Fields.size(), 1u);
    EXPECT_FALSE(f.Returns[0].Fields[0].HasConst);
  }
}

}  // namespace
}  // namespace tessivane::retshape
