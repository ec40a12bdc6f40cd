// Static function-spec extraction: reads one function of one parsed source file (its mirrored
// syntax tree and the file's bytes) and returns what its declaration and body show: parameters,
// output, arity, error model, asynchrony, intent and a confidence. Pure: keeps no state between
// calls, never fails, and any number of calls may run at once.
#pragma once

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

}  // namespace tessivane::extract
