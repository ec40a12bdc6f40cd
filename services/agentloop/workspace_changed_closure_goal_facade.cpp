// Transparent facade specifications prescribed by the goal text: the goal section of a
// TypeScript file, its code blocks introduced by an anchor sentence that fixes the exact export
// surface, and the one maximal facade they describe, sealed as a host clause.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "internal/base/strings.h"
#include "internal/indexer/treesitter/treesitter.h"
#include "services/agentloop/contract_seal.h"
#include "services/agentloop/proof_support.h"
#include "services/agentloop/workspace_changed_closure_facade.h"

namespace tessivane::services {

namespace {

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string> goalLines(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    t.push_back(text[i]);
  }
  std::vector<std::string> out;
  for (auto piece : base::Split(t, "\n")) out.emplace_back(piece);
  return out;
}

bool isFence(std::string_view line) {
  return base::TrimSpace(line).starts_with("```");
}

const RE2& decoratedHeadingRE() {
  static const RE2 re("^\\s*={3,}\\s*(.+?)\\s*={3,}\\s*$");
  return re;
}
const RE2& ordinalRE() {
  static const RE2 re("^\\s*\\d+[.)]\\s*");
  return re;
}
const RE2& numberedHeadingRE() {
  static const RE2 re("^\\s*[1-9][0-9]*\\)\\s+`?([^\\s`]+)`?(?:\\s+\\([^\\n]*\\))?\\s*$");
  return re;
}

std::string trimBackticks(std::string s) {
  while (!s.empty() && s.front() == '`') s.erase(s.begin());
  while (!s.empty() && s.back() == '`') s.pop_back();
  return s;
}

// The goal-path form of 0.22: backslashes to "/", trimmed, one leading "./" removed, lower-cased.
std::string goalPathKey(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  p = trim(p);
  if (p.starts_with("./")) p = p.substr(2);
  return lower(p);
}

constexpr std::array<std::string_view, 22> kNegative = {
    "must not", "mustn't",   "shall not",  "should not",  "do not",     "don't",
    "never",    "forbidden", "prohibited", "not allowed", "do not use", "avoid",
    "legacy",   "example",   "sample",     "exclude",     "omit",       "remove",
    "without",  "instead",   "deprecated", "except"};
constexpr std::array<std::string_view, 20> kCountWords = {
    "one",     "two",     "three",     "four",     "five",     "six",      "seven",
    "eight",   "nine",    "ten",       "eleven",   "twelve",   "thirteen", "fourteen",
    "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty"};

}  // namespace

std::optional<std::string> ExactDecoratedGoalFileSection(std::string_view goal,
                                                         std::string_view path) {
  const std::string want = goalPathKey(path);
  const auto lines = goalLines(goal);
  struct section {
    std::string title;
    std::vector<std::string> lines;
  };
  std::vector<section> sections;
  bool fence = false;
  for (const auto& line : lines) {
    std::string title;
    if (!fence && RE2::FullMatch(line, decoratedHeadingRE(), &title) &&
        title.find_first_not_of("= \t") != std::string::npos) {
      std::string t = trim(title);
      RE2::Replace(&t, ordinalRE(), "");
      t = goalPathKey(trimBackticks(trim(t)));
      sections.push_back({t, {line}});
      continue;
    }
    if (isFence(line)) fence = !fence;
    if (!sections.empty()) sections.back().lines.push_back(line);
  }
  std::optional<std::string> found;
  for (const auto& s : sections) {
    std::string text = trim(base::Join(s.lines, "\n"));
    if (text.empty() || s.title != want) continue;
    if (found) return std::nullopt;
    found = std::move(text);
  }
  return found;
}

std::string changedClosureNormalizedFacadeAnchor(std::string_view text) {
  std::string stripped;
  for (char c : text)
    if (c != '*' && c != '_' && c != '`' && c != '~') stripped.push_back(c);
  std::vector<std::string> words;
  for (auto w : base::Fields(stripped)) words.emplace_back(w);
  return lower(base::Join(words, " "));
}

bool changedClosureGoalAnchorHasNegativeFacadeDirective(std::string_view normalized) {
  return std::any_of(kNegative.begin(), kNegative.end(), [&](std::string_view w) {
    return normalized.find(w) != std::string_view::npos;
  });
}

