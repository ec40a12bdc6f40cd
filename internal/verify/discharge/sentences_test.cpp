#include <gtest/gtest.h>

#include "internal/verify/discharge/internal.h"

namespace tessivane::discharge {
namespace {

TEST(Sentences, SplitClaim) {
  struct Case {
    std::string claim, core, cond;
    bool conditional, strong, ok;
  };
  const Case cases[] = {
      {"if x is null, returns 0", "returns 0", "x is null", true, true, true},
      {"if x is null returns 0", "", "", false, false, false},
      {"returns 0 when xs is empty.", "returns 0", "xs is empty", true, true, true},
      {"returns 0 for an empty list", "returns 0", "an empty list", true, true, true},
      {"returns 0 for large inputs", "returns 0", "large inputs", true, false, true},
      {"for an empty list, returns 0", "returns 0", "an empty list", true, true, true},
      {"after login, returns 0", "returns 0", "login", true, false, true},
      {"if x is set, returns 0 when y is null", "returns 0", "x is set", true, false, true},
      {"returns true only when x is set", "", "", false, false, false},
      {"returns x iff y", "", "", false, false, false},
      {"returns 1 when x and 2 when y", "", "", false, false, false},
      {"returns a value between 1 and 10", "", "", false, false, false},
      {"returns true when x is null or undefined", "returns true", "x is null or undefined", true,
       true, true},
      {"returns xs[0]", "returns xs[0]", "", false, false, true},
      {"returns \"ok\"", "", "", false, false, false},
      {"returns 'ok'", "returns 'ok'", "", false, false, true},
      {"returns items[0]", "", "", false, false, false},
      {"returns the first element of xs", "", "", false, false, false},
      {"(a, b) are returned", "", "", false, false, false},
      {"returns 0 (zero)", "returns 0", "", false, false, true},
      {"returns a list or null", "", "", false, false, false},
      {"returns null or undefined", "returns null or undefined", "", false, false, true},
      {"the return type matches", "", "", false, false, false},
  };
  for (const Case& c : cases) {
    Split s = splitClaim(c.claim);
    EXPECT_EQ(s.ok, c.ok) << c.claim;
    EXPECT_EQ(s.core, c.core) << c.claim;
    EXPECT_EQ(s.cond, c.cond) << c.claim;
    EXPECT_EQ(s.conditional, c.conditional) << c.claim;
    EXPECT_EQ(s.strong, c.strong) << c.claim;
  }
  EXPECT_TRUE(isBracketLiteral("returns []"));
  EXPECT_TRUE(isBracketLiteral("returns f (x)"));
  EXPECT_FALSE(isBracketLiteral("(a, b) are returned"));
  EXPECT_FALSE(isBracketLiteral("returns , [x]"));
  EXPECT_TRUE(hasSecondBranch("returns 1 when x and 2 otherwise"));
  EXPECT_FALSE(hasSecondBranch("returns 1 when x, 2 otherwise"));
  EXPECT_FALSE(hasSecondBranch("returns true when x is null or undefined"));
}

TEST(Sentences, ReturnSubject) {
  struct Case {
    std::string core;
    std::optional<std::string> phrase;
  };
  const Case cases[] = {
      {"getUser returns null", "null"},
      {"GETUSER returns null", "null"},
      {"returns null", "null"},
      {"never returns null", std::nullopt},
      {"the function always returns the empty string", "empty string"},
      {"the return value is always exactly 5", "5"},
      {"returns", std::nullopt},
      {"it returns must be 3", "3"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripReturnSubject("getUser", c.core), c.phrase) << c.core;
  // Full case folding: the sharp s folds to "ss".
  EXPECT_EQ(stripReturnSubject("gro\u00df", "GROSS returns 1"), "1");
}

TEST(Sentences, NamedValues) {
  struct Case {
    std::string phrase;
    std::optional<Value> want;
  };
  const Case cases[] = {
      {"The literal 'Ok'", Value{"string", "Ok"}},
      {"1e3", Value{"number", "1e3"}},
      {"NaN", Value{"number", "nan"}},
      {"-Infinity", Value{"number", "-infinity"}},
      {"no return value", Value{"undefined", "undefined"}},
      {"empty str", Value{"string", ""}},
      {"an empty list", Value{"emptyArray", "[]"}},
      {"the empty string.", Value{"string", ""}},
      {"`Tick`", Value{"string", "Tick"}},
      {"\"\"", Value{"string", ""}},
      {"a constant 42", Value{"number", "42"}},
      {"string 'x'", Value{"string", "x"}},
      {"42 apples", std::nullopt},
      {"'half", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(namedValue(c.phrase), c.want) << c.phrase;
  EXPECT_EQ(literalValue("[]"), std::nullopt);
  EXPECT_EQ(literalValue("an empty object"), std::nullopt);
  EXPECT_EQ(literalValue("null"), (Value{"null", "null"}));
}

pathcond::Map vocabulary(std::vector<std::string> params, std::vector<std::string> observed) {
  pathcond::Map m;
  m.Complete = true;
  m.Params = params;
  for (const auto& p : params) m.Bindable[p] = true;
  m.Bindable["this"] = true;
  for (const auto& o : observed) m.Observed[o] = true;
  return m;
}

TEST(Sentences, Conditions) {
  struct Case {
    std::string condition;
    std::string cond;  // String of the conjunction; empty when not ok
    bool exact = true;
  };
  pathcond::Map m = vocabulary({"xs", "opts", "name", "x", "n"}, {"xs.length", "opts.force"});
  const Case cases[] = {
      {"xs is empty", "xs.length===0"},
      {"the list is empty", "xs.length===0"},
      {"opts.force is true", "truthy(opts.force)"},
      {"force is true", "truthy(opts.force)"},
      {"opts.force is true and name is not null", "!name===null & truthy(opts.force)"},
      {"x is null or undefined", "nullish(x)"},
      {"x is not nullish", "!nullish(x)"},
      {"X is missing", "nullish(x)"},
      {"x is not equal to 5", "!x===5"},
      {"x is 'on'", "x==='on'"},
      {"x is an empty object", ""},
      {"x is []", ""},
      {"n is empty", ""},
      {"x is null and y is set and n is 1", "n===1 & nullish(x)", false},
      {"x is null and n is 1 and x is true and n is 2", ""},
      {"a b c d e f g h i j k l m", ""},
      {"x is null or y is null", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    ParsedCond pc = parseCondition(c.condition, m);
    EXPECT_EQ(pc.ok, !c.cond.empty()) << c.condition;
    if (pc.ok) {
      EXPECT_EQ(pc.cond.String(), c.cond) << c.condition;
      EXPECT_EQ(pc.exact, c.exact) << c.condition;
    }
  }
  // Two parameters whose length is read: "the list" names neither.
  pathcond::Map two = vocabulary({"a", "b"}, {"a.length", "b.length"});
  EXPECT_FALSE(parseCondition("the list is empty", two).ok);
  EXPECT_TRUE(parseCondition("a is empty", two).ok);
  // A member the body does not read cannot be bound.
  EXPECT_FALSE(bindTerm("opts.quiet", m).has_value());
  pathcond::Map shadowed = vocabulary({"x"}, {});
  shadowed.Bindable["x"] = false;
  EXPECT_FALSE(bindTerm("x", shadowed).has_value());
}

}  // namespace
}  // namespace tessivane::discharge
