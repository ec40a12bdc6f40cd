// Child processes without a shell: Run for a command whose output is collected, Process for a
// long-running child (dev servers, language servers) with a pipe to its standard input and
// streamed output. A child starts in a process group of its own by default; when its context
// ends, the whole group gets SIGKILL (optionally SIGTERM first) and the call returns promptly.
//
// Children are started with posix_spawn: no signal handlers are installed, every descriptor this
// package opens is close-on-exec, and the child closes every descriptor above 2 before exec.
// Exit is observed through a pidfd (waitpid polling where pidfds are missing), never through
// SIGCHLD. Everything here is thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessivane::base {

// "executable file not found in $PATH": a program name was not found on the search path.
const Error& ErrNotFound();
// "cannot run executable found relative to current directory": the search path held a relative
// folder ("" or ".") and the program was found there.
const Error& ErrDot();
// "exec: WaitDelay expired before I/O complete": the child exited cleanly but something it left
// behind kept its output open past the wait delay.
const Error& ErrWaitDelay();
// "os: process already finished": a signal was sent to a child that is gone.
const Error& ErrProcessDone();

// The full path of the program `name`, with Go's exec.LookPath rules: a name holding "/" is
// tested as it stands (relative to the working folder); otherwise each element of `path`
// (default: the PATH variable; split at ":", an empty element meaning ".") is joined with the
// name and the first executable regular file wins. Errors read `exec: "NAME": CAUSE` and match
// ErrNotFound (or ErrDot for a hit in a relative folder, or the file's own error for a name
// with a slash).
Result<std::string> LookPath(std::string_view name,
                             std::optional<std::string_view> path = std::nullopt);

// Where the child's standard input comes from.
struct Input {
  enum class Mode { kNull, kData, kPipe, kInherit, kFd };
  Mode mode = Mode::kNull;
  std::string data;  // kData: written to the child, then the pipe is closed
  int fd = -1;       // kFd: duplicated onto the child's descriptor 0 (not owned)

  static Input Null() { return {}; }
  static Input Data(std::string data) { return {Mode::kData, std::move(data), -1}; }
  // Process only: the caller writes with Process::WriteStdin and ends with CloseStdin.
  static Input Pipe() { return {Mode::kPipe, {}, -1}; }
  static Input Inherit() { return {Mode::kInherit, {}, -1}; }
  static Input Fd(int fd) { return {Mode::kFd, {}, fd}; }
};

// Where one of the child's output streams goes.
struct Output {
  enum class Mode {
    kCapture,   // read by this package: kept in ProcessResult and/or passed to the callbacks
    kDiscard,   // /dev/null
    kInherit,   // this process's own descriptor
    kFd,        // `fd`, duplicated onto the child's descriptor (not owned)
    kPipe,      // Process only: the caller reads with Process::ReadStdout/ReadStderr
    kToStdout,  // standard error only: the same place as standard output (CombinedOutput)
  };
  Mode mode = Mode::kCapture;
  int fd = -1;

  // kCapture: whether the bytes are kept in ProcessResult, and at most how many. When the limit
  // is hit the first `limit` bytes are kept (the last ones with keep_tail) and the result says it
  // was truncated; the stream is still read to its end.
  bool keep = true;
  std::optional<size_t> limit;
  bool keep_tail = false;

  // kCapture: called on the thread that reads the output, in order, never concurrently for one
  // stream. on_chunk gets the bytes as they arrive; on_line gets each line without its "\n" (and
  // without a "\r" before it), a last unterminated line at the end, and a line longer than 1 MiB
  // in 1 MiB pieces. Callbacks must not call back into the same Process.
  std::function<void(std::string_view)> on_chunk;
  std::function<void(std::string_view)> on_line;

  static Output Capture() { return {}; }
  static Output Discard() { return {Mode::kDiscard}; }
  static Output Inherit() { return {Mode::kInherit}; }
  static Output Fd(int fd) { return {Mode::kFd, fd}; }
  static Output Pipe() { return {Mode::kPipe}; }
  static Output ToStdout() { return {Mode::kToStdout}; }
};

