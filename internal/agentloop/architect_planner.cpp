#include "internal/agentloop/architect_planner.h"

#include <chrono>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/engine.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

constexpr std::string_view kExamplePlan = R"({
  "tasks": [
    {
      "id": "T1",
      "title": "string utilities",
      "depends_on": [],
      "acceptance": [
        "Reverse returns the reversed string"
      ],
      "actions": [
        {
          "id": "T1A1",
          "title": "create strutil.go with Reverse function",
          "agent": "coder",
          "instructions": "Create package strutil with func Reverse(s string) string that reverses runes.",
          "file_mods": [
            {"path": "strutil/strutil.go", "op": "create", "spec": "func Reverse(s string) string"}
          ]
        },
        {
          "id": "T1A2",
          "title": "write unit test for Reverse",
          "agent": "tester",
          "instructions": "Write TestReverse covering empty, ascii, unicode.",
          "file_mods": [
            {"path": "strutil/strutil_test.go", "op": "create", "spec": "TestReverse"}
          ],
          "depends_on": [
            "T1A1"
          ]
        }
      ],
      "tests": [
        {
          "id": "T1V1",
          "title": "run strutil unit tests",
          "validator": {"type": "command", "params": {"cmd": "go", "args": ["test", "./strutil/..."], "pass_exit": 0}},
          "after": [
            "T1A1",
            "T1A2"
          ]
        }
      ]
    }
  ]
})";

std::string cutEllipsis(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(base::TruncateBytes(s, n)) + "…";
}

base::Status decodeList(const nlohmann::json& j, const char* key,
                        const std::function<base::Status(const nlohmann::json&)>& each) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return base::Fail(std::string("json: ") + key + " is not a list");
  for (const auto& v : *it) {
    if (!v.is_object()) return base::Fail(std::string("json: ") + key + " entry is not an object");
    TRY_STATUS(each(v));
  }
  return base::Ok();
}

base::Status decodePlan(const nlohmann::json& j, planDoc& doc) {
  if (!j.is_object()) return base::Fail("json: cannot unmarshal into planDoc");
  return decodeList(j, "tasks", [&](const nlohmann::json& tj) -> base::Status {
    planTask t;
    detail::FieldReader r(tj);
    r.Str("id", t.ID);
    r.Str("title", t.Title);
    r.StrList("depends_on", t.DependsOn);
    r.StrList("acceptance", t.Acceptance);
    if (r.err()) return std::unexpected(*r.err());
    TRY_STATUS(decodeList(tj, "actions", [&](const nlohmann::json& aj) -> base::Status {
      planAction a;
      detail::FieldReader ar(aj);
      ar.Str("id", a.ID);
      ar.Str("title", a.Title);
      ar.Str("agent", a.Agent);
      ar.Str("instructions", a.Instructions);
      ar.StrList("depends_on", a.DependsOn);
      if (ar.err()) return std::unexpected(*ar.err());
      TRY_STATUS(decodeList(aj, "file_mods", [&](const nlohmann::json& mj) -> base::Status {
        FileMod m;
        detail::FieldReader mr(mj);
        mr.Str("path", m.Path);
        mr.Str("op", m.Op);
        mr.Str("anchor", m.Anchor);
        mr.Str("spec", m.Spec);
        if (mr.err()) return std::unexpected(*mr.err());
        a.FileMods.push_back(std::move(m));
        return base::Ok();
      }));
      t.Actions.push_back(std::move(a));
      return base::Ok();
    }));
    TRY_STATUS(decodeList(tj, "tests", [&](const nlohmann::json& vj) -> base::Status {
      planTest v;
      detail::FieldReader vr(vj);
      vr.Str("id", v.ID);
      vr.Str("title", v.Title);
      vr.Str("kind", v.Kind);
      vr.StrList("after", v.After);
      if (vr.err()) return std::unexpected(*vr.err());
      if (auto it = vj.find("validator"); it != vj.end() && it->is_object()) {
        detail::FieldReader sr(*it);
        sr.Str("type", v.ValidatorType);
        if (sr.err()) return std::unexpected(*sr.err());
        if (auto p = it->find("params"); p != it->end()) v.ValidatorParams = *p;
      }
      t.Tests.push_back(std::move(v));
      return base::Ok();
    }));
    doc.Tasks.push_back(std::move(t));
    return base::Ok();
  });
}

