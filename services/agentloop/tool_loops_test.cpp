#include "services/agentloop/tool_loops.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/agentloop/action_executor.h"
#include "internal/agentloop/architect_planner.h"
#include "internal/agentloop/engine.h"
#include "internal/agentloop/file_kv.h"
#include "internal/agentloop/llm_agent.h"
#include "internal/agentloop/memory.h"
#include "internal/agentloop/write_policy.h"
#include "internal/base/files.h"
#include "internal/base/http_server.h"
#include "internal/base/temp_dir.h"
#include "internal/guardian/guardian.h"
#include "internal/guardian/testing.h"
#include "internal/llm/fake_provider.h"
#include "internal/llm/swarm/tools/browser.h"
#include "internal/base/filepath.h"
#include "services/agentloop/gate_commands.h"
#include "services/agentloop/loop_model.h"

namespace tessivane::services {
namespace {

using llm::testing::FakeProvider;
using llm::testing::Reply;

std::string quoted(const std::string& s) {
  return nlohmann::json(s).dump();
}

std::string toolCall(const std::string& id, const std::string& name, const nlohmann::json& args) {
  return Reply("null", "tool_calls",
               R"(,"tool_calls":[{"id":")" + id + R"(","type":"function","function":{"name":")" +
                   name + R"(","arguments":)" + quoted(args.dump()) + "}}]");
}

// The names of the tools a provider request offered.
std::vector<std::string> offeredTools(const base::ServerRequest& r) {
  std::vector<std::string> out;
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_object() && body["tools"].is_array())
    for (const auto& t : body["tools"]) out.push_back(t["function"]["name"].get<std::string>());
  return out;
}

// The content of the tool results a provider request carried, joined.
std::string toolResults(const base::ServerRequest& r) {
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  std::string out;
  if (body.is_object() && body["messages"].is_array())
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool" && m["content"].is_string())
        out += m["content"].get<std::string>() + "\n";
  return out;
}

std::string systemText(const base::ServerRequest& r) {
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_object() && body["messages"].is_array())
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "system" && m["content"].is_string())
        return m["content"].get<std::string>();
  return "";
}

TEST(CoderToolBudget, FileScopeEntries) {
  struct Case {
    nlohmann::json meta;
    int rounds, calls;
  };
  auto scope = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string("f") + std::to_string(i);
    return nlohmann::json{{"file_scope", s}};
  };
  const Case cases[] = {
      {nlohmann::json{{"file_scope", "a.go, b.go,, "}}, 10, 16},
      {nlohmann::json::object(), 8, 12},
      {nlohmann::json{{"file_scope", "  "}}, 8, 12},
      {nlohmann::json{{"file_scope", 3}}, 8, 12},
      {scope(32), 40, 76},
      {scope(34), 40, 80},
      {scope(40), 40, 80},
  };
  for (const auto& c : cases) {
    auto [rounds, calls] = coderToolBudget(c.meta);
    EXPECT_EQ(rounds, c.rounds) << c.meta.dump();
    EXPECT_EQ(calls, c.calls) << c.meta.dump();
  }
}

