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
