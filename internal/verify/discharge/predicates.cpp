// Format, type, bound, immutability, effect and does-not-throw claims.
#include <cctype>

#include "internal/base/strings.h"
#include "internal/verify/discharge/internal.h"

namespace tessivane::discharge {

namespace {

#define SUBJECT_WORD                                                                              \
  "(?:this|that|the|it|fn|func|helper|method|function|getter|setter|callback|handler|middleware|" \
  "reducer|wrapper|util|utility|implementation|routine)"
#define SUBJECT_WORDS "(?:" SUBJECT_WORD "(?:\\s+" SUBJECT_WORD ")*)"
#define QUANTITY_LEAD "(?:(?:a|an|the)\\s+)?(?:value\\s+|number\\s+|integer\\s+)?"
#define FORMAT_ARTICLE "(?i)^(?:\\s*|\\s*(?:the|a|an)\\s+)?"
#define NEGATION_LEAD                                                                       \
  "(?:(?:does\\s+not\\s+|must\\s+not\\s+|should\\s+not\\s+|will\\s+not\\s+|can\\s+not\\s+|" \
  "cannot\\s+|can\\'t\\s+|never\\s+|no\\s+))?"
#define SIDE_EFFECTS "(?:side[-\\s]?effects?|i[/\\s]?o)"

struct Patterns {
  RE2 uuidFormat{FORMAT_ARTICLE "uuid\\b"};
  RE2 sha256Format{FORMAT_ARTICLE "sha[\\s-]*256(?:[\\s-]*hash)?\\b"};
  RE2 sha1Format{FORMAT_ARTICLE "sha[\\s-]*1(?:[\\s-]*hash)?\\b"};
  RE2 isoFormat{FORMAT_ARTICLE
                "(?:iso[\\s-]*8601|rfc[\\s-]*3339|iso[\\s-]*date(?:[\\s-]*time)?)\\b"};
  RE2 hexFormat{FORMAT_ARTICLE "hex(?:adecimal)?[\\s-]*(?:string|value|hash)?\\b"};
  // Leading format words, repeated. Written with "\s+" and "*" where the loop's first
  // alternative is "\s*" under "+": the same language, and the RE2 library otherwise ends the
  // loop at that alternative's empty match instead of going on to the words behind it.
  RE2 formatLead{
      "(?i)^(?:\\s+|\\s*(?:the|a|an)\\s+|\\s*(?:in|of|with|using|matching|formatted\\s+(?:as|in))"
      "\\s+|\\s*(?:the\\s+)?(?:format|form|value|spelling)\\s+(?:is|of)\\s+)*\\s*"};
  RE2 uuidLayout{"(?i)^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"};
  RE2 isoLayout{
      "(?i)^\\d{4}-\\d{2}-\\d{2}(?:[Tt ]\\d{2}:\\d{2}:\\d{2}(?:\\.\\d+)?(?:[Zz]|[+\\-]\\d{2}:?"
      "\\d{2})?)?$"};

  RE2 kindLead{"(?i)^(?:a\\s+|the\\s+|value\\s+is\\s+(?:a|an)\\s+|value\\s+is\\s+the\\s+)?(.*)$"};
  RE2 stringKind{"(?i)^(?:a\\s+|the\\s+|an?\\s+non-?null\\s+|a\\s+non-?empty\\s+)?string\\b"};
  RE2 numberKind{
      "(?i)^(?:a\\s+|the\\s+|an?\\s+non-?null\\s+)?(?:number|integer|int|float|double)\\b"};
  RE2 boolKind{"(?i)^(?:a\\s+|the\\s+|an?\\s+)?(?:boolean|bool)\\b"};
  RE2 arrayKind{"(?i)^(?:a\\s+|the\\s+|an?\\s+(?:non-?empty\\s+)?)?(?:array|list|sequence)\\b"};
  RE2 objectKind{
      "(?i)^(?:a\\s+|the\\s+|an?\\s+(?:non-?empty\\s+)?)?(?:object|record|map|dict|hash|dictation|"
      "dict)\\b"};

