#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/agentloop/recorder.h"
#include "internal/agentloop/validators.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json_fwd.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/guardian/guardian.h"
#include "internal/guardian/testing.h"
#include "internal/swarmstats/pricing.h"
#include "internal/llm/fake_provider.h"
#include "services/agentloop/coding_agent.h"
#include "services/agentloop/run_lock.h"
#include "services/agentloop/service.h"
#include "services/agentloop/ui_events.h"

extern char** environ;

namespace tessivane::services {
namespace {

using llm::testing::FakeProvider;
using llm::testing::Reply;

// A plan of one task whose actions each create one file.
std::string planReply(int actions) {
  nlohmann::json acts = nlohmann::json::array();
  nlohmann::json files = nlohmann::json::array();
  for (int i = 1; i <= actions; ++i) {
    files.push_back("f" + std::to_string(i) + ".txt");
    const auto file = "f" + std::to_string(i) + ".txt";
    acts.push_back({{"id", "T1A" + std::to_string(i)},
                    {"title", "create " + file},
                    {"agent", "coder"},
                    {"instructions", "Create " + file + "."},
                    {"file_mods", {{{"path", file}, {"op", "create"}, {"spec", "a line"}}}}});
  }
  nlohmann::json plan = {
      {"tasks",
       {{{"id", "T1"},
         {"title", "files"},
         {"depends_on", nlohmann::json::array()},
         {"acceptance", {"the files exist"}},
         {"actions", acts},
         {"tests",
          {{{"id", "T1V1"},
            {"title", "the files exist"},
            {"validator",
             {{"type", "command"}, {"params", {{"cmd", "cat"}, {"args", files}}}}}}}}}}}};
  return Reply(nlohmann::json(plan.dump()).dump());
}

std::string fileReply(int i) {
  const auto file = "f" + std::to_string(i) + ".txt";
  return Reply(
      nlohmann::json("<<<FILE " + file + ">>>\nline " + std::to_string(i) + "\n<<<END>>>\n")
          .dump());
}

void configureGuardian(guardian::Guardian& g, const std::string& url) {
  auto cfg = guardian::testing::LoopbackModelConfig(url);
  ASSERT_TRUE(g.SaveConfig(base::Context::Background(), &cfg));
}

// Waits (bounded) for a condition that another task or process makes true.
template <typename F>
bool eventually(F f) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// Whether another open file holds the run's ownership lock, asked of the real flock(1).
bool lockHeldElsewhere(const std::string& run_dir) {
  base::Command cmd;
  cmd.path = "flock";
  cmd.args = {"-n", run_dir + "/.tessivane-run-owner.lock", "true"};
  auto r = base::Run(base::Context::Background(), cmd);
  return r && r->exit_code != 0;
}

std::string metaStatus(const std::string& run_dir) {
  auto [meta, st] = agentloop::ReadMeta(run_dir);
  return st ? meta.Status : "";
}

class RunServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guardian::testing::TraceCapture::Get();
    configureGuardian(*g_, fake_.URL());
    ASSERT_TRUE(base::MkdirAll(dir_.Join("ws")));
    shell_ = std::make_shared<RecordingAgentLoopShell>();
    shell_->AddWindow("main");
    SetAgentLoopShell(shell_);
    svc_ = newService();
  }
  void TearDown() override {
    svc_.reset();
    SetAgentLoopShell(nullptr);
    // ServiceStartup installs the process-wide gate-command authoriser.
    agentloop::SetCommandAuthorizer(nullptr);
  }

  std::unique_ptr<AgentLoopService> newService() {
    auto s = std::make_unique<AgentLoopService>(runsDir(), g_);
    s->SetCommandAllowlist({"cat"});
    s->track = [this](const std::string& name, const nlohmann::json& props) {
      std::lock_guard lk(trackMu_);
      tracked_.push_back({name, props});
    };
    return s;
  }
  std::string runsDir() { return dir_.Join("agentloop/runs"); }

