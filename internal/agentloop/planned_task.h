// The planned tasks of a run's plan, as the compiler reads them, and the task texts derived from
// them (execution instructions and objective).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/agentloop/planned_validation.h"

namespace tessivane::agentloop {

struct PlannedTask {
  std::string ID;
  std::string Title;
  std::string Instructions;
  std::vector<std::string> Acceptance;
  std::vector<std::string> DependsOn;
  std::vector<std::string> FilesToEdit;
  std::vector<std::string> RequiredTestEvidence;
  std::vector<std::string> TaskContract;
  std::vector<std::string> StaticTaskContract;
  nlohmann::json ProofRequirements;  // list of task proof requirements, or null
  std::vector<PlannedValidation> ValidationTests;
};

nlohmann::ordered_json ToJSON(const PlannedValidation& v);

}  // namespace tessivane::agentloop
