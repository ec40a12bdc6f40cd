// The contract checks service's two channels to the back end (the cloud sync engine's durable
// rule outbox, preferred, and the direct rule client) and the pieces of extracted-rule
// reconciliation that the verification side shares: function summaries from rule verdicts and
// the merge of a batch's per-file mutations.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/data/contract_check.h"
#include "internal/data/contract_checks_repo.h"
#include "internal/data/verify_functions_repo.h"
#include "internal/verify/severity.h"

namespace tessivane::cloudsync {
class Engine;
}
namespace tessivane::rulesync {
class Client;
}

namespace tessivane::services {

class ContractChecksService;

// The rule outbox.
class ruleQueue {
 public:
  virtual ~ruleQueue() = default;
  virtual base::Status EnqueueRules(std::string_view projectUID,
                                    const std::vector<data::ContractCheck>& rules,
                                    const std::vector<std::string>& deletedIDs, bool kick) = 0;
  virtual void ForgetRuleFingerprints(std::string_view projectUID,
                                      const std::vector<std::string>& ids) = 0;
  virtual base::Result<int> RepushRules(std::string_view projectUID,
                                        const std::vector<data::ContractCheck>& rules) = 0;
  virtual base::Result<int> RetryDeadRules(std::string_view projectUID,
                                           const std::vector<std::string>& ids) = 0;
  virtual bool RulesEnabled() const = 0;
};

// The direct rule client of the back end.
class ruleSyncer {
 public:
  virtual ~ruleSyncer() = default;
  virtual bool Enabled() const = 0;
  virtual base::Result<std::vector<data::ContractCheck>> ListRules(const base::Context& ctx,
                                                                   std::string_view root) = 0;
  virtual base::Result<std::vector<data::ContractCheck>> ListRulesByProjectID(
      const base::Context& ctx, std::string_view projectUID) = 0;
  virtual void SyncDelete(const base::Context& ctx, std::string_view id) = 0;
  virtual void SyncDeleteBatch(const base::Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual void SyncUpsert(const base::Context& ctx, const std::vector<data::ContractCheck>& rules,
                          std::string_view projectUID) = 0;
};

// The cloud sync engine as rule queue, and the rule sync client as rule syncer (a null client is
// a disabled syncer).
std::shared_ptr<ruleQueue> engineRuleQueue(std::shared_ptr<cloudsync::Engine> engine);
std::shared_ptr<ruleSyncer> clientRuleSyncer(std::shared_ptr<rulesync::Client> client);

// Writes the error record of a rule push that could not be queued.
void logRuleEnqueueFailure(std::string_view root, const std::vector<data::ContractCheck>& rules,
                           const std::vector<std::string>& deletedIDs, const base::Error& err);

// Hydrates the root's rules from the back end: how many rules were written. Nothing for a missing
// service or a blank root.
base::Result<int> HydrateContractRulesForRoot(const base::Context& ctx, ContractChecksService* s,
                                              std::string_view root);

// ---- Function summaries -------------------------------------------------------------------------

// Category, level (1 to 5) and blocking flag of a stored finding.
verify::FindingSeverity persistedFindingSeverity(const data::ContractCheck& check);
// Whether an enabled extracted rule (not an intent spec) still waits for its verdict.
bool hasPendingExtractedRule(const std::vector<data::ContractCheck>& rules);
// The summary after one verdict of the symbol was committed: a pending row stays as it is; a
// clean result while a rule is still pending becomes "pending_eval".
data::VerifyFunction summarizeDirectExtractedVerdict(const std::vector<data::ContractCheck>& rules,
                                                     const data::VerifyFunction& row);

}  // namespace tessivane::services