  RE2 boundCompare{"(?i)^" QUANTITY_LEAD "(>=|<=|>|<)\\s*(-?\\d+(?:\\.\\d+)?)\\b"};
  RE2 nonNegative{"(?i)^" QUANTITY_LEAD "non[-\\s]?negative\\b"};
  RE2 positive{"(?i)^" QUANTITY_LEAD "positive\\b"};
  RE2 negative{"(?i)^" QUANTITY_LEAD "negative\\b"};
  RE2 nonPositive{"(?i)^" QUANTITY_LEAD "non[-\\s]?positive\\b"};

  RE2 immutSubject{"(?i)^(?:" SUBJECT_WORDS ")\\s+"};
  RE2 immutParam{
      "(?i)^" NEGATION_LEAD
      "(?:modify|mutate|alter|change|reassign|overwrite|write\\s+to)\\s+(?:the\\s+|an?\\s+)?"
      "(?:input\\s+|parameter\\s+|param\\s+|argument\\s+|arg\\s+|its\\s+)?([a-z_][a-z0-9_]*)?"};
  RE2 immutAllParams{
      "(?i)^" NEGATION_LEAD
      "(?:modify|mutate|alter|change|reassign|overwrite)\\s+(?:the\\s+|an?\\s+)?input\\s+"
      "parameters?\\b"};

  RE2 pure{"(?i)^(?:(?:" SUBJECT_WORDS
           "\\s+)?(?:is|has|does|will|can|may|must|should)\\s+(?:not\\s+|"
           "no\\s+|never\\s+|without\\s+(?:any\\s+)?|with\\s+no\\s+)?(?:a\\s+|the\\s+|an?\\s+|"
           "still\\s+)?"
           "(?:pure(?:\\s+function)?|side[-\\s]?effect[-\\s]?free|side[-\\s]?effectless)\\b"
           "|(?:is\\s+)?(?:a\\s+|the\\s+|an?\\s+)?pure(?:\\s+function)?\\b"
           "|(?:is\\s+)?(?:a\\s+|the\\s+|an?\\s+)?side[-\\s]?effect[-\\s]?free\\b"
           "|(?:is\\s+)?(?:a\\s+|the\\s+|an?\\s+)?side[-\\s]?effectless\\b"
           "|(?:" SUBJECT_WORDS "\\s+)?(?:has|with)\\s+no\\s+" SIDE_EFFECTS
           "\\b"
           "|(?:" SUBJECT_WORDS "\\s+)?performs?\\s+no\\s+" SIDE_EFFECTS
           "\\b"
           "|(?:" SUBJECT_WORDS "\\s+)?does\\s+not\\s+perform\\s+(?:any\\s+)?" SIDE_EFFECTS
           "\\b"
           ")"};
  RE2 impure{
      "(?i)^(?:(?:" SUBJECT_WORDS
      "\\s+)?(?:is|has|does|will|can|may|must|should)\\s+(?:not\\s+|"
      "no\\s+|never\\s+)?(?:a\\s+|the\\s+|an?\\s+|still\\s+)?(?:impure|mutates?\\s+(?:global|"
      "outer|state))\\b"
      "|(?:" SUBJECT_WORDS
      "\\s+)?(?:is|has|does|will|can|may|must|should)\\s+(?:any\\s+|some\\s+|"
      "a\\s+few\\s+)?(?:side[-\\s]?effects?|i[/\\s]?o|global\\s+(?:writes|state))\\b"
      "|(?:" SUBJECT_WORDS "\\s+)?performs?\\s+" SIDE_EFFECTS
      "\\b"
      "|(?:" SUBJECT_WORDS
      "\\s+)?writes?\\s+to\\s+(?:global|outer)\\b"
      ")"};

