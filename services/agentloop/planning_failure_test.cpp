#include "services/agentloop/planning_failure.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/temp_dir.h"
#include "internal/llm/llm.h"

namespace tessivane::services {
namespace {

TEST(PlanningFailureTest, Classification) {
  WorkspacePreflightError pre;
  pre.Kind = "command_unavailable";
  pre.Tool = " go ";
  pre.ExpectedTools = {"node", "go"};
  llm::PolicyConflictError policy;
  policy.Rule = "r";
  policy.Reason = "the workspace is off limits";
  struct Case {
    std::optional<base::Error> err;
    std::string kind;
    std::string cls;
  };
  const std::vector<Case> cases = {
      {base::Wrap(pre.ToError(), "plan: invalid JSON"), "tool_unavailable",
       "verification_unavailable"},
      {base::Error("planner call failed: HTTP 503"), "provider_failure", "transient"},
      {base::Error("Invalid JSON after npm install"), "plan_schema", "invalid_attestation"},
      {base::Wrap(policy.ToError(), "workspace"), "policy_denial", "rule_violation"},
      {base::Error("refused (policy) the goal"), "policy_denial", "rule_violation"},
      {base::Error("files to edit missing"), "file_scope", "invalid_attestation"},
      {base::Error("executable file not found in $PATH"), "tool_unavailable",
       "verification_unavailable"},
      {base::Error("the workdir is gone"), "workspace_bootstrap", "verification_unavailable"},
      {base::Error("something odd"), "planner_failure", "default"},
  };
  for (const auto& c : cases) {
    auto got = classifyPlanningFailure(c.err);
    EXPECT_EQ(got.Kind, c.kind) << c.err->message();
    EXPECT_EQ(got.ErrClass, c.cls) << c.err->message();
    EXPECT_EQ(got.Remediation, planningFailureRemediation(c.kind));
  }
  auto got = classifyPlanningFailure(base::Wrap(pre.ToError(), "plan"));
  ASSERT_TRUE(got.Evidence);
  EXPECT_EQ(base::Marshal(*got.Evidence).value(),
            R"({"kind":"command_unavailable","tool":"go","expected_tools":["go","node"]})");
  EXPECT_EQ(classifyPlanningFailure(base::Error("HTTP 503")).Remediation,
            "Retry planning after the provider is available. This failed attempt did not "
            "schedule another retry beyond the recorded planner attempts.");
}

TEST(PlanningFailureTest, DigestsAndInventories) {
  core::WorkspaceDeliverableManifest a;
  a.SchemaVersion = 1;
  a.Files = {{"b.go", "create", false}, {"a.go", "edit", true}, {"a.go", "edit", false}};
  auto b = a;
  std::reverse(b.Files.begin(), b.Files.end());
  const auto digest = planningFailureManifestSHA256(a);
  EXPECT_TRUE(digest.starts_with("sha256:"));
  EXPECT_EQ(digest.size(), 71u);
  EXPECT_EQ(digest, planningFailureManifestSHA256(b));
  EXPECT_EQ(planningFailureManifestSHA256(std::nullopt), "");

  EXPECT_EQ(planningFailureContentInventory("  "),
            (std::pair<std::string, std::string>{"", "workspace root unavailable"}));
  base::TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir.Join("main.go"), "package main\n"));
  auto [sum, err] = planningFailureContentInventory(dir.path());
  EXPECT_EQ(err, "");
  EXPECT_FALSE(sum.empty());
}

TEST(PlanningFailureTest, EnvelopeKeys) {
  planningFailureEnvelope e;
  e.RunID = "loop-0000abcd";
  e.Goal = "g";
  e.Reason = "r";
  e.ErrClass = "default";
  e.FailureKind = "planner_failure";
  auto text = base::Marshal(ToJSON(e)).value();
  EXPECT_EQ(
      text,
      R"({"schema_version":3,"run_id":"loop-0000abcd","goal":"g","workdir":"","stage":"task_breakdown","reason":"r","err_class":"default","failure_kind":"planner_failure","workspace_policy_checked":false,"created_at":"1970-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace tessivane::services
