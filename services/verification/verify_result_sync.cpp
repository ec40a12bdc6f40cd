#include "services/verification/verify_result_sync.h"

#include <thread>
#include <unordered_map>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace tessivane::services {

namespace {

constexpr int kCacheSyncPage = 500;
constexpr int64_t kCacheSyncMaxRecords = 20000;

const base::Logger& syncLog() {
  static const base::Logger* log = new base::Logger("verify");
  return *log;
}

// Last operation per key, keys in the order they were first seen.
template <typename Row>
struct orderedOps {
  struct op {
    Row row;
    bool deleted = false;
  };
  std::vector<std::string> order;
  std::unordered_map<std::string, op> ops;

  void set(const std::string& key, op o) {
    auto [it, inserted] = ops.try_emplace(key, std::move(o));
    if (inserted) {
      order.push_back(key);
    } else {
      it->second = std::move(o);
    }
  }
};

}  // namespace

void outboxVerifySyncEngine::EnqueueItems(std::vector<VerifySyncItem> items) {
  std::vector<cloudsync::Item> out;
  out.reserve(items.size());
  for (auto& it : items)
    out.push_back({std::move(it.Domain), std::move(it.ProjectUID), std::move(it.Collection),
                   std::move(it.Key), std::move(it.Op), std::move(it.Payload),
                   std::move(it.DedupeHash)});
  engine_->EnqueueItems(out);
}

void outboxVerifySyncEngine::EnqueueItem(std::string_view projectUID, std::string_view collection,
                                         std::string_view key, std::string payload, bool deleted) {
  engine_->EnqueueItem(projectUID, collection, key, payload, deleted);
}

std::vector<cloudsync::VerifyCacheDoc> outboxVerifySyncEngine::LookupVerifyCache(
    const base::Context&, const std::vector<std::string>&) {
  return {};
}

VerifyResultSync outboxResultSync(std::function<std::string(std::string_view root)> projectUID) {
  VerifyResultSync sync;
  if (auto engine = cloudsync::Current())
    sync.engine = std::make_shared<outboxVerifySyncEngine>(std::move(engine));
  sync.projectUIDForRoot = std::move(projectUID);
  return sync;
}

mergedBatchSync mergeBatchSync(const std::vector<data::ExtractedFileMutation>& mutations) {
  orderedOps<data::ContractCheck> rules;
  orderedOps<data::VerifyFunction> fns;
  for (const auto& m : mutations) {
    for (const auto& id : m.DeleteIDs) {
      if (!id.empty()) rules.set(id, {.deleted = true});
    }
    for (const auto& row : m.Upserts) {
      if (!row.ID.empty()) rules.set(row.ID, {.row = row});
    }
    for (const auto& row : m.Functions) {
      if (!row.SymbolID.empty()) fns.set(row.SymbolID, {.row = row});
    }
    for (const auto& id : m.DeleteSymbolIDs) {
      if (!id.empty()) fns.set(id, {.deleted = true});
    }
  }
  mergedBatchSync out;
  for (const auto& key : rules.order) {
    const auto& o = rules.ops.at(key);
    if (o.deleted) {
      out.DeletedIDs.push_back(key);
    } else {
      out.Upserts.push_back(o.row);
    }
  }
  for (const auto& key : fns.order) {
    const auto& o = fns.ops.at(key);
    if (o.deleted) {
      out.DeletedSymbolIDs.push_back(key);
    } else {
      out.Functions.push_back(o.row);
    }
  }
  return out;
}

std::string verifyFunctionDedupeHash(const data::VerifyFunction& fn) {
  data::VerifyFunction row = fn;
  row.ProjectRoot.clear();
  row.UpdatedAt.clear();
  auto text = base::Marshal(row.ToJSON());
  if (!text) return "";
  return base::Sha256Hex(*text);
}

void enqueueVerifyFunctionSync(const VerifyResultSync& sync, std::string_view root,
                               const std::vector<data::VerifyFunction>& rows,
                               const std::vector<std::string>& deletedSymbolIDs) {
  if (!sync.engine) return;
  const std::string uid = sync.projectUID(root);
  if (uid.empty()) return;
  std::vector<VerifySyncItem> items;
  for (const auto& fn : rows) {
    if (fn.SymbolID.empty()) continue;
    data::VerifyFunction row = fn;
    row.ProjectRoot.clear();
    auto payload = base::Marshal(row.ToJSON());
    if (!payload) continue;
    items.push_back({.Domain = "syncitems",
                     .ProjectUID = uid,
                     .Collection = "verify_functions",
                     .Key = row.SymbolID,
                     .Op = "upsert",
                     .Payload = std::move(*payload),
                     .DedupeHash = verifyFunctionDedupeHash(row)});
  }
  for (const auto& id : deletedSymbolIDs) {
    if (id.empty()) continue;
    items.push_back({.Domain = "syncitems",
                     .ProjectUID = uid,
                     .Collection = "verify_functions",
                     .Key = id,
                     .Op = "delete"});
  }
  if (items.empty()) return;
  sync.engine->EnqueueItems(std::move(items));
}

