#include "internal/agentloop/subflows.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/agentloop/builtin_flows.h"
#include "internal/agentloop/for_each.h"
#include "internal/agentloop/loop_file.h"
#include "internal/agentloop/task_proof_requirements.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

std::string q(std::string_view s) {
  return base::Quote(s);
}

// Calls of distinct flows may nest this deep; each level is one frame of recursion.
constexpr size_t kMaxSubflowDepth = 100;

std::string typeOrDependency(const std::string& t) {
  return t.empty() ? std::string(EdgeDependency) : t;
}

bool hasKind(const std::vector<NodeYAML>& nodes, std::string_view kind) {
  return std::any_of(nodes.begin(), nodes.end(), [&](const NodeYAML& n) { return n.Kind == kind; });
}

}  // namespace

bool isSubflowFailureEdge(const Edge& e) {
  return e.Type == EdgeOnFailure || e.FromPort == "failure" || e.FromPort == "fail";
}

base::Result<FlowSpec> builtinFlowResolver(const std::string& id) {
  for (auto& f : BuiltinFlowSpecs())
    if (f.ID == id) return std::move(f);
  return base::Fail("agentloop: referenced flow " + q(id) + " was not found");
}

base::Result<FlowSpec> resolveFlow(const FlowResolver& resolve, const std::string& raw) {
  std::string id(base::TrimSpace(raw));
  if (id.empty()) return base::Fail("agentloop: subflow call needs a flow id");
  if (resolve) {
    ASSIGN_OR_RETURN(auto found, resolve(id));
    if (found) return std::move(*found);
  }
  return builtinFlowResolver(id);
}

base::Status ValidateCallableFlow(const FlowSpec& flow, const FlowResolver& resolve) {
  auto t = materializeCallableFlowWithOptions(&flow, resolve, {}, CompileOptions{});
  if (!t) return base::Fail(t.error());
  return base::Ok();
}

std::vector<AuthoredNodeRef> joinOrigins(const std::vector<AuthoredNodeRef>& a,
                                         const std::vector<AuthoredNodeRef>& b) {
  std::vector<AuthoredNodeRef> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto* list : {&a, &b})
    for (const auto& r : *list) {
      if (r.FlowID.empty() || r.NodeID.empty()) continue;
      if (!seen.insert({r.FlowID, r.NodeID}).second) continue;
      out.push_back(r);
    }
  return out;
}

base::Result<callableFlowTemplate> materializeCallableFlowWithOptions(
    const FlowSpec* flow, const FlowResolver& resolve, const std::vector<std::string>& stack,
    CompileOptions opts) {
  if (!flow) return base::Fail("agentloop: nil subflow");
  if (!opts.ResolveFlow) opts.ResolveFlow = resolve;
  const FlowSpec& f = *flow;
  if (stack.size() >= kMaxSubflowDepth)
    return base::Fail("agentloop: subflow " + q(f.ID) + ": calls nest more than " +
                      std::to_string(kMaxSubflowDepth) + " flows deep");
  if (std::find(stack.begin(), stack.end(), f.ID) != stack.end()) {
    std::string path = base::Join(std::span<const std::string>(stack), " \u2192 ");
    return base::Fail("agentloop: subflow reference cycle: " + path + " \u2192 " + f.ID);
  }
  if (!hasKind(f.Nodes, KindStart) || !hasKind(f.Nodes, KindEnd) || !hasKind(f.Nodes, KindFail))
    return base::Fail("agentloop: subflow " + q(f.ID) +
                      " must expose visible Start, Done, and Failed terminals");
  std::vector<std::string> pushed = stack;
  pushed.push_back(f.ID);
  auto wrap = [&](const base::Error& err) {
    return base::Fail(base::Wrap(err, "agentloop: subflow " + q(f.ID)));
  };
  std::vector<NodeYAML> nodes = cloneNodeYAMLs(f.Nodes);
  for (auto& n : nodes)
    if (n.compiledOrigin.empty() && !n.ID.empty())
      n.compiledOrigin.push_back(AuthoredNodeRef{f.ID, n.ID});
  std::vector<Edge> edges;
  if (hasKind(nodes, "for_each")) {
    auto lowered = lowerForEachesForRun(f.ID, f.Name, nodes, f.Edges, pushed, opts);
    if (!lowered) return wrap(lowered.error());
    nodes = std::move(lowered->Nodes);
    edges = std::move(lowered->Edges);
  } else {
    edges = cloneEdges(f.Edges);
  }
  auto flat = inlineSubflowCallsWithOptions(nodes, edges, resolve, pushed, opts);
  if (!flat) return wrap(flat.error());
  if (auto st = checkCallableRuntimeGraph(flat->Nodes, flat->Edges); !st) return wrap(st.error());
  return callableFlowTemplateFromFlat(f.ID, flat->Nodes, flat->Edges, f.Agents);
}

