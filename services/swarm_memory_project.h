// The memory-service project of a project folder, as the swarm service names it: an explicit id,
// the id recorded for the project, or one derived from the folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tessivane::services {

// The memory project id recorded for the project at an absolute root ("" when none); the
// projects resolver's lookup.
using RecolloOverrideLookup = std::function<std::string(std::string_view root)>;

inline constexpr std::string_view kDefaultMemoryProjectID = "tessivane_v1";

// The explicit id trimmed when not blank; else, with a lookup, the id recorded for the root;
// else empty.
std::string swarmRecolloOverride(std::string_view explicitID, std::string_view root,
                                 const RecolloOverrideLookup& lookup);

// The first non-empty of: the explicit id normalised, the folder's id, the fallback normalised,
// "tessivane_v1".
std::string resolveSwarmMemoryProjectID(std::string_view explicitID, std::string_view root,
                                        std::string_view fallback);

// The demo id of a starter-project instance; else the root's base name normalised, prefixed
// "local_" when the root is not a git repository; empty when the name normalises to nothing.
std::string folderRecolloProjectID(std::string_view root);

// The memory-service project of a starter-project instance (the root
// "<starters>/<name>-<stamp>/<name>" gives "<name>_demo_<last six of stamp>"), empty for any
// other folder. `startersDir` empty: the application's starter folder.
std::string DemoRecolloProjectID(std::string_view root, std::string_view startersDir = {});

}  // namespace tessivane::services
