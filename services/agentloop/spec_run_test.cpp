#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>

#include "internal/agentloop/loop_spec.h"
#include "internal/agentloop/recorder.h"
#include "internal/agentloop/validators.h"
#include "internal/base/base64.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/base/test_data.h"
#include "internal/guardian/guardian.h"
#include "internal/guardian/testing.h"
#include "internal/llm/fake_provider.h"
#include "services/agentloop/contract_gate.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/service.h"
#include "services/agentloop/test_command.h"
#include "services/agentloop/ui_events.h"

namespace tessivane::services {
namespace {

using llm::testing::FakeProvider;
using llm::testing::Reply;

std::shared_ptr<agentloop::FuncExecutor> passingExecutor() {
  return std::make_shared<agentloop::FuncExecutor>(
      [](const base::Context&, agentloop::ExecContext& ec) -> base::Status {
        ec.Node->Status = std::string(agentloop::StatusPassed);
        return base::Ok();
      });
}

// The engine's executors and validators plus the service kinds this run reaches: the run
// summary's memory write and the contract-rules gate (their own behaviour is not under test).
std::shared_ptr<agentloop::ExecutorRegistry> runExecutors() {
  auto reg = agentloop::NewExecutorRegistry();
  reg->Register("memory_write", passingExecutor());
  return reg;
}

class PassingRules : public agentloop::Validator {
 public:
  std::string Name() const override { return "tessivane_rules"; }
  base::Result<agentloop::ValidationResult> Validate(const base::Context&,
                                                     const agentloop::ValidateContext&) override {
    return agentloop::ValidationResult{.Passed = true, .Name = Name(), .Evidence = "no rules"};
  }
};

std::shared_ptr<agentloop::ValidatorRegistry> runValidators() {
  auto reg = agentloop::NewValidatorRegistry();
  reg->Register("tessivane_rules",
                [](const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
                  return std::make_shared<PassingRules>();
                });
  return reg;
}

class SpecRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guardian::testing::TraceCapture::Get();
    auto cfg = guardian::testing::LoopbackModelConfig(fake_.URL());
    ASSERT_TRUE(g_->SaveConfig(base::Context::Background(), &cfg));

    // A real npm project whose one test fails until add.js exists.
    std::filesystem::copy(base::testing::TestDataDir() + "/npm-adder", dir_.Join("ws"),
                          std::filesystem::copy_options::recursive);

    shell_ = std::make_shared<RecordingAgentLoopShell>();
    SetAgentLoopShell(shell_);
    svc_ = std::make_unique<AgentLoopService>(dir_.Join("agentloop/runs"), g_);
    svc_->loopExecutors = runExecutors;
    svc_->loopValidators = runValidators;
    svc_->track = [this](const std::string& name, const nlohmann::json& props) {
      std::lock_guard lk(trackMu_);
      tracked_.push_back({name, props});
    };
  }
  void TearDown() override {
    svc_.reset();
    SetAgentLoopShell(nullptr);
  }

  // A single-mode loop: a coder writes add.js, a command gate runs the project's tests.
  void saveAdderLoop() {
    LoopSpecDTO loop;
    loop.ID = "adder-loop";
    loop.Name = "Adder";
    loop.Mode = "single";
    LoopNodeDTO code;
    code.ID = "code";
    code.Kind = "action";
    code.Agent = "coder";
    code.Instructions = "Create add.js exporting add(a, b).";
    code.FileMods = {LoopFileModDTO{"add.js", "create", "", "the adder"}};
    LoopNodeDTO check;
    check.ID = "check";
    check.Kind = "test";
    check.Validator = LoopValidatorDTO{"command", {{"cmd", "npm"}, {"args", {"test"}}}};
    LoopEdgeDTO e;
    e.From = "code";
    e.To = "check";
    loop.Graph.Nodes = {code, check};
    loop.Graph.Edges = {e};
    auto saved = svc_->SaveLoopSpec(loop);
    ASSERT_TRUE(saved) << saved.error().message();
  }

