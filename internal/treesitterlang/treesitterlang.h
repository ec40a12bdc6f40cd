// The grammar registry: which tree-sitter grammar and which adapters serve a file path or a
// verification language, joined from the source-language manifest and a table of grammar
// capabilities per back-end dialect.
#pragma once

#include <tree_sitter/api.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/sourcelang/sourcelang.h"

namespace tessivane::treesitterlang {

using Dialect = std::string;
// Returns the tree-sitter language of a grammar.
using GrammarFunc = const TSLanguage* (*)();

struct Descriptor {
  treesitterlang::Dialect Dialect;
  sourcelang::ID SourceLanguage;
  std::vector<std::string> Extensions;
  std::vector<std::string> Filenames;
  GrammarFunc Grammar = nullptr;
  std::string SymbolAdapter;
  std::string ScopeAdapter;
  std::string VerifierLanguage;
};

std::pair<Descriptor, bool> ForPath(std::string_view path);
std::pair<Descriptor, bool> ForVerifierLanguage(std::string_view language);
// The distinct source extensions of all registry rows, lower case with one leading ".", in
// manifest order.
std::vector<std::string> ImportExtensions();

namespace detail {
struct grammarCapability {
  GrammarFunc Grammar = nullptr;
  std::string SymbolAdapter;
  std::string ScopeAdapter;
  std::string VerifierLanguage;
};
std::vector<Descriptor> descriptorsInManifestOrder();
std::pair<Descriptor, bool> descriptorForGrammar(const sourcelang::TreeSitterGrammar& entry);
}  // namespace detail

}  // namespace tessivane::treesitterlang
