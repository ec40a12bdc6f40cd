#include "internal/agentloop/task_proof_requirements.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "internal/agentloop/contract_categories.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

std::string JoinNul(const std::vector<std::string>& parts) {
  return base::Join(parts, std::string_view("\0", 1));
}

}  // namespace

namespace detail {

std::vector<std::string> canonicalTaskProofKindStrings(const std::vector<std::string>& kinds) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& k : kinds) {
    std::string t(base::TrimSpace(k));
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    int ra = taskProofKindOrder(a), rb = taskProofKindOrder(b);
    return ra != rb ? ra < rb : a < b;
  });
  return out;
}

bool equalTaskProofRequirements(const std::vector<TaskProofRequirement>& a,
                                const std::vector<TaskProofRequirement>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Clause != b[i].Clause || a[i].Category != b[i].Category ||
        JoinNul(a[i].ProofKinds) != JoinNul(b[i].ProofKinds))
      return false;
  }
  return true;
}

}  // namespace detail

std::vector<TaskProofRequirement> CanonicalTaskProofRequirements(
    const std::vector<TaskProofRequirement>& requirements) {
  struct Keyed {
    TaskProofRequirement req;
    std::string kinds;
  };
  std::vector<Keyed> kept;
  std::set<std::string> seen;
  for (const auto& r : requirements) {
    Keyed k{{std::string(base::TrimSpace(r.Clause)), std::string(base::TrimSpace(r.Category)),
             detail::canonicalTaskProofKindStrings(r.ProofKinds)},
            ""};
    k.kinds = JoinNul(k.req.ProofKinds);
    if (k.req.Clause.empty() && k.req.Category.empty() && k.req.ProofKinds.empty()) continue;
    if (!seen.insert(JoinNul({k.req.Clause, k.req.Category, k.kinds})).second) continue;
    kept.push_back(std::move(k));
  }
  std::sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.req.Clause, a.req.Category, a.kinds) <
           std::tie(b.req.Clause, b.req.Category, b.kinds);
  });
  std::vector<TaskProofRequirement> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.req));
  return out;
}

std::vector<TaskProofRequirement> DeriveTaskProofRequirementsWithStaticClauses(
    const std::vector<std::string>& clauses, const std::vector<std::string>& static_clauses) {
  std::set<std::string, std::less<>> statics;
  for (const auto& s : static_clauses) {
    auto t = base::TrimSpace(s);
    if (!t.empty()) statics.emplace(t);
  }
  std::vector<TaskProofRequirement> out;
  for (const auto& c : clauses) {
    std::string text(base::TrimSpace(c));
    if (text.empty()) continue;
    std::string category = statics.contains(text) ? std::string(kCategorySourceShape)
                                                  : ClassifyContractClauseCategory(text);
    auto kinds = MinimumProofKindsForCategory(category);
    out.push_back({std::move(text), std::move(category), std::move(kinds)});
  }
  return CanonicalTaskProofRequirements(out);
}

base::Status ValidateTaskProofRequirementsForSealedClauses(
    const std::vector<ContractClause>& sealed_clauses,
    const std::vector<std::string>& static_clauses,
    const std::vector<TaskProofRequirement>& supplied) {
  std::vector<std::string> texts;
  for (const auto& c : sealed_clauses) {
    auto t = base::TrimSpace(c.Text);
    if (!t.empty()) texts.emplace_back(t);
  }
  auto derived = DeriveTaskProofRequirementsWithStaticClauses(texts, static_clauses);
  if (derived.empty()) {
    if (supplied.empty()) return base::Ok();
    return base::Fail(NewProofMapValidationError(
        kProofMapCoverageGap, "task proof requirements have no sealed contract clauses"));
  }
  if (supplied.empty())
    return base::Fail(NewProofMapValidationError(
        kProofMapCoverageGap, "sealed task contract is missing task.proof_requirements"));
  for (const auto& c : sealed_clauses) {
    auto text = base::TrimSpace(c.Text);
    auto it = std::find_if(derived.begin(), derived.end(),
                           [&](const TaskProofRequirement& r) { return r.Clause == text; });
    if (it == derived.end()) continue;
    if (base::TrimSpace(c.Category) != it->Category)
      return base::Fail(NewProofMapValidationError(
          kProofMapTampered, "sealed clause " + base::Quote(c.Text) + " category " +
                                 base::Quote(c.Category) + " does not match host category " +
                                 base::Quote(it->Category)));
  }
  if (!detail::equalTaskProofRequirements(CanonicalTaskProofRequirements(supplied), derived))
    return base::Fail(NewProofMapValidationError(
        kProofMapTampered,
        "task.proof_requirements do not match the host-derived sealed clause policy"));
  return base::Ok();
}

}  // namespace tessivane::agentloop
