#include "services/verification/verify_wiring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/base/timer.h"
#include "internal/cloudsync/engine.h"
#include "internal/data/test_util.h"
#include "internal/data/verify_workspace_repo.h"
#include "services/app_neighbours.h"
#include "services/contractchecks/contract_checks.h"
#include "services/verification/rule_producer.h"
#include "services/verification/verifier_llm.h"
#include "services/verification/verify_events.h"
#include "services/verification/verify_service.h"
#include "services/verification/verify_status.h"
#include "services/verify_signer.h"

namespace tessivane::services {
namespace {

class VerifyWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = data::NewProjectPool(std::nullopt, data::testing::tempStateDirs(dir_));
    root_ = dir_.path() + "/proj";
    ASSERT_TRUE(pool_->For(root_));
    auto engine = cloudsync::Engine::Open(dir_.path() + "/outbox.db");
    ASSERT_TRUE(engine);
    engine_ = *engine;
    cloudsync::Install(engine_);
    SetProjectUIDResolver([root = root_](std::string_view r) -> std::pair<std::string, bool> {
      if (r == root) return {"uid-1", true};
      return {"", false};
    });
    ServiceDeps deps;
    deps.Repo = std::make_shared<data::ContractChecksRepo>(pool_);
    deps.VerifyFns = std::make_shared<data::VerifyFunctionsRepo>(pool_);
    deps.Emit = [this](const base::Json& payload) {
      std::lock_guard lk(mu_);
      app_.emplace_back("contract-checks:updated", payload);
    };
    svc_ = std::make_shared<ContractChecksService>(deps);
    SetAppEvents(std::make_shared<FuncEventEmitter>(
        [this](std::string_view name, const std::vector<base::Json>& data) {
          std::lock_guard lk(mu_);
          if (!data.empty()) app_.emplace_back(std::string(name), data.front());
        }));
    unsubscribe_ = SubscribeVerificationEvents("wiring-test", [this](const VerificationEvent& e) {
      std::lock_guard lk(mu_);
      if (e.ProjectRoot == root_) hub_.push_back(e);
    });
  }
  void TearDown() override {
    unsubscribe_();
    cloudsync::Install(nullptr);
    SetProjectUIDResolver(nullptr);
    SetAppEvents(nullptr);
    svc_.reset();
    pool_->CloseAll();
  }

  size_t appEvents(std::string_view name) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& [event, payload] : app_) n += event == name;
    return n;
  }
  ContractCheck extracted(std::string id, std::string symbol) {
    ContractCheck c;
    c.ID = std::move(id);
    c.ProjectRoot = root_;
    c.ScopeType = "symbol";
    c.ScopeID = std::move(symbol);
    c.FilePath = "src/a.go";
    c.Kind = "rule";
    c.Text = "The function closes what it opens.";
    c.Enabled = true;
    c.Source = "extracted";
    c.Status = "not_run";
    c.Category = "resource";
    c.CreatedAt = c.UpdatedAt = "2026-01-01T00:00:00Z";
    return c;
  }
  data::VerifyFunction function(std::string symbol) {
    data::VerifyFunction f;
    f.ProjectRoot = root_;
    f.SymbolID = std::move(symbol);
    f.FilePath = "src/a.go";
    f.Name = f.SymbolID;
    f.QualifiedName = f.SymbolID;
    f.LineStart = 3;
    f.LineEnd = 5;
    f.State = "clean";
    return f;
  }
  std::vector<std::string> queuedFunctions() {
    std::vector<std::string> out;
    auto items = engine_->Queued(cloudsync::kSyncItemsDomain);
    EXPECT_TRUE(items);
    if (!items) return out;
    for (const auto& q : *items) {
      EXPECT_EQ(q.Value.Collection, "verify_functions");
      EXPECT_EQ(q.Value.ProjectUID, "uid-1");
      if (q.Value.Op == "upsert") {
        auto doc = base::DecodeStrict(q.Value.Payload);
        EXPECT_TRUE(doc && doc->value("projectRoot", "x").empty()) << q.Value.Payload;
      }
      out.push_back(q.Value.Op + ":" + q.Value.Key);
    }
    return out;
  }

  base::TempDir dir_;
  std::shared_ptr<cloudsync::Engine> engine_;
  data::ProjectPoolPtr pool_;
  std::string root_;
  std::shared_ptr<ContractChecksService> svc_;
  std::function<void()> unsubscribe_;
  std::mutex mu_;
  std::vector<std::pair<std::string, base::Json>> app_;
  std::vector<VerificationEvent> hub_;
};

