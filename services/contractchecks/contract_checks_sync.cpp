// Rule push and hydration with the back end: every local change of a rule goes to the rule
// outbox (or, without one, straight to the rule client on a task of its own); opening a project
// hydrates its rules from the back end and then pushes all local rules again.
#include "services/contractchecks/contract_checks_sync.h"

#include <map>
#include <set>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/cloudsync/engine.h"
#include "internal/rulesync/rulesync.h"
#include "services/app_neighbours.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

constexpr int64_t kRulePageSize = 2000;
constexpr std::chrono::milliseconds kRepushPagePause{100};
constexpr size_t kFailureLogIDs = 20;

base::Logger logger() {
  return base::Log("contract checks");
}

std::chrono::nanoseconds tookSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

std::string uidOf(std::string_view root) {
  return projectUIDForRoot(root).first;
}

// Runs a call to the back end on a task of its own; the task owns everything it uses.
void detached(std::function<void()> fn) {
  std::thread(std::move(fn)).detach();
}

class engineQueue : public ruleQueue {
 public:
  explicit engineQueue(std::shared_ptr<cloudsync::Engine> e) : e_(std::move(e)) {}
  base::Status EnqueueRules(std::string_view uid, const std::vector<data::ContractCheck>& rules,
                            const std::vector<std::string>& deleted, bool kick) override {
    return e_->EnqueueRules(uid, rules, deleted, kick);
  }
  void ForgetRuleFingerprints(std::string_view uid, const std::vector<std::string>& ids) override {
    e_->ForgetRuleFingerprints(uid, ids);
  }
  base::Result<int> RepushRules(std::string_view uid,
                                const std::vector<data::ContractCheck>& rules) override {
    return e_->RepushRules(uid, rules);
  }
  base::Result<int> RetryDeadRules(std::string_view uid,
                                   const std::vector<std::string>& ids) override {
    return e_->RetryDeadRules(uid, ids);
  }
  bool RulesEnabled() const override { return e_->RulesEnabled(); }

 private:
  std::shared_ptr<cloudsync::Engine> e_;
};

class clientSyncer : public ruleSyncer {
 public:
  explicit clientSyncer(std::shared_ptr<rulesync::Client> c) : c_(std::move(c)) {}
  bool Enabled() const override { return c_ && c_->Enabled(); }
  base::Result<std::vector<data::ContractCheck>> ListRules(const base::Context& ctx,
                                                           std::string_view root) override {
    if (!c_) return base::Fail("rule sync client unavailable");
    return c_->ListRules(ctx, root);
  }
  base::Result<std::vector<data::ContractCheck>> ListRulesByProjectID(
      const base::Context& ctx, std::string_view uid) override {
    if (!c_) return base::Fail("rule sync client unavailable");
    return c_->ListRulesByProjectID(ctx, uid);
  }
  void SyncDelete(const base::Context& ctx, std::string_view id) override {
    if (c_) c_->SyncDelete(ctx, id);
  }
  void SyncDeleteBatch(const base::Context& ctx, const std::vector<std::string>& ids) override {
    if (c_) c_->SyncDeleteBatch(ctx, ids);
  }
  void SyncUpsert(const base::Context& ctx, const std::vector<data::ContractCheck>& rules,
                  std::string_view uid) override {
    if (c_) c_->SyncUpsert(ctx, rules, uid);
  }

 private:
  std::shared_ptr<rulesync::Client> c_;
};

bool dismissedStamp(const data::ContractCheckStamp& s) {
  return !s.Dismissal.empty() || !s.DismissedAt.empty();
}

}  // namespace

std::shared_ptr<ruleQueue> engineRuleQueue(std::shared_ptr<cloudsync::Engine> engine) {
  if (!engine) return nullptr;
  return std::make_shared<engineQueue>(std::move(engine));
}

std::shared_ptr<ruleSyncer> clientRuleSyncer(std::shared_ptr<rulesync::Client> client) {
  return std::make_shared<clientSyncer>(std::move(client));
}

