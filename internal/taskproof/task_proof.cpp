#include "internal/taskproof/task_proof.h"

#include "internal/base/json.h"

namespace tessivane::taskproof {

base::OrderedJson ToJson(const TaskProofRequirement& r) {
  base::OrderedJson kinds = nullptr;
  if (!r.ProofKinds.empty()) kinds = r.ProofKinds;
  return base::Obj()
      .Field("clause", r.Clause)
      .Field("category", r.Category)
      .Field("proofKinds", std::move(kinds))
      .Build();
}

base::Result<TaskProofRequirement> TaskProofRequirementFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail("json: cannot unmarshal into TaskProofRequirement");
  TaskProofRequirement r;
  ASSIGN_OR_RETURN(auto clause, base::GetString(j, "clause"));
  ASSIGN_OR_RETURN(auto category, base::GetString(j, "category"));
  ASSIGN_OR_RETURN(r.ProofKinds, base::GetStringList(j, "proofKinds"));
  r.Clause = clause.value_or("");
  r.Category = category.value_or("");
  return r;
}

}  // namespace tessivane::taskproof
