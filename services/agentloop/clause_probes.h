// Clause falsification probes: each sealed clause that names a function of the fresh snapshot
// is put to a rule judge against that function's current code; a failing verdict counts only
// when it quotes code that really is in the function or in the functions it delegates to.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/sealed_contract.h"
#include "internal/verify/oracle/oracle.h"
#include "services/agentloop/fresh_snapshot.h"

namespace tessivane::services {

struct clauseProbeFailure {
  std::string ClauseID, SymbolID, Reason;
};

// The probe model over the validation context's own model.
class clauseProbeVCLLM : public verify::LLMClient {
 public:
  explicit clauseProbeVCLLM(const agentloop::ValidateContext* vc) : vc(vc) {}
  base::Result<verify::LLMResponse> Complete(const base::Context& ctx,
                                             const verify::LLMRequest& req) override;
  const agentloop::ValidateContext* vc;
};

std::vector<clauseProbeFailure> runContractRulesClauseFalsificationProbes(
    const base::Context& ctx, std::shared_ptr<verify::LLMClient> model,
    const agentloop::SealedTaskContract& contract, const contractRulesFreshSnapshot& snapshot);

std::vector<std::string> contractRulesClauseProbeSubjects(
    const agentloop::ContractClause& clause, const contractRulesFreshSnapshot& snapshot);
bool contractRulesClauseReferencesEvidenceArtifact(std::string_view clause);
bool contractRulesHasFileExtension(std::string_view text);
std::pair<std::string, std::string> contractRulesSymbolIDParts(std::string_view symbol_id);
bool contractRulesClauseNamesSymbol(std::string_view clause, std::string_view name);
std::string contractRulesStripParentheticals(std::string_view text);
// (body, language)
base::Result<std::pair<std::string, std::string>> contractRulesSymbolBodyForProbe(
    const std::string& symbol_id, const contractRulesFreshSnapshot& snapshot);
std::string contractRulesProbeLangForPath(std::string_view path);
std::vector<verify::oracle::RuleContextSymbol> contractRulesDelegationContext(
    const std::string& symbol_id, const contractRulesFreshSnapshot& snapshot);
bool clauseProbeGroundedViolation(const verify::oracle::RuleVerdict& verdict, std::string_view body,
                                  const std::vector<verify::oracle::RuleContextSymbol>& context);

}  // namespace tessivane::services
