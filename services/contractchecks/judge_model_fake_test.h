// The loopback model provider of the contract-checks tests, the judge fake built on it, a service
// fixture over a real project database wired to a loopback model, and the analytics intake. The
// judge fake replies through a replaceable function of the user message; by default every rule
// the judge lists passes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/http_server.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/data/test_util.h"
#include "internal/guardian/testing.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services::testing {

// The ids of the rules a judge prompt lists ("- id — text").
inline std::vector<std::string> judgedRuleIDs(std::string_view user) {
  std::vector<std::string> out;
  for (auto line : base::Split(user, "\n")) {
    if (!base::HasPrefix(line, "- ")) continue;
    auto dash = line.find(" \u2014 ");
    if (dash != std::string_view::npos) out.emplace_back(line.substr(2, dash - 2));
  }
  return out;
}

// A judge reply that passes (or fails) every listed rule.
inline std::string judgeReply(std::string_view user, bool pass) {
  std::string content = "<results>";
  for (const auto& id : judgedRuleIDs(user))
    content += "<item id=\"" + id + "\" pass=\"" + (pass ? "true" : "false") +
               "\"><facts>- read the body</facts><why>" +
               (pass ? "The code does what the rule states." : "The code breaks the rule.") +
               "</why></item>";
  return content + "</results>";
}

// One chat-completion request as the loopback model read it.
struct ModelCall {
  bool valid = false;  // the body was a JSON object
  std::string model;
  std::string system;     // the last system message
  std::string user;       // the last user message
  std::string firstUser;  // the first user message
  int maxTokens = 0;
  size_t messages = 0;
};

inline ModelCall parseModelCall(std::string_view body) {
  ModelCall call;
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return call;
  call.valid = true;
  call.model = doc.value("model", "");
  call.maxTokens = doc.value("max_tokens", doc.value("max_completion_tokens", 0));
  auto it = doc.find("messages");
  if (it == doc.end() || !it->is_array()) return call;
  call.messages = it->size();
  bool seenUser = false;
  for (const auto& m : *it) {
    if (!m.is_object() || !m.contains("content") || !m["content"].is_string()) continue;
    auto role = m.value("role", "");
    auto content = m["content"].get<std::string>();
    if (role == "system") call.system = content;
    if (role == "user") {
      if (!seenUser) call.firstUser = content;
      seenUser = true;
      call.user = std::move(content);
    }
  }
  return call;
}

