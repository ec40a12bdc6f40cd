#include "internal/indexer/contracts.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/core/vocabulary.h"

namespace tessivane::indexer {
namespace {

// Letters, digits, "-" and "_" kept; every other character (a multi-byte one counts once)
// becomes "-"; "-" trimmed from both ends.
std::string sanitize(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isalnum(c) || c == '-' || c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '-';
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    i += std::min(len, text.size() - i);
  }
  return std::string(base::Trim(out, "-"));
}

std::string topSegment(std::string_view path) {
  if (path.empty()) return "root";
  auto slash = path.find('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(0, slash));
}

std::string reconstructFileModuleID(std::string_view path) {
  return diagramSanitize("mod:file:" + diagramSanitize(path));
}

bool matchesDiagramNode(std::string_view nodeID, std::string_view top) {
  return base::Contains(base::ToLower(nodeID), sanitize(base::ToLower(top)));
}

std::vector<std::string> yamlStrings(const YAML::Node& n) {
  std::vector<std::string> out;
  if (!n || !n.IsSequence()) return out;
  for (const auto& v : n)
    if (v.IsScalar()) out.push_back(v.as<std::string>());
  return out;
}

std::pair<NodeLinkMap, bool> readNodeLinksFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  try {
    YAML::Node doc = YAML::Load(*text);
    NodeLinkMap m;
    if (!doc.IsMap()) return {};
    if (auto v = doc["schemaVersion"]; v && v.IsScalar()) m.SchemaVersion = v.as<int64_t>();
    if (auto v = doc["generatedAt"]; v && v.IsScalar()) m.GeneratedAt = v.as<std::string>();
    if (auto by = doc["byNodeId"]; by && by.IsMap()) {
      for (const auto& kv : by) {
        NodeLinkEntry e;
        if (kv.second.IsMap()) {
          e.SymbolIDs = yamlStrings(kv.second["symbolIds"]);
          e.FilePaths = yamlStrings(kv.second["filePaths"]);
        }
        m.ByNodeID[kv.first.as<std::string>()] = std::move(e);
      }
    }
    if (m.ByNodeID.empty()) return {};
    return {std::move(m), true};
  } catch (const std::exception&) {
    return {};
  }
}

struct nodeLinksEntry {
  std::string sig;
  NodeLinkMap links;
  bool ok = false;
};

struct nodeLinksCache {
  std::mutex mu;
  std::map<std::string, nodeLinksEntry> entries;
};

nodeLinksCache& linksCache() {
  static nodeLinksCache c;
  return c;
}

std::optional<std::string> fileSignature(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return std::to_string(ns) + "-" + std::to_string(static_cast<int64_t>(st.st_size));
}

}  // namespace

std::string diagramSanitize(std::string_view text) {
  std::string out = base::ToLower(text);
  for (char& c : out)
    if (c == ' ' || c == ':' || c == '/' || c == '.' || c == '-') c = '_';
  return out;
}

bool symbolMatchesArchitectureNode(std::string_view nodeID, std::string_view filePath) {
  if (nodeID.empty() || filePath.empty()) return false;
  std::string n = base::ToLower(nodeID);
  if (base::HasPrefix(n, "mod_file_") || base::HasPrefix(n, "mod:file:"))
    return diagramSanitize(nodeID) == reconstructFileModuleID(filePath);
  std::string top = topSegment(filePath);
  if (nodeID == "arch:sys:" + sanitize(top) || matchesDiagramNode(nodeID, top)) return true;
  std::string p = base::ToLower(base::ReplaceAll(filePath, "\\", "/"));
  if (base::HasPrefix(n, "sys:") && n.size() > 4 && base::Contains(p, n.substr(4))) return true;
  if (base::HasPrefix(n, "mod:")) {
    std::string_view rest = std::string_view(n).substr(4);
    for (auto part : base::Split(rest, ":")) {
      auto t = base::TrimSpace(part);
      if (!t.empty() && base::Contains(p, t)) return true;
    }
  }
  return false;
}

std::string docCommentSummary(std::string_view text) {
  for (auto line : base::Split(text, "\n"))
    if (auto t = base::TrimSpace(line); !t.empty()) return std::string(t);
  return "";
}

std::string heuristicIntent(const core::SymbolRecord& s) {
  std::string kind = s.Kind.empty() ? "symbol" : s.Kind;
  kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
  std::vector<std::string> words = {kind, s.Name};
  if (!s.Signature.empty()) {
    words.push_back("with signature");
    words.push_back("`" + s.Signature + "`");
  }
  words.push_back("in");
  words.push_back("`" + s.FilePath + "`");
  return base::Join(words, " ");
}

