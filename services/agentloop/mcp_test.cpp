#include "services/agentloop/mcp.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/test_data.h"
#include "services/agentloop/node_fixture_test.h"

namespace tessivane::services {
namespace {

using agentloop::Node;
using testing::kBg;
using testing::NodeFixture;

mcp::ServerConfig fakeServer(std::string id, std::string name, std::string tools, std::string log,
                             bool enabled = true) {
  return mcp::ServerConfig{
      .ID = std::move(id),
      .Name = std::move(name),
      .Transport = "stdio",
      .Command = "python3",
      .Args = {base::testing::TestDataDir() + "/fake_mcp_server.py"},
      .Env = {"FAKE_TOOLS=" + tools, "FAKE_LOG=" + log},
      .Enabled = enabled,
  };
}

struct MCPFixture : NodeFixture {
  explicit MCPFixture(std::string goal) : NodeFixture(std::move(goal)) {}
  std::string log = workspace.Join("calls.log");
  std::vector<std::string> Calls() {
    auto text = base::ReadFile(log).value_or("");
    std::vector<std::string> out;
    for (auto line : base::Split(text, "\n"))
      if (!line.empty()) out.emplace_back(line);
    return out;
  }
};

TEST(MCPToolNode, SelectsTheAdvertisedToolAndFillsDesignPlaceholders) {
  MCPFixture f("Build https://www.figma.com/design/KEY123/App?node-id=12-345. Thanks");
  auto store = std::make_shared<mcp::StaticStore>(std::vector<mcp::ServerConfig>{
      fakeServer("s0", "Figma", "", f.log, false),
      fakeServer("s1", "figma", "get_frame,Fail,Big", f.log),
  });
  mcpToolExecutor ex(store);

  // The first match decides, even when it is disabled.
  ASSERT_TRUE(f.Run(
      ex, Node{.ID = "off", .Kind = "mcp_tool", .Spec = {{"server", "FIGMA"}, {"tool", "x"}}}));
  EXPECT_EQ(f.last->LastErr,
            "MCP server \"Figma\" is configured but disabled; enable it in Settings \u2192 MCP "
            "Servers");
  EXPECT_EQ(f.last->OutputText("evidence"), f.last->LastErr);

  // A tool spelled differently is called as advertised, with the design link's parts.
  ASSERT_TRUE(f.Run(ex, Node{.ID = "frame",
                             .Kind = "mcp_tool",
                             .Spec = {{"server", "s1"},
                                      {"tool", "GET_FRAME"},
                                      {"arguments",
                                       {{"file", "{{figma.file_key}}"},
                                        {"ids", {"{{ figma.node_id }}", "{{figma.node_id_url}}"}},
                                        {"n", 2}}}}}));
  EXPECT_EQ(f.last->Status, agentloop::StatusPassed) << f.last->LastErr;
  EXPECT_EQ(f.last->OutputText("tool"), "get_frame");
  EXPECT_EQ(f.last->OutputText("server"), "figma");
  EXPECT_EQ(f.last->OutputText("server_id"), "s1");
  EXPECT_EQ(f.last->OutputText("evidence"), "MCP tool \"get_frame\" completed via figma");
  EXPECT_EQ(
      f.Calls(),
      (std::vector<std::string>{
          R"({"arguments": {"file": "KEY123", "ids": ["12:345", "12-345"], "n": 2}, "name": "get_frame"})"}));
  EXPECT_EQ(f.engine->BlackboardValue("out:frame"),
            R"({"file": "KEY123", "ids": ["12:345", "12-345"], "n": 2})");

  // No tool: the first advertised candidate, with the node's arguments when it has none.
  ASSERT_TRUE(f.Run(
      ex, Node{.ID = "cand",
               .Kind = "mcp_tool",
               .Spec = {{"server", "s1"},
                        {"arguments", {{"q", "{{run.goal}}"}}},
                        {"tool_candidates",
                         {{{"name", "a"}, {"arguments", {{"z", 1}}}}, {{"name", "get_frame"}}}}}}));
  EXPECT_EQ(f.last->OutputText("tool"), "get_frame");
  EXPECT_EQ(
      f.Calls().back(),
      R"({"arguments": {"q": "Build https://www.figma.com/design/KEY123/App?node-id=12-345. Thanks"}, "name": "get_frame"})");

  // An error result fails the node but still fills the answer.
  ASSERT_TRUE(f.Run(
      ex, Node{.ID = "err", .Kind = "mcp_tool", .Spec = {{"server", "s1"}, {"tool", "fail"}}}));
  EXPECT_EQ(f.last->Status, agentloop::StatusFailed);
  EXPECT_EQ(f.last->LastErr, "MCP tool \"Fail\" returned an error: frame not found");
  EXPECT_EQ(f.last->Out("is_error"), true);
  EXPECT_EQ(f.engine->BlackboardValue("out:err"), "frame not found");

  // A long answer is cut unless the node declares JSON output.
  ASSERT_TRUE(f.Run(
      ex, Node{.ID = "big", .Kind = "mcp_tool", .Spec = {{"server", "s1"}, {"tool", "big"}}}));
  EXPECT_EQ(f.engine->BlackboardValue("out:big"), std::string(16000, 'x') + "\u2026(truncated)");
  Node json{.ID = "bigjson", .Kind = "mcp_tool", .Spec = {{"server", "s1"}, {"tool", "big"}}};
  json.Output = agentloop::OutputContract{.Format = "json"};
  ASSERT_TRUE(f.Run(ex, json));
  EXPECT_EQ(f.engine->BlackboardValue("out:bigjson"), std::string(20000, 'x'));
}

TEST(MCPToolNode, FailuresBeforeTheCall) {
  MCPFixture f("Build https://www.figma.com/file/KEY9/App without a frame");
  auto store = std::make_shared<mcp::StaticStore>(
      std::vector<mcp::ServerConfig>{fakeServer("s1", "tools", "b,a", f.log)});
  mcpToolExecutor ex(store);
  const struct {
    nlohmann::json spec;
    std::string error;
  } cases[] = {
      {{{"server", " "}}, "MCP tool node needs a configured server id or name"},
      {{{"server", "nope"}},
       "MCP server \"nope\" is not configured; add and enable it in Settings \u2192 MCP Servers"},
      {{{"server", "s1"}, {"tool", "c"}},
       "MCP server \"tools\": does not advertise required tool \"c\" (available: a, b)"},
      {{{"server", "s1"}, {"tool_candidates", {{{"name", "x"}}, {{"name", " y "}}}}},
       "MCP server \"tools\": does not advertise a compatible declared tool (x, y; available: a, "
       "b)"},
      {{{"server", "s1"}},
       "MCP server \"tools\": needs an explicit tool or declared tool_candidates"},
      {{{"server", "s1"}, {"tool", "a"}, {"arguments", {{"x", {{"y", "{{nothing}}"}}}}}},
       "MCP tool \"a\" arguments: x: y: unresolved template \"{{nothing}}\""},
      {{{"server", "s1"}, {"tool", "a"}, {"arguments", {{"id", "{{figma.node_id}}"}}}},
       "MCP tool \"a\" arguments: id: the Figma URL needs a node-id query parameter that "
       "identifies the frame to build"},
  };
  int i = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(
        f.Run(ex, Node{.ID = "n" + std::to_string(i++), .Kind = "mcp_tool", .Spec = c.spec}));
    EXPECT_EQ(f.last->Status, agentloop::StatusFailed);
    EXPECT_EQ(f.last->LastErr, c.error) << c.spec.dump();
    EXPECT_EQ(f.last->Outputs, nlohmann::json({{"evidence", c.error}}));
  }
  EXPECT_TRUE(f.Calls().empty());

  mcpToolExecutor storeless(nullptr);
  ASSERT_TRUE(
      f.Run(storeless, Node{.ID = "nostore", .Kind = "mcp_tool", .Spec = {{"server", "x"}}}));
  EXPECT_EQ(f.last->LastErr,
            "MCP server \"x\" is unavailable because the local MCP configuration store is not "
            "initialized");
  auto empty = f.Run(ex, Node{.ID = "empty", .Kind = "mcp_tool"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "MCP tool node empty: invalid spec: unexpected end of JSON input");
}

TEST(MCPToolNode, TimeLimits) {
  EXPECT_EQ(mcpToolTimeoutSeconds(0), 45);
  EXPECT_EQ(mcpToolTimeoutSeconds(-3), 45);
  EXPECT_EQ(mcpToolTimeoutSeconds(30), 30);
  EXPECT_EQ(mcpToolTimeoutSeconds(600), 120);
}

TEST(MCPToolNode, DesignLinks) {
  auto ref = figmaReferenceFromGoal("see (https://WWW.figma.com/proto/AbC/x?node_id=1-2&t=3).");
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(ref->URL, "https://WWW.figma.com/proto/AbC/x?node_id=1-2&t=3");
  EXPECT_EQ(ref->FileKey, "AbC");
  EXPECT_EQ(ref->NodeID, "1:2");
  EXPECT_EQ(ref->NodeIDURL, "1-2");
  EXPECT_FALSE(figmaReferenceFromGoal("no link here"));
  auto nokey = figmaReferenceFromGoal("https://figma.com/design/");
  EXPECT_FALSE(nokey);
}

}  // namespace
}  // namespace tessivane::services
