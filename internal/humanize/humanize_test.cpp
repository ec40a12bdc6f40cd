#include "internal/humanize/humanize.h"

#include <gtest/gtest.h>

namespace tessivane::humanize {
namespace {

TEST(Humanize, Segment) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"user_profile", "User Profile"},
      {"api-client", "API Client"},
      {"userProfile", "userProfile"},
      {"   ", ""},
      {"--", "--"},
      {" tessivane ", "Tessivane"},
      {"HALVERN", "Halvern"},
      {"grpc.io..client", "gRPC IO Client"},
      {"élan vital", "Élan Vital"},
  };
  for (const auto& c : cases) EXPECT_EQ(Segment(c.in), c.want) << c.in;
}

TEST(Humanize, FileName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"src/components/UserProfileCard.tsx", "User Profile Card"},
      {"HTTPServer.go", "HTTP Server"},
      {"parse_json_v2.py", "Parse JSON V2"},
      {".env", ".env"},
      {"README", "README"},
      {"my.component.test.ts", "My Component Test"},
      {"C:\\work\\File.txt", "File"},
      {"--.txt", "--.txt"},
      {"tessivane.go", "Tessivane"},
      {"HALVERN.swift", "Halvern"},
      {"src/", ""},
      {"v2Beta.ts", "V2 Beta"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileName(c.in), c.want) << c.in;
}

TEST(Humanize, Helpers) {
  using V = std::vector<std::string>;
  EXPECT_EQ(detail::splitCamel("userProfileCard"), (V{"user", "Profile", "Card"}));
  EXPECT_EQ(detail::splitCamel("HTTPServer"), (V{"HTTP", "Server"}));
  EXPECT_EQ(detail::splitCamel("v2Beta"), (V{"v2", "Beta"}));
  EXPECT_EQ(detail::splitCamel("ABC"), (V{"ABC"}));
  EXPECT_EQ(detail::splitCamel("a"), (V{"a"}));

  EXPECT_FALSE(detail::isAllUpper("A"));
  EXPECT_FALSE(detail::isAllUpper("A1"));
  EXPECT_TRUE(detail::isAllUpper("ID"));
  EXPECT_TRUE(detail::isAllUpper("2FA"));
  EXPECT_FALSE(detail::isAllUpper("Id"));

  EXPECT_TRUE(detail::hasInnerUpper("aB"));
  EXPECT_FALSE(detail::hasInnerUpper("Ab"));

  EXPECT_EQ(detail::caseWord(""), "");
  EXPECT_EQ(detail::caseWord("json"), "JSON");
  EXPECT_EQ(detail::caseWord("word"), "Word");
  EXPECT_EQ(detail::caseWord("FOO"), "FOO");
  EXPECT_EQ(detail::caseWord("iPhone"), "iPhone");
  EXPECT_EQ(detail::capitalize("über"), "Über");
}

}  // namespace
}  // namespace tessivane::humanize
