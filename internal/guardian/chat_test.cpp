#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/guardian/guardian.h"
#include "internal/llm/fake_provider.h"
#include "internal/guardian/testing.h"

namespace tessivane::guardian {
namespace {

using base::Json;
using base::OrderedJson;
using llm::testing::FakeProvider;
using llm::testing::Reply;

// A Luhn-valid payment card number.
constexpr std::string_view kCard = "4111 1111 1111 1111";

struct Event {
  std::string type;
  OrderedJson payload;
};

class Recorder : public ActivityRecorder {
 public:
  void RecordGuardianActivity(std::string_view type, const OrderedJson& payload) override {
    std::lock_guard lk(mu);
    events.push_back({std::string(type), payload});
  }
  std::vector<Event> Of(std::string_view type) {
    std::lock_guard lk(mu);
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.type == type) out.push_back(e);
    return out;
  }
  std::vector<std::string> Types() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type);
    return out;
  }
  std::mutex mu;
  std::vector<Event> events;
};

std::string toolCallReply(const std::string& id, const std::string& name,
                          const std::string& argsJSON) {
  std::string quoted = Json(argsJSON).dump();
  return Reply("null", "tool_calls",
               R"(,"tool_calls":[{"id":")" + id + R"(","type":"function","function":{"name":")" +
                   name + R"(","arguments":)" + quoted + "}}]");
}

// A broker over one provider "p" at the fake server with the model "m" (sent as "m-name").
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = testing::LoopbackModelConfig(fake_.URL());
    ASSERT_TRUE(g_.SaveConfig(base::Context::Background(), &cfg));
    g_.SetActivityRecorder(recorder_);
    g_.SetLLMObserver([this](const LLMCall& c) {
      std::lock_guard lk(recorder_->mu);
      calls_.push_back(c);
    });
  }
  std::vector<Json> bodies() {
    std::vector<Json> out;
    for (const auto& r : fake_.Requests()) out.push_back(Json::parse(r.body));
    return out;
  }

  FakeProvider fake_;
  Guardian g_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::vector<LLMCall> calls_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(BrokerTest, ChatScrubsAndPutsTheIdentityFirst) {
  fake_.PushJSON(200, Reply(R"("fine")"));
  ChatRequest req;
  req.Messages = {{"system", "be brief", {}},
                  {"user", "charge " + std::string(kCard) + " please", {}}};
  req.Context = {{"swarmId", "s1"}, {"run", "r1"}, {"note", {{"card", std::string(kCard)}}}};
  req.Source = "planner";
  auto r = g_.Chat(ctx_, req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "fine");

  auto sent = bodies().at(0)["messages"];
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["content"], std::string(IdentityInstruction()));
  EXPECT_EQ(sent[2]["content"], "charge [REDACTED:CREDIT_CARD] please");

  auto request = recorder_->Of("llm.request").at(0).payload;
  EXPECT_EQ(request["messageCount"], 3);
  EXPECT_EQ(request["piiRedactions"], OrderedJson::array({"CREDIT_CARD"}));
  EXPECT_EQ(request["promptPreview"], "user: charge [REDACTED:CREDIT_CARD] please");
  EXPECT_EQ(request["model"], "m-name");
  EXPECT_EQ(request["context"]["note"]["card"], "[REDACTED:CREDIT_CARD]");
  EXPECT_EQ(request["context"]["swarmId"], "s1");
  auto response = recorder_->Of("llm.response").at(0).payload;
  EXPECT_EQ(response["inputTokens"], 11);
  EXPECT_EQ(response["content"], "fine");

  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].Kind, "chat");
  EXPECT_EQ(calls_[0].Source, "planner");
  EXPECT_FALSE(calls_[0].At.empty());
  EXPECT_EQ(g_.SwarmUsage("s1").TotalInput, 11);
  EXPECT_EQ(g_.SwarmUsage("r1").TotalInput, 0);
}

