#include "services/agentloop/planning_failure_record.h"

#include <mutex>

#include "internal/agentloop/bundle.h"
#include "internal/agentloop/engine.h"
#include "internal/agentloop/flight_log.h"
#include "internal/agentloop/recorder.h"
#include "internal/agentloop/store.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/core/codec.h"
#include "services/agentloop/dto.h"
#include "services/agentloop/ui_events.h"

namespace tessivane::services {

namespace {

using agentloop::Node;
using agentloop::NodePtr;

constexpr std::string_view kSummaryCondition =
    "class != transient && class != overflow && class != verification_unavailable && class != "
    "invalid_attestation && class != rule_violation";

// Recordings of one process never interleave, and a recording never overlaps another of the
// same identifier.
std::mutex& recordingMu() {
  static std::mutex mu;
  return mu;
}

std::string triageCondition(std::string_view selected) {
  if (selected == "preflight-retry-planning") return "class == transient";
  if (selected == "preflight-context-guidance") return "class == overflow";
  if (selected == "preflight-environment-guidance") return "class == verification_unavailable";
  if (selected == "preflight-plan-guidance") return "class == invalid_attestation";
  if (selected == "fail") return "class == rule_violation";
  return std::string(kSummaryCondition);
}

nlohmann::json preflightAttempts(const core::TaskBreakdownPreflight& p) {
  const auto j = core::ToJson(p);
  for (auto it = j.begin(); it != j.end(); ++it)
    if (base::EqualFold(it.key(), "attempts")) return nlohmann::json::parse(it->dump());
  return nlohmann::json::array();
}

}  // namespace

planningFailureAttempts planningFailureAttemptSummary(
    const std::optional<core::TaskBreakdownPreflight>& preflight) {
  planningFailureAttempts s;
  if (!preflight) return s;
  s.Attempts = static_cast<int>(preflight->Attempts.size());
  for (const auto& a : preflight->Attempts)
    if (base::ToLower(a.Reason).find("provider_transient_retry") != std::string::npos) ++s.Retries;
  return s;
}

std::string planningFailureRecoveryNode(std::string_view cls) {
  if (cls == "transient") return "preflight-retry-planning";
  if (cls == "overflow") return "preflight-context-guidance";
  if (cls == "verification_unavailable") return "preflight-environment-guidance";
  if (cls == "invalid_attestation") return "preflight-plan-guidance";
  if (cls == "rule_violation") return "fail";
  return "preflight-failure-summary";
}

base::Result<planningFailureProjection> planningFailureGraph(
    const planningFailureClass& f, const std::optional<core::TaskBreakdownPreflight>& preflight,
    bool policy) {
  const auto attempts = planningFailureAttemptSummary(preflight);
  const bool retried = attempts.Retries > 0;
  const std::string selected = planningFailureRecoveryNode(f.ErrClass);
  auto node = [](std::string id, std::string kind, std::string title, std::string_view status) {
    Node n;
    n.ID = std::move(id);
    n.Kind = std::move(kind);
    n.Title = std::move(title);
    n.Status = std::string(status);
    n.Locked = true;
    return n;
  };
  std::vector<Node> nodes;
  nodes.push_back(node("start", "start", "Start", agentloop::StatusPassed));

  Node guard = node("guardian-safety-preflight", "rule", "Guardian safety preflight",
                    policy ? agentloop::StatusPassed : agentloop::StatusSkipped);
  guard.Attempts = policy ? 1 : 0;
  guard.SetOutput("text", policy ? "Guardian safety preflight passed before planning; no terminal "
                                   "workspace policy conflict was found."
                                 : "Guardian safety preflight was not independently recorded for "
                                   "this terminal planning projection.");
  guard.SetOutput("projection", true);
  guard.SetOutput("workspace_policy_checked", policy);
  guard.SetOutput("failure.kind", f.Kind);
  nodes.push_back(std::move(guard));

  Node baseline =
      node("capture-baseline", "test", "Capture test/build baseline", agentloop::StatusSkipped);
  baseline.SetOutput("text",
                     "Not run: planning failed before an approved plan could start the runtime "
                     "baseline.");
  baseline.SetOutput("projection", true);
  baseline.SetOutput("not_executed", true);
  nodes.push_back(std::move(baseline));

  Node breakdown = node("breakdown", "task_breakdown", "Attest precompiled task breakdown",
                        agentloop::StatusFailed);
  breakdown.Attempts = 1;
  breakdown.LastErr = f.Message;
  breakdown.ErrClass = f.ErrClass;
  breakdown.RetryAfterMS = f.RetryAfterMS;
  breakdown.SetOutput("text", "Task breakdown failed before loop compilation.");
  breakdown.SetOutput("evidence", f.Message);
  breakdown.SetOutput("failure.stage", "task_breakdown");
  breakdown.SetOutput("failure.kind", f.Kind);
  breakdown.SetOutput("failure.err_class", f.ErrClass);
  breakdown.SetOutput("failure.retry_after_ms", f.RetryAfterMS);
  breakdown.SetOutput("failure.remediation", f.Remediation);
  breakdown.SetOutput("planner_attempt_count", attempts.Attempts);
  breakdown.SetOutput("planner_retry_count", attempts.Retries);
  breakdown.SetOutput("automatic_retry_executed", retried);
  if (f.Evidence)
    breakdown.SetOutput("workspace_preflight", nlohmann::json::parse(f.Evidence->dump()));
  if (preflight) {
    breakdown.SetOutput("planner_attempts", preflightAttempts(*preflight));
    breakdown.SetOutput("preflight_reason", preflight->Reason);
  }
  nodes.push_back(std::move(breakdown));

  Node triage =
      node("preflight-triage", "triage", "Preflight failure triage", agentloop::StatusPassed);
  triage.Attempts = 1;
  triage.ErrClass = f.ErrClass;
  triage.RetryAfterMS = f.RetryAfterMS;
  triage.SetOutput("class", f.ErrClass);
  triage.SetOutput("from", "breakdown");
  triage.SetOutput("failure.kind", f.Kind);
  triage.SetOutput("failure.remediation", f.Remediation);
  triage.SetOutput("recovery.selected_node", selected);
  triage.SetOutput("automatic_retry_executed", retried);
  triage.SetOutput("post_exhaustion_retry", false);
  nodes.push_back(std::move(triage));

  const std::vector<std::tuple<std::string, std::string, std::string>> guidance = {
      {"preflight-retry-planning", "Retry planning after provider recovery",
       "Recorded provider retries are exhausted or deferred. Start a new planning attempt after "
       "the provider recovers; this terminal projection did not schedule another retry."},
      {"preflight-context-guidance", "Narrow the planning context",
       "The planner exceeded its bounded context/output budget. Narrow the request or context, "
       "then start a new planning attempt; this terminal projection did not compact or retry it."},
      {"preflight-environment-guidance", "Repair workspace, dependencies, or tools",
       "The preflight cannot safely bootstrap this workspace. Repair the recorded environment "
       "issue, then start a new planning attempt."},
      {"preflight-plan-guidance", "Correct planning schema or file scope",
       "No executable task was created. Review the recorded planner/schema/file-scope evidence, "
       "then start a new planning attempt."},
  };
  auto lane = [&](Node& n) {
    n.SetOutput("projection", true);
    n.SetOutput("selected", n.ID == selected);
    n.SetOutput("not_executed", true);
    n.SetOutput("automatic_retry_executed", false);
    n.SetOutput("failure.kind", f.Kind);
    n.SetOutput("failure.remediation", f.Remediation);
  };
  for (const auto& [id, title, text] : guidance) {
    Node g = node(id, "guidance", title, agentloop::StatusPending);
    g.SetOutput("text", text);
    lane(g);
    nodes.push_back(std::move(g));
  }
  Node summary = node("preflight-failure-summary", "salvage",
                      "Summarize unresolved preflight failure", agentloop::StatusPending);
  lane(summary);
  nodes.push_back(std::move(summary));
  nodes.push_back(node("end", "end", "Done", ""));

  Node fail = node("fail", "fail", "Planning Failed", agentloop::StatusFailed);
  fail.Attempts = 1;
  fail.LastErr = f.Message;
  fail.ErrClass = f.ErrClass;
  fail.RetryAfterMS = f.RetryAfterMS;
  fail.SetOutput("evidence", f.Message);
  fail.SetOutput("failure.stage", "task_breakdown");
  fail.SetOutput("failure.kind", f.Kind);
  fail.SetOutput("failure.err_class", f.ErrClass);
  fail.SetOutput("failure.retry_after_ms", f.RetryAfterMS);
  fail.SetOutput("failure.remediation", f.Remediation);
  fail.SetOutput("recovery.selected_node", selected);
  fail.SetOutput("recovery.not_executed", selected != "fail");
  fail.SetOutput("automatic_retry_executed", retried);
  nodes.push_back(std::move(fail));

  planningFailureProjection p;
  p.Graph = std::make_unique<agentloop::Graph>();
  for (auto& n : nodes) {
    auto added = p.Graph->AddNode(std::move(n));
    if (!added)
      return base::Fail(base::Wrap(added.error(), "agentloop: construct planning failure graph"));
  }
  const std::string dep(agentloop::EdgeDependency), onfail(agentloop::EdgeOnFailure);
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> edges = {
      {"start", "guardian-safety-preflight", dep, ""},
      {"guardian-safety-preflight", "capture-baseline", dep, ""},
      {"capture-baseline", "breakdown", dep, ""},
      {"breakdown", "end", dep, ""},
      {"guardian-safety-preflight", "fail", onfail, ""},
      {"capture-baseline", "preflight-triage", onfail, ""},
      {"breakdown", "preflight-triage", onfail, ""},
      {"preflight-triage", "preflight-retry-planning", dep, "class == transient"},
      {"preflight-triage", "preflight-context-guidance", dep, "class == overflow"},
      {"preflight-triage", "preflight-environment-guidance", dep,
       "class == verification_unavailable"},
      {"preflight-triage", "preflight-plan-guidance", dep, "class == invalid_attestation"},
      {"preflight-triage", "fail", dep, "class == rule_violation"},
      {"preflight-triage", "preflight-failure-summary", dep, std::string(kSummaryCondition)},
      {"preflight-retry-planning", "fail", dep, ""},
      {"preflight-retry-planning", "preflight-failure-summary", onfail, ""},
      {"preflight-context-guidance", "fail", dep, ""},
      {"preflight-context-guidance", "preflight-failure-summary", onfail, ""},
      {"preflight-environment-guidance", "fail", dep, ""},
      {"preflight-environment-guidance", "preflight-failure-summary", onfail, ""},
      {"preflight-plan-guidance", "fail", dep, ""},
      {"preflight-plan-guidance", "preflight-failure-summary", onfail, ""},
      {"preflight-failure-summary", "fail", dep, "always"},
  };
  for (const auto& [from, to, type, cond] : edges)
    TRY_STATUS(p.Graph->AddEdgeCond(from, to, type, cond));
  if (auto st = p.Graph->CheckFlow(); !st)
    return base::Fail(base::Wrap(st.error(), "agentloop: invalid planning failure graph"));
  p.Breakdown = p.Graph->Node("breakdown");
  p.Triage = p.Graph->Node("preflight-triage");
  p.Fail = p.Graph->Node("fail");
  return p;
}

std::vector<agentloop::Event> planningFailureEvents(agentloop::Time at, const std::string& message,
                                                    const Node& breakdown, const Node& triage,
                                                    const Node& fail, bool policy) {
  std::vector<agentloop::Event> ev;
  auto add = [&](std::string type, std::string node, std::string detail, std::string json = "") {
    agentloop::Event e;
    e.Seq = static_cast<int64_t>(ev.size()) + 1;
    e.Type = std::move(type);
    e.NodeID = std::move(node);
    e.Detail = std::move(detail);
    e.At = at;
    e.Node = std::move(json);
    ev.push_back(std::move(e));
  };
  Node start;
  start.ID = "start";
  start.Kind = "start";
  start.Title = "Start";
  start.Status = std::string(agentloop::StatusPassed);
  start.Locked = true;
  add("plan_confirmed", "", "planning attempt sealed as a terminal failure envelope");
  add("node_passed", "start", "", agentloop::snapshotNodeJSON(start));
  if (policy) {
    add("node_started", "guardian-safety-preflight", "");
    add("node_passed", "guardian-safety-preflight",
        "Guardian safety preflight passed before planning");
  }
  add("node_started", "breakdown", "");
  add("node_failed", "breakdown", message, agentloop::snapshotNodeJSON(breakdown));
  add("flow_edge_taken", "breakdown", "breakdown -> preflight-triage [failed]");
  add("node_started", "preflight-triage", "");
  add("node_passed", "preflight-triage", "", agentloop::snapshotNodeJSON(triage));
  const std::string selected = planningFailureRecoveryNode(triage.ErrClass);
  std::string cond = triageCondition(selected);
  if (selected != "fail") cond += "; post-exhaustion human lane recorded, not executed";
  add("flow_edge_taken", "preflight-triage", "preflight-triage -> " + selected + " [" + cond + "]");
  add("node_failed", "fail", message, agentloop::snapshotNodeJSON(fail));
  add("run_failed", "", "planning failed before loop compilation: " + message);
  return ev;
}

base::Result<LoopRunDTO> recordPlanningFailure(AgentLoopService* service,
                                               const planningFailureRequest& req) {
  if (!service) return base::Fail("agentloop: planning failure recorder unavailable");
  const std::string id(base::TrimSpace(req.RunID));
  if (id.empty() || id != base::filepath::Base(id) || id.find_first_of("/\\") != std::string::npos)
    return base::Fail("agentloop: invalid planning failure run id " + base::Quote(req.RunID));
  if (base::TrimSpace(req.Goal).empty())
    return base::Fail("agentloop: planning failure goal required");
  if (base::TrimSpace(req.Workdir).empty())
    return base::Fail("agentloop: planning failure workdir required");
  if (!req.Failure || base::TrimSpace(req.Failure->message()).empty())
    return base::Fail("agentloop: planning failure reason required");

  // The inventories walk whole folders, so they are taken before any lock.
  const std::string workspace_root = planningFailureCanonicalRoot(req.Workdir);
  const std::string source_root = planningFailureCanonicalRoot(req.SourceRoot);
  const auto [workspace_sum, workspace_err] = planningFailureContentInventory(workspace_root);
  const std::string effective_source = source_root.empty() ? workspace_root : source_root;
  const auto [source_sum, source_err] = planningFailureContentInventory(effective_source);
  const std::string manifest_sum = planningFailureManifestSHA256(req.Manifest);

  std::lock_guard lk(recordingMu());
  if (service->IsRunLive(id))
    return base::Fail("agentloop: planning failure run " + base::Quote(id) + " is already live");
  const std::string dir = base::filepath::Join(service->runsDir(), id);
  if (auto st = base::Lstat(dir); st) {
    return base::Fail("agentloop: planning failure recording " + base::Quote(id) +
                      " already exists");
  } else if (!base::IsNotExist(st.error())) {
    return base::Fail(base::Wrap(st.error(), "agentloop: inspect planning failure recording"));
  }
  auto rec = agentloop::NewRecorder(service->runsDir(), id);
  if (!rec)
    return base::Fail(base::Wrap(rec.error(), "agentloop: create planning failure recording"));
  struct closeOnExit {
    std::shared_ptr<agentloop::Recorder> r;
    ~closeOnExit() { (void)r->Close(); }
  } closer{*rec};

  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const agentloop::Time at{now.time_since_epoch()};
  const auto failure = classifyPlanningFailure(req.Failure);

  ASSIGN_OR_RETURN(auto projection,
                   planningFailureGraph(failure, req.Preflight, req.WorkspacePolicyChecked));
  auto graph_text = projection.Graph->MarshalJSON();
  if (!graph_text)
    return base::Fail(base::Wrap(graph_text.error(), "agentloop: encode planning failure graph"));
  const auto events =
      planningFailureEvents(at, failure.Message, *projection.Breakdown, *projection.Triage,
                            *projection.Fail, req.WorkspacePolicyChecked);

  planningFailureEnvelope env;
  env.RunID = id;
  env.Goal = req.Goal;
  env.Workdir = std::string(base::TrimSpace(req.Workdir));
  env.Reason = failure.Message;
  env.ErrClass = failure.ErrClass;
  env.RetryAfterMS = failure.RetryAfterMS;
  env.FailureKind = failure.Kind;
  env.Remediation = failure.Remediation;
  env.WorkspacePreflight = failure.Evidence;
  env.SourceRoot = source_root.empty() ? workspace_root : source_root;
  env.SourceInventorySHA256 = source_sum;
  env.WorkspaceInventorySHA256 = workspace_sum;
  env.SourceInventoryError = source_err;
  env.WorkspaceInventoryError = workspace_err;
  env.WorkspaceManifestSHA256 = manifest_sum;
  env.TaskBreakdownPreflight = req.Preflight;
  env.WorkspacePolicyChecked = req.WorkspacePolicyChecked;
  env.CreatedAt =
      base::Time(std::chrono::duration_cast<base::Time::duration>(at.time_since_epoch()));

  nlohmann::json bb = {
      {"planning.failure", failure.Message},
      {"planning.failure.stage", "task_breakdown"},
      {"planning.failure.kind", failure.Kind},
      {"planning.failure.err_class", failure.ErrClass},
      {"planning.failure.retry_after_ms", failure.RetryAfterMS},
      {"planning.failure.remediation", failure.Remediation},
      {"planning.failure.source_root", env.SourceRoot},
      {"planning.failure.source_inventory_sha256", env.SourceInventorySHA256},
      {"planning.failure.source_inventory_error", env.SourceInventoryError},
      {"planning.failure.workspace_inventory_sha256", env.WorkspaceInventorySHA256},
      {"planning.failure.workspace_inventory_error", env.WorkspaceInventoryError},
      {"planning.failure.workspace_manifest_sha256", env.WorkspaceManifestSHA256},
      {"planning.failure.workspace_policy_checked", env.WorkspacePolicyChecked},
      {"planning.failure.workspace_preflight",
       failure.Evidence ? nlohmann::json::parse(failure.Evidence->dump()) : nlohmann::json()},
      {"planning.failure.automatic_retry_executed", false},
      {"planning.failure.envelope", true},
  };
  agentloop::Snapshot snap;
  snap.RunID = id;
  snap.Goal = req.Goal;
  snap.Workdir = req.Workdir;
  snap.Confirmed = true;
  snap.Graph = nlohmann::json::parse(*graph_text);
  snap.Blackboard = bb;
  snap.EventSeq = static_cast<int64_t>(events.size());
  snap.Events = events;
  snap.SavedAt = at;
  auto snap_text = base::Marshal(agentloop::ToJSON(snap));
  if (!snap_text)
    return base::Fail(base::Wrap(snap_text.error(), "agentloop: encode planning failure snapshot"));
  auto store = (*rec)->Store();
  if (!store)
    return base::Fail(base::Wrap(store.error(), "agentloop: open planning failure store"));
  if (auto st = (*store)->Set(base::Context::Background(), "agentloop/run/" + id + "/snapshot",
                              *snap_text);
      !st)
    return base::Fail(base::Wrap(st.error(), "agentloop: persist planning failure snapshot"));
  for (const auto& e : events) (*rec)->Record(e);

  const std::string artifacts = base::filepath::Join(dir, "artifacts", "planning-failure");
  if (auto st = base::MkdirAll(artifacts, 0755); !st)
    return base::Fail(
        base::Wrap(st.error(), "agentloop: create planning failure artifact directory"));
  auto env_text = base::MarshalIndent(ToJSON(env));
  if (!env_text)
    return base::Fail(base::Wrap(env_text.error(), "agentloop: encode planning failure envelope"));
  if (auto st =
          base::WriteFileAtomic(base::filepath::Join(artifacts, "envelope.json"), *env_text, 0644);
      !st)
    return base::Fail(base::Wrap(st.error(), "agentloop: persist planning failure envelope"));
  if (auto st = writeTaskBreakdownPreflight(dir, req.Preflight); !st)
    return base::Fail(base::Wrap(st.error(), "agentloop: persist planning failure preflight"));
  agentloop::RunMeta meta;
  meta.RunID = id;
  meta.Goal = req.Goal;
  meta.Status = "failed";
  meta.Workdir = req.Workdir;
  if (auto st = (*rec)->WriteMeta(meta); !st)
    return base::Fail(base::Wrap(st.error(), "agentloop: persist planning failure meta"));
  (void)agentloop::WriteBundle(dir);
  (void)agentloop::WriteFlightLog(dir);

  // The view, rebuilt from what the folder now holds.
  auto view = [&]() -> std::optional<LoopRunDTO> {
    auto stored = (*store)->Get(base::Context::Background(), "agentloop/run/" + id + "/snapshot");
    if (!stored || !*stored) return std::nullopt;
    auto doc = base::DecodeStrict(**stored);
    if (!doc || !doc->is_object() || !doc->contains("graph")) return std::nullopt;
    agentloop::Graph g;
    if (!g.FromJSONValue((*doc)["graph"])) return std::nullopt;
    auto [m, meta_err] = agentloop::ReadMeta(dir);
    if (!meta_err) return std::nullopt;
    LoopRunDTO d;
    d.RunID = m.RunID;
    d.Goal = m.Goal;
    d.State = m.Status;
    d.Workdir = m.Workdir;
    d.IsFlow = g.IsFlow();
    d.Graph = loopGraphDTO(g);
    return d;
  }();
  if (!view)
    return base::Fail("agentloop: planning failure recording " + base::Quote(id) +
                      " cannot be rehydrated");
  emitRunUpdated(id, "failed");
  return *view;
}

}  // namespace tessivane::services
