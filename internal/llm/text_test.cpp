// Pure parts of the client: thinking, streaming of reasoning tags, budgets, retries, text tool
// calls, reply extraction, wire forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "internal/llm/internal.h"

namespace tessivane::llm {
namespace {

using namespace detail;
using ::testing::HasSubstr;

// ---- thinking ----

TEST(Thinking, SplitThinking) {
  struct Case {
    std::string in, thinking, answer;
  } cases[] = {
      {"<think>a</think>answer", "a", "answer"},
      {"<THINK>a</think> x", "a", "x"},
      {"p1 <think>t1</think> mid <reasoning>t2</reasoning>end", "t1\n\nt2", "p1  mid end"},
      {"ans <thinking>unclosed", "unclosed", "ans"},
      {"ans <think x", "<think x", "ans"},
      {"ans <think", "", "ans <think"},
      {"<thinker>not a tag</thinker>", "", "<thinker>not a tag</thinker>"},
      // A block ends only at a closing tag of its own name.
      {"<think>a</thought>b", "a</thought>b", ""},
      {"x<reason>a</reasoning>b</reason>c", "a</reasoning>b", "xc"},
      {"plain", "", "plain"},
      // Removing a block joins the text around it, which can complete a new tag.
      {"A<thi<think>x</think>nk>y</think>B", "x\n\ny", "AB"},
      {"A<think>x</think> <think>y</think>B", "x\n\ny", "A B"},
  };
  for (const auto& c : cases) {
    auto [t, a] = SplitThinking(c.in);
    EXPECT_EQ(t, c.thinking) << c.in;
    EXPECT_EQ(a, c.answer) << c.in;
  }

  // A long reply made of many blocks (a model repeating itself).
  std::string many, answer;
  for (int i = 0; i < 100000; ++i) {
    many += "<think>t</think>a";
    answer += 'a';
  }
  auto [t, a] = SplitThinking(many);
  EXPECT_EQ(a, answer);
  EXPECT_EQ(t.size(), 100000u * 3 - 2);
}

TEST(Thinking, ResolveMessageParts) {
  auto [a1, t1] = resolveMessageParts(std::string("<think>only</think>"), std::string(""));
  EXPECT_EQ(a1, "only");
  EXPECT_EQ(t1, "");
  auto [a2, t2] =
      resolveMessageParts(std::string("<think>inline</think>ans"), std::string(" field "));
  EXPECT_EQ(a2, "ans");
  EXPECT_EQ(t2, "field");
  EXPECT_EQ(pickReasoning(std::nullopt, std::string("r")), std::optional<std::string>("r"));
  EXPECT_EQ(pickReasoning(std::string(" "), std::string("r")), std::optional<std::string>("r"));
  EXPECT_EQ(pickReasoning(std::string("rc"), std::string("r")), std::optional<std::string>("rc"));
}

std::string bodyFor(std::string kind, ThinkingMode mode, std::string task, int budget) {
  wireChatBody b;
  b.Model = "m";
  ThinkingProfile p = resolveThinkingProfile(mode, task, budget);
  applyThinkingProfile(b, kind, p.Mode, p.Effort, p.Budget);
  return *EncodeBody(b);
}

TEST(Thinking, ProfilesPerProviderKind) {
  struct Case {
    std::string kind;
    ThinkingMode mode;
    std::string task;
    int budget;
    std::string want;  // the body after "stream":false
  } cases[] = {
      {"openai_compatible", ThinkingOff, "coder", 0,
       R"(,"chat_template_kwargs":{"enable_thinking":true},"reasoning_effort":"medium","thinking_token_budget":4096})"},
      {"openai", ThinkingOn, "protocol", 0, R"(,"reasoning_effort":"low"})"},
      {"openai_compatible", ThinkingDefault, "", 1000,
       R"(,"chat_template_kwargs":{"enable_thinking":true},"reasoning_effort":"medium","thinking_token_budget":1000})"},
      {"anthropic", ThinkingLow, "", 0, "}"},
      {" Anthropic ", ThinkingOn, "", 0, R"(,"thinking":{"type":"enabled","budget_tokens":4096}})"},
      {"openrouter", ThinkingOff, "", 0, R"(,"reasoning":{"enabled":false}})"},
      {"openrouter", ThinkingOn, "", 300, R"(,"reasoning":{"effort":"medium","max_tokens":300}})"},
      {"ollama", ThinkingOff, "", 0, R"(,"reasoning_effort":"none"})"},
      {"openai", ThinkingOff, "", 0, R"(,"reasoning_effort":"low"})"},
      {"openai", ThinkingDefault, "", 0, "}"},
      {"ollama_cloud", ThinkingOff, "", 0, R"(,"reasoning_effort":"none"})"},
      {"ollama", ThinkingLow, "", 0, R"(,"reasoning_effort":"low"})"},
      {"anthropic", ThinkingOff, "", 0, "}"},
      {"anthropic", ThinkingDefault, "", 300,
       R"(,"thinking":{"type":"enabled","budget_tokens":300}})"},
      {"openrouter", ThinkingLow, "", 0, R"(,"reasoning":{"effort":"low"}})"},
      {"", ThinkingOff, "", 900,
       R"(,"chat_template_kwargs":{"enable_thinking":false},"reasoning_effort":"low"})"},
      {"openai_compatible", ThinkingOn, "architect", 0,
       R"(,"chat_template_kwargs":{"enable_thinking":true},"reasoning_effort":"high","thinking_token_budget":8192})"},
  };
  for (const auto& c : cases) {
    std::string body = bodyFor(c.kind, c.mode, c.task, c.budget);
    EXPECT_EQ(body, R"({"model":"m","messages":[],"stream":false)" + c.want)
        << c.kind << " " << c.task;
  }
}

// ---- streaming of inline reasoning ----

TEST(Streamer, TagsCutByChunkBoundariesNeverReachCallbacks) {
  std::vector<std::string> thinking, content;
  inlineThinkStreamer s([&](std::string_view t) { thinking.emplace_back(t); },
                        [&](std::string_view t) { content.emplace_back(t); });
  for (std::string_view piece : {"Hi <thi", "nk>deep ", "thought</thi", "nk>Answer: 1 <", " 2"})
    s.feed(piece);
  s.flush();
  std::string th, co;
  for (auto& t : thinking) th += t;
  for (auto& c : content) co += c;
  EXPECT_EQ(th, "deep thought");
  EXPECT_EQ(co, "Hi Answer: 1 < 2");
  // The "<" that cannot start a tag was released when " 2" arrived, not held to the end.
  EXPECT_EQ(content.back(), "< 2");
}

TEST(Streamer, EndInsideBlocksBecomesThinking) {
  inlineThinkStreamer a(nullptr, nullptr);
  a.feed("x<think>never closed");
  a.flush();
  EXPECT_EQ(a.thinking(), "never closed");
  EXPECT_EQ(a.answer(), "x");
  inlineThinkStreamer b(nullptr, nullptr);
  b.feed("y<think attr");
  b.flush();
  EXPECT_EQ(b.thinking(), "<think attr");
  EXPECT_EQ(b.answer(), "y");
}

// Text after "<" is released as soon as it can no longer be a tag that matters, and a long tag
// in the making or long text after a held "<" costs the same per piece whatever came before
// (these sizes would take minutes if every piece rescanned what is held).
TEST(Streamer, HeldTextIsReleasedEarlyAndScannedOnce) {
  const std::string filler(1 << 21, 'a');
  auto feedInPieces = [](inlineThinkStreamer& s, std::string_view text) {
    for (size_t i = 0; i < text.size(); i += 8) s.feed(text.substr(i, 8));
  };
  const struct {
    std::string name;
    std::string head, tail;        // fed whole, around the filler fed in 8-byte pieces
    std::string shownBeforeTail;   // answer + "|" + thinking shown before the tail arrives
    std::string answer, thinking;  // after the flush
  } cases[] = {
      // A name that runs on is no tag: released with the first letter after it.
      {"name runs on", "<think", " done", "<think" + filler + "|", "<think" + filler + " done", ""},
      {"closing name outside", "x</think", "", "x</think" + filler + "|", "x</think" + filler, ""},
      // Inside a block only closing tags matter; an opening tag is thinking at once.
      {"opening tag inside", "<think>t<thinking ", "</think>z", "|t<thinking " + filler, "z",
       "t<thinking " + filler},
      // An opening tag runs to its ">", however far away.
      {"long opening tag", "ans <think ", ">x</think>y", "ans |", "ans y", "x"},
      // A closing tag may have blanks before its ">".
      {"blanks in a closing tag", "<think>t</think", ">after", "|t", "after", "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inlineThinkStreamer s(nullptr, nullptr);
    s.feed(c.head);
    feedInPieces(s, c.name == "blanks in a closing tag" ? std::string(1 << 21, ' ') : filler);
    EXPECT_EQ(s.answer() + "|" + s.thinking(), c.shownBeforeTail);
    s.feed(c.tail);
    s.flush();
    EXPECT_EQ(s.answer(), c.answer);
    EXPECT_EQ(s.thinking(), c.thinking);
  }
  EXPECT_FALSE(couldBeReasoningTagPrefix("<thinkx"));
  EXPECT_TRUE(couldBeReasoningTagPrefix("<think/"));
  EXPECT_TRUE(couldBeReasoningTagPrefix("</thought \t"));
  EXPECT_FALSE(couldBeReasoningTagPrefix("</thought x"));
  EXPECT_FALSE(couldBeReasoningTagPrefix("</think", TagForm::opening));
  EXPECT_FALSE(couldBeReasoningTagPrefix("<think ", TagForm::closing));
  EXPECT_TRUE(couldBeReasoningTagPrefix("<", TagForm::closing));
}

TEST(Streamer, SplitEmittable) {
  EXPECT_EQ(splitEmittable("a < b").first, "a < b");
  EXPECT_EQ(splitEmittable("a <").second, "<");
  EXPECT_EQ(splitEmittable("a </scr").second, "</scr");
  EXPECT_EQ(splitEmittable("a <xyz").second, "");
  EXPECT_TRUE(couldBeReasoningTagPrefix("</"));
  EXPECT_TRUE(couldBeReasoningTagPrefix("<thinking "));
  EXPECT_FALSE(couldBeReasoningTagPrefix("<b"));
}

TEST(Streamer, AccumulatorReasoningFieldWins) {
  std::string th;
  inlineThinkStreamer s([&](std::string_view t) { th += t; }, nullptr);
  streamAccumulator acc(&s);
  auto c1 = DecodeChunk(R"({"choices":[{"delta":{"reasoning_content":"field "}}]})");
  auto c2 = DecodeChunk(R"({"choices":[{"delta":{"content":"<think>inline</think>ans"}}]})");
  ASSERT_TRUE(c1 && c2);
  acc.add(*c1);
  acc.add(*c2);
  auto r = acc.result();
  EXPECT_EQ(th, "field inline");
  EXPECT_EQ(r.Choices[0].Message.ReasoningContent, std::optional<std::string>("field"));
  EXPECT_EQ(r.Choices[0].Message.Content, std::optional<std::string>("ans"));
  EXPECT_EQ(r.Choices[0].FinishReason, "stop");
}

// ---- budgets ----

TEST(Budget, InferContextWindow) {
  struct Case {
    const char* model;
    int window;
  } cases[] = {{" Claude-Sonnet ", 200000},
               {"", 131072},
               {"tessivane-coder-level-2", 131072},
               {"tessivane-verifier-level-1", 65536},
               {"swarm-coder", 131072},
               {"swarm-coder-x", 131072},
               {"qwen3-coder-next", 65536},
               {"qwen3.5-coder", 131072},
               {"gpt-4o-mini", 128000},
               {"devstral", 32768}};
  for (const auto& c : cases) EXPECT_EQ(InferContextWindow(c.model), c.window) << c.model;
}

TEST(Budget, MarginsCeilingsAndBudgets) {
  EXPECT_EQ(EffectiveContextSafetyMargin(200000), 8192);
  EXPECT_EQ(EffectiveContextSafetyMargin(32768), 4096);
  EXPECT_EQ(EffectiveContextSafetyMargin(8192), 1024);
  EXPECT_EQ(EffectiveContextSafetyMargin(4096), 512);
  EXPECT_EQ(EffectiveContextSafetyMargin(1500), 476);
  EXPECT_EQ(EffectiveContextSafetyMargin(1024), 0);
  EXPECT_EQ(EffectiveContextSafetyMargin(0), 8192);
  EXPECT_EQ(EffectiveContextSafetyMargin(1000), 0);
  EXPECT_EQ(ContextPromptCeiling("claude"), 190784);
  EXPECT_EQ(ContextPromptCeiling("x"), 121856);
  EXPECT_EQ(OutputTokenBudget(8192, 10000, 0), 1024);
  EXPECT_EQ(OutputTokenBudget(0, 1000, 0), 8192);
  Provider p{"", "", "", "http://h/v1", ""};
  EXPECT_EQ(ToolHistoryCharBudget(p, "x"), 153354);
  EXPECT_EQ(ToolHistoryCharBudget(p, "claude"), 234000);
  EXPECT_EQ(ToolHistoryCharBudget(p, "qwen3-coder"), 76677);
  EXPECT_EQ(DefaultOutputForAgentRole(" Coder "), 131072);
  EXPECT_EQ(DefaultOutputForAgentRole("tester"), 8192);
}

TEST(Budget, RegisterKeepsSmallestWindow) {
  Provider p{"", "", "openai", "http://windows.test/v1", ""};
  RegisterContextWindow(p, "m", 32000);
  RegisterContextWindow(p, "m", 64000);
  EXPECT_EQ(InferProviderContextWindow(p, "M "), 32000);
  Provider blank{"", "", "", "  ", ""};
  RegisterContextWindow(blank, "m", 1000);
  EXPECT_EQ(InferProviderContextWindow(blank, "m"), 131072);
}

TEST(Budget, ResolveMaxTokens) {
  Provider p{"", "", "", "http://resolve.test", ""};
  // window 131072, margin 8192: room = 122880 - E
  EXPECT_EQ(*resolveWireMaxTokensWithFallback(p, "x", 122280, 0, 500), 500);
  EXPECT_EQ(*resolveWireMaxTokensWithFallback(p, "x", 1000, 0, 0), 0);
  auto fb = resolveWireMaxTokensWithFallback(p, "x", 130000, 100000, 0);
  ASSERT_TRUE(fb);
  EXPECT_EQ(*fb, 131072 - 100000 - 8192);
  auto err = resolveWireMaxTokensWithFallback(p, "x", 130000, 0, 0);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Is(ErrContextBudgetExhausted()));
  EXPECT_EQ(err.error().message(),
            "llm: context window budget exhausted: estimated prompt 130000 + safety margin 8192 "
            "leaves -7120 tokens in "
            "131072-token window; need at least 1024 completion tokens");
}

TEST(Budget, WireSizesAreThoseOfTheBody) {
  wireChatBody b;
  b.Model = "m";
  b.Messages = {toWireMessage({"user", "h\xC3\xA9llo <x> & y", {}})};
  // Numbers in a schema are sent as written, so they are measured as written.
  b.Tools = {{"function", "f", "d",
              R"({"type": "object", "properties": {"n": {"type": "number", "minimum": 1.0,
                  "maximum": 1e2}}})"},
             {"function", "g", "", ""}};
  std::string body = *EncodeBody(b);
  size_t from = body.find(R"("tools":)") + 8;
  size_t to = body.find(R"(,"stream":)");
  ASSERT_LT(from, to);
  int tools = wireToolSpecsJSONBytes(b.Tools);
  EXPECT_EQ(tools, static_cast<int>(to - from)) << body.substr(from, to - from);
  int msg = wireMessageJSONBytes(b.Messages[0]);
  EXPECT_EQ(msg, static_cast<int>(EncodeMessage(b.Messages[0]).size()));
  EXPECT_EQ(estimateWirePromptTokens(b.Messages, b.Tools, false), msg + tools + 2048);
  EXPECT_EQ(estimateWirePromptTokens(b.Messages, {}, false), (msg + 1) / 2 + 1024);
  EXPECT_EQ(estimateWireMeasuredPromptTokens(b.Messages, b.Tools), (msg + tools + 2) / 3 + 2048);
}

