// Internals of the oracle stage: slots, settlement and progress, and the helpers that assemble
// one symbol's oracle input.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/verify/libcontracts/libcontracts.h"
#include "internal/verify/oracle/oracle.h"
#include "internal/verify/pipeline/engine.h"

namespace tessivane::verify::pipeline {

struct HashLess {
  bool operator()(const Hash& a, const Hash& b) const { return a.bytes < b.bytes; }
};
using oracleJudgments = std::map<Hash, oracle::Judgment, HashLess>;

// One eligible symbol: its outcome index, its oracle key and its input (emptied once the input
// moved into the key's state).
struct oracleSlot {
  int i = 0;
  Hash key;
  std::shared_ptr<const oracle::Input> in;
};

// A group of slots that share one question, with its judgment (absent when judging failed).
struct settleItem {
  std::vector<oracleSlot> group;
  std::optional<oracle::Judgment> judgment;
  std::shared_ptr<const oracle::Input> in;
};

struct oracleProgressState {
  int total = 0;
  int completed = 0;
  std::mutex mu;
  std::function<void(const OracleProgress&)> progress;
  void emit();
  void advance(int n);
};

// Applies groups to outcomes on four workers and delivers them in chunks of at most 256 slots;
// at most 4096 slots wait. The first failure of the settle function stops all delivery.
class settleQueue {
 public:
  settleQueue(std::function<base::Status(const std::vector<settleItem>&, int)> settle,
              oracleProgressState* progress, std::function<void()> onFailure);
  ~settleQueue();
  void enqueue(std::vector<settleItem> items);
  bool failed() const;
  std::optional<base::Error> finish();

 private:
  void work();
  std::function<base::Status(const std::vector<settleItem>&, int)> settle_;
  oracleProgressState* progress_;
  std::function<void()> onFailure_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<settleItem> queue_;
  int queuedSlots_ = 0;
  bool closed_ = false;
  mutable std::mutex errMu_;
  std::optional<base::Error> err_;
  std::vector<std::thread> workers_;
};

void mergeJudgment(SymbolOutcome& o, const oracle::Judgment& j);
void shuffleOracleSlots(std::vector<oracleSlot>& slots, int64_t seed);
bool buildOracleBatch(std::vector<oracleSlot>& batch, const base::Context& stop,
                      const std::function<void(oracleSlot&)>& build);
void persistOracleJudgments(const base::Context& ctx, store::Store* st,
                            const oracleJudgments& judgments);
// Starts the one-second memory-reclaim task; the returned function stops it and waits for it.
std::function<void()> startOracleReclaim();

std::string bodyLine(std::string_view body, int64_t line);
std::string findCallLine(std::string_view body, std::string_view name);
bool callsByName(std::string_view line, std::string_view needle);
std::string renderUsageFact(std::string_view kind, std::string_view operand,
                            std::string_view detail);
std::string renderUsageFacts(const std::vector<UsageFact>& facts);
std::string renderUsageDetails(const std::vector<UsageFact>& facts);
std::string callerUsageFor(const graph::Graph& g, const std::vector<SymbolOutcome>& outcomes,
                           int caller, int target);
std::optional<double> parseCmpLiteral(std::string_view text);
std::string callerConsensusSummary(const graph::Graph& g, const graph::SymbolList& symbols,
                                   const std::vector<SymbolOutcome>& outcomes, int target);
std::vector<oracle::CallerSnippet> callerSnippets(const graph::Graph& g,
                                                  const graph::SymbolList& symbols,
                                                  const std::vector<std::string>& bodies,
                                                  const std::vector<SymbolOutcome>& outcomes,
                                                  int target, int limit, bool callerContext);
std::shared_ptr<spec::CallerContext> optionalCallerContext(
    bool on, const graph::Graph& g, const graph::SymbolList& symbols,
    const std::vector<std::string>& bodies, const std::vector<SymbolOutcome>& outcomes, int caller,
    int target, const CallSite* site);
struct libraryEnvResult {
  bool scopeAvailable = false;
  std::set<std::string, std::less<>> names;
  std::map<std::string, libcontracts::Binding> imports;
};
libraryEnvResult libraryEnv(const std::vector<core::FunctionDependency>& deps, bool scopeAvailable);

}  // namespace tessivane::verify::pipeline
