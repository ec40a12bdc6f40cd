// The process logger: lines "[component] message" to standard error and, once file logging is
// started, appended to "app.log"; structured records with a fixed message and key/value fields;
// extra sinks (the diagnostics ring, test captures).
//
// Standard error and the file get Go's standard log prefix "2006/01/02 15:04:05 " (local time);
// sinks and captures get the bare line. Each line is written whole, under one mutex.
#pragma once

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::base {

class Environment;

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// Starts appending to "app.log" in `dir` (created with parents, mode 0755; the file 0644).
// Returns the file's path. Replaces a file started before.
Result<std::string> StartFileLogging(std::string_view dir);
// When TESSIVANE_LOG_DIR is set and not empty in `env`, starts file logging there; failures are
// silent (logging stays on standard error). Returns the file's path when started.
std::optional<std::string> InitLogging(const Environment& env);
// Stops writing to the file (standard error goes on).
void StopFileLogging();

// Records below this level are dropped; the default is kInfo.
void SetLogLevel(LogLevel level);

// Writes one line as it is (no component prefix).
void LogLine(std::string_view line);

namespace detail {
void LogComponent(std::string_view component, std::string_view message);
}  // namespace detail

// "[component] message", the message formatted with fmt (an empty component adds no prefix).
template <typename... Args>
void Logf(std::string_view component, fmt::format_string<Args...> format, Args&&... args) {
  detail::LogComponent(component, fmt::vformat(format, fmt::make_format_args(args...)));
}

// One key/value field of a structured record. Values are rendered as text: numbers in decimal,
// booleans as true/false, durations Go-style ("1.5s"), errors by their message.
struct LogField {
  LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogField(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogField(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      LogField(std::string_view k, T v)
      : key(k), value(std::to_string(v)) {}
  LogField(std::string_view k, double v);
  LogField(std::string_view k, std::chrono::nanoseconds v);
  LogField(std::string_view k, const Error& v) : key(k), value(v.message()) {}

  std::string key;
  std::string value;
};

// "[component] message key=value key2="quoted value"": a value (or key) is written with Quote
// when it is empty or holds white space, '"', '=' or anything not printable, as Go's slog text
// handler does. Levels other than info are written before the message: "[c] WARN message ...".
std::string FormatRecord(std::string_view component, LogLevel level, std::string_view message,
                         std::initializer_list<LogField> fields);

// Structured records for one component: Log("verify").Info("message", {{"key", value}}).
class Logger {
 public:
  explicit Logger(std::string_view component) : component_(component) {}
  void Debug(std::string_view message, std::initializer_list<LogField> fields = {}) const {
    Record(LogLevel::kDebug, message, fields);
  }
  void Info(std::string_view message, std::initializer_list<LogField> fields = {}) const {
    Record(LogLevel::kInfo, message, fields);
  }
  void Warn(std::string_view message, std::initializer_list<LogField> fields = {}) const {
    Record(LogLevel::kWarn, message, fields);
  }
  void Error(std::string_view message, std::initializer_list<LogField> fields = {}) const {
    Record(LogLevel::kError, message, fields);
  }
  void Record(LogLevel level, std::string_view message,
              std::initializer_list<LogField> fields) const;

  // Plain line "[component] message".
  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    detail::LogComponent(component_, fmt::vformat(format, fmt::make_format_args(args...)));
  }

 private:
  std::string component_;
};

inline Logger Log(std::string_view component) {
  return Logger(component);
}

// Extra destinations; each gets every line (without timestamp). Sinks run under the logger's
// mutex and must not log.
uint64_t AddLogSink(std::function<void(std::string_view line)> sink);
void RemoveLogSink(uint64_t id);

// Collects the lines logged while it lives; with `quiet`, standard error and the file stay
// silent meanwhile.
class LogCapture {
 public:
  explicit LogCapture(bool quiet = true);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // All lines, each ended by a line feed.
  std::string Text() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  uint64_t sink_;
  bool quiet_;
};

}  // namespace tessivane::base