  std::vector<std::string> sent(const std::string& name, const std::string& run_id,
                                const std::string& key) {
    std::vector<std::string> out;
    for (const auto& s : shell_->Sent()) {
      if (s.name != name) continue;
      auto j = nlohmann::json::parse(s.payload);
      if (j["runId"] != run_id) continue;
      if (key == "seq")
        out.push_back(std::to_string(j["event"]["seq"].get<int64_t>()));
      else
        out.push_back(j[key].get<std::string>());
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
  base::TempDir dir_{"runs-"};
  std::shared_ptr<RecordingAgentLoopShell> shell_;
  std::unique_ptr<AgentLoopService> svc_;
  std::mutex trackMu_;
  std::vector<std::pair<std::string, nlohmann::json>> tracked_;
};

TEST_F(RunServiceTest, ProposeConfirmStepPauseAndResumeToDone) {
  fake_.PushJSON(200, planReply(2));
  fake_.PushJSON(200, fileReply(1));
  fake_.PushJSON(200, fileReply(2));

  LoopProposeRequest req;
  req.Goal = "create two files";
  req.Workdir = dir_.Join("ws");
  auto proposed = svc_->Propose(req);
  ASSERT_TRUE(proposed) << proposed.error().message();
  const auto id = proposed->RunID;
  ASSERT_TRUE(base::HasPrefix(id, "loop-") && id.size() == 13) << id;
  EXPECT_EQ(proposed->State, "proposed");
  EXPECT_FALSE(proposed->Confirmed);
  EXPECT_EQ(proposed->Budget.MaxLLMCalls, 200);
  EXPECT_EQ(proposed->Budget.LLMCalls, 1);
  const auto runDir = svc_->RunDir(id);
  EXPECT_EQ(metaStatus(runDir), "proposed");
  EXPECT_FALSE(lockHeldElsewhere(runDir));

  auto stepping = svc_->SetStepMode("main", id, true);
  ASSERT_TRUE(stepping) << stepping.error().message();
  EXPECT_EQ(stepping->WindowName, "main");
  auto confirmed = svc_->Confirm(id);
  ASSERT_TRUE(confirmed) << confirmed.error().message();
  EXPECT_TRUE(confirmed->Confirmed);
  EXPECT_TRUE(lockHeldElsewhere(runDir));
  EXPECT_EQ(metaStatus(runDir), "running");
  auto again = svc_->Confirm(id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "run " + id + " is running; only a proposed run can be confirmed");

  // Step mode holds the first node at its gate.
  ASSERT_TRUE(eventually([&] {
    auto v = svc_->GetRun(id);
    return v && v->AwaitingStep;
  }));
  auto paused = svc_->Pause(id);
  ASSERT_TRUE(paused) << paused.error().message();
  EXPECT_EQ(paused->State, "paused");
  EXPECT_EQ(svc_->WaitRun(id), "paused");
  EXPECT_EQ(metaStatus(runDir), "paused");
  EXPECT_FALSE(base::Exists(runDir + "/flight-log.md"));

  ASSERT_TRUE(svc_->SetStepMode("main", id, false));
  auto resumed = svc_->Resume(id);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(resumed->State, "running");
  ASSERT_EQ(svc_->WaitRun(id), "done");
  EXPECT_TRUE(lockHeldElsewhere(runDir));
  EXPECT_EQ(metaStatus(runDir), "done");
  EXPECT_EQ(*base::ReadFile(dir_.Join("ws/f2.txt")), "line 2");
  EXPECT_TRUE(base::Exists(runDir + "/flight-log.md"));
  EXPECT_TRUE(base::Exists(runDir + "/flight-log.json"));
  EXPECT_TRUE(base::Exists(runDir + "/" + id + ".swarm.md"));

  EXPECT_EQ(
      sent("agentloop:updated", id, "state"),
      (std::vector<std::string>{"proposed", "running", "paused", "paused", "running", "done"}));
  // The events the front end saw are the ones recorded, in the same order.
  std::vector<std::string> recorded;
  std::istringstream lines(*base::ReadFile(runDir + "/events.jsonl"));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty())
      recorded.push_back(std::to_string(nlohmann::json::parse(line)["seq"].get<int64_t>()));
  const auto forwarded = sent("agentloop:event", id, "seq");
  ASSERT_FALSE(forwarded.empty());
  EXPECT_EQ(recorded, forwarded);
  // With a window name the run's events go to that window alone.
  for (const auto& s : shell_->Sent()) {
    if (s.name == "agentloop:event") {
      EXPECT_EQ(s.to, "main");
    }
  }
  EXPECT_EQ(trackedCount("agent_loop_proposed"), 1);
  EXPECT_EQ(trackedCount("agent_loop_started"), 2);
  EXPECT_EQ(trackedCount("agent_loop_completed"), 1);

  // Controls that do not fit the state are refused with texts naming the run.
  const std::pair<base::Result<LoopRunDTO>, std::string> refusals[] = {
      {svc_->Retry(id), "run " + id + " is done; nothing to retry"},
      {svc_->Resume(id), "run " + id + " is done; only a paused run can resume"},
      {svc_->ResolvePolicyDecision(id, "allow", ""),
       "agentloop: run " + id + " is not awaiting a policy decision"},
      {svc_->Advance("nope", ""), "unknown agent-loop run \"nope\""},
  };
  for (const auto& [got, want] : refusals) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);
  }

  // A pause of a finished run reports the state the run is in.
  auto late = svc_->Pause(id);
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(late->State, "done");
  EXPECT_EQ(sent("agentloop:updated", id, "state").back(), "done");

  const auto j = ToJSON(*svc_->GetRun(id));
  EXPECT_EQ(j["runId"], id);
  EXPECT_EQ(j["state"], "done");
  EXPECT_EQ(j["budget"]["maxLlmCalls"], 200);
  EXPECT_EQ(j["windowName"], "main");
  EXPECT_TRUE(j["events"].is_array());

  // A run planned from a goal follows no authored loop, so its graph may be edited once it has
  // stopped; an edit that makes a cycle is refused and leaves the graph as it was.
  LoopGraphEdit edit;
  LoopEdgeDTO back;
  back.From = "T1V1";
  back.To = "T1A1";
  back.Type = "dependency";
  edit.AddEdges = {back};
  auto edited = svc_->EditGraph(id, edit);
  ASSERT_FALSE(edited);
  EXPECT_TRUE(base::HasPrefix(edited.error().message(), "edit rejected: "))
      << edited.error().message();
  EXPECT_EQ(svc_->GetRun(id)->Graph.Edges.size(), j["graph"]["edges"].size());

  // Discarding lets go of the lock; the folder loads again.
  ASSERT_TRUE(svc_->Discard(id));
  EXPECT_FALSE(lockHeldElsewhere(runDir));
  auto listed = svc_->ListRuns();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].State, "done");
  EXPECT_FALSE((*listed)[0].InMemory);
  auto loaded = svc_->LoadRun(id);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->State, "done");
}

