#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/llm/fake_provider.h"
#include "internal/llm/internal.h"

namespace tessivane::llm {
namespace {

using testing::FakeProvider;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The package's testdata folder, found from where the test binary is.
std::string TestData() {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path() / TESSIVANE_TESTDATA_REL).lexically_normal().string();
}

std::string Golden(const std::string& name) {
  std::string s = ReadFile(TestData() + "/" + name);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Records the back-off waits instead of sleeping.
class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prevSleeper_ = detail::SetSleeperForTest(
        [this](const base::Context& ctx, std::chrono::nanoseconds d) -> base::Status {
          std::lock_guard lk(mu_);
          waits_.push_back(d);
          if (auto e = ctx.Err()) return std::unexpected(*e);
          return base::Ok();
        });
  }
  void TearDown() override { detail::SetSleeperForTest(prevSleeper_); }

  ChatParams Params(const std::string& model) {
    ChatParams p;
    p.Provider = Provider{"prov-1", "Local", "openai_compatible", provider_.URL() + "/v1/", ""};
    p.Model = Model{"m", "M", "prov-1", model};
    p.Messages = {{"user", "hi", {}}};
    p.Timeout = std::chrono::seconds(30);
    return p;
  }

  FakeProvider provider_;
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> waits_;
  detail::Sleeper prevSleeper_;
};

TEST_F(ChatTest, PlainReplyAndGoldenBody) {
  provider_.PushJSON(200, Reply(R"("<think>plan</think>Hello there")"));
  ChatParams p = Params("m1");
  p.Messages = {{"system", "Be brief <ok> & fine", {}}, {"user", "hi", {}}};
  p.TemperatureSet = true;
  p.Thinking = ThinkingOn;
  p.NoCache = true;
  p.ExtraHeaders = {{"X-Extra", "1"}, {"Accept", "application/x-test"}};
  p.ContextMode = "isolated";
  auto r = Chat(base::Context::Background(), p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "Hello there");
  EXPECT_EQ(r->Thinking, "plan");
  EXPECT_EQ(r->ProviderID, "prov-1");
  EXPECT_EQ(r->Model, "m1");
  EXPECT_EQ(r->InputTokens, 11);
  EXPECT_EQ(r->OutputTokens, 7);

  auto reqs = provider_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].body, Golden("chat_body_basic.json"));
  EXPECT_EQ(reqs[0].headers.GetOr("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].headers.GetOr("Accept"), "application/x-test");  // extra headers may replace
  EXPECT_EQ(reqs[0].headers.GetOr("X-Extra"), "1");
  EXPECT_EQ(reqs[0].headers.GetOr("X-Tessivane-Context-Mode"), "isolated");
  EXPECT_EQ(reqs[0].headers.GetOr("User-Agent"), detail::userAgent());
  EXPECT_FALSE(reqs[0].headers.Has("Authorization"));
}

TEST_F(ChatTest, AuthorizationCannotBeReplacedByExtraHeaders) {
  provider_.PushJSON(200, Reply(R"("ok")"));
  provider_.PushJSON(200, Reply(R"("ok")"));
  ChatParams p = Params("m-auth");
  p.ExtraHeaders = {{"Authorization", "Bearer from-extra"}};
  ASSERT_TRUE(Chat(base::Context::Background(), p));
  p.Provider.APIKey = "key-1";
  ASSERT_TRUE(Chat(base::Context::Background(), p));
  auto reqs = provider_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.GetOr("Authorization"), "Bearer from-extra");
  EXPECT_THAT(reqs[0].body, Not(HasSubstr("temperature")));  // 0 without TemperatureSet
  EXPECT_EQ(reqs[1].headers.GetOr("Authorization"), "Bearer key-1");
}

TEST_F(ChatTest, ValidationAndEmptyReplies) {
  ChatParams p = Params("m");
  p.Provider.BaseURL = "";
  EXPECT_EQ(Chat(base::Context::Background(), p).error().message(),
            "llm: provider baseUrl required");
  p = Params("");
  EXPECT_EQ(Chat(base::Context::Background(), p).error().message(), "llm: model id required");
  p = Params("m");
  p.Messages.clear();
  EXPECT_EQ(Chat(base::Context::Background(), p).error().message(),
            "llm: at least one message required");

  provider_.PushJSON(200, R"({"choices":[]})");
  EXPECT_EQ(Chat(base::Context::Background(), Params("m")).error().message(), "llm: empty choices");
  provider_.PushJSON(
      200,
      Reply(
          "null", "tool_calls",
          R"(,"tool_calls":[{"id":"c1","type":"function","function":{"name":"x","arguments":"{}"}}])"));
  EXPECT_EQ(Chat(base::Context::Background(), Params("m")).error().message(),
            "llm: empty response (finish_reason=tool_calls)");
  provider_.PushJSON(200, "not json");
  EXPECT_THAT(Chat(base::Context::Background(), Params("m")).error().message(),
              HasSubstr("llm: parse: "));
  // Brackets nested past any real reply are refused before a tree is built for them.
  provider_.PushJSON(200, std::string(20000, '[') + std::string(20000, ']'));
  EXPECT_EQ(Chat(base::Context::Background(), Params("m")).error().message(),
            "llm: parse: exceeded max depth");
}

