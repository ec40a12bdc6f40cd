// Protected files (tests, manifests, lock files) and the test edits an approved plan authorises:
// the run-start snapshot of protected files, the revert of changes to them after a coder reply,
// and the blackboard keys reserved for the host.
#pragma once

#include <string_view>

namespace tessivane::agentloop {

// A Go test file, or a file whose name ends in a Python, TypeScript or JavaScript test suffix.
bool isTestPath(std::string_view path);
// A test path, or a manifest or lock file by its exact base name.
bool isProtectedPath(std::string_view path);

}  // namespace tessivane::agentloop
