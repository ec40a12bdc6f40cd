// The guard language of flow edges: alternatives joined by "||", clauses joined by "&&", each a
// status keyword, a decision comparison, a class comparison or a visit-count comparison.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/graph.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

// The error classes a guard may name.
const std::set<std::string>& knownErrClasses();
// The known classes sorted and joined with ", ".
std::string knownErrClassList();
// Trimmed, with "unsupported_verifier" read as "verification_unavailable".
std::string normalizeErrClass(std::string_view cls);

// The edge's trimmed condition, or "failed" / "passed" by edge type when it is blank.
std::string effectiveGuard(const Edge& e);

using GuardAlternatives = std::vector<std::vector<std::string>>;
base::Result<GuardAlternatives> guardAlternatives(std::string_view guard);

struct GuardComparison {
  std::string variable;
  std::string op;
  int64_t value = 0;
};
base::Result<GuardComparison> parseComparison(std::string_view clause);

struct GuardOpClause {
  std::string op;
  std::string value;  // the class or the decision outcome
  bool is = false;    // the clause is of this kind (also alongside an error)
  std::optional<base::Error> err;
};
GuardOpClause parseClassClause(std::string_view clause);
GuardOpClause parseDecisionClause(std::string_view clause);

struct GuardInputs {
  std::string status;
  int64_t visits = 0;
  int64_t class_visits = 0;
  std::string err_class;
  std::string decision;
};
base::Result<bool> evalGuardClause(std::string_view clause, const GuardInputs& in);
base::Result<bool> evalGuardCounts(std::string_view guard, const GuardInputs& in);

bool guardRequiresSuccess(std::string_view guard);
bool guardIsCountBounded(std::string_view guard);

}  // namespace tessivane::agentloop
