// Verification results on their way to the back end: function rows, workspace snapshots and
// attested verify-cache records turned into items of the cloud sync engine's outbox; the merge of
// a batched materialisation's mutations; the per-root verify-cache sync scheduler; the fetcher
// that asks the cloud cache for what the local verify store misses; and the versions that stamp
// the current verification.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json_fwd.h"
#include "internal/cloudsync/engine.h"
#include "internal/cloudsync/verify_sync.h"
#include "internal/data/contract_checks_repo.h"
#include "internal/data/verify_functions_repo.h"
#include "internal/data/verify_workspace_repo.h"
#include "internal/verify/attest/attest.h"
#include "internal/verify/store/store.h"

namespace tessivane::services {

// One outbox item of the cloud sync engine.
struct VerifySyncItem {
  std::string Domain, ProjectUID, Collection, Key, Op;
  std::string Payload;  // bytes; empty for a deletion
  std::string DedupeHash;
  bool operator==(const VerifySyncItem&) const = default;
};

// What the result sync uses of the cloud sync engine.
class VerifySyncEngine {
 public:
  virtual ~VerifySyncEngine() = default;
  // Queues all items in one outbox batch (the engine logs a failure).
  virtual void EnqueueItems(std::vector<VerifySyncItem> items) = 0;
  // Queues one "syncitems" item: "delete" when `deleted`, else "upsert", without a dedupe hash.
  virtual void EnqueueItem(std::string_view projectUID, std::string_view collection,
                           std::string_view key, std::string payload, bool deleted) = 0;
  // The back end's verify-cache records of the keys (shared kind and resolved engine version);
  // a failed request ends the lookup with what was gathered.
  virtual std::vector<cloudsync::VerifyCacheDoc> LookupVerifyCache(
      const base::Context& ctx, const std::vector<std::string>& keys) = 0;
};

// Where results go: the process-wide engine (absent until start-up installs one) and the
// project identifier of a root (empty when unresolved).
struct VerifyResultSync {
  std::shared_ptr<VerifySyncEngine> engine;
  std::function<std::string(std::string_view root)> projectUIDForRoot;

  std::string projectUID(std::string_view root) const {
    return projectUIDForRoot ? projectUIDForRoot(root) : std::string();
  }
};

// The cloud sync engine's durable outbox as the result sync's engine. The outbox has no sender
// of verify-cache lookups yet, so a lookup finds nothing.
class outboxVerifySyncEngine : public VerifySyncEngine {
 public:
  explicit outboxVerifySyncEngine(std::shared_ptr<cloudsync::Engine> engine)
      : engine_(std::move(engine)) {}
  void EnqueueItems(std::vector<VerifySyncItem> items) override;
  void EnqueueItem(std::string_view projectUID, std::string_view collection, std::string_view key,
                   std::string payload, bool deleted) override;
  std::vector<cloudsync::VerifyCacheDoc> LookupVerifyCache(
      const base::Context& ctx, const std::vector<std::string>& keys) override;

