// The verification statistics ledger: one row of live counters per project in
// `verify_stats_ledger`, kept exact by triggers on `verify_functions` and `contract_checks`, and
// the full recount that seeds it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/data/store.h"

namespace tessivane::data {

struct VerifyStatsCounts {
  int64_t PendingExtraction = 0;
  int64_t PendingEval = 0;
  int64_t Clean = 0;
  int64_t Warning = 0;
  int64_t Failed = 0;
  int64_t Unknown = 0;
  int64_t Total = 0;
  int64_t Security = 0;
  int64_t RulesTotal = 0;
  int64_t RulesFailing = 0;
  int64_t RulesWarnings = 0;
  int64_t RulesPassing = 0;
  int64_t RulesPending = 0;
  int64_t RulesUnavailable = 0;

  bool operator==(const VerifyStatsCounts&) const = default;
  // The JSON form: "pendingExtraction", "pendingEval", ... in field order.
  base::OrderedJson ToJSON() const;
};

// The values of `primary_category` that make a failing or warning function a security finding.
inline constexpr std::array<std::string_view, 7> kVerifySecurityCategories = {
    "security",       "authorization",  "injection", "memory_safety",
    "pointer_safety", "data_integrity", "data_loss",
};

inline constexpr std::string_view kVerifyStatsLedgerTriggerPrefix = "trg_verify_stats_ledger_";
inline constexpr int kVerifyStatsLedgerVersion = 3;

namespace detail {

// One ledger column and the SQL expression of one row's contribution to it.
struct ledgerTerm {
  std::string Column;
  std::string Expr;
};

std::vector<ledgerTerm> verifyFunctionLedgerTerms(std::string_view alias);
std::vector<ledgerTerm> contractCheckLedgerTerms(std::string_view alias);
std::string ledgerSetClause(const std::vector<ledgerTerm>& terms, std::string_view op);
std::string ledgerNetClause(const std::vector<ledgerTerm>& oldTerms,
                            const std::vector<ledgerTerm>& newTerms);
std::string ledgerChangedClause(const std::vector<std::string_view>& columns);
std::string sqlQuotedList(const std::vector<std::string_view>& words);

// The script that creates the eight ledger triggers of the current version.
std::string verifyStatsLedgerTriggerSQL();

// Creates the ledger table, its columns and current triggers, retires older triggers and
// reseeds every project. Runs inside the project migration transaction on its connection.
base::Status installVerifyStatsLedger(const base::Context& ctx, Conn& conn);

// Recounts the project and writes its whole ledger row.
base::Status reseedVerifyStatsLedger(verifyStatsStore& store, std::string_view root);
// The project's ledger row, or the recount when it has none.
base::Result<VerifyStatsCounts> loadVerifyStatsCounts(verifyStatsQuerier& q, std::string_view root);
// The full recount from the function and rule tables.
base::Result<VerifyStatsCounts> scanVerifyStatsCounts(verifyStatsQuerier& q, std::string_view root);
base::Result<int64_t> countSecurityFindings(verifyStatsQuerier& q, std::string_view root);
base::Status scanRuleSums(verifyStatsQuerier& q, std::string_view root, VerifyStatsCounts& counts);
base::Status scanRuleStatusCounts(verifyStatsQuerier& q, std::string_view root,
                                  VerifyStatsCounts& counts);

}  // namespace detail

}  // namespace tessivane::data
