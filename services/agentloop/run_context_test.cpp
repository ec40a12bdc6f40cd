// What a run proposed from a goal hands its nodes: the shared agent context, the goal images
// staged into its scratch folder, the model check of its model swaps, and the preflight record of
// its folder when it is read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/agentloop/recorder.h"
#include "internal/base/base64.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/guardian/guardian.h"
#include "internal/guardian/testing.h"
#include "internal/llm/fake_provider.h"
#include "internal/paths/project_state.h"
#include "internal/skills/skill_store.h"
#include "services/agentloop/service.h"
#include "services/agentloop/toolchain_preflight.h"
#include "services/agentloop/ui_events.h"
#include "services/run_tmp.h"

namespace tessivane::services {
namespace {

using llm::testing::FakeProvider;
using llm::testing::Reply;

// A plan of one task with one action that creates "f1.txt", checked by reading it.
std::string onePlan() {
  nlohmann::json plan = {
      {"tasks",
       {{{"id", "T1"},
         {"title", "files"},
         {"depends_on", nlohmann::json::array()},
         {"acceptance", {"the file exists"}},
         {"actions",
          {{{"id", "T1A1"},
            {"title", "create f1.txt"},
            {"agent", "coder"},
            {"instructions", "Create f1.txt."},
            {"file_mods", {{{"path", "f1.txt"}, {"op", "create"}, {"spec", "a line"}}}}}}},
         {"tests",
          {{{"id", "T1V1"},
            {"title", "the file exists"},
            {"validator",
             {{"type", "command"}, {"params", {{"cmd", "cat"}, {"args", {"f1.txt"}}}}}}}}}}}}};
  return Reply(nlohmann::json(plan.dump()).dump());
}

std::string fileReply() {
  return Reply(nlohmann::json("<<<FILE f1.txt>>>\nline 1\n<<<END>>>\n").dump());
}

const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "rest-of-png";

// The texts of every message of a chat request the loopback model received.
std::string promptOf(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  std::string out;
  if (j.is_object() && j.contains("messages"))
    for (const auto& m : j["messages"])
      if (m.contains("content") && m["content"].is_string()) out += m["content"].get<std::string>();
  return out;
}

class RunContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setEnv("TESSIVANE_DATA_DIR", dir_.Join("data"));
    setEnv("TESSIVANE_HOME", dir_.Join("home"));
    auto cfg = guardian::testing::LoopbackModelConfig(fake_.URL());
    ASSERT_TRUE(g_->SaveConfig(base::Context::Background(), &cfg));
    ASSERT_TRUE(base::MkdirAll(ws_));
    shell_ = std::make_shared<RecordingAgentLoopShell>();
    shell_->AddWindow("main");
    SetAgentLoopShell(shell_);
    svc_ = std::make_unique<AgentLoopService>(dir_.Join("runs"), g_);
    svc_->SetCommandAllowlist({"cat"});
    svc_->SetLoopLockLookup(
        [](const std::string&) { return std::vector<std::string>{"locked.txt"}; });
  }
  void TearDown() override {
    svc_.reset();
    SetAgentLoopShell(nullptr);
    for (const auto& [name, value, had] : saved_)
      had ? (void)::setenv(name.c_str(), value.c_str(), 1) : (void)::unsetenv(name.c_str());
  }
  void setEnv(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.push_back({name, old ? old : "", old != nullptr});
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Binds the project at `root` to a built-in framework skill and returns that skill.
  skills::ManagedSkill bindFramework(const std::string& root) {
    const auto skill = skills::BundledStore{}.List().at(0);
    auto state = paths::ProjectStateDir(root);
    EXPECT_TRUE(state);
    EXPECT_TRUE(base::MkdirAll(*state));
    EXPECT_TRUE(base::WriteFile(*state + "/framework-skill.json",
                                R"({"schemaVersion": 1, "skillId": ")" + skill.id + R"("})"));
    return skill;
  }

  struct Saved {
    std::string name, value;
    bool had;
  };
  std::vector<Saved> saved_;
  base::TempDir dir_{"run-context-"};
  std::string ws_ = dir_.Join("ws");
  FakeProvider fake_;
  std::shared_ptr<guardian::Guardian> g_ = std::make_shared<guardian::Guardian>();
  std::shared_ptr<RecordingAgentLoopShell> shell_;
  std::unique_ptr<AgentLoopService> svc_;
};

TEST_F(RunContextTest, ThePlannerSeesTheSharedContextAndTheStagedGoalImages) {
  const auto skill = bindFramework(ws_);
  fake_.PushJSON(200, onePlan());
  LoopProposeRequest req;
  req.Goal = "create a file";
  req.Workdir = ws_;
  req.GoalImages = {{base::Base64Encode(kPng), "image/png"}};
  auto proposed = svc_->Propose(req);
  ASSERT_TRUE(proposed) << proposed.error().message();
  const auto id = proposed->RunID;

  // The image sits in the run's scratch folder, and nodes are told where.
  const auto scratch = RunTmpDir(ws_, id);
  ASSERT_FALSE(scratch.empty());
  const auto image = scratch + "/attachments/image-1.png";
  EXPECT_EQ(*base::ReadFile(image), kPng);
  const auto board = svc_->RunBlackboard(id);
  ASSERT_TRUE(board.contains("tessivane:goal-image-context"));
  EXPECT_NE(board["tessivane:goal-image-context"].get<std::string>().find(image),
            std::string::npos);

  // The plan was asked for with the shared context of the workdir.
  ASSERT_EQ(fake_.Requests().size(), 1u);
  const auto prompt = promptOf(fake_.Requests()[0].body);
  for (const std::string& want : {
           "PROJECT_ROOT: " + ws_ + "\n",
           std::string("RECOLLO_PROJECT: local_ws\n"),
           std::string("LOCKED_FILES: locked.txt — "),
           "TMP_DIR: " + scratch + " (scratchpad",
           std::string("This orientation carries no browse tools of its own"),
           "  - " + std::string(base::TrimSpace(skill.name)),
           std::string("The playbook above is NOT in context"),
       })
    EXPECT_NE(prompt.find(want), std::string::npos) << want;
  auto [meta, st] = agentloop::ReadMeta(svc_->RunDir(id));
  ASSERT_TRUE(st);
  EXPECT_EQ(meta.RecolloProject, "local_ws");
}

TEST_F(RunContextTest, AStarterProjectRunUsesItsDemoMemoryAndInlinesItsPlaybookWhenScaffolding) {
  const auto instance = dir_.Join("data/starter-projects/shop-20260101-120000-0a1b2c/shop");
  ASSERT_TRUE(base::MkdirAll(instance));
  const auto skill = bindFramework(instance);
  fake_.PushJSON(200, onePlan());
  LoopProposeRequest req;
  req.Goal = "scaffold the shop";
  req.Workdir = ws_;
  req.contextProjectRoot = " " + instance + " ";
  req.scaffoldingNewProject = true;
  auto proposed = svc_->Propose(req);
  ASSERT_TRUE(proposed) << proposed.error().message();
  const auto prompt = promptOf(fake_.Requests().at(0).body);
  EXPECT_NE(prompt.find("PROJECT_ROOT: " + ws_ + "\n"), std::string::npos);
  EXPECT_NE(prompt.find("RECOLLO_PROJECT: shop_demo_0a1b2c\n"), std::string::npos);
  EXPECT_NE(prompt.find("BOUND PROJECT PLAYBOOK (already in context"), std::string::npos);
  EXPECT_NE(prompt.find(skills::BodyForContext(skill.body).substr(0, 200)), std::string::npos);
  auto [meta, st] = agentloop::ReadMeta(svc_->RunDir(proposed->RunID));
  ASSERT_TRUE(st);
  EXPECT_EQ(meta.RecolloProject, "shop_demo_0a1b2c");
}

TEST_F(RunContextTest, GoalImagesThatCannotBeStagedStopTheProposal) {
  LoopProposeRequest req;
  req.Goal = "look at this";
  req.Workdir = ws_;
  req.GoalImages = {{base::Base64Encode("plain text, not an image"), "image/png"}};
  auto proposed = svc_->Propose(req);
  ASSERT_FALSE(proposed);
  EXPECT_EQ(proposed.error().message(),
            "stage chat attachments: chat image 1 must be PNG, JPEG, GIF or WebP");
  EXPECT_TRUE(fake_.Requests().empty());
  auto runs = svc_->ListRuns();
  ASSERT_TRUE(runs);
  for (const auto& r : *runs) EXPECT_FALSE(r.InMemory);
}

TEST_F(RunContextTest, ModelSwapsMayOnlyNameModelsTheGuardianResolves) {
  const auto check = guardianModelChainValidator(g_);
  EXPECT_TRUE(check("m"));
  EXPECT_FALSE(check("no-such-model"));
  EXPECT_FALSE(guardianModelChainValidator(nullptr)("m"));
}

TEST_F(RunContextTest, RunsBindTheServiceRegistryToTheirMemoryProjectButKeepAReplacedOne) {
  auto own = svc_->loopExecutorsForProject("local_ws");
  ASSERT_TRUE(own);
  const auto kinds = own->Kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "pi_agent"), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "memory_read"), kinds.end());

  auto replaced = agentloop::NewExecutorRegistry();
  svc_->loopExecutors = [replaced] { return replaced; };
  EXPECT_EQ(svc_->loopExecutorsForProject("local_ws"), replaced);
  svc_->loopExecutors = nullptr;
  EXPECT_TRUE(svc_->loopExecutorsForProject("local_ws"));
}

