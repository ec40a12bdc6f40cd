#include "internal/verify/pipeline/oracle_stage.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/verify/pipeline/decltext.h"

namespace tessivane::verify::pipeline {
namespace {

// ---- Settlement ----

TEST(MergeJudgment, Rules) {
  SymbolOutcome o;
  o.Verdict.Status = "verified";
  o.Extraction.Spec.ErrorModel.Kind = "throws";
  o.Extraction.Spec.Confidence = 0.8;
  oracle::Judgment j;
  j.Intent = "Loads a user.";
  j.Confidence = 0.6;
  j.ErrorModel = ErrorModel{"none", "", "", 0, {}};
  j.Findings = {{.RuleID = "oracle/crash", .Status = "fail", .Confidence = 0.5}};
  mergeJudgment(o, j);
  EXPECT_TRUE(o.OracleUsed);
  EXPECT_EQ(o.Extraction.Spec.Intent, "Loads a user.");
  EXPECT_EQ(o.Extraction.Spec.ErrorModel.Kind, "throws");
  EXPECT_EQ(o.Extraction.Spec.Confidence, 0.8);
  EXPECT_EQ(o.Verdict.Rules.size(), 1u);
  EXPECT_EQ(o.Verdict.Status, "verified");
  j.Findings[0].Confidence = 0.9;
  o.Extraction.Spec.ErrorModel.Kind = "none";
  mergeJudgment(o, j);
  EXPECT_EQ(o.Verdict.Status, "failed");
  EXPECT_EQ(o.Verdict.Rules.size(), 2u);
  EXPECT_EQ(o.Extraction.Spec.ErrorModel.Kind, "none");
  EXPECT_TRUE(o.Extraction.Spec.ErrorModel.Kind == "none");
}

std::vector<oracleSlot> group(int n, int from = 0) {
  std::vector<oracleSlot> g;
  for (int i = 0; i < n; ++i) g.push_back({from + i, Hash{}, nullptr});
  return g;
}

TEST(SettleQueue, ChunksAndProgress) {
  oracleProgressState progress;
  progress.total = 350;
  std::mutex mu;
  std::vector<std::pair<int, int>> events;
  progress.progress = [&](const OracleProgress& p) {
    std::lock_guard lk(mu);
    events.push_back({p.Total, p.Completed});
  };
  std::vector<int> chunkSizes;
  // The first settle call waits until everything is queued, so the chunking is fixed.
  std::mutex gate;
  gate.lock();
  std::atomic<int> calls{0};
  {
    settleQueue q(
        [&](const std::vector<settleItem>&, int count) -> base::Status {
          if (calls++ == 0) {
            std::lock_guard g(gate);
          }
          std::lock_guard lk(mu);
          chunkSizes.push_back(count);
          return base::Ok();
        },
        &progress, nullptr);
    q.enqueue({{group(1), std::nullopt, nullptr}});
    while (calls.load() == 0) std::this_thread::yield();
    q.enqueue({{group(200, 1), std::nullopt, nullptr},
               {group(100, 201), std::nullopt, nullptr},
               {group(49, 301), std::nullopt, nullptr}});
    gate.unlock();
    EXPECT_FALSE(q.finish());
  }
  std::sort(chunkSizes.begin(), chunkSizes.end());
  EXPECT_EQ(chunkSizes, (std::vector<int>{1, 149, 200}));
  // Workers report outside the progress lock, so reports may arrive out of order; the highest
  // one counts every slot.
  int highest = 0;
  for (const auto& e : events) highest = std::max(highest, e.second);
  EXPECT_EQ(highest, 350);
  EXPECT_EQ(events.size(), 3u);
}

TEST(SettleQueue, FirstFailureStopsDelivery) {
  oracleProgressState progress;
  progress.total = 10;
  std::atomic<int> calls{0};
  settleQueue q(
      [&](const std::vector<settleItem>&, int) -> base::Status {
        ++calls;
        return base::Fail("sink failed");
      },
      &progress, nullptr);
  q.enqueue({{group(1), std::nullopt, nullptr}});
  while (!q.failed()) std::this_thread::yield();
  q.enqueue({{group(1, 1), std::nullopt, nullptr}});
  auto err = q.finish();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "sink failed");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(progress.completed, 0);
}

TEST(ShuffleOracleSlots, SameSeedSamePermutation) {
  auto a = group(20), b = group(20);
  shuffleOracleSlots(a, 42);
  shuffleOracleSlots(b, 42);
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].i, b[i].i);
}

