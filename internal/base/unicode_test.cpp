#include "internal/base/unicode.h"

#include <gtest/gtest.h>

namespace tessivane::base {
namespace {

TEST(Unicode, ClassesAndCase) {
  EXPECT_TRUE(IsUpper(U'A'));
  EXPECT_TRUE(IsUpper(U'É'));
  EXPECT_FALSE(IsUpper(U'a'));
  EXPECT_FALSE(IsUpper(U'1'));
  EXPECT_TRUE(IsLower(U'ß'));
  EXPECT_TRUE(IsLetter(U'日'));
  EXPECT_FALSE(IsLetter(U'_'));
  EXPECT_TRUE(IsDigit(U'7'));
  EXPECT_TRUE(IsDigit(U'٣'));  // Arabic-Indic three
  EXPECT_FALSE(IsDigit(U'Ⅻ'));
  EXPECT_EQ(ToUpperRune(U'é'), U'É');
  EXPECT_EQ(ToLowerRune(U'\u212A'), U'k');  // Kelvin sign
  EXPECT_FALSE(IsUpper(0x110000));
}

TEST(Unicode, RunesRoundTrip) {
  EXPECT_EQ(DecodeRunes("aé日"), U"aé日");
  EXPECT_EQ(DecodeRunes("a\xff"
                        "b"),
            U"a\uFFFDb");
  EXPECT_EQ(EncodeRunes(U"aé日"), "aé日");
  EXPECT_EQ(EncodeRunes(std::u32string(1, char32_t(0xD800))), "\uFFFD");
}

}  // namespace
}  // namespace tessivane::base

namespace tessivane::base {
namespace {

TEST(Unicode, NormalizeNFC) {
  EXPECT_EQ(NormalizeNFC("e\u0301"), "\u00e9");
  EXPECT_EQ(NormalizeNFC("\u00e9"), "\u00e9");
  EXPECT_EQ(NormalizeNFC(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(NormalizeNFC("x\xff"), "x\uFFFD");
}

}  // namespace
}  // namespace tessivane::base
