#include "services/agentloop/script_node.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/llm/llm.h"
#include "internal/platform/sandbox/sandbox.h"
#include "services/agentloop/confined_script.h"
#include "services/agentloop/node_fixture_test.h"

namespace tessivane::services {
namespace {

using agentloop::Node;
using testing::kBg;
using testing::NodeFixture;

// A policy decision point that lets every command through (the tests are about the runner).
commandPolicy allowAll() {
  return commandPolicy{.Policy = [](const std::string&, const std::string&, const std::string&) {
    return base::Result<PolicyRefusal>(PolicyRefusal{});
  }};
}

bool confinementAvailable() {
  return platform::sandbox::Default()->Available().has_value();
}

Node scriptNode(std::string id, nlohmann::json spec, std::string permission = "") {
  return Node{.ID = std::move(id),
              .Kind = "script",
              .Permission = std::move(permission),
              .Spec = std::move(spec)};
}

TEST(ScriptNode, ExitCodesOutputsAndPlaceholders) {
  NodeFixture f("fix the parser");
  scriptExecutor ex(allowAll());
  // pass_exit 1 passes a program that exits 1 and fails one that exits 0.
  ASSERT_TRUE(
      f.Run(ex, scriptNode("one", {{"cmd", "sh"}, {"args", {"-c", "exit 1"}}, {"pass_exit", 1}})));
  EXPECT_EQ(f.last->Status, agentloop::StatusPassed);
  EXPECT_EQ(f.last->Out("exit"), 1);
  ASSERT_TRUE(f.Run(
      ex,
      scriptNode("zero", {{"cmd", "sh"}, {"args", {"-c", "echo oops >&2"}}, {"pass_exit", 1}})));
  EXPECT_EQ(f.last->Status, agentloop::StatusFailed);
  EXPECT_EQ(f.last->LastErr, "script exit=0 (want 1)\noops\n");

  // The goal is filled in before the program sees its arguments; the answer is on the board.
  ASSERT_TRUE(f.Run(ex, scriptNode("say", {{"cmd", "echo"}, {"args", {"goal: {{goal}}"}}})));
  EXPECT_EQ(f.last->Status, agentloop::StatusPassed);
  EXPECT_EQ(f.last->OutputText("stdout"), "goal: fix the parser\n");
  EXPECT_EQ(f.engine->BlackboardValue("out:say"), "goal: fix the parser\n");
  ASSERT_TRUE(f.Run(
      ex, scriptNode("keyed", {{"cmd", "echo"}, {"args", {"x"}}, {"capture_key", "answer"}})));
  EXPECT_EQ(f.engine->BlackboardValue("answer"), "x\n");
}

TEST(ScriptNode, StoredOutputIsCutAtItsLimit) {
  NodeFixture f;
  scriptExecutor ex(allowAll());
  const std::string marker = "\u2026(truncated)";
  const struct {
    int bytes;
    bool json;
    std::string want_tail;
    size_t want_size;
  } cases[] = {
      {16000, false, "a", 16000},
      {16001, false, marker, 16000 + marker.size()},
      {20000, true, "a", 20000},
  };
  int i = 0;
  for (const auto& c : cases) {
    Node n = scriptNode("n" + std::to_string(i++), {{"cmd", "head"},
                                                    {"args", {"-c", std::to_string(c.bytes)}},
                                                    {"stdin", std::string(c.bytes, 'a')}});
    if (c.json) n.Output = agentloop::OutputContract{.Format = "json"};
    ASSERT_TRUE(f.Run(ex, n));
    const auto stored = f.engine->BlackboardValue("out:" + n.ID).get<std::string>();
    EXPECT_EQ(stored.size(), c.want_size) << c.bytes;
    EXPECT_TRUE(stored.ends_with(c.want_tail)) << c.bytes;
    EXPECT_LE(f.last->OutputText("stdout").size(), 16000 + marker.size());
  }
}

TEST(ScriptNode, PolicyRefusalsStartFailuresAndBadSpecs) {
  NodeFixture f;
  scriptExecutor ex(commandPolicy{.Allow = {"echo"}});
  ASSERT_TRUE(f.Run(ex, scriptNode("curl", {{"cmd", "curl"}, {"args", {"example.com"}}})));
  EXPECT_EQ(f.last->Status, agentloop::StatusFailed);
  EXPECT_EQ(f.last->LastErr,
            "guardian blocked script: \"curl\" is not on the agent-loop command allowlist");
  ASSERT_TRUE(f.Run(ex, scriptNode("path", {{"cmd", "/bin/echo"}})));
  EXPECT_EQ(f.last->LastErr,
            "guardian blocked script: \"/bin/echo\" must be a bare executable name resolved from "
            "PATH, not a path");

  scriptExecutor open(allowAll());
  ASSERT_TRUE(f.Run(open, scriptNode("missing", {{"cmd", "no-such-program-here"}})));
  EXPECT_EQ(f.last->Status, agentloop::StatusFailed);
  EXPECT_TRUE(f.last->LastErr.starts_with("script failed to start: ")) << f.last->LastErr;

  // The decision point sees the resolved command and can refuse it.
  commandPolicy decided;
  std::string payload;
  decided.Resolved = [&](const std::string& p,
                         const nlohmann::json&) -> base::Result<PolicyRefusal> {
    payload = p;
    return PolicyRefusal{.Reason = "no echo today", .Rule = "house.rule"};
  };
  scriptExecutor guarded(decided);
  ASSERT_TRUE(f.Run(guarded, scriptNode("guarded", {{"cmd", "echo"}, {"args", {"hi"}}})));
  EXPECT_EQ(f.last->LastErr, "guardian blocked script: no echo today (house.rule)");
  auto sent = nlohmann::json::parse(payload);
  EXPECT_EQ(sent["argv0"], "echo");
  EXPECT_EQ(sent["args"], nlohmann::json({"hi"}));
  EXPECT_TRUE(sent["executable"].get<std::string>().ends_with("/echo"));

  auto bad = f.Run(open, scriptNode("bad", {{"cmd", 3}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("script node bad: invalid spec: "));
  for (const char* key : {"flow:failures", "agentloop/protected/snapshot", "out:other"}) {
    auto reserved =
        f.Run(open, scriptNode(std::string("r") + key, {{"cmd", "echo"}, {"capture_key", key}}));
    ASSERT_FALSE(reserved) << key;
    EXPECT_NE(reserved.error().message().find("is reserved by the host"), std::string::npos);
  }
  EXPECT_TRUE(f.engine->BlackboardValue("flow:failures").is_null());
}

TEST(ScriptNode, ReadOnlyScriptInAnIsolatedCopy) {
  if (!confinementAvailable()) GTEST_SKIP() << "confinement unavailable";
  NodeFixture f;
  f.workspace.Write("src/a.txt", "a\n");
  scriptExecutor ex(allowAll());
  // Reading is fine and passes; the answer reaches the blackboard.
  ASSERT_TRUE(f.Run(ex, scriptNode("cat", {{"cmd", "cat"}, {"args", {"src/a.txt"}}}, "read-only")));
  EXPECT_EQ(f.last->Status, agentloop::StatusPassed);
  EXPECT_EQ(f.engine->BlackboardValue("out:cat"), "a\n");

  // A file created in the workspace fails the node as a policy conflict.
  auto st = f.Run(
      ex, scriptNode("touch", {{"cmd", "sh"}, {"args", {"-c", "echo made > new.txt; echo done"}}},
                     "read-only"));
  ASSERT_FALSE(st);
  const auto* pc = st.error().As<llm::PolicyConflictError>();
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(pc->Rule, "agentloop.node.permission.read-only");
  EXPECT_EQ(pc->Action, "sh");
  EXPECT_EQ(f.last->OutputText("evidence"),
            "read-only script attempted to modify 1 workspace path(s); its isolated changes "
            "were discarded");
  EXPECT_EQ(f.last->Out("attempted_write_paths"), nlohmann::json({"new.txt"}));
  EXPECT_EQ(f.last->OutputText("stdout"), "done\n");
  EXPECT_EQ(f.last->Out("exit"), 0);
  EXPECT_FALSE(base::Exists(f.workspace.Join("new.txt")));
  EXPECT_TRUE(f.engine->BlackboardValue("out:touch").is_null());

  // Naming the real workspace by absolute path is refused before anything runs.
  auto named =
      f.Run(ex, scriptNode("named", {{"cmd", "cat"}, {"args", {f.workspace.Join("src/a.txt")}}},
                           "read-only"));
  ASSERT_FALSE(named);
  EXPECT_EQ(
      f.last->OutputText("evidence"),
      "read-only script input targets the real workspace path " + base::Quote(f.workspace.path()));
  EXPECT_EQ(f.last->Out("attempted_write_paths"), nlohmann::json::array());
}

TEST(ConfinedScript, EnvironmentOfAnIsolatedRun) {
  const std::string live = "/work/live";
  const std::string copy = "/tmp/root/workspace";
  const auto env = readOnlyScriptEnvironment(
      {"HOME=/root", "GIT_DIR=/work/live/.git", "PATH=/usr/bin", "PROJECT_ROOT=/elsewhere",
       "OLDPWD=/work/live/sub", "CACHE=/usr/x:/work/live/cache", "PWD=/somewhere", "NOEQUALS",
       "tmp=/x"},
      live, copy, "/tmp/root/workspace/sub");
  const std::vector<std::string> want = {
      "HOME=/tmp/root/home",
      "PATH=/usr/bin",
      "OLDPWD=/tmp/root/workspace/sub",
      "CACHE=/usr/x:/tmp/root/workspace/cache",
      "PWD=/tmp/root/workspace/sub",
      "NOEQUALS",
      "tmp=/tmp/root/tmp",
      "TMPDIR=/tmp/root/tmp",
      "TEMP=/tmp/root/tmp",
      "XDG_CACHE_HOME=/tmp/root/xdg-cache",
      "XDG_CONFIG_HOME=/tmp/root/xdg-config",
      "XDG_DATA_HOME=/tmp/root/xdg-data",
      "XDG_STATE_HOME=/tmp/root/xdg-state",
  };
  EXPECT_EQ(env, want);
  EXPECT_EQ(withEnvironmentValue({"Path=/a", "X=1", "bare", " PATH =/b"}, "PATH", "/c"),
            (std::vector<std::string>{"X=1", "bare", "PATH=/c"}));
}

TEST(ConfinedScript, OutputLimitAndTimeLimit) {
  NodeFixture f;
  commandPolicy pol = allowAll();
  confinedScriptRequest req{.Command = "sh",
                            .Args = {"-c", "head -c 100000 /dev/zero | tr '\\0' a; echo end >&2"},
                            .TimeoutS = 30,
                            .OutputLimit = 10};
  auto res = pol.runConfinedScript(kBg, *f.engine, false, req);
  EXPECT_FALSE(res.Failure);
  EXPECT_EQ(res.Stdout, std::string(10, 'a'));
  EXPECT_EQ(res.Stderr, "end\n");
  EXPECT_EQ(res.Exit, 0);

  confinedScriptRequest slow{.Command = "sleep", .Args = {"30"}, .TimeoutS = 1};
  auto cut = pol.runConfinedScript(kBg, *f.engine, false, slow);
  EXPECT_FALSE(cut.Failure);
  EXPECT_EQ(cut.Exit, -1);
  EXPECT_TRUE(cut.TimedOut);
  EXPECT_TRUE(cut.Signalled);
}

}  // namespace
}  // namespace tessivane::services
