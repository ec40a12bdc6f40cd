// The changed-closure computation shared by the fresh contract/rules snapshot and the workspace
// trust evaluation, so both bind exactly the same files, symbols and rules.
#include <nlohmann/json.hpp>

#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/verify/parse/parse.h"
#include "internal/verify/pipeline/engine.h"
#include "services/agentloop/proof_support.h"
#include "services/agentloop/workspace_changed_closure_split.h"

namespace tessivane::services {

namespace {

bool isScriptModulePath(std::string_view path) {
  for (std::string_view ext : {".ts", ".tsx", ".mts", ".cts", ".js", ".jsx", ".mjs", ".cjs"})
    if (path.ends_with(ext)) return true;
  return false;
}

base::Error fail(std::string status, std::string disposition, std::string detail) {
  return newChangedClosureTrustFailure(std::move(status), std::move(disposition),
                                       std::string(base::TrimSpace(detail)));
}

}  // namespace

base::Error newChangedClosureTrustFailure(std::string status, std::string disposition,
                                          std::string detail) {
  auto d = std::make_shared<changedClosureTrustFailure>(std::move(status), std::move(disposition));
  return base::Error::WithDetail(std::move(detail), std::move(d));
}

std::string changedClosureDispositionStatus(std::string_view disposition) {
  if (disposition == "rule_violation" || disposition == "invalid_attestation") return "failed";
  if (disposition == "verification_unavailable") return "unsupported";
  return "pending";
}

base::Result<changedClosureFreshCoverage> changedClosureFreshCoverageFor(
    const RunSourceInventory& current) {
  changedClosureFreshCoverage out;
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const auto& e : current.Entries.value_or(std::vector<RunSourceInventoryEntry>{})) {
    out.InventoryKind[e.Path] = e.Kind;
    const std::string lang = parse::LangForPath(e.Path);
    if (lang.empty() || e.SHA256.empty()) continue;
    out.Sources[e.Path] = {e.Path, "supported", e.SHA256};
    out.ParserFiles.push_back({.Path = e.Path});
    doc.push_back(
        {{"path", e.Path}, {"language", lang}, {"status", "supported"}, {"sha256", e.SHA256}});
  }
  auto bytes = base::Marshal(doc);
  if (!bytes) return base::Fail(bytes.error());
  out.Digest = changedClosureHash("tessivane/workspace-rule-coverage-inventory/v2", *bytes);
  return out;
}

std::vector<agentloop::SourceSnapshot> changedClosureArtifactSnapshots(
    const changedClosureChangedArtifacts& a) {
  std::vector<agentloop::SourceSnapshot> out;
  if (a.GoMod) out.push_back(a.GoMod->Snapshot);
  if (a.Launch) {
    out.push_back(a.Launch->Snapshot);
    out.push_back(a.Launch->PackageSnapshot);
  }
  if (a.Readme) out.push_back(a.Readme->Snapshot);
  out.insert(out.end(), a.Projects.begin(), a.Projects.end());
  return out;
}

