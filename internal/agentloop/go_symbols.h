// Package-level Go names: the inventory shown to a coder before it writes, and the check that
// rejects a reply whose Go files declare a name twice in one package before anything is written.
// Go sources are parsed with tree-sitter, which tolerates syntax errors.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/file_blocks.h"

namespace tessivane::agentloop {

struct goSymbol {
  std::string Name;
  std::string Package;
  std::string Directory;
  std::string Path;
  bool Proposed = false;

  bool operator==(const goSymbol&) const = default;
};

struct goSymbolCollision {
  std::string Name;
  std::string Package;
  std::string Directory;
  std::vector<std::string> Paths;
  std::vector<std::string> ProposedPaths;

  bool operator==(const goSymbolCollision&) const = default;
};

struct goPatchSymbolInventory {
  bool Supported = false;
  bool Complete = false;
  int ScannedFiles = 0;
  std::vector<std::string> ProposedFiles;
  int SymbolCount = 0;
  std::vector<std::string> PartialFiles;
  std::vector<goSymbolCollision> Collisions;
  // Folder + NUL + package name -> the names its existing files declare.
  std::map<std::string, std::vector<std::string>> OccupiedByPackage;
};

nlohmann::ordered_json ToJSON(const goPatchSymbolInventory& inv);

struct goWorkspaceSymbols {
  std::vector<goSymbol> Symbols;  // sorted
  int Files = 0;                  // Go files found
  std::vector<std::string> Partial;
};

std::string goSymbolInventoryPrompt(std::string_view root,
                                    const std::vector<std::string>& approved);
// The inventory and whether an inspection ran (false when the reply has no Go file blocks).
std::pair<goPatchSymbolInventory, bool> inspectGoPatchSymbols(std::string_view root,
                                                              std::string_view reply);
std::string symbolInventoryFailureDetail(const goPatchSymbolInventory& inv);
std::optional<std::map<std::string, FileBlock>> finalProposedGoBlocks(std::string_view root,
                                                                      std::string_view reply);
goWorkspaceSymbols collectGoWorkspaceSymbols(std::string_view root);
// The file's package-level names (sorted) and whether it parsed without errors.
std::pair<std::vector<goSymbol>, bool> parseGoSymbols(std::string_view rel, std::string_view source,
                                                      bool proposed);
std::vector<goSymbolCollision> findGoSymbolCollisions(const std::vector<goSymbol>& merged);
std::map<std::string, std::vector<std::string>> occupiedPackageNames(
    const std::vector<goSymbol>& merged, const std::vector<goSymbolCollision>& collisions);
std::string collisionFreeRename(std::string_view name, const std::vector<std::string>& occupied);
void sortGoSymbols(std::vector<goSymbol>& symbols);

}  // namespace tessivane::agentloop
