// Terms, atoms and conditions: canonical texts and the decisions made on them.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "internal/base/strings.h"
#include "internal/verify/pathcond/pathcond.h"

namespace tessivane::pathcond {

namespace {

constexpr size_t kMaxAtoms = 12;

}  // namespace

std::string Term::String() const {
  return Path.empty() ? Root : Root + "." + Path;
}

Atom Atom::Not() const {
  Atom a = *this;
  a.Neg = !a.Neg;
  return a;
}

std::string Atom::key() const {
  std::string k = Term.String();
  k += '\0';
  k += std::to_string(Kind);
  k += '\0';
  k += Typ;
  k += '\0';
  k += ID;
  k += '\0';
  k += Val.Kind;
  k += '\0';
  k += Val.Text;
  k += '\0';
  if (Neg) k += '1';
  return k;
}

bool numberOf(std::string_view text, double* out) {
  std::string_view t = text;
  if (base::HasPrefix(t, "-")) t.remove_prefix(1);
  if (base::HasPrefix(t, "+")) t.remove_prefix(1);
  if (t.size() >= 2 && t[0] == '0' && t[1] != '.' && t[1] != 'e' && t[1] != 'E') return false;
  std::optional<double> v = base::ParseFloat(text);
  if (!v || !(std::fabs(*v) <= std::numeric_limits<double>::max())) return false;
  if (out != nullptr) *out = *v;
  return true;
}

bool evaluable(const Value& v) {
  const std::string& k = v.Kind;
  if (k == "bool" || k == "null" || k == "undefined" || k == "emptyArray" || k == "emptyObject")
    return true;
  if (k == "number") return numberOf(v.Text, nullptr);
  if (k == "string") return v.Text.find('\\') == std::string::npos;
  return false;
}

std::pair<bool, bool> truthyValue(const Value& v) {
  if (!evaluable(v)) return {false, false};
  const std::string& k = v.Kind;
  if (k == "bool") return {v.Text == "true", true};
  if (k == "null" || k == "undefined") return {false, true};
  if (k == "number") {
    double x = 0;
    numberOf(v.Text, &x);
    return {x != 0, true};
  }
  if (k == "string") return {!v.Text.empty(), true};
  return {true, true};  // emptyArray, emptyObject
}

bool SameValue(const Value& a, const Value& b) {
  if (a.Kind != b.Kind) return false;
  if (a.Text == b.Text) return true;
  if (a.Kind != "number") return false;
  double x = 0, y = 0;
  return numberOf(a.Text, &x) && numberOf(b.Text, &y) && x == y;
}

bool DistinctValue(const Value& a, const Value& b) {
  if (!evaluable(a) || !evaluable(b)) return false;
  if (a.Kind != b.Kind) return true;
  if (a.Kind == "number") {
    double x = 0, y = 0;
    numberOf(a.Text, &x);
    numberOf(b.Text, &y);
    return x != y;
  }
  return a.Text != b.Text;
}

bool same(const Atom& a, const Atom& b) {
  if (a.Kind != b.Kind || !(a.Term == b.Term)) return false;
  switch (a.Kind) {
    case AtomEq:
      return SameValue(a.Val, b.Val);
    case AtomTypeof:
      return a.Typ == b.Typ;
    case AtomOpaque:
      return a.ID == b.ID;
    default:
      return true;
  }
}

Cond Cond::And(const Cond& other) const {
  Cond out;
  out.Lits = Lits;
  for (const Atom& d : other.Lits) {
    bool dup = std::any_of(out.Lits.begin(), out.Lits.end(), [&](const Atom& r) {
      return r.Kind == d.Kind && r.Neg == d.Neg && same(r, d);
    });
    if (!dup) out.Lits.push_back(d);
  }
  if (out.Lits.size() > kMaxAtoms) out.Lits.resize(kMaxAtoms);
  std::stable_sort(out.Lits.begin(), out.Lits.end(),
                   [](const Atom& a, const Atom& b) { return a.key() < b.key(); });
  return out;
}

std::string atomString(const Atom& a) {
  std::string t = a.Term.String();
  std::string s = a.Neg ? "!" : "";
  switch (a.Kind) {
    case AtomTruthy:
      return s + "truthy(" + t + ")";
    case AtomEq:
      return s + t + "===" + a.Val.Display();
    case AtomNullish:
      return s + "nullish(" + t + ")";
    case AtomTypeof:
      return s + "typeof " + t + "==='" + a.Typ + "'";
    default:
      return s + "opaque(" + a.ID + ")";
  }
}

std::string Cond::String() const {
  if (Lits.empty()) return "true";
  std::string out;
  for (size_t i = 0; i < Lits.size(); ++i) {
    if (i > 0) out += " & ";
    out += atomString(Lits[i]);
  }
  return out;
}

bool implies(const Atom& a, const Atom& b) {
  if (a.Neg || !(a.Term == b.Term)) return false;
  if (a.Kind == AtomTruthy) return b.Kind == AtomNullish && b.Neg;
  if (a.Kind == AtomNullish) return b.Kind == AtomTruthy && b.Neg;
  if (a.Kind == AtomEq) {
    const Value& v = a.Val;
    bool vNullish = v.Kind == "null" || v.Kind == "undefined";
    if (b.Kind == AtomTruthy) {
      auto [truthy, known] = truthyValue(v);
      return known && (b.Neg ? !truthy : truthy);
    }
    if (b.Kind == AtomNullish) return b.Neg ? !vNullish : vNullish;
    if (b.Kind == AtomEq) return b.Neg && DistinctValue(v, b.Val);
    return false;
  }
  if (a.Kind == AtomTypeof) {
    if (b.Kind == AtomNullish)
      return b.Neg ? (a.Typ != "object" && a.Typ != "undefined") : a.Typ == "undefined";
    if (b.Kind == AtomTypeof) return b.Neg && a.Typ != b.Typ;
  }
  return false;
}

bool Cond::Consistent() const {
  for (size_t i = 0; i < Lits.size(); ++i)
    for (size_t j = 0; j < Lits.size(); ++j) {
      if (i == j) continue;
      const Atom& a = Lits[i];
      const Atom& b = Lits[j];
      if (a.Neg != b.Neg && same(a, b)) return false;
      if (implies(a, b.Not())) return false;
    }
  return true;
}

bool Contradicts(const Cond& a, const Cond& b) {
  if (a.Lits.size() + b.Lits.size() <= kMaxAtoms) return !a.And(b).Consistent();
  return !a.Consistent() || !b.Consistent();
}

bool Entails(const Cond& have, const Cond& want) {
  for (const Atom& w : want.Lits) {
    bool matched = std::any_of(have.Lits.begin(), have.Lits.end(), [&](const Atom& h) {
      return (h.Neg == w.Neg && same(h, w)) || implies(h, w);
    });
    if (!matched) return false;
  }
  return true;
}

bool PrefixRelated(const Cond& a, const Cond& b) {
  std::set<std::pair<std::string, std::string>> terms;
  for (const Cond* c : {&a, &b})
    for (const Atom& at : c->Lits)
      if (at.Kind != AtomOpaque) terms.insert({at.Term.Root, at.Term.Path});
  for (const auto& t : terms)
    for (const auto& u : terms) {
      if (t == u || t.first != u.first) continue;
      if (t.second.empty() && !u.second.empty()) return true;
      if (!t.second.empty() && base::HasPrefix(u.second, t.second + ".")) return true;
    }
  return false;
}

}  // namespace tessivane::pathcond
