#include "services/contractchecks/contract_checks_sync.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/http_server.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/cloudsync/engine.h"
#include "internal/data/test_util.h"
#include "internal/rulesync/rulesync.h"
#include "services/app_neighbours.h"
#include "services/contractchecks/contract_checks.h"
#include "tessivane/rules/v1/rules.pb.h"

namespace tessivane::services {
namespace {

namespace rulesv1 = ::tessivane::rules::v1;

// The back end's rules service on a loopback port, speaking Connect with protobuf bodies.
class RulesBackend {
 public:
  RulesBackend() {
    const std::string prefix = "/tessivane.rules.v1.RulesService/";
    server_.Handle("POST", prefix + "ListRules", [this](const base::ServerRequest& req) {
      std::lock_guard lk(mu_);
      rulesv1::ListRulesRequest in;
      in.ParseFromString(req.body);
      rulesv1::ListRulesResponse out;
      for (const auto& [id, r] : stored)
        if ((!in.project_root().empty() && r.project_root() == in.project_root()) ||
            (!in.project_id().empty() && r.project_id() == in.project_id()))
          *out.add_rules() = r;
      return reply(out);
    });
    server_.Handle("POST", prefix + "UpsertRules", [this](const base::ServerRequest& req) {
      std::lock_guard lk(mu_);
      rulesv1::UpsertRulesRequest in;
      in.ParseFromString(req.body);
      for (const auto& r : in.rules()) upserted.push_back(r.id() + "@" + r.project_id());
      cv_.notify_all();
      rulesv1::UpsertRulesResponse out;
      out.set_upserted(in.rules_size());
      return reply(out);
    });
    server_.Handle("POST", prefix + "DeleteRules", [this](const base::ServerRequest& req) {
      std::lock_guard lk(mu_);
      rulesv1::DeleteRulesRequest in;
      in.ParseFromString(req.body);
      for (const auto& id : in.ids()) deleted.push_back(id);
      cv_.notify_all();
      return reply(rulesv1::DeleteRulesResponse());
    });
    EXPECT_TRUE(server_.Start());
  }
  std::string url() const { return server_.url(); }
  void put(const data::ContractCheck& c, std::string_view uid) {
    std::lock_guard lk(mu_);
    stored[c.ID] = rulesync::ToRule(uid, c);
  }
  // Waits (at most 20 s) until `n` upserts and `d` deletions arrived.
  bool waitFor(size_t n, size_t d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20),
                        [&] { return upserted.size() >= n && deleted.size() >= d; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, rulesv1::Rule> stored;
  std::vector<std::string> upserted;
  std::vector<std::string> deleted;

 private:
  static base::ServerResponse reply(const google::protobuf::MessageLite& m) {
    base::ServerResponse r;
    r.headers.Set("Content-Type", "application/proto");
    r.body = m.SerializeAsString();
    return r;
  }
  base::HttpServer server_;
};

class ContractSync : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = data::NewProjectPool(std::nullopt, data::testing::tempStateDirs(dir_));
    root_ = dir_.Join("proj");
    ASSERT_TRUE(base::MkdirAll(root_ + "/src"));
    repo_ = std::make_shared<data::ContractChecksRepo>(pool_);
    fns_ = std::make_shared<data::VerifyFunctionsRepo>(pool_);
    auto engine = cloudsync::Engine::Open(dir_.Join("outbox.db"));
    ASSERT_TRUE(engine);
    engine_ = *engine;
    engine_->SetRulesEnabled(true);
    cloudsync::Install(engine_);
    std::string root = root_;
    SetProjectUIDResolver([root](std::string_view r) -> std::pair<std::string, bool> {
      if (r == root) return {"uid-1", true};
      return {"", false};
    });
    SetAppEvents(std::make_shared<FuncEventEmitter>(
        [this](std::string_view name, const std::vector<base::Json>& data) {
          std::lock_guard lk(eventsMu_);
          events_.emplace_back(std::string(name), data.empty() ? base::Json() : data[0]);
        }));
    svc_ = makeService(true);
  }
  void TearDown() override {
    svc_.reset();
    cloudsync::Install(nullptr);
    SetAppEvents(nullptr);
    SetProjectUIDResolver(nullptr);
    pool_->CloseAll();
  }
  std::unique_ptr<ContractChecksService> makeService(bool withClient) {
    ServiceDeps deps;
    deps.Repo = repo_;
    deps.VerifyFns = fns_;
    if (withClient)
      deps.Syncer = clientRuleSyncer(rulesync::Dial(backend_.url(), [] { return "tok"; }));
    auto s = std::make_unique<ContractChecksService>(deps);
    s->SetActiveRoot(root_);
    return s;
  }
  std::vector<std::pair<std::string, base::Json>> events() {
    std::lock_guard lk(eventsMu_);
    return events_;
  }
  std::vector<std::string> queued(std::string_view domain) {
    std::vector<std::string> out;
    auto items = engine_->Queued(domain);
    EXPECT_TRUE(items);
    for (const auto& q : *items) out.push_back(q.Value.Op + ":" + q.Value.Key);
    return out;
  }
  ContractCheck check(std::string id, std::string text, std::string updatedAt) {
    ContractCheck c;
    c.ID = std::move(id);
    c.ProjectRoot = root_;
    c.ScopeType = "file";
    c.ScopeID = "src/a.go";
    c.FilePath = "src/a.go";
    c.Kind = "rule";
    c.Text = std::move(text);
    c.Status = "passing";
    c.Enabled = true;
    c.Source = "authored";
    c.CreatedAt = "2026-01-01T00:00:00Z";
    c.UpdatedAt = std::move(updatedAt);
    return c;
  }
  ContractCheck extracted(std::string id, std::string symbol, std::string status) {
    ContractCheck c =
        check(std::move(id), "The function closes what it opens.", "2026-01-01T00:00:00Z");
    c.ScopeType = "symbol";
    c.ScopeID = std::move(symbol);
    c.Source = "extracted";
    c.Status = std::move(status);
    c.Category = "resource";
    return c;
  }
  data::VerifyFunction function(std::string symbol, std::string state) {
    data::VerifyFunction f;
    f.ProjectRoot = root_;
    f.SymbolID = std::move(symbol);
    f.FilePath = "src/a.go";
    f.Name = f.SymbolID;
    f.LineStart = 3;
    f.LineEnd = 5;
    f.State = std::move(state);
    return f;
  }
  data::VerifyFunction storedFunction(std::string_view symbol) {
    auto f = fns_->Get(root_, symbol);
    EXPECT_TRUE(f && f->Found) << symbol;
    return f && f->Found ? f->Function : data::VerifyFunction{};
  }

