// Path conditions of a JavaScript or TypeScript function: conjunctions of simple facts (atoms)
// about the parameters and `this` under which each return or throw site is reached, with their
// canonical text, the decisions made on them (conjunction, consistency, contradiction,
// entailment), and the builder that derives them from a function body. Pure functions only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/verify/astmirror/astmirror.h"
#include "internal/verify/retshape/retshape.h"

namespace tessivane::pathcond {

using retshape::Value;

// A parameter (or "this") and an optional dotted property path below it; empty for opaque atoms.
struct Term {
  std::string Root;
  std::string Path;

  std::string String() const;
  bool operator==(const Term&) const = default;
};

using AtomKind = uint8_t;
inline constexpr AtomKind AtomTruthy = 0;
inline constexpr AtomKind AtomEq = 1;
inline constexpr AtomKind AtomNullish = 2;
inline constexpr AtomKind AtomTypeof = 3;
inline constexpr AtomKind AtomOpaque = 4;

struct Atom {
  AtomKind Kind = AtomTruthy;
  bool Neg = false;
  pathcond::Term Term;
  Value Val;        // AtomEq
  std::string Typ;  // AtomTypeof
  std::string ID;   // AtomOpaque

  Atom Not() const;
  std::string key() const;
  bool operator==(const Atom&) const = default;
};

// A conjunction; empty always holds.
struct Cond {
  std::vector<Atom> Lits;

  // Conjunction: this condition's atoms, then `other`'s new ones, at most 12, sorted by key.
  Cond And(const Cond& other) const;
  // "true", or the atoms joined by " & ".
  std::string String() const;
  bool Consistent() const;
  bool operator==(const Cond&) const = default;
};

bool Contradicts(const Cond& a, const Cond& b);
bool Entails(const Cond& have, const Cond& want);
bool PrefixRelated(const Cond& a, const Cond& b);
bool SameValue(const Value& a, const Value& b);
bool DistinctValue(const Value& a, const Value& b);

// Internal operations, exposed for the claim checks and tests.
bool numberOf(std::string_view text, double* out);
bool evaluable(const Value& v);
// (truthy, known)
std::pair<bool, bool> truthyValue(const Value& v);
bool same(const Atom& a, const Atom& b);
bool implies(const Atom& a, const Atom& b);
std::string atomString(const Atom& a);

using SiteKind = uint8_t;
inline constexpr SiteKind SiteReturn = 0;
inline constexpr SiteKind SiteThrow = 1;

struct Site {
  SiteKind Kind = SiteReturn;
  pathcond::Cond Cond;
  bool Weakened = false;
  retshape::Return Ret;
  std::string ThrowCtr;
  uint32_t Off = 0;
};

struct Map {
  bool Complete = false;
  std::string Abstain;
  std::vector<Site> Sites;
  std::vector<std::string> Params;
  std::map<std::string, bool> Bindable;
  std::map<std::string, bool> Observed;
  bool Async = false;
};

// The outcome sites of one function with their path conditions, or an abstention.
Map Analyze(std::string_view lang, std::string_view source, const astmirror::Node* node);

}  // namespace tessivane::pathcond
