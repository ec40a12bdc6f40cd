// The claim decision: the order in which claim kinds are tried, the stub downgrade, and the
// checks that compare a claimed value with the constant every exit yields.
#include <array>

#include "internal/base/strings.h"
#include "internal/verify/discharge/internal.h"

namespace tessivane::discharge {

namespace {

const RE2& nonNullPattern() {
  static const RE2 re(
      R"((?i)^(?:a\s+|an\s+|the\s+)?(?:non-?null|not\s+null|never\s+null|non-?nullish|non-?undefined|not\s+undefined|never\s+undefined|not\s+be\s+null|defined)\b)");
  return re;
}
const RE2& nonEmptyPattern() {
  static const RE2 re(
      R"((?i)^(?:a\s+|an\s+|the\s+)?(?:non-?\s?empty|not\s+(?:be\s+)?(?:an?\s+|the\s+)?empty|never\s+(?:be\s+)?(?:an?\s+|the\s+)?empty)\b)");
  return re;
}
const RE2& fieldClaimPattern() {
  static const RE2 re(
      R"re((?i)^(?:the\s+)?(?:returned\s+object'?s?\s+|result'?s?\s+|output'?s?\s+)?[`'"]?([A-Za-z_$][\w$]*)[`'"]?\s+(?:is|equals)\s+(?:always\s+|exactly\s+|set\s+to\s+|the\s+literal\s+)+(.+)$)re");
  return re;
}

bool isStub(const Facts& f) {
  if (!f.Complete || !f.HasConstant || f.ReturnCount != 1 || f.ImplicitVoid) return false;
  const Value& k = f.Constant;
  return k.Nullish() || (k.Kind == "string" && k.Text.empty()) || k.Kind == "emptyArray" ||
         k.Kind == "emptyObject";
}

}  // namespace

bool claimTypeAllows(std::string_view v, std::string_view kind) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> typeWords = {
      {{"string", "string"},
       {"number", "number"},
       {"integer", "number"},
       {"boolean", "bool"},
       {"bool", "bool"}}};
  std::string lv = base::ToLower(v);
  for (const auto& [word, k] : typeWords)
    if (base::Contains(lv, word)) return kind == k;
  for (std::string_view word : {"array", "list", "object", "map", "set", "collection", "record"})
    if (base::Contains(lv, word)) return false;
  return true;
}

ClaimResult checkNonNullish(std::string_view v, const Facts& f) {
  bool nonNull = Matches(nonNullPattern(), v);
  bool nonEmpty = Matches(nonEmptyPattern(), v);
  if (!nonNull && !nonEmpty) return Undecided();
  if (f.HasConstant) {
    const Value& k = f.Constant;
    if (!k.Nullish()) {
      if (nonEmpty) {
        if (k.Empty())
          return answer("refuted", "const-return", constantSentence(f) + ", which is empty");
        if ((k.Kind == "bool" || k.Kind == "number" || k.Kind == "string") &&
            claimTypeAllows(v, k.Kind))
          return answer("proven", "const-return", constantSentence(f));
        return Undecided();
      }
      return answer("proven", "const-return",
                    constantSentence(f) + ", which is never null or undefined");
    }
    if (!f.Async)
      return answer("refuted", "const-return",
                    constantSentence(f) + " \u2014 there is no path that produces a value");
    return Undecided();
  }
  if (nonNull && f.AllNonNull)
    return answer("proven", "non-null-return",
                  "every one of the " + std::to_string(f.ReturnCount) +
                      " return expressions in the body is an object, array, template string or "
                      "literal \u2014 none can be null or undefined");
  return Undecided();
}

ClaimResult checkValue(std::string_view v, const Facts& f) {
  if (Matches(negationPattern(), v)) return Undecided();
  auto c = namedValue(v);
  if (!c || !f.HasConstant) return Undecided();
  const Value& k = f.Constant;
  if (k.Nullish() && c->Kind != "null" && c->Kind != "undefined" && c->Kind != "bool")
    return Undecided();
  if (pathcond::SameValue(*c, k)) return answer("proven", "const-return", constantSentence(f));
  if (c->Kind != k.Kind && !comparable(*c, k)) return Undecided();
  if (pathcond::DistinctValue(*c, k))
    return answer("refuted", "const-return",
                  constantSentence(f) + " \u2014 no path produces " + c->Display());
  return Undecided();
}

ClaimResult checkFieldClaim(std::string_view claim, const Facts& f) {
  if (!f.ObjectShape) return Undecided();
  Split sp = splitClaim(claim);
  if (!sp.ok) return Undecided();
  auto m = FindSubmatch(fieldClaimPattern(), sp.core);
  if (!m) return Undecided();
  std::string key((*m)[1]);
  std::string_view valueText = base::TrimSpace((*m)[2]);
  if (Matches(negationPattern(), valueText)) return Undecided();
  const retshape::Field* field = nullptr;
  for (const auto& fl : f.ObjectShape->Fields)
    if (fl.Key == key) {
      field = &fl;
      break;
    }
  if (field == nullptr || !field->HasConst) return Undecided();
  auto c = namedValue(valueText);
  if (!c) return Undecided();
  const Value& fv = field->Const;
  if (pathcond::SameValue(*c, fv))
    return answer(
        "proven", "object-field-const",
        "the single object literal this function returns sets " + key + ": " + fv.Display());
  if (c->Kind != fv.Kind && !comparable(*c, fv)) return Undecided();
  if (pathcond::DistinctValue(*c, fv))
    return answer("refuted", "object-field-const",
                  "the single object literal this function returns sets " + key + ": " +
                      fv.Display() + ", not " + c->Display());
  return Undecided();
}

ClaimResult decide(std::string_view fnName, std::string_view claim, const Facts& f) {
  if (!f.Complete) return Undecided();
  std::string_view c = base::TrimSpace(claim);
  if (c.empty() || (f.Async && Matches(promisePattern(), c))) return Undecided();
  using WholeCheck = ClaimResult (*)(std::string_view, const Facts&);
  for (WholeCheck check : {checkFieldClaim, checkEffect, checkImmutability, checkDoesNotThrow}) {
    ClaimResult r = check(c, f);
    if (r.Decision != "unknown") return r;
  }
  Split sp = splitClaim(c);
  if (!sp.ok) return Undecided();
  auto v = stripReturnSubject(fnName, sp.core);
  if (!v) return Undecided();
  for (WholeCheck check :
       {checkNonNullish, checkValue, checkType, checkNumericBound, checkFormatShape,
        checkReturnsParam, checkReturnsLengthOf, checkReturnsIndexOf, checkReturnsBinaryExpr,
        checkReturnsMethodCall, checkReturnsPromiseWrapper, checkEffect}) {
    ClaimResult r = check(*v, f);
    if (r.Decision == "unknown") continue;
    if (sp.conditional && r.Decision == "refuted") return Undecided();
    return r;
  }
  return Undecided();
}

ClaimResult Check(std::string_view fnName, std::string_view claim, const Facts& f) {
  ClaimResult r = decide(fnName, claim, f);
  if (r.Decision == "refuted" && isStub(f)) {
    r.Decision = "unknown";
    r.Withheld = "refuted";
  }
  return r;
}

}  // namespace tessivane::discharge
