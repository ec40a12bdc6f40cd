#include "services/agentloop/validation_run.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/dynamic_evidence.h"
#include "services/agentloop/eval_validation.h"
#include "services/agentloop/observed_execution.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {
namespace {

const std::string kMarker = "\n[output truncated]\n";

std::string pattern(size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; s.size() < n; ++i) s += std::to_string(i) + ",";
  s.resize(n);
  return s;
}

TEST(BoundedOutput, KeepsHeadAndTail) {
  const std::string exact = pattern(65516);
  auto a = boundedOutput::NewForValidationCommand();
  a->Write(exact);
  EXPECT_EQ(a->Result(), exact);

  const std::string over = pattern(65517);
  auto b = boundedOutput::NewForValidationCommand();
  EXPECT_EQ(b->Write(over), over.size());
  EXPECT_EQ(b->Result(), over.substr(0, 16379) + kMarker + over.substr(over.size() - 49137));

  // Small writes give what one large write gives.
  const std::string big = pattern(200003);
  auto c = boundedOutput::NewForValidationCommand();
  for (size_t at = 0; at < big.size(); at += 997) c->Write(std::string_view(big).substr(at, 997));
  auto d = boundedOutput::NewForValidationCommand();
  d->Write(big);
  EXPECT_EQ(c->Result(), d->Result());
  EXPECT_EQ(d->Result(), big.substr(0, 16379) + kMarker + big.substr(big.size() - 49137));
}

base::Command shell(const std::string& dir, const std::string& script) {
  base::Command cmd{.path = "bash", .args = {"-c", script}, .dir = dir};
  configureEvalCommand(cmd);
  return cmd;
}

TEST(ValidationCommand, OutputExitAndBounds) {
  base::TempDir dir("validation-run-");
  // Both streams go to one sink; 100,000 bytes keep their head and tail.
  auto big = runContractRulesValidationCommand(
      base::Context::Background(),
      shell(dir.path(), "yes 0123456789 | head -c 60000; yes abcdefghij | head -c 40000 >&2"));
  ASSERT_FALSE(big.Err) << big.Err->message();
  std::string expected;
  while (expected.size() < 60000) expected += "0123456789\n";
  expected.resize(60000);
  std::string err;
  while (err.size() < 40000) err += "abcdefghij\n";
  err.resize(40000);
  expected += err;
  EXPECT_EQ(big.Output, expected.substr(0, 16379) + kMarker + expected.substr(100000 - 49137));

  auto failed = runContractRulesValidationCommand(base::Context::Background(),
                                                  shell(dir.path(), "echo nope; exit 3"));
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err->message(), "exit status 3");
  EXPECT_EQ(failed.Output, "nope\n");

  base::Command missing{.path = "definitely-not-a-runner-xyz", .dir = dir.path()};
  configureEvalCommand(missing);
  auto notFound = runContractRulesValidationCommand(base::Context::Background(), missing);
  ASSERT_TRUE(notFound.Err);
  EXPECT_EQ(contractRulesDynamicValidationCommandFailureDisposition(
                base::Context::Background(), &missing, notFound.Err, notFound.Output),
            "verification_unavailable");
}

