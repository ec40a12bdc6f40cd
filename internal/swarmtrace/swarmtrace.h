// Short, structured trace spans of agent and swarm work. Every span goes to the rotating
// JSON-lines file swarm-trace.jsonl in the logs folder, one line on the console, every registered
// sink and the user interface (event "swarm:trace"). Process-wide; any component calls Span.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/base/time.h"

namespace tessivane::swarmtrace {

// One span; also the JSON object of one line of the trace file.
struct Entry {
  std::string ID;       // "tr_<unix nanoseconds>"
  std::string TraceID;  // always written, may be empty
  base::Time TS{};      // written with the local zone offset
  std::string Layer;
  std::string Op;
  std::string Level;  // "info" when recorded empty
  std::string SwarmID;
  std::string TaskID;
  std::string Message;
  // Extra details; shared with sinks and the emitter, not copied. Null or empty is left out.
  std::shared_ptr<base::Json> Fields;
};

base::OrderedJson ToJSON(const Entry& e);

using Sink = std::function<void(Entry)>;
// Receives the event name ("swarm:trace") and the span.
using EventEmitter = std::function<void(const std::string& name, const Entry& payload)>;
// Receives one console line (ending in a line feed).
using ConsoleOutput = std::function<void(std::string_view line)>;

// A context that may carry a trace id. A plain base::Context converts to one without an id.
class TraceContext {
 public:
  TraceContext(const base::Context& ctx) : ctx_(ctx) {}  // NOLINT: implicit by design
  TraceContext(const base::Context& ctx, std::string trace_id)
      : ctx_(ctx), trace_id_(std::move(trace_id)) {}
  const base::Context& ctx() const { return ctx_; }
  const std::string& trace_id() const { return trace_id_; }

 private:
  base::Context ctx_;
  std::string trace_id_;
};

// A child context carrying the id.
TraceContext WithTraceID(const TraceContext& parent, std::string id);
// The carried id, or "" when the context is absent or carries none.
std::string FromContext(const TraceContext* ctx);
inline std::string FromContext(const TraceContext& ctx) {
  return FromContext(&ctx);
}

// Records one span. An empty trace id takes the context's. Never fails.
void Span(const TraceContext& ctx, std::string_view layer, std::string_view op,
          std::string_view level, std::string_view message, std::string_view swarm_id,
          std::string_view task_id, std::string_view trace_id,
          std::shared_ptr<base::Json> fields = nullptr);
void Info(const TraceContext& ctx, std::string_view layer, std::string_view op,
          std::string_view message, std::string_view swarm_id = "", std::string_view task_id = "",
          std::string_view trace_id = "", std::shared_ptr<base::Json> fields = nullptr);
void Error(const TraceContext& ctx, std::string_view layer, std::string_view op,
           std::string_view message, std::string_view swarm_id = "", std::string_view task_id = "",
           std::string_view trace_id = "", std::shared_ptr<base::Json> fields = nullptr);

// A new trace id: "trace_<unix nanoseconds>".
std::string TraceID();

void AddSink(Sink sink);
void SetEventEmitter(EventEmitter emitter);
// Replaces the console output; an empty function discards console lines.
void SetConsoleOutput(ConsoleOutput out);

// The last complete lines of swarm-trace.jsonl and its generations in `dir`, at most `budget`
// bytes read, oldest first. Never fails.
std::string ReadTail(const std::string& dir, int64_t budget);

namespace detail {

inline constexpr int64_t kMaxBytes = 134217728;  // 128 MiB
inline constexpr int kKeep = 3;

// Generation 0 is the path; generation n is the path with ".n" before its extension.
std::string generationPath(std::string_view path, int n);
// The path without its extension, followed by ".lock".
std::string rotationLockPath(std::string_view path);

// An append-only file that rotates into numbered generations when it would pass max_bytes;
// rotation is serialised across processes by an advisory lock on the lock file.
class RotatingFile {
 public:
  RotatingFile(std::string path, int64_t max_bytes, int keep)
      : path_(std::move(path)), maxBytes_(max_bytes), keep_(keep) {}
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends one line with one write call, rotating first when it would overflow.
  base::Status writeLine(std::string_view line);

 private:
  base::Result<int64_t> follow();
  base::Status open();
  void rotate(int64_t size, int64_t line_len);
  bool overflows(int64_t size, int64_t line_len) const {
    return size > 0 && size + line_len > maxBytes_;
  }
  int64_t retryStep() const { return maxBytes_ / 8 > 0 ? maxBytes_ / 8 : 1; }
  void closeFile();

  std::mutex mu_;
  const std::string path_;
  const int64_t maxBytes_;
  const int keep_;
  int fd_ = -1;
  int64_t retryAt_ = 0;
};

// Frees generation 1 by shifting the generations up, deleting the oldest when all `keep` exist.
base::Status vacateFirstGeneration(const std::string& path, int keep);

// Test hooks: the trace file's path (instead of the logs folder's) and the enabled flag.
void SetTraceFileForTesting(const std::string& path, int64_t max_bytes = kMaxBytes);
void SetEnabledForTesting(bool enabled);

}  // namespace detail
}  // namespace tessivane::swarmtrace
