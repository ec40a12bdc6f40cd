// Claim discharge: proves or refutes a plain-language claim about one JavaScript or TypeScript
// function without a model, from its return-shape facts and the path conditions of its return
// and throw sites. Every check abstains ("unknown") rather than stretch: only a "proven" answer
// with evidence and detail changes a rule. Pure functions over read-only pattern tables built
// once; callable from any number of threads.
#pragma once

#include <string>
#include <string_view>

#include "internal/verify/pathcond/pathcond.h"
#include "internal/verify/retshape/retshape.h"

namespace tessivane::discharge {

struct ClaimResult {
  std::string Decision;  // "proven", "refuted" or "unknown"
  std::string Evidence;  // evidence kind; empty on the undecided answer
  std::string Detail;    // one sentence; empty on the undecided answer
  std::string Withheld;  // "refuted" when a refutation was found but is not reported
  bool operator==(const ClaimResult&) const = default;
};

// ("unknown", "", "", "").
const ClaimResult& Undecided();

// Decides a claim from the return-shape facts alone; refutations against placeholder stub
// bodies are withheld.
ClaimResult Check(std::string_view fnName, std::string_view claim, const retshape::Facts& facts);

// Check, then guarded claims ("returns V when C", "throws E if C") over the path conditions;
// a refutation over path conditions is only ever handed back withheld.
ClaimResult CheckWithPaths(std::string_view fnName, std::string_view claim,
                           const pathcond::Map& paths, const retshape::Facts& facts);

}  // namespace tessivane::discharge
