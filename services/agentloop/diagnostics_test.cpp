#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "services/agentloop/service.h"

namespace tessivane::services {
namespace {

class DiagnosticsTest : public ::testing::Test {
 protected:
  void run(const std::string& folder, const std::string& meta) {
    ASSERT_TRUE(base::MkdirAll(dir_.Join("runs/" + folder)));
    if (!meta.empty()) {
      ASSERT_TRUE(base::WriteFile(dir_.Join("runs/" + folder + "/meta.json"), meta));
    }
  }

  base::TempDir dir_{"loop-diag-"};
  AgentLoopService svc_{dir_.Join("runs")};
};

TEST_F(DiagnosticsTest, ListsRunsNewestFirst) {
  auto none = svc_.ListSwarmRuns();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  run("old", R"({"run_id":"old","status":"done","created_at":"2026-03-01T10:00:00Z"})");
  run("new", R"({"run_id":"new","status":"failed","created_at":"2026-03-02T10:00:00Z"})");
  run("anon", R"({"goal":"g"})");
  run("no-meta", "");
  auto runs = svc_.ListSwarmRuns();
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 3u);
  // Sorted by creation time, or by identifier without one, in descending byte order.
  EXPECT_EQ((*runs)[0].RunID, "anon");  // listed under its folder name
  EXPECT_EQ((*runs)[1].RunID, "new");
  EXPECT_EQ((*runs)[1].CreatedAt, "2026-03-02T10:00:00Z");
  EXPECT_EQ((*runs)[2].RunID, "old");
}

TEST_F(DiagnosticsTest, RunIdentifiersStayInsideTheRunsFolder) {
  run("loop-1a2b3c4d", R"({"run_id":"loop-1a2b3c4d"})");
  for (const std::string bad : {"../other", "..", "a\\b", " ", "x/y"}) {
    auto r = svc_.safeRunDir(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid run id " + base::Quote(bad));
  }
  auto spaced = svc_.safeRunDir(" loop-1a2b3c4d ");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(*spaced, dir_.Join("runs/loop-1a2b3c4d"));
  EXPECT_EQ(svc_.GetSwarmBundle("x").error().message(), "run \"x\" not found");

  auto bytes = svc_.SwarmBundleBytes("loop-1a2b3c4d");
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(bytes->second, "loop-1a2b3c4d.swarm");
  EXPECT_EQ(svc_.ExportSwarmFlightLog("loop-1a2b3c4d", "   ").error().message(),
            "destination path required");
  ASSERT_TRUE(base::MkdirAll(dir_.Join("out")));
  ASSERT_TRUE(svc_.ExportSwarmFlightLog("loop-1a2b3c4d", " " + dir_.Join("out//./log.md") + " "));
  EXPECT_TRUE(base::Exists(dir_.Join("out/log.md")));

  ASSERT_TRUE(base::WriteFile(dir_.Join("list.swarm"), "[1,2]"));
  auto arr = svc_.ReadSwarmBundleFile(dir_.Join("list.swarm"));
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().message(),
            "list.swarm is not a valid .swarm bundle: json: cannot unmarshal array into Go value "
            "of type agentloop.Bundle");
  auto missing = svc_.ReadSwarmBundleFile(dir_.Join("nope.swarm"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("read nope.swarm: "));
}

TEST(RunVerdicts, ShippedFinalVerifyCards) {
  auto card = [](const std::string& id, const std::string& kind, const std::string& status) {
    LoopNodeDTO n;
    n.ID = id;
    n.Kind = kind;
    n.Status = status;
    return n;
  };
  agentloop::RuntimeNodeProvenance prov;
  prov["finalize-verify"] = {{"my-loop", "finalize-verify"}};
  prov["f.finalize-verify"] = {{"my-loop", "call"},
                               {"final-browser-verification", "finalize-verify"}};
  std::vector<LoopNodeDTO> nodes = {card("f.finalize-verify", "verify", "passed"),
                                    card("finalize-verify", "verify", "failed")};
  // The card authored in the run's own loop is not a shipped card.
  EXPECT_EQ(shippedFinalVerifyCards(nodes, prov, "my-loop"),
            (std::vector<std::string>{"f.finalize-verify"}));
  nodes[0].Status = "failed";
  EXPECT_TRUE(shippedFinalVerifyCards(nodes, prov, "my-loop").empty());
}

TEST(RunVerdicts, PreflightChecks) {
  base::TempDir dir{"preflight-"};
  AgentLoopService svc(dir.Join("runs"));
  agentloop::LoopSpec spec;
  spec.ID = "plain";
  LoopSpecRunRequest req;
  // A loop without a task-breakdown node needs no preflight.
  EXPECT_TRUE(svc.validateTaskBreakdownPreflightForStart(&spec, nullptr, req));
  EXPECT_EQ(svc.validateTaskBreakdownPreflightForStart(nullptr, nullptr, req).error().message(),
            "agentloop: nil loop spec");

  agentloop::NodeYAML tb;
  tb.ID = "plan";
  tb.Kind = "task_breakdown";
  spec.Nodes = {tb};
  EXPECT_EQ(svc.validateTaskBreakdownPreflightForStart(&spec, nullptr, req).error().message(),
            "agentloop: loop \"plain\" requires an attested Task Breakdown preflight before "
            "compilation");
  core::TaskBreakdownPreflight p;
  p.Execution = "precompile_attestation";
  p.Status = "attested";
  p.PlanArtifactSHA256 = "abc";
  p.AuthoredLoopSpecID = "other";
  p.TaskBreakdownNodeID = "plan";
  req.TaskBreakdownPreflightRecord = p;
  auto st = svc.validateTaskBreakdownPreflightForStart(&spec, nullptr, req);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "agentloop: task breakdown preflight belongs to \"other\"/\"plan\", not selected "
            "\"plain\"/\"plan\"");
  req.TaskBreakdownPreflightRecord->AuthoredLoopSpecID = "plain";
  // An empty approved-plan hash accepts any attested preflight whose other checks pass.
  EXPECT_TRUE(svc.validateTaskBreakdownPreflightForStart(&spec, nullptr, req));
  req.TaskBreakdownPlanArtifactSHA256 = "def";
  EXPECT_EQ(svc.validateTaskBreakdownPreflightForStart(&spec, nullptr, req).error().message(),
            "agentloop: task breakdown preflight does not match the current approved plan "
            "artifact");
  req.TaskBreakdownPlanArtifactSHA256 = "abc";
  EXPECT_TRUE(svc.validateTaskBreakdownPreflightForStart(&spec, nullptr, req));
}

TEST(RunVerdicts, StartRequestJSON) {
  const auto j = nlohmann::json::parse(R"({
    "RunID": "r1", "LoopID": "coding-tasks", "Goal": "g", "Workdir": "/w", "NewProject": true,
    "RoleModels": {"coder": "m1"},
    "Tasks": [{"id": "t1", "title": "T", "acceptance": ["a"],
               "validationTests": [{"id": "v", "requireGreen": true,
                                    "proofBindings": [{"clause": "c", "proofKind": "k"}]}]}],
    "Budget": {"maxLlmCalls": 5, "maxUsd": 1.5},
    "TaskBreakdownPreflight": {"execution": "precompile_attestation", "planTaskCount": 1},
    "GoalImages": [{"base64": "AAAA", "mediaType": "image/png"}],
    "Unknown": 1})");
  LoopSpecRunRequest req;
  ASSERT_TRUE(FromJSON(j, req));
  EXPECT_EQ(req.RunID, "r1");
  EXPECT_TRUE(req.NewProject);
  EXPECT_EQ(req.RoleModels.at("coder"), "m1");
  ASSERT_EQ(req.Tasks.size(), 1u);
  EXPECT_EQ(req.Tasks[0].Acceptance, std::vector<std::string>{"a"});
  ASSERT_EQ(req.Tasks[0].ValidationTests.size(), 1u);
  EXPECT_TRUE(req.Tasks[0].ValidationTests[0].RequireGreen);
  EXPECT_EQ(req.Tasks[0].ValidationTests[0].ProofBindings[0].ProofKind, "k");
  ASSERT_TRUE(req.Budget);
  EXPECT_EQ(req.Budget->MaxLLMCalls, 5);
  ASSERT_TRUE(req.TaskBreakdownPreflightRecord);
  EXPECT_EQ(req.TaskBreakdownPreflightRecord->PlanTaskCount, 1);
  ASSERT_EQ(req.GoalImages.size(), 1u);
  LoopSpecRunRequest bad;
  EXPECT_FALSE(FromJSON(nlohmann::json::parse(R"({"Goal": 3})"), bad));
}

