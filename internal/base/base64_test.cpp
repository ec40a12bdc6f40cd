#include "internal/base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tessivane::base {
namespace {

TEST(Base64Test, MatchesStandardEncoding) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xfb\xff", 2), "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto back = Base64Decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
  auto wrapped = Base64Decode("Zm9v\r\nYg==\n");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, "foob");
}

TEST(Base64Test, RejectsMalformedInput) {
  for (const char* bad : {"Zg", "Z", "Zg=", "Zm9v!", "Zg==Zg==", "-_8=", "Zg=a"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  auto err = Base64Decode("Zm9v!");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace tessivane::base
