#include "internal/agentloop/protected_files.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/agentloop/match_util.h"
#include "internal/agentloop/rollback_nodes.h"
#include "internal/agentloop/workspace_files.h"
#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {

namespace {

using detail::AllMatches;

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

const RE2& reToken() {
  static const RE2 re("[A-Za-z_][A-Za-z0-9_-]+|[0-9]+");
  return re;
}
const RE2& reCollectionAssertion() {
  static const RE2 re(R"re((?i)expected\s*\[([^\]]*)\]\s*to\s+include\s+['"]([^'"]+)['"])re");
  return re;
}
const RE2& reQuoted() {
  static const RE2 re(R"re(['"]([^'"]+)['"])re");
  return re;
}
const RE2& reBracketLiteral() {
  static const RE2 re(R"((?s)\[[^\[\]]{0,600}\])");
  return re;
}
const RE2& reMissingProperty() {
  static const RE2 re(
      R"re((?i)([A-Za-z0-9_./\\-]+(?:\.test|\.spec)\.(?:ts|tsx|js|jsx))\(\d+,\d+\):\s*error TS2741:\s*Property ['"]([^'"]+)['"] is missing)re");
  return re;
}
const RE2& reMatcherCall() {
  static const RE2 re(R"(\.to[A-Z][A-Za-z0-9_]*\()");
  return re;
}

size_t countOf(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string_view::npos;
       p = hay.find(needle, p + needle.size()))
    ++n;
  return n;
}

std::string stripLeadSlash(std::string_view p) {
  return std::string(base::TrimPrefix(base::TrimPrefix(p, "./"), "/"));
}

bool namedByEvidence(std::string_view path, std::string_view lowerEvidence) {
  return base::Contains(lowerEvidence, base::ToLower(path)) ||
         base::Contains(lowerEvidence, base::ToLower(baseName(path)));
}

std::string joinLines(const std::vector<std::string>& evidence) {
  return base::Join(std::span<const std::string>(evidence), "\n");
}

// The snapshot walks: files below the root, skipped folders (the root's own name included) left
// out, links never followed.
void walkFiles(std::string_view root,
               const std::function<void(const base::ConfinedRoot&, const std::string&,
                                        const struct stat&)>& fn) {
  if (base::TrimSpace(root).empty()) return;
  if (workspaceContextSkipDirs().contains(base::filepath::Base(root))) return;
  auto r = base::ConfinedRoot::Open(root);
  if (!r) return;
  walkWorkspace(*r, true, [&](const std::string& rel, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) fn(*r, rel, st);
    return WalkStep::kContinue;
  });
}

std::optional<std::string> replaceOnce(std::string_view content, std::string_view oldText,
                                       std::string_view newText) {
  if (oldText.empty() || countOf(content, oldText) != 1) return std::nullopt;
  size_t at = content.find(oldText);
  return std::string(content.substr(0, at)) + std::string(newText) +
         std::string(content.substr(at + oldText.size()));
}

}  // namespace

bool isTestPath(std::string_view path) {
  if (base::HasSuffix(path, "_test.go")) return true;
  std::string_view b = baseName(path);
  for (std::string_view suffix : {"_test.py", ".test.ts", ".test.tsx", ".test.js", ".test.jsx",
                                  ".test.mjs", ".spec.ts", ".spec.tsx", ".spec.js", ".spec.jsx"})
    if (base::HasSuffix(b, suffix)) return true;
  return false;
}

bool isProtectedPath(std::string_view path) {
  static const std::set<std::string_view> names = {
      "go.mod",         "go.sum",         "bun.lockb",        "yarn.lock",        "Cargo.lock",
      "Cargo.toml",     "Gemfile.lock",   "package.json",     "jsconfig.json",    "tsconfig.json",
      "pnpm-lock.yaml", "pyproject.toml", "requirements.txt", "package-lock.json"};
  return names.contains(baseName(path)) || isTestPath(path);
}

nlohmann::ordered_json ToJSON(const TestEditAuthorization& a) {
  return base::Obj()
      .Field("path", a.Path)
      .Field("old", a.Old)
      .Field("new", a.New)
      .FieldOmitEmpty("reason", a.Reason)
      .Build();
}

std::optional<TestEditAuthorization> decodeTestEditAuthorization(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  TestEditAuthorization a;
  // An exact key wins over one that differs only in case.
  for (const char* key : {"path", "old", "new", "reason"}) {
    const nlohmann::json* v = nullptr;
    if (auto it = j.find(key); it != j.end()) {
      v = &*it;
    } else {
      for (auto it2 = j.begin(); it2 != j.end(); ++it2)
        if (base::EqualFold(it2.key(), key)) {
          v = &*it2;
          break;
        }
    }
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    std::string s = v->get<std::string>();
    std::string_view k = key;
    (k == "path" ? a.Path : k == "old" ? a.Old : k == "new" ? a.New : a.Reason) = std::move(s);
  }
  return a;
}

ProtectedSnapshot SnapshotProtectedFiles(std::string_view root) {
  ProtectedSnapshot out;
  walkFiles(root, [&](const base::ConfinedRoot& r, const std::string& rel, const struct stat&) {
    if (!isProtectedPath(rel)) return;
    if (auto content = readFileAt(r, rel)) out[rel] = std::move(*content);
  });
  return out;
}

std::set<std::string> SnapshotSeededPaths(std::string_view root) {
  std::set<std::string> out;
  walkFiles(root, [&](const base::ConfinedRoot&, const std::string& rel, const struct stat&) {
    out.insert(rel);
  });
  return out;
}

std::vector<std::string> ChangedProtectedTestPaths(std::string_view root,
                                                   const ProtectedSnapshot& snapshot) {
  std::vector<std::string> out;
  auto r = base::ConfinedRoot::Open(root);
  for (const auto& [path, content] : snapshot) {
    if (!isTestPath(path)) continue;
    auto now = r ? readFileAt(*r, path) : std::nullopt;
    if (!now || *now != content) out.push_back(path);
  }
  return out;
}

namespace detail {

std::set<std::string> tokenSet(std::string_view text) {
  std::set<std::string> out;
  std::string lower = base::ToLower(text);
  for (const auto& m : AllMatches(reToken(), lower)) out.emplace(m.groups[0]);
  return out;
}

std::vector<std::string> quotedValues(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& m : AllMatches(reQuoted(), text)) out.emplace_back(m.groups[1]);
  return out;
}

bool equalFoldSlice(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!base::EqualFold(a[i], b[i])) return false;
  return true;
}

