// The run recorder: owns one run folder while the run is alive. It writes the engine's events
// (events.jsonl), the run's metadata (meta.json), one record per model call (llm/), copies of
// the engine's snapshots (snapshots/), node artifacts (artifacts/) and hands out the run's
// key-value store (kv/).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/completion.h"
#include "internal/agentloop/event.h"
#include "internal/agentloop/llm_router.h"
#include "internal/agentloop/store.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace tessivane::agentloop {

// The object in meta.json.
struct RunMeta {
  std::string RunID;
  std::string Goal;
  std::string Status;  // "proposed", "running", "paused", "done", "failed", "error"
  std::vector<std::string> LLMs;
  int LLMCalls = 0;
  TokenUsage Tokens;
  int MaxParallel = 0;
  std::string RecolloProject;
  std::string Workdir;
  std::string ModelID;
  std::map<std::string, std::string> RoleModels;
  std::string PlanArtifactSHA256;
  Time CreatedAt{};
  Time UpdatedAt{};
};

nlohmann::ordered_json ToJSON(const RunMeta& m);
base::Status FromJSON(const nlohmann::json& j, RunMeta& out);

// What the model-call callback is told about every recorded call.
struct LLMCallTelemetry {
  int Seq = 0;
  std::string Role;
  std::string Model;
  std::string NodeID;
  std::string TaskID;
  int64_t SystemChars = 0;
  int64_t MessageChars = 0;
  int64_t TokensInput = 0;
  int64_t TokensOutput = 0;
  int64_t ToolCalls = 0;
  int64_t DurationMS = 0;
  std::string Error;
};

class Engine;

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  const std::string& Dir() const { return dir_; }

  // Closes events.jsonl; "invalid argument" when it is not open.
  base::Status Close();

  // The run's key-value store (a FileKV in kv/) wrapped so that snapshot and checkpoint writes
  // are mirrored into snapshots/.
  base::Result<std::shared_ptr<agentloop::Store>> Store();

  // Installs (or, with an empty function, clears) the model-call callback.
  void OnLLMCall(std::function<void(const LLMCallTelemetry&)> fn);

  std::shared_ptr<LLM> WrapLLM(std::shared_ptr<LLM> inner, std::string role);
  std::shared_ptr<LLMRouter> WrapRouter(std::shared_ptr<LLMRouter> inner);

  // Appends the event to events.jsonl (flushed to stable storage) and writes the node's
  // artifacts for "node_passed" and "node_failed". Never fails.
  void Record(const Event& e);

  // Records the events of an engine's event channel on a task of its own until the returned stop
  // function runs (or the channel is closed); the stop function then records what is still
  // waiting and returns. The stop function is safe to call more than once.
  std::function<void()> Attach(std::shared_ptr<base::Channel<Event>> events);

  // Merges and writes meta.json.
  base::Status WriteMeta(RunMeta meta);

  // Writes the engine's loop to loop.yaml (the exported loop file); returns the export's or the
  // write's error.
  base::Status SaveLoop(Engine& engine);

  friend base::Result<std::shared_ptr<Recorder>> NewRecorder(const std::string& base_dir,
                                                             const std::string& run_id);

 private:
  class RecStore;
  class RecordingLLM;
  class RecordingRouter;

  explicit Recorder(std::string dir) : dir_(std::move(dir)) {}

  void writeEvent(const Event& e);
  void writeArtifacts(const Event& e);
  void mirrorSnapshot(std::string_view value);

  const std::string dir_;
  std::mutex mu_;
  int llmSeq_ = 0;
  int snapSeq_ = 0;
  int evFd_ = -1;
  TokenUsage usage_;
  int calls_ = 0;
  std::function<void(const LLMCallTelemetry&)> onLLMCall_;
};

// Creates (or reopens) the run folder base_dir/run_id and resumes its counters.
base::Result<std::shared_ptr<Recorder>> NewRecorder(const std::string& base_dir,
                                                    const std::string& run_id);

// Reads meta.json. A read error gives an empty RunMeta and the error; a decoding error gives what
// was decoded and the error.
std::pair<RunMeta, base::Status> ReadMeta(const std::string& run_dir);

// The events of events.jsonl in file order; lines that do not decode are skipped. Fails only when
// the file cannot be read.
base::Result<std::vector<Event>> ReadEvents(const std::string& run_dir);

namespace detail {
// Replaces every "/", "\", blank and ":" by "_".
std::string sanitize(std::string_view s);
// Number of entries of a folder that are not folders; 0 when it cannot be read.
int countFiles(const std::string& dir);
}  // namespace detail

}  // namespace tessivane::agentloop