  std::vector<std::string> runStates(const std::string& run_id) {
    std::vector<std::string> out;
    for (const auto& s : shell_->Sent()) {
      if (s.name != "agentloop:updated") continue;
      auto j = nlohmann::json::parse(s.payload);
      if (j["runId"] == run_id) out.push_back(j["state"]);
    }
    return out;
  }

  int trackedCount(const std::string& name) {
    std::lock_guard lk(trackMu_);
    int n = 0;
    for (const auto& [event, _] : tracked_) n += event == name;
    return n;
  }

  FakeProvider fake_;
  std::shared_ptr<guardian::Guardian> g_ = std::make_shared<guardian::Guardian>();
  base::TempDir dir_{"spec-run-"};
  std::shared_ptr<RecordingAgentLoopShell> shell_;
  std::unique_ptr<AgentLoopService> svc_;
  std::mutex trackMu_;
  std::vector<std::pair<std::string, nlohmann::json>> tracked_;
};

TEST_F(SpecRunTest, NpmProjectRunFinishesWithItsFinalGatePassed) {
  saveAdderLoop();
  const auto ws = dir_.Join("ws");
  EXPECT_EQ(detectTestCommand(ws), (std::vector<std::string>{"npm", "test"}));
  fake_.PushJSON(200, Reply(nlohmann::json("<<<FILE add.js>>>\n"
                                           "exports.add = (a, b) => a + b;\n"
                                           "<<<END>>>\n")
                                .dump()));

  LoopSpecRunRequest req;
  req.RunID = "run-adder";
  req.LoopID = "adder-loop";
  req.Goal = "Make the adder tests pass";
  req.Workdir = ws;
  auto started = svc_->StartSpecRun(req);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->State, "running");
  ASSERT_EQ(svc_->WaitRun("run-adder"), "done");

  EXPECT_EQ(*base::ReadFile(dir_.Join("ws/add.js")), "exports.add = (a, b) => a + b;");
  auto final = svc_->FinalizeGatePassed("run-adder");
  ASSERT_TRUE(final) << final.error().message();
  EXPECT_TRUE(*final);
  EXPECT_FALSE(*svc_->IsFlowRun("run-adder"));
  auto code = svc_->runNodePassed("run-adder", "code");
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_TRUE(*code);

  // The detected test command became the enforced unit-test gate, which ran npm test for real.
  auto run = svc_->GetRun("run-adder");
  ASSERT_TRUE(run);
  bool sawGuard = false;
  for (const auto& n : run->Graph.Nodes)
    if (n.ID == "main.guard.unit_tests") {
      sawGuard = true;
      EXPECT_EQ(n.Status, "passed") << n.LastErr;
    }
  EXPECT_TRUE(sawGuard);

  // The baseline saw the project's one test failing before the run.
  const auto bb = svc_->RunBlackboard("run-adder");
  ASSERT_TRUE(bb.is_object() && bb.contains("baseline:failed_count")) << bb.dump();
  EXPECT_EQ(bb["baseline:failed_count"], 1);
  EXPECT_EQ(bb["baseline:total_tests"], 1);
  EXPECT_GE(bb["baseline:suite_duration_ms"].get<int64_t>(), 1);
  EXPECT_FALSE(bb.contains("baseline:suite_crash"));
  // The run start binds the workspace's source inventory and hands the goal to the gates.
  EXPECT_TRUE(bb.contains("agentloop/run-source-inventory"));
  EXPECT_TRUE(bb.value("agentloop/goal", "").find("add") != std::string::npos) << bb.dump();

  EXPECT_EQ(runStates("run-adder"), (std::vector<std::string>{"proposed", "running", "done"}));
  EXPECT_EQ(trackedCount("agent_loop_run_summary"), 1);
  EXPECT_EQ(trackedCount("agent_loop_llm_call"), 1);
  EXPECT_TRUE(base::Exists(dir_.Join("agentloop/runs/run-adder/authored-loop.yaml")));

  // The run is listed with its diagnostics.
  auto runs = svc_->ListSwarmRuns();
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].RunID, "run-adder");
  EXPECT_EQ((*runs)[0].Status, "done");
  auto bytes = svc_->SwarmBundleBytes("run-adder");
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(bytes->second, "run-adder.swarm");
  ASSERT_TRUE(base::WriteFile(dir_.Join("copy.swarm"), bytes->first));
  auto reread = svc_->ReadSwarmBundleFile(dir_.Join("copy.swarm"));
  ASSERT_TRUE(reread) << reread.error().message();
  EXPECT_EQ(reread->RunID, "run-adder");

  // A second start under the same identifier is refused.
  auto dup = svc_->StartSpecRun(req);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "run \"run-adder\" already exists");
}

