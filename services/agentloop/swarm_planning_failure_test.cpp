#include <gtest/gtest.h>

#include "internal/agentloop/recorder.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/data/swarm_repo.h"
#include "internal/data/test_util.h"
#include "services/agentloop/service.h"
#include "services/agentloop/target_fix.h"

namespace tessivane::services {
namespace {

class SwarmPlanningFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::WriteFile(work_.Join("main.go"), "package main\n"));
    pool_ = data::NewProjectPool(std::nullopt, data::testing::tempStateDirs(state_));
    svc_.loops = std::make_shared<AgentLoopService>(runs_.path());
    svc_.swarms = std::make_shared<data::SwarmRepo>(pool_);
    svc_.emit = [this](const std::string& event, const std::map<std::string, std::string>& p) {
      events_.push_back({event, p});
    };
    rec_.swarm.ID = "sw1";
    rec_.swarm.SrcRoot = work_.path();
    rec_.swarm.LoopID = " coding-tasks ";
    rec_.swarm.Prompt = "  add a login page  ";
    rec_.phase = "created";
    // Creation stored the swarm; its log lines belong to that row.
    ASSERT_TRUE(svc_.swarms->Save(work_.path(), rec_.swarm));
  }
  void TearDown() override { pool_->CloseAll(); }
  std::vector<std::string> storedLogs() {
    std::vector<std::string> out;
    auto rows = svc_.swarms->ListLogs(work_.path(), rec_.swarm.ID, 0);
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows)
      for (const auto& r : *rows) out.push_back(r.Level + " " + r.Message);
    return out;
  }

  base::TempDir state_{"spf-state-"};
  base::TempDir runs_{"spf-runs-"};
  base::TempDir work_{"spf-work-"};
  data::ProjectPoolPtr pool_;
  SwarmService svc_;
  swarmRecord rec_;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> events_;
};

TEST_F(SwarmPlanningFailure, RecordsATerminalRunLinksItAndLogs) {
  svc_.recordLoopPlanningFailureWithWorkspacePolicy(&rec_, base::Error("planner exploded"), true);
  EXPECT_EQ(rec_.swarm.LoopRunID, "sw1");
  auto [meta, meta_err] = agentloop::ReadMeta(runs_.Join("sw1"));
  EXPECT_EQ(meta.Status, "failed");
  EXPECT_EQ(meta.Goal, "add a login page");
  const std::string logged =
      "planning failed before loop compilation; terminal Task Breakdown failure recorded in "
      "agent-loop run sw1: planner exploded";
  ASSERT_EQ(rec_.logs.size(), 1u);
  EXPECT_EQ(rec_.logs[0].Level, "error");
  EXPECT_EQ(rec_.logs[0].Message, logged);
  EXPECT_EQ(storedLogs(), std::vector<std::string>{"error " + logged});
  auto stored = svc_.swarms->Load(work_.path(), "sw1");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->LoopRunID, "sw1");
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].first, "swarm:log");
  EXPECT_EQ(events_[0].second,
            (std::map<std::string, std::string>{
                {"id", "sw1"}, {"level", "error"}, {"message", logged}, {"taskId", ""}}));
  EXPECT_EQ(events_[1].first, "swarm:updated");

  // The swarm now has a loop run: a second failure gets its own plan-bound run.
  svc_.recordLoopPlanningFailureWithWorkspacePolicy(&rec_, base::Error("again"), false);
  const std::string second = rec_.swarm.LoopRunID;
  EXPECT_TRUE(base::HasPrefix(second, "sw1-plan-planning-fai-")) << second;
  EXPECT_EQ(agentloop::ReadMeta(runs_.Join(second)).first.Status, "failed");
  EXPECT_EQ(agentloop::ReadMeta(runs_.Join("sw1")).first.Status, "failed");
  ASSERT_EQ(rec_.logs.size(), 2u);
  EXPECT_TRUE(base::HasSuffix(rec_.logs[1].Message, "run " + second + ": again"));
  EXPECT_EQ(svc_.swarms->Load(work_.path(), "sw1")->LoopRunID, second);
}

TEST_F(SwarmPlanningFailure, AFailedRecordingIsLoggedAndLeavesTheSwarmUnlinked) {
  ASSERT_TRUE(base::MkdirAll(runs_.Join("sw1")));
  svc_.recordLoopPlanningFailureWithWorkspacePolicy(&rec_, base::Error("planner exploded"), true);
  EXPECT_EQ(rec_.swarm.LoopRunID, "");
  const std::string logged =
      "failed to record terminal planning envelope: agentloop: planning failure recording "
      "\"sw1\" already exists";
  ASSERT_EQ(rec_.logs.size(), 1u);
  EXPECT_EQ(rec_.logs[0].Message, logged);
  EXPECT_EQ(storedLogs(), std::vector<std::string>{"error " + logged});
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "swarm:log");
}

TEST_F(SwarmPlanningFailure, NothingIsRecordedWithoutALoopAGoalOrAnError) {
  struct Case {
    const char* name;
    std::function<void(swarmRecord&)> change;
    bool withError;
  };
  const Case cases[] = {
      {"no loop chosen", [](swarmRecord& r) { r.swarm.LoopID = "  "; }, true},
      {"no goal", [](swarmRecord& r) { r.swarm.Prompt = " "; }, true},
      {"no workdir", [](swarmRecord& r) { r.swarm.SrcRoot = ""; }, true},
      {"no error", [](swarmRecord&) {}, false},
  };
  for (const auto& c : cases) {
    swarmRecord rec = rec_;
    c.change(rec);
    svc_.recordLoopPlanningFailureWithWorkspacePolicy(
        &rec, c.withError ? std::optional(base::Error("x")) : std::nullopt, true);
    EXPECT_TRUE(rec.logs.empty()) << c.name;
    EXPECT_FALSE(base::Exists(runs_.Join("sw1"))) << c.name;
  }
  EXPECT_TRUE(events_.empty());
}

TEST(SwarmPlanGoal, PlanThenApprovedThenPrompt) {
  EXPECT_EQ(canonicalPlanGoal(nullptr), "");
  swarmRecord r;
  r.swarm.Prompt = " from the prompt ";
  EXPECT_EQ(canonicalPlanGoal(&r), "from the prompt");
  r.swarm.ApprovedPlanGoal = " approved ";
  EXPECT_EQ(canonicalPlanGoal(&r), "approved");
  r.plan.Goal = " planned ";
  EXPECT_EQ(canonicalPlanGoal(&r), "planned");
  EXPECT_TRUE(base::HasPrefix(freshPlanBoundLoopRunID("s", "  "), "s-plan-unattested-"));
  EXPECT_TRUE(base::HasPrefix(freshPlanBoundLoopRunID("s", "short"), "s-plan-short-"));
}

}  // namespace
}  // namespace tessivane::services