TEST(ToolLoopPrompts, GuidesFollowTheToolSets) {
  const std::string coder = coderToolPrompt("  node prompt \n");
  EXPECT_TRUE(coder.starts_with(
      "node prompt\n\nYOU HAVE TOOLS — use them to ground and verify your work before you "
      "answer:\n• read_file / grep_search / file_tree / list_directory — "));
  const size_t first =
      coder.find("\n\nTOOL GUIDE — which tool for which intent:\n- list_directory: ");
  const size_t second = coder.find("\n\nTOOL GUIDE — which tool for which intent:\n- write_file: ");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_NE(coder.find("- get_skill: After find_skills"), std::string::npos);
  EXPECT_LT(coder.find("- get_skill: "), second);
  EXPECT_TRUE(coder.ends_with(
      "- delete_file: Remove a file the task explicitly wants gone (never use it to clear a "
      "compiler error).\n\n\nDo not expose analysis or chain-of-thought in a coder response. "
      "Prefer making and verifying the complete approved change through the available tools. If "
      "you changed approved files through tools, finish with only WORKSPACE READY; the host will "
      "record their exact bytes. If you did not write through tools, return COMPLETE <<<FILE "
      "path>>> … <<<END>>> blocks with no prose or markdown fences."));

  const std::string with = researcherToolPrompt("brief", true);
  const std::string without = researcherToolPrompt("brief", false);
  EXPECT_NE(with.find("- read_file: "), std::string::npos);
  EXPECT_EQ(without.find("- read_file: "), std::string::npos);
  EXPECT_NE(without.find("\n\nTOOL GUIDE — which tool for which intent:\n- browser_navigate: "),
            std::string::npos);
  EXPECT_NE(without.find(
                "- memory_get: Check the current shared state/learnings before acting (e.g. read "
                "`failed_approaches` and `corrective_directive`).\n"),
            std::string::npos);
  EXPECT_LT(without.find("- web_search: "), without.find("- memory_set: "));
  EXPECT_TRUE(without.ends_with(std::string(loopReasoningSuffix())));
  EXPECT_TRUE(
      with.starts_with("brief\n\nYOU HAVE RESEARCH TOOLS — your brief must be grounded "
                       "in what you actually inspected:\n- CODEBASE FIRST"));
}

class ToolLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guardian::testing::TraceCapture::Get();
    auto cfg = guardian::testing::LoopbackModelConfig(fake_.URL());
    ASSERT_TRUE(g_->SaveConfig(base::Context::Background(), &cfg));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("kv")));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("ws")));
    ::setenv("TESSIVANE_AGENTLOOP_DIR", dir_.Join("runs").c_str(), 1);
  }

  // Runs a one-task plan whose coder card may write answer.go and whose gate greps it.
  base::Status runPlan(agentloop::Engine** out = nullptr) {
    agentloop::ActiveWritePolicy = 1;
    commandPolicy commands;
    commands.Allow = {"grep"};
    commands.Policy = guardianCommandPolicyCheck(g_);
    agentloop::SetCommandAuthorizer(gateCommandAuthorizer(commands));
    agentloop::Config cfg;
    cfg.RunID = "r1";
    cfg.Goal = "answer";
    cfg.Workdir = dir_.Join("ws");
    cfg.Router = newLoopRouterWithContextMode(g_, "", {}, cfg.Workdir, nullptr, "", {});
    cfg.Agents = agentloop::DefaultAgents(*cfg.Router);
    cfg.Store = std::make_shared<agentloop::FileKV>(dir_.Join("kv"));
    auto mem = agentloop::NewNaiveMemory(base::Context::Background(), cfg.Store, "mem");
    if (!mem) return std::unexpected(mem.error());
    cfg.Memory = *mem;
    cfg.Planner = std::make_shared<agentloop::ArchitectPlanner>();
    auto e = agentloop::New(cfg);
    if (!e) return std::unexpected(e.error());
    engine_ = std::move(*e);
    if (out) *out = engine_.get();
    const auto ctx = base::Context::Background();
    auto st = engine_->ProposePlan(ctx);
    if (st) st = engine_->ConfirmPlan(ctx);
    if (st) st = engine_->Run(ctx);
    agentloop::ActiveWritePolicy = 0;
    agentloop::SetCommandAuthorizer(nullptr);
    return st;
  }

  void pushPlan() {
    const std::string plan = R"({"tasks":[{"id":"T1","title":"answer","actions":[
        {"id":"T1A1","title":"write answer.go","agent":"coder","instructions":"Write answer.go.",
         "file_mods":[{"path":"answer.go","op":"create","spec":"Answer returns 2"}]}],
      "tests":[{"id":"T1V1","title":"answer is two","validator":{"type":"command",
         "params":{"cmd":"grep","args":["-q","return 2","answer.go"]}}}]}]})";
    fake_.PushJSON(200, Reply(quoted(plan)));
  }

  void writeModule() {
    ASSERT_TRUE(base::WriteFile(dir_.Join("ws/go.mod"), "module example.com/w\n\ngo 1.19\n"));
    ASSERT_TRUE(base::WriteFile(dir_.Join("ws/answer_test.go"),
                                "package w\n\nimport \"testing\"\n\nfunc TestAnswer(t *testing.T) "
                                "{\n\tif Answer() != 2 {\n\t\tt.Fatal(\"want 2\")\n\t}\n}\n"));
  }

  FakeProvider fake_;
  std::shared_ptr<guardian::Guardian> g_ = std::make_shared<guardian::Guardian>();
  base::TempDir dir_{"tool-loop-"};
  std::unique_ptr<agentloop::Engine> engine_;
};

