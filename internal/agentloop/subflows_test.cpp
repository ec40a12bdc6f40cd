#include "internal/agentloop/subflows.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/agentloop/dev_graphs.h"
#include "internal/agentloop/for_each.h"
#include "internal/agentloop/loop_compiler.h"
#include "internal/agentloop/loop_library.h"
#include "internal/agentloop/loop_spec.h"
#include "internal/agentloop/topology_check.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

NodeYAML N(const std::string& id, const std::string& kind = "action") {
  NodeYAML n;
  n.ID = id;
  n.Kind = kind;
  if (kind == "action") n.Agent = "coder";
  return n;
}

NodeYAML Call(const std::string& id, const std::string& flow) {
  NodeYAML n = N(id, "subflow");
  n.Subflow = SubflowRef{flow};
  return n;
}

Edge E(const std::string& from, const std::string& to, const std::string& type = "dependency",
       const std::string& from_port = "", const std::string& to_port = "",
       const std::string& cond = "") {
  return Edge{from, to, type, from_port, to_port, cond, nullptr};
}

Edge Fail(const std::string& from, const std::string& to, const std::string& cond = "") {
  return E(from, to, "on_failure", "failure", "", cond);
}

// A callable flow: start -> body... -> end, each body node failing to fail.
FlowSpec Flow(const std::string& id, std::vector<NodeYAML> body, std::vector<Edge> inner = {}) {
  FlowSpec f;
  f.ID = id;
  f.Name = id;
  f.Nodes.push_back(N("start", "start"));
  for (auto& n : body) f.Nodes.push_back(n);
  f.Nodes.push_back(N("end", "end"));
  f.Nodes.push_back(N("fail", "fail"));
  f.Edges.push_back(E("start", body.front().ID, "dependency", "", "input"));
  for (auto& e : inner) f.Edges.push_back(e);
  f.Edges.push_back(E(body.back().ID, "end"));
  for (auto& n : body) f.Edges.push_back(Fail(n.ID, "fail"));
  return f;
}

FlowResolver Resolver(std::map<std::string, FlowSpec> flows) {
  return [flows](const std::string& id) -> base::Result<std::optional<FlowSpec>> {
    auto it = flows.find(id);
    if (it == flows.end()) return std::optional<FlowSpec>();
    return std::optional<FlowSpec>(it->second);
  };
}

std::string Lines(const std::vector<Edge>& edges) {
  std::string s;
  for (const auto& e : edges)
    s += e.From + ">" + e.To + "|" + e.Type + "|" + e.FromPort + "|" + e.ToPort + "|" +
         e.Condition + "\n";
  return s;
}

TEST(Subflows, InlinesTheWorkedExample) {
  auto f = Flow("f", {N("work")});
  std::vector<NodeYAML> nodes = {N("prep"), Call("call", "f")};
  nodes[0].compiledOrigin = {{"loop", "prep"}};
  nodes[1].compiledOrigin = {{"loop", "call"}};
  std::vector<Edge> edges = {E("prep", "call", "dependency", "", "input", "visits < 2"),
                             E("call", "end", "dependency", "success"),
                             E("call", "fail", "on_failure", "failure")};
  auto flat = inlineSubflowCallsWithOptions(nodes, edges, Resolver({{"f", f}}), {}, {});
  ASSERT_TRUE(flat) << flat.error().message();
  ASSERT_EQ(flat->Nodes.size(), 2u);
  EXPECT_EQ(flat->Nodes[1].ID, "call.work");
  ASSERT_EQ(flat->Nodes[1].compiledOrigin.size(), 2u);
  EXPECT_EQ(flat->Nodes[1].compiledOrigin[0].NodeID, "call");
  EXPECT_EQ(flat->Nodes[1].compiledOrigin[1].FlowID, "f");
  EXPECT_EQ(Lines(flat->Edges),
            "prep>call.work|dependency||input|visits < 2\n"
            "call.work>end|dependency|||\n"
            "call.work>fail|on_failure|failure||\n");
  // The authored lists are untouched.
  EXPECT_EQ(nodes[1].ID, "call");
}

