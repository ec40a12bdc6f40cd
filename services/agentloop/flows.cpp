// The flow library of the agent-loop service: reusable sub-graphs that loops call or paste in,
// resolved by identifier or, as "graph:<loop id>", from the loop library.
#include "internal/agentloop/dev_graphs.h"
#include "internal/agentloop/subflows.h"
#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/service.h"
#include "services/agentloop/ui_events.h"

namespace tessivane::services {

namespace {

constexpr std::string_view kGraphRef = "graph:";

bool graphRef(const std::string& ref, std::string* loop_id) {
  auto [id, saved] = savedGraphID(ref);
  if (saved) *loop_id = std::move(id);
  return saved;
}

FlowSpecDTO flowSpecToDTO(const agentloop::FlowSpec& f) {
  FlowSpecDTO d;
  d.ID = f.ID;
  d.Name = f.Name;
  d.Description = f.Description;
  d.Builtin = f.Builtin;
  d.Version = f.Version;
  for (const auto& a : f.Agents) d.Agents.push_back(agentDefDTO(a));
  for (const auto& n : f.Nodes) d.Graph.Nodes.push_back(userGraphNodeDTO(f.Builtin, n));
  for (const auto& e : f.Edges) d.Graph.Edges.push_back(loopEdgeDTO(e));
  return d;
}

base::Result<agentloop::FlowSpec> flowSpecFromDTO(const FlowSpecDTO& d) {
  agentloop::FlowSpec f;
  f.ID = std::string(base::TrimSpace(d.ID));
  f.Name = std::string(base::TrimSpace(d.Name));
  f.Description = d.Description;
  f.Version = d.Version;
  for (const auto& a : d.Agents)
    if (!base::TrimSpace(a.Role).empty()) f.Agents.push_back(agentDefFromDTO(a));
  for (const auto& n : d.Graph.Nodes) {
    ASSIGN_OR_RETURN(auto y, nodeYAMLFromDTO(n));
    f.Nodes.push_back(std::move(y));
  }
  for (const auto& e : d.Graph.Edges) f.Edges.push_back(edgeFromLoopEdgeDTO(e));
  return f;
}

}  // namespace

nlohmann::ordered_json ToJSON(const FlowSpecDTO& f) {
  base::Obj o;
  o.Field("id", f.ID).Field("name", f.Name).FieldOmitEmpty("description", f.Description);
  o.Field("builtin", f.Builtin).Field("version", f.Version);
  if (!f.Agents.empty()) {
    nlohmann::ordered_json agents = nlohmann::ordered_json::array();
    for (const auto& a : f.Agents) agents.push_back(ToJSON(a));
    o.Field("agents", agents);
  }
  o.Field("graph", ToJSON(f.Graph));
  return std::move(o).Build();
}

base::Status FromJSON(const nlohmann::json& j, FlowSpecDTO& out) {
  if (!j.is_object()) return base::Fail("json: cannot unmarshal into FlowSpecDTO");
  LoopSpecDTO s;
  TRY_STATUS(FromJSON(j, s));
  out.ID = s.ID;
  out.Name = s.Name;
  out.Description = s.Description;
  out.Builtin = s.Builtin;
  out.Version = s.Version;
  out.Agents = s.Agents;
  out.Graph = s.Graph;
  return base::Ok();
}

nlohmann::ordered_json ToJSON(const FlowSummary& f) {
  return base::Obj()
      .Field("id", f.ID)
      .Field("name", f.Name)
      .FieldOmitEmpty("description", f.Description)
      .Field("builtin", f.Builtin)
      .Field("version", f.Version)
      .Field("nodeCount", f.NodeCount)
      .Build();
}

base::Result<agentloop::FlowLibrary*> AgentLoopService::flowLibrary() {
  std::lock_guard lk(mu);
  if (flowLib_) return &*flowLib_;
  ASSIGN_OR_RETURN(auto lib, agentloop::NewFlowLibrary(base::filepath::Join(dataDir(), "flows")));
  if (auto st = lib.SeedBuiltins(); !st)
    return base::Fail(base::Wrap(st.error(), "seed builtin flows"));
  flowLib_.emplace(std::move(lib));
  return &*flowLib_;
}

std::pair<std::string, bool> savedGraphID(std::string_view id) {
  const std::string t(base::TrimSpace(id));
  if (t.size() > 5 && base::HasPrefix(t, kGraphRef)) return {t.substr(kGraphRef.size()), true};
  return {t, false};
}

agentloop::FlowSpec savedGraphFlow(const agentloop::LoopSpec& loop) {
  agentloop::FlowSpec f;
  f.ID = std::string(kGraphRef) + loop.ID;
  f.Name = loop.Name;
  f.Description = loop.Description;
  f.Version = loop.Version;
  f.Builtin = loop.Builtin;
  f.Agents = loop.Agents;
  f.Nodes = loop.Nodes;
  f.Edges = loop.Edges;
  return f;
}

base::Result<std::optional<agentloop::FlowSpec>> AgentLoopService::resolveFlow(
    const std::string& ref) {
  std::string loopID;
  if (graphRef(ref, &loopID)) {
    ASSIGN_OR_RETURN(auto* lib, library());
    ASSIGN_OR_RETURN(auto spec, lib->Get(loopID));
    return std::optional(savedGraphFlow(spec));
  }
  ASSIGN_OR_RETURN(auto* flows, flowLibrary());
  ASSIGN_OR_RETURN(auto f, flows->Get(ref));
  return std::optional(std::move(f));
}

agentloop::FlowResolver AgentLoopService::flowResolver() {
  return [this](const std::string& ref) { return resolveFlow(ref); };
}

base::Result<std::vector<FlowSummary>> AgentLoopService::ListFlows() {
  ASSIGN_OR_RETURN(auto* flows, flowLibrary());
  ASSIGN_OR_RETURN(auto list, flows->List());
  std::vector<FlowSummary> out;
  for (const auto& f : list)
    out.push_back(
        {f.ID, f.Name, f.Description, f.Builtin, f.Version, static_cast<int>(f.Nodes.size())});
  return out;
}

base::Result<FlowSpecDTO> AgentLoopService::GetFlow(const std::string& ref) {
  ASSIGN_OR_RETURN(auto f, resolveFlow(ref));
  if (!f) return base::Fail("agentloop: flow not found: " + ref);
  return flowSpecToDTO(*f);
}

base::Result<FlowSpecDTO> AgentLoopService::SaveFlow(const FlowSpecDTO& dto) {
  std::string loopID;
  if (graphRef(dto.ID, &loopID)) {
    // A saved graph edited as a flow is saved back into the loop library.
    LoopSpecDTO spec;
    auto stored = library();
    if (stored) {
      if (auto existing = (*stored)->Get(loopID)) spec = loopSpecToDTO(*existing);
    }
    spec.ID = loopID;
    spec.Name = dto.Name;
    spec.Description = dto.Description;
    spec.Version = dto.Version;
    spec.Agents = dto.Agents;
    spec.Graph = dto.Graph;
    ASSIGN_OR_RETURN(auto saved, SaveLoopSpec(spec));
    (void)saved;
    return GetFlow("graph:" + loopID);
  }
  ASSIGN_OR_RETURN(auto* flows, flowLibrary());
  ASSIGN_OR_RETURN(auto flow, flowSpecFromDTO(dto));
  auto pendingFlow = std::make_shared<agentloop::FlowSpec>(flow);
  auto base = flowResolver();
  agentloop::FlowResolver pending =
      [pendingFlow,
       base](const std::string& ref) -> base::Result<std::optional<agentloop::FlowSpec>> {
    if (ref == pendingFlow->ID) return std::optional(*pendingFlow);
    return base(ref);
  };
  auto opts = loopStrictValidation();
  opts.ResolveFlow = pending;
  TRY_STATUS(validateRegisteredNodeKinds(flow.Nodes, pending));
  TRY_STATUS(agentloop::ValidateFlowSpecStrict(&flow, opts));
  TRY_STATUS(flows->Save(&flow, pending));
  enqueueLoopDocFromDisk("flow", flow.ID, flows->Path(flow.ID), "yaml");
  emitLibraryChanged("flow-saved", flow.ID);
  return flowSpecToDTO(flow);
}

base::Status AgentLoopService::DeleteFlow(const std::string& ref) {
  std::string loopID;
  if (graphRef(ref, &loopID)) return DeleteLoopSpec(loopID);
  ASSIGN_OR_RETURN(auto* flows, flowLibrary());
  TRY_STATUS(flows->Delete(ref));
  if (enqueueLoopDelete) enqueueLoopDelete("flow", ref);
  emitLibraryChanged("flow-deleted", ref);
  return base::Ok();
}

base::Result<FlowSpecDTO> AgentLoopService::DuplicateFlow(const std::string& src,
                                                          const std::string& id,
                                                          const std::string& name) {
  std::string loopID;
  if (graphRef(src, &loopID)) {
    std::string newID(base::TrimSpace(id));
    if (base::HasPrefix(newID, kGraphRef)) newID = newID.substr(kGraphRef.size());
    TRY_STATUS(DuplicateLoopSpec(loopID, newID, name));
    return GetFlow("graph:" + newID);
  }
  ASSIGN_OR_RETURN(auto* flows, flowLibrary());
  ASSIGN_OR_RETURN(auto source, flows->Get(src));
  TRY_STATUS(validateRegisteredNodeKinds(source.Nodes, flowResolver()));
  ASSIGN_OR_RETURN(auto copy, flows->Duplicate(src, id, name, flowResolver()));
  enqueueLoopDocFromDisk("flow", copy.ID, flows->Path(copy.ID), "yaml");
  emitLibraryChanged("flow-saved", copy.ID);
  return flowSpecToDTO(copy);
}

base::Result<AgentLoopService::MaterializedFlow> AgentLoopService::MaterializeFlow(
    const std::string& ref, const std::string& prefix) {
  ASSIGN_OR_RETURN(auto f, resolveFlow(ref));
  if (!f) return base::Fail("agentloop: flow not found: " + ref);
  for (const auto& n : f->Nodes)
    if (n.Kind == "start")
      return base::Fail(
          "flow " + base::Quote(ref) +
          " is callable; insert it as a live Subflow node instead of materializing it");
  const std::string p = base::TrimSpace(prefix).empty() ? f->ID : prefix;
  auto [nodes, edges, agents] = f->Materialize(p);
  MaterializedFlow out;
  for (const auto& n : nodes) out.Nodes.push_back(loopSpecNodeToDTO(n));
  for (const auto& e : edges) out.Edges.push_back(loopEdgeDTO(e));
  for (const auto& a : agents) out.Agents.push_back(agentDefDTO(a));
  return out;
}

std::vector<LoopPaletteEntry> AgentLoopService::flowPaletteEntries() {
  std::vector<LoopPaletteEntry> out;
  auto flows = flowLibrary();
  if (!flows) return out;
  auto list = (*flows)->List();
  if (!list) return out;
  for (const auto& f : *list) {
    if (!agentloop::ValidateCallableFlow(f, flowResolver())) continue;
    LoopPaletteEntry e;
    e.ID = "flow-" + f.ID;
    e.Category = "flows";
    e.Kind = "subflow";
    e.Title = f.Name;
    e.Description = base::TrimSpace(f.Description).empty()
                        ? "Reusable group of " + std::to_string(f.Nodes.size()) + " nodes."
                        : f.Description;
    e.UserCreated = !f.Builtin;
    e.Subflow = LoopSubflowDTO{f.ID};
    e.Extra = {{"flowBuiltin", f.Builtin},
               {"nodeCount", f.Nodes.size()},
               {"development", agentloop::IsDevelopmentFlow(&f)}};
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<LoopPaletteEntry> AgentLoopService::NodePalette() {
  auto out = builtinNodePalette();
  for (auto& e : customNodes()) out.push_back(std::move(e));
  for (auto& e : flowPaletteEntries()) out.push_back(std::move(e));
  // Saved graphs are offered as flows of the loop library.
  if (auto lib = library()) {
    if (auto specs = (*lib)->List()) {
      for (const auto& s : *specs) {
        if (s.Builtin) continue;
        LoopPaletteEntry e;
        e.ID = "graph-" + s.ID;
        e.Category = "graphs";
        e.Kind = "subflow";
        e.Title = s.Name;
        e.Description = s.Description;
        e.UserCreated = true;
        e.Subflow = LoopSubflowDTO{"graph:" + s.ID};
        out.push_back(std::move(e));
      }
    }
  }
  for (auto& e : out) {
    auto [visible, id] = redactManagedInstructions(e.Instructions);
    e.Instructions = visible;
    e.ManagedPrompt = id;
  }
  return out;
}

}  // namespace tessivane::services