base::Status buildTaskChildren(Graph& g, const std::string& taskID, const std::string& title,
                               const std::vector<planAction>& actions,
                               const std::vector<planTest>& tests) {
  if (actions.empty()) return base::Fail("task " + taskID + " has no actions");
  if (tests.empty())
    return base::Fail("task " + taskID + " has no tests — every task must be validated");
  for (const auto& a : actions) {
    Node n{.ID = a.ID, .Kind = std::string(KindAction), .Title = a.Title, .ParentID = taskID};
    n.Agent = a.Agent.empty() ? "coder" : a.Agent;
    n.Spec = nlohmann::json{{"instructions", a.Instructions}};
    n.FileMods = a.FileMods;
    TRY_STATUS(g.AddNode(std::move(n)));
  }
  for (const auto& a : actions)
    for (const auto& d : a.DependsOn)
      TRY_STATUS(g.AddFlowEdge(d, a.ID, std::string(EdgeDependency), "", "", "", nullptr));
  const std::string gate = "G-" + taskID;
  TRY_STATUS(g.AddNode(Node{
      .ID = gate, .Kind = std::string(KindGate), .Title = title + " gate", .ParentID = taskID}));
  for (const auto& t : tests) {
    Node n{.ID = t.ID,
           .Kind = t.Kind == "rule" ? "rule" : "test",
           .Title = t.Title,
           .ParentID = taskID};
    nlohmann::json v{{"type", t.ValidatorType}};
    if (!t.ValidatorParams.is_null()) v["params"] = t.ValidatorParams;
    n.Spec = nlohmann::json{{"validator", v}};
    TRY_STATUS(g.AddNode(std::move(n)));
    if (!t.After.empty()) {
      for (const auto& d : t.After)
        TRY_STATUS(g.AddFlowEdge(d, t.ID, std::string(EdgeDependency), "", "", "", nullptr));
    } else {
      for (const auto& a : actions)
        TRY_STATUS(g.AddFlowEdge(a.ID, t.ID, std::string(EdgeDependency), "", "", "", nullptr));
    }
    TRY_STATUS(g.AddFlowEdge(t.ID, gate, std::string(EdgeValidates), "", "", "", nullptr));
  }
  const std::string ck = "CK-" + taskID;
  TRY_STATUS(g.AddNode(Node{.ID = ck,
                            .Kind = std::string(KindCheckpoint),
                            .Title = title + " checkpoint",
                            .ParentID = taskID}));
  return g.AddFlowEdge(gate, ck, std::string(EdgeDependency), "", "", "", nullptr);
}

std::string planRole(const ArchitectPlanner& p) {
  return p.AgentRole.empty() ? "architect" : p.AgentRole;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

base::Result<std::string> ExtractJSONObject(std::string_view text) {
  std::string s(text);
  s = base::ReplaceAll(s, "```json", "```");
  s = base::ReplaceAll(s, "```", "");
  const auto start = s.find('{');
  if (start == std::string::npos) return base::Fail("no JSON object found in output");
  int depth = 0;
  bool inString = false, escaped = false;
  for (size_t i = start; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '{')
      ++depth;
    else if (c == '}') {
      if (depth == 1) return s.substr(start, i - start + 1);
      --depth;
    }
  }
  return base::Fail("unbalanced JSON object in output");
}