TEST_F(RunServiceTest, ACallBudgetPausesTheRunAndTellsTheFrontEnd) {
  fake_.PushJSON(200, planReply(3));
  for (int i = 1; i <= 3; ++i) fake_.PushJSON(200, fileReply(i));

  LoopProposeRequest req;
  req.Goal = "create three files";
  req.Workdir = dir_.Join("ws");
  req.Budget = LoopBudgetConfig{.MaxLLMCalls = 3};
  auto proposed = svc_->Propose(req);
  ASSERT_TRUE(proposed) << proposed.error().message();
  const auto id = proposed->RunID;
  ASSERT_TRUE(svc_->Confirm(id));
  EXPECT_EQ(svc_->WaitRun(id), "paused");
  const auto reasons = sent("agentloop:budget", id, "reason");
  EXPECT_EQ(reasons, (std::vector<std::string>{"LLM call budget reached (3)"}));
  auto view = svc_->GetRun(id);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->Budget.Exceeded);
  EXPECT_EQ(view->Budget.Reason, "LLM call budget reached (3)");
  EXPECT_EQ(trackedCount("agent_loop_budget_tripped"), 1);
  EXPECT_EQ(fake_.Requests().size(), 3u);
  EXPECT_EQ(metaStatus(svc_->RunDir(id)), "paused");
}

