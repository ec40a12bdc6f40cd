// The cloud sync engine's outbox: items bound for the back end, kept durably in one SQLite file
// until a sender delivers them. Items are grouped by domain ("rules", "syncitems",
// "verify_cache"); an item whose content was already delivered (same domain, project, key and
// dedupe hash) is not queued again, and a newer item of a key replaces the one still queued.
// Items the back end refused are kept aside ("dead") until they are retried.
//
// The engine sends nothing by itself: a sender is plugged in with SetSender, and Drain hands it
// what is queued. One engine is installed process-wide at start-up (Install); callers that find
// none skip their work. Every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sqlite.h"
#include "internal/data/contract_check.h"

namespace tessivane::cloudsync {

struct Item {
  std::string Domain;
  std::string ProjectUID;
  std::string Collection;
  std::string Key;
  std::string Op;  // "upsert" or "delete"
  std::string Payload;
  std::string DedupeHash;
  bool operator==(const Item&) const = default;
};

// An item in the outbox (or among the dead ones) with its row id.
struct QueuedItem {
  int64_t ID = 0;
  Item Value;
  int64_t Attempts = 0;
  std::string Reason;  // why the back end refused it (dead items only)
};

// Delivers one batch of queued items of a domain; success means every item arrived.
using Sender =
    std::function<base::Status(const base::Context& ctx, const std::vector<QueuedItem>& items)>;

inline constexpr std::string_view kRulesDomain = "rules";
inline constexpr std::string_view kSyncItemsDomain = "syncitems";

class Engine {
 public:
  // Opens (creating) the outbox database at `path`.
  static base::Result<std::shared_ptr<Engine>> Open(const std::string& path);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- configuration ----
  // Whether the back end's rules client is configured: the contract rules then go through the
  // "rules" domain of this outbox.
  void SetRulesEnabled(bool enabled) { rulesEnabled_ = enabled; }
  bool RulesEnabled() const { return rulesEnabled_; }
  void SetOnline(bool online) { online_ = online; }
  bool Online() const { return online_; }
  void SetSender(Sender sender);

  // ---- queueing ----
  // Enqueues all items in one batch; a failure is logged ("cloudsync: batch enqueue failed").
  // Wakes the drain without blocking.
  void EnqueueItems(const std::vector<Item>& items);
  // One "syncitems" item, op "delete" when `deleted`, else "upsert", without dedupe hash; ignored
  // when the project, collection or key is empty.
  void EnqueueItem(std::string_view projectUID, std::string_view collection, std::string_view key,
                   std::string_view payload, bool deleted);

  // ---- the rules domain ----
  // One upsert per rule with a non-blank id (the rule's JSON without the dismissal run id and
  // reason, its SHA-256 as dedupe hash) and one delete per distinct non-blank id (dedupe
  // "delete:" + id), except what was already delivered. `kick` wakes the drain.
  base::Status EnqueueRules(std::string_view projectUID,
                            const std::vector<data::ContractCheck>& rules,
                            const std::vector<std::string>& deletedIDs, bool kick);
  // The rules' upserts that were not already delivered: how many were queued.
  base::Result<int> RepushRules(std::string_view projectUID,
                                const std::vector<data::ContractCheck>& rules);
  // Moves the project's dead rule items back into the queue: every delete, and the upserts
  // whose key is among `ids` (the others are dropped). How many moved.
  base::Result<int> RetryDeadRules(std::string_view projectUID,
                                   const std::vector<std::string>& ids);
  // Forgets the delivery records of the rules, so that their next push is sent again.
  void ForgetRuleFingerprints(std::string_view projectUID, const std::vector<std::string>& ids);
  // When online, not backing off and rule items are queued: drains the "rules" domain once.
  void FlushRulesBrief(const base::Context& ctx);

  // ---- delivery ----
  // Hands the queued items of the domain to the sender in batches of up to 500; on success they
  // are recorded as delivered, on failure the domain backs off (2 s doubling to 5 min).
  base::Status Drain(const base::Context& ctx, std::string_view domain);
  // Records the items as delivered and removes them from the queue.
  base::Status MarkDelivered(const std::vector<int64_t>& ids);
  // Moves the items to the dead list with the back end's reason.
  base::Status Reject(const std::vector<int64_t>& ids, std::string_view reason);
  bool BackingOff(std::string_view domain) const;

  // ---- inspection ----
  base::Result<std::vector<QueuedItem>> Queued(std::string_view domain) const;
  base::Result<int64_t> QueuedCount(std::string_view domain) const;
  base::Result<std::vector<QueuedItem>> Dead(std::string_view domain) const;
  // How often the drain was woken.
  int64_t Kicks() const { return kicks_.load(); }

  // The clock of the back-off; replaceable in tests.
  void SetClock(std::function<std::chrono::steady_clock::time_point()> clock);

 private:
  explicit Engine(base::Database db) : db_(std::move(db)) {}
  base::Result<int> enqueueLocked(const std::vector<Item>& items);
  base::Result<std::vector<QueuedItem>> queuedLocked(std::string_view domain, int64_t limit) const;
  base::Status markDeliveredLocked(const std::vector<int64_t>& ids);
  void kick() { ++kicks_; }
  std::chrono::steady_clock::time_point now() const;

  mutable std::mutex mu_;  // guards the connection (transactions span several statements)
  mutable base::Database db_;
  std::atomic<bool> rulesEnabled_{false};
  std::atomic<bool> online_{true};
  std::atomic<int64_t> kicks_{0};
  std::mutex sendMu_;  // one drain at a time
  Sender sender_;
  mutable std::mutex backoffMu_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::chrono::seconds>>
      backoff_;
  std::function<std::chrono::steady_clock::time_point()> clock_;
};

// The rule record as the "rules" domain carries it.
base::Result<std::string> RulePayload(const data::ContractCheck& rule);

// The process-wide engine: none until start-up installs one.
std::shared_ptr<Engine> Current();
// Installs (or, with null, removes) the process-wide engine.
void Install(std::shared_ptr<Engine> engine);

}  // namespace tessivane::cloudsync
