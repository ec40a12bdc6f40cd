#include "internal/agentloop/policy_refusal.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

LoopSpec PreflightLoop() {
  LoopSpec s;
  s.Nodes = {NodeYAML{.ID = "start", .Kind = "start"},
             NodeYAML{.ID = "guardian-safety-preflight",
                      .Kind = "rule",
                      .Validator = ValidatorYAML{.Type = "guardian_workspace_preflight"}},
             NodeYAML{.ID = "refused", .Kind = "fail"}, NodeYAML{.ID = "build", .Kind = "action"}};
  s.Edges = {Edge{.From = "start", .To = "guardian-safety-preflight", .Type = "dependency"},
             Edge{.From = "guardian-safety-preflight", .To = "refused", .Type = "on_failure"},
             Edge{.From = "guardian-safety-preflight", .To = "build", .Type = "dependency"}};
  return s;
}

TEST(PolicyRefusalTest, VisibleRefusal) {
  LoopSpec ok = PreflightLoop();
  EXPECT_TRUE(HasVisibleWorkspacePolicyRefusal(&ok));
  EXPECT_FALSE(HasVisibleWorkspacePolicyRefusal(nullptr));
  struct {
    const char* name;
    std::function<void(LoopSpec&)> change;
  } cases[] = {
      {"start also feeds a build",
       [](LoopSpec& s) {
         s.Edges.push_back(Edge{.From = "start", .To = "build", .Type = "dependency"});
       }},
      {"second failure edge to an action",
       [](LoopSpec& s) {
         s.Edges.push_back(
             Edge{.From = "guardian-safety-preflight", .To = "build", .Type = "on_failure"});
       }},
      {"failure edge with a condition", [](LoopSpec& s) { s.Edges[1].Condition = "failed"; }},
      {"failure edge with a route",
       [](LoopSpec& s) { s.Edges[1].Route = std::make_shared<RouteEvaluator>(); }},
      {"no start edge", [](LoopSpec& s) { s.Edges.erase(s.Edges.begin()); }},
      {"no failure edge", [](LoopSpec& s) { s.Edges.erase(s.Edges.begin() + 1); }},
      {"preflight has a parent", [](LoopSpec& s) { s.Nodes[1].Parent = "x"; }},
  };
  for (const auto& c : cases) {
    LoopSpec s = PreflightLoop();
    c.change(s);
    EXPECT_FALSE(HasVisibleWorkspacePolicyRefusal(&s)) << c.name;
  }
}

TEST(PolicyRefusalTest, ReviewVerdictJSON) {
  EXPECT_EQ(*ExtractReviewVerdictJSON("note {not json} then {\"verdict\":\"approve\",\"x\":\"}\"}"),
            "{\"verdict\":\"approve\",\"x\":\"}\"}");
  EXPECT_EQ(ExtractReviewVerdictJSON("{\"outer\":{\"verdict\":\"approve\"}}").error().message(),
            "no review verdict JSON object");
  auto bad = ExtractReviewVerdictJSON("{\"block\": true,}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("malformed review verdict: "));
  EXPECT_EQ(ExtractReviewVerdictJSON("{\"verdict\": \"app").error().message(),
            "malformed review verdict");
}

TEST(PolicyRefusalTest, WebTest) {
  struct {
    const char* reply;
    const char* line;
    webTestOutcome want;
  } cases[] = {
      {"Looked around.\nPASS: home page renders", "PASS: home page renders", webTestOutcome::kPass},
      {"\u2705 mostly fine\n- FAIL: login broken", "\u2705 mostly fine", webTestOutcome::kFail},
      {"**SKIP** no server", "**SKIP** no server", webTestOutcome::kSkip},
      {"all good\nverdict:fail because", "verdict:fail because", webTestOutcome::kFail},
      {"", "", webTestOutcome::kFail},
  };
  for (const auto& c : cases) {
    auto [line, outcome] = webTestVerdict(c.reply);
    EXPECT_EQ(line, c.line) << c.reply;
    EXPECT_EQ(outcome, c.want) << c.reply;
  }
  base::TempDir ws;
  EXPECT_FALSE(webTestFeasible(ws.path()));
  ws.Write("package.json", R"({"scripts":{"test":"jest","build":"tsc"}})");
  EXPECT_FALSE(webTestFeasible(ws.path()));
  ws.Write("package.json", R"({"scripts":{"dev":"vite"}})");
  EXPECT_TRUE(webTestFeasible(ws.path()));
}

}  // namespace
}  // namespace tessivane::agentloop
