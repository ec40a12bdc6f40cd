#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

#include "internal/base/http_server.h"
#include "internal/guardian/guardian.h"
#include "services/agentloop/memory_read.h"
#include "services/agentloop/memory_write.h"
#include "services/agentloop/node_fixture_test.h"

namespace tessivane::services {
namespace {

using agentloop::Node;
using testing::kBg;
using testing::NodeFixture;

// A loopback endpoint that records requests and answers with a fixed status and body.
class Endpoint {
 public:
  explicit Endpoint(int status = 200, std::string body = "{}")
      : status_(status), body_(std::move(body)) {
    server_.HandlePrefix("", "/", [this](const base::ServerRequest& r) {
      std::lock_guard lock(mu_);
      requests.push_back(r);
      return base::ServerResponse{.status = status_, .body = body_};
    });
    EXPECT_TRUE(server_.Start());
  }
  std::string url() const { return server_.url(); }
  std::vector<base::ServerRequest> requests;

 private:
  base::HttpServer server_;
  std::mutex mu_;
  int status_;
  std::string body_;
};

// Sets an environment variable for one test.
struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name); }
  const char* name;
};

TEST(MemoryWrite, WebhookGetsTheDocumentAndTheBearerKey) {
  Endpoint hook;
  ScopedEnv key("H23_WEBHOOK_KEY", "s3cret");
  NodeFixture f;
  f.engine->SetBlackboard("summary", "tests pass");
  memoryWriteExecutor ex;
  ASSERT_TRUE(f.Run(ex, Node{.ID = "remember",
                             .Kind = "memory_write",
                             .Spec = {{"provider", "webhook"},
                                      {"api_url", hook.url() + "/hook"},
                                      {"api_key", "env:H23_WEBHOOK_KEY"},
                                      {"project", "P"},
                                      {"content", "run said: {{summary}}"}}}));
  EXPECT_EQ(f.last->Status, agentloop::StatusPassed) << f.last->LastErr;
  EXPECT_EQ(f.last->OutputText("evidence"), "memory written via webhook");
  ASSERT_EQ(hook.requests.size(), 1u);
  const auto& r = hook.requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/hook");
  EXPECT_EQ(r.headers.Get("Authorization"), "Bearer s3cret");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(
      r.body,
      R"({"source":"tessivane-agentloop","content":"run said: tests pass","project":"P","run_id":"r1"})");
}

