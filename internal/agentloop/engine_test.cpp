#include "internal/agentloop/engine.h"

#include <gtest/gtest.h>

#include "internal/agentloop/engine_util_test.h"

namespace tessivane::agentloop {
namespace {

using testing::EngineFixture;
using testing::kBg;

TEST(Engine, NewRequirementsAndDefaults) {
  EngineFixture fx;
  Config none;
  EXPECT_EQ(New(none).error().message(), "agentloop: Config.Store and Config.Memory are required");
  auto cfg = fx.MakeConfig("");
  cfg.LLM = nullptr;
  EXPECT_EQ(New(cfg).error().message(), "agentloop: provide Config.LLM or Config.Router");

  struct Case {
    int max_parallel, buffer;
    int want_parallel;
    size_t want_cap;
  };
  for (const auto& c : std::vector<Case>{{-1, 1000, 4, 1000}, {3, 10, 3, 256}}) {
    auto cfg = fx.MakeConfig("");
    cfg.MaxParallel = c.max_parallel;
    cfg.EventBuffer = c.buffer;
    cfg.Recovery.BackoffBaseMS = 7;
    cfg.Recovery.MaxAttempts = 3;
    auto e = New(cfg);
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)->MaxParallel(), c.want_parallel);
    EXPECT_EQ((*e)->Events()->Cap(), c.want_cap);
    EXPECT_TRUE((*e)->RunID.starts_with("run-"));
    const auto& p = (*e)->DefaultRecovery();
    ASSERT_EQ(p.Rungs.size(), 5u);
    EXPECT_EQ(p.Rungs[4].Strategy, "replan");
    EXPECT_EQ(p.BackoffBaseMS, 500);
    EXPECT_EQ(p.BackoffMaxMS, 60000);
    EXPECT_EQ(p.MaxAttempts, 0);
    EXPECT_EQ((*e)->Phases(), (std::vector<std::string>{"schedule_execute", "gates", "recover",
                                                        "propagate", "persist"}));
  }
}

TEST(Engine, PhaseRegistry) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  auto noop = [](const base::Context&, Engine&) { return base::Ok(); };
  EXPECT_EQ(e->ReorderPhases({"gates", "recover", "propagate", "persist"}).error().message(),
            "agentloop: reorder must include all 5 phases");
  EXPECT_EQ(
      e->ReorderPhases({"gates", "gates", "recover", "propagate", "persist"}).error().message(),
      "agentloop: unknown phase \"gates\"");
  EXPECT_EQ(e->Phases().front(), "schedule_execute");
  EXPECT_EQ(e->InsertPhase("x", noop, "nope", false).error().message(),
            "agentloop: unknown anchor phase \"nope\"");
  ASSERT_TRUE(e->InsertPhase("x", noop, "gates", true));
  EXPECT_EQ(e->Phases()[2], "x");
  ASSERT_TRUE(e->RemovePhase("x"));
  EXPECT_EQ(e->RemovePhase("x").error().message(), "agentloop: unknown phase \"x\"");
  EXPECT_EQ(e->SetPipelineByNames({}).error().message(),
            "agentloop: pipeline must contain at least one phase");
  EXPECT_EQ(e->SetPipelineByNames({"gates", "mine2"}).error().message(),
            "agentloop: unknown phase \"mine2\" (register it with RegisterPhase)");

  // Only the listed phases run, in order.
  std::vector<std::string> ran;
  e->RegisterPhase("mine", [&](const base::Context&, Engine&) {
    ran.push_back("mine");
    return base::Ok();
  });
  ASSERT_TRUE(e->SetPipelineByNames({"gates", "mine"}));
  ASSERT_TRUE(e->ReplacePhase("gates", [&](const base::Context&, Engine&) {
    ran.push_back("gates");
    return base::Ok();
  }));
  ASSERT_TRUE(e->step(kBg));
  EXPECT_EQ(ran, (std::vector<std::string>{"gates", "mine"}));
  ASSERT_TRUE(e->ReplacePhase("mine", [](const base::Context&, Engine&) {
    return base::Status(base::Fail(base::Error::Sentinel("inner")));
  }));
  auto st = e->step(kBg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "phase mine: inner");
}

TEST(Engine, EventChannelAndLogBounds) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  for (int i = 0; i < 5001; ++i) e->emit({.Type = "checkpoint", .Node = "{}"});
  EXPECT_EQ(e->DroppedEvents(), 5001 - 256);
  auto log = e->EventLog();
  ASSERT_EQ(log.size(), 5000u);
  EXPECT_EQ(log.front().Seq, 2);
  EXPECT_EQ(log.back().Seq, 5001);
  EXPECT_TRUE(log.back().Node.empty());
  auto first = e->Events()->TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Node, "{}");
}

TEST(Engine, ResetFailuresAndBlackboard) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  auto a = *e->Graph->AddNode(
      Node{.ID = "a", .Kind = "action", .Status = "failed", .Attempts = 2, .LastErr = "x"});
  auto b = *e->Graph->AddNode(Node{.ID = "b",
                                   .Kind = "task",
                                   .Status = "given_up",
                                   .Attempts = 3,
                                   .Cycle = 1,
                                   .RecoveryAttempts = 8,
                                   .LastErr = "y"});
  ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "c", .Kind = "action", .Status = "passed"}));
  EXPECT_EQ(e->ResetFailures(), 2);
  EXPECT_EQ(a->Status, "pending");
  EXPECT_EQ(a->Attempts, 2);
  EXPECT_EQ(a->LastErr, "x");
  EXPECT_EQ(b->Status, "pending");
  EXPECT_EQ(b->RecoveryAttempts, 0);
  EXPECT_EQ(b->LastErr, "");
  e->SetBlackboard("k", 1);
  auto copy = e->BlackboardCopy();
  e->SetBlackboard("k", 2);
  EXPECT_EQ(copy["k"], 1);
}

}  // namespace
}  // namespace tessivane::agentloop
