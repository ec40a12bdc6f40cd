#include "services/agentloop/web_verify.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/agentloop/builtin_loops.h"
#include "internal/agentloop/compile_options.h"
#include "internal/agentloop/loop_compiler.h"
#include "internal/base/files.h"
#include "internal/base/http_server.h"
#include "internal/base/temp_dir.h"
#include "internal/guardian/guardian.h"
#include "internal/guardian/testing.h"
#include "internal/launch/deps.h"
#include "internal/launch/manager.h"
#include "internal/llm/swarm/tools/browser.h"
#include "services/agentloop/ui_test_gate.h"

namespace tessivane::services {
namespace {

using agentloop::PlannedTask;

constexpr const char* kUIClause = "The home page shows a visible Sign in button";

// A chat-completions provider on 127.0.0.1 whose replies are computed from the request: the
// tester navigates to the address the first message names, then answers with `final`.
class LoopbackTester {
 public:
  LoopbackTester() {
    server_.HandlePrefix("", "/", [this](const base::ServerRequest& req) {
      base::ServerResponse r;
      r.status = 200;
      r.headers.Set("Content-Type", "application/json");
      std::lock_guard lk(mu_);
      ++calls_;
      std::string url;
      static const RE2 kApp(R"(The app is running at (\S+) )");
      const bool toolDone = req.body.find("\"role\":\"tool\"") != std::string::npos;
      if (navigations_ > 0 && !toolDone && RE2::PartialMatch(req.body, kApp, &url)) {
        --navigations_;
        const std::string args = nlohmann::json{{"url", url + "/"}}.dump();
        r.body = reply(
            "null", "tool_calls",
            R"(,"tool_calls":[{"id":"c1","type":"function","function":{"name":"browser_navigate","arguments":)" +
                nlohmann::json(args).dump() + "}}]");
      } else {
        const std::string text = finals_.empty() ? "" : finals_.front();
        if (finals_.size() > 1) finals_.erase(finals_.begin());
        r.body = reply(nlohmann::json(text).dump(), "stop", "");
      }
      return r;
    });
    EXPECT_TRUE(server_.Start());
  }
  // The next `navigations` conversations navigate first; final replies are used in order, the
  // last one repeating.
  void Script(int navigations, std::vector<std::string> finals) {
    std::lock_guard lk(mu_);
    navigations_ = navigations;
    finals_ = std::move(finals);
  }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::string URL() const { return server_.url(); }

 private:
  static std::string reply(const std::string& content, const std::string& finish,
                           const std::string& extra) {
    return R"({"choices":[{"message":{"role":"assistant","content":)" + content + extra +
           R"(},"finish_reason":")" + finish +
           R"("}],"usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18}})";
  }
  base::HttpServer server_;
  std::mutex mu_;
  int navigations_ = 0;
  std::vector<std::string> finals_;
  int calls_ = 0;
};

constexpr const char* kServer = R"(const http = require('http');
const fs = require('fs');
const broken = fs.existsSync('broken.flag');
http.createServer((req, res) => {
  if (broken) { res.writeHead(503); res.end('down'); return; }
  res.writeHead(200, {'Content-Type': 'text/html'});
  res.end('<html><head><title>Home</title></head><body><h1>Welcome</h1><button id="signin">Sign in</button></body></html>');
}).listen(Number(process.env.PORT), '127.0.0.1');
)";

// The start script rewrites a source file before it serves.
constexpr const char* kRunScript =
    "#!/bin/sh\nprintf 'export const started = \"%s\";\\n' \"$$\" > config.js\nexec node "
    "server.js\n";

class WebVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", dir_.Join("home").c_str(), 1);
    ::setenv("TESSIVANE_AGENTLOOP_DIR", dir_.Join("runs").c_str(), 1);
    ASSERT_TRUE(base::MkdirAll(dir_.Join("home")));
    ASSERT_TRUE(base::MkdirAll(ws()));
    ASSERT_TRUE(base::WriteFile(dir_.Join("ws/server.js"), kServer));
    ASSERT_TRUE(base::WriteFile(dir_.Join("ws/config.js"), "export const started = \"\";\n"));
    ASSERT_TRUE(base::WriteFile(dir_.Join("ws/run.sh"), kRunScript, 0755));
    auto cfg = guardian::testing::LoopbackModelConfig(tester_.URL());
    ASSERT_TRUE(g_->SaveConfig(base::Context::Background(), &cfg));
    for (auto& spec : agentloop::BuiltinLoopSpecs()) {
      if (spec.ID != "coding-tasks") continue;
      agentloop::CompileOptions opts;
      opts.Goal = "ship sign in";
      opts.Tasks = {PlannedTask{.ID = "task-1", .Title = "Sign in", .TaskContract = {kUIClause}},
                    PlannedTask{.ID = "task-2",
                                .Title = "Parse",
                                .TaskContract = {"ParseConfig returns an error for empty input"}}};
      auto g = agentloop::CompileLoopSpec(&spec, opts);
      ASSERT_TRUE(g) << g.error().message();
      graph_ = *g;
    }
    ASSERT_TRUE(graph_);
    for (const auto& n : graph_->NodesSorted())
      if (n->ID.ends_with("finalize-ui-test")) aggregateCard_ = n;
    ASSERT_TRUE(aggregateCard_);
    (*bb_)["agentloop/goal"] = "ship sign in";
    (*bb_)["contract_rules/sealed_contract/task-task-1"] = "sealed";
    (*bb_)["contract_rules/sealed_contract/aggregate"] = "sealed";
  }
  void TearDown() override {
    launch::SharedManager().Stop(run_);
    llm::swarm::tools::Browsers().Close(run_);
  }

  std::string ws() { return dir_.Join("ws"); }
  agentloop::ValidateContext context(const agentloop::NodePtr& node) {
    agentloop::ValidateContext vc;
    vc.RunID = run_;
    vc.Workdir = ws();
    vc.ArtifactDir = dir_.Join("artifacts");
    vc.Node = node;
    vc.Graph = graph_;
    vc.Blackboard = bb_;
    return vc;
  }
  agentloop::ValidationResult validate(const agentloop::NodePtr& node) {
    uiTestValidator v(g_, "");
    auto vc = context(node);
    auto r = v.Validate(base::Context::Background(), vc);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : agentloop::ValidationResult{};
  }
  agentloop::NodePtr taskCard() { return graph_->Node("t1.browser-check"); }

  base::TempDir dir_{"web-verify-"};
  LoopbackTester tester_;
  std::shared_ptr<guardian::Guardian> g_ = std::make_shared<guardian::Guardian>();
  agentloop::GraphPtr graph_;
  agentloop::NodePtr aggregateCard_;
  std::shared_ptr<nlohmann::json> bb_ = std::make_shared<nlohmann::json>(nlohmann::json::object());
  std::string run_ = "web-verify-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(WebVerifyTest, BrowserPassRecordsTheTaskProofAndTheAggregateReusesIt) {
  tester_.Script(2, {"Sign in button visible — met\n**VERDICT: PASS**"});
  auto r = validate(taskCard());
  ASSERT_TRUE(r.Passed) << r.Evidence;
  static const RE2 kBooted(
      R"(WEB VERIFY: app booted OK at (http://127\.0\.0\.1:\d+); browser verification PASSED against the goal\.)");
  std::string address;
  EXPECT_TRUE(RE2::PartialMatch(r.Evidence, kBooted, &address)) << r.Evidence;
  EXPECT_NE(r.Evidence.find("\nWEB VERIFY: restored config.js (modified) before contract "
                            "validation."),
            std::string::npos)
      << r.Evidence;
  EXPECT_NE(r.Evidence.find("\nWEB VERIFY: recorded content-addressed task proof sha256:"),
            std::string::npos)
      << r.Evidence;
  // The app is stopped and the file its start script rewrote is back.
  EXPECT_EQ(launch::SharedManager().Peek(run_), nullptr);
  EXPECT_EQ(*base::ReadFile(dir_.Join("ws/config.js")), "export const started = \"\";\n");
  auto receipt = decodeUIBrowserProofReceipt(bb_->at("ui_browser_proof/task-1"));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->nodeId, "t1.browser-check");
  EXPECT_EQ(receipt->clauseSetFingerprint, uiBrowserProofClauseSetFingerprint({kUIClause}));

  // The aggregate card reuses the child's proof without booting or browsing.
  auto child = taskCard();
  child->Status = agentloop::StatusPassed;
  child->SetOutput("evidence", r.Evidence);
  const int calls = tester_.Calls();
  auto agg = validate(aggregateCard_);
  EXPECT_TRUE(agg.Passed) << agg.Evidence;
  EXPECT_NE(agg.Evidence.find("WEB VERIFY: reused content-addressed child proof(s) "
                              "t1.browser-check because every approved UI clause was already "
                              "observed against unchanged candidate " +
                              receipt->candidateFingerprint + "."),
            std::string::npos)
      << agg.Evidence;
  EXPECT_EQ(tester_.Calls(), calls);

  // One changed source byte: the aggregate card boots and browses again.
  ASSERT_TRUE(base::WriteFile(dir_.Join("ws/server.js"), std::string(kServer) + " "));
  agg = validate(aggregateCard_);
  EXPECT_TRUE(agg.Passed) << agg.Evidence;
  EXPECT_EQ(agg.Evidence.find("reused content-addressed"), std::string::npos);
  EXPECT_NE(agg.Evidence.find("browser verification PASSED against the goal."), std::string::npos);
  EXPECT_GT(tester_.Calls(), calls);
}