// A run started from an authored loop is built like every other run: the agents get the shared
// project context, the run works for the workdir's memory project, its goal images are staged and
// described, and its folder is new.
TEST_F(SpecRunTest, SpecRunsAreBuiltLikeEveryRun) {
  // The run's scratch folder, where goal images are staged, lives under the product home.
  struct HomeGuard {
    std::optional<std::string> old;
    explicit HomeGuard(const std::string& home) {
      if (const char* v = std::getenv("TESSIVANE_HOME")) old = v;
      ::setenv("TESSIVANE_HOME", home.c_str(), 1);
    }
    ~HomeGuard() {
      old ? (void)::setenv("TESSIVANE_HOME", old->c_str(), 1) : (void)::unsetenv("TESSIVANE_HOME");
    }
  } home(dir_.Join("home"));
  saveAdderLoop();
  const auto ws = dir_.Join("ws");
  fake_.PushJSON(200, Reply(nlohmann::json("<<<FILE add.js>>>\n"
                                           "exports.add = (a, b) => a + b;\n"
                                           "<<<END>>>\n")
                                .dump()));
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels";
  LoopSpecRunRequest req;
  req.RunID = "run-context";
  req.LoopID = "adder-loop";
  req.Goal = "Make the adder tests pass";
  req.Workdir = ws;
  req.GoalImages = {{base::Base64Encode(png), "image/png"}};
  auto started = svc_->StartSpecRun(req);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(svc_->WaitRun("run-context"), "done");

  const auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The coder's system prompt carries the project context block with the memory project.
  EXPECT_NE(requests[0].body.find("secret_context"), std::string::npos);
  EXPECT_NE(requests[0].body.find("PROJECT_ROOT: " + ws), std::string::npos);
  EXPECT_NE(requests[0].body.find("RECOLLO_PROJECT: local_ws"), std::string::npos);
  const auto bb = svc_->RunBlackboard("run-context");
  const std::string images = bb.value("tessivane:goal-image-context", "");
  EXPECT_NE(images.find("## Attached chat images"), std::string::npos) << bb.dump();
  EXPECT_NE(images.find(dir_.Join("home") + "/container-runtime/"), std::string::npos) << images;
  EXPECT_NE(images.find("/attachments/image-1.png"), std::string::npos) << images;
  EXPECT_EQ(bb.value("agentloop/hypothesis", ""),
            "No distinct planning hypothesis was supplied; prove the approved goal directly: "
            "Make the adder tests pass");
  auto [meta, st] = agentloop::ReadMeta(dir_.Join("agentloop/runs/run-context"));
  ASSERT_TRUE(st);
  EXPECT_EQ(meta.RecolloProject, "local_ws");
  EXPECT_EQ(meta.Status, "done");

  // A folder left by another run under the same identifier is never written into.
  const std::string stale = dir_.Join("agentloop/runs/run-stale");
  ASSERT_TRUE(base::MkdirAll(stale));
  ASSERT_TRUE(base::WriteFile(stale + "/meta.json", "{\"runId\":\"run-stale\"}"));
  req.RunID = "run-stale";
  req.GoalImages.clear();
  auto again = svc_->StartSpecRun(req);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("create run folder"), std::string::npos)
      << again.error().message();
  EXPECT_EQ(*base::ReadFile(stale + "/meta.json"), "{\"runId\":\"run-stale\"}");
  EXPECT_FALSE(base::Exists(stale + "/events.jsonl"));
}

