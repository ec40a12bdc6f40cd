// The live progress of verification per project root, the phase and stage telemetry of a pass
// (log lines, analytics events, the 30 s heartbeat), slow-write warnings, the model-call wrapper
// that counts calls in flight, and the activity tracker of an agent's verification job.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json_fwd.h"
#include "internal/base/time.h"
#include "internal/base/timer.h"
#include "internal/guardian/guardian.h"
#include "internal/verify/pipeline/metrics.h"
#include "internal/verify/types.h"

namespace tessivane::services {

// What is being worked on now.
struct liveWorkItem {
  std::string Name;
  std::string File;
  std::string Symbol;
  std::string State;
  std::string Kind;

  bool operator==(const liveWorkItem&) const = default;
  // "name", "file", "symbol", "state", "kind"; file, symbol and kind left out when empty.
  base::OrderedJson ToJSON() const;
};

// The in-memory progress of one root. A zero time point means "not set".
struct verifyProgress {
  std::string phase;
  std::string status;
  int64_t runID = 0;
  int64_t generation = 0;
  std::string inputFingerprint;
  int64_t completedFiles = 0;
  int64_t totalFiles = 0;
  int64_t batch = 0;
  int64_t batches = 0;
  int64_t inFlight = 0;
  int64_t workerLimit = 0;
  int64_t judgmentTotal = 0;
  int64_t judgmentDone = 0;
  int64_t judgmentCountedTotal = 0;
  int64_t runJudgmentTotal = 0;
  int64_t runJudgmentDone = 0;
  std::string passKind;  // "extracting", "functions" or "rules"
  std::vector<liveWorkItem> liveItems;
  base::Clock::time_point startedAt{};
  int64_t lastRunDurationMs = 0;
  double lastRunRate = 0;
  int64_t filesProcessed = 0;
  std::string lastStage;
  base::Clock::time_point lastStageAt{};
  int64_t filesParsed = 0;
  int64_t symbolsTotal = 0;
};

// Whether the pipeline stage is one shown to the user ("parse" ... "total").
bool isVerifyStageName(std::string_view stage);

// The timing of a finished pass, taken once when it is first read as complete.
void recordCompletedPass(verifyProgress& p, base::Clock::time_point now);
// The judgment window advanced to (total, done); the run counters follow.
void applyJudgmentProgress(verifyProgress& p, int64_t total, int64_t done);
// The window's total set and `committed` more judgments counted as done.
void advanceCommittedJudgments(verifyProgress& p, int64_t total, int64_t committed);

// Where telemetry goes: log lines, analytics events, and the anonymous key of a root.
struct verifyTelemetrySink {
  std::function<void(std::string_view line)> log;  // empty: the process's logger
  std::function<void(std::string_view event, const base::Json& props)> track;  // empty: analytics
  std::function<std::string(std::string_view root)> rootKey;                   // empty: no key
  std::shared_ptr<base::SteadyClock> clock;  // null: the real clock

  void Log(std::string_view line) const;
  void Track(std::string_view event, const base::Json& props) const;
  std::string RootKey(std::string_view root) const;
  base::Clock::time_point Now() const;
};

// A duration as the log lines print it: rounded to the millisecond, Go's form ("1.5s").
std::string verifyDurationText(std::chrono::nanoseconds d);

// Phase timing per root: logs and tracks each change of phase and the end of a pass.
class phaseTimer {
 public:
  explicit phaseTimer(verifyTelemetrySink sink) : sink_(std::move(sink)) {}
  void Enter(std::string_view root, std::string_view phase, int64_t runID, const base::Json& extra);
  void Finish(std::string_view root, const base::Json& extra);

 private:
  struct phaseMark {
    std::string phase;
    base::Clock::time_point started;
    int64_t runID = 0;
  };
  verifyTelemetrySink sink_;
  std::mutex mu;
  std::map<std::string, phaseMark, std::less<>> current;
};

// Stage telemetry of one pass.
class stageTelemetry : public std::enable_shared_from_this<stageTelemetry> {
 public:
  stageTelemetry(std::string root, int64_t runID, verifyTelemetrySink sink);
  void Observe(const verify::pipeline::StageSample& sample);
  void Beat(std::string_view phase, int64_t inFlight);
  // Beats every 30 s with what `snapshot` answers until the returned stop function is called;
  // stop waits for a beat under way and may be called again.
  std::function<void()> startHeartbeat(std::function<std::pair<std::string, int64_t>()> snapshot);

  static constexpr std::chrono::seconds kHeartbeatInterval{30};

 private:
  std::string root;
  int64_t runID;
  verifyTelemetrySink sink_;
  base::Clock::time_point start;
  std::mutex mu;
  verify::pipeline::StageSample last;
  base::Clock::time_point lastAt{};
  bool haveLast = false;
};

// "[verify] slow ..." for a write of 250 ms or more.
void noteSlowWriteTo(const std::function<void(std::string_view)>& log, std::string_view operation,
                     std::string_view subject, std::chrono::nanoseconds took);
void noteSlowWrite(std::string_view operation, std::string_view subject,
                   std::chrono::nanoseconds took);

// The verifier client of a pass: tells `onStart` and `onDone` around every call.
class progressVerifyLLM : public verify::LLMClient {
 public:
  progressVerifyLLM(std::shared_ptr<verify::LLMClient> delegate, std::function<void()> onStart,
                    std::function<void()> onDone)
      : delegate(std::move(delegate)), onStart(std::move(onStart)), onDone(std::move(onDone)) {}
  base::Result<verify::LLMResponse> Complete(const base::Context& ctx,
                                             const verify::LLMRequest& req) override;

  std::shared_ptr<verify::LLMClient> delegate;
  std::function<void()> onStart;
  std::function<void()> onDone;
};

// The activity of one verification job of the agent bus: model calls and rule progress, so the
// job can tell when verification has stalled.
class verifyJobActivity : public guardian::CallObserver {
 public:
  explicit verifyJobActivity(std::function<base::Time()> now) : now(std::move(now)) {}
  void touch();
  void CallStarted() override;
  void CallFinished() override;
  std::chrono::nanoseconds idleFor() const;

  std::function<base::Time()> now;
  std::atomic<int64_t> inflight{0};
  std::atomic<int64_t> started{0};
  std::atomic<int64_t> finished{0};
  std::atomic<int64_t> last{0};
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> total{0};
};

// A context carrying the activity, whose guardian calls report to it; unchanged for none.
base::Context withVerifyActivity(const base::Context& ctx,
                                 std::shared_ptr<verifyJobActivity> activity);
std::shared_ptr<verifyJobActivity> verifyActivityFrom(const base::Context& ctx);
void noteVerifyActivity(const base::Context& ctx);
void noteVerifyRuleProgress(const base::Context& ctx, int64_t done, int64_t total);

}  // namespace tessivane::services
