#include "services/agentloop/unit_test_guard.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "internal/base/filepath.h"
#include "internal/base/temp_dir.h"
#include "services/agentloop/gate_test_util.h"
#include "services/agentloop/guard.h"

namespace tessivane::services {
namespace {

constexpr const char* kFailing =
    "package m\n\nimport \"testing\"\n\nfunc TestOld(t *testing.T) { t.Fatal(\"old\") }\n"
    "func TestOK(t *testing.T) {}\n";

struct GoRun {
  base::TempDir dir;
  std::string ws = dir.Join("ws");
  std::shared_ptr<nlohmann::json> bb = std::make_shared<nlohmann::json>(nlohmann::json::object());

  GoRun() {
    // The pristine tree is a hidden sibling of the workspace when it lies below the home folder.
    ::setenv("TESSIVANE_HOME", dir.path().c_str(), 1);
    dir.Write("ws/go.mod", "module example.com/m\n\ngo 1.19\n");
    dir.Write("ws/a.go", "package m\n\nfunc A() int { return 1 }\n");
    dir.Write("ws/a_test.go", kFailing);
    testing::GitInit(ws);
  }
  void confirm() {
    auto inv = captureRunSourceInventory("r1", ws);
    ASSERT_TRUE(inv) << inv.error().message();
    (*bb)[std::string(kRunSourceInventoryBlackboardKey)] = ToJSON(*inv);
  }
  agentloop::ValidationResult gate() {
    auto reg = newLoopValidators(nullptr, {"go"}, nullptr);
    auto v = reg->Build("unit_test", nullptr);
    EXPECT_TRUE(v);
    auto node = std::make_shared<agentloop::Node>(agentloop::Node{.ID = "t1.unit"});
    agentloop::ValidateContext vc{.RunID = "r1", .Workdir = ws, .Node = node, .Blackboard = bb};
    auto r = (*v)->Validate(base::Context::Background(), vc);
    EXPECT_TRUE(r);
    return r ? *r : agentloop::ValidationResult{};
  }
  bool pristineLeft() {
    auto entries = base::ReadDir(dir.path());
    if (!entries) return false;
    const auto& list = *entries;
    return std::any_of(list.begin(), list.end(),
                       [](const base::DirEntry& e) { return e.name.starts_with(".ws.baseline-"); });
  }
};

TEST(UnitTestGuard, LazyBaselineToleratesPreExistingFailures) {
  GoRun run;
  const std::string head = testing::GitCommitAll(run.ws);
  run.confirm();
  run.dir.Write("ws/b.go", "package m\n\nfunc B() int { return 2 }\n");
  auto r = run.gate();
  EXPECT_TRUE(r.Passed) << r.Evidence;
  EXPECT_NE(r.Evidence.find("(1 pre-existing, no new failures introduced); baseline: pristine "
                            "run-start tree " +
                            head.substr(0, 12)),
            std::string::npos)
      << r.Evidence;
  EXPECT_EQ((*run.bb)["baseline:lazy_attempt"], "captured");
  EXPECT_FALSE(run.pristineLeft());

  run.dir.Write(
      "ws/new_test.go",
      "package m\n\nimport \"testing\"\n\nfunc TestNew(t *testing.T) { t.Fatal(\"new\") }\n");
  r = run.gate();
  EXPECT_FALSE(r.Passed);
  EXPECT_TRUE(
      r.Evidence.starts_with("unit tests: 2 failing (1 pre-existing tolerated) \u2014 1 NEW "
                             "failure(s) introduced by this change:\n- "))
      << r.Evidence;
  const std::string listed = r.Evidence.substr(0, r.Evidence.find("\n\n"));
  EXPECT_NE(listed.find("TestNew"), std::string::npos) << r.Evidence;
  EXPECT_EQ(listed.find("TestOld"), std::string::npos) << r.Evidence;
}

TEST(UnitTestGuard, UncommittedRunStartIsNoBaseline) {
  GoRun run;
  const std::string head = testing::GitCommitAll(run.ws);
  run.dir.Write("ws/a.go", "package m\n\nfunc A() int { return 3 }\n");
  run.confirm();
  auto r = run.gate();
  EXPECT_EQ((*run.bb)["baseline:lazy_attempt"],
            "unavailable: commit " + head.substr(0, 12) +
                " is not the run-start tree: 1 path(s) differ: a.go");
  EXPECT_FALSE(run.pristineLeft());
  // No baseline: the failure is judged as new.
  EXPECT_FALSE(r.Passed) << r.Evidence;
}

TEST(UnitTestGuard, GitArchiveWithLongPathExtracts) {
  base::TempDir dir;
  const std::string repo = dir.Join("repo");
  std::string rel;
  for (int i = 0; i < 5; ++i) rel += std::string(50, static_cast<char>('a' + i)) + "/";
  rel += std::string(300 - rel.size() - 3, 'z') + ".py";
  ASSERT_EQ(rel.size(), 300u);
  dir.Write("repo/" + rel, "print(300)\n");
  testing::GitInit(repo);
  const std::string head = testing::GitCommitAll(repo);
  ASSERT_TRUE(base::MkdirAll(dir.Join("out")));
  auto st = extractGitArchive(base::Context::Background(), repo, head, dir.Join("out"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*base::ReadFile(dir.Join("out/" + rel)), "print(300)\n");
}

// A one-entry tar stream with the given name, type and content.
std::string tarEntry(const std::string& name, char type, const std::string& content,
                     const std::string& link = "") {
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  h.replace(157, link.size(), link);
  h.replace(100, 7, "0000644");
  char size[12];
  std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(content.size()));
  h.replace(124, 11, size);
  h[156] = type;
  h.replace(257, 6, std::string("ustar\0", 6));
  std::string body = content + std::string((512 - content.size() % 512) % 512, '\0');
  return h + body + std::string(1024, '\0');
}

TEST(UnitTestGuard, TarReaderRefusesUnsafeEntries) {
  const std::pair<std::string, std::string> cases[] = {
      {tarEntry("../x", '0', "x"), "archive entry \"../x\" escapes the tree"},
      {tarEntry("/etc/x", '0', "x"), "archive entry \"/etc/x\" escapes the tree"},
      {tarEntry("hard", '1', ""), "archive entry \"hard\" has unsupported type \"1\""},
      {tarEntry("link", '2', "", "/tmp").substr(0, 512) + tarEntry("link/x", '0', "x"),
       "archive entry \"link/x\" escapes the tree"},
  };
  for (const auto& [stream, want] : cases) {
    base::TempDir dir;
    size_t pos = 0;
    TarReadFunc read = [&](std::span<char> buf) -> base::Result<size_t> {
      const size_t n = std::min(buf.size(), stream.size() - pos);
      std::copy_n(stream.data() + pos, n, buf.data());
      pos += n;
      return n;
    };
    auto st = extractTar(read, dir.path());
    ASSERT_FALSE(st) << want;
    EXPECT_EQ(st.error().message(), want);
  }
}

TEST(UnitTestGuard, JudgesAgainstTheBaseline) {
  using testrunner::SuiteOutcome;
  using testrunner::TestFailure;
  auto named = [](std::vector<std::string> names, int unnamed = 0) {
    SuiteOutcome o{.Ran = true, .Command = "go test ./...", .ExitCode = 1};
    for (auto& n : names) o.FailureDetails.push_back(TestFailure{.Name = n, .File = "a"});
    o.Failed = static_cast<int>(names.size()) + unnamed;
    o.Total = o.Failed + 2;
    o.Passed = 2;
    return o;
  };
  struct Case {
    std::string name;
    nlohmann::json baseline;
    SuiteOutcome outcome;
    bool passed;
    std::string evidence_start;
  } cases[] = {
      {"one new",
       {{"baseline:failing_tests", {"a::T1", "a::T2"}}, {"baseline:total_tests", 4}},
       named({"T1", "T3"}),
       false,
       "unit tests: 2 failing (2 pre-existing tolerated) \u2014 1 NEW failure(s) introduced by "
       "this change:\n- a::T3"},
      {"all old",
       {{"baseline:failing_tests", {"a::T1", "a::T2", "a::T4"}}, {"baseline:total_tests", 5}},
       named({"T1", "T2"}),
       true,
       "unit tests (go test ./...): 2 passed, 2 failing (2 pre-existing, no new failures "
       "introduced)"},
      {"counts equal",
       {{"baseline:failed_count", 3}, {"baseline:total_tests", 5}},
       named({"T1", "T2"}, 1),
       true,
       "unit tests (go test ./...): 2 passed, 3 failing"},
      {"counts grow",
       {{"baseline:failed_count", 2}, {"baseline:total_tests", 5}},
       named({"T1", "T2"}, 1),
       false,
       "unit tests: 3 failing vs 2 before this change \u2014 1 NEW failure(s) introduced."},
  };
  for (const auto& c : cases) {
    unitTestGuardValidator v;
    v.runSuite = [&](const base::Context&, const std::string&) { return c.outcome; };
    v.pristine = [](const base::Context&,
                    const agentloop::ValidateContext*) -> base::Result<pristineRunStartTree> {
      return base::Fail("not in this test");
    };
    auto bb = std::make_shared<nlohmann::json>(c.baseline);
    agentloop::ValidateContext vc{.RunID = "r", .Workdir = "/nonexistent", .Blackboard = bb};
    auto r = v.Validate(base::Context::Background(), vc);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Passed, c.passed) << c.name << ": " << r->Evidence;
    EXPECT_TRUE(r->Evidence.starts_with(c.evidence_start)) << c.name << ": " << r->Evidence;
  }
}

TEST(UnitTestGuard, EffectiveSuiteTimeout) {
  using std::chrono::seconds;
  const std::pair<nlohmann::json, seconds> cases[] = {
      {{{"baseline:suite_duration_ms", 10000}}, seconds(45)},
      {{{"baseline:suite_duration_ms", 30000}}, seconds(105)},
      {{{"baseline:suite_duration_ms", 60000}}, seconds(120)},
      {{{"baseline:total_tests", 5}}, seconds(120)},
      {nlohmann::json::object(), seconds(45)},
      {{{"baseline:suite_duration_ms", 30000}, {"test:suite_timeout_failures", 1}}, seconds(45)},
  };
  unitTestGuardValidator v;
  for (const auto& [bb, want] : cases) {
    agentloop::ValidateContext vc{.Blackboard = std::make_shared<nlohmann::json>(bb)};
    EXPECT_EQ(v.effectiveSuiteTimeout(&vc), want) << bb.dump();
  }
  EXPECT_EQ(v.effectiveSuiteTimeout(nullptr), seconds(120));
}

TEST(UnitTestGuard, ClampAndCrashSignature) {
  const std::string text = std::string(2500, 'a') + std::string(2500, 'b');
  const std::string clamped = clampTestEvidenceLimit(text, 4000);
  EXPECT_EQ(clamped.size(), 4000u);
  EXPECT_TRUE(clamped.starts_with(std::string(1000, 'a') + "\n\u2026(1000 chars elided)\u2026\n"))
      << clamped.substr(0, 1100);

  testrunner::SuiteOutcome a{.Ran = true,
                             .ExitCode = 2,
                             .Output =
                                 "! Corepack is about to download x\n\x1b[31mboom\x1b[0m in "
                                 "/tmp/p1/main.go  \n"};
  testrunner::SuiteOutcome b{.Ran = true, .ExitCode = 2, .Output = "boom in /w/main.go\n"};
  EXPECT_EQ(suiteCrashSignature({"/tmp/p1/"}, a), suiteCrashSignature({"/w"}, b));
  b.ExitCode = 3;
  EXPECT_NE(suiteCrashSignature({"/tmp/p1/"}, a), suiteCrashSignature({"/w"}, b));
}

}  // namespace
}  // namespace tessivane::services

