// The test command of a project folder when a loop declares none: detected from the folder's
// build and test markers, program first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessivane::services {

// Empty when the folder holds no recognisable project.
std::vector<std::string> detectTestCommand(const std::string& dir);
bool packageHasTestScript(const std::string& dir);
std::vector<std::string> detectedNodeFrameworkCommand(const std::string& dir);
std::vector<std::string> bareNodeTestFiles(const std::string& dir);
bool isNodeTestFileName(std::string_view name, std::string_view rel);

}  // namespace tessivane::services
