// The closed vocabulary of architecture families and subtypes, and the rules that derive a
// node's family and default subtype from what the indexer knows about it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessivane::core {

using NodeFamily = std::string;
using NodeSubtype = std::string;
using NodeKind = std::string;
using LogicNodeKind = std::string;
using SystemKind = std::string;
using EdgeKind = std::string;

inline constexpr std::string_view kFamilyUI = "UI";
inline constexpr std::string_view kFamilyLogic = "Logic";
inline constexpr std::string_view kFamilyData = "Data";
inline constexpr std::string_view kFamilyInterface = "Interface";
inline constexpr std::string_view kFamilyStore = "Store";
inline constexpr std::string_view kFamilyResource = "Resource";
inline constexpr std::string_view kFamilyTest = "Test";
inline constexpr std::string_view kFamilyExternal = "External";

// One entry of a project's node inventory.
struct InventoryNode {
  std::string ID;
  NodeKind Kind;
  NodeFamily Family;
  NodeSubtype Subtype;
  std::string Name;
  std::string FilePath;   // omitted when empty
  int64_t LineStart = 0;  // omitted when zero
  int64_t LineEnd = 0;    // omitted when zero
  LogicNodeKind LogicKind;
  std::string SystemKind;  // a SystemKind
  std::string Confidence;
  std::string Rationale;

  friend bool operator==(const InventoryNode&, const InventoryNode&) = default;
};

// Node counts per family.
struct IAEFamilyCounts {
  int64_t UI = 0;
  int64_t Logic = 0;
  int64_t Data = 0;
  int64_t Interface = 0;
  int64_t Store = 0;
  int64_t Resource = 0;
  int64_t Test = 0;
  int64_t External = 0;

  // Adds one to the counter of the family named exactly `family`; other names are ignored.
  void Add(std::string_view family);
  // The count of the family named exactly `family`; 0 for other names.
  int64_t Get(std::string_view family) const;
  int64_t Total() const;

  friend bool operator==(const IAEFamilyCounts&, const IAEFamilyCounts&) = default;
};

// "UI", "Logic", "Data", "Interface", "Store", "Resource", "Test", "External".
std::vector<NodeFamily> CanonicalFamilies();
// A fresh copy of the subtype table: family -> subtypes, the default subtype first.
std::map<NodeFamily, std::vector<NodeSubtype>> CanonicalSubtypesByFamily();
bool IsCanonicalFamily(std::string_view family);
bool IsCanonicalSubtype(std::string_view family, std::string_view subtype);
// The first subtype of the family; empty for an unknown family.
NodeSubtype DefaultSubtypeForFamily(std::string_view family);

NodeFamily FamilyFromNodeKind(std::string_view kind, std::string_view logicKind);
// Never empty: the stated family, else the subtype's family, else one derived from the kind.
NodeFamily ResolveArchitectureFamily(std::string_view family, std::string_view kind,
                                     std::string_view subtype);
// Never empty: Family, else Subtype's family, else FamilyFromNodeKind(Kind, LogicKind).
NodeFamily FamilyFromInventoryNode(const InventoryNode& node);
NodeSubtype DefaultSubtypeForNodeKind(std::string_view kind, std::string_view logicKind);

// "contains", "calls", "passes": the edges a person may draw or reconnect by hand.
std::vector<EdgeKind> HumanFacingEdgeKinds();
bool IsHumanFacingEdge(std::string_view kind);

}  // namespace tessivane::core