TEST(Budget, OverflowCorrection) {
  std::string body =
      "maximum context length is 8,192 tokens. However, you requested 9,000 tokens (7,000 in the "
      "messages, 2,000 in "
      "the completion)";
  auto a = correctOverflowMaxTokens(body, 7000, 2000);
  EXPECT_FALSE(a.usable);
  EXPECT_EQ(a.window, 8192);
  auto b = correctOverflowMaxTokens(body, 3000, 4000);
  EXPECT_TRUE(b.usable);
  EXPECT_EQ(b.maxTokens, 2680);
  // The corrected budget never exceeds the room the prompt leaves (8192 - 1024 - 5000).
  auto clamped = correctOverflowMaxTokens(body, 5000, 4000);
  EXPECT_TRUE(clamped.usable);
  EXPECT_EQ(clamped.maxTokens, 2168);
  auto c =
      correctOverflowMaxTokens("prompt is too long: 250000 tokens > 200000 maximum", 1000, 4000);
  EXPECT_FALSE(c.usable);
  EXPECT_EQ(c.window, 200000);
  EXPECT_EQ(correctOverflowMaxTokens("rate limited", 1, 1).window, 0);
}

TEST(Budget, TextCompaction) {
  EXPECT_EQ(WithoutConversationContext("a\n## Conversation context for this task\nx"),
            "a\n## Conversation context for this task\nx");
  EXPECT_EQ(WithoutConversationContext(
                "a\n## Conversation context for this task\nx\n## End conversation context "
                "tail\nb\n## Conversation context for this task\ny\n## End conversation context"),
            "a\n tail\nb\n");
  EXPECT_EQ(CompactUTF8Section("abc", 2), "");
  std::string text(500, 'x');
  std::string out = CompactUTF8Section(text, 200);
  EXPECT_LE(out.size(), 200u);
  auto m = out.find("[omitted bytes=");
  ASSERT_NE(m, std::string::npos);
  int omitted = std::stoi(out.substr(m + 15));
  EXPECT_EQ(static_cast<int>(m) + omitted, 500);
  std::string bad = "ok\xFFthere";
  std::string fixed = CompactUTF8Section(bad, 1000);
  EXPECT_THAT(fixed, ::testing::StartsWith("ok\xEF\xBF\xBDthere[omitted bytes=8 sha256="));
}