// ---- Input helpers ----

TEST(CallsByName, Needle) {
  EXPECT_TRUE(callsByName("x = obj.target(1)", "target("));
  EXPECT_TRUE(callsByName("target(1)", "target("));
  EXPECT_FALSE(callsByName("mytarget(1)", "target("));
  EXPECT_FALSE(callsByName("a().target(1)", "target("));
  std::string longLine = "target(" + std::string(250, 'x') + ")";
  EXPECT_EQ(findCallLine("a\n  " + longLine, "target"), longLine.substr(0, 200) + "…");
  EXPECT_EQ(bodyLine("a\n b \nc", 2), "b");
  // A character that straddles byte 200 is left out whole.
  std::string wide = std::string(199, 'x') + "é" + "tail";
  EXPECT_EQ(bodyLine(wide, 1), std::string(199, 'x') + "…");
  EXPECT_EQ(bodyLine("a", 0), "");
  EXPECT_EQ(bodyLine("a", 2), "");
}

TEST(ParseCmpLiteral, Operators) {
  EXPECT_EQ(parseCmpLiteral(">=0.5"), 0.5);
  EXPECT_EQ(parseCmpLiteral(" ==1 "), 1.0);
  EXPECT_FALSE(parseCmpLiteral(">= 2"));
  EXPECT_FALSE(parseCmpLiteral("5"));
  EXPECT_FALSE(parseCmpLiteral(">inf"));
}

TEST(UsageTexts, FactsAndDetails) {
  std::vector<UsageFact> facts = {
      {"cmp", ">0", ""}, {"plain", "", " x + 1 "}, {"cmp", ">0", ""}, {"null_check", "", ""}};
  EXPECT_EQ(renderUsageFacts(facts), "cmp:>0, null_check");
  EXPECT_EQ(renderUsageDetails(facts), "use:x + 1");
}

TEST(LibraryEnv, ModuleBindings) {
  core::FunctionDependency a;
  a.LocalName = " Thing ";
  a.Origin = "import";
  a.Resolution = "import_declared";
  a.Declaration.TargetKey = "module:pkg/sub#Thing";
  core::FunctionDependency b = a;
  b.LocalName = "sub";
  b.Declaration.TargetKey = "module:pkg/sub";
  core::FunctionDependency c = a;
  c.LocalName = "len";
  c.Origin = "builtin";
  libraryEnvResult r = libraryEnv({a, b, c}, true);
  EXPECT_EQ(r.names, (std::set<std::string, std::less<>>{"Thing", "sub"}));
  EXPECT_EQ(r.imports["Thing"].Module, "pkg/sub");
  EXPECT_EQ(r.imports["Thing"].Member, "Thing");
  EXPECT_EQ(r.imports["sub"].Member, "");
}

// ---- Declaration texts, field flows ----

TEST(DeclarationStatement, Shapes) {
  std::string src =
      "x\n  const cfg = {\n    a: 1,\n    b: 2,\n  }\nnext\nconst y = 1;\nconst z =\n  5\n";
  EXPECT_EQ(declarationStatement(src, 2), "const cfg = {\n  a: 1,\n  b: 2,\n}");
  EXPECT_EQ(declarationStatement(src, 7), "const y = 1;");
  EXPECT_EQ(declarationStatement(src, 8), "const z =\n  5");
  EXPECT_EQ(declarationStatement(src, 0), "");
  EXPECT_EQ(declarationStatement(src, 99), "");
}

TEST(DeclarationTexts, FirstCaptureStays) {
  declarationTexts texts;
  core::FunctionDependency d;
  d.Declaration.TargetKey = " k ";
  d.Declaration.FilePath = "a.ts";
  d.Declaration.Span.StartLine = 1;
  texts.capture({d}, {{"a.ts", "const a = 1;\n"}});
  texts.capture({d}, {{"a.ts", "const b = 2;\n"}});
  core::DeclarationRef ref;
  ref.TargetKey = "k";
  EXPECT_EQ(texts.lookup(ref), "const a = 1;");
}

