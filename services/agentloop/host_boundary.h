// The host workspace mutation boundary: before a gate runs a project tool on the workspace,
// every in-scope source file is snapshotted; afterwards every in-scope change the tool made is
// undone and the workspace is proved equal to the inventory taken before.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "services/agentloop/run_source_inventory.h"

namespace tessivane::services {

struct hostWorkspaceMutationRestoreReport {
  std::vector<RunSourceDeltaEntry> Restored;
  // "" for an empty report, else "restored " and the sorted items "path (kind)".
  std::string summary() const;
};

class hostWorkspaceMutationBoundary {
 public:
  virtual ~hostWorkspaceMutationBoundary() = default;
  virtual base::Result<hostWorkspaceMutationRestoreReport> Restore() = 0;
};

struct hostWorkspaceMutationSnapshot {
  RunSourceInventoryEntry entry;
  mode_t mode = 0;
  std::string data;
};

class defaultHostWorkspaceMutationBoundary : public hostWorkspaceMutationBoundary {
 public:
  std::string runID;
  std::string workdir;
  RunSourceInventory before;
  std::map<std::string, hostWorkspaceMutationSnapshot> snapshots;
  bool restored = false;

  base::Result<hostWorkspaceMutationRestoreReport> Restore() override;
};

using hostWorkspaceMutationPolicy =
    std::function<base::Result<std::shared_ptr<hostWorkspaceMutationBoundary>>(
        const std::string& run_id, const std::string& workdir)>;

base::Result<std::shared_ptr<hostWorkspaceMutationBoundary>> beginHostWorkspaceMutationBoundary(
    const std::string& run_id, const std::string& workdir);
std::string hostWorkspaceMutationDeltaSummary(const std::vector<RunSourceDeltaEntry>& delta);
base::Result<std::string> hostWorkspaceMutationPath(const std::string& workdir,
                                                    const std::string& rel);

}  // namespace tessivane::services
