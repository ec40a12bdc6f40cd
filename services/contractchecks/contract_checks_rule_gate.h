// The workspace rule gate's file inventory: which files it tracks, their fingerprints, and the
// paths that changed between two inventories.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/contractchecks/contract_checks.h"

namespace tessivane::base {
class ConfinedRoot;
}

namespace tessivane::services {

// Whether the gate tracks a file: a source path static analysis handles, or a configuration file
// whose change forces a full index rebuild.
bool ruleGateInventoryTracks(std::string_view rel, std::string_view name);
// The fingerprint of `rel` inside the workspace: the SHA-256 of its content, or "symlink:"
// and its target, "special:" and its type, "oversized:" and its size, or "unreadable". A null
// `info` is an entry that could not be examined.
std::string ruleGateFileHash(const base::ConfinedRoot& dir, const std::string& rel,
                             const struct stat* info);
// A file's type bits in the standard file-mode text form ("p---------" for a named pipe).
std::string ruleGateFileMode(mode_t mode);
// The paths whose fingerprints differ, were added or were removed, sorted; and whether one of
// them is a configuration file.
std::pair<std::vector<std::string>, bool> ruleGateChangedPaths(const ruleGateInventory& before,
                                                               const ruleGateInventory& after);
// Trimmed, cleaned in slash form, a leading "./" dropped; empty stays empty.
std::string normalizeRuleGatePath(std::string_view path);
// The lower-case hex SHA-256 of the trimmed text.
std::string ruleTextHash(std::string_view text);

}  // namespace tessivane::services
