#include <gtest/gtest.h>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/engine_util_test.h"

namespace tessivane::agentloop {
namespace {

using testing::EngineFixture;
using testing::kBg;

TEST(Executors, TriageStampsTheClassOfTheLastFailedNode) {
  struct Case {
    std::string last, err_class, want;
    int64_t after;
  };
  const std::vector<Case> cases = {
      {"build", " transient ", "transient", 1500},
      {"build", "unsupported_verifier", "verification_unavailable", 0},
      {"build", "", "default", 0},
      {"ghost", "", "default", 0},
  };
  for (const auto& c : cases) {
    EngineFixture fx;
    auto e = *New(fx.MakeConfig());
    auto build = *e->Graph->AddNode(Node{.ID = "build", .Kind = "action", .Status = "failed"});
    build->ErrClass = c.err_class;
    build->RetryAfterMS = c.after;
    auto triage = *e->Graph->AddNode(Node{.ID = "triage", .Kind = "triage"});
    e->SetBlackboard("flow:last_failed_node", c.last);
    ExecContext ec;
    ec.Engine = e.get();
    ec.Node = triage;
    ASSERT_TRUE(execTriage(kBg, ec));
    EXPECT_EQ(triage->Status, "passed");
    EXPECT_EQ(triage->ErrClass, c.want);
    EXPECT_EQ(triage->OutputText("class"), c.want);
    EXPECT_EQ(triage->OutputText("from"), c.last);
    EXPECT_EQ(e->BlackboardValue("flow:triage_class"), c.want);
    EXPECT_EQ(e->BlackboardValue("flow:retry_after_ms"), c.after);
  }
}

TEST(Executors, WaitTakesTheHintedDelayAndEndsWithItsContext) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  auto wait = *e->Graph->AddNode(Node{.ID = "w", .Kind = "wait", .Attempts = 1});
  e->SetBlackboard("flow:retry_after_ms", 2);
  ExecContext ec;
  ec.Engine = e.get();
  ec.Node = wait;
  ASSERT_TRUE(execWait(kBg, ec));
  EXPECT_EQ(wait->Status, "passed");
  EXPECT_EQ(e->BlackboardValue("flow:retry_after_ms"), 0);
  ASSERT_EQ(e->EventLog().back().Detail, "backing off 2ms (visit 1)");

  // Without a hint: the base doubled once per earlier visit; an ended context ends the sleep.
  wait->Attempts = 3;
  auto [ctx, cancel] = base::Context::WithCancel(kBg);
  cancel();
  auto st = execWait(ctx, ec);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ContextCanceled()));
  EXPECT_EQ(e->EventLog().back().Detail, "backing off 4s (visit 3)");
}

}  // namespace
}  // namespace tessivane::agentloop