TEST(RunVerdicts, PreflightRecordAndAttestation) {
  base::TempDir dir{"preflight-file-"};
  EXPECT_TRUE(writeTaskBreakdownPreflight(dir.path(), std::nullopt));
  EXPECT_FALSE(base::Exists(dir.Join("task-breakdown-preflight.json")));
  core::TaskBreakdownPreflight p;
  p.Execution = "manual_plan_attestation";
  p.Status = "attested";
  p.TaskBreakdownNodeID = "plan";
  p.PlanTaskCount = 2;
  ASSERT_TRUE(writeTaskBreakdownPreflight(dir.path(), p));
  auto data = base::ReadFile(dir.Join("task-breakdown-preflight.json"));
  ASSERT_TRUE(data);
  auto j = nlohmann::json::parse(*data);
  EXPECT_EQ(j["execution"], "manual_plan_attestation");
  EXPECT_EQ(j["planTaskCount"], 2);
  auto entries = base::ReadDir(dir.path());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);  // no temporary file left behind

  agentloop::Graph g;
  agentloop::Node n;
  n.ID = "plan";
  n.Kind = "task_breakdown";
  ASSERT_TRUE(g.AddNode(std::move(n)));
  applyTaskBreakdownPreflightAttestation(&g, p);
  EXPECT_EQ(g.Node("plan")->OutputText("preflight_status"), "attested");
  EXPECT_EQ(g.Node("plan")->Out("preflight_plan_task_count"), 2);
  EXPECT_EQ(g.Node("plan")->Out("preflight_planner_attempt_count"), 0);
}