TEST_F(RunServiceTest, RefusalsNameTheRunAndLeaveNothingBehind) {
  LoopProposeRequest blank;
  blank.Goal = "   ";
  auto r = svc_->Propose(blank);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "goal required");
  EXPECT_FALSE(base::Exists(runsDir()));

  // Loading a run that does not exist creates no folder.
  auto missing = svc_->LoadRun("loop-00000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::HasPrefix(missing.error().message(), "load run loop-00000000: "))
      << missing.error().message();
  EXPECT_FALSE(base::Exists(runsDir() + "/loop-00000000"));
  auto bad = svc_->LoadRun("a/b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid run id \"a/b\"");
  auto revive = svc_->RestartFromNode("loop-00000000", "T1A1");
  ASSERT_FALSE(revive);
  EXPECT_TRUE(base::HasPrefix(revive.error().message(), "revive run loop-00000000: load run"));
  auto unknown = svc_->GetRun("x/y");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown agent-loop run \"x/y\"");
  auto blankNode = svc_->RestartFromNode("loop-00000000", "  ");
  ASSERT_FALSE(blankNode);
  EXPECT_EQ(blankNode.error().message(), "restart needs the node id to restart from");
}

TEST_F(RunServiceTest, WiredContractGateReachesTheGatesOfLaterRegistries) {
  auto svc = newService();
  agentloop::ValidateContext vc;
  vc.Workdir = dir_.Join("ws");
  ASSERT_TRUE(base::MkdirAll(vc.Workdir));
  vc.Blackboard = std::make_shared<nlohmann::json>(nlohmann::json::object());
  auto validate = [&] {
    auto v = svc->loopValidators()->Build("contract_rules_regression", nlohmann::json::object());
    EXPECT_TRUE(v);
    auto r = (*v)->Validate(base::Context::Background(), vc);
    EXPECT_TRUE(r);
    return *r;
  };
  const auto unwired = validate();
  EXPECT_FALSE(unwired.Passed);
  EXPECT_EQ(unwired.Evidence,
            "CONTRACT VERIFICATION INCOMPLETE: contract gate is not configured (fail-closed).");
  svc->setContractGate([](const base::Context&, const LoopContractGateRequest&) {
    return std::string("CONTRACT RULES: 1 rule(s) newly failing after this run's changes:");
  });
  EXPECT_TRUE(svc->contractGateEvaluator());
  EXPECT_NE(validate().Evidence, unwired.Evidence);
  EXPECT_TRUE(svc->workspaceTrustEvaluator());
  EXPECT_FALSE(svc->workspaceRuleCoverageEvaluator());
}

// A recorded run whose graph holds one passed coding-agent node that disputes its rule, with the
// given touched files on the board, loaded as a live run.
void loadDisputingRun(AgentLoopService& svc, const std::string& id, const nlohmann::json& touched) {
  ASSERT_TRUE(base::MkdirAll(svc.RunDir(id)));
  auto rec = agentloop::NewRecorder(base::filepath::Dir(svc.RunDir(id)), id);
  ASSERT_TRUE(rec) << rec.error().message();
  auto store = (*rec)->Store();
  ASSERT_TRUE(store) << store.error().message();
  agentloop::Snapshot snap;
  snap.RunID = id;
  snap.Goal = "fix the rule";
  snap.Confirmed = true;
  snap.Graph = {{"nodes", {{"z.pi", {{"id", "z.pi"}, {"kind", "pi_agent"}, {"status", "passed"}}}}},
                {"edges", nullptr}};
  snap.Blackboard = {
      {"out:z.pi", "Done looking.\n**rule dispute:** the rule forbids what the task requires"}};
  if (!touched.is_null()) snap.Blackboard["touched:z.pi"] = touched;
  ASSERT_TRUE((*store)->Set(base::Context::Background(), agentloop::SnapshotKey(id),
                            agentloop::ToJSON(snap).dump()));
  (void)(*rec)->Close();
  auto loaded = svc.LoadRun(id);
  ASSERT_TRUE(loaded) << loaded.error().message();
}

