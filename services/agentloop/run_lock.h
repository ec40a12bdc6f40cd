// One process drives a run: an exclusive, non-blocking advisory lock on a file in the run
// folder, held from the run's start until it is discarded.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "internal/base/error.h"

namespace tessivane::services {

inline constexpr std::string_view kRunOwnerLockFile = ".tessivane-run-owner.lock";

// An open lock file; closing it releases the lock.
class RunOwnership {
 public:
  explicit RunOwnership(int fd) : fd_(fd) {}
  RunOwnership(const RunOwnership&) = delete;
  RunOwnership& operator=(const RunOwnership&) = delete;
  ~RunOwnership();
  void Release();

 private:
  int fd_ = -1;
};

// (handle, true) when acquired; (null, false) when another open file holds the lock; an error
// for any other failure.
base::Result<std::pair<std::unique_ptr<RunOwnership>, bool>> tryAcquireAgentLoopRunOwnership(
    const std::string& run_dir);
void releaseAgentLoopRunOwnership(std::unique_ptr<RunOwnership> handle);

// The ownership of a live run as the service keeps it.
struct OwnedRun {
  std::string ID;
  std::string RunDir;  // empty: the run is incomplete
  std::unique_ptr<RunOwnership> ownership;
};

// Claims the run's lock once (idempotent while held); `mu` is the service lock.
base::Status claimRunOwnership(std::mutex& mu, OwnedRun* run);
void releaseRunOwnership(std::mutex& mu, OwnedRun* run);

}  // namespace tessivane::services
