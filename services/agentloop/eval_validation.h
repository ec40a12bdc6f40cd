// What keeps a grader (a test or probe command run as proof) reproducible and contained: a
// private environment under the project's state folder instead of the user's home and caches, a
// process group that is killed as a whole, and one output sink that keeps the head and the tail
// of whatever the grader prints within a fixed size.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/process.h"

namespace tessivane::services {

// The complete environment of a grader started for the workspace folder: PATH as this program
// has it, HOME, temporary folder, XDG and Go/npm caches under "eval-validation" of the project's
// state folder, fixed settings and a few passed-through locale variables. It replaces this
// program's environment entirely.
base::Result<std::vector<std::string>> evalValidationEnvironment(const std::string& workspace);
// The folder of a usable Volta installation, or "".
std::string evalValidationVoltaHome();
// Whether folder/bin holds a "node" or "node.exe" that is not a folder.
bool evalValidationVoltaNodeShim(const std::string& folder);

// A grader command: own process group, the group killed with SIGKILL when the context ends and
// once more after the grader exited, and its pipes given 2 seconds after that.
void configureEvalCommand(base::Command& cmd);

// The output sink of one grader: the first head bytes, then a ring of the latest tail bytes; when
// more than head + tail bytes arrived, the marker stands between them. Safe for concurrent use.
class boundedOutput {
 public:
  boundedOutput(size_t head_limit, size_t tail_limit, std::string marker);
  // The sink of the proof-carrier runner: 16379 + 49137 bytes and "\n[output truncated]\n".
  static std::shared_ptr<boundedOutput> NewForValidationCommand();

  size_t Write(std::string_view data);
  std::string Result() const;

 private:
  void appendTail(std::string_view data);
  void writeTail(std::string& out) const;

  mutable std::mutex mu_;
  std::string head_;
  std::string tail_;
  size_t tailStart_ = 0, tailLen_ = 0;
  size_t contentLimit_, headLimit_, tailLimit_;
  std::string marker_;
  size_t seen_ = 0;
  bool truncated_ = false;
};

}  // namespace tessivane::services
