// The "tessivane_rules" gate validator: one task's work checked against its declared file scope,
// the project's governance rules (judged by the gate's model) and, where the graph has no gate of
// its own for them, the project's contract rules. It fails closed whenever it cannot decide.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/base/time.h"
#include "services/agentloop/guard.h"

namespace tessivane::services {

struct CodebaseRule {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string Scope;
  bool Enabled = false;
  std::string Source;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
};

struct RulesState {
  std::string ProjectRoot;
  std::vector<CodebaseRule> Rules;
};

// Where the project's governance rules are kept.
class CodeHealthStore {
 public:
  virtual ~CodeHealthStore() = default;
  // The project's rules and whether any were stored.
  virtual base::Result<std::pair<RulesState, bool>> LoadRules(std::string_view project_root) = 0;
};

void SetLoopGovernanceStore(std::shared_ptr<CodeHealthStore> store);
std::shared_ptr<CodeHealthStore> activeLoopGovernanceStore();

class tessivaneRulesValidator : public agentloop::Validator {
 public:
  std::string Name() const override { return "tessivane_rules"; }
  base::Result<agentloop::ValidationResult> Validate(const base::Context& ctx,
                                                     const agentloop::ValidateContext& vc) override;

  governanceRulesFn rules;        // unset: loadGovernanceRules
  LoopContractGate contractGate;  // unset: no contract check
};

// Registers under "tessivane_rules" a factory that ignores the gate's settings and binds every
// validator it makes to `rules` and `gate`.
void registerLoopRuleValidator(agentloop::ValidatorRegistry& reg, governanceRulesFn rules,
                               LoopContractGate gate);

base::Result<std::string> loadGovernanceRules(const std::string& project_root);
base::Result<std::string> serializeGovernanceRules(const std::vector<CodebaseRule>& rules);
bool graphHasDedicatedContractRulesGate(const agentloop::Graph* g);
std::vector<agentloop::NodePtr> validationGroupNodes(const agentloop::ValidateContext& vc);
std::vector<std::string> filterTestFiles(const std::vector<std::string>& paths);
// "PASS", "FAIL" or "".
std::string governanceVerdict(std::string_view reply);
std::string governanceJudgePrompt();

}  // namespace tessivane::services
