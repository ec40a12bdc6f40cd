#include "services/agentloop/exact_worktree_index.h"

#include <algorithm>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/sourcelang/sourcelang.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {

namespace {

bool markersEqual(const RunSourceInventory& a, const RunSourceInventory& b) {
  static const std::vector<RunSourceInventoryMarker> kNone;
  const auto& x = a.Markers ? *a.Markers : kNone;
  const auto& y = b.Markers ? *b.Markers : kNone;
  return x == y;
}

indexer::SnapshotPtr currentOrEmpty(const indexer::Indexer& idx) {
  auto snap = idx.Current();
  if (snap) return snap;
  return std::make_shared<const indexer::Snapshot>();
}

}  // namespace

exactWorktreeIndexCache& contractRulesExactWorktreeIndexes() {
  static auto* cache = new exactWorktreeIndexCache(64);
  return *cache;
}

void exactWorktreeIndexCache::SetRebuildObserver(RebuildObserver observer) {
  std::lock_guard lk(mu_);
  observer_ = std::move(observer);
}

void exactWorktreeIndexCache::observe(std::string_view kind,
                                      const std::vector<std::string>& paths) {
  RebuildObserver o;
  {
    std::lock_guard lk(mu_);
    o = observer_;
  }
  if (o) o(kind, paths);
}

size_t exactWorktreeIndexCache::size() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

bool exactWorktreeIndexCache::contains(const std::string& canonical) {
  std::lock_guard lk(mu_);
  return entries_.contains(canonical);
}

std::shared_ptr<exactWorktreeIndexEntry> exactWorktreeIndexCache::entry(
    const std::string& canonical) {
  std::lock_guard lk(mu_);
  ++clock_;
  if (auto it = entries_.find(canonical); it != entries_.end()) {
    it->second->lastUsed = clock_;
    return it->second;
  }
  auto e = std::make_shared<exactWorktreeIndexEntry>();
  e->index = indexer::Indexer::New(canonical);
  e->lastUsed = clock_;
  entries_[canonical] = e;
  if (max_ > 0 && entries_.size() > static_cast<size_t>(max_)) {
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == canonical) continue;
      if (victim == entries_.end() || it->second->lastUsed < victim->second->lastUsed) victim = it;
    }
    if (victim != entries_.end()) entries_.erase(victim);
  }
  return e;
}

base::Result<indexer::SnapshotPtr> exactWorktreeIndexCache::Snapshot(
    const base::Context& ctx, std::string_view workspace, const RunSourceInventory& inventory) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto root = canonicalCoverageDir(workspace, "exact-worktree index workspace");
  if (!root) return base::Fail(root.error());
  auto validated = validateRunSourceInventory(inventory, inventory.RunID, *root);
  if (!validated)
    return base::Fail(base::Wrap(validated.error(), "validate exact-worktree source identity"));
  auto e = entry(*root);
  std::lock_guard lk(e->mu);
  if (!e->initialized) {
    observe("full", {});
    if (auto st = e->index->RebuildContext(ctx); !st)
      return base::Fail(base::Wrap(st.error(), "build exact-worktree index"));
    e->inventory = std::move(*validated);
    e->initialized = true;
    return currentOrEmpty(*e->index);
  }
  if (exactWorktreeInventoryRowsEqual(e->inventory, *validated)) {
    e->inventory = std::move(*validated);
    return currentOrEmpty(*e->index);
  }
  auto delta = exactWorktreeIndexDelta(e->inventory, *validated);
  if (!delta) return base::Fail(delta.error());
  auto [paths, allowed] = exactWorktreeDeltaPaths(*delta);
  if (markersEqual(e->inventory, *validated) && allowed && !paths.empty()) {
    observe("paths", paths);
    if (auto st = e->index->RebuildPaths(paths); !st)
      return base::Fail(base::Wrap(st.error(), "incrementally rebuild exact-worktree index"));
  } else {
    observe("full", {});
    if (auto st = e->index->RebuildContext(ctx); !st)
      return base::Fail(
          base::Wrap(st.error(), "rebuild configuration-invalidated exact-worktree index"));
  }
  e->inventory = std::move(*validated);
  return currentOrEmpty(*e->index);
}

base::Status exactWorktreeIndexCache::Invalidate(std::string_view root) {
  auto canonical = canonicalCoverageDir(root, "exact-worktree cache invalidation root");
  if (!canonical) return base::Fail(canonical.error());
  auto abs = base::filepath::Abs(base::TrimSpace(root));
  if (!abs) return base::Fail(abs.error());
  invalidatePaths({*canonical, *abs});
  return base::Ok();
}

void exactWorktreeIndexCache::invalidatePaths(const std::vector<std::string>& paths) {
  std::set<std::string> keys;
  for (const auto& p : paths) {
    const std::string_view t = base::TrimSpace(p);
    if (t.empty()) continue;
    auto abs = base::filepath::Abs(t);
    if (!abs) continue;
    keys.insert(base::filepath::Clean(*abs));
    if (auto resolved = base::filepath::EvalSymlinks(*abs))
      keys.insert(base::filepath::Clean(*resolved));
  }
  std::lock_guard lk(mu_);
  for (const auto& k : keys) entries_.erase(k);
}

bool exactWorktreeInventoryRowsEqual(const RunSourceInventory& prior,
                                     const RunSourceInventory& next) {
  static const std::vector<RunSourceInventoryEntry> kNone;
  const auto& a = prior.Entries ? *prior.Entries : kNone;
  const auto& b = next.Entries ? *next.Entries : kNone;
  return a == b && markersEqual(prior, next);
}

base::Result<std::vector<RunSourceDeltaEntry>> exactWorktreeIndexDelta(
    const RunSourceInventory& prior, const RunSourceInventory& next) {
  auto rebound =
      newRunSourceInventory(next.RunID, next.Workdir, prior.Entries, prior.Symlinks, prior.Markers);
  if (!rebound)
    return base::Fail(base::Wrap(rebound.error(), "rebind prior exact-worktree index identity"));
  return deriveRunSourceDelta(*rebound, next);
}

std::pair<std::vector<std::string>, bool> exactWorktreeDeltaPaths(
    const std::vector<RunSourceDeltaEntry>& delta) {
  std::set<std::string> paths;
  for (const auto& row : delta) {
    if (row.Path.empty() || !sourcelang::IsStaticAnalysisPath(row.Path)) return {{}, false};
    paths.insert(row.Path);
  }
  return {std::vector<std::string>(paths.begin(), paths.end()), true};
}

}  // namespace tessivane::services
