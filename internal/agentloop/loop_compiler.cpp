#include "internal/agentloop/task_identity.h"
#include "internal/agentloop/workspace_context.h"
#include "internal/agentloop/loop_compiler.h"

#include <algorithm>
#include <set>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/for_each.h"
#include "internal/agentloop/loop_file.h"
#include "internal/agentloop/subflows.h"
#include "internal/agentloop/topology_check.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

std::string dep() {
  return std::string(EdgeDependency);
}

base::Status addEdges(Graph& g, const std::vector<Edge>& edges, const std::string& prefix) {
  for (const auto& e : edges)
    TRY_STATUS(g.AddFlowEdge(prefix + e.From, prefix + e.To, e.Type.empty() ? dep() : e.Type,
                             e.FromPort, e.ToPort, e.Condition, e.Route.get()));
  return base::Ok();
}

base::Status addNode(Graph& g, Node n) {
  auto r = g.AddNode(std::move(n));
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

Variables runVariables(const std::string& goal) {
  return {{"goal", goal}, {"run.goal", goal}};
}

base::Status instantiateFlowFlat(Graph& g, const std::vector<NodeYAML>& nodes,
                                 const std::vector<Edge>& edges, const std::string& goal) {
  auto vars = runVariables(goal);
  for (const auto& y : nodes) {
    ASSIGN_OR_RETURN(Node n, toNode(interpolateNodeYAML(y, vars)));
    if (!y.compiledTaskContext.is_null())
      n.Outputs = cloneCompiledTaskContext(y.compiledTaskContext);
    TRY_STATUS(addNode(g, std::move(n)));
  }
  return addEdges(g, edges, "");
}

base::Status instantiateFlow(Graph& g, const LoopSpec& spec, const CompileOptions& opts) {
  std::vector<NodeYAML> nodes = cloneNodeYAMLs(spec.Nodes);
  for (auto& n : nodes)
    if (n.compiledOrigin.empty() && !n.ID.empty())
      n.compiledOrigin.push_back(AuthoredNodeRef{spec.ID, n.ID});
  bool forEach = std::any_of(nodes.begin(), nodes.end(),
                             [](const NodeYAML& n) { return n.Kind == "for_each"; });
  FlatFlow flat{std::move(nodes), cloneEdges(spec.Edges)};
  if (forEach) {
    ASSIGN_OR_RETURN(flat,
                     lowerForEachesForRun(spec.ID, spec.Name, flat.Nodes, flat.Edges, {}, opts));
  }
  ASSIGN_OR_RETURN(
      flat, inlineSubflowCallsWithOptions(flat.Nodes, flat.Edges, opts.ResolveFlow, {}, opts));
  return instantiateFlowFlat(g, flat.Nodes, flat.Edges, opts.Goal);
}

base::Result<std::vector<std::string>> instantiateSingle(Graph& g, const LoopSpec& spec,
                                                         const std::string& goal) {
  auto vars = runVariables(goal);
  bool hasTask = std::any_of(spec.Nodes.begin(), spec.Nodes.end(),
                             [](const NodeYAML& n) { return n.Kind == KindTask; });
  if (!hasTask) {
    Node main;
    main.ID = "main";
    main.Kind = std::string(KindTask);
    main.Title = spec.Name.empty() ? "Run" : spec.Name;
    TRY_STATUS(addNode(g, std::move(main)));
  }
  for (const auto& y : spec.Nodes) {
    ASSIGN_OR_RETURN(Node n, toNode(interpolateNodeYAML(y, vars)));
    if (!hasTask && n.ParentID.empty()) n.ParentID = "main";
    TRY_STATUS(addNode(g, std::move(n)));
  }
  TRY_STATUS(addEdges(g, spec.Edges, ""));
  if (!hasTask) return std::vector<std::string>{"main"};
  std::vector<std::string> out;
  for (const auto& n : g.NodesSorted())
    if (n->Kind == KindTask && n->ParentID.empty()) out.push_back(n->ID);
  return out;
}

base::Status appendFinalizeTask(Graph& g, const std::vector<std::string>& tasks,
                                const CompileOptions& opts) {
  Node fin;
  fin.ID = "__finalize";
  fin.Kind = std::string(KindTask);
  fin.Title = "Finalize: prove completion";
  TRY_STATUS(addNode(g, std::move(fin)));
  nlohmann::json payload = opts.Guardrails.FinalizeMemory;
  if (!payload.is_object() || payload.empty())
    payload = {{"provider", "recollo"},
               {"content",
                "## Agent loop run summary\nGoal: {{goal}}\nOutcome: run completed; see run "
                "folder for full recording."}};
  if (auto enc = base::Marshal(payload); !enc) return base::Fail(enc.error());
  Node mem;
  mem.ID = "__finalize.memory";
  mem.Kind = "memory_write";
  mem.ParentID = "__finalize";
  mem.Title = "Write run summary to memory";
  mem.Spec = payload;
  TRY_STATUS(addNode(g, std::move(mem)));
  for (const auto& t : tasks) TRY_STATUS(g.AddEdge(t, "__finalize", dep()));
  return base::Ok();
}

void seedTaskBreakdownEvidence(Graph& g, const std::vector<PlannedTask>& tasks) {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& t : tasks) ids.push_back(t.ID);
  for (const auto& n : g.NodesSorted()) {
    if (n->Kind != "task_breakdown") continue;
    n->Outputs = {
        {"task_count", tasks.size()},
        {"task_ids", ids},
        {"plan_source", tasks.empty() ? "preview-placeholder" : "loop-builder-preflight"}};
  }
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

nlohmann::json stringList(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return v;
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  return base::Join(std::span<const std::string>(v), sep);
}

}  // namespace

