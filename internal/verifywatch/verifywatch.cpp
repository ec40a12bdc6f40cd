#include "internal/verifywatch/verifywatch.h"

#include <fcntl.h>
#include <unistd.h>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/paths/folders.h"

namespace tessivane::verifywatch {

std::optional<std::string> Encode(const Event& e) {
  base::Obj o;
  o.Field("ts", base::FormatRFC3339Nano(e.TS))
      .Field("event", e.Event)
      .FieldOmitEmpty("kind", e.Kind)
      .FieldOmitEmpty("root", e.Root)
      .FieldOmitEmpty("runId", e.RunID)
      .FieldOmitEmpty("trigger", e.Trigger)
      .FieldOmitEmpty("op", e.Op)
      .FieldOmitEmpty("path", e.Path)
      .FieldOmitEmpty("paths", e.Paths)
      .FieldOmitEmpty("reason", e.Reason)
      .FieldOmitEmpty("error", e.Err);
  if (e.Fields && e.Fields->is_object() && !e.Fields->empty()) {
    // Map keys in ascending order, as the unordered JSON value keeps them.
    o.Field("fields", base::OrderedJson::parse(e.Fields->dump()));
  }
  auto text = base::Marshal(std::move(o).Build());
  if (!text) return std::nullopt;
  return *text;
}

namespace detail {

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

void Writer::writeFile(std::string_view line) {
  std::call_once(once_, [this] {
    auto dir = dir_();
    if (!dir) return;
    (void)base::MkdirAll(*dir, 0755);
    const auto path = base::filepath::Join(*dir, "verify-watch.jsonl");
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  });
  if (fd_ < 0) return;
  std::string buf(line);
  buf.push_back('\n');
  std::lock_guard lk(mu_);
  (void)!::write(fd_, buf.data(), buf.size());
}

}  // namespace detail

void Emit(Event e) {
  if (e.Event.empty()) return;
  if (e.TS == base::Time{}) e.TS = std::chrono::system_clock::now();
  auto line = Encode(e);
  if (!line) return;
  base::LogLine("[verify-watch] " + *line);
  static detail::Writer writer([]() -> std::optional<std::string> {
    auto dir = paths::LogsDir();
    if (!dir) return std::nullopt;
    return *dir;
  });
  writer.writeFile(*line);
}

}  // namespace tessivane::verifywatch
