#include "internal/guardian/text.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "internal/base/strings.h"
#include "internal/guardian/guardian.h"

namespace tessivane::guardian {
namespace {

TEST(ParseDirectives, RecognisesAcceptedNamesAndTidiesTheText) {
  auto [set, text] = ParseDirectives("Build it $$plan$$  now\n\n\n\n$$NOPE$$ ");
  EXPECT_EQ(set, (DirectiveSet{{"FORCE-TASK-BREAKDOWN", true}}));
  EXPECT_EQ(text, "Build it now\n\n$$NOPE$$");

  auto [many, rest] = ParseDirectives("$$arch$$ $$Memories$$\t$$FIX-TESTS$$ $$$rules$$ $$ $$");
  EXPECT_EQ(
      many,
      (DirectiveSet{
          {"ARCHITECTURE", true}, {"MEMORY", true}, {"FIX-TEST", true}, {"VALIDATE-RULES", true}}));
  EXPECT_EQ(rest, "$ $$ $$");
  EXPECT_EQ(DirectiveDescription("FULL-TESTS"),
            "Require the full unit-test suite to run and pass.");
}

TEST(CutBytes, KeepsWholeCharacters) {
  const std::string exact(4096, 'a');
  EXPECT_EQ(detail::cutBytes(exact), exact);
  EXPECT_EQ(detail::cutBytes(std::string(5000, 'a')), std::string(4096, 'a') + "…");
  // A two-byte character straddling the limit is left out whole.
  std::string straddle = std::string(4095, 'a') + "é" + "tail";
  std::string cut = detail::cutBytes(straddle);
  EXPECT_EQ(cut, std::string(4095, 'a') + "…");
  EXPECT_TRUE(base::ValidUTF8(cut));
}

TEST(Timeouts, MarkersAndDefault) {
  EXPECT_TRUE(detail::looksTimedOut("Get x: net/http: request canceled (CLIENT.TIMEOUT exceeded)"));
  EXPECT_TRUE(detail::looksTimedOut("llm: context deadline exceeded"));
  EXPECT_FALSE(detail::looksTimedOut("llm: provider returned 500"));
  EXPECT_TRUE(detail::containsFold("abc", ""));

  struct Case {
    const char* env;
    int64_t want;
  } cases[] = {{"45", 45},   {" 12 ", 12}, {"0", 300},    {"-3", 300},
               {"1.5", 300}, {"x", 300},   {nullptr, 300}};
  for (const auto& c : cases) {
    if (c.env) {
      setenv("TESSIVANE_LLM_TIMEOUT", c.env, 1);
    } else {
      unsetenv("TESSIVANE_LLM_TIMEOUT");
    }
    EXPECT_EQ(detail::defaultLLMTimeout().count(), c.want) << (c.env ? c.env : "unset");
  }
  unsetenv("TESSIVANE_LLM_TIMEOUT");
}

TEST(Previews, ImagesRolesAndOrder) {
  std::vector<llm::ImageData> two(2);
  std::vector<llm::Message> msgs = {
      {"system", "  be brief ", {}}, {"user", "first", {}}, {"user", "look", two}};
  EXPECT_EQ(detail::messagePreview(msgs), "user: look [2 image attachment(s)]");
  msgs.back().Content = "";
  EXPECT_EQ(detail::messagePreview(msgs), "user: [2 image attachment(s)]");
  EXPECT_EQ(detail::messagesPreview(msgs),
            "system:   be brief \n\nuser: first\n\nuser: [2 image attachment(s)]");
  EXPECT_EQ(detail::rolePreview(msgs, "system"), "be brief");
  EXPECT_EQ(detail::rolePreview(msgs, "user"), "first");
  EXPECT_EQ(detail::rolePreview(msgs, "assistant"), "");
  EXPECT_EQ(detail::messagePreview({}), "");
}

TEST(ScrubJSONStrings, ReachesEveryStringAndCapsDepth) {
  base::OrderedJson v = {{"a", "x"}, {"b", {1, "x", {{"c", "x"}}}}, {"n", 3}};
  base::OrderedJson deep = "x";
  for (int i = 0; i < 100; ++i) deep = base::OrderedJson::array({deep});
  v["deep"] = deep;
  detail::scrubJSONStrings(v, [](std::string_view s) { return std::string(s) + "!"; });
  EXPECT_EQ(v["a"], "x!");
  EXPECT_EQ(v["b"][1], "x!");
  EXPECT_EQ(v["b"][2]["c"], "x!");
  EXPECT_EQ(v["n"], 3);
  const base::OrderedJson* at = &v["deep"];
  for (int i = 0; i < 63; ++i) at = &(*at)[0];
  EXPECT_EQ(*at, "[nested too deep]");
}

}  // namespace
}  // namespace tessivane::guardian
