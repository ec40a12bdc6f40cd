// The `architect_supervisor` gate: a model playing the architect challenges a task card's coder
// and reviewer and answers with one JSON verdict. A block stands only when it quotes the
// supplied material exactly; every pass on a card with probe requirements also needs a grounded
// probe-witness certificate (architect_verify.h).
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentloop/executor.h"
#include "services/agentloop/probe_certificate.h"

namespace tessivane::services {

struct supervisorCitation {
  std::string source;
  std::string quote;
};

struct supervisorVerdict {
  std::string analysis;
  std::string concerns;
  bool block = false;
  bool staleRule = false;
  std::vector<supervisorCitation> citations;
  std::vector<supervisorProbeWitness> probeWitnesses;
};
nlohmann::ordered_json ToJSON(const supervisorVerdict& v);

// A JSON boolean, or a text reading "true"/"yes"/"y"/"1" or "false"/"no"/"n"/"0"; null reads as
// false; anything else is "services: cannot read <raw> as a boolean".
base::Result<bool> flexBool(const nlohmann::json& v);
base::Result<supervisorVerdict> supervisorVerdictFromJSON(const nlohmann::json& j);
// The first usable verdict object of a reply.
base::Result<supervisorVerdict> parseSupervisorVerdict(std::string_view reply);

class architectSupervisorValidator : public agentloop::Validator {
 public:
  std::string Name() const override { return "architect_supervisor"; }
  base::Result<agentloop::ValidationResult> Validate(const base::Context& ctx,
                                                     const agentloop::ValidateContext& vc) override;
  // The check without a model: the review must address every visible file.
  agentloop::ValidationResult deterministic(const std::vector<std::string>& files,
                                            std::string_view review) const;
};
agentloop::ValidatorRegistry::Factory newArchitectSupervisorFactory();

// Texts of the gate: the evidence clip (2000 bytes) and the prompt clip.
std::string supervisorEvidenceClip(std::string_view text);
std::string supervisorPromptClip(std::string_view text, size_t limit);
agentloop::ValidationResult supervisorResult(bool passed, std::string_view evidence);

base::Result<agentloop::CompletionResponse> callSupervisorModel(
    const base::Context& ctx, const agentloop::ValidateContext& vc, const std::string& system,
    const std::string& user, const std::string& model, const nlohmann::json& extra_meta);
base::Result<agentloop::CompletionResponse> repairSupervisorVerdict(
    const base::Context& ctx, const agentloop::ValidateContext& vc, std::string_view prompt,
    std::string_view malformed);

std::pair<bool, std::string> groundedSupervisorBlock(const supervisorVerdict& v,
                                                     std::string_view requirements,
                                                     std::string_view workspace_context,
                                                     std::string_view code,
                                                     std::string_view review);
bool supervisorBlockOnlyDemandsOwnershipMutationEvidence(const supervisorVerdict& v);
bool supervisorForecastsDownstreamTestOutcome(const supervisorVerdict& v);
bool supervisorMentionsDownstreamTestSurface(std::string_view text, std::string_view lower);
std::pair<bool, std::string> groundedFreshSupervisorExecutionBlock(
    const agentloop::ValidateContext* vc, const std::vector<supervisorCitation>& citations);

// The card's test and probe sources: regular files resolving inside the workspace only.
std::vector<supervisorTestSource> taskTestSources(const agentloop::ValidateContext* vc);
std::vector<std::string> runCreatedEvidenceArtifacts(const std::string& workdir,
                                                     const std::map<std::string, bool>& seeded);
std::string joinTaskTestSources(const std::vector<supervisorTestSource>& sources);
std::string renderLineAddressedTaskTestSources(const std::vector<supervisorTestSource>& sources,
                                               size_t budget);
std::string renderLineAddressedTestSource(std::string_view path, std::string_view text,
                                          size_t budget);
std::vector<std::string> changedFilesList(std::string_view code);

}  // namespace tessivane::services