TEST(FieldFlowHelpers, AssignsTouchesInstances) {
  EXPECT_TRUE(assignsField("this.count = 0", "this", "count"));
  EXPECT_TRUE(assignsField("this.count: number = 0", "this", "count"));
  EXPECT_FALSE(assignsField("this.count == 0", "this", "count"));
  auto names = instanceNames("const that = this;\nthat.count++", "this", "Counter");
  EXPECT_TRUE(names.contains("that"));
  EXPECT_TRUE(touchesMember("that.count += 1", "count", names));
  EXPECT_FALSE(touchesMember("this.counter", "count", names));
  EXPECT_FALSE(touchesMember("a.this.count", "count", names));
  auto py = instanceNames("other = self\nx = 1", "self", "C");
  EXPECT_FALSE(py.contains("other"));
  EXPECT_TRUE(instanceNames("x = 1\nother = self", "self", "C").contains("other"));
}

std::shared_ptr<parse::Symbol> method(std::string name, std::string lang = "py") {
  auto s = std::make_shared<parse::Symbol>();
  s->Name = name;
  s->QualifiedName = "Cart." + name;
  s->File = "cart.py";
  s->Lang = lang;
  return s;
}

TEST(FieldFlowsOf, WrittenFieldsFirstWithCreationAndUses) {
  graph::SymbolList syms = {method("add"), method("__init__"), method("total"), method("clear")};
  std::vector<std::string> bodies = {
      "def add(self, x):\n    self.items.append(x)\n    self.count = self.count + 1",
      "def __init__(self):\n    self.items = []\n    self.count: int = 0",
      "def total(self):\n    # self.count\n    return len(self.items)",
      "def clear(self):\n    self.count = 0\n    self.items.clear()"};
  graph::Graph g = graph::BuildWith(syms, nullptr);
  std::vector<FieldFact> fields = {{"self", "items", "read", "", "", ""},
                                   {"self", "count", "readwrite", "", "", ""}};
  auto flows = fieldFlowsOf(&g, bodies, 0, fields);
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0].Field, "self.count");
  EXPECT_EQ(flows[0].CreatedIn, "Cart.__init__");
  EXPECT_EQ(flows[0].Created, "self.count: int = 0");
  ASSERT_EQ(flows[0].Uses.size(), 1u);
  EXPECT_EQ(flows[0].Uses[0].Method, "Cart.clear");
  EXPECT_EQ(flows[1].Field, "self.items");
  ASSERT_EQ(flows[1].Uses.size(), 2u);
  EXPECT_EQ(flows[1].Uses[0].Method, "Cart.total");
  syms[0]->Lang = "go";
  graph::Graph goGraph = graph::BuildWith(syms, nullptr);
  EXPECT_TRUE(fieldFlowsOf(&goGraph, bodies, 0, fields).empty());
}

TEST(TypeModulesOf, CalleesThatDisagreeAreDropped) {
  graph::SymbolList syms = {method("a"), method("b"), method("c")};
  syms[0]->CalleeNames = {"self.b", "self.c"};
  graph::Graph g = graph::BuildWith(syms, nullptr);
  std::vector<SymbolOutcome> outcomes(3);
  outcomes[0].TypeFiles = std::map<std::string, std::string>{{"Own", "src/own/x.py"}};
  outcomes[1].TypeFiles =
      std::map<std::string, std::string>{{"Own", "lib/other/y.py"}, {"T", "pkg/one/t.py"}};
  outcomes[2].TypeFiles =
      std::map<std::string, std::string>{{"T", "pkg/two/t.py"}, {"U", "u/v.py"}};
  auto tm = typeModulesOf(g, outcomes, 0);
  ASSERT_TRUE(tm);
  EXPECT_EQ(*tm, (std::map<std::string, std::string>{{"Own", "own"}, {"U", "u"}}));
  EXPECT_FALSE(typeModulesOf(g, outcomes, 5));
}

// A target "score" and callers whose call facts carry the given usage facts.
struct ConsensusCase {
  graph::SymbolList syms;
  std::vector<SymbolOutcome> outcomes;
  void caller(const std::string& name, std::vector<UsageFact> usage) {
    auto s = std::make_shared<parse::Symbol>();
    s->Name = s->QualifiedName = name;
    s->File = "m.go";
    s->Lang = "go";
    s->CalleeNames = {"score"};
    syms.push_back(s);
    SymbolOutcome o;
    o.Extraction.Calls = {{"score", {}, {}, std::move(usage)}};
    outcomes.push_back(std::move(o));
  }
  std::string summary() {
    auto t = std::make_shared<parse::Symbol>();
    t->Name = t->QualifiedName = "score";
    t->File = "m.go";
    t->Lang = "go";
    graph::SymbolList all = syms;
    all.insert(all.begin(), t);
    std::vector<SymbolOutcome> outs = outcomes;
    outs.insert(outs.begin(), SymbolOutcome{});
    graph::Graph g = graph::BuildWith(all, nullptr);
    return callerConsensusSummary(g, all, outs, 0);
  }
};