void enqueueVerifyWorkspaceSync(const VerifyResultSync& sync, std::string_view root,
                                const data::VerifyWorkspaceSyncSnapshot& snapshot) {
  if (!sync.engine || snapshot.Workspace.WorkspaceID.empty() || snapshot.Signature.empty() ||
      snapshot.Signer.empty()) {
    return;
  }
  const std::string uid = sync.projectUID(root);
  if (uid.empty()) return;
  auto payload = base::Marshal(data::ToJson(snapshot));
  if (!payload) return;
  sync.engine->EnqueueItem(uid, "verify_workspaces", snapshot.Workspace.WorkspaceID,
                           std::move(*payload), false);
}

std::vector<VerifySyncItem> verifyCacheItems(std::string_view root, std::string_view projectUID,
                                             const data::VerifyWorkspaceRepo& repo,
                                             const verify::attest::Signer& signer,
                                             std::vector<data::VerifyCacheRecord> records) {
  std::vector<data::VerifyCacheRecord> unpushable, reattest;
  std::vector<std::pair<std::string, data::VerifyCacheRecord>> push;
  for (auto& r : records) {
    auto id = cloudsync::VerifyCacheIdentity(r.Kind, r.EngineVersion, r.ContentHash);
    if (!id) {
      syncLog().Info("verify cache sync skipped record",
                     {{"reason", "unmappable_kind"}, {"kind", r.Kind}});
      unpushable.push_back(std::move(r));
      continue;
    }
    auto [signature, signerHex] = signer.SignBase64(cloudsync::VerifyCacheDigest(r));
    if (signature != r.Signature || signerHex != r.Signer) {
      r.Signature = std::move(signature);
      r.Signer = std::move(signerHex);
      reattest.push_back(r);
    }
    push.emplace_back(std::move(id->Key), std::move(r));
  }
  if (!unpushable.empty()) {
    if (auto st = repo.RetireUnpushableCacheRecords(root, unpushable); !st) {
      syncLog().Info("verify cache sync could not retire unpushable records",
                     {{"root", root}, {"err", st.error()}});
    }
  }
  if (!reattest.empty()) {
    if (auto st = repo.AttestCacheRecords(root, reattest); !st) {
      syncLog().Info("verify cache sync skipped",
                     {{"reason", "attest_failed"}, {"root", root}, {"err", st.error()}});
      return {};
    }
  }
  std::vector<VerifySyncItem> items;
  for (auto& [key, r] : push) {
    cloudsync::VerifyCacheDoc doc{.Kind = r.Kind,
                                  .ContentHash = r.ContentHash,
                                  .EngineVersion = r.EngineVersion,
                                  .Payload = r.Payload,
                                  .PayloadHash = r.PayloadHash,
                                  .Signature = r.Signature,
                                  .Signer = r.Signer};
    auto payload = base::Marshal(cloudsync::ToJson(doc));
    if (!payload) continue;
    items.push_back({.Domain = "verify_cache",
                     .ProjectUID = std::string(projectUID),
                     .Collection = "verify_cache",
                     .Key = key,
                     .Op = "upsert",
                     .Payload = std::move(*payload)});
  }
  return items;
}

void enqueuePendingVerifyCacheSync(const VerifyResultSync& sync, std::string_view root,
                                   const data::VerifyWorkspaceRepo* repo,
                                   const std::optional<verify::attest::Signer>& signer) {
  auto skipped = [&](std::string_view reason) {
    syncLog().Info("verify cache sync skipped", {{"reason", reason}, {"root", root}});
  };
  if (!sync.engine) return skipped("sync_engine_unwired");
  if (!repo || !*repo) return skipped("workspace_repo_unavailable");
  if (!signer) return skipped("attestation_signer_unavailable");
  const std::string uid = sync.projectUID(root);
  if (uid.empty()) return skipped("project_uid_unresolved");

  int64_t count = 0;
  std::string kindAfter, hashAfter;
  while (count < kCacheSyncMaxRecords) {
    auto page = repo->ListPendingCacheRecordsAfter(root, kindAfter, hashAfter, kCacheSyncPage);
    if (!page) {
      syncLog().Info("verify cache sync skipped",
                     {{"reason", "list_pending_failed"}, {"root", root}, {"err", page.error()}});
      return;
    }
    if (page->empty()) break;
    kindAfter = page->back().Kind;
    hashAfter = page->back().ContentHash;
    const bool last = page->size() < static_cast<size_t>(kCacheSyncPage);
    auto items = verifyCacheItems(root, uid, *repo, *signer, std::move(*page));
    if (!items.empty()) {
      count += static_cast<int64_t>(items.size());
      sync.engine->EnqueueItems(std::move(items));
    }
    if (last) break;
  }
  if (count > 0) {
    syncLog().Info("verify cache sync enqueued", {{"root", root}, {"records", count}});
  } else {
    skipped("no_pending_records");
  }
}