namespace tessivane::services {
namespace {

TEST(UnitTestGuard, LazyBaselineIsTriedOnce) {
  int pristine_calls = 0, runs = 0;
  unitTestGuardValidator v;
  testrunner::SuiteOutcome failing{.Ran = true,
                                   .Command = "t",
                                   .Passed = 1,
                                   .Failed = 1,
                                   .Total = 2,
                                   .ExitCode = 1,
                                   .Failures = {"T1"}};
  v.runSuite = [&](const base::Context&, const std::string&) {
    ++runs;
    return failing;
  };
  v.pristine = [&](const base::Context&,
                   const agentloop::ValidateContext*) -> base::Result<pristineRunStartTree> {
    ++pristine_calls;
    return pristineRunStartTree{.Dir = "/p", .Provenance = "pristine x", .Cleanup = [] {}};
  };
  auto bb = std::make_shared<nlohmann::json>(nlohmann::json::object());
  agentloop::ValidateContext vc{.RunID = "r", .Workdir = "/nonexistent", .Blackboard = bb};
  auto r = v.Validate(base::Context::Background(), vc);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Passed) << r->Evidence;
  EXPECT_EQ(r->Evidence,
            "unit tests (t): 1 passed, 1 failing (1 pre-existing, no new failures "
            "introduced); baseline: pristine x");
  EXPECT_EQ((*bb)["baseline:lazy_attempt"], "captured");
  EXPECT_GE((*bb)["baseline:suite_duration_ms"].get<int64_t>(), 1);
  v.Validate(base::Context::Background(), vc);
  EXPECT_EQ(pristine_calls, 1);

