#include "internal/filewatch/filewatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/files.h"

namespace tessivane::filewatch {

namespace {
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_ONLYDIR;
}  // namespace

struct Watcher::impl {
  std::string root;
  BatchFunc onBatch;
  Options opts;
  int fd = -1;
  int stopPipe[2] = {-1, -1};
  std::map<int, std::string> dirs;  // watch descriptor -> folder relative to the root ("" root)
  std::set<std::string> pending;
  bool overflow = false;
  std::thread loop;
  std::once_flag stopped;

  std::string join(const std::string& rel, std::string_view name) const {
    return rel.empty() ? std::string(name) : rel + "/" + std::string(name);
  }
  std::string abs(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }

  // Watches the folder and, iteratively, every folder below it; files found in a folder that
  // appeared after the start are reported as changed.
  void addTree(const std::string& top, bool report) {
    std::vector<std::string> stack{top};
    while (!stack.empty()) {
      std::string rel = std::move(stack.back());
      stack.pop_back();
      if (!rel.empty() && opts.SkipDir && opts.SkipDir(rel)) continue;
      const int wd = ::inotify_add_watch(fd, abs(rel).c_str(), kMask);
      if (wd < 0) continue;
      dirs[wd] = rel;
      DIR* d = ::opendir(abs(rel).c_str());
      if (!d) continue;
      while (dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string child = join(rel, n);
        struct stat st{};
        if (::lstat(abs(child).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
          stack.push_back(child);
        else if (report)
          pending.insert(child);
      }
      ::closedir(d);
    }
  }

  void drain() {
    alignas(struct inotify_event) std::array<char, 64 * 1024> buf;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) return;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf.data() + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          overflow = true;
          continue;
        }
        auto it = dirs.find(ev->wd);
        if (it == dirs.end()) continue;
        if (ev->mask & IN_IGNORED) {
          dirs.erase(it);
          continue;
        }
        if (ev->len == 0) continue;
        const std::string rel = join(it->second, ev->name);
        if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
          addTree(rel, true);
          continue;
        }
        if (ev->mask & IN_ISDIR) continue;
        pending.insert(rel);
      }
    }
  }

  void run() {
    using clock = std::chrono::steady_clock;
    // When a batch is pending, the moment it is delivered.
    bool armed = false;
    clock::time_point due{};
    for (;;) {
      int timeout = -1;
      if (armed) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stopPipe[0], POLLIN, 0}};
      const int r = ::poll(fds.data(), fds.size(), timeout);
      if (r < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (r > 0 && (fds[0].revents & POLLIN)) {
        drain();
        if (overflow || !pending.empty()) {
          armed = true;
          due = clock::now() + opts.Debounce;
        }
        continue;
      }
      if (armed && clock::now() >= due) {
        armed = false;
        std::vector<std::string> batch;
        if (overflow)
          batch = {"."};
        else
          batch.assign(pending.begin(), pending.end());
        overflow = false;
        pending.clear();
        if (!batch.empty() && onBatch) onBatch(std::move(batch));
      }
    }
  }
};

Watcher::Watcher(std::unique_ptr<impl> p) : p_(std::move(p)) {}

base::Result<std::unique_ptr<Watcher>> Watcher::Start(std::string_view root, BatchFunc onBatch,
                                                      Options opts) {
  auto info = base::Stat(root);
  if (!info) return base::Fail(info.error());
  if (!info->is_dir) return base::Fail("watch " + std::string(root) + ": not a directory");
  auto p = std::make_unique<impl>();
  p->root = std::string(root);
  while (p->root.size() > 1 && p->root.back() == '/') p->root.pop_back();
  p->onBatch = std::move(onBatch);
  p->opts = std::move(opts);
  p->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (p->fd < 0) return base::Fail(base::PathError("inotify_init", root, errno));
  if (::pipe2(p->stopPipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(p->fd);
    return base::Fail(base::PathError("pipe", root, e));
  }
  p->addTree("", false);
  if (p->dirs.empty()) {
    ::close(p->fd);
    ::close(p->stopPipe[0]);
    ::close(p->stopPipe[1]);
    return base::Fail("watch " + p->root + ": the folder cannot be watched");
  }
  impl* raw = p.get();
  p->loop = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Watcher>(new Watcher(std::move(p)));
}

void Watcher::Stop() {
  if (!p_) return;
  std::call_once(p_->stopped, [this] {
    const char b = 1;
    (void)!::write(p_->stopPipe[1], &b, 1);
    if (p_->loop.joinable()) p_->loop.join();
    ::close(p_->fd);
    ::close(p_->stopPipe[0]);
    ::close(p_->stopPipe[1]);
  });
}

Watcher::~Watcher() { Stop(); }

const std::string& Watcher::Root() const { return p_->root; }

}  // namespace tessivane::filewatch
