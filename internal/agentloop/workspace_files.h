// A bounded, text-only picture of a workspace for prompts and goal checks: the sorted listing of
// visible files and clamped reads of their first bytes. Symbolic links are never followed: a link
// is neither listed nor read, and reads below the workspace root refuse any link on the way, so
// a link the agent planted cannot carry a file from outside the workspace into a prompt. Nothing
// here writes or reports an error: what cannot be read is not part of the picture.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/confined_root.h"

namespace tessivane::agentloop {

inline constexpr size_t kMaxVisibleFileBytes = 2097152;
inline constexpr size_t kBinarySniffBytes = 8192;
inline constexpr size_t kListingStop = 480;  // the walk stops once a listing holds more
// Appended to a clipped read; the workspace block recognises clipped texts by it.
inline constexpr std::string_view kTruncationMarker = "\n\u2026 (truncated)";

// The sorted root-relative paths of the visible files below `root`, at most kListingStop + 1.
std::vector<std::string> collectTree(std::string_view root);

// Whether the entry at `path` (its lstat in `entry`) belongs in a listing.
bool visibleWorkspaceFile(std::string_view path, const struct stat& entry);
// True when the file cannot be opened (or is a link) or its first 8,192 bytes hold a zero byte.
bool looksBinary(std::string_view path);
// The first `limit` bytes of a text file (with kTruncationMarker when longer); nullopt for a
// missing, empty, binary, non-regular or linked file.
std::optional<std::string> readClamped(std::string_view path, size_t limit);

// The same, relative to an open workspace root: every component is resolved without following
// links.
bool visibleWorkspaceFileAt(const base::ConfinedRoot& root, std::string_view rel,
                            const struct stat& entry);
bool looksBinaryAt(const base::ConfinedRoot& root, std::string_view rel);
std::optional<std::string> readClampedAt(const base::ConfinedRoot& root, std::string_view rel,
                                         size_t limit);
// readClampedAt on a root opened from `root`; nullopt when it cannot be opened.
std::optional<std::string> readClampedIn(std::string_view root, std::string_view rel, size_t limit);
// The whole content of a regular file below the root, read without following links.
std::optional<std::string> readFileAt(const base::ConfinedRoot& root, std::string_view rel);

// What a workspace walk does after visiting an entry.
enum class WalkStep { kContinue, kSkipDir, kStop };

// Walks every entry below the root depth-first, each folder's entries in ascending name order,
// without following links. Entries and folders that cannot be read are passed over. With
// `skip_dirs`, folders whose own name is one of the skipped workspace folder names are not
// entered (`visit` is not called for them).
void walkWorkspace(
    const base::ConfinedRoot& root, bool skip_dirs,
    const std::function<WalkStep(const std::string& rel, const struct stat& st)>& visit);

}  // namespace tessivane::agentloop