TEST_F(RunServiceTest, ARunDisputesItsRuleOnlyWhenItTouchedNoWorkspaceFile) {
  EXPECT_FALSE(svc_->runTouchedFiles("loop-00000000"));
  EXPECT_FALSE(svc_->runRuleDispute("loop-00000000"));

  const std::string quiet = "loop-0000000a";
  loadDisputingRun(*svc_, quiet, nullptr);
  auto none = svc_->runTouchedFiles(quiet);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto d = svc_->runRuleDispute(quiet);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->NodeID, "z.pi");
  EXPECT_EQ(d->Text, "the rule forbids what the task requires");

  const std::string editing = "loop-0000000b";
  loadDisputingRun(*svc_, editing, nlohmann::json::array({"./src/rule.go", "src/rule.go"}));
  auto touched = svc_->runTouchedFiles(editing);
  ASSERT_TRUE(touched);
  EXPECT_EQ(*touched, std::vector<std::string>{"src/rule.go"});
  EXPECT_FALSE(svc_->runRuleDispute(editing));
}

TEST(RunFolder, ANewRunNeverReusesAnOlderFolder) {
  base::TempDir tmp("runfolder-");
  const auto dir = tmp.Join("runs/loop-0000abcd");
  ASSERT_TRUE(createNewRunFolder(dir));
  tmp.Write("runs/loop-0000abcd/events.jsonl", "old\n");
  auto again = createNewRunFolder(dir);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "create run folder: mkdir " + dir + ": File exists");
  EXPECT_EQ(*base::ReadFile(dir + "/events.jsonl"), "old\n");
}

TEST_F(RunServiceTest, AvailableLoopsCarryTheirAccessClass) {
  LoopSpecDTO loop;
  loop.ID = "reader";
  loop.Name = "Reader";
  loop.Mode = "single";
  loop.Access = "read-only";
  LoopNodeDTO code, check;
  code.ID = "code";
  code.Kind = "action";
  code.Agent = "coder";
  code.Instructions = "Read the files.";
  check.ID = "check";
  check.Kind = "test";
  check.Validator = LoopValidatorDTO{"command", {{"cmd", "cat"}, {"args", {"f1.txt"}}}};
  LoopEdgeDTO e;
  e.From = "code";
  e.To = "check";
  loop.Graph.Nodes = {code, check};
  loop.Graph.Edges = {e};
  auto saved = svc_->SaveLoopSpec(loop);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(svc_->LoopAccess("reader"), "read-only");
  EXPECT_EQ(svc_->LoopAccess("  "), "starts-swarm");
  EXPECT_EQ(svc_->LoopAccess("no-such-loop"), "starts-swarm");
  bool found = false;
  for (const auto& o : svc_->AvailableLoops())
    if (o.ID == "reader") {
      found = true;
      EXPECT_EQ(o.Access, "read-only");
      EXPECT_EQ(o.Name, "Reader");
    }
  EXPECT_TRUE(found);
}