void logRuleEnqueueFailure(std::string_view root, const std::vector<data::ContractCheck>& rules,
                           const std::vector<std::string>& deletedIDs, const base::Error& err) {
  std::vector<std::string> ids;
  for (const auto& r : rules) {
    if (ids.size() >= kFailureLogIDs) break;
    ids.push_back(r.ID);
  }
  for (const auto& id : deletedIDs) {
    if (ids.size() >= kFailureLogIDs) break;
    ids.push_back(id);
  }
  logger().Error(
      "contract checks: rule sync enqueue failed \u2014 these rules will NOT reach the backend",
      {{"root", root},
       {"count", rules.size() + deletedIDs.size()},
       {"ids", base::Join(ids, ",")},
       {"err", err}});
}

// ---- Pushing changes ----------------------------------------------------------------------------

void ContractChecksService::pushRuleMutations(const std::vector<ContractCheck>& rows,
                                              const std::vector<std::string>& deleted,
                                              bool kick) const {
  auto q = rules();
  auto sync = syncer_;
  if (!q && !(sync && sync->Enabled())) return;
  std::string current = projectRoot();
  std::vector<std::pair<std::string, std::vector<ContractCheck>>> groups;
  std::map<std::string, size_t> index;
  for (const auto& r : rows) {
    if (r.ID.empty()) continue;
    std::string root = r.ProjectRoot.empty() ? current : r.ProjectRoot;
    auto [it, fresh] = index.emplace(root, groups.size());
    if (fresh) groups.emplace_back(root, std::vector<ContractCheck>{});
    groups[it->second].second.push_back(r);
  }
  if (q) {
    for (const auto& [root, group] : groups)
      if (auto st = q->EnqueueRules(uidOf(root), group, {}, kick); !st)
        logRuleEnqueueFailure(root, group, {}, st.error());
    if (!deleted.empty())
      if (auto st = q->EnqueueRules(uidOf(current), {}, deleted, kick); !st)
        logRuleEnqueueFailure(current, {}, deleted, st.error());
    return;
  }
  for (auto& [root, group] : groups)
    detached([sync, group = group, uid = uidOf(root)] {
      sync->SyncUpsert(base::Context::Background(), group, uid);
    });
  pushDeletes(deleted);
}

void ContractChecksService::pushDelete(std::string_view root, std::string_view id) const {
  auto q = rules();
  if (!q) {
    pushDeletes({std::string(id)});
    return;
  }
  std::string r = base::TrimSpace(root).empty() ? projectRoot() : std::string(root);
  std::vector<std::string> ids{std::string(id)};
  if (auto st = q->EnqueueRules(uidOf(r), {}, ids, true); !st)
    logRuleEnqueueFailure(r, {}, ids, st.error());
}

void ContractChecksService::pushDeletes(const std::vector<std::string>& ids) const {
  if (auto q = rules()) {
    std::string current = projectRoot();
    if (auto st = q->EnqueueRules(uidOf(current), {}, ids, true); !st)
      logRuleEnqueueFailure(current, {}, ids, st.error());
    return;
  }
  auto sync = syncer_;
  if (!sync || !sync->Enabled()) return;
  std::vector<std::string> clean;
  std::set<std::string> seen;
  for (const auto& raw : ids) {
    std::string id(base::TrimSpace(raw));
    if (!id.empty() && seen.insert(id).second) clean.push_back(id);
  }
  if (clean.empty()) return;
  detached([sync, clean] { sync->SyncDeleteBatch(base::Context::Background(), clean); });
}

// ---- Repushing a root ---------------------------------------------------------------------------

base::Status ContractChecksService::forEachRulePage(
    std::string_view root,
    const std::function<base::Status(const std::vector<ContractCheck>&)>& visit) const {
  if (!repo_) return base::Ok();
  std::string after;
  while (true) {
    ASSIGN_OR_RETURN(auto page, repo_->ListByProjectRootPage(root, after, kRulePageSize));
    if (page.empty()) return base::Ok();
    TRY_STATUS(visit(page));
    after = page.back().ID;
  }
}

