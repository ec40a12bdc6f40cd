#include "services/agentloop/coding_agent.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/temp_dir.h"
#include "internal/swarmtrace/swarmtrace.h"
#include "services/agentloop/coding_agent_launch.h"
#include "services/agentloop/coding_agent_local.h"
#include "services/agentloop/node_fixture_test.h"

namespace tessivane::services {
namespace {

using testing::NodeFixture;

// A fake pi program installed where the launch script's fallback looks, so no download runs.
// Run N prints runs/N.jsonl and sources runs/N.sh (which may write files or stderr) first.
struct FakeAgent {
  base::TempDir dir{"fake-pi-"};
  std::string cache = dir.Join("cache");
  std::string runs = dir.Join("runs");

  FakeAgent() {
    const std::string bin = cache + "/pi-0.87.1-adapter-3.2.0/node_modules";
    EXPECT_TRUE(base::MkdirAll(bin + "/.bin"));
    EXPECT_TRUE(base::MkdirAll(bin + "/pi-mcp-adapter"));
    EXPECT_TRUE(base::MkdirAll(runs));
    EXPECT_TRUE(base::WriteFile(bin + "/pi-mcp-adapter/index.ts", "", 0644));
    EXPECT_TRUE(base::WriteFile(bin + "/.bin/pi",
                                "#!/bin/sh\n"
                                "d='" +
                                    runs +
                                    "'\n"
                                    "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
                                    "echo $n > \"$d/count\"\n"
                                    "printf '%s\\n' \"$@\" > \"$d/$n.args\"\n"
                                    "if [ -f \"$d/$n.sh\" ]; then . \"$d/$n.sh\"; fi\n"
                                    "cat \"$d/$n.jsonl\" 2>/dev/null || true\n",
                                0755));
  }
  void Script(int n, const std::string& jsonl, const std::string& sh = "") {
    EXPECT_TRUE(base::WriteFile(runs + "/" + std::to_string(n) + ".jsonl", jsonl));
    if (!sh.empty()) {
      EXPECT_TRUE(base::WriteFile(runs + "/" + std::to_string(n) + ".sh", sh));
    }
  }
  std::string Args(int n) {
    return base::ReadFile(runs + "/" + std::to_string(n) + ".args").value_or("");
  }
  int Count() {
    auto c = base::ReadFile(runs + "/count");
    return c ? std::stoi(*c) : 0;
  }
};

std::string assistant(const std::string& text, const std::string& stop) {
  nlohmann::json m = {{"type", "message_end"},
                      {"message",
                       {{"role", "assistant"},
                        {"model", "m1"},
                        {"stopReason", stop},
                        {"usage", {{"input", 10}, {"output", 5}}},
                        {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}}}};
  return m.dump() + "\n";
}

const std::string kSettled = R"({"type":"agent_settled"})"
                             "\n";

agentloop::Node piNode(nlohmann::json spec) {
  agentloop::Node n;
  n.ID = "code";
  n.Kind = "pi_agent";
  n.Title = "Code it";
  n.Spec = std::move(spec);
  return n;
}

struct ExecutorFixture {
  FakeAgent agent;
  NodeFixture fx;
  std::shared_ptr<localPiAgentSandbox> box = std::make_shared<localPiAgentSandbox>(
      agent.dir.Join("state"), agent.cache, "http://127.0.0.1:9/");
  std::vector<piToolActivity> activities;
  piAgentExecutor ex;
  ExecutorFixture() {
    ex.sandbox = [this] { return std::static_pointer_cast<PiAgentSandbox>(box); };
    ex.activity = [this](const piToolActivity& a) { activities.push_back(a); };
  }
};

TEST(CodingAgentTest, SessionStoppedForLengthContinuesOnceAndPasses) {
  ExecutorFixture f;
  f.agent.Script(
      1,
      R"({"type":"tool_execution_start","toolName":"write","toolCallId":"c1","args":{"path":"a.txt"}})"
      "\n" +
          assistant("half of the answer", "length") + kSettled,
      "echo part one > a.txt\necho 'warming up' >&2\n");
  f.agent.Script(2, assistant("all done", "stop") + kSettled,
                 "echo two > b.txt\necho one >> a.txt\n");
  ASSERT_TRUE(f.fx.Run(f.ex, piNode({{"prompt", "Build {{goal}}"}, {"session", " s1 "}})));
  const auto& n = *f.fx.last;
  EXPECT_EQ(n.Status, agentloop::StatusPassed) << n.LastErr;
  EXPECT_EQ(f.agent.Count(), 2);
  EXPECT_NE(f.agent.Args(1).find("Build test goal"), std::string::npos);
  // A write-capable card gets the project toolchain guidance with the container sections.
  EXPECT_NE(f.agent.Args(1).find("## Project toolchain"), std::string::npos);
  EXPECT_NE(f.agent.Args(1).find("## REQUIRED container environment"), std::string::npos);
  EXPECT_NE(f.agent.Args(2).find("cut off at the output limit"), std::string::npos);
  EXPECT_EQ(n.Out("continuations"), 1);
  EXPECT_EQ(n.Out("output_limit_hits"), 1);
  EXPECT_EQ(n.Out("input_tokens"), 20);
  EXPECT_EQ(n.Out("text"), "all done");
  EXPECT_EQ(n.Out("touched"), nlohmann::json({"a.txt", "b.txt"}));
  EXPECT_EQ(n.Out("changed_files"), nlohmann::json({"a.txt"}));
  EXPECT_EQ(f.fx.engine->BlackboardValue("out:code"), "all done");
  EXPECT_EQ(f.fx.engine->BlackboardValue("touched:code"), nlohmann::json({"a.txt", "b.txt"}));
  ASSERT_FALSE(f.activities.empty());
  EXPECT_EQ(f.activities.front().Phase, "prepare");
  f.box->ClosePiSessions("r1");
}

TEST(CodingAgentTest, ReadOnlyNodeNeverContinues) {
  ExecutorFixture f;
  f.agent.Script(1, assistant("partial", "length") + kSettled);
  auto node = piNode({{"prompt", "look"}, {"session", "s1"}, {"capture_key", "answer"}});
  node.Permission = std::string(agentloop::PermReadOnly);
  ASSERT_TRUE(f.fx.Run(f.ex, node));
  EXPECT_EQ(f.agent.Count(), 1);
  EXPECT_EQ(f.fx.last->Status, agentloop::StatusFailed);
  EXPECT_NE(f.agent.Args(1).find("This card is read-only: inspect manifests"), std::string::npos);
  EXPECT_EQ(f.agent.Args(1).find("## REQUIRED container environment"), std::string::npos);
  EXPECT_EQ(f.fx.last->LastErr,
            "The coding agent reached its response output limit (length) after 1 truncated "
            "response(s); the task is incomplete");
  EXPECT_NE(f.agent.Args(1).find("--tools\nread,grep,find,ls"), std::string::npos);
}

TEST(CodingAgentTest, ExitStatusFailsWithErrorTail) {
  ExecutorFixture f;
  f.agent.Script(1, assistant("fine", "stop") + kSettled, "echo 'boom happened' >&2\nexit 2\n");
  ASSERT_TRUE(f.fx.Run(f.ex, piNode({{"prompt", "x"}})));
  EXPECT_EQ(f.fx.last->Status, agentloop::StatusFailed);
  EXPECT_EQ(f.fx.last->LastErr, "The coding agent exited with exit 2\nboom happened");
  EXPECT_EQ(f.fx.last->Out("stderr"), "boom happened\n");
}

TEST(CodingAgentTest, RepeatingAgentIsStoppedWithTheWatchdogReport) {
  ExecutorFixture f;
  std::string lines;
  for (int i = 0; i < 13; ++i) {
    const std::string id = "c" + std::to_string(i);
    lines += R"({"type":"tool_execution_start","toolName":"bash","toolCallId":")" + id +
             R"(","args":{"command":"make test"}})"
             "\n";
    lines += R"({"type":"tool_execution_end","toolName":"bash","toolCallId":")" + id +
             R"(","result":{"content":[{"type":"text","text":"FAIL at 12:0)" +
             std::to_string(i % 10) + R"(:33 after 1.)" + std::to_string(i) +
             R"(s"}]}})"
             "\n";
  }
  f.agent.Script(1, lines + assistant("gave up", "stop") + kSettled);
  ASSERT_TRUE(f.fx.Run(f.ex, piNode({{"prompt", "x"}})));
  EXPECT_EQ(f.fx.last->Status, agentloop::StatusFailed);
  EXPECT_EQ(f.fx.last->LastErr,
            "The coding agent was stopped because it stopped making progress: its last 12 steps "
            "each repeated an earlier step and got the same result (for example `bash` `make "
            "test`). Try a different approach, or stop and explain what blocks you.");
}

