// The verification pipeline: parses source files in chunks, pre-analyses and extracts every
// function (extractions cached by code hash), binds project types, builds the call graph,
// composes specs bottom-up, derives node hashes, takes fresh verdicts from the cache and verifies
// the rest, and reports one outcome per function.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/verify/astmirror/astmirror.h"
#include "internal/verify/graph/graph.h"
#include "internal/verify/oracle/input.h"
#include "internal/verify/oracle/oracle.h"
#include "internal/verify/parse/parse.h"
#include "internal/verify/pipeline/decltext.h"
#include "internal/verify/pipeline/metrics.h"
#include "internal/verify/store/store.h"
#include "internal/verify/types.h"

namespace tessivane::verify::pipeline {

// Mixed into every extraction and verdict key; raising it invalidates the whole cache.
inline constexpr uint32_t runCacheEpoch = 2;

struct ExtractInput {
  std::shared_ptr<parse::Symbol> Sym;
  std::string BodyText;
  const astmirror::Node* Mirror = nullptr;  // the function's syntax mirror
  std::string_view Src;                     // the whole file
  Hash CodeHash;                            // the extraction cache key
};

struct VerifyInput {
  std::shared_ptr<parse::Symbol> Sym;
  std::string BodyText;
  verify::Extraction Extraction;  // its spec is the composed one
  Spec OwnSpec;
  std::vector<Spec> CalleeSpecs;
  std::optional<std::map<std::string, Spec>> CalleeByName;
  std::vector<std::string> OpaqueDeps;
  Hash NodeHash;  // the verdict cache key
  int64_t BlastRadius = 0;
};

class Extractor {
 public:
  virtual ~Extractor() = default;
  virtual base::Result<Extraction> Extract(const base::Context& ctx, const ExtractInput& in) = 0;
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual base::Result<Verdict> Verify(const base::Context& ctx, const VerifyInput& in) = 0;
};

struct CalleeFound {
  Spec spec;
  bool inCycle = false;
  bool found = false;
};
// The function spec of the callee a called name resolves to, whether it shares the caller's
// component, and whether one was found.
using CalleeLookup = std::function<CalleeFound(std::string_view name)>;

class Composer {
 public:
  virtual ~Composer() = default;
  virtual Spec Compose(const Extraction& x, const CalleeLookup& callees) = 0;
};

// The model judge of the oracle stage: the content key of an input, and its judgment.
class OracleJudge {
 public:
  virtual ~OracleJudge() = default;
  virtual Hash Key(const oracle::Input& in) = 0;
  virtual base::Result<oracle::Judgment> Judge(const base::Context& ctx,
                                               const oracle::Input& in) = 0;
};

// Offered by a judge that can confirm proposed findings against the body.
class oracleFindingConfirmer {
 public:
  virtual ~oracleFindingConfirmer() = default;
  virtual base::Result<std::vector<RuleResult>> ConfirmFindings(
      const base::Context& ctx, const oracle::Input& in,
      const std::vector<RuleResult>& findings) = 0;
};

// The function oracle as the stage's judge, with confirmation.
class FunctionOracleJudge : public OracleJudge, public oracleFindingConfirmer {
 public:
  explicit FunctionOracleJudge(std::shared_ptr<oracle::Oracle> o) : o_(std::move(o)) {}
  Hash Key(const oracle::Input& in) override { return o_->Key(in); }
  base::Result<oracle::Judgment> Judge(const base::Context& ctx, const oracle::Input& in) override {
    return o_->Judge(ctx, in);
  }
  base::Result<std::vector<RuleResult>> ConfirmFindings(
      const base::Context& ctx, const oracle::Input& in,
      const std::vector<RuleResult>& findings) override {
    return o_->ConfirmFindings(ctx, in, findings);
  }