// ---- retry ----

TEST(Retry, BackoffBounds) {
  using namespace std::chrono;
  for (int i = 0; i < 20; ++i) {
    auto a = retryBackoff(0, 0);
    EXPECT_GE(a, milliseconds(750));
    EXPECT_LE(a, milliseconds(900));
    auto b = retryBackoff(10, 0);
    EXPECT_GE(b, seconds(30));
    EXPECT_LE(b, seconds(36));
    auto c = retryBackoff(2, 7200000);
    EXPECT_GE(c, seconds(600));
    EXPECT_LE(c, seconds(720));
  }
}

TEST(Retry, RetryAfterAndErrors) {
  auto now = std::chrono::system_clock::from_time_t(1700000000);
  EXPECT_EQ(parseRetryAfterHeader("120", now), 120000);
  EXPECT_EQ(parseRetryAfterHeader("-3", now), 0);
  EXPECT_EQ(parseRetryAfterHeader("soon", now), 0);
  EXPECT_EQ(parseRetryAfterHeader("Tue, 14 Nov 2023 22:13:22 GMT", now),
            2000);  // two seconds ahead
  EXPECT_EQ(parseRetryAfterHeader("Tuesday, 14-Nov-23 22:13:22 GMT", now), 2000);
  EXPECT_EQ(parseRetryAfterHeader("Tue Nov 14 22:13:22 2023", now), 2000);
  EXPECT_EQ(parseRetryAfterHeader("Tue, 14 Nov 2023 22:13:00 GMT", now), 0);
  constexpr int64_t kMaxMS = std::numeric_limits<int64_t>::max();
  const struct {
    const char* value;
    int64_t ms;
  } retryAfter[] = {
      // Integers of any length are seconds; past the range they saturate instead of reading 0.
      {"+7", 7000},
      {"9223372036854776", kMaxMS},
      {"99999999999999999999999999", kMaxMS},
      {"-99999999999999999999999999", 0},
      {"0", 0},
      // Only the three date forms count, with their exact separators and names.
      {"Tuesday, 14 Nov 2023 22:13:22 GMT", 0},
      {"Tue,14 Nov 2023 22:13:22 GMT", 0},
      {"Tue, 14 Nov 2023 22:13:22", 0},
      {"Tue, 14 Nov 2023 22:13:22 UTC", 0},
      {"Tue, 14 Nov 2023  22:13:22 GMT", 0},
      {"Tue, 14-Nov-23 22:13:22 GMT", 0},
      {"Tue, 31 Nov 2023 22:13:22 GMT", 0},
      {"Tue, 14 Nov 2023 24:13:22 GMT", 0},
      {"Tue Dec  5 22:13:20 2023", 21 * 86400000LL},
      {"Wed Nov 15 22:13:22 2023", 86402000},  // the weekday is not checked against the date
      {"Wednesday, 15-Nov-23 22:13:22 GMT", 86402000},
      // Dates past the clock's range: the wait is measured without overflowing.
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799000 - 1700000000000},
      {"Mon, 01 Jan 1600 00:00:00 GMT", 0},
  };
  for (const auto& c : retryAfter) EXPECT_EQ(parseRetryAfterHeader(c.value, now), c.ms) << c.value;

  EXPECT_EQ(transportHTTPError(400, "maximum context length is 10", 0).message(),
            "llm: http 400: ContextWindowExceededError: maximum context length is 10");
  EXPECT_EQ(transportHTTPError(429, "maximum context length is 10", 0).message(),
            "llm: http 429: maximum context length is 10");
  EXPECT_EQ(transportHTTPError(503, "", 5000).message(),
            "llm: http 503: (empty body) (retry-after_ms: 5000)");
  EXPECT_EQ(transportHTTPError(500, std::string(600, 'a'), 0).message(),
            "llm: http 500: " + std::string(500, 'a') + "\xE2\x80\xA6");

  base::Error g1("stream error: GOAWAY received");
  auto a = ParseGOAWAY(&g1);
  EXPECT_TRUE(a.IsGOAWAY);
  EXPECT_EQ(a.ErrCode, "UNKNOWN");
  base::Error g2(
      "http2: server sent GOAWAY and closed the connection; LastStreamID=7, ErrCode=NO_ERROR");
  auto b = ParseGOAWAY(&g2);
  EXPECT_EQ(b.LastStreamID, 7u);
  EXPECT_EQ(b.RequestsOnConn, 4);
  EXPECT_EQ(b.ErrCode, "NO_ERROR");
  base::Error g3("GOAWAY LastStreamID=7");
  EXPECT_EQ(ParseGOAWAY(&g3).ErrCode, "UNKNOWN");
  EXPECT_EQ(goawayRetryFloorMS(g3), 4000);
  EXPECT_EQ(hostOf("https://api.example.com:8443/v1"), "api.example.com:8443");
  EXPECT_EQ(hostOf("nonsense"), "unknown");
}