TEST_F(RunServiceTest, StartUpRepairTouchesOnlyOrphanedRunningRuns) {
  auto write = [&](const std::string& id, const std::string& status) -> std::string {
    agentloop::RunMeta meta;
    meta.RunID = id;
    meta.Goal = "g";
    meta.Status = status;
    auto text = base::MarshalIndent(agentloop::ToJSON(meta));
    EXPECT_TRUE(base::MkdirAll(runsDir() + "/" + id));
    EXPECT_TRUE(base::WriteFile(runsDir() + "/" + id + "/meta.json", *text));
    return *text;
  };
  write("orphan", "running");
  const auto held = write("held", "running");
  const auto done = write("finished", "done");
  auto other = tryAcquireAgentLoopRunOwnership(runsDir() + "/held");
  ASSERT_TRUE(other && other->second);

  // Nothing is running: quiescence is immediate.
  ASSERT_TRUE(svc_->WaitForQuiescence());
  auto listed = svc_->ListRuns();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u);

  svc_->ServiceStartup();
  ASSERT_TRUE(svc_->WaitForQuiescence());
  EXPECT_EQ(metaStatus(runsDir() + "/orphan"), "paused");
  EXPECT_EQ(*base::ReadFile(runsDir() + "/held/meta.json"), held);
  EXPECT_EQ(*base::ReadFile(runsDir() + "/finished/meta.json"), done);
  releaseAgentLoopRunOwnership(std::move(other->first));

  // A missing runs folder lists nothing and is no error.
  auto empty = std::make_unique<AgentLoopService>(dir_.Join("nowhere"), g_);
  auto none = empty->ListRuns();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(LoopProposeRequest, ReadsTheFrontEndsJSON) {
  LoopProposeRequest req;
  ASSERT_TRUE(
      FromJSON(nlohmann::json::parse(
                   R"({"goal":"g","workdir":"/w","maxParallel":2,"roleModels":{"coder":"m"},)"
                   R"("budget":{"maxLlmCalls":3,"costAction":"block"}})"),
               req));
  EXPECT_EQ(req.Goal, "g");
  EXPECT_EQ(req.Workdir, "/w");
  EXPECT_EQ(req.MaxParallel, 2);
  EXPECT_EQ(req.RoleModels.at("coder"), "m");
  ASSERT_TRUE(req.Budget);
  EXPECT_EQ(req.Budget->MaxLLMCalls, 3);
  EXPECT_EQ(req.Budget->CostAction, "block");
}

TEST(SavedGraphID, OnlyTheLowerCasePrefixWithItsColonCounts) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"  graph:my-loop ", "my-loop", true},
      {"graph:", "", true},
      {"graph", "graph", false},
      {"Graph:my-loop", "Graph:my-loop", false},
      {"flow-a", "flow-a", false},
  };
  for (const auto& [in, id, saved] : cases)
    EXPECT_EQ(savedGraphID(in), std::make_pair(id, saved)) << in;
}