base::Result<callableFlowTemplate> callableFlowTemplateFromFlat(
    const std::string& id, const std::vector<NodeYAML>& nodes, const std::vector<Edge>& edges,
    const std::vector<AgentDef>& agents) {
  std::vector<std::string> starts, ends, fails;
  for (const auto& n : nodes) {
    if (n.Kind == KindStart) starts.push_back(n.ID);
    if (n.Kind == KindEnd) ends.push_back(n.ID);
    if (n.Kind == KindFail) fails.push_back(n.ID);
  }
  if (starts.size() != 1 || ends.size() != 1 || fails.size() != 1)
    return base::Fail("agentloop: subflow " + q(id) +
                      " needs exactly one Start, Done, and Failed terminal");
  const std::string &start = starts[0], &done = ends[0], &failed = fails[0];
  callableFlowTemplate t;
  int entries = 0;
  for (const auto& e : edges) {
    if (e.From == start) {
      if (entries++ == 0) t.Entry = cloneEdge(e);
    } else if (e.To == done) {
      t.DoneEdges.push_back(cloneEdge(e));
    } else if (e.To == failed) {
      t.FailEdges.push_back(cloneEdge(e));
    } else if (e.To == start || e.From == done || e.From == failed) {
      return base::Fail("agentloop: subflow " + q(id) + " has an invalid terminal edge " + e.From +
                        "\u2192" + e.To);
    } else {
      t.Edges.push_back(cloneEdge(e));
    }
  }
  if (entries != 1)
    return base::Fail("agentloop: subflow " + q(id) +
                      " must have exactly one Start \u2192 input edge");
  if (t.DoneEdges.empty() || t.FailEdges.empty())
    return base::Fail("agentloop: subflow " + q(id) +
                      " must visibly route to both Done and Failed");
  if (t.Entry.Type == EdgeOnFailure)
    return base::Fail("agentloop: subflow " + q(id) + " Start input cannot be an on_failure edge");
  for (const auto& n : nodes)
    if (n.Kind != KindStart && n.Kind != KindEnd && n.Kind != KindFail)
      t.Nodes.push_back(cloneNodeYAML(n));
  t.Agents = agents;
  return t;
}

base::Status checkCallableRuntimeGraph(const std::vector<NodeYAML>& nodes,
                                       const std::vector<Edge>& edges) {
  Graph g;
  for (const auto& y : nodes) {
    ASSIGN_OR_RETURN(Node n, toNode(y));
    if (auto r = g.AddNode(std::move(n)); !r) return base::Fail(r.error());
  }
  for (const auto& e : edges)
    TRY_STATUS(g.AddFlowEdge(e.From, e.To, typeOrDependency(e.Type), e.FromPort, e.ToPort,
                             e.Condition, e.Route.get()));
  return g.CheckFlow();
}

std::string composeSubflowEdgeConditions(std::string_view inner_raw, std::string_view outer_raw) {
  std::string inner(base::TrimSpace(inner_raw)), outer(base::TrimSpace(outer_raw));
  if (inner.empty() || inner == "always") return outer == "always" ? "" : outer;
  if (outer.empty() || outer == "always") return inner;
  return inner + " && " + outer;
}

