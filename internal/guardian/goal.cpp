// The goal preflight: a run whose goal would delete the files it starts with is refused before
// any model is called, and every check made through the broker is audited.
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/guardian/guardian.h"
#include "internal/guardian/pdp/pdp.h"

namespace tessivane::guardian {
namespace {

base::Status conflictOf(const pdp::Decision& d) {
  if (d.Allow) return {};
  llm::PolicyConflictError conflict;
  conflict.Rule = d.Rule;
  conflict.Reason = d.Reason;
  conflict.Action = "delete seeded workspace files";
  conflict.Terminal = true;
  return std::unexpected(conflict.ToError());
}

}  // namespace

base::Status WorkspaceGoalPolicyConflictWithManifest(
    std::string_view goal, const std::map<std::string, bool>& seeded,
    const std::optional<core::WorkspaceDeliverableManifest>& manifest) {
  return conflictOf(pdp::DecideWorkspaceGoalWithManifest(goal, seeded, manifest));
}

base::Status Guardian::PreflightWorkspaceGoal(const base::Context& ctx, std::string_view goal,
                                              const std::map<std::string, bool>& seeded,
                                              const base::Json& audit_context) {
  return PreflightWorkspaceGoalWithManifest(ctx, goal, seeded, std::nullopt, audit_context);
}

base::Status Guardian::PreflightWorkspaceGoalWithManifest(
    const base::Context& ctx, std::string_view goal, const std::map<std::string, bool>& seeded,
    const std::optional<core::WorkspaceDeliverableManifest>& manifest,
    const base::Json& audit_context) {
  pdp::Decision d = pdp::DecideWorkspaceGoalWithManifest(goal, seeded, manifest);
  auditEvent(
      ctx, "workspace.preflight",
      base::OrderedJson(pdp::WorkspacePreflightPayload(goal, seeded, manifest, d, audit_context)));
  return conflictOf(d);
}

}  // namespace tessivane::guardian
