// Swarms of a project: one JSON document per swarm in the project database's `swarms` table, and
// the swarm's log lines in `swarm_logs`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/core/vocabulary.h"
#include "internal/data/project_pool.h"

namespace tessivane::data {

struct SwarmLogRow {
  std::string Level;
  std::string Message;
  std::string TaskID;
  std::string CreatedAt;
  bool operator==(const SwarmLogRow&) const = default;
};

// A missing pool or blank root means nothing to do (writes succeed, reads find nothing, Load
// reports base::ErrNoRows()); a project whose database cannot be opened fails its writes.
class SwarmRepo {
 public:
  explicit SwarmRepo(ProjectPoolPtr pool) : pool_(std::move(pool)) {}

  // Inserts the swarm or replaces its document; the first save's time stays its creation time.
  base::Status Save(std::string_view root, const core::Swarm& swarm) const;
  base::Result<core::Swarm> Load(std::string_view root, std::string_view id) const;
  // Every swarm of the project database, newest first (then by id).
  base::Result<std::vector<core::Swarm>> List(std::string_view root) const;
  // Deletes the swarm and, by cascade, its log lines.
  base::Status Delete(std::string_view root, std::string_view id) const;
  // Appends one log line; the new row's id (0 when nothing was stored).
  base::Result<int64_t> AppendLog(std::string_view root, std::string_view swarmID,
                                  std::string_view level, std::string_view message,
                                  std::string_view taskID) const;
  // The newest log lines, newest first; a limit of 0 or less means 200.
  base::Result<std::vector<SwarmLogRow>> ListLogs(std::string_view root, std::string_view swarmID,
                                                  int64_t limit) const;

 private:
  ProjectPoolPtr pool_;
};

inline SwarmRepo NewSwarmRepo(ProjectPoolPtr pool) {
  return SwarmRepo(std::move(pool));
}

}  // namespace tessivane::data