bool processGone(pid_t pid) {
  // A killed process may stay a zombie until its new parent reaps it.
  for (int i = 0; i < 2000; ++i) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const size_t close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(ValidationCommand, CancelKillsTheWholeGroup) {
  base::TempDir dir("validation-cancel-");
  const std::string pidFile = dir.Join("child.pid");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    while (!base::Exists(pidFile)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto out = runContractRulesValidationCommand(
      ctx, shell(dir.path(),
                 "echo started; sleep 300 & echo $! > child.tmp; mv child.tmp child.pid; wait"));
  canceller.join();
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->message(), "context canceled");
  EXPECT_EQ(out.Output, "started\n");
  const pid_t child = std::stoi(std::string(base::TrimSpace(*base::ReadFile(pidFile))));
  EXPECT_TRUE(processGone(child));
}

TEST(ValidationCommand, ADetachedGrandchildDoesNotHoldTheRun) {
  base::TempDir dir("validation-setsid-");
  const auto started = std::chrono::steady_clock::now();
  auto out = runContractRulesValidationCommand(
      base::Context::Background(),
      shell(dir.path(),
            "setsid bash -c 'echo $$ > child.tmp; mv child.tmp child.pid; exec sleep 60' & "
            "while [ ! -e child.pid ]; do sleep 0.01; done; echo done"));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(out.Err) << out.Err->message();
  EXPECT_EQ(out.Output, "done\n");
  // The wait delay (2 s) ends the read, not the grandchild's 60 s.
  EXPECT_LT(took, std::chrono::seconds(30));
  if (auto pid = base::ReadFile(dir.Join("child.pid")))
    ::kill(std::stoi(std::string(base::TrimSpace(*pid))), SIGKILL);
}

TEST(ValidationCommand, FailureClassification) {
  const auto ctx = base::Context::Background();
  base::Command node{.path = "/usr/bin/node"};
  base::Command go{.path = "go"};
  const std::optional<base::Error> exit1 = base::Error("exit status 1");
  EXPECT_EQ(contractRulesDynamicValidationCommandFailureDisposition(ctx, &node, std::nullopt, ""),
            "rule_violation");
  EXPECT_EQ(contractRulesDynamicValidationCommandFailureDisposition(
                ctx, &node, exit1, "spawn: Resource temporarily unavailable"),
            "transient");
  EXPECT_EQ(contractRulesDynamicValidationCommandFailureDisposition(
                ctx, &go, exit1, "spawn: Resource temporarily unavailable"),
            "rule_violation");
  EXPECT_EQ(
      contractRulesDynamicValidationCommandFailureDisposition(ctx, &go, exit1, "--- FAIL: TestX"),
      "rule_violation");
  // node prints its version: the runtime is healthy and the failure is the proof's.
  if (base::LookPath("node")) {
    EXPECT_EQ(contractRulesDynamicValidationCommandFailureDisposition(ctx, &node, exit1,
                                                                      "Volta error: could not run"),
              "rule_violation");
  }
  EXPECT_TRUE(contractRulesRuntimeVersionProbe("/opt/x/PNPM.cmd"));
  EXPECT_FALSE(contractRulesRuntimeVersionProbe("go"));
}

TEST(ValidationCommand, ExpectedResults) {
  const std::string tap3 = "# tests 3\n# pass 3\n# fail 0\n";
  const std::string tap2 = "ℹ tests 3\nℹ pass 2\nℹ fail 1\n";
  struct Case {
    std::string expected, output;
    bool want;
  } cases[] = {
      {"3 passed", tap3, true},
      {"3 passed", tap2, false},
      {"3 passed", "==== 3 passed in 0.1s ====", true},
      {"3 passed", "==== 3 passed, 1 failed in 0.1s ====", false},
      {"3 tests passed", "anything", true},
      {"All tests passed with no failures.", "", true},
      {"contains: Server ready", "the server READY now", true},
      {"contains: Server ready", "nothing", false},
      {"contains:", "x", false},
      {"tests are flaky", "tests are flaky", true},
      {"tests are flaky", "other", false},
      {"the login suite is green", "", true},
      {"0 passed", tap3, false},
      {"", "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(contractRulesExpectedResultSatisfied(c.expected, c.output), c.want)
        << c.expected << " / " << c.output;
  auto tap = contractRulesNodeTAPSummary("# tests 2\n# pass 1\n# tests 4\n# fail 0\n");
  EXPECT_TRUE(tap.Complete);
  EXPECT_EQ(tap.Tests, 4);
  EXPECT_FALSE(contractRulesNodeTAPSummary("# tests 1\n# pass 1\n").Complete);
  auto py = contractRulesPytestSummary(std::string(2000, 'x') + "1 passed, 2 errors");
  EXPECT_TRUE(py.Found);
  EXPECT_EQ(py.FailedOrErrors, 2);
  EXPECT_FALSE(contractRulesPytestSummary("5 passed" + std::string(900, ' ')).Found);
}

TEST(ValidationCommand, RunnerResolutionAndSearchPath) {
  base::TempDir dir("validation-runner-");
  dir.Write("node_modules/.bin/vitest", "#!/bin/sh\n");
  auto local = contractRulesPrepareWorkspaceRunner(base::Context::Background(), dir.path(),
                                                   {"vitest", "run"}, {});
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, dir.Join("node_modules/.bin/vitest"));
  auto unknown = contractRulesPrepareWorkspaceRunner(base::Context::Background(), dir.Join("none"),
                                                     {"no-such-runner-xyz"}, {});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, "no-such-runner-xyz");
  auto env = contractRulesWorkspaceNodeBinPathEnv({"HOME=/h"}, dir.path());
  ASSERT_FALSE(env.empty());
  bool found = false;
  for (const auto& e : env)
    if (e.starts_with("PATH=")) found = e.starts_with("PATH=" + dir.Join("node_modules/.bin"));
  EXPECT_TRUE(found);
}

// A runner missing from a Node workspace is installed in the grader environment with the
// package's install scripts off: the agent-written workspace runs nothing on the host.
TEST(ValidationCommand, MissingRunnerInstallRunsNoPackageScripts) {
  if (!base::LookPath("npm")) GTEST_SKIP() << "npm is not installed";
  base::TempDir dir("validation-install-");
  dir.Write("ws/package.json",
            "{\"name\":\"w\",\"version\":\"1.0.0\",\"scripts\":{\"preinstall\":"
            "\"touch preinstall-ran\",\"install\":\"touch install-ran\"}}\n");
  const char* saved = std::getenv("TESSIVANE_DATA_DIR");
  const std::string keep = saved ? saved : "";
  ::setenv("TESSIVANE_DATA_DIR", dir.Join("data").c_str(), 1);
  auto env = evalValidationEnvironment(dir.Join("ws"));
  if (keep.empty())
    ::unsetenv("TESSIVANE_DATA_DIR");
  else
    ::setenv("TESSIVANE_DATA_DIR", keep.c_str(), 1);
  ASSERT_TRUE(env) << env.error().message();
  auto exe = contractRulesPrepareWorkspaceRunner(base::Context::Background(), dir.Join("ws"),
                                                 {"no-such-runner-xyz", "run"}, *env);
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*exe, "no-such-runner-xyz");
  EXPECT_TRUE(base::Exists(dir.Join("ws/package-lock.json")));  // npm did run
  EXPECT_FALSE(base::Exists(dir.Join("ws/preinstall-ran")));
  EXPECT_FALSE(base::Exists(dir.Join("ws/install-ran")));
}

