#include "internal/dirwalk/dirwalk.h"

#include "internal/base/filepath.h"
#include "internal/base/strings.h"

namespace tessivane::dirwalk {

namespace fp = base::filepath;

std::vector<std::string> UpTo(std::string_view dir_in, std::string_view root_in) {
  std::string dir = fp::Clean(dir_in);
  std::string root = fp::Clean(root_in);
  auto rel = fp::Rel(root, dir);
  if (!rel || *rel == ".." || base::HasPrefix(*rel, "../")) return {root};
  std::vector<std::string> out;
  for (;;) {
    out.push_back(dir);
    if (dir == root) break;
    std::string parent = fp::Dir(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return out;
}

}  // namespace tessivane::dirwalk
