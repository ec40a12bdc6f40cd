#include "services/agentloop/loop_helpers.h"

#include <gtest/gtest.h>

namespace tessivane::services {
namespace {

TEST(LoopHelpersTest, ClampAndBaseline) {
  EXPECT_EQ(clampTestEvidenceLimit("short", 10), "short");
  const std::string text = std::string(500, 'a') + std::string(500, 'z');
  const std::string c = clampTestEvidenceLimit(text, 200);
  EXPECT_LE(c.size(), 200u);
  EXPECT_TRUE(c.starts_with("aaa"));
  EXPECT_TRUE(c.ends_with("zzz"));
  const size_t kept = c.size() - (c.find("\n\u2026(") == std::string::npos ? 0 : 0);
  EXPECT_NE(c.find(" chars elided)\u2026\n"), std::string::npos);
  (void)kept;

  EXPECT_EQ(canonicalLoopContractBaseline({" r2", "r1", "", "r2 ", "  "}),
            (std::vector<std::string>{"r1", "r2"}));
  EXPECT_FALSE(canonicalLoopContractBaseline({" ", ""}));
}

TEST(LoopHelpersTest, ReviewVerdict) {
  ReviewVerdict v;
  ASSERT_TRUE(extractReviewVerdict(
      "ok {\"verdict\":\"block\",\"block\":true,\"findings\":[1],\"citations\":[{\"path\":\"a\"}]}",
      &v));
  EXPECT_EQ(v.Verdict, "block");
  EXPECT_EQ(v.Block, true);
  EXPECT_EQ(v.Citations.size(), 1u);
  EXPECT_FALSE(v.FindingKind);
  EXPECT_EQ(extractReviewVerdict("{}", nullptr).error().message(), "nil review verdict target");
  EXPECT_EQ(extractReviewVerdict("none", &v).error().message(), "no review verdict JSON object");
  EXPECT_TRUE(extractReviewVerdict("{\"verdict\": 3}", &v)
                  .error()
                  .message()
                  .starts_with("decode review verdict: "));
}

TEST(LoopHelpersTest, BlockedReason) {
  commandPolicy p{.Allow = {"go", "npm"}};
  struct {
    std::string cmd;
    std::string dir;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {" ", "", {}, "empty command"},
      {"/bin/sh",
       "",
       {},
       "\"/bin/sh\" must be a bare executable name resolved from PATH, not a path"},
      {"curl", "", {}, "\"curl\" is not on the agent-loop command allowlist"},
      {"go", "../x", {}, "working directory \"../x\" escapes the run workspace"},
      {"go", "/tmp", {}, "working directory \"/tmp\" escapes the run workspace"},
      {"go", "sub", {"Path=/evil"}, "validator env may not override PATH"},
      {"go", "sub", {"GOFLAGS=-mod=mod"}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(p.blockedReason(c.cmd, {"test"}, c.dir, c.env, "r1", "/w"), c.want) << c.cmd;
  p.Policy = [](const std::string& line, const std::string&, const std::string&) {
    return base::Result<PolicyRefusal>(line == "go test ./..." ? PolicyRefusal{"denied", "R1"}
                                                               : PolicyRefusal{});
  };
  EXPECT_EQ(p.blockedReason("go", {"test", "./..."}, "", {}, "r1", "/w"), "denied (R1)");
  EXPECT_EQ(p.blockedReason("go", {"vet"}, "", {}, "r1", "/w"), "");
  // With neither an allowlist nor a policy nothing runs; a policy alone decides by itself.
  commandPolicy none;
  EXPECT_EQ(none.blockedReason("go", {"vet"}, "", {}, "r1", "/w"),
            "no agent-loop command allowlist or policy is configured");
  none.Policy = p.Policy;
  EXPECT_EQ(none.blockedReason("curl", {"-V"}, "", {}, "r1", "/w"), "");
}

}  // namespace
}  // namespace tessivane::services

namespace tessivane::services {
namespace {

TEST(LoopHelpersTest, BaselineSuiteCaptureError) {
  const base::Context bg = base::Context::Background();
  EXPECT_EQ(baselineSuiteCaptureError(bg, {}), "");
  EXPECT_EQ(baselineSuiteCaptureError(bg, {std::nullopt, "no tests"}), "suite error: no tests");
  EXPECT_EQ(baselineSuiteCaptureError(bg, {base::Error("exec failed"), "x"}),
            "runner error: exec failed");
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  cancel();
  EXPECT_EQ(baselineSuiteCaptureError(ctx, {base::Error("exec failed"), "x"}),
            "runner context ended: context canceled");
}

}  // namespace
}  // namespace tessivane::services
