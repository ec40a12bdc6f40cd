#include "internal/agentloop/plan_scope.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/agentloop/failure_evidence.h"
#include "internal/agentloop/public_surface.h"
#include "internal/agentloop/write_policy.h"
#include "internal/base/filepath.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

const RE2& mentionPattern() {
  static const RE2* re = new RE2(
      R"(((?:(?:\.\./|\./)+|/+)?[A-Za-z0-9_][A-Za-z0-9_./\[\]-]*\.(?:go|tsx|ts|jsx|json|mjs|cjs|js|py|rs|java|mod)))");
  return *re;
}

bool isClauseDelimiter(std::string_view line, size_t i) {
  const char c = line[i];
  if (c == ',' || c == ';') return true;
  if (c != '.') return false;
  return i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t';
}

std::string_view clauseBefore(std::string_view line, size_t start) {
  size_t from = 0;
  for (size_t i = 0; i < start && i < line.size(); ++i)
    if (isClauseDelimiter(line, i)) from = i + 1;
  return line.substr(from, start - from);
}

std::string_view clauseAfter(std::string_view line, size_t end) {
  size_t i = end;
  while (i < line.size() && !isClauseDelimiter(line, i)) ++i;
  return line.substr(end, i - end);
}

bool sectionMarker(std::string_view lower) {
  for (std::string_view m : {"files to edit", "files to create", "files to write",
                             "files to create/edit", "files to create or edit", "files to modify"})
    if (lower.find(m) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string cleanPlanScopePath(std::string_view path) {
  std::string c = base::filepath::Clean(base::TrimSpace(path));
  return c == "." ? "" : c;
}

std::set<std::string> planOwnedDirs(const std::vector<std::string>& approved) {
  std::set<std::string> out;
  for (const auto& a : approved) {
    std::string c = cleanPlanScopePath(a);
    if (!c.empty()) out.insert(base::filepath::Dir(c));
  }
  return out;
}

bool planFragmentHasMutationVerb(std::string_view fragment) {
  static const std::set<std::string, std::less<>> kVerbs = {
      "fix",     "fixed",    "fixes",     "fixing",  "edit",     "edited",    "editing",
      "patch",   "patched",  "patching",  "write",   "writes",   "writing",   "wrote",
      "rewrite", "rewrote",  "rewriting", "modify",  "modified", "modifying", "update",
      "updated", "updating", "create",    "created", "creating"};
  size_t i = 0;
  while (i < fragment.size()) {
    auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    while (i < fragment.size() && !word(fragment[i])) ++i;
    size_t j = i;
    while (j < fragment.size() && word(fragment[j])) ++j;
    if (j > i && kVerbs.contains(fragment.substr(i, j - i))) return true;
    i = j;
  }
  return false;
}

bool planPathIsImportSpecifier(std::string_view line, size_t start) {
  std::string_view before = base::TrimRight(line.substr(0, start), " \t`\"'(");
  size_t i = before.size();
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  while (i > 0 && word(before[i - 1])) --i;
  const std::string_view last = before.substr(i);
  return last == "from" || last == "import" || last == "require";
}

bool planTestCommandTailIsOnlyOptions(std::string_view tail) {
  const std::string_view t = base::Trim(tail, " \t`\"'");
  if (t.empty()) return true;
  bool after_option = false;
  for (std::string_view f : base::Fields(t)) {
    if (f.starts_with("-")) {
      after_option = true;
      continue;
    }
    if (!after_option) return false;
    after_option = false;  // the option's value
  }
  return true;
}

bool planPathIsTestCommandArgument(std::string_view line, size_t start) {
  const std::string_view clause = clauseBefore(line, start);
  for (std::string_view cmd : {"node --test", "go test", "npm test", "pnpm test", "yarn test",
                               "bun test", "pytest", "vitest run", "cargo test", "jest"}) {
    const size_t at = clause.rfind(cmd);
    if (at == std::string_view::npos) continue;
    if (planTestCommandTailIsOnlyOptions(clause.substr(at + cmd.size()))) return true;
  }
  return false;
}

bool planLineHasAttachedMutationVerb(std::string_view line, size_t start, size_t end) {
  if (planPathIsImportSpecifier(line, start) || planPathIsTestCommandArgument(line, start))
    return false;
  return planFragmentHasMutationVerb(clauseBefore(line, start)) ||
         planFragmentHasMutationVerb(clauseAfter(line, end));
}

bool planLineExplicitlyDisclaimsMutation(std::string_view line, std::string_view target) {
  const std::string l = base::ToLower(base::TrimSpace(line));
  const std::string t = base::ToLower(base::TrimSpace(target));
  if (l.empty() || t.empty() || l.find(t) == std::string::npos) return false;
  for (std::string_view p :
       {"do not", "don't", "must not", "never", "cannot", "can't", "avoid modifying",
        "avoid editing", "leave unchanged", "leave untouched", "keep unchanged", "keep untouched",
        "read-only", "readonly", "unmodified", "untouched"})
    if (l.find(p) != std::string::npos) return true;
  return false;
}

bool planClaimsFileMutation(std::string_view plan, std::string_view mention) {
  const std::string target = base::ToLower(base::TrimSpace(mention));
  if (target.empty()) return false;
  bool section = false;
  for (std::string_view raw : base::Split(plan, "\n")) {
    const std::string line = base::ToLower(raw);
    if (sectionMarker(line)) section = true;
    if (base::TrimSpace(line).empty()) {
      section = false;
      continue;
    }
    size_t from = 0;
    while (auto span = planLineExactPathSpanFrom(line, target, from)) {
      from = span->first + 1;
      if (planLineExplicitlyDisclaimsMutation(line, target)) break;
      if (planPathIsImportSpecifier(line, span->first)) continue;
      if (section || planLineHasAttachedMutationVerb(line, span->first, span->second)) return true;
    }
  }
  return false;
}

std::vector<std::string> rawPlanMentionsEndingIn(std::string_view plan, std::string_view path) {
  const std::string target = base::ToLower(base::TrimSpace(path));
  std::set<std::string> out;
  if (target.empty()) return {};
  for (std::string_view line : base::Split(plan, "\n")) {
    const std::string lower = base::ToLower(line);
    size_t from = 0, i;
    while ((i = lower.find(target, from)) != std::string::npos) {
      from = i + 1;
      if (!planPathEndsAtBoundary(lower, i + target.size())) continue;
      size_t s = i;
      while (s > 0 && isPlanPathTokenByte(lower[s - 1])) --s;
      if (s > 0 && lower[s - 1] == ':') continue;
      out.insert(std::string(line.substr(s, i + target.size() - s)));
    }
  }
  return {out.begin(), out.end()};
}

std::vector<std::string> outOfScopePlanPathsForWorkspace(std::string_view workdir,
                                                         std::string_view plan,
                                                         const std::vector<std::string>& approved,
                                                         const SeededPathTable* seeded,
                                                         std::string_view deterministic_evidence) {
  std::set<std::string> approved_set;
  for (const auto& a : approved)
    if (auto c = cleanPlanScopePath(a); !c.empty()) approved_set.insert(c);
  std::map<std::string, std::string> candidates;  // mention -> scope
  re2::StringPiece input(plan.data(), plan.size());
  re2::StringPiece m;
  while (RE2::FindAndConsume(&input, mentionPattern(), &m)) {
    const size_t end = static_cast<size_t>(m.data() - plan.data()) + m.size();
    if (!planPathEndsAtBoundary(plan, end)) continue;
    const std::string_view text(m.data(), m.size());
    if (base::EqualFold(text, "next.js") || base::EqualFold(text, "node.js")) continue;
    const std::string scope = cleanPlanScopePath(text);
    if (scope.empty() || !isConcreteRequiredPath(scope)) continue;
    const std::string mention(base::TrimSpace(text));
    if (!mention.empty()) candidates[mention] = scope;
  }
  if (seeded)
    for (const auto& [p, _] : *seeded) {
      const std::string scope = cleanPlanScopePath(p);
      if (scope.empty()) continue;
      for (const auto& mention : rawPlanMentionsEndingIn(plan, scope))
        if (!base::TrimSpace(mention).empty())
          candidates[std::string(base::TrimSpace(mention))] = scope;
    }
  std::set<std::string> denied;
  for (const auto& [mention, scope] : candidates) {
    if (approved_set.contains(scope) || !planClaimsFileMutation(plan, mention)) continue;
    if (seeded && seeded->contains(scope) && IsTestShapedWorkspacePath(scope)) {
      denied.insert(scope);
      continue;
    }
    WriteRequest req;
    req.Workdir = std::string(workdir);
    req.Path = scope;
    req.ApprovedFiles = approved;
    req.ApprovedDirs = planOwnedDirs(approved);
    if (seeded)
      for (const auto& [p, _] : *seeded) req.Seeded.insert(p);
    req.DeterministicEvidence = std::string(deterministic_evidence);
    if (!AuthorizeWrite(req).Allowed) denied.insert(scope);
  }
  return {denied.begin(), denied.end()};
}

std::string planScopeDenialNote(const std::vector<std::string>& denied,
                                const SeededPathTable* seeded) {
  std::vector<std::string> locked, other;
  for (const auto& d : denied) {
    const std::string t(base::TrimSpace(d));
    if (seeded && seeded->contains(t) && IsTestShapedWorkspacePath(t))
      locked.push_back(d);
    else
      other.push_back(d);
  }
  std::string out;
  if (!locked.empty())
    out +=
        "- DENIED in the per-card plan \u2014 these tests existed before this run, so any edit "
        "to one is reverted: " +
        base::Join(locked, ", ") +
        "\n  To add coverage, plan a NEW test file beside the code this card owns instead; a "
        "new test file in a directory this card owns is accepted.\n";
  if (!other.empty())
    out += "- DENIED out-of-scope file mutations in the per-card plan: " + base::Join(other, ", ") +
           "\n";
  return out;
}

}  // namespace tessivane::agentloop
