// The busy retry, the persist writer and the verdict write queue, over a real project database
// in a temporary folder (a second connection holds its write lock to make it busy).
#include "services/verification/verify_write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/sqlite.h"
#include "internal/base/temp_dir.h"
#include "internal/data/test_util.h"
#include "services/verification/verify_orchestrator.h"
#include "services/verification/verify_persist.h"

namespace tessivane::services {
namespace {

using std::chrono::milliseconds;

base::Error busyError() {
  auto d = std::make_shared<base::SqliteErrorDetail>();
  d->code = 5;
  d->extended_code = 5;
  d->message = "database is busy";
  return base::Error::WithDetail("begin: database is busy", d);
}

// ---- busy retry ---------------------------------------------------------------------------------

TEST(BusyRetry, ClassifiesBusyErrors) {
  struct Case {
    std::optional<base::Error> err;
    bool busy;
  };
  auto locked = std::make_shared<base::SqliteErrorDetail>();
  locked->code = 6;
  auto constraint = std::make_shared<base::SqliteErrorDetail>();
  constraint->code = 19;
  const Case cases[] = {
      {std::nullopt, false},
      {busyError(), true},
      {base::Error::WithDetail("locked", locked), true},
      {base::Error::WithDetail("UNIQUE constraint failed", constraint), false},
      {base::Error("commit: database table is locked"), true},
      {base::Error("exec: database is locked"), true},
      {base::Wrap(busyError(), "verify"), true},
      {base::Error("disk I/O error"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isSQLiteBusy(c.err), c.busy) << (c.err ? c.err->message() : "no error");
}

TEST(BusyRetry, WaitsAfterEveryBusyAttemptAndGivesUpAfterSix) {
  std::vector<int64_t> waits;
  auto sleep = [&](const base::Context&, milliseconds d) {
    waits.push_back(d.count());
    return false;
  };
  int calls = 0;
  auto st = withSQLiteBusyRetry(
      base::Context::Background(),
      [&]() -> base::Status {
        ++calls;
        return base::Fail(busyError());
      },
      sleep);
  ASSERT_FALSE(st);
  EXPECT_TRUE(isSQLiteBusy(st.error()));
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(waits, (std::vector<int64_t>{150, 300, 600, 1200, 2400, 2400}));

  // Busy once, then success: one wait of 150 ms.
  waits.clear();
  calls = 0;
  st = withSQLiteBusyRetry(
      base::Context::Background(),
      [&]() -> base::Status {
        return ++calls == 1 ? base::Fail(base::Error("database table is locked")) : base::Ok();
      },
      sleep);
  EXPECT_TRUE(st);
  EXPECT_EQ(waits, std::vector<int64_t>{150});

  // Any other failure is returned at once.
  waits.clear();
  calls = 0;
  st = withSQLiteBusyRetry(
      base::Context::Background(),
      [&]() -> base::Status {
        ++calls;
        return base::Fail("constraint failed");
      },
      sleep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "constraint failed");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(waits.empty());
}

TEST(BusyRetry, EndedContextStopsTheRetries) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  int calls = 0;
  auto st = withSQLiteBusyRetry(ctx, [&]() -> base::Status {
    if (++calls == 2) cancel();
    return base::Fail(busyError());
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ContextCanceled()));
  EXPECT_EQ(calls, 2);
}

// ---- the persist writer -------------------------------------------------------------------------

stagedFile staged(std::string path, bool withRow = true, bool committed = false) {
  stagedFile f;
  f.relPath = std::move(path);
  if (withRow) f.mutation.DeleteIDs.push_back("ext_" + f.relPath);
  f.committed = committed;
  return f;
}

TEST(PersistWriter, DescribesBatches) {
  EXPECT_EQ(describeBatch({}), "empty batch");
  EXPECT_EQ(describeBatch({staged("src/a.go")}), "src/a.go");
  EXPECT_EQ(describeBatch({staged("src/a.go"), staged("src/b.go"), staged("src/c.go")}),
            "batch of 3 files (src/a.go …)");
}

TEST(PersistWriter, SendsOnlyFilesWithWorkAndIsolatesFailingFiles) {
  std::mutex mu;
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> singles;
  std::vector<std::string> lines;
  auto writer = newVerifyPersistWriterWith(
      base::Context::Background(),
      [&](const std::vector<stagedFile>& files) -> base::Status {
        std::lock_guard lk(mu);
        std::vector<std::string> paths;
        for (const auto& f : files) paths.push_back(f.relPath);
        batches.push_back(paths);
        for (const auto& p : paths)
          if (p == "src/bad.go") return base::Fail("constraint failed");
        return base::Ok();
      },
      [&](const stagedFile& f) -> base::Status {
        std::lock_guard lk(mu);
        singles.push_back(f.relPath);
        if (f.relPath == "src/bad.go") return base::Fail("bad row in src/bad.go");
        return base::Ok();
      },
      [&](std::string_view line) {
        std::lock_guard lk(mu);
        lines.emplace_back(line);
      });
  // Committed files and empty mutations: nothing is handed over.
  writer->enqueue({staged("src/done.go", true, true), staged("src/empty.go", false)});
  writer->enqueue({staged("src/a.go"), staged("src/bad.go"), staged("src/done.go", true, true),
                   staged("src/c.go")});
  writer->close();
  EXPECT_EQ(batches,
            (std::vector<std::vector<std::string>>{{"src/a.go", "src/bad.go", "src/c.go"}}));
  EXPECT_EQ(singles, (std::vector<std::string>{"src/a.go", "src/bad.go", "src/c.go"}));
  auto failures = writer->failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures.begin()->first, "src/bad.go");
  EXPECT_EQ(failures.begin()->second.message(), "bad row in src/bad.go");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "[verify] persist batch of 3 files failed (constraint failed); retrying per file");
  // First error per file wins.
  writer->noteFailures({staged("src/bad.go"), staged("src/x.go")}, base::Error("later"));
  failures = writer->failures();
  EXPECT_EQ(failures.at("src/bad.go").message(), "bad row in src/bad.go");
  EXPECT_EQ(failures.at("src/x.go").message(), "later");
}

TEST(PersistWriter, EndedContextFailsTheWaitingHandOver) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  oneShot entered, release;
  auto writer = newVerifyPersistWriterWith(
      ctx,
      [&](const std::vector<stagedFile>&) -> base::Status {
        entered.close();
        release.wait(std::chrono::seconds(30));
        return base::Ok();
      },
      [](const stagedFile&) { return base::Status{}; });
  writer->enqueue({staged("src/1.go")});  // taken by the writer, which then waits
  ASSERT_TRUE(entered.wait(std::chrono::seconds(30)));
  writer->enqueue({staged("src/2.go")});                              // fills the hand-over queue
  std::thread third([&] { writer->enqueue({staged("src/3.go")}); });  // waits for room
  cancel();
  third.join();
  release.close();
  writer->close();
  auto failures = writer->failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures.begin()->first, "src/3.go");
  EXPECT_TRUE(base::Is(failures.begin()->second, base::ContextCanceled()));
}

