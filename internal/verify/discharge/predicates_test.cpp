#include "internal/verify/discharge/fixture_test_util.h"
#include "internal/verify/discharge/internal.h"

namespace tessivane::discharge {
namespace {

Fn constant(const std::string& text) {
  return parseFn("function f(x) { if (x) return '" + text + "'; return '" + text + "'; }");
}

TEST(Predicates, Formats) {
  const std::string hex64(64, 'a');
  EXPECT_EQ(constant(hex64).check("returns a SHA-256 hash"),
            proven("format-shape", "the body returns \"" + hex64 + "\" \u2014 matches the format"));
  EXPECT_EQ(constant(std::string(63, 'a')).check("returns a SHA-256 hash"),
            refuted("format-shape", "the body returns \"" + std::string(63, 'a') +
                                        "\" \u2014 63 chars, but the format requires exactly 64"));
  EXPECT_EQ(constant("0x" + std::string(62, 'a')).check("returns a SHA-256 hash").Detail,
            "the body returns \"0x" + std::string(62, 'a') +
                "\" \u2014 has a 0x prefix the format does not allow");
  EXPECT_EQ(constant(std::string(32, 'a') + std::string(32, 'A')).check("returns a SHA-256 hash"),
            Undecided());
  EXPECT_EQ(constant(std::string(40, 'f')).check("returns a sha1 hash").Decision, "proven");
  EXPECT_EQ(constant(std::string(64, 'f')).check("returns a sha1 hash").Decision, "refuted");
  EXPECT_EQ(parseFn("function f() { return ''; }").check("returns a hex string").Decision,
            "proven");
  EXPECT_EQ(constant("abc").check("returns a hex string"), Undecided());
  EXPECT_EQ(constant("0xab").check("returns a hex string").Decision, "refuted");
  EXPECT_EQ(constant("zz").check("returns a hex string").Detail,
            "the body returns \"zz\" \u2014 contains non-hex characters");

  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
  EXPECT_EQ(constant(uuid).check("returns a UUID"),
            proven("format-shape",
                   "the body returns \"" + uuid + "\" \u2014 matches the 8-4-4-4-12 UUID layout"));
  EXPECT_EQ(constant("123E4567-e89b-12d3-a456-426614174000").check("returns a UUID"), Undecided());
  EXPECT_EQ(constant("123e4567").check("returns a UUID").Detail,
            "the body returns \"123e4567\" \u2014 not the 8-4-4-4-12 UUID layout");
  EXPECT_EQ(constant(uuid).check("returns in the format of a UUID").Decision, "proven");

  EXPECT_EQ(constant("2024-01-31").check("returns an ISO 8601 date").Decision, "proven");
  EXPECT_EQ(constant("2024-01-31T10:00:00Z").check("returns an ISO 8601 date").Detail,
            "the body returns \"2024-01-31T10:00:00Z\" \u2014 matches ISO 8601 / RFC 3339 "
            "(extended form)");
  EXPECT_EQ(constant("2024/01/31").check("returns an ISO 8601 date").Detail,
            "the body returns \"2024/01/31\" \u2014 not the ISO 8601 extended format");
  // %q escapes quotes and control characters.
  EXPECT_EQ(constant("a\\\"b").check("returns a UUID").Detail,
            "the body returns \"a\\\\\\\"b\" \u2014 not the 8-4-4-4-12 UUID layout");
}

TEST(Predicates, Types) {
  Fn five = parseFn("function f() { return 5; }");
  EXPECT_EQ(five.check("returns a string"),
            refuted("type-predicate",
                    "the body returns 5 on every path \u2014 no path produces a string"));
  EXPECT_EQ(parseFn("function f() { return true; }").check("returns a boolean"),
            proven("type-predicate", "the body returns true on every path"));
  EXPECT_EQ(parseFn("function f(a) { return { a }; }").check("returns an object"),
            proven("type-predicate",
                   "the body returns ? on every path \u2014 the body returns a single object "
                   "literal that has no spread, computed or duplicate keys"));
  EXPECT_EQ(parseFn("function f() { return []; }").check("returns an object").Detail,
            "the body returns [] on every path \u2014 no path produces an object");
  EXPECT_EQ(parseFn("function f() { return []; }").check("returns an array").Decision, "proven");
  EXPECT_EQ(five.check("returns an array").Decision, "refuted");
  EXPECT_EQ(parseFn("function f(x) { return x; }").check("returns a string"), Undecided());
}

TEST(Predicates, Bounds) {
  Fn ten = parseFn("function f() { return 10; }");
  EXPECT_EQ(ten.check("returns a value >= 10"),
            proven("numeric-bound", "the body returns 10 on every path \u2014 within the bound"));
  EXPECT_EQ(ten.check("returns a value > 10"),
            refuted("numeric-bound", "the body returns 10 on every path \u2014 outside the bound"));
  Fn zero = parseFn("function f() { return 0; }");
  EXPECT_EQ(zero.check("returns a positive number").Decision, "refuted");
  EXPECT_EQ(zero.check("returns a non-negative number").Decision, "proven");
  EXPECT_EQ(parseFn("function f() { return -2; }").check("returns a negative number").Decision,
            "proven");
  EXPECT_EQ(parseFn("function f() { return -2; }").check("returns a non-positive number").Decision,
            "proven");
  EXPECT_EQ(parseFn("function f() { return 1; }").check("returns a non-positive number").Decision,
            "refuted");
  EXPECT_EQ(ten.check("returns a value between 1 and 10"), Undecided());
  EXPECT_EQ(parseFn("function f() { return 0x10; }").check("returns a value >= 1"), Undecided());
}

TEST(Predicates, Immutability) {
  Fn writes = parseFn("function f(items, n) { items = []; return n; }");
  EXPECT_EQ(writes.check("the function does not modify items"),
            refuted("immutability",
                    "the body assigned to parameter \"items\" (saw it in the write set)"));
  EXPECT_EQ(writes.check("does not modify n"),
            proven("immutability", "the body never assigned to parameter \"n\""));
  EXPECT_EQ(writes.check("must not mutate the input parameters").Decision, "refuted");
  Fn clean = parseFn("function f(a, b) { return a + b; }");
  EXPECT_EQ(clean.check("must not mutate the input parameters"),
            proven("immutability", "the body assigned to none of its parameters"));
  EXPECT_EQ(clean.check("does not modify the input"), Undecided());
  // Changes the write set does not show leave the claim to the model.
  for (std::string body : {"xs.n++;", "xs.n--;", "delete xs.k;", "xs.push(1);", "xs.a.b = 1;",
                           "sortInPlace(xs);", "const ys = xs; ys.pop();"}) {
    Fn f = parseFn("function f(xs) { " + body + " return 1; }");
    EXPECT_EQ(f.check("does not modify xs"), Undecided()) << body;
    EXPECT_EQ(f.check("does not mutate the input parameters"), Undecided()) << body;
  }
}

TEST(Predicates, Effects) {
  Fn pure = parseFn("function f(a) { let t = a; t = t + 1; return t; }");
  EXPECT_EQ(pure.check("the function is pure"),
            proven("effect-predicate",
                   "the body was scanned for calls, awaits, member writes and global / nonlocal "
                   "statements and none were found"));
  EXPECT_EQ(pure.check("has side effects").Decision, "refuted");
  Fn io = parseFn("function f(a) { return g(a); }");
  EXPECT_EQ(
      io.check("the function is pure"),
      refuted("effect-predicate", "the body was classified io by a call / await / global walker"));
  Fn writes = parseFn("function f(a) { a.x = 1; }");
  EXPECT_EQ(writes.check("has side effects"),
            proven("effect-predicate",
                   "the body assigns to a parameter or member, which mutates state the caller can "
                   "observe"));
  // Member increments and deletions and writes to outer names are not in the effect class.
  for (std::string body : {"a.n++;", "delete a.k;", "counter = 1;", "counter += 1;", "total++;"}) {
    Fn f = parseFn("function f(a) { " + body + " }");
    EXPECT_EQ(f.check("is pure"), Undecided()) << body;
    EXPECT_EQ(f.check("has side effects"), Undecided()) << body;
  }
}

TEST(Predicates, DoesNotThrow) {
  Fn throws = parseFn("function f(a) { if (a) throw 1; return 2; }");
  EXPECT_EQ(throws.check("the function does not throw"),
            refuted("does-not-throw",
                    "the body contains a throw or raise site, so the claim that the function does "
                    "not throw is contradicted by source"));
  Fn quiet = parseFn("function f(a) { return a + 1; }");
  EXPECT_EQ(
      quiet.check("does not throw"),
      proven(
          "does-not-throw",
          "the body contains no throw, raise, or panic site \u2014 the function does not throw"));
  EXPECT_EQ(quiet.check("it does not throw"), Undecided());
  EXPECT_EQ(quiet.check("it does not throw errors").Decision, "proven");
  EXPECT_EQ(parseFn("async function f(a) { return a; }").check("does not throw"), Undecided());
  // A callee can throw.
  EXPECT_EQ(parseFn("function f(a) { return g(a); }").check("does not throw"), Undecided());
  EXPECT_EQ(parseFn("function f(a) { return new Date(a); }").check("does not throw"), Undecided());
}

}  // namespace
}  // namespace tessivane::discharge