  base::TempDir dir_{"contract-sync-"};
  RulesBackend backend_;
  data::ProjectPoolPtr pool_;
  std::shared_ptr<data::ContractChecksRepo> repo_;
  std::shared_ptr<data::VerifyFunctionsRepo> fns_;
  std::shared_ptr<cloudsync::Engine> engine_;
  std::string root_;
  std::mutex eventsMu_;
  std::vector<std::pair<std::string, base::Json>> events_;
  std::unique_ptr<ContractChecksService> svc_;
};

TEST_F(ContractSync, OpeningAProjectHydratesThenRepushesEveryLocalRule) {
  // Local: an older copy of "older" and the same content as the remote "same".
  ASSERT_TRUE(repo_->Put(check("older", "Local text wins.", "2026-03-01T00:00:00Z")));
  ASSERT_TRUE(repo_->Put(check("same", "Identical everywhere.", "2026-01-01T00:00:00Z")));
  ASSERT_TRUE(repo_->Put(check("local-only", "Never left this machine.", "2026-01-01T00:00:00Z")));

  auto fresh = check("fresh", "Dismissed elsewhere.", "2026-02-01T00:00:00Z");
  fresh.Dismissal = "false_positive";
  fresh.DismissedAt = "2026-02-02T00:00:00Z";
  fresh.DismissedBy = "user";
  backend_.put(fresh, "uid-1");
  auto older = check("older", "Remote text loses.", "2026-02-01T00:00:00Z");
  older.Dismissal = "false_negative";
  older.DismissedAt = "2026-03-05T00:00:00Z";
  older.DismissedBy = "user";
  backend_.put(older, "uid-1");
  backend_.put(check("same", "Identical everywhere.", "2026-06-01T00:00:00Z"), "uid-1");

  base::LogCapture logs;
  auto written = HydrateContractRulesForRoot(base::Context::Background(), svc_.get(), root_);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, 2);

