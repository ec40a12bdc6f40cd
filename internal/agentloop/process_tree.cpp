#include "internal/agentloop/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/process.h"

namespace tessivane::agentloop {
namespace {

using namespace std::chrono_literals;

std::optional<processIdentity> readProcStat(int procfd, const char* name) {
  std::string path = std::string(name) + "/stat";
  int fd = ::openat(procfd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view s(buf, static_cast<size_t>(n));
  // "pid (comm) state ppid pgrp ... starttime" with starttime the 22nd field; comm may hold
  // anything, so fields are counted after its last ')'.
  size_t close = s.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  size_t i = close + 1;
  while (i < s.size() && fields.size() < 20) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) fields.push_back(s.substr(i, j - i));
    i = j;
  }
  if (fields.size() < 20) return std::nullopt;
  processIdentity p;
  p.pid = static_cast<pid_t>(std::atoi(name));
  p.state = fields[0].empty() ? 0 : fields[0][0];
  p.ppid = static_cast<pid_t>(std::atoi(std::string(fields[1]).c_str()));
  p.pgrp = static_cast<pid_t>(std::atoi(std::string(fields[2]).c_str()));
  p.start = std::string(fields[19]);
  return p;
}

int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

processTable snapshotProcesses() {
  processTable table;
  int procfd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procfd < 0) return table;
  DIR* d = ::fdopendir(procfd);
  if (!d) {
    ::close(procfd);
    return table;
  }
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (auto p = readProcStat(::dirfd(d), e->d_name); p && p->pid > 0) table[p->pid] = *p;
  }
  ::closedir(d);
  return table;
}

std::shared_ptr<workspaceProcessTree> startWorkspaceProcessTree(pid_t pid) {
  auto tree = std::shared_ptr<workspaceProcessTree>(new workspaceProcessTree());
  tree->stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pid > 0) {
    tree->rootPID_ = pid;
    auto snap = snapshotProcesses();
    if (auto it = snap.find(pid); it != snap.end()) tree->rootStart_ = it->second.start;
    tree->record(snap);
  }
  tree->watcher_ = std::thread([t = tree.get()] { t->watch(); });
  return tree;
}

workspaceProcessTree::~workspaceProcessTree() {
  terminate();
  if (stopFd_ >= 0) ::close(stopFd_);
}

bool workspaceProcessTree::matchesRoot(const processTable& snap) {
  auto it = snap.find(rootPID_);
  return it != snap.end() && (rootStart_.empty() || it->second.start == rootStart_);
}

void workspaceProcessTree::record(const processTable& snap) {
  if (rootPID_ < 1 || snap.empty()) return;
  std::lock_guard lock(mu_);
  std::vector<pid_t> seeds;
  if (auto it = snap.find(rootPID_); it != snap.end()) {
    if (rootStart_.empty()) rootStart_ = it->second.start;
    if (it->second.start == rootStart_) seeds.push_back(rootPID_);
  }
  for (const auto& [pid, start] : known_)
    if (auto it = snap.find(pid); it != snap.end() && it->second.start == start)
      seeds.push_back(pid);
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, p] : snap) children.emplace(p.ppid, pid);
  std::map<pid_t, bool> walked;
  while (!seeds.empty()) {
    pid_t cur = seeds.back();
    seeds.pop_back();
    if (walked[cur]) continue;
    walked[cur] = true;
    auto [lo, hi] = children.equal_range(cur);
    for (auto it = lo; it != hi; ++it) {
      pid_t child = it->second;
      if (child == rootPID_) continue;
      known_[child] = snap.at(child).start;
      seeds.push_back(child);
    }
  }
}

void workspaceProcessTree::track(pid_t pid, std::string start) {
  std::lock_guard lock(mu_);
  known_[pid] = std::move(start);
}

std::map<pid_t, std::string> workspaceProcessTree::trackedProcesses(const processTable& snap) {
  std::lock_guard lock(mu_);
  std::map<pid_t, std::string> out;
  if (auto it = snap.find(rootPID_);
      it != snap.end() && (rootStart_.empty() || it->second.start == rootStart_))
    out[rootPID_] = it->second.start;
  for (const auto& [pid, start] : known_)
    if (auto it = snap.find(pid); it != snap.end() && it->second.start == start) out[pid] = start;
  return out;
}

