// Claim sentences: the core claim and its condition, the returns-preamble, value phrases, and
// conditions read into conjunctions of path-condition atoms.
#include <array>

#include "internal/base/strings.h"
#include "internal/verify/discharge/internal.h"

namespace tessivane::discharge {

using pathcond::Atom;
using pathcond::Cond;
using pathcond::Term;

namespace {

const RE2& subjectWordPattern() {
  static const RE2 re(R"((?i)^([A-Za-z_$][\w$]*)\s+)");
  return re;
}
const RE2& returnLeadPattern() {
  static const RE2 re(
      R"((?i)^(?:the\s+)?(?:function\s+|method\s+|body\s+|it\s+|this\s+)?(?:always\s+|must\s+|should\s+|shall\s+|will\s+|can\s+|may\s+|then\s+)*(?:returns?|returned\s+value|return\s+value|return\s+result)\s*(?:value\s+)?(?:is|are|be|must\s+be|will\s+be|should\s+be|shall\s+be|equals?|contains?)?\s*(?:always\s+|exactly\s+|only\s+|the\s+)?)");
  return re;
}
const RE2& modalLeadPattern() {
  static const RE2 re(
      R"((?i)^(?:(?:must|should|shall|will|can|may|always|exactly|only|then|is|are|be|being|to|of)\s+)+)");
  return re;
}
const RE2& trailingParenPattern() {
  static const RE2 re(R"((^|\s)\([^()]*\)\s*$)");
  return re;
}
const RE2& numericRangePattern() {
  static const RE2 re(
      R"(\b-?\d+(?:\.\d+)?\s+(?:to|through|and)\s+-?\d+(?:\.\d+)?\b|\bbetween\s+-?\d)");
  return re;
}

constexpr std::array<std::string_view, 13> leadingHeads = {
    "if ",    "when ",   "unless ", "whenever ", "while ", "given ", "once ",
    "after ", "before ", "for ",    "on ",       "with ",  "in "};
constexpr std::array<std::string_view, 4> strongLeadHeads = {"if ", "when ", "whenever ", "given "};
constexpr std::array<std::string_view, 25> trailingConnectives = {
    " when ",      " if ",         " unless ",   " whenever ", " while ",
    " once ",      " after ",      " before ",   " for ",      " given ",
    " provided ",  " as long as ", " otherwise", " except",    " in case ",
    " depending ", " so that ",    " because ",  " since ",    " regardless ",
    " to ",        " from ",       " based on ", " per ",      " on "};
constexpr std::array<std::string_view, 6> strongTrailingConnectives = {
    " when ", " if ", " whenever ", " provided ", " as long as ", " in case "};
constexpr std::array<std::string_view, 5> exclusiveWords = {" only ", " iff ", "if and only if",
                                                            " only,", " solely "};
constexpr std::array<std::string_view, 15> compoundWords = {
    " or ",    " nor ",  " and ",  " but ",  " while ", " with ",    " containing ", " including ",
    "without", "either", "one of", "any of", " to ",    " through ", " between "};
constexpr std::array<std::string_view, 7> quantifierWords = {
    "each ", "every ", "all ", " item", " element", " entry", " member"};
constexpr std::array<std::string_view, 6> branchWords = {" and ",   " or ",       " but ",
                                                         " while ", " otherwise", " else "};
constexpr std::array<std::string_view, 6> branchConditionWords = {" when ",   " if ", " for ",
                                                                  " unless ", " on ", " otherwise"};
constexpr std::array<std::string_view, 4> equalityHeads = {"is exactly", "is equal to", "equals",
                                                           "is"};
constexpr std::array<std::string_view, 4> inequalityHeads = {"is not exactly", "is not equal to",
                                                             "does not equal", "is not"};

struct Phrase {
  std::string_view text;
  pathcond::AtomKind kind;
  bool neg;
};
constexpr std::array<Phrase, 19> conditionPhrases = {{
    {"is null", pathcond::AtomNullish, false},
    {"is nil", pathcond::AtomNullish, false},
    {"is undefined", pathcond::AtomNullish, false},
    {"is nullish", pathcond::AtomNullish, false},
    {"is null or undefined", pathcond::AtomNullish, false},
    {"is missing", pathcond::AtomNullish, false},
    {"is absent", pathcond::AtomNullish, false},
    {"is not provided", pathcond::AtomNullish, false},
    {"is not set", pathcond::AtomNullish, false},
    {"is not present", pathcond::AtomNullish, false},
    {"is not defined", pathcond::AtomNullish, false},
    {"is unset", pathcond::AtomNullish, false},
    {"does not exist", pathcond::AtomNullish, false},
    {"is not nullish", pathcond::AtomNullish, true},
    {"is true", pathcond::AtomTruthy, false},
    {"is truthy", pathcond::AtomTruthy, false},
    {"is false", pathcond::AtomTruthy, true},
    {"is falsy", pathcond::AtomTruthy, true},
    {"is not truthy", pathcond::AtomTruthy, true},
}};

constexpr std::array<std::string_view, 16> emptinessPhrases = {
    "empty list",        "empty array",        "empty input",        "empty lists",
    "empty arrays",      "an empty list",      "list is empty",      "array is empty",
    "input is empty",    "an empty array",     "an empty input",     "empty collection",
    "the list is empty", "the array is empty", "the input is empty", "an empty collection"};
constexpr std::array<std::string_view, 4> emptyPredicates = {
    "is empty", "is an empty list", "is an empty array", "is an empty input"};

struct Named {
  std::string_view phrase, kind, text;
};
constexpr std::array<Named, 18> namedValues = {{
    {"[]", "emptyArray", "[]"},
    {"{}", "emptyObject", "{}"},
    {"\"\"", "string", ""},
    {"''", "string", ""},
    {"null", "null", "null"},
    {"true", "bool", "true"},
    {"false", "bool", "false"},
    {"void", "undefined", "undefined"},
    {"undefined", "undefined", "undefined"},
    {"nothing", "undefined", "undefined"},
    {"no value", "undefined", "undefined"},
    {"no return value", "undefined", "undefined"},
    {"empty str", "string", ""},
    {"empty string", "string", ""},
    {"empty list", "emptyArray", "[]"},
    {"empty array", "emptyArray", "[]"},
    {"empty array of results", "emptyArray", "[]"},
    {"empty object", "emptyObject", "{}"},
}};

template <size_t N>
bool containsAny(std::string_view s, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words)
    if (base::Contains(s, w)) return true;
  return false;
}

template <size_t N>
bool isOneOf(std::string_view s, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

std::string nullishFolded(std::string_view lowered) {
  std::string s = base::ReplaceAll(lowered, "null or undefined", "nullish");
  return base::ReplaceAll(s, "undefined or null", "nullish");
}

// `s[from, to)` clipped to the text.
std::string_view slice(std::string_view s, size_t from, size_t to = std::string_view::npos) {
  if (from > s.size()) return {};
  return s.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
}

Atom atomOn(pathcond::AtomKind kind, const Term& t, bool neg) {
  Atom a;
  a.Kind = kind;
  a.Term = t;
  a.Neg = neg;
  return a;
}

bool bindable(const pathcond::Map& m, std::string_view name) {
  auto it = m.Bindable.find(std::string(name));
  return it != m.Bindable.end() && it->second;
}

bool isParam(const pathcond::Map& m, std::string_view name) {
  for (const auto& p : m.Params)
    if (p == name) return true;
  return false;
}

bool observed(const pathcond::Map& m, const std::string& path) {
  auto it = m.Observed.find(path);
  return it != m.Observed.end() && it->second;
}

bool isEmptyPredicate(std::string_view text) {
  return isOneOf(base::ToLower(base::TrimSpace(text)), emptyPredicates);
}

std::optional<std::string> uniqueLengthParam(const pathcond::Map& m) {
  std::optional<std::string> found;
  int count = 0;
  for (const auto& [path, on] : m.Observed) {
    if (!on) continue;
    auto cut = base::Cut(path, ".");
    if (!cut || cut->second != "length") continue;
    if (!bindable(m, cut->first) || !isParam(m, cut->first)) continue;
    ++count;
    found = std::string(cut->first);
  }
  if (count != 1) return std::nullopt;
  return found;
}

std::optional<Atom> emptyLengthAtom(const Term& t, const pathcond::Map& m) {
  std::string p = t.Path;
  if (p != "length" && !base::HasSuffix(p, ".length")) p = p.empty() ? "length" : p + ".length";
  if (!observed(m, t.Root + "." + p)) return std::nullopt;
  Atom a = atomOn(pathcond::AtomEq, Term{t.Root, p}, false);
  a.Val = Value{"number", "0"};
  return a;
}

std::optional<Atom> emptinessAtom(std::string_view condition, const pathcond::Map& m) {
  if (!isEmptinessPhrase(condition)) return std::nullopt;
  auto p = uniqueLengthParam(m);
  if (!p) return std::nullopt;
  return emptyLengthAtom(Term{*p, ""}, m);
}

std::optional<Atom> equalityAtom(const Term& t, std::string_view predicate) {
  std::string lp(base::TrimSpace(base::ToLower(predicate)));
  auto afterHead = [&](std::string_view head) {
    return base::HasPrefix(lp, std::string(head) + " ");
  };
  for (std::string_view head : inequalityHeads) {
    if (!afterHead(head)) continue;
    auto v = literalValue(base::TrimSpace(slice(base::TrimSpace(predicate), head.size())));
    if (!v) return std::nullopt;
    Atom a = atomOn(pathcond::AtomEq, t, true);
    a.Val = *v;
    return a;
  }
  for (std::string_view head : equalityHeads) {
    if (!afterHead(head)) continue;
    auto v = literalValue(base::TrimSpace(slice(base::TrimSpace(predicate), head.size())));
    if (!v) return std::nullopt;
    Atom a = atomOn(pathcond::AtomEq, t, false);
    a.Val = *v;
    return a;
  }
  return std::nullopt;
}

std::string joinWords(const std::vector<std::string_view>& words, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// The atom of one clause ("x is null", "opts.force is true", "xs is empty", "n is 5").
std::optional<Atom> parseClause(std::string_view clause, const pathcond::Map& m) {
  std::vector<std::string_view> words = base::Fields(clause);
  if (words.size() < 2) return std::nullopt;
  for (size_t k = words.size() - 1; k >= 1; --k) {
    std::string head = joinWords(words, 0, k);
    std::string pred = joinWords(words, k, words.size());
    auto term = bindTerm(head, m);
    if (!term) continue;
    std::string lp = base::ToLower(pred);
    for (const Phrase& ph : conditionPhrases)
      if (lp == ph.text) return atomOn(ph.kind, *term, ph.neg);
    if (isEmptyPredicate(pred)) return emptyLengthAtom(*term, m);
    if (auto a = equalityAtom(*term, pred)) return a;
  }
  return std::nullopt;
}

}  // namespace

const RE2& negationPattern() {
  static const RE2 re(R"((?i)\b(never|not|n't|no|without|avoid|neither)\b)");
  return re;
}

bool isEmptinessPhrase(std::string_view text) {
  std::string lowered = base::ToLower(dropPeriod(text));
  std::vector<std::string_view> words = base::Fields(lowered);
  return isOneOf(joinWords(words, 0, words.size()), emptinessPhrases);
}

bool emptinessConnectiveIsStrong(std::string_view connective, std::string_view text) {
  return base::TrimSpace(base::ToLower(connective)) == "for" && isEmptinessPhrase(text);
}

bool hasSecondBranch(std::string_view lt) {
  if (Matches(numericRangePattern(), lt)) return true;
  for (std::string_view w : branchWords) {
    size_t pos = lt.find(w);
    if (pos == std::string_view::npos) continue;
    size_t from = pos >= 8 ? pos - 8 : 0;
    std::string_view window = slice(lt, from, std::min(lt.size(), pos + w.size() + 10));
    if (base::Contains(window, "null or undefined") || base::Contains(window, "undefined or null"))
      continue;
    if (containsAny(lt.substr(pos + w.size()), branchConditionWords)) return true;
  }
  return false;
}

bool isBracketLiteral(std::string_view core) {
  std::string lc = base::ToLower(core);
  if (base::HasSuffix(lc, "[]") || base::HasSuffix(lc, "{}")) return true;
  size_t pos = core.find_first_of("[(");
  if (pos == std::string_view::npos) return false;
  while (pos > 0 && (core[pos - 1] == ' ' || core[pos - 1] == '\t')) --pos;
  if (pos == 0) return false;
  unsigned char c = static_cast<unsigned char>(core[pos - 1]);
  return std::isalnum(c) || c == '$' || c == '_' || c == '.' || c == ')' || c == ']';
}

Split splitClaim(std::string_view claim) {
  Split out;
  std::string_view s = dropPeriod(claim);
  bool lead = false;
  std::string lowered = base::ToLower(s);
  for (std::string_view head : leadingHeads) {
    if (!base::HasPrefix(lowered, head)) continue;
    size_t comma = s.find(", ");
    if (comma == std::string_view::npos || comma < head.size()) return Split{};
    out.cond = std::string(base::TrimSpace(s.substr(head.size(), comma - head.size())));
    out.strong = isOneOf(head, strongLeadHeads) || emptinessConnectiveIsStrong(head, out.cond);
    s = base::TrimSpace(s.substr(comma + 2));
    out.conditional = true;
    lead = true;
    break;
  }
  if (containsAny(base::ToLower(s), exclusiveWords)) return out;
  std::string h(s);
  RE2::GlobalReplace(&h, trailingParenPattern(), "");
  h = std::string(base::TrimSpace(h));
  std::string lh = base::ToLower(h);
  size_t at = std::string::npos;
  std::string_view conn;
  for (std::string_view c : trailingConnectives) {
    size_t p = lh.find(c);
    if (p != std::string::npos && (at == std::string::npos || p < at)) {
      at = p;
      conn = c;
    }
  }
  if (hasSecondBranch(lh)) return out;
  if (at != std::string::npos) {
    out.strong = false;
    if (!lead) {
      out.cond = std::string(base::TrimSpace(slice(h, at + conn.size())));
      out.strong =
          isOneOf(conn, strongTrailingConnectives) || emptinessConnectiveIsStrong(conn, out.cond);
    }
    out.conditional = true;
  }
  std::string core(
      base::TrimSpace(at == std::string::npos ? std::string_view(h) : slice(h, 0, at)));
  if (core.empty()) return out;
  if (core.find_first_of(",;()[]{}\"") != std::string::npos && !isBracketLiteral(core)) return out;
  std::string lc = base::ToLower(core);
  if (containsAny(nullishFolded(lc), compoundWords)) return out;
  if (containsAny(lc, quantifierWords) || base::Contains(lc, "return type") ||
      base::Contains(lc, "type matches"))
    return out;
  out.core = std::move(core);
  out.ok = true;
  return out;
}

std::optional<std::string> stripReturnSubject(std::string_view fnName, std::string_view core) {
  std::string_view t = base::TrimSpace(core);
  if (auto m = FindSubmatch(subjectWordPattern(), t)) {
    if (base::CaseFold((*m)[1]) == base::CaseFold(fnName))
      t = base::TrimSpace(t.substr((*m)[0].size()));
  }
  auto lead = FindSubmatch(returnLeadPattern(), t);
  if (!lead || (*lead)[0].empty() || !base::Contains(base::ToLower((*lead)[0]), "return"))
    return std::nullopt;
  std::string_view rest = base::TrimSpace(t.substr((*lead)[0].size()));
  rest = base::TrimSpace(CutLeading(modalLeadPattern(), rest));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<Value> namedValue(std::string_view phrase) {
  std::string_view s = dropPeriod(phrase);
  std::string low = base::ToLower(s);
  std::string_view l = low;
  for (std::string_view article : {"the ", "an ", "a "})
    if (base::HasPrefix(l, article)) l.remove_prefix(article.size());
  l = base::TrimSpace(l);
  std::string_view d = l.size() <= s.size() ? s.substr(s.size() - l.size()) : s;
  for (std::string_view word : {"literal ", "constant ", "string "}) {
    if (!base::HasPrefix(l, word)) continue;
    l = base::TrimSpace(l.substr(word.size()));
    d = base::TrimSpace(slice(d, word.size()));
  }
  for (const Named& n : namedValues)
    if (l == n.phrase) return Value{std::string(n.kind), std::string(n.text)};
  if (base::ParseFloat(l)) return Value{"number", std::string(l)};
  if (d.size() >= 2 && (d.front() == '\'' || d.front() == '"' || d.front() == '`') &&
      d.back() == d.front())
    return Value{"string", std::string(d.substr(1, d.size() - 2))};
  return std::nullopt;
}

std::optional<Value> literalValue(std::string_view phrase) {
  auto v = namedValue(phrase);
  if (v && (v->Kind == "emptyArray" || v->Kind == "emptyObject")) return std::nullopt;
  return v;
}

bool conditionIsAtomic(std::string_view condition) {
  if (condition.find_first_of(",;()[]{}") != std::string_view::npos) return false;
  std::string padded = " " + base::ToLower(condition) + " ";
  for (std::string_view w : {" when ", " if ", " unless ", " because ", " so that ", " otherwise ",
                             " except ", " while ", " depending "})
    if (base::Contains(padded, w)) return false;
  std::string folded = nullishFolded(padded);
  for (std::string_view w : {" or ", " nor ", " either ", " any of ", " one of ", " but "})
    if (base::Contains(folded, w)) return false;
  for (std::string_view w : {" each ", " every ", " all ", " any ", " some ", " contains ",
                             " includes ", " no matching "})
    if (base::Contains(padded, w)) return false;
  return base::Fields(condition).size() < 13;
}

std::optional<Term> bindTerm(std::string_view phrase, const pathcond::Map& m) {
  std::string_view s = base::Trim(base::TrimSpace(phrase), "`'\"");
  for (std::string_view prefix : {"the ", "a ", "an ", "its ", "this "}) {
    if (base::HasPrefix(base::ToLower(s.substr(0, std::min(s.size(), prefix.size()))), prefix))
      s = base::TrimSpace(s.substr(prefix.size()));
  }
  if (s.empty()) return std::nullopt;
  bool dotted = s.find('.') != std::string_view::npos;
  if (!dotted && s.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  if (dotted) {
    auto [root, rest] = *base::Cut(s, ".");
    std::string key =
        rest.empty() ? std::string(root) : std::string(root) + "." + std::string(rest);
    if (bindable(m, root) && isParam(m, root) && observed(m, key))
      return Term{std::string(root), std::string(rest)};
    return std::nullopt;
  }
  if (isParam(m, s) && bindable(m, s)) return Term{std::string(s), ""};
  std::optional<Term> hit;
  int hits = 0;
  for (const auto& [path, on] : m.Observed) {
    if (!on) continue;
    auto cut = base::Cut(path, ".");
    if (!cut || !bindable(m, cut->first) || !isParam(m, cut->first)) continue;
    size_t lastDot = path.rfind('.');
    if (std::string_view(path).substr(lastDot + 1) != s) continue;
    ++hits;
    hit = Term{std::string(cut->first), std::string(cut->second)};
  }
  if (hits == 1) return hit;
  hit.reset();
  hits = 0;
  std::string folded = base::CaseFold(s);
  for (const auto& p : m.Params) {
    if (base::CaseFold(p) != folded || !bindable(m, p)) continue;
    ++hits;
    hit = Term{p, ""};
  }
  if (hits == 1) return hit;
  return std::nullopt;
}

ParsedCond parseCondition(std::string_view condition, const pathcond::Map& m) {
  ParsedCond out;
  std::string_view c = dropPeriod(condition);
  if (c.empty() || !conditionIsAtomic(c)) return out;
  if (auto a = emptinessAtom(c, m)) {
    out.cond = Cond{}.And(Cond{{*a}});
    out.exact = out.ok = true;
    return out;
  }
  std::vector<std::string_view> clauses;
  for (std::string_view piece : base::Split(c, " and ")) {
    piece = base::TrimSpace(piece);
    if (!piece.empty()) clauses.push_back(piece);
  }
  if (clauses.empty() || clauses.size() > 3) return out;
  bool all = true, any = false;
  for (std::string_view clause : clauses) {
    if (auto a = parseClause(clause, m)) {
      out.cond = out.cond.And(Cond{{*a}});
      any = true;
    } else {
      all = false;
    }
  }
  out.exact = all;
  out.ok = any;
  return out;
}

}  // namespace tessivane::discharge