std::string interpolate(const std::string& text, const Variables& vars) {
  if (text.empty() || text.find("{{") == std::string::npos) return text;
  std::string out = text;
  for (const auto& [name, value] : vars) {
    out = replaceAll(std::move(out), "{{" + name + "}}", value);
    out = replaceAll(std::move(out), "{{ " + name + " }}", value);
  }
  return out;
}

nlohmann::json interpolateValue(const nlohmann::json& value, const Variables& vars) {
  if (value.is_string()) return interpolate(value.get<std::string>(), vars);
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : value) out.push_back(interpolateValue(v, vars));
    return out;
  }
  if (value.is_object()) return interpolateMap(value, vars);
  return value;
}

nlohmann::json interpolateMap(const nlohmann::json& table, const Variables& vars) {
  if (!table.is_object() || table.empty()) return table;
  nlohmann::json out = nlohmann::json::object();
  for (auto it = table.begin(); it != table.end(); ++it)
    out[it.key()] = interpolateValue(it.value(), vars);
  return out;
}

NodeYAML interpolateNodeYAML(const NodeYAML& node, const Variables& vars) {
  NodeYAML n = node;
  n.Title = interpolate(n.Title, vars);
  n.Instructions = interpolate(n.Instructions, vars);
  for (auto& f : n.FileMods) {
    f.Path = interpolate(f.Path, vars);
    f.Spec = interpolate(f.Spec, vars);
  }
  if (n.Validator) n.Validator->Params = interpolateMap(n.Validator->Params, vars);
  n.Extra = interpolateMap(n.Extra, vars);
  return n;
}

base::Result<GraphPtr> CompileLoopSpec(const LoopSpec* spec, const CompileOptions& opts) {
  if (!spec) return base::Fail("agentloop: nil loop spec");
  if (spec->Nodes.empty())
    return base::Fail("agentloop: loop " + base::Quote(spec->ID) + " has no nodes");
  if (auto st = ValidateTaskBreakdownPreflightTopology(spec, opts.ResolveFlow); !st)
    return base::Fail(st.error());
  auto g = std::make_shared<Graph>();
  bool flow =
      spec->Mode == "flow" || std::any_of(spec->Nodes.begin(), spec->Nodes.end(),
                                          [](const NodeYAML& n) { return n.Kind == KindStart; });
  if (flow) {
    TRY_STATUS(instantiateFlow(*g, *spec, opts));
    seedTaskBreakdownEvidence(*g, opts.Tasks);
    TRY_STATUS(g->CheckFlow());
    return g;
  }
  if (opts.Guardrails.RulesValidator.empty())
    return base::Fail("agentloop: guardrails require a rules validator (non-optional)");
  std::vector<std::string> tasks;
  if (spec->Mode == "single") {
    ASSIGN_OR_RETURN(tasks, instantiateSingle(*g, *spec, opts.Goal));
  } else if (spec->Mode == "per_task") {
    if (opts.Tasks.empty())
      return base::Fail("agentloop: per_task loop " + base::Quote(spec->ID) +
                        " requires a planned task list");
    ASSIGN_OR_RETURN(tasks, instantiatePerTask(*g, *spec, opts.Goal, opts.Tasks));
  } else {
    return base::Fail("agentloop: loop " + base::Quote(spec->ID) + " has unknown mode " +
                      base::Quote(spec->Mode) + " (want per_task or single)");
  }
  TRY_STATUS(appendFinalizeTask(*g, tasks, opts));
  TRY_STATUS(EnforceGuardrails(*g, opts.Guardrails));
  seedTaskBreakdownEvidence(*g, opts.Tasks);
  TRY_STATUS(g->CheckDAG());
  return g;
}

