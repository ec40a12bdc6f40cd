// Test files told by their names.
#pragma once

#include <string_view>

namespace tessivane::services {

// Whether a file name (compared in lower case) names a test file: Go, Python, Ruby, Elixir and
// Java test names and the ".test."/".spec." forms of JavaScript and TypeScript.
bool isTestFileName(std::string_view name);

}  // namespace tessivane::services
