#include "services/agentloop/workspace_changed_closure_split.h"

#include <algorithm>

#include "services/agentloop/proof_support.h"

namespace tessivane::services {

base::Result<changedClosureChangedArtifacts> changedClosureSplitChangedArtifacts(
    const std::string& workspace, const std::vector<std::string>& changed,
    const changedClosureSourceChanges& changes, const agentloop::SealedTaskContract& contract) {
  auto files = canonicalChangedClosureFiles(changed);
  if (!files) return base::Fail(files.error());
  changedClosureChangedArtifacts out;
  bool packageChanged = false;
  for (const auto& p : *files) {
    if (p == "go.mod") {
      auto a = changedClosurePinnedGoModuleArtifact(workspace, contract, changes);
      if (!a) return base::Fail(a.error());
      out.GoMod = std::move(*a);
    } else if (p == "README.md") {
      if (!changedClosureReadmeClauses(contract).empty()) {
        auto a = changedClosurePinnedReadmeArtifact(workspace, contract, changes);
        if (!a) return base::Fail(a.error());
        out.Readme = std::move(*a);
      } else {
        auto s = changedClosurePinnedProjectArtifact(workspace, p, changes);
        if (!s) return base::Fail(s.error());
        out.Projects.push_back(*s);
      }
    } else if (p == "package.json") {
      packageChanged = true;
    } else if (p == ".vscode/launch.json") {
      auto a = changedClosurePinnedVSCodeLaunchArtifact(workspace, contract, changes);
      if (!a) return base::Fail(a.error());
      out.Launch = std::move(*a);
    } else {
      auto boot = changedClosurePinnedVueViteBootstrapArtifact(workspace, p, changes);
      if (!boot) return base::Fail(boot.error());
      if (boot->second) {
        out.Projects.push_back(boot->first);
      } else if (changedClosureIsProjectArtifact(p)) {
        auto s = changedClosurePinnedProjectArtifact(workspace, p, changes);
        if (!s) return base::Fail(s.error());
        out.Projects.push_back(*s);
      } else {
        out.Sources.push_back(p);
      }
    }
  }
  if (packageChanged) {
    if (out.Launch) {
      const auto* d = changedClosureDeltaEntry(changes, "package.json");
      if (!d || (d->Kind != "added" && d->Kind != "modified") ||
          d->AfterSHA256 != out.Launch->PackageSnapshot.SHA256)
        return base::Fail(newChangedClosureGoModuleError(
            "invalid_attestation",
            "changed package.json is not an added or modified hash-pinned run-source delta"));
    } else {
      auto s = changedClosurePinnedProjectArtifact(workspace, "package.json", changes);
      if (!s) return base::Fail(s.error());
      out.Projects.push_back(*s);
    }
  }
  std::sort(out.Sources.begin(), out.Sources.end());
  std::sort(out.Projects.begin(), out.Projects.end(),
            [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

}  // namespace tessivane::services
