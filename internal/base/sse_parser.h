// Incremental parser for server-sent event streams (text/event-stream), following the WHATWG
// rules: lines end in CRLF, LF or CR; "data" lines are joined with line feeds; comments (lines
// starting with ':') are ignored; an empty line dispatches the event. Chunks may be split
// anywhere, including between CR and LF or inside a UTF-8 sequence.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::base {

struct SseEvent {
  std::string event = "message";   // the "event" field, "message" when none was given
  std::string data;                // "data" lines joined by "\n"
  std::string id;                  // the last event id seen on the stream so far
  std::optional<long long> retry;  // a "retry" field of this event (milliseconds)
};

class SseParser {
 public:
  // `max_line_bytes` bounds one line and the pending data of one event.
  explicit SseParser(size_t max_line_bytes = 16 << 20) : max_bytes_(max_line_bytes) {}

  // Feeds the next piece of the stream and returns the events it completed. Fails (and stays
  // failed) when a line or an event grows past the bound.
  Result<std::vector<SseEvent>> Feed(std::string_view chunk);

  // The last event id of the stream (survives across events).
  const std::string& last_event_id() const { return last_id_; }

  // Whether a partly received event is pending (the stream ended without its blank line); such
  // an event is discarded by the rules.
  bool has_pending() const { return !line_.empty() || saw_data_ || !event_type_.empty(); }

 private:
  void ProcessLine(std::string_view line, std::vector<SseEvent>& out);

  size_t max_bytes_;
  std::string line_;
  bool skip_lf_ = false;  // the previous chunk ended in CR
  bool bom_checked_ = false;
  bool failed_ = false;
  std::string data_;
  bool saw_data_ = false;
  std::string event_type_;
  std::string last_id_;
  std::optional<long long> retry_;
};

}  // namespace tessivane::base
