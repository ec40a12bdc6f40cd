// The code index's tree-sitter parse: one file becomes a module record, symbol records with stable
// ids, parents, snippets, fingerprints, parse defects and function facts, and the list of the
// modules it imports. Register() installs the parse into the indexer core; call it once at
// program start (and in tests) before indexing.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/core/vocabulary.h"
#include "internal/indexer/core/core.h"
#include "internal/treesitter/treesitter.h"
#include "internal/treesitterutil/treesitterutil.h"

namespace tessivane::indexer::treesitter {

namespace ts = ::tessivane::treesitter;
using FunctionFacts = ::tessivane::core::FunctionFacts;

// Installs ParseDetailed as the indexer core's tree-sitter parse; later calls do nothing.
void Register();

// Parses one file. The output's Imports stays empty; the import sources come beside it.
core::TreeSitterParseResult ParseDetailed(const core::ParseInput& input);

// ---- Declarative readers of one JavaScript or TypeScript module (path and bytes from the caller).
// Every refusal gives an empty value and false. `ctx` may be null (never cancelled).

struct TypeScriptDeclarationFacadeTypeDeclaration {
  std::string Name;
  std::string Canonical;
};

struct TypeScriptDeclarationFacadeReexport {
  std::string Source;
  std::vector<std::string> Names;
};

struct TypeScriptDeclarationFacade {
  int64_t TypeDeclarationCount = 0;
  int64_t PublicExportCount = 0;
  std::vector<TypeScriptDeclarationFacadeTypeDeclaration> TypeDeclarations;
  std::vector<TypeScriptDeclarationFacadeReexport> Reexports;
};

// A ".ts" module made only of comments, exported type aliases and interfaces, and named
// re-exports from relative modules.
std::pair<TypeScriptDeclarationFacade, bool> ParseTypeScriptDeclarationFacade(
    const base::Context* ctx, std::string_view path, std::string_view src);
// The names the module exports through declarations of its own; refuses any other export.
std::pair<std::vector<std::string>, bool> DirectNamedValueExports(const base::Context* ctx,
                                                                  std::string_view path,
                                                                  std::string_view src);
// The function names among the module's direct exports; other exports are ignored.
std::pair<std::vector<std::string>, bool> DirectNamedFunctionExports(const base::Context* ctx,
                                                                     std::string_view path,
                                                                     std::string_view src);

struct VueRouterModule {
  std::string DefaultExport;
  int64_t RouteCount = 0;
  std::vector<std::string> RouteComponents;
  std::string RouterName;
};

// The exported names of a module of literal constants and exports of exactly those constants.
std::pair<std::vector<std::string>, bool> ParseJavaScriptStaticDataModule(
    const base::Context* ctx, std::string_view path, std::string_view src);
// The route summary of a router module of the one fixed static shape.
std::pair<VueRouterModule, bool> ParseVueRouterModule(const base::Context* ctx,
                                                      std::string_view path,
                                                      std::string_view src);

namespace detail {

// The layout- and comment-independent text of a declaration node; empty when it cannot be written.
std::string typeScriptFacadeCanonicalDeclaration(ts::Node node, std::string_view src);

enum extractionLanguage {
  langNone = 0,
  langGo = 1,
  langJavaScript = 2,
  langTypeScript = 3,
  langTSX = 4,
  langPython = 5,
  langGeneric = 6,
};

struct rawSymbol {
  std::string name;
  std::string identityName;
  std::string parentIdentityName;
  core::SymbolKind kind;
  std::string signature;
  bool exported = false;
  bool isDefaultExport = false;
  int64_t startByte = 0;
  int64_t endByte = 0;
  ts::Node node;
  std::shared_ptr<FunctionFacts> facts;
};

std::pair<extractionLanguage, const TSLanguage*> grammarForPath(std::string_view path);
std::string vueScriptOnlySource(std::string_view src);
std::string slugifyModuleID(std::string_view module_name);
std::optional<core::ParseDefect> ownedParseDefect(
    const std::vector<treesitterutil::ParseDefect>& regions, std::string_view src,
    int64_t start_byte, int64_t end_byte);
bool isSemanticFunctionSymbol(std::string_view kind);
const std::string& rawIdentityName(const rawSymbol& s);

std::vector<rawSymbol> extractSymbols(ts::Node root, std::string_view src,
                                      extractionLanguage lang, std::string_view path);
std::vector<std::string> extractImports(ts::Node root, std::string_view src,
                                        extractionLanguage lang);
std::vector<std::string> pythonImportSources(std::string_view statement);
bool isPascalCase(std::string_view name);
std::string nodeText(ts::Node n, std::string_view src);

// Function facts. `ancestors` are the node's ancestors, outermost first (the parent last).
FunctionFacts goFunctionFacts(ts::Node decl, std::span<const ts::Node> ancestors,
                              std::string_view src);
std::shared_ptr<FunctionFacts> tsFunctionFacts(ts::Node fn, ts::Node doc,
                                               std::span<const ts::Node> doc_ancestors,
                                               std::string_view src);
FunctionFacts pythonFunctionFacts(ts::Node def, std::string_view src);
ts::Node tsFunctionValueNode(ts::Node n);
std::string docCommentAbove(ts::Node n, std::span<const ts::Node> ancestors,
                            std::string_view src);
std::string cleanCommentText(std::string_view text);
std::string pythonDocstring(ts::Node body, std::string_view src);
std::string dedentDocstring(std::string_view text);

}  // namespace detail
}  // namespace tessivane::indexer::treesitter
