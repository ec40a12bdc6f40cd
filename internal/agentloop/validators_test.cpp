#include "internal/agentloop/validators.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "internal/agentloop/graph.h"
#include "internal/agentloop/guardian_validator.h"
#include "internal/base/files.h"
#include "internal/base/http_server.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

const base::Context kCtx = base::Context::Background();

ValidationResult runValidator(const std::string& type, const nlohmann::json& params,
                              const ValidateContext& vc) {
  auto reg = NewValidatorRegistry();
  auto v = reg->Build(type, params);
  EXPECT_TRUE(v) << (v ? "" : v.error().message());
  if (!v) return {};
  auto r = (*v)->Validate(kCtx, vc);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : ValidationResult{};
}

TEST(CommandValidator, ExitCodesFoldersAndEnvironment) {
  base::TempDir dir("cmd-validator-");
  ASSERT_TRUE(base::MkdirAll(dir.Join("sub")));
  ValidateContext vc;
  vc.Workdir = dir.path();
  struct Case {
    std::string name;
    nlohmann::json params;
    bool passed;
    std::string evidencePrefix;
  };
  const std::vector<Case> cases = {
      {"long output, expected exit",
       {{"cmd", "sh"},
        {"args", {"-c", "head -c 5000 /dev/zero | tr '\\0' x; exit 3"}},
        {"pass_exit", 3}},
       true,
       "exit=3\n" + std::string(4000, 'x') + "…"},
      {"runs in the working folder", {{"cmd", "test"}, {"args", {"-d", "sub"}}}, true, "exit=0\n"},
      {"relative folder inside",
       {{"cmd", "pwd"}, {"dir", "sub"}},
       true,
       "exit=0\n" + dir.Join("sub")},
      {"folder outside the workspace",
       {{"cmd", "true"}, {"dir", "../"}},
       false,
       "command folder \"../\" is outside the working folder"},
      {"absolute folder outside",
       {{"cmd", "true"}, {"dir", "/tmp"}},
       false,
       "command folder \"/tmp\" is outside the working folder"},
      {"PATH cannot be set",
       {{"cmd", "true"}, {"env", {"PATH=/evil"}}},
       false,
       "command environment may not set PATH"},
      {"loader variables cannot be set",
       {{"cmd", "true"}, {"env", {"LD_PRELOAD=/evil.so"}}},
       false,
       "command environment may not set LD_PRELOAD"},
      {"other variables pass through",
       {{"cmd", "sh"}, {"args", {"-c", "test \"$X\" = y"}}, {"env", {"X=y"}}},
       true,
       "exit=0\n"},
      {"killed at its limit",
       {{"cmd", "sleep"}, {"args", {"30"}}, {"timeout_s", 1}},
       false,
       "exit=-1\n"},
      {"missing program", {{"cmd", "/nonexistent/prog"}}, false, "fork/exec /nonexistent/prog"},
  };
  for (const auto& c : cases) {
    auto r = runValidator("command", c.params, vc);
    EXPECT_EQ(r.Passed, c.passed) << c.name << ": " << r.Evidence;
    EXPECT_TRUE(r.Evidence.starts_with(c.evidencePrefix)) << c.name << ": " << r.Evidence;
  }
}

TEST(CommandValidator, PolicyRefusesACommand) {
  base::TempDir dir("cmd-policy-");
  SetCommandAuthorizer([](const base::Context&, const GateCommand& c) -> base::Status {
    if (c.Program == "rm") return base::Fail("rm is not on the allowlist");
    return base::Ok();
  });
  ValidateContext vc;
  vc.Workdir = dir.path();
  auto refused = runValidator("command", {{"cmd", "rm"}, {"args", {"-rf", "x"}}}, vc);
  auto allowed = runValidator("command", {{"cmd", "true"}}, vc);
  SetCommandAuthorizer(nullptr);
  EXPECT_FALSE(refused.Passed);
  EXPECT_EQ(refused.Evidence, "command refused by policy: rm is not on the allowlist");
  EXPECT_TRUE(allowed.Passed) << allowed.Evidence;
}

TEST(ValidatorRegistry, TypesAndUnknownType) {
  auto reg = NewValidatorRegistry();
  EXPECT_EQ(reg->Types(),
            (std::vector<std::string>{"command", "diff_scope", "guardian", "llm_judge",
                                      "screenshot_overlap"}));
  auto v = reg->Build("lint", nullptr);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "agentloop: unknown validator type \"lint\"");
  EXPECT_FALSE(reg->Build("command", nullptr));
  EXPECT_TRUE(reg->Build("guardian", nullptr));
}

// An evaluation service on loopback that answers each request with the next scripted reply.
class EvalService {
 public:
  EvalService() {
    server_.HandlePrefix("POST", "/", [this](const base::ServerRequest& req) {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      return reply_;
    });
    EXPECT_TRUE(server_.Start());
  }
  void Reply(int status, std::string body) {
    std::lock_guard lk(mu_);
    reply_.status = status;
    reply_.body = std::move(body);
  }
  std::vector<base::ServerRequest> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::string URL() const { return server_.url() + "/eval"; }

