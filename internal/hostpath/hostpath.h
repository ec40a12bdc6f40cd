// The effective PATH of child processes: the program's own PATH, the login shell's PATH and the
// well-known tool folders, computed once per process PATH and then served from memory. Also the
// command record that children are described with before they start, its preparation (effective
// PATH, program resolved on it) and the project command environment (pinned Node first on PATH,
// package managers routed through Corepack or checked for their declared version).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/process.h"
#include "internal/base/system.h"

namespace tessivane::hostpath {

// A child process described before it starts.
struct Cmd {
  std::string path;               // the program
  std::vector<std::string> args;  // the argument list, program name first
  std::string dir;                // working folder; empty: this process's
  std::vector<std::string> env;   // KEY=value entries; empty: this process's environment
  // Set when the program could not be resolved or was refused; starting the command fails with
  // this error.
  std::optional<base::Error> err;
  bool own_process_group = true;
  // How long to keep reading output pipes after the process was killed or exited.
  std::optional<std::chrono::nanoseconds> wait_delay;
  base::Input stdin_input;
  base::Output stdout_output;
  base::Output stderr_output;
  // Kill the process group once the main process has exited.
  bool kill_group_on_exit = false;

  // The runner's form of this record (ignores `err`).
  base::Command ToCommand() const;
};

// A record for `name` with `args` after it. A name without "/" is looked up on this process's
// PATH; when that fails the record keeps the name and the look-up error as its pending error.
// (Resolver::Command does the same with the PATH of the resolver's environment.)
Cmd Command(std::string name, std::vector<std::string> args = {});

// Runs the record to completion (see base::Run); a pending error is returned without starting.
base::Result<base::ProcessResult> Run(const base::Context& ctx, const Cmd& cmd);
// Starts the record (see base::Process::Start); a pending error is returned without starting.
base::Result<base::Process> Start(const base::Context& ctx, const Cmd& cmd);

// What the effective PATH computation asks of the machine.
struct Prober {
  // Environment variables and the home folder.
  const base::System* system = nullptr;
  // The operating system whose well-known folders apply ("darwin", "windows", "linux", ...).
  std::string goos;
  std::function<bool(const std::string&)> is_executable_file;
  std::function<bool(const std::string&)> is_dir;
  // Names of the entries of a folder that are directories; an error when it cannot be read.
  std::function<base::Result<std::vector<std::string>>(const std::string&)> list_subdirs;
  // The PATH the user's login shell sets up; empty when unknown.
  std::function<std::string()> login_shell_path;

  std::string Getenv(std::string_view key) const;
  // Empty when the home folder cannot be determined.
  std::string Home() const;
};

// The real machine.
Prober SystemProber();

// The effective-PATH cache with the operations that use it. Default() serves the process; tests
// build their own over a fake prober.
class Resolver {
 public:
  explicit Resolver(Prober prober) : prober_(std::move(prober)) {}
  static Resolver& Default();

  const Prober& prober() const { return prober_; }

  // A command record for `name`, looked up on the PATH of the prober's environment (the
  // program's own PATH, not the effective one; Prepare resolves on that).
  Cmd Command(std::string name, std::vector<std::string> args = {}) const;

  // The effective child-process PATH.
  std::string PATH();
  // The full path of `name` on the effective PATH, or base::ErrNotFound().
  base::Result<std::string> LookPath(std::string_view name);
  // `env` with its first PATH entry replaced by the effective PATH (appended when missing).
  std::vector<std::string> Env(std::vector<std::string> env);
  // Env of the program's own environment.
  std::vector<std::string> Environ();
  // `env` with the folders of `tools` that its PATH lacks appended to its PATH.
  std::vector<std::string> EnsureToolsOnPath(std::vector<std::string> env,
                                             const std::vector<std::string>& tools);
  // Effective PATH in the environment, program resolved on it. Null gives null.
  Cmd* Prepare(Cmd* cmd);
  // Prepare, then the project's pinned Node and package manager (see the .cpp). Null gives null.
  Cmd* PrepareProject(Cmd* cmd);

 private:
  Prober prober_;
  std::mutex mu_;
  bool filled_ = false;
  std::string key_;
  std::string value_;
};

// The same operations on Resolver::Default().
std::string PATH();
base::Result<std::string> LookPath(std::string_view name);
std::vector<std::string> Env(std::vector<std::string> env);
std::vector<std::string> Environ();
std::vector<std::string> EnsureToolsOnPath(std::vector<std::string> env,
                                           const std::vector<std::string>& tools);
Cmd* Prepare(Cmd* cmd);
Cmd* PrepareProject(Cmd* cmd);

namespace detail {
std::string compute(const Prober& prober);
std::vector<std::string> wellKnownDirs(const Prober& prober);
std::string newestVersionedBin(const Prober& prober, const std::string& base,
                               std::string_view rest);
int compareVersions(std::string_view a, std::string_view b);
std::vector<std::string> splitPath(std::string_view value);
bool executableFile(const std::string& path);
base::Result<std::string> lookPathIn(std::string_view name, std::string_view path_list);
// The text between the PATH markers of the login-shell script; empty when a marker is missing.
std::string extractMarkedPATH(std::string_view output);
// Runs `shell` as a login shell and reads the PATH it prints; empty on any failure.
std::string loginShellPATH(const base::Environment& env, const std::string& shell);
// The user's login shell from the password database, else $SHELL, else /bin/zsh.
std::string userLoginShell(const base::Environment& env);

// Project command environment.
bool nodeVersionMatches(std::string_view found, std::string_view wanted);
bool isVersionName(std::string_view s);
std::string projectNodeBin(const Prober& prober, std::string_view wanted);
std::vector<std::string> prependProjectPath(const std::vector<std::string>& env,
                                            std::string_view folder);
std::pair<std::string, std::optional<base::Error>> toolVersion(const std::string& program,
                                                               const std::string& dir,
                                                               const std::vector<std::string>& env);
}  // namespace detail

}  // namespace tessivane::hostpath
