#include "internal/verify/discharge/fixture_test_util.h"
#include "internal/verify/discharge/internal.h"

namespace tessivane::discharge {
namespace {

struct Case {
  std::string claim;
  std::string detail;  // empty: undecided
};

void expectClaims(const Fn& fn, const std::string& evidence, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    ClaimResult r = fn.check(c.claim);
    if (c.detail.empty()) {
      EXPECT_EQ(r, Undecided()) << c.claim;
    } else {
      EXPECT_EQ(r, proven(evidence, c.detail)) << c.claim;
    }
  }
}

TEST(SingleReturn, Param) {
  const std::string d =
      "the body's every return hands back the parameter x \u2014 the function returns its argument";
  expectClaims(parseFn("function f(x, c) { if (c) return x; return (x); }"), "returns-param",
               {{"returns x unchanged", d},
                {"returns x", d},
                {"returns its argument", d},
                {"returns its first parameter", d},
                {"returns y", ""}});
}

TEST(SingleReturn, Length) {
  const std::string d =
      "the body's every return hands back the length of parameter xs \u2014 the function returns "
      "its length";
  expectClaims(parseFn("function f(xs) { return xs.length; }"), "returns-length-of",
               {{"returns the length of xs", d},
                {"returns its length", d},
                {"returns the length of the list", ""},
                {"returns the list's length", d},
                {"returns xs's size", d}});
}

TEST(SingleReturn, Index) {
  const std::string d =
      "the body's every return hands back xs[0] \u2014 the function returns the indexed element";
  expectClaims(parseFn("function f(xs) { return xs[0]; }"), "returns-index-of",
               {{"returns xs[0]", d},
                {"returns the first value of xs", d},
                {"returns the head", d},
                {"returns xs[1]", ""},
                {"returns the last value", ""}});
  expectClaims(parseFn("function f(xs) { return xs[1]; }"), "returns-index-of",
               {{"returns the 1st value of xs",
                 "the body's every return hands back xs[1] \u2014 the function returns the indexed "
                 "element"}});
}

TEST(SingleReturn, BinaryExpressions) {
  const std::string d =
      "the body's every return hands back a + b \u2014 the function returns the computed "
      "arithmetic value";
  expectClaims(parseFn("function f(a, b) { return a + b; }"), "returns-binary-expr",
               {{"returns a + b", d},
                {"returns a+b", d},
                {"returns a plus b", d},
                {"returns b + a", ""},
                {"returns the sum of a and b", ""}});
}

TEST(SingleReturn, MethodCalls) {
  const std::string d =
      "the body's every return hands back s.trim() \u2014 the function returns the method call's "
      "result";
  Fn trim = parseFn("function f(s) { return s.trim(); }");
  expectClaims(trim, "returns-method-on-param",
               {{"returns s.trim()", d},
                {"returns s.trim", d},
                {"returns the trimmed string", d},
                {"returns s with whitespace trimmed", ""},
                {"returns t.trim()", ""}});
  expectClaims(parseFn("function f(xs) { return xs.join(); }"), "returns-method-on-param",
               {{"returns the joined list", ""}});
  expectClaims(parseFn("function f(s) { return s.padStart(2, '0'); }"), "returns-method-on-param",
               {{"returns s.padStart(2, '0')",
                 "the body's every return hands back s.padStart(2, '0') \u2014 the function "
                 "returns the method call's result"},
                {"returns s.padStart(3, '0')", ""}});
}

TEST(SingleReturn, PromiseWrappers) {
  const std::string d =
      "the body's every return is a promise-resolution wrapper around x \u2014 the function "
      "returns that value asynchronously";
  expectClaims(parseFn("function f(x) { return Promise.resolve(x); }"), "returns-promise-wrapper",
               {{"returns Promise.resolve(x)", d},
                {"returns x", d},
                {"returns a promise of x", d},
                {"returns x wrapped in a promise", d},
                {"returns Promise.resolve(y)", ""}});
}

TEST(SingleReturn, NeedsCompleteFactsThatReturn) {
  Fn gen = parseFn("function* f(x) { return x; }");
  EXPECT_EQ(gen.check("returns x"), Undecided());
  retshape::Facts f = parseFn("function f(x) { return x; }").facts;
  f.NeverReturns = true;
  EXPECT_EQ(Check("f", "returns x", f), Undecided());
}

}  // namespace
}  // namespace tessivane::discharge
