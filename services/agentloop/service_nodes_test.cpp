#include "services/agentloop/service_nodes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/http_server.h"
#include "internal/guardian/guardian.h"
#include "internal/platform/sandbox/sandbox.h"
#include "services/agentloop/node_fixture_test.h"

namespace tessivane::services {
namespace {

using agentloop::Edge;
using agentloop::Node;
using testing::kBg;
using testing::NodeFixture;

// A memory service on loopback that answers every search with one result.
class FakeMemoryService {
 public:
  FakeMemoryService() {
    server_.HandlePrefix("POST", "/api/v1/", [this](const base::ServerRequest& r) {
      std::lock_guard lock(mu_);
      requests.push_back(r);
      return base::ServerResponse{
          .status = 200,
          .body = R"({"results":[{"content":"the cache lives in .cache/","keypath":"layout"}]})"};
    });
    EXPECT_TRUE(server_.Start());
  }
  std::string url() const { return server_.url() + "/api/v1"; }
  std::vector<base::ServerRequest> requests;

 private:
  base::HttpServer server_;
  std::mutex mu_;
};

TEST(ServiceNodes, RecallDecideThenReadOnlyScriptWhoseWritesAreRefused) {
  if (auto avail = platform::sandbox::Default()->Available(); !avail)
    GTEST_SKIP() << "confinement unavailable: " << avail.error().message();
  FakeMemoryService memory;
  auto g = std::make_shared<guardian::Guardian>();
  auto cfg = g->GetConfig();
  cfg.RecolloAPIURL = memory.url();
  cfg.RecolloAPIKey = "memory-key";
  ASSERT_TRUE(g->SaveConfig(kBg, &cfg));

  NodeFixture f("add a cache");
  f.workspace.Write("victim.txt", "original\n");
  base::TempDir home("agentloop-home-");
  home.Write("profile", "mine\n");
  f.base.executors = newLoopExecutors(g, {}, {"sh"}, "Demo Project");
  f.engine->Executors = f.base.executors;

  auto& graph = *f.engine->Graph;
  auto add = [&](Node n) { ASSERT_TRUE(graph.AddNode(std::move(n)).has_value()); };
  add({.ID = "start", .Kind = "start", .Status = "pending"});
  add({.ID = "recall", .Kind = "memory_read", .Status = "pending"});
  add({.ID = "decide",
       .Kind = "decision",
       .Spec = {{"when", "memory.recalled"}},
       .Status = "pending"});
  add({.ID = "probe",
       .Kind = "script",
       .Permission = "read-only",
       .Spec = {{"cmd", "sh"},
                {"args",
                 {"-c",
                  "echo probing; echo changed > victim.txt; echo x > \"$HOME/private\"; "
                  "echo y > \"$1/profile\" || echo home refused >&2",
                  "sh", home.path()}}},
       .Status = "pending"});
  add({.ID = "done", .Kind = "end", .Status = "pending"});
  add({.ID = "skipped", .Kind = "barrier", .Status = "pending"});
  add({.ID = "refused", .Kind = "fail", .Status = "pending"});
  graph.Edges = {
      Edge{.From = "start", .To = "recall", .Type = "dependency"},
      Edge{.From = "recall", .To = "decide", .Type = "dependency"},
      Edge{.From = "decide", .To = "probe", .Type = "dependency", .Condition = "decision == match"},
      Edge{.From = "decide",
           .To = "skipped",
           .Type = "dependency",
           .Condition = "decision == default"},
      Edge{.From = "skipped", .To = "done", .Type = "dependency", .Condition = "passed"},
      Edge{.From = "skipped", .To = "refused", .Type = "on_failure"},
      Edge{.From = "decide", .To = "refused", .Type = "on_failure"},
      Edge{.From = "recall", .To = "refused", .Type = "on_failure"},
      Edge{.From = "probe", .To = "done", .Type = "dependency"},
      Edge{.From = "probe", .To = "refused", .Type = "on_failure"},
  };
  auto confirmed = f.engine->ConfirmFlow(kBg);
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message();
  (void)f.engine->RunFlow(kBg);

  // The memory service was asked with the key, the goal and the normalised project.
  ASSERT_EQ(memory.requests.size(), 1u);
  EXPECT_EQ(memory.requests[0].headers.Get("Authorization"), "Bearer memory-key");
  EXPECT_NE(memory.requests[0].body.find("\"demo_project\""), std::string::npos)
      << memory.requests[0].body;
  EXPECT_NE(memory.requests[0].body.find("add a cache"), std::string::npos);
  EXPECT_EQ(f.engine->BlackboardValue("agentloop/recalled-memory"),
            "layout:\nthe cache lives in .cache/");
  auto decide = graph.Node("decide");
  EXPECT_EQ(decide->OutputText("decision"), "match");

  auto probe = graph.Node("probe");
  EXPECT_EQ(probe->Status, agentloop::StatusFailed);
  EXPECT_TRUE(probe->LastErr.ends_with(
      "policy conflict: blocked by agentloop.node.permission.read-only: read-only script "
      "attempted to modify 1 workspace path(s); its isolated changes were discarded"))
      << probe->LastErr;
  EXPECT_EQ(probe->Out("attempted_write_paths"), nlohmann::json({"victim.txt"}));
  EXPECT_EQ(probe->Out("writes_denied"), true);
  EXPECT_EQ(probe->OutputText("stdout"), "probing\n");
  EXPECT_NE(probe->OutputText("stderr").find("home refused"), std::string::npos)
      << probe->OutputText("stderr");
  // Nothing reached the real files, and the refused run left no answer on the blackboard.
  EXPECT_EQ(base::ReadFile(f.workspace.Join("victim.txt")).value_or(""), "original\n");
  EXPECT_EQ(base::ReadFile(home.Join("profile")).value_or(""), "mine\n");
  EXPECT_TRUE(f.engine->BlackboardValue("out:probe").is_null());
}

TEST(ServiceNodes, BarrierAndMuxJoinTheirSources) {
  NodeFixture f;
  barrierExecutor barrier;
  ASSERT_TRUE(f.Run(barrier, Node{.ID = "join", .Kind = "barrier"}));
  EXPECT_EQ(f.last->Status, agentloop::StatusPassed);
  EXPECT_EQ(f.last->OutputText("evidence"), "all incoming branches completed");

  muxExecutor mux;
  f.engine->Graph->Edges = {Edge{.From = "b", .To = "m", .Type = "dependency"},
                            Edge{.From = "a", .To = "m", .Type = "data"}};
  f.engine->SetBlackboard("out:a", "alpha");
  ASSERT_TRUE(f.Run(mux, Node{.ID = "m", .Kind = "mux"}));
  EXPECT_EQ(f.last->OutputText("text"), "## a\nalpha");
  EXPECT_EQ(f.last->Out("sources"), nlohmann::json({"a", "b"}));
  EXPECT_EQ(f.engine->BlackboardValue("out:m"), "## a\nalpha");

  ASSERT_TRUE(f.Run(mux, Node{.ID = "lonely", .Kind = "mux"}));
  EXPECT_EQ(f.last->OutputText("text"), "");
  EXPECT_EQ(f.last->Out("sources"), nlohmann::json::array());
}

TEST(ServiceNodes, RuntimePlaceholders) {
  NodeFixture f("ship the report");
  f.engine->SetBlackboard("note", "hello");
  f.engine->SetBlackboard("table", nlohmann::json{{"k", 1}});
  Node n{.ID = "s", .Kind = "script"};
  const struct {
    std::string in, want;
  } cases[] = {
      {"{{ goal }}", "ship the report"},
      {"{{run.goal}}/{{note}}", "ship the report/hello"},
      {"{{table}}", R"({"k":1})"},
      {"{{missing}} and {{ no te }}", "{{missing}} and {{ no te }}"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(interpolateRuntime(c.in, *f.engine, &n), c.want) << c.in;
}

TEST(ServiceNodes, RegisteredKindsAndTheirCheck) {
  const auto kinds = registeredLoopNodeKinds(nullptr, {}, {}, nullptr);
  EXPECT_EQ(
      kinds,
      (std::vector<std::string>{
          "action",   "barrier",     "checkpoint",     "compact",    "decision", "end",
          "fail",     "for_each",    "gate",           "git_rebase", "guidance", "human_gate",
          "mcp_tool", "memory_read", "memory_write",   "model_swap", "mux",      "pi_agent",
          "rollback", "rule",        "salvage",        "script",     "start",    "stuck_check",
          "subflow",  "task",        "task_breakdown", "test",       "triage",   "verify",
          "wait"}));

  using agentloop::NodeYAML;
  auto sub = [](std::string id, std::string flow) {
    NodeYAML n{.ID = std::move(id), .Kind = "subflow"};
    n.Subflow = agentloop::SubflowRef{std::move(flow)};
    return n;
  };
  int resolved = 0;
  FlowResolver resolver =
      [&](const std::string& id) -> base::Result<std::shared_ptr<agentloop::FlowSpec>> {
    ++resolved;
    auto flow = std::make_shared<agentloop::FlowSpec>();
    flow->ID = id;
    if (id == "loopy") flow->Nodes = {sub("again", "loopy")};
    if (id == "bad") flow->Nodes = {NodeYAML{.ID = "x", .Kind = "shell"}};
    if (id == "gone") return std::shared_ptr<agentloop::FlowSpec>();
    return flow;
  };
  EXPECT_TRUE(validateRegisteredNodeKinds(kinds,
                                          {NodeYAML{.ID = "s", .Kind = "script"}, sub("a", "loopy"),
                                           sub("b", "loopy"), sub("blank", " ")},
                                          resolver));
  EXPECT_EQ(resolved, 1);
  auto shell = validateRegisteredNodeKinds(kinds, {NodeYAML{.ID = "s", .Kind = "shell"}}, resolver);
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().message(),
            "agentloop: node \"s\" uses unregistered node kind \"shell\" \u2014 install or "
            "enable its executor/plugin before saving or running this loop");
  auto inner = validateRegisteredNodeKinds(kinds, {sub("f", "bad")}, resolver);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message(),
            "agentloop: subflow \"bad\": "
            "agentloop: node \"x\" uses unregistered node kind "
            "\"shell\" \u2014 install or enable its "
            "executor/plugin before saving or running this loop");
  auto gone = validateRegisteredNodeKinds(kinds, {sub("f", "gone")}, resolver);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "agentloop: subflow node \"f\" references unavailable flow \"gone\"");
  auto none = validateRegisteredNodeKinds(kinds, {sub("f", "x")}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "agentloop: subflow node \"f\" cannot resolve \"x\" while "
            "validating registered node kinds");
}

TEST(ServiceNodes, CaptureKeysTheHostKeepsAreReserved) {
  const struct {
    std::string key;
    bool reserved;
  } cases[] = {
      {"out:me", false},
      {"result", false},
      {"out:other", true},
      {"flow:failures", true},
      {"agentloop/protected/snapshot", true},
      {"agentloop/recalled-memory", true},
      {"services/agentloop/certified-candidate", true},
      {"verify:report:run", true},
      {"touched:t1.code", true},
  };
  for (const auto& c : cases) EXPECT_EQ(captureKeyReserved(c.key, "me"), c.reserved) << c.key;
}

}  // namespace
}  // namespace tessivane::services
