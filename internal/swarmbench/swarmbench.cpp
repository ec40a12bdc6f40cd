#include "internal/swarmbench/swarmbench.h"

#include <re2/re2.h>

namespace tessivane::swarmbench {
namespace {

template <int RunBehavior::*Field>
int Read(const RunBehavior& b) {
  return b.*Field;
}

}  // namespace

const std::map<std::string, MetricAccessor, std::less<>>& runBehaviorMetrics() {
  static const auto* metrics = new std::map<std::string, MetricAccessor, std::less<>>{
      {"task_count", Read<&RunBehavior::TaskCount>},
      {"distinct_nodes", Read<&RunBehavior::DistinctNodes>},
      {"node_visits", Read<&RunBehavior::NodeVisits>},
      {"node_failures", Read<&RunBehavior::NodeFailures>},
      {"retries", Read<&RunBehavior::Retries>},
      {"recovery_cycles", Read<&RunBehavior::RecoveryCycles>},
      {"replans", Read<&RunBehavior::Replans>},
      {"model_swaps", Read<&RunBehavior::ModelSwaps>},
      {"rollbacks", Read<&RunBehavior::Rollbacks>},
      {"stuck_escalations", Read<&RunBehavior::StuckEscalations>},
      {"recovery_exhausted", Read<&RunBehavior::RecoveryExhausted>},
      {"guidance_requests", Read<&RunBehavior::GuidanceRequests>},
      {"distinct_failures", Read<&RunBehavior::DistinctFailures>},
      {"max_failure_repeat", Read<&RunBehavior::MaxFailureRepeat>},
      {"tool_calls", Read<&RunBehavior::ToolCalls>},
      {"llm_calls", Read<&RunBehavior::LLMCalls>},
  };
  return *metrics;
}

const std::map<std::string, int, std::less<>>& DifficultyOrder() {
  static const auto* order = new std::map<std::string, int, std::less<>>{
      {"easy", 0}, {"intermediate", 1}, {"hard", 2}, {"extra-hard", 3}};
  return *order;
}

bool IsChallengeTag(std::string_view tag) {
  static const RE2* pattern = new RE2(std::string(kChallengeTagPattern));
  return RE2::FullMatch(tag, *pattern);
}

}  // namespace tessivane::swarmbench
