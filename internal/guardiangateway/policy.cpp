#include "internal/guardiangateway/policy.h"

namespace tessivane::guardiangateway {

std::shared_ptr<PolicyEngine> DefaultPolicyEngine() {
  auto p = std::make_shared<PolicyEngine>();
  p->Rules = {
      {"task-breakdown-required", "Force clear task breakdowns",
       "Implementation requests must first produce a concise plan with validation steps before "
       "code changes.",
       "high"},
      {"tests-required", "Tests must be planned and run",
       "Responses must identify unit, integration, or smoke tests that should be created or run.",
       "high"},
      {"security-first", "Security-sensitive actions require review",
       "Dangerous commands, credential exfiltration, and secrets-file disclosure are blocked.",
       "critical"},
      {"stability-first", "Protect stability",
       "Responses must favor small reversible changes, diagnostics, and regression coverage.",
       "high"},
      {"comprehension-first", "Make work understandable",
       "Responses should explain affected files, responsibilities, and review points clearly.",
       "medium"},
  };
  p->StrictSecrets = true;
  return p;
}

}  // namespace tessivane::guardiangateway