  // A clean outcome, or an earlier unavailable attempt, builds nothing.
  auto fresh =
      std::make_shared<nlohmann::json>(nlohmann::json{{"baseline:lazy_attempt", "unavailable: x"}});
  vc.Blackboard = fresh;
  v.Validate(base::Context::Background(), vc);
  failing = testrunner::SuiteOutcome{.Ran = true, .Command = "t", .Passed = 2, .Total = 2};
  vc.Blackboard = std::make_shared<nlohmann::json>(nlohmann::json::object());
  v.Validate(base::Context::Background(), vc);
  EXPECT_EQ(pristine_calls, 1);
}

TEST(UnitTestGuard, RequireGreenAndRunnerAllowlist) {
  unitTestGuardValidator v;
  v.requireGreen = true;
  v.runSuite = [](const base::Context&, const std::string&) {
    return testrunner::SuiteOutcome{.Ran = true, .Command = "npm test", .ExitCode = 127};
  };
  agentloop::ValidateContext vc{
      .RunID = "r",
      .Workdir = "/nonexistent",
      .Blackboard = std::make_shared<nlohmann::json>(nlohmann::json{{"baseline:total_tests", 3}})};
  auto r = v.Validate(base::Context::Background(), vc);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Passed);
  EXPECT_NE(r->Evidence.find("without running any tests"), std::string::npos) << r->Evidence;
  EXPECT_NE(r->Evidence.find(" (exit 127 is \"command not found\""), std::string::npos);
  EXPECT_NE(r->Evidence.find("\nCommand: npm test"), std::string::npos);

