#include <gtest/gtest.h>

#include "internal/agentloop/engine_util_test.h"

namespace tessivane::agentloop {
namespace {

using testing::EngineFixture;
using testing::kBg;

TEST(ExecutorRegistryTest, BuiltInKindsAndReplacement) {
  auto r = NewExecutorRegistry();
  EXPECT_EQ(r->Kinds(),
            (std::vector<std::string>{"action", "checkpoint", "compact", "end", "fail",
                                      "for_each", "guidance", "human_gate", "model_swap",
                                      "rollback", "rule", "salvage", "start", "stuck_check",
                                      "task_breakdown", "test", "triage", "verify", "wait"}));
  auto mine =
      std::make_shared<FuncExecutor>([](const base::Context&, ExecContext&) { return base::Ok(); });
  r->Register("wait", mine);
  auto [ex, ok] = r->Get("wait");
  EXPECT_TRUE(ok);
  EXPECT_EQ(ex, mine);
  EXPECT_FALSE(r->Get("mystery").second);
}

TEST(ExecutorRegistryTest, ControlAndHumanGate) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  auto r = NewExecutorRegistry();
  auto fail = std::make_shared<Node>(Node{.ID = "f", .Kind = "fail"});
  ExecContext ec;
  ec.Engine = e.get();
  ec.Node = fail;
  ASSERT_TRUE(r->Lookup("fail")->Execute(kBg, ec));
  EXPECT_EQ(fail->Status, StatusPassed);

  auto gate = std::make_shared<Node>(Node{.ID = "g", .Kind = "human_gate"});
  ExecContext buffered;
  buffered.Engine = e.get();
  buffered.Node = gate;
  buffered.bufferEvents = true;
  ASSERT_TRUE(r->Lookup("human_gate")->Execute(kBg, buffered));
  EXPECT_EQ(gate->Status, StatusWaitingHuman);
  EXPECT_TRUE(buffered.TakeEvents().empty());

  ASSERT_TRUE(e->ConfirmPlan(kBg));
  const size_t before = e->EventLog().size();
  ASSERT_TRUE(r->Lookup("human_gate")->Execute(kBg, buffered));
  EXPECT_EQ(gate->Status, StatusPassed);
  EXPECT_EQ(e->EventLog().size(), before);  // held back while buffering
  auto held = buffered.TakeEvents();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Type, "human_gate_auto_passed");
  EXPECT_EQ(held[0].Detail, "autonomous mode: human gate auto-approved post-confirmation");

  // Without an engine and without buffering the event goes nowhere.
  ExecContext lone;
  lone.Node = gate;
  lone.Emit(Event{.Type = "x"});
  EXPECT_TRUE(lone.TakeEvents().empty());
}

}  // namespace
}  // namespace tessivane::agentloop