TEST(GraderEnvironment, IsolatedFolders) {
  base::TempDir dir("grader-env-");
  const char* saved = std::getenv("TESSIVANE_DATA_DIR");
  const std::string keep = saved ? saved : "";
  ::setenv("TESSIVANE_DATA_DIR", dir.Join("data").c_str(), 1);
  auto env = evalValidationEnvironment(dir.Join("ws"));
  if (keep.empty())
    ::unsetenv("TESSIVANE_DATA_DIR");
  else
    ::setenv("TESSIVANE_DATA_DIR", keep.c_str(), 1);
  ASSERT_TRUE(env) << env.error().message();
  ASSERT_GE(env->size(), 22u);
  EXPECT_EQ((*env)[0], std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : ""));
  EXPECT_TRUE((*env)[1].starts_with("HOME=" + dir.Join("data")));
  EXPECT_TRUE((*env)[1].ends_with("/eval-validation/home"));
  EXPECT_TRUE(base::IsDir((*env)[1].substr(5)));
  EXPECT_EQ((*env)[12], "npm_config_audit=false");
  EXPECT_EQ((*env)[21], "PYTHONNOUSERSITE=1");
}

TEST(GraderEnvironment, VoltaNeedsANodeLauncher) {
  base::TempDir dir("grader-volta-");
  const char* home = std::getenv("HOME");
  const char* volta = std::getenv("VOLTA_HOME");
  const std::string keepHome = home ? home : "", keepVolta = volta ? volta : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  ::unsetenv("VOLTA_HOME");
  EXPECT_EQ(evalValidationVoltaHome(), "");
  ASSERT_TRUE(base::MkdirAll(dir.Join(".volta/bin")));
  EXPECT_EQ(evalValidationVoltaHome(), "");  // no launcher in bin
  dir.Write(".volta/bin/node", "");
  EXPECT_EQ(evalValidationVoltaHome(), dir.Join(".volta"));
  ::setenv("HOME", keepHome.c_str(), 1);
  if (!keepVolta.empty()) ::setenv("VOLTA_HOME", keepVolta.c_str(), 1);
}

