// Keeps a folder's index current: a file watcher on the folder hands each debounced batch of
// changed paths to the rebuild step, logs an "index.rebuild" verify-watch event and, after a
// successful rebuild, calls the after-rebuild step.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/filewatch/filewatch.h"
#include "internal/indexer/indexer.h"

namespace tessivane::indexwatch {

using PathsFunc = std::function<void(const std::string& root, const std::vector<std::string>&)>;

class indexWatcher {
 public:
  std::shared_ptr<indexer::Indexer> ix;
  std::string root;
  std::function<base::Status(const std::vector<std::string>& paths)> rebuild;
  PathsFunc onRebuilt;
  PathsFunc beforeRebuild;  // optional
  std::string kind;         // verify-watch kind: "worktree" or "project"
  std::string runID;

  ~indexWatcher() { Stop(); }
  // Watches the folder, replacing a running watcher.
  base::Status Start(std::string_view folder, filewatch::Options opts = {});
  // Stops and drops the watcher; harmless when not started.
  void Stop();

 private:
  void handle(std::vector<std::string> paths);

  std::mutex mu;
  std::unique_ptr<filewatch::Watcher> watcher;
};

}  // namespace tessivane::indexwatch
