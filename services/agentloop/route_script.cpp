#include "services/agentloop/route_script.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::services {

int routeScriptTimeoutS(int seconds) {
  if (seconds <= 0) return 30;
  return seconds > 300 ? 300 : seconds;
}

base::Result<std::string> writeRouteContextFile(const std::string& folder, std::string_view bytes) {
  TRY_STATUS(base::MkdirAll(folder, 0755));
  std::string path = base::filepath::Join(folder, "route-context-XXXXXX.json");
  const int fd = ::mkostemps(path.data(), 5, O_CLOEXEC);  // mode 0600
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  size_t off = 0;
  int err = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    (void)base::Remove(path);
    return base::Fail(base::PathError("write", path, err));
  }
  return path;
}

std::string routeScriptFailure(const confinedScriptFailure& f) {
  using K = confinedFailureKind;
  switch (f.Kind) {
    case K::confinedFailureBlocked:
      return "guardian blocked route script: " + f.Reason;
    case K::confinedFailureStart:
      return "route script failed to start: " + f.Reason;
    case K::confinedFailureDeltaCheck:
      return "could not verify the route script's read-only workspace delta: " + f.Reason;
    case K::confinedFailureWrites: {
      std::vector<std::string> first(f.Attempted.begin(),
                                     f.Attempted.begin() + std::min<size_t>(5, f.Attempted.size()));
      return "read-only route script attempted to modify " + std::to_string(f.Attempted.size()) +
             " workspace path(s) (" + base::Join(first, ", ") +
             "); its changes were discarded — write intermediate files to $TESSIVANE_TMP_DIR";
    }
    default:
      return "route script could not run read-only: " + f.Reason;
  }
}

agentloop::RouteScriptFunc newRouteScriptRunner(std::string run_dir, commandPolicy policy) {
  return [run_dir = std::move(run_dir), policy = std::move(policy)](
             const base::Context& ctx, agentloop::Engine& e,
             const agentloop::RouteScriptRequest& req)
             -> std::pair<agentloop::RouteScriptResult, std::optional<base::Error>> {
    agentloop::RouteScriptResult out;
    out.ExitCode = -1;
    if (base::TrimSpace(run_dir).empty())
      return {out, base::Error("route scripts need the run folder for their temp directory")};
    const int timeout = routeScriptTimeoutS(req.Script.TimeoutS);
    auto file = writeRouteContextFile(run_dir, req.Context);
    if (!file) return {out, base::Wrap(file.error(), "could not write the route context file")};
    struct removeOnExit {
      std::string path;
      ~removeOnExit() { (void)base::Remove(path); }
    } cleanup{*file};

    confinedScriptRequest creq;
    creq.Command = req.Script.Cmd;
    creq.Args = req.Script.Args;
    creq.Dir = req.Script.Dir;
    creq.TimeoutS = timeout;
    creq.WritableDir = base::filepath::Join(run_dir, "tmp");
    creq.Env = {"TESSIVANE_ROUTE_CONTEXT=" + *file};
    creq.OutputLimit = kRouteScriptOutputLimit;
    creq.RequireExecutable = true;
    auto res = policy.runConfinedScript(ctx, e, true, creq);
    out.ExitCode = res.Exit;
    out.Stdout = std::move(res.Stdout);
    out.Stderr = std::move(res.Stderr);
    if (res.Failure && !res.Failure->Ran) out.ExitCode = -1;
    if (auto err = ctx.Err()) return {out, *err};
    if (res.TimedOut) {
      out.ExitCode = -1;
      return {out, base::Error("route script timed out after " + std::to_string(timeout) + "s")};
    }
    if (res.Failure) return {out, base::Error(routeScriptFailure(*res.Failure))};
    if (out.ExitCode < 0 || res.Signalled)
      return {out, base::Error("route script was killed by a signal")};
    return {out, std::nullopt};
  };
}

base::Status checkRouteScript(const commandPolicy& policy, const agentloop::RouteScriptSpec& spec) {
  const std::string reason = policy.blockedReason(spec.Cmd, spec.Args, spec.Dir, {}, "", "");
  if (!reason.empty()) return base::Fail("guardian blocked route script: " + reason);
  return base::Ok();
}

}  // namespace tessivane::services
