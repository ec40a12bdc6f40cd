// The file and path bookkeeping of agent-worktree verification: which paths a pass verifies,
// the content hashes it records, the git queries of a worktree and the signed attestation of a
// worktree function's result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/data/verify_workspace_repo.h"
#include "internal/verify/attest/attest.h"

namespace tessivane::services {

// Trimmed, one leading "./" removed; only verifiable sources outside hidden and excluded folders
// and not minified; unique, sorted.
std::vector<std::string> staticVerifyPaths(const std::vector<std::string>& paths);
// One entry per readable or missing file in input order: the lower-case hex SHA-256 of its bytes
// (read in blocks), or Deleted for a missing file; other read errors skip the path.
std::vector<data::VerifyWorkspaceFile> hashWorkspacePaths(std::string_view folder,
                                                          const std::vector<std::string>& paths);
// Every path of every list, trimmed, one leading "./" removed, empty ones dropped; unique, sorted.
std::vector<std::string> unionVerifyPaths(const std::vector<std::vector<std::string>>& lists);
// The worktree's HEAD revision; "" on any failure. Git runs under the neutral configuration and
// the worktree's ".git" link must lead beneath `owner` (the project repository; "" the folder).
std::string workspaceRevision(const base::Context& ctx, std::string_view folder,
                              std::string_view owner = {});
// The worktree's changed and untracked files (8-second limit); empty on any failure.
std::vector<std::string> workspaceChangedFiles(const base::Context& ctx, std::string_view folder,
                                               std::string_view owner = {});

// Sets Signature (standard base64) and Signer (public key hex) over the symbol's workspace
// statement (`cloudsync::WorkspaceSymbolDigest`) for the run.
void signWorkspaceSymbol(std::string_view runID, data::VerifyWorkspaceSymbol& s,
                         const verify::attest::Signer& signer);

}  // namespace tessivane::services