TEST(MemoryWrite, FailuresSwitchesAndKeys) {
  Endpoint broken(500, "  " + std::string(3000, 'x') + "  ");
  NodeFixture f;
  memoryWriteExecutor ex;
  // A failing webhook fails the node with the first 2048 bytes of its answer.
  ASSERT_TRUE(f.Run(ex, Node{.ID = "a",
                             .Kind = "memory_write",
                             .Spec = {{"provider", "webhook"}, {"api_url", broken.url()}}}));
  EXPECT_EQ(f.last->Status, agentloop::StatusFailed);
  EXPECT_EQ(f.last->LastErr,
            "memory write failed: webhook write: HTTP 500: " + std::string(2046, 'x'));
  // The document names the run when there is no content template.
  auto sent = nlohmann::json::parse(broken.requests.at(0).body);
  EXPECT_EQ(sent["content"], "Agent loop run r1 update (no content template).");

  const struct {
    nlohmann::json spec;
    bool best_effort_passes;
    std::string error;
  } cases[] = {
      {{{"provider", "webhook"}}, false, "webhook provider requires api_url"},
      {{{"provider", "webhook"}, {"best_effort", true}}, true, "webhook provider requires api_url"},
      {{{"provider", "Mem0"}}, false, "unknown memory provider \"Mem0\" (recollo, mem0, webhook)"},
      {{{"provider", "mem0"}, {"api_url", broken.url()}, {"api_key", "sk-literal"}},
       false,
       "api_key must name a secret (env:NAME), not hold the key itself"},
      {{{"provider", "mem0"}, {"api_url", broken.url()}, {"api_key", "env:H23_UNSET_KEY"}},
       false,
       "api_key refers to \"env:H23_UNSET_KEY\", which is not set"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(f.Run(ex, Node{.ID = "n" + c.spec.dump(), .Kind = "memory_write", .Spec = c.spec}));
    if (c.best_effort_passes) {
      EXPECT_EQ(f.last->Status, agentloop::StatusPassed);
      EXPECT_EQ(f.last->OutputText("memory_error"), c.error);
    } else {
      EXPECT_EQ(f.last->Status, agentloop::StatusFailed);
      EXPECT_EQ(f.last->LastErr, "memory write failed: " + c.error) << c.spec.dump();
    }
  }
  {
    // A key is never sent in the clear to a host that is not loopback.
    ScopedEnv key("H23_PLAIN_KEY", "k");
    ASSERT_TRUE(f.Run(ex, Node{.ID = "plain",
                               .Kind = "memory_write",
                               .Spec = {{"provider", "webhook"},
                                        {"api_url", "http://memory.example.com/hook"},
                                        {"api_key", "env:H23_PLAIN_KEY"}}}));
    EXPECT_EQ(f.last->LastErr,
              "memory write failed: refusing to send a key to "
              "\"http://memory.example.com/hook\": keys travel only over https (or to a "
              "loopback address)");
  }

  const size_t sent_before = broken.requests.size();
  {
    ScopedEnv off("TESSIVANE_MEMORY_WRITE", " OFF ");
    ASSERT_TRUE(f.Run(ex, Node{.ID = "off",
                               .Kind = "memory_write",
                               .Spec = {{"provider", "webhook"}, {"api_url", broken.url()}}}));
    EXPECT_EQ(f.last->Status, agentloop::StatusPassed);
    EXPECT_EQ(f.last->OutputText("evidence"), "memory write skipped (TESSIVANE_MEMORY_WRITE=0)");
  }
  memoryWriteExecutor local;
  local.disabled = true;
  ASSERT_TRUE(f.Run(local, Node{.ID = "local", .Kind = "memory_write"}));
  EXPECT_EQ(f.last->OutputText("evidence"),
            "memory write skipped (run-local persistence disabled)");
  EXPECT_EQ(broken.requests.size(), sent_before);

  auto bad = f.Run(ex, Node{.ID = "bad", .Kind = "memory_write", .Spec = {{"best_effort", "yes"}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("memory_write node bad: invalid spec: "));
}

TEST(MemoryWrite, RecolloProjectFallsBackToTheDefault) {
  Endpoint service;
  auto g = std::make_shared<guardian::Guardian>();
  auto cfg = g->GetConfig();
  cfg.RecolloAPIURL = service.url() + "/api/v1";
  cfg.RecolloAPIKey = "configured";
  ASSERT_TRUE(g->SaveConfig(kBg, &cfg));
  NodeFixture f;
  memoryWriteExecutor ex;
  ex.g = g;
  ASSERT_TRUE(f.Run(ex, Node{.ID = "w", .Kind = "memory_write", .Spec = {{"content", "note"}}}));
  EXPECT_EQ(f.last->Status, agentloop::StatusPassed) << f.last->LastErr;
  ASSERT_EQ(service.requests.size(), 1u);
  EXPECT_EQ(service.requests[0].headers.Get("Authorization"), "Bearer configured");
  EXPECT_NE(service.requests[0].body.find("\"tessivane_v1\""), std::string::npos)
      << service.requests[0].body;
}

TEST(MemoryRead, RecallSummaryLimitsAndUnavailableService) {
  EXPECT_EQ(
      summarizeRecalledMemory(
          R"({"results":[{"content":" first ","keypath":"a.b"},{"content":"second"},{"content":"  "}]})"),
      "a.b:\nfirst\n\nsecond");
  EXPECT_EQ(summarizeRecalledMemory("  plain text \n"), "plain text");

  Endpoint service(200, "{\"results\":[{\"content\":\"" + std::string(5000, 'm') + "\"}]}");
  NodeFixture f("the goal");
  memoryReadExecutor ex;
  ex.apiURL = service.url();
  ex.defaultProject = "proj";
  ASSERT_TRUE(f.Run(ex, Node{.ID = "r", .Kind = "memory_read"}));
  const std::string want = std::string(4000, 'm') + "\n\u2026 (recall truncated)";
  EXPECT_EQ(f.last->OutputText("text"), want);
  EXPECT_EQ(f.last->OutputText("query"), "the goal");
  EXPECT_EQ(f.last->OutputText("evidence"),
            "recalled " + std::to_string(want.size()) + " characters of prior project memory");
  EXPECT_EQ(f.engine->BlackboardValue("agentloop/recalled-memory"), want);
  EXPECT_NE(service.requests.at(0).body.find("\"proj\""), std::string::npos);

  NodeFixture none;
  memoryReadExecutor unconfigured;
  unconfigured.g = std::make_shared<guardian::Guardian>();
  ASSERT_TRUE(none.Run(unconfigured, Node{.ID = "r", .Kind = "memory_read"}));
  EXPECT_EQ(none.last->Status, agentloop::StatusPassed);
  EXPECT_EQ(none.last->OutputText("memory_error"), "no memory endpoint is configured");
  EXPECT_EQ(none.last->OutputText("text"), "");
  EXPECT_TRUE(none.engine->BlackboardValue("agentloop/recalled-memory").is_null());

  auto other = none.Run(unconfigured,
                        Node{.ID = "o", .Kind = "memory_read", .Spec = {{"provider", "mem0"}}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "memory_read node o: unknown provider \"mem0\"");
}

TEST(MergeStats, ReportsFoldIntoRunningTotals) {
  auto board = std::make_shared<nlohmann::json>(nlohmann::json::object());
  agentloop::ValidateContext vc{.Blackboard = board};
  auto stats = [&] {
    return nlohmann::json::parse((*board)["services/agentloop/merge-stats"].get<std::string>());
  };
  recordLoopMergeStats(vc, RuleRegressionReport{.Summary = {.RulesTotal = 4, .RulesPassing = 4}});
  EXPECT_EQ((*board)["services/agentloop/merge-stats"],
            R"({"stats":{"regressions":0,"preventedRegressions":0,"verificationRuns":1,)"
            R"("newFailures":0,"ruleRegressions":0,"warnings":0,"fixedBaseline":0,)"
            R"("changedFiles":0,"rulesVerified":4,"ruleWarnings":0,"rulesPending":0,)"
            R"("rulesFailing":0,"rulesModified":4,"symbolsTouched":0},"caughtRuleIds":null})");

  recordLoopMergeStats(vc, RuleRegressionReport{.Summary = {.RulesTotal = 4, .RulesError = 1},
                                                .NewFailures = {{"R2"}, {""}},
                                                .Preexisting = {{"R9"}}});
  EXPECT_EQ(stats()["stats"]["verificationRuns"], 1);
  EXPECT_EQ(stats()["stats"]["rulesPending"], 1);
  EXPECT_EQ(stats()["stats"]["regressions"], 2);
  EXPECT_EQ(stats()["stats"]["warnings"], 1);
  recordLoopMergeStats(vc, RuleRegressionReport{.Summary = {.RulesTotal = 4, .RulesPassing = 4},
                                                .RepairedRuleIDs = {"R2"}});
  EXPECT_EQ(stats()["caughtRuleIds"], nlohmann::json({"R2"}));
  EXPECT_EQ(stats()["stats"]["verificationRuns"], 2);
  EXPECT_EQ(stats()["stats"]["fixedBaseline"], 1);
}

}  // namespace
}  // namespace tessivane::services
