#include "services/agentloop/web_loops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"
#include "internal/guardian/guardian.h"
#include "internal/launch/manager.h"
#include "internal/llm/fake_provider.h"
#include "internal/llm/swarm/tools/browser.h"
#include "internal/guardian/testing.h"
#include "services/agentloop/loop_model.h"

namespace tessivane::services {
namespace {

using namespace std::chrono_literals;
using llm::testing::FakeProvider;
using llm::testing::Reply;

std::string quoted(const std::string& s) {
  return nlohmann::json(s).dump();
}

std::string toolCall(const std::string& name, const nlohmann::json& args) {
  return Reply("null", "tool_calls",
               R"(,"tool_calls":[{"id":"c1","type":"function","function":{"name":")" + name +
                   R"(","arguments":)" + quoted(args.dump()) + "}}]");
}

TEST(WebExtraction, ParseAndPersist) {

  base::TempDir dir("extract-");
  persistWebExtraction(dir.path(), "nothing here");
  EXPECT_FALSE(base::Exists(dir.Join("extraction.json")));
  persistWebExtraction(
      dir.path(), "Done.\n```json\n[{\"title\":\"A <b>\",\"url\":\"https://a.example\"}]\n```");
  EXPECT_EQ(*base::ReadFile(dir.Join("extraction.json")),
            "{\n  \"items\": [\n    {\n      \"title\": \"A \\u003cb\\u003e\",\n      \"url\": "
            "\"https://a.example\"\n    }\n  ]\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("extraction.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

class WebLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", dir_.Join("home").c_str(), 1);
    ::setenv("TESSIVANE_AGENTLOOP_DIR", dir_.Join("runs").c_str(), 1);
    ASSERT_TRUE(base::MkdirAll(dir_.Join("home")));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("ws")));
    auto cfg = guardian::testing::LoopbackModelConfig(fake_.URL());
    ASSERT_TRUE(g_->SaveConfig(base::Context::Background(), &cfg));
    client_.g = g_;
    client_.workdir = dir_.Join("ws");
    loopSwarmEvent = [this](const std::string& e, const std::map<std::string, std::string>& p) {
      events_.push_back(e + " " + nlohmann::json(p).dump());
    };
    loopSwarmLog = [this](const std::string&, const std::string& level, const std::string& msg,
                          const std::string& task) {
      logs_.push_back(level + " " + task + " " + msg);
    };
  }
  void TearDown() override { stopLoopRunWebResources("web-run"); }

  agentloop::CompletionRequest request(const std::string& role) {
    agentloop::CompletionRequest req;
    req.System = "Check the plans page.";
    req.Messages = {{.Role = "user", .Content = "verify it"}};
    req.Meta = {{"role", role}, {"run", "web-run"}, {"task", "T1"}};
    return req;
  }

  FakeProvider fake_;
  std::shared_ptr<guardian::Guardian> g_ = std::make_shared<guardian::Guardian>();
  base::TempDir dir_{"web-loop-"};
  guardianLoopLLM client_;
  std::vector<std::string> events_, logs_;
};

TEST_F(WebLoopTest, NoLaunchConfigAndNativeAppsAreSkipped) {
  auto r = client_.Complete(base::Context::Background(), request("browser-tester"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text,
            "VERDICT: SKIP — workspace has no runnable launch config (script/vscode/framework); "
            "in-app browser verification did NOT run.");
  ASSERT_TRUE(base::WriteFile(dir_.Join("ws/run.sh"), "# tessivane:native\nsleep 5\n", 0755));
  r = client_.Complete(base::Context::Background(), request("browser-tester"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text,
            "VERDICT: SKIP — native app launch (run.sh); UI testing for native apps runs via "
            "Halvern, not the in-app browser.");
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_TRUE(events_.empty());
}

TEST_F(WebLoopTest, WebTestDrivesTheLaunchedAppAndKeepsProof) {
  ASSERT_TRUE(base::WriteFile(dir_.Join("ws/index.html"),
                              "<html><head><title>Plans</title></head><body><h1>Three plans</h1>"
                              "</body></html>"));
  ASSERT_TRUE(base::WriteFile(dir_.Join("ws/run.sh"),
                              "#!/bin/sh\nexec python3 -m http.server \"$PORT\" --bind 127.0.0.1\n",
                              0755));
  // The app is already up for this run: the web test reuses it.
  auto app = launch::SharedManager().EnsureStarted("web-run", dir_.Join("ws"), "", 60s);
  ASSERT_TRUE(app) << app.error().message();
  ASSERT_NE(*app, nullptr);
  const std::string url = (*app)->BaseURL();
  fake_.PushJSON(200, toolCall("browser_navigate", {{"url", url + "/"}}));
  fake_.PushJSON(200, Reply(quoted("Three plans shown — met\nVERDICT: PASS")));
  auto r = client_.Complete(base::Context::Background(), request("browser-tester"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(
      r->Text.starts_with("Three plans shown — met\nVERDICT: PASS\n\n[proof] web-test "
                          "screenshot: " +
                          dir_.Join("runs/web-run/artifacts/webtest-")))
      << r->Text;
  EXPECT_EQ(launch::SharedManager().Peek("web-run"), *app);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0],
            "swarm:browser {\"id\":\"web-run\",\"state\":\"started\",\"url\":\"" + url + "\"}");
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_EQ(
      logs_[0],
      "info T1 web test started — the agent's browser is live in the Browser tab (" + url + ")");
  const auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body.find("The app is running at " + url), std::string::npos);
  EXPECT_NE(reqs[0].body.find("You are a Web Test agent."), std::string::npos);
  EXPECT_NE(reqs[1].body.find("Plans"), std::string::npos);

  // A verdict without tool calls is not trusted.
  fake_.PushJSON(200, Reply(quoted("VERDICT: PASS")));
  r = client_.Complete(base::Context::Background(), request("browser-tester"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text,
            "VERDICT: FAIL — the tester made no browser tool calls; verification was NOT "
            "performed (a verdict without tool evidence is invalid).");
  EXPECT_EQ(r->Usage.Input, 11);

  stopLoopRunWebResources("web-run");
  EXPECT_EQ(launch::SharedManager().Peek("web-run"), nullptr);
  EXPECT_EQ(llm::swarm::tools::Browsers().Existing("web-run"), nullptr);
}

TEST_F(WebLoopTest, WebAutomationWritesTheExtraction) {
  fake_.PushJSON(200, Reply(quoted("Found "
                                   "it.\n```json\n{\"items\":[{\"title\":\"Docs\",\"url\":\"https:/"
                                   "/docs.example\"}]}\n```")));
  auto r = client_.Complete(base::Context::Background(), request("web-agent"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Text.starts_with("Found it."));
  EXPECT_NE(base::ReadFile(dir_.Join("ws/extraction.json"))->find("https://docs.example"),
            std::string::npos);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], "swarm:browser {\"id\":\"web-run\",\"state\":\"started\"}");
  const auto reqs = fake_.Requests();
  EXPECT_NE(reqs[0].body.find("WEB AUTOMATION TASK"), std::string::npos);
  llm::swarm::tools::Browsers().SetFactory([](const base::Context&) {
    return base::Result<std::shared_ptr<llm::swarm::tools::BrowserSession>>(
        llm::swarm::tools::NewHttpBrowserSession());
  });
  (void)llm::swarm::tools::Browsers().Session(base::Context::Background(), "default");
  llm::swarm::tools::Browsers().SetFactory(nullptr);
  stopLoopRunWebResources("");
  EXPECT_EQ(llm::swarm::tools::Browsers().Existing("default"), nullptr);
}

}  // namespace
}  // namespace tessivane::services