// ---- Scheduler

std::shared_ptr<verifyCacheSyncScheduler> verifyCacheSyncScheduler::New(RunFunc run) {
  return std::make_shared<verifyCacheSyncScheduler>(std::move(run));
}

void verifyCacheSyncScheduler::setThrottle(Throttle throttle) {
  std::lock_guard lock(mu_);
  throttle_ = std::move(throttle);
}

void verifyCacheSyncScheduler::request(const std::string& root) {
  std::function<void(const std::string&)> req;
  {
    std::lock_guard lock(mu_);
    req = throttle_.request;
  }
  if (req) {
    req(root);
  } else {
    start(root);
  }
}

void verifyCacheSyncScheduler::start(const std::string& root) {
  {
    std::lock_guard lock(mu_);
    if (running_.contains(root)) {
      again_.insert(root);
      return;
    }
    running_.insert(root);
  }
  std::thread([self = shared_from_this(), root] { self->loop(root); }).detach();
}

void verifyCacheSyncScheduler::loop(const std::string& root) {
  for (;;) {
    if (run_) run_(root);
    std::lock_guard lock(mu_);
    if (auto it = again_.find(root); it != again_.end()) {
      again_.erase(it);
      continue;
    }
    running_.erase(root);
    return;
  }
}

void verifyCacheSyncScheduler::stop() {
  std::function<void()> stopThrottle;
  {
    std::lock_guard lock(mu_);
    stopThrottle = throttle_.stop;
  }
  if (stopThrottle) stopThrottle();
}

bool verifyCacheSyncScheduler::running(std::string_view root) {
  std::lock_guard lock(mu_);
  return running_.contains(root);
}

// ---- Remote fetch

cloudVerifyFetcher::cloudVerifyFetcher(std::shared_ptr<VerifySyncEngine> engine,
                                       std::set<std::string> trustedSigners)
    : engine_(std::move(engine)) {
  for (const auto& k : trustedSigners) trusted_.insert(base::ToLower(k));
}

// The attestation was signed over the record as the pushing machine stored it: its local kind
// and engine version, which the lookup reports as the shared kind and the resolved version
// ("v2" standing for a blank one).
bool cloudVerifyFetcher::attested(const cloudsync::VerifyCacheDoc& doc) const {
  if (!base::EqualFold(base::Sha256Hex(doc.Payload), doc.PayloadHash)) return false;
  if (!trusted_.contains(base::ToLower(doc.Signer))) return false;
  std::vector<std::string> kinds{doc.Kind};
  for (std::string_view local : {"verdict", "extraction", "blob:oracle"}) {
    if (local != doc.Kind && cloudsync::sharedVerifyCacheKind(local) == doc.Kind) {
      kinds.emplace_back(local);
    }
  }
  std::vector<std::string> versions{doc.EngineVersion};
  if (doc.EngineVersion == "v2") versions.emplace_back("");
  for (const auto& kind : kinds) {
    for (const auto& version : versions) {
      data::VerifyCacheRecord r{.Kind = kind,
                                .ContentHash = doc.ContentHash,
                                .EngineVersion = version,
                                .PayloadHash = doc.PayloadHash};
      if (verify::attest::Verify(doc.Signer, doc.Signature, cloudsync::VerifyCacheDigest(r))) {
        return true;
      }
    }
  }
  return false;
}

std::map<std::string, verify::store::RemoteRecord> cloudVerifyFetcher::Fetch(
    const base::Context& ctx, const std::vector<std::string>& keys) {
  std::map<std::string, verify::store::RemoteRecord> out;
  if (!engine_ || keys.empty()) return out;
  for (auto& doc : engine_->LookupVerifyCache(ctx, keys)) {
    std::string key = cloudsync::WireCacheKey(doc.Kind, doc.EngineVersion, doc.ContentHash);
    if (key.empty() || !attested(doc)) continue;
    out[std::move(key)] = {.Payload = std::move(doc.Payload),
                           .PayloadHash = std::move(doc.PayloadHash),
                           .Signature = std::move(doc.Signature),
                           .Signer = std::move(doc.Signer)};
  }
  return out;
}

// ---- Stamp

VerificationStamp NewVerificationStamp(std::string_view modelID) {
  VerificationStamp s;
  s.ModelID = modelID;
  return s;
}

base::OrderedJson ToJson(const VerificationStamp& s) {
  return base::Obj()
      .Field("extractorVersion", s.ExtractorVersion)
      .Field("verifierVersion", s.VerifierVersion)
      .Field("modelId", s.ModelID)
      .Field("promptVersion", s.PromptVersion)
      .Field("judgmentResponseVersion", s.JudgmentResponseVersion)
      .Field("cacheEpoch", s.CacheEpoch)
      .Build();
}

}  // namespace tessivane::services
