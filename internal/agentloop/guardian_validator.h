// A gate validator that hands the judgement to an outside evaluation service over HTTP and
// fails closed on anything but a well-formed verdict.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/base/http_client.h"

namespace tessivane::agentloop {

class GuardianValidator : public Validator {
 public:
  std::string Label;
  std::string URL;
  // A reference to the bearer credential ("env:NAME"), resolved when the call is made; never
  // the credential itself, so node records can be shown and stored as they are.
  std::string Token;
  std::string Scope;
  std::vector<std::string> Paths;
  int TimeoutS = 0;
  std::shared_ptr<base::HttpClient> HTTPClient;

  std::string Name() const override { return Label.empty() ? "guardian" : Label; }
  base::Result<ValidationResult> Validate(const base::Context& ctx,
                                          const ValidateContext& vc) override;
};

// Adds the "guardian" type to a registry.
void registerGuardianValidator(ValidatorRegistry& reg);

// The sorted, de-duplicated file paths of every node below a task.
std::vector<std::string> taskFileScope(const Graph& g, const std::string& task_id);

// Whether a URL may carry a gate's request: https, or http to a loopback host.
bool evaluationURLAllowed(std::string_view url);

}  // namespace tessivane::agentloop
