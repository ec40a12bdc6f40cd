#include "internal/swarmtrace/swarmtrace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/system.h"
#include "internal/paths/folders.h"

namespace tessivane::swarmtrace {
namespace {

int64_t UnixNanos(base::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::chrono::minutes LocalOffset(base::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) return std::chrono::minutes(0);
  return std::chrono::minutes(tm.tm_gmtoff / 60);
}

bool EnabledAtStart() {
  auto v = base::ProcessEnvironment().LookupEnv("TESSIVANE_SWARM_TRACE");
  return !(v && *v == "0");
}

// Package state, created at start and never freed.
struct State {
  std::shared_mutex mu;
  bool enabled = EnabledAtStart();
  std::vector<Sink> sinks;
  EventEmitter eventEmitter;
  ConsoleOutput console = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  };

  std::once_flag fileOnce;
  std::unique_ptr<detail::RotatingFile> traceFile;
};

State& S() {
  static State* s = new State();
  return *s;
}

void writeFile(const Entry& e) {
  State& s = S();
  std::call_once(s.fileOnce, [&] {
    auto dir = paths::LogsDir();
    if (!dir) return;
    s.traceFile = std::make_unique<detail::RotatingFile>(
        base::filepath::Join(*dir, "swarm-trace.jsonl"), detail::kMaxBytes, detail::kKeep);
  });
  if (!s.traceFile) return;
  auto line = base::Marshal(ToJSON(e));
  if (!line) return;
  (void)s.traceFile->writeLine(*line + "\n");
}

const base::Error& ErrRotationBusy() {
  static const base::Error e = base::Error::Sentinel("swarmtrace: rotation lock busy");
  return e;
}

struct LockRelease {
  int fd = -1;
  void Release() {
    if (fd >= 0) {
      ::flock(fd, LOCK_UN);
      ::close(fd);
      fd = -1;
    }
  }
};

base::Result<LockRelease> lockRotation(const std::string& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::PathError("open", lock_path, errno));
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockRelease{fd};
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd);
      return base::Fail(base::PathError("flock", lock_path, err));
    }
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(250)) {
      ::close(fd);
      return base::Fail(ErrRotationBusy());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The last k bytes of a file of the given size, cut to whole lines.
std::string completeLines(int fd, int64_t size, int64_t k) {
  const int64_t start = size - k;
  const int64_t from = start > 0 ? start - 1 : 0;
  const int64_t want = start > 0 ? k + 1 : k;
  std::string buf(static_cast<size_t>(want), '\0');
  int64_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, buf.data() + got, static_cast<size_t>(want - got), from + got);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    got += n;
  }
  buf.resize(static_cast<size_t>(got));
  if (start > 0) {
    const size_t nl = buf.find('\n');
    if (nl == std::string::npos) return "";
    buf.erase(0, nl + 1);
  }
  const size_t last = buf.rfind('\n');
  if (last == std::string::npos) return "";
  buf.resize(last + 1);
  return buf;
}

}  // namespace

base::OrderedJson ToJSON(const Entry& e) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = e.ID;
  j["traceId"] = e.TraceID;
  j["ts"] = base::FormatRFC3339Nano(e.TS, LocalOffset(e.TS));
  j["layer"] = e.Layer;
  j["op"] = e.Op;
  j["level"] = e.Level;
  if (!e.SwarmID.empty()) j["swarmId"] = e.SwarmID;
  if (!e.TaskID.empty()) j["taskId"] = e.TaskID;
  if (!e.Message.empty()) j["message"] = e.Message;
  if (e.Fields && e.Fields->is_object() && !e.Fields->empty())
    j["fields"] = base::OrderedJson(*e.Fields);
  return j;
}

TraceContext WithTraceID(const TraceContext& parent, std::string id) {
  return TraceContext(parent.ctx(), std::move(id));
}

std::string FromContext(const TraceContext* ctx) {
  return ctx ? ctx->trace_id() : "";
}

std::string TraceID() {
  return "trace_" + std::to_string(UnixNanos(std::chrono::system_clock::now()));
}

void Span(const TraceContext& ctx, std::string_view layer, std::string_view op,
          std::string_view level, std::string_view message, std::string_view swarm_id,
          std::string_view task_id, std::string_view trace_id, std::shared_ptr<base::Json> fields) {
  State& s = S();
  bool enabled;
  std::vector<Sink> sinks;
  EventEmitter emitter;
  ConsoleOutput console;
  {
    std::shared_lock lock(s.mu);
    enabled = s.enabled;
    sinks = s.sinks;
    emitter = s.eventEmitter;
    console = s.console;
  }
  if (!enabled) return;

  const base::Time now = std::chrono::system_clock::now();
  Entry e;
  e.ID = "tr_" + std::to_string(UnixNanos(now));
  e.TraceID = trace_id.empty() ? FromContext(ctx) : std::string(trace_id);
  e.TS = now;
  e.Layer = layer;
  e.Op = op;
  e.Level = level.empty() ? "info" : std::string(level);
  e.SwarmID = swarm_id;
  e.TaskID = task_id;
  e.Message = message;
  e.Fields = std::move(fields);

  writeFile(e);
  if (console) {
    console("[swarmtrace] layer=" + e.Layer + " op=" + e.Op + " level=" + e.Level +
            " trace=" + e.TraceID + " msg=" + e.Message + "\n");
  }
  for (const auto& sink : sinks)
    if (sink) sink(e);
  if (emitter) emitter("swarm:trace", e);
}

