#include <gtest/gtest.h>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/engine_util_test.h"

namespace tessivane::agentloop {
namespace {

using testing::EngineFixture;

TEST(ErrorClass, Classify) {
  struct Case {
    std::optional<base::Error> err;
    std::string cls;
    int64_t after;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", 0},
      {base::Error("upstream said HTTP 503, retry-after: 7"), "transient", 7000},
      {base::Error("busy; Retry_After_ms=250"), "default", 250},
      {base::Error("http 404 and then timeout"), "transient", 0},
      {base::Error("prompt is too long (http 503)"), "overflow", 0},
      {base::Error("unexpected EOF"), "transient", 0},
      {base::Error("outside the geofence"), "transient", 0},
      {base::Error("no executor registered for kind \"zzz\""), "deterministic", 0},
      {base::Error("something odd"), "default", 0},
      {base::Wrap(MakeFaultError("error", 500, 0, "x"), "call"), "deterministic", 0},
      {MakeFaultError("", 400, 0, "maximum context length exceeded"), "overflow", 0},
      {MakeFaultError("", 404, 0, "maximum context length exceeded"), "deterministic", 0},
      {MakeFaultError("", 200, 0, "connection reset by peer"), "transient", 0},
      {MakeFaultError("http_429", 0, 0, "slow down, retry after 3"), "transient", 3000},
      {MakeFaultError("http_429", 0, 1500, "slow down, retry after 3"), "transient", 1500},
  };
  for (const auto& c : cases) {
    auto [cls, after] = ClassifyError(c.err);
    const std::string what = c.err ? c.err->message() : "none";
    EXPECT_EQ(cls, c.cls) << what;
    EXPECT_EQ(after, c.after) << what;
  }
}

TEST(ErrorClass, Fingerprints) {
  EXPECT_EQ(NormalizedFailureFingerprint("  \n"), "");
  const auto a = failureHash("panic at /tmp/build-123/x.go:10:4 ptr 0xdeadBEEF   now");
  const auto b = failureHash("panic at /tmp/other/y.go:99:1 ptr 0x1 now");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(normalizeFailureEvidence("Took 1.5s, v2.10.3 at 12:30"), "took #s, v# at #");
  EXPECT_NE(failureHash("compile error"), failureHash("test failure"));
  // Punctuation outside ASCII separates tokens; letters outside ASCII belong to them.
  EXPECT_EQ(failureTokens("panic\u2014caf\u00e9_x 12345 ab the\u2026tail"),
            (std::set<std::string>{"12345", "caf\u00e9_x", "panic", "tail"}));
}

TEST(ErrorClass, RepeatCounter) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  const std::string first =
      "assertion failed in parser module expected token identifier found number literal";
  auto [h1, c1] = e->recordFailureHash("n", first);
  EXPECT_EQ(c1, 1);
  EXPECT_EQ(h1, failureHash(first));
  // Shares most distinct words with the first failure.
  auto [h2, c2] = e->recordFailureHash(
      "n", "assertion failed in parser module expected token identifier found string literal");
  EXPECT_EQ(c2, 2);
  EXPECT_EQ(h2, h1);
  auto [h3, c3] = e->recordFailureHash(
      "other", "assertion failed in parser module expected token identifier found string literal");
  EXPECT_EQ(c3, 1);
  // Samples are bounded and end on a whole character.
  std::string big;
  while (big.size() < 5000) big += "é";
  e->recordFailureHash("big", big);
  auto samples = e->BlackboardValue("flow:failure_samples");
  const auto s = samples["big|" + failureHash(big)].get<std::string>();
  EXPECT_LE(s.size(), 800u);
  EXPECT_EQ(s.size() % 2, 0u);
}

}  // namespace
}  // namespace tessivane::agentloop
