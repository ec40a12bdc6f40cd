// Claims that name a single-return form in words: a parameter, its length, an indexed element,
// an arithmetic expression, a method call on a parameter, a value wrapped in a resolved promise.
// These checks only prove.
#include <array>

#include "internal/base/strings.h"
#include "internal/verify/discharge/internal.h"

namespace tessivane::discharge {

namespace {

struct Patterns {
  RE2 operatorRe{R"(([+\-*/%**]))"};
  RE2 indexClaim{
      R"((?i)^\s*(?:([a-z_][a-z0-9_]*)\s*\[\s*(\d+)\s*\]|(?:the\s+)?(first|second|third|fourth|fifth|sixth|seventh|eighth|ninth|tenth|head|tail|\d+(?:st|nd|rd|th)|\d+\s+element)\s+(?:element|item|value|entry|element\s+of|item\s+of|value\s+of|entry\s+of)\s+(?:of|in|from)\s+(?:the\s+)?([a-z_][a-z0-9_]*)|(?:the\s+)?(?:first|second|third|fourth|fifth|last|head|tail|0th|1st|2nd|3rd)(?:\s+(?:element|item|value|entry))?(?:\s+(?:of|in|from)\s+(?:the\s+)?(?:list|array|input|param(?:eter)?|collection))?)\s*$)"};
  RE2 lengthClaim{
      R"((?i)^\s*(?:(?:the\s+)?(?:length|size|count)\s+of\s+(?:the\s+|input\s+|param(?:eter)?\s+|array\s+|list\s+)?([a-z_][a-z0-9_]*)|(?:the\s+|input\s+|param(?:eter)?\s+|array\s+|list\s+)?([a-z_][a-z0-9_]*)'s\s+(?:length|size|count)|(?:its|the|input's?|param(?:eter)?'s?|array's?|list's?)\s+(?:length|size|count)|(?:the\s+)?(?:length|size|count)\b)\s*$)"};
  RE2 methodCallClaim{R"((?i)^\s*([a-z_][a-z0-9_]*)\.([a-z][a-z0-9_]*)(?:\(([^)]*)\))?\s*$)"};
  RE2 methodWordClaim{
      R"((?i)^\s*(?:(?:the\s+)?([a-z][a-z0-9\-]+)\s+(?:input|string|value|text|name|key|list)\b|(?:the\s+)?([a-z][a-z0-9\-]+)\s+([a-z_][a-z0-9_]*)\b|([a-z_][a-z0-9_]*)\s+with\s+(leading\s+(?:and\s+trailing\s+)?whitespace\s+(?:removed|trimmed)|trailing\s+whitespace\s+(?:removed|trimmed)|whitespace\s+(?:removed|trimmed)|upper[- ]?case|lower[- ]?case|no\s+leading\s+or\s+trailing\s+whitespace))\s*$)"};
  RE2 paramClaim{
      R"((?i)^(?:(?:its|the|a|an)\s+(?:argument|input|parameter|param|value|reference|item|self)|(?:its|the)\s+(?:first|second|third|only|same)\s+(?:argument|input|parameter|param)|([a-z_][a-z0-9_]*)\s+(?:unchanged|as[\s-]?is|through|verbatim|directly|intact|untouched)\b|([a-z_][a-z0-9_]*))\s*$)"};
  RE2 promiseResolve{R"((?i)^\s*Promise\.resolve\((.+)\)\s*$)"};
  RE2 promiseWrap{
      R"((?i)^\s*(?:(?:a|an)\s+promise\s+(?:of|wrapping|around)\s+([a-z_][a-z0-9_.]*)|([a-z_][a-z0-9_.]*)\s+(?:asynchronously|wrapped\s+in\s+a\s+promise)|(?:an?\s+)?async\s+wrapper\s+around\s+([a-z_][a-z0-9_.]*))\s*$)"};
  RE2 promiseValue{
      R"((?i)^\s*(?:the\s+(?:input|argument|value|result)\s+)?(Promise\.resolve\([^)]+\)|new\s+Promise\([^)]+\)|[a-z_][a-z0-9_.]*)(?:\s+(?:asynchronously|wrapped\s+in\s+a\s+promise))?\s*$)"};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

struct MethodWords {
  std::string_view method;
  std::array<std::string_view, 4> words;
};
constexpr std::array<MethodWords, 8> methodWords = {{
    {"toLowerCase", {"lower", "lowercase", "lower-case", "lowercased"}},
    {"toUpperCase", {"upper", "uppercase", "upper-case", "uppercased"}},
    {"trim", {"trim", "trimmed", "trimming"}},
    {"trimStart", {"leading-whitespace", "leading-whitespace-trimmed"}},
    {"trimEnd", {"trailing-whitespace", "trailing-whitespace-trimmed"}},
    {"join", {"join", "joined", "joining"}},
    {"toString", {"stringified", "string"}},
    {"toFixed", {"formatted"}},
}};

constexpr std::array<std::string_view, 15> methodsTakingArgs = {
    "join",     "slice",    "split",      "padEnd",     "repeat",
    "splice",   "indexOf",  "replace",    "toFixed",    "endsWith",
    "includes", "padStart", "replaceAll", "startsWith", "lastIndexOf"};

struct MathWord {
  std::string_view word, op;
};
constexpr std::array<MathWord, 6> mathInfixWords = {{{" plus ", "+"},
                                                     {" minus ", "-"},
                                                     {" times ", "*"},
                                                     {" multiplied by ", "*"},
                                                     {" divided by ", "/"},
                                                     {" over ", "/"}}};

bool taken(std::string_view g) {
  return g.data() != nullptr && !g.empty();
}

std::string_view group(const std::vector<std::string_view>& m, size_t i) {
  return i < m.size() ? m[i] : std::string_view{};
}

bool isIdentifier(std::string_view a) {
  if (a.empty()) return false;
  auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  };
  if (!letter(a[0])) return false;
  for (char c : a.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

bool isCanonicalOperand(std::string_view s) {
  if (s.empty()) return false;
  if (base::ParseFloat(s)) return true;
  char c0 = s[0];
  if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z') || c0 == '_' || c0 == '$'))
    return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '$' || c == '.'))
      return false;
  return true;
}

bool isCanonicalMethodArg(std::string_view a) {
  if (a.empty()) return false;
  if (base::ParseFloat(a)) return true;
  if (a.size() >= 2 && (a.front() == '\'' || a.front() == '"') && a.back() == a.front())
    return true;
  return isIdentifier(a);
}

std::vector<std::string_view> splitTopLevelCommas(std::string_view s) {
  std::vector<std::string_view> out;
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote != 0) {
      if (c == quote && (i == 0 || s[i - 1] != '\\')) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

std::string normalizeMethodCallPhrase(std::string_view phrase) {
  std::string s = base::ToLower(base::TrimSpace(phrase));
  for (char& c : s)
    if (c == ' ' || c == '\t') c = '-';
  return s;
}

std::string withoutDashes(std::string_view s) {
  std::string out;
  for (char c : base::ToLower(s))
    if (c != '-') out += c;
  return out;
}

std::optional<std::string> methodCallMethodFromWord(std::string_view word) {
  std::string w = withoutDashes(word);
  if (w.size() > 2 && base::HasSuffix(w, "ed")) w.resize(w.size() - 2);
  for (const MethodWords& m : methodWords)
    for (std::string_view x : m.words) {
      if (x.empty()) continue;
      std::string xs = withoutDashes(x);
      if (xs == w || xs == w + "ed" || w == xs + "ed") return std::string(m.method);
    }
  return std::nullopt;
}

struct ClaimedCall {
  std::string receiver, method, args;
};

std::optional<ClaimedCall> matchReturnsMethodCallClaim(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.empty()) return std::nullopt;
  if (auto m = FindSubmatch(P().methodCallClaim, v)) {
    ClaimedCall c{std::string(base::TrimSpace((*m)[1])), std::string(base::TrimSpace((*m)[2])),
                  std::string(base::TrimSpace(group(*m, 3)))};
    if (c.args.empty()) return c;
    for (std::string_view piece : splitTopLevelCommas(c.args))
      if (!isCanonicalMethodArg(base::TrimSpace(piece))) return std::nullopt;
    return c;
  }
  auto m = FindSubmatch(P().methodWordClaim, v);
  if (!m) return std::nullopt;
  std::string word, receiver;
  if (taken(group(*m, 1))) {
    word = std::string((*m)[1]);
  } else if (taken(group(*m, 2))) {
    word = std::string((*m)[2]);
    receiver = std::string((*m)[3]);
  } else {
    receiver = std::string((*m)[4]);
    word = normalizeMethodCallPhrase((*m)[5]);
  }
  auto method = methodCallMethodFromWord(word);
  if (!method) return std::nullopt;
  for (std::string_view t : methodsTakingArgs)
    if (*method == t) return std::nullopt;
  return ClaimedCall{receiver, *method, ""};
}

bool sameArgsList(std::string_view claimed, const std::vector<std::string>& args) {
  if (claimed.empty()) return args.empty();
  if (args.empty()) return false;
  std::vector<std::string_view> pieces = splitTopLevelCommas(claimed);
  if (pieces.size() != args.size()) return false;
  for (size_t i = 0; i < pieces.size(); ++i)
    if (base::TrimSpace(pieces[i]) != args[i]) return false;
  return true;
}

std::optional<std::string> matchReturnsParamClaim(std::string_view v) {
  auto m = FindSubmatch(P().paramClaim, base::TrimSpace(v));
  if (!m) return std::nullopt;
  if (taken(group(*m, 1))) return std::string((*m)[1]);
  if (taken(group(*m, 2))) return std::string((*m)[2]);
  return "*";
}

std::optional<std::string> matchReturnsLengthOfClaim(std::string_view v) {
  auto m = FindSubmatch(P().lengthClaim, base::TrimSpace(v));
  if (!m) return std::nullopt;
  if (taken(group(*m, 1))) return std::string((*m)[1]);
  if (taken(group(*m, 2))) {
    std::string x = base::ToLower((*m)[2]);
    for (std::string_view generic : {"list", "self", "array", "input", "param", "parameter"})
      if (x == generic) return "*";
    return std::string((*m)[2]);
  }
  return "*";
}

int wildIndex(std::string_view text) {
  std::string t(base::TrimSpace(base::ToLower(text)));
  auto has = [&](std::string_view a, std::string_view b, std::string_view c = "") {
    return base::Contains(t, a) || base::Contains(t, b) || (!c.empty() && base::Contains(t, c));
  };
  if (has("first", "head", "0th")) return 0;
  if (has("second", "1st")) return 1;
  if (has("third", "2nd")) return 2;
  if (has("fourth", "3rd")) return 3;
  return -1;
}

std::optional<std::pair<std::string, int64_t>> matchReturnsIndexOfClaim(std::string_view v) {
  std::string_view t = base::TrimSpace(v);
  auto m = FindSubmatch(P().indexClaim, t);
  if (!m) return std::nullopt;
  if (taken(group(*m, 1))) {
    auto n = base::ParseFloat((*m)[2]);
    std::string_view digits = (*m)[2];
    if (!n || digits.size() > 18) return std::nullopt;
    return std::make_pair(std::string((*m)[1]),
                          static_cast<int64_t>(std::stoll(std::string(digits))));
  }
  if (taken(group(*m, 3))) {
    int idx = wildIndex((*m)[3]);
    if (idx < 0) return std::nullopt;
    return std::make_pair(std::string((*m)[4]), static_cast<int64_t>(idx));
  }
  int idx = wildIndex(t);
  if (idx < 0) return std::nullopt;
  return std::make_pair(std::string("*"), static_cast<int64_t>(idx));
}

std::optional<std::string> matchBareMathClaim(std::string_view v) {
  auto m = FindSubmatch(P().operatorRe, v);
  if (!m) return std::nullopt;
  size_t at = static_cast<size_t>((*m)[1].data() - v.data());
  std::string_view left = base::TrimSpace(v.substr(0, at));
  std::string_view right = base::TrimSpace(v.substr(at + (*m)[1].size()));
  if (!isCanonicalOperand(left) || !isCanonicalOperand(right)) return std::nullopt;
  return std::string(left) + " " + std::string((*m)[1]) + " " + std::string(right);
}

std::optional<std::string> matchWordMathClaim(std::string_view v) {
  std::string lv = base::ToLower(v);
  for (const MathWord& w : mathInfixWords) {
    size_t at = lv.find(w.word);
    if (at == std::string::npos || at + w.word.size() > v.size()) continue;
    std::string_view left = base::TrimSpace(v.substr(0, at));
    std::string_view right = base::TrimSpace(v.substr(at + w.word.size()));
    if (isCanonicalOperand(left) && isCanonicalOperand(right))
      return std::string(left) + " " + std::string(w.op) + " " + std::string(right);
  }
  return std::nullopt;
}

std::optional<std::string> matchReturnsPromiseWrapperClaim(std::string_view v) {
  std::string_view t = base::TrimSpace(v);
  if (t.empty()) return std::nullopt;
  if (auto m = FindSubmatch(P().promiseResolve, t)) {
    std::string_view c = base::TrimSpace((*m)[1]);
    if (c.empty()) return std::nullopt;
    return std::string(c);
  }
  if (auto m = FindSubmatch(P().promiseWrap, t)) {
    for (size_t i = 1; i <= 3; ++i)
      if (std::string_view c = base::TrimSpace(group(*m, i)); !c.empty()) return std::string(c);
    return std::nullopt;
  }
  if (auto m = FindSubmatch(P().promiseValue, t)) {
    std::string_view c = base::TrimSpace((*m)[1]);
    if (c.empty() || base::HasPrefix(c, "Promise.resolve(") || base::HasPrefix(c, "new Promise("))
      return std::nullopt;
    return std::string(c);
  }
  return std::nullopt;
}

bool usable(const Facts& f) {
  return f.Complete && !f.NeverReturns;
}

}  // namespace

ClaimResult checkReturnsParam(std::string_view v, const Facts& f) {
  if (!usable(f) || f.ReturnsParam.empty()) return Undecided();
  auto name = matchReturnsParamClaim(v);
  if (!name || (*name != "*" && *name != f.ReturnsParam)) return Undecided();
  return answer("proven", "returns-param",
                "the body's every return hands back the parameter " + f.ReturnsParam +
                    " \u2014 the function returns its argument");
}

ClaimResult checkReturnsLengthOf(std::string_view v, const Facts& f) {
  if (!usable(f) || f.ReturnsLengthOf.empty()) return Undecided();
  auto name = matchReturnsLengthOfClaim(v);
  if (!name || (*name != "*" && *name != f.ReturnsLengthOf)) return Undecided();
  return answer("proven", "returns-length-of",
                "the body's every return hands back the length of parameter " + f.ReturnsLengthOf +
                    " \u2014 the function returns its length");
}

ClaimResult checkReturnsIndexOf(std::string_view v, const Facts& f) {
  if (!usable(f) || !f.ReturnsIndexOf.Set()) return Undecided();
  auto claim = matchReturnsIndexOfClaim(v);
  if (!claim || claim->second != f.ReturnsIndexOf.Index ||
      (claim->first != "*" && claim->first != f.ReturnsIndexOf.Param))
    return Undecided();
  return answer("proven", "returns-index-of",
                "the body's every return hands back " + f.ReturnsIndexOf.Param + "[" +
                    std::to_string(f.ReturnsIndexOf.Index) +
                    "] \u2014 the function returns the indexed element");
}

ClaimResult checkReturnsBinaryExpr(std::string_view v, const Facts& f) {
  if (!usable(f) || f.ReturnsBinaryExpr.empty()) return Undecided();
  std::string_view t = base::TrimSpace(v);
  if (t.empty()) return Undecided();
  auto claim = matchBareMathClaim(t);
  if (!claim) claim = matchWordMathClaim(t);
  if (!claim || *claim != f.ReturnsBinaryExpr) return Undecided();
  return answer("proven", "returns-binary-expr",
                "the body's every return hands back " + f.ReturnsBinaryExpr +
                    " \u2014 the function returns the computed arithmetic value");
}

ClaimResult checkReturnsMethodCall(std::string_view v, const Facts& f) {
  const retshape::MethodCall& mc = f.ReturnsMethodCall;
  if (!usable(f) || !mc.Set()) return Undecided();
  auto claim = matchReturnsMethodCallClaim(v);
  if (!claim || (!claim->receiver.empty() && claim->receiver != mc.Receiver) ||
      claim->method != mc.Method || !sameArgsList(claim->args, mc.Args))
    return Undecided();
  std::string receiver = claim->receiver.empty() ? mc.Receiver : claim->receiver;
  return answer("proven", "returns-method-on-param",
                "the body's every return hands back " + receiver + "." + claim->method + "(" +
                    claim->args + ") \u2014 the function returns the method call's result");
}

ClaimResult checkReturnsPromiseWrapper(std::string_view v, const Facts& f) {
  if (!usable(f) || !f.ReturnsPromiseWrapper.Set()) return Undecided();
  auto claim = matchReturnsPromiseWrapperClaim(v);
  if (!claim || *claim != f.ReturnsPromiseWrapper.Resolved) return Undecided();
  return answer("proven", "returns-promise-wrapper",
                "the body's every return is a promise-resolution wrapper around " +
                    f.ReturnsPromiseWrapper.Resolved +
                    " \u2014 the function returns that value asynchronously");
}

}  // namespace tessivane::discharge
