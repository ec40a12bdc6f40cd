// The split of a run's changed files into plain sources, which the fresh index proves, and
// project artifacts, each pinned to the run-source inventory and delta on the way.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "services/agentloop/workspace_changed_closure_launchjson.h"
#include "services/agentloop/workspace_changed_closure_vite.h"

namespace tessivane::services {

struct changedClosureChangedArtifacts {
  std::vector<std::string> Sources;  // sorted
  std::optional<changedClosureGoModuleArtifact> GoMod;
  std::optional<changedClosureVSCodeLaunchArtifact> Launch;
  std::optional<changedClosureReadmeArtifact> Readme;
  std::vector<agentloop::SourceSnapshot> Projects;  // sorted by ID
};

base::Result<changedClosureChangedArtifacts> changedClosureSplitChangedArtifacts(
    const std::string& workspace, const std::vector<std::string>& changed,
    const changedClosureSourceChanges& changes, const agentloop::SealedTaskContract& contract);

// Supplements for changed files the fresh index left unseeded, accepted only on the run's own
// evidence (inventory hash, accepted-write ledger, added or modified delta): (snapshots sorted by
// ID, paths still remaining).
using changedClosureSupplement =
    std::pair<std::vector<agentloop::SourceSnapshot>, std::vector<std::string>>;
base::Result<changedClosureSupplement> changedClosureSupplementalUnseededTestSnapshots(
    const std::vector<std::string>& remaining, const changedClosureSourceChanges& changes);
base::Result<changedClosureSupplement> changedClosureSupplementalPlainScriptSnapshots(
    const std::vector<std::string>& remaining, const changedClosureSourceChanges& changes);

}  // namespace tessivane::services

namespace tessivane::services {

// A failure of the changed-closure computation as a trust report states it.
struct changedClosureTrustFailure : base::ErrorDetail {
  std::string Status, Disposition;
  changedClosureTrustFailure(std::string status, std::string disposition)
      : Status(std::move(status)), Disposition(std::move(disposition)) {}
};
base::Error newChangedClosureTrustFailure(std::string status, std::string disposition,
                                          std::string detail);
// The status of an artifact-check disposition: rule_violation and invalid_attestation fail,
// verification_unavailable is unsupported, anything else is pending.
std::string changedClosureDispositionStatus(std::string_view disposition);

// The fresh rule-coverage inventory of a workspace, from its current run-source inventory: the
// parser-supported files with their hashes, the parser file list and the inventory digest.
struct changedClosureFreshCoverage {
  changedClosureCoverageSources Sources;
  std::map<std::string, std::string> InventoryKind;  // every inventoried path
  std::vector<parse::FileSource> ParserFiles;
  std::string Digest;
};
base::Result<changedClosureFreshCoverage> changedClosureFreshCoverageFor(
    const RunSourceInventory& current);

// Everything a certification binds, computed from a fresh pipeline run.
struct changedClosureFreshClosure {
  std::vector<agentloop::SourceSnapshot> Files;  // the closure's, merged with every supplement
  std::vector<ChangedClosureSymbol> Symbols;
  std::vector<agentloop::AffectedSymbol> Affected;
  std::vector<agentloop::RuleBinding> Bindings;
};
// The artifact snapshots in their merge order: go.mod, launch, launch package, README, pinned.
std::vector<agentloop::SourceSnapshot> changedClosureArtifactSnapshots(
    const changedClosureChangedArtifacts& artifacts);
// Seeds (with TypeScript facades), the unseeded supplements, the bidirectional closure, its
// identity, the merged snapshots, the fresh proof context and the artifact bindings. Failures
// carry a changedClosureTrustFailure.
base::Result<changedClosureFreshClosure> changedClosureFreshClosureFor(
    const base::Context& ctx, const std::string& workspace, const verify::pipeline::RunResult& run,
    const changedClosureFreshCoverage& coverage, const agentloop::SealedTaskContract& contract,
    const changedClosureSourceChanges& changes, const changedClosureChangedArtifacts& artifacts,
    const std::optional<core::WorkspaceDeliverableManifest>& manifest);

}  // namespace tessivane::services
