// The process tree of a workspace command. A command may start children that leave its process
// group or outlive it; the tracker follows every descendant from the moment the command starts
// (through /proc, woken by pidfd exits where the kernel offers them and polling otherwise) so
// that terminate() kills each one it ever saw, also after it was re-parented.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/error.h"

namespace tessivane::agentloop {

// One process as /proc shows it. A process is its id together with its start time: the same id
// with another start time is another process.
struct processIdentity {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  std::string start;  // start time in clock ticks since boot
  char state = 0;     // 'Z' for a zombie
};

using processTable = std::map<pid_t, processIdentity>;

// Every process of /proc; empty when it cannot be read.
processTable snapshotProcesses();

class workspaceProcessTree {
 public:
  ~workspaceProcessTree();
  // Stops tracking, kills every remaining descendant and the root's process group, and returns
  // once they are gone or after 250 ms. Only the first call does anything.
  void terminate();
  // Adds a process with its start identity to the tracked ones, as the watcher does for every
  // descendant it sees.
  void track(pid_t pid, std::string start);

 private:
  friend std::shared_ptr<workspaceProcessTree> startWorkspaceProcessTree(pid_t pid);
  void record(const processTable& snap);
  std::map<pid_t, std::string> trackedProcesses(const processTable& snap);
  bool matchesRoot(const processTable& snap);
  void watch();
  bool watchPidfd();
  void watchPolling();
  bool stopped() const { return stop_.load(); }
  void waitForTermination(const std::map<pid_t, std::string>& known);

  pid_t rootPID_ = 0;
  std::mutex mu_;
  std::string rootStart_;
  std::map<pid_t, std::string> known_;
  std::atomic<bool> stop_{false};
  int stopFd_ = -1;  // eventfd that wakes the watcher
  std::thread watcher_;
  std::once_flag once_;
};

// Begins tracking the process (none when pid < 1) and returns at once.
std::shared_ptr<workspaceProcessTree> startWorkspaceProcessTree(pid_t pid);

// SIGKILL to the process group of pid; base::ErrProcessDone() when the group is gone.
base::Status killWorkspaceProcessGroup(pid_t pid);

}  // namespace tessivane::agentloop
