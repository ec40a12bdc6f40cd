#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

extern char** environ;

namespace tessivane::base {

const Error& ErrNotFound() {
  static const Error e = Error::Sentinel("executable file not found in $PATH");
  return e;
}
const Error& ErrDot() {
  static const Error e =
      Error::Sentinel("cannot run executable found relative to current directory");
  return e;
}
const Error& ErrWaitDelay() {
  static const Error e = Error::Sentinel("exec: WaitDelay expired before I/O complete");
  return e;
}
const Error& ErrProcessDone() {
  static const Error e = Error::Sentinel("os: process already finished");
  return e;
}

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kDefaultCancelWaitDelay = std::chrono::milliseconds(500);
constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kReadChunk = 64 * 1024;

// Lower-cased glibc descriptions match Go's syscall texts ("no such file or directory").
std::string LowerFirst(const char* s) {
  std::string out = s ? s : "unknown error";
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z')
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

std::string ErrnoText(int err) {
  const char* d = strerrordesc_np(err);
  if (!d) return "errno " + std::to_string(err);
  return LowerFirst(d);
}

std::string SignalText(int sig) {
  const char* d = sigdescr_np(sig);
  if (!d) return "signal " + std::to_string(sig);
  return LowerFirst(d);
}

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  auto detail = std::make_shared<StartErrorDetail>();
  detail->path = std::string(path);
  detail->errno_value = err;
  std::string msg(op);
  if (!path.empty()) msg.append(" ").append(path);
  msg.append(": ").append(ErrnoText(err));
  return Error::WithDetail(std::move(msg), std::move(detail));
}

// Go's %q for the names in exec errors.
std::string QuoteName(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

Error ExecError(std::string_view name, Error cause) {
  return WrapAs(cause, "exec: " + QuoteName(name) + ": " + cause.message());
}

// 0 when `file` is an executable regular file, else an errno value.
int FindExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return 0;
  int err = errno;
  if (err != ENOSYS && err != EPERM) return err;
  return (st.st_mode & 0111) ? 0 : EACCES;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out != "/") out += '/';
  out.append(name);
  return out;
}

// Writes without raising SIGPIPE in this process: the signal is blocked for the call and a
// SIGPIPE that the write itself raised is consumed.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t w;
  do {
    w = ::write(fd, data, n);
  } while (w < 0 && errno == EINTR);
  int saved = errno;
  if (w < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return w;
}

// Debian 12's <sys/pidfd.h> lacks C linkage for C++, so the system calls are made directly.
int PidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns the descriptors made while starting, closing whatever is left on every path.
struct Fds {
  std::vector<int*> owned;
  ~Fds() {
    for (int* fd : owned) CloseFd(*fd);
  }
};

Status MakePipe(int (&p)[2]) {
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", "", errno));
  return Ok();
}

void SetNonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// One entry per name, a later entry replacing an earlier one, each kept where its name was
// last given; entries without "=" stay as they are. getenv reads the first entry of a name, so
// a child given duplicates would see the overridden value.
std::vector<std::string> DedupEnv(std::vector<std::string> env) {
  std::unordered_set<std::string_view> seen;
  std::vector<bool> keep(env.size(), true);
  for (size_t i = env.size(); i-- > 0;) {
    const std::string& e = env[i];
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    if (!seen.insert(std::string_view(e).substr(0, eq)).second) keep[i] = false;
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (size_t i = 0; i < env.size(); ++i)
    if (keep[i]) out.push_back(std::move(env[i]));
  return out;
}

// The value of the PATH= entry the child sees (the last one given).
std::optional<std::string> PathFromEnv(const std::vector<std::string>& env) {
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (it->starts_with("PATH=")) return it->substr(5);
  return std::nullopt;
}

struct WakeFd {
  int fd = -1;
  ~WakeFd() { CloseFd(fd); }
};

// Captured output of one stream: limits, line splitting and callbacks.
struct Stream {
  const Output* spec = nullptr;
  int fd = -1;
  std::string kept;
  bool truncated = false;
  std::string partial;

  void Emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    spec->on_line(line);
  }

  void Add(std::string_view data) {
    if (spec->keep) {
      if (!spec->limit) {
        kept.append(data);
      } else if (!spec->keep_tail) {
        size_t room = *spec->limit > kept.size() ? *spec->limit - kept.size() : 0;
        if (data.size() > room) truncated = true;
        kept.append(data.substr(0, room));
      } else {
        kept.append(data);
        size_t limit = *spec->limit;
        if (kept.size() > limit) {
          truncated = true;
          if (kept.size() > limit + std::max(limit, kReadChunk)) kept.erase(0, kept.size() - limit);
        }
      }
    }
    if (spec->on_chunk) spec->on_chunk(data);
    if (spec->on_line) {
      partial.append(data);
      size_t start = 0;
      for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
        Emit(std::string_view(partial).substr(start, nl - start));
      partial.erase(0, start);
      while (partial.size() > kMaxLine) {
        spec->on_line(std::string_view(partial).substr(0, kMaxLine));
        partial.erase(0, kMaxLine);
      }
    }
  }

  void Finish() {
    CloseFd(fd);
    if (spec->on_line && !partial.empty()) Emit(partial);
    partial.clear();
    if (spec->limit && spec->keep_tail && kept.size() > *spec->limit)
      kept.erase(0, kept.size() - *spec->limit);
  }
};

Error WithPartial(Error cause, std::string text, const ProcessResult& partial) {
  auto detail = std::make_shared<PartialResultDetail>();
  detail->result = partial;
  return WrapAs(Join({Error::WithDetail("", std::move(detail)), std::move(cause)}),
                std::move(text));
}

}  // namespace

const ProcessResult* PartialResult(const Error& err) {
  const auto* d = err.As<PartialResultDetail>();
  return d ? &d->result : nullptr;
}

Status ProcessResult::ExitStatus() const {
  if (Success()) return Ok();
  auto detail = std::make_shared<ExitErrorDetail>();
  detail->exit_code = exit_code;
  detail->signal = signal;
  std::string msg;
  if (signal != 0) {
    msg = "signal: " + SignalText(signal);
    if (core_dumped) msg += " (core dumped)";
  } else {
    msg = "exit status " + std::to_string(exit_code);
  }
  return Fail(Error::WithDetail(std::move(msg), std::move(detail)));
}

