// Run statistics: one row per finished swarm run (outcome, times, tokens and cost by model, time
// per phase, failures by class, task count) in the central table swarm_run_stats.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/event.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/data/store.h"
#include "internal/swarmstats/pricing.h"

namespace tessivane::swarmstats {

using Time = agentloop::Time;  // the default value is the zero time

struct RunStat {
  std::string ID;
  std::string Goal;
  std::string LoopID;
  std::string Outcome;  // "completed" or "failed"
  Time StartedAt{};
  Time EndedAt{};
  int64_t DurationMs = 0;
  int64_t TotalInput = 0;
  int64_t TotalOutput = 0;
  double CostUsd = 0;
  std::map<std::string, ModelCost> ByModel;
  std::map<std::string, int64_t> PhaseMs;
  int FailureCount = 0;
  std::map<std::string, int> FailureTypes;
  int TaskCount = 0;
  int RecoveryCycles = 0;  // not stored
  int LoopVersion = 0;
  Time CreatedAt{};
};

// The copy handed to cloud synchronisation.
base::OrderedJson ToJSON(const RunStat& s);

class Repo {
 public:
  // A repo without a database ignores writes and lists nothing.
  explicit Repo(data::DBHandle db) : db_(std::move(db)) {}

  // Inserts the row, or updates every column but id and created_at when the id exists.
  base::Status Record(const RunStat& stat);
  // All rows by created_at ascending; with a limit above 0 only the newest `limit` rows.
  base::Result<std::vector<RunStat>> List(int limit);
  // Recomputes the cost of every row with per-model counts; returns the rows rewritten.
  base::Result<int> RepriceAll(const PriceTable* table, const ModelPricing* pricing);
  // The largest loop_version stored, 0 for none.
  base::Result<int> MaxLoopVersion();

 private:
  data::DBHandle db_;
};

Repo NewRepo(data::DBHandle db);

struct CaptureResult {
  std::map<std::string, int64_t> PhaseMs;
  int FailureCount = 0;
  std::map<std::string, int> FailureTypes;
  int TaskCount = 0;
  std::chrono::nanoseconds Span{0};
  int RecoveryCycles = 0;
};

// Phase times, failures, task count, time span and recovery cycles of a run's events.
CaptureResult Capture(const std::vector<agentloop::Event>& events);

// The node id without its task prefix; "" for no phase (also "end", "fail", "start", "tasks"
// and "breakdown").
std::string PhaseOf(std::string_view node_id);

namespace detail {
std::string classifyFailure(std::string_view node_id, std::string_view detail);
// The task prefix of a node id ("t3." of "t3.code"), or "".
std::string_view taskPrefix(std::string_view node_id);
}  // namespace detail

}  // namespace tessivane::swarmstats