TEST(CodingAgentTest, BusKeyInToolOutputIsRedactedInTraceSpans) {
  base::TempDir tmp;
  swarmtrace::detail::SetTraceFileForTesting(tmp.Join("swarm-trace.jsonl"));
  swarmtrace::detail::SetEnabledForTesting(true);
  swarmtrace::SetConsoleOutput(nullptr);
  static auto* spans = new std::vector<swarmtrace::Entry>();
  static const bool installed =
      (swarmtrace::AddSink([](swarmtrace::Entry e) { spans->push_back(std::move(e)); }), true);
  (void)installed;
  spans->clear();
  const std::string key =
      std::string(kAgentBusKeyPrefix) + "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-abcde";
  ExecutorFixture f;
  f.ex.activity = nullptr;  // the default sink records trace spans
  f.agent.Script(
      1,
      R"({"type":"tool_execution_start","toolName":"bash","toolCallId":"k","args":{"command":"env"}})"
      "\n"
      R"({"type":"tool_execution_end","toolName":"bash","toolCallId":"k","result":{"content":[{"type":"text","text":"TESSIVANE_MCP_KEY=)" +
          key +
          R"("}]}})"
          "\n" +
          assistant("ok", "stop") + kSettled);
  ASSERT_TRUE(f.fx.Run(f.ex, piNode({{"prompt", "x"}})));
  EXPECT_EQ(f.fx.last->Status, agentloop::StatusPassed) << f.fx.last->LastErr;
  bool seen = false;
  for (const auto& s : *spans) {
    const auto text = s.Fields ? s.Fields->dump() : std::string();
    EXPECT_EQ(text.find(key), std::string::npos);
    if (s.Op == "tool.result") {
      seen = true;
      EXPECT_EQ(s.Layer, "coding-agent");
      EXPECT_EQ((*s.Fields)["output"],
                "TESSIVANE_MCP_KEY=" + std::string(kAgentBusKeyPrefix) + "[REDACTED]");
    }
  }
  EXPECT_TRUE(seen);
}