TEST_F(BrokerTest, SkipChecksSendsMessagesAsGivenButAuditsThemScrubbed) {
  fake_.PushJSON(200, Reply(R"("ok")"));
  ChatRequest req;
  req.SkipChecks = true;
  req.Messages = {{"user", "card " + std::string(kCard), {}}, {"user", "again", {}}};
  req.Context = {{"run", "r1"}};
  ASSERT_TRUE(g_.Chat(ctx_, req));

  auto sent = bodies().at(0)["messages"];
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["content"], "card " + std::string(kCard));
  auto request = recorder_->Of("llm.request").at(0).payload;
  EXPECT_EQ(request["messageCount"], 2);
  EXPECT_EQ(request["piiRedactions"], OrderedJson::array());
  EXPECT_EQ(request["messagesPreview"], "user: card [REDACTED:CREDIT_CARD]\n\nuser: again");
  EXPECT_EQ(g_.SwarmUsage("r1").TotalOutput, 7);
}

TEST_F(BrokerTest, ChatAnswersAreCutInTheAudit) {
  struct Case {
    size_t bytes;
    std::string want;
  } cases[] = {{4096, std::string(4096, 'a')}, {5000, std::string(4096, 'a') + "…"}};
  for (const auto& c : cases) {
    recorder_->events.clear();
    fake_.PushJSON(200, Reply(Json(std::string(c.bytes, 'a')).dump()));
    ChatRequest req;
    req.Messages = {{"user", "long please", {}}};
    auto r = g_.Chat(ctx_, req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Content.size(), c.bytes);
    auto response = recorder_->Of("llm.response").at(0).payload;
    EXPECT_EQ(response["responsePreview"], c.want);
    EXPECT_EQ(response["content"], c.want);
  }
}

class CountingObserver : public CallObserver {
 public:
  void CallStarted() override { ++started; }
  void CallFinished() override { ++finished; }
  int started = 0, finished = 0;
};

TEST_F(BrokerTest, ChatFailuresAreAuditedAndObserved) {
  ChatRequest req;
  EXPECT_EQ(g_.Chat(ctx_, req).error().message(), "guardian: messages required");
  req.Messages = {{"user", "hi", {}}};
  req.ModelID = "unknown";
  auto observer = std::make_shared<CountingObserver>();
  auto observed = WithCallObserver(ctx_, observer);
  EXPECT_EQ(g_.Chat(observed, req).error().message(),
            "guardian: model \"unknown\" not found or provider missing");
  EXPECT_TRUE(recorder_->events.empty());

  fake_.PushJSON(400, "upstream Client.Timeout exceeded");
  req.ModelID = "";
  req.DisableTransportRetries = true;
  auto r = g_.Chat(observed, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(recorder_->Types(), (std::vector<std::string>{"llm.request", "llm.error"}));
  EXPECT_EQ(recorder_->Of("llm.error").at(0).payload["error"], r.error().message());
  EXPECT_EQ(observer->started, 2);
  EXPECT_EQ(observer->finished, 2);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(calls_[0].TimedOut);
  EXPECT_EQ(calls_[0].InputTokens, 0);
}

TEST_F(BrokerTest, ToolChatSendsPromptsFirst) {
  fake_.PushJSON(200, Reply(R"("done")"));
  ChatWithToolsRequest req;
  req.SystemPrompt = "  sys ";
  req.UserPrompt = "go";
  req.Messages = {{"assistant", "a", {}}, {"user", "b", {}}};
  req.Context = {{"swarmId", "s2"}};
  auto out = g_.ChatWithTools(ctx_, req);
  ASSERT_TRUE(out.ok()) << out.Err->message();
  auto sent = bodies().at(0)["messages"];
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["content"], "sys");
  EXPECT_EQ(sent[3]["content"], "b");
  auto request = recorder_->Of("llm.request").at(0).payload;
  EXPECT_EQ(request["kind"], "chat_with_tools");
  EXPECT_EQ(request["messageCount"], 4);
  EXPECT_EQ(request["toolCount"], 0);
  EXPECT_EQ(request["systemPrompt"], "sys");
  EXPECT_EQ(request["userPrompt"], "go");
  EXPECT_EQ(g_.SwarmUsage("s2").TotalInput, 11);

  recorder_->events.clear();
  ChatWithToolsRequest blank;
  blank.UserPrompt = "   ";
  out = g_.ChatWithTools(ctx_, blank);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(recorder_->Types(), (std::vector<std::string>{"llm.request", "llm.error"}));
  EXPECT_EQ(g_.ChatWithTools(ctx_, {}).Err->message(), "guardian: messages or prompts required");
}