TEST_F(ChatTest, RetryHonoursRetryAfterThenSucceeds) {
  provider_.PushJSON(503, "", {{"Retry-After", "1"}});
  provider_.PushJSON(503, "overloaded");
  provider_.PushJSON(200, Reply(R"("third time")"));
  auto r = Chat(base::Context::Background(), Params("m-retry"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "third time");
  EXPECT_EQ(provider_.Requests().size(), 3u);
  ASSERT_EQ(waits_.size(), 2u);
  using std::chrono::milliseconds;
  EXPECT_GE(waits_[0], milliseconds(1000));  // the Retry-After floor
  EXPECT_LE(waits_[0], milliseconds(1200));
  EXPECT_GE(waits_[1], milliseconds(1500));  // ordinary schedule for attempt 2
  EXPECT_LE(waits_[1], milliseconds(1800));
}

TEST_F(ChatTest, ServerErrorsExhaustAttemptsOrStopAtOnce) {
  for (int i = 0; i < 3; ++i) provider_.PushJSON(503, "", {{"Retry-After", "5"}});
  auto r = Chat(base::Context::Background(), Params("m-503"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "llm: http 503: (empty body) (retry-after_ms: 5000)");
  EXPECT_EQ(provider_.Requests().size(), 3u);

  provider_.PushJSON(503, "busy");
  ChatParams p = Params("m-503b");
  p.DisableTransportRetries = true;
  r = Chat(base::Context::Background(), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "llm: http 503: busy");
  EXPECT_EQ(provider_.Requests().size(), 4u);
}

TEST_F(ChatTest, ContextOverflowGivesOneCorrectedBudget) {
  const std::string overflow =
      R"({"error":{"message":"This model's maximum context length is 8,192 tokens. However, you requested 9,000 tokens (3,000 in the messages, 6,000 in the completion)."}})";
  provider_.PushJSON(400, overflow);
  provider_.PushJSON(200, Reply(R"("fits now")"));
  ChatParams p = Params("m-overflow");
  p.MaxTokens = 6000;
  auto r = Chat(base::Context::Background(), p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "fits now");
  auto reqs = provider_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("max_tokens":6000)"));
  EXPECT_THAT(reqs[1].body, HasSubstr(R"("max_tokens":4680)"));
  EXPECT_TRUE(waits_.empty());  // the corrected request goes out at once
  EXPECT_EQ(InferProviderContextWindow(p.Provider, "m-overflow"), 8192);

  // A second overflow in the same call ends it with the provider error.
  provider_.PushJSON(400, overflow);
  provider_.PushJSON(400, overflow);
  p.Model.ModelID = "m-overflow-2";
  r = Chat(base::Context::Background(), p);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("llm: http 400: ContextWindowExceededError: "));
  EXPECT_EQ(provider_.Requests().size(), 4u);
}

TEST_F(ChatTest, StreamSplitsThinkingTagsAcrossChunks) {
  std::vector<std::string> events = {
      R"({"choices":[{"delta":{"role":"assistant","content":"<thi"}}]})",
      R"({"choices":[{"delta":{"content":"nk>reasoning here</thin"}}]})",
      R"({"choices":[{"delta":{"content":"k>The answer"}}]})",
      R"({"choices":[{"delta":{"content":" is 42 < 50."},"finish_reason":"stop"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":20,"completion_tokens":9,"total_tokens":29,"prompt_tokens_details":{"cached_tokens":4}}})",
      "[DONE]"};
  provider_.PushStream(": keep-alive\n\n" + testing::SSE(events), 13);
  ChatParams p = Params("m-stream");
  std::string thinking, content;
  std::vector<std::string> contentPieces;
  p.OnThinkingDelta = [&](std::string_view s) { thinking += s; };
  p.OnContentDelta = [&](std::string_view s) {
    content += s;
    contentPieces.emplace_back(s);
  };
  auto r = Chat(base::Context::Background(), p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(thinking, "reasoning here");
  EXPECT_EQ(content, "The answer is 42 < 50.");
  EXPECT_EQ(r->Content, "The answer is 42 < 50.");
  EXPECT_EQ(r->Thinking, "reasoning here");
  EXPECT_EQ(r->InputTokens, 20);
  EXPECT_EQ(r->OutputTokens, 9);
  EXPECT_EQ(r->CachedTokens, 4);
  auto reqs = provider_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("stream":true,"stream_options":{"include_usage":true})"));
  EXPECT_EQ(reqs[0].headers.GetOr("Accept"), "text/event-stream");
}