base::Result<std::pair<GraphPtr, RuntimeNodeProvenance>> CompileLoopSpecWithProvenance(
    const LoopSpec* spec, const CompileOptions& opts) {
  ASSIGN_OR_RETURN(auto g, CompileLoopSpec(spec, opts));
  auto prov = CompiledProvenance(g.get());
  return std::make_pair(std::move(g), std::move(prov));
}

RuntimeNodeProvenance CompiledProvenance(const Graph* g) {
  RuntimeNodeProvenance out;
  if (!g) return out;
  for (const auto& n : g->NodesSorted())
    if (!n->compiledOrigin.empty()) out[n->ID] = n->compiledOrigin;
  return out;
}

base::Status ApplySpecToEngine(Engine& e, const LoopSpec& spec) {
  registerAgentDefs(spec.Agents, e);
  if (spec.Recovery) e.SetDefaultRecovery(*spec.Recovery);
  if (!spec.Pipeline.empty()) return e.SetPipelineByNames(spec.Pipeline);
  return base::Ok();
}

// ---- per-task expansion ----

void markMustPassTitle(NodeYAML* n) {
  if (!n) return;
  if (base::Contains(base::ToLower(n->Title), "must pass")) return;
  n->Title = std::string(base::TrimSpace(n->Title)) + " (must pass)";
}

void applyTaskValidationMode(NodeYAML* n, const PlannedTask& t) {
  if (!n) return;
  bool green = std::any_of(t.ValidationTests.begin(), t.ValidationTests.end(),
                           [](const PlannedValidation& v) { return v.RequireGreen; });
  if (!green) return;
  if (n->Kind == "verify") {
    nlohmann::json extra = n->Extra.is_object() ? n->Extra : nlohmann::json::object();
    nlohmann::json executed = nlohmann::json::object();
    if (auto it = extra.find("executed"); it != extra.end() && it->is_object()) executed = *it;
    executed["tests"] = "green";
    extra["executed"] = std::move(executed);
    n->Extra = std::move(extra);
    markMustPassTitle(n);
  } else if (n->Validator && n->Validator->Type == "unit_test") {
    ValidatorYAML v;
    v.Type = n->Validator->Type;
    v.Params = n->Validator->Params.is_object() ? n->Validator->Params : nlohmann::json::object();
    v.Params["require_green"] = true;
    n->Validator = std::move(v);
    markMustPassTitle(n);
  }
}

std::vector<std::string> plannedTaskDependencyFiles(const std::map<std::string, PlannedTask>& by_id,
                                                    const PlannedTask& t) {
  std::vector<std::string> out;
  std::set<std::string> seen, have;
  // Depth first: a task's dependencies before its own files.
  struct Frame {
    std::string id;
    size_t next = 0;
  };
  for (const auto& root : t.DependsOn) {
    if (seen.count(root)) continue;
    std::vector<Frame> stack;
    seen.insert(root);
    stack.push_back({root, 0});
    while (!stack.empty()) {
      auto& top = stack.back();
      auto it = by_id.find(top.id);
      if (it != by_id.end() && top.next < it->second.DependsOn.size()) {
        const auto& d = it->second.DependsOn[top.next++];
        if (seen.insert(d).second) stack.push_back({d, 0});
        continue;
      }
      if (it != by_id.end())
        for (const auto& f : it->second.FilesToEdit)
          if (!f.empty() && have.insert(f).second) out.push_back(f);
      stack.pop_back();
    }
  }
  return out;
}

