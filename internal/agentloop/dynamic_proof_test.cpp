#include "internal/agentloop/dynamic_proof.h"

#include <gtest/gtest.h>

namespace tessivane::agentloop {
namespace {

using Argv = std::vector<std::string>;

PlannedValidation Targeted(std::string command, std::string target) {
  return {.ID = "v1",
          .Command = std::move(command),
          .Target = std::move(target),
          .ExpectedResult = "PASS",
          .RequireGreen = true};
}

TEST(DynamicProof, RunnableValidations) {
  auto suite = [](std::string mode, std::string command, std::string expected) {
    return PlannedValidation{.ID = "v",
                             .Command = std::move(command),
                             .Target = "internal/x/x_test.go",
                             .EvidencePath = "./internal/x/x_test.go",
                             .EvidenceMode = std::move(mode),
                             .ExpectedResult = std::move(expected),
                             .RequireGreen = true};
  };
  auto no_green = Targeted("go test ./pkg -run ^TestParse$ -v", "TestParse");
  no_green.RequireGreen = false;
  auto no_result = Targeted("go test ./pkg -run ^TestParse$ -v", "TestParse");
  no_result.ExpectedResult = " ";
  struct {
    const char* what;
    PlannedValidation v;
    bool want;
  } cases[] = {
      {"go exact", Targeted("go test ./pkg -run ^TestParse$ -v", "TestParse"), true},
      {"go prefix target", Targeted("go test ./pkg -run ^TestParse$ -v", "TestPars"), false},
      {"go pattern shorter than target", Targeted("go test ./pkg -run TestParse", "TestParseAll"),
       false},
      {"parentheses are shell syntax",
       Targeted("go test ./pkg -run=^TestParse(?:/.*)?$", "TestParse"), false},
      {"go subtests", Targeted("go test ./pkg -run=^TestParse/.*$", "TestParse"), true},
      {"no green", no_green, false},
      {"no expected result", no_result, false},
      {"vitest gets its reporter", Targeted("vitest run src/a.test.ts", "src/a.test.ts"), true},
      {"node file", Targeted("node --test tests/a.test.js", "./tests/a.test.js"), true},
      {"other runner by substring", Targeted("npx jest src/a.test.js", "src/a.test.js"), true},
      {"not a test command", Targeted("cargo build a_test", "a_test"), false},
      {"host seeded", suite("host_seeded_go_suite", "go test -v ./...", "ok"), true},
      {"host seeded not canonical", suite("host_seeded_go_suite", "go test ./... -v", "ok"), false},
      {"goal authored", suite("goal_authored_go_suite", "go test -race -v ./...", "PASS"), true},
      {"goal authored lower pass", suite("goal_authored_go_suite", "go test -v ./...", "pass"),
       false},
      {"unknown mode", suite("whole_suite", "go test -v ./...", "PASS"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(RunnableDynamicProofValidation(c.v), c.want) << c.what;
}

TEST(DynamicProof, TargetSelection) {
  EXPECT_TRUE(
      NodeTestCommandSelectsTarget(Argv{"node", "--test", "tests/a.test.js"}, "./tests/a.test.js"));
  EXPECT_FALSE(NodeTestCommandSelectsTarget(Argv{"node", "--test", "tests/a.test.js", "--watch"},
                                            "tests/a.test.js"));
  EXPECT_TRUE(VitestCommandSelectsTarget(
      Argv{"vitest", "run", "src/a.test.ts", "--reporter=verbose"}, "src/a.test.ts"));
  EXPECT_FALSE(VitestCommandSelectsTarget(Argv{"vitest", "run", "src/a.test.ts"}, "src/a.test.ts"));
  EXPECT_TRUE(VitestCommandSelectsTarget(Argv{"vitest", "run", "-t", "adds", "--reporter=verbose"},
                                         "adds two numbers"));
  EXPECT_FALSE(VitestCommandSelectsTarget(
      Argv{"vitest", "run", "-t", "subtracts", "--reporter", "verbose"}, "adds two numbers"));
}

TEST(DynamicProof, GoalSuiteCommand) {
  struct {
    const char* goal;
    std::string want;  // empty: none
  } cases[] = {
      {"Run `go test ./...` before finishing.", "go test -v ./..."},
      {"go test -race ./...", "go test -race -v ./..."},
      {"Run go test ./... && echo ok", ""},
      {"Run go test ./....", ""},
      {"Run go test -race ./..., then go test ./...", ""},
      {"Run go test ./... and then go test -v ./... again.", "go test -v ./..."},
      {"go test ./...\n- make sure it passes", "go test -v ./..."},
      {"go test ./...\n- go vet ./...", ""},
      {"Run `go test ./...", ""},
      {"Nothing to run here", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HostSeededGoSuiteGoalCommand(c.goal).value_or(""), c.want) << c.goal;
  EXPECT_EQ(CanonicalHostSeededGoSuiteCommand("go test ./... -v ./...").value_or(""), "");
  EXPECT_EQ(CanonicalHostSeededGoSuiteCommand("GO111MODULE=off go test ./...").value_or(""), "");
}

TEST(DynamicProof, EvidencePaths) {
  struct {
    const char* path;
    const char* want;
  } cases[] = {
      {".\\internal\\x\\x_test.go", "internal/x/x_test.go"},
      {"seeded read-only test internal/api/api_test.go", "internal/api/api_test.go"},
      {"Task-owned test/probe path  probes//a/../b_probe.sh", "probes/b_probe.sh"},
      {"task-owned two words.go", ""},
      {"/tmp/a_test.go", ""},
      {"../a_test.go", ""},
      {"C:/a_test.go", ""},
      {"src/main.go", ""},
      {"latest.json", "latest.json"},
      {"scripts/check.sh", "scripts/check.sh"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeEvidenceArtifactPath(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace tessivane::agentloop
