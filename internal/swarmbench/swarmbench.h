// Vocabulary for benchmarking swarm runs against graded challenges: the order of challenge
// difficulties, the form of challenge tags, and the counters of how a run behaved with a table
// from each metric's name to the counter it reads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tessivane::swarmbench {

struct RunBehavior {
  int TaskCount = 0;
  int DistinctNodes = 0;
  int NodeVisits = 0;
  int NodeFailures = 0;
  int Retries = 0;
  int RecoveryCycles = 0;
  int Replans = 0;
  int ModelSwaps = 0;
  int Rollbacks = 0;
  int StuckEscalations = 0;
  int RecoveryExhausted = 0;
  int GuidanceRequests = 0;
  int DistinctFailures = 0;
  int MaxFailureRepeat = 0;
  int ToolCalls = 0;
  int LLMCalls = 0;
};

using MetricAccessor = std::function<int(const RunBehavior&)>;

// Metric name ("task_count", ...) to the counter it reads; 16 entries.
const std::map<std::string, MetricAccessor, std::less<>>& runBehaviorMetrics();

// Difficulty name to rank: easy 0, intermediate 1, hard 2, extra-hard 3.
const std::map<std::string, int, std::less<>>& DifficultyOrder();

// A tag is one or more groups of lower-case letters and digits joined by single hyphens.
inline constexpr std::string_view kChallengeTagPattern = "^[a-z0-9]+(?:-[a-z0-9]+)*$";
bool IsChallengeTag(std::string_view tag);

}  // namespace tessivane::swarmbench