 private:
  base::HttpServer server_;
  std::mutex mu_;
  base::ServerResponse reply_;
  std::vector<base::ServerRequest> requests_;
};

TEST(GuardianValidator, FailsClosedAndReadsVerdicts) {
  EvalService svc;
  ::setenv("GATE_TEST_TOKEN", "s3cret", 1);
  struct Case {
    std::string name;
    int status;
    std::string body;
    nlohmann::json params;  // "url" filled in when absent
    bool passed;
    std::string evidence;
    bool sends = true;
  };
  const std::string big(2000, 'e');
  const std::vector<Case> cases = {
      {"service unavailable",
       503,
       big,
       {},
       false,
       "guardian HTTP 503 (fail-closed): " + std::string(1000, 'e') + "…"},
      {"passing verdict",
       200,
       R"({"passed":true,"summary":"ok","verdict_id":"v1","tree_hash":"t"})",
       {},
       true,
       "verdict_id=v1 tree=t\nok"},
      {"failing verdict",
       200,
       R"({"passed":false,"summary":"bad","failures":["a","b"]})",
       {},
       false,
       "bad\nfailures:\n  - a\n  - b"},
      {"malformed verdict",
       200,
       "not json",
       {},
       false,
       "guardian returned invalid verdict JSON (fail-closed): not json"},
      {"no url", 200, "", nlohmann::json(nullptr), false,
       "guardian validator misconfigured: url is required", false},
      {"plain http to a remote host",
       200,
       "",
       {{"url", "http://eval.example/x"}},
       false,
       "guardian validator misconfigured: a non-loopback url must use https",
       false},
      {"literal token",
       200,
       "",
       {{"token", "s3cret"}},
       false,
       "guardian validator misconfigured: token must be a secret reference of the form env:NAME",
       false},
  };
  Graph g;
  ASSERT_TRUE(g.AddNode(Node{.ID = "task-3", .Kind = "task"}));
  ASSERT_TRUE(g.AddNode(Node{.ID = "a1",
                             .Kind = "action",
                             .ParentID = "task-3",
                             .FileMods = {{.Path = "z.go"}, {.Path = "a.go"}}}));
  ASSERT_TRUE(g.AddNode(Node{.ID = "gate", .Kind = "test", .ParentID = "task-3"}));
  auto graph = std::shared_ptr<Graph>(&g, [](Graph*) {});
  ValidateContext vc;
  vc.RunID = "r1";
  vc.Graph = graph;
  vc.Node = g.Node("gate");
  for (const auto& c : cases) {
    svc.Reply(c.status, c.body);
    const size_t before = svc.Requests().size();
    nlohmann::json params = c.params;
    if (c.name != "no url") {
      if (!params.is_object()) params = nlohmann::json::object();
      if (!params.contains("url")) params["url"] = svc.URL();
    }
    if (c.name == "passing verdict") params["token"] = "env:GATE_TEST_TOKEN";
    auto r = runValidator("guardian", params, vc);
    EXPECT_EQ(r.Passed, c.passed) << c.name;
    EXPECT_EQ(r.Evidence, c.evidence) << c.name;
    EXPECT_EQ(r.Name, "guardian") << c.name;
    EXPECT_EQ(svc.Requests().size() - before, c.sends ? 1u : 0u) << c.name;
  }
  const auto reqs = svc.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(
      reqs[0].body,
      R"({"run_id":"r1","task_id":"task-3","node_id":"gate","scope":"task","paths":["a.go","z.go"]})");
  EXPECT_EQ(reqs[1].headers.Get("Authorization").value_or(""), "Bearer s3cret");
  EXPECT_FALSE(reqs[0].headers.Get("Authorization").has_value());
}

TEST(GuardianValidator, UnreachableServiceFailsClosed) {
  std::string url;
  {
    EvalService gone;
    url = gone.URL();
  }
  ValidateContext vc;
  auto r = runValidator("guardian", {{"url", url}, {"timeout_s", 5}}, vc);
  EXPECT_FALSE(r.Passed);
  EXPECT_TRUE(r.Evidence.starts_with("guardian unreachable (fail-closed): ")) << r.Evidence;
}

TEST(EvaluationURL, OnlyTLSOffLoopback) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://eval.example/v1", true}, {"http://127.0.0.1:8080/x", true},
      {"http://localhost/x", true},      {"http://[::1]:9/x", true},
      {"http://eval.example/x", false},  {"http://127.0.0.1.evil.example/x", false},
      {"ftp://eval.example/x", false},   {"http://user@eval.example/x", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(evaluationURLAllowed(url), want) << url;
}

}  // namespace
}  // namespace tessivane::agentloop
