#include "internal/appinfo/appinfo.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace tessivane::appinfo {
namespace {

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

TEST(AppInfo, Display) {
  struct Case {
    BuildValues v;
    std::string want;
  } cases[] = {
      {{"26.42.2", "prod", kCommit, ""}, "26.42.2 \u00b7 0123456"},
      {{"26.42.2", "beta", kCommit, ""}, "26.42.2 (beta) \u00b7 0123456"},
      {{"26.42.2", "prod", "", ""}, "26.42.2"},
      {{"26.42.2", "", "abc", ""}, "26.42.2 \u00b7 abc"},
      {{"1.0", "nightly", "", ""}, "1.0 (nightly)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Display(c.v), c.want) << c.v.Channel;
}

TEST(AppInfo, SnapshotOfStampedAndUnknownChannel) {
  Info info = Snapshot({"26.42.2", "stage", kCommit, "2026-01-02T03:04:05Z"});
  EXPECT_EQ(info.Name, "Tessivane Staging");
  EXPECT_EQ(info.ShortSHA, "0123456");
  EXPECT_TRUE(info.Stamped);
  auto json = base::Marshal(info.ToJson());
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            "{\"name\":\"Tessivane Staging\",\"version\":\"26.42.2\",\"channel\":\"stage\","
            "\"gitSha\":\"" +
                kCommit +
                "\",\"shortSha\":\"0123456\",\"builtAt\":"
                "\"2026-01-02T03:04:05Z\",\"display\":\"26.42.2 (stage) \u00b7 0123456\","
                "\"stamped\":true}");

  Info odd = Snapshot({"2.0", "canary", "", ""});
  EXPECT_EQ(odd.Name, "Tessivane");
  EXPECT_EQ(odd.Channel, "canary");
  EXPECT_EQ(odd.Display, "2.0 (canary)");

  EXPECT_FALSE(Snapshot({"0.0.0-dev", "dev", "", ""}).Stamped);
  EXPECT_FALSE(Snapshot({"", "dev", "", ""}).Stamped);
  EXPECT_EQ(LookupChannel("prod")->BundleID, "com.tessivane.client.prod");
  EXPECT_EQ(LookupChannel("dev")->IconFile, "eng-icon.png");
}

TEST(AppInfo, UserAgent) {
  const std::string site(kWebsite);
  EXPECT_EQ(UserAgent("", {"26.1.0", "prod", "", ""}, "darwin"),
            "Tessivane/26.1.0 (+" + site + "; darwin)");
  EXPECT_EQ(UserAgent("  sync ", {" 26.1.0 ", "prod", "", ""}, "darwin"),
            "Tessivane/26.1.0 (+" + site + "; darwin; sync)");
  EXPECT_EQ(UserAgent("   ", {"", "dev", "", ""}, "linux"),
            "Tessivane/0.0.0-dev (+" + site + "; linux)");
  // The program's own stamp.
  EXPECT_EQ(UserAgent("agent-runtime").rfind("Tessivane/" + Version(), 0), 0u);
}

}  // namespace
}  // namespace tessivane::appinfo