TEST_F(WebVerifyTest, PassWithoutToolCallsAndBrokenAppsFail) {
  tester_.Script(0, {"Looks fine.\nVERDICT: PASS"});
  auto r = validate(taskCard());
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Disposition, "");
  EXPECT_NE(r.Evidence.find("browser verification reported PASS but made no browser tool calls"),
            std::string::npos)
      << r.Evidence;
  EXPECT_FALSE(bb_->contains("ui_browser_proof/task-1"));

  ASSERT_TRUE(base::WriteFile(dir_.Join("ws/broken.flag"), ""));
  tester_.Script(1, {"VERDICT: PASS"});
  const int calls = tester_.Calls();
  r = validate(taskCard());
  EXPECT_FALSE(r.Passed);
  EXPECT_NE(r.Evidence.find(" answered HTTP 503 — the served app is broken."), std::string::npos)
      << r.Evidence;
  EXPECT_EQ(tester_.Calls(), calls);
  EXPECT_EQ(launch::SharedManager().Peek(run_), nullptr);
}

TEST_F(WebVerifyTest, SkipsFailOnlyWhereSealedUIProofIsRequired) {
  ASSERT_TRUE(base::Remove(dir_.Join("ws/run.sh")));
  auto r = validate(taskCard());
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Disposition, "verification_unavailable");
  EXPECT_TRUE(r.Evidence.ends_with(
      "\nUI VERIFY: SKIPPED — no runnable web app was detected in this workspace.\nUI VERIFY: this "
      "sealed task contract requires its approved ui_test proof; unavailable or skipped "
      "verification cannot be recorded as passing."))
      << r.Evidence;
  uiTestValidator gate(g_, "");
  auto noWorkspace = context(taskCard());
  noWorkspace.Workdir = " ";
  auto blank = gate.Validate(base::Context::Background(), noWorkspace);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->Passed);
  EXPECT_EQ(blank->Disposition, "verification_unavailable");
  // Without the scope's sealed contract the same skips are disclosed and pass.
  bb_->erase("contract_rules/sealed_contract/task-task-1");
  blank = gate.Validate(base::Context::Background(), noWorkspace);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->Passed);
  EXPECT_EQ(blank->Evidence, "SKIPPED — no workspace; UI verification skipped");
  r = validate(taskCard());
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.Evidence,
            "\nUI VERIFY: SKIPPED — no runnable web app was detected in this workspace.");

  ASSERT_TRUE(base::WriteFile(dir_.Join("ws/run.sh"), "# tessivane:native\nsleep 5\n", 0755));
  r = validate(taskCard());
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(
      r.Evidence,
      "\nUI VERIFY: SKIPPED — this workspace has a native target; verify it through Halvern.");
  EXPECT_EQ(launch::SharedManager().Peek(run_), nullptr);
}