// ---- a store over a real project database -------------------------------------------------------

class recordingStore : public verifyWriteStore {
 public:
  recordingStore(std::shared_ptr<data::ContractChecksRepo> r,
                 std::shared_ptr<data::VerifyFunctionsRepo> f)
      : rules(std::move(r)), functions(std::move(f)) {}
  std::shared_ptr<data::ContractChecksRepo> contractChecksRepo() const override { return rules; }
  std::shared_ptr<data::VerifyFunctionsRepo> verifyFunctionsRepo() const override {
    return functions;
  }
  void emitCheckUpdated(std::string_view root) const override {
    std::lock_guard lk(mu);
    updated.emplace_back(root);
  }
  void pushRuleMutations(const std::vector<data::ContractCheck>& rows,
                         const std::vector<std::string>&, bool immediate) const override {
    std::lock_guard lk(mu);
    for (const auto& r : rows) pushed.push_back(r.ID);
    EXPECT_FALSE(immediate);
  }
  void emitVerifySnapshotCommitted(std::string_view, const data::VerifySnapshot&) const override {
    std::lock_guard lk(mu);
    ++snapshots;
  }
  data::VerifyFunction summarizeDirectExtractedVerdict(
      const std::vector<data::ContractCheck>& checks,
      const data::VerifyFunction& row) const override {
    data::VerifyFunction next = row;
    next.State = "clean";
    for (const auto& c : checks)
      if (c.Status == "failing") next.State = "failed";
    return next;
  }

