#include "services/agentloop/workspace_preflight.h"

#include "internal/base/json_fwd.h"
#include "internal/base/strings.h"
#include "internal/core/codec.h"
#include "internal/guardian/guardian.h"
#include "internal/llm/llm.h"

namespace tessivane::services {

namespace {

// Renames the members of an object whose keys match one of `names` without regard to case.
void foldKeys(nlohmann::json& obj, std::initializer_list<std::string_view> names) {
  if (!obj.is_object()) return;
  nlohmann::json out = nlohmann::json::object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    std::string key = it.key();
    for (auto n : names)
      if (base::EqualFold(key, n)) key = std::string(n);
    // An exact key wins over a folded one.
    if (out.contains(key) && key != it.key()) continue;
    out[key] = *it;
  }
  obj = std::move(out);
}

std::map<std::string, bool> seededPaths(const nlohmann::json& bb) {
  std::map<std::string, bool> out;
  auto it = bb.find("agentloop/protected/seeded-paths");
  if (it == bb.end()) return out;
  if (it->is_array()) {
    // A set of paths.
    for (const auto& p : *it)
      if (p.is_string()) out[p.get<std::string>()] = true;
  } else if (it->is_object()) {
    for (auto m = it->begin(); m != it->end(); ++m)
      if (m->is_boolean() && m->get<bool>()) out[m.key()] = true;
  }
  return out;
}

}  // namespace

std::optional<core::WorkspaceDeliverableManifest> workspaceDeliverableManifestFromBlackboard(
    const nlohmann::json& value) {
  if (value.is_null() || !value.is_object()) return std::nullopt;
  nlohmann::json doc = value;
  foldKeys(doc, {"schemaVersion", "files", "toolchain"});
  if (auto f = doc.find("files"); f != doc.end() && f->is_array())
    for (auto& file : *f) foldKeys(file, {"path", "disposition", "seeded"});
  core::WorkspaceDeliverableManifest m;
  if (!core::FromJson(doc, &m)) return std::nullopt;
  if (m.SchemaVersion > 0 || !m.Files.empty() || m.Toolchain.has_value()) return m;
  return std::nullopt;
}

base::Result<agentloop::ValidationResult> guardianWorkspacePreflightValidator::Validate(
    const base::Context& ctx, const agentloop::ValidateContext& vc) {
  agentloop::ValidationResult res{.Name = Name()};
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& bb = vc.Blackboard && vc.Blackboard->is_object() ? *vc.Blackboard : empty;
  if (vc.RunID.empty() && vc.Workdir.empty() && !vc.Node && !vc.Blackboard) {
    res.Evidence = "Guardian workspace preflight needs run context";
    return res;
  }
  auto goalIt = bb.find("agentloop/goal");
  if (goalIt == bb.end() || !goalIt->is_string() ||
      base::TrimSpace(goalIt->get<std::string>()).empty()) {
    res.Passed = true;
    res.Evidence = "Guardian workspace preflight passed (no run goal available)";
    return res;
  }
  const std::string goal = goalIt->get<std::string>();
  const auto seeded = seededPaths(bb);
  std::optional<core::WorkspaceDeliverableManifest> manifest;
  if (auto m = bb.find("agentloop/workspace-deliverable-manifest"); m != bb.end())
    manifest = workspaceDeliverableManifestFromBlackboard(*m);
  const nlohmann::json audit{
      {"swarmId", vc.RunID}, {"nodeId", vc.Node ? vc.Node->ID : ""}, {"source", "agentloop"}};

  base::Status decision =
      guardian_ ? guardian_->PreflightWorkspaceGoalWithManifest(ctx, goal, seeded, manifest, audit)
                : guardian::WorkspaceGoalPolicyConflictWithManifest(goal, seeded, manifest);
  if (decision) {
    res.Passed = true;
    res.Evidence =
        "Guardian workspace preflight passed: no destructive seeded-file requirement detected.";
    return res;
  }
  const auto* conflict = decision.error().As<llm::PolicyConflictError>();
  if (!conflict) return std::unexpected(decision.error());
  const std::string sentence = "REFUSED (policy conflict, terminal): " + conflict->Text();
  if (vc.Node) {
    vc.Node->SetOutput("evidence", sentence);
    vc.Node->SetOutput("policy_rule", conflict->Rule);
    vc.Node->SetOutput("failure.kind", "policy_denial");
    vc.Node->SetOutput("failure.remediation", std::string(kPolicyDenialRemediation));
    vc.Node->SetOutput("automatic_retry_executed", false);
  }
  vc.SetBlackboard("guardian/workspace-preflight",
                   {{"status", "refused"}, {"rule", conflict->Rule}, {"evidence", sentence}});
  return std::unexpected(decision.error());
}

agentloop::ValidatorRegistry::Factory newGuardianWorkspacePreflightFactory(
    std::shared_ptr<guardian::Guardian> g) {
  return [g](const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    return std::shared_ptr<agentloop::Validator>(
        std::make_shared<guardianWorkspacePreflightValidator>(g));
  };
}

}  // namespace tessivane::services
