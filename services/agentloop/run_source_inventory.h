// The run-source inventory: a canonical, self-hashed record of the source, configuration and test
// files of a run's workspace (sizes and SHA-256 digests), the in-workspace symbolic links and the
// paths that could not be certified. Later gates capture it again, derive which files changed
// since the run started and prove that every change is owned by the run's accepted writes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::agentloop {
class Engine;
}

namespace tessivane::services {

inline constexpr int64_t kRunSourceInventoryMaxFileBytes = 33554432;
inline constexpr int64_t kRunSourceInventoryMaxTotalBytes = 268435456;
inline constexpr size_t kRunSourceInventoryMaxFiles = 50000;
inline constexpr std::string_view kRunSourceInventoryDomain = "tessivane/run-source-inventory/v1";
inline constexpr std::string_view kRunSourceInventoryMarkerDomain =
    "tessivane/run-source-inventory/marker/v1";
inline constexpr std::string_view kRunSourceInventoryBlackboardKey =
    "agentloop/run-source-inventory";

struct RunSourceInventoryEntry {
  std::string Path;
  std::string Kind;
  int64_t Bytes = 0;
  std::string SHA256;
  friend bool operator==(const RunSourceInventoryEntry&, const RunSourceInventoryEntry&) = default;
};

struct RunSourceInventoryMarker {
  std::string Path;
  std::string Reason;
  std::string Fingerprint;
  friend bool operator==(const RunSourceInventoryMarker&,
                         const RunSourceInventoryMarker&) = default;
};

// Absent lists (nullopt) and empty lists are told apart: they read back as null and [].
struct RunSourceInventory {
  int64_t SchemaVersion = 0;
  std::string RunID;
  std::string Workdir;
  std::optional<std::vector<RunSourceInventoryEntry>> Entries;
  std::optional<std::vector<std::string>> Symlinks;
  std::optional<std::vector<RunSourceInventoryMarker>> Markers;
  std::string InventorySHA256;
};

struct RunSourceDeltaEntry {
  std::string Path;
  std::string Kind;  // "added", "deleted", "modified"
  std::string BeforeSHA256;
  std::string AfterSHA256;
  friend bool operator==(const RunSourceDeltaEntry&, const RunSourceDeltaEntry&) = default;
};

// The document's JSON (every key written; absent lists as null) and its lenient reader (keys
// matched without regard to case, unknown keys ignored).
nlohmann::ordered_json ToJSON(const RunSourceInventory& inv);
base::Result<RunSourceInventory> RunSourceInventoryFromJSON(const nlohmann::json& j);
nlohmann::ordered_json ToJSON(const RunSourceDeltaEntry& e);

base::Result<RunSourceInventory> captureRunSourceInventory(std::string_view run_id,
                                                           std::string_view workspace);
// Captures and stores the inventory under "agentloop/run-source-inventory".
base::Result<RunSourceInventory> bindRunSourceInventory(agentloop::Engine* engine,
                                                        std::string_view run_id,
                                                        std::string_view workspace);
base::Result<RunSourceInventory> runSourceInventoryFromBlackboard(const nlohmann::json& value,
                                                                  std::string_view run_id,
                                                                  std::string_view workspace);
base::Result<RunSourceInventory> newRunSourceInventory(
    std::string_view run_id, std::string_view workspace,
    std::optional<std::vector<RunSourceInventoryEntry>> entries,
    std::optional<std::vector<std::string>> symlinks,
    std::optional<std::vector<RunSourceInventoryMarker>> markers);
base::Result<RunSourceInventory> validateRunSourceInventory(const RunSourceInventory& inv,
                                                            std::string_view run_id,
                                                            std::string_view workspace);
base::Result<std::string> runSourceInventoryCanonicalPayload(const RunSourceInventory& inv);

// The file's digest and the bytes read. `seen` is the walk's lstat of the path.
base::Result<std::pair<std::string, int64_t>> hashRunSourceInventoryFile(const std::string& path,
                                                                         const struct stat& seen);
const base::Error& errRunSourceInventoryFileChanged();   // "file changed during inventory read"
const base::Error& errRunSourceInventoryFileTooLarge();  // "file exceeds inventory byte limit"
// The hasher the capture calls; replaceable for tests.
using RunSourceInventoryHasher = std::function<base::Result<std::pair<std::string, int64_t>>(
    const std::string&, const struct stat&)>;
extern RunSourceInventoryHasher runSourceInventoryFileHasher;

base::Result<std::vector<RunSourceDeltaEntry>> deriveRunSourceDelta(
    const RunSourceInventory& start, const RunSourceInventory& current);
base::Result<std::vector<RunSourceDeltaEntry>> normalizeRunSourceDelta(
    const std::vector<RunSourceDeltaEntry>& delta);
base::Status validateRunSourceDeltaOwned(const std::vector<RunSourceDeltaEntry>& delta,
                                         const std::vector<std::string>& accepted,
                                         const std::optional<std::set<std::string>>& goal_named);
base::Status validateRunSourceDeltaMatchesChangedFiles(
    const std::vector<RunSourceDeltaEntry>& delta, const std::vector<std::string>& claimed);
bool acceptedLedgerHasNeighbor(const std::set<std::string>& accepted, std::string_view path);

// The class ("source", "config", "test") of a relative path and whether it has one.
std::pair<std::string, bool> classifyRunSourceInventoryPath(std::string_view path);
bool isRunSourceInventoryTestBase(std::string_view base);
bool isRunSourceInventoryConfigBase(std::string_view base);
base::Result<std::string> canonicalRunSourceInventoryPath(std::string_view path);
bool isRunSourceInventoryDigest(std::string_view text);
std::string canonicalTrustWorkspace(std::string_view path);
bool sameTrustWorkspace(std::string_view a, std::string_view b);
bool withinRunSourceWorkspace(std::string_view root, std::string_view path);
std::optional<std::set<std::string>> goalNamedPathSet(const nlohmann::json& blackboard);

base::Result<std::optional<std::vector<RunSourceInventoryEntry>>>
normalizeRunSourceInventoryEntries(const std::optional<std::vector<RunSourceInventoryEntry>>& in);
base::Result<std::optional<std::vector<std::string>>> normalizeRunSourceInventorySymlinks(
    const std::optional<std::vector<std::string>>& in);
base::Result<std::optional<std::vector<RunSourceInventoryMarker>>>
normalizeRunSourceInventoryMarkers(const std::optional<std::vector<RunSourceInventoryMarker>>& in);

// Go's file-mode word of a st_mode, printed as "%#o".
uint32_t runSourceInventoryModeWord(mode_t mode);
std::string runSourceInventoryStatObservation(const struct stat& st);
std::string runSourceInventoryModeObservation(const struct stat& st);

}  // namespace tessivane::services
