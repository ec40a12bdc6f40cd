// Parsing of `git status --porcelain=v1 -z` output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessivane::gitexec {

// The paths of NUL-separated porcelain entries, sorted: entries of 3 bytes or fewer are skipped,
// the path is the trimmed text after the 3-byte status prefix, and the entry after a rename or
// copy ("R" or "C" in either status column) is its source path and skipped.
std::vector<std::string> changedFilesFromPorcelainZ(std::string_view out);

}  // namespace tessivane::gitexec