TEST_F(SpecRunTest, UnsafeRunIdentifiersAndBadRequestsAreRefused) {
  saveAdderLoop();
  struct Case {
    std::string runID, goal, workdir, want;
  } cases[] = {
      {"../x", "g", dir_.Join("ws"), "invalid run id \"../x\""},
      {"a/b", "g", dir_.Join("ws"), "invalid run id \"a/b\""},
      {"..", "g", dir_.Join("ws"), "invalid run id \"..\""},
      {"r\\1", "g", dir_.Join("ws"), "invalid run id \"r\\\\1\""},
      {" ", "g", dir_.Join("ws"), "run id required"},
      {"r1", "  ", dir_.Join("ws"), "goal required"},
      {"r1", "g", dir_.Join("missing"),
       "workdir \"" + dir_.Join("missing") + "\" is not an existing directory"},
  };
  for (const auto& c : cases) {
    LoopSpecRunRequest req;
    req.RunID = c.runID;
    req.LoopID = "adder-loop";
    req.Goal = c.goal;
    req.Workdir = c.workdir;
    auto r = svc_->StartSpecRun(req);
    ASSERT_FALSE(r) << c.runID;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_FALSE(base::Exists(dir_.Join("agentloop/x")));
  EXPECT_FALSE(base::Exists(dir_.Join("agentloop/runs")));
  EXPECT_TRUE(runStates("../x").empty());

  auto unknown = svc_->FinalizeGatePassed("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown agent-loop run \"nope\"");
  EXPECT_TRUE(svc_->runCertifiedCandidates("nope", {"a"}).empty());
}

TEST_F(SpecRunTest, FlowLoopsGetNoGuardrailsAndNoBaselines) {
  LoopSpecDTO loop;
  loop.ID = "plain-flow";
  loop.Name = "Plain flow";
  LoopNodeDTO start, note, end, fail;
  start.ID = "start";
  start.Kind = "start";
  note.ID = "note";
  note.Kind = "memory_write";
  note.Extra = {{"provider", "recollo"}, {"content", "{{goal}}"}, {"best_effort", true}};
  end.ID = "end";
  end.Kind = "end";
  fail.ID = "fail";
  fail.Kind = "fail";
  auto edge = [](const char* from, const char* to, const char* type, const char* port) {
    LoopEdgeDTO e;
    e.From = from;
    e.To = to;
    e.Type = type;
    e.FromPort = port;
    return e;
  };
  loop.Graph.Nodes = {start, note, end, fail};
  loop.Graph.Edges = {edge("start", "note", "dependency", ""),
                      edge("note", "end", "dependency", ""),
                      edge("note", "fail", "on_failure", "failure")};
  auto saved = svc_->SaveLoopSpec(loop);
  ASSERT_TRUE(saved) << saved.error().message();

  LoopSpecRunRequest req;
  req.RunID = "run-flow";
  req.LoopID = "plain-flow";
  req.Goal = "nothing to do";
  req.Workdir = dir_.Join("ws");
  auto started = svc_->StartSpecRun(req);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(svc_->WaitRun("run-flow"), "done");
  EXPECT_TRUE(*svc_->IsFlowRun("run-flow"));
  EXPECT_TRUE(*svc_->FinalizeGatePassed("run-flow"));
  auto run = svc_->GetRun("run-flow");
  ASSERT_TRUE(run);
  for (const auto& n : run->Graph.Nodes) EXPECT_EQ(n.ID.find(".guard."), std::string::npos) << n.ID;
  EXPECT_FALSE(svc_->RunBlackboard("run-flow").contains("baseline:total_tests"));
  auto cards = svc_->runPassedCards("run-flow", "end");
  ASSERT_TRUE(cards);
  EXPECT_EQ(*cards, (std::vector<std::string>{"end"}));
  EXPECT_TRUE(svc_->runCertifiedCandidates("run-flow", {"end"}).empty());
  auto noNode = svc_->runNodePassed("run-flow", "missing");
  ASSERT_FALSE(noNode);
  EXPECT_EQ(noNode.error().message(), "run run-flow has no node missing");
  EXPECT_EQ(svc_->runShippedFinalVerifyCards("run-flow").value(), std::vector<std::string>{});
}

TEST_F(SpecRunTest, RuleFixRunStartPutsItsBindingOnTheBoard) {
  LoopSpecDTO loop;
  loop.ID = "fix-flow";
  loop.Name = "Fix flow";
  LoopNodeDTO start, note, end;
  start.ID = "start";
  start.Kind = "start";
  note.ID = "note";
  note.Kind = "memory_write";
  note.Extra = {{"provider", "recollo"}, {"content", "{{goal}}"}, {"best_effort", true}};
  end.ID = "end";
  end.Kind = "end";
  LoopEdgeDTO e1, e2;
  e1.From = "start";
  e1.To = "note";
  e2.From = "note";
  e2.To = "end";
  loop.Graph.Nodes = {start, note, end};
  loop.Graph.Edges = {e1, e2};
  auto saved = svc_->SaveLoopSpec(loop);
  ASSERT_TRUE(saved) << saved.error().message();

  auto contract = [](std::string id, bool enabled) {
    return core::TargetRuleFixContract{.CheckID = std::move(id),
                                       .ProjectRoot = "/p",
                                       .ScopeType = "file",
                                       .ScopeID = "src/a.go",
                                       .FilePath = "src/a.go",
                                       .Kind = "rule",
                                       .Text = "A returns one",
                                       .Enabled = enabled};
  };
  const core::TargetRuleFixBinding valid{.CheckIDs = {" r2", "r1", "r2"},
                                         .Contracts = {contract("r2", true), contract("r1", true)},
                                         .Fingerprint = " fp "};
  // One disabled contract spoils the fix targets, and a blank fingerprint the capability; the
  // rules the gate re-checks are still named.
  const core::TargetRuleFixBinding partial{
      .CheckIDs = {"r1"}, .Contracts = {contract("r1", true), contract("r3", false)}};
  // Rules named only by blanks: nothing to re-check.
  const core::TargetRuleFixBinding blank{.CheckIDs = {" "}, .Fingerprint = "fp"};

  auto start_run = [&](const std::string& id, std::optional<core::TargetRuleFixBinding> b) {
    LoopSpecRunRequest req;
    req.RunID = id;
    req.LoopID = "fix-flow";
    req.Goal = "fix rule r1";
    req.Workdir = dir_.Join("ws");
    req.TargetRuleFixBinding = std::move(b);
    req.TargetFixContext = "\n## The rule this Fix targets\n";
    auto started = svc_->StartSpecRun(req);
    EXPECT_TRUE(started) << started.error().message();
    EXPECT_EQ(svc_->WaitRun(id), "done");
    return svc_->RunBlackboard(id);
  };
  const std::string kTargets = "services/agentloop/target-fix-targets";
  const std::string kCapability = "services/agentloop/target-rule-fix-audit-capability";

  auto bb = start_run("run-fix", valid);
  EXPECT_EQ(bb["contract_rules:target_rules"], encodeLoopContractTargetRules(valid));
  auto back = loopContractTargetRules(bb);
  ASSERT_TRUE(back && *back) << bb.dump();
  EXPECT_EQ(**back, valid);
  EXPECT_EQ(bb[kCapability],
            (nlohmann::json{
                {"runId", "run-fix"}, {"checkIds", {"r1", "r2"}}, {"bindingFingerprint", "fp"}}));
  ASSERT_TRUE(targetRuleFixAuditCapabilityFromBlackboard(bb[kCapability]));
  ASSERT_TRUE(bb[kTargets].is_array() && bb[kTargets].size() == 2) << bb.dump();
  EXPECT_EQ(bb[kTargets][0]["checkId"], "r2");
  EXPECT_EQ(bb[kTargets][1]["scopeId"], "src/a.go");
  EXPECT_EQ(bb["tessivane:target-fix-context"], "## The rule this Fix targets");

  bb = start_run("run-partial", partial);
  EXPECT_EQ(bb["contract_rules:target_rules"], encodeLoopContractTargetRules(partial));
  EXPECT_FALSE(bb.contains(kCapability)) << bb.dump();
  EXPECT_FALSE(bb.contains(kTargets)) << bb.dump();

  for (const auto& [id, b] :
       {std::pair{std::string("run-blank"), std::optional(blank)},
        std::pair{std::string("run-plain"), std::optional<core::TargetRuleFixBinding>()}}) {
    bb = start_run(id, b);
    EXPECT_FALSE(bb.contains("contract_rules:target_rules")) << id;
    EXPECT_FALSE(bb.contains(kTargets)) << id;
  }
  EXPECT_FALSE(start_run("run-none", std::nullopt).contains(kCapability));
}

TEST_F(SpecRunTest, AStartThatFailsHalfWayLeavesNoRunBehind) {
  saveAdderLoop();
  // Another process drives a run of this identifier.
  ASSERT_TRUE(base::MkdirAll(dir_.Join("agentloop/runs/r-held")));
  auto held = tryAcquireAgentLoopRunOwnership(dir_.Join("agentloop/runs/r-held"));
  ASSERT_TRUE(held && held->second);

  LoopSpecRunRequest req;
  req.RunID = "r-held";
  req.LoopID = "adder-loop";
  req.Goal = "g";
  req.Workdir = dir_.Join("ws");
  auto r = svc_->StartSpecRun(req);
  ASSERT_FALSE(r);
  // A run folder is always new, so the held folder is refused before anything is written to it.
  EXPECT_EQ(r.error().message(), "create run folder: mkdir " + dir_.Join("agentloop/runs/r-held") +
                                     ": File exists");
  EXPECT_FALSE(base::Exists(dir_.Join("agentloop/runs/r-held/events.jsonl")));
  auto gone = svc_->GetRun("r-held");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "unknown agent-loop run \"r-held\"");
  EXPECT_TRUE(svc_->RunBlackboard("r-held").is_null());
  releaseAgentLoopRunOwnership(std::move(held->first));
}

