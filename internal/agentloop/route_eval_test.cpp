#include <gtest/gtest.h>

#include "internal/agentloop/engine_util_test.h"
#include "internal/agentloop/route_eval.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

using testing::EngineFixture;

TEST(RouteEval, EvaluationOrder) {
  auto routed = [](std::string to, int order) {
    return Edge{.From = "n", .To = std::move(to), .Type = "dependency",
                .Route = std::make_shared<RouteEvaluator>(RouteEvaluator{.Kind = "function", .Order = order})};
  };
  const std::vector<Edge> edges = {routed("b", 2), Edge{.From = "n", .To = "plain"}, routed("c", 1),
                                   routed("a", 1)};
  std::vector<std::string> got;
  for (const auto& e : routeEvaluationOrder(edges)) got.push_back(e.To);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "c", "b", "plain"}));
}

TEST(RouteEval, ClampHeadTail) {
  const std::string text(100, 'x');
  EXPECT_EQ(clampHeadTail(text, 100), text);
  const std::string cut = clampHeadTail(text, 59);
  EXPECT_EQ(cut, std::string(20, 'x') + "\n…(truncated)…\n" + std::string(20, 'x'));
  EXPECT_EQ(cut.size(), 59u);
  // A cut never splits a character.
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "é";
  const std::string w = clampHeadTail(wide, 61);
  EXPECT_LE(w.size(), 61u);
  EXPECT_TRUE(w.starts_with("éééééééééé\n…")) << w;
  EXPECT_TRUE(w.ends_with("\n" + std::string("ééééééééééé"))) << w;
}

TEST(RouteEval, RouteContext) {
  EngineFixture f;
  auto e = *New(f.MakeConfig());
  auto n = *e->Graph->AddNode(Node{.ID = "a", .Kind = "test", .Status = "skipped", .LastErr = "bad",
                                   .ErrClass = " unsupported_verifier "});
  FlowContext fc;
  fc.Visits["a"] = 3;
  struct Case {
    std::string type;
    std::string pub;
    std::string want;
  };
  const Case cases[] = {
      {"dependency", " {\"score\": 1} ",
       R"({"step":"a","kind":"test","status":"skipped","passed":true,"failed":false,"visits":3,"classVisits":3,"class":"","decision":"","error":"","text":"out \u003cx\u003e","outputs":{"score":1},"route":{"from":"a","to":"b"}})"},
      {"on_failure", "[1, 2]",
       R"({"step":"a","kind":"test","status":"skipped","passed":true,"failed":false,"visits":3,"classVisits":3,"class":"verification_unavailable","decision":"","error":"bad","text":"out \u003cx\u003e","outputs":{},"route":{"from":"a","to":"b"}})"},
      {"dependency", "not json", ""},
  };
  e->SetBlackboard("out:a", "out <x>");
  for (const auto& c : cases) {
    e->SetBlackboard("pub:a", c.pub);
    auto j = e->routeContextJSON(n, &fc, Edge{.From = "a", .To = "b", .Type = c.type});
    ASSERT_TRUE(j.has_value());
    if (c.want.empty()) {
      EXPECT_NE(j->find("\"outputs\":{}"), std::string::npos) << *j;
    } else {
      EXPECT_EQ(*j, c.want);
    }
  }
}

TEST(RouteEval, ScriptExitCodesAndUnknownKinds) {
  struct Case {
    std::string kind;
    int exit;
    std::string result;
    std::string err;
  };
  const Case cases[] = {
      {"script", 0, "true", ""},
      {"script", 1, "false", ""},
      {"script", -1, "error", "route script ended abnormally (exit -1)"},
      {"Function", 0, "error", "unknown route evaluator kind \"Function\""},
  };
  for (const auto& c : cases) {
    EngineFixture f;
    auto cfg = f.MakeConfig();
    cfg.RouteScript = [&](const base::Context&, Engine&, const RouteScriptRequest&)
        -> std::pair<RouteScriptResult, std::optional<base::Error>> {
      return {RouteScriptResult{.ExitCode = c.exit, .Stderr = std::string(5000, 'e')}, std::nullopt};
    };
    auto e = *New(std::move(cfg));
    auto n = *e->Graph->AddNode(Node{.ID = "a", .Kind = "test", .Status = "passed"});
    Edge edge{.From = "a", .To = "b", .Type = "dependency",
              .Route = std::make_shared<RouteEvaluator>(RouteEvaluator{
                  .Kind = c.kind, .Script = std::make_shared<RouteScriptSpec>(RouteScriptSpec{.Cmd = "check"})})};
    auto got = e->evaluateRoute(base::Context::Background(), n, nullptr, "passed", edge);
    EXPECT_EQ(got.has_value(), c.err.empty()) << c.kind << c.exit;
    if (!got) {
      EXPECT_EQ(got.error().message(), "route a -> b (" + c.kind + " evaluator) failed: " + c.err);
      ASSERT_NE(got.error().As<routeEvaluationError>(), nullptr);
    }
    std::optional<RouteEvaluation> rec;
    for (const auto& ev : e->EventLog())
      if (ev.Type == "flow_route_evaluated") rec = ev.Route;
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->Result, c.result);
    if (c.kind == "script") {
      EXPECT_EQ(rec->ExitCode, c.exit);
      EXPECT_EQ(rec->Stderr.size(), 2048u);
      EXPECT_EQ(rec->SourceSHA256.size(), 64u);
    } else {
      EXPECT_EQ(rec->SourceSHA256, "");
    }
  }
}

TEST(RouteEval, ScriptRunnerRunsReadOnlyWithTheContextFile) {
  EngineFixture f;
  base::TempDir ws("route-ws-"), run("route-run-");
  ws.Write("flag.txt", "on\n");
  auto cfg = f.MakeConfig();
  cfg.Workdir = ws.path();
  auto e = *New(std::move(cfg));
  auto runner = newRouteScriptRunner(run.path());
  struct Case {
    std::string script;
    int exit;
    std::string err;
  };
  const Case cases[] = {
      {R"(grep -q '"passed":true' "$TESSIVANE_ROUTE_CONTEXT" && test -f flag.txt)", 0, ""},
      {R"(grep -q '"passed":false' "$TESSIVANE_ROUTE_CONTEXT")", 1, ""},
      {"echo x > new.txt; echo t > \"$TESSIVANE_TMP_DIR/scratch\"", 0,
       "read-only route script attempted to modify 1 workspace path(s) (new.txt); its changes were "
       "discarded — write intermediate files to $TESSIVANE_TMP_DIR"},
  };
  for (const auto& c : cases) {
    RouteScriptRequest req{.NodeID = "a", .From = "a", .To = "b",
                           .Script = RouteScriptSpec{.Cmd = "sh", .Args = {"-c", c.script}},
                           .Context = R"({"step":"a","passed":true})"};
    auto [res, err] = runner(base::Context::Background(), *e, req);
    if (err && err->message().find("confinement is unavailable") != std::string::npos)
      GTEST_SKIP() << "confinement unavailable here";
    EXPECT_EQ(res.ExitCode, c.exit) << c.script << " " << res.Stderr;
    EXPECT_EQ(err ? err->message() : "", c.err) << c.script;
  }
  EXPECT_FALSE(std::filesystem::exists(ws.Join("new.txt")));
  EXPECT_TRUE(base::ReadFile(run.Join("tmp/scratch")).has_value());
  // The context files are removed again.
  for (const auto& entry : std::filesystem::directory_iterator(run.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("route-context-"));
}

}  // namespace
}  // namespace tessivane::agentloop
