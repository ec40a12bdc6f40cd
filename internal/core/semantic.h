// Semantic facts of one parsed source file (the names it binds, and per function the names it
// depends on), their canonical form and their content hashes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/vocabulary.h"

namespace tessivane::core {

using BindingNamespace = std::string;
using BindingKind = std::string;
using DependencyUsage = std::string;
using DependencyOrigin = std::string;
using ResolutionKind = std::string;

// All members omitted from JSON when zero.
struct SemanticSpan {
  int64_t StartByte = 0;
  int64_t EndByte = 0;
  int64_t StartLine = 0;
  int64_t StartCol = 0;
  int64_t EndLine = 0;
  int64_t EndCol = 0;
  friend bool operator==(const SemanticSpan&, const SemanticSpan&) = default;
};

// Where a name is declared; all members omitted from JSON when empty.
struct DeclarationRef {
  std::string TargetKey;
  std::string SymbolID;
  std::string FilePath;
  std::string DeclaredLanguage;
  SemanticSpan Span;
  friend bool operator==(const DeclarationRef&, const DeclarationRef&) = default;
};

struct ImportBinding {
  std::string LocalName;
  std::string ImportedName;  // omitted when empty
  BindingNamespace Namespace;
  std::string Kind;
  std::string Source;
  friend bool operator==(const ImportBinding&, const ImportBinding&) = default;
};

// One name bound at file level.
struct SemanticBinding {
  std::string Key;
  std::string Name;
  BindingNamespace Namespace;
  BindingKind Kind;
  DeclarationRef Declaration;
  std::optional<ImportBinding> Import;  // omitted when absent
  std::string DeclaredType;             // omitted when empty
  friend bool operator==(const SemanticBinding&, const SemanticBinding&) = default;
};

// All members omitted from JSON when empty.
struct DependencyType {
  std::string DeclaredSyntax;
  std::string CanonicalID;
  std::string Resolution;
  bool IsZero() const {
    return DeclaredSyntax.empty() && CanonicalID.empty() && Resolution.empty();
  }
  friend bool operator==(const DependencyType&, const DependencyType&) = default;
};

// One name a function uses.
struct FunctionDependency {
  std::string LocalName;
  BindingNamespace Namespace;
  DependencyUsage Usage;
  DependencyOrigin Origin;
  ResolutionKind Resolution;
  DeclarationRef Declaration;
  DependencyType Type;  // omitted when empty
  friend bool operator==(const FunctionDependency&, const FunctionDependency&) = default;
};

// One function and what it depends on.
struct FunctionEnvironment {
  std::string OwnerKey;
  std::string SymbolID;                          // omitted when empty
  std::vector<FunctionDependency> Dependencies;  // omitted when empty
  std::vector<std::string> Effects;              // omitted when empty
  bool Pure = false;
  std::optional<FunctionFacts> Facts;  // omitted when absent; enters no hash
  std::string EnvironmentHash;
  friend bool operator==(const FunctionEnvironment&, const FunctionEnvironment&) = default;
};

struct SemanticFile {
  uint32_t SchemaVersion = 0;  // 0 is unset and becomes 1 when finalised
  std::string AdapterVersion;
  std::string FilePath;  // relative to the project, forward slashes
  std::string Language;
  std::string SourceFingerprint;               // enters no hash
  std::string ResolutionConfigHash;            // omitted when empty
  std::vector<SemanticBinding> Bindings;       // omitted when empty
  std::vector<FunctionEnvironment> Functions;  // omitted when empty
  std::string SemanticHash;
  friend bool operator==(const SemanticFile&, const SemanticFile&) = default;
};

inline constexpr std::string_view kEffectWritesModuleState = "writes-module-state";
inline constexpr std::string_view kEffectWritesEnclosingState = "writes-enclosing-state";
inline constexpr std::string_view kEffectExternalCalls = "external-calls";
inline constexpr std::string_view kEffectDynamicDeps = "dynamic-deps";

// Brings the record into canonical form in place (trimmed texts, normalised paths, sorted
// lists, derived effects) and fills every EnvironmentHash and the SemanticHash. A null record is
// left alone.
void FinalizeSemanticFile(SemanticFile* file);

// The sorted effect labels of a function's dependencies; empty when there are none.
std::vector<std::string> FunctionEffects(const std::vector<FunctionDependency>& deps);

// The hash of one function environment; the inputs are not changed.
std::string FunctionEnvironmentHash(uint32_t schemaVersion, std::string_view adapterVersion,
                                    std::string_view resolutionConfigHash,
                                    const std::vector<FunctionDependency>& deps,
                                    const std::vector<std::string>& effects);

// The hash of the whole file; the input is not changed.
std::string SemanticFileHash(const SemanticFile& file);

}  // namespace tessivane::core