  auto f = repo_->Get(root_, "fresh");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Enabled);
  EXPECT_EQ(f->Dismissal, "false_positive");
  EXPECT_EQ(f->ProjectRoot, root_);
  auto o = repo_->Get(root_, "older");
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->Enabled);
  EXPECT_EQ(o->Text, "Local text wins.");
  EXPECT_EQ(o->Dismissal, "false_negative");
  EXPECT_EQ(repo_->Get(root_, "same")->UpdatedAt, "2026-01-01T00:00:00Z");

  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "contract-checks:updated");
  EXPECT_EQ(ev[0].second, (base::Json{{"projectRoot", root_}}));
  std::string text = logs.Text();
  EXPECT_NE(text.find("contract checks: hydrated rules root=" + root_ +
                      " remote=3 identical=1 loaded=1 written=2"),
            std::string::npos)
      << text;

  // Then every local rule is queued for the back end.
  svc_->RepushAllForRoot(root_);
  auto q = queued(cloudsync::kRulesDomain);
  std::sort(q.begin(), q.end());
  EXPECT_EQ(q, (std::vector<std::string>{"upsert:fresh", "upsert:local-only", "upsert:older",
                                         "upsert:same"}));
  auto items = engine_->Queued(cloudsync::kRulesDomain);
  for (const auto& i : *items) EXPECT_EQ(i.Value.ProjectUID, "uid-1");
  EXPECT_NE(logs.Text().find("contract checks: repushed rules root=" + root_ + " rules=4 queued=4"),
            std::string::npos);
}

TEST_F(ContractSync, HydrationForgetsDeliveryRecordsOnlyAfterACompleteFetch) {
  ASSERT_TRUE(repo_->Put(check("mine", "Only here.", "2026-01-01T00:00:00Z")));
  auto mine = repo_->Get(root_, "mine");
  // Delivered once: a repush queues nothing.
  ASSERT_TRUE(engine_->EnqueueRules("uid-1", {*mine}, {}, false));
  auto items = engine_->Queued(cloudsync::kRulesDomain);
  ASSERT_TRUE(engine_->MarkDelivered({(*items)[0].ID}));
  EXPECT_EQ(*engine_->RepushRules("uid-1", {*mine}), 0);

  // Without a project uid the fetch is incomplete: nothing is forgotten.
  SetProjectUIDResolver(nullptr);
  backend_.put(check("theirs", "Only there.", "2026-01-01T00:00:00Z"), "other");
  {
    std::lock_guard lk(backend_.mu_);
    backend_.stored["theirs"].set_project_root(root_);
  }
  ASSERT_TRUE(svc_->hydrateRules(base::Context::Background(), root_));
  EXPECT_TRUE(repo_->Get(root_, "theirs"));
  EXPECT_EQ(*engine_->RepushRules("uid-1", {*mine}), 0);

  // A complete fetch that lacks "mine" forgets that it was delivered.
  std::string root = root_;
  SetProjectUIDResolver([root](std::string_view r) -> std::pair<std::string, bool> {
    return {r == root ? "uid-1" : "", r == root};
  });
  ASSERT_TRUE(svc_->hydrateRules(base::Context::Background(), root_));
  EXPECT_EQ(*engine_->RepushRules("uid-1", {*mine}), 1);
}

TEST_F(ContractSync, WithoutTheOutboxChangesGoStraightToTheRuleClient) {
  cloudsync::Install(nullptr);
  ASSERT_TRUE(svc_->saveAndSync(check("a", "Returns early.", "")));
  ASSERT_TRUE(svc_->deleteAndSync(root_, "a"));
  ASSERT_TRUE(backend_.waitFor(1, 1));
  std::lock_guard lk(backend_.mu_);
  EXPECT_EQ(backend_.upserted, std::vector<std::string>{"a@uid-1"});
  EXPECT_EQ(backend_.deleted, std::vector<std::string>{"a"});
}