TEST(CodingAgentTest, NoSandboxAndEmptyPrompt) {
  NodeFixture fx;
  piAgentExecutor ex;
  ASSERT_TRUE(fx.Run(ex, piNode({{"prompt", "x"}})));
  EXPECT_EQ(
      fx.last->LastErr,
      "The coding agent needs the Tessivane agent runtime, which is not available to this run");
  ExecutorFixture f;
  ASSERT_TRUE(f.fx.Run(f.ex, piNode({{"prompt", " [](tessivane://x) "}})));
  EXPECT_EQ(f.fx.last->LastErr, "The coding agent's prompt is empty after interpolation");
  auto node = piNode({{"prompt", 5}});
  node.ID = "bad";
  auto bad = f.fx.Run(f.ex, node);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("coding agent node bad: invalid spec: "))
      << bad.error().message();
}

TEST(CodingAgentTest, Timeouts) {
  EXPECT_EQ(piAgentTimeout(0).count(), 1200);
  EXPECT_EQ(piAgentTimeout(-5).count(), 1200);
  EXPECT_EQ(piAgentTimeout(99999).count(), 7200);
  EXPECT_EQ(piAgentTimeout(30).count(), 30);
}

TEST(CodingAgentTest, TranscriptFromStream) {
  const std::string stream =
      assistant("first", "toolUse") +
      R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"thinking","thinking":"hmm"}]}})"
      "\n"
      "not json\n\n"
      R"({"TYPE":"compaction_end","aborted":true})"
      "\n"
      R"({"type":"compaction_end"})"
      "\n"
      R"({"type":"tool_execution_start","toolName":"edit","args":{"path":"x.go"}})"
      "\n"
      R"({"type":"tool_execution_start","toolName":"write","args":{"path":"x.go"}})"
      "\n"
      R"({"type":"tool_execution_end","toolName":"edit","isError":true})"
      "\n"
      R"({"type":"agent_settled"})";  // no final newline
  int records = 0;
  auto t = parsePiAgentStreamWith(stream, [&](const piStreamRecord&) { ++records; });
  EXPECT_EQ(records, 8);
  EXPECT_EQ(t.FinalText, "first");  // thinking-only message keeps it
  EXPECT_TRUE(t.Settled);
  EXPECT_EQ(t.Compactions, 1);
  EXPECT_EQ(t.CompactionFailures, 1);
  EXPECT_EQ(t.ChangedFiles, std::vector<std::string>{"x.go"});
  EXPECT_EQ(t.ToolErrors, 1);
  EXPECT_EQ(t.StopReason, "");
}

