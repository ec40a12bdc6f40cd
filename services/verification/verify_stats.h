// The verification stats of a project root as every listener sees them, built from the stored
// snapshot or from the live progress, the "verify:updated" payload, and the per-key throttle of
// stats publications.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_fwd.h"
#include "internal/base/timer.h"
#include "internal/data/verify_functions_repo.h"
#include "services/verification/verify_progress.h"

namespace tessivane::services {

struct Stats {
  std::string ProjectRoot;
  int64_t RunID = 0;
  int64_t Revision = 0;
  std::string Status;
  std::string Phase;
  std::string PhaseLabel;
  int64_t CompletedFiles = 0;
  int64_t TotalFiles = 0;
  int64_t Batch = 0;
  int64_t Batches = 0;
  int64_t InFlight = 0;
  int64_t WorkerLimit = 0;
  int64_t JudgmentTotal = 0;
  int64_t JudgmentCompleted = 0;
  int64_t RunJudgmentTotal = 0;
  int64_t RunJudgmentCompleted = 0;
  int64_t PendingExtraction = 0;
  int64_t PendingEval = 0;
  int64_t Clean = 0;
  int64_t Warning = 0;
  int64_t Failed = 0;
  int64_t Unknown = 0;
  int64_t Total = 0;
  bool Running = false;
  int64_t Security = 0;
  int64_t RulesTotal = 0;
  int64_t RulesFailing = 0;
  int64_t RulesWarnings = 0;
  int64_t RulesPassing = 0;
  int64_t RulesPending = 0;
  int64_t RulesUnavailable = 0;
  std::string LastValidatedAt;
  int64_t Generation = 0;
  std::string ScopeKind;
  std::string ScopeLabel;
  std::string PassKind;
  int64_t PassTotal = 0;
  int64_t PassDone = 0;
  std::vector<liveWorkItem> LiveItems;
  int64_t LastRunDurationMs = 0;
  double LastRunRate = 0;
  int64_t FilesProcessed = 0;
  std::string Stage;
  int64_t StageSinceMs = 0;
  int64_t FilesParsed = 0;
  int64_t SymbolsTotal = 0;

  bool operator==(const Stats&) const = default;
  base::OrderedJson ToJSON() const;
};

// The label shown for a phase.
std::string verifyPhaseLabel(std::string_view phase);

// The payload of "verify:updated".
struct verifyUpdatedEvent {
  std::string ProjectRoot;
  int64_t RunID = 0;
  int64_t Revision = 0;
  int64_t Generation = 0;
  bool Running = false;
  std::string Status;
  std::string Phase;

  static verifyUpdatedEvent From(const Stats& s);
  base::OrderedJson ToJSON() const;
};

Stats statsFromVerifySnapshot(std::string_view root, const data::VerifySnapshot& snap);
Stats statsFromProgress(std::string_view root, bool running, const verifyProgress& p,
                        const data::VerifyStatsCounts& counts, base::Clock::time_point now);
Stats attachLiveVerifyStatus(Stats s, const verifyProgress& p, base::Clock::time_point now);
// The stored run state of a root's live progress.
data::VerifyRunState runStateFromProgress(std::string_view root, bool running,
                                          const verifyProgress& p);
data::VerifySnapshot overlayLiveVerifyRun(bool live, data::VerifySnapshot snap,
                                          const verifyProgress& p);

// Spaces the emissions of each key by at least `interval`: the first request of a quiet key emits
// at once on the caller's task; a burst adds one trailing emission at the end of the interval.
class statsThrottle : public std::enable_shared_from_this<statsThrottle> {
 public:
  statsThrottle(std::chrono::nanoseconds interval, std::function<void(const std::string&)> emit,
                std::shared_ptr<base::SteadyClock> clock);
  void request(const std::string& key);
  // Drops pending trailing emissions; nothing is emitted afterwards.
  void stop();

 private:
  void fire(const std::string& key);

  const std::chrono::nanoseconds interval;
  const std::function<void(const std::string&)> emit;
  const std::shared_ptr<base::SteadyClock> clock;
  std::mutex mu;
  std::map<std::string, base::Clock::time_point> last;
  std::map<std::string, std::shared_ptr<base::Timer>> trailing;
  bool stopped = false;
};

}  // namespace tessivane::services
