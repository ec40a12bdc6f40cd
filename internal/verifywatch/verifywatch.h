// The verification watch log: one JSON line per event that decides whether and when
// verification runs, appended to "verify-watch.jsonl" in the logs folder and echoed to the
// process log.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"

namespace tessivane::verifywatch {

using Kind = std::string;  // "worktree" or "project"

struct Event {
  base::Time TS{};  // zero: the current time
  std::string Event;
  verifywatch::Kind Kind;
  std::string Root, RunID, Trigger, Op, Path;
  std::vector<std::string> Paths;
  std::string Reason, Err;
  std::optional<base::Json> Fields;  // an object
};

// The JSON line of an event (without the line feed).
std::optional<std::string> Encode(const Event& e);

// Logs and appends the event; an event without a name is dropped. Never fails.
void Emit(Event e);

namespace detail {

// An append-only log file, opened by the first write and never again after a failed opening.
class Writer {
 public:
  // `dir` gives the folder at the first write.
  explicit Writer(std::function<std::optional<std::string>()> dir) : dir_(std::move(dir)) {}
  ~Writer();
  void writeFile(std::string_view line);

 private:
  std::function<std::optional<std::string>()> dir_;
  std::once_flag once_;
  std::mutex mu_;
  int fd_ = -1;
};

}  // namespace detail

}  // namespace tessivane::verifywatch
