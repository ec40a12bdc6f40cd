// The semantic model of one source file: the names it binds and, per function, the outer names
// it reads, writes, calls, constructs or uses as types, built from the file's syntax mirror.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/semantic.h"
#include "internal/treesitterlang/treesitterlang.h"
#include "internal/verify/astmirror/astmirror.h"

namespace tessivane::semantic {

inline constexpr std::string_view kAdapterVersionPrefix = "tree-sitter-semantic/v5/";

// Resolves one import of a file to the declaration it names.
class ImportResolver {
 public:
  virtual ~ImportResolver() = default;
  virtual std::pair<core::DeclarationRef, bool> ResolveImport(std::string_view filePath,
                                                              std::string_view language,
                                                              core::ImportBinding binding) = 0;
};

// Offered by a resolver whose answers depend on a configuration: a digest of that configuration.
class ResolutionConfigHasher {
 public:
  virtual ~ResolutionConfigHasher() = default;
  virtual std::string ResolutionConfigHash() = 0;
};

// Builds and finalises the model of one file. `root` may be null; `resolver` may be null.
core::SemanticFile Build(std::string_view path, std::string_view source,
                         const astmirror::Node* root, ImportResolver* resolver,
                         const treesitterlang::Descriptor& descriptor);

// The environment of the function whose node spans [startByte, endByte).
std::pair<core::FunctionEnvironment, bool> EnvironmentFor(const core::SemanticFile& file,
                                                          int64_t startByte, int64_t endByte);

// Parses `source` and returns the environment of the first function named `name`.
std::pair<core::FunctionEnvironment, bool> EnvironmentByFunctionName(std::string_view path,
                                                                     std::string_view source,
                                                                     std::string_view name);

// Re-resolves the import bindings of a stored model in place and refinalises it; true when any
// stored value changed.
bool RelinkImports(core::SemanticFile* file, ImportResolver* resolver);

// SHA-256 of the bytes, 64 lower-case hexadecimal characters.
std::string SourceFingerprint(std::string_view source);

// "function:<language>:<normalised path>:<start>:<end>".
std::string OwnerKey(std::string_view path, std::string_view language, int64_t startByte,
                     int64_t endByte);

// One index symbol offered to BindFunctionSymbols.
struct FunctionSymbol {
  std::string SymbolID;
  int64_t StartByte = 0;
  int64_t EndByte = 0;
  std::optional<core::FunctionFacts> Facts;
};

// Writes into each environment the id and facts of the symbol standing for the same function:
// the symbol with the same range, else the one unambiguous symbol that starts earlier and ends at
// the same byte. True when any environment changed.
bool BindFunctionSymbols(core::SemanticFile* file, const std::vector<FunctionSymbol>& symbols);

}  // namespace tessivane::semantic
