// The extracted rule rows as the oracle reconciliation uses them: one stored row per extracted
// rule of a function, verdict reuse, and the evaluation source a reused verdict is checked
// against. Defined with the extracted rule rows of the verification package.
#pragma once

#include <functional>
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

// One row per rule, in rule order; stored rows of rules gone are not returned.
std::vector<data::ContractCheck> extractedRuleRowsLazy(
    std::string_view root, std::string_view symbolID, std::string_view filePath,
    const std::vector<rulegen::ExtractedRule>& rules,
    const std::vector<data::ContractCheck>& stored, const extractedEvalSourceFunc& evalSource);

bool isReusableExtractedVerdict(const data::ContractCheck& row);

// The rules with the reusable stored verdicts of their rows laid over them.
std::vector<rulegen::ExtractedRule> overlayExtractedRowStatus(
    const std::vector<rulegen::ExtractedRule>& rules, const std::vector<data::ContractCheck>& rows);

// The symbol's evaluation source for judging (source window, bindings), or "".
std::string extractedEvalSource(std::string_view root, std::string_view symbolID,
                                std::string_view filePath, fileEvidenceCache* cache,
                                const indexer::Snapshot* snapshot);

}  // namespace tessivane::services
