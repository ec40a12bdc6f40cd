// A contract-checks service over a temp project and a loopback model provider that answers the
// rule judge (passing every listed rule unless told otherwise), the test writer (with queued
// files) and the set-up repair (with a set reply), recording every request it gets.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/http_server.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/data/test_util.h"
#include "internal/guardian/testing.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services::testing {

class AuthoringModels {
 public:
  struct Call {
    std::string system;
    std::string user;
  };

  AuthoringModels() {
    server_.HandlePrefix("POST", "/", [this](const base::ServerRequest& req) {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      Call call;
      if (body.is_object() && body.contains("messages"))
        for (const auto& m : body["messages"]) {
          if (!m.contains("content") || !m["content"].is_string()) continue;
          if (m.value("role", "") == "system") call.system = m["content"].get<std::string>();
          if (m.value("role", "") == "user") call.user = m["content"].get<std::string>();
        }
      std::string content;
      {
        std::lock_guard lk(mu_);
        calls_.push_back(call);
        if (base::HasPrefix(call.user, "Source file: ")) {
          if (!testFiles_.empty()) {
            content = testFiles_.front();
            if (testFiles_.size() > 1) testFiles_.pop_front();
          }
        } else if (base::HasPrefix(call.user, "Test setup error:\n")) {
          content = setupReply_;
        } else {
          content = "<results>";
          for (auto line : base::Split(call.user, "\n")) {
            if (!base::HasPrefix(line, "- ")) continue;
            auto dash = line.find(" \u2014 ");
            if (dash == std::string_view::npos) continue;
            std::string id(line.substr(2, dash - 2));
            bool pass = !failing_.count(id);
            content += "<item id=\"" + id + "\" pass=\"" + (pass ? "true" : "false") +
                       "\"><facts>- read the file</facts><why>" +
                       (pass ? "The code does what the rule states." : "The rule is broken.") +
                       "</why>" + (pass ? "" : "<evidence line=\"1\">x</evidence>") + "</item>";
          }
          content += "</results>";
        }
      }
      nlohmann::json reply = {
          {"choices",
           {{{"message", {{"role", "assistant"}, {"content", content}}},
             {"finish_reason", "stop"}}}},
          {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
      base::ServerResponse r;
      r.status = 200;
      r.headers.Set("Content-Type", "application/json");
      r.body = reply.dump();
      return r;
    });
    EXPECT_TRUE(server_.Start());
  }

  std::string url() const { return server_.url(); }
  // The test files the test writer returns, in order; the last one repeats.
  void testFiles(std::vector<std::string> files) {
    std::lock_guard lk(mu_);
    testFiles_.assign(files.begin(), files.end());
  }
  void setupReply(std::string reply) {
    std::lock_guard lk(mu_);
    setupReply_ = std::move(reply);
  }
  void fail(std::string id) {
    std::lock_guard lk(mu_);
    failing_.insert(std::move(id));
  }
  std::vector<Call> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The calls whose user message starts with `prefix` ("" for all).
  size_t count(std::string_view prefix) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& c : calls_)
      if (base::HasPrefix(c.user, prefix)) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
  std::deque<std::string> testFiles_;
  std::string setupReply_ = "none";
  std::set<std::string> failing_;
  base::HttpServer server_;
};

class AuthoringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guardian::testing::TraceCapture::Get();
    guardian::Config cfg;
    core::LLMProvider p;
    p.ID = "p";
    p.Name = "P";
    p.BaseURL = models_.url() + "/v1";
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
    deps.Emit = [this](const base::Json&) {
      std::lock_guard lk(mu_);
      ++events_;
    };
    svc_ = std::make_unique<ContractChecksService>(deps);
    svc_->SetActiveRoot(root_);
  }
  void TearDown() override {
    svc_.reset();
    pool_->CloseAll();
  }
  void write(std::string_view rel, std::string_view content) {
    ASSERT_TRUE(base::WriteFile(root_ + "/" + std::string(rel), content));
  }
  ContractCheck row(std::string_view id) {
    auto r = repo_->Get(root_, id);
    EXPECT_TRUE(r) << id;
    return r ? *r : ContractCheck{};
  }
  int events() {
    std::lock_guard lk(mu_);
    return events_;
  }

  base::TempDir dir_{"contract-authoring-"};
  AuthoringModels models_;
  std::shared_ptr<guardian::Guardian> g_ = std::make_shared<guardian::Guardian>();
  data::ProjectPoolPtr pool_;
  std::shared_ptr<data::ContractChecksRepo> repo_;
  std::string root_;
  std::unique_ptr<ContractChecksService> svc_;
  std::mutex mu_;
  int events_ = 0;
};

}  // namespace tessivane::services::testing
