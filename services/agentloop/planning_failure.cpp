#include "services/agentloop/planning_failure.h"

#include <algorithm>

#include "internal/agentloop/engine.h"
#include "internal/base/filepath.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/core/codec.h"
#include "internal/llm/llm.h"
#include "services/agentloop/run_source_inventory.h"

namespace tessivane::services {

namespace {

bool containsAny(std::string_view lower, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (lower.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string WorkspacePreflightError::Text() const {
  std::string s = "workspace preflight: " + Kind;
  if (!Detail.empty()) s += ": " + Detail;
  return s;
}

base::Error WorkspacePreflightError::ToError() const {
  return base::Error::WithDetail(Text(), std::make_shared<WorkspacePreflightError>(*this));
}

workspacePreflightClass classifyWorkspacePreflightFailure(const std::optional<base::Error>& err) {
  if (!err) return {};
  const auto* pre = err->As<WorkspacePreflightError>();
  if (!pre) return {};
  const std::string& k = pre->Kind;
  if (k == "manifest_invalid" || k == "seed_layout_invalid" || k == "workspace_read_only" ||
      k == "workspace_unavailable")
    return {"workspace_bootstrap", "verification_unavailable", true};
  if (k == "toolchain_mismatch" || k == "command_unavailable" || k == "package_manager_unavailable")
    return {"tool_unavailable", "verification_unavailable", true};
  return {"planner_failure", "deterministic", true};
}

std::string classifyPlanningFailureKind(std::string_view message,
                                        const std::optional<base::Error>& err) {
  if (auto pre = classifyWorkspacePreflightFailure(err); pre.Matched) return pre.Kind;
  const std::string lower = base::ToLower(message);
  if ((err && err->As<llm::PolicyConflictError>()) ||
      containsAny(lower, {"policy_refusal", "policy conflict", "refused (policy"}))
    return "policy_denial";
  if (containsAny(lower,
                  {"files to edit", "filestoedit", "file scope", "writable goal file",
                   "deliverable manifest", "exact claimed goal file", "test evidence ownership"}))
    return "file_scope";
  if (containsAny(
          lower, {"invalid json", "parse plan", "task missing id", "duplicate task id", "requestid",
                  "plan has no tasks", "incomplete visual task breakdown", "task detail failed",
                  "dynamic proof evidence declaration", "dynamic proof command declaration",
                  "visual task list embeds implementation source"}))
    return "plan_schema";
  if (containsAny(lower, {"dependency", "dependencies", "node_modules", "package lock",
                          "pnpm install", "npm install"}))
    return "dependency_unavailable";
  if (containsAny(lower, {"command not found", "executable file not found", "required tool",
                          "tool unavailable", "could not start"}))
    return "tool_unavailable";
  if (containsAny(lower, {"workspace", "workdir", "project root", "bootstrap"}))
    return "workspace_bootstrap";
  return "planner_failure";
}

std::string planningFailureRemediation(std::string_view kind) {
  if (kind == "file_scope")
    return "Resolve the requested writable file ownership/scope, then start a new planning "
           "attempt; no code task was created.";
  if (kind == "plan_schema")
    return "Review the planner response/protocol evidence and start a new planning attempt; no "
           "code task was created.";
  if (kind == "policy_denial")
    return "Do not retry or work around this policy denial. Change the requested outcome only "
           "after an authorized human decision.";
  if (kind == "provider_failure")
    return "Retry planning after the provider is available. This failed attempt did not schedule "
           "another retry beyond the recorded planner attempts.";
  if (kind == "tool_unavailable")
    return "Install or configure the required development tool, then start a new planning "
           "attempt.";
  if (kind == "workspace_bootstrap")
    return "Repair or select a usable workspace, then start a new planning attempt.";
  if (kind == "dependency_unavailable")
    return "Install or restore the project dependency state, then start a new planning attempt.";
  return "Inspect the recorded preflight evidence before starting a new planning attempt.";
}

planningFailureClass classifyPlanningFailure(const std::optional<base::Error>& err) {
  planningFailureClass c;
  c.Message = err ? std::string(base::TrimSpace(err->message())) : std::string();
  auto [cls, retry] = agentloop::ClassifyError(err);
  c.RetryAfterMS = retry;
  c.Kind = classifyPlanningFailureKind(c.Message, err);
  const auto pre = classifyWorkspacePreflightFailure(err);
  c.ErrClass = pre.Matched ? pre.ErrClass : (!cls.empty() ? cls : std::string("default"));
  if (c.Kind == "file_scope" || c.Kind == "plan_schema") {
    c.ErrClass = "invalid_attestation";
  } else if (c.Kind == "policy_denial") {
    c.ErrClass = "rule_violation";
  } else if (c.Kind == "tool_unavailable" || c.Kind == "workspace_bootstrap" ||
             c.Kind == "dependency_unavailable") {
    c.ErrClass = "verification_unavailable";
  } else if (c.Kind == "planner_failure" && c.ErrClass == "transient") {
    c.Kind = "provider_failure";
  }
  c.Remediation = planningFailureRemediation(c.Kind);
  c.Evidence = workspacePreflightEvidence(err);
  return c;
}

std::optional<nlohmann::ordered_json> workspacePreflightEvidence(
    const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  const auto* pre = err->As<WorkspacePreflightError>();
  if (!pre) return std::nullopt;
  auto tools = pre->ExpectedTools;
  std::sort(tools.begin(), tools.end());
  return base::Obj()
      .Field("kind", pre->Kind)
      .FieldOmitEmpty("source", std::string(base::TrimSpace(pre->Source)))
      .FieldOmitEmpty("tool", std::string(base::TrimSpace(pre->Tool)))
      .FieldOmitEmpty("command", std::string(base::TrimSpace(pre->Command)))
      .FieldOmitEmpty("expected_tools", tools)
      .FieldOmitEmpty("detail", std::string(base::TrimSpace(pre->Detail)))
      .Build();
}

std::string planningFailureCanonicalRoot(std::string_view path) {
  std::string p(base::TrimSpace(path));
  if (p.empty()) return "";
  if (auto abs = base::filepath::Abs(p)) p = *abs;
  if (auto real = base::filepath::EvalSymlinks(p)) p = *real;
  return p;
}

std::pair<std::string, std::string> planningFailureContentInventory(std::string_view root) {
  const std::string canonical = planningFailureCanonicalRoot(root);
  if (canonical.empty()) return {"", "workspace root unavailable"};
  auto inv = captureRunSourceInventory("planning-failure", canonical);
  if (!inv) return {"", inv.error().message()};
  return {std::string(base::TrimSpace(inv->InventorySHA256)), ""};
}

std::string planningFailureManifestSHA256(
    const std::optional<core::WorkspaceDeliverableManifest>& manifest) {
  if (!manifest) return "";
  auto copy = *manifest;
  std::sort(copy.Files.begin(), copy.Files.end(), [](const auto& a, const auto& b) {
    if (a.Path != b.Path) return a.Path < b.Path;
    if (a.Disposition != b.Disposition) return a.Disposition < b.Disposition;
    return !a.Seeded && b.Seeded;
  });
  auto text = base::Marshal(core::ToJson(copy));
  if (!text) return "";
  return "sha256:" + base::Sha256Hex(*text);
}

nlohmann::ordered_json ToJSON(const planningFailureEnvelope& e) {
  base::Obj o;
  o.Field("schema_version", e.SchemaVersion)
      .Field("run_id", e.RunID)
      .Field("goal", e.Goal)
      .Field("workdir", e.Workdir)
      .Field("stage", e.Stage)
      .Field("reason", e.Reason)
      .Field("err_class", e.ErrClass)
      .FieldOmitEmpty("retry_after_ms", e.RetryAfterMS)
      .Field("failure_kind", e.FailureKind)
      .FieldOmitEmpty("remediation", e.Remediation)
      .FieldOmitEmpty("workspace_preflight", e.WorkspacePreflight)
      .FieldOmitEmpty("source_root", e.SourceRoot)
      .FieldOmitEmpty("source_inventory_sha256", e.SourceInventorySHA256)
      .FieldOmitEmpty("workspace_inventory_sha256", e.WorkspaceInventorySHA256)
      .FieldOmitEmpty("source_inventory_error", e.SourceInventoryError)
      .FieldOmitEmpty("workspace_inventory_error", e.WorkspaceInventoryError)
      .FieldOmitEmpty("workspace_manifest_sha256", e.WorkspaceManifestSHA256);
  if (e.TaskBreakdownPreflight)
    o.Field("task_breakdown_preflight", core::ToJson(*e.TaskBreakdownPreflight));
  o.Field("workspace_policy_checked", e.WorkspacePolicyChecked)
      .Field("created_at", base::FormatRFC3339Nano(e.CreatedAt));
  return std::move(o).Build();
}

}  // namespace tessivane::services