// ---- tool calls written as text ----

std::shared_ptr<ToolRegistry> Registry() {
  auto r = NewToolRegistry();
  auto ok = [](const base::Context&, std::string_view) {
    return base::Result<std::string>(std::string("ok"));
  };
  EXPECT_TRUE(r->Register("read_file", "", "", ok));
  EXPECT_TRUE(r->Register("search", "", "", ok));
  return r;
}

TEST(PseudoTools, Forms) {
  auto reg = Registry();
  auto calls = parsePseudoToolCalls(
      "<tool_call>{broken</tool_call><tool_call>{\"name\":\"x\",\"arguments\":\"s\"}</tool_call>",
      reg.get());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ID, "pseudo_2");
  EXPECT_EQ(calls[0].Function.Arguments, "\"s\"");

  calls = parsePseudoToolCalls(
      "<tool_calls><invoke name=\"read_file\"><parameter name=\"n\" string=\"true\">42</parameter>"
      "<parameter name=\"a\">{\"k\": [1]}</parameter></invoke></tool_calls>",
      reg.get());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Function.Name, "read_file");
  EXPECT_EQ(calls[0].Function.Arguments, R"({"a":{"k":[1]},"n":"42"})");

  // One unregistered invoke spoils the block, and no other form is tried.
  EXPECT_TRUE(parsePseudoToolCalls(
                  "<tool_calls><invoke name=\"read_file\"></invoke><invoke name=\"zap\"></invoke>"
                  "</tool_calls> search(q=\"x\")",
                  reg.get())
                  .empty());
  EXPECT_TRUE(parsePseudoToolCalls("<tool_calls> search(q=\"x\")", reg.get()).empty());

  calls = parsePseudoToolCalls(
      "I will call search(q='it\\'s', limit=3) and nope(a=1) and read_file()", reg.get());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Function.Arguments, R"({"q":"it's","limit":3})");
  EXPECT_EQ(calls[1].Function.Arguments, "{}");
  EXPECT_TRUE(parsePseudoToolCalls("search(\"positional\")", reg.get()).empty());

  calls = parsePseudoToolCalls(
      "<\xEF\xBD\x9Ctool\xEF\xBD\x9Ctool_call>{\"name\":\"search\",\"arguments\":{}}</tool_call>",
      reg.get());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(stripTagSentinels("<|DSML|invoke name=\"a\">"), "<invoke name=\"a\">");

  calls = parsePseudoToolCalls("text {\"name\": \"search\", \"arguments\": {\"q\": 1}} more",
                               reg.get());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Function.Name, "search");
  EXPECT_EQ(calls[0].Function.Arguments, R"({"q": 1})");  // as written
}

