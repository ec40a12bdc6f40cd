#include "services/agentloop/analytics.h"

#include <gtest/gtest.h>

namespace tessivane::services {
namespace {

TEST(LoopAnalytics, FailureAndRetryKinds) {
  struct Case {
    std::string text, want;
  } failures[] = {
      {"TARGET STILL FAILING: TestAdd", "target_still_failing"},
      {std::string(401, 'x') + " build failed", "other"},
      {"step timed out", "provider_transient"},
      {"violates rule 3", "rule_violation"},
      {"refused (policy conflict: rm)", "policy_refusal"},
      {"the build failed on policy", "build_failed"},
      {"   ", "unknown"},
  };
  for (const auto& c : failures) EXPECT_EQ(failureKind(c.text), c.want) << c.text;
  Case retries[] = {
      {"", "unknown"},
      {"Transient provider error", "provider_transient"},
      {"write to read-only path", "permission_denied"},
      {"patch did not compile", "patch_compile_failed"},
      {"whatever", "other"},
  };
  for (const auto& c : retries) EXPECT_EQ(retryKind(c.text), c.want) << c.text;
}

TEST(LoopAnalytics, CountsEventsAndSendsOneSummary) {
  auto a = newLoopAnalytics("r1", "loop-1", true);
  std::vector<std::pair<std::string, nlohmann::json>> sent;
  a->track = [&](const std::string& name, const nlohmann::json& props) {
    sent.push_back({name, props});
  };
  a->SetTaskCount(3);
  a->Observe({.Type = "node_started", .NodeID = "n1"});
  a->Observe({.Type = "node_started", .NodeID = "n1"});
  agentloop::Event failed{.Type = "node_failed", .NodeID = "n1", .Detail = "unit tests failed"};
  failed.Node = R"({"kind":"action","agent":"coder","err_class":"deterministic"})";
  a->Observe(failed);
  a->Observe({.Type = "action_attempt_retry", .NodeID = "n1"});
  a->Observe({.Type = "recovery_attempt", .Detail = "workspace rolled back to CK"});
  a->Observe({.Type = "model_swapped", .NodeID = "n1"});
  a->ObserveLLM({.Role = "coder", .NodeID = "n1", .ToolCalls = 4});
  a->ObserveLLM({.Role = "coder", .NodeID = "n2", .ToolCalls = 3, .Error = "HTTP 503"});
  a->Finish("done");
  a->Finish("done");

  int summaries = 0;
  for (const auto& [name, props] : sent) {
    EXPECT_EQ(props["run_id"], "r1");
    EXPECT_EQ(props["new_project"], true);
    if (name == "agent_loop_node_failed") {
      EXPECT_EQ(props["failure_kind"], "tests_failed");
      EXPECT_EQ(props["node_kind"], "action");
      EXPECT_EQ(props["err_class"], "deterministic");
      EXPECT_EQ(props["visit"], 2);
    }
    if (name == "agent_loop_node_retry") {
      EXPECT_EQ(props["retry_kind"], "unknown");
      EXPECT_EQ(props["attempt"], 0);
      EXPECT_EQ(props["max_attempts"], 0);
    }
    if (name != "agent_loop_run_summary") continue;
    ++summaries;
    EXPECT_EQ(props.size(), 34u);  // 31 of its own and the three base properties
    EXPECT_EQ(props["node_visits"], 2);
    EXPECT_EQ(props["distinct_nodes"], 1);
    EXPECT_EQ(props["tool_calls_per_node"], 3);  // 7 tool calls by 2 nodes
    EXPECT_EQ(props["rollbacks"], 1);
    EXPECT_EQ(props["llm_errors"], 1);
    EXPECT_EQ(props["llm_calls_by_role"].dump(), R"({"coder":2})");
  }
  EXPECT_EQ(summaries, 1);
  const auto c = a->Counts();
  EXPECT_EQ(c.TaskCount, 3);
  EXPECT_EQ(c.NodeVisits, 2);
  EXPECT_EQ(c.NodeFailures, 1);
  EXPECT_EQ(c.MaxFailureRepeat, 1);
  EXPECT_EQ(c.LLMCalls, 2);

  // An absent collector does nothing.
  analyticsObserve(nullptr, failed);
  analyticsFinish(nullptr, "done");
  EXPECT_EQ(analyticsCounts(nullptr).NodeVisits, 0);
}

TEST(LoopAnalytics, TopCountsBreakTiesByKey) {
  std::map<std::string, int> t;
  for (int i = 0; i < 7; ++i) t["k" + std::to_string(i)] = 10 - i;
  t["tie-b"] = 2;
  t["tie-a"] = 2;
  auto top = topCounts(t, 8);
  EXPECT_EQ(top.size(), 8u);
  EXPECT_TRUE(top.count("tie-a"));
  EXPECT_FALSE(top.count("tie-b"));
  EXPECT_TRUE(topCounts({}, 8).empty());
}

}  // namespace
}  // namespace tessivane::services
