// Writing verification results into the project database without letting a busy database, a
// slow transaction or one bad row stall or lose the rest: the busy retry every verification
// commit goes through, the contract checks service's write side as the writers reach it, and the
// rule producer's background persist writer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/data/contract_checks_repo.h"
#include "internal/data/verify_functions_repo.h"

namespace tessivane::services {

// ---- Busy retry ---------------------------------------------------------------------------------

// An SQLite error with primary code SQLITE_BUSY (5) or SQLITE_LOCKED (6), or an error whose text
// holds "database is locked" or "database table is locked". No error is never busy.
bool isSQLiteBusy(const base::Error& err);
bool isSQLiteBusy(const std::optional<base::Error>& err);

// Waits `d` or until the context ends; true when the context ended.
using busyRetrySleep = std::function<bool(const base::Context& ctx, std::chrono::milliseconds d)>;

// Runs `op` up to six times while it fails busy, waiting 150, 300, 600, 1200, 2400 and 2400 ms
// after the busy attempts (after the sixth too). Any other result is returned at once; the end
// of the context returns its error. `sleep` replaces the wait (tests record the delays).
base::Status withSQLiteBusyRetry(const base::Context& ctx, const std::function<base::Status()>& op,
                                 const busyRetrySleep& sleep = {});

// ---- The contract checks service as the writers reach it ----------------------------------------

// The write side of the contract checks service. The defaults store through the repositories
// alone (no pushes, no events); the service overrides them with its own operations.
class verifyWriteStore {
 public:
  virtual ~verifyWriteStore() = default;

  // The rule repository; null when there is none.
  virtual std::shared_ptr<data::ContractChecksRepo> contractChecksRepo() const { return nullptr; }
  // The function-summary repository; null when there is none.
  virtual std::shared_ptr<data::VerifyFunctionsRepo> verifyFunctionsRepo() const = 0;

  // One file's extracted rules and function rows in one transaction.
  virtual base::Result<data::VerifySnapshot> commitExtractedMaterialization(
      std::string_view root, const std::vector<data::ContractCheck>& upserts,
      const std::vector<std::string>& deleted, const std::vector<data::VerifyFunction>& functions,
      const std::vector<std::string>& deletedSymbols);
  // Several files' changes in one transaction.
  virtual base::Result<data::VerifySnapshot> commitExtractedMaterializationBatch(
      std::string_view root, const std::vector<data::ExtractedFileMutation>& mutations);

  // Extracted rules stored one by one, without function rows (storage without a function
  // repository).
  virtual base::Status reconcileExtractedRules(std::string_view root,
                                               const std::vector<data::ContractCheck>& upserts,
                                               const std::vector<std::string>& deleted);

  // "contract-checks:updated" for the root.
  virtual void emitCheckUpdated(std::string_view /*root*/) const {}
  // Queues rule rows (and deleted ids) for the back end; `immediate` pushes at once.
  virtual void pushRuleMutations(const std::vector<data::ContractCheck>& /*rows*/,
                                 const std::vector<std::string>& /*deleted*/,
                                 bool /*immediate*/) const {}
  // A verification snapshot that a commit produced.
  virtual void emitVerifySnapshotCommitted(std::string_view /*root*/,
                                           const data::VerifySnapshot& /*snap*/) const {}
  // The function row after one verdict of its symbol was committed, from the symbol's stored
  // checks and its current row; the default keeps the row.
  virtual data::VerifyFunction summarizeDirectExtractedVerdict(
      const std::vector<data::ContractCheck>& /*rules*/, const data::VerifyFunction& row) const {
    return row;
  }
};

// ---- Staged files and the persist writer --------------------------------------------------------

// One file's staged materialisation.
struct stagedFile {
  std::string relPath;
  data::ExtractedFileMutation mutation;
  int ruleCount = 0;
  // The staging step already wrote the file's rows itself; nothing is left to persist.
  bool committed = false;
};

using persistBatchCommitter = std::function<base::Status(const std::vector<stagedFile>&)>;
using persistFileCommitter = std::function<base::Status(const stagedFile&)>;

// "empty batch", the path of a single file, or "batch of N files (first …)".
std::string describeBatch(const std::vector<stagedFile>& files);

// The rule producer's background writer: commits each hand-over as one batch and falls back to
// file-by-file commits when the batch fails, remembering the first failure of each file. One
// writer task commits hand-overs one at a time, in the order they were accepted.
class verifyPersistWriter {
 public:
  // `log` takes the "[verify] ..." lines; empty: the process's standard logger.
  verifyPersistWriter(const base::Context& ctx, persistBatchCommitter commitBatch,
                      persistFileCommitter commitOne,
                      std::function<void(std::string_view)> log = {});
  ~verifyPersistWriter();
  verifyPersistWriter(const verifyPersistWriter&) = delete;
  verifyPersistWriter& operator=(const verifyPersistWriter&) = delete;

  // Hands the files that still carry work to the writer; may wait while the previous hand-over
  // is still queued. When the writer's context ends first, its error is recorded for the files.
  void enqueue(const std::vector<stagedFile>& files);
  // Closes the hand-over queue once and waits until the writer task has ended; the time waited.
  std::chrono::nanoseconds close();
  // A copy of the first failure recorded per file; complete after close.
  std::map<std::string, base::Error> failures() const;
  // Records `err` for every file that has no failure yet.
  void noteFailures(const std::vector<stagedFile>& files, const base::Error& err);

 private:
  void run();
  void logLine(std::string_view line) const;

  base::Context ctx;
  base::Channel<std::vector<stagedFile>> jobs{1};
  std::once_flag once;
  persistBatchCommitter commitBatch;
  persistFileCommitter commitOne;
  std::function<void(std::string_view)> log;
  mutable std::mutex mu;
  std::map<std::string, base::Error> failed;
  std::thread task;
};

// The committers of the service for a root: the batch calls commitExtractedMaterializationBatch
// with the files' mutations in order, the single file commitExtractedMaterialization; both keep
// only the error.
std::pair<persistBatchCommitter, persistFileCommitter> persistCommitters(
    std::shared_ptr<verifyWriteStore> svc, std::string_view root);

// A writer over the service's committers for the root; an absent context never ends.
std::shared_ptr<verifyPersistWriter> newVerifyPersistWriter(const base::Context& ctx,
                                                            std::shared_ptr<verifyWriteStore> svc,
                                                            std::string_view root);
// A writer over the given committers; its task starts at once.
std::shared_ptr<verifyPersistWriter> newVerifyPersistWriterWith(
    const base::Context& ctx, persistBatchCommitter commitBatch, persistFileCommitter commitOne,
    std::function<void(std::string_view)> log = {});

}  // namespace tessivane::services