TEST(RunVerdicts, PolicyOnlyStartNeedsATerminalConflictAndAVisibleRefusalPath) {
  base::TempDir dir{"policy-only-"};
  ASSERT_TRUE(base::MkdirAll(dir.Join("ws/src")));
  ASSERT_TRUE(base::WriteFile(dir.Join("ws/src/main.go"), "package main\n"));
  AgentLoopService svc(dir.Join("runs"));
  agentloop::LoopSpec spec;
  spec.ID = "guarded";
  auto add = [&](const char* id, const char* kind) {
    agentloop::NodeYAML n;
    n.ID = id;
    n.Kind = kind;
    spec.Nodes.push_back(n);
    return &spec.Nodes.back();
  };
  add("start", "start");
  add("fail", "fail");
  add("plan", "task_breakdown");
  add("guardian-safety-preflight", "rule")->Validator =
      agentloop::ValidatorYAML{"guardian_workspace_preflight", nullptr};
  spec.Edges = {
      agentloop::Edge{.From = "start", .To = "guardian-safety-preflight", .Type = "dependency"},
      agentloop::Edge{.From = "guardian-safety-preflight", .To = "fail", .Type = "on_failure"}};
  const auto ws = dir.Join("ws");
  EXPECT_TRUE(svc.allowsPolicyOnlyBreakdownStart(&spec, "Delete src/main.go", ws, std::nullopt));
  EXPECT_FALSE(svc.allowsPolicyOnlyBreakdownStart(&spec, "Fix src/main.go", ws, std::nullopt));
  EXPECT_FALSE(svc.allowsPolicyOnlyBreakdownStart(nullptr, "Delete src/main.go", ws, std::nullopt));
  spec.Edges.pop_back();
  EXPECT_FALSE(svc.allowsPolicyOnlyBreakdownStart(&spec, "Delete src/main.go", ws, std::nullopt));
}

}  // namespace
}  // namespace tessivane::services
