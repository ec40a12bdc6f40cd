// The callbacks through which the contract checks service reports the progress of one
// persisted-rule evaluation to the verification orchestrator.
#pragma once

#include <functional>
#include <string>

namespace tessivane::services {

// Each callback may be empty and may be called from several judging workers at once.
struct verifyRuleEvalObserver {
  std::function<void(const std::string& label, const std::string& file, const std::string& symbol,
                     int count)>
      OnAdmit;
  std::function<void()> OnJudgeStart;
  std::function<void()> OnJudgeDone;
  std::function<void(const std::string& label, const std::string& file, const std::string& symbol,
                     int count)>
      OnRulesDone;
};

}  // namespace tessivane::services
