// Where the program's files live: the application data folder and its sub-folders, the product
// home folder with the container runtime's state, the agent worktrees root and the resources
// shipped inside the packaged application. Every function computes its path on each call from
// the environment (and, where stated, the file system); nothing is created or cached.
//
// Each function comes in two forms: one that reads the running process, and one that takes a
// base::System view (environment, home, working folder, executable path) so callers and tests can
// substitute their own.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/system.h"

namespace tessivane::paths {

// The operating system the program is built for ("linux" here). The application data folder
// follows the macOS layout only for "darwin".
inline constexpr std::string_view kBuildOS = "linux";

// Application data folder: TESSIVANE_DATA_DIR when set; otherwise on Linux
// $XDG_DATA_HOME/Tessivane or ~/.local/share/Tessivane, on macOS
// ~/Library/Application Support/Tessivane.
base::Result<std::string> AppDataDir();
base::Result<std::string> AppDataDir(const base::System& sys);
base::Result<std::string> AppDataDir(const base::System& sys, std::string_view goos);

// The central database's folder: application data + "data".
base::Result<std::string> DataDir();
base::Result<std::string> DataDir(const base::System& sys);
// TESSIVANE_LOG_DIR when set, else application data + "logs".
base::Result<std::string> LogsDir();
base::Result<std::string> LogsDir(const base::System& sys);
// Application data + "cache/llm-models".
base::Result<std::string> ModelsCacheDir();
base::Result<std::string> ModelsCacheDir(const base::System& sys);
// Application data + "starter-projects".
base::Result<std::string> StarterProjectsDir();
base::Result<std::string> StarterProjectsDir(const base::System& sys);
// Application data + "lsp/bin".
base::Result<std::string> DownloadedLSPDir();
base::Result<std::string> DownloadedLSPDir(const base::System& sys);
// TESSIVANE_HOME when set, else ~/.tessivane.
base::Result<std::string> TessivaneHomeDir();
base::Result<std::string> TessivaneHomeDir(const base::System& sys);
// The root of agent worktrees: a sibling "<home>-worktrees" of the (resolved) product home, or
// ~/.tessivane-worktrees when that sibling would sit at "/" or "/Volumes".
base::Result<std::string> SwarmWorktreesDir();
base::Result<std::string> SwarmWorktreesDir(const base::System& sys);
// Product home + "container-runtime".
base::Result<std::string> ContainerRuntimeStateDir();
base::Result<std::string> ContainerRuntimeStateDir(const base::System& sys);

// Resources of the packaged application (the "Resources" folder beside the executable's
// folder), each movable by its environment variable. The empty string means "not shipped".
std::string BundledLSPDir();
std::string BundledLSPDir(const base::System& sys);
std::string BundledLLMDir();
std::string BundledLLMDir(const base::System& sys);
std::string BundledVoiceDir();
std::string BundledVoiceDir(const base::System& sys);
std::string BundledHalvernApp();
std::string BundledHalvernApp(const base::System& sys);
std::string BundledCordonBinary();
std::string BundledCordonBinary(const base::System& sys);
std::string BundledSkeinBinary();
std::string BundledSkeinBinary(const base::System& sys);

// Whether the running executable sits in a macOS application package (never on Linux).
bool IsPackagedDesktopApp();
bool IsPackagedDesktopApp(const base::System& sys);

// Joins `relative` onto `root` and refuses a result outside the root ("path escapes root: %q").
// The test is lexical; symbolic links are not resolved.
base::Result<std::string> SafeJoin(std::string_view root, std::string_view relative);
base::Result<std::string> SafeJoin(const base::System& sys, std::string_view root,
                                   std::string_view relative);

namespace detail {
// True for <x>.app/Contents/MacOS/<exe> (".app" in any letter case) when goos is "darwin".
bool isPackagedDesktopExecutable(std::string_view exe, std::string_view goos);
std::string bundledCordonBinaryFor(std::string_view exe);
std::string bundledSkeinBinaryFor(std::string_view exe);
// "resolve user home: <cause>".
base::Result<std::string> userHome(const base::System& sys);
}  // namespace detail

}  // namespace tessivane::paths