TEST_F(ContractSync, SavingAndDeletingQueueTheRuleAndAnnounceIt) {
  auto c = check("a", "Returns early.", "");
  ASSERT_TRUE(svc_->saveAndSync(c));
  EXPECT_FALSE(repo_->Get(root_, "a")->CreatedAt.empty());
  ASSERT_TRUE(svc_->deleteAndSync(root_, "a"));
  EXPECT_EQ(queued(cloudsync::kRulesDomain), std::vector<std::string>{"delete:a"});
  EXPECT_EQ(engine_->Kicks(), 2);
  // Deleting an id that cannot be read still deletes and announces under the current root.
  ASSERT_TRUE(svc_->deleteAndSync(root_, "missing"));
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  for (const auto& [name, payload] : ev) EXPECT_EQ(payload, (base::Json{{"projectRoot", root_}}));

  // Shutting down gives the rule outbox one brief flush.
  std::vector<std::string> sent;
  engine_->SetSender([&](const base::Context&, const std::vector<cloudsync::QueuedItem>& items) {
    for (const auto& i : items) sent.push_back(i.Value.Op + ":" + i.Value.Key);
    return base::Ok();
  });
  ASSERT_TRUE(svc_->ServiceShutdown());
  EXPECT_EQ(sent, (std::vector<std::string>{"delete:a", "delete:missing"}));
  EXPECT_TRUE(queued(cloudsync::kRulesDomain).empty());

  // A failed enqueue is logged with at most 20 ids and the full count.
  struct failingQueue : ruleQueue {
    base::Status EnqueueRules(std::string_view, const std::vector<data::ContractCheck>&,
                              const std::vector<std::string>&, bool) override {
      return base::Fail("outbox full");
    }
    void ForgetRuleFingerprints(std::string_view, const std::vector<std::string>&) override {}
    base::Result<int> RepushRules(std::string_view,
                                  const std::vector<data::ContractCheck>&) override {
      return 0;
    }
    base::Result<int> RetryDeadRules(std::string_view, const std::vector<std::string>&) override {
      return 0;
    }
    bool RulesEnabled() const override { return true; }
  };
  svc_->SetRuleQueueOverride(std::make_shared<failingQueue>());
  std::vector<ContractCheck> many;
  for (int i = 0; i < 25; ++i) many.push_back(check("r" + std::to_string(i), "t", ""));
  base::LogCapture logs;
  svc_->pushRuleMutations(many, {}, true);
  auto text = logs.Text();
  EXPECT_NE(text.find("count=25"), std::string::npos) << text;
  EXPECT_NE(text.find("ids=r0,r1,r2,r3,r4,r5,r6,r7,r8,r9,r10,r11,r12,r13,r14,r15,r16,r17,r18,r19 "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("these rules will NOT reach the backend"), std::string::npos);
}

TEST_F(ContractSync, BatchedMaterialisationCommitsAllFilesOrNothing) {
  std::vector<std::string> snapshots;
  svc_->setVerifySnapshotCommitted(
      [&](std::string_view root, const data::VerifySnapshot&) { snapshots.emplace_back(root); });
  ASSERT_TRUE(fns_->Upsert(root_, function("gone", "clean")));
  auto ruleA = extracted("ext_aaaaaaaaaaaaaaaaaaaaaaaa", "sym-a", "not_run");
  data::ExtractedFileMutation fileA{{ruleA}, {}, {function("sym-a", "pending_eval")}, {}};
  auto stray = extracted("ext_bbbbbbbbbbbbbbbbbbbbbbbb", "sym-b", "not_run");
  stray.ProjectRoot = dir_.Join("elsewhere");
  data::ExtractedFileMutation fileB{{stray}, {}, {function("sym-b", "pending_eval")}, {"gone"}};

  auto bad = svc_->commitExtractedMaterializationBatch(root_, {fileA, fileB});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "contract checks: extracted reconciliation cannot span project roots");
  EXPECT_FALSE(repo_->Get(root_, ruleA.ID));
  EXPECT_FALSE(fns_->Get(root_, "sym-a")->Found);
  EXPECT_TRUE(queued(cloudsync::kSyncItemsDomain).empty());
  EXPECT_TRUE(snapshots.empty());

  fileB.Upserts[0].ProjectRoot.clear();
  auto snap = svc_->commitExtractedMaterializationBatch(root_, {fileA, fileB, {}});
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_TRUE(repo_->Get(root_, ruleA.ID));
  EXPECT_TRUE(repo_->Get(root_, stray.ID));
  EXPECT_TRUE(fns_->Get(root_, "sym-a")->Found);
  EXPECT_TRUE(fns_->Get(root_, "sym-b")->Found);
  EXPECT_FALSE(fns_->Get(root_, "gone")->Found);
  EXPECT_EQ(snapshots, std::vector<std::string>{root_});

  EXPECT_EQ(queued(cloudsync::kSyncItemsDomain),
            (std::vector<std::string>{"upsert:sym-a", "upsert:sym-b", "delete:gone"}));
  auto items = engine_->Queued(cloudsync::kSyncItemsDomain);
  for (const auto& i : *items) {
    EXPECT_EQ(i.Value.Collection, "verify_functions");
    EXPECT_EQ(i.Value.ProjectUID, "uid-1");
    if (i.Value.Op != "upsert") continue;
    auto doc = base::DecodeStrict(i.Value.Payload);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->value("projectRoot", "x"), "");
    EXPECT_EQ(doc->value("symbolId", ""), i.Value.Key);
  }
  // The rules are queued without waking the drain.
  EXPECT_EQ(queued(cloudsync::kRulesDomain),
            (std::vector<std::string>{"upsert:" + ruleA.ID, "upsert:" + stray.ID}));
  EXPECT_EQ(engine_->Kicks(), 1);  // the function items only

  // A batch of empty mutations is the idle snapshot, without a transaction.
  auto idle = svc_->commitExtractedMaterializationBatch(root_, {{}, {}});
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, data::IdleVerifySnapshot(root_));
}

