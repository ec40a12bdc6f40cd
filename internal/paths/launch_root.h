// The project to open first at start-up: an explicit root named by the environment, and the
// demo project, found by scoring candidate folders by the index artefacts they hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/system.h"

namespace tessivane::paths {

// Build settings: the demo project's folder name and the folder of the desktop application's
// sources in the makers' tree.
inline constexpr std::string_view kDemoFolderName = "tessivane-demo";
inline constexpr std::string_view kAppSourceFolderName = "desktop";

// The variables that name the project to open, in the order they are tried.
inline constexpr const char* kProjectRootVariables[] = {"TESSIVANE_DEMO_PROJECT_ROOT",
                                                        "TESSIVANE_PROJECT_ROOT", "DEMO_PROJECT"};

// The first of kProjectRootVariables that, trimmed and made absolute, names an existing folder.
std::optional<std::string> ExplicitProjectEnvRoot();
std::optional<std::string> ExplicitProjectEnvRoot(const base::System& sys);

// One line for the start-up log per variable of kProjectRootVariables that is set but names no
// folder (it is passed over): `NAME names no folder ("/abs/path"); ignored`.
std::vector<std::string> ProjectEnvRootNotes();
std::vector<std::string> ProjectEnvRootNotes(const base::System& sys);

// The explicit root when there is one, else the best-scoring demo folder above the working
// folder, else in the home candidates.
std::optional<std::string> DemoProjectRoot();
std::optional<std::string> DemoProjectRoot(const base::System& sys);

namespace detail {
// The relative candidates searched at every ancestor of the working folder, in order.
const std::vector<std::string>& demoRelativeCandidates();
// ~/Projects/sample_projects/<demo>; empty when the home folder is unknown.
std::vector<std::string> demoHomePaths(const base::System& sys);
// Points for the index artefacts in <dir>/.tessivane/index; 0 when dir is no folder.
int64_t demoProjectScore(std::string_view dir);
bool isExistingDir(std::string_view path);
}  // namespace detail

}  // namespace tessivane::paths
