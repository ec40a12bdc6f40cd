#include "internal/verify/rules/rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/test_data.h"
#include "internal/verify/astmirror/astmirror.h"
#include "internal/verify/parse/parse.h"

namespace tessivane::verify::rules {
namespace {

// What the harness keeps of one function after playing the pipeline.
struct Played {
  Extraction extraction;  // with the composed spec
  Spec own;
  Verdict verdict;
};

// Plays the pipeline over the functions of the files under `root`: extraction through
// StaticExtractor, composition callees first (a name resolves to the fixture function of that
// name), and verification with the composed specs of the callees.
std::map<std::string, Played> play(const std::string& root, const std::vector<std::string>& paths) {
  std::vector<parse::FileSource> files;
  for (const auto& p : paths) files.push_back({.Path = p});
  auto parsed =
      parse::ParseFiles(base::Context::Background(), files, {.Concurrency = 1, .Root = root});
  StaticExtractor extractor;
  std::map<std::string, Extraction> extracted;
  for (const auto& file : parsed.Result.Files) {
    EXPECT_FALSE(file->Err.has_value()) << file->File;
    for (const auto& sym : file->Symbols) {
      if (sym->Node.IsNull()) continue;
      auto mirror = astmirror::Build(sym->Node);
      pipeline::ExtractInput in{.Sym = sym, .Mirror = mirror.get(), .Src = file->Src};
      auto x = extractor.Extract(base::Context::Background(), in);
      EXPECT_TRUE(x.has_value());
      extracted[sym->Name] = *x;
    }
  }
  // Callees first: a function is composed once every fixture function it calls is.
  std::map<std::string, Spec> composed;
  Composer composer;
  while (composed.size() < extracted.size()) {
    size_t before = composed.size();
    for (const auto& [name, x] : extracted) {
      if (composed.contains(name)) continue;
      bool ready = true;
      for (const auto& c : x.Calls)
        if (c.Callee != name && extracted.contains(c.Callee) && !composed.contains(c.Callee))
          ready = false;
      if (!ready) continue;
      composed[name] = composer.Compose(x, [&](std::string_view callee) {
        pipeline::CalleeFound f;
        auto it = composed.find(std::string(callee));
        if (it != composed.end()) {
          f.spec = it->second;
          f.found = true;
        }
        return f;
      });
    }
    if (composed.size() == before) break;  // no cycles in these fixtures
  }
  std::map<std::string, Played> out;
  StaticVerifier verifier;
  for (const auto& [name, x] : extracted) {
    pipeline::VerifyInput in;
    in.Extraction = x;
    in.Extraction.Spec = composed[name];
    in.OwnSpec = x.Spec;
    in.CalleeByName.emplace();
    for (const auto& c : x.Calls)
      if (composed.contains(c.Callee)) (*in.CalleeByName)[c.Callee] = composed[c.Callee];
    auto v = verifier.Verify(base::Context::Background(), in);
    EXPECT_TRUE(v.has_value());
    out[name] = {in.Extraction, x.Spec, *v};
  }
  return out;
}

TEST(StaticVerifier, FixtureVerdicts) {
  auto played = play(base::testing::TestDataDir(), {"search.py"});

  const Verdict& guard = played["has_item"].verdict;
  EXPECT_EQ(guard.Status, "failed");
  ASSERT_EQ(guard.Rules.size(), 1u);
  EXPECT_EQ(guard.Rules[0].RuleID, "error_handling/sentinel-guard");
  EXPECT_EQ(guard.Rules[0].Distance, 1);
  EXPECT_EQ(guard.Rules[0].Reason,
            "callee find signals not found with sentinel -1, but the caller guards the result "
            "with `> 0`: index 0 (a valid hit) is treated as not found and dropped");

  const Verdict& deep = played["outer"].verdict;
  EXPECT_EQ(deep.Status, "failed");
  const RuleResult* emergent = nullptr;
  for (const auto& r : deep.Rules)
    if (r.RuleID == "complexity/emergent-deep-composition") emergent = &r;
  ASSERT_NE(emergent, nullptr);
  EXPECT_TRUE(emergent->Reason.starts_with(
      "emergent cubic: 3 nested linear layers compose across call boundaries ("))
      << emergent->Reason;
  EXPECT_EQ(emergent->Distance, 2);
  EXPECT_EQ(played["middle"].extraction.Spec.Perf.ChainDepth, 2);

  const Verdict& clean = played["clean"].verdict;
  EXPECT_EQ(clean.Status, "provisional");
  ASSERT_EQ(clean.Rules.size(), 1u);
  EXPECT_EQ(clean.Rules[0].RuleID, "static/complexity-termination-clean");
  EXPECT_EQ(clean.Rules[0].Status, "pass");
}

Param param(std::string name, std::string sizeVar = "") {
  Param p;
  p.Name = std::move(name);
  p.SizeVar = std::move(sizeVar);
  return p;
}

Spec specOf(std::string time, int64_t depth, std::vector<Param> inputs = {}) {
  Spec s;
  s.Perf.Time = std::move(time);
  s.Perf.ChainDepth = depth;
  s.Perf.Termination = "bounded";
  s.Inputs = std::move(inputs);
  s.ErrorModel.Kind = "none";
  s.Confidence = 0.8;
  return s;
}

CallFact callOf(std::string callee, std::vector<std::string> bounds, std::vector<std::string> args,
                std::vector<UsageFact> usage = {}) {
  return {std::move(callee), std::move(bounds), std::move(args), std::move(usage)};
}

pipeline::CalleeLookup lookupIn(const std::map<std::string, Spec>& specs,
                                const std::set<std::string>& cycle = {}) {
  return [&specs, cycle](std::string_view name) {
    pipeline::CalleeFound f;
    auto it = specs.find(std::string(name));
    if (it != specs.end()) {
      f.spec = it->second;
      f.found = true;
      f.inCycle = cycle.contains(it->first);
    }
    return f;
  };
}

TEST(Composer, WorkedExampleAndEdges) {
  Extraction x;
  x.Spec = specOf("O(n)", 1, {param("users", "n"), param("tags", "m")});
  x.Calls = {callOf("tag_index", {"n"}, {"tags"})};
  std::map<std::string, Spec> specs = {{"tag_index", specOf("O(k)", 1, {param("t", "k")})}};
  Composer c;
  Spec s = c.Compose(x, lookupIn(specs));
  EXPECT_EQ(s.Perf.Time, "O(n*m)");
  EXPECT_EQ(s.Perf.ChainDepth, 2);
  EXPECT_EQ(s.Perf.Termination, "bounded");

  x.Calls[0].Bounds = {"?", "n"};
  s = c.Compose(x, lookupIn(specs));
  EXPECT_EQ(s.Perf.Time, "O(?)");
  EXPECT_EQ(s.Perf.ChainDepth, 3);
  EXPECT_EQ(s.Perf.Termination, "unknown");

  // A constant-time callee in a loop deepens the chain and leaves the time.
  specs["tag_index"] = specOf("O(1)", 1, {param("t", "k")});
  x.Calls[0].Bounds = {"n"};
  s = c.Compose(x, lookupIn(specs));
  EXPECT_EQ(s.Perf.Time, "O(n)");
  EXPECT_EQ(s.Perf.ChainDepth, 2);

  // Unresolved callees lower the confidence; a floor of 0.05.
  x.Calls = {callOf("a", {}, {}), callOf("b", {}, {})};
  s = c.Compose(x, lookupIn(specs));
  EXPECT_DOUBLE_EQ(s.Confidence, 0.8 * 0.97 * 0.97);
  x.Spec.Confidence = 0.04;
  EXPECT_DOUBLE_EQ(c.Compose(x, lookupIn(specs)).Confidence, 0.05);

  // Own recursion and a callee in the same cycle.
  x.Spec.Confidence = 0.8;
  x.Spec.Perf.Recursion = "self";
  x.Calls.clear();
  s = c.Compose(x, lookupIn(specs));
  EXPECT_EQ(s.Perf.Time, "O(?)");
  EXPECT_EQ(s.Perf.Termination, "unknown");
  x.Spec.Perf.Recursion = "none";
  x.Calls = {callOf("tag_index", {}, {"tags"})};
  s = c.Compose(x, lookupIn(specs, {"tag_index"}));
  EXPECT_EQ(s.Perf.Recursion, "mutual");
  EXPECT_EQ(s.Perf.Time, "O(?)");
}

TEST(Composer, InheritsOneReturnedConvention) {
  Extraction x;
  x.Spec = specOf("O(1)", 0);
  x.ReturnsCalls = {"find"};
  Spec find = specOf("O(1)", 0);
  find.ErrorModel = {"sentinel", "-1", "", 0, {}};
  std::map<std::string, Spec> specs = {{"find", find}, {"other", find}};
  Composer c;
  Spec s = c.Compose(x, lookupIn(specs));
  EXPECT_EQ(s.ErrorModel.Kind, "sentinel");
  EXPECT_EQ(s.ErrorModel.Hops, 1);
  EXPECT_EQ(s.ErrorModel.Origin, "find");
  x.ReturnsCalls = {"find", "other"};
  EXPECT_EQ(c.Compose(x, lookupIn(specs)).ErrorModel.Kind, "none");
}

TEST(SubstituteFactors, Cases) {
  std::vector<Param> callee = {param("a"), param("ab", "a.b")};
  std::vector<Param> caller = {param("xs", "n"), param("ys")};
  struct Case {
    std::vector<std::string> product, args;
    std::vector<std::string> want;
    bool ok;
  } cases[] = {
      {{"a"}, {"xs"}, {"n"}, true},
      {{"a.b.size"}, {"xs", "ys"}, {"ys.size"}, true},
      {{"a"}, {"@el:n"}, {"n$el"}, true},
      {{"a"}, {"@el:?"}, {}, false},
      {{"a"}, {"@element:xs"}, {}, false},
      {{"a.b"}, {"xs"}, {}, false},  // the argument for a.b is missing
      {{"z"}, {"xs"}, {}, false},
      {{"a"}, {"zs"}, {}, false},
      {{}, {}, {}, true},
  };
  for (const auto& c : cases) {
    auto [got, ok] = substituteFactors(c.product, callee, c.args, caller);
    EXPECT_EQ(ok, c.ok) << c.product.size();
    EXPECT_EQ(got, c.want);
  }
}

TEST(BoundaryFindings, Conventions) {
  auto u = [](std::string kind, std::string operand = "") {
    return UsageFact{std::move(kind), std::move(operand), ""};
  };
  struct Case {
    ErrorModel em;
    bool sharedRef;
    std::vector<UsageFact> usage;
    std::vector<std::string> want;  // rule id and distance
  } cases[] = {
      {{"sentinel", "-1", "", 0, {}}, true, {}, {}},
      {{"sentinel", "-1", "", 0, {}}, false, {u("cmp", ">=0"), u("cmp", ">0")}, {}},
      {{"sentinel", "-1", "", 0, {}},
       true,
       {u("cmp", ">0"), u("mutated", "push")},
       {"error_handling/sentinel-guard 1"}},
      {{"sentinel", "-1", "", 0, {}}, false, {u("truthy")}, {"error_handling/sentinel-truthy 1"}},
      {{"sentinel", "0", "", 0, {}}, false, {u("truthy")}, {}},
      {{"throws", "", "", 0, {"ValueError", "KeyError"}},
       false,
       {u("try_guard", "ValueError")},
       {"error_handling/except-coverage-gap 1"}},
      {{"throws", "", "", 0, {"Timeout"}}, false, {u("try_guard", "db.Timeout")}, {}},
      {{"throws", "", "", 0, {"ValueError"}}, false, {u("try_guard", "KeyError, *")}, {}},
      {{"null", "", "parseNum", 2, {}},
       false,
       {u("plain"), u("try_guard", "*")},
       {"error_handling/null-dead-catch 3"}},
      {{"null", "", "", 0, {}},
       false,
       {u("plain"), u("null_check", "!=null"), u("try_guard", "*")},
       {}},
      {{"zero_on_error", "", "", 0, {}}, false, {u("plain"), u("cmp", ">0")}, {}},
      {{"zero_on_error", "", "", 0, {}}, false, {u("plain")}, {"error_handling/zero-conflation 1"}},
      {{"result_tuple", "", "", 0, {}},
       true,
       {u("err_ignored", "_"), u("mutated", "add")},
       {"error_handling/err-ignored 1", "mutation/shared-internal-ref 1"}},
      {{"none", "", "", 0, {}}, true, {u("mutated", "push")}, {"mutation/shared-internal-ref 1"}},
  };
  for (const auto& c : cases) {
    pipeline::VerifyInput in;
    in.Extraction.Calls = {callOf("g", {}, {}, c.usage)};
    Spec callee;
    callee.ErrorModel = c.em;
    callee.Output.ReturnsSharedRef = c.sharedRef;
    in.CalleeByName = std::map<std::string, Spec>{{"g", callee}};
    std::vector<std::string> got;
    for (const auto& r : boundaryFindings(in))
      got.push_back(r.RuleID + " " + std::to_string(r.Distance));
    EXPECT_EQ(got, c.want) << c.em.Kind << " " << c.usage.size();
  }

  pipeline::VerifyInput in;
  Spec callee;
  callee.ErrorModel = {"throws", "", "", 0, {"ValueError", "KeyError"}};
  in.CalleeByName = std::map<std::string, Spec>{{"g", callee}};
  in.Extraction.Calls = {callOf("g", {}, {}, {u("try_guard", "ValueError")})};
  EXPECT_EQ(boundaryFindings(in).at(0).Reason,
            "the handler catches ValueError, but callee g raises ValueError, KeyError \u2014 "
            "KeyError escapes the catch and propagates as an unhandled exception");
  callee.ErrorModel = {"null", "", "parseNum", 2, {}};
  in.CalleeByName = std::map<std::string, Spec>{{"g", callee}};
  in.Extraction.Calls = {callOf("g", {}, {}, {u("indexed"), u("try_guard", "*")})};
  EXPECT_TRUE(boundaryFindings(in).at(0).Reason.starts_with(
      "callee g (convention inherited from parseNum) signals failure by returning null"));
}

TEST(CaughtTypes, CoverAndCatchAll) {
  EXPECT_TRUE(caughtCovers("db.Timeout", "Timeout"));
  EXPECT_TRUE(caughtCovers("Timeout", "db.Timeout"));
  EXPECT_TRUE(caughtCovers("KeyError, *", "ValueError"));
  EXPECT_FALSE(caughtCovers("Exception", "ValueError"));
  EXPECT_TRUE(catchesAll(" * "));
  EXPECT_FALSE(catchesAll("Exception"));
}

TEST(StaticVerifier, RulesFromFacts) {
  StaticVerifier v;
  auto verify = [&](const pipeline::VerifyInput& in) {
    auto got = v.Verify(base::Context::Background(), in);
    EXPECT_TRUE(got.has_value());
    std::vector<std::string> out = {got->Status};
    for (const auto& r : got->Rules) out.push_back(r.RuleID + " " + r.Status);
    return std::make_pair(out, *got);
  };
  pipeline::VerifyInput in;
  in.Extraction.Spec = specOf("O(n)", 2);
  in.OwnSpec = specOf("O(n)", 1);
  in.Extraction.Hazards = {{"search_in_loop", "first", {}},
                           {"search_in_loop", "second", {}},
                           {"something_else", "x", {}}};
  auto [ids, verdict] = verify(in);
  EXPECT_EQ(ids, (std::vector<std::string>{"failed", "complexity/search-in-loop fail",
                                           "complexity/search-in-loop fail"}));
  EXPECT_EQ(verdict.Rules[1].Reason, "second");

  in.Extraction.Hazards = {{"something_else", "x", {}}};
  EXPECT_EQ(verify(in).first,
            (std::vector<std::string>{"provisional", "static/complexity-termination-clean pass"}));

  // Composed search in a loop.
  in.Extraction.Hazards.clear();
  in.OwnSpec = specOf("O(n)", 1, {param("items", "n")});
  Spec contains = specOf("O(k)", 1, {param("xs", "k")});
  contains.Output.Type = "boolean";
  in.CalleeByName = std::map<std::string, Spec>{{"contains", contains}};
  struct Case {
    std::vector<std::string> bounds, args;
    std::string time, out;
    bool want;
  } cases[] = {
      {{"m"}, {"items"}, "O(k)", "boolean", true},
      {{"?", "10"}, {"items"}, "O(k)", "boolean", false},
      {{"m"}, {"items"}, "O(k*j)", "boolean", false},
      {{"m"}, {"items"}, "O(?)", "boolean", false},
      {{"m"}, {"items"}, "O(k)", "string", false},
      {{"m"}, {"@el:n"}, "O(k)", "boolean", false},
  };
  for (const auto& c : cases) {
    (*in.CalleeByName)["contains"].Perf.Time = c.time;
    (*in.CalleeByName)["contains"].Output.Type = c.out;
    in.Extraction.Calls = {callOf("contains", c.bounds, c.args)};
    auto [got, verdict] = verify(in);
    EXPECT_EQ(got.size() == 2 && got[1] == "complexity/search-in-loop fail", c.want) << c.time;
    if (c.want) {
      EXPECT_EQ(verdict.Rules[0].Reason,
                "callee contains scans its argument linearly and is invoked inside a loop \u2014 "
                "composed quadratic O(m*n); an index/set/map lookup makes it linear");
    }
  }

  // Emergent composition.
  in.Extraction.Calls.clear();
  in.Extraction.Spec = specOf("O(?)", 4);
  auto [deep, dv] = verify(in);
  ASSERT_EQ(dv.Rules.size(), 1u);
  EXPECT_EQ(dv.Rules[0].Reason,
            "emergent cubic or worse: 4 nested linear layers compose across call boundaries "
            "(effective bound unknown; this body alone shows 1) \u2014 invisible in any single "
            "function");
  EXPECT_EQ(dv.Rules[0].Distance, 3);
  in.Extraction.Spec = specOf("O(n^3)", 3);
  in.OwnSpec.Perf.ChainDepth = 3;
  EXPECT_EQ(verify(in).first[0], "provisional");
}

// The call usage and call sites of the usage fixtures, extracted through StaticExtractor, against
// their golden document. Set TESSIVANE_UPDATE_GOLDEN=1 to rewrite it after reading the
// differences.
TEST(StaticExtractor, UsageGolden) {
  const std::string root = base::testing::TestDataDir() + "/usage";
  std::vector<parse::FileSource> files;
  for (const char* p : {"Usage.java", "usage.c", "usage.cpp", "usage.go", "usage.js", "usage.kt",
                        "usage.py", "usage.rs"})
    files.push_back({.Path = p});
  auto parsed =
      parse::ParseFiles(base::Context::Background(), files, {.Concurrency = 1, .Root = root});
  auto results = parsed.Result.Files;
  std::sort(results.begin(), results.end(),
            [](const auto& a, const auto& b) { return a->File < b->File; });
  StaticExtractor extractor;
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& file : results) {
    ASSERT_FALSE(file->Err.has_value()) << file->File;
    auto symbols = file->Symbols;
    std::stable_sort(symbols.begin(), symbols.end(),
                     [](const auto& a, const auto& b) { return a->StartByte < b->StartByte; });
    for (const auto& sym : symbols) {
      if (sym->Node.IsNull()) continue;
      auto mirror = astmirror::Build(sym->Node);
      auto x = extractor.Extract(base::Context::Background(),
                                 {.Sym = sym, .Mirror = mirror.get(), .Src = file->Src});
      ASSERT_TRUE(x.has_value());
      base::OrderedJson calls = base::OrderedJson::array();
      for (const auto& c : x->Calls) {
        base::OrderedJson call = base::OrderedJson::object();
        call["callee"] = c.Callee;
        call["usage"] = base::OrderedJson::array();
        for (const auto& u : c.Usage) call["usage"].push_back(ToJson(u));
        calls.push_back(std::move(call));
      }
      base::OrderedJson sites = base::OrderedJson::array();
      for (const auto& site : x->CallSites) sites.push_back(ToJson(site));
      base::OrderedJson entry = base::OrderedJson::object();
      entry["file"] = file->File;
      entry["name"] = sym->Name;
      entry["calls"] = std::move(calls);
      entry["callSites"] = std::move(sites);
      out.push_back(std::move(entry));
    }
  }
  // The usage of the first call of `callee` in function `name` of `file`, as "kind operand; ...".
  auto usageOf = [&](const std::string& file, const std::string& name, const std::string& callee) {
    for (const auto& e : out) {
      if (e["file"] != file || e["name"] != name) continue;
      for (const auto& c : e["calls"]) {
        if (c["callee"] != callee) continue;
        std::string s;
        for (const auto& u : c["usage"]) {
          if (!s.empty()) s += "; ";
          s += u["kind"].get<std::string>();
          if (u.contains("operand")) s += " " + u["operand"].get<std::string>();
          if (u.contains("detail")) s += " [" + u["detail"].get<std::string>() + "]";
        }
        return s;
      }
    }
    return std::string("<no call>");
  };
  EXPECT_EQ(usageOf("usage.go", "Read", "load"), "err_checked !=nil; plain [member:Name]");
  EXPECT_EQ(usageOf("usage.go", "Ignore", "save"), "err_ignored _");
  EXPECT_EQ(usageOf("usage.py", "parse", "record"), "try_guard ValueError,KeyError");
  EXPECT_EQ(usageOf("usage.js", "pick", "f"), "null_coalesce ??");
  EXPECT_EQ(usageOf("usage.js", "pick", "g"), "cmp >0");
  EXPECT_EQ(usageOf("usage.rs", "use_it", "get"), "null_check if let");
  EXPECT_EQ(usageOf("Usage.java", "check", "opt"), "null_check isPresent");
  EXPECT_EQ(usageOf("usage.kt", "show", "find"), "null_check ?.");
  EXPECT_EQ(usageOf("usage.cpp", "safe", "parse"),
            "plain [returned]; try_guard invalid_argument,*");

  auto got = base::Marshal(out, {.indent = true, .trailing_newline = true});
  ASSERT_TRUE(got.has_value());
  const std::string goldenPath = base::testing::TestDataDir() + "/usage.golden.json";
  if (std::getenv("TESSIVANE_UPDATE_GOLDEN") != nullptr)
    std::ofstream(goldenPath, std::ios::binary) << *got;
  std::ifstream in(goldenPath, std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(*got, want.str());
}

}  // namespace
}  // namespace tessivane::verify::rules