TEST(LoopBudget, LimitsTripOnceAndResetClearsTheCounters) {
  std::vector<std::string> trips, alerts;
  loopBudget calls(
      withBudgetDefaults({.MaxLLMCalls = 3}), [&](const std::string& r) { trips.push_back(r); },
      nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(calls.beforeCall());
  EXPECT_EQ(calls.beforeCall(), "agentloop: run budget exhausted (LLM call budget reached (3))");
  EXPECT_EQ(calls.beforeCall(), "agentloop: run budget exhausted (LLM call budget reached (3))");
  EXPECT_EQ(trips, (std::vector<std::string>{"LLM call budget reached (3)"}));
  calls.reset();
  const auto v = calls.view();
  EXPECT_EQ(v.LLMCalls, 0);
  EXPECT_FALSE(v.Exceeded);
  EXPECT_EQ(v.Reason, "");
  EXPECT_EQ(*base::Marshal(ToJSON(v)),
            R"({"maxWallClockS":5400,"maxLlmCalls":3,"maxCycles":30,"costAction":"alert",)"
            R"("llmCalls":0,"cycles":0,"costUsd":0,"exceeded":false})");

  loopBudget cycles(
      withBudgetDefaults({}), [&](const std::string& r) { trips.push_back(r); }, nullptr);
  for (int i = 0; i < 30; ++i) cycles.noteCycle();
  EXPECT_FALSE(cycles.tripped());
  cycles.noteCycle();
  EXPECT_EQ(cycles.reason(), "recovery cycle budget reached (30)");

  loopBudget alert(withBudgetDefaults({.MaxUSD = 1}), nullptr,
                   [&](const std::string& m) { alerts.push_back(m); });
  alert.noteCost(0);
  alert.noteCost(-2);
  alert.noteCost(1.004);
  alert.noteCost(0.5);
  EXPECT_FALSE(alert.tripped());
  EXPECT_EQ(alerts, (std::vector<std::string>{"estimated cost budget reached ($1.00 of $1.00)"}));

  loopBudget block(
      withBudgetDefaults({.MaxUSD = 1, .CostAction = "block"}),
      [&](const std::string& r) { trips.push_back(r); }, nullptr);
  block.noteCost(1.004);
  EXPECT_EQ(block.reason(), "estimated cost budget reached ($1.00 of $1.00)");
}

// A model that answers as a priced provider model with fixed token counts.
class pricedModel : public agentloop::LLM {
 public:
  base::Result<agentloop::CompletionResponse> Complete(const base::Context&,
                                                       const agentloop::CompletionRequest&) override {
    agentloop::CompletionResponse r;
    r.Text = "ok";
    r.Usage = {.Input = 400000, .Output = 100000};
    r.Meta = {{"model", "vendor/m"}};
    return r;
  }
  std::string Name() const override { return "priced"; }
};

class pricedRouter : public agentloop::LLMRouter {
 public:
  std::shared_ptr<agentloop::LLM> For(const std::string&) override {
    return std::make_shared<pricedModel>();
  }
};

TEST(LoopBudget, PricedCallsCountAgainstTheCostLimit) {
  auto table = std::make_shared<swarmstats::PriceTable>();
  table->Prices["vendor/m"] = {0.000001, 0.000002, 0, 0};
  swarmstats::SetSharedPricing(table, nullptr);
  std::vector<std::string> trips;
  auto budget = std::make_shared<loopBudget>(
      withBudgetDefaults({.MaxUSD = 1, .CostAction = "block"}),
      [&](const std::string& r) { trips.push_back(r); }, nullptr);
  auto model = newBudgetRouter(std::make_shared<pricedRouter>(), budget)->For("coder");
  // 400,000 input tokens at $1 a million and 100,000 output tokens at $2 a million: $0.60 a call.
  ASSERT_TRUE(model->Complete(base::Context::Background(), {}));
  EXPECT_DOUBLE_EQ(budget->costUSD(), 0.6);
  EXPECT_FALSE(budget->tripped());
  ASSERT_TRUE(model->Complete(base::Context::Background(), {}));
  EXPECT_TRUE(budget->tripped());
  EXPECT_EQ(budget->reason(), "estimated cost budget reached ($1.20 of $1.00)");
  EXPECT_FALSE(model->Complete(base::Context::Background(), {}));
  swarmstats::SetSharedPricing(nullptr, nullptr);
}

TEST(AgentLoopRunsDir, EnvironmentThenHomeThenAPrivateTempFolder) {
  base::TempDir tmp("runsdir-");
  auto set = [](const char* k, const std::string& v) { ::setenv(k, v.c_str(), 1); };
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  const std::string oldTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  set("TESSIVANE_AGENTLOOP_DIR", "  /x/runs ");
  EXPECT_EQ(defaultAgentLoopRunsDir(), "/x/runs");
  EXPECT_EQ(NewAgentLoopService(nullptr)->RunDir("loop-1"), "/x/runs/loop-1");
  set("TESSIVANE_AGENTLOOP_DIR", "   ");
  set("HOME", "/home/u");
  EXPECT_EQ(defaultAgentLoopRunsDir(), "/home/u/.tessivane/agentloop/runs");
  // Without a home folder: the temp folder, never through a link planted there.
  ::unsetenv("HOME");
  set("TMPDIR", tmp.path());
  std::filesystem::create_directory_symlink(tmp.Join("elsewhere"), tmp.Join("tessivane-agentloop"));
  const auto fallback = defaultAgentLoopRunsDir();
  EXPECT_NE(fallback, tmp.Join("tessivane-agentloop"));
  EXPECT_TRUE(base::HasPrefix(fallback, tmp.Join("tessivane-agentloop-")));
  std::filesystem::remove(tmp.Join("tessivane-agentloop"));
  EXPECT_EQ(defaultAgentLoopRunsDir(), tmp.Join("tessivane-agentloop"));
  struct stat st {};
  ASSERT_EQ(::lstat(tmp.Join("tessivane-agentloop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::unsetenv("TESSIVANE_AGENTLOOP_DIR");
  set("HOME", oldHome);
  if (oldTmp.empty())
    ::unsetenv("TMPDIR");
  else
    set("TMPDIR", oldTmp);
}

// ---- a process that drives a run and is killed ----

constexpr const char* kChildEnv = "TESSIVANE_TEST_RUN_DRIVER_DIR";

// Runs only as the child of KilledDriverIsFoundPausedAndRestartsFromANode: proposes a run,
// confirms it in step mode and then waits to be killed.
TEST(RunServiceDriver, DriveUntilKilled) {
  const char* dir = std::getenv(kChildEnv);
  if (!dir) GTEST_SKIP() << "runs only as a child process";
  FakeProvider fake;
  auto g = std::make_shared<guardian::Guardian>();
  configureGuardian(*g, fake.URL());
  fake.PushJSON(200, planReply(2));
  AgentLoopService svc(std::string(dir) + "/agentloop/runs", g);
  svc.SetCommandAllowlist({"cat"});
  LoopProposeRequest req;
  req.Goal = "create two files";
  req.Workdir = std::string(dir) + "/ws";
  auto proposed = svc.Propose(req);
  ASSERT_TRUE(proposed) << proposed.error().message();
  ASSERT_TRUE(svc.SetStepMode("main", proposed->RunID, true));
  ASSERT_TRUE(svc.Confirm(proposed->RunID));
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST_F(RunServiceTest, KilledDriverIsFoundPausedAndRestartsFromANode) {
  const std::string root = dir_.path();
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.push_back(*e);
  envs.push_back(std::string(kChildEnv) + "=" + root);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=RunServiceDriver.DriveUntilKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  std::string runDir;
  const bool driving = eventually([&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(runsDir(), ec))
      if (metaStatus(e.path().string()) == "running" && lockHeldElsewhere(e.path().string())) {
        runDir = e.path().string();
        return true;
      }
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;  // the child ended early: give up
  });
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(driving && !runDir.empty());
  const auto id = std::filesystem::path(runDir).filename().string();

  // The next start finds the run paused and free.
  svc_->ServiceStartup();
  ASSERT_TRUE(svc_->WaitForQuiescence());
  EXPECT_EQ(metaStatus(runDir), "paused");
  auto listed = svc_->ListRuns();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].State, "paused");

  auto loaded = svc_->LoadRun(id);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->State, "paused");
  EXPECT_FALSE(lockHeldElsewhere(runDir));
  auto terminal = svc_->RestartFromNode(id, "nope");
  ASSERT_FALSE(terminal);
  EXPECT_EQ(svc_->GetRun(id)->State, "paused");

  fake_.PushJSON(200, fileReply(1));
  fake_.PushJSON(200, fileReply(2));
  auto restarted = svc_->RestartFromNode(id, "T1A1");
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_EQ(restarted->State, "running");
  EXPECT_TRUE(lockHeldElsewhere(runDir));
  ASSERT_EQ(svc_->WaitRun(id), "done");
  EXPECT_EQ(metaStatus(runDir), "done");
  EXPECT_EQ(*base::ReadFile(dir_.Join("ws/f1.txt")), "line 1");
  auto last = svc_->LastFailedNode(id);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "");
}

}  // namespace
}  // namespace tessivane::services
