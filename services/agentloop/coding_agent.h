// The "pi_agent" node: hands a coding task to the pi coding agent through an installed sandbox,
// reads its event stream into a transcript while it runs, continues a kept session that stopped
// short, and turns the transcript into the node's status, outputs and blackboard entries. Also the
// marked-section reader of agent answers ("RULE DISPUTE:", "CANNOT COMPLETE:").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "services/agentloop/coding_agent_stream.h"

namespace tessivane::guardian {
class Guardian;
}

namespace tessivane::services {

class AgentLoopService;

struct PiAgentInvocation {
  std::string RunID;
  std::string NodeID;
  std::string Title;
  std::string Workdir;
  std::string ProjectRoot;
  std::string ScratchDir;
  bool ReadOnly = false;
  std::string Prompt;
  std::string Model;
  std::string Thinking;
  int ContextWindow = 131072;
  std::vector<std::string> Tools;
  bool MCP = true;
  std::chrono::seconds Timeout{1200};
  std::string Session;
  std::string CardToken;
  nlohmann::json FixTargets = nlohmann::json::array();
  bool RunChangedFiles = false;
};

struct PiAgentRun {
  int Exit = 0;
  std::string StderrTail;
  std::vector<std::string> Changed;
};

// Receives the agent's standard output as it arrives.
using PiOutputWriter = std::function<void(std::string_view)>;

class PiAgentSandbox {
 public:
  virtual ~PiAgentSandbox() = default;
  virtual base::Result<PiAgentRun> RunPiAgent(const base::Context& ctx,
                                              const PiAgentInvocation& inv,
                                              const PiOutputWriter& out) = 0;
};

// A sandbox that keeps agent sessions between calls.
class piSessionCloser {
 public:
  virtual ~piSessionCloser() = default;
  virtual void ClosePiSessions(const std::string& run_id) = 0;
};

using PiAgentSandboxSupplier = std::function<std::shared_ptr<PiAgentSandbox>()>;

// Installs the sandbox of the service's coding-agent nodes (nothing for a null service).
void WireLoopPiAgentSandbox(AgentLoopService* service, std::shared_ptr<PiAgentSandbox> sandbox);
std::shared_ptr<PiAgentSandbox> piAgentSandboxFor(AgentLoopService* service);
// Drops the service's slot (when the service goes away).
void forgetPiAgentSandbox(AgentLoopService* service);
// Closes the kept sessions of a run when the service's sandbox keeps any.
void closePiSessionsFor(AgentLoopService* service, const std::string& run_id);

struct piAgentTranscript {
  int OutputLimitHits = 0;
  int Compactions = 0;
  int CompactionFailures = 0;
  bool Settled = false;
  std::string StopReason;
  std::string ErrorMessage;
  std::string FinalText;
  std::string Model;
  std::vector<std::string> ToolNames;
  int ToolErrors = 0;
  std::vector<std::string> ChangedFiles;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
};

void apply(piAgentTranscript& t, std::set<std::string>& seen, const piStreamRecord& rec);

// Splits a byte stream into records; lines longer than the cap are skipped.
class piStreamParser {
 public:
  using Callback = std::function<void(const piStreamRecord&)>;
  explicit piStreamParser(Callback cb) : cb_(std::move(cb)) {}
  void Feed(std::string_view bytes);
  // Handles a final line without a newline.
  void Finish();
  const piAgentTranscript& transcript() const { return t_; }

 private:
  void line(std::string_view l);
  Callback cb_;
  piAgentTranscript t_;
  std::set<std::string> seen_;
  std::string partial_;
  bool overlong_ = false;
};

inline constexpr size_t kPiMaxStreamLine = 16 << 20;

piAgentTranscript parsePiAgentStreamWith(std::string_view stream,
                                         const piStreamParser::Callback& cb);
// The continuation prompt and its repeat key; both empty when there is nothing to continue.
std::pair<std::string, std::string> piContinuation(const piAgentTranscript& t);
piAgentTranscript mergePiTranscripts(const piAgentTranscript& earlier,
                                     const piAgentTranscript& later);
std::optional<std::string> piAgentOutcome(int exit, const piAgentTranscript& t);

// Marked sections of an agent's answer.
std::pair<std::string, bool> cutMarker(std::string_view line, std::string_view marker);
bool isMarkedExplanation(std::string_view text);
std::pair<std::string, bool> parseMarkedSection(std::string_view text, std::string_view marker);
std::string ruleDisputeSummary(std::string_view dispute);
struct piDispute {
  std::string NodeID;
  std::string Text;
};
std::optional<piDispute> piRuleDispute(agentloop::Engine* e);

struct piAgentNodeSpec {
  std::string Prompt;
  std::string Model;
  std::string Thinking;
  std::vector<std::string> Tools;
  bool MCP = true;
  int64_t TimeoutS = 0;
  std::string CaptureKey;
  std::string Session;
};
base::Result<piAgentNodeSpec> decodePiAgentNodeSpec(const nlohmann::json& spec);
std::chrono::seconds piAgentTimeout(int64_t timeout_s);
// Markdown links to "tessivane://" targets replaced by their unescaped link text.
std::string stripTessivaneLinks(std::string_view text);

class piAgentExecutor : public agentloop::Executor {
 public:
  std::shared_ptr<guardian::Guardian> g;
  PiAgentSandboxSupplier sandbox;
  std::function<void(const piToolActivity&)> activity;
  // The watchdog's clock and tick period; tests shorten them.
  piProgressWatchdog::Clock clock;
  std::chrono::milliseconds tick = kPiWatchdogTick;

  base::Status Execute(const base::Context& ctx, agentloop::ExecContext& ec) override;
  std::string model(const std::string& spec_model) const;
};

// Registers "pi_agent" with an executor that asks the service for its sandbox at every node, so
// a sandbox wired after start-up is seen by every later node.
void registerServicePiAgentExecutor(agentloop::ExecutorRegistry& reg, AgentLoopService* service,
                                    std::shared_ptr<guardian::Guardian> g);

}  // namespace tessivane::services
