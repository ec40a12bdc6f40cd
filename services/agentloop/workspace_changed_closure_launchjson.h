// Changed root .vscode/launch.json and README.md of a changed closure: pinned to the run-source
// inventory, checked against the plain-word requirements a sealed contract states for them, and
// bound to those clauses.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/agentloop/workspace_changed_closure_gomod.h"

namespace tessivane::services {

struct changedClosureVSCodeLaunchArtifact {
  agentloop::SourceSnapshot Snapshot;
  agentloop::SourceSnapshot PackageSnapshot;
  std::vector<agentloop::ContractClause> Clauses;  // sorted by ID
  std::string Script;
  std::string Command;
  int64_t EndLine = 0;
};

struct changedClosureReadmeArtifact {
  agentloop::SourceSnapshot Snapshot;
  std::vector<agentloop::ContractClause> Clauses;  // sorted by ID
  int64_t EndLine = 0;
};

base::Result<changedClosureVSCodeLaunchArtifact> changedClosurePinnedVSCodeLaunchArtifact(
    const std::string& workspace, const agentloop::SealedTaskContract& contract,
    const changedClosureSourceChanges& changes);
std::vector<agentloop::ContractClause> changedClosureVSCodeLaunchClauses(
    const agentloop::SealedTaskContract& contract);
base::Result<std::string> changedClosureReadPinnedConfig(const std::string& workspace,
                                                         const RunSourceInventoryEntry& entry);
// (script, command).
base::Result<std::pair<std::string, std::string>> changedClosureVerifyVSCodeLaunch(
    std::string_view launch, std::string_view package);
base::Result<std::vector<agentloop::RuleBinding>> changedClosureAppendVSCodeLaunchRuleBindings(
    const std::vector<agentloop::AffectedSymbol>& symbols,
    std::vector<agentloop::RuleBinding> bindings,
    const std::optional<changedClosureVSCodeLaunchArtifact>& artifact);

base::Result<changedClosureReadmeArtifact> changedClosurePinnedReadmeArtifact(
    const std::string& workspace, const agentloop::SealedTaskContract& contract,
    const changedClosureSourceChanges& changes);
std::vector<agentloop::ContractClause> changedClosureReadmeClauses(
    const agentloop::SealedTaskContract& contract);
base::Result<std::string> changedClosureVerifyReadme(std::string_view content);
base::Result<std::vector<agentloop::RuleBinding>> changedClosureAppendReadmeRuleBindings(
    const std::vector<agentloop::AffectedSymbol>& symbols,
    std::vector<agentloop::RuleBinding> bindings,
    const std::optional<changedClosureReadmeArtifact>& artifact);

// The number of pieces the text splits into at "\n".
int64_t changedClosureArtifactEndLine(std::string_view text);

namespace detail {
// The sealed bindings of a pinned root artifact, anchored at the first closure symbol.
struct artifactBindingWords {
  std::string specDomain, specPayload, clauseDomain, idPrefix, spanPath, noSymbol, incomplete;
};
base::Result<std::vector<agentloop::RuleBinding>> appendArtifactRuleBindings(
    const std::vector<agentloop::AffectedSymbol>& symbols,
    std::vector<agentloop::RuleBinding> bindings, const agentloop::SourceSnapshot& snapshot,
    const std::vector<agentloop::ContractClause>& clauses, int64_t end_line,
    const artifactBindingWords& words);
}  // namespace detail

}  // namespace tessivane::services