TEST_F(ChatTest, StreamingRequestAnsweredWithPlainReply) {
  provider_.PushJSON(200, Reply(R"("plain")"));
  ChatParams p = Params("m-plain-stream");
  int calls = 0;
  p.OnContentDelta = [&](std::string_view) { ++calls; };
  auto r = Chat(base::Context::Background(), p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "plain");
  EXPECT_EQ(calls, 0);
}

TEST_F(ChatTest, StreamedToolCallFragmentsAreJoined) {
  std::vector<std::string> events = {
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"read","arguments":"{\"pa"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":1}"}}]}}]})",
      "[DONE]"};
  provider_.PushStream(testing::SSE(events), 64);
  detail::chatCompletionRequest req;
  req.Model = "m-frag";
  req.Messages = {detail::toWireMessage({"user", "x", {}})};
  req.Stream = true;
  auto c = detail::chatCompletion(base::Context::Background(), Params("m").Provider, req);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->Choices.size(), 1u);
  const auto& msg = c->Choices[0].Message;
  ASSERT_EQ(msg.ToolCalls.size(), 1u);
  EXPECT_EQ(msg.ToolCalls[0].ID, "call_0");
  EXPECT_EQ(msg.ToolCalls[0].Function.Arguments, R"({"path":1})");
  EXPECT_EQ(c->Choices[0].FinishReason, "tool_calls");
  EXPECT_FALSE(msg.Content.has_value());
}

TEST_F(ChatTest, CancellingTheContextStopsAStreamAtOnce) {
  provider_.PushStream(testing::SSE({R"({"choices":[{"delta":{"content":"first words"}}]})"}), 4096,
                       /*hang=*/true);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ChatParams p = Params("m-cancel");
  p.OnContentDelta = [&, c = cancel](std::string_view) { std::thread(c).detach(); };
  auto r = Chat(ctx, p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ContextCanceled())) << r.error().message();
  EXPECT_THAT(r.error().message(), HasSubstr("llm: stream read: "));
  EXPECT_EQ(provider_.Requests().size(), 1u);  // text was shown: no new attempt
}

TEST_F(ChatTest, StreamedReplyIsHeldToThePlainReplyLimit) {
  // Eighteen events of almost 1 MiB of text each: more than a plain reply may hold.
  const std::string piece((1 << 20) - 4096, 'a');
  std::vector<std::string> events(18, R"({"choices":[{"delta":{"content":")" + piece + R"("}}]})");
  events.push_back("[DONE]");
  provider_.PushStream(testing::SSE(events), 1 << 18);
  ChatParams p = Params("m-huge-stream");
  size_t shown = 0;
  p.OnContentDelta = [&](std::string_view s) { shown += s.size(); };
  auto r = Chat(base::Context::Background(), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "llm: stream read: reply exceeds 16777216 bytes");
  EXPECT_LE(shown, 17u << 20);
  EXPECT_GT(shown, 0u);
  EXPECT_EQ(provider_.Requests().size(), 1u);
}

class CaptureWriter : public LogWriter {
 public:
  void Write(std::string_view chunk) override {
    std::lock_guard lk(mu);
    text.append(chunk);
  }
  std::mutex mu;
  std::string text;
};

