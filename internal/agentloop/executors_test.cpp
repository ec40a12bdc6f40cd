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
    std::string from;
  };
  const std::vector<Case> cases = {
      {"build", " transient ", "transient", 1500, "build"},
      {"build", "unsupported_verifier", "verification_unavailable", 0, "build"},
      {"build", "", "default", 0, "build"},
      // A node that has left the graph reports nothing about itself.
      {"ghost", "", "default", 0, ""},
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
    EXPECT_EQ(triage->OutputText("from"), c.from);
    EXPECT_EQ(e->BlackboardValue("flow:triage_class"), c.want);
    EXPECT_EQ(e->BlackboardValue("flow:retry_after_ms"), c.after);
  }
}

struct WaitFixture {
  EngineFixture fx;
  std::unique_ptr<Engine> e = *New(fx.MakeConfig());
  NodePtr node = *e->Graph->AddNode(Node{.ID = "w", .Kind = "wait"});
  int64_t slept_ms = 0;
  // Portions after which the run is cancelled; -1 never.
  int cancel_after = -1;
  int portions = 0;
  base::CancelFunc cancel;

  WaitFixture() {
    e->sleep = [this](const base::Context& ctx, std::chrono::nanoseconds d) -> base::Status {
      EXPECT_LE(d, std::chrono::seconds(1));
      slept_ms += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      if (++portions == cancel_after) cancel();
      if (auto err = ctx.Err()) return base::Fail(*err);
      return base::Ok();
    };
  }
  base::Status Run(const base::Context& ctx) {
    slept_ms = 0;
    portions = 0;
    node->Attempts++;
    ExecContext ec;
    ec.Engine = e.get();
    ec.Node = node;
    return execWait(ctx, ec);
  }
};

TEST(Executors, WaitBacksOffOrTakesTheHintOnce) {
  struct Case {
    nlohmann::json spec;
    int visit;
    int64_t hint, want;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {nullptr, 1, 0, 1000, "backing off 1s (visit 1)"},
      {nullptr, 2, 0, 2000, "backing off 2s (visit 2)"},
      {nullptr, 3, 0, 4000, "backing off 4s (visit 3)"},
      {nullptr, 9, 0, 60000, "backing off 1m0s (visit 9)"},
      {{{"base_ms", 1000}, {"max_ms", 5000}}, 4, 0, 5000, "backing off 5s (visit 4)"},
      {{{"base_ms", 0}, {"max_ms", -3}}, 1, 0, 1000, "backing off 1s (visit 1)"},
      {{{"base_ms", 1500}}, 1, 0, 1500, "backing off 1.5s (visit 1)"},
      {nullptr, 1, 90000, 90000, "backing off 1m30s (visit 1)"},
      {nullptr, 1, 700000, 600000, "backing off 10m0s (visit 1)"},
      {nullptr, 1, 500, 500, "backing off 500ms (visit 1)"},
  };
  for (const auto& c : cases) {
    WaitFixture f;
    f.node->Spec = c.spec;
    f.node->Attempts = c.visit - 1;
    if (c.hint) f.e->SetBlackboard("flow:retry_after_ms", c.hint);
    ASSERT_TRUE(f.Run(kBg));
    EXPECT_EQ(f.slept_ms, c.want) << c.detail;
    EXPECT_EQ(f.node->Status, "passed");
    EXPECT_EQ(f.node->Out("slept_ms"), c.want);
    EXPECT_EQ(f.e->EventLog().back().Detail, c.detail);
    if (c.hint) {
      EXPECT_EQ(f.e->BlackboardValue("flow:retry_after_ms"), 0);
      // The hint is used once: the next visit backs off again.
      ASSERT_TRUE(f.Run(kBg));
      EXPECT_EQ(f.slept_ms, 2000);
    }
  }
}

TEST(Executors, CancelledWaitReturnsAtOnceWithoutSleptMS) {
  WaitFixture f;
  f.node->Attempts = 2;  // third visit: 4 s
  auto [ctx, cancel] = base::Context::WithCancel(kBg);
  f.cancel = cancel;
  f.cancel_after = 2;
  auto st = f.Run(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ContextCanceled()));
  EXPECT_EQ(f.portions, 2);
  EXPECT_TRUE(f.node->Out("slept_ms").is_null());
  EXPECT_NE(f.node->Status, "passed");
}

TEST(Executors, StuckCheckCountsTheLastFailure) {
  struct Case {
    nlohmann::json spec;
    int count;  // -1: no failure recorded
    bool hashed;
    std::string status, err;
  };
  const std::string stuck2 =
      "stuck: the same normalized failure repeated 2\u00d7 (threshold 2) \u2014 redirecting for "
      "escalation";
  const std::vector<Case> cases = {
      {nullptr, -1, true, "passed", ""},
      {{{"threshold", 2}}, 2, true, "failed", stuck2},
      {{{"threshold", 2}}, 1, true, "passed", ""},
      {{{"threshold", 0}}, 2, true, "passed", ""},
      {{{"threshold", -1}}, 3, false, "failed",
       "stuck: the same normalized failure repeated 3\u00d7 (threshold 3) \u2014 redirecting for "
       "escalation"},
  };
  for (const auto& c : cases) {
    EngineFixture fx;
    auto e = *New(fx.MakeConfig());
    auto n = *e->Graph->AddNode(Node{.ID = "stuck", .Kind = "stuck_check", .Spec = c.spec});
    n->ErrClass = "transient";
    std::string key;
    if (c.count >= 0) {
      e->SetBlackboard("flow:last_failed_node", "build");
      e->SetBlackboard("flow:last_failure", "compile error in main.go:12");
      key = "build|" + failureHash("compile error in main.go:12");
      if (c.hashed) {
        key = "build|fp";
        e->SetBlackboard("flow:last_failure_hash", key);
      }
      e->SetBlackboard("flow:failure_hashes", {{key, static_cast<double>(c.count)}});
    }
    ExecContext ec;
    ec.Engine = e.get();
    ec.Node = n;
    ASSERT_TRUE(execStuck(kBg, ec));
    EXPECT_EQ(n->Status, c.status);
    EXPECT_EQ(n->LastErr, c.err);
    EXPECT_EQ(n->ErrClass, "transient");
    EXPECT_EQ(n->Out("repeats"), std::max(c.count, 0));
    if (c.count < 0) EXPECT_TRUE(n->Out("hash").is_null());
    else EXPECT_EQ(n->OutputText("hash"), key);
  }
}

}  // namespace
}  // namespace tessivane::agentloop
