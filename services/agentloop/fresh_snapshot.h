// The fresh contract-rules snapshot of a scope: which symbols the run changed, the callers and
// callees they reach, the rules bound to them and the tests that could carry dynamic proof, bound
// to the sealed contract and to the exact run-source identity it was taken from, self-hashed and
// written with a signed receipt; and the checks later cards make before they trust it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/proof_carriers.h"
#include "internal/agentloop/proof_map.h"
#include "internal/agentloop/sealed_contract.h"
#include "internal/base/error.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/guard.h"
#include "services/agentloop/run_source_inventory.h"

namespace tessivane::services {

inline constexpr std::string_view kContractRulesSnapshotDomain =
    "tessivane/contract-rules-snapshot/v1";

struct contractRulesFreshSnapshot {
  int64_t SchemaVersion = 0;
  std::string RunID, Scope, TaskID, ContractSealSHA256, Workdir;
  std::vector<std::string> ChangedFiles;
  std::string SourceInventoryDigest;
  std::string RunStartSourceInventorySHA256, RunSourceInventorySHA256;
  std::vector<RunSourceDeltaEntry> ActualSourceDelta;
  std::string ClosureSHA256;
  std::vector<agentloop::SourceSnapshot> SourceSnapshots;
  std::vector<agentloop::AffectedSymbol> AffectedSymbols;
  std::vector<agentloop::RuleBinding> Rules;
  std::vector<agentloop::ResolvedProofCarrierComponent> ProofCarrierCandidates;
  std::string SnapshotSHA256;
};

nlohmann::ordered_json ToJSON(const contractRulesFreshSnapshot& s);
// A proof-carrier component as the documents of the proof chain store it (lenient keys).
base::Result<agentloop::ResolvedProofCarrierComponent> proofCarrierComponentFromJSON(
    const nlohmann::json& j);

struct ChangedClosureSymbol {
  std::string ID, Path, NodeHash;
};
std::vector<ChangedClosureSymbol> changedClosureSymbolsFromAffected(
    const std::vector<agentloop::AffectedSymbol>& affected);
base::Result<std::string> changedClosureDigest(const std::vector<agentloop::SourceSnapshot>& files,
                                               const std::vector<ChangedClosureSymbol>& symbols);

contractRulesFreshSnapshot normalizeContractRulesSnapshot(contractRulesFreshSnapshot s);
base::Result<std::string> contractRulesSnapshotPayload(const contractRulesFreshSnapshot& s);
base::Status validateContractRulesSnapshotSourceProvenance(const contractRulesFreshSnapshot& s);
bool contractRulesFreshSnapshotEqual(const contractRulesFreshSnapshot& a,
                                     const contractRulesFreshSnapshot& b);
base::Result<contractRulesFreshSnapshot> decodeContractRulesFreshSnapshot(std::string_view bytes);

base::Result<contractRulesFreshSnapshot> newContractRulesFreshSnapshotWithSourceProvenance(
    const std::string& run_id, const std::string& workspace, const std::string& scope,
    const std::string& task_id, bool aggregate, const std::vector<std::string>& changed_files,
    const std::string& source_inventory_digest, const agentloop::SealedTaskContract& contract,
    const contractRulesSourceChangeSet& change_set,
    const std::vector<agentloop::SourceSnapshot>& sources,
    const std::vector<agentloop::AffectedSymbol>& affected,
    const std::vector<agentloop::RuleBinding>& rules,
    const std::vector<agentloop::ResolvedProofCarrierComponent>& candidates = {},
    const std::optional<std::set<std::string>>& goal_named = std::nullopt);

// Nothing while the run-source identity the snapshot was taken from is unchanged; else a
// contractRulesSnapshotError.
base::Status revalidateContractRulesFreshSnapshot(const agentloop::ValidateContext* vc,
                                                  const std::string& scope,
                                                  const std::string& task_id, bool aggregate,
                                                  const agentloop::SealedTaskContract& contract,
                                                  const contractRulesFreshSnapshot& snapshot);

base::Result<contractRulesFreshSnapshot> contractRulesReadSnapshotArtifact(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate, const contractRulesSignerSource& signer, const contractRulesArtifacts& record,
    const agentloop::SealedTaskContract& contract);

base::Result<contractRulesFreshSnapshot> collectContractRulesFreshSnapshot(
    const base::Context& ctx, const agentloop::ValidateContext* vc, const std::string& scope,
    const std::string& task_id, bool aggregate, const agentloop::SealedTaskContract& contract);
// The "refresh_contract_rules" card.
agentloop::ValidatorRegistry::Factory newRefreshContractRulesFactory(
    contractRulesSignerSource signer);

base::Error newContractRulesSnapshotError(std::string disposition, std::string detail);
agentloop::ValidationResult contractRulesSnapshotValidationFailure(const std::string& validator,
                                                                   const base::Error& err);

}  // namespace tessivane::services
