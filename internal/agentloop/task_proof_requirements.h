// Task proof requirements derived by the host from a task's clause texts, their canonical form
// and the check, at seal time, that sealed clauses and supplied requirements agree with them.
#pragma once

#include <string>
#include <vector>

#include "internal/agentloop/contract_records.h"
#include "internal/base/error.h"
#include "internal/taskproof/task_proof.h"

namespace tessivane::agentloop {

using taskproof::TaskProofRequirement;

// One requirement per distinct trimmed clause; a clause equal to a static clause is
// "source_shape". The result is in canonical form.
std::vector<TaskProofRequirement> DeriveTaskProofRequirementsWithStaticClauses(
    const std::vector<std::string>& clauses, const std::vector<std::string>& static_clauses);
// Trimmed, kinds in canonical order, empty and repeated entries dropped, sorted by clause,
// category and kinds.
std::vector<TaskProofRequirement> CanonicalTaskProofRequirements(
    const std::vector<TaskProofRequirement>& requirements);
// A ProofMapValidationError ("coverage_gap" or "tampered") when the sealed clauses or the
// supplied requirements disagree with the host's derivation.
base::Status ValidateTaskProofRequirementsForSealedClauses(
    const std::vector<ContractClause>& sealed_clauses,
    const std::vector<std::string>& static_clauses,
    const std::vector<TaskProofRequirement>& supplied);

namespace detail {

std::vector<std::string> canonicalTaskProofKindStrings(const std::vector<std::string>& kinds);
bool equalTaskProofRequirements(const std::vector<TaskProofRequirement>& a,
                                const std::vector<TaskProofRequirement>& b);

}  // namespace detail
}  // namespace tessivane::agentloop
