// Callee exit summaries: how a function ends (its returns with their shapes and conditions, its
// throws, whether it can end without a value, whether it is async) condensed into a record, and
// that record rendered with the function's spec as one short line of clauses for the prompts
// that show the function as a callee. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/verify/pathcond/pathcond.h"
#include "internal/verify/retshape/retshape.h"
#include "internal/verify/types.h"

namespace tessivane::calleesem {

struct Site {
  bool Throw = false;
  std::string Ctr;
  std::string Shape;
  std::string Cond;
  bool Weakened = false;
  bool Known = false;
  bool operator==(const Site&) const = default;
};

struct Exits {
  bool Modeled = false;
  bool Async = false;
  bool Complete = false;
  std::vector<Site> Sites;
  bool NullNever = false;
  bool ImplicitVoid = false;
  int64_t ThrowSites = 0;
};

// The exit record of one function from its path map and return-shape facts. `lang` is not
// consulted.
Exits Observe(std::string_view lang, const pathcond::Map& paths, const retshape::Facts& facts);

// The clause line ("exits=all; err=none; ret=1 iff x==1; ..."), never empty. `lang` is the
// language family name; "py" and "rust" change the error clause.
std::string Render(const Exits& exits, std::string_view lang, const verify::Spec& spec);

// The shape of one return ("1", "'ok'", "{a,b}", "array", "?"...).
std::string shape(const retshape::Return& r);

// A path condition in the short form (x==1&&!nullish(o.a)); opaque atoms set `weakened`.
std::string renderCond(const pathcond::Cond& c, bool& weakened);

}  // namespace tessivane::calleesem
