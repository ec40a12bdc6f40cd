// Custom palette nodes: the user's preconfigured node templates, one JSON file each in the
// "nodes" folder beside the runs folder.
#include <algorithm>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/loop_validate.h"
#include "internal/agentloop/subflows.h"
#include "internal/agentloop/validators.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/service.h"
#include "services/agentloop/service_tables.h"
#include "services/agentloop/ui_events.h"

namespace tessivane::services {

namespace {

bool validNodeSlug(const std::string& id) {
  return RE2::FullMatch(id, customNodeIDPattern());
}

// The settings a kind reads from its extra table, with the JSON type each must have.
enum class Want { String, Int, Bool, Object, StringList };
struct FieldType {
  const char* key;
  Want want;
};

const std::vector<FieldType>* extraSchema(const std::string& kind) {
  static const std::map<std::string, std::vector<FieldType>> schemas = {
      {"script",
       {{"cmd", Want::String},
        {"args", Want::StringList},
        {"stdin", Want::String},
        {"dir", Want::String},
        {"timeout_s", Want::Int},
        {"pass_exit", Want::Int},
        {"capture_key", Want::String},
        {"read_only", Want::Bool}}},
      {"mcp_tool",
       {{"server", Want::String},
        {"tool", Want::String},
        {"arguments", Want::Object},
        {"timeout_s", Want::Int},
        {"capture_key", Want::String}}},
      {"pi_agent",
       {{"prompt", Want::String},
        {"model", Want::String},
        {"thinking", Want::String},
        {"timeout_s", Want::Int},
        {"capture_key", Want::String}}},
      {"memory_write",
       {{"provider", Want::String},
        {"content", Want::String},
        {"project", Want::String},
        {"endpoint", Want::String},
        {"best_effort", Want::Bool}}},
  };
  auto it = schemas.find(kind);
  return it == schemas.end() ? nullptr : &it->second;
}

const char* jsonTypeName(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Decodes the extra settings as the kind's spec would: a value of the wrong type is an error.
base::Status decodeKindSettings(const std::string& kind, const nlohmann::json& extra) {
  const auto* schema = extraSchema(kind);
  if (!schema || !extra.is_object()) return base::Ok();
  for (const auto& f : *schema) {
    auto it = extra.find(f.key);
    if (it == extra.end() || it->is_null()) continue;
    const auto& v = *it;
    bool ok = false;
    const char* goType = "string";
    switch (f.want) {
      case Want::String:
        ok = v.is_string();
        break;
      case Want::Int:
        ok = v.is_number_integer() || v.is_number_unsigned();
        goType = "int";
        break;
      case Want::Bool:
        ok = v.is_boolean();
        goType = "bool";
        break;
      case Want::Object:
        ok = v.is_object();
        goType = "map[string]interface {}";
        break;
      case Want::StringList:
        ok = v.is_array() &&
             std::all_of(v.begin(), v.end(), [](const nlohmann::json& s) { return s.is_string(); });
        goType = "[]string";
        break;
    }
    if (!ok)
      return base::Fail(std::string("json: cannot unmarshal ") + jsonTypeName(v) +
                        " into Go struct field ." + f.key + " of type " + goType);
  }
  return base::Ok();
}

}  // namespace

std::string slugifyNodeID(std::string_view title) {
  const std::string lower = base::ToLower(base::TrimSpace(title));
  std::string out;
  bool pendingDash = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pendingDash && !out.empty()) out += '-';
      pendingDash = false;
      out += c;
    } else {
      pendingDash = true;
    }
  }
  if (out.empty()) return "custom-node";
  if (out.size() > 64) out.resize(64);
  return out;
}

base::Result<std::string> AgentLoopService::customNodesDir() {
  auto dir = base::filepath::Join(dataDir(), "nodes");
  TRY_STATUS(base::MkdirAll(dir, 0755));
  return dir;
}

std::vector<LoopPaletteEntry> AgentLoopService::customNodes() {
  std::vector<LoopPaletteEntry> out;
  auto dir = customNodesDir();
  if (!dir) return out;
  auto entries = base::ReadDir(*dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.is_dir || !base::HasSuffix(e.name, ".json")) continue;
    auto data = base::ReadFile(base::filepath::Join(*dir, e.name));
    if (!data) continue;
    auto j = agentloop::detail::ParseJSON(*data);
    if (!j) continue;
    LoopPaletteEntry entry;
    if (!FromJSON(*j, entry)) continue;
    entry.UserCreated = true;
    entry.Category = "custom";
    out.push_back(std::move(entry));
  }
  std::stable_sort(
      out.begin(), out.end(),
      [](const LoopPaletteEntry& a, const LoopPaletteEntry& b) { return a.Title < b.Title; });
  return out;
}

