// Contracts of standard-library and runtime calls for the model judge: a built-in table of 265
// calls of Python, JavaScript/TypeScript, Go, Rust and Java, and the matching of one function's
// call sites against it by import-resolved path or by receiver type.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/verify/types.h"

namespace tessivane::verify::libcontracts {

struct Entry {
  std::string Lang;
  std::string Type;
  std::string Name;
  std::string Module;
  std::string Member;
  std::string Library;
  std::string Returns;
  std::string Nullable;
  std::vector<std::string> Raises;
  std::string Effects;
  std::string Space;
  std::string Semantics;
  bool WritesParams = false;

  std::string key() const;
};

// The rows in table order.
const std::vector<Entry>& Table();

// "py", "rust", "js", "go" or "java"; empty for a language without contracts.
std::string FamilyOf(std::string_view lang);

struct Binding {
  std::string Module;
  std::string Member;  // "" for the module itself, "*" for a namespace, "default" for a default
};

// The contracts of the distinct callees of one function's call sites, in order of each callee's
// first site.
std::vector<LibraryContract> ResolveWith(std::string_view lang, const std::vector<CallSite>& sites,
                                         const std::vector<Param>& params,
                                         const std::vector<LocalFact>& locals,
                                         const std::vector<FieldFact>& fields,
                                         const std::map<std::string, std::string>& returnTypes,
                                         const std::set<std::string>& declared,
                                         const std::map<std::string, Binding>& imports);

std::string canonType(std::string_view family, std::string_view type, bool awaited);
std::string rustDerefOption(std::string_view type);

}  // namespace tessivane::verify::libcontracts