TEST_F(VerifyWiringTest, OrchestratorServesTheContractChecksService) {
  OrchestratorOptions opts;
  opts.Clock = std::make_shared<base::ManualSteadyClock>();
  opts.Telemetry.log = [](std::string_view) {};
  auto o = NewVerifyOrchestrator(ContractChecksForVerifyOf(svc_), AppOrchestratorOptions(opts));

  // The rule gate's width follows the orchestrator's oracle concurrency.
  auto par = std::make_shared<AppIntelligenceParallelism>();
  par->n = 7;
  o->SetParallelism(par);
  EXPECT_EQ(svc_->workspaceGateWidth(), 7);
  par->n = 3;
  EXPECT_EQ(svc_->workspaceGateWidth(), 3);

  // A stats change the service announces reaches the application and the event hub.
  svc_->emitVerifyStatsChanged(root_);
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(app_.size(), 1u);
    EXPECT_EQ(app_[0].first, "verify:updated");
    EXPECT_EQ(app_[0].second["projectRoot"], root_);
    ASSERT_EQ(hub_.size(), 1u);
    EXPECT_EQ(hub_[0].Phase, "idle");
  }
  o->Shutdown();
  setVerifierFleetLimit(0);
}

// A batched materialisation and direct verdicts through the real service and orchestrator: what
// is stored, what is queued for the back end, and what the status tool then reports.
TEST_F(VerifyWiringTest, MaterialisationAndDirectVerdictsReachOutboxAndStatus) {
  OrchestratorOptions opts;
  opts.Clock = std::make_shared<base::ManualSteadyClock>();
  opts.Telemetry.log = [](std::string_view) {};
  auto o = NewVerifyOrchestrator(ContractChecksForVerifyOf(svc_), AppOrchestratorOptions(opts));
  auto fns = svc_->verifyFunctionsRepo();
  ASSERT_TRUE(fns->Upsert(root_, function("gone")));

  auto blocking = extracted("ext_aaaaaaaaaaaaaaaaaaaaaaaa", "sym-f");
  blocking.Blocking = true;
  data::ExtractedFileMutation fileA{{blocking}, {}, {function("sym-f")}, {}};
  auto only = extracted("ext_bbbbbbbbbbbbbbbbbbbbbbbb", "sym-u");
  only.ProjectRoot = dir_.path() + "/elsewhere";
  data::ExtractedFileMutation fileB{{only}, {}, {function("sym-u")}, {"gone"}};

  // A rule of another root in the second file: nothing is stored, queued or announced.
  ASSERT_FALSE(svc_->commitExtractedMaterializationBatch(root_, {fileA, fileB}));
  EXPECT_FALSE(fns->Get(root_, "sym-f")->Found);
  EXPECT_TRUE(fns->Get(root_, "gone")->Found);
  EXPECT_TRUE(queuedFunctions().empty());
  EXPECT_EQ(appEvents("verify:updated"), 0u);

  fileB.Upserts[0].ProjectRoot.clear();
  ASSERT_TRUE(svc_->commitExtractedMaterializationBatch(root_, {fileA, fileB}));
  EXPECT_TRUE(fns->Get(root_, "sym-f")->Found);
  EXPECT_TRUE(fns->Get(root_, "sym-u")->Found);
  EXPECT_FALSE(fns->Get(root_, "gone")->Found);
  EXPECT_EQ(queuedFunctions(),
            (std::vector<std::string>{"upsert:sym-f", "upsert:sym-u", "delete:gone"}));
  EXPECT_EQ(appEvents("verify:updated"), 1u);

  // Direct verdicts decide the functions' states, which the status tool then reports.
  blocking.Status = "failing";
  blocking.Detail = "The handle leaks on the error path.";
  ASSERT_TRUE(svc_->saveRuleVerdictAndSync(blocking));
  only.ProjectRoot = root_;
  only.Status = "error";
  only.Detail = "judge timed out";
  ASSERT_TRUE(svc_->saveRuleVerdictAndSync(only));
  EXPECT_EQ(appEvents("verify:updated"), 3u);

  auto verify = std::make_shared<VerifyService>(
      o, fns, [this](const base::Context&) -> base::Result<std::string> { return root_; });
  auto states = verify->FunctionStates(base::Context::Background());
  ASSERT_TRUE(states);
  std::map<std::string, FunctionState> byName;
  for (const auto& st : *states) byName[st.QualifiedName] = st;
  EXPECT_EQ(byName["sym-f"].State, "failed");
  EXPECT_EQ(byName["sym-u"].State, "unknown");
  EXPECT_TRUE(base::HasPrefix(byName["sym-u"].Reason, "Rule evaluation unavailable: "))
      << byName["sym-u"].Reason;
  auto status = NewVerifyStatusService(verify);
  auto answer = VerifyStatusForAgent(base::Context::Background(), status.get(), root_, {});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["failing"], 1);
  EXPECT_EQ((*answer)["unproven"], 1);
  auto stats = verify->Stats(base::Context::Background());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Failed, 1);
  EXPECT_EQ(stats->Unknown, 1);
  o->Shutdown();
}