Result<std::string> LookPath(std::string_view name, std::optional<std::string_view> path) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    int err = FindExecutable(file);
    if (err == 0) return file;
    return Fail(ExecError(name, Error(ErrnoText(err))));
  }
  std::string list;
  if (path) {
    list = std::string(*path);
  } else if (const char* p = std::getenv("PATH")) {
    list = p;
  }
  if (!list.empty()) {
    size_t start = 0;
    while (true) {
      size_t colon = list.find(':', start);
      std::string_view dir = std::string_view(list).substr(
          start, colon == std::string::npos ? std::string::npos : colon - start);
      std::string candidate = JoinPath(dir, file);
      if (!file.empty() && FindExecutable(candidate) == 0) {
        if (candidate.empty() || candidate[0] != '/') return Fail(ExecError(name, ErrDot()));
        return candidate;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return Fail(ExecError(name, ErrNotFound()));
}

// ---------------------------------------------------------------------------------------------

class Process::Impl {
 public:
  Command cmd;
  Context ctx = Context::Background();
  std::string display;  // the program as the caller named it, for error texts
  pid_t pid = 0;
  pid_t pgid = 0;
  int pidfd = -1;
  std::shared_ptr<WakeFd> wake;
  std::optional<ContextCallback> ctx_cb;

  Stream out, err;
  int stdin_w = -1;  // Input::kData: fed by the loop
  size_t stdin_off = 0;

  std::mutex stdin_mu;
  int stdin_pipe = -1;  // Input::kPipe: written by the caller
  std::mutex out_mu, err_mu;
  int out_pipe = -1, err_pipe = -1;  // Output::kPipe: read by the caller

  mutable std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;
  bool done = false;
  std::optional<Error> wait_error;
  ProcessResult result;
  std::optional<Result<ProcessResult>> outcome;

  std::atomic<bool> abandon{false};  // the owner is going away: stop reading output at once
  std::thread thread;

  ~Impl() {
    bool finished;
    {
      std::lock_guard l(mu);
      finished = done;
    }
    if (!finished && pid > 0) {
      (void)SignalLocked(SIGKILL, /*lock=*/true);
      abandon = true;
      uint64_t one = 1;
      (void)!::write(wake->fd, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    CloseFd(stdin_w);
    CloseFd(out.fd);
    CloseFd(err.fd);
    CloseFd(stdin_pipe);
    CloseFd(out_pipe);
    CloseFd(err_pipe);
    CloseFd(pidfd);
  }

  Status SignalLocked(int sig, bool lock) {
    std::unique_lock l(mu, std::defer_lock);
    if (lock) l.lock();
    // The child itself first (through its pidfd, so never a recycled pid), then its group: the
    // child may have moved to another group. A group id stays reserved while any member lives,
    // so the group is reached even after its leader was reaped.
    int child_rc = -1, child_err = ESRCH;
    if (!reaped) {
      child_rc = pidfd >= 0 ? PidfdSendSignal(pidfd, sig) : ::kill(pid, sig);
      child_err = errno;
    }
    if (cmd.own_process_group) {
      if (::kill(-pgid, sig) == 0) return Ok();
      if (errno != ESRCH) return Fail(ErrnoError("kill", "", errno));
    }
    if (child_rc == 0) return Ok();
    if (child_err == ESRCH) return Fail(ErrProcessDone());
    return Fail(ErrnoError("kill", "", child_err));
  }

  // Reaps the child when it has exited; true once it has.
  bool TryReap() {
    std::lock_guard l(mu);
    if (reaped) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped = true;
    if (r < 0) {
      wait_error = ErrnoError("wait", "", errno);
      return true;
    }
    if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.exit_code = -1;
      result.signal = WTERMSIG(status);
      result.core_dumped = WCOREDUMP(status);
    }
    return true;
  }

  void Loop();
};

void Process::Impl::Loop() {
  // SIGKILL once the grace period ends; never while it is the maximum. (A plain time point: an
  // optional one draws a false -Wmaybe-uninitialized from GCC 12 at -O2.)
  constexpr auto kNever = SteadyClock::time_point::max();
  SteadyClock::time_point kill_at = kNever;
  std::optional<SteadyClock::time_point> io_deadline;  // stop reading output
  bool ctx_seen = false;
  bool killed_by_ctx = false;
  bool io_cut = false;
  bool exited = false;
  std::optional<Error> ctx_err;
  char buf[kReadChunk];

  auto cap = [&](SteadyClock::time_point t) {
    if (!io_deadline || t < *io_deadline) io_deadline = t;
  };

  while (!(exited && out.fd < 0 && err.fd < 0)) {
    pollfd fds[5];
    int n = 0;
    int i_wake = -1, i_pid = -1, i_out = -1, i_err = -1, i_in = -1;
    fds[i_wake = n++] = {wake->fd, POLLIN, 0};
    if (!exited && pidfd >= 0) fds[i_pid = n++] = {pidfd, POLLIN, 0};
    if (out.fd >= 0) fds[i_out = n++] = {out.fd, POLLIN, 0};
    if (err.fd >= 0) fds[i_err = n++] = {err.fd, POLLIN, 0};
    if (stdin_w >= 0) fds[i_in = n++] = {stdin_w, POLLOUT, 0};

    auto now = SteadyClock::now();
    int timeout = -1;
    auto until = [&](SteadyClock::time_point t) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
      int v = static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30));
      if (timeout < 0 || v < timeout) timeout = v;
    };
    if (kill_at != kNever && !exited) until(kill_at);
    if (io_deadline) until(*io_deadline);
    if (!exited && pidfd < 0) until(now + std::chrono::milliseconds(5));

    int rc = ::poll(fds, n, timeout);
    if (rc < 0 && errno != EINTR) break;
    now = SteadyClock::now();
    auto ready = [&](int i) { return i >= 0 && rc > 0 && fds[i].revents != 0; };

    if (ready(i_wake)) {
      uint64_t v;
      (void)!::read(wake->fd, &v, sizeof v);
    }
    if (abandon) cap(now);
    if (!ctx_seen && ctx.Done()) {
      ctx_seen = true;
      if (!exited) {
        killed_by_ctx = true;
        ctx_err = ctx.Err();
        if (cmd.kill_grace && cmd.kill_grace->count() > 0) {
          (void)SignalLocked(SIGTERM, true);
          kill_at = now + *cmd.kill_grace;
        } else {
          (void)SignalLocked(SIGKILL, true);
        }
      } else {
        // Exited but still draining: release what holds the pipes and stop reading soon.
        if (cmd.own_process_group) (void)SignalLocked(SIGKILL, true);
        cap(now + cmd.wait_delay.value_or(kDefaultCancelWaitDelay));
      }
    }
    if (kill_at != kNever && !exited && now >= kill_at) {
      (void)SignalLocked(SIGKILL, true);
      kill_at = kNever;
    }
    if (!exited && (pidfd < 0 || ready(i_pid)) && TryReap()) {
      exited = true;
      CloseFd(stdin_w);
      if (cmd.kill_group_on_exit && cmd.own_process_group) (void)SignalLocked(SIGKILL, true);
      if (cmd.wait_delay) cap(now + *cmd.wait_delay);
      if (killed_by_ctx) cap(now + cmd.wait_delay.value_or(kDefaultCancelWaitDelay));
      {
        std::lock_guard l(mu);
        cv.notify_all();
      }
    }
    for (auto [idx, s] : {std::pair{i_out, &out}, std::pair{i_err, &err}}) {
      if (!ready(idx)) continue;
      ssize_t r = ::read(s->fd, buf, sizeof buf);
      if (r > 0) {
        s->Add(std::string_view(buf, static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        s->Finish();
      }
    }
    if (ready(i_in)) {
      const std::string& data = cmd.stdin_input.data;
      size_t left = data.size() - stdin_off;
      ssize_t w =
          left ? WriteNoSigpipe(stdin_w, data.data() + stdin_off, std::min(left, kReadChunk)) : 0;
      if (w > 0) stdin_off += static_cast<size_t>(w);
      if (stdin_off >= data.size() || (w < 0 && errno != EAGAIN)) CloseFd(stdin_w);
    }
    if (io_deadline && now >= *io_deadline) {
      if (out.fd >= 0 || err.fd >= 0) io_cut = true;
      if (out.fd >= 0) out.Finish();
      if (err.fd >= 0) err.Finish();
    }
  }
  if (!exited) {
    // poll failed: nothing sensible is left but to end the child.
    (void)SignalLocked(SIGKILL, true);
    while (!TryReap()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  CloseFd(stdin_w);
  ctx_cb.reset();

  std::lock_guard l(mu);
  result.out = std::move(out.kept);
  result.err = std::move(err.kept);
  result.out_truncated = out.truncated;
  result.err_truncated = err.truncated;
  if (wait_error) {
    outcome = Fail(*wait_error);
  } else if (killed_by_ctx && ctx_err) {
    outcome = Fail(WithPartial(*ctx_err, display + ": " + ctx_err->message(), result));
  } else if (io_cut && result.Success()) {
    outcome = Fail(WithPartial(ErrWaitDelay(), ErrWaitDelay().message(), result));
  } else {
    outcome = result;
  }
  done = true;
  cv.notify_all();
}

namespace {

Result<std::unique_ptr<Process::Impl>> StartImpl(const Context& ctx, Command cmd) {
  if (cmd.path.empty()) return Fail("exec: no command");
  if (auto e = ctx.Err()) return Fail(Wrap(*e, cmd.path));
  if (cmd.stdout_output.mode == Output::Mode::kToStdout)
    return Fail("exec: standard output cannot go to standard output");

  if (cmd.env) cmd.env = DedupEnv(std::move(*cmd.env));
  std::string prog = cmd.path;
  if (prog.find('/') == std::string::npos) {
    std::optional<std::string> search;
    if (cmd.env) search = PathFromEnv(*cmd.env);
    ASSIGN_OR_RETURN(prog, search ? LookPath(cmd.path, *search) : LookPath(cmd.path));
  }
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) return Fail(ErrnoError("chdir", cmd.dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("chdir", cmd.dir, ENOTDIR));
  }

  auto impl = std::make_unique<Process::Impl>();
  Process::Impl& p = *impl;
  p.display = cmd.path;
  p.ctx = ctx;

  int in_child = -1, out_child = -1, err_child = -1;
  Fds child_fds{{&in_child, &out_child, &err_child}};

  // The child's descriptors 0-2 are set up one after another, so a caller's descriptor 0-2 may
  // already be replaced when its turn comes (stdout's pipe lands on 1 before stderr goes to the
  // caller's 1): such descriptors are passed from a copy above 2, closed after the start.
  struct FdCopies {
    std::vector<int> fds;
    ~FdCopies() {
      for (int fd : fds) ::close(fd);
    }
  } copies;
  auto source_fd = [&](int fd) -> Result<int> {
    if (fd < 0 || fd > 2) return fd;
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return Fail(ErrnoError("dup", "", errno));
    copies.fds.push_back(copy);
    return copy;
  };

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  struct FaGuard {
    posix_spawn_file_actions_t* fa;
    ~FaGuard() { posix_spawn_file_actions_destroy(fa); }
  } fa_guard{&fa};

  // Standard input.
  switch (cmd.stdin_input.mode) {
    case Input::Mode::kNull:
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      break;
    case Input::Mode::kInherit:
      break;
    case Input::Mode::kFd: {
      ASSIGN_OR_RETURN(int fd, source_fd(cmd.stdin_input.fd));
      posix_spawn_file_actions_adddup2(&fa, fd, 0);
      break;
    }
    case Input::Mode::kData:
    case Input::Mode::kPipe: {
      int pp[2];
      TRY_STATUS(MakePipe(pp));
      in_child = pp[0];
      if (cmd.stdin_input.mode == Input::Mode::kData) {
        p.stdin_w = pp[1];
        SetNonblocking(p.stdin_w);
      } else {
        p.stdin_pipe = pp[1];
      }
      posix_spawn_file_actions_adddup2(&fa, in_child, 0);
      break;
    }
  }

  // Standard output and error.
  auto setup_out = [&](const Output& o, int target, Stream& s, int& caller_pipe,
                       int& child_end) -> Status {
    s.spec = &o;
    switch (o.mode) {
      case Output::Mode::kDiscard:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
        break;
      case Output::Mode::kInherit:
        break;
      case Output::Mode::kFd: {
        ASSIGN_OR_RETURN(int fd, source_fd(o.fd));
        posix_spawn_file_actions_adddup2(&fa, fd, target);
        break;
      }
      case Output::Mode::kToStdout:
        posix_spawn_file_actions_adddup2(&fa, 1, target);
        break;
      case Output::Mode::kCapture:
      case Output::Mode::kPipe: {
        int pp[2];
        TRY_STATUS(MakePipe(pp));
        child_end = pp[1];
        if (o.mode == Output::Mode::kCapture) {
          s.fd = pp[0];
          SetNonblocking(s.fd);
        } else {
          caller_pipe = pp[0];
        }
        posix_spawn_file_actions_adddup2(&fa, child_end, target);
        break;
      }
    }
    return Ok();
  };
  p.cmd = std::move(cmd);
  TRY_STATUS(setup_out(p.cmd.stdout_output, 1, p.out, p.out_pipe, out_child));
  TRY_STATUS(setup_out(p.cmd.stderr_output, 2, p.err, p.err_pipe, err_child));
  if (!p.cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, p.cmd.dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct AttrGuard {
    posix_spawnattr_t* a;
    ~AttrGuard() { posix_spawnattr_destroy(a); }
  } attr_guard{&attr};
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (p.cmd.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  std::string arg0 = p.cmd.arg0.value_or(p.cmd.path);
  argv.push_back(arg0.data());
  for (auto& a : p.cmd.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envp_ptr = environ;
  if (p.cmd.env) {
    for (auto& e : *p.cmd.env) envp.push_back(e.data());
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }

  auto wake = std::make_shared<WakeFd>();
  wake->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake->fd < 0) return Fail(ErrnoError("eventfd", "", errno));

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp_ptr);
  if (rc != 0) return Fail(ErrnoError("fork/exec", prog, rc));

  p.pid = pid;
  p.pgid = p.cmd.own_process_group ? pid : ::getpgrp();
  p.result.pid = pid;
  p.pidfd = PidfdOpen(pid);  // close-on-exec by definition; -1 falls back to polling
  p.wake = wake;
  p.ctx_cb.emplace(ctx, [wake] {
    uint64_t one = 1;
    (void)!::write(wake->fd, &one, sizeof one);
  });
  return impl;
}

}  // namespace

Result<ProcessResult> Run(const Context& ctx, const Command& cmd) {
  if (cmd.stdin_input.mode == Input::Mode::kPipe || cmd.stdout_output.mode == Output::Mode::kPipe ||
      cmd.stderr_output.mode == Output::Mode::kPipe)
    return Fail("exec: Run cannot hand out pipes; use Process::Start");
  ASSIGN_OR_RETURN(auto impl, StartImpl(ctx, cmd));
  impl->Loop();
  return *impl->outcome;
}

Result<Process> Process::Start(const Context& ctx, Command cmd) {
  ASSIGN_OR_RETURN(auto impl, StartImpl(ctx, std::move(cmd)));
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Loop(); });
  return Process(std::move(impl));
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

pid_t Process::pid() const {
  return impl_->pid;
}
pid_t Process::pgid() const {
  return impl_->pgid;
}

Status Process::WriteStdin(std::string_view data) {
  std::lock_guard l(impl_->stdin_mu);
  if (impl_->stdin_pipe < 0) return Fail("exec: standard input is not an open pipe");
  while (!data.empty()) {
    ssize_t w = WriteNoSigpipe(impl_->stdin_pipe, data.data(), data.size());
    if (w < 0) return Fail(ErrnoError("write", "|0", errno));
    data.remove_prefix(static_cast<size_t>(w));
  }
  return Ok();
}

void Process::CloseStdin() {
  std::lock_guard l(impl_->stdin_mu);
  CloseFd(impl_->stdin_pipe);
}

namespace {
Result<size_t> ReadPipe(std::mutex& mu, int fd, std::span<char> buf, std::string_view name) {
  std::lock_guard l(mu);
  if (fd < 0) return Fail("exec: " + std::string(name) + " is not a pipe");
  while (true) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(ErrnoError("read", name, errno));
  }
}
}  // namespace

Result<size_t> Process::ReadStdout(std::span<char> buf) {
  return ReadPipe(impl_->out_mu, impl_->out_pipe, buf, "|1");
}
Result<size_t> Process::ReadStderr(std::span<char> buf) {
  return ReadPipe(impl_->err_mu, impl_->err_pipe, buf, "|2");
}

Status Process::Signal(int sig) {
  return impl_->SignalLocked(sig, true);
}

bool Process::Exited() const {
  std::lock_guard l(impl_->mu);
  return impl_->reaped;
}

Result<ProcessResult> Process::Wait() {
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->done; });
  return *impl_->outcome;
}

}  // namespace tessivane::base