TEST(Subflows, NestedCallsPrefixesOriginsAndReferences) {
  auto draft = N("draft");
  auto use = N("use");
  use.Instructions = "{{ out:draft#summary }} and {{out:prep}}";
  auto inner = Flow("inner", {draft, use}, {E("draft", "use")});
  auto outer = Flow("outer", {Call("x", "inner")});
  outer.Edges[1].FromPort = "success";  // x -> end
  std::vector<NodeYAML> nodes = {N("prep"), Call("y", "outer")};
  std::vector<Edge> edges = {E("prep", "y"), E("y", "end", "dependency", "success"),
                             E("y", "fail", "dependency", "fail")};
  auto flat = inlineSubflowCallsWithOptions(nodes, edges,
                                            Resolver({{"inner", inner}, {"outer", outer}}), {}, {});
  ASSERT_TRUE(flat) << flat.error().message();
  std::vector<std::string> ids;
  for (const auto& n : flat->Nodes) ids.push_back(n.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"prep", "y.x.draft", "y.x.use"}));
  EXPECT_EQ(flat->Nodes[2].Instructions, "{{ out:y.x.draft#summary }} and {{out:prep}}");
  ASSERT_EQ(flat->Nodes[2].compiledOrigin.size(), 2u);
  EXPECT_EQ(flat->Nodes[2].compiledOrigin[0].FlowID, "outer");
  EXPECT_EQ(flat->Nodes[2].compiledOrigin[0].NodeID, "x");
  EXPECT_EQ(flat->Nodes[2].compiledOrigin[1].FlowID, "inner");
}

TEST(Subflows, Refusals) {
  auto a = Flow("a", {Call("c", "b")});
  auto b = Flow("b", {Call("c", "a")});
  auto twoDone = Flow("two-done", {N("w")});
  twoDone.Nodes.push_back(N("end2", "end"));
  twoDone.Edges.push_back(E("w", "end2", "dependency", "", "", "passed && visits >= 2"));
  auto outOfDone = Flow("out-of-done", {N("w")});
  outOfDone.Edges.push_back(E("end", "w"));
  auto resolve = Resolver({{"a", a},
                           {"b", b},
                           {"two-done", twoDone},
                           {"out-of-done", outOfDone},
                           {"plain", Flow("plain", {N("w")})}});
  struct Case {
    std::string name;
    std::vector<NodeYAML> nodes;
    std::vector<Edge> edges;
    std::string err;
  };
  const std::vector<Edge> wired = {E("p", "c"), E("c", "end", "dependency", "success"),
                                   Fail("c", "fail")};
  auto withP = [](NodeYAML call) { return std::vector<NodeYAML>{N("p"), call}; };
  std::vector<Case> cases = {
      {"no reference", withP(N("c", "subflow")), wired,
       "subflow node \"c\" needs a flow reference"},
      {"unknown flow", withP(Call("c", "nope")), wired,
       "agentloop: referenced flow \"nope\" was not found"},
      {"no failure wiring",
       withP(Call("c", "plain")),
       {E("p", "c"), E("c", "end", "dependency", "success")},
       "subflow node \"c\" must have visible input, success, and failure connections"},
      {"cycle", withP(Call("c", "a")), wired,
       "agentloop: subflow \"a\": agentloop: subflow \"b\": agentloop: subflow reference cycle: "
       "a \u2192 b \u2192 a"},
      {"two done nodes", withP(Call("c", "two-done")), wired,
       "agentloop: subflow \"two-done\" needs exactly one Start, Done, and Failed terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = inlineSubflowCallsWithOptions(c.nodes, c.edges, resolve, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  auto r = inlineSubflowCallsWithOptions(withP(Call("c", "out-of-done")), wired, resolve, {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("agentloop: subflow \"out-of-done\": "))
      << r.error().message();
}

