#include "internal/verify/calleesem/calleesem.h"

#include <gtest/gtest.h>

#include "internal/treesitter/treesitter.h"
#include "internal/verify/extract/extract.h"

namespace tessivane::calleesem {
namespace {

using astmirror::Node;

struct Parsed {
  std::string src;
  std::unique_ptr<Node> root;
  const Node* fn() const {
    const Node* hit = nullptr;
    root->Walk([&](const Node& n) {
      if (hit == nullptr && n.Type == "function_declaration") hit = &n;
      return hit == nullptr;
    });
    return hit;
  }
};

Parsed parse(std::string src) {
  auto tree = treesitter::Tree::Parse(treesitter::Grammar::kJavaScript, src);
  EXPECT_TRUE(tree.has_value());
  return {src, astmirror::Build(tree->Root())};
}

verify::Spec specWith(std::string errKind, std::vector<std::pair<std::string, std::string>> inputs,
                      std::string effects = "") {
  verify::Spec s;
  s.ErrorModel.Kind = std::move(errKind);
  s.Effects.value = std::move(effects);
  if (!inputs.empty()) {
    s.Inputs.emplace();
    for (auto& [name, flag] : inputs) {
      verify::Param p;
      p.Name = name;
      p.Mutated = flag;
      p.Escapes = "false";
      s.Inputs->push_back(p);
    }
  }
  return s;
}

Site ret(std::string shape, std::string cond = "", bool weak = false, bool known = true) {
  return Site{false, "", std::move(shape), std::move(cond), weak, known};
}

TEST(Render, ObservedWithExtractedSpec) {
  Parsed p = parse("function pick(x) { if (x === 1) return 1; return 2; }");
  const Node* fn = p.fn();
  retshape::Facts facts = retshape::Analyze("js", p.src, fn);
  pathcond::Map paths = pathcond::Analyze("js", p.src, fn);
  Exits e = Observe("js", paths, facts);
  verify::Extraction ex = extract::Analyze("js", p.src, fn, "pick", {"x"}, "");
  ASSERT_TRUE(ex.Spec.Inputs.has_value());
  ASSERT_EQ(ex.Spec.Inputs->size(), 1u);
  // The passing analysis fills what each parameter is written and kept as; where it has not run
  // the fields are empty, and this body writes and keeps nothing.
  for (verify::Param& in : *ex.Spec.Inputs) {
    if (in.Mutated.empty()) in.Mutated = "false";
    if (in.Escapes.empty()) in.Escapes = "false";
  }
  EXPECT_EQ(Render(e, "js", ex.Spec),
            "exits=all; err=none; ret=1 iff x==1; ret=2 iff x!=1; null=never; writes=none; "
            "keeps=none");
}

TEST(Observe, SitesFromPathsAndFacts) {
  Parsed p = parse(
      "async function f(o, x) { if (o.a != null && x) return { a: 1, b };"
      " if (typeof x === 'string') throw new RangeError('x'); if (g()) throw e; }");
  retshape::Facts facts = retshape::Analyze("js", p.src, p.fn());
  pathcond::Map paths = pathcond::Analyze("js", p.src, p.fn());
  Exits e = Observe("js", paths, facts);
  EXPECT_TRUE(e.Modeled);
  EXPECT_TRUE(e.Async);
  EXPECT_TRUE(e.Complete);
  EXPECT_TRUE(e.ImplicitVoid);
  EXPECT_FALSE(e.NullNever);
  EXPECT_EQ(e.ThrowSites, 2);
  ASSERT_EQ(e.Sites.size(), 5u);
  EXPECT_EQ(e.Sites[0], ret("{a,b}", "!nullish(o.a)&&x"));
  EXPECT_EQ(e.Sites[1], (Site{true, "RangeError", "", "typeof x==string", true, true}));
  EXPECT_EQ(e.Sites[2], (Site{true, "", "", "typeof x!=string", true, true}));
  EXPECT_EQ(e.Sites[3], ret("undefined", "typeof x!=string", true));
  EXPECT_EQ(e.Sites[4], ret("undefined", "fallthrough", true));

  // Without a complete path map only the shapes of the returns are kept.
  pathcond::Map abstained;
  e = Observe("js", abstained, facts);
  EXPECT_FALSE(e.Complete);
  ASSERT_EQ(e.Sites.size(), 1u);
  EXPECT_EQ(e.Sites[0], ret("{a,b}", "", false, false));
  EXPECT_EQ(Observe("py", paths, retshape::Facts{}).Sites.size(), 0u);
}

TEST(Render, Clauses) {
  auto complete = [](std::vector<Site> sites) {
    Exits e;
    e.Modeled = e.Complete = true;
    e.Sites = std::move(sites);
    return e;
  };
  verify::Spec none = specWith("none", {{"x", "false"}});
  EXPECT_EQ(Render(complete({ret("1")}), "js", none),
            "exits=all; err=none; ret=1 always; writes=none; keeps=none");
  Exits some = complete({ret("1", "", false, false)});
  some.Complete = false;
  EXPECT_EQ(Render(some, "js", verify::Spec{}), "exits=some; ret=1");
  EXPECT_EQ(Render(complete({ret("?"), Site{true, "", "", "", false, true}, ret("2", "x"),
                             ret("2", "x")}),
                   "js", verify::Spec{}),
            "exits=all; throw=?; ret=2 iff x");
  Exits async = complete({ret("1", "x", true)});
  async.Async = true;
  EXPECT_EQ(Render(async, "js", verify::Spec{}), "async=yes; exits=all; ret=1 only_if x");

  verify::Spec py;
  py.ErrorModel.Kind = "throws";
  py.ErrorModel.Raises = {"ValueError", "KeyError"};
  py.Inputs = std::vector<verify::Param>{verify::Param{}};
  (*py.Inputs)[0].Name = "a";
  (*py.Inputs)[0].Mutated = "true";
  (*py.Inputs)[0].Escapes = "false";
  EXPECT_EQ(Render(Exits{}, "py", py), "err=raises:ValueError,KeyError; writes=a; keeps=none");
  EXPECT_EQ(Render(Exits{}, "go", py), "err=throws:ValueError,KeyError; writes=a; keeps=none");
  (*py.Inputs)[0].Mutated = "";
  EXPECT_EQ(Render(Exits{}, "py", py), "err=raises:ValueError,KeyError; keeps=none");

  verify::Spec unknownCalls = specWith("none", {}, "calls_unknown");
  EXPECT_EQ(Render(complete({ret("1", "x")}), "js", unknownCalls), "exits=all; ret=1 iff x");
  EXPECT_EQ(Render(complete({Site{true, "TypeError", "", "x", false, true}}), "js", unknownCalls),
            "exits=all; err=throws:TypeError; throw=TypeError iff x");
  verify::Spec tuple;
  tuple.ErrorModel.Kind = "result_tuple";
  EXPECT_EQ(Render(Exits{}, "rust", tuple), "err=Err(?)");
  EXPECT_EQ(Render(Exits{}, "go", tuple), "err=tuple");
  EXPECT_EQ(Render(Exits{}, "js", verify::Spec{}), "unknown");
}

TEST(Render, ShortensToTwoHundredBytes) {
  Exits e;
  e.Modeled = e.Complete = e.Async = true;
  std::string cond(60, 'c');
  for (int i = 0; i < 4; ++i) e.Sites.push_back(ret(std::to_string(i), cond));
  std::string line = Render(e, "js", verify::Spec{});
  EXPECT_LE(line.size(), 200u);
  // The last clause loses its condition, then itself, then the one before loses its condition.
  EXPECT_EQ(line, "async=yes; exits=some; ret=0 iff " + cond + "; ret=1 iff " + cond + "; ret=2");
  // Clauses without blanks are dropped, and the exits clause says some.
  Exits many;
  many.Modeled = many.Complete = true;
  for (int i = 0; i < 40; ++i) many.Sites.push_back(ret("'" + std::string(8, 'a' + i % 26) + "'"));
  line = Render(many, "js", verify::Spec{});
  EXPECT_LE(line.size(), 200u);
  EXPECT_TRUE(line.starts_with("exits=some; ret='aaaaaaaa'")) << line;
}

}  // namespace
}  // namespace tessivane::calleesem
