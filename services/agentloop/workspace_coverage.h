// The workspace rule-coverage gate: has the coverage evaluator record which sources the rules
// cover, then re-reads the persisted evidence and checks it against the returned report, the run
// workspace and its own counts. The gate records; it never certifies ("UNATTESTED").
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/validators.h"
#include "services/agentloop/guard.h"

namespace tessivane::services {

struct WorkspaceRuleCoverageRequest {
  std::string RunID;
  std::string NodeID;
  std::string Workdir;
  std::string ArtifactDir;
  std::vector<std::string> ChangedFiles;
};

struct WorkspaceRuleCoverageSource {
  std::string Path;
  std::string Language;
  std::string Status;
  bool Directory = false;
  int64_t Bytes = 0;
  bool BytesLowerBound = false;
  std::string SHA256;
  bool IndexGap = false;
  std::string Detail;
  friend bool operator==(const WorkspaceRuleCoverageSource&,
                         const WorkspaceRuleCoverageSource&) = default;
};

struct WorkspaceRuleCoverageReport {
  int64_t CoverageSchemaVersion = 0;
  std::string RequestedWorkdir;
  std::string Workdir;
  std::string ArtifactPath;
  std::string CachePath;
  std::string Status;
  bool Certifying = false;
  std::string TrustClosure;
  std::string Summary;
  int64_t SourceFiles = 0, ExcludedDirectories = 0, SupportedFiles = 0, UnsupportedFiles = 0,
          UnreadableFiles = 0, OversizedFiles = 0, ParseFailedFiles = 0, IndexGapFiles = 0;
  int64_t IndexerFiles = 0, Symbols = 0, Rules = 0, Provisional = 0, Verified = 0, Failed = 0,
          Unknown = 0, ZeroRuleSymbols = 0, OpaqueDependencies = 0;
  std::string SourceInventoryDigest;
  std::vector<WorkspaceRuleCoverageSource> Sources;

  // The stored summary when it is not blank; else a shorter one built from the counts.
  std::string OneLineSummary() const;
  // The summary the evaluation records, with every count.
  std::string FullSummary() const;
  friend bool operator==(const WorkspaceRuleCoverageReport&,
                         const WorkspaceRuleCoverageReport&) = default;
};
nlohmann::ordered_json ToJSON(const WorkspaceRuleCoverageReport& r);
base::Result<WorkspaceRuleCoverageReport> WorkspaceRuleCoverageReportFromJSON(
    const nlohmann::json& j);
std::string workspaceCoverageInventoryDigest(const std::vector<WorkspaceRuleCoverageSource>& s);

// The evaluator: inventories the workspace, takes a code index of it (the exact-worktree index
// cache for a run, else a clone-local one), parses the supported sources, runs the model-free
// static pipeline into a run-local cache and writes "workspace-rule-coverage.json".
class workspaceRuleCoverageEvaluator : public WorkspaceRuleCoverageEvaluator {
 public:
  base::Result<WorkspaceRuleCoverageReport> EvaluateWorkspaceRuleCoverage(
      const base::Context& ctx, const WorkspaceRuleCoverageRequest& req) override;
};
// The evaluation; `report` holds what was filled when it fails part-way (a zero report when the
// folders were refused).
base::Status evaluateWorkspaceRuleCoverage(const base::Context& ctx,
                                           const WorkspaceRuleCoverageRequest& req,
                                           WorkspaceRuleCoverageReport& report);

struct workspaceCoverageParserSource {
  std::string Path;
  std::string Src;
};
struct workspaceCoverageInventory {
  std::vector<WorkspaceRuleCoverageSource> Rows;
  std::vector<workspaceCoverageParserSource> Supported;
};
base::Result<workspaceCoverageInventory> collectWorkspaceRuleCoverageInventory(
    const base::Context& ctx, const std::string& root);
bool workspaceCoverageSourceCandidate(std::string_view rel);
std::string workspaceCoverageLanguage(std::string_view rel);
std::pair<std::string, bool> workspaceCoverageNonParserLanguage(std::string_view rel);
base::Status writeWorkspaceRuleCoverageArtifact(const std::string& path,
                                                const WorkspaceRuleCoverageReport& report);

class workspaceRuleCoverageValidator : public agentloop::Validator {
 public:
  std::shared_ptr<WorkspaceRuleCoverageEvaluator> evaluator;
  std::string Name() const override { return "workspace_rule_coverage"; }
  base::Result<agentloop::ValidationResult> Validate(const base::Context& ctx,
                                                     const agentloop::ValidateContext& vc) override;
};
agentloop::ValidatorRegistry::Factory newWorkspaceRuleCoverageFactory(
    std::shared_ptr<WorkspaceRuleCoverageEvaluator> evaluator);

base::Result<WorkspaceRuleCoverageReport> bindWorkspaceRuleCoverageArtifact(
    const WorkspaceRuleCoverageRequest& req, const WorkspaceRuleCoverageReport& report);
base::Result<WorkspaceRuleCoverageReport> canonicalWorkspaceRuleCoverageReport(
    const std::string& artifact_dir, const WorkspaceRuleCoverageReport& report);
base::Result<std::pair<std::string, std::string>> loopCoverageRecordedArtifactPaths(
    const std::string& artifact_dir, const std::string& artifact, const std::string& cache);
base::Result<std::string> loopCoverageCanonicalRegularFile(std::string_view path,
                                                           std::string_view label);
base::Result<std::string> loopCoverageCanonicalPath(std::string_view path);
bool loopCoveragePathContains(std::string_view folder, std::string_view path);
base::Result<WorkspaceRuleCoverageReport> readWorkspaceRuleCoverageArtifact(
    const std::string& path);
base::Status validateWorkspaceRuleCoverageSemantics(const WorkspaceRuleCoverageReport& r);
base::Status validateWorkspaceRuleCoverageCounts(const WorkspaceRuleCoverageReport& r);

}  // namespace tessivane::services