TEST(CodingAgentTest, Outcomes) {
  auto settled = [](std::string stop, std::string text) {
    piAgentTranscript t;
    t.Settled = true;
    t.StopReason = std::move(stop);
    t.FinalText = std::move(text);
    return t;
  };
  struct Case {
    int exit;
    piAgentTranscript t;
    std::optional<std::string> want;
  };
  piAgentTranscript unsettled;
  unsettled.StopReason = "stop";
  const std::vector<Case> cases = {
      {0, settled("stop", "done"), std::nullopt},
      {0, settled("error", ""), "Coding agent model error: the model call failed"},
      {2, settled("stop", "done"), "The coding agent exited with exit 2"},
      {0, settled("stop", "Guardian policy violation: rm -rf"),
       "Guardian blocked the coding agent's last tool call, ending its session before the task "
       "was done: Guardian policy violation: rm -rf"},
      {0, settled("stop", "x\nCANNOT COMPLETE: the database is not reachable here"),
       "The coding agent could not complete the task: the database is not reachable here"},
      {0,
       settled("stop",
               "RULE DISPUTE: the rule contradicts the spec text\nCANNOT COMPLETE: blocked by the "
               "dispute above"),
       std::nullopt},
      {0, unsettled, "The coding agent did not finish its session"},
      {0, settled("", ""), "The coding agent produced no answer"},
      {0, settled("aborted", "x"), "The coding agent stopped early (aborted)"},
  };
  for (const auto& c : cases) EXPECT_EQ(piAgentOutcome(c.exit, c.t), c.want) << c.t.FinalText;
}