TEST(ToolLoopParts, RegistryRepairClipAndCompaction) {
  auto reg = Registry();
  EXPECT_EQ(reg->Register("search", "", "",
                          [](const base::Context&, std::string_view) {
                            return base::Result<std::string>(std::string());
                          })
                .error()
                .message(),
            "llm: tool \"search\" already registered");
  EXPECT_EQ(reg->Register("", "", "", nullptr).error().message(), "llm: tool name required");
  EXPECT_EQ(reg->Register("x", "", "", nullptr).error().message(),
            "llm: tool \"x\" missing Execute");
  EXPECT_EQ(Register(nullptr, "x", "", "", nullptr).error().message(), "llm: nil ToolRegistry");
  ASSERT_TRUE(reg->Get("Read-File"));
  EXPECT_EQ(reg->Get("Read-File")->Name, "read_file");

  std::vector<wireToolCall> calls(3);
  calls[0].Function.Arguments = R"({"a":1}{"b":2})";
  calls[1].Function.Arguments = "not json";
  calls[2].Function.Arguments = " {\"ok\":true} ";
  auto fixed = sanitizeToolCallArgs(calls);
  EXPECT_EQ(fixed[0].Function.Arguments, R"({"a":1})");
  EXPECT_EQ(fixed[1].Function.Arguments, "{}");
  EXPECT_EQ(fixed[2].Function.Arguments, " {\"ok\":true} ");

  std::string clipped = clipToolResult(std::string(10000, 'r'));
  EXPECT_EQ(clipped, std::string(4000, 'r') + "\n\xE2\x80\xA6[2000 chars elided]\xE2\x80\xA6\n" +
                         std::string(4000, 'r'));

  std::vector<wireMessage> three(3);
  for (auto& m : three) m.Content = std::string(5000, 'x');
  EXPECT_EQ(compactToolHistory(three, 100).size(), 3u);
  EXPECT_EQ(*compactToolHistory(three, 100)[2].Content, std::string(5000, 'x'));

  std::vector<wireMessage> hist(5);
  for (auto& m : hist) {
    m.Role = "tool";
    m.Content = std::string(3000, 'y');
  }
  auto out = compactToolHistory(hist, 4000);
  EXPECT_EQ(*out[0].Content, std::string(3000, 'y'));
  EXPECT_THAT(*out[2].Content,
              ::testing::MatchesRegex(
                  "\\[elided [0-9]+ chars of an earlier tool result to fit the context window\\]"));
  EXPECT_EQ(*out[1].Content, std::string(3000, 'y'));
}

// ---- extraction ----

struct Plan {
  std::string goal;
  int steps = 0;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Plan, goal, steps)

// A target with a decoder only (no JSON form of its own), which asks for its keys by name.
struct Task {
  std::string name;
  int hours = 0;
};
void from_json(const nlohmann::json& j, Task& t) {
  t.name = j.at("name").get<std::string>();
  t.hours = j.at("hours").get<int>();
}

