#include "internal/indexwatch/index_watcher.h"

#include "internal/base/json.h"
#include "internal/verifywatch/verifywatch.h"

namespace tessivane::indexwatch {

base::Status indexWatcher::Start(std::string_view folder, filewatch::Options opts) {
  std::unique_ptr<filewatch::Watcher> previous;
  {
    std::lock_guard lk(mu);
    root = std::string(folder);
    previous = std::move(watcher);
  }
  if (previous) previous->Stop();
  auto w = filewatch::Watcher::Start(
      folder, [this](std::vector<std::string> paths) { handle(std::move(paths)); },
      std::move(opts));
  if (!w) return base::Fail(w.error());
  std::lock_guard lk(mu);
  watcher = std::move(*w);
  return base::Ok();
}

void indexWatcher::Stop() {
  std::unique_ptr<filewatch::Watcher> w;
  {
    std::lock_guard lk(mu);
    w = std::move(watcher);
  }
  if (w) w->Stop();
}

// Runs on the watcher's own task, one batch after the other.
void indexWatcher::handle(std::vector<std::string> paths) {
  if (beforeRebuild) beforeRebuild(root, paths);
  base::Status st = rebuild ? rebuild(paths) : base::Ok();
  verifywatch::Event ev;
  ev.Event = "index.rebuild";
  ev.Kind = kind;
  ev.Root = root;
  ev.RunID = runID;
  ev.Paths = paths;
  if (!st) ev.Err = st.error().message();
  base::Json fields = base::Json::object();
  fields["count"] = paths.size();
  fields["ok"] = static_cast<bool>(st);
  ev.Fields = std::move(fields);
  verifywatch::Emit(std::move(ev));
  if (st && onRebuilt) onRebuilt(root, paths);
}

}  // namespace tessivane::indexwatch