// Pending verify-cache records of a root go, attested by the project's signer, into the outbox:
// at once through the orchestrator's sync, and through its throttled scheduler on request.
TEST_F(VerifyWiringTest, CacheRecordsReachTheOutbox) {
  const char* old = ::getenv("TESSIVANE_DATA_DIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TESSIVANE_DATA_DIR", (dir_.path() + "/appdata").c_str(), 1);
  OrchestratorOptions opts;
  opts.Telemetry.log = [](std::string_view) {};
  auto o = NewVerifyOrchestrator(ContractChecksForVerifyOf(svc_), AppOrchestratorOptions(opts));
  auto workspaces = std::make_shared<data::VerifyWorkspaceRepo>(pool_);
  o->SetWorkspaceRepo(workspaces);
  auto record = [](std::string hash) {
    data::VerifyCacheRecord r;
    r.Kind = "verdict";
    r.ContentHash = std::move(hash);
    r.Payload = "payload-" + r.ContentHash;
    r.PayloadHash = base::Sha256Hex(r.Payload);
    return r;
  };
  auto cacheItems = [&] {
    auto items = engine_->Queued("verify_cache");
    EXPECT_TRUE(items);
    return items ? items->size() : 0u;
  };

  ASSERT_TRUE(workspaces->PutCacheRecords(root_, {record("aa01")}));
  o->syncVerifyCache(root_);
  ASSERT_EQ(cacheItems(), 1u);
  auto items = engine_->Queued("verify_cache");
  auto doc = base::DecodeStrict((*items)[0].Value.Payload);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->value("signature", "").empty());
  EXPECT_EQ((*items)[0].Value.ProjectUID, "uid-1");

  ASSERT_TRUE(workspaces->PutCacheRecords(root_, {record("aa02")}));
  o->requestVerifyCacheSync(root_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (cacheItems() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cacheItems(), 2u);
  o->Shutdown();
  if (saved)
    ::setenv("TESSIVANE_DATA_DIR", saved->c_str(), 1);
  else
    ::unsetenv("TESSIVANE_DATA_DIR");
}

