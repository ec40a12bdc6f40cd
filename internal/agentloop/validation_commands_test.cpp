#include "internal/agentloop/validation_commands.h"

#include <gtest/gtest.h>

namespace tessivane::agentloop {
namespace {

TEST(ValidationCommands, CanonicalForm) {
  struct {
    const char* command;
    std::string want;  // the canonical command, or "error: " and the message
  } cases[] = {
      {"GO111MODULE=off go test ./pkg -run TestParse",
       "GO111MODULE=off go test ./pkg -run TestParse -v"},
      {"GO111MODULE=off npm test", "error: GO111MODULE=off is allowed only for go test"},
      {"FOO=1 go test ./...",
       "error: only GO111MODULE=off is allowed as an approved dynamic-validation environment "
       "prefix"},
      {"GO111MODULE=off GOFLAGS=x go test ./...",
       "error: only GO111MODULE=off is allowed as an approved dynamic-validation environment "
       "prefix"},
      {"go test ./... FOO=1",
       "error: environment assignments are allowed only as the exact leading GO111MODULE=off "
       "prefix"},
      {"GO111MODULE=off", "error: approved dynamic validation has no executable command"},
      {"go test -run TestParse$ ./pkg", "go test -run TestParse$ ./pkg -v"},
      {"go test -run=^TestParse$ ./pkg", "go test -run=^TestParse$ ./pkg -v"},
      {"go test -run Test$Parse ./pkg",
       "error: only one trailing $ anchor is allowed in a go test -run pattern"},
      {"go test ./$PKG", "error: shell-style $ expansion is not allowed"},
      {"npm test $X", "error: shell-style $ expansion is not allowed"},
      {"go test -run 'TestA' ./...", "error: shell syntax is not allowed"},
      {"npm test && rm -rf x", "error: shell syntax is not allowed"},
      {"go test\n./...", "error: shell syntax is not allowed"},
      {"go test -v=false ./...", "error: targeted go test command must not disable verbose output"},
      {"go test -v=true -run X", "go test -v -run X"},
      {"go test ./...", "go test ./..."},
      {"./node_modules/.bin/vitest run",
       "error: approved dynamic validation requires a bare test-runner executable"},
      {"..", "error: approved dynamic validation requires a bare test-runner executable"},
      {"pytest -q tests/test_a.py", "pytest tests/test_a.py -v"},
      {"python3 -m pytest -vv", "python3 -m pytest -vv"},
      {"vitest run src/a.test.ts -t adds two numbers",
       "vitest run src/a.test.ts -t adds --reporter=verbose"},
      {"vitest run --reporter dot", "vitest run --reporter=verbose"},
      {"vitest -t src/a.test.ts", "vitest --reporter=verbose"},
      {"vitest run --testNamePattern=adds -r dot --reporter=json",
       "vitest run -t adds --reporter=verbose"},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    auto parts = CanonicalValidationCommandParts(c.command);
    EXPECT_EQ(parts ? parts->Canonical : "error: " + parts.error().message(), c.want) << c.command;
  }
  auto parts = CanonicalValidationCommandParts("GO111MODULE=off go test -run X");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->Env, std::vector<std::string>{"GO111MODULE=off"});
  EXPECT_EQ(parts->Argv, (std::vector<std::string>{"go", "test", "-run", "X", "-v"}));
}

TEST(ValidationCommands, TestCommandRecognition) {
  struct {
    const char* command;
    bool want;
  } cases[] = {
      {"npm test", true},
      {"npm run test:unit", true},
      {"yarn vitest run", true},
      {"npx --yes jest", true},
      {"npx vitest@1.6.0 run", true},
      {"python3 -m pytest", true},
      {"make test", true},
      {"node --test a.test.js", true},
      {"gradle connectedAndroidTest", true},
      {"go test ./...", true},
      {"npm run build", false},
      {"pnpm exec jest --listTests", false},
      {"go test -list .", false},
      {"cargo build", false},
      {"mvn -DskipTests test", false},
      {"vitest", false},
      {"./gradlew test", false},
      {"", false},
      // Only a runner's own name is approved, not a scoped or remote package that ends in it.
      {"npx --yes @anyone/jest", false},
      {"pnpm dlx someone/vitest run", false},
      {"npx @anyone/jest@29.0.0", false},
      {"python3 -m tools/pytest", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTestValidationCommand(c.command), c.want) << c.command;
}

}  // namespace
}  // namespace tessivane::agentloop
