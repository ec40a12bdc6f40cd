#include "internal/agentloop/task_breakdown.h"

#include <gtest/gtest.h>

#include "internal/agentloop/engine_util_test.h"

namespace tessivane::agentloop {
namespace {

using testing::EngineFixture;
using testing::kBg;

TEST(TaskBreakdown, ChecksThePreflightAttestation) {
  const nlohmann::json good = {{"plan_source", "loop-builder-preflight"},
                               {"preflight_node_id", "tb"},
                               {"task_count", 3.0},
                               {"preflight_execution", "precompile_attestation"},
                               {"preflight_status", "attested"},
                               {"preflight_plan_artifact_sha256", "sha256:ab"},
                               {"preflight_plan_task_count", 3}};
  struct Case {
    std::string name;
    nlohmann::json patch;
    std::string err;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"attested", nlohmann::json::object(), ""},
      {"manual attestation", {{"preflight_execution", "manual_plan_attestation"}}, ""},
      {"no plan", {{"plan_source", "other"}}, "has no approved preflight plan"},
      {"no card", {{"preflight_node_id", " "}}, "has no preflight card identity"},
      {"other card",
       {{"preflight_node_id", "tb2"}},
       "cannot use preflight that belongs to card tb2"},
      {"count as text", {{"task_count", "3"}}, "has no planned tasks"},
      {"not persisted",
       {{"preflight_execution", "live"}},
       "lacks a persisted precompile attestation"},
      {"status case", {{"preflight_status", "Attested"}}, "preflight is not attested"},
      {"no hash", {{"preflight_plan_artifact_sha256", ""}}, "has no attested plan artifact hash"},
      {"count mismatch",
       {{"preflight_plan_task_count", 2}},
       "preflight task count 2 does not match compiled count 3"},
  };
  for (const auto& c : cases) {
    EngineFixture fx;
    auto e = *New(fx.MakeConfig());
    auto n = *e->Graph->AddNode(Node{.ID = "tb", .Kind = "task_breakdown"});
    n->Outputs = good;
    n->Outputs.update(c.patch);
    ExecContext ec;
    ec.Engine = e.get();
    ec.Node = n;
    auto st = execTaskBreakdown(kBg, ec);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().message();
      EXPECT_EQ(n->Status, StatusPassed);
      EXPECT_EQ(n->OutputText("text"), "Attested precompiled task breakdown: 3 task(s)");
      EXPECT_EQ(e->BlackboardValue("out:tb"), "Attested precompiled task breakdown: 3 task(s)");
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), "agentloop: task breakdown node tb " + c.err) << c.name;
      EXPECT_NE(n->Status, StatusPassed) << c.name;
    }
  }
}

}  // namespace
}  // namespace tessivane::agentloop
