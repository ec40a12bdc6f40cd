#include "internal/agentloop/flow_spec.h"

#include <set>

#include "internal/agentloop/loop_file.h"
#include "internal/agentloop/loop_spec.h"
#include "internal/agentloop/loop_validate.h"
#include "internal/agentloop/loop_yaml.h"
#include "internal/agentloop/subflows.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

using ojson = nlohmann::ordered_json;

ojson flowTree(const FlowSpec& f) {
  ojson j = ojson::object();
  j["id"] = f.ID;
  j["name"] = f.Name;
  if (!f.Description.empty()) j["description"] = f.Description;
  j["version"] = f.Version;
  if (f.Builtin) j["builtin"] = true;
  if (!f.Agents.empty()) {
    ojson a = ojson::array();
    for (const auto& d : f.Agents) a.push_back(detail::AgentDefTree(d));
    j["agents"] = std::move(a);
  }
  ojson nodes = ojson::array();
  for (const auto& n : f.Nodes) nodes.push_back(detail::NodeYAMLTree(n));
  j["nodes"] = std::move(nodes);
  if (!f.Edges.empty()) {
    ojson e = ojson::array();
    for (const auto& x : f.Edges) e.push_back(detail::EdgeTree(x));
    j["edges"] = std::move(e);
  }
  return j;
}

std::string q(const std::string& s) {
  return base::Quote(s);
}

}  // namespace

base::Result<FlowSpec> LoadFlowSpec(const std::string& path) {
  ASSIGN_OR_RETURN(auto data, base::ReadFile(path));
  auto f = detail::DecodeFlowSpecYAML(data);
  if (!f) return base::Fail(base::Wrap(f.error(), "agentloop: invalid flow yaml"));
  if (f->Version == 0) f->Version = 1;
  return f;
}

std::string MarshalFlowSpecYAML(const FlowSpec& flow) {
  return detail::EmitYAML(flowTree(flow));
}

base::Status SaveFlowSpec(const FlowSpec& flow, const std::string& path) {
  return base::WriteFile(path, MarshalFlowSpecYAML(flow), 0644);
}

base::Status ValidateFlowSpecWithResolver(const FlowSpec* flow, const FlowResolver& resolve) {
  if (!flow) return base::Fail("agentloop: nil flow spec");
  const FlowSpec& f = *flow;
  if (!validLoopSpecID(f.ID))
    return base::Fail("agentloop: flow id " + q(f.ID) + " must be a slug ([a-z0-9_-], max 64)");
  if (base::TrimSpace(f.Name).empty())
    return base::Fail("agentloop: flow " + q(f.ID) + " needs a name");
  if (f.Nodes.empty()) return base::Fail("agentloop: flow " + q(f.ID) + " has no nodes");
  std::set<std::string> ids;
  for (const auto& n : f.Nodes) {
    if (base::TrimSpace(n.ID).empty())
      return base::Fail("agentloop: flow " + q(f.ID) + " has a node with no id");
    if (!ids.insert(n.ID).second)
      return base::Fail("agentloop: flow " + q(f.ID) + " has duplicate node id " + q(n.ID));
  }
  for (const auto& n : f.Nodes)
    if (!n.Parent.empty() && !ids.count(n.Parent))
      return base::Fail("agentloop: flow " + q(f.ID) + " node " + q(n.ID) + " has unknown parent " +
                        q(n.Parent));
  for (const auto& e : f.Edges) {
    if (!ids.count(e.From))
      return base::Fail("agentloop: flow " + q(f.ID) + " edge from unknown node " + q(e.From));
    if (!ids.count(e.To))
      return base::Fail("agentloop: flow " + q(f.ID) + " edge to unknown node " + q(e.To));
    if (e.From == e.To)
      return base::Fail("agentloop: flow " + q(f.ID) + " has a self-edge on " + q(e.From));
  }
  for (const auto& n : f.Nodes)
    if (n.Kind == KindStart) return ValidateCallableFlow(f, resolve);
  Graph g;
  for (const auto& y : f.Nodes) {
    auto n = toNode(y);
    if (!n)
      return base::Fail(base::Wrap(n.error(), "agentloop: flow " + q(f.ID) + " node " + q(y.ID)));
    if (auto r = g.AddNode(std::move(*n)); !r)
      return base::Fail(base::Wrap(r.error(), "agentloop: flow " + q(f.ID)));
  }
  for (const auto& e : f.Edges)
    if (auto st = g.AddFlowEdge(e.From, e.To, e.Type.empty() ? std::string(EdgeDependency) : e.Type,
                                e.FromPort, e.ToPort, e.Condition, e.Route.get());
        !st)
      return base::Fail(base::Wrap(st.error(), "agentloop: flow " + q(f.ID)));
  return g.CheckDAG();
}

base::Status ValidateFlowSpecStrict(const FlowSpec* flow, const StrictValidation& opts) {
  if (!flow) return base::Fail("agentloop: nil flow spec");
  LoopSpec spec;
  spec.ID = flow->ID;
  spec.Name = flow->Name;
  spec.Agents = flow->Agents;
  spec.Nodes = flow->Nodes;
  spec.Edges = flow->Edges;
  spec.Mode = "flow";
  TRY_STATUS(lintSpecGraph(spec, opts));
  return ValidateFlowSpecWithResolver(flow, opts.ResolveFlow);
}

std::tuple<std::vector<NodeYAML>, std::vector<Edge>, std::vector<AgentDef>> FlowSpec::Materialize(
    std::string_view prefix) const {
  std::string p(base::TrimSpace(prefix));
  auto named = [&](const std::string& id) { return p.empty() || id.empty() ? id : p + "-" + id; };
  std::vector<NodeYAML> nodes;
  for (const auto& n : Nodes) {
    NodeYAML c = n;
    c.ID = named(c.ID);
    c.Parent = named(c.Parent);
    c.Status.clear();
    c.Attempts = 0;
    nodes.push_back(std::move(c));
  }
  std::vector<Edge> edges;
  for (const auto& e : Edges) {
    Edge c = e;
    if (e.Route) c.Route = CloneRoute(*e.Route);
    c.From = named(c.From);
    c.To = named(c.To);
    if (c.Type.empty()) c.Type = std::string(EdgeDependency);
    edges.push_back(std::move(c));
  }
  return {std::move(nodes), std::move(edges), Agents};
}

}  // namespace tessivane::agentloop
