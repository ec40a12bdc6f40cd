#include "internal/agentloop/for_each.h"

#include <algorithm>

#include "internal/agentloop/builtin_flows.h"
#include "internal/agentloop/loop_compiler.h"
#include "internal/agentloop/loop_file.h"
#include "internal/agentloop/task_identity.h"
#include "internal/agentloop/workspace_context.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

std::string q(std::string_view s) {
  return base::Quote(s);
}

std::string typeOrDependency(const std::string& t) {
  return t.empty() ? std::string(EdgeDependency) : t;
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  return base::Join(std::span<const std::string>(v), sep);
}

std::vector<PlannedTask> runTasks(const CompileOptions& opts) {
  if (!opts.Tasks.empty()) return opts.Tasks;
  PlannedTask t;
  t.ID = "task-1";
  t.Title = "Task 1";
  t.Instructions = opts.Goal;
  return {t};
}

Variables taskVariables(const PlannedTask& t, size_t k, const std::string& goal) {
  auto exec = taskExecutionInstructions(t.TaskContract, t.Instructions);
  std::string title = t.Title.empty() ? "Task " + std::to_string(k + 1) : t.Title;
  return {
      {"goal", plannedTaskObjective(t)},
      {"run.goal", goal},
      {"task.id", t.ID},
      {"task.title", title},
      {"task.instructions", exec},
      {"task.execution_instructions", exec},
      {"task.advisory_instructions", t.Instructions},
      {"task.acceptance", joined(t.Acceptance, "\n- ")},
      {"task.contract", joined(t.TaskContract, "\n- ")},
      {"task.files", joined(t.FilesToEdit, ", ")},
      {"task.contract_probe_guidance", taskContractProbeGuidance(t)},
      {"task.index", std::to_string(k + 1)},
  };
}