  std::shared_ptr<data::ContractChecksRepo> rules;
  std::shared_ptr<data::VerifyFunctionsRepo> functions;
  mutable std::mutex mu;
  mutable std::vector<std::string> updated;
  mutable std::vector<std::string> pushed;
  mutable int snapshots = 0;
};

class WriteQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = data::NewProjectPool(std::nullopt, data::testing::tempStateDirs(dir_));
    root_ = dir_.path() + "/proj";
    auto store = pool_->For(root_);
    ASSERT_TRUE(store) << store.error().message();
    dbPath_ = store->Path;
    rules_ = std::make_shared<data::ContractChecksRepo>(pool_);
    functions_ = std::make_shared<data::VerifyFunctionsRepo>(pool_);
    store_ = std::make_shared<recordingStore>(rules_, functions_);
  }
  void TearDown() override { pool_->CloseAll(); }

  data::ContractCheck rule(std::string id, std::string symbol, std::string status = "not_run") {
    data::ContractCheck c;
    c.ID = std::move(id);
    c.ProjectRoot = root_;
    c.ScopeType = "symbol";
    c.ScopeID = std::move(symbol);
    c.FilePath = "src/a.go";
    c.Kind = "rule";
    c.Text = "Returns " + c.ID + ".";
    c.Status = std::move(status);
    c.Source = "extracted";
    c.Enabled = true;
    c.Category = "correctness";
    return c;
  }
  void saveFunction(std::string symbol, std::string state) {
    data::VerifyFunction f;
    f.SymbolID = std::move(symbol);
    f.FilePath = "src/a.go";
    f.Name = f.SymbolID;
    f.State = std::move(state);
    ASSERT_TRUE(functions_->Upsert(root_, f));
  }
  std::string status(std::string_view id) {
    auto c = rules_->Get(root_, id);
    return c ? c->Status : "missing: " + c.error().message();
  }
  // A verdict whose callback records its outcome under the id.
  queuedVerdict verdict(data::ContractCheck row) {
    queuedVerdict v;
    v.row = std::move(row);
    std::string id = v.row.ID;
    v.committed = [this, id](std::optional<base::Error> err) {
      std::lock_guard lk(mu_);
      outcomes_[id] = err ? err->message() : "ok";
    };
    return v;
  }
  std::map<std::string, std::string> outcomes() {
    std::lock_guard lk(mu_);
    return outcomes_;
  }
  verifyTelemetrySink sink() {
    verifyTelemetrySink s;
    s.log = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      logs_.emplace_back(line);
    };
    s.track = [this](std::string_view event, const base::Json& props) {
      std::lock_guard lk(mu_);
      tracked_.emplace_back(std::string(event), props);
    };
    s.rootKey = [](std::string_view) { return std::string("0123456789abcdef"); };
    return s;
  }

  base::TempDir dir_;
  data::ProjectPoolPtr pool_;
  std::string root_;
  std::string dbPath_;
  std::shared_ptr<data::ContractChecksRepo> rules_;
  std::shared_ptr<data::VerifyFunctionsRepo> functions_;
  std::shared_ptr<recordingStore> store_;
  std::mutex mu_;
  std::map<std::string, std::string> outcomes_;
  std::vector<std::string> logs_;
  std::vector<std::pair<std::string, base::Json>> tracked_;
};

