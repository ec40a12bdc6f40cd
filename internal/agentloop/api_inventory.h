// The local API inventory shown to a coder before it writes: exported Go and TypeScript or
// JavaScript symbols in and around the task's files, with the files that call or reference them.
#pragma once

#include <string_view>

namespace tessivane::agentloop {

// Whether the path's extension (lower-cased) is ".go", ".js", ".ts", ".jsx" or ".tsx".
bool isSourceAPIPath(std::string_view path);

}  // namespace tessivane::agentloop
