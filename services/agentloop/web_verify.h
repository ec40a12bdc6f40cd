// The web verifier, the working half of the ui_test gate: reuse of earlier browser proofs by the
// aggregate card, detection and boot of the workspace's web app inside the host-workspace
// boundary, the HTTP probe, one restart, the browser verification, and the content-addressed
// receipt that ties an observed browser PASS to the exact candidate and clause set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "services/agentloop/host_boundary.h"
#include "services/agentloop/ui_test_gate.h"

namespace tessivane::services {

struct webEnsureResult {
  std::string address;
  bool launchable = true;
  std::optional<base::Error> err;
};

// Every operation may be left empty; a missing one switches off the step that needs it.
struct webVerifier {
  // (is web, found)
  std::function<std::pair<bool, bool>(const std::string& workdir)> detect;
  std::function<webEnsureResult(const std::string& run_id, const std::string& workdir)> ensure;
  std::function<base::Result<int>(const std::string& address)> httpGet;
  std::function<base::Result<std::string>(const std::string& run_id, const std::string& workdir)>
      restart;
  std::function<base::Result<browserVerdict>(const base::Context& ctx, const std::string& run_id,
                                             const std::string& address,
                                             const std::string& objective)>
      browse;
  std::function<void(const std::string& run_id)> stop;
  std::function<std::string(const base::Context& ctx, const std::string& run_id)> capture;
  std::function<base::Result<std::shared_ptr<hostWorkspaceMutationBoundary>>(
      const std::string& run_id, const std::string& workdir)>
      beginHostMutation;

  agentloop::ValidationResult apply(const base::Context& ctx, const agentloop::ValidateContext* vc,
                                    agentloop::ValidationResult result) const;
};

// The production binding: the shared launch manager, the browser tools and, with a guardian,
// the browser verification.
webVerifier newWebVerifierWithContextMode(std::shared_ptr<guardian::Guardian> g,
                                          std::string context_mode);

struct uiBrowserProofReceipt {
  int64_t schemaVersion = 1;
  std::string runId, taskId, nodeId, candidateFingerprint, clauseSetFingerprint;
};

std::string uiBrowserProofClauseSetFingerprint(const std::vector<std::string>& clauses);
std::optional<uiBrowserProofReceipt> recordTaskUIProofReceipt(const agentloop::ValidateContext* vc);
std::optional<uiBrowserProofReceipt> decodeUIBrowserProofReceipt(const nlohmann::json& value);
std::vector<std::string> approvedUIProofTaskIDs(const agentloop::Graph* graph);
std::optional<std::string> reusableAggregateUIProof(const agentloop::ValidateContext* vc);

}  // namespace tessivane::services