TEST(CallerSnippets, FailedCallerFallsBackToItsBody) {
  auto target = std::make_shared<parse::Symbol>();
  target->Name = target->QualifiedName = "score";
  target->File = "m.go";
  target->Lang = "go";
  auto caller = std::make_shared<parse::Symbol>(*target);
  caller->Name = caller->QualifiedName = "use";
  caller->CalleeNames = {"score"};
  auto analysed = std::make_shared<parse::Symbol>(*caller);
  analysed->Name = analysed->QualifiedName = "check";
  graph::SymbolList syms = {target, caller, analysed};
  graph::Graph g = graph::BuildWith(syms, nullptr);
  std::vector<SymbolOutcome> outcomes(3);
  outcomes[1].Err = base::Error("extraction failed");
  outcomes[1].FileRole = "source";
  CallSite site;
  site.Callee = "score";
  site.Line = 2;
  site.Guard = "x > 0";
  site.Args = {{"0", "param", ""}};
  outcomes[2].Extraction.CallSites = {site, site};
  outcomes[2].FileRole = "test";
  std::vector<std::string> bodies = {"", "func use() {\n\tv := score(1)\n}",
                                     "func check() {\n  s := score(2)\n}"};
  auto snippets = callerSnippets(g, syms, bodies, outcomes, 0, 24, false);
  ASSERT_EQ(snippets.size(), 3u);
  EXPECT_EQ(snippets[0].Caller, "use");
  EXPECT_EQ(snippets[0].Snippet, "v := score(1)");
  EXPECT_FALSE(snippets[0].Site->Analyzed);
  EXPECT_EQ(snippets[0].Site->Guard, "unknown");
  EXPECT_EQ(snippets[0].Site->Awaited, "unknown");
  EXPECT_EQ(snippets[1].Caller, "check");
  EXPECT_TRUE(snippets[1].Site->Analyzed);
  EXPECT_EQ(snippets[1].Snippet, "s := score(2)");
  EXPECT_EQ(snippets[1].Site->Line, 2);
  EXPECT_EQ(callerSnippets(g, syms, bodies, outcomes, 0, 1, false).size(), 1u);
  EXPECT_TRUE(callerSnippets(g, syms, bodies, outcomes, 1, 24, false).empty());
}

TEST(CallerConsensus, Sentences) {
  ConsensusCase unit;
  unit.caller("a", {{"cmp", ">=0.5", ""}});
  unit.caller("b", {{"cmp", "<1", ""}});
  unit.caller("c", {{"cmp", "==1", ""}});
  EXPECT_EQ(unit.summary(),
            "3 callers compare/scale this result against unit-interval literals (>=0.5, <1, ==1) "
            "— they treat it as a normalized 0..1 ratio; a contract whose output is a raw count, "
            "points, or percent is a divergence.");
  ConsensusCase ints;
  ints.caller("a", {{"cmp", ">=2", ""}});
  ints.caller("b", {{"cmp", ">10", ""}});
  EXPECT_EQ(ints.summary(),
            "2 callers compare this result against integer literals >= 2 (>=2, >10) — they treat "
            "it as a count/index, not a normalized ratio or boolean flag.");
  ConsensusCase nulls;
  nulls.caller("a", {{"cmp", ">0.5", ""}});
  nulls.caller("b", {{"cmp", ">3", ""}});
  nulls.caller("c", {{"null_check", "", ""}});
  EXPECT_EQ(nulls.summary(),
            "1 callers null-check this result (2 compare to literals) — they expect a nullable "
            "result; a contract of non-null is unsafe here.");
  ConsensusCase few;
  few.caller("a", {{"cmp", ">0.5", ""}});
  for (const char* n : {"b", "c", "d", "e"}) few.caller(n, {{"null_check", "", ""}});
  EXPECT_EQ(few.summary(), "");
}

}  // namespace
}  // namespace tessivane::verify::pipeline
