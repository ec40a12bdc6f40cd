// Package-private parts of claim discharge: the compiled patterns, the sentence reader and the
// individual checks.
#pragma once

#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/verify/discharge/discharge.h"

namespace tessivane::discharge {

using retshape::Facts;
using retshape::Value;

// --- regular expressions -------------------------------------------------------------------

// Submatches of the first match of `re` in `text` (index 0 is the whole match); empty optional
// when there is none. A group that did not take part is a null view (data() == nullptr).
std::optional<std::vector<std::string_view>> FindSubmatch(const RE2& re, std::string_view text);
bool Matches(const RE2& re, std::string_view text);
// `text` without the match of an anchored pattern at its start (unchanged when none).
std::string_view CutLeading(const RE2& re, std::string_view text);

// --- shared texts and values (claim results) ---------------------------------------------

std::string constantSentence(const Facts& f);
const RE2& promisePattern();
bool comparable(const Value& a, const Value& b);
ClaimResult answer(std::string decision, std::string evidence, std::string detail);
// Drops one trailing "." and trims again.
std::string_view dropPeriod(std::string_view s);

// --- claim sentences and conditions --------------------------------------------------------

struct Split {
  std::string core, cond;
  bool conditional = false, strong = false, ok = false;
};
Split splitClaim(std::string_view claim);
bool hasSecondBranch(std::string_view lowered);
bool isBracketLiteral(std::string_view core);
std::optional<std::string> stripReturnSubject(std::string_view fnName, std::string_view core);
std::optional<Value> namedValue(std::string_view phrase);
std::optional<Value> literalValue(std::string_view phrase);
const RE2& negationPattern();

struct ParsedCond {
  pathcond::Cond cond;
  bool exact = false, ok = false;
};
ParsedCond parseCondition(std::string_view condition, const pathcond::Map& m);
bool conditionIsAtomic(std::string_view condition);
std::optional<pathcond::Term> bindTerm(std::string_view phrase, const pathcond::Map& m);
bool isEmptinessPhrase(std::string_view text);
bool emptinessConnectiveIsStrong(std::string_view connective, std::string_view text);

// --- checks --------------------------------------------------------------------------------

ClaimResult decide(std::string_view fnName, std::string_view claim, const Facts& f);
ClaimResult checkNonNullish(std::string_view v, const Facts& f);
ClaimResult checkValue(std::string_view v, const Facts& f);
ClaimResult checkFieldClaim(std::string_view claim, const Facts& f);
bool claimTypeAllows(std::string_view v, std::string_view kind);

ClaimResult checkFormatShape(std::string_view v, const Facts& f);
ClaimResult checkType(std::string_view v, const Facts& f);
ClaimResult checkNumericBound(std::string_view v, const Facts& f);
ClaimResult checkImmutability(std::string_view claim, const Facts& f);
ClaimResult checkEffect(std::string_view t, const Facts& f);
ClaimResult checkDoesNotThrow(std::string_view claim, const Facts& f);

ClaimResult checkReturnsParam(std::string_view v, const Facts& f);
ClaimResult checkReturnsLengthOf(std::string_view v, const Facts& f);
ClaimResult checkReturnsIndexOf(std::string_view v, const Facts& f);
ClaimResult checkReturnsBinaryExpr(std::string_view v, const Facts& f);
ClaimResult checkReturnsMethodCall(std::string_view v, const Facts& f);
ClaimResult checkReturnsPromiseWrapper(std::string_view v, const Facts& f);

ClaimResult checkGuarded(std::string_view fnName, std::string_view claim,
                         const pathcond::Map& paths, const Facts& f);

}  // namespace tessivane::discharge
