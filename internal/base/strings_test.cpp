#include "internal/base/strings.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tessivane::base {
namespace {

using Parts = std::vector<std::string_view>;

TEST(Strings, QuoteMatchesGo) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"\a\b\f\n\r\t\v\\\"'", R"("\a\b\f\n\r\t\v\\\"'")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},          // Truncated sequence: byte by byte.
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // Encoded surrogate.
      {"\xc0\xaf", R"("\xc0\xaf")"},          // Overlong.
      {"日本語 ü €", R"("日本語 ü €")"},      // Printable kept.
      {"\U0001F600", "\"\U0001F600\""},
      {"\uFFFD", "\"\uFFFD\""},   // A real U+FFFD is printable.
      {"\u0080", R"("\u0080")"},  // C1 control.
      {"\u00a0", R"("\u00a0")"},  // Non-ASCII spaces are not printable.
      {"\u200b\u2028", R"("\u200b\u2028")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      {"a\tb\xfe", R"("a\tb\xfe")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Strings, DecodeAndValidity) {
  EXPECT_EQ(DecodeRune(""), std::make_pair(kRuneError, size_t{0}));
  EXPECT_EQ(DecodeRune("é"), std::make_pair(char32_t{0xE9}, size_t{2}));
  EXPECT_EQ(DecodeRune("\xf4\x8f\xbf\xbf"), std::make_pair(char32_t{0x10FFFF}, size_t{4}));
  EXPECT_EQ(DecodeRune("\xf4\x90\x80\x80"), std::make_pair(kRuneError, size_t{1}));
  EXPECT_EQ(DecodeRune("\xe0\x80\x80"), std::make_pair(kRuneError, size_t{1}));

  std::string s;
  AppendRune(s, 0x1F600);
  AppendRune(s, 0xD800);  // Surrogate: replaced.
  EXPECT_EQ(s, "\U0001F600\uFFFD");

  EXPECT_TRUE(ValidUTF8("héllo \U0001F600"));
  EXPECT_FALSE(ValidUTF8("a\xffz"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));

  // Runs of invalid bytes collapse (strings.ToValidUTF8); per byte for JSON.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b\xe2\x82"),
            "a\uFFFDb\uFFFD");
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b",
                        "?"),
            "a?b");
  EXPECT_EQ(ReplaceInvalidBytes("a\xff\xfe"
                                "b\xe2\x82"),
            "a\uFFFD\uFFFDb\uFFFD\uFFFD");
  EXPECT_EQ(ReplaceInvalidBytes("ok ü"), "ok ü");

  EXPECT_EQ(RuneCount("héllo"), 5u);
  EXPECT_EQ(RuneCount("a\xe2\x82z"), 4u);
}

TEST(Strings, Truncation) {
  std::string_view s = "aé日\U0001F600";  // 1 + 2 + 3 + 4 bytes.
  EXPECT_EQ(TruncateRunes(s, 0), "");
  EXPECT_EQ(TruncateRunes(s, 2), "aé");
  EXPECT_EQ(TruncateRunes(s, 10), s);
  EXPECT_EQ(TruncateRunes("a\xff"
                          "b",
                          2),
            "a\xff");
  for (auto [max, want] : std::initializer_list<std::pair<size_t, std::string_view>>{{0, ""},
                                                                                     {1, "a"},
                                                                                     {2, "a"},
                                                                                     {3, "aé"},
                                                                                     {5, "aé"},
                                                                                     {6, "aé日"},
                                                                                     {9, "aé日"},
                                                                                     {10, s},
                                                                                     {100, s}}) {
    EXPECT_EQ(TruncateBytes(s, max), want) << max;
  }
  EXPECT_EQ(TruncateBytes("ab\xe2\x82", 3), "ab\xe2");  // Invalid bytes may be cut apart.
}

