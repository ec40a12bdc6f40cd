// Guarded claims ("returns V when C", "throws E if C") over the path conditions of the body's
// return and throw sites. Refutations found here are only ever handed back withheld.
#include "internal/base/strings.h"
#include "internal/verify/discharge/internal.h"

namespace tessivane::discharge {

using pathcond::Cond;
using pathcond::Site;

namespace {

const RE2& throwClaimPattern() {
  static const RE2 re(
      R"((?i)^(?:the\s+)?(?:function\s+|method\s+|it\s+|this\s+)?(?:always\s+|must\s+|should\s+|shall\s+|will\s+)*throws?\s*(?:an?\s+|the\s+)?([A-Za-z_$][\w$]*)?\s*(?:error|exception)?\s*$)");
  return re;
}

struct ThrowClaim {
  std::string ctor;  // empty: any thrown value
};

std::optional<ThrowClaim> throwPredicate(std::string_view core) {
  auto m = FindSubmatch(throwClaimPattern(), base::TrimSpace(core));
  if (!m) return std::nullopt;
  std::string_view w = (*m)[1];
  std::string lw = base::ToLower(w);
  bool generic =
      lw.empty() || lw == "a" || lw == "an" || lw == "the" || lw == "error" || lw == "exception";
  if (generic || !(w[0] >= 'A' && w[0] <= 'Z')) return ThrowClaim{};
  return ThrowClaim{std::string(w)};
}

std::vector<const Site*> reachable(const Cond& c, const std::vector<Site>& sites) {
  std::vector<const Site*> out;
  for (const Site& s : sites)
    if (!pathcond::Contradicts(s.Cond, c)) out.push_back(&s);
  return out;
}

std::string plural(size_t n) {
  return std::to_string(n) + (n == 1 ? " outcome" : " outcomes");
}

bool hasOpaque(const Cond& c) {
  for (const auto& a : c.Lits)
    if (a.Kind == pathcond::AtomOpaque) return true;
  return false;
}

std::string guardClause(const std::vector<const Site*>& r) {
  if (r.size() != 1 || r[0]->Cond.Lits.empty() || hasOpaque(r[0]->Cond)) return "";
  return " (guard: " + r[0]->Cond.String() + ")";
}

std::optional<ClaimResult> refutationCandidate(const Cond& c, bool exact,
                                               const std::vector<const Site*>& r, const Value& v) {
  if (!exact) return std::nullopt;
  const Site* cand = nullptr;
  for (const Site* s : r) {
    if (s->Weakened || hasOpaque(s->Cond) || pathcond::PrefixRelated(c, s->Cond) ||
        !pathcond::Entails(c, s->Cond) || !s->Cond.Consistent())
      continue;
    cand = s;
    break;
  }
  if (cand == nullptr) return std::nullopt;
  for (const Site* t : r) {
    if (t->Kind != pathcond::SiteReturn || !t->Ret.HasConst) return std::nullopt;
    const Value& k = t->Ret.Const;
    if (pathcond::SameValue(k, v) || !comparable(k, v) || !pathcond::DistinctValue(k, v))
      return std::nullopt;
  }
  return answer("refuted", "guarded-value",
                "the body tests this condition and reaches " + plural(r.size()) +
                    " under it, returning " + cand->Ret.Const.Display() + " and never " +
                    v.Display() + " (guard: " + cand->Cond.String() + ")");
}

ClaimResult decideValue(const Cond& c, bool exact, const Value& v, const pathcond::Map& m,
                        const Facts& f) {
  std::vector<const Site*> r = reachable(c, m.Sites);
  if (r.empty()) return Undecided();
  bool all = true;
  for (const Site* s : r)
    all = all && s->Kind == pathcond::SiteReturn && s->Ret.HasConst &&
          pathcond::SameValue(s->Ret.Const, v);
  if (all)
    return answer("proven", "guarded-value",
                  "under the stated condition the body can reach only " + plural(r.size()) +
                      " of its " + plural(m.Sites.size()) + ", and every one of them " +
                      (f.Async ? "resolves to" : "returns") + " " + v.Display() + guardClause(r));
  if (auto refuted = refutationCandidate(c, exact, r, v)) return *refuted;
  return Undecided();
}

ClaimResult decideThrow(const Cond& c, const std::string& ctor, const pathcond::Map& m,
                        const Facts& f) {
  std::vector<const Site*> r = reachable(c, m.Sites);
  if (r.empty()) return Undecided();
  for (const Site* s : r)
    if (s->Kind != pathcond::SiteThrow || (!ctor.empty() && s->ThrowCtr != ctor))
      return Undecided();
  std::string verb = f.Async ? "rejects" : "throws";
  if (!ctor.empty()) verb += (f.Async ? " with " : " ") + ctor;
  return answer("proven", "guarded-throw",
                "under the stated condition the body can reach only " + plural(r.size()) +
                    " of its " + plural(m.Sites.size()) + ", and every one of them " + verb +
                    guardClause(r));
}

}  // namespace

ClaimResult checkGuarded(std::string_view fnName, std::string_view claim,
                         const pathcond::Map& paths, const Facts& f) {
  if (!paths.Complete || paths.Sites.empty() || !f.Complete) return Undecided();
  std::string_view c = base::TrimSpace(claim);
  if (c.empty() || (f.Async && Matches(promisePattern(), c))) return Undecided();
  Split sp = splitClaim(c);
  if (!sp.ok || !sp.conditional || !sp.strong || sp.cond.empty()) return Undecided();
  ParsedCond pc = parseCondition(sp.cond, paths);
  if (!pc.ok) return Undecided();
  if (auto t = throwPredicate(sp.core)) return decideThrow(pc.cond, t->ctor, paths, f);
  auto phrase = stripReturnSubject(fnName, sp.core);
  if (!phrase || Matches(negationPattern(), *phrase)) return Undecided();
  auto v = namedValue(*phrase);
  if (!v) return Undecided();
  return decideValue(pc.cond, pc.exact, *v, paths, f);
}

ClaimResult CheckWithPaths(std::string_view fnName, std::string_view claim,
                           const pathcond::Map& paths, const Facts& f) {
  ClaimResult first = Check(fnName, claim, f);
  if (first.Decision != "unknown") return first;
  ClaimResult guarded = checkGuarded(fnName, claim, paths, f);
  if (guarded.Decision == "refuted") {
    guarded.Decision = "unknown";
    guarded.Withheld = "refuted";
  }
  if (guarded.Decision == "unknown" && guarded.Withheld != "refuted" && first.Withheld == "refuted")
    return first;
  return guarded;
}

}  // namespace tessivane::discharge