std::string appendCollectionLiteral(std::string_view literal, std::string_view value) {
  size_t close = literal.rfind(']');
  if (close == std::string_view::npos || close == 0 || base::TrimSpace(value).empty()) return "";
  std::string_view before = literal.substr(0, close);
  std::string_view head = base::TrimRight(before, " \t\r\n");
  std::string_view ws = before.substr(head.size());
  char quote = '"';
  for (char c : literal)
    if (c == '\'' || c == '"') {
      quote = c;
      break;
    }
  return std::string(head) + ", " + quote + std::string(value) + quote + std::string(ws) +
         std::string(literal.substr(close));
}

bool replacementIntroducesGoalContract(std::string_view oldText, std::string_view newText,
                                       const std::set<std::string>& goalTokens) {
  auto oldTokens = tokenSet(oldText);
  for (const auto& t : tokenSet(newText))
    if (!oldTokens.contains(t) && goalTokens.contains(t)) return true;
  return false;
}

bool replacementPreservesAssertionStrength(std::string_view oldText, std::string_view newText) {
  std::string lo = base::ToLower(oldText), ln = base::ToLower(newText);
  for (std::string_view marker : {".skip(", ".todo(", "xdescribe(", "xit("})
    if (base::Contains(ln, marker) && !base::Contains(lo, marker)) return false;
  if (countOf(newText, "expect(") < countOf(oldText, "expect(")) return false;
  std::set<std::string> newMatchers;
  for (const auto& m : AllMatches(reMatcherCall(), newText)) newMatchers.emplace(m.groups[0]);
  for (const auto& m : AllMatches(reMatcherCall(), oldText))
    if (!newMatchers.contains(std::string(m.groups[0]))) return false;
  return true;
}

std::pair<std::vector<std::string>, bool> insertedLines(std::string_view oldText,
                                                        std::string_view newText) {
  std::string o = base::ReplaceAll(oldText, "\r\n", "\n");
  std::string n = base::ReplaceAll(newText, "\r\n", "\n");
  auto oldLines = base::Split(o, "\n");
  std::vector<std::string> inserted;
  size_t pos = 0;
  for (auto line : base::Split(n, "\n")) {
    if (pos < oldLines.size() && line == oldLines[pos]) {
      ++pos;
      continue;
    }
    inserted.emplace_back(line);
  }
  return {inserted, pos == oldLines.size()};
}

std::string resolveProtectedSnapshotPath(std::string_view raw, const ProtectedSnapshot& snapshot) {
  std::string p(base::TrimPrefix(base::filepath::Clean(base::TrimSpace(raw)), "./"));
  if (p.empty() || p == ".") return "";
  if (snapshot.contains(p)) return p;
  std::string match;
  for (const auto& [path, content] : snapshot) {
    std::string c(base::TrimPrefix(base::filepath::Clean(path), "./"));
    if (c.empty() || c == ".") continue;
    if (c == p || base::HasSuffix(p, "/" + c)) {
      if (!match.empty() && match != path) return "";
      match = path;
    }
  }
  return match;
}

}  // namespace detail

