// A fixture project with the resolution cases of the call graph, receiver typing and library
// contracts, run through the whole pipeline and compared with a golden JSON.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/json.h"
#include "internal/base/test_data.h"
#include "internal/verify/libcontracts/libcontracts.h"
#include "internal/verify/pipeline/engine.h"
#include "internal/verify/pipeline/pipeline_support_test.h"

namespace tessivane::verify::pipeline {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Import bindings as the semantic environment would report them: `import m` binds m to the
// module, `from m import x` binds x to member x of m.
std::map<std::string, libcontracts::Binding> importsOf(const std::string& src) {
  std::map<std::string, libcontracts::Binding> out;
  re2::StringPiece input(src);
  std::string module, member;
  RE2 plain("(?m)^import (\\w+)\\s*$");
  while (RE2::FindAndConsume(&input, plain, &module)) out[module] = {module, ""};
  input = src;
  RE2 from("(?m)^from ([\\w.]+) import (\\w+)\\s*$");
  while (RE2::FindAndConsume(&input, from, &module, &member)) out[member] = {module, member};
  return out;
}

TEST(ResolutionFixture, GraphReceiversAndLibraryContractsMatchGolden) {
  const fs::path root = fs::path(base::testing::TestDataDir()) / "resolve";
  std::vector<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) paths.push_back(fs::relative(e.path(), root).string());
  std::sort(paths.begin(), paths.end());
  std::vector<parse::FileSource> files;
  std::map<std::string, std::string> sources;
  for (const auto& p : paths) {
    sources[p] = readFile(root / p);
    files.push_back({p, sources[p]});
  }

  Engine e;
  e.Extractor = std::make_shared<fixtures::AnalyzeExtractor>();
  e.Verifier = std::make_shared<fixtures::StatusVerifier>();
  e.Opts.Composer = std::make_shared<fixtures::NotingComposer>();
  e.Opts.Concurrency = 2;
  e.Opts.ExtractorVersion = 17;
  e.Opts.VerifierVersion = 3;
  auto run = e.Run(base::Context::Background(), files);
  ASSERT_TRUE(run.Result) << (run.Err ? run.Err->message() : "");
  const RunResult& r = *run.Result;
  const graph::Graph& g = r.Graph;

  auto ids = [&](const std::vector<int>& idx) {
    base::OrderedJson a = base::OrderedJson::array();
    for (int i : idx) a.push_back(g.Symbols[i]->ID);
    return a;
  };
  std::vector<int> level(r.Topo.Components.size());
  for (size_t l = 0; l < r.Topo.Levels.size(); ++l)
    for (int c : r.Topo.Levels[l]) level[c] = static_cast<int>(l);

  base::OrderedJson symbols = base::OrderedJson::array();
  for (size_t i = 0; i < r.Outcomes.size(); ++i) {
    const SymbolOutcome& o = r.Outcomes[i];
    ASSERT_FALSE(o.Err) << o.Sym->ID << ": " << o.Err->message();
    base::OrderedJson receivers = base::OrderedJson::object();
    for (const CallSite& s : o.Extraction.CallSites) {
      auto [rv, ok] = g.ReceiverOf(static_cast<int>(i), s.Callee);
      if (ok) receivers[s.Callee] = rv.Origin + "|" + rv.Detail + "|" + rv.Type;
    }
    std::map<std::string, std::string> returnTypes;
    for (const CallSite& s : o.Extraction.CallSites) {
      auto [t, found] = g.Resolve(static_cast<int>(i), s.Callee);
      if (found && !r.Outcomes[t].Extraction.Spec.Output.Type.empty())
        returnTypes[s.Callee] = r.Outcomes[t].Extraction.Spec.Output.Type;
    }
    const Spec& spec = o.Extraction.Spec;
    auto contracts = libcontracts::ResolveWith(
        o.Sym->Lang, o.Extraction.CallSites, spec.Inputs ? *spec.Inputs : std::vector<Param>{},
        spec.Locals, spec.Fields, returnTypes, {}, importsOf(sources[o.Sym->File]));
    base::OrderedJson library = base::OrderedJson::array();
    for (const auto& c : contracts)
      library.push_back(c.Callee + " -> " + c.Library + " " + c.Returns);
    base::OrderedJson types = base::OrderedJson::array();
    if (spec.Types)
      for (const auto& t : *spec.Types) types.push_back(t.Name);
    int comp = r.Topo.SCCID[i];
    symbols.push_back(base::Obj()
                          .Field("id", o.Sym->ID)
                          .Field("callees", ids(g.Callees[i]))
                          .Field("callers", ids(g.Callers[i]))
                          .Field("opaque", g.Opaque[i])
                          .Field("component", ids(r.Topo.Components[comp]))
                          .Field("level", level[comp])
                          .Field("blast", o.Verdict.BlastRadius)
                          .Field("types", std::move(types))
                          .Field("effects", spec.Effects.value)
                          .Field("receivers", std::move(receivers))
                          .Field("library", std::move(library))
                          .Build());
  }
  base::OrderedJson tests = base::OrderedJson::object();
  for (const TestCaseRecord& tc : r.TestCases) {
    auto reach = g.DirectedReachableFromTestCase(tc);
    ASSERT_TRUE(reach) << reach.error().message();
    tests[tc.Path + ":" + tc.Name] = ids(*reach);
  }
  base::OrderedJson doc =
      base::Obj().Field("symbols", std::move(symbols)).Field("tests", std::move(tests)).Build();
  std::string got = *base::MarshalIndent(doc) + "\n";
  const fs::path golden = fs::path(base::testing::TestDataDir()) / "resolve.golden.json";
  if (std::getenv("UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden, std::ios::binary) << got;
  }
  EXPECT_EQ(got, readFile(golden));
}

}  // namespace
}  // namespace tessivane::verify::pipeline