bool changedClosureGoalAnchorHasPositiveCountAfter(std::string_view normalized,
                                                   std::string_view phrase) {
  const size_t at = normalized.find(phrase);
  if (at == std::string_view::npos) return false;
  std::string_view rest = normalized.substr(at + phrase.size());
  std::string word;
  auto judge = [&](const std::string& w) -> std::optional<bool> {
    if (w == "zero" || w == "no" || w == "none") return false;
    if (std::find(kCountWords.begin(), kCountWords.end(), w) != kCountWords.end()) return true;
    if (!w.empty() && w.size() <= 18 &&
        std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        std::stoll(w) > 0)
      return true;
    return std::nullopt;
  };
  for (size_t i = 0; i <= rest.size(); ++i) {
    const char c = i < rest.size() ? rest[i] : ' ';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word.push_back(c);
      continue;
    }
    if (word.empty()) continue;
    if (auto v = judge(word)) return *v;
    word.clear();
  }
  return false;
}

bool changedClosureGoalCodeBlockHasAffirmativeFacadeAnchor(std::string_view anchor) {
  const std::string n = changedClosureNormalizedFacadeAnchor(anchor);
  if (n.empty() || changedClosureGoalAnchorHasNegativeFacadeDirective(n)) return false;
  bool counted = false;
  for (std::string_view phrase :
       {"must contain exactly", "shall contain exactly", "required to contain exactly"})
    if (changedClosureGoalAnchorHasPositiveCountAfter(n, phrase)) {
      counted = true;
      break;
    }
  if (!counted) return false;
  for (std::string_view topic : {"public export", "declaration", "api", "type surface"})
    if (n.find(topic) != std::string::npos) return true;
  return false;
}

bool changedClosureGoalCodeBlockHasNumberedFacadeAnchor(std::string_view anchor) {
  const std::string n = changedClosureNormalizedFacadeAnchor(anchor);
  if (n.empty() || changedClosureGoalAnchorHasNegativeFacadeDirective(n)) return false;
  return n.ends_with("it must export:") ||
         n.find("re-export it rather than fork") != std::string::npos;
}

bool changedClosureNumberedGoalSectionHasExactlyOneMustExport(std::string_view section) {
  int count = 0;
  for (const auto& line : goalLines(section)) {
    const std::string n = changedClosureNormalizedFacadeAnchor(line);
    if (!changedClosureGoalAnchorHasNegativeFacadeDirective(n) && n.ends_with("it must export:"))
      ++count;
  }
  return count == 1;
}

bool changedClosureGoalAnchorLineContinues(std::string_view line) {
  const std::string t = trim(line);
  return !t.empty() && (t.back() == ';' || t.back() == ',' || t.back() == '(' || t.back() == '[');
}

std::string changedClosureGoalCodeBlockAnchor(const std::vector<std::string>& lines, size_t first) {
  size_t i = first;
  while (i > 0) {
    const std::string t = trim(lines[i - 1]);
    if (!t.empty() && !t.starts_with("```")) break;
    --i;
  }
  if (i == 0) return "";
  size_t top = i - 1;
  std::string anchor = trim(lines[top]);
  while (top > 0) {
    const std::string above = trim(lines[top - 1]);
    if (above.empty() || !changedClosureGoalAnchorLineContinues(above)) break;
    anchor = above + "\n" + anchor;
    --top;
  }
  return anchor;
}

std::vector<changedClosureGoalCodeBlock> changedClosureGoalInlineExportBlocks(
    const std::vector<std::string>& lines) {
  std::vector<changedClosureGoalCodeBlock> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string start = trim(lines[i]);
    if (!start.starts_with("export type ") && !start.starts_with("export interface ")) continue;
    std::vector<std::string> collected;
    for (size_t j = i; j < lines.size() && j < i + 64; ++j) {
      const std::string t = trim(lines[j]);
      collected.push_back(t);
      if (t.starts_with("export {") && t.find(" from ") != std::string::npos) {
        const std::string text = trim(base::Join(collected, "\n"));
        if (!text.empty()) out.push_back({text, changedClosureGoalCodeBlockAnchor(lines, i)});
        break;
      }
    }
  }
  return out;
}

