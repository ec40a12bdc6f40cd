#include "services/verification/verify_persist.h"

#include <fmt/core.h>

#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/sqlite.h"
#include "services/verification/verify_progress.h"

namespace tessivane::services {

using std::chrono::milliseconds;

// ---- Busy retry ---------------------------------------------------------------------------------

bool isSQLiteBusy(const base::Error& err) {
  if (auto code = base::SqliteCode(err)) {
    if (*code == 5 || *code == 6) return true;
  }
  const std::string& text = err.message();
  return text.find("database is locked") != std::string::npos ||
         text.find("database table is locked") != std::string::npos;
}

bool isSQLiteBusy(const std::optional<base::Error>& err) {
  return err && isSQLiteBusy(*err);
}

namespace {
constexpr int kBusyAttempts = 6;
constexpr milliseconds kBusyFirstDelay{150};
constexpr milliseconds kBusyDelayCap{2000};
}  // namespace

base::Status withSQLiteBusyRetry(const base::Context& ctx, const std::function<base::Status()>& op,
                                 const busyRetrySleep& sleep) {
  milliseconds delay = kBusyFirstDelay;
  base::Status last;
  for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
    last = op();
    if (last || !isSQLiteBusy(last.error())) return last;
    if (auto err = ctx.Err()) return base::Fail(*err);
    bool ended = sleep ? sleep(ctx, delay) : ctx.WaitFor(delay);
    if (ended) {
      if (auto err = ctx.Err()) return base::Fail(*err);
    }
    if (delay < kBusyDelayCap) delay *= 2;
  }
  return last;
}

// ---- The service's write side: storage-only defaults --------------------------------------------

namespace {
constexpr std::string_view kNoMaterializationStorage =
    "contract checks: static materialization requires contract and verification storage";
}  // namespace

base::Result<data::VerifySnapshot> verifyWriteStore::commitExtractedMaterialization(
    std::string_view root, const std::vector<data::ContractCheck>& upserts,
    const std::vector<std::string>& deleted, const std::vector<data::VerifyFunction>& functions,
    const std::vector<std::string>& deletedSymbols) {
  auto repo = contractChecksRepo();
  auto fns = verifyFunctionsRepo();
  if (!repo || !fns) return base::Fail(std::string(kNoMaterializationStorage));
  if (upserts.empty() && deleted.empty() && functions.empty() && deletedSymbols.empty())
    return data::IdleVerifySnapshot(root);
  auto snap = repo->CommitExtractedMaterialization(root, fns.get(), upserts, deleted, functions,
                                                   deletedSymbols);
  if (snap) emitVerifySnapshotCommitted(root, *snap);
  return snap;
}

base::Result<data::VerifySnapshot> verifyWriteStore::commitExtractedMaterializationBatch(
    std::string_view root, const std::vector<data::ExtractedFileMutation>& mutations) {
  auto repo = contractChecksRepo();
  auto fns = verifyFunctionsRepo();
  if (!repo || !fns) return base::Fail(std::string(kNoMaterializationStorage));
  auto snap = repo->CommitExtractedMaterializationBatch(root, fns.get(), mutations);
  if (snap) emitVerifySnapshotCommitted(root, *snap);
  return snap;
}

base::Status verifyWriteStore::reconcileExtractedRules(
    std::string_view root, const std::vector<data::ContractCheck>& upserts,
    const std::vector<std::string>& deleted) {
  auto repo = contractChecksRepo();
  if (!repo) return base::Fail("contract checks: service storage unavailable");
  for (auto c : upserts) {
    if (c.ProjectRoot.empty()) c.ProjectRoot = std::string(root);
    TRY_STATUS(repo->Put(std::move(c)));
  }
  for (const auto& id : deleted) TRY_STATUS(repo->Delete(root, id));
  if (!upserts.empty() || !deleted.empty()) emitCheckUpdated(root);
  return base::Ok();
}

// ---- The persist writer -------------------------------------------------------------------------

std::string describeBatch(const std::vector<stagedFile>& files) {
  if (files.empty()) return "empty batch";
  if (files.size() == 1) return files[0].relPath;
  return fmt::format("batch of {} files ({} …)", files.size(), files[0].relPath);
}

verifyPersistWriter::verifyPersistWriter(const base::Context& c, persistBatchCommitter batch,
                                         persistFileCommitter one,
                                         std::function<void(std::string_view)> logTo)
    : ctx(c), commitBatch(std::move(batch)), commitOne(std::move(one)), log(std::move(logTo)) {
  task = std::thread([this] { run(); });
}

