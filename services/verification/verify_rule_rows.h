// Extracted rule rows: how a rule the pipeline extracted for a function becomes a stored contract
// check scoped to the function's index symbol, how the row keeps its identity, user settings and
// dismissal across runs, when a stored verdict is carried over instead of judged again, and how
// stored verdicts are laid back over the rules for the function summary.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/data/contract_check.h"
#include "internal/indexer/indexer.h"
#include "internal/verify/rulegen/rulegen.h"

namespace tessivane::services {

class fileEvidenceCache;

// The evaluation source of one symbol, computed on first use; may be empty.
using extractedEvalSourceFunc = std::function<std::string()>;

// "ext_" and the first 12 bytes of SHA-256("extracted" NUL symbol NUL rule hash) in hex.
std::string extractedRuleID(std::string_view symbolID, std::string_view ruleHash);

// One row per rule, in rule order; stored rows of rules gone are not returned.
std::vector<data::ContractCheck> extractedRuleRowsLazy(
    std::string_view root, std::string_view symbolID, std::string_view filePath,
    const std::vector<rulegen::ExtractedRule>& rules,
    const std::vector<data::ContractCheck>& stored, const extractedEvalSourceFunc& evalSource);

bool shouldReuseExtractedVerdict(const extractedEvalSourceFunc& evalSource,
                                 const data::ContractCheck& stored,
                                 const data::ContractCheck& next);
bool isReusableExtractedVerdict(const data::ContractCheck& row);

// The rules with the reusable stored verdicts of their rows laid over them.
std::vector<rulegen::ExtractedRule> overlayExtractedRowStatus(
    const std::vector<rulegen::ExtractedRule>& rules, const std::vector<data::ContractCheck>& rows);

// The symbol's evaluation source for judging (source window, bindings), or "".
std::string extractedEvalSource(std::string_view root, std::string_view symbolID,
                                std::string_view filePath, fileEvidenceCache* cache,
                                const indexer::Snapshot* snapshot);
// A callback that computes extractedEvalSource once and then returns the same text. The cache and
// snapshot must outlive it.
extractedEvalSourceFunc lazyExtractedEvalSource(std::string_view root,
                                                const indexer::Snapshot* snapshot,
                                                std::string_view symbolID,
                                                std::string_view filePath,
                                                fileEvidenceCache* cache);

}  // namespace tessivane::services