void ContractChecksService::RepushAllForRoot(std::string_view root) {
  auto sync = syncer_;
  if (!sync || !sync->Enabled() || base::TrimSpace(root).empty() || !repo_) return;
  auto [uid, ok] = projectUIDForRoot(root);
  if (!ok || uid.empty()) return;
  auto q = rules();
  if (!q) {
    std::vector<ContractCheck> all;
    auto st = forEachRulePage(root, [&](const std::vector<ContractCheck>& page) -> base::Status {
      all.insert(all.end(), page.begin(), page.end());
      return base::Ok();
    });
    if (!st || all.empty()) return;
    detached([sync, all = std::move(all), uid = uid] {
      sync->SyncUpsert(base::Context::Background(), all, uid);
    });
    return;
  }
  auto ids = repo_->ListIDsByProjectRoot(root);
  if (!ids) return;
  if (auto moved = q->RetryDeadRules(uid, *ids); !moved)
    logger().Warn("contract checks: retry rejected rules",
                  {{"root", root}, {"err", moved.error()}});
  else if (*moved > 0)
    logger().Info("contract checks: re-queued rejected rules", {{"root", root}, {"count", *moved}});
  if (ids->empty()) return;
  auto start = std::chrono::steady_clock::now();
  int64_t ruleCount = 0, queued = 0;
  (void)forEachRulePage(root, [&](const std::vector<ContractCheck>& page) -> base::Status {
    auto n = q->RepushRules(uid, page);
    if (!n) {
      logRuleEnqueueFailure(root, page, {}, n.error());
      return std::unexpected(n.error());
    }
    ruleCount += static_cast<int64_t>(page.size());
    queued += *n;
    if (*n > 0 && static_cast<int64_t>(page.size()) == kRulePageSize)
      std::this_thread::sleep_for(kRepushPagePause);
    return base::Ok();
  });
  if (ruleCount > 0)
    logger().Info(
        "contract checks: repushed rules",
        {{"root", root}, {"rules", ruleCount}, {"queued", queued}, {"took", tookSince(start)}});
}

// ---- Hydration ----------------------------------------------------------------------------------

ContractChecksService::remoteChecks ContractChecksService::fetchRemoteChecks(
    const base::Context& ctx, std::string_view root) const {
  remoteChecks out;
  auto sync = syncer_;
  if (!sync) return out;
  auto byRoot = sync->ListRules(ctx, root);
  auto [uid, resolved] = projectUIDForRoot(root);
  bool haveUID = resolved && !uid.empty();
  base::Result<std::vector<ContractCheck>> byUID = base::Fail("no project uid");
  if (haveUID) {
    byUID = sync->ListRulesByProjectID(ctx, uid);
    if (byUID)
      for (auto& r : *byUID) r.ProjectRoot = std::string(root);
  }
  if (!byRoot && !byUID) return out;
  out.fetched = true;
  std::set<std::string> seen;
  if (byUID)
    for (auto& r : *byUID) {
      seen.insert(r.ID);
      out.rows.push_back(std::move(r));
    }
  if (byRoot)
    for (auto& r : *byRoot)
      if (!seen.contains(r.ID)) out.rows.push_back(std::move(r));
  out.complete = haveUID && byRoot && byUID;
  return out;
}

void ContractChecksService::forgetMissingRuleFingerprints(
    std::string_view root, const std::vector<data::ContractCheckStamp>& local,
    const std::vector<ContractCheck>& remote) const {
  auto q = rules();
  if (!q || local.empty()) return;
  auto [uid, ok] = projectUIDForRoot(root);
  if (!ok || uid.empty()) return;
  std::map<std::string, const ContractCheck*> byID;
  for (const auto& r : remote) byID.emplace(r.ID, &r);
  std::vector<std::string> ids;
  for (const auto& s : local) {
    auto it = byID.find(s.ID);
    if (it == byID.end() || dismissalClockNewer(s.DismissedAt, it->second->DismissedAt))
      ids.push_back(s.ID);
  }
  if (!ids.empty()) q->ForgetRuleFingerprints(uid, ids);
}