TEST_F(WriteQueueTest, PersistWriterCommitsThroughTheStore) {
  auto writer = newVerifyPersistWriter(base::Context::Background(), store_, root_);
  stagedFile a;
  a.relPath = "src/a.go";
  a.mutation.Upserts = {rule("ext_a1", "sym-a")};
  data::VerifyFunction fn;
  fn.SymbolID = "sym-a";
  fn.FilePath = "src/a.go";
  fn.Name = "A";
  fn.State = "pending_eval";
  a.mutation.Functions = {fn};
  stagedFile b;
  b.relPath = "src/b.go";
  b.mutation.Upserts = {rule("ext_b1", "sym-b")};
  b.mutation.Upserts[0].FilePath = "src/b.go";
  writer->enqueue({a, b});
  writer->close();
  EXPECT_TRUE(writer->failures().empty());
  EXPECT_EQ(status("ext_a1"), "not_run");
  EXPECT_EQ(status("ext_b1"), "not_run");
  auto stored = functions_->Get(root_, "sym-a");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Found);
  EXPECT_EQ(store_->snapshots, 1);
}

TEST_F(WriteQueueTest, VerdictReplacesQueuedStatusAndLaterStatusWins) {
  ASSERT_TRUE(rules_->Put(rule("r1", "sym-1")));
  ASSERT_TRUE(rules_->Put(rule("r2", "sym-2")));
  ASSERT_TRUE(rules_->Put(rule("r3", "sym-3")));
  auto q = newVerifyWriteQueue(store_, sink());
  q->PutStatus(root_, "r1", "running");
  q->PutStatus(root_, "r2", "running");
  q->PutStatus(root_, "r2", "error");
  // A status of r3, then its verdict: only the verdict is written.
  q->PutStatus(root_, "r3", "running");
  q->PutVerdict(verdict(rule("r3", "sym-3", "passing")));
  q->PutStatus(root_, "", "running");  // ignored
  q->Flush();
  q->Close();
  EXPECT_EQ(status("r1"), "running");
  EXPECT_EQ(status("r2"), "error");
  EXPECT_EQ(status("r3"), "passing");
  EXPECT_EQ(outcomes(), (std::map<std::string, std::string>{{"r3", "ok"}}));
  auto stats = q->Stats();
  EXPECT_EQ(stats["queue_enqueued"], 5);
  EXPECT_EQ(stats["queue_committed"], 3);  // two statuses, one verdict
  EXPECT_EQ(stats["queue_verdict_rows"], 1);
  EXPECT_EQ(store_->pushed, std::vector<std::string>{"r3"});
}

TEST_F(WriteQueueTest, HalvingIsolatesTheFailingVerdict) {
  auto q = newVerifyWriteQueue(store_, sink());
  std::vector<size_t> sizes;
  q->busyRetry = [](const std::function<base::Status()>& op) { return op(); };
  q->verdictCommit =
      [&](std::string_view,
          const std::vector<queuedVerdict>& group) -> base::Result<data::ExtractedVerdictBatch> {
    sizes.push_back(group.size());
    for (const auto& v : group)
      if (v.row.ID == "v3") return base::Fail("CHECK constraint failed: v3");
    return data::ExtractedVerdictBatch{};
  };
  std::vector<queuedVerdict> group;
  for (auto id : {"v0", "v1", "v2", "v3", "v4"}) group.push_back(verdict(rule(id, "s")));
  EXPECT_EQ(q->commitVerdictGroup(root_, std::move(group)), 4);
  // 5 → 2 (ok) + 3 (fails) → 1 (ok) + 2 (fails) → 1 (fails alone) + 1 (ok).
  EXPECT_EQ(sizes, (std::vector<size_t>{5, 2, 3, 1, 2, 1, 1}));
  EXPECT_EQ(outcomes(), (std::map<std::string, std::string>{{"v0", "ok"},
                                                            {"v1", "ok"},
                                                            {"v2", "ok"},
                                                            {"v3", "CHECK constraint failed: v3"},
                                                            {"v4", "ok"}}));
  auto stats = q->Stats();
  EXPECT_EQ(stats["queue_failed_rows"], 1);
  EXPECT_EQ(stats["queue_failed_batches"], 1);
  EXPECT_EQ(stats["queue_verdict_rows"], 4);
  EXPECT_EQ(stats["queue_verdict_batches"], 3);
  std::lock_guard lk(mu_);
  EXPECT_NE(std::find(logs_.begin(), logs_.end(),
                      "[verify] write queue: verdict v3 FAILED: CHECK constraint failed: v3"),
            logs_.end());
}

