// An OpenAI-compatible client (the official Node package) streams a chat through the gateway.
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/filepath.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/guardiangateway/fake_upstream.h"
#include "internal/guardiangateway/gateway_fixture.h"

namespace tessivane::guardiangateway {
namespace {

using testing::FakeUpstream;
using testing::ServedGateway;
using testing::SSEReply;

TEST(NodeClientTest, OpenAIClientStreamsWithTraceFrames) {
  auto node = base::LookPath("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  std::string root = base::filepath::Clean(std::string(TESSIVANE_TESTDATA) + "/../../..");
  ASSERT_TRUE(base::Exists(root + "/node_modules/openai/package.json"))
      << "run scripts/setup to install the Node packages";

  FakeUpstream up;
  up.Queue(SSEReply({R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"one "}}]})",
                     R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"two "}}]})",
                     R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"three"}}]})"}));
  ServedGateway gw({.Provider = NewHTTPProvider(up.url() + "/v1", ""),
                    .APIKey = "gw-secret-key",
                    .DefaultRepository = "/srv/app"});

  base::Command cmd;
  cmd.path = *node;
  cmd.args = {std::string(TESSIVANE_TESTDATA) + "/openai_stream.mjs", gw.url() + "/v1",
              "gw-secret-key"};
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(),
                                                  std::chrono::seconds(120));
  auto run = base::Run(ctx, cmd);
  cancel();
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->Success()) << run->err;
  auto out = base::DecodeStrict(base::TrimSpace(run->out));
  ASSERT_TRUE(out) << run->out;

  // Trace frames for the earlier events, the model's chunks in order, the completion frame.
  const auto& chunks = (*out)["chunks"];
  std::vector<std::string> kinds, text;
  for (const auto& c : chunks) {
    if (c.value("object", "") == "guardian.trace") {
      kinds.push_back("trace:" + c["event"]["phase"].get<std::string>());
      EXPECT_EQ(c["event"]["trace_id"], (*out)["traceId"]);
    } else {
      kinds.push_back("chunk");
      text.push_back(c["choices"][0]["delta"]["content"]);
    }
  }
  ASSERT_GE(kinds.size(), 5u);
  EXPECT_EQ(kinds.front(), "trace:request.received");
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 5, kinds.end()),
            (std::vector<std::string>{"trace:provider.stream", "chunk", "chunk", "chunk",
                                      "trace:request.completed"}));
  EXPECT_EQ(text, (std::vector<std::string>{"one ", "two ", "three"}));
  EXPECT_TRUE((*out)["raw"].get<std::string>().ends_with("data: [DONE]\n\n"));

  // Upstream saw the injected messages first, then the client's messages with secrets replaced.
  auto sent = up.LastBody();
  EXPECT_EQ(sent["model"], "fake-model");
  const auto& msgs = sent["messages"];
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_TRUE(msgs[0]["content"].get<std::string>().starts_with("You are Tessivane"));
  EXPECT_TRUE(msgs[1]["content"].get<std::string>().starts_with("You are answering through"));
  EXPECT_TRUE(msgs[2]["content"].get<std::string>().starts_with("Tessivane request controls"));
  EXPECT_EQ(msgs[3]["content"], "You are terse.");
  EXPECT_EQ(msgs[4]["content"], "Deploy with api_key=XXXXX and password: XXXXX");
}

}  // namespace
}  // namespace tessivane::guardiangateway