struct Command {
  // The program: a name without "/" is looked up on PATH (the PATH entry of `env` when `env` is
  // set and has one, else this process's PATH); a path with "/" is used as it stands (a relative
  // one against `dir`).
  std::string path;
  std::vector<std::string> args;    // the arguments after the program name
  std::optional<std::string> arg0;  // argv[0]; default: `path` as given
  std::string dir;                  // working folder; empty: this process's
  // The complete environment as KEY=value texts; nullopt inherits this process's environment.
  // The child gets one entry per name: a later entry replaces an earlier one.
  std::optional<std::vector<std::string>> env;

  Input stdin_input;
  Output stdout_output;
  Output stderr_output;

  // Put the child into a process group of its own (its pgid is its pid), so that cancellation
  // and Kill reach everything it started that stayed in the group.
  bool own_process_group = true;
  // When the context ends: with a grace period, SIGTERM first and SIGKILL once it has passed;
  // without one, SIGKILL at once. Sent to the group, or to the child alone without own group.
  std::optional<std::chrono::nanoseconds> kill_grace;
  // How long to keep reading captured output after the child exited (or was killed); past it the
  // pipes are closed. Unset: until end of file after a normal exit, and at most 500 ms after a
  // kill caused by the context.
  std::optional<std::chrono::nanoseconds> wait_delay;
  // Send SIGKILL to the child's process group once the child itself has exited, ending whatever
  // it left running in the background (own_process_group only).
  bool kill_group_on_exit = false;
};

struct ProcessResult {
  std::string out;  // captured standard output (plus standard error with kToStdout)
  std::string err;  // captured standard error
  bool out_truncated = false;
  bool err_truncated = false;
  int exit_code = -1;  // -1 when the child was ended by a signal
  int signal = 0;      // the ending signal, 0 for a normal exit
  bool core_dumped = false;
  pid_t pid = 0;

  bool Success() const { return signal == 0 && exit_code == 0; }
  // Go's ExitError text: Ok for status 0, else "exit status N" or "signal: killed"; the error
  // carries an ExitErrorDetail.
  Status ExitStatus() const;
};

// Carried (Error::As) by the errors of ProcessResult::ExitStatus.
struct ExitErrorDetail : ErrorDetail {
  int exit_code = -1;
  int signal = 0;
};

// Carried by errors of Run/Wait after the child had started (its context ended, or the wait delay
// ran out): what had been collected until then.
struct PartialResultDetail : ErrorDetail {
  ProcessResult result;
};

// Carried by start failures ("fork/exec PATH: no such file or directory", "chdir DIR: ...").
struct StartErrorDetail : ErrorDetail {
  std::string path;
  int errno_value = 0;
};

// The partial result an error of Run or Process::Wait carries, or nullptr.
const ProcessResult* PartialResult(const Error& err);

// Starts the command, feeds its input, collects its output and waits for it. A non-zero exit is
// not an error (see ProcessResult::ExitStatus); errors are start failures, the context ending
// while the child ran (wrapping the context's error), and ErrWaitDelay.
Result<ProcessResult> Run(const Context& ctx, const Command& cmd);

// A started child. Movable, not copyable. Destroying a Process that was not waited for kills its
// group (or the child) and reaps it.
class Process {
 public:
  static Result<Process> Start(const Context& ctx, Command cmd);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t pid() const;
  // The child's process group: its pid with own_process_group, else this process's group.
  pid_t pgid() const;

  // Input::Pipe only. Blocks until written; fails (no SIGPIPE) once the child closed its end.
  Status WriteStdin(std::string_view data);
  void CloseStdin();

  // Output::Pipe only. Blocks until bytes arrive; 0 at end of file.
  Result<size_t> ReadStdout(std::span<char> buf);
  Result<size_t> ReadStderr(std::span<char> buf);

  // Sends `sig` to the child's group (own_process_group) or to the child; ErrProcessDone when
  // nothing is left to signal.
  Status Signal(int sig);
  Status Kill() { return Signal(SIGKILL); }

  // Whether the child has exited (it may still be draining output).
  bool Exited() const;

  // Waits for the child to exit and its captured output to end; same result as Run. Every call
  // returns the same outcome.
  Result<ProcessResult> Wait();

  class Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessivane::base