TEST_F(WriteQueueTest, BusyGroupIsKeptUntilTheFlushWindowHasPassed) {
  auto q = newVerifyWriteQueue(store_, sink());
  std::atomic<bool> busy{true};
  q->busyRetry = [](const std::function<base::Status()>& op) { return op(); };
  q->verdictCommit =
      [&](std::string_view,
          const std::vector<queuedVerdict>& group) -> base::Result<data::ExtractedVerdictBatch> {
    for (const auto& v : group)
      if (v.row.ID == "k2" || v.row.ID == "k3" || busy) return base::Fail(busyError());
    return data::ExtractedVerdictBatch{};
  };
  std::vector<queuedVerdict> group;
  for (auto id : {"k0", "k1"}) group.push_back(verdict(rule(id, "s")));
  // Outside a flush: kept for a later drain, nobody is told anything yet.
  EXPECT_EQ(q->commitVerdictGroup(root_, std::move(group)), 0);
  EXPECT_GE(q->Stats()["queue_busy_keeps"].get<int64_t>(), 1);
  EXPECT_TRUE(outcomes().empty());
  busy = false;
  q->Flush();
  EXPECT_EQ(outcomes(), (std::map<std::string, std::string>{{"k0", "ok"}, {"k1", "ok"}}));
  int64_t keeps = q->Stats()["queue_busy_keeps"].get<int64_t>();

  // Once the flush window has passed, a busy group is halved and each verdict fails alone.
  group.clear();
  for (auto id : {"k2", "k3"}) group.push_back(verdict(rule(id, "s")));
  q->setFlushDeadline(base::Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(q->commitVerdictGroup(root_, std::move(group)), 0);
  q->setFlushDeadline({});
  auto got = outcomes();
  EXPECT_EQ(got["k2"], "begin: database is busy");
  EXPECT_EQ(got["k3"], "begin: database is busy");
  EXPECT_EQ(q->Stats()["queue_busy_keeps"].get<int64_t>(), keeps);
  EXPECT_EQ(q->Stats()["queue_failed_rows"], 2);
  q->Close();
}

TEST_F(WriteQueueTest, StatsReportAndMissingStorage) {
  auto q = newVerifyWriteQueue(store_, sink());
  q->ReportStats(root_);  // nothing queued: no line, no event
  {
    std::lock_guard lk(mu_);
    EXPECT_TRUE(logs_.empty());
    EXPECT_TRUE(tracked_.empty());
  }
  q->verdictCommit = [](std::string_view, const std::vector<queuedVerdict>&)
      -> base::Result<data::ExtractedVerdictBatch> { return data::ExtractedVerdictBatch{}; };
  for (int g : {3, 3, 4}) {
    std::vector<queuedVerdict> group;
    for (int i = 0; i < g; ++i) group.push_back(verdict(rule("s" + std::to_string(i), "s")));
    q->commitVerdictGroup(root_, std::move(group));
  }
  EXPECT_EQ(q->Stats()["queue_rows_per_batch"].get<double>(), 3.33);  // 10 rows in 3 batches
  q->PutVerdict(verdict(rule("", "s")));                              // no identifier
  q->PutVerdict(verdict(rule("late", "s")));
  q->Close();
  q->ReportStats(root_);
  std::lock_guard lk(mu_);
  EXPECT_EQ(outcomes_[""], "verify write queue: no writer for verdict");
  ASSERT_FALSE(logs_.empty());
  EXPECT_EQ(logs_.back(),
            "[verify] write queue: 11 rows in 4 batches (2.75 rows/batch), 0 failed rows, 0 "
            "waits totalling 0ms; verdicts 11 in 4 tx (longest 0ms), 0 kept after busy");
  ASSERT_EQ(tracked_.size(), 1u);
  EXPECT_EQ(tracked_[0].first, "verify_write_queue_summary");
  EXPECT_EQ(tracked_[0].second["root_key"], "0123456789abcdef");
  EXPECT_EQ(tracked_[0].second["queue_enqueued"], 1);
}

TEST_F(WriteQueueTest, TheFiveHundredTwelfthVerdictWakesTheDrain) {
  // A tick of an hour: only the wake can start a drain before Close.
  verifyWriteQueue q(store_, sink(), std::chrono::hours(1));
  q.verdictCommit = [](std::string_view, const std::vector<queuedVerdict>&)
      -> base::Result<data::ExtractedVerdictBatch> { return data::ExtractedVerdictBatch{}; };
  for (int i = 0; i < 512; ++i) {
    queuedVerdict v;
    v.row = rule("w" + std::to_string(i), "s");
    q.PutVerdict(std::move(v));
  }
  for (int i = 0; i < 5000 && q.Stats()["queue_verdict_rows"].get<int64_t>() < 512; ++i)
    std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(q.Stats()["queue_verdict_rows"], 512);
  EXPECT_EQ(q.Stats()["queue_verdict_batches"], 1);
  q.Close();
}

TEST_F(WriteQueueTest, WithoutStorageEveryVerdictHearsWhy) {
  auto q = newVerifyWriteQueue(nullptr, sink());
  q->PutStatus(root_, "r1", "running");
  for (auto id : {"n0", "n1", "n2"}) q->PutVerdict(verdict(rule(id, "s")));
  q->Flush();
  q->Close();
  auto got = outcomes();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& [id, err] : got)
    EXPECT_EQ(err, "verify write queue: contract-checks storage unavailable") << id;
  EXPECT_EQ(q->Stats()["queue_failed_rows"], 3);
}