base::Result<planDoc> parsePlan(std::string_view text) {
  ASSIGN_OR_RETURN(auto obj, ExtractJSONObject(text));
  auto j = detail::ParseJSON(obj);
  if (!j) return base::Fail("invalid plan JSON: invalid character in JSON object");
  planDoc doc;
  if (auto st = decodePlan(*j, doc); !st)
    return base::Fail(base::Wrap(st.error(), "invalid plan JSON"));
  if (doc.Tasks.empty()) return base::Fail("plan JSON has empty tasks array");
  return doc;
}

base::Status buildGraph(Graph& g, const planDoc* doc, const std::string& parent) {
  if (!doc || doc->Tasks.empty()) return base::Fail("plan contains no tasks");
  for (const auto& t : doc->Tasks) {
    if (t.ID.empty()) return base::Fail("task missing id");
    TRY_STATUS(g.AddNode(
        Node{.ID = t.ID, .Kind = std::string(KindTask), .Title = t.Title, .ParentID = parent}));
    TRY_STATUS(buildTaskChildren(g, t.ID, t.Title, t.Actions, t.Tests));
  }
  for (const auto& t : doc->Tasks)
    for (const auto& d : t.DependsOn)
      TRY_STATUS(g.AddFlowEdge(d, t.ID, std::string(EdgeDependency), "", "", "", nullptr));
  return base::Ok();
}

std::string summarizePlan(const planDoc& doc) {
  std::vector<std::string> parts;
  for (const auto& t : doc.Tasks)
    parts.push_back(t.ID + "(" + std::to_string(t.Actions.size()) + " actions," +
                    std::to_string(t.Tests.size()) + " tests)");
  return base::Join(std::span<const std::string>(parts), ", ");
}

std::string planningPrompt(const ArchitectPlanner& p, const std::string& goal) {
  std::string s =
      "Decompose this goal into a task DAG of EXTREMELY simple work chunks.\n\nGOAL:\n" + goal +
      "\n\n";
  s += "Rules (mandatory):\n"
       "- Each action is ONE tiny operation a junior dev finishes in minutes: create one file, "
       "add one function/class, edit one function, write one unit test. Never bundle.\n"
       "- Every action declares file_mods with concrete relative paths.\n"
       "- Every task has >=1 executable test (a \"command\" validator) that proves it works; the "
       "test must actually run the relevant unit tests.\n"
       "- Order work with depends_on. Tests usually come AFTER the code+test-file actions they "
       "verify.\n"
       "- 2-6 actions per task. Prefer more, smaller tasks over fewer large ones.\n"
       "- Output ONLY a JSON object matching this schema, no prose, no markdown fences:\n";
  s += kExamplePlan;
  s += "\n";
  if (!p.TestCommand.empty())
    s += "\nDefault test runner for this project: " + p.TestCommand + "\n";
  if (!p.ExtraGuidance.empty()) s += "\nProject guidance:\n" + p.ExtraGuidance + "\n";
  return s;
}

base::Result<GraphPtr> ArchitectPlanner::Plan(const base::Context& ctx, Engine& e,
                                              const std::string& goal) {
  const std::string role = planRole(*this);
  auto agent = e.Agents ? e.Agents->Lookup(role) : nullptr;
  if (!agent) return base::Fail("agentloop: planner requires agent role " + base::Quote(role));
  const int attempts = MaxParseRetries > 0 ? MaxParseRetries : 5;
  std::string prompt = planningPrompt(*this, goal);
  base::Error lastErr("no attempt made");
  for (int i = 0; i < attempts; ++i) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    AgentInput in;
    in.RunID = e.RunID;
    in.Goal = goal;
    in.Hint = prompt;
    in.SharedContext = e.sharedContext();
    auto out = agent->Run(ctx, in);
    if (!out) {
      lastErr = out.error();
      continue;
    }
    auto doc = parsePlan(out->Text);
    base::Status st = doc ? base::Ok() : base::Status(std::unexpected(doc.error()));
    auto g = std::make_shared<Graph>();
    if (st) st = buildGraph(*g, &*doc, "");
    if (st) st = g->CheckDAG();
    if (!st) {
      lastErr = st.error();
      prompt = planningPrompt(*this, goal) +
               "\nYour previous output was rejected: " + st.error().message() +
               "\nFix it and output ONLY the corrected JSON object.";
      continue;
    }
    if (e.Memory) {
      MemoryRecord rec;
      rec.ID = "plan-" + std::to_string(nowNanos());
      rec.Kind = "decision";
      rec.RunID = e.RunID;
      rec.Text = "initial plan accepted: " + summarizePlan(*doc);
      rec.Tags = {"plan"};
      rec.CreatedAt =
          std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now());
      (void)e.Memory->Remember(ctx, std::move(rec));
    }
    return g;
  }
  return base::Fail(
      base::Wrap(lastErr, "agentloop: architect could not produce a valid plan after " +
                              std::to_string(attempts) + " attempts"));
}