TEST(Extract, JSONFromReplies) {
  Plan p;
  ASSERT_TRUE(
      ExtractJSON("<think>hmm {</think>Sure:\n```json\n{\"goal\":\"g\",\"steps\":2}\n```", p));
  EXPECT_EQ(p.goal, "g");
  ASSERT_TRUE(ExtractJSON("{\"goal\":\"t\",\"steps\":3,}", p));
  EXPECT_EQ(p.steps, 3);
  ASSERT_TRUE(ExtractJSON("prefix {\"steps\":1,\"goal\":\"cut off", p));
  EXPECT_EQ(p.goal, "cut off");
  ASSERT_TRUE(ExtractJSON("a {\"goal\":1} b {\"goal\":\"second\",\"steps\":5}", p));
  EXPECT_EQ(p.goal, "second");
  auto st = ExtractJSON("a {\"goal\":1} b {\"steps\":\"2\"}", p);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith(
                  "llm: response contained JSON, but it does not match the expected schema: "));
  EXPECT_TRUE(ExtractJSON("no json here", p).error().Is(ErrNoJSONValue()));

  // Keys match the target's fields whatever their case; unknown keys are ignored and missing
  // ones leave the field at its default, for every kind of target.
  const struct {
    const char* reply;
    std::string goal;
    int steps;
  } plans[] = {
      {R"({"Goal":"g","Steps":1})", "g", 1},
      {R"({"GOAL":"x","extra":{"deep":[1]},"sTePs":2})", "x", 2},
      {R"({"goal":"exact","Goal":"folded","steps":3})", "exact", 3},
      {R"({"goal":"only"})", "only", 0},
      {R"(a {"x":1} b {"goal":"second","steps":5})", "", 0},
  };
  for (const auto& c : plans) {
    Plan got{"stale", 9};
    ASSERT_TRUE(ExtractJSON(c.reply, got)) << c.reply;
    EXPECT_EQ(got.goal, c.goal) << c.reply;
    EXPECT_EQ(got.steps, c.steps) << c.reply;
  }
  std::vector<Plan> plansList;
  ASSERT_TRUE(ExtractJSON(R"([{"GOAL":"a"},{"Steps":4}])", plansList));
  ASSERT_EQ(plansList.size(), 2u);
  EXPECT_EQ(plansList[0].goal, "a");
  EXPECT_EQ(plansList[1].steps, 4);
  std::vector<Task> tasks;
  ASSERT_TRUE(ExtractJSON(R"([{"Name":"a","HOURS":3,"x":0},{"name":"b","hours":1}])", tasks));
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].name, "a");
  EXPECT_EQ(tasks[0].hours, 3);
  EXPECT_EQ(tasks[1].name, "b");
  std::map<std::string, Task> byKey;
  ASSERT_TRUE(ExtractJSON(R"({"Name":{"NAME":"n","Hours":2}})", byKey));
  ASSERT_EQ(byKey.count("Name"), 1u);  // map keys are data: kept as written
  EXPECT_EQ(byKey["Name"].name, "n");
  EXPECT_EQ(byKey["Name"].hours, 2);
  std::map<std::string, int> counts;
  ASSERT_TRUE(ExtractJSON(R"({"A":1,"a":2})", counts));
  EXPECT_EQ(counts, (std::map<std::string, int>{{"A", 1}, {"a", 2}}));
  EXPECT_EQ(ExtractJSONValue("x [[1],[2]] y"), "[[1],[2]]");
  EXPECT_EQ(ExtractJSONValue(R"(x {"a":"]\"}"} y)"), R"({"a":"]\"}"})");
  EXPECT_EQ(RepairJSON(R"({"a":[1,2,)"), R"({"a":[1,2]})");
}

// The scan of a reply, as written in the simplest way: every start rescans and repairs the rest.
std::pair<size_t, long> balancedFromForTest(std::string_view text, size_t start) {
  size_t open = text.find_first_of("{[", start);
  if (open == std::string_view::npos) return {0, -1};
  char o = text[open], c = o == '{' ? '}' : ']';
  int depth = 0;
  bool inStr = false;
  for (size_t i = open; i < text.size(); ++i) {
    if (inStr) {
      if (text[i] == '\\')
        ++i;
      else if (text[i] == '"')
        inStr = false;
    } else if (text[i] == '"') {
      inStr = true;
    } else if (text[i] == o) {
      ++depth;
    } else if (text[i] == c && --depth == 0) {
      return {i - open + 1, static_cast<long>(open)};
    }
  }
  return {0, static_cast<long>(open)};
}

std::vector<std::string> offeredBySimpleScan(std::string_view reply) {
  std::vector<std::string> offered;
  auto offer = [&](std::string_view text) {
    auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!j.is_discarded()) offered.push_back(j.dump());
  };
  std::string t(TrimSpace(reply));
  if (!t.empty()) {
    offer(t);
    if (std::string r = RepairJSON(t); r != t) offer(r);
  }
  size_t pos = 0;
  for (;;) {
    auto [len, open] = balancedFromForTest(t, pos);
    if (open < 0) return offered;
    if (len > 0) {
      std::string_view v = std::string_view(t).substr(static_cast<size_t>(open), len);
      offer(v);
      if (std::string r = RepairJSON(v); r != v) offer(r);
      pos = static_cast<size_t>(open) + len;
    } else {
      offer(RepairJSON(std::string_view(t).substr(static_cast<size_t>(open))));
      pos = static_cast<size_t>(open) + 1;
    }
  }
}

// The one-pass scan offers the decoder exactly the values the simple scan does, in its order.
TEST(Extract, ScanOffersWhatTheSimpleScanOffers) {
  const std::string alphabet = "[[]]{{}}\"\"\\,: 1a";
  std::mt19937 rng(11);
  std::vector<std::string> replies = {
      "[[[", "[\"[[",  "[\"\\\"[[", "{\"a\":[1,{\"b\":", "[1,[2,",
      "[{]", "[\"x\\", "{\"a\":1,", "[ \"[ \\\" [ \"[ ", "x [1] [[2] y",
  };
  for (int i = 0; i < 4000; ++i) {
    std::string r;
    for (size_t n = rng() % 32; n > 0; --n) r += alphabet[rng() % alphabet.size()];
    replies.push_back(r);
  }
  for (const auto& reply : replies) {
    std::vector<std::string> offered;
    auto st = ExtractJSON(reply, JSONDecodeFunc([&](const nlohmann::json& j) -> base::Status {
                            offered.push_back(j.dump());
                            return base::Fail("no");
                          }));
    ASSERT_FALSE(st);
    EXPECT_EQ(offered, offeredBySimpleScan(reply)) << reply;
  }
}

// Replies of many unclosed brackets or items are read in time proportional to their length
// (these sizes would take minutes if each bracket or item rescanned the rest).
TEST(Extract, ManyUnclosedOpenersStayLinear) {
  const size_t n = 100000;
  auto acceptEmpty = JSONDecodeFunc([](const nlohmann::json& j) -> base::Status {
    if (j.is_array() && j.empty()) return base::Ok();
    return base::Fail("no");
  });
  EXPECT_TRUE(ExtractJSON(std::string(n, '['), acceptEmpty));  // the innermost one, repaired
  Plan p;
  EXPECT_TRUE(ExtractJSON(std::string(n, '['), p).error().Is(ErrNoJSONValue()));
  std::string mixed;
  for (size_t i = 0; i < n / 4; ++i) mixed += "{\"a\":[";
  EXPECT_TRUE(ExtractJSON(mixed, acceptEmpty));
  std::string broken;
  for (size_t i = 0; i < n / 2; ++i) broken += "[x";
  EXPECT_TRUE(ExtractJSON(broken, p).error().Is(ErrNoJSONValue()));
  std::string quoted = "[\"";
  for (size_t i = 0; i < n / 2; ++i) quoted += "[\\";
  EXPECT_TRUE(ExtractJSON(quoted, p).error().Is(ErrNoJSONValue()));

  std::string items;
  for (size_t i = 0; i < n / 4; ++i) items += "<item id=" + std::to_string(i) + " pass=yes>f";
  auto r = ExtractJudgeResults(items);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), n / 4);
  EXPECT_EQ(r->back().ID, std::to_string(n / 4 - 1));
}