std::vector<changedClosureGoalCodeBlock> changedClosureGoalCodeBlocks(std::string_view text) {
  const auto lines = goalLines(text);
  std::vector<changedClosureGoalCodeBlock> out;
  bool fence = false;
  size_t fenceStart = 0;
  std::vector<std::string> fenceLines, indented;
  size_t indentedStart = 0;
  auto flush = [&] {
    const std::string t = trim(base::Join(indented, "\n"));
    if (!t.empty()) out.push_back({t, changedClosureGoalCodeBlockAnchor(lines, indentedStart)});
    indented.clear();
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (fence) {
      if (isFence(line)) {
        fence = false;
        const std::string t = trim(base::Join(fenceLines, "\n"));
        if (!t.empty()) out.push_back({t, changedClosureGoalCodeBlockAnchor(lines, fenceStart)});
        fenceLines.clear();
      } else {
        fenceLines.push_back(line);
      }
      continue;
    }
    if (isFence(line)) {
      flush();
      fence = true;
      fenceStart = i;
    } else if (line.starts_with("\t")) {
      if (indented.empty()) indentedStart = i;
      indented.push_back(line.substr(1));
    } else if (line.starts_with("    ")) {
      if (indented.empty()) indentedStart = i;
      indented.push_back(line.substr(4));
    } else if (!base::TrimSpace(line).empty()) {
      flush();
    } else if (!indented.empty()) {
      indented.emplace_back();
    }
  }
  if (fence) return {};
  flush();
  auto inline_ = changedClosureGoalInlineExportBlocks(lines);
  out.insert(out.end(), inline_.begin(), inline_.end());
  return out;
}

bool changedClosureTransparentFacadeSpecStrictSuperset(
    const changedClosureTransparentFacadeSpec& larger,
    const changedClosureTransparentFacadeSpec& smaller) {
  if (larger.Path != smaller.Path || larger.TargetPath != smaller.TargetPath ||
      larger.Reexports.size() != smaller.Reexports.size() ||
      larger.TypeDeclarations.size() <= smaller.TypeDeclarations.size())
    return false;
  for (size_t i = 0; i < larger.Reexports.size(); ++i)
    if (larger.Reexports[i].Source != smaller.Reexports[i].Source ||
        !changedClosureSameStringSet(larger.Reexports[i].Names, smaller.Reexports[i].Names))
      return false;
  for (const auto& d : smaller.TypeDeclarations) {
    auto it = std::find_if(larger.TypeDeclarations.begin(), larger.TypeDeclarations.end(),
                           [&](const auto& l) { return l.Name == d.Name; });
    if (it == larger.TypeDeclarations.end() || it->Canonical != d.Canonical) return false;
  }
  return true;
}

std::optional<changedClosureTransparentFacadeSpec>
changedClosureTransparentFacadeSpecFromGoalCodeBlocks(std::string_view path,
                                                      std::string_view section,
                                                      changedClosureGoalAnchorPredicate anchor) {
  if (!anchor) return std::nullopt;
  std::map<std::string, changedClosureTransparentFacadeSpec> candidates;
  for (const auto& block : changedClosureGoalCodeBlocks(section)) {
    if (!anchor(block.Anchor)) continue;
    auto [parsed, ok] =
        indexer::treesitter::ParseTypeScriptDeclarationFacade(nullptr, path, block.Text);
    if (!ok) continue;
    std::vector<changedClosureTransparentFacadeType> types;
    for (const auto& t : parsed.TypeDeclarations) types.push_back({t.Name, t.Canonical});
    std::vector<changedClosureTransparentFacadeReexport> reexports;
    for (const auto& r : parsed.Reexports) reexports.push_back({r.Source, r.Names});
    auto spec = changedClosureTransparentFacadeSpecFromFacade(
        path, parsed.TypeDeclarationCount, parsed.PublicExportCount, types, reexports);
    if (!spec) continue;
    auto digest = changedClosureTransparentFacadeSpecDigest(*spec);
    if (!digest) continue;
    candidates.emplace(*digest, std::move(*spec));
  }
  std::vector<const changedClosureTransparentFacadeSpec*> kept;
  for (const auto& [digest, spec] : candidates) {
    bool dominated = false;
    for (const auto& [other, larger] : candidates)
      if (other != digest && changedClosureTransparentFacadeSpecStrictSuperset(larger, spec))
        dominated = true;
    if (!dominated) kept.push_back(&spec);
  }
  if (kept.size() != 1) return std::nullopt;
  return *kept[0];
}

