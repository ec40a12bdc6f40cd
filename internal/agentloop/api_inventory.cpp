#include "internal/agentloop/api_inventory.h"

#include "internal/base/strings.h"

namespace tessivane::agentloop {

bool isSourceAPIPath(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::ToLower(last.substr(dot));
  return ext == ".go" || ext == ".js" || ext == ".ts" || ext == ".jsx" || ext == ".tsx";
}

}  // namespace tessivane::agentloop