TEST(Extract, JudgeResults) {
  auto r = ExtractJudgeResults(
      "<results><item id=\"a\" pass=\"yes\" severity=\"HIGH\"><facts>x &amp; "
      "y</facts><why>because</why>"
      "<evidence line=\"12\">the line</evidence></item></results>");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].ID, "a");
  EXPECT_TRUE((*r)[0].Pass);
  EXPECT_EQ((*r)[0].Analysis, "x & y");
  EXPECT_EQ((*r)[0].Reason, "because");
  EXPECT_EQ((*r)[0].Severity, "high");
  ASSERT_EQ((*r)[0].Evidence.size(), 1u);
  EXPECT_EQ((*r)[0].Evidence[0].Line, 12);
  EXPECT_EQ((*r)[0].Evidence[0].Quote, "the line");

  auto u = ExtractJudgeResults("<item id=1 pass=true><facts>f1\n<item id=2 pass=false><why>w2");
  ASSERT_TRUE(u);
  ASSERT_EQ(u->size(), 2u);
  EXPECT_EQ((*u)[0].Analysis, "f1");
  EXPECT_FALSE((*u)[1].Pass);
  EXPECT_EQ((*u)[1].Reason, "w2");

  auto j = ExtractJudgeResults(
      "<item id=\"x\" "
      "pass=\"maybe\"></"
      "item>{\"results\":[{\"ID\":\"q\",\"pass\":true,\"facts\":\"F\",\"why\":\"W\"}]}");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)[0].ID, "q");
  EXPECT_EQ((*j)[0].Analysis, "F");
  EXPECT_EQ((*j)[0].Reason, "W");
  EXPECT_TRUE(ExtractJudgeResults("{\"results\":[]}").error().Is(ErrNoJSONValue()));
}

// ---- wire ----

TEST(Wire, MessagesImagesAndEndpoints) {
  Message m{"user", "  look", {{"abc", ""}, {"data:image/jpeg;base64,QUJD", "image/webp"}}};
  EXPECT_EQ(
      EncodeMessage(toWireMessage(m)),
      R"({"role":"user","content":[{"type":"text","text":"  look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,abc"}},{"type":"image_url","image_url":{"url":"data:image/webp;base64,QUJD"}}]})");
  Message blank{"user", " ", {{"abc", ""}}};
  EXPECT_EQ(toWireMessage(blank).Parts.size(), 1u);
  EXPECT_EQ(chatCompletionsURL({"", "", "ollama", "http://h:11434/api/", ""}),
            "http://h:11434/v1/chat/completions");
  EXPECT_EQ(chatCompletionsURL({"", "", "openai", "http://h:11434/api/", ""}),
            "http://h:11434/api/chat/completions");
  EXPECT_EQ(joinDebugLabel(" a ", ""), "a");
  EXPECT_EQ(joinDebugLabel("", "b"), "b");
  EXPECT_EQ(joinDebugLabel("a", "b"), "a/b");
  EXPECT_EQ(parseModelList(R"({"models":[{"name":"n1"},{"model":"m2"},{}],"data":[{"id":"d1"}]})"),
            (std::vector<std::string>{"d1", "n1", "m2"}));
  EXPECT_EQ(candidateBaseURLs("openai", "http://h/ "),
            (std::vector<std::string>{"http://h", "http://h/v1"}));
  EXPECT_EQ(candidateBaseURLs("anthropic", "http://h"), (std::vector<std::string>{"http://h"}));
}

TEST(Wire, RequestCaptureSeesTheBody) {
  std::vector<RequestCapture> got;
  {
    WithRequestCapture scope([&](const RequestCapture& c) { got.push_back(c); });
    captureRequest("{\"a\":1}", "lbl", "mdl");
  }
  captureRequest("{}", "x", "y");  // no capture outside the scope
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].PayloadBytes, 7);
  EXPECT_EQ(got[0].Label, "lbl");
}

TEST(Traces, LabelsAndIDs) {
  EXPECT_EQ(sanitizeLabel("plan / step 2"), "plan___step_2");
  EXPECT_EQ(sanitizeLabel("\xC3\xA9\xC3\xA9"), "");
  std::string a = traceID(std::chrono::system_clock::from_time_t(0));
  EXPECT_THAT(a, ::testing::MatchesRegex("19700101T000000\\.000000000Z-[0-9]+"));
}

// ---- observation ----