TEST_F(ContractSync, DirectVerdictsDecideTheirFunctionsState) {
  int committed = 0;
  svc_->setVerifySnapshotCommitted(
      [&](std::string_view, const data::VerifySnapshot&) { ++committed; });
  auto blocking = extracted("ext_cccccccccccccccccccccccc", "sym-f", "not_run");
  blocking.Blocking = true;
  auto only = extracted("ext_dddddddddddddddddddddddd", "sym-u", "not_run");
  ASSERT_TRUE(svc_->commitExtractedMaterialization(
      root_, {blocking, only}, {}, {function("sym-f", "clean"), function("sym-u", "clean")}, {}));
  ASSERT_EQ(committed, 1);

  blocking.Status = "failing";
  blocking.Detail = "The handle leaks on the error path.";
  ASSERT_TRUE(svc_->saveRuleVerdictAndSync(blocking));
  auto f = storedFunction("sym-f");
  EXPECT_EQ(f.State, "failed");
  EXPECT_EQ(f.Reason, "The handle leaks on the error path.");
  EXPECT_EQ(f.RulesBlocking, 1);
  EXPECT_EQ(f.RulesFailing, 1);
  EXPECT_GE(f.Severity, 3);

  only.Status = "error";
  only.Detail = "judge timed out";
  ASSERT_TRUE(svc_->saveRuleVerdictAndSync(only));
  auto u = storedFunction("sym-u");
  EXPECT_EQ(u.State, "unknown");
  EXPECT_TRUE(base::HasPrefix(u.Reason, "Rule evaluation unavailable: ")) << u.Reason;
  EXPECT_EQ(committed, 3);

  // A verdict on a symbol without a summary row is saved as an ordinary rule.
  auto loose = extracted("ext_eeeeeeeeeeeeeeeeeeeeeeee", "sym-none", "passing");
  loose.CreatedAt.clear();
  ASSERT_TRUE(svc_->saveRuleVerdictAndSync(loose));
  EXPECT_EQ(committed, 3);
  EXPECT_FALSE(repo_->Get(root_, loose.ID)->CreatedAt.empty());
}

