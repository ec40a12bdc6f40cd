// Readers of the plan stamps a task card carries in its outputs ("task.*").
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/agentloop/task_proof_requirements.h"
#include "internal/base/error.h"

namespace tessivane::services {

// The clause-list reader: a list of texts, the texts of a mixed list, or one text of hyphen
// bullets; every item trimmed, blanks and repeats dropped, first places kept.
std::vector<std::string> contractRulesStrings(const nlohmann::json& value);
// The stamped proof requirements in canonical form; no value gives an empty list.
base::Result<std::vector<agentloop::TaskProofRequirement>> contractRulesTaskProofRequirements(
    const nlohmann::json& value);
base::Status contractRulesValidateStaticTaskContract(const std::string& task_id,
                                                     const std::vector<std::string>& contract,
                                                     const std::vector<std::string>& statics);

}  // namespace tessivane::services
