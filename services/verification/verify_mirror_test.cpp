#include "services/verification/verify_mirror.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/http_server.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/data/test_util.h"
#include "internal/guardian/guardian.h"
#include "internal/guardian/testing.h"

namespace tessivane::services {
namespace {

// The memory service on 127.0.0.1: keeps every stored memory; answers 500 for key paths listed
// as failing.
class MemoryService {
 public:
  MemoryService() {
    server_.Handle("POST", "/memories/store", [this](const base::ServerRequest& req) {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      std::unique_lock lk(mu_);
      if (held_) {
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lk, [this] { return !held_; });
      }
      if (body.is_object() && failing_.contains(body.value("keypath", "")))
        return base::ServerResponse{500, {}, "store unavailable"};
      stored_.push_back(body);
      auth_ = std::string(req.headers.Get("X-API-Key").value_or(""));
      return base::ServerResponse{200, {}, "{}"};
    });
    EXPECT_TRUE(server_.Start());
  }
  std::string url() const { return server_.url(); }
  std::vector<nlohmann::json> take() {
    std::lock_guard lk(mu_);
    return std::exchange(stored_, {});
  }
  void fail(std::string keypath, bool on) {
    std::lock_guard lk(mu_);
    if (on)
      failing_.insert(std::move(keypath));
    else
      failing_.erase(keypath);
  }
  std::string auth() {
    std::lock_guard lk(mu_);
    return auth_;
  }
  // Holds the next store requests until released; `waitEntered` returns once one is held.
  void hold() {
    std::lock_guard lk(mu_);
    held_ = true;
    entered_ = false;
  }
  void waitEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool entered_ = false;
  std::vector<nlohmann::json> stored_;
  std::set<std::string> failing_;
  std::string auth_;
  base::HttpServer server_;
};

class ContractMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guardian::testing::TraceCapture::Get();
    pool_ = data::NewProjectPool(std::nullopt, data::testing::tempStateDirs(dir_));
    root_ = dir_.Join("app");
    ASSERT_TRUE(base::MkdirAll(root_));
    fns_ = std::make_shared<data::VerifyFunctionsRepo>(pool_);
    rules_ = std::make_shared<data::ContractChecksRepo>(pool_);
    guardian::Config cfg;
    cfg.RecolloAPIKey = " rk-test ";
    cfg.RecolloAPIURL = memory_.url() + "/";
    ASSERT_TRUE(g_->SaveConfig(base::Context::Background(), &cfg));
    mirror_ = std::make_unique<ContractMirror>(
        fns_, rules_, NewGuardianRecolloTarget(g_, [this](std::string_view root) {
          return root == root_ ? std::string("My App") : std::string();
        }));
  }
  void TearDown() override { pool_->CloseAll(); }

  void function(std::string id, std::string file, std::string name, std::string state) {
    data::VerifyFunction f;
    f.ProjectRoot = root_;
    f.SymbolID = std::move(id);
    f.FilePath = std::move(file);
    f.Name = std::move(name);
    f.State = std::move(state);
    f.LineStart = 1;
    f.LineEnd = 9;
    ASSERT_TRUE(fns_->Upsert(root_, f));
  }
  data::ContractCheck rule(std::string id, std::string symbol, std::string text, std::string status,
                           bool enabled = true) {
    data::ContractCheck c;
    c.ID = std::move(id);
    c.ProjectRoot = root_;
    c.ScopeType = "symbol";
    c.ScopeID = std::move(symbol);
    c.FilePath = "src/api/UserService.ts";
    c.Kind = "rule";
    c.Text = std::move(text);
    c.Status = std::move(status);
    c.Enabled = enabled;
    c.Source = "extracted";
    EXPECT_TRUE(rules_->Put(c));
    return c;
  }
  std::pair<int, base::Status> sync() {
    return mirror_->SyncProject(base::Context::Background(), root_);
  }

  base::TempDir dir_{"contract-mirror-"};
  MemoryService memory_;
  std::shared_ptr<guardian::Guardian> g_ = std::make_shared<guardian::Guardian>();
  data::ProjectPoolPtr pool_;
  std::string root_;
  std::shared_ptr<data::VerifyFunctionsRepo> fns_;
  std::shared_ptr<data::ContractChecksRepo> rules_;
  std::unique_ptr<ContractMirror> mirror_;
};