TEST(Strings, Trimming) {
  EXPECT_EQ(TrimSpace(" \t\n\u00a0\u3000 hi there \u2029\r\n"), "hi there");
  EXPECT_EQ(TrimSpace("\u200b x"), "\u200b x");  // Zero width space is not white space.
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Trim("xxhixyx", "xy"), "hi");
  EXPECT_EQ(Trim("¡¡hola!!", "!¡"), "hola");
  EXPECT_EQ(TrimLeft("aabcaa", "a"), "bcaa");
  EXPECT_EQ(TrimRight("aabcaa", "a"), "aabc");
  EXPECT_EQ(TrimRight("abé", "\xa9"), "abé");  // A byte of a rune is not that rune.
  EXPECT_EQ(TrimPrefix("prefix-body", "prefix-"), "body");
  EXPECT_EQ(TrimPrefix("body", "x"), "body");
  EXPECT_EQ(TrimSuffix("file.txt", ".txt"), "file");
  EXPECT_TRUE(HasPrefix("abc", ""));
  EXPECT_TRUE(HasSuffix("abc", "bc"));
  EXPECT_TRUE(Contains("abc", "b"));
  EXPECT_FALSE(Contains("abc", "d"));
  auto cut = Cut("key=value=x", "=");
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->first, "key");
  EXPECT_EQ(cut->second, "value=x");
  EXPECT_FALSE(Cut("novalue", "=").has_value());
}

TEST(Strings, SplitAndJoin) {
  EXPECT_EQ(Split("a,b,,c", ","), (Parts{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (Parts{""}));
  EXPECT_EQ(Split("abc", ""), (Parts{"a", "b", "c"}));
  EXPECT_EQ(Split("", ""), Parts{});
  EXPECT_EQ(Split("aé", ""), (Parts{"a", "é"}));
  EXPECT_EQ(SplitN("a,b,c", ",", 2), (Parts{"a", "b,c"}));
  EXPECT_EQ(SplitN("a,b,c", ",", 0), Parts{});
  EXPECT_EQ(SplitN("a,b,c", ",", -1), (Parts{"a", "b", "c"}));
  EXPECT_EQ(SplitN("abc", "", 2), (Parts{"a", "bc"}));
  EXPECT_EQ(Fields("  foo bar\u00a0baz\t\n"), (Parts{"foo", "bar", "baz"}));
  EXPECT_EQ(Fields(" \t "), Parts{});
  Parts parts{"a", "b", "c"};
  EXPECT_EQ(Join(parts, ", "), "a, b, c");
  std::vector<std::string> owned{"x"};
  EXPECT_EQ(Join(owned, "-"), "x");
  EXPECT_EQ(Join(std::vector<std::string>{}, "-"), "");
}

TEST(Strings, CaseAndReplace) {
  EXPECT_EQ(ToLower("HeLLo ÀÉÎ ΣΑΣ"), "hello àéî σασ");
  EXPECT_EQ(ToUpper("straße ǆ"), "STRAßE Ǆ");  // Simple mapping: ß stays, like Go.
  EXPECT_EQ(ToLower("A\xffZ"), "a\uFFFDz");
  EXPECT_TRUE(EqualFold("Go", "GO"));
  EXPECT_TRUE(EqualFold("\u212A", "k"));  // Kelvin sign.
  EXPECT_TRUE(EqualFold("ſ", "S"));
  EXPECT_TRUE(EqualFold("Σίσυφος", "ΣΊΣΥΦΟΣ"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_FALSE(EqualFold("a", "b"));

  EXPECT_EQ(ReplaceAll("oink oink oink", "k", "ky"), "oinky oinky oinky");
  EXPECT_EQ(ReplaceAll("oink oink", "oink", "moo"), "moo moo");
  EXPECT_EQ(ReplaceAll("aé", "", "-"), "-a-é-");
  EXPECT_EQ(ReplaceAll("abc", "x", "y"), "abc");
}

TEST(Strings, ParseFloat) {
  struct Case {
    std::string_view in;
    std::optional<double> want;
  };
  const Case cases[] = {{"1.5", 1.5},  {"-2", -2},     {"+3", 3},    {".5", 0.5},   {"5.", 5},
                        {"1e3", 1000}, {"1E-2", 0.01}, {"-0", -0.0}, {"1e400", {}}, {"1_000", {}},
                        {"", {}},      {"0x1F", {}},   {"1e", {}},   {"+-1", {}},   {" 1", {}}};
  for (const Case& c : cases) EXPECT_EQ(ParseFloat(c.in), c.want) << c.in;
  EXPECT_TRUE(std::isinf(*ParseFloat("-Infinity")));
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  EXPECT_EQ(ParseFloat("1e-400"), 0.0);
}

TEST(Strings, CaseFold) {
  EXPECT_EQ(CaseFold("Stra\u00dfe"), "strasse");
  EXPECT_EQ(CaseFold("GetUser"), CaseFold("getuser"));
}

}  // namespace
}  // namespace tessivane::base
