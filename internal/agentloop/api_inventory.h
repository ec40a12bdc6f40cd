// The local API inventory shown to a coder before it writes: exported Go and TypeScript or
// JavaScript symbols in and around the task's files, with the files that call or reference them.
// Go files are parsed; TypeScript and JavaScript files are scanned with patterns.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/file_blocks.h"

namespace tessivane::agentloop {

struct sourceAPISymbol {
  std::string Name;
  std::string Kind;  // "go_export", "ts_<keyword>", "ts_export"
  std::string Path;
  std::vector<std::string> CallSites;

  bool operator==(const sourceAPISymbol&) const = default;
};

struct sourceAPIInventory {
  int Version = 1;
  std::vector<std::string> ScopeFiles;
  std::vector<std::string> ReadOnlyFiles;
  int ScannedFiles = 0;
  std::vector<std::string> PartialFiles;
  std::vector<sourceAPISymbol> Symbols;
  std::string ReferenceKind = "go_ast_calls; ts_js_call_or_jsx_references";
};

nlohmann::ordered_json ToJSON(const sourceAPIInventory& inv);

sourceAPIInventory buildSourceAPIInventory(std::string_view root,
                                           const std::vector<std::string>& approved,
                                           const std::vector<std::string>& upstream,
                                           const std::vector<std::string>& directed);
std::string encodeSourceAPIInventory(const sourceAPIInventory& inv);
std::string sourceAPIInventoryPrompt(const sourceAPIInventory& inv);
// Whether the path's extension (lower-cased) is ".go", ".js", ".ts", ".jsx" or ".tsx".
bool isSourceAPIPath(std::string_view path);
// The first 320 source paths below the root in byte order.
std::vector<std::string> collectSourceAPIPaths(std::string_view root);
std::pair<std::vector<sourceAPISymbol>, bool> exportedSourceSymbols(std::string_view rel,
                                                                    std::string_view content);
void attachSourceAPICallSites(std::string_view root, const std::vector<std::string>& considered,
                              std::vector<sourceAPISymbol>& symbols);
// The names a Go file calls (plain or selected callees); nullopt when it does not parse cleanly.
std::optional<std::set<std::string>> goCallNames(std::string_view rel, std::string_view source);

}  // namespace tessivane::agentloop
