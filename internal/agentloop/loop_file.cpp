#include "internal/agentloop/loop_file.h"

#include "internal/agentloop/engine.h"
#include "internal/agentloop/llm_agent.h"
#include "internal/agentloop/loop_yaml.h"
#include "internal/agentloop/verify_config.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

using ojson = nlohmann::ordered_json;

// Checks that a table can be written as JSON (no NaN or infinity anywhere).
base::Status encodable(const nlohmann::json& v) {
  auto r = base::Marshal(v);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

ojson loopFileTree(const LoopFile& f) {
  ojson j = ojson::object();
  j["version"] = 1;
  if (!f.RunID.empty()) j["run_id"] = f.RunID;
  if (!f.Goal.empty()) j["goal"] = f.Goal;
  if (!f.Workdir.empty()) j["workdir"] = f.Workdir;
  if (!f.Mode.empty()) j["mode"] = f.Mode;
  if (!f.Pipeline.empty()) j["pipeline"] = f.Pipeline;
  if (!f.Agents.empty()) {
    ojson a = ojson::array();
    for (const auto& d : f.Agents) a.push_back(detail::AgentDefTree(d));
    j["agents"] = std::move(a);
  }
  if (f.Recovery) j["recovery"] = detail::RecoveryTree(*f.Recovery);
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

}  // namespace

base::Result<Node> toNode(const NodeYAML& y) {
  Node n;
  n.ID = y.ID;
  n.Kind = y.Kind;
  n.Title = y.Title;
  n.ParentID = y.Parent;
  n.Agent = y.Agent;
  n.Model = y.Model;
  n.Permission = y.Permission;
  n.Locked = y.Locked;
  n.Status = y.Status;
  n.Attempts = y.Attempts;
  n.Output = y.Output;
  n.Requires = y.Requires;
  n.Subflow = y.Subflow;
  n.compiledOrigin = y.compiledOrigin;
  n.FileMods = y.FileMods;
  if (y.Recovery) n.Recovery = *y.Recovery;

  if (y.Kind == "verify") {
    ASSIGN_OR_RETURN(auto spec, verifyNodeValidationSpec(y));
    n.Spec = nlohmann::json::parse(spec);
  } else if (y.Validator) {
    if (auto st = encodable(y.Validator->Params); !st)
      return base::Fail(base::Wrap(st.error(), "node " + y.ID + " validator params"));
    nlohmann::json params =
        y.Validator->Params.is_null() ? nlohmann::json(nullptr) : y.Validator->Params;
    n.Spec = {{"validator", {{"type", y.Validator->Type}, {"params", params}}}};
  } else if ((y.Kind == KindAction || y.Kind == "task_breakdown") && !y.Instructions.empty()) {
    nlohmann::json spec = y.Extra.is_object() ? y.Extra : nlohmann::json::object();
    spec["instructions"] = y.Instructions;
    if (auto st = encodable(spec); !st)
      return base::Fail(base::Wrap(st.error(), "node " + y.ID + " instructions"));
    n.Spec = std::move(spec);
  } else if (y.Subflow) {
    n.Spec = {{"flow_id", y.Subflow->FlowID}};
  } else if (y.Extra.is_object() && !y.Extra.empty()) {
    if (auto st = encodable(y.Extra); !st)
      return base::Fail(base::Wrap(st.error(), "node " + y.ID + " extra"));
    n.Spec = y.Extra;
  }
  return n;
}

void nodeToYAML(const Node& n, NodeYAML* out) {
  NodeYAML y;
  y.ID = n.ID;
  y.Kind = n.Kind;
  y.Title = n.Title;
  y.Parent = n.ParentID;
  y.Agent = n.Agent;
  y.Model = n.Model;
  y.Permission = n.Permission;
  y.Locked = n.Locked;
  y.Status = n.Status;
  y.Attempts = n.Attempts;
  y.Output = n.Output;
  y.Requires = n.Requires;
  y.Subflow = n.Subflow;
  y.FileMods = n.FileMods;
  y.compiledOrigin = n.compiledOrigin;
  if (!n.Recovery.Rungs.empty()) y.Recovery = n.Recovery;
  const auto& spec = n.Spec;
  if (spec.is_object()) {
    if (n.Kind == "rule" || n.Kind == "test") {
      auto v = spec.find("validator");
      if (v != spec.end() && v->is_object()) {
        ValidatorYAML val;
        if (auto t = v->find("type"); t != v->end() && t->is_string()) val.Type = *t;
        if (auto p = v->find("params"); p != v->end() && p->is_object()) val.Params = *p;
        y.Validator = std::move(val);
      }
    } else if (n.Kind == KindAction || n.Kind == "task_breakdown") {
      nlohmann::json rest = spec;
      if (auto it = rest.find("instructions"); it != rest.end() && it->is_string()) {
        y.Instructions = *it;
        rest.erase("instructions");
      }
      if (!rest.empty()) y.Extra = std::move(rest);
    } else if (n.Kind == "verify") {
      auto v = spec.find("validator");
      if (v != spec.end() && v->is_object())
        if (auto p = v->find("params"); p != v->end() && p->is_object() && !p->empty())
          y.Extra = *p;
    } else if (!spec.empty()) {
      y.Extra = spec;
    }
  }
  *out = std::move(y);
}

base::Result<LoopFile> ParseLoopYAML(std::string_view data) {
  auto f = detail::DecodeLoopFileYAML(data);
  if (!f) return base::Fail(base::Wrap(f.error(), "agentloop: invalid loop yaml"));
  if (f->Version == 0) f->Version = 1;
  if (f->Nodes.empty()) return base::Fail("agentloop: loop yaml has no nodes");
  return f;
}

base::Result<LoopFile> LoadLoopFile(const std::string& path) {
  ASSIGN_OR_RETURN(auto data, base::ReadFile(path));
  return ParseLoopYAML(data);
}

std::pair<GraphPtr, base::Status> BuildGraph(const LoopFile& f) {
  auto g = std::make_shared<Graph>();
  for (const auto& y : f.Nodes) {
    auto n = toNode(y);
    if (!n) return {nullptr, base::Fail(n.error())};
    auto added = g->AddNode(std::move(*n));
    if (!added) return {nullptr, base::Fail(added.error())};
  }
  for (const auto& e : f.Edges) {
    auto st = g->AddFlowEdge(e.From, e.To, e.Type.empty() ? std::string(EdgeDependency) : e.Type,
                             e.FromPort, e.ToPort, e.Condition, e.Route.get());
    if (!st) return {nullptr, st};
  }
  if (f.Mode == "flow" || g->IsFlow()) return {g, g->CheckFlow()};
  return {g, g->CheckDAG()};
}

void registerAgentDefs(const std::vector<AgentDef>& defs, Engine& e) {
  if (!e.Agents) e.Agents = std::make_shared<AgentRegistry>();
  for (const auto& d : defs) {
    std::shared_ptr<LLM> client = e.router ? e.router->For(d.Role) : nullptr;
    e.Agents->Register(
        std::make_shared<LLMAgent>(d.Role, d.System, d.Model, d.Temperature, d.MaxTokens, client));
  }
}

void RegisterAgents(const LoopFile& f, Engine& e) {
  registerAgentDefs(f.Agents, e);
}

base::Status Apply(const LoopFile& f, Engine& e) {
  auto [g, st] = BuildGraph(f);
  if (!st) return st;
  e.Graph = g;
  if (!f.Goal.empty()) e.Goal = f.Goal;
  if (!f.Workdir.empty()) e.Workdir = f.Workdir;
  RegisterAgents(f, e);
  if (f.Recovery) e.SetDefaultRecovery(*f.Recovery);
  if (!f.Pipeline.empty()) return e.SetPipelineByNames(f.Pipeline);
  return base::Ok();
}

std::vector<std::string> sortedNodeIDs(const Graph& g) {
  std::vector<std::string> ids;
  for (const auto& n : g.NodesSorted()) ids.push_back(n->ID);
  return ids;
}

LoopFile ExportLoopFile(Engine& e) {
  LoopFile f;
  f.Version = 1;
  f.RunID = e.RunID;
  f.Goal = e.Goal;
  f.Workdir = e.Workdir;
  f.Pipeline = e.Phases();
  auto g = e.Graph;
  if (g && g->IsFlow()) f.Mode = "flow";
  if (!e.DefaultRecovery().Rungs.empty()) f.Recovery = e.DefaultRecovery();
  if (e.Agents) f.Agents = AgentDefs(*e.Agents);
  if (!g) return f;
  for (const auto& id : sortedNodeIDs(*g)) {
    auto n = g->Node(id);
    if (!n) continue;
    NodeYAML y;
    nodeToYAML(*n, &y);
    f.Nodes.push_back(std::move(y));
  }
  f.Edges = g->EdgesCopy();
  return f;
}

std::string MarshalLoopFileYAML(const LoopFile& f) {
  return detail::EmitYAML(loopFileTree(f));
}

base::Status SaveLoopFile(const LoopFile& f, const std::string& path) {
  return base::WriteFile(path, MarshalLoopFileYAML(f), 0644);
}

}  // namespace tessivane::agentloop