std::vector<TestEditAuthorization> ParseTestEditAuthorizations(
    std::string_view approvedPlan, std::string_view goal,
    const std::vector<std::string>& evidence) {
  std::vector<TestEditAuthorization> out;
  auto goalTokens = detail::tokenSet(goal);
  std::string lowerEvidence = base::ToLower(joinLines(evidence));
  constexpr std::string_view kMarker = "TEST_EDIT_AUTHORIZATION:";
  for (std::string_view line : base::Split(approvedPlan, "\n")) {
    size_t at = line.find(kMarker);
    if (at == std::string_view::npos) continue;
    auto a = decodeTestEditAuthorization(base::TrimSpace(line.substr(at + kMarker.size())));
    if (!a) continue;
    std::string_view trimmed = base::TrimSpace(a->Path);
    if (base::HasPrefix(trimmed, "/")) continue;
    a->Path = stripLeadSlash(base::filepath::Clean(trimmed));
    if (a->Path == "." || a->Path == ".." || base::HasPrefix(a->Path, "../") ||
        !isTestPath(a->Path))
      continue;
    if (a->Old.empty() || a->New.empty() || a->Old == a->New) continue;
    if (!namedByEvidence(a->Path, lowerEvidence)) continue;
    if (!detail::replacementIntroducesGoalContract(a->Old, a->New, goalTokens) ||
        !detail::replacementPreservesAssertionStrength(a->Old, a->New))
      continue;
    out.push_back(std::move(*a));
  }
  return out;
}

std::vector<TestEditAuthorization> InferStaleCollectionTestAuthorizations(
    std::string_view goal, const std::vector<std::string>& evidence,
    const ProtectedSnapshot& snapshot) {
  if (snapshot.empty() || evidence.empty()) return {};
  std::string text = joinLines(evidence);
  std::string lower = base::ToLower(text);
  auto goalTokens = detail::tokenSet(goal);
  std::vector<TestEditAuthorization> candidates;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& m : AllMatches(reCollectionAssertion(), text)) {
    auto actual = detail::quotedValues(m.groups[1]);
    std::string required(base::TrimSpace(m.groups[2]));
    if (actual.empty() || required.empty() || !goalTokens.contains(base::ToLower(required)))
      continue;
    bool present = false;
    for (const auto& v : actual) present = present || base::EqualFold(v, required);
    if (present) continue;
    for (const auto& [path, content] : snapshot) {
      if (!isTestPath(path) || !namedByEvidence(path, lower)) continue;
      for (const auto& lit : AllMatches(reBracketLiteral(), content)) {
        std::string literal(lit.groups[0]);
        if (!detail::equalFoldSlice(detail::quotedValues(literal), actual)) continue;
        if (countOf(content, literal) != 1) continue;
        std::string_view after = std::string_view(content).substr(lit.end, 250);
        if (!base::Contains(after, ".toContain(") && !base::Contains(after, ".toInclude("))
          continue;
        std::string newLiteral = detail::appendCollectionLiteral(literal, required);
        if (newLiteral.empty() ||
            !detail::replacementIntroducesGoalContract(literal, newLiteral, goalTokens) ||
            !detail::replacementPreservesAssertionStrength(literal, newLiteral))
          continue;
        if (!seen.insert({path, literal}).second) continue;
        candidates.push_back(
            {path, literal, newLiteral,
             "test's allowed collection predates the goal-required literal " + required});
      }
    }
  }
  if (candidates.size() != 1) return {};
  return candidates;
}

std::vector<TestEditAuthorization> InferMissingPropertyFixtureAuthorizations(
    std::string_view goal, const std::vector<std::string>& evidence,
    const ProtectedSnapshot& snapshot, const std::map<std::string, std::string>& current) {
  std::vector<TestEditAuthorization> out;
  if (snapshot.empty() || current.empty() || evidence.empty()) return out;
  std::string text = joinLines(evidence);
  auto goalTokens = detail::tokenSet(goal);
  std::set<std::string> done;
  for (const auto& m : AllMatches(reMissingProperty(), text)) {
    std::string path = detail::resolveProtectedSnapshotPath(m.groups[1], snapshot);
    std::string property(base::TrimSpace(m.groups[2]));
    if (path.empty() || property.empty() || done.contains(path) ||
        !goalTokens.contains(base::ToLower(property)))
      continue;
    auto oldIt = snapshot.find(path);
    auto newIt = current.find(path);
    if (oldIt == snapshot.end() || newIt == current.end()) continue;
    const std::string& oldText = oldIt->second;
    const std::string& newText = newIt->second;
    if (oldText == newText || !isTestPath(path) ||
        !detail::replacementPreservesAssertionStrength(oldText, newText))
      continue;
    auto [inserted, allKept] = detail::insertedLines(oldText, newText);
    if (!allKept || inserted.empty() || inserted.size() > 3) continue;
    RE2 line("^\\s*(?:[\"']?" + RE2::QuoteMeta(property) + "[\"']?)\\s*:");
    bool ok = true;
    for (const auto& l : inserted)
      if (!base::TrimSpace(l).empty() && !RE2::PartialMatch(l, line)) ok = false;
    if (!ok) continue;
    out.push_back({path, oldText, newText,
                   "compiler-named fixture is missing goal-required property " + property});
    done.insert(path);
  }
  return out;
}

