// How a parameter of a declared or library type is passed and whether the callee can write
// through it, decided from declaration text alone (Go, TypeScript/JavaScript, Python, and the
// class and enum forms of other languages).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessivane::verify {

// "value", "pointer" or "reference" from the first line of a type declaration; none when unknown.
std::optional<std::string> DeclPassing(std::string_view decl);
// The "writable" word for a declaration; none when DeclPassing has none.
std::optional<std::string> DeclWritable(std::string_view decl);

struct BuiltinFacts {
  std::string by;
  std::string writable;
};
// The facts of a well-known library type of "go", "js" or "py" (TypeScript passes "js").
std::optional<BuiltinFacts> BuiltinTypeFacts(std::string_view lang, std::string_view type_name);

}  // namespace tessivane::verify