// While another connection holds the write lock, queued verdicts are kept; once it lets go they
// all commit, with their function summaries, and each owner hears of success.
TEST_F(WriteQueueTest, HeldWriteLockKeepsVerdictsUntilItIsReleased) {
  saveFunction("sym-1", "pending_eval");
  saveFunction("sym-2", "pending_eval");
  auto other = base::Database::Open(dbPath_);
  ASSERT_TRUE(other) << other.error().message();
  auto lock = other->Begin(base::TransactionKind::kImmediate);
  ASSERT_TRUE(lock) << lock.error().message();

  auto q = newVerifyWriteQueue(store_, sink());
  // One attempt per drain: each still waits out the connection's busy time-out.
  q->busyRetry = [](const std::function<base::Status()>& op) { return op(); };
  q->PutVerdict(verdict(rule("h1", "sym-1", "failing")));
  q->PutVerdict(verdict(rule("h2", "sym-2", "passing")));
  q->PutVerdict(verdict(rule("h3", "sym-2", "passing")));
  for (int i = 0; i < 6000 && q->Stats()["queue_busy_keeps"].get<int64_t>() == 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_GE(q->Stats()["queue_busy_keeps"].get<int64_t>(), 1);
  EXPECT_TRUE(outcomes().empty());
  EXPECT_EQ(status("h1"), "missing: sql: no rows in result set");

  ASSERT_TRUE(lock->Rollback());
  q->Flush();
  q->Close();
  EXPECT_EQ(outcomes(),
            (std::map<std::string, std::string>{{"h1", "ok"}, {"h2", "ok"}, {"h3", "ok"}}));
  EXPECT_EQ(status("h1"), "failing");
  EXPECT_EQ(status("h3"), "passing");
  auto f1 = functions_->Get(root_, "sym-1");
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->Function.State, "failed");
  auto f2 = functions_->Get(root_, "sym-2");
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->Function.State, "clean");
  EXPECT_EQ(q->Stats()["queue_verdict_rows"], 3);
  EXPECT_GE(store_->snapshots, 1);
  std::lock_guard lk(mu_);
  bool logged = false;
  for (const auto& l : logs_)
    logged = logged || l.starts_with(
                           "[verify] write queue: database busy; keeping 3 verdicts for "
                           "the next drain: ");
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace tessivane::services