TEST_F(ContractSync, TogglingAnExtractedRuleGoesThroughItsFunctionSummary) {
  auto r = extracted("ext_ffffffffffffffffffffffff", "sym-t", "failing");
  r.Blocking = true;
  ASSERT_TRUE(
      svc_->commitExtractedMaterialization(root_, {r}, {}, {function("sym-t", "failed")}, {}));
  auto off = svc_->setEnabledIn(root_, r.ID, false);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(repo_->Get(root_, r.ID)->Enabled);
  EXPECT_EQ(storedFunction("sym-t").State, "clean");

  // An authored rule goes through the store's flag.
  ASSERT_TRUE(repo_->Put(check("auth", "Stays authored.", "2026-01-01T00:00:00Z")));
  ASSERT_TRUE(svc_->setEnabledIn(root_, "auth", false));
  EXPECT_FALSE(repo_->Get(root_, "auth")->Enabled);

  // Enabling a dismissed rule restores it.
  auto hidden = extracted("ext_999999999999999999999999", "sym-none", "asserted");
  hidden.Category = "intent";
  hidden.Dismissal = "false_positive";
  hidden.DismissedAt = "2026-01-02T00:00:00Z";
  hidden.Enabled = false;
  ASSERT_TRUE(repo_->Put(hidden));
  auto back = svc_->setEnabledIn(root_, hidden.ID, true);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Dismissal.empty());
  EXPECT_TRUE(repo_->Get(root_, hidden.ID)->Enabled);
  svc_->WaitBackground();
}

TEST_F(ContractSync, RepushWalksEveryPageOnlyForAResolvedProject) {
  std::vector<ContractCheck> many;
  for (int i = 0; i < 4001; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "r%05d", i);
    many.push_back(check(id, "Rule text.", "2026-01-01T00:00:00Z"));
  }
  ASSERT_TRUE(repo_->PutBatch(base::Context::Background(), root_, many));

  SetProjectUIDResolver(nullptr);
  svc_->RepushAllForRoot(root_);
  EXPECT_EQ(*engine_->QueuedCount(cloudsync::kRulesDomain), 0);

  std::string root = root_;
  SetProjectUIDResolver([root](std::string_view r) -> std::pair<std::string, bool> {
    return {r == root ? "uid-1" : "", r == root};
  });
  base::LogCapture logs;
  svc_->RepushAllForRoot(root_);
  EXPECT_EQ(*engine_->QueuedCount(cloudsync::kRulesDomain), 4001);
  EXPECT_NE(logs.Text().find("rules=4001 queued=4001"), std::string::npos) << logs.Text();
}

TEST(ContractSummaries, StatesFromRuleVerdicts) {
  auto rule = [](std::string status, int64_t severity, bool blocking, std::string category) {
    ContractCheck c;
    c.ID = "ext_" + status;
    c.Source = "extracted";
    c.ScopeType = "symbol";
    c.Kind = "rule";
    c.Enabled = true;
    c.Status = std::move(status);
    c.Severity = severity;
    c.Blocking = blocking;
    c.Category = std::move(category);
    c.Text = "text of " + c.ID;
    return c;
  };
  data::VerifyFunction stored;
  stored.State = "clean";
  stored.UpdatedAt = "2026-01-01T00:00:00Z";
  stored.Signature = "sig";
  struct Case {
    std::string name;
    std::vector<ContractCheck> rules;
    std::string state;
    int64_t warnings = 0;
  };
  auto intent = rule("failing", 5, true, "intent");
  auto hidden = rule("failing", 5, true, "security");
  hidden.Dismissal = "false_positive";
  auto disabled = rule("failing", 5, true, "security");
  disabled.Enabled = false;
  std::vector<Case> cases = {
      {"non-blocking severity 2 is a warning", {rule("failing", 2, false, "style")}, "warning", 1},
      {"blocking severity 2 blocks", {rule("failing", 2, true, "style")}, "failed"},
      {"error without blocking finding",
       {rule("error", 0, false, ""), rule("passing", 0, false, "")},
       "unknown"},
      {"intents, dismissed and disabled rules do not count", {intent, hidden, disabled}, "clean"},
      {"passing", {rule("passing", 0, false, "")}, "clean"},
  };
  for (const auto& c : cases) {
    auto f = summarizeExtractedChecks(c.rules, stored);
    EXPECT_EQ(f.State, c.state) << c.name;
    EXPECT_EQ(f.RulesWarnings, c.warnings) << c.name;
    EXPECT_TRUE(f.UpdatedAt.empty() && f.Signature.empty()) << c.name;
  }
  // A level of 0 comes from the finding's classification; a blocking one is at least 3.
  auto zero = rule("failing", 0, true, "security");
  EXPECT_EQ(persistedFindingSeverity(zero).Level,
            std::max(3, verify::ClassifyFinding("security", "low", "").Level));
  // Two extracted rules counted (the dismissed one is not): total includes intents and disabled.
  EXPECT_EQ(summarizeExtractedChecks({intent, hidden, disabled}, stored).RulesTotal, 2);

  // All passing but one not judged: pending after a direct verdict, clean after a refresh.
  std::vector<ContractCheck> pending = {rule("passing", 0, false, ""),
                                        rule("not_run", 0, false, "")};
  EXPECT_EQ(summarizeDirectExtractedVerdict(pending, stored).State, "pending_eval");
  EXPECT_EQ(summarizeExtractedChecks(pending, stored).State, "clean");
  auto waiting = stored;
  waiting.State = "pending_extraction";
  EXPECT_EQ(summarizeDirectExtractedVerdict({rule("failing", 5, true, "x")}, waiting), waiting);
}

