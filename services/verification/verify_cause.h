// Why a verification pass runs and who made the change it verifies: the cause travels in the
// request's context; a process-wide registry remembers, for two minutes, who changed which file
// of which root, so the indexer's source-change notification can name the author.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json_fwd.h"
#include "internal/base/time.h"
#include "internal/core/vocabulary.h"

namespace tessivane::services {

// What triggered a verification (the agent bus's activity cause). An empty Trigger means there
// is no cause.
struct ActivityCause {
  std::string Trigger;
  std::string Actor;  // "user", "agent" or empty
  std::string RunID;
  std::string PluginID;
  std::string AgentTitle;
  std::vector<std::string> FilePaths;
  int64_t FileCount = 0;

  bool operator==(const ActivityCause&) const = default;
  // "trigger", then "actor", "runId", "pluginId", "agentTitle", "filePaths", "fileCount", each
  // left out when empty.
  base::OrderedJson ToJSON() const;
};

// A child context carrying the cause; the context unchanged for a blank trigger.
base::Context withVerifyCause(const base::Context& ctx, const ActivityCause& cause);
// The context unchanged when it already carries a cause, else withVerifyCause.
base::Context withDefaultVerifyCause(const base::Context& ctx, const ActivityCause& cause);
// The context's cause; found only for a non-empty trigger.
std::pair<ActivityCause, bool> verifyCauseFrom(const base::Context* ctx);
std::pair<ActivityCause, bool> verifyCauseFrom(const base::Context& ctx);

// Paths under the root made relative (absolute ones against the root and its resolved form),
// cleaned, without "." and paths leaving the root, each once, sorted.
std::vector<std::string> relativeChangePaths(std::string_view root,
                                             const std::vector<std::string>& paths);
// The registry's key of a root: absolute, links resolved where possible; empty for a blank root.
std::string changeRootKey(std::string_view root);

// The "files_changed" cause of changed paths, naming the author's actor, run, plugin and title;
// at most 100 paths listed, all counted.
ActivityCause filesChangedCause(std::string_view root, const std::vector<std::string>& paths,
                                const ActivityCause& author);
// Notes the author of changed paths of a root for 120 s.
void noteChangeAuthor(std::string_view root, const std::vector<std::string>& paths,
                      ActivityCause author);
// The author of changed paths when every path has a fresh note by one actor and run; the notes
// are used up then. A single unexplained or differently authored path answers not found and
// removes nothing.
std::pair<ActivityCause, bool> takeChangeAuthor(std::string_view root,
                                                const std::vector<std::string>& paths);

// The author of a swarm's merge.
ActivityCause swarmAuthor(const core::Swarm& swarm);
// Notes the author of every path a merge of `ref` into the repository would change.
void announceMergeAuthor(const base::Context& ctx, std::string_view repoRoot, std::string_view ref,
                         const ActivityCause& author);

inline constexpr std::chrono::seconds kChangeAuthorTTL{120};

namespace detail {
// Replaces the registry's clock (null: the system clock) and empties the registry; for tests.
void setChangeAuthorClockForTesting(const base::WallClock* clock);
}  // namespace detail

}  // namespace tessivane::services
