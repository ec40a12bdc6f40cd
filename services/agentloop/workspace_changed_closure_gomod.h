// Changed project artifacts of a changed closure (manifests, lockfiles, configuration, style and
// declaration files): each is pinned to the run-source inventory and delta and read back through
// a stable pinned read; a changed root go.mod must also satisfy the sealed module/go requirement
// and is bound to the sealed clauses that state it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/agentloop/proof_map.h"
#include "internal/agentloop/sealed_contract.h"
#include "internal/base/error.h"
#include "services/agentloop/workspace_changed_closure_context.h"

namespace tessivane::services {

inline constexpr int64_t kChangedClosurePinnedArtifactMaxBytes = 33554432;

// The one error record of the project-artifact checks; its text is the detail.
struct changedClosureGoModuleError : base::ErrorDetail {
  std::string Disposition;
  std::string Detail;
  changedClosureGoModuleError(std::string disposition, std::string detail)
      : Disposition(std::move(disposition)), Detail(std::move(detail)) {}
  std::string Error() const { return Detail; }
};
base::Error newChangedClosureGoModuleError(std::string disposition, std::string detail);
// The disposition of the first artifact error in the chain; "coverage_gap" otherwise.
std::string changedClosureGoModuleFailureDisposition(const base::Error& err);

struct changedClosureGoModuleRequirement {
  std::string Module;
  std::string GoVersion;
  std::vector<agentloop::ContractClause> Clauses;  // sorted by ID
};

struct changedClosureGoModuleContent {
  std::string Module;
  std::string GoVersion;
  int64_t ModuleLine = 0;
  int64_t GoLine = 0;
};

struct changedClosureGoModuleArtifact {
  agentloop::SourceSnapshot Snapshot;
  changedClosureGoModuleRequirement Requirement;
  changedClosureGoModuleContent Content;
};

bool changedClosureIsProjectArtifact(std::string_view path);
base::Result<agentloop::SourceSnapshot> changedClosurePinnedProjectArtifact(
    const std::string& workspace, const std::string& path,
    const changedClosureSourceChanges& changes);
base::Result<std::string> changedClosureReadPinnedArtifact(const std::string& workspace,
                                                           const RunSourceInventoryEntry& entry);
base::Result<changedClosureGoModuleArtifact> changedClosurePinnedGoModuleArtifact(
    const std::string& workspace, const agentloop::SealedTaskContract& contract,
    const changedClosureSourceChanges& changes);
base::Result<changedClosureGoModuleRequirement> changedClosureGoModuleRequirementForSeal(
    const agentloop::SealedTaskContract& contract);
bool changedClosureValidGoModuleName(std::string_view name);
base::Result<std::string> changedClosureReadPinnedGoModule(const std::string& workspace,
                                                           const RunSourceInventoryEntry& entry);
base::Result<changedClosureGoModuleContent> changedClosureParseGoModule(std::string_view content);
// The bindings extended by one binding per sealed go.mod clause and re-sorted by ID.
base::Result<std::vector<agentloop::RuleBinding>> changedClosureAppendGoModuleRuleBindings(
    const std::vector<agentloop::AffectedSymbol>& symbols,
    std::vector<agentloop::RuleBinding> bindings,
    const std::optional<changedClosureGoModuleArtifact>& artifact);

// The first entry of the inventory or delta with exactly that path.
const RunSourceInventoryEntry* changedClosureInventoryEntry(const changedClosureSourceChanges& c,
                                                            std::string_view path);
const RunSourceDeltaEntry* changedClosureDeltaEntry(const changedClosureSourceChanges& c,
                                                    std::string_view path);

}  // namespace tessivane::services
