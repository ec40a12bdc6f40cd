#include "internal/agentloop/published_json.h"

#include <gtest/gtest.h>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/engine_util_test.h"

namespace tessivane::agentloop {
namespace {

OutputContract Contract(std::vector<OutputKeySpec> keys) {
  return OutputContract{.Format = "json", .Keys = std::move(keys)};
}

TEST(ParsePublishedJSON, AcceptedReplies) {
  struct Case {
    std::string reply, canonical;
    std::vector<std::string> keys;
  } cases[] = {
      {"  {\"b\": 1.50, \"a\" : [1, {\"x\": \"y z\"}]}\n",
       R"({"b":1.50,"a":[1,{"x":"y z"}]})",
       {"b", "a"}},
      {"```JSON\n{\"a\": 1}\n```", R"({"a":1})", {"a"}},
      {"```\n{\"a\": \"\\u00e9\\n\"}\n  ```  ", R"({"a":"\u00e9\n"})", {"a"}},
  };
  for (const auto& c : cases) {
    auto obj = ParsePublishedJSON(c.reply, nullptr);
    ASSERT_TRUE(obj) << obj.error().message();
    EXPECT_EQ(obj->Canonical, c.canonical);
    EXPECT_EQ(obj->Keys, c.keys);
  }
  auto obj = ParsePublishedJSON(R"({"n": 3.0e1, "o": {"k": [true]}})", nullptr);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->Values["n"], "3.0e1");
  EXPECT_EQ(obj->Values["o"], R"({"k":[true]})");
}

TEST(ParsePublishedJSON, RefusedReplies) {
  std::string many = "{";
  for (int i = 0; i < 257; ++i)
    many += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":1";
  many += "}";
  std::string deep(2000, '[');
  struct Case {
    std::string reply, err;
  } cases[] = {
      {"", "the reply is empty; expected one JSON object"},
      {"```yaml\na: 1\n```",
       "the reply is a \"yaml\" code block; expected one JSON object, bare or as the whole of a "
       "single ```json block"},
      {"```json\n{\"a\":1}\n```\nthanks",
       "the reply opens a code fence but does not end with its closing ```; expected one JSON "
       "object, bare or as the whole of a single ```json block, with nothing after it"},
      {"```json\n{}\n```\n```json\n{}\n```",
       "the reply holds more than one code block; expected exactly one JSON object"},
      {"Here is the object you asked for, as requested: {\"a\":1}",
       "expected one JSON object (bare, or as the whole of a single ```json block), but the reply "
       "begins \"Here is the object you asked for, as req…\""},
      {"{\"a\":1} {\"b\":2}",
       "the reply is not one valid JSON object: invalid character '{' after top-level value"},
      {"{\"a\":}",
       "the reply is not one valid JSON object: invalid character '}' looking for "
       "beginning of value"},
      {"{\"a\":{\"x\":1,\"x\":2}}", "duplicate key \"x\" in \"a\""},
      {"{\"a\":[{\"x\":1},{\"y\":1,\"y\":2}]}", "duplicate key \"y\" in \"a\""},
      {"{\"a\":1,\"a\":2}", "duplicate key \"a\" in the object"},
      {many, "the object has 257 top-level keys; a published object has at most 256"},
      {"{\"a\":" + deep, "the reply is not one valid JSON object: exceeded max depth"},
      {std::string(524289, ' '),
       "the reply is 524289 bytes; a published object is at most 131072 bytes"},
      {"{\"a\":\"" + std::string(131065, 'x') + "\"}",
       "the object is 131073 bytes; a published object is at most 131072 bytes"},
  };
  for (const auto& c : cases) {
    auto obj = ParsePublishedJSON(c.reply, nullptr);
    ASSERT_FALSE(obj) << c.reply.substr(0, 60);
    EXPECT_EQ(obj.error().message(), c.err);
  }
  std::string ok256 = "{";
  for (int i = 0; i < 256; ++i)
    ok256 += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":1";
  EXPECT_TRUE(ParsePublishedJSON(ok256 + "}", nullptr));
}

TEST(ParsePublishedJSON, DeclaredKeys) {
  auto c = Contract({{.Name = "n", .Type = "integer"},
                     {.Name = "s", .Type = "string"},
                     {.Name = "opt", .Type = "string", .Optional = true}});
  struct Case {
    std::string reply, err;
  } cases[] = {
      {R"({"n":3,"s":"x","extra":1})", ""},
      {R"({"n":3,"s":"x","opt":null})", ""},
      {R"({"n":3.0,"s":"x"})", "key \"n\" must be an integer, got 3.0"},
      {R"({"n":3e0,"s":"x"})", "key \"n\" must be an integer, got 3e0"},
      {R"({"n":"3","s":null})",
       "key \"n\" must be an integer, got a string; required key \"s\" is null"},
      {R"({})", "required key \"n\" is missing; required key \"s\" is missing"},
  };
  for (const auto& cs : cases) {
    auto obj = ParsePublishedJSON(cs.reply, &c);
    if (cs.err.empty()) {
      EXPECT_TRUE(obj) << obj.error().message();
    } else {
      ASSERT_FALSE(obj) << cs.reply;
      EXPECT_EQ(obj.error().message(), cs.err);
    }
  }
  auto num = Contract({{.Name = "n", .Type = "number"}});
  EXPECT_TRUE(ParsePublishedJSON(R"({"n":3})", &num));
}

TEST(OutputContractInstructions, Prompts) {
  auto c = Contract(
      {{.Name = "verdict", .Type = "string", .Description = " the  call.. ", .Example = "\"ok\""},
       {.Name = "data", .Optional = true}});
  c.Description = "Review\nresult";
  EXPECT_EQ(OutputContractInstructions(&c),
            "OUTPUT CONTRACT (this step publishes JSON; this replaces any other instruction about "
            "the form of your reply):\n"
            "Reply with exactly one JSON object and nothing else: no prose before or after it, no "
            "Markdown, no code fences.\n"
            "The object: Review result\n"
            "Keys:\n"
            "- \"verdict\" (string, required): the call. Example: \"ok\"\n"
            "- \"data\" (any type, optional)\n"
            "Required keys must be present and not null. Any other top-level key you add is "
            "published as well.");
  auto none = Contract({});
  EXPECT_TRUE(OutputContractInstructions(&none).ends_with(
      "\nNo keys are declared; every top-level key you include is published."));
  OutputContract text{.Format = "text"};
  EXPECT_EQ(OutputContractInstructions(&text), "");
  EXPECT_EQ(OutputContractInstructions(nullptr), "");
  EXPECT_EQ(outputContractRepairHint(base::Error("bad"), "prev"),
            "REPAIR ONLY THE OUTPUT FORMAT. Your previous reply did not satisfy this step's OUTPUT "
            "CONTRACT: bad.\nDo not call tools, do not redo the work, and do not add analysis, "
            "Markdown or code fences. Restate the previous reply below as exactly one JSON object "
            "that satisfies the OUTPUT CONTRACT in your instructions.\nPrevious reply:\n<<<\n"
            "prev\n>>>");
  auto clamped = outputContractRepairHint(base::Error("bad"), std::string(40000, 'x'));
  EXPECT_NE(clamped.find("\n…(truncated)…\n"), std::string::npos);
}

TEST(ResolveTemplateToken, PublishedKeys) {
  testing::EngineFixture fx;
  auto e = New(fx.MakeConfig());
  ASSERT_TRUE(e);
  (*e)->SetBlackboard("pub:p", R"({"s":"a \"q\"","o":{"k":[1,2]},"n":2})");
  struct Case {
    std::string token, value;
    bool ok;
  } cases[] = {
      {" out:p#s ", "a \"q\"", true}, {"out:p#o", R"({"k":[1,2]})", true},
      {"out:p#n", "2", true},         {"out:p#a.b", "", false},
      {"out:p", "", false},           {"out:q#s", "", false},
      {"out:p#missing", "", false},
  };
  for (const auto& c : cases) {
    auto [v, ok] = ResolveTemplateToken(**e, c.token);
    EXPECT_EQ(ok, c.ok) << c.token;
    EXPECT_EQ(v, c.value) << c.token;
  }
}

}  // namespace
}  // namespace tessivane::agentloop
