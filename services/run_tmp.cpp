#include "services/run_tmp.h"

#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/paths/project_state.h"

namespace tessivane::services {

std::string RunTmpDir(const base::System& sys, std::string_view workdir, std::string_view run_id) {
  const std::string_view w = base::TrimSpace(workdir);
  if (w.empty() || w == ".") return "";
  auto state = paths::ContainerProjectStateDir(sys, w);
  if (!state || state->empty()) return "";
  const std::string tmp = base::filepath::Join(*state, "tmp");
  const std::string_view id = base::TrimSpace(run_id);
  return id.empty() ? tmp : base::filepath::Join(tmp, std::string(id));
}

std::string RunTmpDir(std::string_view workdir, std::string_view run_id) {
  base::RealSystem sys;
  return RunTmpDir(sys, workdir, run_id);
}

}  // namespace tessivane::services
