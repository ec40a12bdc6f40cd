#include "internal/agentloop/model_swap.h"

#include <gtest/gtest.h>

#include "internal/agentloop/engine_util_test.h"

namespace tessivane::agentloop {
namespace {

using testing::EngineFixture;
using testing::kBg;

std::string bb(Engine& e, const std::string& key) {
  auto v = e.BlackboardValue(key);
  return v.is_string() ? v.get<std::string>() : "";
}

TEST(ModelSwap, WalksTheChainOneModelPerExecution) {
  for (bool stick : {false, true}) {
    EngineFixture fx;
    auto e = *New(fx.MakeConfig());
    auto n = *e->Graph->AddNode(Node{.ID = "swap", .Kind = "model_swap"});
    n->Spec = {{"chain", {"m1", "m2"}}, {"role", "coder"}, {"stick", stick}};
    std::vector<std::string> models;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      n->Attempts = attempt;
      n->Status = StatusPending;
      ExecContext ec;
      ec.Engine = e.get();
      ec.Node = n;
      ASSERT_TRUE(execModelSwap(kBg, ec));
      models.push_back(bb(*e, "flow:model_override:coder"));
    }
    EXPECT_EQ(models, (std::vector<std::string>{"m1", "m2", "m2"}));
    if (stick) {
      EXPECT_EQ(n->Status, StatusPassed);
      EXPECT_EQ(n->Out("chain_index"), 2);
    } else {
      EXPECT_EQ(n->Status, StatusFailed);
      EXPECT_EQ(n->LastErr, "model fallback chain exhausted (2 models tried)");
    }
  }
}

TEST(ModelSwap, NonCapabilityFailureSkipsEscalation) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  auto failed = *e->Graph->AddNode(Node{.ID = "code", .Kind = "action", .Agent = "coder"});
  failed->ErrClass = "transient";
  e->SetBlackboard("flow:last_failed_node", "code");
  auto n = *e->Graph->AddNode(Node{.ID = "swap", .Kind = "model_swap"});
  n->Spec = {{"chain", {"m1"}}};
  ExecContext ec;
  ec.Engine = e.get();
  ec.Node = n;
  ASSERT_TRUE(execModelSwap(kBg, ec));
  EXPECT_EQ(n->Status, StatusPassed);
  EXPECT_EQ(n->OutputText("skipped_class"), "transient");
  EXPECT_EQ(n->OutputText("role"), "coder");
  EXPECT_EQ(bb(*e, "flow:model_override:coder"), "");
}

TEST(ModelSwap, OverridesAreLiftedOnGreenOrOnVerification) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  e->SetBlackboard("flow:model_override:coder", "big");
  e->SetBlackboard("flow:model_override_restore:coder", "verification_pass");
  e->SetBlackboard("flow:model_override:", "all");
  e->SetBlackboard("flow:model_override_restore:", "action_pass");
  Node action{.ID = "a", .Kind = "action", .Agent = "coder", .Status = std::string(StatusPassed)};
  clearModelOverrideOnGreen(*e, action);
  EXPECT_EQ(bb(*e, "flow:model_override:coder"), "big");
  EXPECT_EQ(bb(*e, "flow:model_override:"), "");

  Node test{.ID = "t", .Kind = "test", .Status = std::string(StatusSkipped)};
  test.Spec = {
      {"validator", {{"type", "command"}, {"params", {{"restore_model_roles", "coder"}}}}}};
  clearModelOverridesOnVerified(*e, test);
  EXPECT_EQ(bb(*e, "flow:model_override:coder"), "big");
  test.Status = StatusPassed;
  clearModelOverridesOnVerified(*e, test);
  EXPECT_EQ(bb(*e, "flow:model_override:coder"), "");
}

}  // namespace
}  // namespace tessivane::agentloop
