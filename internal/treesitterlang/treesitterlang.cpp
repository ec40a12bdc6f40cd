#include "internal/treesitterlang/treesitterlang.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "internal/base/strings.h"
#include "internal/treesitter/treesitter.h"

namespace tessivane::treesitterlang {

namespace {

using treesitter::Grammar;
using detail::grammarCapability;

template <Grammar G>
const TSLanguage* grammarOf() {
  return treesitter::Language(G);
}

// One row per back-end dialect of the manifest. A row without a grammar (Dockerfile: no grammar
// package is built in) makes its dialect unknown to every lookup.
const std::map<std::string, grammarCapability, std::less<>>& capabilities() {
  static const std::map<std::string, grammarCapability, std::less<>> table = {
      {"ts", {&grammarOf<Grammar::kTypeScript>, "javascript", "javascript", "ts"}},
      {"tsx", {&grammarOf<Grammar::kTsx>, "javascript", "javascript", "tsx"}},
      {"js", {&grammarOf<Grammar::kJavaScript>, "javascript", "javascript", "js"}},
      {"jsx", {&grammarOf<Grammar::kTsx>, "javascript", "javascript", "tsx"}},
      {"py", {&grammarOf<Grammar::kPython>, "python", "python", "py"}},
      {"swift", {&grammarOf<Grammar::kSwift>, "", "", ""}},
      {"kotlin", {&grammarOf<Grammar::kKotlin>, "", "", ""}},
      {"java", {&grammarOf<Grammar::kJava>, "", "", ""}},
      {"rust", {&grammarOf<Grammar::kRust>, "", "", ""}},
      {"ruby", {&grammarOf<Grammar::kRuby>, "", "", ""}},
      {"go", {&grammarOf<Grammar::kGo>, "go", "go", "go"}},
      {"c", {&grammarOf<Grammar::kC>, "", "", ""}},
      {"cpp", {&grammarOf<Grammar::kCpp>, "", "", ""}},
      {"csharp", {&grammarOf<Grammar::kCSharp>, "", "", ""}},
      {"php", {&grammarOf<Grammar::kPhp>, "", "", ""}},
      {"bash", {&grammarOf<Grammar::kBash>, "", "", ""}},
      {"lua", {&grammarOf<Grammar::kLua>, "", "", ""}},
      {"scala", {&grammarOf<Grammar::kScala>, "", "", ""}},
      {"elixir", {&grammarOf<Grammar::kElixir>, "", "", ""}},
      {"html", {&grammarOf<Grammar::kHtml>, "", "", ""}},
      {"css", {&grammarOf<Grammar::kCss>, "", "", ""}},
      {"yaml", {&grammarOf<Grammar::kYaml>, "", "", ""}},
      {"toml", {&grammarOf<Grammar::kToml>, "", "", ""}},
      {"markdown", {&grammarOf<Grammar::kMarkdown>, "", "", ""}},
      {"mdx", {&grammarOf<Grammar::kMarkdown>, "", "", ""}},
      {"sql", {&grammarOf<Grammar::kSql>, "", "", ""}},
      {"vue-sfc", {&grammarOf<Grammar::kTsx>, "javascript", "javascript", "vue-sfc"}},
      {"svelte", {&grammarOf<Grammar::kSvelte>, "", "", ""}},
      {"dockerfile", {nullptr, "", "", ""}},
  };
  return table;
}

[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

}  // namespace

namespace detail {

std::pair<Descriptor, bool> descriptorForGrammar(const sourcelang::TreeSitterGrammar& entry) {
  std::string dialect(base::TrimSpace(entry.Dialect));
  const auto& table = capabilities();
  auto it = table.find(dialect);
  if (it == table.end() || !it->second.Grammar) return {Descriptor{}, false};
  const grammarCapability& cap = it->second;
  return {Descriptor{dialect, entry.SourceLanguage, entry.Extensions, entry.Filenames, cap.Grammar,
                     cap.SymbolAdapter, cap.ScopeAdapter, cap.VerifierLanguage},
          true};
}

std::vector<Descriptor> descriptorsInManifestOrder() {
  std::vector<Descriptor> out;
  std::set<std::string, std::less<>> seen;
  const auto& table = capabilities();
  for (const auto& entry : sourcelang::TreeSitterGrammars()) {
    std::string dialect(base::TrimSpace(entry.Dialect));
    if (!table.contains(dialect))
      stop("tree-sitter backend has no grammar capability for dialect " + base::Quote(dialect));
    if (!seen.insert(dialect).second)
      stop("tree-sitter manifest has duplicate backend dialect " + base::Quote(dialect));
    auto [d, found] = descriptorForGrammar(entry);
    if (found) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace detail

std::pair<Descriptor, bool> ForPath(std::string_view path) {
  auto [entry, found] = sourcelang::TreeSitterForPath(path);
  if (!found) return {Descriptor{}, false};
  return detail::descriptorForGrammar(entry);
}

std::pair<Descriptor, bool> ForVerifierLanguage(std::string_view language) {
  auto all = detail::descriptorsInManifestOrder();
  for (const auto& d : all)
    if (d.VerifierLanguage == language && d.Grammar) return {d, true};
  for (const auto& d : all)
    if (d.Dialect == language && d.Grammar) return {d, true};
  return {Descriptor{}, false};
}

std::vector<std::string> ImportExtensions() {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& d : detail::descriptorsInManifestOrder()) {
    for (const auto& e : d.Extensions) {
      std::string ext = base::ToLower(base::TrimSpace(e));
      if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
      ext = "." + ext;
      if (ext == "." || !seen.insert(ext).second) continue;
      out.push_back(std::move(ext));
    }
  }
  return out;
}

}  // namespace tessivane::treesitterlang
