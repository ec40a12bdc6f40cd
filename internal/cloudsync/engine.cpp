#include "internal/cloudsync/engine.h"

#include <fmt/format.h>

#include <set>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace tessivane::cloudsync {
namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain TEXT NOT NULL,
  project_uid TEXT NOT NULL,
  collection TEXT NOT NULL,
  item_key TEXT NOT NULL,
  op TEXT NOT NULL,
  payload BLOB,
  dedupe_hash TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS outbox_by_domain ON outbox(domain, id);
CREATE INDEX IF NOT EXISTS outbox_by_key ON outbox(domain, project_uid, collection, item_key);
CREATE TABLE IF NOT EXISTS delivered (
  domain TEXT NOT NULL,
  project_uid TEXT NOT NULL,
  collection TEXT NOT NULL,
  item_key TEXT NOT NULL,
  dedupe_hash TEXT NOT NULL,
  delivered_at TEXT NOT NULL,
  PRIMARY KEY (domain, project_uid, collection, item_key)
);
CREATE TABLE IF NOT EXISTS dead (
  id INTEGER PRIMARY KEY,
  domain TEXT NOT NULL,
  project_uid TEXT NOT NULL,
  collection TEXT NOT NULL,
  item_key TEXT NOT NULL,
  op TEXT NOT NULL,
  payload BLOB,
  dedupe_hash TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  reason TEXT NOT NULL DEFAULT '',
  failed_at TEXT NOT NULL
);
)sql";

constexpr std::string_view kRulesCollection = "rules";
constexpr int64_t kDrainBatch = 500;
constexpr std::chrono::seconds kFirstBackoff{2};
constexpr std::chrono::seconds kMaxBackoff{300};

std::string nowText() {
  return base::FormatRFC3339Nano(std::chrono::system_clock::now());
}

base::Blob blobOf(const std::string& s) {
  return base::Blob(s.data(), s.size());
}

std::string textOfBlob(const base::Statement& st, int col) {
  auto bytes = st.BlobValue(col);
  return std::string(bytes.begin(), bytes.end());
}

QueuedItem scanItem(const base::Statement& st, bool dead) {
  QueuedItem q;
  q.ID = st.Int64(0);
  q.Value.Domain = st.Text(1);
  q.Value.ProjectUID = st.Text(2);
  q.Value.Collection = st.Text(3);
  q.Value.Key = st.Text(4);
  q.Value.Op = st.Text(5);
  q.Value.Payload = textOfBlob(st, 6);
  q.Value.DedupeHash = st.Text(7);
  q.Attempts = st.Int64(8);
  if (dead) q.Reason = st.Text(9);
  return q;
}

std::mutex& currentMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Engine>& currentEngine() {
  static std::shared_ptr<Engine> e;
  return e;
}

}  // namespace

base::Result<std::string> RulePayload(const data::ContractCheck& rule) {
  auto doc = rule.ToJSON();
  doc.erase("dismissalRunId");
  doc.erase("dismissalReason");
  return base::Marshal(doc);
}

base::Result<std::shared_ptr<Engine>> Engine::Open(const std::string& path) {
  ASSIGN_OR_RETURN(auto db, base::Database::Open(path, {.file_mode = 0600}));
  if (auto st = db.Exec(kSchema); !st)
    return std::unexpected(base::Wrap(st.error(), "cloudsync: open outbox"));
  return std::shared_ptr<Engine>(new Engine(std::move(db)));
}

void Engine::SetSender(Sender sender) {
  std::lock_guard lk(sendMu_);
  sender_ = std::move(sender);
}

void Engine::SetClock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lk(backoffMu_);
  clock_ = std::move(clock);
}

