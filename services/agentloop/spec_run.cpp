// Spec runs: an authored loop from the library started directly as a run, without the
// architect's planning step. The start validates and compiles the loop, builds the run folder and
// engine, records the authored loop, confirms the plan, captures the test baseline and starts
// execution on a task of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/file_kv.h"
#include "internal/agentloop/guardrails.h"
#include "internal/agentloop/llm_agent.h"
#include "internal/agentloop/loop_spec.h"
#include "internal/agentloop/loop_validate.h"
#include "internal/agentloop/policy_refusal.h"
#include "internal/agentloop/protected_files.h"
#include "internal/agentloop/subflows.h"
#include "internal/agentloop/topology_check.h"
#include "internal/agentloop/validators.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/core/codec.h"
#include "internal/guardian/guardian.h"
#include "internal/llm/llm.h"
#include "internal/testrunner/suite.h"
#include "services/agentloop/authored_flows.h"
#include "services/agentloop/contract_gate.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/loop_helpers.h"
#include "services/agentloop/loop_model.h"
#include "services/agentloop/service.h"
#include "services/agentloop/target_fix.h"
#include "services/agentloop/unit_test_guard.h"
#include "services/agentloop/ui_events.h"
#include "services/agentloop/toolchain_preflight.h"
#include "services/agentloop/coding_agent.h"
#include "services/agentloop/route_script.h"
#include "services/agentloop/build_gate.h"
#include "services/agentloop/run_source_inventory.h"
#include "services/agentloop/proof_topology.h"

