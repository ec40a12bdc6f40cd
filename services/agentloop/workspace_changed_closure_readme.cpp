#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "internal/base/strings.h"
#include "services/agentloop/workspace_changed_closure_launchjson.h"

namespace tessivane::services {

namespace {

constexpr std::string_view kReadmeSentence =
    "add a readme.md explaining what it is and how to install and run it";
constexpr std::string_view kReadmeRequirement = "title+description+install+run";

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

base::Error pinErr(std::string disposition, std::string detail) {
  return newChangedClosureGoModuleError(std::move(disposition), std::move(detail));
}

}  // namespace

std::vector<agentloop::ContractClause> changedClosureReadmeClauses(
    const agentloop::SealedTaskContract& contract) {
  std::vector<agentloop::ContractClause> out;
  for (const auto& c : contract.Clauses) {
    std::string t = lower(trim(c.Text));
    auto punct = [](char ch) { return ch == '.' || ch == '!' || ch == '?'; };
    while (!t.empty() && punct(t.back())) t.pop_back();
    size_t start = 0;
    while (start < t.size() && punct(t[start])) ++start;
    if (t.substr(start) == kReadmeSentence) out.push_back(c);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

base::Result<std::string> changedClosureVerifyReadme(std::string_view content) {
  static const RE2 word("([a-z0-9]+(?:['-][a-z0-9]+)*)");
  std::set<std::string> words;
  bool title = false, description = false;
  for (std::string_view raw : base::Split(content, "\n")) {
    const std::string line = trim(raw);
    const std::string l = lower(line);
    re2::StringPiece in(l);
    std::string w;
    int count = 0;
    while (RE2::FindAndConsume(&in, word, &w)) {
      words.insert(w);
      ++count;
    }
    const bool isTitle = line.starts_with("# ") && !trim(line.substr(2)).empty();
    if (isTitle) title = true;
    if (!isTitle && !line.empty() && line[0] != '#' && line[0] != '`' && count >= 3 &&
        l.find(" install") == std::string::npos && l.find(" run ") == std::string::npos)
      description = true;
  }
  if (!title || !description)
    return base::Fail("README.md must contain a title and a description of the project");
  if (!words.contains("install"))
    return base::Fail("README.md must explain how to install the project");
  if (!words.contains("run")) return base::Fail("README.md must explain how to run the project");
  return std::string(kReadmeRequirement);
}

base::Result<changedClosureReadmeArtifact> changedClosurePinnedReadmeArtifact(
    const std::string& workspace, const agentloop::SealedTaskContract& contract,
    const changedClosureSourceChanges& changes) {
  const auto* entry = changedClosureInventoryEntry(changes, "README.md");
  if (!entry || entry->Kind != "source" || trim(entry->SHA256).empty())
    return base::Fail(pinErr("invalid_attestation",
                             "changed README.md is not a hash-pinned source entry in the current "
                             "run-source inventory"));
  const auto* delta = changedClosureDeltaEntry(changes, "README.md");
  if (!delta || (delta->Kind != "added" && delta->Kind != "modified") ||
      delta->AfterSHA256 != entry->SHA256)
    return base::Fail(
        pinErr("invalid_attestation",
               "changed README.md is not an added or modified hash-pinned run-source delta"));
  auto clauses = changedClosureReadmeClauses(contract);
  if (clauses.empty())
    return base::Fail(
        pinErr("verification_unavailable", "changed README.md has no exact sealed requirement"));
  auto bytes = changedClosureReadPinnedArtifact(workspace, *entry);
  if (!bytes) return base::Fail(pinErr("stale_index", bytes.error().message()));
  if (auto ok = changedClosureVerifyReadme(*bytes); !ok)
    return base::Fail(pinErr("rule_violation", ok.error().message()));
  return changedClosureReadmeArtifact{.Snapshot = {"README.md", entry->SHA256},
                                      .Clauses = std::move(clauses),
                                      .EndLine = changedClosureArtifactEndLine(*bytes)};
}

base::Result<std::vector<agentloop::RuleBinding>> changedClosureAppendReadmeRuleBindings(
    const std::vector<agentloop::AffectedSymbol>& symbols,
    std::vector<agentloop::RuleBinding> bindings,
    const std::optional<changedClosureReadmeArtifact>& artifact) {
  if (!artifact) return bindings;
  return detail::appendArtifactRuleBindings(
      symbols, std::move(bindings), artifact->Snapshot, artifact->Clauses, artifact->EndLine,
      {.specDomain = "tessivane/readme-spec/v1",
       .specPayload = std::string(kReadmeRequirement),
       .clauseDomain = "tessivane/readme-sealed-clause/v1",
       .idPrefix = "sealed-readme:",
       .spanPath = "README.md",
       .noSymbol =
           "changed README.md requires at least one analyzable implementation or test symbol",
       .incomplete = "changed README.md cannot bind an incomplete closure symbol"});
}

}  // namespace tessivane::services
