#include "internal/gitexec/porcelain.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace tessivane::gitexec {

std::vector<std::string> changedFilesFromPorcelainZ(std::string_view out) {
  std::vector<std::string> paths;
  bool skipNext = false;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\0', pos);
    if (end == std::string_view::npos) end = out.size();
    const std::string_view entry = out.substr(pos, end - pos);
    pos = end + 1;
    if (skipNext) {
      skipNext = false;
      continue;
    }
    if (entry.size() <= 3) continue;
    const std::string path(base::TrimSpace(entry.substr(3)));
    if (!path.empty()) paths.push_back(path);
    if (entry[0] == 'R' || entry[0] == 'C' || entry[1] == 'R' || entry[1] == 'C') skipNext = true;
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace tessivane::gitexec