// A judged batch goes through the service's reconciliation: rows are confined to the root and
// stamped before the one transaction, then pushed and announced, and the function rows queued.
TEST_F(VerifyWiringTest, OracleCommitReconcilesThroughTheService) {
  OrchestratorOptions opts;
  opts.Clock = std::make_shared<base::ManualSteadyClock>();
  opts.Telemetry.log = [](std::string_view) {};
  auto o = NewVerifyOrchestrator(ContractChecksForVerifyOf(svc_), AppOrchestratorOptions(opts));
  auto rules = svc_->repo();
  auto fns = svc_->verifyFunctionsRepo();
  ASSERT_TRUE(rules->Put(extracted("ext_oldoldoldoldoldoldoldold", "sym-g")));
  auto rule = extracted("ext_aaaaaaaaaaaaaaaaaaaaaaaa", "sym-f");
  rule.ProjectRoot.clear();
  rule.UpdatedAt.clear();

  // A row of another root: nothing is stored, queued or announced.
  auto foreign = extracted("ext_bbbbbbbbbbbbbbbbbbbbbbbb", "sym-f");
  foreign.ProjectRoot = dir_.path() + "/elsewhere";
  auto st = o->commitOracleOutcomes(root_, 2, 1, [&] {
    return base::Result<oracleReconciliation>(oracleReconciliation{
        {rule, foreign}, {"ext_oldoldoldoldoldoldoldold"}, {function("sym-f")}});
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "contract checks: extracted reconciliation cannot span project roots");
  EXPECT_FALSE(fns->Get(root_, "sym-f")->Found);
  EXPECT_TRUE(rules->Get(root_, "ext_oldoldoldoldoldoldoldold"));
  EXPECT_TRUE(queuedFunctions().empty());
  EXPECT_EQ(appEvents("contract-checks:updated"), 0u);

  // A repeated row is stored once, with the root and an update time; a stale id that is also
  // upserted is kept.
  st = o->commitOracleOutcomes(root_, 2, 1, [&] {
    return base::Result<oracleReconciliation>(
        oracleReconciliation{{rule, rule},
                             {"ext_oldoldoldoldoldoldoldold", "ext_aaaaaaaaaaaaaaaaaaaaaaaa"},
                             {function("sym-f")}});
  });
  ASSERT_TRUE(st) << st.error().message();
  auto stored = rules->Get(root_, "ext_aaaaaaaaaaaaaaaaaaaaaaaa");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->ProjectRoot, root_);
  EXPECT_FALSE(stored->UpdatedAt.empty());
  EXPECT_FALSE(rules->Get(root_, "ext_oldoldoldoldoldoldoldold"));
  EXPECT_TRUE(fns->Get(root_, "sym-f")->Found);
  EXPECT_EQ(queuedFunctions(), std::vector<std::string>{"upsert:sym-f"});
  EXPECT_EQ(appEvents("contract-checks:updated"), 1u);
  o->Shutdown();
  // The commit asked for a result-cache sync; it runs detached and must end before the outbox
  // and the signer it reads go away.
  for (int i = 0; i < 3000 && o->cacheSyncRunning(root_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(o->cacheSyncRunning(root_));
}

// Pass producers sign function summaries with the project's signer when the application's
// options are used; without a signer source they sign nothing.
TEST_F(VerifyWiringTest, PassProducersCarryTheProjectSigner) {
  const char* old = ::getenv("TESSIVANE_DATA_DIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TESSIVANE_DATA_DIR", (dir_.path() + "/appdata").c_str(), 1);
  OrchestratorOptions opts;
  opts.Clock = std::make_shared<base::ManualSteadyClock>();
  opts.Telemetry.log = [](std::string_view) {};
  auto app = NewVerifyOrchestrator(ContractChecksForVerifyOf(svc_), AppOrchestratorOptions(opts));
  auto producer = app->producerForWorkspace(root_, root_, nullptr);
  auto want = projectSignerForRoot(root_);
  ASSERT_TRUE(want);
  ASSERT_TRUE(producer->signer);
  EXPECT_EQ(producer->signer->PublicHex(), want->PublicHex());
  (void)producer->Close();
  app->Shutdown();

  auto bare = NewVerifyOrchestrator(ContractChecksForVerifyOf(svc_), opts);
  producer = bare->producerForWorkspace(root_, root_, nullptr);
  EXPECT_FALSE(producer->signer);
  (void)producer->Close();
  bare->Shutdown();
  if (saved)
    ::setenv("TESSIVANE_DATA_DIR", saved->c_str(), 1);
  else
    ::unsetenv("TESSIVANE_DATA_DIR");
}

// The service's rule generation for a file and its workspace rule updates reach the
// orchestrator; when the orchestrator fails or is gone, its error is the answer and no model is
// asked.
TEST_F(VerifyWiringTest, TheOrchestratorServesTheServicesPipeline) {
  ASSERT_TRUE(base::MkdirAll(root_ + "/src"));
  ASSERT_TRUE(base::WriteFile(root_ + "/src/a.go",
                              "package a\n\nfunc Add(a, b int) int { return a + b }\n"));
  svc_->SetActiveRoot(root_);
  std::mutex mu;
  std::vector<ActivityCause> causes;
  OrchestratorOptions opts;
  opts.Clock = std::make_shared<base::ManualSteadyClock>();
  opts.Telemetry.log = [](std::string_view) {};
  opts.Stdout = [](std::string_view) {};
  opts.SystemActivityStarted = [&](const base::Context& ctx, std::string_view, int64_t,
                                   std::string_view) {
    std::lock_guard lk(mu);
    causes.push_back(verifyCauseFrom(ctx).first);
  };
  auto o = NewVerifyOrchestrator(ContractChecksForVerifyOf(svc_), AppOrchestratorOptions(opts));
  svc_->SetVerifyOrchestrator(VerifyOrchestratorFor(o));

  auto [count, problems] =
      svc_->UpdateRulesForWorkspaceFiles(base::Context::Background(), root_, ".", {"src/a.go"});
  EXPECT_EQ(count, 0);
  EXPECT_EQ(problems,
            std::vector<std::string>{
                "workspace rules update requires the project root and candidate workspace"});

  auto rows = svc_->Generate(base::Context::Background(), "file", "src/a.go", "", "rule", 2);
  EXPECT_TRUE(rows) << rows.error().message();
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(causes.size(), 1u);
    EXPECT_EQ(causes[0].Trigger, "rules_requested");
    EXPECT_EQ(causes[0].Actor, "user");
    EXPECT_EQ(causes[0].FilePaths, std::vector<std::string>{"src/a.go"});
    EXPECT_EQ(causes[0].FileCount, 1);
  }

  // An edited file is not skipped as unchanged; the stopped orchestrator refuses its pass.
  ASSERT_TRUE(base::WriteFile(root_ + "/src/a.go",
                              "package a\n\nfunc Sub(a, b int) int { return a - b }\n"));
  o->Shutdown();
  rows = svc_->Generate(base::Context::Background(), "file", "src/a.go", "", "rule", 2);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "context canceled");
  o.reset();
  rows = svc_->Generate(base::Context::Background(), "file", "src/a.go", "", "rule", 2);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "verification pipeline is unavailable");
  std::tie(count, problems) =
      svc_->UpdateRulesForWorkspaceFiles(base::Context::Background(), root_, root_, {"src/a.go"});
  EXPECT_EQ(problems, std::vector<std::string>{"verification pipeline is unavailable"});
  svc_->SetVerifyOrchestrator(nullptr);
}

TEST(VerifyWiringOptions, FillsOnlyWhatIsMissing) {
  auto o = AppOrchestratorOptions();
  ASSERT_TRUE(o.Telemetry.rootKey);
  EXPECT_EQ(o.Telemetry.rootKey("/some/root"), projectKeyFor("/some/root"));
  EXPECT_EQ(o.Telemetry.rootKey("/some/root").size(), 16u);
  EXPECT_TRUE(o.EmitVerifyUpdated && o.PublishVerificationStats && o.SystemActivityStats);

  OrchestratorOptions given;
  given.Telemetry.rootKey = [](std::string_view) { return std::string("mine"); };
  EXPECT_EQ(AppOrchestratorOptions(given).Telemetry.rootKey("/x"), "mine");
}

}  // namespace
}  // namespace tessivane::services