const char* kAnswer = "package w\n\nfunc Answer() int { return 2 }\n";

TEST_F(ToolLoopTest, CoderReadsWritesRunsGoTestAndFinishes) {
  writeModule();
  pushPlan();
  fake_.PushJSON(200, toolCall("c1", "read_file", {{"path", "answer_test.go"}}));
  fake_.PushJSON(200, toolCall("c2", "write_file", {{"path", "answer.go"}, {"content", kAnswer}}));
  fake_.PushJSON(200, toolCall("c3", "run_command", {{"command", "go test ./..."}}));
  fake_.PushJSON(200,
                 Reply(quoted(std::string("<<<FILE answer.go>>>\n") + kAnswer + "<<<END>>>\n")));
  auto st = runPlan();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*base::ReadFile(dir_.Join("ws/answer.go")), kAnswer);
  for (const char* id : {"T1A1", "T1V1"})
    EXPECT_EQ(engine_->Graph->Node(id)->Status, agentloop::StatusPassed) << id;

  const auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  // The coder loop offered the 17 coder tools and its tool prompt.
  const auto offered = offeredTools(reqs[1]);
  ASSERT_EQ(offered.size(), 17u);
  EXPECT_EQ(offered.front(), "list_directory");
  EXPECT_EQ(offered.back(), "delete_file");
  const std::string system = systemText(reqs[1]);
  EXPECT_NE(system.find("YOU HAVE TOOLS — use them"), std::string::npos);
  EXPECT_NE(system.find("## SWARM WORKING MEMORY"), std::string::npos);
  EXPECT_NE(reqs[1].body.find(R"("max_tokens":8192)"), std::string::npos);
  EXPECT_NE(toolResults(reqs[2]).find("TestAnswer"), std::string::npos);
  EXPECT_NE(toolResults(reqs[3]).find("ok\n"), std::string::npos);  // write_file
  const std::string afterTest = toolResults(reqs[4]);
  EXPECT_NE(afterTest.find(R"("command":"go test -timeout=1m25s ./...")"), std::string::npos)
      << afterTest;
  EXPECT_NE(afterTest.find(R"("exitCode":0)"), std::string::npos) << afterTest;
}

TEST_F(ToolLoopTest, OutOfScopeToolWriteIsRestoredAndTheRetrySaysSo) {
  pushPlan();
  fake_.PushJSON(200, toolCall("c1", "write_file", {{"path", "stray.txt"}, {"content", "x"}}));
  fake_.PushJSON(200,
                 Reply(quoted(std::string("<<<FILE answer.go>>>\n") + kAnswer + "<<<END>>>\n")));
  fake_.PushJSON(200,
                 Reply(quoted(std::string("<<<FILE answer.go>>>\n") + kAnswer + "<<<END>>>\n")));
  auto st = runPlan();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(base::Exists(dir_.Join("ws/stray.txt")));
  EXPECT_EQ(*base::ReadFile(dir_.Join("ws/answer.go")), kAnswer);
  const auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_NE(reqs[3].body.find("stray.txt"), std::string::npos);
  EXPECT_NE(reqs[3].body.find("WORKSPACE GUARD rejected part of your last change"),
            std::string::npos)
      << reqs[3].body;
}

