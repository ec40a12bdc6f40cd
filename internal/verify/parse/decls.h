// Per-file collectors run after the symbol walk: test cases, type declarations, constants,
// imports, re-exports, Go package imports and module-level instances (package-private).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/strings.h"
#include "internal/verify/parse/parse.h"

namespace tessivane::parse::detail {

std::vector<verify::TestCaseRecord> extractSemanticTestCases(std::string_view lang, Node root,
                                                             std::string_view source,
                                                             std::string_view path);
std::vector<verify::TestImportBinding> tsTestImportBindings(Node root, std::string_view source);
bool goSemanticTestName(std::string_view name);

std::vector<TypeDecl> collectTypeDecls(std::string_view lang, Node root, std::string_view source,
                                       std::string_view path);
std::vector<ConstDecl> collectConstDecls(std::string_view lang, Node root, std::string_view source,
                                         std::string_view path);
std::vector<ImportDecl> collectImportDecls(std::string_view lang, Node root,
                                           std::string_view source, std::string_view path);
std::vector<ImportDecl> collectGoPackageImports(Node root, std::string_view source,
                                                std::string_view path);
std::string goImportName(std::string_view import_path);
std::vector<ImportDecl> collectReExports(std::string_view lang, Node root, std::string_view source,
                                         std::string_view path);
std::vector<InstanceDecl> collectInstanceDecls(std::string_view lang, Node root,
                                               std::string_view source, std::string_view path);

// Helpers shared by the collectors.
// The text with every run of Unicode white space removed.
std::string removeAllSpace(std::string_view s);
// The text with every leading and trailing byte of `cutset` removed.
inline std::string trimChars(std::string_view s, std::string_view cutset) {
  return std::string(base::Trim(s, cutset));
}
inline std::string trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

}  // namespace tessivane::parse::detail