base::Result<FlatFlow> inlineSubflowCallsWithOptions(const std::vector<NodeYAML>& in_nodes,
                                                     const std::vector<Edge>& in_edges,
                                                     const FlowResolver& resolve,
                                                     const std::vector<std::string>& stack,
                                                     const CompileOptions& opts) {
  FlatFlow cur{cloneNodeYAMLs(in_nodes), cloneEdges(in_edges)};
  for (;;) {
    auto it = std::find_if(cur.Nodes.begin(), cur.Nodes.end(),
                           [](const NodeYAML& n) { return n.Kind == "subflow"; });
    if (it == cur.Nodes.end()) return cur;
    const NodeYAML call = *it;
    if (!call.Subflow || base::TrimSpace(call.Subflow->FlowID).empty())
      return base::Fail("subflow node " + q(call.ID) + " needs a flow reference");
    ASSIGN_OR_RETURN(FlowSpec flow, resolveFlow(resolve, call.Subflow->FlowID));
    ASSIGN_OR_RETURN(callableFlowTemplate tmpl,
                     materializeCallableFlowWithOptions(&flow, resolve, stack, opts));
    const std::string prefix = call.ID + ".";
    std::set<std::string> inner;
    for (const auto& n : tmpl.Nodes) inner.insert(n.ID);
    auto pre = [&](const std::string& id) { return inner.count(id) ? prefix + id : id; };
    RenameFunc rename = [&](const std::string& id) -> std::optional<std::string> {
      if (inner.count(id)) return prefix + id;
      return std::nullopt;
    };
    std::vector<Edge> incoming, failureOut, successOut, kept;
    for (const auto& e : cur.Edges) {
      if (e.To == call.ID)
        incoming.push_back(e);
      else if (e.From == call.ID && isSubflowFailureEdge(e))
        failureOut.push_back(e);
      else if (e.From == call.ID)
        successOut.push_back(e);
      else
        kept.push_back(e);
    }
    if (incoming.empty() || successOut.empty() || failureOut.empty())
      return base::Fail("subflow node " + q(call.ID) +
                        " must have visible input, success, and failure connections");
    FlatFlow next;
    const size_t callAt = static_cast<size_t>(it - cur.Nodes.begin());
    for (size_t i = 0; i < cur.Nodes.size(); ++i)
      if (i != callAt) next.Nodes.push_back(cur.Nodes[i]);
    for (const auto& tn : tmpl.Nodes) {
      NodeYAML c = cloneNodeYAML(tn);
      c.compiledOrigin = joinOrigins(call.compiledOrigin, tn.compiledOrigin);
      renameNodeReferences(&c, rename);
      c.ID = pre(c.ID);
      c.Parent = pre(c.Parent);
      next.Nodes.push_back(std::move(c));
    }
    next.Edges = kept;
    for (const auto& e : tmpl.Edges) {
      Edge c = cloneEdge(e);
      c.From = pre(c.From);
      c.To = pre(c.To);
      next.Edges.push_back(std::move(c));
    }
    for (const auto& e : incoming) {
      Edge c = cloneEdge(e);
      c.To = pre(tmpl.Entry.To);
      c.ToPort = tmpl.Entry.ToPort;
      next.Edges.push_back(std::move(c));
    }
    auto join = [&](const std::vector<Edge>& exits, const std::vector<Edge>& outs) {
      for (const auto& x : exits)
        for (const auto& o : outs) {
          Edge c;
          c.From = pre(x.From);
          c.To = o.To;
          c.ToPort = o.ToPort;
          c.Type = x.Type;
          c.FromPort = x.FromPort;
          if (x.Route) c.Route = CloneRoute(*x.Route);
          c.Condition = composeSubflowEdgeConditions(x.Condition, o.Condition);
          next.Edges.push_back(std::move(c));
        }
    };
    join(tmpl.DoneEdges, successOut);
    join(tmpl.FailEdges, failureOut);
    cur = std::move(next);
  }
}

NodeYAML cloneNodeYAML(const NodeYAML& n) {
  NodeYAML c = n;  // every member is a value; nested tables copy deeply
  c.compiledTaskContext = cloneCompiledTaskContext(n.compiledTaskContext);
  return c;
}

std::vector<NodeYAML> cloneNodeYAMLs(const std::vector<NodeYAML>& nodes) {
  std::vector<NodeYAML> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(cloneNodeYAML(n));
  return out;
}

Edge cloneEdge(const Edge& e) {
  Edge c = e;
  if (e.Route) c.Route = CloneRoute(*e.Route);
  return c;
}

std::vector<Edge> cloneEdges(const std::vector<Edge>& edges) {
  std::vector<Edge> out;
  out.reserve(edges.size());
  for (const auto& e : edges) out.push_back(cloneEdge(e));
  return out;
}

