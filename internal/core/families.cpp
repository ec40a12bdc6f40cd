#include "internal/core/families.h"

#include <algorithm>
#include <array>
#include <optional>

#include "internal/base/saturating.h"
#include "internal/base/strings.h"

namespace tessivane::core {
namespace {

const std::array<std::string_view, 8> kFamilies = {
    kFamilyUI,    kFamilyLogic,    kFamilyData, kFamilyInterface,
    kFamilyStore, kFamilyResource, kFamilyTest, kFamilyExternal};

struct FamilySubtypes {
  std::string_view family;
  std::vector<std::string_view> subtypes;
};

const std::vector<FamilySubtypes>& Table() {
  static const std::vector<FamilySubtypes> table = {
      {kFamilyUI,
       {"UI/view", "UI/view_controller", "UI/layout", "UI/navigation", "UI/form", "UI/list_item",
        "UI/primitive", "UI/feedback", "UI/theme"}},
      {kFamilyLogic,
       {"Logic/function", "Logic/service", "Logic/controller", "Logic/api_handler",
        "Logic/event_handler", "Logic/algorithm", "Logic/validator", "Logic/mapper",
        "Logic/adapter", "Logic/gateway", "Logic/middleware", "Logic/worker", "Logic/job",
        "Logic/utility"}},
      {kFamilyData,
       {"Data/struct", "Data/class", "Data/type_alias", "Data/interface_type", "Data/enum",
        "Data/schema", "Data/payload", "Data/response", "Data/dto", "Data/props",
        "Data/state_model", "Data/domain_model", "Data/view_model", "Data/style_model",
        "Data/config_model", "Data/error"}},
      {kFamilyInterface,
       {"Interface/interface", "Interface/protocol", "Interface/trait", "Interface/abstract_class",
        "Interface/delegate", "Interface/listener", "Interface/callback_signature",
        "Interface/generic_constraint"}},
      {kFamilyStore,
       {"Store/memory", "Store/database", "Store/cache", "Store/file_store",
        "Store/key_value_store", "Store/browser_storage", "Store/app_state", "Store/session_state",
        "Store/queue"}},
      {kFamilyResource,
       {"Resource/image", "Resource/video", "Resource/audio", "Resource/font", "Resource/icon",
        "Resource/favicon", "Resource/localization", "Resource/string_table", "Resource/markdown",
        "Resource/stylesheet", "Resource/config_asset"}},
      {kFamilyTest,
       {"Test/unit", "Test/integration", "Test/snapshot", "Test/e2e", "Test/fixture", "Test/mock",
        "Test/helper"}},
      {kFamilyExternal,
       {"External/package", "External/framework", "External/runtime", "External/api",
        "External/service", "External/database", "External/device_capability",
        "External/os_platform", "External/protocol"}},
  };
  return table;
}

const FamilySubtypes* FindFamily(std::string_view family) {
  for (const auto& e : Table())
    if (e.family == family) return &e;
  return nullptr;
}

// The canonical spelling of an explicitly stated family, if it names one.
std::optional<std::string_view> canonicalFamily(std::string_view text) {
  std::string t = std::string(base::TrimSpace(text));
  if (t.empty()) return std::nullopt;
  const std::string lower = base::ToLower(t);
  for (auto f : kFamilies)
    if (base::ToLower(f) == lower) return f;
  return std::nullopt;
}

// The family named before the first "/" of a subtype.
std::optional<std::string_view> familyFromSubtype(std::string_view subtype) {
  const std::string t = std::string(base::TrimSpace(subtype));
  const auto slash = t.find('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  return canonicalFamily(std::string_view(t).substr(0, slash));
}

}  // namespace

void IAEFamilyCounts::Add(std::string_view family) {
  // Counts may come back from a stored file, so they stop at the limit instead of overflowing.
  auto bump = [](int64_t& n) { n = base::SaturatingAdd(n, 1); };
  if (family == kFamilyUI)
    bump(UI);
  else if (family == kFamilyLogic)
    bump(Logic);
  else if (family == kFamilyData)
    bump(Data);
  else if (family == kFamilyInterface)
    bump(Interface);
  else if (family == kFamilyStore)
    bump(Store);
  else if (family == kFamilyResource)
    bump(Resource);
  else if (family == kFamilyTest)
    bump(Test);
  else if (family == kFamilyExternal)
    bump(External);
}

int64_t IAEFamilyCounts::Get(std::string_view family) const {
  if (family == kFamilyUI) return UI;
  if (family == kFamilyLogic) return Logic;
  if (family == kFamilyData) return Data;
  if (family == kFamilyInterface) return Interface;
  if (family == kFamilyStore) return Store;
  if (family == kFamilyResource) return Resource;
  if (family == kFamilyTest) return Test;
  if (family == kFamilyExternal) return External;
  return 0;
}

int64_t IAEFamilyCounts::Total() const {
  int64_t total = 0;
  for (auto f : kFamilies) total = base::SaturatingAdd(total, Get(f));
  return total;
}

std::vector<NodeFamily> CanonicalFamilies() {
  return {kFamilies.begin(), kFamilies.end()};
}

std::map<NodeFamily, std::vector<NodeSubtype>> CanonicalSubtypesByFamily() {
  std::map<NodeFamily, std::vector<NodeSubtype>> out;
  for (const auto& e : Table())
    out.emplace(std::string(e.family),
                std::vector<NodeSubtype>(e.subtypes.begin(), e.subtypes.end()));
  return out;
}

bool IsCanonicalFamily(std::string_view family) {
  return FindFamily(family) != nullptr;
}

bool IsCanonicalSubtype(std::string_view family, std::string_view subtype) {
  const auto* e = FindFamily(family);
  return e && std::find(e->subtypes.begin(), e->subtypes.end(), subtype) != e->subtypes.end();
}

NodeSubtype DefaultSubtypeForFamily(std::string_view family) {
  const auto* e = FindFamily(family);
  return e ? std::string(e->subtypes.front()) : std::string();
}

NodeFamily FamilyFromNodeKind(std::string_view kind, std::string_view logicKind) {
  if (kind == "type" || kind == "class") return std::string(kFamilyData);
  if (kind == "contract") return std::string(kFamilyTest);
  if (kind == "interface") return std::string(kFamilyInterface);
  if (kind == "ui-component") return std::string(kFamilyUI);
  if (logicKind == "type" || logicKind == "class") return std::string(kFamilyData);
  if (logicKind == "interface") return std::string(kFamilyInterface);
  return std::string(kFamilyLogic);
}

NodeFamily ResolveArchitectureFamily(std::string_view family, std::string_view kind,
                                     std::string_view subtype) {
  if (auto f = canonicalFamily(family)) return std::string(*f);
  if (auto f = familyFromSubtype(subtype)) return std::string(*f);
  const std::string k = std::string(base::TrimSpace(kind));
  if (k == "type" || k == "class") return std::string(kFamilyData);
  if (k == "contract") return std::string(kFamilyTest);
  if (k == "interface") return std::string(kFamilyInterface);
  if (k == "ui-component") return std::string(kFamilyUI);
  return std::string(kFamilyLogic);
}

NodeFamily FamilyFromInventoryNode(const InventoryNode& node) {
  if (auto f = canonicalFamily(node.Family)) return std::string(*f);
  if (auto f = familyFromSubtype(node.Subtype)) return std::string(*f);
  return FamilyFromNodeKind(node.Kind, node.LogicKind);
}

NodeSubtype DefaultSubtypeForNodeKind(std::string_view kind, std::string_view logicKind) {
  if (kind == "app" || kind == "module" || kind == "system" || kind == "subsystem")
    return "Logic/service";
  if (kind == "method" || kind == "function") return "Logic/function";
  if (kind == "type") return "Data/type_alias";
  if (kind == "class") return "Data/class";
  if (kind == "contract") return "Test/unit";
  if (kind == "interface") return "Interface/interface";
  if (kind == "ui-component") return "UI/view";
  if (kind == "logic") {
    if (logicKind == "type") return "Data/type_alias";
    if (logicKind == "class") return "Data/class";
    if (logicKind == "function") return "Logic/function";
    if (logicKind == "interface") return "Interface/interface";
    return "Logic/service";
  }
  return DefaultSubtypeForFamily(FamilyFromNodeKind(kind, logicKind));
}

std::vector<EdgeKind> HumanFacingEdgeKinds() {
  return {"contains", "calls", "passes"};
}

bool IsHumanFacingEdge(std::string_view kind) {
  return kind == "contains" || kind == "calls" || kind == "passes";
}

}  // namespace tessivane::core