void workspaceProcessTree::watch() {
  if (!watchPidfd()) watchPolling();
}

// Each pass reads /proc, records, and waits up to 20 ms for a tracked process to exit (its pidfd
// becomes readable) or for the stop signal.
bool workspaceProcessTree::watchPidfd() {
  if (stopFd_ < 0) return false;
  std::map<pid_t, std::pair<std::string, int>> registered;
  auto closeAll = [&] {
    for (auto& [pid, r] : registered) ::close(r.second);
    registered.clear();
  };
  while (!stopped()) {
    auto snap = snapshotProcesses();
    record(snap);
    auto tracked = trackedProcesses(snap);
    for (auto it = registered.begin(); it != registered.end();) {
      auto t = tracked.find(it->first);
      if (t == tracked.end() || t->second != it->second.first) {
        ::close(it->second.second);
        it = registered.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [pid, start] : tracked) {
      if (registered.contains(pid)) continue;
      int fd = pidfdOpen(pid);
      if (fd < 0) {
        if (errno == ENOSYS) {
          closeAll();
          return false;
        }
        continue;  // tried again next pass
      }
      registered[pid] = {start, fd};
    }
    std::vector<struct pollfd> fds;
    fds.push_back({stopFd_, POLLIN, 0});
    for (const auto& [pid, r] : registered) fds.push_back({r.second, POLLIN, 0});
    int rc = ::poll(fds.data(), fds.size(), 20);
    if (rc < 0 && errno != EINTR) {
      closeAll();
      return false;
    }
  }
  record(snapshotProcesses());
  closeAll();
  return true;
}

void workspaceProcessTree::watchPolling() {
  while (!stopped()) {
    record(snapshotProcesses());
    std::this_thread::sleep_for(2ms);
  }
  record(snapshotProcesses());
}

void workspaceProcessTree::terminate() {
  std::call_once(once_, [this] {
    stop_.store(true);
    if (stopFd_ >= 0) {
      uint64_t one = 1;
      (void)!::write(stopFd_, &one, sizeof(one));
    }
    if (watcher_.joinable()) watcher_.join();
    record(snapshotProcesses());
    std::map<pid_t, std::string> known;
    {
      std::lock_guard lock(mu_);
      known = known_;
    }
    auto snap = snapshotProcesses();
    for (const auto& [pid, start] : known)
      if (auto it = snap.find(pid); it != snap.end() && it->second.start == start)
        ::kill(pid, SIGKILL);
    if (rootPID_ > 0) {
      ::kill(-rootPID_, SIGKILL);
      if (matchesRoot(snap)) ::kill(rootPID_, SIGKILL);
    }
    if (rootPID_ > 0 || !known.empty()) waitForTermination(known);
  });
}

void workspaceProcessTree::waitForTermination(const std::map<pid_t, std::string>& known) {
  auto deadline = std::chrono::steady_clock::now() + 250ms;
  while (std::chrono::steady_clock::now() < deadline) {
    auto snap = snapshotProcesses();
    bool pending = false;
    for (const auto& [pid, start] : known) {
      auto it = snap.find(pid);
      if (it != snap.end() && it->second.start == start && it->second.state != 'Z' &&
          it->second.state != 'X')
        pending = true;
    }
    if (!pending && rootPID_ > 0 && (::kill(-rootPID_, 0) == 0 || errno == EPERM)) {
      // The group still exists; it is pending unless only zombies are left in it.
      for (const auto& [pid, p] : snap) {
        if (p.state == 'Z' || p.state == 'X') continue;
        if (p.pgrp == rootPID_) pending = true;
      }
    }
    if (!pending) return;
    std::this_thread::sleep_for(2ms);
  }
}

base::Status killWorkspaceProcessGroup(pid_t pid) {
  if (pid <= 0) return base::Fail(base::ErrProcessDone());
  if (::kill(-pid, SIGKILL) != 0) {
    if (errno == ESRCH) return base::Fail(base::ErrProcessDone());
    return base::Fail(base::ErrnoError(errno));
  }
  return base::Ok();
}

}  // namespace tessivane::agentloop
