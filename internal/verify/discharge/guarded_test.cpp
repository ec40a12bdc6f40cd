#include <atomic>
#include <thread>

#include "internal/verify/discharge/fixture_test_util.h"
#include "internal/verify/discharge/internal.h"

namespace tessivane::discharge {
namespace {

TEST(CheckWithPaths, GuardedValues) {
  Fn first = parseFn("function first(xs) { if (xs.length === 0) return 0; return xs[0]; }");
  EXPECT_EQ(first.withPaths("returns 0 when xs is empty", "first"),
            proven("guarded-value",
                   "under the stated condition the body can reach only 1 outcome of its 2 "
                   "outcomes, and every one of them returns 0 (guard: xs.length===0)"));
  EXPECT_EQ(first.withPaths("returns 1 when xs is empty", "first"),
            withheld("guarded-value",
                     "the body tests this condition and reaches 1 outcome under it, returning 0 "
                     "and never 1 (guard: xs.length===0)"));
  EXPECT_EQ(checkGuarded("first", "returns 1 when xs is empty", first.paths, first.facts).Decision,
            "refuted");
  EXPECT_EQ(first.withPaths("returns 0 for large inputs", "first"), Undecided());
  EXPECT_EQ(first.withPaths("returns 0 for an empty list", "first").Decision, "proven");
  EXPECT_EQ(first.withPaths("if xs is empty, returns 0", "first").Decision, "proven");
  // A partly read condition can prove but never refute.
  EXPECT_EQ(first.withPaths("if xs is empty and the cache is warm, returns 0", "first").Decision,
            "proven");
  EXPECT_EQ(first.withPaths("if xs is empty and the cache is warm, returns 1", "first"),
            Undecided());
}

TEST(CheckWithPaths, GuardedThrows) {
  Fn check = parseFn("function check(x) { if (x == null) throw new TypeError('x'); return x.v; }");
  const std::string detail =
      "under the stated condition the body can reach only 1 outcome of its 2 outcomes, and every "
      "one of them throws";
  EXPECT_EQ(check.withPaths("throws a TypeError when x is null", "check"),
            proven("guarded-throw", detail + " TypeError (guard: nullish(x))"));
  EXPECT_EQ(check.withPaths("throws a RangeError when x is null", "check"), Undecided());
  EXPECT_EQ(check.withPaths("throws an error when x is null", "check"),
            proven("guarded-throw", detail + " (guard: nullish(x))"));
  // A reachable throw makes a value claim undecided, and a reachable return a throw claim.
  EXPECT_EQ(check.withPaths("returns 1 when x is null", "check"), Undecided());
  EXPECT_EQ(check.withPaths("throws when x is not nullish", "check"), Undecided());

  Fn async =
      parseFn("async function check(x) { if (x == null) throw new TypeError('x'); return x.v; }");
  EXPECT_EQ(async.withPaths("throws a TypeError when x is null", "check").Detail,
            "under the stated condition the body can reach only 1 outcome of its 2 outcomes, and "
            "every one of them rejects with TypeError (guard: nullish(x))");
}

TEST(CheckWithPaths, GuardClauses) {
  // Two reachable sites: no guard clause.
  Fn two = parseFn("function f(x, y) { if (x) { if (y) return 1; return 1; } return 2; }");
  EXPECT_EQ(two.withPaths("returns 1 when x is true"),
            proven("guarded-value",
                   "under the stated condition the body can reach only 2 outcomes of its 3 "
                   "outcomes, and every one of them returns 1"));
  // One reachable site under an opaque condition: no guard clause either.
  Fn opaque = parseFn("function f(x) { if (x && ready()) return 1; return 2; }");
  EXPECT_EQ(opaque.withPaths("returns 2 when x is false").Detail,
            "under the stated condition the body can reach only 1 outcome of its 2 outcomes, and "
            "every one of them returns 2");
}

TEST(CheckWithPaths, UnconditionalAndStubAnswers) {
  Fn ok = parseFn("function f(x) { if (x) return 'ok'; return 'ok'; }");
  EXPECT_EQ(ok.withPaths("returns 'ok' when x is null"),
            proven("const-return", "the body returns 'ok' on every path"));
  // A stub refutation survives when the guarded check decides nothing.
  Fn stub = parseFn("function f(x) { return null; }");
  EXPECT_EQ(stub.withPaths("returns a non-null value"),
            withheld("const-return",
                     "the body returns null on every path \u2014 there is no path that produces a "
                     "value"));
}

}  // namespace
}  // namespace tessivane::discharge

namespace tessivane::discharge {
namespace {

// The checks share only read-only tables: many threads may ask at once.
TEST(CheckWithPaths, ManyThreadsAtOnce) {
  Fn first = parseFn("function first(xs) { if (xs.length === 0) return 0; return xs[0]; }");
  const ClaimResult want = first.withPaths("returns 0 when xs is empty", "first");
  ASSERT_EQ(want.Decision, "proven");
  std::vector<std::thread> threads;
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (!(first.withPaths("returns 0 when xs is empty", "first") == want)) ++mismatches;
        if (first.withPaths("returns a UUID", "first").Decision != "unknown") ++mismatches;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tessivane::discharge