TEST_F(ContractMirrorTest, WritesEachRuledFunctionOnceUntilItChanges) {
  function("sym-get", "src/api/UserService.ts", "getUser", "failed");
  function("sym-none", "src/api/UserService.ts", "noRules", "clean");
  function("sym-off", "/src/api/UserService.ts", "listUsers", "clean");
  function("sym-punct", "src/api/UserService.ts", "$$", "clean");
  rule("r2", "sym-get", "  returns null for an unknown id ", "failing");
  rule("r1", "sym-get", "never throws", "");
  rule("r3", "sym-get", "hidden rule", "passing", false);
  rule("r4", "sym-off", "disabled", "passing", false);
  rule("r5", "sym-punct", "anything", "passing");

  auto [n, st] = sync();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(n, 2);
  auto stored = memory_.take();
  ASSERT_EQ(stored.size(), 2u);
  std::map<std::string, nlohmann::json> byKey;
  for (const auto& s : stored) byKey[s.value("keypath", "")] = s;
  const std::string getKey = "project.my_app.contracts.src.api.user_service_ts.get_user.contract";
  ASSERT_TRUE(byKey.contains(getKey));
  EXPECT_EQ(byKey[getKey]["project_id"], "my_app");
  EXPECT_EQ(byKey[getKey]["category"], "code");
  EXPECT_EQ(byKey[getKey]["source"], "agent");
  EXPECT_EQ(byKey[getKey]["content"],
            "function getUser\nfile src/api/UserService.ts\nstate = failed\nrules:\n"
            "- [failing] returns null for an unknown id\n- [not_run] never throws");
  const std::string offKey = "project.my_app.contracts.src.api.user_service_ts.list_users.contract";
  ASSERT_TRUE(byKey.contains(offKey));
  EXPECT_EQ(byKey[offKey]["content"],
            "function listUsers\nfile /src/api/UserService.ts\nstate = clean\nrules:");
  EXPECT_EQ(memory_.auth(), "rk-test");

  // Nothing changed: nothing is written.
  auto [again, st2] = sync();
  ASSERT_TRUE(st2);
  EXPECT_EQ(again, 0);
  EXPECT_TRUE(memory_.take().empty());

  // A changed verdict writes that function alone.
  rule("r1", "sym-get", "never throws", "passing");
  auto [changed, st3] = sync();
  ASSERT_TRUE(st3);
  EXPECT_EQ(changed, 1);
  auto one = memory_.take();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["keypath"], getKey);
}

TEST_F(ContractMirrorTest, FailedWritesAreTriedAgainAndUnconfiguredRootsAreSkipped) {
  function("sym-get", "src/api/UserService.ts", "getUser", "clean");
  rule("r1", "sym-get", "never throws", "passing");
  const std::string key = "project.my_app.contracts.src.api.user_service_ts.get_user.contract";
  memory_.fail(key, true);
  auto [n, st] = sync();
  ASSERT_TRUE(st);
  EXPECT_EQ(n, 0);
  memory_.fail(key, false);
  auto [retry, st2] = sync();
  ASSERT_TRUE(st2);
  EXPECT_EQ(retry, 1);

  // A cancelled context ends the sync with its error.
  function("sym-b", "src/b.ts", "b", "clean");
  rule("r2", "sym-b", "holds", "passing");
  auto cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled.second();
  auto [none, err] = mirror_->SyncProject(cancelled.first, root_);
  EXPECT_EQ(none, 0);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "context canceled");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(mirror_->SyncProjectReported(cancelled.first, root_));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[verify] recollo mirror " + root_ + ": context canceled\n");

  // Without an API key the root is not mirrored and no error is given.
  guardian::Config cfg = g_->GetConfig();
  cfg.RecolloAPIKey = "  ";
  ASSERT_TRUE(g_->SaveConfig(base::Context::Background(), &cfg));
  auto [off, st3] = sync();
  EXPECT_TRUE(st3);
  EXPECT_EQ(off, 0);
}

TEST_F(ContractMirrorTest, ASecondSyncOfARootInFlightReturnsAtOnce) {
  function("sym-get", "src/api/UserService.ts", "getUser", "clean");
  rule("r1", "sym-get", "never throws", "passing");
  memory_.hold();
  std::pair<int, base::Status> first{0, base::Ok()};
  std::thread t([&] { first = sync(); });
  memory_.waitEntered();
  auto [second, st] = sync();
  EXPECT_TRUE(st);
  EXPECT_EQ(second, 0);
  memory_.release();
  t.join();
  ASSERT_TRUE(first.second);
  EXPECT_EQ(first.first, 1);
  EXPECT_EQ(memory_.take().size(), 1u);
}

