#include "internal/agentloop/contract_wording.h"

#include <re2/re2.h>

#include <array>
#include <vector>

#include "internal/base/strings.h"

namespace tessivane::agentloop::detail {
namespace {

constexpr std::string_view kListMarkers = "-*+0123456789. )\t";
constexpr std::string_view kBracketsAndQuotes = "`'\"()[]{}<>,.;:";
constexpr std::string_view kBracketsQuotesAndMarks = "`'\"()[]{}<>,.;:!?";

constexpr std::array<std::string_view, 59> kDynamicBehaviorTerms = {"ownership",
                                                                    "alias",
                                                                    "immutable",
                                                                    "immutability",
                                                                    "non-mutation",
                                                                    "nonmutation",
                                                                    "clone",
                                                                    "mutate",
                                                                    "race",
                                                                    "concurrent",
                                                                    "concurrency",
                                                                    "parallel",
                                                                    "thread-safe",
                                                                    "thread safe",
                                                                    "browser",
                                                                    "render",
                                                                    "renders",
                                                                    "rendered",
                                                                    "display",
                                                                    "visible",
                                                                    "responsive",
                                                                    "accessibility",
                                                                    "auth",
                                                                    "authorization",
                                                                    "security",
                                                                    "permission",
                                                                    "secret",
                                                                    "token",
                                                                    "injection",
                                                                    "grammar",
                                                                    "parse",
                                                                    "delimiter",
                                                                    "invalid",
                                                                    "format",
                                                                    "validation",
                                                                    "validate",
                                                                    "reject",
                                                                    "accept",
                                                                    "error",
                                                                    "input",
                                                                    "request",
                                                                    "argument",
                                                                    "parameter",
                                                                    "when",
                                                                    " if ",
                                                                    "for each",
                                                                    "based on",
                                                                    "according to",
                                                                    "sort",
                                                                    "filter",
                                                                    "query",
                                                                    "database",
                                                                    "network",
                                                                    "collection",
                                                                    "list",
                                                                    "map",
                                                                    "preserve",
                                                                    "compatib",
                                                                    "external consumer"};

constexpr std::array<std::string_view, 41> kDeclarationPhrases = {"workspace root",
                                                                  "live in",
                                                                  "lives in",
                                                                  "located in",
                                                                  "located at",
                                                                  "file path",
                                                                  "at path",
                                                                  "declare package",
                                                                  "declares package",
                                                                  "package declaration",
                                                                  "defines a function",
                                                                  "define a function",
                                                                  "declares a function",
                                                                  "declare a function",
                                                                  "defines a class",
                                                                  "define a class",
                                                                  "declares a class",
                                                                  "declare a class",
                                                                  "defines an interface",
                                                                  "define an interface",
                                                                  "declares an interface",
                                                                  "define a struct",
                                                                  "declares a struct",
                                                                  "define an enum",
                                                                  "declares an enum",
                                                                  "defines a method",
                                                                  "define a method",
                                                                  "declares a method",
                                                                  "declare a method",
                                                                  "defines a route",
                                                                  "define a route",
                                                                  "declares a route",
                                                                  "declare a route",
                                                                  "define an api",
                                                                  "declares an api",
                                                                  "declare an api",
                                                                  "define an endpoint",
                                                                  "declares an endpoint",
                                                                  "declare an endpoint",
                                                                  "method signature",
                                                                  "api signature"};

constexpr std::array<std::string_view, 4> kExportPhrases = {"public export", "re-export",
                                                            "reexport", "exact export"};
constexpr std::array<std::string_view, 4> kCallableWords = {"function", "method", "getter",
                                                            "property"};
constexpr std::array<std::string_view, 4> kLiteralPhrases = {"literal string", "literal number",
                                                             "literal boolean", "constant value"};
constexpr std::array<std::string_view, 11> kPageRequestWords = {
    "api", "endpoint", "handler", "request", "response", "http",
    "get", "post",     "put",     "patch",   "delete"};
constexpr std::array<std::string_view, 5> kToolLeadIns = {"use ", "using ", "via ", "leverage ",
                                                          "utilize "};
constexpr std::array<std::string_view, 15> kToolExclusions = {
    "reject", "accept", "return", "when",  " if ",  "error", "invalid", "must",
    "print",  "output", "empty",  "input", "raise", "exit",  "fail"};

bool IsAsciiLetters(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

bool IsAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool StartsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

template <size_t N>
bool AnyStandalone(std::string_view text, const std::array<std::string_view, N>& tokens) {
  for (auto t : tokens)
    if (containsContractStandaloneToken(text, t)) return true;
  return false;
}

}  // namespace

bool contractProofTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view trimContractListMarkers(std::string_view s) {
  return base::TrimLeft(s, kListMarkers);
}

std::string_view trimContractBracketsAndQuotes(std::string_view s) {
  return base::Trim(s, kBracketsAndQuotes);
}

bool containsContractProofTerm(std::string_view text, std::span<const std::string_view> terms) {
  for (auto term : terms) {
    if (IsAsciiLetters(term)) {
      if (containsContractProofTermLeftBound(text, term)) return true;
    } else if (!term.empty() && text.find(term) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool containsContractProofTerm(std::string_view text,
                               std::initializer_list<std::string_view> terms) {
  return containsContractProofTerm(text,
                                   std::span<const std::string_view>(terms.begin(), terms.size()));
}

bool containsContractProofTermLeftBound(std::string_view text, std::string_view term) {
  if (term.empty()) return false;
  size_t from = 0;
  while (from <= text.size()) {
    size_t idx = text.find(term, from);
    if (idx == std::string_view::npos) return false;
    bool left = idx == 0 || !contractProofTokenChar(text[idx - 1]);
    if (left && !contractProofTermIsFalseInflection(text, idx, term)) return true;
    from = idx + term.size();
  }
  return false;
}

bool contractProofTermIsFalseInflection(std::string_view text, size_t index,
                                        std::string_view term) {
  if (term != "auth" || index > text.size()) return false;
  std::string_view rest = text.substr(index);
  if (rest.size() < term.size() + 2) return false;
  rest.remove_prefix(term.size());
  if (!rest.starts_with("or")) return false;
  std::string_view after = rest.substr(2);
  for (std::string_view ending : {"", "s", "ed", "ing", "ship", "'s", "s'"}) {
    if (!after.starts_with(ending)) continue;
    std::string_view tail = after.substr(ending.size());
    if (tail.empty() || !contractProofTokenChar(tail[0])) return true;
  }
  return false;
}

bool containsContractStandaloneToken(std::string_view text, std::string_view token) {
  token = base::TrimSpace(token);
  if (token.empty()) return false;
  size_t from = 0;
  while (true) {
    size_t idx = text.find(token, from);
    if (idx == std::string_view::npos) return false;
    size_t end = idx + token.size();
    bool before = idx == 0 || !contractProofTokenChar(text[idx - 1]);
    bool after = end >= text.size() || !contractProofTokenChar(text[end]);
    if (before && after) return true;
    from = end;
  }
}

std::string contractProofTextWithoutWorkspacePaths(std::string_view text) {
  std::string out;
  bool first = true;
  for (auto word : base::Fields(text)) {
    if (!first) out.push_back(' ');
    first = false;
    std::string_view core = trimContractBracketsAndQuotes(word);
    if (core.find('/') != std::string_view::npos || core.find('.') != std::string_view::npos)
      continue;
    out.append(word);
  }
  return out;
}

bool contractClauseHasDynamicBehavior(std::string_view text) {
  return containsContractProofTerm(contractProofTextWithoutWorkspacePaths(text),
                                   kDynamicBehaviorTerms);
}

bool contractToolSelectionDirective(std::string_view clause) {
  std::string lowered = base::ToLower(base::TrimSpace(clause));
  std::string_view rest = trimContractListMarkers(lowered);
  bool led = false;
  for (auto lead : kToolLeadIns) {
    if (rest.starts_with(lead)) {
      rest.remove_prefix(lead.size());
      led = true;
      break;
    }
  }
  if (!led) return false;
  rest = base::TrimSpace(rest);
  if (!rest.starts_with('`')) return false;
  size_t close = rest.find('`', 1);
  if (close == std::string_view::npos) return false;
  if (base::TrimSpace(rest.substr(1, close - 1)).empty()) return false;
  return !containsContractProofTerm(lowered, kToolExclusions);
}

bool contractESMImportDeclaration(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.size() <= 6 || !t.starts_with("import ")) return false;
  size_t from = t.rfind(" from ");
  if (from == std::string_view::npos || from < 8) return false;
  std::string_view spec = base::TrimSpace(t.substr(from + 6));
  if (spec.ends_with(';')) spec.remove_suffix(1);
  if (spec.size() <= 2) return false;
  char q = spec.front();
  return (q == '\'' || q == '"') && spec.back() == q;
}

bool contractExplicitESMImportRequirement(std::string_view clause) {
  int declarations = 0;
  std::vector<std::string_view> others;
  for (auto raw : base::Split(clause, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    line = trimContractListMarkers(line);
    if (contractESMImportDeclaration(line)) {
      ++declarations;
    } else {
      others.push_back(line);
    }
  }
  if (declarations == 0) return false;
  if (contractClauseHasDynamicBehavior(base::ToLower(base::Join(others, " ")))) return false;
  for (auto line : others) {
    std::string lower = base::ToLower(line);
    if (!base::TrimSpace(lower).starts_with("import ")) return false;
  }
  return true;
}

bool contractLeadingPageArtifactAction(std::string_view lower) {
  auto words = base::Fields(trimContractListMarkers(base::TrimSpace(lower)));
  if (words.size() < 2) return false;
  std::string_view verb = base::Trim(words[0], kBracketsQuotesAndMarks);
  if (verb != "add" && verb != "build" && verb != "write" && verb != "create" &&
      verb != "implement")
    return false;
  for (size_t i = 1; i < words.size() && i <= 5; ++i) {
    std::string_view w = base::Trim(words[i], kBracketsQuotesAndMarks);
    if (w == "page" || w == "pages") return true;
    for (std::string_view stop : {"of", "on", "to", "at", "in", "for", "from", "with"})
      if (w == stop) return false;
  }
  return false;
}

bool contractHasLiteralRoutePath(std::string_view clause) {
  for (auto word : base::Fields(clause)) {
    std::string_view w = base::Trim(word, kBracketsQuotesAndMarks);
    if (w.size() < 2 || w[0] != '/' || w.starts_with("//")) continue;
    bool ok = true;
    for (char c : w.substr(1)) {
      if (!(IsAsciiLetterOrDigit(c) || c == '-' || c == '/' || c == '_' || c == '[' || c == ']')) {
        ok = false;
        break;
      }
    }
    if (ok) return true;
  }
  return false;
}

bool contractExplicitPageRoutePlacement(std::string_view clause, std::string_view lower) {
  return contractLeadingPageArtifactAction(lower) && contractHasLiteralRoutePath(clause) &&
         !AnyStandalone(lower, kPageRequestWords);
}

bool contractPathLikeArtifactToken(std::string_view word) {
  if (word.empty()) return false;
  size_t dot = word.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot == word.size() - 1) return false;
  for (char c : word.substr(dot + 1))
    if (!(IsAsciiLetterOrDigit(c) || c == '-' || c == '_')) return false;
  return true;
}

bool contractExplicitNamedArtifactAction(std::string_view clause, std::string_view lower) {
  std::string_view t = trimContractListMarkers(base::TrimSpace(lower));
  if (!StartsWithAny(t, {"create ", "add ", "write ", "complete "})) return false;
  for (auto word : base::Fields(clause))
    if (contractPathLikeArtifactToken(trimContractBracketsAndQuotes(word))) return true;
  return false;
}

bool contractNamedFileArtifactAction(std::string_view lower) {
  size_t sep = lower.find(" - ");
  if (sep == std::string_view::npos || sep < 1) return false;
  std::string_view head = base::TrimSpace(lower.substr(0, sep));
  head = base::TrimLeft(head, "0123456789. )\t");
  head = base::Trim(head, "`'\" ");
  if (head.empty() ||
      (head.find('/') == std::string_view::npos && head.find('.') == std::string_view::npos))
    return false;
  std::string_view tail = base::TrimSpace(lower.substr(sep + 3));
  return StartsWithAny(tail, {"create", "add", "write", "complete", "rewrite", "modify", "update"});
}

bool contractSeededArtifactAction(std::string_view clause, std::string_view lower) {
  auto words = base::Fields(trimContractListMarkers(base::TrimSpace(lower)));
  if (words.empty()) return false;
  if (!contractPathLikeArtifactToken(trimContractBracketsAndQuotes(words[0]))) return false;
  if (lower.find("seeded") == std::string_view::npos) return false;
  if (!containsContractProofTerm(lower, {"modify", "rewrite", "complete", "update"})) return false;
  return clause.find('(') != std::string_view::npos;
}

bool contractBareArtifactClause(std::string_view clause) {
  static const RE2 kBareArtifact(R"(^[a-z0-9_./-]+\.[a-z0-9]+(\s*\([^)]*\))?\s*$)");
  std::string lowered = base::ToLower(base::TrimSpace(clause));
  std::string_view t = lowered;
  while (true) {
    if (t.starts_with('-') || t.starts_with('*')) {
      t.remove_prefix(1);
    } else if (t.starts_with("\xE2\x80\xA2")) {
      t.remove_prefix(3);
    } else {
      break;
    }
    t = base::TrimSpace(t);
  }
  return RE2::PartialMatch(t, kBareArtifact);
}

bool isContractSourceShape(std::string_view clause) {
  std::string lower = base::ToLower(base::TrimSpace(clause));
  if (lower.empty()) return false;
  if (contractExplicitESMImportRequirement(clause)) return true;
  if (contractClauseHasDynamicBehavior(lower)) return false;
  if (contractExplicitPageRoutePlacement(clause, lower) ||
      contractExplicitNamedArtifactAction(clause, lower) ||
      contractNamedFileArtifactAction(lower) || contractBareArtifactClause(clause) ||
      contractSeededArtifactAction(clause, lower))
    return true;
  if (containsContractProofTerm(lower, kExportPhrases)) return true;
  if (lower.find("must contain exactly") != std::string::npos &&
      lower.find("export") != std::string::npos)
    return true;
  if (containsContractProofTerm(lower, kDeclarationPhrases)) return true;
  if (lower.find("file") != std::string::npos &&
      containsContractProofTerm(lower, {"create", "add", "write"}))
    return true;
  if (!containsContractProofTerm(lower, kCallableWords) &&
      clause.find("()") == std::string_view::npos)
    return false;
  if (!containsContractProofTerm(lower, {"return"})) return false;
  if (clause.find('`') != std::string_view::npos || clause.find('"') != std::string_view::npos)
    return true;
  if (clause.find('\'') != std::string_view::npos && lower.find("literal") != std::string::npos)
    return true;
  return containsContractProofTerm(lower, kLiteralPhrases);
}

}  // namespace tessivane::agentloop::detail