TEST_F(BrokerTest, FailingToolLoopKeepsWhatItReached) {
  auto reg = llm::NewToolRegistry();
  ASSERT_TRUE(reg->Register("list", "List", "", [](const base::Context&, std::string_view) {
    return base::Result<std::string>(std::string("a.txt"));
  }));
  for (int i = 0; i < 3; ++i)
    fake_.PushJSON(200, toolCallReply("c" + std::to_string(i), "list", "{}"));
  fake_.PushJSON(400, "bad request");
  ChatWithToolsRequest req;
  req.UserPrompt = "go";
  req.Tools = reg;
  req.DisableTransportRetries = true;
  auto out = g_.ChatWithTools(ctx_, req);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.Response.ToolCalls, 3);
  EXPECT_EQ(recorder_->Of("llm.error").at(0).payload["toolCalls"], 3);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].ToolCalls, 3);
  EXPECT_FALSE(calls_[0].Err.empty());
}

TEST_F(BrokerTest, AuthorizeHonoursOverridesAndNeverWritesShellArguments) {
  struct Case {
    std::string tool;
    std::string args;
    Json context;
    bool wantAllowed;
    bool wantOverride;
    std::string wantArgs;
  } cases[] = {
      // The policy takes the name as given, so this one passes; its command is still not written.
      {"Bash ", R"({"command":"rm -rf /"})", Json::object(), true, false,
       "[bash arguments redacted]"},
      {"bash", R"({"command":"rm -rf /"})", Json::object(), false, false,
       "[bash arguments redacted]"},
      {"bash",
       R"({"command":"rm -rf /"})",
       {{"policy_overrides", Json::array({"block.shell.rm-rf-root"})}},
       true,
       true,
       "[bash arguments redacted]"},
      {"read_file",
       R"({"path":"config/.env"})",
       {{"policy_overrides", Json::array({1, "block.workspace.secrets-file"})}},
       true,
       true,
       R"({"path":"config/.env"})"},
      {"read_file",
       R"({"path":"config/.env"})",
       {{"policy_overrides", "block.workspace.secrets-file"}},
       false,
       false,
       R"({"path":"config/.env"})"},
      {"read_file", R"({"path":"a.txt","note":")" + std::string(kCard) + R"("})", nullptr, true,
       false, R"({"path":"a.txt","note":"[REDACTED:CREDIT_CARD]"})"},
  };
  for (const auto& c : cases) {
    recorder_->events.clear();
    auto st = g_.AuthorizeTool(ctx_, {c.tool, c.args, c.context});
    EXPECT_EQ(st.has_value(), c.wantAllowed) << c.tool << " " << c.args;
    if (!st) {
      const auto* denied = st.error().As<PolicyDenied>();
      ASSERT_NE(denied, nullptr);
      EXPECT_EQ(st.error().message(),
                "guardian: blocked by " + denied->Rule + ": " + denied->Reason);
    }
    auto pre = recorder_->Of("tool.preflight").at(0).payload;
    EXPECT_EQ(pre["allow"], c.wantAllowed);
    EXPECT_EQ(pre["override"], c.wantOverride);
    EXPECT_EQ(pre["args"], c.wantArgs);
  }
}

