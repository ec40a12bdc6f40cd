#include "internal/agentloop/write_policy.h"

#include <gtest/gtest.h>

namespace tessivane::agentloop {
namespace {

struct PolicyCase {
  const char* path;
  int policy;
  bool allowed;
  const char* authority;
  const char* rule;
};

TEST(AuthorizeWriteTest, Rules) {
  const PolicyCase cases[] = {
      {"", 0, false, "", "outside_workspace"},
      {".", 0, false, "", "outside_workspace"},
      {"..", 0, false, "", "outside_workspace"},
      {"../x", 0, false, "", "outside_workspace"},
      {"a/../../x", 0, false, "", "outside_workspace"},
      {"/etc/hosts", 0, false, "", "outside_workspace"},
      {".git", 0, false, "", "repo_internals"},
      {".git/config", 0, false, "", "repo_internals"},
      {"sub/.git/config", 0, false, "", "repo_internals"},
      {"sub/.GIT/hooks/pre-commit", 0, false, "", "repo_internals"},
      {".Git/HEAD", 0, false, "", "repo_internals"},
      {".github/workflows/ci.yml", 0, true, "workspace", ""},
      {".gitignore", 0, true, "workspace", ""},
      {"docs/.gitkeep", 0, true, "workspace", ""},
      {"docs/AGENT_REQUIRED_RULES.md", 0, false, "", "legacy_contract_sidecar"},
      {"x_agent_required_rules.md", 0, false, "", "legacy_contract_sidecar"},
      {"agent_required_rules.txt", 0, true, "workspace", ""},
      {"locked.go", 0, false, "", "user_lock"},
      {" src/./a.go ", 1, true, "task_scope", ""},
      {"src/a_test.go", 1, true, "task_scope", ""},
      {"src/util.go", 0, true, "workspace", ""},
      {"src/util.go", 1, false, "", "out_of_scope"},
      {"vite.config.ts", 1, true, "project_config", ""},
      {"tsconfig.build.json", 1, true, "project_config", ""},
      {"web/vite.config.ts", 1, false, "", "out_of_scope"},
      {"web/named.go", 1, true, "deterministic_recovery", ""},
      {"lib/x_test.go", 1, false, "", "out_of_scope"},
  };
  for (const auto& c : cases) {
    ActiveWritePolicy = c.policy;
    WriteRequest req;
    req.Workdir = "/w";
    req.Path = c.path;
    req.ApprovedFiles = {"src/a.go", "locked.go"};
    req.ApprovedDirs = {"src", "."};
    req.Locked = [](const std::string& p) { return p == "locked.go"; };
    req.DeterministicEvidence = "FAIL web/named.go:3: undefined";
    const WriteDecision d = AuthorizeWrite(req);
    EXPECT_EQ(d.Allowed, c.allowed) << c.path;
    EXPECT_EQ(d.Authority, c.authority) << c.path;
    EXPECT_EQ(d.Rule, c.rule) << c.path;
    if (std::string_view(c.rule) == "outside_workspace") {
      EXPECT_EQ(d.Reason, "path escapes the workspace");
    }
  }
  ActiveWritePolicy = 0;
}

TEST(AuthorizeWriteTest, ApprovedEntriesAreNotCleaned) {
  ActiveWritePolicy = 1;
  WriteRequest req;
  req.Path = " src/./a.go ";
  req.ApprovedFiles = {"./src/a.go"};
  EXPECT_EQ(AuthorizeWrite(req).Rule, "out_of_scope");
  ActiveWritePolicy = 0;
}

TEST(AuthorizeWriteTest, OverridesLiftOnlyOutOfScope) {
  ActiveWritePolicy = 1;
  WriteRequest req;
  req.ApprovedFiles = {"src/a.go"};
  req.Locked = [](const std::string& p) { return p == "src/locked.go"; };
  req.Overrides = {
      {"src/blank.go", "out_of_scope", "  ", "architect"},
      {"./src/util.go", "out_of_scope", "shared helper", "architect"},
      {".git/config", "repo_internals", "needed", "architect"},
      {"src/locked.go", "user_lock", "needed", "architect"},
      {"../x", "outside_workspace", "needed", "architect"},
  };
  req.Path = "src/util.go";
  WriteDecision d = AuthorizeWrite(req);
  EXPECT_TRUE(d.Allowed);
  EXPECT_EQ(d.Authority, "architect_override");
  EXPECT_EQ(d.Reason, "architect override: shared helper");
  EXPECT_EQ(d.Rule, "out_of_scope");
  ASSERT_TRUE(d.Override);
  EXPECT_EQ(d.Override->Path, "./src/util.go");
  for (const char* p : {"src/blank.go", ".git/config", "src/locked.go", "../x"}) {
    req.Path = p;
    EXPECT_FALSE(AuthorizeWrite(req).Allowed) << p;
  }
  auto deny = DenyWriteFor(req);
  EXPECT_FALSE(deny("src/util.go"));
  EXPECT_TRUE(deny("src/blank.go"));
  ActiveWritePolicy = 0;
}

TEST(AuthorizeWriteTest, DeciderComesFirst) {
  SetWriteDecider([](const WriteRequest& r) {
    return std::make_pair(WriteDecision{false, "", "held", "custom", std::nullopt},
                          r.Path == "held.go");
  });
  WriteRequest req;
  req.Path = "held.go";
  EXPECT_EQ(AuthorizeWrite(req).Rule, "custom");
  req.Path = "free.go";
  EXPECT_EQ(AuthorizeWrite(req).Authority, "workspace");
  SetWriteDecider(nullptr);
}

TEST(IsTestShapedWorkspacePathTest, BaseNameOnly) {
  for (const char* p : {"pkg/Foo_Test.go", "test_util.py", "app.spec.ts", "a.test.js", "x_test.py"})
    EXPECT_TRUE(IsTestShapedWorkspacePath(p)) << p;
  for (const char* p : {"tests/util.go", "contest.go", "testdata/a.go", "latest.go"})
    EXPECT_FALSE(IsTestShapedWorkspacePath(p)) << p;
}

}  // namespace
}  // namespace tessivane::agentloop