base::Status AgentLoopService::validateCustomNodeEntry(const LoopPaletteEntry& entry) {
  LoopNodeDTO d;
  d.ID = entry.ID;
  d.Kind = entry.Kind;
  d.Title = entry.Title;
  d.Agent = entry.Agent;
  d.Model = entry.Model;
  d.Permission = entry.Permission;
  d.Instructions = entry.Instructions;
  d.ManagedPrompt = entry.ManagedPrompt;
  d.Validator = entry.Validator;
  d.Extra = entry.Extra;
  d.FileMods = entry.FileMods;
  d.Recovery = entry.Recovery;
  d.Subflow = entry.Subflow;
  d.OutputContract = entry.OutputContract;
  d.Requires = entry.Requires;
  ASSIGN_OR_RETURN(auto node, nodeYAMLFromDTO(d));
  auto opts = loopStrictValidation();
  if (entry.AgentDef && !base::TrimSpace(entry.AgentDef->Role).empty())
    opts.AgentRoles.push_back(entry.AgentDef->Role);
  TRY_STATUS(agentloop::ValidateNodeConfiguration(opts, node));
  if (node.Kind == "subflow" && node.Subflow) {
    const auto& fid = node.Subflow->FlowID;
    auto flow = resolveFlow(fid);
    if (!flow || !*flow) {
      base::Error cause = flow ? base::Error("agentloop: flow not found: " + fid) : flow.error();
      return base::Fail(base::WrapAs(cause, "custom Subflow node " + base::Quote(entry.ID) +
                                                " cannot resolve flow " + base::Quote(fid) + ": " +
                                                cause.message()));
    }
    if (auto st = agentloop::ValidateCallableFlow(**flow, flowResolver()); !st)
      return base::Fail(base::WrapAs(st.error(), "custom Subflow node " + base::Quote(entry.ID) +
                                                     " references a non-callable flow " +
                                                     base::Quote(fid) + ": " +
                                                     st.error().message()));
  }
  if (node.Validator) {
    auto params = base::Marshal(node.Validator->Params);
    if (!params)
      return base::Fail(
          base::Wrap(params.error(), "custom node " + base::Quote(entry.ID) + " validator params"));
    auto reg = loopValidators ? loopValidators() : agentloop::NewValidatorRegistry();
    if (reg) {
      if (auto v = reg->Build(node.Validator->Type, node.Validator->Params); !v)
        return base::Fail(
            base::Wrap(v.error(), "custom node " + base::Quote(entry.ID) + " validator"));
    }
  }
  if (auto st = decodeKindSettings(node.Kind, node.Extra); !st)
    return base::Fail(base::Wrap(st.error(), "custom node " + base::Quote(entry.ID) + " params"));
  return base::Ok();
}

base::Result<LoopPaletteEntry> AgentLoopService::SaveCustomNode(LoopPaletteEntry entry) {
  if (base::TrimSpace(entry.Title).empty()) return base::Fail("custom node needs a title");
  if (base::TrimSpace(entry.Kind).empty()) return base::Fail("custom node needs a kind");
  entry.Kind = std::string(base::TrimSpace(entry.Kind));
  if (entry.ID.empty()) entry.ID = slugifyNodeID(entry.Title);
  if (!validNodeSlug(entry.ID))
    return base::Fail("custom node id " + base::Quote(entry.ID) +
                      " must be a slug ([a-z0-9_-], max 64)");
  ASSIGN_OR_RETURN(entry.Instructions,
                   restoreManagedInstructions(entry.ID, entry.Instructions, entry.ManagedPrompt));
  entry.ManagedPrompt.clear();
  TRY_STATUS(validateCustomNodeEntry(entry));
  for (const auto& b : builtinNodePalette())
    if (b.ID == entry.ID)
      return base::Fail(base::Quote(entry.ID) + " is a builtin palette node — pick another id");
  entry.UserCreated = true;
  entry.Category = "custom";
  if (agentloop::IsZero(entry.CreatedAt)) entry.CreatedAt = agentloop::detail::NowUTC();
  ASSIGN_OR_RETURN(auto dir, customNodesDir());
  ASSIGN_OR_RETURN(auto doc, base::Marshal(ToJSON(entry), {.indent = true}));
  // Replaced atomically: a failed write never leaves a half-written template behind.
  TRY_STATUS(base::WriteFileAtomic(base::filepath::Join(dir, entry.ID + ".json"), doc, 0644));
  if (enqueueLoop) enqueueLoop("custom_node", entry.ID, doc, "json");
  emitLibraryChanged("node-saved", entry.ID);
  return entry;
}

base::Status AgentLoopService::DeleteCustomNode(const std::string& id) {
  if (!validNodeSlug(id)) return base::Fail("invalid node id " + base::Quote(id));
  ASSIGN_OR_RETURN(auto dir, customNodesDir());
  const auto path = base::filepath::Join(dir, id + ".json");
  if (!base::Exists(path)) return base::Fail("custom node " + base::Quote(id) + " not found");
  TRY_STATUS(base::Remove(path));
  if (enqueueLoopDelete) enqueueLoopDelete("custom_node", id);
  emitLibraryChanged("node-deleted", id);
  return base::Ok();
}

}  // namespace tessivane::services