TEST_F(ChatTest, SecretsStayOutOfTracesLogsAndErrors) {
  const std::string key = "sk-SECRET-7f3a9c";
  auto dir = std::filesystem::temp_directory_path() /
             ("llm-trace-" + std::to_string(::getpid()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  auto prevEnv = detail::SetEnvLookupForTest([&](std::string_view name) -> std::string {
    if (name == "TESSIVANE_LLM_DEBUG_DIR") return dir.string();
    return {};
  });
  auto log = std::make_shared<CaptureWriter>();
  auto prevLog = LogOutput();
  SetLogOutput(log);

  provider_.PushJSON(401, "invalid api key: " + key);
  ChatParams p = Params("m-secret");
  p.Provider.APIKey = key;
  p.DebugLabel = "plan / step 2";
  auto r = Chat(base::Context::Background(), p);

  SetLogOutput(prevLog);
  detail::SetEnvLookupForTest(prevEnv);

  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), Not(HasSubstr(key)));
  EXPECT_THAT(r.error().message(), HasSubstr("llm: http 401: invalid api key: [REDACTED]"));
  EXPECT_EQ(provider_.Requests().at(0).headers.GetOr("Authorization"), "Bearer " + key);
  {
    std::lock_guard lk(log->mu);
    EXPECT_THAT(log->text, HasSubstr("llm: provider HTTP error class=request-error status=401"));
    EXPECT_THAT(log->text, HasSubstr("label=plan / step 2/chat"));
    EXPECT_THAT(log->text, Not(HasSubstr(key)));
  }
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ++files;
    EXPECT_THAT(e.path().filename().string(), HasSubstr("-plan___step_2_chat.json"));
    std::string body = ReadFile(e.path().string());
    EXPECT_THAT(body, Not(HasSubstr(key)));
    EXPECT_THAT(body, HasSubstr(R"("statusCode": 401)"));
    EXPECT_THAT(body, HasSubstr(R"("error": "http 401")"));
  }
  EXPECT_EQ(files, 1);
  std::filesystem::remove_all(dir);
}

TEST_F(ChatTest, TransportFailureIsRetriedThenReported) {
  ChatParams p = Params("m-down");
  p.Provider.BaseURL = "http://127.0.0.1:1";  // nothing listens there
  auto r = Chat(base::Context::Background(), p);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("llm: Post \"http://127.0.0.1:1/chat/completions\": "));
  EXPECT_EQ(waits_.size(), 2u);
}

