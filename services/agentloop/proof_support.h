// Shared helpers of the gates and the contract-rules proof chain: the domain digest, canonical
// changed-file lists, safe file paths inside a run's artifact folder, the module-resolution hint
// of a failing test run and the file paths a run goal names.
#pragma once

#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::services {

// "sha256:" and the lower-case hex SHA-256 of domain, one zero byte and payload.
std::string changedClosureHash(std::string_view domain, std::string_view payload);

// Every path trimmed and cleaned; a blank path, ".", an absolute path, ".." or one beginning
// "../" fails the whole list with "unsafe changed path %q". Unique, sorted by bytes.
base::Result<std::vector<std::string>> canonicalChangedClosureFiles(
    const std::vector<std::string>& paths);

// The folder trimmed, made absolute, links resolved and cleaned; it must be an existing folder.
base::Result<std::string> canonicalCoverageDir(std::string_view dir, std::string_view label);
// Whether `target` lies strictly inside `base` (lexically: equal folders do not).
bool coveragePathIsWithin(std::string_view base, std::string_view target);
// The path trimmed and cleaned lexically as a slash-separated path; "" gives ".".
std::string coverageRelPath(std::string_view path);

// Whether `path` equals `root` or lies below it (both cleaned lexically).
bool changedClosurePathContains(std::string_view root, std::string_view path);
// Whether both paths resolve through changedClosureArtifactFile to the same file.
bool changedClosureArtifactPathEqual(std::string_view artifact_dir, std::string_view a,
                                     std::string_view b, std::string_view label);
// The hash of the strict changed-closure verifier configuration a proof map must name.
std::string changedClosureVerifierConfigSHA256();

// At most 1 MiB + 1 byte of a file: (bytes, more than 1 MiB was there), or the open/read error.
inline constexpr size_t kWorkspaceCoverageMaxSourceBytes = 1 << 20;
base::Result<std::pair<std::string, bool>> workspaceCoverageReadSnapshot(const std::string& path);
// "sha256:" and the lower-case hex SHA-256 of the bytes.
std::string workspaceCoverageContentHash(std::string_view bytes);

// An existing regular file inside the artifact folder (a relative path is joined to it), links
// resolved.
base::Result<std::string> changedClosureArtifactFile(std::string_view artifact_dir,
                                                     std::string_view path, std::string_view label);

// A path to write inside the artifact folder: parent folders created with mode 0700 and proved
// not to leave the folder after links are resolved.
base::Result<std::string> changedClosureOutputFile(std::string_view artifact_dir,
                                                   std::string_view rel);

// A paragraph beginning "MODULE RESOLUTION: " when the failure text shows an ES-module import of
// an absolute specifier whose base name names exactly one file of the workspace; else "".
std::string moduleResolutionHint(std::string_view workdir, std::string_view evidence);
// The only file of the workspace with that base name (dependency, build and VCS folders not
// entered), or "".
std::string findWorkspaceFileByBase(const std::string& root, const std::string& base);

// The file paths a goal names: paths with a folder and an extension of one to six letters or
// digits, and bare file names with a source extension; trimmed of white space and ".,;:",
// unique, in order of appearance, at most 8.
std::vector<std::string> GoalNamedArtifacts(std::string_view goal);

}  // namespace tessivane::services