// A successful chat completion whose assistant message is `content`.
inline base::ServerResponse completionResponse(const std::string& content) {
  nlohmann::json out = {
      {"choices",
       {{{"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}},
      {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
  base::ServerResponse r;
  r.status = 200;
  r.headers.Set("Content-Type", "application/json");
  r.body = out.dump();
  return r;
}

// An OpenAI-compatible model provider on 127.0.0.1 that hands every request, parsed, to a
// handler. Owners declare it after the state the handler reads, so it stops first.
class LoopbackModel {
 public:
  using Handler = std::function<base::ServerResponse(const ModelCall&)>;

  explicit LoopbackModel(Handler handler) : handler_(std::move(handler)) {
    server_.HandlePrefix("POST", "/", [this](const base::ServerRequest& req) {
      return handler_(parseModelCall(req.body));
    });
    EXPECT_TRUE(server_.Start());
  }
  std::string url() const { return server_.url(); }

 private:
  Handler handler_;
  base::HttpServer server_;
};

class FakeJudgeModel {
 public:
  using Reply = std::function<std::string(const std::string& user)>;

  std::string url() const { return server_.url(); }
  void reply(Reply fn) {
    std::lock_guard lk(mu_);
    reply_ = std::move(fn);
  }
  std::vector<std::string> users() {
    std::lock_guard lk(mu_);
    return users_;
  }
  std::vector<int> maxTokens() {
    std::lock_guard lk(mu_);
    return maxTokens_;
  }

 private:
  base::ServerResponse answer(const ModelCall& call) {
    Reply reply;
    {
      std::lock_guard lk(mu_);
      users_.push_back(call.user);
      if (call.valid) maxTokens_.push_back(call.maxTokens);
      reply = reply_;
    }
    return completionResponse(reply ? reply(call.user) : judgeReply(call.user, true));
  }

  std::mutex mu_;
  Reply reply_;
  std::vector<std::string> users_;
  std::vector<int> maxTokens_;
  LoopbackModel server_{[this](const ModelCall& call) { return answer(call); }};
};

// A contract-checks service over a real project database in a temporary folder, with a project
// root "proj" and a loopback model as its verifier. A fixture names the model by `modelURL` and
// the verifier models it serves (the first is the default) by `verifierModels`; `addDeps` adds
// to the service's dependencies before it is made.
class ContractChecksServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guardian::testing::TraceCapture::Get();
    auto cfg = guardian::testing::NamedModelsConfig(modelURL(), verifierModels());
    ASSERT_TRUE(g_->SaveConfig(base::Context::Background(), &cfg));
    pool_ = data::NewProjectPool(std::nullopt, data::testing::tempStateDirs(dir_));
    root_ = dir_.Join("proj");
    ASSERT_TRUE(base::MkdirAll(root_ + "/src"));
    ASSERT_NO_FATAL_FAILURE(prepareRoot());
    repo_ = std::make_shared<data::ContractChecksRepo>(pool_);
    fns_ = std::make_shared<data::VerifyFunctionsRepo>(pool_);
    ServiceDeps deps;
    deps.Guardian = g_;
    deps.Repo = repo_;
    deps.VerifyFns = fns_;
    addDeps(deps);
    svc_ = std::make_unique<ContractChecksService>(deps);
    svc_->SetActiveRoot(root_);
  }
  void TearDown() override {
    svc_.reset();
    pool_->CloseAll();
  }

  virtual std::string modelURL() = 0;
  virtual std::vector<std::string> verifierModels() { return {"tessivane-verifier-level-1"}; }
  // Runs once the project folder exists, before the service is made.
  virtual void prepareRoot() {}
  virtual void addDeps(ServiceDeps& deps) {
    deps.Indexers = [this](std::string_view root) -> std::shared_ptr<indexer::Indexer> {
      return root == root_ ? indexer_ : nullptr;
    };
  }

  ContractCheck put(std::string id, std::string kind, std::string text, std::string file,
                    std::string scopeType = "file", std::string scopeID = "") {
    ContractCheck c;
    c.ID = std::move(id);
    c.ProjectRoot = root_;
    c.ScopeType = std::move(scopeType);
    c.ScopeID = scopeID.empty() ? file : scopeID;
    c.FilePath = std::move(file);
    c.Kind = std::move(kind);
    c.Text = std::move(text);
    c.Status = "not_run";
    c.Enabled = true;
    c.Source = "authored";
    EXPECT_TRUE(repo_->Put(c));
    return c;
  }
  ContractCheck row(std::string_view id) {
    auto r = repo_->Get(root_, id);
    EXPECT_TRUE(r) << id;
    return r ? *r : ContractCheck{};
  }

  base::TempDir dir_{"contract-checks-"};
  std::shared_ptr<guardian::Guardian> g_ = std::make_shared<guardian::Guardian>();
  data::ProjectPoolPtr pool_;
  std::shared_ptr<data::ContractChecksRepo> repo_;
  std::shared_ptr<data::VerifyFunctionsRepo> fns_;
  std::string root_;
  std::unique_ptr<ContractChecksService> svc_;
  std::shared_ptr<indexer::Indexer> indexer_;
};

// The service over the judge fake that passes every listed rule unless told otherwise.
class FakeJudgeService : public ContractChecksServiceTest {
 protected:
  std::string modelURL() override { return model_.url(); }

  FakeJudgeModel model_;
};

// The analytics intake on a loopback port: the messages of the batches the client sends.
class Intake {
 public:
  Intake() {
    server_.Handle("POST", "/batch/", [this](const base::ServerRequest& req) {
      auto doc = base::DecodeStrict(req.body);
      std::lock_guard lk(mu_);
      if (doc)
        for (const auto& m : (*doc)["batch"]) messages_.push_back(m);
      return base::ServerResponse{200, {}, "{\"status\":1}"};
    });
    EXPECT_TRUE(server_.Start());
  }
  std::string url() const { return server_.url(); }
  // The whole messages of the event `name`.
  std::vector<base::Json> events(std::string_view name) {
    std::lock_guard lk(mu_);
    std::vector<base::Json> out;
    for (const auto& m : messages_)
      if (m.value("event", "") == name) out.push_back(m);
    return out;
  }
  // The properties of the event `name`.
  std::vector<base::Json> properties(std::string_view name) {
    auto out = events(name);
    for (auto& m : out) m = base::Json(m["properties"]);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<base::Json> messages_;
  base::HttpServer server_;
};

}  // namespace tessivane::services::testing
