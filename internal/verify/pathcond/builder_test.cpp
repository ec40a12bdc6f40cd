#include <gtest/gtest.h>

#include "internal/treesitter/treesitter.h"
#include "internal/verify/pathcond/pathcond.h"

namespace tessivane::pathcond {
namespace {

using astmirror::Node;

struct Parsed {
  std::string src;
  std::unique_ptr<Node> root;
  const Node* fn() const {
    const Node* hit = nullptr;
    root->Walk([&](const Node& n) {
      if (hit != nullptr) return false;
      if (n.Type == "function_declaration" || n.Type == "arrow_function") hit = &n;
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

std::string siteText(const Site& s) {
  std::string out = s.Kind == SiteThrow
                        ? "throw " + s.ThrowCtr
                        : "ret " + (s.Ret.HasConst ? s.Ret.Const.Display() : s.Ret.Kind);
  out += " [" + s.Cond.String() + "]";
  if (s.Weakened) out += " weak";
  return out;
}

// The sites of the first function in `src`, one line each, or "abstain: " and the reason.
std::vector<std::string> sites(const std::string& src, bool ts = false) {
  Parsed p = parse(src, ts);
  Map m = Analyze(ts ? "ts" : "js", p.src, p.fn());
  if (!m.Complete) return {"abstain: " + m.Abstain};
  std::vector<std::string> out;
  for (const Site& s : m.Sites) out.push_back(siteText(s));
  return out;
}

using Lines = std::vector<std::string>;

TEST(Builder, Sites) {
  struct Case {
    std::string src;
    Lines want;
  };
  const Case cases[] = {
      {"const f = (x) => x.a;", {"ret other [true]"}},
      {"const f = (x) => eval(x);", {"abstain: eval: the body is not the program"}},
      {"function f(x) { if (x === 1) return 'a'; return 'b'; }",
       {"ret 'a' [x===1]", "ret 'b' [!x===1]"}},
      {"function f(x) { if (x) { g(); } return 1; }", {"ret 1 [true] weak"}},
      {"function f(x) { if (x == null) return 1; }",
       {"ret 1 [nullish(x)]", "ret undefined [!nullish(x)]"}},
      {"function f(x) { const y = g(); if (x === 1) return 1; return 2; }",
       {"ret 1 [opaque(x === 1#1)]", "ret 2 [!opaque(x === 1#1)]"}},
      {"function f(x) { if (x === 1) return 1; for (;;) {} }",
       {"ret 1 [x===1]", "ret undefined [!x===1] weak"}},
      {"function f(x) { if (x === 1) return 1; while (g()) {} }",
       {"ret 1 [opaque(x === 1#1)]", "ret undefined [!opaque(x === 1#1)] weak"}},
      {"function f(x) { if (x === 1) return 1; const h = () => { x = 2; }; return 2; }",
       {"ret 1 [opaque(x === 1#1)]", "ret 2 [!opaque(x === 1#1)]"}},
      {"function f(x) { if (x === 1) return 1; let x2; { let x; } return 2; }",
       {"ret 1 [opaque(x === 1#1)]", "ret 2 [!opaque(x === 1#1)]"}},
      {"function f(o) { if (o.a) return 1; if (o.a === 1) return 2; return 3; }",
       {"ret 1 [opaque(o.a#1)]", "ret 2 [opaque(o.a === 1#2) & !opaque(o.a#1)]",
        "ret 3 [!opaque(o.a === 1#2) & !opaque(o.a#1)]"}},
      {"function f(o) { if (o.a.b && typeof o.c === 'string') return 1; return 2; }",
       {"ret 1 [truthy(o.a.b) & typeof o.c==='string']", "ret 2 [opaque(!and@20#1)]"}},
      {"function f(x, y) { if (x || !y) return 1; return 2; }",
       {"ret 1 [opaque(or@23#1)]", "ret 2 [!truthy(x) & truthy(y)]"}},
      {"function f(o) { if (o.a.b.c.d) return 1; }",
       {"ret 1 [opaque(o.a.b.c.d#1)]", "ret undefined [!opaque(o.a.b.c.d#1)]"}},
      {"function f(x) { if (isReady(x)) throw new TypeError('x'); return 1; }",
       {"throw TypeError [opaque(isReady(x)#1)]", "ret 1 [!opaque(isReady(x)#1)]"}},
      {"function f(x) { switch (x) { case 1: return 'a'; case 2: return 'b'; } return 'c'; }",
       {"ret 'a' [x===1]", "ret 'b' [x===2]", "ret 'c' [!x===1 & !x===2]"}},
      {"function f(x) { switch (x) { case 1: case 2: return 'a'; default: return 'b'; } }",
       {"ret 'a' [opaque(cases@37#1)]", "ret 'b' [!x===1 & !x===2]"}},
      {"function f(x) { switch (x) { case 1: return 'a'; case 1.0: return 'b'; } }",
       {"ret 'a' [x===1]", "ret 'b' [x===1.0] weak", "ret undefined [!x===1]"}},
      {"function f(x) { switch (x) { case 1: break; default: return 2; } return 3; }",
       {"ret 2 [!x===1]", "ret 3 [true] weak"}},
      {"function f(x) { switch (x) { case 1: g(); case 2: return 1; } }",
       {"abstain: switch clause falls through into the next"}},
      {"function f(x) { switch (x) { case 1: return 1; case 2: } }",
       {"abstain: switch clause falls out of the statement"}},
      {"function f(x) { switch (x) { default: case 2: return 1; } }",
       {"abstain: switch default falls through into the next clause"}},
      {"function f(x) { for (const v of x) { if (v) return v; } return 0; }",
       {"ret other [opaque(loop@16#1) & opaque(v#2)] weak", "ret 0 [true] weak"}},
      {"function f(x) { try { return 1; } catch { return 2; } }",
       {"abstain: try/catch/finally: an exception edge reaches every statement"}},
      {"function f(x) { a: for (;;) { break a; } }",
       {"abstain: labelled statement: a labelled break leaves a block non-locally"}},
      {"function f(x) { return arguments[0]; }",
       {"abstain: arguments: parameters are aliased by an object the walk does not model"}},
      {"function f(x) { if (x) break; }", {"abstain: break outside a loop or switch"}},
      {"function f(x) { delete x.a; if (x.b) return 1; }",
       {"ret 1 [opaque(x.b#1)]", "ret undefined [!opaque(x.b#1)]"}},
      {"function f(x) { if (x) { return 1; } else { return 2; } }",
       {"ret 1 [truthy(x)]", "ret 2 [!truthy(x)]"}},
      {"function f(x) { if (x) { g(); } else { return 2; } return 3; }",
       {"ret 2 [!truthy(x)]", "ret 3 [truthy(x)]"}},
      {"function f(x) { if (x !== undefined) return 1; return 2; }",
       {"ret 1 [!x===undefined]", "ret 2 [x===undefined]"}},
      {"function f(x) { if (x != undefined) return 1; return 2; }",
       {"ret 1 [!nullish(x)]", "ret 2 [nullish(x)]"}},
      {"function f(x) { if (x == 1) return 1; return 2; }",
       {"ret 1 [opaque(x == 1#1)]", "ret 2 [!opaque(x == 1#1)]"}},
      {"function f(a = 1, {b}, ...c) { if (a) return 1; return 2; }",
       {"ret 1 [opaque(a#1)]", "ret 2 [!opaque(a#1)]"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sites(c.src), c.want) << c.src;
}

TEST(Builder, CapsInsideConditions) {
  // Thirteen equalities joined by && keep twelve atoms: the site is no longer reached exactly
  // when its condition holds.
  std::string params, test;
  for (char c = 'a'; c <= 'm'; ++c) {
    params += std::string(params.empty() ? "" : ", ") + c;
    test += std::string(test.empty() ? "" : " && ") + c + " === 1";
  }
  Lines got = sites("function f(" + params + ") { if (" + test + ") return 1; return 2; }");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].ends_with("] weak")) << got[0];
  EXPECT_EQ(got[0].find("m===1"), std::string::npos);
  // One opaque atom per &&, the outermost made last.
  EXPECT_EQ(got[1], "ret 2 [opaque(!and@" + std::to_string(19 + params.size()) + "#12)]");
  // The same twelve hold exactly.
  params.resize(params.size() - 3);
  test.resize(test.size() - 12);
  got = sites("function f(" + params + ") { if (" + test + ") return 1; return 2; }");
  EXPECT_FALSE(got[0].ends_with("weak")) << got[0];

  // Sixteen unwrapping steps in the condition and sixteen more for its term.
  auto wrapped = [](int n) {
    std::string x = "x";
    for (int i = 0; i < n; ++i) x += " as any";
    return "function f(x) { if (" + x + ") return 1; }";
  };
  EXPECT_EQ(sites(wrapped(31), true)[0], "ret 1 [truthy(x)]");
  EXPECT_EQ(sites(wrapped(32), true)[0].find("ret 1 [opaque("), 0u);
}

TEST(Builder, ThisAndArrowParams) {
  EXPECT_EQ(sites("const f = x => { if (this.ready) return 1; return 2; };"),
            (Lines{"ret 1 [opaque(this.ready#1)]", "ret 2 [!opaque(this.ready#1)]"}));
  EXPECT_EQ(sites("const f = (x) => { if (this.ready) return 1; return 2; };"),
            (Lines{"ret 1 [truthy(this.ready)]", "ret 2 [!truthy(this.ready)]"}));
  EXPECT_EQ(
      sites("function f(x: number | null) { if ((x as any) === 1) return 1; return 2; }", true),
      (Lines{"ret 1 [x===1]", "ret 2 [!x===1]"}));
}

TEST(Builder, MapFields) {
  Parsed p = parse("async function f(o, n) { if (o.a === 1) return 1; n = 2; return 2; }");
  Map m = Analyze("js", p.src, p.fn());
  ASSERT_TRUE(m.Complete);
  EXPECT_TRUE(m.Async);
  EXPECT_EQ(m.Params, (std::vector<std::string>{"o", "n"}));
  EXPECT_EQ(m.Bindable, (std::map<std::string, bool>{{"o", true}, {"n", false}, {"this", true}}));
  EXPECT_EQ(m.Observed, (std::map<std::string, bool>{{"o.a", true}}));
  ASSERT_EQ(m.Sites.size(), 2u);
  EXPECT_EQ(m.Sites[0].Off, p.src.find("return 1"));
  EXPECT_EQ(Analyze("py", p.src, p.fn()).Abstain, "language not modeled: py");
}

TEST(Builder, Bounds) {
  // Forty nested blocks are walked; forty-one abstain.
  auto nested = [](int n) {
    return "function f(x) { " + std::string(n, '{') + " return 1; " + std::string(n, '}') + " }";
  };
  EXPECT_EQ(sites(nested(40)), (Lines{"ret 1 [true]"}));
  EXPECT_EQ(sites(nested(41)), (Lines{"abstain: statement nesting exceeds the bound"}));
  // An else-if chain counts one level per link.
  auto chain = [](int n) {
    std::string s = "function f(x) { ";
    for (int i = 0; i < n; ++i) s += "if (x === " + std::to_string(i) + ") { return 1; } else ";
    return s + "{ return 2; } }";
  };
  EXPECT_EQ(sites(chain(40)).size(), 41u);
  EXPECT_EQ(sites(chain(41)), (Lines{"abstain: statement nesting exceeds the bound"}));
  // Sites: 256 are kept, 257 abstain.
  auto many = [](int returns, bool fallOff) {
    std::string s = "function f(x) { ";
    for (int i = 0; i < returns; ++i) s += "if (x === " + std::to_string(i) + ") return 1; ";
    return s + (fallOff ? "}" : "return 2; }");
  };
  EXPECT_EQ(sites(many(255, false)).size(), 256u);
  EXPECT_EQ(sites(many(255, true)).size(), 256u);
  EXPECT_EQ(sites(many(256, true)), (Lines{"abstain: outcome sites exceed the bound"}));
  // Opaque texts keep 80 bytes, blanks collapsed.
  Lines got = sites("function f(x) { if (ready(  x,\n " + std::string(100, 'a') + ")) return 1; }");
  ASSERT_EQ(got.size(), 2u);
  std::string want = "ready( x, " + std::string(68, 'a');
  EXPECT_EQ(got[0], "ret 1 [opaque(" + want + "#1)]");
}

Node* add(Node* parent, std::string type, std::string field = "", bool named = true,
          uint32_t start = 0, uint32_t end = 0) {
  auto n = std::make_unique<Node>();
  n->Type = std::move(type);
  n->Field = std::move(field);
  n->Named = named;
  n->Start = start;
  n->End = end;
  n->Parent = parent;
  parent->Children.push_back(std::move(n));
  return parent->Children.back().get();
}

// function f(x) { if (!!!...x) return 1; } and friends, built by hand 100,000 levels deep.
TEST(Builder, DeepMirrors) {
  constexpr int kDepth = 100000;
  const std::string src = "x";
  auto fn = [&](Node& root) {
    root.Type = "function_declaration";
    Node* params = add(&root, "formal_parameters", "parameters");
    add(params, "identifier", "", true, 0, 1);
    return add(&root, "statement_block", "body");
  };
  {
    Node root;
    Node* body = fn(root);
    Node* ifs = add(body, "if_statement");
    Node* cond = add(ifs, "parenthesized_expression", "condition");
    for (int i = 0; i < kDepth; ++i) {
      cond = add(cond, "unary_expression", "", true);
      add(cond, "!", "operator", false);
      cond = add(cond, "parenthesized_expression", "argument");
    }
    add(cond, "identifier", "", true, 0, 1);
    add(add(ifs, "return_statement", "consequence"), "number", "", true, 0, 1);
    Map m = Analyze("js", src, &root);
    ASSERT_TRUE(m.Complete);
    ASSERT_EQ(m.Sites.size(), 2u);
    EXPECT_EQ(m.Sites[0].Cond.String(), "truthy(x)");  // an even number of negations
    EXPECT_TRUE(retshape::Analyze("js", src, &root).Complete);
  }
  {
    Node root;
    Node* body = fn(root);
    Node* ifs = add(body, "if_statement");
    Node* cond = add(ifs, "parenthesized_expression", "condition");
    for (int i = 0; i < kDepth; ++i) {
      cond = add(cond, "binary_expression");
      add(cond, "identifier", "left", true, 0, 1);
      add(cond, "&&", "operator", false);
      cond = add(cond, "parenthesized_expression", "right");
    }
    add(cond, "identifier", "", true, 0, 1);
    add(add(ifs, "return_statement", "consequence"), "number", "", true, 0, 1);
    Map m = Analyze("js", src, &root);
    ASSERT_TRUE(m.Complete);
    ASSERT_EQ(m.Sites.size(), 2u);
    EXPECT_EQ(m.Sites[0].Cond.String(), "truthy(x)");
    EXPECT_EQ(m.Sites[1].Cond.Lits.size(), 1u);
    EXPECT_EQ(m.Sites[1].Cond.Lits[0].Kind, AtomOpaque);
  }
  {
    Node root;
    Node* block = fn(root);
    for (int i = 0; i < kDepth; ++i) block = add(block, "statement_block");
    EXPECT_EQ(Analyze("js", src, &root).Abstain, "statement nesting exceeds the bound");
  }
  {
    // return { x: { x: { ... } } };
    Node root;
    Node* body = fn(root);
    Node* obj = add(add(body, "return_statement"), "object");
    for (int i = 0; i < kDepth; ++i) {
      Node* pair = add(obj, "pair");
      add(pair, "property_identifier", "key", true, 0, 1);
      obj = add(pair, "object", "value");
    }
    Map m = Analyze("js", src, &root);
    ASSERT_TRUE(m.Complete);
    ASSERT_EQ(m.Sites.size(), 1u);
    EXPECT_EQ(m.Sites[0].Ret.Kind, "object");
  }
  {
    // if (x) if (x) if (x) ... return 1;  without blocks
    Node root;
    Node* stmt = fn(root);
    for (int i = 0; i < kDepth; ++i) {
      stmt = add(stmt, "if_statement", i == 0 ? "" : "consequence");
      add(add(stmt, "parenthesized_expression", "condition"), "identifier", "", true, 0, 1);
    }
    add(stmt, "return_statement", "consequence");
    EXPECT_EQ(Analyze("js", src, &root).Abstain, "statement nesting exceeds the bound");
  }
}

}  // namespace
}  // namespace tessivane::pathcond
