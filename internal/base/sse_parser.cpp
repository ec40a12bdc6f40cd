#include "internal/base/sse_parser.h"

namespace tessivane::base {

namespace {
constexpr std::string_view kBom = "\xEF\xBB\xBF";
}

Result<std::vector<SseEvent>> SseParser::Feed(std::string_view chunk) {
  std::vector<SseEvent> out;
  if (failed_) return Fail("event stream: line too long");
  if (!bom_checked_) {
    // A byte-order mark may only open the stream; hold bytes back until it can be told apart.
    line_.append(chunk);
    if (line_.size() < kBom.size() && kBom.starts_with(line_)) return out;
    bom_checked_ = true;
    std::string held = std::move(line_);
    line_.clear();
    std::string_view rest = held;
    if (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
    return Feed(rest);
  }
  size_t start = 0;
  for (size_t i = 0; i < chunk.size(); ++i) {
    char c = chunk[i];
    if (skip_lf_) {
      skip_lf_ = false;
      if (c == '\n') {
        start = i + 1;
        continue;
      }
    }
    if (c != '\r' && c != '\n') continue;
    std::string_view piece = chunk.substr(start, i - start);
    if (line_.empty()) {
      ProcessLine(piece, out);
    } else {
      line_.append(piece);
      ProcessLine(line_, out);
      line_.clear();
    }
    if (failed_) return Fail("event stream: event too large");
    if (c == '\r') skip_lf_ = true;
    start = i + 1;
  }
  line_.append(chunk.substr(start));
  if (line_.size() > max_bytes_) {
    failed_ = true;
    return Fail("event stream: line too long");
  }
  return out;
}

void SseParser::ProcessLine(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    if (saw_data_) {
      SseEvent ev;
      if (!event_type_.empty()) ev.event = event_type_;
      ev.data = std::move(data_);
      if (!ev.data.empty() && ev.data.back() == '\n') ev.data.pop_back();
      ev.id = last_id_;
      ev.retry = retry_;
      out.push_back(std::move(ev));
    }
    data_.clear();
    saw_data_ = false;
    event_type_.clear();
    retry_.reset();
    return;
  }
  if (line.front() == ':') return;
  std::string_view field = line;
  std::string_view value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    event_type_.assign(value);
  } else if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
    saw_data_ = true;
    if (data_.size() > max_bytes_) failed_ = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    if (!value.empty() && value.size() < 18 &&
        value.find_first_not_of("0123456789") == std::string_view::npos)
      retry_ = std::stoll(std::string(value));
  }
}

}  // namespace tessivane::base