void stampTaskRequirements(Node* n, const std::string& goal,
                           const std::vector<std::string>& upstream, const PlannedTask& t) {
  if (!n) return;
  auto exec = taskExecutionInstructions(t.TaskContract, t.Instructions);
  nlohmann::json tests = nullptr;
  bool green = false;
  if (!t.ValidationTests.empty()) {
    tests = nlohmann::json::array();
    for (const auto& v : t.ValidationTests) {
      tests.push_back(nlohmann::json::parse(ToJSON(v).dump()));
      green = green || v.RequireGreen;
    }
  }
  nlohmann::json proofs = nullptr;
  if (t.ProofRequirements.is_array() && !t.ProofRequirements.empty()) proofs = t.ProofRequirements;
  if (!n->Outputs.is_object()) n->Outputs = nlohmann::json::object();
  auto& o = n->Outputs;
  o["task.goal"] = goal;
  o["task.id"] = t.ID;
  o["task.title"] = t.Title;
  o["task.instructions"] = exec;
  o["task.execution_instructions"] = exec;
  o["task.advisory_instructions"] = t.Instructions;
  o["task.acceptance"] = joined(t.Acceptance, "\n- ");
  o["task.files"] = stringList(t.FilesToEdit);
  o["task.required_test_evidence"] = stringList(t.RequiredTestEvidence);
  o["task.contract"] = stringList(t.TaskContract);
  o["task.static_contract"] = stringList(t.StaticTaskContract);
  o["task.proof_requirements"] = proofs;
  o["task.validation_tests"] = tests;
  o["task.require_green"] = green;
  o["task.depends_on"] = stringList(t.DependsOn);
  o["task.upstream_files"] = stringList(upstream);
}

base::Result<std::vector<std::string>> instantiatePerTask(Graph& g, const LoopSpec& spec,
                                                          const std::string& goal,
                                                          const std::vector<PlannedTask>& tasks) {
  for (const auto& n : spec.Nodes)
    if (n.Kind == KindTask)
      return base::Fail("agentloop: per_task scaffold cannot contain task nodes (node " +
                        base::Quote(n.ID) + ") — the planned task is the container");
  std::map<std::string, PlannedTask> byID;
  for (const auto& t : tasks) byID[t.ID] = t;
  std::set<std::string> scaffold;
  for (const auto& n : spec.Nodes) scaffold.insert(n.ID);
  std::vector<std::string> out;
  for (const auto& t : tasks) {
    if (base::TrimSpace(t.ID).empty()) return base::Fail("agentloop: planned task with empty id");
    auto exec = taskExecutionInstructions(t.TaskContract, t.Instructions);
    Variables vars = {
        {"goal", plannedTaskObjective(t)},
        {"run.goal", goal},
        {"task.id", t.ID},
        {"task.title", t.Title},
        {"task.instructions", exec},
        {"task.execution_instructions", exec},
        {"task.advisory_instructions", t.Instructions},
        {"task.acceptance", joined(t.Acceptance, "\n- ")},
        {"task.contract", joined(t.TaskContract, "\n- ")},
        {"task.files", joined(t.FilesToEdit, ", ")},
        {"task.contract_probe_guidance", ""},
    };
    auto upstream = plannedTaskDependencyFiles(byID, t);
    Node container;
    container.ID = t.ID;
    container.Kind = std::string(KindTask);
    container.Title = t.Title;
    stampTaskRequirements(&container, goal, upstream, t);
    TRY_STATUS(addNode(g, std::move(container)));
    const std::string prefix = t.ID + ".";
    RenameFunc rename = [&](const std::string& id) -> std::optional<std::string> {
      if (scaffold.count(id)) return prefix + id;
      return std::nullopt;
    };
    for (const auto& y : spec.Nodes) {
      NodeYAML c = interpolateNodeYAML(y, vars);
      applyTaskValidationMode(&c, t);
      renameNodeReferences(&c, rename);
      c.ID = prefix + c.ID;
      c.Parent = c.Parent.empty() ? t.ID : prefix + c.Parent;
      if (c.Kind == KindAction && base::TrimSpace(c.Instructions).empty()) c.Instructions = exec;
      ASSIGN_OR_RETURN(Node n, toNode(c));
      stampTaskRequirements(&n, goal, upstream, t);
      TRY_STATUS(addNode(g, std::move(n)));
    }
    TRY_STATUS(addEdges(g, spec.Edges, prefix));
    out.push_back(t.ID);
  }
  for (const auto& t : tasks)
    for (const auto& d : t.DependsOn) {
      if (!g.Node(d))
        return base::Fail("agentloop: task " + base::Quote(t.ID) + " depends on unknown task " +
                          base::Quote(d));
      TRY_STATUS(g.AddEdge(d, t.ID, dep()));
    }
  return out;
}

}  // namespace tessivane::agentloop
