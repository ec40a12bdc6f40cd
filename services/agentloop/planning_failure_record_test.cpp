#include "services/agentloop/planning_failure_record.h"

#include <gtest/gtest.h>

#include "internal/agentloop/recorder.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/temp_dir.h"
#include "internal/llm/llm.h"

namespace tessivane::services {
namespace {

struct Fixture {
  base::TempDir runs{"pf-runs-"};
  base::TempDir work{"pf-work-"};
  AgentLoopService service{runs.path()};
  Fixture() { EXPECT_TRUE(base::WriteFile(work.Join("main.go"), "package main\n")); }
  planningFailureRequest request(std::string id, base::Error err, bool policy) {
    return {.RunID = std::move(id),
            .Goal = "add a login page",
            .Workdir = work.path(),
            .Failure = std::move(err),
            .WorkspacePolicyChecked = policy};
  }
};

const nlohmann::json& nodeOf(const nlohmann::json& graph, const std::string& id) {
  for (const auto& n : graph["nodes"])
    if (n["id"] == id) return n;
  static const nlohmann::json none;
  return none;
}

TEST(PlanningFailureRecordTest, PolicyDenialRunViewAndEnvelope) {
  Fixture f;
  llm::PolicyConflictError pc;
  pc.Rule = "workspace.scope";
  pc.Reason = "the goal leaves the workspace";
  auto view = recordPlanningFailure(&f.service, f.request("swarm-1", pc.ToError(), true));
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->RunID, "swarm-1");
  EXPECT_EQ(view->State, "failed");
  const auto graph = nlohmann::json::parse(ToJSON(view->Graph).dump());
  ASSERT_EQ(graph["nodes"].size(), 12u);
  EXPECT_EQ(nodeOf(graph, "breakdown")["status"], "failed");
  EXPECT_EQ(nodeOf(graph, "guardian-safety-preflight")["status"], "passed");

  const std::string dir = f.runs.Join("swarm-1");
  auto env =
      base::DecodeStrict(base::ReadFile(dir + "/artifacts/planning-failure/envelope.json").value());
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)["schema_version"], 3);
  EXPECT_EQ((*env)["failure_kind"], "policy_denial");
  EXPECT_EQ((*env)["err_class"], "rule_violation");
  EXPECT_EQ((*env)["stage"], "task_breakdown");
  EXPECT_EQ((*env)["workspace_policy_checked"], true);
  EXPECT_FALSE((*env)["workspace_inventory_sha256"].get<std::string>().empty());
  EXPECT_EQ((*env)["source_root"], planningFailureCanonicalRoot(f.work.path()));

  auto events = agentloop::ReadEvents(dir);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 12u);
  EXPECT_EQ((*events)[9].Detail, "preflight-triage -> fail [class == rule_violation]");
  EXPECT_EQ(events->back().Type, "run_failed");
  auto [meta, meta_err] = agentloop::ReadMeta(dir);
  EXPECT_EQ(meta.Status, "failed");
  EXPECT_FALSE(base::Exists(dir + "/task-breakdown-preflight.json"));

  auto again = recordPlanningFailure(&f.service, f.request("swarm-1", pc.ToError(), true));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "agentloop: planning failure recording \"swarm-1\" already exists");
}

TEST(PlanningFailureRecordTest, PreflightFailureWithoutPolicyCheck) {
  Fixture f;
  WorkspacePreflightError pre;
  pre.Kind = "workspace_read_only";
  auto view = recordPlanningFailure(&f.service, f.request("swarm-2", pre.ToError(), false));
  ASSERT_TRUE(view) << view.error().message();
  const std::string dir = f.runs.Join("swarm-2");
  auto events = agentloop::ReadEvents(dir);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 10u);
  EXPECT_EQ((*events)[7].Detail,
            "preflight-triage -> preflight-environment-guidance [class == "
            "verification_unavailable; post-exhaustion human lane recorded, not executed]");
  const auto graph = nlohmann::json::parse(ToJSON(view->Graph).dump());
  const auto& guard = nodeOf(graph, "guardian-safety-preflight");
  EXPECT_EQ(guard["status"], "skipped");
}

TEST(PlanningFailureRecordTest, Checks) {
  Fixture f;
  struct Case {
    std::string id, goal, workdir;
    std::optional<base::Error> err;
    std::string want;
  };
  const std::string w = f.work.path();
  const std::vector<Case> cases = {
      {"a/b", "g", w, base::Error("x"), "agentloop: invalid planning failure run id \"a/b\""},
      {"a\\b", "g", w, base::Error("x"), "agentloop: invalid planning failure run id \"a\\\\b\""},
      {"r", " ", w, base::Error("x"), "agentloop: planning failure goal required"},
      {"r", "g", " ", base::Error("x"), "agentloop: planning failure workdir required"},
      {"r", "g", w, base::Error(" "), "agentloop: planning failure reason required"},
      {"r", "g", w, std::nullopt, "agentloop: planning failure reason required"},
      {"..", "g", w, base::Error("x"),
       "agentloop: planning failure recording \"..\" already exists"},
  };
  for (const auto& c : cases) {
    auto got = recordPlanningFailure(
        &f.service, {.RunID = c.id, .Goal = c.goal, .Workdir = c.workdir, .Failure = c.err});
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().message(), c.want);
  }
  EXPECT_FALSE(recordPlanningFailure(nullptr, {}));
  EXPECT_FALSE(base::Exists(f.runs.Join("r")));
}

}  // namespace
}  // namespace tessivane::services
