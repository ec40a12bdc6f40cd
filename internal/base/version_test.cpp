#include "internal/base/version.h"

#include <gtest/gtest.h>

namespace tessivane::base {
namespace {

TEST(Version, Order) {
  struct Case {
    std::string_view a, b;
    int want;
  } cases[] = {
      {"1.10.0", "1.9", 1},
      {"v1.2.3", "1.2.3", 0},
      {"1.2", "1.2.0", 0},
      {"2", "10", -1},
      {"1.0.0-rc1", "1.0.0", -1},
      {"1.0.0", "1.0.0-rc1", 1},
      {"1.0.0-rc2", "1.0.0-rc10", -1},
      {"1.0.0-alpha", "1.0.0-beta", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc1", "0.9.9", 1},
      {"1.0.0+build.5", "1.0.0+build.1", 0},
      {"18446744073709551615", "18446744073709551614", 1},
      {"1.01", "1.1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b).value(), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a).value(), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Version, ParseAndString) {
  auto v = Version::Parse("v1.20.3-rc.1+linux.amd64");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->numbers, (std::vector<uint64_t>{1, 20, 3}));
  EXPECT_EQ(v->prerelease, "rc.1");
  EXPECT_EQ(v->build, "linux.amd64");
  EXPECT_EQ(v->String(), "1.20.3-rc.1+linux.amd64");

  for (std::string_view bad : {"", "v", "1.", ".1", "1..2", "1.x", "a.b", "1.2-", "1.2-rc..1",
                               "1.2+", "1 .2", " 1.2", "1.2-r c", "-1", "99999999999999999999"}) {
    auto r = Version::Parse(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("invalid version \"")) << r.error().message();
    }
  }
  EXPECT_FALSE(CompareVersions("1.0", "garbage").has_value());
}

}  // namespace
}  // namespace tessivane::base
