// Reading a model's proof-audit reply: a bounded set of repairs of common format slips (a JSON
// fence, a bare list, a field left after its object's closing brace, trailing prose, unescaped
// back slashes, legacy key names, a top-level coverage) before the strict decoder.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "services/agentloop/audit_document.h"

namespace tessivane::services {

base::Result<contractRulesProofAudit> decodeContractRulesProofAuditModelResponse(
    std::string_view text);
base::Result<std::string> normalizeContractRulesProofAuditModelResponse(std::string_view text);
std::string contractRulesFoldDanglingObjectFields(std::string_view text);
std::pair<std::string, bool> firstJSONValueIfObject(std::string_view text);
std::string contractRulesEscapeInvalidJSONEscapes(std::string_view text);
base::Result<std::string> normalizeContractRulesProofAuditModelAliases(std::string_view text);
std::string normalizeContractRulesProofAuditEnvelope(std::string_view text);

}  // namespace tessivane::services
