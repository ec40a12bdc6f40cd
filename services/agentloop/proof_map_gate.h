// The last artifact link of the contract-rules proof chain: the "materialize_proof_map" card
// builds the deterministic proof map of a scope from its receipt-verified audit, carriers and
// dynamic evidence, signs, reads back and validates it, and hands its path to the workspace-trust
// card; with the checks that bind a proof map to the fresh changed closure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/proof_map.h"
#include "internal/base/error.h"
#include "services/agentloop/changed_closure_gate.h"

namespace tessivane::services {

// The decoded proof map, or the decode error.
base::Result<agentloop::ProofMap> decodeProofMapBytes(std::string_view bytes);

// The proof map proves exactly the fresh changed closure: its sources, symbols and rule bindings
// equal the fresh ones and every symbol, binding and sealed clause has a passed proof.
base::Status validateChangedClosureProofMap(const std::vector<agentloop::AffectedSymbol>& symbols,
                                            const std::vector<agentloop::RuleBinding>& rules,
                                            const std::vector<agentloop::SourceSnapshot>& files,
                                            const agentloop::ProofMap& map);
base::Status validateChangedClosureSourceSnapshots(
    const std::vector<agentloop::SourceSnapshot>& recorded,
    const std::vector<agentloop::SourceSnapshot>& fresh);
bool changedClosureSymbolEqual(const agentloop::AffectedSymbol& recorded,
                               const agentloop::AffectedSymbol& fresh);
bool changedClosureSymbolReferencesEqual(const std::vector<agentloop::SymbolReference>& recorded,
                                         const std::vector<agentloop::SymbolReference>& fresh);
// The proof map's proofs correspond one to one to the audited clause/proof-kind obligations.
base::Status validateChangedClosureContractRulesProofMapping(const agentloop::ProofMap& map,
                                                             const contractRulesProofAudit& audit);

// The scope of a sealed contract's task id: ("aggregate", "run-finalization", true) or
// ("task-" + id, id, false).
base::Result<contractRulesScope> contractRulesScopeForSealedContract(
    const agentloop::SealedTaskContract& contract);
// The scope an evidence scope text and a proof map's task id denote.
base::Result<contractRulesScope> changedClosureContractRulesScope(std::string_view scope,
                                                                  std::string_view task_id);

struct changedClosureContractRulesEvidenceRefs {
  contractRulesScope Scope;
  agentloop::EvidenceRef Audit, Carriers, Dynamic;  // paths resolved
};
// The audit, carrier and dynamic-evidence references every proof of the map cites, which must be
// the scope's own run-private artifacts.
base::Result<changedClosureContractRulesEvidenceRefs> changedClosureContractRulesEvidenceRefsFor(
    const std::string& artifact_dir, const agentloop::ProofMap& map);

struct changedClosureProofEvidence {
  std::vector<agentloop::EvidenceRef> Refs;  // audit, carriers, dynamic evidence
  agentloop::ProofMap Map;
};
// Re-reads the scope's five contract/rules artifacts through their receipts, binds each to the
// sealed contract and the recomputed fresh snapshot, and answers the proof map's three evidence
// references and the receipt-verified proof map.
base::Result<changedClosureProofEvidence> validateProofEvidenceArtifacts(
    const std::string& artifact_dir, const std::string& workdir, const std::string& proof_map_path,
    const contractRulesScope& scope, const std::string& signer_hex,
    const agentloop::SealedTaskContract& contract, const contractRulesFreshSnapshot& fresh);

agentloop::EvidenceRef contractRulesEvidenceRefFromBytes(const std::string& path,
                                                         const std::string& id,
                                                         std::string_view bytes);
std::vector<std::string> contractRulesProofRuleIDs(const std::vector<agentloop::RuleBinding>& rules,
                                                   const std::string& clause_id);
std::vector<std::string> contractRulesSymbolIDs(
    const std::vector<agentloop::AffectedSymbol>& symbols);

struct contractRulesMaterializedProofMap {
  agentloop::ProofMap Map;
  std::vector<std::string> ArtifactRefs;  // seal, snapshot, audit, carrier set, dynamic evidence
};
base::Result<contractRulesMaterializedProofMap> materializeContractRulesProofMap(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate, const contractRulesSignerSource& signer, contractRulesBundle& bundle);

agentloop::ValidatorRegistry::Factory newMaterializeProofMapFactory(
    contractRulesSignerSource signer);

}  // namespace tessivane::services
