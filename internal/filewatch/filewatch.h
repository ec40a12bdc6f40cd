// A recursive file watcher on inotify: every folder below the root is watched, folders created
// later are added as they appear, and changed paths are reported in batches once the tree has
// been quiet for the debounce time. When the kernel's event queue overflows, events were lost and
// the batch is the whole tree (the single path ".").
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::filewatch {

struct Options {
  std::chrono::milliseconds Debounce{500};
  // Folders (relative to the root) whose contents are not watched; none when unset.
  std::function<bool(std::string_view rel)> SkipDir;
};

// Relative, slash-separated paths, sorted and unique; {"."} after an overflow.
using BatchFunc = std::function<void(std::vector<std::string> paths)>;

class Watcher {
 public:
  static base::Result<std::unique_ptr<Watcher>> Start(std::string_view root, BatchFunc onBatch,
                                                      Options opts = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  // Stops the watcher and waits for its task; a batch being delivered finishes first.
  void Stop();
  const std::string& Root() const;

  struct impl;

 private:
  explicit Watcher(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

}  // namespace tessivane::filewatch