 private:
  std::shared_ptr<cloudsync::Engine> engine_;
};

// The result sync over the process-wide outbox (no engine while none is installed).
VerifyResultSync outboxResultSync(std::function<std::string(std::string_view root)> projectUID);

// ---- Merging a batched materialisation

struct mergedBatchSync {
  std::vector<data::ContractCheck> Upserts;
  std::vector<std::string> DeletedIDs;
  std::vector<data::VerifyFunction> Functions;
  std::vector<std::string> DeletedSymbolIDs;
};

// The last operation on each check and each symbol over all mutations, keys in first-seen order.
// Within one mutation deletions of checks come before their upserts, and function rows before
// deletions of symbols.
mergedBatchSync mergeBatchSync(const std::vector<data::ExtractedFileMutation>& mutations);

// ---- Function rows and workspace snapshots

// SHA-256 (64 lower-case hexadecimal digits) of the row's JSON with root and update time
// emptied; empty when the row cannot be encoded.
std::string verifyFunctionDedupeHash(const data::VerifyFunction& fn);

// Queues one "verify_functions" upsert per row with a symbol id (its root emptied) and one delete
// per deleted symbol id, in one batch. Nothing without an engine or a project identifier.
void enqueueVerifyFunctionSync(const VerifyResultSync& sync, std::string_view root,
                               const std::vector<data::VerifyFunction>& rows,
                               const std::vector<std::string>& deletedSymbolIDs);

// Queues a signed workspace snapshot as a "verify_workspaces" upsert keyed by its workspace id.
void enqueueVerifyWorkspaceSync(const VerifyResultSync& sync, std::string_view root,
                                const data::VerifyWorkspaceSyncSnapshot& snapshot);

// ---- Verify-cache records

// Pages through the root's pending cache records (500 a page, at most 20000 per call), attests
// them with the signer and queues them. Every outcome is logged.
void enqueuePendingVerifyCacheSync(const VerifyResultSync& sync, std::string_view root,
                                   const data::VerifyWorkspaceRepo* repo,
                                   const std::optional<verify::attest::Signer>& signer);

// The "verify_cache" items of one page of records: unmappable kinds are retired, records whose
// stored attestation is not the signer's are re-attested first; none when re-attesting fails.
std::vector<VerifySyncItem> verifyCacheItems(std::string_view root, std::string_view projectUID,
                                             const data::VerifyWorkspaceRepo& repo,
                                             const verify::attest::Signer& signer,
                                             std::vector<data::VerifyCacheRecord> records);

// Runs the verify-cache sync of a root on its own task, never twice at once for one root;
// requests that arrive while it runs collapse into one more run.
class verifyCacheSyncScheduler : public std::enable_shared_from_this<verifyCacheSyncScheduler> {
 public:
  using RunFunc = std::function<void(const std::string& root)>;

  // The throttle in front of `start`: its owner makes it with a 10 s interval and `start` as its
  // emission.
  struct Throttle {
    std::function<void(const std::string& root)> request;
    std::function<void()> stop;
  };

  static std::shared_ptr<verifyCacheSyncScheduler> New(RunFunc run);

  void setThrottle(Throttle throttle);
  // Asks the throttle for a sync of the root (at once when there is no throttle).
  void request(const std::string& root);
  void start(const std::string& root);
  // Stops the throttle; a running sync finishes.
  void stop();
  bool running(std::string_view root);

  explicit verifyCacheSyncScheduler(RunFunc run) : run_(std::move(run)) {}

 private:
  void loop(const std::string& root);

  RunFunc run_;
  std::mutex mu_;
  Throttle throttle_;
  std::set<std::string, std::less<>> running_;
  std::set<std::string, std::less<>> again_;
};

// Asks the cloud cache for the keys the local verify store misses. A record is passed on only
// when its payload matches its payload hash and it carries a valid cache attestation by one of
// the trusted signers (public keys in hexadecimal); anything else is a miss.
class cloudVerifyFetcher : public verify::store::RemoteFetcher {
 public:
  cloudVerifyFetcher(std::shared_ptr<VerifySyncEngine> engine,
                     std::set<std::string> trustedSigners);
  std::map<std::string, verify::store::RemoteRecord> Fetch(
      const base::Context& ctx, const std::vector<std::string>& keys) override;

 private:
  bool attested(const cloudsync::VerifyCacheDoc& doc) const;

  std::shared_ptr<VerifySyncEngine> engine_;
  std::set<std::string> trusted_;
};

// ---- Stamp

// The versions that stamp the current verification.
struct VerificationStamp {
  uint32_t ExtractorVersion = 17;
  uint32_t VerifierVersion = 3;
  std::string ModelID;
  int PromptVersion = 45;
  int JudgmentResponseVersion = 6;
  int CacheEpoch = 2;
  bool operator==(const VerificationStamp&) const = default;
};

// The stamp of a verifier model.
VerificationStamp NewVerificationStamp(std::string_view modelID);
// Keys "extractorVersion", "verifierVersion", "modelId", "promptVersion",
// "judgmentResponseVersion", "cacheEpoch".
base::OrderedJson ToJson(const VerificationStamp& s);

}  // namespace tessivane::services
