// The model router of an agent-loop run: every role gets a guardian-backed model client wrapped
// in a watchdog.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/llm_router.h"
#include "internal/llm/wire.h"
#include "services/agentloop/working_memory.h"

namespace tessivane::guardian {
class Guardian;
}

namespace tessivane::services {

// The engine's model interface over the guardian: prompt discipline, output budget and the
// guardian's checked chat.
class guardianLoopLLM : public agentloop::LLM {
 public:
  std::shared_ptr<guardian::Guardian> g;
  std::string modelID;
  std::string source;
  std::string workdir;
  std::string contextMode;
  std::function<std::vector<std::string>()> overridesFn;
  std::vector<llm::ImageData> goalImages;
  std::shared_ptr<WorkingMemory> wm;
  // Verification status of files of the working folder; may be absent.
  std::function<base::Result<std::map<std::string, nlohmann::json>>(
      const base::Context&, const std::string& workdir, const std::vector<std::string>& paths)>
      verifyStatusFn;

  base::Result<agentloop::CompletionResponse> Complete(
      const base::Context& ctx, const agentloop::CompletionRequest& req) override;
  // A new policy guard for one tool loop: threshold 3, the run's overrides.
  std::shared_ptr<llm::swarm::tools::PolicyGuard> policyGuard() const;
  // The messages with the goal images added to the first "user" message when the model sees.
  std::vector<llm::Message> attachGoalImages(std::vector<llm::Message> msgs,
                                             const std::string& model) const;
  // The tool loops (tool_loops.cpp).
  base::Result<agentloop::CompletionResponse> completeCoderWithTools(
      const base::Context& ctx, const std::string& model, const std::string& src,
      const std::string& system, const agentloop::CompletionRequest& req);
  base::Result<agentloop::CompletionResponse> completeResearcher(
      const base::Context& ctx, const std::string& model, const std::string& src,
      const std::string& system, const agentloop::CompletionRequest& req);

  base::Result<agentloop::CompletionResponse> completeWebTest(
      const base::Context& ctx, const std::string& model, const std::string& src,
      const std::string& system, const agentloop::CompletionRequest& req);
  base::Result<agentloop::CompletionResponse> completeWebAutomation(
      const base::Context& ctx, const std::string& model, const std::string& src,
      const std::string& system, const agentloop::CompletionRequest& req);

  std::string Name() const override {
    return "guardian/" + (modelID.empty() ? std::string("default") : modelID);
  }
};

// "isolated" for a rule-validator call, else "".
std::string loopContextMode(const agentloop::CompletionRequest& req);
// Whether the request is a rule-validator call ("kind" is "rule").
bool loopRuleValidatorCall(const agentloop::CompletionRequest& req);

// The watchdog limit of a router's clients from TESSIVANE_LOOP_WATCHDOG (0 switches it off).
std::chrono::nanoseconds loopWatchdogTimeout();

std::shared_ptr<agentloop::LLMRouter> newLoopRouterWithContextMode(
    std::shared_ptr<guardian::Guardian> g, const std::string& default_model,
    const std::map<std::string, std::string>& role_models, const std::string& workdir,
    std::function<std::vector<std::string>()> overrides, const std::string& context_mode,
    const std::vector<llm::ImageData>& goal_images,
    decltype(guardianLoopLLM::verifyStatusFn) verify_status = nullptr);

// The output budgets of the plain path.
int thinkingOutputBudget(const std::vector<llm::Message>& msgs, int requested, int window);
int coderOutputBudget(const std::vector<llm::Message>& msgs, int requested, int window);
int protocolOnlyOutputBudget(const std::vector<llm::Message>& msgs, int requested, int window);

}  // namespace tessivane::services
