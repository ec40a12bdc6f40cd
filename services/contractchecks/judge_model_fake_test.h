// A loopback OpenAI-compatible model for the contract-checks tests, and a service over a real
// project database wired to it. The model replies through a replaceable function of the user
// message; by default every rule the judge lists passes.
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

class FakeJudgeModel {
 public:
  using Reply = std::function<std::string(const std::string& user)>;

  FakeJudgeModel() {
    server_.HandlePrefix("POST", "/", [this](const base::ServerRequest& req) {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      std::string user;
      if (body.is_object() && body.contains("messages"))
        for (const auto& m : body["messages"])
          if (m.value("role", "") == "user" && m["content"].is_string())
            user = m["content"].get<std::string>();
      Reply reply;
      {
        std::lock_guard lk(mu_);
        users_.push_back(user);
        if (body.is_object())
          maxTokens_.push_back(body.value("max_tokens", body.value("max_completion_tokens", 0)));
        reply = reply_;
      }
      std::string content = reply ? reply(user) : judgeReply(user, true);
      nlohmann::json out = {
          {"choices",
           {{{"message", {{"role", "assistant"}, {"content", content}}},
             {"finish_reason", "stop"}}}},
          {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
      base::ServerResponse r;
      r.status = 200;
      r.headers.Set("Content-Type", "application/json");
      r.body = out.dump();
      return r;
    });
    EXPECT_TRUE(server_.Start());
  }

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
  std::mutex mu_;
  Reply reply_;
  std::vector<std::string> users_;
  std::vector<int> maxTokens_;
  base::HttpServer server_;
};

// A contract-checks service over a real project database in a temporary folder, with a project
// root "proj" and the fake model as its verifier.
class FakeJudgeService : public ::testing::Test {
 protected:
  void SetUp() override {
    guardian::testing::TraceCapture::Get();
    guardian::Config cfg;
    core::LLMProvider p;
    p.ID = "p";
    p.Name = "P";
    p.BaseURL = model_.url() + "/v1";
    p.APIKey = "sk-test";
    cfg.LLMProviders = {p};
    guardian::ConfigModel m;
    m.ID = "tessivane-verifier-level-1";
    m.ProviderID = "p";
    m.ModelName = m.ID;
    cfg.LLMModels.push_back(m);
    cfg.DefaultModelID = m.ID;
    ASSERT_TRUE(g_->SaveConfig(base::Context::Background(), &cfg));
    pool_ = data::NewProjectPool(std::nullopt, data::testing::tempStateDirs(dir_));
    root_ = dir_.Join("proj");
    ASSERT_TRUE(base::MkdirAll(root_ + "/src"));
    repo_ = std::make_shared<data::ContractChecksRepo>(pool_);
    ServiceDeps deps;
    deps.Guardian = g_;
    deps.Repo = repo_;
    deps.VerifyFns = std::make_shared<data::VerifyFunctionsRepo>(pool_);
    deps.Indexers = [this](std::string_view root) -> std::shared_ptr<indexer::Indexer> {
      return root == root_ ? indexer_ : nullptr;
    };
    svc_ = std::make_unique<ContractChecksService>(deps);
    svc_->SetActiveRoot(root_);
  }
  void TearDown() override {
    svc_.reset();
    pool_->CloseAll();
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
  FakeJudgeModel model_;
  std::shared_ptr<guardian::Guardian> g_ = std::make_shared<guardian::Guardian>();
  data::ProjectPoolPtr pool_;
  std::shared_ptr<data::ContractChecksRepo> repo_;
  std::string root_;
  std::unique_ptr<ContractChecksService> svc_;
  std::shared_ptr<indexer::Indexer> indexer_;
};

}  // namespace tessivane::services::testing