  RE2 throwSubject{
      "(?i)^(?:(?:this|that|the|it|a|an)\\s+(?:this|that|the|it|fn|func|helper|method|"
      "function|getter|setter|callback|handler|middleware|reducer|wrapper|util|utility|"
      "implementation|routine)\\s+)+"};
  RE2 doesNotThrow{
      "(?i)^(?:does\\s+not\\s+|must\\s+not\\s+|should\\s+not\\s+|will\\s+not\\s+|can\\s+not\\s+|"
      "cannot\\s+|can\\'t\\s+|never\\s+|no\\s+)(?:throws?|raises?|panics?)\\s*(?:an?\\s+|the\\s+)?"
      "(?:error|errors|exception|exceptions|any\\s+errors?)?\\s*$"
      "|(?:does|must|should|will|can|may)\\s+not\\s+(?:throw|raise|panic)\\s+(?:an?\\s+|the\\s+)?"
      "(?:error|errors|exception|exceptions|any\\s+errors?)?\\s*$"
      "|without\\s+(?:throwing|raising|panicking)\\s*(?:an?\\s+|the\\s+)?(?:error|errors|exception|"
      "exceptions|any\\s+errors?)?\\s*$"};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

std::string lower(std::string_view s) {
  return base::ToLower(s);
}
std::string upper(std::string_view s) {
  return base::ToUpper(s);
}

bool isHexDigit(unsigned char c) {
  return std::isxdigit(c) != 0;
}

ClaimResult checkUUID(const std::string& t) {
  if (Matches(P().uuidLayout, lower(t)) && (t == lower(t) || t == upper(t)))
    return answer(
        "proven", "format-shape",
        "the body returns " + base::Quote(t) + " \u2014 matches the 8-4-4-4-12 UUID layout");
  bool shaped = t.size() == 36;
  for (size_t i = 0; shaped && i < t.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    shaped = dash ? t[i] == '-' : isHexDigit(static_cast<unsigned char>(t[i]));
  }
  if (shaped) return Undecided();
  return answer("refuted", "format-shape",
                "the body returns " + base::Quote(t) + " \u2014 not the 8-4-4-4-12 UUID layout");
}

ClaimResult checkHex(const std::string& t, std::optional<size_t> length) {
  std::string q = base::Quote(t);
  if (length && t.size() != *length)
    return answer("refuted", "format-shape",
                  "the body returns " + q + " \u2014 " + std::to_string(t.size()) +
                      " chars, but the format requires exactly " + std::to_string(*length));
  if (!length && t.size() % 2 == 1) return Undecided();
  if (base::HasPrefix(t, "0x") || base::HasPrefix(t, "0X"))
    return answer("refuted", "format-shape",
                  "the body returns " + q + " \u2014 has a 0x prefix the format does not allow");
  bool lowerSeen = false, upperSeen = false;
  for (unsigned char c : t) {
    if (!isHexDigit(c))
      return answer("refuted", "format-shape",
                    "the body returns " + q + " \u2014 contains non-hex characters");
    lowerSeen = lowerSeen || (c >= 'a' && c <= 'f');
    upperSeen = upperSeen || (c >= 'A' && c <= 'F');
  }
  if (lowerSeen && upperSeen) return Undecided();
  return answer("proven", "format-shape", "the body returns " + q + " \u2014 matches the format");
}

ClaimResult checkISO8601(const std::string& t) {
  if (Matches(P().isoLayout, t))
    return answer("proven", "format-shape",
                  "the body returns " + base::Quote(t) +
                      " \u2014 matches ISO 8601 / RFC 3339 (extended form)");
  return answer("refuted", "format-shape",
                "the body returns " + base::Quote(t) + " \u2014 not the ISO 8601 extended format");
}

bool hasParam(const Facts& f, std::string_view name) {
  for (const auto& p : f.Params)
    if (p == name) return true;
  return false;
}

}  // namespace

ClaimResult checkFormatShape(std::string_view v, const Facts& f) {
  if (!f.Complete || !f.HasConstant || f.Constant.Kind != "string") return Undecided();
  const std::string& t = f.Constant.Text;
  std::string_view phrase = CutLeading(P().formatLead, base::TrimSpace(v));
  if (Matches(P().uuidFormat, phrase)) return checkUUID(t);
  if (Matches(P().sha256Format, phrase)) return checkHex(t, 64);
  if (Matches(P().sha1Format, phrase)) return checkHex(t, 40);
  if (Matches(P().isoFormat, phrase)) return checkISO8601(t);
  if (Matches(P().hexFormat, phrase)) return checkHex(t, std::nullopt);
  return Undecided();
}

ClaimResult checkType(std::string_view v, const Facts& f) {
  if (!f.Complete) return Undecided();
  if (f.Async && Matches(promisePattern(), v)) return Undecided();
  auto lead = FindSubmatch(P().kindLead, v);
  if (!lead) return Undecided();
  std::string_view rest = base::TrimSpace((*lead)[1]);
  std::string kind;
  if (Matches(P().stringKind, rest)) {
    kind = "string";
  } else if (Matches(P().numberKind, rest)) {
    kind = "number";
  } else if (Matches(P().boolKind, rest)) {
    kind = "boolean";
  } else if (Matches(P().arrayKind, rest)) {
    kind = "array";
  } else if (Matches(P().objectKind, rest)) {
    kind = "object";
  } else {
    return Undecided();
  }
  if (kind == "object") {
    if (f.ObjectShape)
      return answer("proven", "type-predicate",
                    std::string(f.Async ? "the body resolves to " : "the body returns ") +
                        "? on every path \u2014 the body returns a single object literal that has "
                        "no spread, computed or duplicate keys");
    if (!f.HasConstant) return Undecided();
    if (f.Constant.Kind == "emptyObject")
      return answer("proven", "type-predicate", constantSentence(f));
    return answer("refuted", "type-predicate",
                  constantSentence(f) + " \u2014 no path produces an object");
  }
  if (kind == "array") {
    if (!f.HasConstant) return Undecided();
    if (f.Constant.Kind == "emptyArray")
      return answer("proven", "type-predicate", constantSentence(f));
    return answer("refuted", "type-predicate",
                  constantSentence(f) + " \u2014 no path produces an array");
  }
  if (!f.HasConstant) return Undecided();
  std::string want = kind == "boolean" ? "bool" : kind;
  if (f.Constant.Kind == want) return answer("proven", "type-predicate", constantSentence(f));
  return answer("refuted", "type-predicate",
                constantSentence(f) + " \u2014 no path produces a " + kind);
}

ClaimResult checkNumericBound(std::string_view v, const Facts& f) {
  if (!f.Complete || !f.HasConstant || f.Constant.Kind != "number") return Undecided();
  std::string_view t = base::TrimSpace(v);
  enum class Bound { AtLeast, AtMost, Greater, Less, Positive, NonNegative, Negative, NonPositive };
  Bound bound;
  double n = 0;
  if (auto m = FindSubmatch(P().boundCompare, t)) {
    std::string_view op = (*m)[1];
    auto parsed = base::ParseFloat((*m)[2]);
    if (!parsed) return Undecided();
    n = *parsed;
    bound = op == ">="   ? Bound::AtLeast
            : op == "<=" ? Bound::AtMost
            : op == ">"  ? Bound::Greater
                         : Bound::Less;
  } else if (Matches(P().nonNegative, t)) {
    bound = Bound::NonNegative;
  } else if (Matches(P().positive, t)) {
    bound = Bound::Positive;
  } else if (Matches(P().negative, t)) {
    bound = Bound::Negative;
  } else if (Matches(P().nonPositive, t)) {
    bound = Bound::NonPositive;
  } else {
    return Undecided();
  }
  const std::string& text = f.Constant.Text;
  auto x = text.empty() ? std::nullopt : base::ParseFloat(text);
  if (!x) return Undecided();
  bool holds = false;
  switch (bound) {
    case Bound::AtLeast:
      holds = *x >= n;
      break;
    case Bound::AtMost:
      holds = *x <= n;
      break;
    case Bound::Greater:
      holds = *x > n;
      break;
    case Bound::Less:
      holds = *x < n;
      break;
    case Bound::Positive:
      holds = *x > 0;
      break;
    case Bound::NonNegative:
      holds = *x >= 0;
      break;
    case Bound::Negative:
      holds = *x < 0;
      break;
    case Bound::NonPositive:
      holds = *x <= 0;
      break;
  }
  if (holds)
    return answer("proven", "numeric-bound",
                  "the body returns " + text + " on every path \u2014 within the bound");
  return answer("refuted", "numeric-bound",
                "the body returns " + text + " on every path \u2014 outside the bound");
}

ClaimResult checkImmutability(std::string_view claim, const Facts& f) {
  if (!f.Complete || f.Params.empty()) return Undecided();
  std::string_view c = base::TrimRight(base::TrimSpace(claim), ".!?");
  c = CutLeading(P().immutSubject, c);
  auto refuted = [](const std::string& p) {
    return answer(
        "refuted", "immutability",
        "the body assigned to parameter " + base::Quote(p) + " (saw it in the write set)");
  };
  if (auto m = FindSubmatch(P().immutParam, c)) {
    std::string name(base::TrimSpace((*m)[1]));
    if (!name.empty() && hasParam(f, name)) {
      if (f.WritesTo.contains(name)) return refuted(name);
      // A change through a member, a method or a callee is not in the write set.
      if (f.MayModify.contains(name)) return Undecided();
      return answer("proven", "immutability",
                    "the body never assigned to parameter " + base::Quote(name));
    }
  }
  if (Matches(P().immutAllParams, c)) {
    for (const auto& p : f.Params)
      if (f.WritesTo.contains(p)) return refuted(p);
    for (const auto& p : f.Params)
      if (f.MayModify.contains(p)) return Undecided();
    return answer("proven", "immutability", "the body assigned to none of its parameters");
  }
  return Undecided();
}

ClaimResult checkEffect(std::string_view t, const Facts& f) {
  if (!f.Complete) return Undecided();
  t = base::TrimSpace(t);
  bool impure = Matches(P().impure, t);
  bool pure = !impure && Matches(P().pure, t);
  if (!pure && !impure) return Undecided();
  const verify::Effect& e = f.Effects;
  if (e.value.empty()) return Undecided();
  auto verdict = [&](bool impureHolds, std::string sentence) {
    bool proven = impureHolds ? impure : pure;
    return answer(proven ? "proven" : "refuted", "effect-predicate", std::move(sentence));
  };
  if (e.Has("pure")) {
    // Increments, decrements and deletions of members and writes to names from outside the
    // function do not show in the effect class.
    if (f.MemberUpdates || f.OuterWrites) return Undecided();
    return verdict(false,
                   "the body was scanned for calls, awaits, member writes and global / nonlocal "
                   "statements and none were found");
  }
  if (e.Has("io") || e.Has("global") || e.Has("writes_globals"))
    return verdict(true,
                   "the body was classified " + e.value + " by a call / await / global walker");
  if (e.Has("writes_params") || e.Has("writes_fields"))
    return verdict(true,
                   "the body assigns to a parameter or member, which mutates state the caller can "
                   "observe");
  return Undecided();
}

ClaimResult checkDoesNotThrow(std::string_view claim, const Facts& f) {
  if (!f.Complete) return Undecided();
  std::string_view c = CutLeading(P().throwSubject, base::TrimSpace(claim));
  if (!Matches(P().doesNotThrow, c) || f.Async) return Undecided();
  if (f.Throws)
    return answer("refuted", "does-not-throw",
                  "the body contains a throw or raise site, so the claim that the function does "
                  "not throw is contradicted by source");
  // A callee can throw; only a body without calls or constructions is known not to.
  if (f.Effects.Has("io")) return Undecided();
  return answer(
      "proven", "does-not-throw",
      "the body contains no throw, raise, or panic site \u2014 the function does not throw");
}

}  // namespace tessivane::discharge