TEST_F(WebVerifyTest, MissingVerdictGetsOneCorrectionTurn) {
  const auto ctx = base::Context::Background();
  // The correction's PASS counts the tool calls of the first turn.
  tester_.Script(1, {"I looked at the page.", "VERDICT: PASS"});
  auto v = runBrowserGoalVerifyWithContextMode(ctx, g_, "", run_, tester_.URL(), "check it");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->verdict, "PASS");
  EXPECT_EQ(v->detail, "");

  tester_.Script(0, {"Still looking."});
  v = runBrowserGoalVerifyWithContextMode(ctx, g_, "", run_, tester_.URL(), "check it");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->verdict, "FAIL");
  EXPECT_EQ(v->detail,
            "browser verification produced no VERDICT line after a corrective turn; this is a "
            "verifier protocol failure, not an observed UI defect. Last reply:\nStill looking.");

  tester_.Script(1, {std::string(2000, 'x') + "\nVERDICT: FAIL"});
  v = runBrowserGoalVerifyWithContextMode(ctx, g_, "", run_, tester_.URL(), "check it");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->verdict, "FAIL");
  EXPECT_EQ(v->detail, std::string(1500, 'x') + "…");
}

TEST_F(WebVerifyTest, TwoChecksOfOneRunShareTheAppUntilTheLastFinishes) {
  auto v = newWebVerifierWithContextMode(nullptr, "");
  auto first = v.ensure(run_, ws());
  ASSERT_FALSE(first.err) << first.err->message();
  auto second = v.ensure(run_, ws());
  ASSERT_FALSE(second.err) << second.err->message();
  EXPECT_EQ(first.address, second.address);
  v.stop(run_);
  auto app = launch::SharedManager().Peek(run_);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(v.httpGet(first.address).value_or(0), 200);
  v.stop(run_);
  EXPECT_EQ(launch::SharedManager().Peek(run_), nullptr);
}

// A host boundary whose restore answers as told.
struct scriptedBoundary : hostWorkspaceMutationBoundary {
  base::Result<hostWorkspaceMutationRestoreReport> report = hostWorkspaceMutationRestoreReport{};
  base::Result<hostWorkspaceMutationRestoreReport> Restore() override { return report; }
};

std::unique_ptr<base::HttpServer> statusServer(int status) {
  auto s = std::make_unique<base::HttpServer>();
  s->HandlePrefix("", "/", [status](const base::ServerRequest&) {
    base::ServerResponse r;
    r.status = status;
    return r;
  });
  EXPECT_TRUE(s->Start());
  return s;
}

