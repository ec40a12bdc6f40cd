#include "internal/verify/graph/graph.h"

#include <gtest/gtest.h>

namespace tessivane::verify::graph {
namespace {

struct Fn {
  std::string file, name, qual, lang;
  std::vector<std::string> callees;
  std::vector<std::string> methodOnly = {};
};

SymbolList make(const std::vector<Fn>& fns) {
  SymbolList out;
  for (const Fn& f : fns) {
    auto s = std::make_shared<parse::Symbol>();
    s->File = f.file;
    s->Name = f.name;
    s->QualifiedName = f.qual.empty() ? f.name : f.qual;
    s->Lang = f.lang;
    s->ID = f.file + ":" + s->QualifiedName;
    s->CalleeNames = f.callees;
    if (!f.methodOnly.empty()) s->MethodOnlyCallees = f.methodOnly;
    out.push_back(s);
  }
  return out;
}

TEST(Resolve, BareNamesPreferTheCallersFileAndNeverPickAmbiguousOnes) {
  Graph g =
      BuildWith(make({
                    {"a.py", "run", "", "py", {"helper", "dup", "save", "self.save", "inner"}},
                    {"a.py", "helper", "", "py", {}},
                    {"b.py", "helper", "", "py", {}},
                    {"a.py", "dup", "", "py", {}},
                    {"a.py", "dup", "", "py", {}},
                    {"a.py", "save", "User.save", "py", {}},
                    {"a.py", "inner", "run.inner", "py", {}},
                }),
                nullptr);
  EXPECT_EQ(g.Callees[0], (std::vector<int>{1, 5, 6}));
  EXPECT_EQ(g.Opaque[0], (std::vector<std::string>{"dup", "save"}));
  EXPECT_EQ(g.Callers[5], (std::vector<int>{0}));
  EXPECT_EQ(g.Resolve(-1, "helper"), std::make_pair(0, false));
  EXPECT_EQ(g.ResolveSite(0, "helper", true), std::make_pair(0, false));
  EXPECT_EQ(g.ResolveSite(0, "helper", false), std::make_pair(1, true));
}

TEST(Resolve, MethodOnlyCalleesStayUnresolved) {
  Graph g = BuildWith(make({{"a.ts", "run", "", "ts", {"this.save"}, {"save"}},
                            {"a.ts", "save", "Repo.save", "ts", {}}}),
                      nullptr);
  EXPECT_TRUE(g.Callees[0].empty());
}

TEST(Resolve, ClassModuleAndReceiverTypeSteps) {
  Graph g =
      BuildWith(make({
                    {"src/app.ts", "main", "", "ts", {"Math.max", "Parser.parse", "util.fmt"}},
                    {"src/parser.ts", "parse", "Parser.parse", "ts", {}},
                    {"src/Math.ts", "max", "Math.max", "ts", {}},
                    {"src/util.ts", "fmt", "", "ts", {}},
                    {"cmd/main.go", "main", "", "go", {"srv.Start"}},
                    {"internal/server/server.go", "Start", "Server.Start", "go", {}},
                    {"internal/other/other.go", "Start", "Server.Start", "go", {}},
                }),
                [](int caller, std::string_view name) -> std::pair<Receiver, bool> {
                  if (caller == 4 && name == "srv.Start")
                    return {{"local", "srv", "server.Server"}, true};
                  return {{}, false};
                });
  EXPECT_EQ(g.Callees[0], (std::vector<int>{1, 3}));
  EXPECT_EQ(g.Opaque[0], (std::vector<std::string>{"Math.max"}));
  EXPECT_EQ(g.Callees[4], (std::vector<int>{5}));
  EXPECT_TRUE(IsRuntimeGlobal("tsx", "Math"));
  EXPECT_FALSE(IsRuntimeGlobal("go", "Math"));
}

TEST(Topo, RecursionComponentsLevelsAndBlastRadius) {
  // 0 -> 1 <-> 2 -> 3, 3 -> 3, 4 alone.
  Graph g = BuildWith(make({{"a.go", "top", "", "go", {"ping"}},
                            {"a.go", "ping", "", "go", {"pong"}},
                            {"a.go", "pong", "", "go", {"ping", "leaf"}},
                            {"a.go", "leaf", "", "go", {"leaf"}},
                            {"a.go", "lone", "", "go", {}}}),
                      nullptr);
  EXPECT_EQ(g.Callees[3], (std::vector<int>{3}));
  EXPECT_EQ(g.Callers[3], (std::vector<int>{2, 3}));
  Topo t = g.TopoLevels();
  EXPECT_EQ(t.SCCID[1], t.SCCID[2]);
  EXPECT_EQ(t.Components[t.SCCID[1]], (std::vector<int>{1, 2}));
  ASSERT_EQ(t.Levels.size(), 3u);
  EXPECT_EQ(t.Levels[0], (std::vector<int>{t.SCCID[3], t.SCCID[4]}));
  EXPECT_EQ(t.Levels[1], (std::vector<int>{t.SCCID[1]}));
  EXPECT_EQ(t.Levels[2], (std::vector<int>{t.SCCID[0]}));
  EXPECT_EQ(g.BlastRadius(t.SCCID, t.Components, t.Levels), (std::vector<int64_t>{0, 2, 2, 3, 0}));

  Graph empty = BuildWith({}, nullptr);
  Topo et = empty.TopoLevels();
  EXPECT_TRUE(et.SCCID.empty());
  EXPECT_TRUE(et.Components.empty());
  ASSERT_EQ(et.Levels.size(), 1u);
  EXPECT_TRUE(et.Levels[0].empty());
}

TEST(BlastRadius, LargeGraphsUseTheDirectCallerCount) {
  std::vector<Fn> fns;
  fns.push_back({"a.go", "hub", "", "go", {}});
  fns.push_back({"a.go", "mid", "", "go", {"hub"}});
  for (int i = 2; i < 30001; ++i)
    fns.push_back({"a.go", "f" + std::to_string(i), "", "go", {"mid"}});
  Graph g = BuildWith(make(fns), nullptr);
  Topo t = g.TopoLevels();
  auto r = g.BlastRadius(t.SCCID, t.Components, t.Levels);
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(r[1], 29999);
}

TEST(Closure, SeedsShapeErrorsAndSiblings) {
  // helper(0) calls a(1) and b(2); c(3) calls a; d(4) alone.
  Graph g = BuildWith(make({{"x.py", "helper", "", "py", {"a", "b"}},
                            {"x.py", "a", "", "py", {}},
                            {"x.py", "b", "", "py", {}},
                            {"x.py", "c", "", "py", {"a"}},
                            {"x.py", "d", "", "py", {}}}),
                      nullptr);
  EXPECT_EQ(*g.BidirectionalClosure({1, 1}), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(*g.DirectedReachableFromSymbols({0, 0}), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(g.BidirectionalClosure({})->empty());
  auto bad = g.BidirectionalClosure({-1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "graph closure: seed index -1 out of range [0,5)");
  Graph broken = g;
  broken.Callers[2].push_back(9);
  EXPECT_EQ(broken.BidirectionalClosure({0}).error().message(),
            "graph closure: caller edge 2 -> 9 is out of range [0,5)");
  EXPECT_TRUE(broken.DirectedReachableFromSymbols({0}));
  broken.Callees[1].push_back(7);
  EXPECT_EQ(broken.DirectedReachableFromSymbols({0}).error().message(),
            "graph directed reachability: graph closure: callee edge 1 -> 7 is out of range [0,5)");
  EXPECT_EQ(g.DirectedReachableFromSymbols({5}).error().message(),
            "graph directed reachability: seed index 5 out of range [0,5)");
}

TEST(TestCaseSeeds, ResolveThroughScopesImportsAndReceivers) {
  Graph g = BuildWith(make({
                          {"cache.py", "get", "", "py", {"load"}},
                          {"cache.py", "load", "", "py", {}},
                          {"store.ts", "save", "", "ts", {}},
                          {"store.test.ts", "save", "", "ts", {}},
                          {"cache/cache.go", "Get", "", "go", {}},
                          {"cache/cache.go", "Get", "Store.Get", "go", {}},
                          {"dup/a.py", "twin", "", "py", {}},
                      }),
                      nullptr);
  auto seeds = [&](TestCaseRecord tc) { return *g.DirectedReachableFromTestCase(tc); };
  TestCaseRecord py;
  py.Path = "tests/test_cache.py";
  py.Language = "py";
  py.CalleeRefs = {" get "};
  EXPECT_EQ(seeds(py), (std::vector<int>{0, 1}));

  TestCaseRecord ts;
  ts.Path = "app.spec.ts";
  ts.Language = "ts";
  ts.CalleeRefs = {"save", "store"};
  ts.ImportBindings = {{"save", "save", "./store"}, {"store", "default", "./store"}};
  EXPECT_EQ(seeds(ts), (std::vector<int>{2}));

  TestCaseRecord gt;
  gt.Path = "cache/cache_test.go";
  gt.Language = "go";
  gt.CalleeRefs = {"cache.Get"};
  EXPECT_EQ(seeds(gt), (std::vector<int>{4}));
  gt.CalleeRefs = {"s.Get"};
  gt.SourceText = "func TestGet(t *testing.T) {\n\ts := NewStore()\n\ts.Get()\n}\n";
  EXPECT_EQ(seeds(gt), (std::vector<int>{5}));
  gt.SourceText = "func TestGet(t *testing.T) {\n\ts.Get()\n}\n";
  EXPECT_TRUE(seeds(gt).empty());
}

TEST(ModuleScope, TestsShareTheScopeOfTheirSubject) {
  EXPECT_EQ(externalModuleScope("tests/test_parser.py", "py"),
            externalModuleScope("parser.py", "py"));
  EXPECT_EQ(externalModuleScope("src/__tests__/util.spec.ts", "ts"),
            externalModuleScope("src/util.ts", "ts"));
  EXPECT_EQ(externalModuleScope("a/x.rs", "rust"), "");
  EXPECT_EQ(moduleBases("src/util/strings.ts"), (std::vector<std::string>{"strings", "util"}));
  EXPECT_EQ(moduleBases("/main.go/"), (std::vector<std::string>{"main"}));
}

}  // namespace
}  // namespace tessivane::verify::graph