TEST_F(ToolLoopTest, AttestedCardLoadsASkillAndItsToolWriteBecomesAFileBlock) {
  ::setenv("HOME", dir_.Join("home").c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  agentloop::Config cfg;
  cfg.RunID = "r2";
  cfg.Goal = "page";
  cfg.Workdir = dir_.Join("ws");
  cfg.Router = newLoopRouterWithContextMode(g_, "", {}, cfg.Workdir, nullptr, "", {});
  cfg.Agents = agentloop::DefaultAgents(*cfg.Router);
  cfg.Store = std::make_shared<agentloop::FileKV>(dir_.Join("kv"));
  auto mem = agentloop::NewNaiveMemory(base::Context::Background(), cfg.Store, "mem");
  ASSERT_TRUE(mem);
  cfg.Memory = *mem;
  auto e = agentloop::New(cfg);
  ASSERT_TRUE(e) << e.error().message();
  auto& eng = **e;
  auto task = *eng.Graph->AddNode(agentloop::Node{.ID = "t1", .Kind = "task", .Title = "Card"});
  task->SetOutput("task.id", "T-1");
  task->SetOutput("task.files", std::vector<std::string>{"app/page.tsx"});
  task->SetOutput("task.title", "Add the page");
  task->SetOutput("task.contract", std::vector<std::string>{"the page exists"});
  agentloop::Node code{.ID = "t1.code", .Kind = "action", .Agent = "coder"};
  code.ParentID = "t1";
  auto node = *eng.Graph->AddNode(std::move(code));

  const std::string page = "export default function Page() { return null }\n";
  fake_.PushJSON(200, toolCall("c1", "find_skills", {{"query", "nextjs"}}));
  fake_.PushJSON(200, toolCall("c2", "get_skill", {{"name", "nextjs-projects"}}));
  fake_.PushJSON(200, toolCall("c3", "write_file", {{"path", "app/page.tsx"}, {"content", page}}));
  fake_.PushJSON(200, Reply(quoted("WORKSPACE READY")));
  agentloop::ExecContext ec;
  ec.Engine = &eng;
  ec.Node = node;
  ec.bufferEvents = true;
  auto st = agentloop::execAction(base::Context::Background(), ec);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(node->Status, agentloop::StatusPassed) << node->LastErr;
  EXPECT_EQ(*base::ReadFile(dir_.Join("ws/app/page.tsx")), page);
  bool materialized = false;
  for (const auto& ev : ec.TakeEvents())
    materialized =
        materialized || (ev.Type == "recovery_attempt" &&
                         ev.Detail ==
                             "materialized approved tool writes as terminal file protocol: "
                             "app/page.tsx");
  EXPECT_TRUE(materialized);
  const auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_NE(toolResults(reqs[1]).find("- nextjs-projects (Next.js"), std::string::npos)
      << toolResults(reqs[1]);
  EXPECT_NE(toolResults(reqs[2]).find("# nextjs-projects [tessivane] — Next.js"), std::string::npos)
      << toolResults(reqs[2]).substr(0, 400);
}

TEST_F(ToolLoopTest, CoderLoopDirectCallAnswersWithToolCallCount) {
  guardianLoopLLM client;
  client.g = g_;
  client.workdir = dir_.Join("ws");
  agentloop::CompletionRequest req;
  req.System = "write code";
  req.Messages = {{.Role = "user", .Content = "go"}};
  req.MaxTokens = 12000;
  req.Meta = {{"role", "coder"}, {"run", "r9"}};
  fake_.PushJSON(200, Reply(quoted("WORKSPACE READY")));
  auto r = client.Complete(base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, "WORKSPACE READY");
  EXPECT_EQ(r->Meta["tool_calls"], 0);
  EXPECT_EQ(r->Meta["model"], "m-name");
  EXPECT_GT(r->Meta["effective_system_chars"].get<int>(), 1000);
  EXPECT_EQ(r->Meta["effective_message_chars"], 2);
  const auto reqs = fake_.Requests();
  EXPECT_NE(reqs.back().body.find(R"("max_tokens":8192)"), std::string::npos);

  // Switched off, the coder takes the plain path (no tools offered).
  ::setenv("TESSIVANE_LOOP_CODER_TOOLS", " 0 ", 1);
  fake_.PushJSON(200, Reply(quoted("<<<FILE a>>>\nx\n<<<END>>>")));
  ASSERT_TRUE(client.Complete(base::Context::Background(), req));
  ::unsetenv("TESSIVANE_LOOP_CODER_TOOLS");
  EXPECT_TRUE(offeredTools(fake_.Requests().back()).empty());
}

TEST_F(ToolLoopTest, ResearcherUsesWorkingMemoryAndTheBrowser) {
  base::HttpServer docs;
  docs.Handle("GET", "/docs", [](const base::ServerRequest&) {
    base::ServerResponse r;
    r.headers.Set("Content-Type", "text/html");
    r.body =
        "<html><head><title>Widget API</title></head><body><h1>Widget API v2</h1></body></html>";
    return r;
  });
  ASSERT_TRUE(docs.Start());
  auto wm = std::make_shared<WorkingMemory>();
  guardianLoopLLM client;
  client.g = g_;
  client.wm = wm;  // no working folder: no reading tools
  agentloop::CompletionRequest req;
  req.System = "research the widget API";
  req.Messages = {{.Role = "user", .Content = "brief please"}};
  req.Meta = {{"role", "researcher"}, {"run", "research-run"}};
  fake_.PushJSON(200, toolCall("c1", "browser_navigate", {{"url", docs.url() + "/docs"}}));
  fake_.PushJSON(200, toolCall("c2", "memory_set",
                               {{"key", "nodes.research.api"}, {"value", "Widget API v2"}}));
  fake_.PushJSON(200, Reply(quoted("Brief: the Widget API is v2 (" + docs.url() + "/docs).")));
  const size_t before = fake_.Requests().size();
  auto r = client.Complete(base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Text.starts_with("Brief: the Widget API is v2"));
  EXPECT_EQ(wm->Get("nodes.research.api"), "Widget API v2");
  EXPECT_FALSE(r->Meta.contains("tool_calls"));
  const auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size() - before, 3u);
  const auto offered = offeredTools(reqs[before]);
  EXPECT_EQ(offered, (std::vector<std::string>{
                         "memory_set", "memory_append", "memory_get", "browser_navigate",
                         "browser_snapshot", "browser_find", "browser_click", "browser_type",
                         "browser_read", "browser_screenshot", "web_fetch", "web_search"}));
  EXPECT_NE(toolResults(reqs[before + 1]).find("\"title\":\"Widget API\""), std::string::npos);
  EXPECT_NE(toolResults(reqs[before + 2]).find("ok — set nodes.research.api"), std::string::npos);
  EXPECT_EQ(systemText(reqs[before]).find("- read_file: "), std::string::npos);
  llm::swarm::tools::Browsers().Close("research-run");
}

