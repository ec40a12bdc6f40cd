// The type catalog of one verification run: every type declaration, import, re-export and
// module-level instance of the parsed files, and the name lookups that follow each language's
// scoping and import rules. A lookup answers only when exactly one declaration fits. Also the
// binding of project types, field types, passing modes and constant values into the specs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/verify/parse/parse.h"
#include "internal/verify/types.h"

namespace tessivane::verify::pipeline {

// The language family of a path used for catalog keys ("js" for TypeScript and JavaScript,
// "cpp" for C).
std::string declFamily(std::string_view path);
std::string moduleStem(std::string_view path);

class typeCatalog {
 public:
  void add(const std::vector<parse::TypeDecl>& types);
  void addImports(const std::vector<parse::ImportDecl>& imports);
  void addReExports(const std::vector<parse::ImportDecl>& reExports);
  void addPackageImports(const std::vector<parse::ImportDecl>& imports);
  void addInstances(const std::vector<parse::InstanceDecl>& instances);

  std::optional<parse::TypeDecl> visible(std::string_view family, std::string_view file,
                                         std::string_view name) const;
  std::optional<parse::TypeDecl> goImported(std::string_view file, std::string_view qualifier,
                                            std::string_view name) const;
  std::optional<parse::TypeDecl> throughImports(std::string_view family, std::string_view file,
                                                std::string_view name) const;
  std::string instanceType(std::string_view family, std::string_view file,
                           std::string_view name) const;
  struct Facts {
    std::string passing, writable;
  };
  std::optional<Facts> facts(std::string_view file, std::string_view name) const;
  // The declaration of `name` in `file` itself.
  std::optional<parse::TypeDecl> inFile(std::string_view file, std::string_view name) const;
  // The project's declarations of `name`, in parse order.
  const std::vector<parse::TypeDecl>& named(std::string_view name) const;

 private:
  using Key = std::string;
  void addMid(std::string_view family, std::string_view file);
  void reach(std::string_view family, const std::string& fromFile, const parse::ImportDecl& imp,
             const std::string& target, int depth, std::vector<std::string>& visited,
             std::map<std::string, parse::TypeDecl>& results) const;

  std::unordered_map<Key, parse::TypeDecl> typesByFileName;
  std::unordered_map<Key, std::vector<parse::TypeDecl>> typesByName;
  std::unordered_map<Key, std::vector<parse::TypeDecl>> typesByFamily;
  std::unordered_map<Key, std::vector<parse::ImportDecl>> importsByFile;
  std::unordered_map<Key, std::vector<parse::ImportDecl>> packageImportsByFile;
  std::unordered_map<Key, std::vector<parse::InstanceDecl>> instancesByFileName;
  std::unordered_map<Key, std::vector<parse::InstanceDecl>> instancesByFamily;
  std::unordered_map<Key, std::vector<parse::ImportDecl>> reExportsByFile;
  std::unordered_map<Key, std::vector<std::string>> modulesByBase;
};

// Whether one import can refer to a declaration in `candidateFile`.
bool importReaches(std::string_view family, std::string_view fromFile, std::string_view importName,
                   std::string_view exported, std::string_view module, std::string_view importFile,
                   std::string_view candidateFile);

// Constants by (file, name) and by name, filled from the parsed constant declarations.
struct constIndex {
  std::unordered_map<std::string, parse::ConstDecl> constsByFileName;
  std::unordered_map<std::string, std::vector<parse::ConstDecl>> constsByName;
  void add(const parse::ConstDecl& c);
};

struct goTypeRef {
  std::string qualifier;
  std::string name;
  bool operator==(const goTypeRef&) const = default;
};
std::vector<goTypeRef> signatureTypeNames(std::string_view text);
std::vector<goTypeRef> goSignatureTypeRefs(std::string_view text);
std::string enclosingTypeName(std::string_view qualifiedName);
std::string typeHeadName(std::string_view type);

// The function spec with the project types it mentions bound, its field types read from their
// owners' declarations and its passing refined; the map from bound type name to declaring file is
// absent when no bound type has a file.
std::pair<Spec, std::optional<std::map<std::string, std::string>>> bindTypeSpecsWithFiles(
    std::string_view lang, std::string_view file, std::string_view qualifiedName,
    const typeCatalog* catalog, Spec spec);
Spec refinePassing(std::string_view lang, std::string_view file, const typeCatalog* catalog,
                   Spec spec);
Spec bindConstValues(std::string_view file, const constIndex& consts, Spec spec);

}  // namespace tessivane::verify::pipeline
