// The process-wide exact-worktree index cache: per canonical workspace folder one indexer and the
// run-source inventory its index was last brought up to. A request with unchanged inventory rows
// is answered from the index; a change limited to source files re-indexes only those files; any
// other change rebuilds the whole index.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/indexer/indexer.h"
#include "services/agentloop/run_source_inventory.h"

namespace tessivane::services {

struct exactWorktreeIndexEntry {
  std::mutex mu;  // serialises every snapshot and rebuild of this workspace
  std::shared_ptr<indexer::Indexer> index;
  RunSourceInventory inventory;
  bool initialized = false;
  uint64_t lastUsed = 0;
};

class exactWorktreeIndexCache {
 public:
  explicit exactWorktreeIndexCache(int max = 64) : max_(max) {}

  // The index snapshot of the workspace brought up to the inventory; null with the error.
  base::Result<indexer::SnapshotPtr> Snapshot(const base::Context& ctx, std::string_view workspace,
                                              const RunSourceInventory& inventory);
  // Drops every entry stored under the root's canonical, absolute or resolved form.
  base::Status Invalidate(std::string_view root);

  // Observes each rebuild: "full" with no paths, or "paths" with the re-indexed paths.
  using RebuildObserver =
      std::function<void(std::string_view kind, const std::vector<std::string>& paths)>;
  void SetRebuildObserver(RebuildObserver observer);
  // The number of cached workspaces and whether one is cached under that canonical folder.
  size_t size();
  bool contains(const std::string& canonical);

  std::shared_ptr<exactWorktreeIndexEntry> entry(const std::string& canonical);
  void invalidatePaths(const std::vector<std::string>& paths);

 private:
  void observe(std::string_view kind, const std::vector<std::string>& paths);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<exactWorktreeIndexEntry>> entries_;
  int max_;
  uint64_t clock_ = 0;
  RebuildObserver observer_;
};

// The cache of the process.
exactWorktreeIndexCache& contractRulesExactWorktreeIndexes();

bool exactWorktreeInventoryRowsEqual(const RunSourceInventory& prior,
                                     const RunSourceInventory& next);
base::Result<std::vector<RunSourceDeltaEntry>> exactWorktreeIndexDelta(
    const RunSourceInventory& prior, const RunSourceInventory& next);
// The sorted unique paths to re-index and whether an incremental rebuild is allowed.
std::pair<std::vector<std::string>, bool> exactWorktreeDeltaPaths(
    const std::vector<RunSourceDeltaEntry>& delta);

}  // namespace tessivane::services