std::chrono::steady_clock::time_point Engine::now() const {
  std::function<std::chrono::steady_clock::time_point()> clock;
  {
    std::lock_guard lk(backoffMu_);
    clock = clock_;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

base::Result<int> Engine::enqueueLocked(const std::vector<Item>& items) {
  ASSIGN_OR_RETURN(auto tx, db_.Begin());
  int queued = 0;
  std::string now = nowText();
  for (const auto& it : items) {
    if (!it.DedupeHash.empty()) {
      auto del = db_.QueryRow(
          "SELECT dedupe_hash FROM delivered WHERE domain = ? AND project_uid = ? AND "
          "collection = ? AND item_key = ?",
          it.Domain, it.ProjectUID, it.Collection, it.Key);
      if (del) {
        if (del->Text(0) == it.DedupeHash) continue;
      } else if (!base::Is(del.error(), base::ErrNoRows())) {
        return std::unexpected(del.error());
      }
      auto pending = db_.QueryRow(
          "SELECT op, dedupe_hash FROM outbox WHERE domain = ? AND project_uid = ? AND "
          "collection = ? AND item_key = ? ORDER BY id DESC LIMIT 1",
          it.Domain, it.ProjectUID, it.Collection, it.Key);
      if (pending) {
        if (pending->Text(0) == it.Op && pending->Text(1) == it.DedupeHash) continue;
      } else if (!base::Is(pending.error(), base::ErrNoRows())) {
        return std::unexpected(pending.error());
      }
    }
    TRY_STATUS(db_.Execute(
        "DELETE FROM outbox WHERE domain = ? AND project_uid = ? AND collection = ? AND "
        "item_key = ?",
        it.Domain, it.ProjectUID, it.Collection, it.Key));
    TRY_STATUS(db_.Execute(
        "INSERT INTO outbox (domain, project_uid, collection, item_key, op, payload, dedupe_hash, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        it.Domain, it.ProjectUID, it.Collection, it.Key, it.Op, blobOf(it.Payload), it.DedupeHash,
        now));
    ++queued;
  }
  TRY_STATUS(tx.Commit());
  return queued;
}

void Engine::EnqueueItems(const std::vector<Item>& items) {
  if (items.empty()) return;
  base::Result<int> r;
  {
    std::lock_guard lk(mu_);
    r = enqueueLocked(items);
  }
  if (!r) {
    base::Log("cloudsync")
        .Error("cloudsync: batch enqueue failed", {{"count", items.size()}, {"err", r.error()}});
    return;
  }
  kick();
}

void Engine::EnqueueItem(std::string_view projectUID, std::string_view collection,
                         std::string_view key, std::string_view payload, bool deleted) {
  if (projectUID.empty() || collection.empty() || key.empty()) return;
  Item it;
  it.Domain = std::string(kSyncItemsDomain);
  it.ProjectUID = std::string(projectUID);
  it.Collection = std::string(collection);
  it.Key = std::string(key);
  it.Op = deleted ? "delete" : "upsert";
  it.Payload = std::string(payload);
  EnqueueItems({it});
}

namespace {

base::Result<std::vector<Item>> ruleItems(std::string_view uid,
                                          const std::vector<data::ContractCheck>& rules,
                                          const std::vector<std::string>& deletedIDs) {
  std::vector<Item> items;
  for (const auto& r : rules) {
    if (base::TrimSpace(r.ID).empty()) continue;
    auto payload = RulePayload(r);
    if (!payload)
      return base::Fail(
          base::Wrap(payload.error(), fmt::format("cloudsync: marshal rule {}", r.ID)));
    Item it{std::string(kRulesDomain),
            std::string(uid),
            std::string(kRulesCollection),
            r.ID,
            "upsert",
            *payload,
            base::Sha256Hex(*payload)};
    items.push_back(std::move(it));
  }
  std::set<std::string> seen;
  for (const auto& raw : deletedIDs) {
    std::string id(base::TrimSpace(raw));
    if (id.empty() || !seen.insert(id).second) continue;
    items.push_back(Item{std::string(kRulesDomain), std::string(uid), std::string(kRulesCollection),
                         id, "delete", "", "delete:" + id});
  }
  return items;
}

}  // namespace

base::Status Engine::EnqueueRules(std::string_view projectUID,
                                  const std::vector<data::ContractCheck>& rules,
                                  const std::vector<std::string>& deletedIDs, bool kickNow) {
  ASSIGN_OR_RETURN(auto items, ruleItems(projectUID, rules, deletedIDs));
  if (items.empty()) return base::Ok();
  {
    std::lock_guard lk(mu_);
    TRY_STATUS(enqueueLocked(items));
  }
  if (kickNow) kick();
  return base::Ok();
}

base::Result<int> Engine::RepushRules(std::string_view projectUID,
                                      const std::vector<data::ContractCheck>& rules) {
  ASSIGN_OR_RETURN(auto items, ruleItems(projectUID, rules, {}));
  if (items.empty()) return 0;
  std::lock_guard lk(mu_);
  return enqueueLocked(items);
}

base::Result<int> Engine::RetryDeadRules(std::string_view projectUID,
                                         const std::vector<std::string>& ids) {
  std::set<std::string> keep(ids.begin(), ids.end());
  int moved = 0;
  {
    std::lock_guard lk(mu_);
    ASSIGN_OR_RETURN(auto tx, db_.Begin());
    std::vector<QueuedItem> dead;
    {
      ASSIGN_OR_RETURN(auto st, db_.Query("SELECT id, domain, project_uid, collection, item_key, "
                                          "op, payload, dedupe_hash, attempts, reason FROM dead "
                                          "WHERE domain = ? AND project_uid = ? ORDER BY id",
                                          kRulesDomain, projectUID));
      while (true) {
        ASSIGN_OR_RETURN(bool row, st.Step());
        if (!row) break;
        dead.push_back(scanItem(st, true));
      }
    }
    std::vector<Item> back;
    for (const auto& d : dead) {
      TRY_STATUS(db_.Execute("DELETE FROM dead WHERE id = ?", d.ID));
      if (d.Value.Op == "delete" || keep.contains(d.Value.Key)) back.push_back(d.Value);
    }
    TRY_STATUS(tx.Commit());
    if (!back.empty()) {
      ASSIGN_OR_RETURN(moved, enqueueLocked(back));
    }
  }
  if (moved > 0) kick();
  return moved;
}

void Engine::ForgetRuleFingerprints(std::string_view projectUID,
                                    const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::lock_guard lk(mu_);
  auto forget = [&]() -> base::Status {
    ASSIGN_OR_RETURN(auto tx, db_.Begin());
    for (const auto& id : ids)
      TRY_STATUS(
          db_.Execute("DELETE FROM delivered WHERE domain = ? AND project_uid = ? AND item_key = ?",
                      kRulesDomain, projectUID, id));
    return tx.Commit();
  };
  if (auto st = forget(); !st)
    base::Log("cloudsync").Warn("cloudsync: forget rule fingerprints", {{"err", st.error()}});
}

bool Engine::BackingOff(std::string_view domain) const {
  auto t = now();
  std::lock_guard lk(backoffMu_);
  auto it = backoff_.find(std::string(domain));
  return it != backoff_.end() && t < it->second.first;
}

void Engine::FlushRulesBrief(const base::Context& ctx) {
  if (!Online() || BackingOff(kRulesDomain)) return;
  auto n = QueuedCount(kRulesDomain);
  if (n && *n == 0) return;
  if (auto st = Drain(ctx, kRulesDomain); !st)
    base::Log("cloudsync").Warn("cloudsync: flush rules", {{"err", st.error()}});
}

base::Result<std::vector<QueuedItem>> Engine::queuedLocked(std::string_view domain,
                                                           int64_t limit) const {
  std::vector<QueuedItem> out;
  ASSIGN_OR_RETURN(auto st, db_.Query("SELECT id, domain, project_uid, collection, item_key, op, "
                                      "payload, dedupe_hash, attempts FROM outbox WHERE domain = "
                                      "? ORDER BY id LIMIT ?",
                                      domain, limit));
  while (true) {
    ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    out.push_back(scanItem(st, false));
  }
  return out;
}

base::Status Engine::Drain(const base::Context& ctx, std::string_view domain) {
  std::lock_guard send(sendMu_);
  if (!sender_) return base::Ok();
  while (!ctx.Err()) {
    std::vector<QueuedItem> batch;
    {
      std::lock_guard lk(mu_);
      ASSIGN_OR_RETURN(batch, queuedLocked(domain, kDrainBatch));
      if (batch.empty()) break;
      for (const auto& q : batch)
        TRY_STATUS(db_.Execute("UPDATE outbox SET attempts = attempts + 1 WHERE id = ?", q.ID));
    }
    if (auto st = sender_(ctx, batch); !st) {
      auto t = now();
      std::lock_guard lk(backoffMu_);
      auto& [until, delay] = backoff_[std::string(domain)];
      delay = delay.count() == 0 ? kFirstBackoff : std::min(delay * 2, kMaxBackoff);
      until = t + delay;
      return st;
    }
    {
      std::lock_guard lk(backoffMu_);
      backoff_.erase(std::string(domain));
    }
    std::vector<int64_t> ids;
    for (const auto& q : batch) ids.push_back(q.ID);
    std::lock_guard lk(mu_);
    TRY_STATUS(markDeliveredLocked(ids));
  }
  if (auto err = ctx.Err()) return std::unexpected(*err);
  return base::Ok();
}

base::Status Engine::markDeliveredLocked(const std::vector<int64_t>& ids) {
  ASSIGN_OR_RETURN(auto tx, db_.Begin());
  std::string now = nowText();
  for (int64_t id : ids) {
    auto row = db_.QueryRow(
        "SELECT domain, project_uid, collection, item_key, dedupe_hash FROM outbox WHERE id = ?",
        id);
    if (!row) {
      if (base::Is(row.error(), base::ErrNoRows())) continue;
      return std::unexpected(row.error());
    }
    std::string domain = row->Text(0), uid = row->Text(1), coll = row->Text(2), key = row->Text(3),
                hash = row->Text(4);
    row = std::unexpected(base::ErrNoRows());  // release the statement before writing
    if (hash.empty()) {
      TRY_STATUS(db_.Execute(
          "DELETE FROM delivered WHERE domain = ? AND project_uid = ? AND collection = ? AND "
          "item_key = ?",
          domain, uid, coll, key));
    } else {
      TRY_STATUS(db_.Execute(
          "INSERT OR REPLACE INTO delivered (domain, project_uid, collection, item_key, "
          "dedupe_hash, delivered_at) VALUES (?, ?, ?, ?, ?, ?)",
          domain, uid, coll, key, hash, now));
    }
    TRY_STATUS(db_.Execute("DELETE FROM outbox WHERE id = ?", id));
  }
  return tx.Commit();
}

base::Status Engine::MarkDelivered(const std::vector<int64_t>& ids) {
  std::lock_guard lk(mu_);
  return markDeliveredLocked(ids);
}

base::Status Engine::Reject(const std::vector<int64_t>& ids, std::string_view reason) {
  std::lock_guard lk(mu_);
  ASSIGN_OR_RETURN(auto tx, db_.Begin());
  std::string now = nowText();
  for (int64_t id : ids) {
    TRY_STATUS(db_.Execute(
        "INSERT INTO dead (domain, project_uid, collection, item_key, op, payload, dedupe_hash, "
        "attempts, reason, failed_at) SELECT domain, project_uid, collection, item_key, op, "
        "payload, dedupe_hash, attempts, ?, ? FROM outbox WHERE id = ?",
        reason, now, id));
    TRY_STATUS(db_.Execute("DELETE FROM outbox WHERE id = ?", id));
  }
  return tx.Commit();
}

base::Result<std::vector<QueuedItem>> Engine::Queued(std::string_view domain) const {
  std::lock_guard lk(mu_);
  return queuedLocked(domain, -1);
}

base::Result<int64_t> Engine::QueuedCount(std::string_view domain) const {
  std::lock_guard lk(mu_);
  ASSIGN_OR_RETURN(auto st, db_.QueryRow("SELECT COUNT(*) FROM outbox WHERE domain = ?", domain));
  return st.Int64(0);
}

base::Result<std::vector<QueuedItem>> Engine::Dead(std::string_view domain) const {
  std::lock_guard lk(mu_);
  std::vector<QueuedItem> out;
  ASSIGN_OR_RETURN(auto st, db_.Query("SELECT id, domain, project_uid, collection, item_key, op, "
                                      "payload, dedupe_hash, attempts, reason FROM dead WHERE "
                                      "domain = ? ORDER BY id",
                                      domain));
  while (true) {
    ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    out.push_back(scanItem(st, true));
  }
  return out;
}

std::shared_ptr<Engine> Current() {
  std::lock_guard lk(currentMu());
  return currentEngine();
}

void Install(std::shared_ptr<Engine> engine) {
  std::lock_guard lk(currentMu());
  currentEngine() = std::move(engine);
}

}  // namespace tessivane::cloudsync