CodeContractView symbolToContract(const NodeLinkMap* links, const core::SymbolRecord& s) {
  CodeContractView v;
  v.SymbolID = s.SymbolID;
  v.ContractID = "ctr:" + s.SymbolID;
  v.SymbolName = s.Name;
  v.SymbolKind = s.Kind;
  v.Language = s.Language;
  v.Signature = s.Signature;
  v.DisplayName = s.Name;
  v.FilePath = s.FilePath;
  v.LineStart = s.LineStart;
  v.LineEnd = s.LineEnd;
  v.Status = "fresh";
  v.Provenance = "inferred";
  v.Confidence = "low";
  if (s.Facts && !s.Facts->DocComment.empty()) {
    v.Intent = docCommentSummary(s.Facts->DocComment);
    v.Comments = s.Facts->DocComment;
  }
  if (v.Intent.empty()) v.Intent = heuristicIntent(s);
  if (s.Facts && !s.Facts->ReturnType.empty()) v.Outputs = {s.Facts->ReturnType};
  v.Effects = s.Effects;
  if (s.Pure) v.Effects.push_back("pure");
  v.LiteCodeSource = "inferred";
  v.SourceFingerprint = s.SourceFingerprint;
  v.ArchitectureNodeIDs.push_back("arch:sys:" + sanitize(topSegment(s.FilePath)));
  if (links && !s.SymbolID.empty() && !links->ByNodeID.empty()) {
    for (const auto& [node, entry] : links->ByNodeID)
      if (std::find(entry.SymbolIDs.begin(), entry.SymbolIDs.end(), s.SymbolID) !=
          entry.SymbolIDs.end())
        v.ArchitectureNodeIDs.push_back(node);
  }
  return v;
}

std::vector<CodeContractView> BuildContracts(std::string_view nodeID, std::string_view symbolID,
                                             const NodeLinkMap* links, const Snapshot& snapshot) {
  std::set<std::string, std::less<>> linked;
  const NodeLinkEntry* entry = nullptr;
  if (!nodeID.empty() && links) {
    if (auto it = links->ByNodeID.find(std::string(nodeID)); it != links->ByNodeID.end()) {
      entry = &it->second;
      linked.insert(entry->SymbolIDs.begin(), entry->SymbolIDs.end());
    }
  }
  std::vector<CodeContractView> out;
  for (const auto& s : snapshot.Symbols) {
    if (!symbolID.empty() && s.SymbolID != symbolID) continue;
    if (!nodeID.empty()) {
      if (linked.empty()) {
        if (!symbolMatchesArchitectureNode(nodeID, s.FilePath)) continue;
      } else if (!linked.contains(s.SymbolID) &&
                 std::find(entry->FilePaths.begin(), entry->FilePaths.end(), s.FilePath) ==
                     entry->FilePaths.end()) {
        continue;
      }
    }
    out.push_back(symbolToContract(links, s));
  }
  return out;
}

std::pair<NodeLinkMap, bool> LoadNodeLinks(std::string_view rootIn) {
  std::string root = base::filepath::Clean(std::string(rootIn));
  if (std::string(base::TrimSpace(rootIn)).empty()) return {};
  // The project-local index folder stands in for the index pipeline's artifact location.
  std::string path = base::filepath::Join(root, ".tessivane/index/node-links.yaml");
  auto sig = fileSignature(path);
  if (!sig) return {};
  auto& cache = linksCache();
  {
    std::lock_guard lk(cache.mu);
    if (auto it = cache.entries.find(path); it != cache.entries.end() && it->second.sig == *sig)
      return {it->second.links, it->second.ok};
  }
  auto [links, ok] = readNodeLinksFile(path);
  std::lock_guard lk(cache.mu);
  cache.entries[path] = {*sig, links, ok};
  return {std::move(links), ok};
}

base::OrderedJson CodeContractView::ToJSON() const {
  base::OrderedJson j;
  j["symbolId"] = SymbolID;
  j["contractId"] = ContractID;
  j["symbolName"] = SymbolName;
  j["symbolKind"] = SymbolKind;
  j["language"] = Language;
  j["signature"] = Signature;
  j["displayName"] = DisplayName;
  j["filePath"] = FilePath;
  j["lineStart"] = LineStart;
  j["lineEnd"] = LineEnd;
  j["status"] = Status;
  j["provenance"] = Provenance;
  j["confidence"] = Confidence;
  j["intent"] = Intent;
  j["inputs"] = Inputs;
  j["outputs"] = Outputs;
  j["requirements"] = Requirements;
  j["effects"] = Effects;
  j["comments"] = Comments;
  j["customGuidance"] = CustomGuidance;
  j["implementationNotes"] = ImplementationNotes;
  j["guardConditions"] = GuardConditions;
  j["watchTests"] = WatchTests;
  j["liteCode"] = LiteCode;
  j["liteCodeSource"] = LiteCodeSource;
  j["lockedImplementation"] = LockedImplementation;
  if (!UpdatedAt.empty()) j["updatedAt"] = UpdatedAt;
  j["sourceFingerprint"] = SourceFingerprint;
  j["architectureNodeIds"] = ArchitectureNodeIDs;
  return j;
}

}  // namespace tessivane::indexer