TEST_F(RunContextTest, RecordedViewsCarryTheFolderPreflightRecord) {
  fake_.PushJSON(200, onePlan());
  fake_.PushJSON(200, fileReply());
  LoopProposeRequest req;
  req.Goal = "create a file";
  req.Workdir = ws_;
  auto proposed = svc_->Propose(req);
  ASSERT_TRUE(proposed) << proposed.error().message();
  const auto id = proposed->RunID;
  ASSERT_TRUE(svc_->Confirm(id));
  ASSERT_EQ(svc_->WaitRun(id), "done");
  ASSERT_TRUE(svc_->Discard(id));

  auto bare = svc_->GetRun(id);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_FALSE(bare->TaskBreakdownPreflight);
  EXPECT_FALSE(ToJSON(*bare).contains("taskBreakdownPreflight"));

  core::TaskBreakdownPreflight p;
  p.Execution = "pi";
  p.Status = "passed";
  p.PlanTaskCount = 1;
  ASSERT_TRUE(writeTaskBreakdownPreflight(svc_->RunDir(id), p));
  auto recorded = svc_->GetRun(id);
  ASSERT_TRUE(recorded) << recorded.error().message();
  ASSERT_TRUE(recorded->TaskBreakdownPreflight);
  EXPECT_EQ(recorded->TaskBreakdownPreflight->Status, "passed");
  EXPECT_EQ(ToJSON(*recorded)["taskBreakdownPreflight"]["status"], "passed");

  auto loaded = svc_->LoadRun(id);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(svc_->IsRunLive(id));
  ASSERT_TRUE(loaded->TaskBreakdownPreflight);
  EXPECT_EQ(loaded->TaskBreakdownPreflight->PlanTaskCount, 1);
}

}  // namespace
}  // namespace tessivane::services