  base::TempDir dir;
  dir.Write("go.mod", "module example.com/m\n");
  for (const auto& allow : {std::vector<std::string>{}, std::vector<std::string>{"npm"}}) {
    auto gate = newLoopValidators(nullptr, allow, nullptr)->Build("unit_test", nullptr);
    ASSERT_TRUE(gate);
    agentloop::ValidateContext g{
        .RunID = "r",
        .Workdir = dir.path(),
        .Blackboard = std::make_shared<nlohmann::json>(nlohmann::json::object())};
    auto refused = (*gate)->Validate(base::Context::Background(), g);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->Passed);
    EXPECT_EQ(
        refused->Evidence,
        "guardian blocked test runner: \"go\" is not on the agent-loop test-runner allowlist");
  }
}

TEST(UnitTestGuard, ContentDiffNamesTheFirstPaths) {
  base::TempDir a, b;
  for (const char* f : {"a.py", "b.py", "c.py", "d.py", "e.py"}) b.Write(f, "x");
  auto empty = captureRunSourceInventory("r", a.path());
  auto full = captureRunSourceInventory("r", b.path());
  ASSERT_TRUE(empty && full);
  EXPECT_EQ(runSourceInventoryContentDiff(*empty, *full),
            "5 paths differ (first: a.py, b.py, c.py)");
  EXPECT_EQ(runSourceInventoryContentDiff(*full, *full), "");
}

}  // namespace
}  // namespace tessivane::services

namespace tessivane::services {
namespace {

TEST(UnitTestGuard, SameCrashOnThePristineTreeIsNotAttributed) {
  testrunner::SuiteOutcome baseline{.Ran = true,
                                    .Command = "npm test",
                                    .ExitCode = 1,
                                    .Output = "Error: cannot load /p/tree/src/setup.js\n"};
  auto bb = std::make_shared<nlohmann::json>(nlohmann::json::object());
  recordTestBaselineOutcome([&](const std::string& k, nlohmann::json v) { (*bb)[k] = v; },
                            std::chrono::milliseconds(0), "/p/tree", baseline);
  EXPECT_EQ((*bb)["baseline:suite_duration_ms"], 1);
  ASSERT_TRUE(bb->contains("baseline:suite_crash"));
  (*bb)["baseline:provenance"] = "pristine run-start tree abc";

  unitTestGuardValidator v;
  testrunner::SuiteOutcome current = baseline;
  current.Output = "Error: cannot load /w/src/setup.js\n";
  v.runSuite = [&](const base::Context&, const std::string&) { return current; };
  agentloop::ValidateContext vc{.RunID = "r", .Workdir = "/w", .Blackboard = bb};
  auto r = v.Validate(base::Context::Background(), vc);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Passed) << r->Evidence;
  EXPECT_EQ(r->Evidence,
            "NO TESTS EXECUTED \u2014 \"npm test\" could not run before this change either \u2014 "
            "it failed identically (exit 1) on pristine run-start tree abc, so no test result is "
            "attributable to this change; the separate Rules verification card will run next.");
  current.Output = "Error: something else\n";
  r = v.Validate(base::Context::Background(), vc);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Passed);
  EXPECT_TRUE(
      r->Evidence.starts_with("unit tests: runner \"npm test\" exited exit=1 with no parsed "
                              "test failures (crashed or compile error?)"))
      << r->Evidence;
}

}  // namespace
}  // namespace tessivane::services
