#include <gtest/gtest.h>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/engine_util_test.h"

namespace tessivane::agentloop {
namespace {

using testing::EngineFixture;

TEST(Restart, ResolvesShortNames) {
  struct Case {
    std::string t1_status, t2_status, last_failed;
    std::string want;  // resolved id or error text
  };
  const std::vector<Case> cases = {
      {"passed", "failed", "", "t2.coder"},
      {"failed", "failed", "t1.coder", "t1.coder"},
      // No failed candidate: the engine's last failed node decides.
      {"passed", "passed", "t2.coder", "t2.coder"},
      {"failed", "failed", "other",
       "agentloop: \"coder\" names 2 cards in run r1 (t1.coder, t2.coder); restart from one of "
       "them"},
  };
  for (const auto& c : cases) {
    EngineFixture fx;
    auto e = *New(fx.MakeConfig());
    ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "t1.coder", .Kind = "action", .Status = c.t1_status}));
    ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "t2.coder", .Kind = "action", .Status = c.t2_status}));
    e->recordFailurePoint(" " + c.last_failed + " ");
    auto r = e->resolveRestartTarget("coder");
    EXPECT_EQ(r ? (*r)->ID : r.error().message(), c.want);
  }
}

TEST(Restart, RestartFromResetsTheTargetAndTheFlowPosition) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  auto coder = *e->Graph->AddNode(Node{.ID = "t1.coder",
                                       .Kind = "action",
                                       .Status = "failed",
                                       .Attempts = 3,
                                       .Cycle = 1,
                                       .LastErr = "x"});
  coder->ErrClass = "transient";
  auto done = *e->Graph->AddNode(Node{.ID = "t1.after", .Kind = "action", .Status = "passed"});
  ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "stop", .Kind = "fail"}));
  e->SetBlackboard("flow:guidance_asks:g", 2);
  e->SetBlackboard("flow:guidance_asked:g", 1);
  e->recordFailurePoint("t1.coder");
  EXPECT_EQ(e->RestartFrom("  ").error().message(), "agentloop: restart needs a node id");
  EXPECT_EQ(e->RestartFrom("nope").error().message(),
            "agentloop: run r1 has no node \"nope\" to restart from");
  EXPECT_EQ(e->RestartFrom(" stop ").error().message(),
            "agentloop: node \"stop\" is a terminal; restart from the card that failed");
  ASSERT_TRUE(e->RestartFrom("coder"));
  EXPECT_EQ(coder->Status, "pending");
  EXPECT_EQ(coder->Attempts, 0);
  EXPECT_EQ(coder->ErrClass, "");
  EXPECT_EQ(done->Status, "passed");
  EXPECT_EQ(e->BlackboardValue("flow:guidance_asks:g"), 0);
  EXPECT_EQ(e->BlackboardValue("flow:guidance_asked:g"), 0);
  EXPECT_EQ(e->FlowPosition(), "t1.coder");
  EXPECT_EQ(e->LastFailedNode(), "");
  auto last = e->EventLog().back();
  EXPECT_EQ(last.Type, "resumed");
  EXPECT_EQ(last.Detail, "restarted from this node");
}

TEST(Restart, FailurePointsAndRetryTargets) {
  EXPECT_EQ(retryTargetForFailedStep("t3.retry-failed-step", "t3.tester"), "t3.tester");
  EXPECT_EQ(retryTargetForFailedStep("t3.retry-failed-step", "t2.tester"), "");
  EXPECT_EQ(retryTargetForFailedStep("retry-failed-step", "tester"), "tester");
  EXPECT_EQ(retryTargetForFailedStep("retry-failed-step", "retry-failed-step"), "");
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  ASSERT_TRUE(
      e->Graph->AddNode(Node{.ID = "b", .Kind = "action", .Status = "failed", .Attempts = 3}));
  ASSERT_TRUE(
      e->Graph->AddNode(Node{.ID = "a", .Kind = "action", .Status = "failed", .Attempts = 3}));
  auto end =
      *e->Graph->AddNode(Node{.ID = "end", .Kind = "end", .Status = "failed", .Attempts = 9});
  EXPECT_EQ(e->lastFailedFlowNode(nullptr), "a");
  EXPECT_EQ(e->lastFailedFlowNode(end), "a");
  EXPECT_EQ(e->lastFailedFlowNode(e->Graph->Node("b")), "b");
}

}  // namespace
}  // namespace tessivane::agentloop