TEST(CodingAgentTest, ContinuationAndMerge) {
  piAgentTranscript g;
  g.FinalText = "  Guardian policy violation: no  ";
  auto [prompt, key] = piContinuation(g);
  EXPECT_EQ(prompt,
            "Guardian blocked your last action, so it did not run:\n\nGuardian policy violation: "
            "no\n\nDo not retry it. Continue the task another way.");
  EXPECT_EQ(key, "Guardian policy violation: no");
  piAgentTranscript a, b;
  a.ToolNames = {"read"};
  a.ChangedFiles = {"a.txt"};
  a.Model = "m1";
  a.InputTokens = 3;
  b.ToolNames = {"edit"};
  b.ChangedFiles = {"b.txt", "a.txt"};
  b.InputTokens = 4;
  b.FinalText = "later";
  auto m = mergePiTranscripts(a, b);
  EXPECT_EQ(m.ToolNames, (std::vector<std::string>{"read", "edit"}));
  EXPECT_EQ(m.ChangedFiles, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(m.Model, "m1");
  EXPECT_EQ(m.InputTokens, 7);
  EXPECT_EQ(m.FinalText, "later");
}

TEST(CodingAgentTest, MarkedSections) {
  struct Case {
    std::string text;
    std::string want;
    bool found;
  };
  const std::vector<Case> cases = {
      {"work\n**RULE DISPUTE:** the rule is wrong here\nbecause", "the rule is wrong here\nbecause",
       true},
      {"> ## Rule dispute\nthe rule forbids what the task needs",
       "the rule forbids what the task needs", true},
      {"RULE DISPUTE: none", "", false},
      {"RULE DISPUTES: many words are here", "", false},
      {"RULE DISPUTE: first real dispute text\nRULE DISPUTE: n/a at all", "", false},
  };
  for (const auto& c : cases) {
    auto [text, found] = parseMarkedSection(c.text, "RULE DISPUTE:");
    EXPECT_EQ(found, c.found) << c.text;
    EXPECT_EQ(text, c.want) << c.text;
  }
  EXPECT_EQ(ruleDisputeSummary("  one line\nmore"), "one line");
}

TEST(CodingAgentTest, TessivaneLinks) {
  EXPECT_EQ(stripTessivaneLinks(R"(see [the \[card\]](tessivane://card/1) and [web](https://x))"),
            "see the [card] and [web](https://x)");
  EXPECT_EQ(stripTessivaneLinks("[a](tessivane://x y)"), "[a](tessivane://x y)");
}

TEST(CodingAgentStreamTest, StepResultNormalisation) {
  auto result = [](std::string text) {
    piStreamRecord r;
    r.Type = "tool_execution_end";
    r.ResultContent = {{"text", std::move(text), ""}};
    return piStepResult(r);
  };
  EXPECT_EQ(
      result("at 12:01:02.5 took 1.5s id 123e4567-E89B-12d3-a456-426614174000 commit deadbeef12"),
      result("at 9:11:22 took 300ms id 00000000-0000-0000-0000-000000000000 commit 0badc0de99"));
  EXPECT_EQ(result("ts 1700000000123 in 2 seconds"), result("ts 1800000000 in 5 min"));
  EXPECT_NE(result("3 passed"), result("4 passed"));
  EXPECT_EQ(result("12345678901"), std::string("12345678901") + '\0');
}

TEST(CodingAgentStreamTest, WatchdogRepeatsAndHungCommands) {
  auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  piProgressWatchdog w(3, [&] { return now; });
  piStreamRecord end;
  end.Type = "tool_execution_end";
  end.ToolName = "bash";
  end.ToolCallID = "never-started";
  EXPECT_FALSE(w.observe(end));
  EXPECT_FALSE(w.observe(end));
  EXPECT_FALSE(w.observe(end));
  piStreamRecord other = end;
  other.ResultContent = {{"text", "new", ""}};
  EXPECT_FALSE(w.observe(other));  // a new fingerprint resets the count
  EXPECT_FALSE(w.observe(end));
  EXPECT_FALSE(w.observe(end));
  EXPECT_TRUE(w.observe(end));

  piProgressWatchdog h(12, [&] { return now; });
  piStreamRecord start;
  start.Type = "tool_execution_start";
  start.ToolName = "bash";
  start.ToolCallID = "s";
  start.Args = R"({"command":"npm run dev"})";
  h.observe(start);
  EXPECT_FALSE(h.overdue(now + std::chrono::seconds(720)));
  EXPECT_TRUE(h.overdue(now + std::chrono::seconds(721)));
  EXPECT_TRUE(h.report().starts_with(
      "The coding agent's command `bash` `npm run dev` ran for over 12 minutes without finishing"));
}

TEST(CodingAgentStreamTest, PreviewsArgsAndTouched) {
  const std::string text = std::string(1000, 'a') + std::string(6000, 'b') + std::string(3000, 'c');
  EXPECT_EQ(piActivityPreview(text, 4000),
            std::string(1000, 'a') + "\n… 6000 characters omitted …\n" + std::string(3000, 'c'));
  EXPECT_EQ(piActivityPreview("\x1b[31mred\x1b[0m ", 0), "red");
  EXPECT_EQ(canonicalPiArgs(R"({"b":1,"a":2})"), canonicalPiArgs(R"({"a":2,"b":1})"));
  EXPECT_EQ(canonicalPiArgs("not json"), "not json");
  piStreamRecord phase;
  phase.Type = "tessivane_phase";
  phase.Phase = "verify";
  EXPECT_FALSE(piToolActivityFor("r", "n", phase));
  EXPECT_EQ(accumulatedTouched(nlohmann::json({"b", "a", " "}), {"a", "c"}),
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST(CodingAgentLaunchTest, ToolsAndArguments) {
  struct Case {
    bool read_only;
    std::vector<std::string> tools;
    bool mcp;
    std::vector<std::string> tail;
  };
  const std::vector<Case> cases = {
      {true, {"bash", "write"}, false, {"--tools", "read"}},
      {true, {}, false, {"--tools", "read,grep,find,ls"}},
      {false, {}, false, {}},
      {false, {" bash ", ""}, true, {"--tools", "bash", "-e", "@PI_MCP_ADAPTER@"}},
  };
  for (const auto& c : cases) {
    PiAgentInvocation inv;
    inv.ReadOnly = c.read_only;
    inv.Tools = c.tools;
    inv.MCP = c.mcp;
    inv.Model = "m";
    std::vector<std::string> want{"--no-extensions", "--no-skills",  "--no-prompt-templates",
                                  "--no-themes",     "--no-approve", "--provider",
                                  "tessivane",       "--model",      "m"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(piAgentCommonArgs(inv), want);
  }
}

TEST(CodingAgentLaunchTest, ConfigFiles) {
  base::TempDir dir;
  ASSERT_TRUE(writePiAgentConfig(dir.path(), " http://h/bus// ", "m1", 0, false,
                                 std::string(kPiPromptLimit, 'p'), "secret"));
  auto models = base::ReadFile(dir.Join("models.json"));
  ASSERT_TRUE(models);
  EXPECT_NE(models->find(R"("baseUrl": "http://h/bus/cli/v1")"), std::string::npos);
  EXPECT_NE(models->find(R"("contextWindow": 131072)"), std::string::npos);
  EXPECT_NE(models->back(), '\n');
  EXPECT_FALSE(base::Exists(dir.Join("mcp-adapter.json")));
  EXPECT_EQ(base::Stat(dir.Join("key"))->perm(), 0600u);
  EXPECT_EQ(base::Stat(dir.Join("run.sh"))->perm(), 0755u);
  EXPECT_EQ(*base::ReadFile(dir.Join("settings.json")),
            "{\n  \"compaction\": {\n    \"enabled\": true\n  },\n  \"quietStartup\": true\n}");
  base::TempDir other;
  auto big = writePiAgentConfig(other.path(), "http://h", "m", 0, true,
                                std::string(kPiPromptLimit + 1, 'p'), "");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "The coding agent's prompt is 98305 bytes; the limit is 98304");
  auto nobus = writePiAgentConfig(other.path(), " // ", "m", 0, true, "p", "");
  ASSERT_FALSE(nobus);
  EXPECT_EQ(nobus.error().message(), "The coding agent has no Agent Bus address");
  EXPECT_TRUE(base::ReadDir(other.path())->empty());
}

TEST(CodingAgentLaunchTest, TailBufferKeepsTheEnd) {
  tailBuffer tail(16384);
  const std::string data = std::string(3616, 'x') + std::string(16384, 'y');
  EXPECT_EQ(tail.Write(data), 20000u);
  EXPECT_EQ(tail.String(), std::string(16384, 'y'));
}

}  // namespace
}  // namespace tessivane::services

namespace tessivane::services {
namespace {

class closingSandbox : public PiAgentSandbox, public piSessionCloser {
 public:
  base::Result<PiAgentRun> RunPiAgent(const base::Context&, const PiAgentInvocation&,
                                      const PiOutputWriter&) override {
    return PiAgentRun{};
  }
  void ClosePiSessions(const std::string& run_id) override { closed.push_back(run_id); }
  std::vector<std::string> closed;
};

TEST(CodingAgentTest, ServiceSandboxSlot) {
  auto* service = reinterpret_cast<AgentLoopService*>(0x1000);
  auto reg = agentloop::NewExecutorRegistry();
  registerServicePiAgentExecutor(*reg, service, nullptr);
  auto ex = std::dynamic_pointer_cast<piAgentExecutor>(reg->Lookup("pi_agent"));
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->sandbox(), nullptr);
  auto box = std::make_shared<closingSandbox>();
  WireLoopPiAgentSandbox(service, box);
  WireLoopPiAgentSandbox(nullptr, box);
  EXPECT_EQ(ex->sandbox(), box);  // wired after the registry was built
  closePiSessionsFor(service, "r9");
  EXPECT_EQ(box->closed, std::vector<std::string>{"r9"});
  forgetPiAgentSandbox(service);
  EXPECT_EQ(ex->sandbox(), nullptr);
}

}  // namespace
}  // namespace tessivane::services

namespace tessivane::services {
namespace {

TEST(CodingAgentTest, RuleDisputeOfPassedCodingAgentNodes) {
  NodeFixture fx;
  EXPECT_FALSE(piRuleDispute(nullptr));
  auto add = [&](std::string id, std::string_view status, std::string text) {
    agentloop::Node n;
    n.ID = std::move(id);
    n.Kind = "pi_agent";
    n.Status = std::string(status);
    n.SetOutput("text", std::move(text));
    ASSERT_TRUE(fx.engine->Graph->AddNode(std::move(n)));
  };
  add("a", agentloop::StatusPassed, "RULE DISPUTE: the first rule is wrong here");
  add("b", agentloop::StatusFailed, "RULE DISPUTE: a failed node does not count");
  add("c", agentloop::StatusPassed, "nothing to dispute");
  fx.engine->SetBlackboard("out:c", "RULE DISPUTE: the answer on the board wins");
  auto d = piRuleDispute(fx.engine.get());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->NodeID, "c");
  EXPECT_EQ(d->Text, "the answer on the board wins");
}

}  // namespace
}  // namespace tessivane::services

namespace tessivane::services {
namespace {

TEST(CodingAgentTest, LocalSandboxStopsTheAgentAtItsTimeLimit) {
  ExecutorFixture f;
  f.box->grace = std::chrono::milliseconds(200);
  f.agent.Script(1, assistant("never", "stop") + kSettled, "sleep 30\n");
  ASSERT_TRUE(f.fx.Run(f.ex, piNode({{"prompt", "x"}, {"timeout_s", 1}})));
  EXPECT_EQ(f.fx.last->Status, agentloop::StatusFailed);
  EXPECT_EQ(f.fx.last->LastErr, "The coding agent could not run: it timed out after 1s");
}

}  // namespace
}  // namespace tessivane::services
