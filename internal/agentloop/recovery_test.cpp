#include <gtest/gtest.h>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/engine_util_test.h"

namespace tessivane::agentloop {
namespace {

using testing::AddTask;
using testing::Details;
using testing::EngineFixture;
using testing::kBg;

std::vector<std::string> Strategies(Engine& e) {
  std::vector<std::string> out;
  for (const auto& d : Details(e.EventLog(), "recovery_attempt"))
    out.push_back(d.substr(9, d.find(' ') - 9));
  return out;
}

TEST(Recovery, DefaultLadderByErrorClass) {
  struct Case {
    std::string cls;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"transient",
       {"retry", "repair", "repair", "repair", "review_then_repair", "review_then_repair",
        "alternative", "alternative"}},
      {"deterministic",
       {"repair", "repair", "repair", "review_then_repair", "review_then_repair", "alternative",
        "alternative", "replan"}},
  };
  for (const auto& c : cases) {
    EngineFixture fx;
    auto e = *New(fx.MakeConfig());
    AddTask(*e->Graph, "t", {"t.code"});
    auto task = e->Graph->Node("t");
    auto gate = e->Graph->Node("t.gate");
    for (int i = 0; i < 9; ++i) {
      auto code = e->Graph->Node("t.code");
      code->Status = "failed";
      code->ErrClass = c.cls;
      ASSERT_TRUE(e->recoverTask(kBg, task, gate));
    }
    EXPECT_EQ(Strategies(*e), c.want) << c.cls;
    EXPECT_EQ(task->Status, "given_up") << c.cls;
    EXPECT_EQ(Details(e->EventLog(), "recovery_exhausted").back(),
              "recovery budget exhausted after 8 attempts:  (no guidance consumer: giving up)");
    EXPECT_EQ(e->abandonReasonStr(), "task \"t\": recovery budget exhausted after 8 attempts: ");
  }
}

TEST(Recovery, RetryRearmsOnlyFailedNodesOtherRungsResetActions) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  AddTask(*e->Graph, "t", {"t.a", "t.b"});
  auto task = e->Graph->Node("t");
  auto gate = e->Graph->Node("t.gate");
  e->Graph->Node("t.a")->Status = "passed";
  e->Graph->Node("t.b")->Status = "failed";
  e->Graph->Node("t.check")->Status = "failed";
  gate->Status = "failed";
  ASSERT_TRUE(e->recoverTask(kBg, task, gate));  // retry
  EXPECT_EQ(e->Graph->Node("t.a")->Status, "passed");
  EXPECT_EQ(e->Graph->Node("t.b")->Status, "pending");
  EXPECT_EQ(e->Graph->Node("t.check")->Status, "pending");
  EXPECT_EQ(gate->Status, "pending");
  e->Graph->Node("t.b")->Status = "passed";
  ASSERT_TRUE(e->recoverTask(kBg, task, gate));  // repair
  EXPECT_EQ(e->Graph->Node("t.a")->Status, "pending");
  EXPECT_EQ(e->Graph->Node("t.b")->Status, "pending");
}

TEST(Recovery, BudgetAndBackoff) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  AddTask(*e->Graph, "t", {"t.code"});
  auto task = e->Graph->Node("t");
  task->Recovery.Rungs = {{.Strategy = "again", .Attempts = 0}};
  task->Recovery.MaxAttempts = 50;
  task->Recovery.BackoffBaseMS = 10;
  task->Recovery.BackoffMaxMS = 10;
  task->RecoveryAttempts = 19;
  ASSERT_TRUE(e->recoverTask(kBg, task, nullptr));
  EXPECT_EQ(Details(e->EventLog(), "recovery_attempt").back(),
            "strategy=again agent= attempt=20/20 cycle=0");
  ASSERT_TRUE(e->recoverTask(kBg, task, nullptr));
  EXPECT_EQ(task->Status, "given_up");

  // Back-off: 100, 200, 400, 800, then 1000 ms, plus jitter below the base.
  RecoveryPolicy p{.BackoffBaseMS = 10, .BackoffMaxMS = 10};
  const int64_t want[] = {100, 200, 400, 800, 1000, 1000};
  for (int cycle = 1; cycle <= 6; ++cycle) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(backoff(p, cycle)).count();
    EXPECT_GE(d, want[cycle - 1]) << cycle;
    EXPECT_LT(d, want[cycle - 1] + 100) << cycle;
  }
}