namespace {

// A list of task proof requirement records: objects holding "clause" and no keys but "clause",
// "category" and "proofKinds".
std::optional<std::vector<TaskProofRequirement>> proofRequirementList(const nlohmann::json& v) {
  if (!v.is_array() || v.empty()) return std::nullopt;
  std::vector<TaskProofRequirement> out;
  for (const auto& e : v) {
    if (!e.is_object() || !e.contains("clause")) return std::nullopt;
    for (auto it = e.begin(); it != e.end(); ++it)
      if (it.key() != "clause" && it.key() != "category" && it.key() != "proofKinds")
        return std::nullopt;
    auto r = taskproof::TaskProofRequirementFromJson(e);
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

nlohmann::json cloneTaskContextValue(const nlohmann::json& value) {
  if (auto reqs = proofRequirementList(value)) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : CanonicalTaskProofRequirements(*reqs))
      out.push_back(nlohmann::json::parse(taskproof::ToJson(r).dump()));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[it.key()] = cloneTaskContextValue(*it);
    return out;
  }
  return value;  // other values copy deeply as they are
}

nlohmann::json cloneCompiledTaskContext(const nlohmann::json& ctx) {
  if (!ctx.is_object() || ctx.empty()) return nullptr;
  nlohmann::json out = nlohmann::json::object();
  for (auto it = ctx.begin(); it != ctx.end(); ++it) out[it.key()] = cloneTaskContextValue(*it);
  return out;
}

nlohmann::json compiledTaskContextFromOutputs(const nlohmann::json& outputs) {
  if (!outputs.is_object() || outputs.empty()) return nullptr;
  nlohmann::json out = nlohmann::json::object();
  for (auto it = outputs.begin(); it != outputs.end(); ++it)
    if (it.key().starts_with("task.")) out[it.key()] = cloneTaskContextValue(*it);
  if (out.empty()) return nullptr;
  return out;
}

FlatFlow graphToFlowYAML(const Graph& g) {
  FlatFlow out;
  for (const auto& n : g.NodesSorted()) {
    NodeYAML y;
    nodeToYAML(*n, &y);
    y.Status.clear();
    y.Attempts = 0;
    y.compiledTaskContext = compiledTaskContextFromOutputs(n->Outputs);
    out.Nodes.push_back(std::move(y));
  }
  out.Edges = cloneEdges(g.EdgesCopy());
  return out;
}

// ---- what a loop needs of the flows it calls ----

base::Result<std::vector<AgentDef>> ResolvedAgentDefs(const LoopSpec* spec,
                                                      const FlowResolver& resolve) {
  if (!spec) return base::Fail("agentloop: nil loop spec");
  std::map<std::string, AgentDef> byRole;
  auto add = [&](const std::vector<AgentDef>& defs) {
    for (const auto& d : defs) {
      if (base::TrimSpace(d.Role).empty() || byRole.count(d.Role)) continue;
      byRole.emplace(d.Role, d);
    }
  };
  add(spec->Agents);
  std::set<std::string> visited;
  // Depth first over the calls, each flow once: a stack of node lists and positions.
  struct Frame {
    std::vector<NodeYAML> nodes;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({spec->Nodes, 0});
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.next >= top.nodes.size()) {
      stack.pop_back();
      continue;
    }
    const NodeYAML n = top.nodes[top.next++];
    if (n.Kind != "subflow" || !n.Subflow) continue;
    if (!visited.insert(n.Subflow->FlowID).second) continue;
    ASSIGN_OR_RETURN(FlowSpec f, resolveFlow(resolve, n.Subflow->FlowID));
    add(f.Agents);
    stack.push_back({std::move(f.Nodes), 0});
  }
  std::vector<AgentDef> out;
  for (auto& [role, d] : byRole) out.push_back(d);
  return out;
}

namespace {

struct forEachInspector {
  const LoopSpec& spec;
  const FlowResolver& resolve;
  std::set<std::string> path, finished;
  int depth = 0;

  base::Result<bool> inspect(const std::vector<NodeYAML>& nodes, const std::string& name) {
    if (++depth > 256) {
      --depth;
      return base::Fail("agentloop: subflow composition too deep while inspecting For Each");
    }
    auto r = walk(nodes, name);
    --depth;
    return r;
  }

  base::Result<bool> walk(const std::vector<NodeYAML>& nodes, const std::string& name) {
    for (const auto& n : nodes) {
      if (n.Kind == "for_each") return true;
      if (n.Kind != "subflow" || !n.Subflow) continue;
      std::string id(base::TrimSpace(n.Subflow->FlowID));
      if (id.empty())
        return base::Fail("agentloop: loop " + q(name) + " subflow node " + q(n.ID) +
                          " needs a flow id");
      if (path.count(id))
        return base::Fail("agentloop: recursive subflow composition while inspecting For Each: " +
                          q(id));
      if (finished.count(id)) continue;
      path.insert(id);
      auto f = resolveFlow(resolve, id);
      if (!f)
        return base::Fail(base::Wrap(f.error(), "agentloop: loop " + q(spec.ID) +
                                                    " cannot inspect subflow " + q(id) +
                                                    " for For Each"));
      auto found = inspect(f->Nodes, id);
      path.erase(id);
      if (!found) return found;
      if (*found) return true;
      finished.insert(id);
    }
    return false;
  }
};

}  // namespace

base::Result<bool> ContainsForEach(const LoopSpec* spec, const FlowResolver& resolve) {
  if (!spec) return base::Fail("agentloop: nil loop spec");
  std::string root(base::TrimSpace(spec->ID));
  if (root.empty()) root = "<root>";
  forEachInspector in{*spec, resolve, {}, {}, 0};
  in.path.insert(root);
  return in.inspect(spec->Nodes, root);
}

}  // namespace tessivane::agentloop
