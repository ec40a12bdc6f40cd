#include "internal/agentloop/flow_guards.h"

#include <gtest/gtest.h>

namespace tessivane::agentloop {
namespace {

TEST(FlowGuards, EffectiveGuardByEdgeType) {
  EXPECT_EQ(effectiveGuard(Edge{.From = "a", .To = "b", .Type = "on_failure"}), "failed");
  EXPECT_EQ(effectiveGuard(Edge{.From = "a", .To = "b", .Type = "dependency"}), "passed");
  EXPECT_EQ(effectiveGuard(Edge{.From = "a", .To = "b", .Type = "data", .Condition = "  "}), "passed");
  EXPECT_EQ(effectiveGuard(Edge{.From = "a", .To = "b", .Type = "on_failure", .Condition = " always "}),
            "always");
}

TEST(FlowGuards, Evaluation) {
  struct Case {
    std::string guard;
    GuardInputs in;
    bool holds;
    std::string err;  // a part of the error text; empty when none
  };
  const GuardInputs passed{.status = "passed", .visits = 1, .class_visits = 1};
  const GuardInputs skipped{.status = "skipped", .visits = 1, .class_visits = 1};
  const GuardInputs running{.status = "running", .visits = 1};
  auto failed = [](int64_t v) { return GuardInputs{.status = "failed", .visits = v, .class_visits = v}; };
  const Case cases[] = {
      {"passed", skipped, true, ""},
      {"failed", running, false, ""},
      {"passed || failed", passed, true, ""},
      {"passed || failed", failed(1), true, ""},
      {"failed && visits < 3", failed(2), true, ""},
      {"failed && visits < 3", failed(3), false, ""},
      {"visits <= 3", failed(3), true, ""},
      {"visits = 3", passed, false, "unrecognized guard clause \"visits = 3\""},
      {"visits < three", passed, false, "right side must be an integer"},
      {"visits < -1", passed, false, ""},
      {"class_visits == 2", failed(2), true, ""},
      {"class==transient", {.status = "passed", .err_class = "transient"}, true, ""},
      {"class transient", passed, false, "class supports only"},
      {"class == unsupported_verifier", {.status = "passed", .err_class = " verification_unavailable"}, true, ""},
      {"class == nope", passed, false, "unknown error class \"nope\""},
      {"decision == match", passed, false, ""},
      {"decision != match", passed, true, ""},
      {"decision == match", {.status = "passed", .decision = "match"}, true, ""},
      {"decision == maybe", passed, false, "only \"match\" and \"default\" exist"},
      {"passed ||", passed, false, "empty guard alternative in \"passed ||\""},
      {"|| passed", passed, false, "empty guard alternative"},
      {"passed &&   ", passed, false, "empty guard clause"},
      {"passed || visits < x", passed, false, "right side must be an integer"},
      {"tries < 2", passed, false, "unknown guard variable \"tries\""},
      {"", failed(1), true, ""},
  };
  for (const auto& c : cases) {
    auto got = evalGuardCounts(c.guard, c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.guard << ": " << got.error().message();
      EXPECT_EQ(*got, c.holds) << c.guard;
    } else {
      ASSERT_FALSE(got.has_value()) << c.guard;
      EXPECT_NE(got.error().message().find(c.err), std::string::npos)
          << c.guard << ": " << got.error().message();
    }
  }
}

TEST(FlowGuards, RequiresSuccessAndCountBounded) {
  struct Case {
    std::string guard;
    bool success, bounded;
  };
  const Case cases[] = {
      {"passed", true, false},
      {"passed && visits < 3 || passed", true, false},
      {"passed || visits >= 3", false, false},
      {"", false, false},
      {"passed ||", false, false},
      {"visits < 3 || failed", false, false},
      {"visits < 3 || class_visits <= 2 && failed", false, true},
      {"failed && visits > 3", false, false},
      {"failed && visits != 3", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guardRequiresSuccess(c.guard), c.success) << c.guard;
    EXPECT_EQ(guardIsCountBounded(c.guard), c.bounded) << c.guard;
  }
}

TEST(FlowGuards, ComparisonOperatorOrder) {
  auto c = parseComparison("visits <= 3");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->op, "<=");
  EXPECT_EQ(c->value, 3);
  EXPECT_EQ(knownErrClassList().substr(0, 30), "coverage_gap, default, determi");
}

}  // namespace
}  // namespace tessivane::agentloop
