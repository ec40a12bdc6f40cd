// The run's key-value store as the engine uses it, and the keys under which the engine keeps its
// snapshots.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

class Store {
 public:
  virtual ~Store() = default;
  // The bytes stored under `key`; nullopt when the key has no value.
  virtual base::Result<std::optional<std::string>> Get(const base::Context& ctx,
                                                       std::string_view key) = 0;
  virtual base::Status Set(const base::Context& ctx, std::string_view key,
                           std::string_view value) = 0;
  // Removing a missing key is no error.
  virtual base::Status Delete(const base::Context& ctx, std::string_view key) = 0;
  // The keys that begin with `prefix`, sorted.
  virtual base::Result<std::vector<std::string>> List(const base::Context& ctx,
                                                      std::string_view prefix) = 0;
};

// Store keys of the engine.
inline std::string SnapshotKey(std::string_view run_id) {
  return "agentloop/run/" + std::string(run_id) + "/snapshot";
}
inline std::string CheckpointKey(std::string_view run_id, std::string_view name) {
  return "agentloop/run/" + std::string(run_id) + "/checkpoint/" + std::string(name);
}
inline std::string LastCheckpointKey(std::string_view run_id) {
  return "agentloop/run/" + std::string(run_id) + "/last_checkpoint";
}
inline std::string MemoryKey(std::string_view run_id) {
  return "agentloop/run/" + std::string(run_id) + "/memory";
}

}  // namespace tessivane::agentloop