base::Result<int> ContractChecksService::hydrateRules(const base::Context& ctx,
                                                      std::string_view root) {
  if (!repo_) return 0;
  ASSIGN_OR_RETURN(auto stamps, repo_->ListStampsByProjectRoot(root));
  auto sync = syncer_;
  if (!sync || !sync->Enabled()) return 0;
  auto remote = fetchRemoteChecks(ctx, root);
  if (!remote.fetched) return 0;

  std::map<std::string, const data::ContractCheckStamp*> stampByID;
  for (const auto& s : stamps) stampByID.emplace(s.ID, &s);
  auto start = std::chrono::steady_clock::now();

  int64_t identical = 0;
  std::vector<ContractCheck> candidates;
  std::vector<std::string> present;
  for (auto r : remote.rows) {
    r.ProjectRoot = std::string(root);
    auto it = stampByID.find(r.ID);
    if (it != stampByID.end()) {
      const auto& st = *it->second;
      if (!(r.UpdatedAt > st.UpdatedAt) && !dismissalClockNewer(r.DismissedAt, st.DismissedAt))
        continue;
      bool remoteDismissed = !r.Dismissal.empty() || !r.DismissedAt.empty();
      if (!remoteDismissed && !dismissedStamp(st) && !st.ContentHash.empty() &&
          data::ContractCheckContentHash(r) == st.ContentHash) {
        ++identical;
        continue;
      }
      present.push_back(r.ID);
    }
    candidates.push_back(std::move(r));
  }

  ASSIGN_OR_RETURN(auto loaded, repo_->ListByIDs(root, present));
  std::map<std::string, ContractCheck> localByID;
  for (auto& l : loaded) localByID.emplace(l.ID, std::move(l));

  std::vector<ContractCheck> writes, refresh;
  for (const auto& r : candidates) {
    auto it = localByID.find(r.ID);
    bool found = it != localByID.end();
    static const ContractCheck kNone;
    const ContractCheck& local = found ? it->second : kNone;
    bool newer = !found || r.UpdatedAt > local.UpdatedAt;
    if (!newer && !dismissalClockNewer(r.DismissedAt, local.DismissedAt)) continue;
    ContractCheck merged = mergeHydratedDismissal(found, newer ? r : local, r, local);
    bool localDismissed = found && !local.Dismissal.empty();
    bool mergedDismissed = !merged.Dismissal.empty();
    if (mergedDismissed != localDismissed) noteDismissalDecision(root, merged);
    if (found && (mergedDismissed != localDismissed || merged.Enabled != local.Enabled))
      refresh.push_back(merged);
    writes.push_back(std::move(merged));
  }

  if (!writes.empty()) TRY_STATUS(repo_->PutBatch(ctx, root, writes));
  for (const auto& row : refresh)
    if (auto st = refreshExtractedFunctionSummary(root, row); !st)
      logger().Warn("contract checks: refresh verification summary after hydrate",
                    {{"check_id", row.ID}, {"err", st.error()}});
  if (!writes.empty()) emitCheckUpdated(root.empty() ? projectRoot() : std::string(root));
  if (remote.complete) forgetMissingRuleFingerprints(root, stamps, remote.rows);
  if (!remote.rows.empty())
    logger().Info("contract checks: hydrated rules", {{"root", root},
                                                      {"remote", remote.rows.size()},
                                                      {"identical", identical},
                                                      {"loaded", localByID.size()},
                                                      {"written", writes.size()},
                                                      {"took", tookSince(start)}});
  return static_cast<int>(writes.size());
}

base::Status ContractChecksService::HydrateRules(const base::Context& ctx) {
  setActiveRoot(ctx);
  TRY_STATUS(hydrateRules(ctx, projectRoot()));
  return base::Ok();
}

base::Result<std::vector<ContractCheck>> ContractChecksService::HydrateFromBackend(
    const base::Context& ctx) {
  TRY_STATUS(HydrateRules(ctx));
  std::vector<ContractCheck> out;
  if (!repo_) return out;
  ASSIGN_OR_RETURN(auto all, repo_->ListByProjectRoot(projectRoot()));
  for (auto& r : all)
    if (r.Dismissal.empty()) out.push_back(std::move(r));
  return out;
}

base::Result<int> HydrateContractRulesForRoot(const base::Context& ctx, ContractChecksService* s,
                                              std::string_view root) {
  if (!s || base::TrimSpace(root).empty()) return 0;
  return s->hydrateRules(ctx, root);
}

}  // namespace tessivane::services