TEST(Subflows, DeepChainsOfDistinctFlowsStop) {
  // Flow fN calls flow fN+1, without end.
  FlowResolver chain = [](const std::string& id) -> base::Result<std::optional<FlowSpec>> {
    int n = std::stoi(id.substr(1));
    return std::optional<FlowSpec>(Flow(id, {Call("c", "f" + std::to_string(n + 1))}));
  };
  std::vector<NodeYAML> nodes = {N("p"), Call("c", "f0")};
  std::vector<Edge> edges = {E("p", "c"), E("c", "end", "dependency", "success"),
                             Fail("c", "fail")};
  auto r = inlineSubflowCallsWithOptions(nodes, edges, chain, {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with(
      "agentloop: subflow \"f100\": calls nest more than 100 flows deep"))
      << r.error().message().substr(0, 200);
}

TEST(Subflows, TaskContextCopiesCanonicalProofRequirements) {
  nlohmann::json outputs = {
      {"text", "x"},
      {"task.id", "a"},
      {"task.proof_requirements",
       {{{"clause", " b "}, {"category", "grammar"}, {"proofKinds", {"unit_test"}}},
        {{"clause", "a"}, {"category", "api_abi"}, {"proofKinds", nullptr}}}},
      {"task.files", {"z", "y"}}};
  auto ctx = compiledTaskContextFromOutputs(outputs);
  ASSERT_TRUE(ctx.is_object());
  EXPECT_FALSE(ctx.contains("text"));
  EXPECT_EQ(ctx["task.files"], nlohmann::json({"z", "y"}));
  ASSERT_EQ(ctx["task.proof_requirements"].size(), 2u);
  EXPECT_EQ(ctx["task.proof_requirements"][0]["clause"], "a");
  EXPECT_EQ(ctx["task.proof_requirements"][1]["clause"], "b");
  EXPECT_TRUE(compiledTaskContextFromOutputs({{"text", "x"}}).is_null());
  EXPECT_TRUE(cloneCompiledTaskContext(nlohmann::json::object()).is_null());
}

TEST(Subflows, ComposeConditionsAndJoinCounts) {
  struct Case {
    std::string inner, outer, want;
  };
  for (const auto& c : std::vector<Case>{{"always", "", ""},
                                         {"ok", "visits < 3", "ok && visits < 3"},
                                         {"always", "always", ""},
                                         {" ", "x", "x"},
                                         {"ok", "always", "ok"}})
    EXPECT_EQ(composeSubflowEdgeConditions(c.inner, c.outer), c.want) << c.inner << "|" << c.outer;
  // Two done edges and two success edges give four joined edges.
  auto f = Flow("f", {N("w"), N("v")}, {E("w", "v", "dependency", "", "", "passed && visits < 2")});
  f.Edges.push_back(E("w", "end", "dependency", "", "", "passed && visits >= 2"));
  std::vector<NodeYAML> nodes = {N("p"), Call("c", "f"), N("q"), N("r")};
  std::vector<Edge> edges = {E("p", "c"), E("c", "q", "dependency", "success"),
                             E("c", "r", "dependency", "success"), Fail("c", "fail")};
  auto flat = inlineSubflowCallsWithOptions(nodes, edges, Resolver({{"f", f}}), {}, {});
  ASSERT_TRUE(flat) << flat.error().message();
  int joined = 0;
  for (const auto& e : flat->Edges)
    if ((e.From == "c.w" || e.From == "c.v") && (e.To == "q" || e.To == "r")) ++joined;
  EXPECT_EQ(joined, 4);
}

TEST(Subflows, ResolvedAgentsAndForEachInspection) {
  auto f = Flow("f", {N("w")});
  f.Agents = {{.Role = "coder", .System = "flow"}, {.Role = "tester"}};
  auto g = Flow("g", {Call("back", "f")});
  f.Nodes.push_back(Call("again", "g"));
  LoopSpec loop;
  loop.ID = "";
  loop.Agents = {{.Role = "coder", .System = "loop"}, {.Role = "architect"}};
  loop.Nodes = {Call("one", "f"), Call("two", "f")};
  auto resolve = Resolver({{"f", f}, {"g", g}});
  auto agents = ResolvedAgentDefs(&loop, resolve);
  ASSERT_TRUE(agents) << agents.error().message();
  ASSERT_EQ(agents->size(), 3u);
  EXPECT_EQ((*agents)[0].Role, "architect");
  EXPECT_EQ((*agents)[1].System, "loop");
  EXPECT_EQ((*agents)[2].Role, "tester");
  // f and g call each other: the inspection reports the recursion.
  auto fe = ContainsForEach(&loop, resolve);
  ASSERT_FALSE(fe);
  EXPECT_EQ(fe.error().message(),
            "agentloop: recursive subflow composition while inspecting For Each: \"f\"");
  loop.Nodes.insert(loop.Nodes.begin(), N("each", "for_each"));
  EXPECT_TRUE(ContainsForEach(&loop, resolve).value());
  loop.Nodes = {N("blank", "subflow")};
  loop.Nodes[0].Subflow = SubflowRef{" "};
  EXPECT_EQ(ContainsForEach(&loop, resolve).error().message(),
            "agentloop: loop \"<root>\" subflow node \"blank\" needs a flow id");
  EXPECT_EQ(ResolvedAgentDefs(nullptr, resolve).error().message(), "agentloop: nil loop spec");
}

TEST(TaskBreakdownTopology, Locations) {
  auto nested = Flow("nested", {N("breakdown", "task_breakdown")});
  auto resolve = Resolver({{"nested", nested}, {"b", nested}});
  struct Case {
    std::string name;
    std::vector<NodeYAML> nodes;
    std::string err;  // "" with want
    std::string want;
  };
  auto withParent = N("breakdown", "task_breakdown");
  withParent.Parent = "group";
  std::vector<Case> cases = {
      {"none", {N("a")}, "", ""},
      {"root", {N("breakdown", "task_breakdown"), Call("c", "f-unused-twice")}, "x", ""},
      {"parented",
       {withParent},
       "agentloop: loop \"a\" has a nested Task Breakdown at \"a/breakdown\"; nested Task "
       "Breakdown preflights are not supported yet. Move the single card to the top-level loop "
       "before For Each",
       ""},
      {"in a flow",
       {Call("c", "nested"), Call("d", "nested")},
       "agentloop: loop \"a\" has a nested Task Breakdown at \"nested/breakdown\"; nested Task "
       "Breakdown preflights are not supported yet. Move the single card to the top-level loop "
       "before For Each",
       ""},
      {"two",
       {Call("c", "b"), N("breakdown", "task_breakdown")},
       "agentloop: loop \"a\" has multiple Task Breakdown cards (a/breakdown, b/breakdown); "
       "Tessivane currently supports exactly one root Task Breakdown preflight per run. Keep one "
       "on the top-level loop before For Each",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopSpec loop;
    loop.ID = "a";
    loop.Nodes = c.nodes;
    auto r = ValidateTaskBreakdownPreflightTopology(&loop, resolve);
    if (c.name == "root") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "agentloop: loop \"a\" cannot inspect Task Breakdown topology in flow "
                "\"f-unused-twice\": agentloop: referenced flow \"f-unused-twice\" was not found");
      loop.Nodes.pop_back();
      r = ValidateTaskBreakdownPreflightTopology(&loop, resolve);
      ASSERT_TRUE(r && r->has_value());
      EXPECT_EQ((*r)->NodeID, "breakdown");
    } else if (c.err.empty()) {
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(ForEach, StructuredLoweringChainsTasks) {
  auto body = Flow("body", {N("code"), N("review")}, {E("code", "review")});
  body.Nodes[2].Instructions = "{{out:code}} {{out:research}} {{task.title}} #{{task.index}}";
  body.Edges[2].Condition = "passed && visits < 4";  // review -> end
  LoopSpec loop;
  std::vector<NodeYAML> nodes = {N("start", "start"),  N("research"),   N("each", "for_each"),
                                 Call("call", "body"), N("end", "end"), N("fail", "fail")};
  std::vector<Edge> edges = {E("start", "research"),
                             E("research", "each", "dependency", "", "input"),
                             E("each", "call", "dependency", "each", "input"),
                             E("call", "each", "dependency", "success", "return"),
                             E("call", "each", "on_failure", "failure", "failure"),
                             E("each", "end", "dependency", "done", "", "always"),
                             E("each", "fail", "on_failure", "fail"),
                             Fail("research", "fail")};
  CompileOptions opts;
  opts.Goal = "g";
  opts.ResolveFlow = Resolver({{"body", body}});
  opts.Tasks = {PlannedTask{.ID = "a", .Title = "Alpha"}, PlannedTask{.ID = "b"},
                PlannedTask{.ID = "c", .Title = "Gamma"}};
  auto flat = lowerForEachesForRun("l", "L", nodes, edges, {}, opts);
  ASSERT_TRUE(flat) << flat.error().message();
  std::map<std::string, NodeYAML> byID;
  for (const auto& n : flat->Nodes) byID[n.ID] = n;
  EXPECT_FALSE(byID.count("each"));
  EXPECT_FALSE(byID.count("call"));
  EXPECT_EQ(byID["t2.review"].Instructions, "{{out:t2.code}} {{out:research}} Task 2 #2");
  EXPECT_EQ(byID["t1.review"].Instructions, "{{out:t1.code}} {{out:research}} Alpha #1");
  EXPECT_EQ(byID["t3.code"].compiledTaskContext.value("task.id", ""), "c");
  std::string got;
  for (const auto& e : flat->Edges)
    if (e.From.ends_with(".review") && e.Type == "dependency")
      got += e.From + ">" + e.To + "|" + e.Condition + "\n";
  EXPECT_EQ(got,
            "t1.review>t2.code|passed && visits < 4\n"
            "t2.review>t3.code|passed && visits < 4\n"
            "t3.review>end|passed && visits < 4\n");
  // Every copy's failures lead to the fail target.
  int toFail = 0;
  for (const auto& e : flat->Edges)
    if (e.To == "fail" && e.From.starts_with("t")) ++toFail;
  EXPECT_EQ(toFail, 6);

  // An empty plan runs the body once as task-1.
  opts.Tasks.clear();
  flat = lowerForEachesForRun("l", "L", nodes, edges, {}, opts);
  ASSERT_TRUE(flat) << flat.error().message();
  std::vector<std::string> ids;
  for (const auto& n : flat->Nodes)
    if (n.ID.starts_with("t1.")) ids.push_back(n.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"t1.code", "t1.review"}));

  // Shape refusals.
  struct Case {
    std::string name;
    std::function<void(std::vector<NodeYAML>&, std::vector<Edge>&)> edit;
    std::string err;
  };
  std::vector<Case> cases = {
      {"two each edges",
       [](auto&, auto& es) { es.push_back(E("each", "call", "dependency", "each")); },
       "agentloop: For Each \"each\" has more than one per-task subflow; one loop iteration must "
       "call exactly one subflow"},
      {"no done", [](auto&, auto& es) { es.erase(es.begin() + 5); },
       "agentloop: For Each \"each\" requires exactly one input, one `each task` call, blue "
       "success + red failure returns, at least one `all tasks complete` edge, and a red failure "
       "route"},
      {"extra edge out of the call", [](auto&, auto& es) { es.push_back(E("call", "end")); },
       "agentloop: Subflow \"call\" must return to For Each \"each\" or use its failure port"},
      {"failure return from elsewhere", [](auto&, auto& es) { es[4].From = "research"; },
       "agentloop: Subflow \"call\" must connect its failure port back to For Each \"each\" red "
       "failure port"},
      {"bad out port", [](auto&, auto& es) { es[5].FromPort = "next"; },
       "agentloop: For Each \"each\" output must use named `each`, `done`, or `fail` port (got "
       "\"next\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ns = nodes;
    auto es = edges;
    c.edit(ns, es);
    auto r = lowerForEachesForRun("l", "L", ns, es, {}, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(ForEach, GroupForm) {
  std::vector<NodeYAML> nodes = {N("start", "start"), N("g", "for_each"), N("a"), N("b"),
                                 N("end", "end"),     N("fail", "fail")};
  nodes[1].Extra = {{"entry", "a"}, {"exit", "b"}, {"serial", true}};
  nodes[2].Parent = "g";
  nodes[3].Parent = "g";
  std::vector<Edge> edges = {E("start", "g"),   E("a", "b"),   Fail("a", "fail"),
                             Fail("b", "fail"), E("g", "end"), Fail("g", "fail")};
  CompileOptions opts;
  opts.Tasks = {PlannedTask{.ID = "x"}, PlannedTask{.ID = "y"}};
  auto flat = lowerForEachesForRun("l", "L", nodes, edges, {}, opts);
  ASSERT_TRUE(flat) << flat.error().message();
  std::string got;
  for (const auto& e : flat->Edges) got += e.From + ">" + e.To + "|" + e.Type + "\n";
  EXPECT_EQ(got,
            "t1.a>t1.b|dependency\nt1.a>fail|on_failure\nt1.b>fail|on_failure\n"
            "t2.a>t2.b|dependency\nt2.a>fail|on_failure\nt2.b>fail|on_failure\n"
            "start>t1.a|dependency\nt1.b>t2.a|dependency\nt2.b>end|dependency\n");
  edges.push_back(E("start", "b"));
  auto r = lowerForEachesForRun("l", "L", nodes, edges, {}, opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message().starts_with("agentloop: edge start\u2192b points from OUTSIDE the "
                                      "For-Each into its per-task step \"b\"."))
      << r.error().message();
  edges.pop_back();
  nodes[1].Extra["serial"] = "yes";
  EXPECT_EQ(lowerForEachesForRun("l", "L", nodes, edges, {}, opts).error().message(),
            "agentloop: for_each \"g\" only supports serial execution; set extra.serial to true");
}

TEST(DevelopmentGraphs, InstalledLoopsCompileWithTheLibraryFlows) {
  base::TempDir tmp("devgraphs-compile-");
  const std::string dir = tmp.path();
  ASSERT_TRUE(InstallDevelopmentGraphs(dir));
  auto flows = NewFlowLibrary(base::filepath::Join({dir, "flows"}));
  auto loops = NewLoopLibrary(base::filepath::Join({dir, "library"}));
  ASSERT_TRUE(flows && loops);
  ASSERT_TRUE(flows->SeedBuiltins());
  auto list = loops->List();
  ASSERT_TRUE(list);
  CompileOptions opts;
  opts.Goal = "demo";
  opts.ResolveFlow = flows->Resolver();
  opts.Tasks = {PlannedTask{.ID = "one", .Title = "One"}, PlannedTask{.ID = "two", .Title = "Two"}};
  for (const auto& l : *list) {
    SCOPED_TRACE(l.ID);
    auto g = CompileLoopSpec(&l, opts);
    EXPECT_TRUE(g) << g.error().message();
  }
}

}  // namespace
}  // namespace tessivane::agentloop