void Info(const TraceContext& ctx, std::string_view layer, std::string_view op,
          std::string_view message, std::string_view swarm_id, std::string_view task_id,
          std::string_view trace_id, std::shared_ptr<base::Json> fields) {
  Span(ctx, layer, op, "info", message, swarm_id, task_id, trace_id, std::move(fields));
}

void Error(const TraceContext& ctx, std::string_view layer, std::string_view op,
           std::string_view message, std::string_view swarm_id, std::string_view task_id,
           std::string_view trace_id, std::shared_ptr<base::Json> fields) {
  Span(ctx, layer, op, "error", message, swarm_id, task_id, trace_id, std::move(fields));
}

void AddSink(Sink sink) {
  std::unique_lock lock(S().mu);
  S().sinks.push_back(std::move(sink));
}

void SetEventEmitter(EventEmitter emitter) {
  std::unique_lock lock(S().mu);
  S().eventEmitter = std::move(emitter);
}

void SetConsoleOutput(ConsoleOutput out) {
  std::unique_lock lock(S().mu);
  S().console = std::move(out);
}

std::string ReadTail(const std::string& dir, int64_t budget) {
  const std::string base_path = base::filepath::Join(dir, "swarm-trace.jsonl");
  int64_t r = budget;
  std::vector<std::string> kept;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (int i = 0; i <= detail::kKeep && r > 0; ++i) {
    const std::string p = detail::generationPath(base_path, i);
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || seen.count({st.st_dev, st.st_ino})) {
      ::close(fd);
      continue;
    }
    seen.insert({st.st_dev, st.st_ino});
    const int64_t k = std::min<int64_t>(r, st.st_size);
    kept.push_back(completeLines(fd, st.st_size, k));
    r -= k;
    ::close(fd);
  }
  std::string out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out += *it;
  return out;
}

namespace detail {

std::string generationPath(std::string_view path, int n) {
  if (n == 0) return std::string(path);
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  std::string_view stem = path, ext;
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    stem = path.substr(0, dot);
    ext = path.substr(dot);
  }
  return std::string(stem) + "." + std::to_string(n) + std::string(ext);
}

std::string rotationLockPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
    path = path.substr(0, dot);
  return std::string(path) + ".lock";
}

base::Status vacateFirstGeneration(const std::string& path, int keep) {
  int n = 0;
  for (int i = 1; i <= keep; ++i) {
    auto st = base::Lstat(generationPath(path, i));
    if (!st) {
      if (base::IsNotExist(st.error())) {
        n = i;
        break;
      }
      return base::Fail(st.error());
    }
  }
  if (n == 0) {
    auto rm = base::Remove(generationPath(path, keep));
    if (!rm && !base::IsNotExist(rm.error())) return rm;
    n = keep;
  }
  for (int a = n - 1; a >= 1; --a)
    TRY_STATUS(base::Rename(generationPath(path, a), generationPath(path, a + 1)));
  return base::Ok();
}

RotatingFile::~RotatingFile() {
  closeFile();
}

void RotatingFile::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Status RotatingFile::open() {
  TRY_STATUS(base::MkdirAll(base::filepath::Dir(path_), 0755));
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::PathError("open", path_, errno));
  fd_ = fd;
  retryAt_ = 0;
  return base::Ok();
}

base::Result<int64_t> RotatingFile::follow() {
  if (fd_ >= 0) {
    struct stat open_st, path_st;
    if (::fstat(fd_, &open_st) == 0 && ::stat(path_.c_str(), &path_st) == 0 &&
        open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino)
      return static_cast<int64_t>(open_st.st_size);
    closeFile();
  }
  TRY_STATUS(open());
  struct stat st;
  if (::fstat(fd_, &st) != 0) return base::Fail(base::PathError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

void RotatingFile::rotate(int64_t size, int64_t line_len) {
  auto lock = lockRotation(rotationLockPath(path_));
  if (!lock && lock.error().Is(ErrRotationBusy())) {
    retryAt_ = size + retryStep();
    return;
  }
  LockRelease release = lock ? *lock : LockRelease{};
  auto s2 = follow();
  if (!s2 || *s2 < 1 || *s2 + line_len <= maxBytes_ || *s2 < retryAt_) {
    release.Release();
    return;
  }
  if (!vacateFirstGeneration(path_, keep_)) {
    retryAt_ = *s2 + retryStep();
    release.Release();
    return;
  }
  closeFile();
  const bool renamed = static_cast<bool>(base::Rename(path_, generationPath(path_, 1)));
  if (!open()) {
    release.Release();
    return;
  }
  if (!renamed) retryAt_ = *s2 + retryStep();
  release.Release();
}

base::Status RotatingFile::writeLine(std::string_view line) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(int64_t size, follow());
  const auto n = static_cast<int64_t>(line.size());
  if (overflows(size, n) && size >= retryAt_) {
    rotate(size, n);
    if (fd_ < 0) TRY_STATUS(open());
  }
  const ssize_t w = ::write(fd_, line.data(), line.size());
  if (w < 0) return base::Fail(base::PathError("write", path_, errno));
  if (static_cast<size_t>(w) != line.size())
    return base::Fail(base::PathError("write", path_, EIO));
  return base::Ok();
}

void SetTraceFileForTesting(const std::string& path, int64_t max_bytes) {
  State& s = S();
  std::call_once(s.fileOnce, [] {});
  s.traceFile = std::make_unique<RotatingFile>(path, max_bytes, kKeep);
}

void SetEnabledForTesting(bool enabled) {
  std::unique_lock lock(S().mu);
  S().enabled = enabled;
}

}  // namespace detail
}  // namespace tessivane::swarmtrace