TEST_F(ContractSync, ReconciliationKeepsTheFirstOfRepeatedIdsAndNeverDeletesAnUpsert) {
  auto a = extracted("ext_111111111111111111111111", "s", "not_run");
  auto again = a;
  again.Text = "second copy";
  auto prepared = svc_->prepareExtractedReconcile(root_, {a, again}, {a.ID, "", "x", "x"});
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->upserts.size(), 1u);
  EXPECT_EQ(prepared->upserts[0].Text, a.Text);
  EXPECT_EQ(prepared->deletes, std::vector<std::string>{"x"});
  auto noID = a;
  noID.ID.clear();
  auto bad = svc_->prepareExtractedReconcile(root_, {noID}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "contract checks: extracted reconciliation requires check id");

  ASSERT_TRUE(svc_->reconcileExtractedRules(root_, {a}, {}));
  EXPECT_TRUE(repo_->Get(root_, a.ID));
  ASSERT_TRUE(svc_->reconcileExtractedRules(root_, {}, {a.ID}));
  EXPECT_FALSE(repo_->Get(root_, a.ID));
  EXPECT_EQ(queued(cloudsync::kRulesDomain), std::vector<std::string>{"delete:" + a.ID});
}

}  // namespace
}  // namespace tessivane::services

namespace tessivane::services {
namespace {

TEST(ContractRoots, ActiveRootFollowsTheCallingWindowElseTheDefaultIndexer) {
  ServiceDeps deps;
  deps.Indexer = std::make_shared<indexer::Indexer>("/projects/default");
  deps.Resolver = [](std::string_view window) -> base::Result<ActiveProject> {
    if (window == "second") return ActiveProject{.RootPath = "/projects/second", .Empty = false};
    if (window == "empty") return ActiveProject{.RootPath = "/projects/ignored", .Empty = true};
    return base::Fail("no project for window");
  };
  ContractChecksService s(deps);
  EXPECT_EQ(s.projectRoot(), "/projects/default");
  EXPECT_EQ(s.indexerForRoot("  "), deps.Indexer);
  auto ctx = base::Context::Background();
  s.setActiveRoot(WithWindowName(ctx, "second"));
  EXPECT_EQ(s.projectRoot(), "/projects/second");
  s.setActiveRoot(WithWindowName(ctx, "empty"));
  s.setActiveRoot(ctx);
  EXPECT_EQ(s.projectRoot(), "/projects/second");

  ContractChecksService none{ServiceDeps{}};
  EXPECT_EQ(none.projectRoot(), "");
  EXPECT_EQ(none.modelID(), "tessivane-verifier-level-1");
}

}  // namespace
}  // namespace tessivane::services
