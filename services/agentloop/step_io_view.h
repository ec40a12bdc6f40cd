// What one authored step of a run was given and produced: the step's runtime nodes (one per task
// of a per-task loop, prefixed inside sub-flows), every recorded visit of them, time-ordered, with
// JSON values indented for display. Works on any run folder, live or not.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentloop/step_io.h"
#include "internal/base/error.h"

namespace tessivane::services {

class AgentLoopService;

struct LoopStepIOValueDTO {
  std::string Name;
  std::string From;
  std::string Key;
  std::string Format;
  bool Present = false;
  std::string Value;
  int64_t Bytes = 0;
  bool Truncated = false;
};
nlohmann::ordered_json ToJSON(const LoopStepIOValueDTO& v);

struct LoopRequiredInputDTO {
  std::string From;
  std::string Key;
  std::string Type;
  bool OK = false;
  std::string Reason;
  std::string Detail;
};
nlohmann::ordered_json ToJSON(const LoopRequiredInputDTO& r);

struct LoopStepIOVisitDTO {
  std::string NodeID;
  int Visit = 0;
  int Attempt = 0;
  agentloop::Time StartedAt{};
  agentloop::Time EndedAt{};
  int64_t DurationMS = 0;
  bool Finished = false;
  std::string Status;
  std::string ErrClass;
  std::string Error;
  std::string Format;
  bool InputsOK = true;
  std::vector<LoopStepIOValueDTO> Inputs;
  std::vector<LoopRequiredInputDTO> Required;
  int OmittedInputs = 0;
  std::optional<LoopStepIOValueDTO> Text;
  std::vector<LoopStepIOValueDTO> Published;
  std::string PublishedJSON;
  std::vector<int> LLMSeq;
};
nlohmann::ordered_json ToJSON(const LoopStepIOVisitDTO& v);

LoopStepIOValueDTO loopStepIOValueDTO(const agentloop::StepIOValue& v);
LoopStepIOVisitDTO loopStepIOVisitDTO(const std::string& node_id, int visit,
                                      const std::optional<agentloop::StepIOInputRecord>& in,
                                      const std::optional<agentloop::StepIOOutputRecord>& out);
std::vector<std::string> stepIORuntimeIDs(const std::string& run_dir, const std::string& step);

base::Result<std::vector<LoopStepIOVisitDTO>> GetLoopStepIO(AgentLoopService& service,
                                                            const std::string& run_id,
                                                            const std::string& step_id);

}  // namespace tessivane::services