TEST_F(SpecRunTest, ForEachLoopsAreStartedThroughTheSwarmService) {
  LoopSpecDTO loop;
  loop.ID = "each";
  loop.Name = "Each";
  loop.Mode = "flow";
  LoopNodeDTO start, each, end;
  start.ID = "start";
  start.Kind = "start";
  each.ID = "each";
  each.Kind = "for_each";
  end.ID = "end";
  end.Kind = "end";
  loop.Graph.Nodes = {start, each, end};
  LoopEdgeDTO a, b;
  a.From = "start";
  a.To = "each";
  b.From = "each";
  b.To = "end";
  loop.Graph.Edges = {a, b};
  // Written straight to the library: the refusal comes before any validation.
  auto lib = svc_->library();
  ASSERT_TRUE(lib);
  auto spec = loopSpecFromDTO(loop);
  ASSERT_TRUE(spec);
  ASSERT_TRUE(base::WriteFile((*lib)->Path("each"), agentloop::MarshalLoopSpecYAML(*spec)));
  LoopSpecRunRequest req;
  req.RunID = "r-each";
  req.LoopID = "each";
  req.Goal = "g";
  req.Workdir = dir_.Join("ws");
  auto r = svc_->StartSpecRun(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "agentloop: task-bearing For Each loop \"each\" must be started through SwarmService "
            "after plan review and approval");
  EXPECT_FALSE(base::Exists(dir_.Join("agentloop/runs/r-each")));
}

}  // namespace
}  // namespace tessivane::services