TEST_F(ToolLoopTest, ResearcherCommandsCannotChangeTheWorkspace) {
  const std::string ws = dir_.Join("ws");
  ASSERT_TRUE(base::MkdirAll(ws));
  ASSERT_TRUE(base::WriteFile(base::filepath::Join(ws, "notes.txt"), "original\n"));
  guardianLoopLLM client;
  client.g = g_;
  client.workdir = ws;
  agentloop::CompletionRequest req;
  req.System = "research the project";
  req.Messages = {{.Role = "user", .Content = "brief please"}};
  req.Meta = {{"role", "researcher"}, {"run", "confined-run"}};
  fake_.PushJSON(200, toolCall("c1", "run_command", {{"command", "touch planted.txt"}}));
  fake_.PushJSON(200, toolCall("c2", "python_execution",
                               {{"code", "open('notes.txt', 'w').write('changed')"}}));
  fake_.PushJSON(200, Reply(quoted("Brief: nothing to change.")));
  auto r = client.Complete(base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(base::Exists(base::filepath::Join(ws, "planted.txt")));
  EXPECT_EQ(*base::ReadFile(base::filepath::Join(ws, "notes.txt")), "original\n");
}

TEST_F(ToolLoopTest, RepeatedPolicyDenialsEndTheCoderLoop) {
  guardianLoopLLM client;
  client.g = g_;
  client.workdir = dir_.Join("ws");
  agentloop::CompletionRequest req;
  req.System = "write code";
  req.Messages = {{.Role = "user", .Content = "go"}};
  req.Meta = {{"role", "coder"}};
  for (int i = 0; i < 3; ++i)
    fake_.PushJSON(200, toolCall("c" + std::to_string(i), "write_file",
                                 {{"path", "/etc/tessivane-denied"}, {"content", "x"}}));
  auto r = client.Complete(base::Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "policy conflict: blocked by block.filesystem.write-outside-home: "))
      << r.error().message();
}

}  // namespace
}  // namespace tessivane::services