bool changedClosureHasExactDecoratedGoalFileHeading(std::string_view goal, std::string_view path) {
  const std::string p = coverageRelPath(path);
  if (p == ".") return false;
  for (const auto& line : goalLines(goal)) {
    std::string title;
    if (!RE2::FullMatch(line, decoratedHeadingRE(), &title)) continue;
    std::string t = trim(title);
    RE2::Replace(&t, ordinalRE(), "");
    if (trimBackticks(trim(t)) == p) return true;
  }
  return false;
}

std::optional<std::string> changedClosureExactNumberedGoalFileSection(std::string_view goal,
                                                                      std::string_view path) {
  const std::string p = coverageRelPath(path);
  if (p == ".") return std::nullopt;
  const auto lines = goalLines(goal);
  std::optional<size_t> start, end;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string token;
    if (!RE2::FullMatch(lines[i], numberedHeadingRE(), &token)) continue;
    if (!start) {
      if (token == p) start = i;
      continue;
    }
    if (token == p) return std::nullopt;
    if (!end) end = i;
  }
  if (!start) return std::nullopt;
  const size_t stop = end.value_or(lines.size());
  if (*start + 1 >= stop) return std::nullopt;
  std::vector<std::string> body(lines.begin() + static_cast<long>(*start) + 1,
                                lines.begin() + static_cast<long>(stop));
  return base::Join(body, "\n");
}

std::optional<changedClosureTransparentFacadeSpec>
changedClosureTransparentFacadeSpecFromNumberedGoalSection(std::string_view path,
                                                           std::string_view section) {
  if (!changedClosureNumberedGoalSectionHasExactlyOneMustExport(section)) return std::nullopt;
  return changedClosureTransparentFacadeSpecFromGoalCodeBlocks(
      path, section, changedClosureGoalCodeBlockHasNumberedFacadeAnchor);
}

std::optional<changedClosureTransparentFacadeSpec> changedClosureTransparentFacadeSpecFromGoal(
    std::string_view path, std::string_view goal) {
  auto decorated = ExactDecoratedGoalFileSection(goal, path);
  auto numbered = changedClosureExactNumberedGoalFileSection(goal, path);
  if (numbered && changedClosureHasExactDecoratedGoalFileHeading(goal, path)) return std::nullopt;
  if (decorated)
    return changedClosureTransparentFacadeSpecFromGoalCodeBlocks(
        path, *decorated, changedClosureGoalCodeBlockHasAffirmativeFacadeAnchor);
  if (numbered) return changedClosureTransparentFacadeSpecFromNumberedGoalSection(path, *numbered);
  return std::nullopt;
}

std::vector<agentloop::ContractClause> changedClosureHostTransparentFacadeClauses(
    std::string_view goal, std::string_view task_id, const std::vector<std::string>& files,
    const std::vector<agentloop::SourceSnapshot>& sources) {
  std::vector<agentloop::ContractClause> out;
  std::set<std::string> seen;
  for (const auto& f : files) {
    const std::string p = coverageRelPath(f);
    const std::string l = lower(p);
    if (p == "." || !l.ends_with(".ts") || l.ends_with(".d.ts") || !seen.insert(p).second) continue;
    auto spec = changedClosureTransparentFacadeSpecFromGoal(p, goal);
    if (!spec) continue;
    auto text = changedClosureTransparentFacadeHostClauseText(*spec);
    if (!text) continue;
    const std::string id = changedClosureTransparentFacadeHostClauseID(task_id, text->second);
    if (id.empty()) continue;
    out.push_back({.ID = id, .Text = text->first, .Category = "source_shape", .Sources = sources});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

}  // namespace tessivane::services