namespace tessivane::services {

namespace {

base::Logger& logger() {
  static base::Logger l("agentloop");
  return l;
}

// A run identifier names one folder directly inside the runs folder.
base::Status checkRunID(const std::string& id) {
  const bool bad = id.empty() || id == "." || id == ".." ||
                   id.find_first_of(std::string("/\\\0", 3)) != std::string::npos ||
                   id.find("..") != std::string::npos;
  if (bad) return base::Fail("invalid run id " + base::Quote(id));
  return base::Ok();
}

bool isFlowSpec(const agentloop::LoopSpec& spec) {
  if (spec.Mode == "flow") return true;
  for (const auto& n : spec.Nodes)
    if (n.Kind == "start") return true;
  return false;
}

bool goalWantsRace(const std::string& goal) {
  size_t pos = 0;
  while ((pos = goal.find("-race", pos)) != std::string::npos) {
    const bool startOK = pos == 0 || std::isspace(static_cast<unsigned char>(goal[pos - 1]));
    const size_t end = pos + 5;
    const bool endOK = end == goal.size() || !std::isalnum(static_cast<unsigned char>(goal[end]));
    if (startOK && endOK) return true;
    pos = end;
  }
  return false;
}

}  // namespace

namespace {

base::Status decodeValidation(const nlohmann::json& j, agentloop::PlannedValidation& out) {
  if (!j.is_object()) return base::Fail("json: cannot unmarshal into PlannedValidation");
  agentloop::detail::FieldReader r(j);
  r.Str("id", out.ID);
  r.Str("name", out.Name);
  r.Str("command", out.Command);
  r.Str("target", out.Target);
  r.Str("evidencePath", out.EvidencePath);
  r.Str("evidenceMode", out.EvidenceMode);
  r.Str("expectedResult", out.ExpectedResult);
  r.Bool("requireGreen", out.RequireGreen);
  if (const auto* b = r.Raw("proofBindings")) {
    if (!b->is_array()) {
      r.Fail("json: cannot unmarshal into field proofBindings");
    } else {
      for (const auto& item : *b) {
        if (!item.is_object()) {
          r.Fail("json: cannot unmarshal into ValidationProofBinding");
          break;
        }
        agentloop::ValidationProofBinding pb;
        agentloop::detail::FieldReader br(item);
        br.Str("clause", pb.Clause);
        br.Str("proofKind", pb.ProofKind);
        if (br.err()) {
          r.Fail(br.err()->message());
          break;
        }
        out.ProofBindings.push_back(std::move(pb));
      }
    }
  }
  if (r.err()) return base::Fail(*r.err());
  return base::Ok();
}

}  // namespace

base::Status FromJSON(const nlohmann::json& j, agentloop::PlannedTask& out) {
  if (!j.is_object()) return base::Fail("json: cannot unmarshal into PlannedTask");
  agentloop::detail::FieldReader r(j);
  r.Str("id", out.ID);
  r.Str("title", out.Title);
  r.Str("instructions", out.Instructions);
  r.StrList("acceptance", out.Acceptance);
  r.StrList("dependsOn", out.DependsOn);
  r.StrList("filesToEdit", out.FilesToEdit);
  r.StrList("requiredTestEvidence", out.RequiredTestEvidence);
  r.StrList("taskContract", out.TaskContract);
  r.StrList("staticTaskContract", out.StaticTaskContract);
  if (const auto* p = r.Raw("proofRequirements")) {
    if (p->is_array()) {
      out.ProofRequirements = *p;
    } else {
      r.Fail("json: cannot unmarshal into field proofRequirements");
    }
  }
  if (const auto* v = r.Raw("validationTests")) {
    if (!v->is_array()) {
      r.Fail("json: cannot unmarshal into field validationTests");
    } else {
      for (const auto& item : *v) {
        agentloop::PlannedValidation pv;
        if (auto st = decodeValidation(item, pv); !st) {
          r.Fail(st.error().message());
          break;
        }
        out.ValidationTests.push_back(std::move(pv));
      }
    }
  }
  if (r.err()) return base::Fail(*r.err());
  return base::Ok();
}

base::Status FromJSON(const nlohmann::json& j, LoopSpecRunRequest& out) {
  if (!j.is_object()) return base::Fail("json: cannot unmarshal into LoopSpecRunRequest");
  agentloop::detail::FieldReader r(j);
  r.Str("RunID", out.RunID);
  r.Str("LoopID", out.LoopID);
  r.Str("Goal", out.Goal);
  r.Str("Hypothesis", out.Hypothesis);
  r.Str("Workdir", out.Workdir);
  r.Str("ContractProjectRoot", out.ContractProjectRoot);
  r.StrList("ContractFailingRuleIDs", out.ContractFailingRuleIDs);
  r.StrList("ContractOrphanedRuleIDs", out.ContractOrphanedRuleIDs);
  r.Bool("NewProject", out.NewProject);
  r.Str("ModelID", out.ModelID);
  r.StrMap("RoleModels", out.RoleModels);
  r.Str("TaskBreakdownPlanArtifactSHA256", out.TaskBreakdownPlanArtifactSHA256);
  if (const auto* t = r.Raw("Tasks")) {
    if (!t->is_array()) {
      r.Fail("json: cannot unmarshal into field Tasks");
    } else {
      for (const auto& item : *t) {
        agentloop::PlannedTask task;
        if (auto st = FromJSON(item, task); !st) {
          r.Fail(st.error().message());
          break;
        }
        out.Tasks.push_back(std::move(task));
      }
    }
  }
  if (const auto* b = r.Raw("Budget")) {
    LoopBudgetConfig budget;
    if (!b->is_object()) {
      r.Fail("json: cannot unmarshal into field Budget");
    } else {
      agentloop::detail::FieldReader br(*b);
      br.Int("maxWallClockS", budget.MaxWallClockS);
      br.Int("maxLlmCalls", budget.MaxLLMCalls);
      br.Int("maxCycles", budget.MaxCycles);
      br.Float("maxUsd", budget.MaxUSD);
      br.Str("costAction", budget.CostAction);
      if (br.err()) r.Fail(br.err()->message());
      out.Budget = budget;
    }
  }
  if (const auto* p = r.Raw("TaskBreakdownPreflight")) {
    core::TaskBreakdownPreflight pf;
    if (auto st = core::FromJson(*p, &pf); !st) {
      r.Fail(st.error().message());
    } else {
      out.TaskBreakdownPreflightRecord = std::move(pf);
    }
  }
  if (const auto* m = r.Raw("WorkspaceDeliverableManifest")) {
    core::WorkspaceDeliverableManifest manifest;
    if (auto st = core::FromJson(*m, &manifest); !st) {
      r.Fail(st.error().message());
    } else {
      out.WorkspaceDeliverableManifest = std::move(manifest);
    }
  }
  if (const auto* imgs = r.Raw("GoalImages")) {
    if (!imgs->is_array()) {
      r.Fail("json: cannot unmarshal into field GoalImages");
    } else {
      for (const auto& item : *imgs) {
        if (!item.is_object()) {
          r.Fail("json: cannot unmarshal into ImageData");
          break;
        }
        llm::ImageData img;
        agentloop::detail::FieldReader ir(item);
        ir.Str("base64", img.Base64);
        ir.Str("mediaType", img.MediaType);
        if (ir.err()) {
          r.Fail(ir.err()->message());
          break;
        }
        out.GoalImages.push_back(std::move(img));
      }
    }
  }
  if (r.err()) return base::Fail(*r.err());
  return base::Ok();
}

AgentLoopService::~AgentLoopService() {
  std::vector<std::shared_ptr<loopRun>> runs;
  {
    std::lock_guard lk(mu);
    for (auto& [_, r] : runs_) runs.push_back(r);
  }
  for (auto& r : runs) {
    if (r->Cancel) r->Cancel();
    if (r->Task.joinable()) r->Task.join();
    std::call_once(r->stopOnce, [&] { r->PumpStop.request_stop(); });
    if (r->Pump.joinable()) r->Pump.join();
    std::lock_guard lk(mu);
    if (r->WallTimer) r->WallTimer->request_stop();
  }
  runWG.Wait();
  forgetPiAgentSandbox(this);
}

std::shared_ptr<loopRun> AgentLoopService::liveRun(const std::string& run_id, base::Status* err) {
  std::lock_guard lk(mu);
  auto it = runs_.find(run_id);
  if (it == runs_.end()) {
    if (err) *err = base::Fail("unknown agent-loop run " + base::Quote(run_id));
    return nullptr;
  }
  return it->second;
}

bool AgentLoopService::IsRunLive(const std::string& run_id) {
  std::lock_guard lk(mu);
  return runs_.contains(run_id);
}

LoopGraphDTO AgentLoopService::displayGraph(loopRun& run) {
  if (!run.Engine || !run.Engine->Graph) return {};
  auto g = loopGraphDTO(*run.Engine->Graph);
  const runManagedPrompts* mp = run.ManagedPrompts ? &*run.ManagedPrompts : nullptr;
  for (auto& n : g.Nodes) n = redactNodeWith(mp, std::move(n));
  return g;
}

void AgentLoopService::setRunState(loopRun& run, const std::string& state) {
  {
    std::lock_guard lk(mu);
    run.State = state;
  }
  if (run.Recorder) {
    agentloop::RunMeta meta;
    meta.RunID = run.ID;
    meta.Goal = run.Goal;
    meta.Status = state;
    (void)run.Recorder->WriteMeta(meta);
  }
  emitRunUpdated(run.ID, state);
}

base::Result<LoopRunDTO> AgentLoopService::GetRun(const std::string& run_id) {
  if (auto run = liveRun(run_id, nullptr)) return runDTO(*run);
  if (auto d = runDTOFromRecording(run_id)) return *d;
  return base::Fail("unknown agent-loop run " + base::Quote(run_id));
}

std::string AgentLoopService::WaitRun(const std::string& run_id) {
  auto run = liveRun(run_id, nullptr);
  if (!run) return "";
  {
    std::unique_lock lk(run->doneMu);
    run->doneCv.wait(lk, [&] { return run->done; });
  }
  std::lock_guard lk(mu);
  return run->State;
}

nlohmann::json AgentLoopService::RunBlackboard(const std::string& run_id) {
  auto run = liveRun(run_id, nullptr);
  if (!run || !run->Engine) return nullptr;
  return run->Engine->BlackboardCopy();
}

base::Result<LoopRunDTO> AgentLoopService::StartSpecRun(const LoopSpecRunRequest& req) {
  ASSIGN_OR_RETURN(auto spec, ResolveLoopSpec(req.LoopID));
  auto hasForEach = agentloop::ContainsForEach(&spec, flowResolver());
  if (!hasForEach)
    return base::Fail(base::Wrap(hasForEach.error(),
                                 "inspect loop " + base::Quote(req.LoopID) + " for direct start"));
  if (*hasForEach)
    return base::Fail("agentloop: task-bearing For Each loop " + base::Quote(spec.ID) +
                      " must be started through SwarmService after plan review and approval");
  return startSpecRun(nullptr, req);
}

base::Status AgentLoopService::validateTaskBreakdownPreflightForStart(
    const agentloop::LoopSpec* spec, const agentloop::FlowResolver& resolve,
    const LoopSpecRunRequest& req) {
  if (!spec) return base::Fail("agentloop: nil loop spec");
  ASSIGN_OR_RETURN(auto where, agentloop::ValidateTaskBreakdownPreflightTopology(spec, resolve));
  if (!where) return base::Ok();
  if (!req.TaskBreakdownPreflightRecord) {
    if (allowsPolicyOnlyBreakdownStart(spec, req.Goal, req.Workdir,
                                       req.WorkspaceDeliverableManifest))
      return base::Ok();
    return base::Fail("agentloop: loop " + base::Quote(spec->ID) +
                      " requires an attested Task Breakdown preflight before compilation");
  }
  const auto& p = *req.TaskBreakdownPreflightRecord;
  if (p.Execution != "precompile_attestation" && p.Execution != "manual_plan_attestation")
    return base::Fail("agentloop: task breakdown preflight has unsupported execution " +
                      base::Quote(p.Execution));
  if (p.Status != "attested")
    return base::Fail("agentloop: task breakdown preflight is " + base::Quote(p.Status) +
                      ", not attested");
  const std::string planHash(base::TrimSpace(p.PlanArtifactSHA256));
  if (planHash.empty())
    return base::Fail("agentloop: task breakdown preflight has no plan artifact hash");
  if (p.AuthoredLoopSpecID != where->FlowID || p.TaskBreakdownNodeID != where->NodeID)
    return base::Fail("agentloop: task breakdown preflight belongs to " +
                      base::Quote(p.AuthoredLoopSpecID) + "/" + base::Quote(p.TaskBreakdownNodeID) +
                      ", not selected " + base::Quote(where->FlowID) + "/" +
                      base::Quote(where->NodeID));
  if (auto hash = base::CanonicalSHA256(agentloop::LoopSpecJSON(*spec));
      hash && !hash->empty() && !p.AuthoredLoopSpecSHA256.empty() &&
      *hash != p.AuthoredLoopSpecSHA256)
    return base::Fail(
        "agentloop: task breakdown preflight was created for a stale authored loop spec");
  if (p.PlanTaskCount != static_cast<int64_t>(req.Tasks.size()))
    return base::Fail("agentloop: task breakdown preflight task count " +
                      std::to_string(p.PlanTaskCount) + " does not match compiled task count " +
                      std::to_string(req.Tasks.size()));
  const std::string reqHash(base::TrimSpace(req.TaskBreakdownPlanArtifactSHA256));
  if (reqHash.empty() || reqHash == planHash) return base::Ok();
  return base::Fail(
      "agentloop: task breakdown preflight does not match the current approved plan artifact");
}

std::optional<core::WorkspaceDeliverableManifest> cloneWorkspaceDeliverableManifestForRun(
    const std::optional<core::WorkspaceDeliverableManifest>& manifest) {
  if (!manifest) return std::nullopt;
  // The record holds its lists by value: a copy shares nothing with the caller's.
  core::WorkspaceDeliverableManifest copy = *manifest;
  return copy;
}

bool AgentLoopService::allowsPolicyOnlyBreakdownStart(
    const agentloop::LoopSpec* spec, const std::string& goal, const std::string& workdir,
    const std::optional<core::WorkspaceDeliverableManifest>& manifest) {
  if (!spec) return false;
  std::map<std::string, bool> seeded;
  if (!base::TrimSpace(workdir).empty())
    for (const auto& p : agentloop::SnapshotSeededPaths(workdir)) seeded[p] = true;
  auto st = guardian::WorkspaceGoalPolicyConflictWithManifest(goal, seeded, manifest);
  if (st) return false;
  const auto* conflict = st.error().As<llm::PolicyConflictError>();
  if (!conflict || !conflict->Terminal) return false;
  return agentloop::HasVisibleWorkspacePolicyRefusal(spec);
}

std::optional<runManagedPrompts> AgentLoopService::recordedRunManagedPrompts(
    const std::string& run_dir, const agentloop::LoopSpec* spec,
    const agentloop::RuntimeNodeProvenance& provenance) {
  if (!spec) return std::nullopt;
  auto resolve = flowResolver();
  FlowLoader load = [&](const std::string& id) -> base::Result<std::optional<agentloop::FlowSpec>> {
    auto snap = loadRunFlowSnapshot(run_dir, id);
    if (snap && snap->second && snap->first) return snap->first;
    return resolve(id);
  };
  return newRunManagedPrompts(spec, referencedFlows(spec->Nodes, load), provenance);
}

namespace {

// What a rule-fix run's gates and coding agents read of its binding: the target rules the
// contract gate re-checks, the audit capability of the run, and the validated fix targets (left
// out entirely when any contract of the binding is unusable).
void seedTargetRuleFixBlackboard(agentloop::Engine& eng, const std::string& run_id,
                                 const std::optional<core::TargetRuleFixBinding>& binding) {
  if (auto text = encodeLoopContractTargetRules(binding); !text.empty())
    eng.SetBlackboard("contract_rules:target_rules", text);
  if (!binding) return;
  if (auto cap = targetRuleFixAuditCapabilityForRun(
          run_id,
          targetRuleBinding{.CheckIDs = binding->CheckIDs, .Fingerprint = binding->Fingerprint}))
    eng.SetBlackboard("services/agentloop/target-rule-fix-audit-capability",
                      nlohmann::json::parse(ToJSON(*cap).dump()));
  if (auto targets = loopTargetFixTargetsForRun(binding)) {
    // The contracts in their binding encoding.
    const auto encoded = core::ToJson(core::TargetRuleFixBinding{.Contracts = *targets});
    nlohmann::json list = nlohmann::json::array();
    if (auto it = encoded.find("contracts"); it != encoded.end())
      list = nlohmann::json::parse(it->dump());
    eng.SetBlackboard("services/agentloop/target-fix-targets", std::move(list));
  }
}

}  // namespace

void AgentLoopService::seedTestBaseline(agentloop::Engine* engine, const std::string& workdir) {
  if (!engine || base::TrimSpace(workdir).empty()) return;
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(300));
  const auto started = std::chrono::steady_clock::now();
  testrunner::RunSuiteOpts opts;
  opts.GoRace = goalWantsRace(engine->Goal);
  opts.GoRuns = 1;
  auto outcome = testrunner::RunSuiteWith(ctx, workdir, opts);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  SuiteOutcome so;
  if (!outcome.Err.empty()) so.Err = base::Error(outcome.Err);
  so.SuiteError = outcome.SuiteError;
  auto reason = baselineSuiteCaptureError(ctx, so);
  cancel();
  if (!reason.empty()) {
    logger().Printf("agentloop: test baseline for {} skipped: {}", workdir, reason);
    return;
  }
  if (!outcome.Ran) return;
  recordTestBaselineOutcome(
      [engine](const std::string& key, nlohmann::json value) {
        engine->SetBlackboard(key, std::move(value));
      },
      std::chrono::milliseconds(ms), workdir, outcome);
  logger().Printf(
      "agentloop: test baseline for {} — {} passed, {} pre-existing failures ({} total)", workdir,
      outcome.Passed, outcome.Failed, outcome.Total);
}

