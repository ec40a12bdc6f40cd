// Step input and output records: every visit of a node is bracketed by a record of what it read
// (its required inputs and the values its configuration references) and a record of what it
// produced, both written as numbered JSON files under the run folder's artifacts/<node>/io/.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/event.h"
#include "internal/agentloop/graph.h"
#include "internal/agentloop/times.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

inline constexpr size_t kStepIOValueMaxBytes = 65536;
inline constexpr size_t kStepIORecordMaxBytes = 1048576;

struct StepIOValue {
  std::string Name;
  std::string From;
  std::string Key;
  std::string Format;
  bool Present = false;
  std::string Value;
  int64_t Bytes = 0;
  bool Truncated = false;
};

struct RequiredInputCheck {
  std::string From;
  std::string Key;
  std::string Type;
  bool OK = false;
  std::string Reason;
  std::string Detail;
};

struct StepIOInputRecord {
  std::string Node;
  int Visit = 0;
  int Attempt = 0;
  Time StartedAt{};
  std::vector<StepIOValue> Inputs;
  std::vector<RequiredInputCheck> Required;
  bool OK = false;
  int Omitted = 0;
};

struct StepIOOutputRecord {
  std::string Node;
  int Visit = 0;
  std::string Status;
  std::string ErrClass;
  std::string Error;
  std::string Format;
  StepIOValue Text;
  std::string Published;  // compact JSON object text; empty when none
  std::vector<int> LLMSeq;
  Time EndedAt{};
  int64_t DurationMS = 0;
};

struct StepIOVisit {
  int Visit = 0;
  std::optional<StepIOInputRecord> In;
  std::optional<StepIOOutputRecord> Out;
};

nlohmann::ordered_json ToJSON(const StepIOValue& v);
nlohmann::ordered_json ToJSON(const RequiredInputCheck& c);
nlohmann::ordered_json ToJSON(const StepIOInputRecord& r);
nlohmann::ordered_json ToJSON(const StepIOOutputRecord& r);
base::Status FromJSON(const nlohmann::json& j, StepIOInputRecord& out);
base::Status FromJSON(const nlohmann::json& j, StepIOOutputRecord& out);

// The records of one node in a run folder, in visit order. A missing folder is no error.
base::Result<std::vector<StepIOVisit>> ReadStepIO(const std::string& run_dir,
                                                  const std::string& node_id);

// The JSON indented with two blanks per level when that form fits `limit` bytes (predicted in one
// pass), else the input unchanged; input that is not JSON comes back unchanged.
std::string IndentJSONWithin(std::string_view data, size_t limit);
// An upper bound of the indented size, counted until it passes `limit`.
size_t indentedJSONSize(std::string_view data, size_t limit);

// Marks a node's output-contract failure: last error, "evidence" and "output_contract".
void markOutputContractFailure(Node& n, const base::Error& err);

// ---- helpers shared with the tests ----
std::string stepIODir(const std::string& run_dir, const std::string& node_id);
int lastRecordedStepIOVisit(const std::string& dir);
bool nodeHasStepData(const Node& n);
std::string nodeCaptureKey(const Node& n);
std::string inputContractFailure(const std::string& node_id,
                                 const std::vector<RequiredInputCheck>& checks);
StepIOValue recordedValue(StepIOValue v, std::string_view value);
StepIOInputRecord boundStepInputRecord(StepIOInputRecord r);
StepIOOutputRecord boundStepOutputRecord(StepIOOutputRecord r);
std::string stepIOPreview(std::string_view text);
StepIOSummary stepInputSummary(const StepIOInputRecord& r);
StepIOSummary stepOutputSummary(const StepIOOutputRecord& r, const Node& n);

}  // namespace tessivane::agentloop
