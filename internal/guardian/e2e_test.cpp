// The broker end to end: a managed provider pinned after sign-in serves a tool-calling chat on a
// loopback model server; every tool call goes through the policy and leaves audit rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/temp_dir.h"
#include "internal/data/store.h"
#include "internal/guardian/audit/audit.h"
#include "internal/guardian/guardian.h"
#include "internal/llm/fake_provider.h"

namespace tessivane::guardian {
namespace {

using base::Json;
using llm::testing::FakeProvider;
using llm::testing::Reply;

std::string toolCallReply(const std::string& id, const std::string& name,
                          const std::string& argsJSON) {
  return Reply("null", "tool_calls",
               R"(,"tool_calls":[{"id":")" + id + R"(","type":"function","function":{"name":")" +
                   name + R"(","arguments":)" + Json(argsJSON).dump() + "}}]");
}

// The content of the tool message answering `callID` in a request body.
std::string toolAnswer(const Json& body, const std::string& callID) {
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == callID)
      return m.value("content", "");
  return "<none>";
}

TEST(EndToEnd, PolicyScrubbingAuditAndUsageAroundAToolLoop) {
  auto ctx = base::Context::Background();
  base::TempDir dir;
  auto central = data::Open(dir.Join("tessivane.db"));
  ASSERT_TRUE(central) << central.error().message();

  FakeProvider fake;
  Guardian g;
  ASSERT_TRUE(g.WireAudit(central->DB));

  // A caller waits for a hosted model; the sign-in installer's pin makes it appear.
  const std::string hosted = "tessivane-coder-level-1";
  auto waiter = std::async(std::launch::async,
                           [&] { return g.WaitForModel(ctx, hosted, std::chrono::hours(1)); });
  ASSERT_TRUE(
      g.SetManagedProviderPinnedIfEpoch(fake.URL() + "/v1/", "user-token-123", g.ManagedEpoch()));
  ASSERT_TRUE(waiter.get());

  int listed = 0;
  auto tools = llm::NewToolRegistry();
  auto never = [](const base::Context&, std::string_view) -> base::Result<std::string> {
    ADD_FAILURE() << "a refused tool ran";
    return std::string();
  };
  ASSERT_TRUE(tools->Register("bash", "Run a shell command", "{}", never));
  ASSERT_TRUE(tools->Register("read_file", "Read a file", "{}", never));
  ASSERT_TRUE(tools->Register("list_dir", "List a folder", "{}",
                              [&](const base::Context&, std::string_view) {
                                ++listed;
                                return base::Result<std::string>(std::string("main.go\nREADME"));
                              }));
  const Json callerFacts = {{"swarmId", "swarm-7"}, {"taskId", "t1"}};
  auto wrapped = g.WrapRegistry(tools, callerFacts);
  ASSERT_TRUE(wrapped);

  fake.PushJSON(200, toolCallReply("c1", "bash", R"({"command":"rm -rf /"})"));
  fake.PushJSON(200, toolCallReply("c2", "read_file", R"({"path":"config/.env"})"));
  fake.PushJSON(200, toolCallReply("c3", "list_dir", R"({"path":"."})"));
  fake.PushJSON(200, Reply(R"("Two refusals and a listing.")"));

  ChatWithToolsRequest req;
  req.ModelID = hosted;
  req.SystemPrompt = "You are a careful agent.";
  req.UserPrompt = "Bill card 4111-1111-1111-1111, then tidy the disk.";
  req.Tools = *wrapped;
  req.Context = callerFacts;
  req.Source = "e2e";
  auto out = g.ChatWithTools(ctx, req);
  ASSERT_TRUE(out.ok()) << out.Err->message();
  EXPECT_EQ(out.Response.Content, "Two refusals and a listing.");
  EXPECT_EQ(out.Response.ToolCalls, 3);
  EXPECT_EQ(listed, 1);

  // Upstream: the card never left the machine; the model got two refusals and one result.
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].headers.Get("Authorization").value_or(""), "Bearer user-token-123");
  EXPECT_EQ(reqs[0].body.find("4111"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("[REDACTED:CREDIT_CARD]"), std::string::npos);
  Json last = Json::parse(reqs[3].body);
  EXPECT_NE(toolAnswer(last, "c1").find("guardian: blocked by block.shell.rm-rf-root"),
            std::string::npos)
      << toolAnswer(last, "c1");
  EXPECT_NE(toolAnswer(last, "c2").find("guardian: blocked by block.workspace.secrets-file"),
            std::string::npos)
      << toolAnswer(last, "c2");
  EXPECT_EQ(toolAnswer(last, "c3"), "main.go\nREADME");

  // Audit: rows in order, shell arguments redacted, no card number, no key.
  auto rows = g.ListAudit(ctx, 100);
  ASSERT_TRUE(rows) << rows.error().message();
  std::reverse(rows->begin(), rows->end());
  std::vector<std::string> types;
  for (const auto& e : *rows) types.push_back(e.Type);
  EXPECT_EQ(types, (std::vector<std::string>{"llm.request", "tool.preflight", "tool.preflight",
                                             "tool.preflight", "tool.execute", "llm.response"}));
  ASSERT_EQ(rows->size(), 6u);
  EXPECT_EQ((*rows)[1].Payload["tool"], "bash");
  EXPECT_EQ((*rows)[1].Payload["allow"], false);
  EXPECT_EQ((*rows)[1].Payload["rule"], "block.shell.rm-rf-root");
  EXPECT_EQ((*rows)[1].Payload["args"], "[bash arguments redacted]");
  EXPECT_EQ((*rows)[2].Payload["rule"], "block.workspace.secrets-file");
  EXPECT_EQ((*rows)[3].Payload["allow"], true);
  EXPECT_EQ((*rows)[4].Payload["result"], "main.go\nREADME");
  EXPECT_EQ((*rows)[0].Payload["piiRedactions"], Json::array({"CREDIT_CARD"}));
  for (const auto& e : *rows) {
    std::string text = e.Payload.dump();
    EXPECT_EQ(text.find("rm -rf /"), std::string::npos) << e.Type;
    EXPECT_EQ(text.find("4111"), std::string::npos) << e.Type;
    EXPECT_EQ(text.find("user-token-123"), std::string::npos) << e.Type;
  }

  // Usage: four rounds of 11 prompt and 7 completion tokens, counted for the swarm.
  auto usage = g.SwarmUsage("swarm-7");
  EXPECT_EQ(usage.TotalInput, 44);
  EXPECT_EQ(usage.TotalOutput, 28);
  ASSERT_TRUE(usage.ByModel.has_value());
  EXPECT_EQ(usage.ByModel->at(hosted).Input, 44);
}

}  // namespace
}  // namespace tessivane::guardian
