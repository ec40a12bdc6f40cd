#include "services/agentloop/carrier_candidates.h"

#include <gtest/gtest.h>

#include "internal/base/hash.h"
#include "internal/base/temp_dir.h"
#include "internal/verify/graph/graph.h"
#include "internal/verify/parse/parse.h"

namespace tessivane::services {
namespace {

TEST(CarrierCandidates, LexicalVerdicts) {
  struct Case {
    std::string name, kind, lang, source;
    std::vector<std::string> calls;
    bool want;
  } cases[] = {
      {"self comparison is vacuous",
       "mutation_probe",
       "go",
       "s.items = append(s.items, 1)\nif got == got { t.Fatal() }",
       {"Push"},
       false},
      {"mutation with oracle",
       "mutation_probe",
       "go",
       "s.items = append(s.items, 1)\nif len(s.items) != 1 { t.Fatal() }",
       {"Push"},
       true},
      {"assert of the same argument twice",
       "mutation_probe",
       "py",
       "x.update(1)\nassert.equal(a, a)",
       {"update"},
       false},
      {"assert on the test handle counts",
       "mutation_probe",
       "go",
       "s.Set(1)\nassert.Equal(t, want, s.Get())",
       {"s.Set"},
       true},
      {"expect with a different value",
       "property_test",
       "ts",
       "fc.property(fc.string(), s => {\n  const got = parse(s)\n  expect(got).toEqual(want)\n})",
       {"fc.property", "parse"},
       true},
      {"race with wait group and no assertion",
       "race_test",
       "go",
       "var wg sync.WaitGroup\nwg.Add(1)\ngo func() { defer wg.Done(); Parse(\"x\") }()\nwg.Wait()",
       {"wg.Add", "Parse", "wg.Done", "wg.Wait"},
       true},
      {"race never lexical outside go",
       "race_test",
       "ts",
       "var wg sync.WaitGroup\nwg.Add(1)\ngo func() { defer wg.Done(); Parse(\"x\") }()\nwg.Wait()",
       {"wg.Add", "Parse", "wg.Done", "wg.Wait"},
       false},
      {"integration needs an oracle",
       "integration_test",
       "go",
       "srv := httptest.NewServer(h)\nresp, _ := http.Get(srv.URL)\nif resp.StatusCode != 200 {}",
       {"httptest.NewServer", "http.Get"},
       true},
      {"api probe by interface check",
       "api_abi_probe",
       "go",
       "var _ Parser = (*impl)(nil)\n",
       {"New"},
       true},
      {"timed probe",
       "dynamic_probe",
       "go",
       "start := time.Now()\nParse(x)\nif time.Since(start) > limit {}",
       {"time.Now", "Parse", "time.Since"},
       true},
      {"library calls only are no production",
       "mutation_probe",
       "go",
       "m[\"a\"] = 1\nif len(m) != 1 {}",
       {"fmt.Println", "t.Fatal"},
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(contractRulesTestBodySupportsProofKind(c.kind, c.lang, c.source, c.calls), c.want)
        << c.name;
  EXPECT_EQ(contractRulesTestProductionCallCount({"Parse", " parse ", "t.Run", "fmt.Sprintf", ""}),
            1);
  EXPECT_EQ(contractRulesTestCallCount({"performance.now", "window.performance.now", "x"},
                                       "performance.now"),
            2);
}

TEST(CarrierCandidates, CommandsAndTargets) {
  struct Case {
    std::string runner, path, qualified, name, kind;
    std::vector<std::string> command;
    std::string target;
  } cases[] = {
      {"gotest",
       "parse_test.go",
       "TestParse",
       "TestParse",
       "unit_test",
       {"go", "test", "-v", ".", "-run", "^TestParse$"},
       "TestParse"},
      {"gotest",
       "sub/p_test.go",
       "TestA.B",
       "TestA.B",
       "race_test",
       {"go", "test", "-race", "-v", "./sub", "-run", "^TestA\\.B$"},
       "TestA.B"},
      {"pytest",
       "tests/test_x.py",
       "TestCls.test_m",
       "test_m",
       "unit_test",
       {"pytest", "tests/test_x.py::TestCls::test_m", "-v"},
       "TestCls::test_m"},
      {"pytest", "tests/test_x.py", "test_m", "test_m", "race_test", {}, ""},
      {"vitest",
       "a.test.ts",
       "suite > case",
       "case",
       "unit_test",
       {"vitest", "run", "a.test.ts", "-t", "^suite case$", "--reporter=verbose"},
       "suite > case"},
      {"nodetest", "a.test.js", "x", " ", "unit_test", {}, ""},
      {"gotest", "parse_test.go", "TestParse", "TestParse", "ui_test", {}, ""},
  };
  for (const auto& c : cases) {
    auto [command, target] =
        contractRulesProofCarrierCommand(c.runner, c.path, c.qualified, c.name, c.kind);
    EXPECT_EQ(command, c.command) << c.runner << " " << c.kind;
    EXPECT_EQ(target, c.target) << c.runner << " " << c.kind;
  }
  EXPECT_TRUE(contractRulesProofCarrierTargetMatches("tests/test_x.py::TestCls::test_m",
                                                     "tests/test_x.py", {"TestCls.test_m"}));
  EXPECT_TRUE(contractRulesProofCarrierTargetMatches("./parse_test.go", "parse_test.go", {}));
  EXPECT_FALSE(contractRulesProofCarrierTargetMatches(" ", "parse_test.go", {"TestParse"}));
}

// A Go module parsed for real: each test case becomes a candidate for the kinds the contract
// needs and its body carries, with the command that runs only it.
TEST(CarrierCandidates, EnumeratesGoTests) {
  base::TempDir dir("carriers-");
  const std::string ws = dir.path();
  dir.Write("go.mod", "module example.com/p\n\ngo 1.19\n");
  const std::string impl =
      "package p\n\nfunc Parse(s string) error { return nil }\n\n"
      "func Other() int { return 1 }\n";
  const std::string tests =
      "package p\n\nimport (\n\t\"sync\"\n\t\"testing\"\n)\n\n"
      "func TestParse(t *testing.T) {\n\tif err := Parse(\"\"); err != nil "
      "{\n\t\tt.Fatal(err)\n\t}\n}\n\n"
      "func TestParseRace(t *testing.T) {\n\tvar wg sync.WaitGroup\n\twg.Add(1)\n"
      "\tgo func() { defer wg.Done(); _ = Parse(\"x\") }()\n\twg.Wait()\n}\n\n"
      "func TestOther(t *testing.T) {\n\t_ = Other()\n}\n";
  dir.Write("parse.go", impl);
  dir.Write("parse_test.go", tests);
  auto parsed = parse::ParseFiles(base::Context::Background(),
                                  {{.Path = "parse.go"}, {.Path = "parse_test.go"}},
                                  {.Concurrency = 1, .Root = ws});
  verify::pipeline::RunResult run;
  run.TestCases = parsed.Result.TestCases();
  run.Graph = verify::graph::BuildWith(parsed.Result.Symbols(), {});
  std::string parseID;
  for (const auto& s : run.Graph.Symbols)
    if (s->Name == "Parse") parseID = s->ID;
  ASSERT_FALSE(parseID.empty());

  agentloop::SealedTaskContract contract;
  contract.Clauses = {{.ID = "t1/clause-01-a", .Text = "Parse rejects", .Category = "behavior"},
                      {.ID = "t1/clause-02-b", .Text = "Parse is safe", .Category = "concurrency"}};
  const std::map<std::string, workspaceCoverageSource> coverage{
      {"parse.go", {"parse.go", "supported", base::Sha256Hex(impl)}},
      {"parse_test.go", {"parse_test.go", "supported", base::Sha256Hex(tests)}}};
  auto got = contractRulesHostProofCarrierCandidates(
      ws, &run, contract, {{.ID = parseID, .Path = "parse.go", .SHA256 = "x"}}, coverage);
  ASSERT_TRUE(got) << got.error().message();
  std::map<std::pair<std::string, std::string>, agentloop::ResolvedProofCarrierComponent> byTest;
  for (const auto& c : *got) byTest[{c.TestName, c.ProofKind}] = c;
  ASSERT_EQ(byTest.size(), 4u);  // three unit tests and one race test
  const auto& unit = byTest.at({"TestParse", "unit_test"});
  EXPECT_EQ(unit.Command,
            (std::vector<std::string>{"go", "test", "-v", ".", "-run", "^TestParse$"}));
  EXPECT_EQ(unit.RunnerID, "gotest");
  EXPECT_EQ(unit.RunnerRoot, ".");
  EXPECT_EQ(unit.ReachedSymbolIDs, std::vector<std::string>{parseID});
  EXPECT_TRUE(unit.CandidateID.starts_with("candidate/"));
  EXPECT_TRUE(byTest.contains({"TestParseRace", "race_test"}));
  EXPECT_TRUE(byTest.at({"TestOther", "unit_test"}).ReachedSymbolIDs.empty());
  EXPECT_TRUE(std::is_sorted(got->begin(), got->end(), [](const auto& a, const auto& b) {
    return a.CandidateID < b.CandidateID;
  }));

  // Clauses that need only static or UI proof give no candidates; an unhashed test file none.
  contract.Clauses = {{.ID = "t1/clause-01-a", .Text = "x", .Category = "source_shape"},
                      {.ID = "t1/clause-02-b", .Text = "y", .Category = "ui"}};
  got = contractRulesHostProofCarrierCandidates(ws, &run, contract, {}, coverage);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_FALSE(contractRulesHostProofCarrierCandidates(ws, nullptr, contract, {}, coverage));
}

}  // namespace
}  // namespace tessivane::services
