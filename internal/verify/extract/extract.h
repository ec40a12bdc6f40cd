// Static function-spec extraction: reads one function of one parsed source file (its mirrored
// syntax tree and the file's bytes) and returns what its declaration and body show: parameters,
// output, arity, error model, asynchrony, intent and a confidence. Pure: keeps no state between
// calls, never fails, and any number of calls may run at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/verify/astmirror/astmirror.h"
#include "internal/verify/types.h"

namespace tessivane::extract {

// Extracts one function. `lang` is a verification language key ("go", "py", "js", "ts", "tsx",
// "vue-sfc", "java", "kotlin", "rust", "cpp", "c"; others only get the intent of `doc`); `node` is
// the function's mirrored node (may be null); `params` is the parser's list of parameter names.
verify::Extraction Analyze(std::string_view lang, std::string_view src, const astmirror::Node* node,
                           std::string_view name, const std::vector<std::string>& params,
                           std::string_view doc);

// The first sentence of a doc comment or docstring, or "".
std::string IntentForDoc(std::string_view doc);

// "js" for "ts", "tsx" and "vue-sfc"; any other key unchanged.
std::string FamilyOf(std::string_view lang);

// The byte span of a function node in its file.
struct FunctionSpan {
  uint32_t Start = 0;
  uint32_t End = 0;
  auto operator<=>(const FunctionSpan&) const = default;
};

// For every function of a JavaScript or TypeScript file (`root` is the mirror of the file's
// root), the names it reads that an enclosing function or block declares, sorted; functions that
// capture nothing have no entry. Other languages, or no root, give an empty map.
std::map<FunctionSpan, std::vector<std::string>> FileClosureCaptures(std::string_view lang,
                                                                     std::string_view src,
                                                                     const astmirror::Node* root);

// A time complexity: a sum of terms, each the product of its size factors ("n", "m", "s3", a
// parameter name, ...). Empty and determined is constant time.
using TimeTerms = std::vector<std::vector<std::string>>;

struct ParsedTime {
  TimeTerms Terms;
  bool Undetermined = false;
};

// Drops constant factors and empty terms, sorts each term's factors by rank, and removes terms
// contained in a longer term and repeats of an earlier term; keeps the input order.
TimeTerms CanonicalTerms(const TimeTerms& terms);

// "O(?)" when undetermined, "O(1)" without terms, else "O(" the sorted distinct term texts
// joined with "+" ")", equal factors written as powers (n^2).
std::string Render(const TimeTerms& terms, bool undetermined);

// Parses a complexity text as Render writes it (spaces around factors allowed, exponents 1..16).
// Anything else parses as undetermined.
ParsedTime ParseTime(std::string_view text);

// Stable sort of a term's factors: "n", "m", "k", the numbered size variables, then the rest;
// equal ranks byte-wise.
void sortFactors(std::vector<std::string>& term);

// One sorted term as text, runs of equal factors as powers.
std::string renderFactors(const std::vector<std::string>& term);

}  // namespace tessivane::extract
