// Protected files (tests, manifests, lock files) and the test edits an approved plan authorises:
// the run-start snapshot of protected files and seeded paths, the revert of changes to protected
// files after a coder reply, and the blackboard keys reserved for the host.
//
// Reverts and authorised edits write through the workspace root without following links: a link
// the agent put in place of a protected file is replaced by the file, and a protected file that
// cannot be written back is reported as failed rather than passed over.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/graph.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

// A Go test file, or a file whose name ends in a Python, TypeScript or JavaScript test suffix.
bool isTestPath(std::string_view path);
// A test path, or a manifest or lock file by its exact base name.
bool isProtectedPath(std::string_view path);

struct TestEditAuthorization {
  std::string Path;
  std::string Old;
  std::string New;
  std::string Reason;

  bool operator==(const TestEditAuthorization&) const = default;
};

nlohmann::ordered_json ToJSON(const TestEditAuthorization& a);
// Keys matched ignoring case, unknown keys ignored; nullopt when the text is not such an object.
std::optional<TestEditAuthorization> decodeTestEditAuthorization(std::string_view text);

using ProtectedSnapshot = std::map<std::string, std::string>;

// Path -> content of every readable protected file below the root (skipped folders left out).
ProtectedSnapshot SnapshotProtectedFiles(std::string_view root);
// Every file path below the root (skipped folders left out).
std::set<std::string> SnapshotSeededPaths(std::string_view root);
// Snapshot test paths whose file is gone, unreadable or changed (sorted).
std::vector<std::string> ChangedProtectedTestPaths(std::string_view root,
                                                   const ProtectedSnapshot& snapshot);

// The authorisations of the "TEST_EDIT_AUTHORIZATION:" lines of the approved plan text. Only the
// plan a person approved is read: instructions that interpolate other nodes' or models' output
// must never be passed here.
std::vector<TestEditAuthorization> ParseTestEditAuthorizations(
    std::string_view approvedPlan, std::string_view goal, const std::vector<std::string>& evidence);
std::vector<TestEditAuthorization> InferStaleCollectionTestAuthorizations(
    std::string_view goal, const std::vector<std::string>& evidence,
    const ProtectedSnapshot& snapshot);
std::vector<TestEditAuthorization> InferMissingPropertyFixtureAuthorizations(
    std::string_view goal, const std::vector<std::string>& evidence,
    const ProtectedSnapshot& snapshot, const std::map<std::string, std::string>& current);

struct ProtectedRevert {
  std::vector<std::string> Reverted;
  std::vector<std::string> Authorized;
  // Changed protected files that could not be written back; the check fails on them.
  std::vector<std::string> Failed;

  // "agentloop: protected file(s) could not be restored: a, b", or Ok.
  base::Status Err() const;
};

ProtectedRevert RevertProtectedChangesScoped(
    std::string_view root, const ProtectedSnapshot& snapshot,
    const std::vector<std::string>& touched, const std::vector<TestEditAuthorization>& auths,
    const std::function<bool(const std::string&)>& allow = nullptr);
std::vector<std::string> ApplyExactTestEditAuthorizations(
    std::string_view root, const ProtectedSnapshot& snapshot,
    const std::vector<TestEditAuthorization>& auths);
bool matchesAuthorizedTestEdit(std::string_view current, std::string_view expected);

bool isHostReservedBlackboardKey(std::string_view key);
std::string ExecutionEvidenceBlackboardKey(const Node* node);

namespace detail {
std::set<std::string> tokenSet(std::string_view text);
std::vector<std::string> quotedValues(std::string_view text);
bool equalFoldSlice(const std::vector<std::string>& a, const std::vector<std::string>& b);
std::string appendCollectionLiteral(std::string_view literal, std::string_view value);
bool replacementIntroducesGoalContract(std::string_view oldText, std::string_view newText,
                                       const std::set<std::string>& goalTokens);
bool replacementPreservesAssertionStrength(std::string_view oldText, std::string_view newText);
std::pair<std::vector<std::string>, bool> insertedLines(std::string_view oldText,
                                                        std::string_view newText);
std::string resolveProtectedSnapshotPath(std::string_view raw, const ProtectedSnapshot& snapshot);
}  // namespace detail

}  // namespace tessivane::agentloop