TEST(Recovery, CompletedPassWaitsAndCancellationKeepsCycle) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  AddTask(*e->Graph, "t", {"t.code"});
  auto task = e->Graph->Node("t");
  task->Recovery.Rungs = {{.Strategy = "again", .Attempts = 1}};
  ASSERT_TRUE(e->recoverTask(kBg, task, nullptr));
  auto [ctx, cancel] = base::Context::WithCancel(kBg);
  cancel();
  auto st = e->recoverTask(ctx, task, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ContextCanceled()));
  EXPECT_EQ(task->Cycle, 1);
  EXPECT_EQ(task->Attempts, 0);
  auto cycles = Details(e->EventLog(), "recovery_cycle");
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_TRUE(cycles[0].starts_with("ladder cycle 1, backing off ")) << cycles[0];
  EXPECT_TRUE(cycles[0].ends_with(" (within recovery budget 8)")) << cycles[0];
}

TEST(Recovery, PolicyConflictOnExhaustion) {
  for (bool people : {true, false}) {
    EngineFixture fx;
    auto cfg = fx.MakeConfig();
    cfg.GuidanceOnExhaustion = people;
    auto e = *New(cfg);
    AddTask(*e->Graph, "t", {"t.code"});
    auto task = e->Graph->Node("t");
    task->RecoveryAttempts = 8;
    e->setRecovery("t", "",
                   std::vector<std::string>{"t.code: policy conflict: blocked by no-rm: rm -rf"});
    ASSERT_TRUE(e->recoverTask(kBg, task, e->Graph->Node("t.gate")));
    const std::string m =
        "recovery budget exhausted after 8 attempts: t.code: policy conflict: "
        "blocked by no-rm: rm -rf";
    if (people) {
      EXPECT_EQ(task->Status, "awaiting_guidance");
      auto w = e->AwaitingPolicy();
      EXPECT_EQ(w.NodeID, "t");
      EXPECT_EQ(w.Rule, "no-rm");
      EXPECT_EQ(w.Detail, m);
      EXPECT_EQ(Details(e->EventLog(), "awaiting_policy_decision").size(), 1u);
    } else {
      EXPECT_EQ(task->Status, "given_up");
      EXPECT_EQ(task->LastErr, m + " (policy conflict, no human to decide: giving up)");
      EXPECT_EQ(Details(e->EventLog(), "recovery_exhausted").back(),
                m + " (policy conflict, headless: giving up)");
      EXPECT_EQ(e->Graph->Node("t.gate")->Status, "given_up");
    }
  }
}

TEST(Recovery, FailureHandlerGuidanceAndArming) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  AddTask(*e->Graph, "t", {"t.code"});
  ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "t.fix", .Kind = "action", .ParentID = "t"}));
  ASSERT_TRUE(e->Graph->AddEdge("t.code", "t.fix", "on_failure"));
  auto task = e->Graph->Node("t");
  e->Graph->Node("t.code")->Status = "failed";
  EXPECT_TRUE(e->failureHandlerArmed(task));
  auto fix = e->Graph->Node("t.fix");
  fix->Status = "passed";
  fix->SetOutput("text", std::string(4000, 'g'));
  EXPECT_FALSE(e->failureHandlerArmed(task));
  e->applyFailureGuidance();
  e->setRecovery("t", "hint", std::vector<std::string>{});
  EXPECT_EQ(e->recoveryHintFor("t"),
            "hint\n\nFailure-pathway guidance:\n" + std::string(3000, 'g') + "…");
}

}  // namespace
}  // namespace tessivane::agentloop
