#include "internal/testrunner/command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/filepath.h"
#include "internal/base/system.h"
#include "internal/testrunner/testrunner.h"

namespace tessivane::testrunner::detail {

Captured runTestCommand(const base::Context& ctx, hostpath::Cmd cmd) {
  configureTestCommand(cmd);
  cmd.stdout_output = base::Output::Capture();
  cmd.stderr_output = base::Output::Capture();
  Captured c;
  auto res = hostpath::Run(ctx, cmd);
  const base::ProcessResult* pr = res ? &*res : base::PartialResult(res.error());
  if (pr) {
    c.out = pr->out;
    c.err = pr->err;
    if (pr->signal != 0) {
      c.exit_code = -1;
    } else if (pr->exit_code != 0 && pr->exit_code != -1) {
      c.exit_code = pr->exit_code;
    }
  }
  if (!res) {
    if (pr && ctx.Done()) c.exit_code = -1;
    if (!ctx.Done()) c.error = res.error().message();
  }
  return c;
}

TempReport::TempReport(const std::string& prefix) {
  std::string tmpl =
      base::filepath::Join(base::RealSystem::Get().TempDir(), prefix + "XXXXXX.json");
  int fd = mkstemps(tmpl.data(), 5);
  if (fd < 0) {
    error_ = "open " + tmpl + ": " + base::ErrnoText(errno);
    return;
  }
  close(fd);
  path_ = tmpl;
}

TempReport::~TempReport() {
  if (!path_.empty()) (void)base::Remove(path_);
}

}  // namespace tessivane::testrunner::detail
