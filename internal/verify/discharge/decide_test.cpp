#include "internal/verify/discharge/fixture_test_util.h"
#include "internal/verify/discharge/internal.h"

namespace tessivane::discharge {
namespace {

TEST(ClaimResults, SharedPieces) {
  EXPECT_EQ(Undecided(), (ClaimResult{"unknown", "", "", ""}));
  retshape::Facts f;
  f.Async = true;
  f.Constant = {"string", "ok"};
  EXPECT_EQ(constantSentence(f), "the body resolves to 'ok' on every path");
  for (std::string_view w : {"a promise", "Promise", "thenable", "an awaitable", "deferred"})
    EXPECT_TRUE(Matches(promisePattern(), w)) << w;
  EXPECT_FALSE(Matches(promisePattern(), "promised"));
  EXPECT_TRUE(comparable({"null", "null"}, {"number", "1"}));
  EXPECT_FALSE(comparable({"null", "null"}, {"undefined", "undefined"}));
  EXPECT_FALSE(comparable({"string", "1"}, {"number", "1"}));
}

TEST(Check, ConstantValues) {
  Fn ok = parseFn("function f(x) { if (x) return 'ok'; return 'ok'; }");
  EXPECT_EQ(ok.check("returns 'ok'"),
            proven("const-return", "the body returns 'ok' on every path"));
  EXPECT_EQ(ok.check("returns 'done'"),
            refuted("const-return",
                    "the body returns 'ok' on every path \u2014 no path produces 'done'"));
  EXPECT_EQ(ok.check("returns 'no'"), Undecided());
  EXPECT_EQ(ok.check("returns not 5"), Undecided());
  EXPECT_EQ(ok.check("f always returns 'ok'."),
            proven("const-return", "the body returns 'ok' on every path"));
  EXPECT_EQ(ok.check("   "), Undecided());

  Fn async = parseFn("async function f(x) { if (x) return 'ok'; return 'ok'; }");
  EXPECT_EQ(async.check("returns 'ok'").Detail, "the body resolves to 'ok' on every path");
  EXPECT_EQ(async.check("returns a promise of 'ok'"), Undecided());

  Fn nul = parseFn("function f(x) { if (x) return null; return null; }");
  EXPECT_EQ(nul.check("returns 5"), Undecided());
  EXPECT_EQ(nul.check("returns false").Decision, "refuted");
  EXPECT_EQ(
      nul.check("returns a non-null value"),
      refuted("const-return",
              "the body returns null on every path \u2014 there is no path that produces a value"));
  Fn undef = parseFn("function f(x) { if (x) return; return undefined; }");
  EXPECT_EQ(undef.check("returns null"), Undecided());
  Fn five = parseFn("function f(x) { if (x) return 5; return 5; }");
  EXPECT_EQ(five.check("returns null").Decision, "refuted");
  Fn two = parseFn("function f(x) { if (x) return 2; return 2; }");
  EXPECT_EQ(two.check("returns 1 when x is null"), Undecided());

  Fn incomplete = parseFn("function* f() { return 1; }");
  EXPECT_EQ(incomplete.check("returns 1"), Undecided());
}

TEST(Check, NonNullAndNonEmpty) {
  Fn arr = parseFn("function f(x) { if (x) return []; return []; }");
  EXPECT_EQ(arr.check("returns a non-null value"),
            proven("const-return",
                   "the body returns [] on every path, which is never null or undefined"));
  EXPECT_EQ(arr.check("returns a non-empty list"),
            refuted("const-return", "the body returns [] on every path, which is empty"));
  Fn abc = parseFn("function f(x) { if (x) return 'abc'; return 'abc'; }");
  EXPECT_EQ(abc.check("returns a non-empty string"),
            proven("const-return", "the body returns 'abc' on every path"));
  EXPECT_EQ(abc.check("returns a non-empty list"), Undecided());
  Fn shapes =
      parseFn("function f(x, y) { if (x) return { a: 1 }; if (y) return [x]; return `${x}`; }");
  EXPECT_EQ(shapes.check("returns a non-null value"),
            proven("non-null-return",
                   "every one of the 3 return expressions in the body is an object, array, "
                   "template string or literal \u2014 none can be null or undefined"));
}

TEST(Check, StubDowngrade) {
  Fn stub = parseFn("function f(x) { return null; }");
  EXPECT_EQ(stub.check("returns a non-null value"),
            withheld("const-return",
                     "the body returns null on every path \u2014 there is no path that produces a "
                     "value"));
  const std::pair<std::string, std::string> stubs[] = {{"return '';", "returns 'x'"},
                                                       {"return [];", "returns a non-empty list"},
                                                       {"return {};", "returns an array"},
                                                       {"return undefined;", "returns false"}};
  for (const auto& [body, claim] : stubs) {
    Fn s = parseFn("function f(x) { " + body + " }");
    ClaimResult r = s.check(claim);
    EXPECT_EQ(r.Decision, "unknown") << body;
    EXPECT_EQ(r.Withheld, "refuted") << body;
    EXPECT_FALSE(r.Detail.empty()) << body;
  }
  // Two returns are no stub.
  Fn two = parseFn("function f(x) { if (x) return null; return null; }");
  EXPECT_EQ(two.check("returns false").Decision, "refuted");
}

TEST(Check, FieldClaims) {
  Fn obj = parseFn("function f(x) { return { status: 'ok', n: 1 }; }");
  EXPECT_EQ(
      obj.check("the result's status is always 'done'"),
      refuted("object-field-const",
              "the single object literal this function returns sets status: 'ok', not 'done'"));
  EXPECT_EQ(obj.check("status is exactly 'ok'"),
            proven("object-field-const",
                   "the single object literal this function returns sets status: 'ok'"));
  EXPECT_EQ(obj.check("status is 'done'"), Undecided());
  EXPECT_EQ(obj.check("status is always not 'ok'"), Undecided());
  EXPECT_EQ(
      obj.check("the returned object's n equals the literal 1"),
      proven("object-field-const", "the single object literal this function returns sets n: 1"));
}

TEST(Check, TypeWords) {
  EXPECT_TRUE(claimTypeAllows("a non-empty string", "string"));
  EXPECT_FALSE(claimTypeAllows("a non-empty number", "string"));
  EXPECT_TRUE(claimTypeAllows("an integer", "number"));
  EXPECT_FALSE(claimTypeAllows("a non-empty list", "string"));
  EXPECT_TRUE(claimTypeAllows("a value", "bool"));
}

}  // namespace
}  // namespace tessivane::discharge
