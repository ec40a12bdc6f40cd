#include "services/agentloop/toolchain_preflight.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::services {
namespace {

TEST(TaskBreakdownPreflightTest, FileRoundTripAndStamp) {
  base::TempDir dir("preflight-");
  auto none = readTaskBreakdownPreflight(dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(writeTaskBreakdownPreflight(dir.path(), std::nullopt));
  EXPECT_FALSE(base::Exists(dir.Join("task-breakdown-preflight.json")));

  core::TaskBreakdownPreflight p;
  p.Execution = "precompile_attestation";
  p.Status = "attested";
  p.Reason = "plan_compiled";
  p.AuthoredLoopSpecID = "loop-1";
  p.TaskBreakdownNodeID = "plan";
  p.Invocation = 2;
  p.PlanArtifactSHA256 = "abc";
  p.PlanTaskCount = 4;
  p.Attempts = {core::TaskBreakdownPlannerAttempt{
      .ID = "a1", .Invocation = 2, .Stage = "plan", .Round = 1, .Status = "ok"}};
  ASSERT_TRUE(writeTaskBreakdownPreflight(dir.path(), p));
  auto text = base::ReadFile(dir.Join("task-breakdown-preflight.json"));
  ASSERT_TRUE(text);
  EXPECT_TRUE(
      text->starts_with("{\n  \"execution\": \"precompile_attestation\",\n  \"status\": "
                        "\"attested\",\n  \"reason\": \"plan_compiled\",\n"))
      << *text;
  auto back = readTaskBreakdownPreflight(dir.path());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, p);

  agentloop::Graph g;
  ASSERT_TRUE(g.AddNode(agentloop::Node{.ID = "plan", .Kind = "task_breakdown"}));
  ASSERT_TRUE(g.AddNode(agentloop::Node{.ID = "other", .Kind = "task_breakdown"}));
  applyTaskBreakdownPreflightAttestation(&g, *back);
  const auto plan = g.Node("plan");
  EXPECT_EQ(plan->OutputText("preflight_status"), "attested");
  EXPECT_EQ(plan->Out("preflight_plan_task_count"), 4);
  EXPECT_EQ(plan->Out("preflight_planner_attempt_count"), 1);
  EXPECT_TRUE(g.Node("other")->Outputs.is_null());

  ASSERT_TRUE(base::WriteFile(dir.Join("task-breakdown-preflight.json"), "{"));
  EXPECT_FALSE(readTaskBreakdownPreflight(dir.path()));
}

TEST(ToolchainPreflightTest, EvidenceNamesEachMissingTool) {
  const std::string text = toolchainPreflightEvidence(
      {{.Name = "go", .Reason = "the workspace has a go.mod", .Remedy = "Install Go."}});
  EXPECT_EQ(text,
            "TOOLCHAIN NOT AVAILABLE — this run cannot be verified on this machine, so it was "
            "stopped before making any change.\n\n- `go` is not installed (needed because the "
            "workspace has a go.mod).\n  Install Go.\n\nTessivane looked in your PATH, your login "
            "shell's PATH, and the usual install locations (Homebrew, nvm, Volta, ~/.local/bin).");
  EXPECT_EQ(toolchainPreflightEvidence({}), "");
}

}  // namespace
}  // namespace tessivane::services
