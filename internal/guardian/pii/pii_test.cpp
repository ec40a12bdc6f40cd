#include "internal/guardian/pii/pii.h"

#include <gtest/gtest.h>

namespace tessivane::guardian::pii {
namespace {

using Kinds = std::vector<std::string>;

TEST(Scrubber, Table) {
  const std::string k20 = "abcdEFGH1234_-ijklmn";
  const std::string alnum36 = "abcdefghijklmnopqrstuvwxyz0123456789";
  struct Case {
    std::string in, out;
    Kinds kinds;
  };
  const std::vector<Case> cases = {
      {"nothing to see here 12-34", "nothing to see here 12-34", {}},
      {"key sk-" + k20 + " end", "key [REDACTED:API_KEY_OPENAI] end", {"API_KEY_OPENAI"}},
      {"sk-proj-" + k20, "[REDACTED:API_KEY_OPENAI]", {"API_KEY_OPENAI"}},
      {"sk-ant-api03-" + k20, "[REDACTED:API_KEY_ANTHROPIC]", {"API_KEY_ANTHROPIC"}},
      {"sk-or-v1-" + k20, "[REDACTED:OPEN_ROUTER_API_KEY]", {"OPEN_ROUTER_API_KEY"}},
      {"ghp_" + alnum36, "[REDACTED:API_KEY_GITHUB]", {"API_KEY_GITHUB"}},
      {"ghp_short", "ghp_short", {}},
      {"id=AKIAABCDEFGHIJKLMNOP", "id=[REDACTED:API_KEY_AWS]", {"API_KEY_AWS"}},
      {"sk_live_abcdefghij0123456789", "[REDACTED:API_KEY_STRIPE]", {"API_KEY_STRIPE"}},
      {"sk_live_abcde-ghij0123456789",
       "[REDACTED:GENERIC_LIVE_SECRET_KEY]",
       {"GENERIC_LIVE_SECRET_KEY"}},
      {"sk_" + k20, "[REDACTED:GENERIC_SECRET_KEY]", {"GENERIC_SECRET_KEY"}},
      {"eyJhbGciOi.eyJzdWIiOiIx.c2lnbmF0dXJl", "[REDACTED:JWT]", {"JWT"}},
      {"xoxb-1234567890ab", "[REDACTED:SLACK_API_KEY]", {"SLACK_API_KEY"}},
      {"AIzaSy" + k20, "[REDACTED:GEMINI_API_KEY]", {"GEMINI_API_KEY"}},
      {"ssn 123-45-6789.", "ssn [REDACTED:SSN].", {"SSN"}},
      {"x123-45-6789", "x123-45-6789", {}},
      {"card 4111 1111 1111 1111 ok", "card [REDACTED:CREDIT_CARD] ok", {"CREDIT_CARD"}},
      {"card 4111-1111-1111-1111", "card [REDACTED:CREDIT_CARD]", {"CREDIT_CARD"}},
      {"card 4111 1111 1111 1112", "card 4111 1111 1111 1112", {}},
      {"num 123456789012", "num 123456789012", {}},
      {"two gsk_" + k20 + " and gsk_" + k20 + "x",
       "two [REDACTED:GROQ_API_KEY] and [REDACTED:GROQ_API_KEY]",
       {"GROQ_API_KEY", "GROQ_API_KEY"}},
      {"mixed rcl_" + k20 + " 123-45-6789",
       "mixed [REDACTED:RECOLLO_API_KEY] [REDACTED:SSN]",
       {"RECOLLO_API_KEY", "SSN"}},
  };
  Scrubber s;
  for (const auto& c : cases) {
    auto [out, kinds] = s.Scrub(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(kinds, c.kinds) << c.in;
  }
}

TEST(Scrubber, Luhn) {
  EXPECT_TRUE(LuhnValid("4111111111111111"));
  EXPECT_TRUE(LuhnValid("4111-1111-1111-1111"));
  EXPECT_FALSE(LuhnValid("4111111111111112"));
  EXPECT_FALSE(LuhnValid("411111111111"));          // 12 digits
  EXPECT_FALSE(LuhnValid("41111111111111111111"));  // 20 digits
}

TEST(Scrubber, LargeInput) {
  // A long text of near-misses and hits: every hit is found once.
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "sk-short 999-99-99 ghp_x sk-abcdefghijklmnopqrstuvwxyz\n";
  auto [out, kinds] = Scrubber().Scrub(text);
  EXPECT_EQ(kinds.size(), 20000u);
  EXPECT_EQ(out.find("sk-abcdefghij"), std::string::npos);
}

}  // namespace
}  // namespace tessivane::guardian::pii