base::Result<LoopRunDTO> AgentLoopService::startSpecRun(LoopEventObserver observer,
                                                        const LoopSpecRunRequest& req) {
  const std::string runID(base::TrimSpace(req.RunID));
  if (!g_) return base::Fail("guardian not configured");
  if (runID.empty()) return base::Fail("run id required");
  if (base::TrimSpace(req.Goal).empty()) return base::Fail("goal required");
  // The identifier names the run's folder: one plain folder name, never a path.
  TRY_STATUS(checkRunID(runID));
  {
    std::lock_guard lk(mu);
    if (runs_.count(runID)) return base::Fail("run " + base::Quote(runID) + " already exists");
  }
  ASSIGN_OR_RETURN(auto spec, ResolveLoopSpec(req.LoopID));
  const auto resolve = flowResolver();
  {
    auto opts = loopStrictValidation();
    auto st = validateRegisteredNodeKinds(spec.Nodes, resolve);
    if (st) st = agentloop::ValidateLoopSpecStrict(&spec, opts);
    if (!st)
      return base::Fail(
          base::Wrap(st.error(), "validate loop " + base::Quote(req.LoopID) + " before run"));
  }
  if (req.Workdir.empty() || !base::IsDir(req.Workdir))
    return base::Fail("workdir " + base::Quote(req.Workdir) + " is not an existing directory");
  TRY_STATUS(validateTaskBreakdownPreflightForStart(&spec, resolve, req));

  agentloop::CompileOptions copts;
  copts.Goal = req.Goal;
  copts.Tasks = req.Tasks;
  copts.Guardrails = guardrailsFor(spec, req.Workdir);
  copts.ResolveFlow = resolve;
  auto compiled = agentloop::CompileLoopSpecWithProvenance(&spec, copts);
  if (!compiled)
    return base::Fail(base::Wrap(compiled.error(), "compile loop " + base::Quote(req.LoopID)));
  auto [graph, provenance] = std::move(*compiled);
  TRY_STATUS(validateSelectedLoopProofTopology(req.LoopID, graph.get(), req.Tasks));

  // The run folder, its recorder and stores, its model router, agent context and engine are those
  // of every run; an authored graph is re-planned by resetting subtrees, never by the architect.
  LoopProposeRequest build;
  build.Goal = req.Goal;
  build.Hypothesis = req.Hypothesis;
  build.ModelID = req.ModelID;
  build.Workdir = req.Workdir;
  build.RoleModels = req.RoleModels;
  build.Budget = req.Budget;
  build.contextProjectRoot = req.ContractProjectRoot;
  build.scaffoldingNewProject = req.NewProject;
  build.GoalImages = req.GoalImages;
  ASSIGN_OR_RETURN(auto run,
                   buildRun(runID, build, std::make_shared<agentloop::SubtreeResetPlanner>()));
  auto closeRecorder = [&] { (void)run->Recorder->Close(); };
  auto& eng = *run->Engine;

  // Facts the caller hands over (goal and hypothesis are on the blackboard already).
  if (auto m = cloneWorkspaceDeliverableManifestForRun(req.WorkspaceDeliverableManifest))
    eng.SetBlackboard("agentloop/workspace-deliverable-manifest",
                      nlohmann::json::parse(core::ToJson(*m).dump()));
  if (!req.RunGlobalTaskContract.empty())
    if (auto c = canonicalLoopContractBaseline(req.RunGlobalTaskContract))
      eng.SetBlackboard("agentloop/run-global-task-contract", *c);
  if (auto t = base::TrimSpace(req.TargetFixContext); !t.empty())
    eng.SetBlackboard("tessivane:target-fix-context", std::string(t));
  seedTargetRuleFixBlackboard(eng, runID, req.TargetRuleFixBinding);
  if (auto root = base::TrimSpace(req.ContractProjectRoot); !root.empty())
    eng.SetBlackboard("contract_rules:project_root", base::filepath::Clean(root));
  if (auto ids = canonicalLoopContractBaseline(req.ContractFailingRuleIDs))
    eng.SetBlackboard("contract_rules:baseline_failing_rule_ids", *ids);
  if (auto ids = canonicalLoopContractBaseline(req.ContractOrphanedRuleIDs))
    eng.SetBlackboard("contract_rules:baseline_orphaned_rule_ids", *ids);
  run->KeepSandbox = static_cast<bool>(observer);
  run->PlanArtifactSHA256 = std::string(base::TrimSpace(req.TaskBreakdownPlanArtifactSHA256));
  run->Preflight = req.TaskBreakdownPreflightRecord;

  applyTaskBreakdownPreflightAttestation(graph.get(), run->Preflight);
  eng.Graph = graph;
  run->AuthoredGraph = authoredGraphFromSpec(&spec);
  run->AuthoredLoopID = spec.ID;
  run->Provenance = provenance;

  auto failEarly = [&](base::Error err) -> base::Result<LoopRunDTO> {
    closeRecorder();
    return base::Fail(std::move(err));
  };
  if (auto st = writeTaskBreakdownPreflight(run->RunDir, run->Preflight); !st)
    return failEarly(base::Wrap(st.error(), "record task breakdown preflight"));
  if (auto st =
          agentloop::SaveLoopSpec(spec, base::filepath::Join(run->RunDir, "authored-loop.yaml"));
      !st)
    return failEarly(base::Wrap(st.error(), "record authored loop " + base::Quote(req.LoopID)));
  if (auto st = writeAuthoredRuntimeProvenance(run->RunDir, &provenance); !st)
    return failEarly(base::Wrap(st.error(), "record authored runtime provenance"));
  if (auto st = snapshotReferencedFlows(run->RunDir, &spec.Nodes, resolve); !st)
    return failEarly(base::Wrap(st.error(), "record referenced flow snapshots"));
  run->ManagedPrompts = recordedRunManagedPrompts(run->RunDir, &spec, provenance);
  auto agents = agentloop::ResolvedAgentDefs(&spec, resolve);
  if (!agents) return failEarly(base::Wrap(agents.error(), "resolve nested flow agents"));
  {
    auto withAgents = spec;
    withAgents.Agents = *agents;
    if (auto st = agentloop::ApplySpecToEngine(eng, withAgents); !st) return failEarly(st.error());
  }
  const bool flow = isFlowSpec(spec);
  if (!flow) {
    if (auto st = agentloop::EnforceGuardrails(*eng.Graph, guardrailsFor(spec, req.Workdir)); !st)
      return failEarly(st.error());
  }

  run->Observer = std::move(observer);
  run->State = "proposed";
  {
    agentloop::RunMeta meta;
    meta.RunID = runID;
    meta.Goal = req.Goal;
    meta.Status = "proposed";
    meta.Workdir = req.Workdir;
    meta.ModelID = req.ModelID;
    meta.RoleModels = req.RoleModels;
    meta.PlanArtifactSHA256 = run->PlanArtifactSHA256;
    meta.RecolloProject = run->RecolloProject;
    (void)run->Recorder->WriteMeta(meta);
  }
  run->Analytics = newLoopAnalytics(runID, spec.ID, req.TaskBreakdownPreflightRecord.has_value());
  if (track) run->Analytics->track = track;
  if (req.TaskBreakdownPreflightRecord)
    run->Analytics->SetTaskCount(static_cast<int>(req.TaskBreakdownPreflightRecord->PlanTaskCount));
  {
    auto a = run->Analytics;
    run->Recorder->OnLLMCall([a](const agentloop::LLMCallTelemetry& t) { a->ObserveLLM(t); });
  }

  // Registration: the identifier is checked again where it becomes a key of the run table.
  TRY_STATUS(checkRunID(run->ID));
  {
    std::lock_guard lk(mu);
    if (runs_.count(runID)) {
      closeRecorder();
      return base::Fail("run " + base::Quote(runID) + " already exists");
    }
    runs_[runID] = run;
  }
  startPump(run);
  {
    std::lock_guard lk(mu);
    run->IsFlow = flow;
  }
  emitRunUpdated(runID, "proposed");

  // A start that fails from here on leaves no half-registered run behind.
  auto unregister = [&](base::Error err) -> base::Result<LoopRunDTO> {
    {
      std::lock_guard lk(mu);
      runs_.erase(runID);
    }
    if (run->Pump.joinable()) {
      run->Pump.request_stop();
      run->Pump.join();
    }
    closeRecorder();
    return base::Fail(std::move(err));
  };
  run->Ownership.ID = runID;
  run->Ownership.RunDir = run->RunDir;
  if (auto st = claimRunOwnership(mu, &run->Ownership); !st) return unregister(st.error());
  if (auto inv = bindRunSourceInventory(&eng, runID, req.Workdir); !inv) {
    releaseRunOwnership(mu, &run->Ownership);
    return unregister(base::Wrap(inv.error(), "capture run-source inventory"));
  }
  const auto bg = base::Context::Background();
  auto confirmed = flow ? eng.ConfirmFlow(bg) : eng.ConfirmPlan(bg);
  if (!confirmed) {
    releaseRunOwnership(mu, &run->Ownership);
    return unregister(confirmed.error());
  }
  (void)run->Recorder->SaveLoop(eng);
  if (!flow) {
    seedTestBaseline(&eng, req.Workdir);
    seedBuildBaseline(&eng, req.Workdir);
  }
  {
    std::lock_guard lk(mu);
    run->LastGraph = loopGraphDTO(*eng.Graph);
  }
  // The record is taken before the execution task starts changing the graph.
  auto dto = runDTO(*run);
  startRun(run);
  dto.State = "running";
  return dto;
}

}  // namespace tessivane::services