TEST_F(WebVerifyTest, BootProbeAndBrowseOutcomes) {
  auto ok = statusServer(200);
  auto missing = statusServer(404);
  const std::string refused = "http://127.0.0.1:1";
  struct Case {
    const char* name;
    webEnsureResult ensure;
    std::vector<std::string> restarts;      // addresses restart answers in turn ("" fails)
    std::optional<browserVerdict> verdict;  // none: browse fails
    bool sealed;
    bool restoreFails;
    bool passed;
    std::vector<std::string> want;
  };
  const std::string longErr(400, 'e');
  const Case cases[] = {
      {"plain boot error, restart answers; 404 goes on to the browser",
       {"", true, base::Error(longErr)},
       {missing->url()},
       browserVerdict{"PASS", ""},
       false,
       false,
       true,
       {"\nWEB VERIFY: the first boot attempt failed (" + std::string(300, 'e') +
            "…); a fresh boot answered at " + missing->url() + ".",
        "\nWEB VERIFY: app booted OK at " + missing->url() +
            "; browser verification PASSED against the goal."}},
      {"plain boot error without a restart address is a disclosed skip",
       {"", true, base::Error("no port")},
       {""},
       std::nullopt,
       false,
       false,
       true,
       {"\nWEB VERIFY: SKIPPED — the app did not boot after installing dependencies (fair "
        "timeout). This is an environmental boot problem, not a proven code defect (a broken "
        "change boots and serves a 5xx). Boot was NOT verified — check the app manually. Launch "
        "error:\nno port"}},
      {"dependency installation",
       {"", true,
        base::Error::WithDetail("npm failed", std::make_shared<launch::DependencyInstallError>())},
       {},
       std::nullopt,
       false,
       false,
       false,
       {"\nWEB VERIFY: the candidate's dependency installation failed; this is a package "
        "configuration or transient registry failure for normal recovery:\nnpm failed"}},
      {"refused probe, restart and a second probe",
       {refused, true, std::nullopt},
       {ok->url()},
       browserVerdict{"PASS", ""},
       false,
       false,
       true,
       {"\nWEB VERIFY: the first served process stopped answering after boot; restarted the app "
        "and re-probed " +
        ok->url() + "."}},
      {"refused twice",
       {refused, true, std::nullopt},
       {"http://127.0.0.1:2"},
       std::nullopt,
       false,
       false,
       false,
       {"\nWEB VERIFY: the app booted but http://127.0.0.1:2 did not answer: "}},
      {"launcher unavailable",
       {"", false, std::nullopt},
       {},
       std::nullopt,
       false,
       false,
       true,
       {"\nWEB VERIFY: SKIPPED — app launcher unavailable in this environment; boot verification "
        "did not run."}},
      {"browser SKIP in a sealed scope",
       {ok->url(), true, std::nullopt},
       {},
       browserVerdict{"SKIP", "login wall"},
       true,
       false,
       false,
       {"; browser verification SKIPPED — login wall\nUI VERIFY: this sealed task contract"}},
      {"browser verifier error",
       {ok->url(), true, std::nullopt},
       {},
       std::nullopt,
       false,
       false,
       true,
       {"; UI check skipped (browser verifier error: model gone)."}},
      {"browser FAIL",
       {ok->url(), true, std::nullopt},
       {},
       browserVerdict{"FAIL", ""},
       false,
       false,
       false,
       {" but browser verification FAILED:\nbrowser verification returned no PASS verdict"}},
      {"restore failure after a PASS",
       {ok->url(), true, std::nullopt},
       {},
       browserVerdict{"PASS", ""},
       true,
       true,
       false,
       {"\nWEB VERIFY: failed to restore host lifecycle source boundary: disk gone\nUI VERIFY: "
        "this sealed task contract"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bb_->erase("ui_browser_proof/task-1");
    if (c.sealed)
      (*bb_)["contract_rules/sealed_contract/task-task-1"] = "sealed";
    else
      bb_->erase("contract_rules/sealed_contract/task-task-1");
    auto v = newWebVerifierWithContextMode(nullptr, "");
    v.detect = [](const std::string&) { return std::pair{true, true}; };
    v.ensure = [&](const std::string&, const std::string&) { return c.ensure; };
    auto restarts = std::make_shared<std::vector<std::string>>(c.restarts);
    v.restart = [restarts](const std::string&, const std::string&) -> base::Result<std::string> {
      if (restarts->empty() || restarts->front().empty()) return base::Fail("restart failed");
      std::string a = restarts->front();
      restarts->erase(restarts->begin());
      return a;
    };
    v.browse = [&](const base::Context&, const std::string&, const std::string&,
                   const std::string&) -> base::Result<browserVerdict> {
      if (!c.verdict) return base::Fail("model gone");
      return *c.verdict;
    };
    int stops = 0;
    v.stop = [&](const std::string&) { ++stops; };
    v.capture = [](const base::Context&, const std::string&) { return std::string("shot.png"); };
    v.beginHostMutation =
        [&](const std::string&,
            const std::string&) -> base::Result<std::shared_ptr<hostWorkspaceMutationBoundary>> {
      auto b = std::make_shared<scriptedBoundary>();
      if (c.restoreFails) b->report = base::Fail("disk gone");
      return std::shared_ptr<hostWorkspaceMutationBoundary>(b);
    };
    auto vc = context(taskCard());
    auto r = v.apply(base::Context::Background(), &vc,
                     agentloop::ValidationResult{.Passed = true, .Name = "ui_test"});
    EXPECT_EQ(r.Passed, c.passed) << r.Evidence;
    EXPECT_EQ(r.Name, "ui_test");
    for (const auto& w : c.want) EXPECT_NE(r.Evidence.find(w), std::string::npos) << r.Evidence;
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(bb_->contains("ui_browser_proof/task-1"));
  }
}

TEST_F(WebVerifyTest, SealedProofAndObjectiveFollowTheScope) {
  auto vc = context(taskCard());
  EXPECT_TRUE(uiTestRequiresSealedProof(&vc));
  auto other = context(graph_->Node("t1.code"));
  EXPECT_FALSE(uiTestRequiresSealedProof(&other));
  // Two UI cards of one task that cannot be told apart: both must deliver the proof.
  agentloop::Node twin = *taskCard();
  twin.ID = "t1.browser-check-2";
  ASSERT_TRUE(graph_->AddNode(std::move(twin)));
  ASSERT_TRUE(graph_->AddFlowEdge("t1.ui-decision", "t1.browser-check-2", "dependency", "", "",
                                  "decision == match", nullptr));
  ASSERT_TRUE(
      graph_->AddFlowEdge("t1.browser-check-2", "t1.verify", "dependency", "", "", "", nullptr));
  auto twinCtx = context(graph_->Node("t1.browser-check-2"));
  EXPECT_TRUE(uiTestRequiresSealedProof(&vc));
  EXPECT_TRUE(uiTestRequiresSealedProof(&twinCtx));

  taskCard()->SetOutput("task.title", " ");
  EXPECT_EQ(browserVerificationObjective(&vc, "goal"),
            "BROWSER-VERIFIABLE UI PROOF CONTRACT (authoritative)\nVerify the following rendered "
            "requirements only. Source, import, and test evidence is owned by other visible "
            "cards.\n\nBrowser-verifiable clauses:\n- " +
                std::string(kUIClause));
  taskCard()->SetOutput("task.title", "Sign in");
  EXPECT_NE(browserVerificationObjective(&vc, "goal").find("\nCurrent UI proof: Sign in\n"),
            std::string::npos);
}

TEST_F(WebVerifyTest, AggregateReuseNeedsEveryChildProofOnTheSameCandidate) {
  auto taskCtx = context(taskCard());
  auto receipt = recordTaskUIProofReceipt(&taskCtx);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->runId, run_);
  EXPECT_EQ(receipt->taskId, "task-1");
  auto child = taskCard();
  child->Status = agentloop::StatusPassed;
  auto aggCtx = context(aggregateCard_);
  const std::string passed =
      "WEB VERIFY: app booted OK at x; browser verification PASSED against the goal.";
  child->SetOutput("evidence", passed);
  EXPECT_TRUE(reusableAggregateUIProof(&aggCtx));
  child->SetOutput("evidence", passed + "\nWEB VERIFY: browser verification SKIPPED — later");
  EXPECT_FALSE(reusableAggregateUIProof(&aggCtx));
  child->SetOutput("evidence", passed);
  ASSERT_TRUE(base::WriteFile(dir_.Join("ws/config.js"), "export const started = \"1\";\n"));
  EXPECT_FALSE(reusableAggregateUIProof(&aggCtx));
  // Without a sealed task contract nothing is recorded.
  bb_->erase("contract_rules/sealed_contract/task-task-1");
  EXPECT_FALSE(recordTaskUIProofReceipt(&taskCtx));
  EXPECT_EQ(approvedUIProofTaskIDs(graph_.get()), std::vector<std::string>{"task-1"});
}

TEST(UIVerdict, VerdictLinesAndReasons) {
  struct Case {
    const char* reply;
    const char* verdict;
    const char* reason;
  } cases[] = {
      {"checked\n**VERDICT: PASS**", "PASS", ""},
      {"checked\n> verdict: pass", "PASS", ""},
      {"VERDICT:PASSED", "PASS", ""},
      {"VERDICT: PASS\nVERDICT: FAIL", "FAIL", ""},
      {"VERDICT: PASS\nVERDICT: maybe", "PASS", ""},
      {"VERDICT: SKIP — login wall", "SKIP", "login wall"},
      {"VERDICT: SKIP", "SKIP", "VERDICT: SKIP"},
      {"VERDICT: SKIP because", "SKIP", "VERDICT: SKIP because"},
      {"VERDICT:SKIP — x", "SKIP", ""},
      {"no verdict here", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(uiVerdict(c.reply), c.verdict);
    EXPECT_EQ(uiVerdictReason(c.reply), c.reason);
  }
}

TEST(UIBrowserProof, ClauseSetFingerprint) {
  EXPECT_EQ(uiBrowserProofClauseSetFingerprint({"b", " a ", "a"}),
            uiBrowserProofClauseSetFingerprint({"a", "b"}));
  EXPECT_NE(uiBrowserProofClauseSetFingerprint({"a"}), uiBrowserProofClauseSetFingerprint({"b"}));
  EXPECT_EQ(uiBrowserProofClauseSetFingerprint({}), "");
  EXPECT_TRUE(uiBrowserProofClauseSetFingerprint({"<a>"}).starts_with("sha256:"));
}

}  // namespace
}  // namespace tessivane::services