TEST(ContractMirrorPayload, RuleLinesStayWithinTheBudget) {
  data::VerifyFunction fn;
  fn.Name = "f";
  fn.State = "clean";
  fn.Complexity = "O(n)";
  fn.NodeHash = "abc";
  std::vector<data::ContractCheck> rules;
  for (int i = 0; i < 200; ++i) {
    data::ContractCheck c;
    c.Enabled = true;
    c.Status = "passing";
    char buf[64];
    std::snprintf(buf, sizeof buf, "rule number %03d holds for all", i);
    c.Text = buf;
    rules.push_back(c);
  }
  std::string payload = renderContractPayload(rules, fn);
  EXPECT_TRUE(base::HasPrefix(payload,
                              "function f\nstate = clean\nperf.time = O(n)\n"
                              "node_hash = abc\nrules:\n- [passing] rule number 000"));
  auto lines = base::Split(payload, "\n");
  int ruleLines = 0;
  for (auto l : lines)
    if (base::HasPrefix(l, "- [")) ++ruleLines;
  ASSERT_GT(ruleLines, 0);
  ASSERT_LT(ruleLines, 200);
  EXPECT_EQ(lines.back(),
            "(+" + std::to_string(200 - ruleLines) + " more rules \u2014 see the app)");
  EXPECT_LE(payload.size() - lines.back().size(), 2000u);
  // One more rule line would have passed the budget.
  size_t head = payload.size() - lines.back().size();
  EXPECT_GT(head + 40 + 32, 2000u);
}

TEST(ContractMirrorKeys, SnakeSegmentsAndKeyPaths) {
  struct Case {
    std::string_view in, want;
  } cases[] = {{"getUser", "get_user"},
               {"UserService.ts", "user_service_ts"},
               {"XMLParser", "xmlparser"},
               {"a.b..c", "a_b_c"},
               {"  Foo Bar  ", "foo_bar"},
               {"__init__", "init"},
               {"caf\xc3\xa9", "caf"},
               {"$$", ""},
               {"HTTPServer2Go", "httpserver2_go"}};
  for (const auto& c : cases) EXPECT_EQ(snakeSegment(c.in), c.want) << c.in;
  EXPECT_EQ(contractKeypath("my_app", "src/api/UserService.ts", "getUser"),
            "project.my_app.contracts.src.api.user_service_ts.get_user.contract");
  EXPECT_EQ(contractKeypath("my_app", "/src/api/UserService.ts/", "getUser"),
            contractKeypath("my_app", "src/api/UserService.ts", "getUser"));
  EXPECT_EQ(contractKeypath("my_app", "src/@@/a.ts", "f"),
            "project.my_app.contracts.src.a_ts.f.contract");
  EXPECT_EQ(contractKeypath("my_app", "a.ts", "..."), "");
  EXPECT_EQ(contractKeypath("my_app", "", "f"), "project.my_app.contracts.f.contract");
}

TEST(MemoryProjectIDs, FolderOverrideAndDefault) {
  base::TempDir dir("memory-ids-");
  std::string plain = dir.Join("My Shop");
  ASSERT_TRUE(base::MkdirAll(plain));
  std::string repo = dir.Join("web-app");
  ASSERT_TRUE(base::MkdirAll(repo + "/.git"));
  EXPECT_EQ(folderRecolloProjectID(plain), "local_my_shop");
  EXPECT_EQ(folderRecolloProjectID(repo), "web_app");
  EXPECT_EQ(folderRecolloProjectID("  "), "");
  RecolloOverrideLookup lookup = [&](std::string_view root) {
    return root == repo ? std::string(" Recorded-ID ") : std::string();
  };
  EXPECT_EQ(recolloProjectIDForRoot(lookup, repo), "recorded_id");
  EXPECT_EQ(recolloProjectIDForRoot(lookup, plain), "local_my_shop");
  EXPECT_EQ(recolloProjectIDForRoot(nullptr, ""), "tessivane_v1");
  EXPECT_EQ(resolveSwarmMemoryProjectID(" Given ", repo, "x"), "given");
  EXPECT_EQ(resolveSwarmMemoryProjectID("", "", "Fall Back"), "fall_back");

  std::string starters = dir.Join("starters");
  std::string inst = starters + "/My-App-20250101-120000-0a1b2c/My-App";
  ASSERT_TRUE(base::MkdirAll(inst));
  EXPECT_EQ(DemoRecolloProjectID(inst, starters), "my_app_demo_0a1b2c");
  EXPECT_EQ(DemoRecolloProjectID(inst + "/sub", starters), "");
  EXPECT_EQ(DemoRecolloProjectID(starters + "/My-App", starters), "");
  EXPECT_EQ(DemoRecolloProjectID(plain, starters), "");
}

}  // namespace
}  // namespace tessivane::services