TEST(Observe, IdleEventsAndLogs) {
  EXPECT_EQ(roundDur(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(roundDur(std::chrono::milliseconds(1250)), "1.25s");
  EXPECT_EQ(roundDur(std::chrono::seconds(3600)), "1h0m0s");
  EXPECT_EQ(roundDur(std::chrono::nanoseconds(0)), "0s");
  EXPECT_EQ(redactPeek("HTTP/1.1 408 Request Timeout\r\n\r\n"), "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(redactPeek("\x16\x03\x01secret"), "<9 bytes, not an HTTP status line>");
  EXPECT_EQ(parseStatusFromPeek("HTTP/1.1 408 Request Timeout\r\n"), 408);
  EXPECT_TRUE(isHeaderlessHTTPResponse("HTTP/1.1 408\r\n\r\n"));
  EXPECT_EQ(
      extractQuotedPeek(
          R"(2026/01/01 Unsolicited response received on idle HTTP channel starting with "HTTP/1.1 408\r\n\r\n"; err=<nil>)"),
      std::optional<std::string>("HTTP/1.1 408\r\n\r\n"));

  TransportEvent unattributed =
      idleEvent("HTTP/1.1 408 x\r\n\r\n", nullptr, std::chrono::steady_clock::now());
  EXPECT_EQ(unattributed.Class, "unattributed-connection");
  EXPECT_TRUE(unattributed.Headerless);

  connSnapshot snap;
  snap.id = 9;
  snap.dialAddr = "api.test:443";
  snap.dialTime = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  snap.requests = 2;
  connRequest last;
  last.method = "POST";
  last.path = "/v1/chat/completions";
  last.status = 200;
  last.end = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  snap.last = last;
  TransportEvent ev = idleEvent("HTTP/1.1 408 x\r\n", &snap, std::chrono::steady_clock::now());
  EXPECT_EQ(ev.Class, "llm-connection");
  EXPECT_THAT(ev.Note, HasSubstr("arrived on LLM connection #9 to api.test:443 (remote -)"));
  EXPECT_THAT(ev.Note, HasSubstr("it carried 2 request(s), the last POST /v1/chat/completions "
                                 "(label -, model -) answered 200"));
  EXPECT_THAT(formatIdleLog(ev),
              ::testing::StartsWith(
                  "llm: idle-conn unsolicited response class=llm-connection status=408 count=1"));
}

TEST(Observe, BurstsCoalesce) {
  struct W : LogWriter {
    void Write(std::string_view c) override { text += c; }
    std::string text;
  };
  auto w = std::make_shared<W>();
  std::vector<TransportEvent> events;
  auto prev = SetTransportEventHandler([&](const TransportEvent& e) { events.push_back(e); });
  flushIdleBurstsForTest();
  events.clear();
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t id : {1, 2, 1}) {
    connSnapshot s;
    s.id = id;
    s.dialAddr = "h:443";
    s.dialTime = t0;
    noteIdleUnsolicited(idleEvent("HTTP/1.1 408 x\r\n", &s, t0), "P ", w);
  }
  connSnapshot other;
  other.id = 3;
  other.dialAddr = "h:443";
  // A different status publishes the first burst at once.
  noteIdleUnsolicited(idleEvent("HTTP/1.1 400 x\r\n", &other, t0), "", w);
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].Count, 3);
  EXPECT_EQ(events[0].Conns, 2);
  EXPECT_THAT(events[0].Note,
              ::testing::EndsWith(" (coalesced 3 identical lines from 2 connections; the fields "
                                  "above are the last one's)"));
  EXPECT_THAT(w->text, ::testing::StartsWith("P llm: idle-conn unsolicited response"));
  flushIdleBurstsForTest();
  SetTransportEventHandler(prev);
}

TEST(Observe, Candidates) {
  resetCandidatesForTest();
  for (int i = 0; i < 17; ++i)
    NoteHTTPClientCandidate("c" + std::to_string(i), "http://h" + std::to_string(i) + ":1/x");
  NoteHTTPClientCandidate("c0", "http://h0:1/y");  // already registered
  std::string c = registeredHTTPClientCandidates();
  EXPECT_THAT(c, ::testing::StartsWith("c0 -> http://h0:1; c1 -> http://h1:1"));
  EXPECT_THAT(c, ::testing::EndsWith(" (+1 more not listed)"));
  resetCandidatesForTest();
  TransportEvent e = idleEvent("", nullptr, std::chrono::steady_clock::now());
  EXPECT_THAT(e.Note, ::testing::EndsWith("; no HTTP client is registered as a candidate"));
}

}  // namespace
}  // namespace tessivane::llm

namespace tessivane::llm {
namespace {

TEST(Retry, GOAWAYIsLoggedAndTracked) {
  struct W : LogWriter {
    void Write(std::string_view c) override { text += c; }
    std::string text;
  };
  auto w = std::make_shared<W>();
  auto prevLog = LogOutput();
  SetLogOutput(w);
  std::string event;
  nlohmann::json props;
  SetTrackFunc([&](std::string_view e, const nlohmann::json& p) {
    event = std::string(e);
    props = p;
  });
  base::Error err(
      "http2: server sent GOAWAY and closed the connection; LastStreamID=5, ErrCode=NO_ERROR, "
      "debug=\"\"");
  ReportGOAWAY(&err, "api.test:443", "m1");
  base::Error other("connection reset");
  ReportGOAWAY(&other, "api.test:443", "m1");
  SetTrackFunc(nullptr);
  SetLogOutput(prevLog);
  EXPECT_EQ(w->text,
            "[llm] http2 GOAWAY: host=api.test:443 model=m1 last_stream_id=5 requests_on_conn=3 "
            "err_code=NO_ERROR\n");
  EXPECT_EQ(event, "llm_http2_goaway");
  EXPECT_EQ(
      props.dump(),
      R"({"err_code":"NO_ERROR","host":"api.test:443","last_stream_id":5,"model":"m1","requests_on_conn":3,"transport_event_kind":"http2_goaway"})");
}

TEST(Traces, OneFilePerAttemptOnlyWhenEnabled) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() /
                 ("llm-traces-" + std::to_string(::getpid()) + "-" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::string value;
  auto prev = detail::SetEnvLookupForTest([&](std::string_view) { return value; });
  Provider p{"pid", "", "", "https://user:pw@api.test/v1?key=abc", ""};
  {
    value = "  ";
    chatCompletionTrace off(p, "https://api.test/v1/chat/completions", std::chrono::seconds(60),
                            "{}", "l", "m");
    off.finish(200, "{}", nullptr);
  }
  EXPECT_FALSE(fs::exists(dir));
  value = dir.string();
  for (int i = 0; i < 3; ++i) {
    chatCompletionTrace t(p, "https://api.test/v1/chat/completions", std::chrono::seconds(60),
                          std::string(2 << 20, 'b'), "", "m");
    base::Error e("connection refused");
    t.finish(0, {}, &e);
  }
  detail::SetEnvLookupForTest(prev);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u);
  std::ifstream in(dir / names[0]);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(j["schemaVersion"], 1);
  EXPECT_EQ(j["requestBody"].get<std::string>().size(), 1048576u);
  EXPECT_TRUE(j["response"].empty());
  EXPECT_EQ(j["error"], "connection refused");
  EXPECT_EQ(j["timeoutMs"], 60000);
  EXPECT_EQ(text.find("pw"), std::string::npos);
  EXPECT_EQ(text.find("key=abc"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessivane::llm
