// The coding agent's JSON-lines event stream: its records, the short redacted activity entries the
// user interface shows as trace spans, the progress watchdog that stops an agent that hangs on one
// command or keeps repeating itself, and the merge of a node's touched files.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessivane::services {

// The prefix of agent-bus bearer keys.
inline constexpr std::string_view kAgentBusKeyPrefix = "tsvbus_";

struct piContentItem {
  std::string Type;
  std::string Text;
  std::string Thinking;
};

struct piMessage {
  std::string Role;
  std::string Model;
  std::string StopReason;
  std::string ErrorMessage;
  std::vector<piContentItem> Content;
  int64_t UsageInput = 0;
  int64_t UsageOutput = 0;
};

struct piStreamRecord {
  std::string Type;
  bool Aborted = false;
  std::string ErrorMessage;
  std::string Phase;
  std::optional<piMessage> Message;
  std::string ToolName;
  std::string Args;  // raw JSON text of the arguments; "" when absent
  bool IsError = false;
  std::string ToolCallID;
  std::vector<piContentItem> ResultContent;
  std::string ResultDiff;
};

// One line of the stream; nullopt when it is not a JSON object of the record's shape. Keys match
// without regard to case; unknown keys are ignored.
std::optional<piStreamRecord> decodePiStreamRecord(std::string_view line);

struct piToolActivity {
  std::string RunID;
  std::string NodeID;
  std::string Kind;  // "phase", "call", "result", "message"
  std::string Tool;
  std::string CallID;
  std::map<std::string, std::string> Args;
  std::string Error;
  std::string Output;
  std::string Diff;
  std::string Text;
  std::string Thinking;
  std::string Phase;
};

// "prepare" and "agent" have labels; other phases are not shown.
std::string piPhaseLabel(std::string_view phase);

std::string piActivityPreview(std::string_view text, int limit);
std::map<std::string, std::string> piToolActivityArgs(std::string_view raw);
std::optional<piToolActivity> piToolActivityFor(const std::string& run_id,
                                                const std::string& node_id,
                                                const piStreamRecord& rec);
std::string piActivityHeadline(const piToolActivity& a);
// Records the activity as a "coding-agent" trace span.
void emitPiToolActivity(const piToolActivity& a);

// The previous blackboard value's paths (a list of strings, or the strings of a list) plus
// `added`, each once, blanks dropped, in ascending byte order.
std::vector<std::string> accumulatedTouched(const nlohmann::json& previous,
                                            const std::vector<std::string>& added);

std::string canonicalPiArgs(std::string_view raw);
std::string piCallLabel(std::string_view tool, std::string_view raw);
std::string piStepResult(const piStreamRecord& rec);

struct piWatchedCall {
  std::string tool;
  std::string args;
  std::string label;
  std::optional<std::chrono::system_clock::time_point> started;
};

inline constexpr std::chrono::seconds kPiHungCommandThreshold{720};
inline constexpr std::chrono::seconds kPiWatchdogTick{15};
inline constexpr int kPiRepeatLimit = 12;
inline constexpr std::string_view kPiNoProgressCause =
    "the coding agent was stopped because it stopped making progress";

class piProgressWatchdog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit piProgressWatchdog(int limit, Clock now = nullptr);

  bool observe(const piStreamRecord& rec);
  bool overdue(std::chrono::system_clock::time_point tick);
  bool isStuck();
  std::string report();

 private:
  std::mutex mu;
  Clock now;
  int limit;
  std::map<std::string, piWatchedCall> pending;
  std::optional<piWatchedCall> hung;
  std::set<std::array<uint8_t, 32>> seen;
  int repeats = 0;
  piWatchedCall last;
  bool stuck = false;
};

}  // namespace tessivane::services