TEST_F(ChatTest, ContextEndedDuringBackoffReturnsItsError) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto r = Chat(ctx, Params("m-cancelled"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_TRUE(provider_.Requests().empty());

  ChatParams p = Params("m-cancelled-2");
  p.OnContentDelta = [](std::string_view) {};
  r = Chat(ctx, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "llm: context canceled");
}

// ---- tool loop ----

class ToolLoopTest : public ChatTest {
 protected:
  ToolChatParams ToolParams(const std::string& model) {
    ToolChatParams p;
    ChatParams c = Params(model);
    p.Provider = c.Provider;
    p.Model = c.Model;
    p.Timeout = c.Timeout;
    p.SystemPrompt = "  sys ";
    p.UserPrompt = "go";
    p.Tools = registry_;
    return p;
  }
  void SetUp() override {
    ChatTest::SetUp();
    registry_ = NewToolRegistry();
    ASSERT_TRUE(registry_->Register(
        "read_file", "Read a file",
        R"({"type": "object", "properties": {"path": {"type": "string"}}})",
        [this](const base::Context&, std::string_view args) -> base::Result<std::string> {
          executed_.emplace_back("read_file:" + std::string(args));
          return std::string("three lines");
        }));
    ASSERT_TRUE(registry_->Register("list", "List", "",
                                    [this](const base::Context&, std::string_view args) {
                                      executed_.emplace_back("list:" + std::string(args));
                                      return base::Result<std::string>(std::string("a.txt"));
                                    }));
  }
  std::shared_ptr<ToolRegistry> registry_;
  std::vector<std::string> executed_;
};

TEST_F(ToolLoopTest, ThreeRoundsWithOneCallWrittenAsText) {
  provider_.PushJSON(
      200,
      Reply(
          "null", "tool_calls",
          R"(,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"} {\"x\":1}"}}])"));
  provider_.PushJSON(
      200, Reply(R"("Let me list.\n<tool_call>{\"name\":\"List\",\"arguments\":{}}</tool_call>")"));
  provider_.PushJSON(200, Reply(R"("<think>done</think>a.txt has three lines")"));
  std::vector<ToolCallEvent> events;
  ToolChatParams p = ToolParams("claude-x");
  p.Provider.Kind = "anthropic";
  p.Thinking = ThinkingOn;
  p.MaxTokens = 2000;
  p.Temperature = 0.2;
  p.OnToolCall = [&](const ToolCallEvent& e) { events.push_back(e); };
  auto out = ChatWithTools(base::Context::Background(), p);
  ASSERT_TRUE(out.ok()) << out.Err->message();
  EXPECT_EQ(out.Result.Content, "a.txt has three lines");
  EXPECT_EQ(out.Result.Thinking, "done");
  EXPECT_EQ(out.Result.FinishReason, "stop");
  EXPECT_EQ(out.Result.ToolCalls, 2);
  EXPECT_EQ(out.Result.InputTokens, 33);
  EXPECT_EQ(executed_, (std::vector<std::string>{R"(read_file:{"path":"a.txt"})", "list:{}"}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Name, "List");

  auto reqs = provider_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, Golden("tools_round_body.json"));
  EXPECT_THAT(
      reqs[1].body,
      HasSubstr(
          R"({"role":"tool","content":"three lines","tool_call_id":"call_1","name":"read_file"})"));
  EXPECT_THAT(
      reqs[2].body,
      HasSubstr(
          R"("tool_calls":[{"id":"pseudo_1","type":"function","function":{"name":"List","arguments":"{}"}}])"));
  EXPECT_THAT(
      reqs[2].body,
      HasSubstr(R"({"role":"tool","content":"a.txt","tool_call_id":"pseudo_1","name":"List"})"));
  // Messages: the history as sent in the answering round.
  ASSERT_EQ(out.Result.Messages.size(), 6u);
  EXPECT_EQ(out.Result.Messages[0].Content, "sys");
  EXPECT_EQ(out.Result.Messages[5].Role, "tool");
}

TEST_F(ToolLoopTest, ToolBudgetBlocksExtraCallsAndFinalises) {
  provider_.PushJSON(
      200,
      Reply(
          "null", "tool_calls",
          R"(,"tool_calls":[{"id":"a","type":"function","function":{"name":"list","arguments":""}},{"id":"b","type":"function","function":{"name":"nope","arguments":"{}"}},{"id":"c","type":"function","function":{"name":"list","arguments":"{}"}}])"));
  provider_.PushJSON(200,
                     Reply(R"("<tool_call>{\"name\":\"list\",\"arguments\":{}}</tool_call>")"));
  provider_.PushJSON(
      200, Reply(R"("still <tool_call>{\"name\":\"list\",\"arguments\":{}}</tool_call>")"));
  ToolChatParams p = ToolParams("m-budget");
  p.MaxToolCalls = 2;
  auto out = ChatWithTools(base::Context::Background(), p);
  ASSERT_TRUE(out.ok()) << out.Err->message();
  EXPECT_EQ(out.Result.FinishReason, "tool_budget");
  EXPECT_EQ(out.Result.ToolCalls, 2);
  EXPECT_EQ(out.Result.Content,
            "Stopped after reaching the tool_budget limit: the model attempted an unavailable tool "
            "instead of a final answer.");
  EXPECT_EQ(out.Result.Thinking, "");
  auto reqs = provider_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(reqs[1].body, HasSubstr(R"(unknown tool \\\"nope\\\")"));
  EXPECT_THAT(reqs[1].body, HasSubstr("Max tool calls: 2."));
  EXPECT_THAT(reqs[1].body, Not(HasSubstr(R"("tools":)")));  // finalisation offers no tools
  EXPECT_THAT(reqs[1].body, HasSubstr("Tool budget exhausted after 2 calls."));
  EXPECT_THAT(reqs[2].body, HasSubstr("Your prior final response attempted an unavailable tool"));
}

TEST_F(ToolLoopTest, PolicyConflictEndsTheLoop) {
  ASSERT_TRUE(
      registry_->Register("write", "Write", "",
                          [](const base::Context&, std::string_view) -> base::Result<std::string> {
                            PolicyConflictError pc;
                            pc.Rule = "read-only";
                            pc.Reason = "node may not write";
                            return std::unexpected(base::Wrap(pc.ToError(), "tool write"));
                          }));
  provider_.PushJSON(
      200,
      Reply(
          "null", "tool_calls",
          R"(,"tool_calls":[{"id":"a","type":"function","function":{"name":"list","arguments":"{}"}},{"id":"b","type":"function","function":{"name":"write","arguments":"{}"}}])"));
  auto out = ChatWithTools(base::Context::Background(), ToolParams("m-policy"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.Err->message(),
            "tool write: policy conflict: blocked by read-only: node may not write");
  ASSERT_NE(out.Err->As<PolicyConflictError>(), nullptr);
  EXPECT_EQ(out.Result.FinishReason, "tool_error");
  ASSERT_EQ(out.Result.Messages.size(), 3u);  // system, user, assistant: no tool messages
  EXPECT_EQ(out.Result.Messages[2].Role, "assistant");
}

}  // namespace
}  // namespace tessivane::llm