TEST(ObservedExecution, RunnersAndTargets) {
  agentloop::ResolvedProofCarrierComponent race{
      .ProofKind = "race_test", .RunnerID = "gotest", .Command = {"go", "test", "-v", "./p"}};
  EXPECT_FALSE(contractRulesCarrierCommandSupportsProofKind(race));
  race.Command.push_back("-race");
  EXPECT_TRUE(contractRulesCarrierCommandSupportsProofKind(race));

  agentloop::ResolvedProofCarrierComponent node{
      .CandidateID = "c",
      .ProofKind = "unit_test",
      .RunnerID = "nodetest",
      .Command = {"node", "--test", "--test-reporter=tap", "--test-name-pattern=^renders header$",
                  "test/a.test.js"},
      .Target = "renders header",
      .EvidencePath = "test/a.test.js"};
  const std::string one = "ok 1 - renders header\n# tests 1\n# pass 1\n# fail 0\n";
  EXPECT_TRUE(contractRulesObservedCarrierExecution(one, node));
  EXPECT_FALSE(contractRulesObservedCarrierExecution(
      "ok 1 - renders header\n# tests 2\n# pass 2\n# fail 0\n", node));
  node.Command.push_back("extra");
  EXPECT_FALSE(contractRulesObservedCarrierExecution(one, node));

  agentloop::PlannedValidation v{.Target = "TestParse"};
  EXPECT_TRUE(contractRulesObservedTestExecution(
      {"go", "test"}, "=== RUN   TestParse\n--- PASS: TestParse (0.00s)\nok  \tp\t0.1s\n", v));
  EXPECT_FALSE(contractRulesObservedTestExecution({"go", "test"},
                                                  "=== RUN   TestParse\nok  \tp\t0.1s\n", v));
  v.Target = "adds";
  EXPECT_TRUE(contractRulesObservedTestExecution(
      {"cargo", "test"}, "running 10 tests\ntest adds ... ok\ntest result: ok.", v));
  EXPECT_FALSE(contractRulesObservedTestExecution({"cargo", "test"},
                                                  "running 0 tests\nadds\ntest result: ok.", v));
  EXPECT_TRUE(contractRulesHierarchicalTargetReported("Suite\n  case 1 ok", "Suite > case 1"));
  EXPECT_FALSE(contractRulesHierarchicalTargetReported("case 1\nSuite", "Suite > case 1"));
}

TEST(DynamicEvidence, CanonicalFormAndIdentity) {
  contractRulesDynamicEvidence d{.SchemaVersion = 2, .RunID = " r ", .Scope = "task-t1"};
  auto empty = d.canonicalPayload();
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->find("\"entries\":null"), std::string::npos) << *empty;
  d.Entries = {
      {.ID = "b", .RuleIDs = {" y", "x", "x", " "}, .Output = "<ok>"},
      {.ID = "a",
       .ExecutedCarrierComponents = {{.CandidateID = "z", .Command = {"go"}, .Output = "1"},
                                     {.CandidateID = "m", .Command = {"go"}, .Output = "2"}}}};
  auto payload = d.canonicalPayload();
  ASSERT_TRUE(payload);
  EXPECT_NE(payload->find("\\u003cok\\u003e"), std::string::npos);
  auto shuffled = d;
  std::swap(shuffled.Entries[0], shuffled.Entries[1]);
  std::swap(shuffled.Entries[0].ExecutedCarrierComponents[0],
            shuffled.Entries[0].ExecutedCarrierComponents[1]);
  EXPECT_EQ(*shuffled.canonicalPayload(), *payload);
  d.EvidenceSHA256 = changedClosureHash(kDynamicEvidenceDomain, *payload);
  auto bytes = base::MarshalIndent(ToJSON(normalizeContractRulesDynamicEvidence(d)));
  ASSERT_TRUE(bytes);
  auto back = decodeContractRulesDynamicEvidence(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Entries[1].RuleIDs, (std::vector<std::string>{"x", "y"}));
  std::string edited = *bytes;
  edited.replace(edited.find("\\u003cok"), 8, "\\u003cOK");
  auto refused = decodeContractRulesDynamicEvidence(edited);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "dynamic evidence hash does not match its canonical payload");

  const std::string id = contractRulesDynamicEvidenceID("a/b/c", "unit_test");
  EXPECT_TRUE(RE2::FullMatch(id, "evidence/a-b-c/unit_test/[0-9a-f]{12}")) << id;
  EXPECT_NE(contractRulesDynamicEvidenceID(" t1/c2", "unit_test"),
            contractRulesDynamicEvidenceID("t1/c2", "unit_test"));
  EXPECT_EQ(contractRulesClauseProofID(" t1/c2", "unit_test"),
            contractRulesClauseProofID("t1/c2", "unit_test"));
}

}  // namespace
}  // namespace tessivane::services
