// TypeScript transparent facades in a changed closure: a module whose whole public surface is
// exported type declarations plus one named re-export of values from a sibling implementation
// module. Its expected shape is sealed into the task contract as a host clause; a changed facade
// that matches its sealed shape is seeded through the implementation's exported functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/agentloop/contract_records.h"
#include "internal/agentloop/sealed_contract.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/verify/parse/parse.h"
#include "services/agentloop/carrier_candidates.h"

namespace tessivane::verify::pipeline {
struct RunResult;
struct SymbolOutcome;
}  // namespace tessivane::verify::pipeline

namespace tessivane::services {

inline constexpr std::string_view kTransparentFacadeHostClauseMarker =
    "TESSIVANE_HOST_TRANSPARENT_TS_FACADE_V1 ";
inline constexpr std::string_view kTransparentFacadeHostClausePrefix =
    "host-transparent-ts-facade-v1-";

struct changedClosureTransparentFacadeType {
  std::string Name;       // "name"
  std::string Canonical;  // "canonical"
  friend bool operator==(const changedClosureTransparentFacadeType&,
                         const changedClosureTransparentFacadeType&) = default;
};

struct changedClosureTransparentFacadeReexport {
  std::string Source;              // "source"
  std::vector<std::string> Names;  // "names"
  friend bool operator==(const changedClosureTransparentFacadeReexport&,
                         const changedClosureTransparentFacadeReexport&) = default;
};

struct changedClosureTransparentFacadeSpec {
  int64_t Version = 0;
  std::string Path;
  std::string TargetPath;
  std::vector<changedClosureTransparentFacadeType> TypeDeclarations;
  std::vector<changedClosureTransparentFacadeReexport> Reexports;
  friend bool operator==(const changedClosureTransparentFacadeSpec&,
                         const changedClosureTransparentFacadeSpec&) = default;
};

// ---- specification, canonical form and host clause ----

std::optional<changedClosureTransparentFacadeSpec> changedClosureTransparentFacadeSpecFromFacade(
    std::string_view path, int64_t declaration_count, int64_t public_export_count,
    const std::vector<changedClosureTransparentFacadeType>& types,
    const std::vector<changedClosureTransparentFacadeReexport>& reexports);
std::optional<std::string> changedClosureTransparentFacadeSpecCanonicalJSON(
    const changedClosureTransparentFacadeSpec& spec);
std::optional<std::string> changedClosureTransparentFacadeSpecDigest(
    const changedClosureTransparentFacadeSpec& spec);
// "<task>/host-transparent-ts-facade-v1-<64 hex>", or "".
std::string changedClosureTransparentFacadeHostClauseID(std::string_view task_id,
                                                        std::string_view digest);
// (clause text, digest).
std::optional<std::pair<std::string, std::string>> changedClosureTransparentFacadeHostClauseText(
    const changedClosureTransparentFacadeSpec& spec);
// (specification, digest) of a host clause in exactly canonical form with a matching ID.
std::optional<std::pair<changedClosureTransparentFacadeSpec, std::string>>
changedClosureTransparentFacadeSpecFromHostClause(const agentloop::ContractClause& clause);
bool changedClosureTransparentFacadeHostClauseHasSources(const agentloop::ContractClause& clause,
                                                         std::string_view task_id);
bool changedClosureTransparentFacadeHostClauseIDMatches(std::string_view clause_id,
                                                        std::string_view task_id);
std::optional<std::string> changedClosureFacadeTargetPath(std::string_view facade_path,
                                                          std::string_view specifier);
bool changedClosureSameStringSet(const std::vector<std::string>& a,
                                 const std::vector<std::string>& b);

// ---- resolved facades of a changed closure ----

struct changedClosureTransparentFacade {
  agentloop::SourceSnapshot SourceSnapshot;
  std::string TargetPath;
  std::vector<std::string> TargetNames;
  std::string OwnerTaskID;
  int64_t TypeDeclarationCnt = 0;
  int64_t PublicExportCount = 0;
  std::string ExpectedShapeSHA256;
  std::string StructuralSHA256;
};

// The observed facade as the TypeScript facade parser gives it, with its derived target path.
struct changedClosureObservedFacade {
  std::string TargetPath;
  int64_t TypeDeclarationCount = 0;
  int64_t PublicExportCount = 0;
  std::vector<changedClosureTransparentFacadeType> TypeDeclarations;
  std::vector<changedClosureTransparentFacadeReexport> Reexports;
};

struct changedClosureFacadeSeeding {
  std::vector<int> Seeds;
  std::vector<changedClosureTransparentFacade> Facades;
  std::vector<std::string> Unresolved;
};

using changedClosureCoverageSources = std::map<std::string, workspaceCoverageSource>;

changedClosureFacadeSeeding changedClosureSeedsWithTypeScriptFacades(
    const base::Context& ctx, const verify::pipeline::RunResult* run,
    const std::vector<std::string>& changed, const changedClosureCoverageSources& coverage,
    const std::vector<parse::FileSource>& sources, const agentloop::SealedTaskContract& contract);
// (owner task, sealed specification).
std::optional<std::pair<std::string, changedClosureTransparentFacadeSpec>>
changedClosureFacadeOwnerTask(const agentloop::SealedTaskContract& contract,
                              std::string_view facade_path,
                              const changedClosureObservedFacade& observed);
std::optional<std::string> changedClosureSourceSnapshotHash(
    const std::vector<agentloop::SourceSnapshot>& sources, std::string_view id);
// (count, stated, valid).
std::tuple<int64_t, bool, bool> changedClosureExactPublicExportCount(std::string_view text);
bool changedClosureFacadeStructuralClauseCategory(std::string_view category);
bool changedClosureClauseMentionsPaths(std::string_view text, std::string_view a,
                                       std::string_view b);
bool changedClosureClauseMentionsPath(std::string_view text, std::string_view path);
bool changedClosurePathTextEndsAtBoundary(std::string_view text, size_t pos);
// (seeds, function export names).
std::optional<std::pair<std::vector<int>, std::vector<std::string>>>
changedClosureFacadeTargetSymbolSeeds(const base::Context& ctx,
                                      const verify::pipeline::RunResult* run,
                                      std::string_view target_path,
                                      const std::vector<std::string>& names,
                                      std::string_view target_content);
std::vector<int> changedClosureUniqueSeeds(std::vector<int> seeds);
changedClosureTransparentFacade changedClosureNewTransparentFacade(
    std::string facade_path, std::string facade_sha256, std::string_view target_path,
    std::vector<std::string> target_names, std::string_view owner_task_id,
    int64_t declaration_count, int64_t public_export_count,
    const changedClosureTransparentFacadeSpec& sealed);
std::vector<changedClosureTransparentFacade> changedClosureUniqueTransparentFacades(
    const std::vector<changedClosureTransparentFacade>& facades);
std::vector<agentloop::SourceSnapshot> changedClosureFacadeSourceSnapshots(
    const std::vector<changedClosureTransparentFacade>& facades);
std::vector<agentloop::SourceSnapshot> changedClosureUniqueSourceSnapshots(
    const std::vector<agentloop::SourceSnapshot>& sources);
base::Result<std::vector<agentloop::SourceSnapshot>> changedClosureMergeSourceSnapshots(
    const std::vector<agentloop::SourceSnapshot>& a,
    const std::vector<agentloop::SourceSnapshot>& b);

// ---- facade specifications from goal text ----

struct changedClosureGoalCodeBlock {
  std::string Text;
  std::string Anchor;
  friend bool operator==(const changedClosureGoalCodeBlock&,
                         const changedClosureGoalCodeBlock&) = default;
};
using changedClosureGoalAnchorPredicate = bool (*)(std::string_view anchor);

// The host clauses of a task's TypeScript files whose goal section prescribes a transparent
// facade, sorted by ID.
std::vector<agentloop::ContractClause> changedClosureHostTransparentFacadeClauses(
    std::string_view goal, std::string_view task_id, const std::vector<std::string>& files,
    const std::vector<agentloop::SourceSnapshot>& sources);
std::optional<changedClosureTransparentFacadeSpec> changedClosureTransparentFacadeSpecFromGoal(
    std::string_view path, std::string_view goal);
bool changedClosureHasExactDecoratedGoalFileHeading(std::string_view goal, std::string_view path);
std::optional<std::string> changedClosureExactNumberedGoalFileSection(std::string_view goal,
                                                                      std::string_view path);
std::optional<changedClosureTransparentFacadeSpec>
changedClosureTransparentFacadeSpecFromNumberedGoalSection(std::string_view path,
                                                           std::string_view section);
std::optional<changedClosureTransparentFacadeSpec>
changedClosureTransparentFacadeSpecFromGoalCodeBlocks(std::string_view path,
                                                      std::string_view section,
                                                      changedClosureGoalAnchorPredicate anchor);
std::vector<changedClosureGoalCodeBlock> changedClosureGoalCodeBlocks(std::string_view text);
std::vector<changedClosureGoalCodeBlock> changedClosureGoalInlineExportBlocks(
    const std::vector<std::string>& lines);
std::string changedClosureGoalCodeBlockAnchor(const std::vector<std::string>& lines, size_t first);
bool changedClosureGoalAnchorLineContinues(std::string_view line);
std::string changedClosureNormalizedFacadeAnchor(std::string_view text);
bool changedClosureGoalAnchorHasNegativeFacadeDirective(std::string_view normalized);
bool changedClosureGoalCodeBlockHasAffirmativeFacadeAnchor(std::string_view anchor);
bool changedClosureGoalCodeBlockHasNumberedFacadeAnchor(std::string_view anchor);
bool changedClosureNumberedGoalSectionHasExactlyOneMustExport(std::string_view section);
bool changedClosureGoalAnchorHasPositiveCountAfter(std::string_view normalized,
                                                   std::string_view phrase);
bool changedClosureTransparentFacadeSpecStrictSuperset(
    const changedClosureTransparentFacadeSpec& larger,
    const changedClosureTransparentFacadeSpec& smaller);

}  // namespace tessivane::services