// Adds an authored node as a runtime node, keeping the task context it already carries.
base::Status addYAMLNode(Graph& g, const NodeYAML& y) {
  ASSIGN_OR_RETURN(Node n, toNode(y));
  if (y.compiledTaskContext.is_object() && !y.compiledTaskContext.empty())
    n.Outputs = y.compiledTaskContext;
  if (auto r = g.AddNode(std::move(n)); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Status addOuterNodes(Graph& g, const std::vector<const NodeYAML*>& nodes,
                           const std::string& goal) {
  Variables vars = {{"goal", goal}, {"run.goal", goal}};
  for (const auto* n : nodes)
    TRY_STATUS(addYAMLNode(g, interpolateNodeYAML(cloneNodeYAML(*n), vars)));
  return base::Ok();
}

base::Status addEdge(Graph& g, const Edge& e) {
  return g.AddFlowEdge(e.From, e.To, typeOrDependency(e.Type), e.FromPort, e.ToPort, e.Condition,
                       e.Route.get());
}

// One body card of task k: origin, task placeholders, validation mode, renamed references,
// prefixed id and the task stamp.
base::Status addBodyCopy(Graph& g, const NodeYAML& card, const std::vector<AuthoredNodeRef>& outer,
                         const Variables& vars, const PlannedTask& t, const std::string& prefix,
                         const std::set<std::string>& body, const std::string& goal,
                         const std::vector<std::string>& upstream) {
  NodeYAML c = cloneNodeYAML(card);
  c.compiledOrigin = joinOrigins(outer, card.compiledOrigin);
  c = interpolateNodeYAML(c, vars);
  applyTaskValidationMode(&c, t);
  renameNodeReferences(&c, prefixedRename(prefix, body));
  c.ID = prefix + c.ID;
  c.Parent.clear();
  ASSIGN_OR_RETURN(Node n, toNode(c));
  stampTaskRequirements(&n, goal, upstream, t);
  if (auto r = g.AddNode(std::move(n)); !r) return base::Fail(r.error());
  return base::Ok();
}

void addFiles(std::vector<std::string>& files, const PlannedTask& t) {
  for (const auto& f : t.FilesToEdit)
    if (!f.empty() && std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
}

bool isFailureReturn(const Edge& e) {
  return e.Type == EdgeOnFailure || e.FromPort == "failure" || e.FromPort == "fail";
}

}  // namespace

RenameFunc prefixedRename(const std::string& prefix, const std::set<std::string>& body) {
  return [prefix, body](const std::string& id) -> std::optional<std::string> {
    if (body.count(id)) return prefix + id;
    return std::nullopt;
  };
}

std::function<std::string(size_t)> forEachTaskPrefix(const Graph& g, const std::string& card_id) {
  bool taken = false;
  for (const auto& n : g.NodesSorted()) {
    const std::string& id = n->ID;
    if (id.size() < 3 || id[0] != 't') continue;
    size_t i = 1;
    while (i < id.size() && id[i] >= '0' && id[i] <= '9') ++i;
    if (i > 1 && i < id.size() && id[i] == '.') {
      taken = true;
      break;
    }
  }
  return [taken, card_id](size_t k) {
    std::string p = "t" + std::to_string(k + 1) + ".";
    return taken ? p + card_id + "." : p;
  };
}

base::Status expandStructuredForEachWithStack(Graph& g, const LoopSpec& flow,
                                              const std::vector<std::string>& stack,
                                              const NodeYAML& E, const CompileOptions& opts) {
  const NodeYAML* S = nullptr;
  const std::string more = "agentloop: For Each " + q(E.ID) +
                           " has more than one per-task subflow; one loop iteration must call "
                           "exactly one subflow";
  for (const auto& n : flow.Nodes) {
    if (n.Kind != "subflow") continue;
    for (const auto& e : flow.Edges) {
      if (e.From != E.ID || e.FromPort != "each" || e.To != n.ID) continue;
      if (S) return base::Fail(more);
      S = &n;
    }
  }
  if (!S)
    return base::Fail("agentloop: For Each " + q(E.ID) +
                      " requires an `each task` edge to one Subflow call");
  std::vector<Edge> inputs, returns, failures, eachs, dones, fails, outer;
  for (const auto& e : flow.Edges) {
    if (e.To == E.ID) {
      if (e.ToPort.empty() || e.ToPort == "input")
        inputs.push_back(e);
      else if (e.ToPort == "return")
        returns.push_back(e);
      else if (e.ToPort == "failure")
        failures.push_back(e);
      else
        return base::Fail("agentloop: For Each " + q(E.ID) + " has unsupported input port " +
                          q(e.ToPort));
    } else if (e.From == E.ID) {
      if (e.FromPort == "each")
        eachs.push_back(e);
      else if (e.FromPort == "done")
        dones.push_back(e);
      else if (e.FromPort == "fail" || e.FromPort == "failure")
        fails.push_back(e);
      else
        return base::Fail("agentloop: For Each " + q(E.ID) +
                          " output must use named `each`, `done`, or `fail` port (got " +
                          q(e.FromPort) + ")");
    } else if (e.From == S->ID) {
      if (isFailureReturn(e))
        return base::Fail("agentloop: Subflow " + q(S->ID) + " failure must return to For Each " +
                          q(E.ID) + " red failure port");
      return base::Fail("agentloop: Subflow " + q(S->ID) + " must return to For Each " + q(E.ID) +
                        " or use its failure port");
    } else {
      outer.push_back(e);
    }
  }
  if (inputs.size() != 1 || eachs.size() != 1 || returns.size() != 1 || failures.size() != 1 ||
      dones.empty() || fails.empty())
    return base::Fail("agentloop: For Each " + q(E.ID) +
                      " requires exactly one input, one `each task` call, blue success + red "
                      "failure returns, at least one `all tasks complete` edge, and a red failure "
                      "route");
  if (eachs[0].To != S->ID || !(eachs[0].ToPort.empty() || eachs[0].ToPort == "input"))
    return base::Fail("agentloop: For Each " + q(E.ID) + " `each task` port must enter Subflow " +
                      q(S->ID) + " input");
  if (returns[0].From != S->ID)
    return base::Fail("agentloop: Subflow " + q(S->ID) +
                      " must connect its success port back to For Each " + q(E.ID) +
                      " blue return port");
  if (failures[0].From != S->ID || !isFailureReturn(failures[0]))
    return base::Fail("agentloop: Subflow " + q(S->ID) +
                      " must connect its failure port back to For Each " + q(E.ID) +
                      " red failure port");
  if (!S->Subflow || base::TrimSpace(S->Subflow->FlowID).empty())
    return base::Fail("agentloop: Subflow " + q(S->ID) + " needs a referenced flow");

  ASSIGN_OR_RETURN(FlowSpec called, resolveFlow(opts.ResolveFlow, S->Subflow->FlowID));
  ASSIGN_OR_RETURN(callableFlowTemplate tmpl,
                   materializeCallableFlowWithOptions(&called, opts.ResolveFlow, stack, opts));

  std::vector<const NodeYAML*> outerNodes;
  for (const auto& n : flow.Nodes)
    if (n.ID != E.ID && n.ID != S->ID) outerNodes.push_back(&n);
  TRY_STATUS(addOuterNodes(g, outerNodes, opts.Goal));
  for (const auto& e : outer) TRY_STATUS(addEdge(g, e));

  std::set<std::string> body;
  for (const auto& n : tmpl.Nodes) body.insert(n.ID);
  auto inBody = [&](const std::string& prefix, const std::string& id) {
    return body.count(id) ? prefix + id : id;
  };
  auto prefix = forEachTaskPrefix(g, E.ID);
  auto tasks = runTasks(opts);
  const auto outerOrigin = joinOrigins(E.compiledOrigin, S->compiledOrigin);
  std::vector<std::string> files;
  for (size_t k = 0; k < tasks.size(); ++k) {
    const auto& t = tasks[k];
    const std::string P = prefix(k);
    auto vars = taskVariables(t, k, opts.Goal);
    for (const auto& card : tmpl.Nodes)
      TRY_STATUS(addBodyCopy(g, card, outerOrigin, vars, t, P, body, opts.Goal, files));
    for (const auto& e : tmpl.Edges) {
      Edge c = cloneEdge(e);
      c.From = inBody(P, c.From);
      c.To = inBody(P, c.To);
      TRY_STATUS(addEdge(g, c));
    }
    addFiles(files, t);
  }
  Edge in = cloneEdge(inputs[0]);
  in.To = inBody(prefix(0), tmpl.Entry.To);
  in.ToPort = tmpl.Entry.ToPort;
  TRY_STATUS(addEdge(g, in));
  for (size_t k = 0; k < tasks.size(); ++k) {
    const std::string P = prefix(k);
    for (const auto& x : tmpl.DoneEdges) {
      auto wire = [&](const std::string& to, const std::string& to_port) {
        Edge c = cloneEdge(x);
        c.From = inBody(P, x.From);
        c.To = to;
        c.ToPort = to_port;
        return addEdge(g, c);
      };
      if (k + 1 < tasks.size()) {
        TRY_STATUS(wire(inBody(prefix(k + 1), tmpl.Entry.To), tmpl.Entry.ToPort));
      } else {
        for (const auto& d : dones) TRY_STATUS(wire(d.To, d.ToPort));
      }
    }
    for (const auto& x : tmpl.FailEdges)
      for (const auto& f : fails) {
        Edge c = cloneEdge(x);
        c.From = inBody(P, x.From);
        c.To = f.To;
        c.ToPort = f.ToPort;
        TRY_STATUS(addEdge(g, c));
      }
  }
  return base::Ok();
}

base::Status expandForEach(Graph& g, const LoopSpec& flow, const NodeYAML& G,
                           const CompileOptions& opts) {
  auto setting = [&](const char* key) -> std::string {
    if (!G.Extra.is_object()) return "";
    auto it = G.Extra.find(key);
    if (it == G.Extra.end() || !it->is_string()) return "";
    return std::string(base::TrimSpace(it->get<std::string>()));
  };
  const std::string entry = setting("entry"), exit = setting("exit");
  if (entry.empty() || exit.empty())
    return base::Fail("agentloop: for_each node " + q(G.ID) +
                      " requires extra.entry and extra.exit (the body's first/last node ids)");
  if (G.Extra.is_object()) {
    auto it = G.Extra.find("serial");
    if (it != G.Extra.end() && !(it->is_boolean() && it->get<bool>()))
      return base::Fail("agentloop: for_each " + q(G.ID) +
                        " only supports serial execution; set extra.serial to true");
  }
  std::vector<const NodeYAML*> bodyNodes, outerNodes;
  std::set<std::string> body;
  for (const auto& n : flow.Nodes) {
    if (n.ID == G.ID) continue;
    if (n.Parent == G.ID) {
      bodyNodes.push_back(&n);
      body.insert(n.ID);
    } else {
      outerNodes.push_back(&n);
    }
  }
  if (bodyNodes.empty())
    return base::Fail("agentloop: for_each " + q(G.ID) +
                      " has no body \u2014 add child nodes with parent: " + q(G.ID));
  if (!body.count(entry))
    return base::Fail("agentloop: for_each " + q(G.ID) + " entry " + q(entry) +
                      " is not a child of the group");
  if (!body.count(exit))
    return base::Fail("agentloop: for_each " + q(G.ID) + " exit " + q(exit) +
                      " is not a child of the group");
  std::vector<Edge> intoG, outOfG, bodyEdges, outer;
  for (const auto& e : flow.Edges) {
    if (e.To == G.ID) {
      intoG.push_back(e);
    } else if (e.From == G.ID) {
      if (e.Type != EdgeOnFailure) outOfG.push_back(e);
    } else if (body.count(e.From)) {
      bodyEdges.push_back(e);
    } else if (body.count(e.To)) {
      return base::Fail("agentloop: edge " + e.From + "\u2192" + e.To +
                        " points from OUTSIDE the For-Each into its per-task step " + q(e.To) +
                        ". After the loop fans out to Task 1..N there is no single " + q(e.To) +
                        " to recover into. Fix: make " + q(e.From) +
                        " a child of the For-Each group " + q(G.ID) +
                        " (so it runs and recovers PER TASK, like the other body steps), or point "
                        "the edge at the group node " +
                        q(G.ID) + " to re-enter the whole loop");
    } else {
      outer.push_back(e);
    }
  }
  TRY_STATUS(addOuterNodes(g, outerNodes, opts.Goal));
  for (const auto& e : outer) TRY_STATUS(addEdge(g, e));
  auto prefix = forEachTaskPrefix(g, G.ID);
  auto tasks = runTasks(opts);
  std::vector<std::string> files;
  for (size_t k = 0; k < tasks.size(); ++k) {
    const auto& t = tasks[k];
    const std::string P = prefix(k);
    auto vars = taskVariables(t, k, opts.Goal);
    for (const auto* card : bodyNodes)
      TRY_STATUS(addBodyCopy(g, *card, G.compiledOrigin, vars, t, P, body, opts.Goal, files));
    for (const auto& e : bodyEdges)
      TRY_STATUS(g.AddFlowEdge(P + e.From, body.count(e.To) ? P + e.To : e.To,
                               typeOrDependency(e.Type), e.FromPort, e.ToPort, e.Condition,
                               e.Route.get()));
    addFiles(files, t);
  }
  for (const auto& e : intoG)
    TRY_STATUS(g.AddFlowEdge(e.From, prefix(0) + entry, typeOrDependency(e.Type), e.FromPort,
                             e.ToPort, e.Condition, e.Route.get()));
  for (size_t k = 0; k + 1 < tasks.size(); ++k)
    TRY_STATUS(g.AddFlowEdge(prefix(k) + exit, prefix(k + 1) + entry, std::string(EdgeDependency),
                             "", "", "", nullptr));
  const std::string last = prefix(tasks.size() - 1) + exit;
  for (const auto& e : outOfG)
    TRY_STATUS(g.AddFlowEdge(last, e.To, typeOrDependency(e.Type), e.FromPort, e.ToPort,
                             e.Condition, e.Route.get()));
  return base::Ok();
}

base::Result<FlatFlow> lowerForEachesForRun(const std::string& flow_id,
                                            const std::string& flow_name,
                                            const std::vector<NodeYAML>& nodes,
                                            const std::vector<Edge>& edges,
                                            const std::vector<std::string>& stack,
                                            const CompileOptions& opts) {
  FlatFlow cur{cloneNodeYAMLs(nodes), cloneEdges(edges)};
  for (auto& n : cur.Nodes)
    if (n.compiledOrigin.empty() && !n.ID.empty())
      n.compiledOrigin.push_back(AuthoredNodeRef{flow_id, n.ID});
  for (;;) {
    LoopSpec flow;
    flow.ID = flow_id;
    flow.Name = flow_name;
    flow.Mode = "flow";
    flow.Nodes = std::move(cur.Nodes);
    flow.Edges = std::move(cur.Edges);
    auto it = std::find_if(flow.Nodes.begin(), flow.Nodes.end(),
                           [](const NodeYAML& n) { return n.Kind == "for_each"; });
    if (it == flow.Nodes.end()) return FlatFlow{std::move(flow.Nodes), std::move(flow.Edges)};
    const NodeYAML card = *it;
    Graph g;
    bool structured = std::any_of(flow.Edges.begin(), flow.Edges.end(), [&](const Edge& e) {
      return e.From == card.ID && e.FromPort == "each";
    });
    if (structured) {
      TRY_STATUS(expandStructuredForEachWithStack(g, flow, stack, card, opts));
    } else {
      TRY_STATUS(expandForEach(g, flow, card, opts));
    }
    cur = graphToFlowYAML(g);
    for (const auto& n : cur.Nodes)
      if (n.ID == card.ID)
        return base::Fail("agentloop: for_each " + q(card.ID) +
                          " did not lower; nested For Each cards must be called through a "
                          "visible Subflow");
  }
}

}  // namespace tessivane::agentloop