base::Status ApplyReplanDoc(Graph& g, const NodePtr& task, const planDoc& doc) {
  if (doc.Tasks.size() != 1)
    return base::Fail("agentloop: replan must return exactly 1 task, got " +
                      std::to_string(doc.Tasks.size()));
  const planTask& t = doc.Tasks.front();
  auto apply = [&](Graph& target) -> base::Status {
    for (const auto& d : descendants(target, task->ID)) target.RemoveNode(d->ID);
    TRY_STATUS(buildTaskChildren(target, task->ID, t.Title, t.Actions, t.Tests));
    return target.CheckDAG();
  };
  // The change is tried on a copy first, so a plan that cannot be built leaves the graph as it
  // was; the live graph is changed only once the copy took it.
  const auto before = g.ToJSONValue();
  Graph trial;
  TRY_STATUS(trial.FromJSONValue(before));
  TRY_STATUS(apply(trial));
  if (auto st = apply(g); !st) {
    (void)g.FromJSONValue(before);
    return st;
  }
  task->Status = StatusPending;
  if (!t.Title.empty()) task->Title = t.Title;
  return base::Ok();
}

base::Status ArchitectPlanner::Replan(const base::Context& ctx, Engine& e, const NodePtr& task,
                                      const std::vector<std::string>& evidence) {
  const std::string role = planRole(*this);
  auto agent = e.Agents ? e.Agents->Lookup(role) : nullptr;
  if (!agent) return base::Fail("agentloop: planner requires agent role " + base::Quote(role));
  std::vector<MemoryRecord> recalled;
  if (e.Memory)
    if (auto r = e.Memory->Recall(ctx, task->Title + " failure", 8, {"recovery"})) recalled = *r;
  std::string p = "Task " + base::Quote(task->ID) + " (" + task->Title +
                  ") keeps failing its gate. Re-plan ONLY this task with a materially different "
                  "decomposition of extremely simple actions.\n";
  if (!evidence.empty()) {
    p += "\nFailure evidence:\n";
    for (const auto& l : evidence) p += "- " + cutEllipsis(l, 600) + "\n";
  }
  if (!recalled.empty()) {
    p += "\nApproaches already tried (do NOT repeat):\n";
    for (const auto& r : recalled) p += "- " + cutEllipsis(r.Text, 300) + "\n";
  }
  p += "\nOutput ONLY a JSON object: {\"tasks\":[{...exactly one task with id " +
       base::Quote(task->ID) + "...}]} using the same schema as before:\n" +
       std::string(kExamplePlan) + "\n";
  AgentInput in;
  in.RunID = e.RunID;
  in.Goal = e.Goal;
  in.Node = task;
  in.Task = task;
  in.Hint = p;
  in.Evidence = evidence;
  in.Recalled = recalled;
  in.Blackboard = e.BlackboardCopy();
  in.SharedContext = e.sharedContext();
  ASSIGN_OR_RETURN(auto out, agent->Run(ctx, in));
  ASSIGN_OR_RETURN(auto doc, parsePlan(out.Text));
  return ApplyReplanDoc(*e.Graph, task, doc);
}

}  // namespace tessivane::agentloop
