// Code contracts: a view of each function or type of an index snapshot (what it is, where it
// lives, what it is for, what it returns, which effects it has), selected for one architecture
// node or one symbol, and the node links of the index pipeline that bind diagram nodes to code.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json_fwd.h"
#include "internal/indexer/indexer.h"

namespace tessivane::indexer {

struct CodeContractView {
  std::string SymbolID;
  std::string ContractID;
  std::string SymbolName;
  std::string SymbolKind;
  std::string Language;
  std::string Signature;
  std::string DisplayName;
  std::string FilePath;
  int64_t LineStart = 0;
  int64_t LineEnd = 0;
  std::string Status;
  std::string Provenance;
  std::string Confidence;
  std::string Intent;
  std::vector<std::string> Inputs;
  std::vector<std::string> Outputs;
  std::vector<std::string> Requirements;
  std::vector<std::string> Effects;
  std::string Comments;
  std::string CustomGuidance;
  std::string ImplementationNotes;
  std::vector<std::string> GuardConditions;
  std::vector<std::string> WatchTests;
  std::string LiteCode;
  std::string LiteCodeSource;
  bool LockedImplementation = false;
  std::string UpdatedAt;
  std::string SourceFingerprint;
  std::vector<std::string> ArchitectureNodeIDs;

  // Every key in field order; lists always as arrays; "updatedAt" left out when empty.
  base::OrderedJson ToJSON() const;
};

struct NodeLinkEntry {
  std::vector<std::string> SymbolIDs;
  std::vector<std::string> FilePaths;
};

struct NodeLinkMap {
  int64_t SchemaVersion = 0;
  std::string GeneratedAt;
  std::map<std::string, NodeLinkEntry> ByNodeID;
};

// The node links of the root's "node-links.yaml" index artifact, read through a process-wide
// cache checked against the file's modification time and size; false when there is no file or
// it holds no node entry. Never an error.
std::pair<NodeLinkMap, bool> LoadNodeLinks(std::string_view root);

// The contracts of the snapshot's symbols for a node or a symbol (either may be empty; both
// empty: every symbol); `links` may be null.
std::vector<CodeContractView> BuildContracts(std::string_view nodeID, std::string_view symbolID,
                                             const NodeLinkMap* links, const Snapshot& snapshot);

bool symbolMatchesArchitectureNode(std::string_view nodeID, std::string_view filePath);
CodeContractView symbolToContract(const NodeLinkMap* links, const core::SymbolRecord& symbol);
std::string docCommentSummary(std::string_view text);
std::string heuristicIntent(const core::SymbolRecord& symbol);
std::string diagramSanitize(std::string_view text);

}  // namespace tessivane::indexer
