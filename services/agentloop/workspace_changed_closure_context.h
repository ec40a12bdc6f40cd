// What a changed-closure certification is bound to: the run's source-delta provenance, the seeds
// of the closure among a fresh pipeline run's symbols, the closure identity (files and symbols),
// the scope in which failing rule findings are tolerated, and the fresh proof context (affected
// symbols with their callers and callees, and every rule binding a proof map must prove). The
// workspace-trust evaluation and the fresh contract/rules snapshot compute them through these
// same functions, so both give identical, sorted results.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentloop/proof_map.h"
#include "internal/agentloop/sealed_contract.h"
#include "internal/base/error.h"
#include "internal/core/vocabulary.h"
#include "internal/verify/types.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/fresh_snapshot.h"
#include "services/agentloop/workspace_changed_closure_facade.h"
#include "services/agentloop/workspace_trust.h"

namespace tessivane::services {

// The run's source-delta provenance: canonical changed-file claim, canonical accepted-write
// ledger, validated run-start inventory, current inventory and the delta between them.
using changedClosureSourceChanges = contractRulesSourceChangeSet;

base::Result<changedClosureSourceChanges> changedClosureRunSourceChanges(
    const WorkspaceTrustRequest& req, const std::string& workspace);

// (outcome indexes of symbols in changed files, ascending; changed files without one, sorted).
std::pair<std::vector<int>, std::vector<std::string>> changedClosureSeeds(
    const verify::pipeline::RunResult& result, const std::vector<std::string>& changed);

// ---- identity ----

// (closure files sorted by path, closure symbols sorted by ID).
base::Result<std::pair<std::vector<agentloop::SourceSnapshot>, std::vector<ChangedClosureSymbol>>>
changedClosureIdentity(const verify::pipeline::RunResult& result, const std::vector<int>& closure,
                       const changedClosureCoverageSources& coverage,
                       const std::set<std::string>& fresh_index);

// ---- rule-failure scope ----

struct changedClosureRuleFailureScope {
  std::map<std::string, std::string> readOnlySeeded;
  std::map<std::string, std::string> changedWritableTests;
  bool allowsChangedWritableTestPerformanceFailure(std::string_view path, std::string_view sha256,
                                                   const verify::RuleResult& result) const;
};

changedClosureRuleFailureScope changedClosureRuleFailureScopeFor(
    const std::optional<core::WorkspaceDeliverableManifest>& manifest,
    const changedClosureSourceChanges& changes);

std::vector<verify::RuleResult> changedClosureTerminalRuleFindings(
    std::string_view path, std::string_view sha256, const std::vector<verify::RuleResult>& results,
    const changedClosureRuleFailureScope& scope);
std::string changedClosureRuleViolationDetail(std::string_view symbol_id,
                                              const std::vector<verify::RuleResult>& findings);

// The detail of the error a terminal rule finding ends the proof context with; the error's text
// is the detail.
struct changedClosureRuleViolationError : base::ErrorDetail {
  std::string detail;
  explicit changedClosureRuleViolationError(std::string d) : detail(std::move(d)) {}
};
base::Error newChangedClosureRuleViolationError(std::string detail);

// ---- fresh proof context ----

struct changedClosureProofContext {
  std::vector<agentloop::AffectedSymbol> Affected;  // sorted by ID
  std::vector<agentloop::RuleBinding> Bindings;     // sorted by ID
};

base::Result<changedClosureProofContext> changedClosureFreshProofContext(
    const verify::pipeline::RunResult* result, const std::vector<int>& closure,
    const changedClosureCoverageSources& coverage,
    const std::vector<changedClosureTransparentFacade>& facades,
    const changedClosureRuleFailureScope& scope, const agentloop::SealedTaskContract& contract);

std::vector<agentloop::RuleBinding> changedClosureExtractedRuleBindings(
    const workspaceCoverageSource& source, const verify::pipeline::SymbolOutcome& outcome);
agentloop::RuleBinding changedClosureSealedClauseRuleBinding(
    const workspaceCoverageSource& source, const verify::pipeline::SymbolOutcome& outcome,
    const agentloop::ContractClause& clause);
agentloop::SourceSpan changedClosureRuleSpan(int64_t start_line, int64_t end_line,
                                             const verify::pipeline::SymbolOutcome& outcome);
std::vector<agentloop::SymbolReference> changedClosureSymbolReferences(
    const verify::pipeline::RunResult& result, const std::vector<int>& indices,
    const std::set<int>& closure);
std::string changedClosureRuleBindingDigest(const agentloop::RuleBinding& binding);
bool changedClosureFacadeMatchesOutcome(const changedClosureTransparentFacade& facade,
                                        const verify::pipeline::SymbolOutcome& outcome);
agentloop::RuleBinding changedClosureFacadeSealedClauseRuleBinding(
    const agentloop::ContractClause& clause, const verify::pipeline::SymbolOutcome& outcome,
    const changedClosureTransparentFacade& facade);
std::string changedClosureRuleSetDigest(const std::vector<agentloop::RuleBinding>& bindings);

}  // namespace tessivane::services
