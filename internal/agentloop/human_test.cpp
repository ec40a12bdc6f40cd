#include <gtest/gtest.h>

#include <future>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/engine_util_test.h"

namespace tessivane::agentloop {
namespace {

using testing::AddTask;
using testing::Details;
using testing::EngineFixture;
using testing::kBg;

TEST(Human, ParsePolicyConflictRule) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"x: policy conflict: blocked by no-net: reaches out", "no-net"},
      {"guardian: blocked by  shell-rm  ", "shell-rm"},
      {"guardian: blocked by a then policy conflict: blocked by b: why", "b"},
      {"nothing here", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePolicyConflictRule(c.in), c.want) << c.in;
}

TEST(Human, AnswersAppliedByTheRunLoop) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  AddTask(*e->Graph, "t", {"t.code"});
  auto task = e->Graph->Node("t");
  EXPECT_EQ(e->GiveUp().error().message(), "agentloop: no task is awaiting guidance");

  // Blank guidance re-arms with a fresh budget but records no text.
  task->RecoveryAttempts = 8;
  e->parkAwaitingHuman(task, "exhausted", "", "why", "awaiting_guidance");
  ASSERT_TRUE(e->ProvideGuidance("   "));
  e->applyPendingGuidance();
  EXPECT_EQ(task->Status, "pending");
  EXPECT_EQ(task->RecoveryAttempts, 0);
  EXPECT_TRUE(e->BlackboardValue("recovery_guidance:t").is_null());
  EXPECT_EQ(e->BlackboardValue("flow:guidance_resolved:t"), 1);
  EXPECT_EQ(e->AwaitingGuidance(), "");

  // Long guidance is cut for the blackboard and for the event.
  e->parkAwaitingHuman(task, "exhausted", "", "why", "awaiting_guidance");
  ASSERT_TRUE(e->ProvideGuidance(std::string(5000, 'x')));
  e->applyPendingGuidance();
  EXPECT_EQ(e->BlackboardValue("recovery_guidance:t"), std::string(3000, 'x') + "…");
  EXPECT_EQ(Details(e->EventLog(), "guidance_provided").back(), std::string(200, 'x') + "…");

  // Giving up a node without a last error names the person's decision.
  e->parkAwaitingHuman(task, "exhausted", "", "why", "awaiting_guidance");
  ASSERT_TRUE(e->GiveUp());
  e->applyPendingGuidance();
  EXPECT_EQ(task->Status, "given_up");
  EXPECT_EQ(e->abandonReasonStr(), "task \"t\": given up by human after recovery exhaustion");
}

TEST(Human, GuidanceNode) {
  struct Case {
    std::string name;
    nlohmann::json spec;
    bool people;
    int64_t asks, asked;
    std::string want_status, want_err, want_decision;
  };
  const std::vector<Case> cases = {
      {"budget spent",
       {{"max_asks", 1}},
       true,
       1,
       0,
       "failed",
       "guidance budget spent (1 asks)",
       ""},
      {"outstanding question parks again",
       {{"max_asks", 1}},
       true,
       1,
       1,
       "awaiting_guidance",
       "",
       ""},
      {"headless abort",
       {{"headless_default", "abort"}},
       false,
       0,
       0,
       "failed",
       "no human available; guidance node headless default is abort",
       "headless_abort"},
      {"headless skip",
       {{"headless_default", "skip"}},
       false,
       0,
       0,
       "skipped",
       "",
       "headless_skip"},
      {"headless default", nullptr, false, 0, 0, "passed", "", "headless_continue"},
  };
  for (const auto& c : cases) {
    EngineFixture fx;
    auto cfg = fx.MakeConfig();
    cfg.GuidanceOnExhaustion = c.people;
    auto e = *New(cfg);
    auto g = *e->Graph->AddNode(Node{.ID = "g", .Kind = "guidance"});
    g->Spec = c.spec;
    e->SetBlackboard("flow:guidance_asks:g", c.asks);
    e->SetBlackboard("flow:guidance_asked:g", c.asked);
    ExecContext ec;
    ec.Engine = e.get();
    ec.Node = g;
    ASSERT_TRUE(execGuidance(kBg, ec));
    EXPECT_EQ(g->Status, c.want_status) << c.name;
    EXPECT_EQ(g->LastErr, c.want_err) << c.name;
    EXPECT_EQ(g->OutputText("decision"), c.want_decision) << c.name;
    if (c.want_status == "awaiting_guidance") {
      EXPECT_EQ(e->BlackboardValue("flow:guidance_asks:g"), c.asks) << c.name;
    }
  }
}

TEST(Human, GuidanceNodeAskedThenAnswered) {
  EngineFixture fx;
  auto cfg = fx.MakeConfig();
  cfg.GuidanceOnExhaustion = true;
  auto e = *New(cfg);
  auto g = *e->Graph->AddNode(Node{.ID = "t1.ask", .Kind = "guidance"});
  ExecContext ec;
  ec.Engine = e.get();
  ec.Node = g;
  ASSERT_TRUE(execGuidance(kBg, ec));
  EXPECT_EQ(e->AwaitingGuidance(), "t1.ask");
  ASSERT_TRUE(e->ProvideGuidance("use the cache"));
  e->applyPendingGuidance();
  e->SetBlackboard("flow:failure_hashes", nlohmann::json{{"x|1", 2}});
  ASSERT_TRUE(execGuidance(kBg, ec));
  EXPECT_EQ(g->Status, "passed");
  EXPECT_EQ(g->OutputText("guidance"), "use the cache");
  EXPECT_EQ(e->BlackboardValue("flow:human_guidance:t1"), "use the cache");
  EXPECT_EQ(e->BlackboardValue("recovery_guidance:t1.ask"), "");
  EXPECT_EQ(e->BlackboardValue("flow:failure_hashes"), nlohmann::json::object());
}

TEST(Human, StepMode) {
  EngineFixture fx;
  auto cfg = fx.MakeConfig();
  cfg.StepMode = true;
  auto e = *New(cfg);
  AddTask(*e->Graph, "t", {"t.code"});
  ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "loose", .Kind = "action"}));
  EXPECT_EQ(e->Advance("x").error().message(), "agentloop: no node is awaiting a step");

  struct Case {
    std::string node;
    bool turn_off;
    std::string guidance_key;  // where the step's guidance lands, empty when dropped
  };
  for (const auto& c : std::vector<Case>{
           {"t.code", false, "recovery_guidance:t"}, {"loose", false, ""}, {"loose", true, ""}}) {
    e->SetStepMode(true);
    auto node = e->Graph->Node(c.node);
    auto done = std::async(std::launch::async, [&] { return e->stepGate(kBg, node); });
    for (;;) {
      auto ev = e->Events()->Recv(kBg);
      ASSERT_TRUE(ev);
      if (ev->Type == "awaiting_step") {
        EXPECT_EQ(ev->Detail, "about to run action " + c.node);
        break;
      }
    }
    auto info = e->StepInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->NodeID, c.node);
    if (c.turn_off)
      e->SetStepMode(false);
    else
      ASSERT_TRUE(e->Advance("look at the tests"));
    ASSERT_TRUE(done.get());
    EXPECT_FALSE(e->StepInfo());
    if (!c.guidance_key.empty()) {
      EXPECT_EQ(e->BlackboardValue(c.guidance_key), "look at the tests");
    }
  }
}

}  // namespace
}  // namespace tessivane::agentloop
