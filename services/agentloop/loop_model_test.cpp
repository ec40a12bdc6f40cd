#include "services/agentloop/loop_model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/agentloop/architect_planner.h"
#include "internal/agentloop/engine.h"
#include "internal/agentloop/file_kv.h"
#include "internal/agentloop/llm_agent.h"
#include "internal/agentloop/memory.h"
#include "internal/agentloop/write_policy.h"
#include "internal/base/files.h"
#include "internal/base/temp_dir.h"
#include "internal/guardian/guardian.h"
#include "internal/guardian/testing.h"
#include "internal/llm/fake_provider.h"
#include "services/agentloop/gate_commands.h"

namespace tessivane::services {
namespace {

using llm::testing::FakeProvider;
using llm::testing::Reply;

std::string quoted(const std::string& s) {
  return nlohmann::json(s).dump();
}

std::string readFile(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text of every user message a provider request carried.
std::string userText(const base::ServerRequest& r) {
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  std::string out;
  if (body.is_object() && body["messages"].is_array())
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "user" && m["content"].is_string()) out += m["content"];
  return out;
}

class LoopRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guardian::testing::TraceCapture::Get();
    auto cfg = guardian::testing::LoopbackModelConfig(fake_.URL());
    ASSERT_TRUE(g_->SaveConfig(base::Context::Background(), &cfg));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("kv")));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("ws")));
  }

  FakeProvider fake_;
  std::shared_ptr<guardian::Guardian> g_ = std::make_shared<guardian::Guardian>();
  base::TempDir dir_{"loop-run-"};
};

TEST_F(LoopRunTest, CoderCardOutOfScopeWriteIsDeniedRetriedAndTheGatePasses) {
  const std::string plan = R"({"tasks":[{"id":"T1","title":"answer file","actions":[
      {"id":"T1A1","title":"write a.txt","agent":"coder","instructions":"Write a.txt.",
       "file_mods":[{"path":"a.txt","op":"create","spec":"the answer"}]}],
    "tests":[{"id":"T1V1","title":"answer is two","validator":{"type":"command",
       "params":{"cmd":"grep","args":["-q","answer=2","a.txt"]}}}]}]})";
  fake_.PushJSON(200, Reply(quoted(plan)));
  fake_.PushJSON(200, Reply(quoted("<<<FILE a.txt>>>\nanswer=1\n<<<END>>>\n"
                                   "<<<FILE b.txt>>>\nstray\n<<<END>>>\n")));
  fake_.PushJSON(500, R"({"error":{"message":"upstream exploded"}})");
  fake_.PushJSON(200, Reply(quoted("<<<FILE a.txt>>>\nanswer=2\n<<<END>>>\n")));

  // Scoped enforcement: a coder card may write only its approved files.
  agentloop::ActiveWritePolicy = 1;
  // The plan's gate command passes the allowlist and the guardian like any other command.
  commandPolicy commands;
  commands.Allow = {"grep"};
  commands.Policy = guardianCommandPolicyCheck(g_);
  agentloop::SetCommandAuthorizer(gateCommandAuthorizer(commands));
  struct restore {
    ~restore() {
      agentloop::ActiveWritePolicy = 0;
      agentloop::SetCommandAuthorizer(nullptr);
    }
  } restorePolicy;

  agentloop::Config cfg;
  cfg.RunID = "r1";
  cfg.Goal = "write the answer";
  cfg.Workdir = dir_.Join("ws");
  cfg.Router = newLoopRouterWithContextMode(g_, "", {}, cfg.Workdir, nullptr, "", {});
  cfg.Agents = agentloop::DefaultAgents(*cfg.Router);
  cfg.Store = std::make_shared<agentloop::FileKV>(dir_.Join("kv"));
  auto mem = agentloop::NewNaiveMemory(base::Context::Background(), cfg.Store, "mem");
  ASSERT_TRUE(mem);
  cfg.Memory = *mem;
  cfg.Planner = std::make_shared<agentloop::ArchitectPlanner>();
  auto e = agentloop::New(cfg);
  ASSERT_TRUE(e) << e.error().message();
  auto& eng = **e;
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(eng.ProposePlan(ctx));
  ASSERT_TRUE(eng.ConfirmPlan(ctx));
  auto st = eng.Run(ctx);
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_EQ(readFile(dir_.Join("ws/a.txt")), "answer=2");
  EXPECT_FALSE(base::Exists(dir_.Join("ws/b.txt")));
  for (const char* id : {"T1A1", "T1V1", "G-T1", "CK-T1"})
    EXPECT_EQ(eng.Graph->Node(id)->Status, agentloop::StatusPassed) << id;
  EXPECT_EQ(eng.Graph->Node("CK-T1")->OutputText("snapshot_key"),
            "agentloop/run/r1/checkpoint/CK-T1");

  const auto reqs = fake_.Requests();
  // The plan, the first reply, the second attempt that met the HTTP 500, and its retry.
  ASSERT_EQ(reqs.size(), 4u);
  const std::string second = userText(reqs[2]);
  EXPECT_NE(second.find("WORKSPACE GUARD rejected part of your last change:\n- DENIED writes "
                        "outside this visible task's approved file scope: b.txt\n"),
            std::string::npos)
      << second;
  EXPECT_EQ(userText(reqs[1]).find("WORKSPACE GUARD"), std::string::npos);
  // The coder's system prompt opens with the run's working memory, writable for the coder.
  const std::string coderBody = reqs[1].body;
  EXPECT_NE(coderBody.find("## SWARM WORKING MEMORY"), std::string::npos);
  EXPECT_NE(coderBody.find("You are node `T1A1` (role: coder)"), std::string::npos);
  EXPECT_NE(coderBody.find("memory_set(key,value)"), std::string::npos);
  EXPECT_NE(userText(reqs[3]).find("ACTION ATTEMPT RECOVERY:\nThe provider interrupted"),
            std::string::npos);
}

TEST_F(LoopRunTest, OnlyRuleValidatorCallsRetryATransientFailure) {
  guardianLoopLLM client;
  client.g = g_;
  for (const std::string kind : {"rule", "test"}) {
    fake_.PushJSON(500, R"({"error":{"message":"busy"}})");
    fake_.PushJSON(200, Reply(R"("PASS")"));
    const size_t before = fake_.Requests().size();
    agentloop::CompletionRequest req;
    req.System = "judge";
    req.Messages = {{.Role = "user", .Content = "is it fine?"}};
    req.Meta = {{"role", "validator"}, {"kind", " " + kind + " "}};
    auto r = client.Complete(base::Context::Background(), req);
    if (kind == "rule") {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Text, "PASS");
      EXPECT_EQ(fake_.Requests().size() - before, 2u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(fake_.Requests().size() - before, 1u);
      // Drain the unused reply.
      ASSERT_TRUE(client.Complete(base::Context::Background(), req));
    }
  }
}

}  // namespace
}  // namespace tessivane::services
