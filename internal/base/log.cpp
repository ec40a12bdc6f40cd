#include "internal/base/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "internal/base/strings.h"
#include "internal/base/system.h"
#include "internal/base/time.h"

namespace tessivane::base {

namespace {

struct LoggerState {
  std::mutex mu;
  int file_fd = -1;
  LogLevel level = LogLevel::kInfo;
  int quiet = 0;  // Active quiet captures.
  uint64_t next_sink = 1;
  std::map<uint64_t, std::function<void(std::string_view)>> sinks;
};

LoggerState& Global() {
  // Never destroyed: threads may log while the process exits.
  static LoggerState* const s = new LoggerState();
  return *s;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void Emit(std::string_view line) {
  // One line, one write: lines never interleave, even with other processes appending.
  std::string full = Timestamp();
  full.append(line);
  if (full.empty() || full.back() != '\n') full.push_back('\n');
  LoggerState& s = Global();
  std::lock_guard lk(s.mu);
  for (auto& [id, sink] : s.sinks) sink(line);
  if (s.quiet > 0) return;
  WriteAll(STDERR_FILENO, full);
  if (s.file_fd >= 0) WriteAll(s.file_fd, full);
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (r == '"' || r == '=' || IsSpace(r) || !IsPrint(r) || (r == kRuneError && w == 1))
      return true;
    s.remove_prefix(w);
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v))
    out += Quote(v);
  else
    out.append(v);
}

Status MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail("mkdir " + dir + ": not a directory");
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) TRY_STATUS(MkdirAll(dir.substr(0, slash)));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail("mkdir " + dir + ": " + std::strerror(errno));
  return Ok();
}

}  // namespace

LogField::LogField(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}
LogField::LogField(std::string_view k, std::chrono::nanoseconds v)
    : key(k), value(FormatDuration(v)) {}

Result<std::string> StartFileLogging(std::string_view dir) {
  std::string d(dir);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty()) return Fail("log folder is empty");
  TRY_STATUS(MkdirAll(d));
  std::string path = d == "/" ? "/app.log" : d + "/app.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  LoggerState& s = Global();
  std::lock_guard lk(s.mu);
  if (s.file_fd >= 0) ::close(s.file_fd);
  s.file_fd = fd;
  return path;
}

std::optional<std::string> InitLogging(const Environment& env) {
  std::string dir = env.Getenv("TESSIVANE_LOG_DIR");
  if (dir.empty()) return std::nullopt;
  auto path = StartFileLogging(dir);
  if (!path) return std::nullopt;
  return *path;
}

void StopFileLogging() {
  LoggerState& s = Global();
  std::lock_guard lk(s.mu);
  if (s.file_fd >= 0) ::close(s.file_fd);
  s.file_fd = -1;
}

void SetLogLevel(LogLevel level) {
  LoggerState& s = Global();
  std::lock_guard lk(s.mu);
  s.level = level;
}

void LogLine(std::string_view line) {
  Emit(line);
}

void detail::LogComponent(std::string_view component, std::string_view message) {
  if (component.empty()) {
    Emit(message);
    return;
  }
  std::string line;
  line.reserve(component.size() + 3 + message.size());
  line.push_back('[');
  line.append(component);
  line.append("] ");
  line.append(message);
  Emit(line);
}

std::string FormatRecord(std::string_view component, LogLevel level, std::string_view message,
                         std::initializer_list<LogField> fields) {
  std::string out;
  if (!component.empty()) {
    out.push_back('[');
    out.append(component);
    out.append("] ");
  }
  switch (level) {
    case LogLevel::kDebug:
      out.append("DEBUG ");
      break;
    case LogLevel::kWarn:
      out.append("WARN ");
      break;
    case LogLevel::kError:
      out.append("ERROR ");
      break;
    case LogLevel::kInfo:
      break;
  }
  out.append(message);
  for (const auto& f : fields) {
    out.push_back(' ');
    AppendValue(out, f.key);
    out.push_back('=');
    AppendValue(out, f.value);
  }
  return out;
}

void Logger::Record(LogLevel level, std::string_view message,
                    std::initializer_list<LogField> fields) const {
  {
    LoggerState& s = Global();
    std::lock_guard lk(s.mu);
    if (level < s.level) return;
  }
  Emit(FormatRecord(component_, level, message, fields));
}

uint64_t AddLogSink(std::function<void(std::string_view)> sink) {
  LoggerState& s = Global();
  std::lock_guard lk(s.mu);
  uint64_t id = s.next_sink++;
  s.sinks.emplace(id, std::move(sink));
  return id;
}

void RemoveLogSink(uint64_t id) {
  LoggerState& s = Global();
  std::lock_guard lk(s.mu);
  s.sinks.erase(id);
}

struct LogCapture::State {
  std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture(bool quiet) : state_(std::make_shared<State>()), quiet_(quiet) {
  sink_ = AddLogSink([st = state_](std::string_view line) {
    std::lock_guard lk(st->mu);
    st->lines.emplace_back(line);
  });
  if (quiet_) {
    LoggerState& s = Global();
    std::lock_guard lk(s.mu);
    ++s.quiet;
  }
}

LogCapture::~LogCapture() {
  RemoveLogSink(sink_);
  if (quiet_) {
    LoggerState& s = Global();
    std::lock_guard lk(s.mu);
    --s.quiet;
  }
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lk(state_->mu);
  return state_->lines;
}

std::string LogCapture::Text() const {
  std::string out;
  for (const auto& l : Lines()) out.append(l).push_back('\n');
  return out;
}

}  // namespace tessivane::base
