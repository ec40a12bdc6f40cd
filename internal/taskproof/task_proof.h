// The task proof requirement record: for one contract clause, its category and the proof kinds
// that must back it. Shared by planning, the loop compiler and the proof chain.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"

namespace tessivane::taskproof {

struct TaskProofRequirement {
  std::string Clause;                   // "clause": the clause text, trimmed
  std::string Category;                 // "category": a clause category word
  std::vector<std::string> ProofKinds;  // "proofKinds": proof-kind words in canonical order
  friend bool operator==(const TaskProofRequirement&, const TaskProofRequirement&) = default;
};

// All three members are always written; an empty kind list is written null.
base::OrderedJson ToJson(const TaskProofRequirement& r);
// Missing or null members stay empty; a member of the wrong type fails.
base::Result<TaskProofRequirement> TaskProofRequirementFromJson(const base::Json& j);

}  // namespace tessivane::taskproof
