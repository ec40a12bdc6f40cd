// Allowlisted host execution: which executables coding agents may run on the host (an allowlist
// with a fixed set of forbidden names and resolved, validated paths), the argument vectors of the
// built-in Apple developer tools, and the sandboxed run of one validated request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/hostpath/hostpath.h"

namespace tessivane::hostexec {

// One runnable executable.
struct Tool {
  std::string ID;  // lower-case letters, digits and "-"
  std::string Label;
  std::string Path;  // absolute; symlinks resolved after Resolve
  bool Enabled = false;
  bool Builtin = false;
  std::vector<std::string> StateDirs;  // extra folders the tool may write to

  base::OrderedJson ToJSON() const;
  static base::Result<Tool> FromJSON(const base::Json& j);
  bool operator==(const Tool&) const = default;
};

// The host developer-tool settings.
struct Config {
  bool ContainerAgentsEnabled = true;  // read by the caller, not here
  std::vector<std::string> DisabledBuiltins;
  std::vector<Tool> CustomTools;
};

// "hostexec: executable is not allowlisted"; every allowlist failure wraps it.
const base::Error& ErrDenied();

Config NormalizeConfig(Config cfg);
// Every tool that may run now, with validated, symlink-resolved paths.
std::vector<Tool> Resolve(const Config& cfg, std::string_view worktree);
base::Result<Tool> Lookup(const Config& cfg, std::string_view worktree, std::string_view name);
// The resolved absolute path of an allowlisted executable.
base::Result<std::string> ValidatePath(std::string_view path, std::string_view worktree);
// The absolute path of simctl, or "".
std::string ResolveSimctlPath();
base::Status ValidateArgv(const std::vector<std::string>& argv);
base::Result<std::vector<std::string>> XcodeArgv(std::string_view action, std::string_view scheme,
                                                 std::string_view destination,
                                                 std::string_view configuration,
                                                 std::string_view sdk,
                                                 std::string_view derived_data);
base::Result<std::vector<std::string>> SimctlArgv(std::string_view action, std::string_view device,
                                                  std::string_view app_or_path);
// Whether an app bundle or output path lies inside the worktree (else the derived-data folder),
// judged after resolving symbolic links.
bool AppPathAllowed(std::string_view path, std::string_view worktree,
                    std::string_view derived_data);
// app data / "hostexec" / run id.
std::string DerivedDataDir(std::string_view app_data_dir, std::string_view run_id);

// ---- sandboxed runs ----

struct Request {
  hostexec::Tool Tool;
  std::vector<std::string> Argv;  // after the program name
  std::string Worktree;           // required
  std::string DerivedData;        // optional
  std::string TmpDir;             // optional
};

struct Result {
  int ExitCode = 0;
  std::string Output;  // standard output and standard error as written
  std::string Err;     // empty on success
};

// Runs one request under the sandbox. Every failure comes back in the Result. Without a
// context the run is limited to 20 minutes.
Result Run(const std::optional<base::Context>& ctx, const Request& req);

// Rewrites a prepared command to run under /usr/bin/sandbox-exec with the write-confining
// profile. Refused on hosts other than macOS.
base::Status ConstrainCommand(hostpath::Cmd* cmd, std::string_view worktree,
                              std::string_view derived_data, std::string_view tmp_dir,
                              std::string_view executable, std::string_view home,
                              const std::vector<std::string>& state_dirs);

namespace detail {
std::string sanitizeToolID(std::string_view text);
bool pathUnder(std::string_view folder, std::string_view path);
std::vector<std::string> resolvedStateDirs(const Tool& tool, std::string_view home);
std::vector<std::string> sanitizedEnv(const base::Environment& env, std::string_view tmp_dir,
                                      std::string_view derived_data);
std::string quoteSB(std::string_view path);
std::string resolvedDir(std::string_view path);
std::vector<std::string> uniqueAbs(const std::vector<std::string>& paths);
base::Result<std::string> profile(std::string_view worktree, std::string_view derived_data,
                                  std::string_view tmp_dir, std::string_view home,
                                  const std::vector<std::string>& state_dirs);
// ConstrainCommand for the given operating system and sandbox-exec location.
base::Status constrainCommandOn(std::string_view goos, const std::string& sandbox_exec,
                                hostpath::Cmd* cmd, std::string_view worktree,
                                std::string_view derived_data, std::string_view tmp_dir,
                                std::string_view executable, std::string_view home,
                                const std::vector<std::string>& state_dirs);
// Runs a constrained command and shapes its outcome (output cap, exit code, error text).
Result runCommand(const base::Context& ctx, const hostpath::Cmd& cmd);
inline constexpr size_t kMaxOutput = 262144;
}  // namespace detail

}  // namespace tessivane::hostexec