bool matchesAuthorizedTestEdit(std::string_view current, std::string_view expected) {
  if (current == expected) return true;
  if (expected.size() == current.size() + 2 && base::HasPrefix(expected, current) &&
      base::HasSuffix(expected, "\r\n"))
    return true;
  return expected.size() == current.size() + 1 && base::HasPrefix(expected, current) &&
         expected.back() == '\n';
}

base::Status ProtectedRevert::Err() const {
  if (Failed.empty()) return base::Ok();
  return base::Fail("agentloop: protected file(s) could not be restored: " +
                    base::Join(std::span<const std::string>(Failed), ", "));
}

ProtectedRevert RevertProtectedChangesScoped(std::string_view root,
                                             const ProtectedSnapshot& snapshot,
                                             const std::vector<std::string>& touched,
                                             const std::vector<TestEditAuthorization>& auths,
                                             const std::function<bool(const std::string&)>& allow) {
  ProtectedRevert out;
  if (snapshot.empty() || touched.empty()) return out;
  std::map<std::string, std::vector<const TestEditAuthorization*>> byPath;
  for (const auto& a : auths) byPath[a.Path].push_back(&a);
  auto r = base::ConfinedRoot::Open(root);
  for (const auto& raw : touched) {
    std::string path = stripLeadSlash(raw);
    auto snap = snapshot.find(path);
    if (snap == snapshot.end()) continue;
    auto current = r ? readFileAt(*r, path) : std::nullopt;
    if (current && *current == snap->second) continue;
    if (allow && !isTestPath(path) && allow(path)) continue;
    if (current && isTestPath(path)) {
      bool authorized = false;
      for (const auto* a : byPath[path]) {
        auto expected = replaceOnce(snap->second, a->Old, a->New);
        if (expected && matchesAuthorizedTestEdit(*current, *expected)) {
          authorized = true;
          break;
        }
      }
      if (authorized) {
        out.Authorized.push_back(path);
        continue;
      }
    }
    if (r && writeFileAt(*r, path, snap->second))
      out.Reverted.push_back(path);
    else
      out.Failed.push_back(path);
  }
  return out;
}

std::vector<std::string> ApplyExactTestEditAuthorizations(
    std::string_view root, const ProtectedSnapshot& snapshot,
    const std::vector<TestEditAuthorization>& auths) {
  std::vector<std::string> out;
  auto r = base::ConfinedRoot::Open(root);
  if (!r) return out;
  for (const auto& a : auths) {
    std::string path = stripLeadSlash(base::filepath::Clean(a.Path));
    auto snap = snapshot.find(path);
    if (snap == snapshot.end() || !isTestPath(path)) continue;
    auto expected = replaceOnce(snap->second, a.Old, a.New);
    if (!expected) continue;
    auto current = readFileAt(*r, path);
    if (!current || *current != snap->second) continue;
    if (*expected == snap->second) continue;
    if (writeFileAt(*r, path, *expected)) out.push_back(path);
  }
  return out;
}

bool isHostReservedBlackboardKey(std::string_view raw) {
  std::string_view key = base::TrimSpace(raw);
  for (std::string_view prefix :
       {"touched:", "pub:", "baseline:", "agentloop/patch-compile-baseline:",
        "agentloop/execution-evidence:"})
    if (base::HasPrefix(key, prefix)) return true;
  for (std::string_view exact :
       {"agentloop/goal", "agentloop/hypothesis", "agentloop/protected/snapshot",
        "agentloop/protected/seeded-paths", "agentloop/run-source-inventory",
        "agentloop/run-global-task-contract", "agentloop/workspace-deliverable-manifest"})
    if (key == exact) return true;
  return false;
}

std::string ExecutionEvidenceBlackboardKey(const Node* node) {
  std::string scope;
  if (node) {
    scope = std::string(base::TrimSpace(node->ParentID));
    if (scope.empty()) scope = taskNodePrefix(node->ID);
  }
  if (scope.empty()) scope = "global";
  return "agentloop/execution-evidence:" + scope;
}

}  // namespace tessivane::agentloop