 private:
  std::shared_ptr<oracle::Oracle> o_;
};

struct SymbolOutcome {
  std::shared_ptr<parse::Symbol> Sym;
  SymbolRecord Record;
  verify::Extraction Extraction;
  bool ExtractionFromCache = false;
  verify::Verdict Verdict;
  bool VerdictFromCache = false;
  std::string FileRole;
  std::optional<std::map<std::string, std::string>> TypeFiles;
  bool OracleUsed = false;
  std::optional<base::Error> Err;
};

struct OracleProgress {
  int Total = 0;
  int Completed = 0;
};

struct OracleCompletion {
  int Total = 0;
  std::vector<SymbolOutcome> Outcomes;
};

struct Options {
  int ContextVersion = 0;
  int Concurrency = 0;
  uint32_t ExtractorVersion = 0;
  uint32_t VerifierVersion = 0;
  bool ForceCompute = false;
  std::string SourceRoot;
  std::shared_ptr<pipeline::Composer> Composer;
  LLMSpy* Spy = nullptr;
  std::shared_ptr<OracleJudge> Oracle;
  int OracleConcurrency = 0;
  int OracleLimit = 0;
  int64_t OracleSampleSeed = 0;
  std::function<bool(const parse::Symbol&)> OracleInclude;
  std::function<std::vector<RuleRef>(const parse::Symbol&)> ExistingRules;
  std::function<void(const parse::Symbol&, std::string_view stage, std::string_view detail)>
      Progress;
  std::function<void(const pipeline::OracleProgress&)> OracleProgress;
  std::function<base::Status(int)> OracleWindow;
  std::function<base::Status(const pipeline::OracleCompletion&)> OracleCompletion;
  std::function<base::Status(const base::Context&, const std::vector<SymbolOutcome>&)>
      ChunkExtracted;
  pipeline::StageObserver StageObserver;
};

struct RunResult {
  std::vector<SymbolOutcome> Outcomes;
  std::vector<TestCaseRecord> TestCases;
  pipeline::Metrics Metrics;
  graph::Graph Graph;
  graph::Topo Topo;
};

// What Run gives back: no result with the error of a failed run; otherwise the result with the
// context's error, if any (then the result is partial).
struct RunReturn {
  std::optional<RunResult> Result;
  std::optional<base::Error> Err;
};

struct oracleSlot;
struct oracleProgressState;

// The run tables the oracle stage reads, indexed by symbol; the last four may be shorter.
struct oracleTables {
  const graph::Graph* g = nullptr;
  const graph::SymbolList* symbols = nullptr;
  const std::vector<std::string>* bodies = nullptr;
  std::vector<SymbolOutcome>* outcomes = nullptr;
  const std::vector<Spec>* specs = nullptr;
  const std::vector<std::vector<std::string>>* captures = nullptr;
  const std::vector<core::FunctionEnvironment>* envs = nullptr;
  const std::vector<char>* scopeUnavailable = nullptr;
};

class Engine {
 public:
  store::Store* Store = nullptr;
  std::shared_ptr<pipeline::Extractor> Extractor;
  std::shared_ptr<pipeline::Verifier> Verifier;
  Options Opts;

  RunReturn Run(const base::Context& ctx, const std::vector<parse::FileSource>& files);

  declarationTexts& declTexts();
  // The oracle input of symbol `i`.
  oracle::Input oracleInput(const oracleTables& t, int i);
  // Judges the selected symbols and merges the judgments into the outcomes in place.
  base::Status runOracle(const base::Context& ctx, Metrics& m, const oracleTables& t);
  base::Status runOracleStream(const base::Context& ctx, Metrics& m, const oracleTables& t,
                               std::vector<oracleSlot> slots, oracleProgressState& progress);
  // Runs `work` for 0 … count−1, handed out in order to at most the worker count of tasks.
  void parallelOver(size_t count, const std::function<void(size_t)>& work) const;

 private:
  struct runState;
  void preAnalyseFile(runState& st, const parse::FileResult& file, const std::vector<int>& indices);
  void extractSymbols(const base::Context& ctx, runState& st, const std::vector<int>& chunk);
  void freeOSMemoryIfGrew();

  std::once_flag declOnce_;
  std::unique_ptr<declarationTexts> decl_;
  uint64_t lastSystemHeap_ = 0;
  bool released_ = false;
};

namespace detail {
// Called before each function's pre-analysis when set; tests use it to make a file's analysis
// fail part-way.
inline std::function<void(const parse::Symbol&)> preAnalysisProbe;
}  // namespace detail

// Releases free memory to the system the first time and whenever the heap grew by 1 GiB since.
void reclaimIfGrew(uint64_t& mark, bool& released);

// Runs `work(index)`; an exception thrown by it is logged and contained. A crash (a signal) is
// not an exception and cannot be contained.
void safely(size_t index, const std::function<void(size_t)>& work);

}  // namespace tessivane::verify::pipeline