verifyPersistWriter::~verifyPersistWriter() {
  close();
}

void verifyPersistWriter::logLine(std::string_view line) const {
  if (log)
    log(line);
  else
    base::LogLine(line);
}

void verifyPersistWriter::enqueue(const std::vector<stagedFile>& files) {
  std::vector<stagedFile> kept;
  for (const auto& f : files) {
    if (f.committed || f.mutation.Empty()) continue;
    kept.push_back(f);
  }
  if (kept.empty()) return;
  std::vector<stagedFile> copy = kept;
  if (auto st = jobs.Send(ctx, std::move(kept)); !st) noteFailures(copy, st.error());
}

std::chrono::nanoseconds verifyPersistWriter::close() {
  auto started = std::chrono::steady_clock::now();
  std::call_once(once, [this] { jobs.Close(); });
  if (task.joinable() && task.get_id() != std::this_thread::get_id()) task.join();
  return std::chrono::steady_clock::now() - started;
}

std::map<std::string, base::Error> verifyPersistWriter::failures() const {
  std::lock_guard lk(mu);
  return failed;
}

void verifyPersistWriter::noteFailures(const std::vector<stagedFile>& files,
                                       const base::Error& err) {
  std::lock_guard lk(mu);
  for (const auto& f : files) failed.emplace(f.relPath, err);
}

void verifyPersistWriter::run() {
  auto bg = base::Context::Background();
  for (;;) {
    auto job = jobs.Recv(bg);
    if (!job) return;
    const std::vector<stagedFile>& files = *job;
    auto started = std::chrono::steady_clock::now();
    base::Status st = commitBatch ? withSQLiteBusyRetry(ctx, [&] { return commitBatch(files); })
                                  : base::Fail("verify: persist writer has no batch committer");
    if (!st) {
      logLine(fmt::format("[verify] persist batch of {} files failed ({}); retrying per file",
                          files.size(), st.error().message()));
      for (const auto& f : files) {
        base::Status one = commitOne ? withSQLiteBusyRetry(ctx, [&] { return commitOne(f); })
                                     : base::Fail("verify: persist writer has no file committer");
        if (!one) noteFailures({f}, one.error());
      }
    }
    noteSlowWriteTo([this](std::string_view line) { logLine(line); }, "commit",
                    describeBatch(files), std::chrono::steady_clock::now() - started);
  }
}

std::pair<persistBatchCommitter, persistFileCommitter> persistCommitters(
    std::shared_ptr<verifyWriteStore> svc, std::string_view rootIn) {
  std::string root(rootIn);
  persistBatchCommitter batch = [svc, root](const std::vector<stagedFile>& files) -> base::Status {
    if (!svc) return base::Fail(std::string(kNoMaterializationStorage));
    std::vector<data::ExtractedFileMutation> mutations;
    mutations.reserve(files.size());
    for (const auto& f : files) mutations.push_back(f.mutation);
    auto snap = svc->commitExtractedMaterializationBatch(root, mutations);
    if (!snap) return base::Fail(snap.error());
    return base::Ok();
  };
  persistFileCommitter one = [svc, root](const stagedFile& f) -> base::Status {
    if (!svc) return base::Fail(std::string(kNoMaterializationStorage));
    const auto& m = f.mutation;
    auto snap = svc->commitExtractedMaterialization(root, m.Upserts, m.DeleteIDs, m.Functions,
                                                    m.DeleteSymbolIDs);
    if (!snap) return base::Fail(snap.error());
    return base::Ok();
  };
  return {std::move(batch), std::move(one)};
}

std::shared_ptr<verifyPersistWriter> newVerifyPersistWriter(const base::Context& ctx,
                                                            std::shared_ptr<verifyWriteStore> svc,
                                                            std::string_view root) {
  auto [batch, one] = persistCommitters(std::move(svc), root);
  return newVerifyPersistWriterWith(ctx, std::move(batch), std::move(one));
}

std::shared_ptr<verifyPersistWriter> newVerifyPersistWriterWith(
    const base::Context& ctx, persistBatchCommitter commitBatch, persistFileCommitter commitOne,
    std::function<void(std::string_view)> log) {
  return std::make_shared<verifyPersistWriter>(ctx, std::move(commitBatch), std::move(commitOne),
                                               std::move(log));
}

}  // namespace tessivane::services