base::Result<changedClosureFreshClosure> changedClosureFreshClosureFor(
    const base::Context& ctx, const std::string& workspace, const verify::pipeline::RunResult& run,
    const changedClosureFreshCoverage& coverage, const agentloop::SealedTaskContract& contract,
    const changedClosureSourceChanges& changes, const changedClosureChangedArtifacts& artifacts,
    const std::optional<core::WorkspaceDeliverableManifest>& manifest) {
  // The TypeScript and JavaScript modules are read for the facade checks.
  std::vector<parse::FileSource> sources;
  for (const auto& f : coverage.ParserFiles) {
    if (!isScriptModulePath(f.Path)) continue;
    auto read = workspaceCoverageReadSnapshot(base::filepath::Join(workspace, f.Path));
    if (read && !read->second) sources.push_back({f.Path, std::move(read->first)});
  }
  auto seeding = changedClosureSeedsWithTypeScriptFacades(ctx, &run, artifacts.Sources,
                                                          coverage.Sources, sources, contract);
  auto tests = changedClosureSupplementalUnseededTestSnapshots(seeding.Unresolved, changes);
  if (!tests) return base::Fail(fail("failed", "invalid_attestation", tests.error().message()));
  auto vite =
      changedClosureSupplementalVueViteDeclarativeSnapshots(ctx, workspace, tests->second, changes);
  if (!vite) {
    const std::string d = changedClosureGoModuleFailureDisposition(vite.error());
    return base::Fail(fail(changedClosureDispositionStatus(d), d, vite.error().message()));
  }
  auto scripts = changedClosureSupplementalPlainScriptSnapshots(vite->second, changes);
  if (!scripts) return base::Fail(fail("failed", "invalid_attestation", scripts.error().message()));
  if (!scripts->second.empty())
    return base::Fail(fail("pending", "coverage_gap",
                           "changed source files produced no analyzable symbols: " +
                               base::Join(scripts->second, ", ")));
  if (seeding.Seeds.empty())
    return base::Fail(
        fail("pending", "coverage_gap", "changed source files produced no analyzable symbols"));
  auto closure = run.Graph.BidirectionalClosure(seeding.Seeds);
  if (!closure)
    return base::Fail(fail("pending", "stale_index",
                           "compute bidirectional changed closure: " + closure.error().message()));
  std::set<std::string> indexed;
  for (const auto& f : coverage.ParserFiles) indexed.insert(coverageRelPath(f.Path));
  auto identity = changedClosureIdentity(run, *closure, coverage.Sources, indexed);
  if (!identity) return base::Fail(fail("pending", "stale_index", identity.error().message()));
  auto files = changedClosureMergeSourceSnapshots(
      identity->first, changedClosureFacadeSourceSnapshots(seeding.Facades));
  if (!files) return base::Fail(fail("pending", "stale_index", files.error().message()));
  for (const auto* extra : {&tests->first, &vite->first, &scripts->first}) {
    files = changedClosureMergeSourceSnapshots(*files, *extra);
    if (!files) return base::Fail(fail("failed", "invalid_attestation", files.error().message()));
  }
  files = changedClosureMergeSourceSnapshots(*files, changedClosureArtifactSnapshots(artifacts));
  if (!files) return base::Fail(fail("failed", "invalid_attestation", files.error().message()));

  const auto scope = changedClosureRuleFailureScopeFor(manifest, changes);
  auto proof = changedClosureFreshProofContext(&run, *closure, coverage.Sources, seeding.Facades,
                                               scope, contract);
  if (!proof) {
    if (proof.error().As<changedClosureRuleViolationError>())
      return base::Fail(fail("failed", "rule_violation", proof.error().message()));
    return base::Fail(fail("pending", "stale_index", proof.error().message()));
  }
  auto artifactFail = [](const base::Error& e) {
    const std::string d = changedClosureGoModuleFailureDisposition(e);
    return base::Fail(fail(changedClosureDispositionStatus(d), d, e.message()));
  };
  auto bindings =
      changedClosureAppendGoModuleRuleBindings(proof->Affected, proof->Bindings, artifacts.GoMod);
  if (!bindings) return artifactFail(bindings.error());
  bindings = changedClosureAppendVSCodeLaunchRuleBindings(proof->Affected, std::move(*bindings),
                                                          artifacts.Launch);
  if (!bindings) return artifactFail(bindings.error());
  bindings = changedClosureAppendReadmeRuleBindings(proof->Affected, std::move(*bindings),
                                                    artifacts.Readme);
  if (!bindings) return artifactFail(bindings.error());
  return changedClosureFreshClosure{.Files = std::move(*files),
                                    .Symbols = std::move(identity->second),
                                    .Affected = std::move(proof->Affected),
                                    .Bindings = std::move(*bindings)};
}

}  // namespace tessivane::services