TEST_F(BrokerTest, ExecuteToolAuditsTheCutResult) {
  EXPECT_EQ(g_.ExecuteTool(ctx_, {"ghost", "{}", nullptr, nullptr}).error().message(),
            "guardian: tool \"ghost\" missing handler");
  EXPECT_TRUE(recorder_->events.empty());

  const std::string big(10000, 'r');
  auto r = g_.ExecuteTool(
      ctx_, {"read_file", R"({"path":"a"})", nullptr, [&](const base::Context&, std::string_view) {
               return base::Result<std::string>(big);
             }});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, big);
  auto exec = recorder_->Of("tool.execute").at(0).payload;
  EXPECT_EQ(exec["result"], std::string(4096, 'r') + "…");
  EXPECT_FALSE(exec.contains("error"));

  // What the audit keeps of results and errors is scrubbed; the caller gets them unchanged.
  const std::string secret = "card " + std::string(kCard);
  recorder_->events.clear();
  r = g_.ExecuteTool(
      ctx_, {"read_file", R"({"path":"a"})", nullptr, [&](const base::Context&, std::string_view) {
               return base::Result<std::string>(secret);
             }});
  EXPECT_EQ(*r, secret);
  EXPECT_EQ(recorder_->Of("tool.execute").at(0).payload["result"], "card [REDACTED:CREDIT_CARD]");

  recorder_->events.clear();
  r = g_.ExecuteTool(ctx_,
                     {"read_file", R"({"path":"a"})", nullptr,
                      [&](const base::Context&, std::string_view) -> base::Result<std::string> {
                        return base::Fail("disk gone, " + secret);
                      }});
  EXPECT_EQ(r.error().message(), "disk gone, " + secret);
  EXPECT_EQ(recorder_->Of("tool.execute").at(0).payload["error"],
            "disk gone, card [REDACTED:CREDIT_CARD]");
}

TEST_F(BrokerTest, WrapRegistryKeepsOrderAndDecidesEveryCall) {
  auto reg = llm::NewToolRegistry();
  int ran = 0;
  auto run = [&](const base::Context&, std::string_view) {
    ++ran;
    return base::Result<std::string>(std::string("ok"));
  };
  ASSERT_TRUE(reg->Register("bash", "Shell", "{}", run));
  ASSERT_TRUE(reg->Register("A", "a", "", run));
  auto wrapped = g_.WrapRegistry(reg, Json::object());
  ASSERT_TRUE(wrapped);
  EXPECT_EQ((*wrapped)->Names(), (std::vector<std::string>{"bash", "A"}));
  EXPECT_EQ((*wrapped)->Find("bash")->Description, "Shell");
  EXPECT_FALSE((*wrapped)->Find("bash")->Execute(ctx_, R"({"command":"rm -rf /"})"));
  EXPECT_TRUE((*wrapped)->Find("A")->Execute(ctx_, "{}"));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(*g_.WrapRegistry(nullptr, nullptr), nullptr);
}

TEST_F(BrokerTest, GatewayAccountingFinishesOnce) {
  EXPECT_FALSE(g_.BeginGatewayAccounting(ctx_, "unknown", "route"));
  EXPECT_TRUE(recorder_->events.empty());

  auto [cancelled, cancel] = base::Context::WithCancel(ctx_);
  auto a = g_.BeginGatewayAccounting(cancelled, "", "route");
  ASSERT_TRUE(a);
  auto h = (*a)->Headers();
  EXPECT_TRUE(h.empty());
  h["X-Extra"] = "1";
  EXPECT_TRUE((*a)->Headers().empty());
  cancel();
  (*a)->Finish(cancelled, -5, 3, base::Error("upstream broke"));
  (*a)->Finish(cancelled, 10, 10, std::nullopt);

  EXPECT_EQ(recorder_->Types(), (std::vector<std::string>{"llm.request", "llm.error"}));
  auto err = recorder_->Of("llm.error").at(0).payload;
  EXPECT_EQ(err["inputTokens"], 0);
  EXPECT_EQ(err["outputTokens"], 3);
  EXPECT_EQ(err["error"], "upstream broke");
  EXPECT_EQ(err["modelId"], "m");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].Kind, "gateway");
  EXPECT_EQ(calls_[0].InputTokens, 0);
  EXPECT_EQ(g_.SwarmUsage("").TotalOutput, 0);
}

}  // namespace
}  // namespace tessivane::guardian
