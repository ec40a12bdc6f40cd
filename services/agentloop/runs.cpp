// The life of a run proposed from a goal: the runs folder, proposal, confirmation, start and end,
// the user's controls, the run view, recorded runs and their reload, restarts from a node, the
// repair of runs interrupted by a quit and the quiescence wait before shutdown.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "internal/agentloop/architect_planner.h"
#include "internal/agentloop/file_kv.h"
#include "internal/agentloop/llm_agent.h"
#include "internal/agentloop/loop_spec.h"
#include "internal/agentloop/validators.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/json_fwd.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/core/codec.h"
#include "internal/guardian/adapters.h"
#include "internal/guardian/guardian.h"
#include "internal/guardian/pdp/pdp.h"
#include "services/agentloop/authored_flows.h"
#include "services/agentloop/authored_projection.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/gate_commands.h"
#include "services/agentloop/guard.h"
#include "services/agentloop/loop_model.h"
#include "services/agentloop/run_source_inventory.h"
#include "services/agentloop/service.h"
#include "services/agentloop/service_nodes.h"
#include "services/agentloop/ui_events.h"
#include "services/agentloop/coding_agent.h"
#include "services/agentloop/decision.h"
#include "services/agentloop/route_script.h"
#include "services/agentloop/handoff_images.h"
#include "services/agentloop/toolchain_preflight.h"
#include "services/run_tmp.h"
#include "services/swarm_memory_project.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {

namespace {

base::Logger& logger() {
  static base::Logger l("agentloop");
  return l;
}

// A run identifier names one folder directly inside the runs folder.
bool singlePathElement(std::string_view id) {
  const auto t = base::TrimSpace(id);
  return !t.empty() && t != "." && t != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::string utcNow() {
  return base::FormatRFC3339(std::chrono::system_clock::now());
}

bool finishedState(const std::string& s) {
  return s == "done" || s == "failed" || s == "error";
}

// The temp-folder fallback of the runs folder: created owner-only, and used only when it is a
// real folder (not a link) that this user owns and no one else can write.
bool ownedPrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return "";
}

}  // namespace

std::vector<std::string> defaultCommandAllowlist() {
  return {"echo",   "go",       "gofmt",  "gotestsum", "node",   "npm",    "npx",
          "pnpm",   "yarn",     "bun",    "deno",      "tsc",    "vitest", "jest",
          "eslint", "prettier", "python", "python3",   "pytest", "pip",    "pip3",
          "uv",     "ruff",     "cargo",  "rustc",     "make",   "cmake",  "ninja",
          "ruby",   "bundle",   "rake",   "dotnet",    "mvn",    "gradle", "git"};
}

std::string defaultAgentLoopRunsDir() {
  const char* env = std::getenv("TESSIVANE_AGENTLOOP_DIR");
  if (env) {
    auto t = base::TrimSpace(env);
    if (!t.empty()) return std::string(t);
  }
  if (auto home = homeDir(); !home.empty())
    return base::filepath::Join(home, ".tessivane", "agentloop", "runs");
  std::string tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  if (tmp.empty()) tmp = "/tmp";
  auto dir = base::filepath::Join(tmp, "tessivane-agentloop");
  if (ownedPrivateDir(dir)) return dir;
  // Someone else holds that name: a fresh private folder of our own instead.
  std::string pattern = base::filepath::Join(tmp, "tessivane-agentloop-XXXXXX");
  if (::mkdtemp(pattern.data())) return pattern;
  return dir;
}

std::unique_ptr<AgentLoopService> NewAgentLoopService(std::shared_ptr<guardian::Guardian> g) {
  return std::make_unique<AgentLoopService>(defaultAgentLoopRunsDir(), std::move(g));
}

base::Status createNewRunFolder(const std::string& run_dir) {
  if (auto st = base::MkdirAll(base::filepath::Dir(run_dir)); !st)
    return base::Fail(base::Wrap(st.error(), "create run folder"));
  // Exclusive: an identifier that collides with an older run never writes into its folder.
  if (::mkdir(run_dir.c_str(), 0755) != 0)
    return base::Fail("create run folder: mkdir " + run_dir + ": " + std::strerror(errno));
  return base::Ok();
}

// ---------------------------------------------------------------------------------------------
// JSON forms

nlohmann::ordered_json ToJSON(const LoopRunDTO& r) {
  base::Obj o;
  o.Field("runId", r.RunID).Field("goal", r.Goal).Field("state", r.State);
  o.Field("workdir", r.Workdir).FieldOmitEmpty("dir", r.Dir).Field("confirmed", r.Confirmed);
  nlohmann::ordered_json phases = nlohmann::ordered_json::array();
  for (const auto& p : r.Phases) phases.push_back(p);
  o.Field("phases", phases);
  if (r.AuthoredGraph) o.Field("authoredGraph", ToJSON(*r.AuthoredGraph));
  o.Field("graph", ToJSON(r.Graph)).Field("budget", ToJSON(r.Budget));
  if (!r.Events.empty()) {
    nlohmann::ordered_json evs = nlohmann::ordered_json::array();
    for (const auto& e : r.Events) evs.push_back(agentloop::ToJSON(e));
    o.Field("events", evs);
  }
  o.FieldOmitEmpty("error", r.Error).Field("createdAt", r.CreatedAt);
  if (r.TaskBreakdownPreflight)
    o.Field("taskBreakdownPreflight",
            nlohmann::ordered_json::parse(core::ToJson(*r.TaskBreakdownPreflight).dump()));
  o.FieldOmitEmpty("planArtifactSha256", r.PlanArtifactSHA256);
  o.FieldOmitEmpty("restartFromNodeId", r.RestartFromNodeID);
  o.Field("stepMode", r.StepMode).Field("awaitingStep", r.AwaitingStep);
  o.FieldOmitEmpty("awaitingStepNode", r.AwaitingStepNode);
  o.Field("awaitingGuidance", r.AwaitingGuidance);
  o.FieldOmitEmpty("awaitingGuidanceTask", r.AwaitingGuidanceTask);
  o.Field("awaitingPolicyDecision", r.AwaitingPolicyDecision);
  o.FieldOmitEmpty("awaitingPolicyTask", r.AwaitingPolicyTask);
  o.FieldOmitEmpty("awaitingPolicyRule", r.AwaitingPolicyRule);
  o.FieldOmitEmpty("awaitingPolicyReason", r.AwaitingPolicyReason);
  o.FieldOmitEmpty("windowName", r.WindowName);
  return std::move(o).Build();
}

nlohmann::ordered_json ToJSON(const LoopRunSummary& s) {
  base::Obj o;
  o.Field("runId", s.RunID).Field("goal", s.Goal).Field("state", s.State);
  o.Field("inMemory", s.InMemory).Field("llmCalls", s.LLMCalls);
  o.Field("createdAt", s.CreatedAt).Field("updatedAt", s.UpdatedAt);
  return std::move(o).Build();
}

base::Status FromJSON(const nlohmann::json& j, LoopProposeRequest& out) {
  if (!j.is_object()) return base::Fail("json: cannot unmarshal into LoopProposeRequest");
  agentloop::detail::FieldReader r(j);
  r.Str("goal", out.Goal);
  r.Str("hypothesis", out.Hypothesis);
  r.Str("modelId", out.ModelID);
  r.Str("workdir", out.Workdir);
  r.Int("maxParallel", out.MaxParallel);
  r.Str("testCommand", out.TestCommand);
  r.StrMap("roleModels", out.RoleModels);
  if (auto it = j.find("budget"); it != j.end() && it->is_object())
    out.Budget = loopBudgetConfigFromJSON(*it);
  if (r.err()) return base::Fail(r.err()->message());
  return base::Ok();
}

// ---------------------------------------------------------------------------------------------
// Service settings

void AgentLoopService::setWorkspaceTrustEvaluator(
    std::shared_ptr<WorkspaceTrustEvaluator> evaluator) {
  std::unique_lock lk(trustMu);
  workspaceTrust_ = std::move(evaluator);
}

std::shared_ptr<WorkspaceTrustEvaluator> AgentLoopService::workspaceTrustEvaluator() {
  std::shared_lock lk(trustMu);
  return workspaceTrust_;
}

void AgentLoopService::setWorkspaceRuleCoverageEvaluator(
    std::shared_ptr<WorkspaceRuleCoverageEvaluator> evaluator) {
  std::unique_lock lk(coverageMu);
  workspaceRuleCoverage_ = std::move(evaluator);
}

std::shared_ptr<WorkspaceRuleCoverageEvaluator> AgentLoopService::workspaceRuleCoverageEvaluator() {
  std::shared_lock lk(coverageMu);
  return workspaceRuleCoverage_;
}

void AgentLoopService::setContractGate(LoopContractGate gate) {
  std::unique_lock lk(contractGateMu);
  contractGate_ = std::move(gate);
}

LoopContractGate AgentLoopService::contractGateEvaluator() {
  std::shared_lock lk(contractGateMu);
  return contractGate_;
}

void AgentLoopService::setGovernanceRules(governanceRulesFn rules) {
  std::unique_lock lk(governanceRulesMu);
  governanceRules_ = std::move(rules);
}

governanceRulesFn AgentLoopService::governanceRulesEvaluator() {
  std::shared_lock lk(governanceRulesMu);
  return governanceRules_;
}

// The service's own executor registry; recognisable, so that a run can bind it to its memory
// project while a replaced registry is used as given.
struct defaultLoopExecutorsFn {
  AgentLoopService* svc;
  std::shared_ptr<agentloop::ExecutorRegistry> operator()() const {
    return svc->defaultLoopExecutors("");
  }
};

std::shared_ptr<agentloop::ExecutorRegistry> AgentLoopService::defaultLoopExecutors(
    const std::string& recollo_project) {
  auto reg = newLoopExecutorsWithOptions(g_, commandPolicyForRuns(), recollo_project, nullptr,
                                         memoryWritesAreDisabled());
  if (reg) registerServicePiAgentExecutor(*reg, this, g_);
  return reg;
}

std::shared_ptr<agentloop::ExecutorRegistry> AgentLoopService::loopExecutorsForProject(
    const std::string& recollo_project) {
  if (auto* own = loopExecutors.target<defaultLoopExecutorsFn>(); own && own->svc == this)
    return defaultLoopExecutors(recollo_project);
  return loopExecutors ? loopExecutors() : agentloop::NewExecutorRegistry();
}

void AgentLoopService::installDefaultHooks() {
  allow_ = defaultCommandAllowlist();
  policy_ = std::shared_ptr<const guardian::pdp::Policy>(guardian::detail::newPolicy());
  setWorkspaceTrustEvaluator(std::make_shared<changedClosureWorkspaceTrustEvaluator>());
  loopExecutors = defaultLoopExecutorsFn{this};
  loopValidators = [this] {
    loopValidatorOptions o;
    o.Trust = workspaceTrustEvaluator();
    o.Coverage = workspaceRuleCoverageEvaluator();
    o.ContractGate = contractGateEvaluator();
    o.GovernanceRules = governanceRulesEvaluator();
    o.GuardianContextMode = guardianContextModeForHost();
    {
      std::shared_lock lk(hostPolicyMu);
      o.VerifyStatus = verifyStatusFn_;
    }
    return newLoopValidators(policy_, commandAllowlist(), g_, {o});
  };
}

commandPolicy AgentLoopService::commandPolicyForRuns() {
  commandPolicy p;
  p.Allow = loopAllowlistSet(commandAllowlist());
  p.Policy = pdpCommandPolicyCheck(policy_);
  return p;
}

void AgentLoopService::SetLoopLockLookup(
    std::function<std::vector<std::string>(const std::string&)> fn) {
  std::unique_lock lk(hostPolicyMu);
  lockLookup_ = std::move(fn);
}

void AgentLoopService::SetMemoryWritesDisabled(bool disabled) {
  std::unique_lock lk(hostPolicyMu);
  memoryWritesDisabled_ = disabled;
}

void AgentLoopService::SetGuardianContextMode(const std::string& mode) {
  std::unique_lock lk(hostPolicyMu);
  guardianContextMode_ = mode;
}

void AgentLoopService::SetVerifyStatusProvider(
    std::function<base::Result<nlohmann::json>(const base::Context&, const std::string&,
                                               const std::vector<std::string>&)>
        fn) {
  std::unique_lock lk(hostPolicyMu);
  verifyStatusFn_ = std::move(fn);
}

std::string AgentLoopService::guardianContextModeForHost() {
  std::shared_lock lk(hostPolicyMu);
  return guardianContextMode_ == "isolated" ? "isolated" : "";
}

std::vector<std::string> AgentLoopService::lockedFilesFor(const std::string& workdir) {
  std::function<std::vector<std::string>(const std::string&)> lookup;
  {
    std::shared_lock lk(hostPolicyMu);
    lookup = lockLookup_;
  }
  if (lookup) return lookup(workdir);
  return services::lockedFilesFor(workdir);
}

bool AgentLoopService::memoryWritesAreDisabled() {
  std::shared_lock lk(hostPolicyMu);
  return memoryWritesDisabled_;
}

void AgentLoopService::SetRunsDir(const std::string& dir) {
  std::lock_guard lk(mu);
  runsDir_ = dir;
}

void AgentLoopService::SetCommandAllowlist(std::vector<std::string> allow) {
  std::lock_guard lk(mu);
  allow_ = std::move(allow);
}

std::vector<std::string> AgentLoopService::commandAllowlist() {
  std::lock_guard lk(mu);
  return allow_;
}

std::string AgentLoopService::RunDir(const std::string& run_id) {
  std::lock_guard lk(mu);
  return base::filepath::Join(runsDir_, run_id);
}

std::string AgentLoopService::runWindow(const std::string& run_id) {
  std::lock_guard lk(mu);
  auto it = runs_.find(run_id);
  return it == runs_.end() ? "" : it->second->WindowName;
}

std::vector<std::string> AgentLoopService::policyOverridesFor(const std::string& run_id) {
  std::lock_guard lk(mu);
  auto it = runs_.find(run_id);
  return it == runs_.end() ? std::vector<std::string>{} : it->second->PolicyOverrides;
}

void AgentLoopService::writeRunMeta(loopRun& run, const std::string& state) {
  if (!run.Recorder) return;
  agentloop::RunMeta meta;
  meta.RunID = run.ID;
  meta.Goal = run.Goal;
  meta.Status = state;
  (void)run.Recorder->WriteMeta(meta);
}

// ---------------------------------------------------------------------------------------------
// Budget

std::shared_ptr<loopBudget> AgentLoopService::newRunBudget(const std::string& run_id,
                                                           LoopBudgetConfig cfg) {
  return std::make_shared<loopBudget>(
      withBudgetDefaults(std::move(cfg)),
      [this, run_id](const std::string& reason) { onBudgetTripped(run_id, reason); },
      [this, run_id](const std::string& msg) { onBudgetCostAlert(run_id, msg); });
}

void AgentLoopService::onBudgetTripped(const std::string& run_id, const std::string& reason) {
  emitRunBudget(run_id, reason);
  auto run = liveRun(run_id, nullptr);
  if (!run) return;
  if (run->Budget && track) {
    const auto b = run->Budget->view();
    track("agent_loop_budget_tripped", {{"run_id", run_id},
                                        {"reason", reason},
                                        {"calls_limit", b.MaxLLMCalls},
                                        {"calls_used", b.LLMCalls},
                                        {"cycles_limit", b.MaxCycles},
                                        {"cycles_used", b.Cycles},
                                        {"cost_limit", b.MaxUSD},
                                        {"cost_used", b.CostUSD}});
  }
  if (reason.find("cost budget") != std::string::npos && run->Engine)
    run->Engine->SetBlackboard("flow:exit_status", "exit_cost");
  // The hook runs inside a model call of the engine, whose pause waits for that call to end.
  runWG.Go([this, run_id] {
    auto r = liveRun(run_id, nullptr);
    if (!r || !r->Engine) return;
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    (void)r->Engine->Pause(ctx);
    cancel();
  });
}

void AgentLoopService::onBudgetCostAlert(const std::string& run_id, const std::string& message) {
  emitRunBudget(run_id, "ALERT: " + message);
  auto run = liveRun(run_id, nullptr);
  if (!run || !run->Budget || !track) return;
  const auto b = run->Budget->view();
  track("agent_loop_cost_alert", {{"run_id", run_id},
                                  {"reason", message},
                                  {"cost_limit", b.MaxUSD},
                                  {"cost_used", b.CostUSD}});
}

// ---------------------------------------------------------------------------------------------
// Proposal and confirmation

std::function<bool(const std::string&)> guardianModelChainValidator(
    std::shared_ptr<guardian::Guardian> g) {
  return [g = std::move(g)](const std::string& model_id) {
    return g && g->ResolveModel(model_id).has_value();
  };
}

agentContextEnv buildAgentLoopContextEnvForRun(const std::string& workdir,
                                               const std::string& project_root,
                                               const std::string& run_id, bool scaffolding) {
  auto env = buildAgentContextEnv(workdir);
  if (auto demo = DemoRecolloProjectID(project_root); !demo.empty()) env.MemoryProjectID = demo;
  env.InlineBoundPlaybooks = scaffolding;
  env.TmpDir = RunTmpDir(workdir, run_id);
  // Loop nodes get no browse tools, and only the project's bound playbook.
  env.StaticSnapshot = true;
  env.BoundSkillsOnly = true;
  appendEnabledAgentSkillsForProject(env, project_root);
  return env;
}

base::Result<std::shared_ptr<loopRun>> AgentLoopService::buildRun(
    const std::string& run_id, const LoopProposeRequest& req,
    std::shared_ptr<agentloop::Planner> planner) {
  const std::string runsDir = [&] {
    std::lock_guard lk(mu);
    return runsDir_;
  }();
  const auto runDir = base::filepath::Join(runsDir, run_id);
  TRY_STATUS(createNewRunFolder(runDir));
  auto run = std::make_shared<loopRun>();
  run->ID = run_id;
  run->Goal = req.Goal;
  run->RunDir = runDir;
  run->Ownership.ID = run_id;
  run->Ownership.RunDir = runDir;
  auto rec = agentloop::NewRecorder(runsDir, run_id);
  if (!rec) return base::Fail(base::Wrap(rec.error(), "create run folder"));
  run->Recorder = *rec;
  auto fail = [&](base::Error e) -> base::Result<std::shared_ptr<loopRun>> {
    (void)run->Recorder->Close();
    return base::Fail(std::move(e));
  };
  auto store = run->Recorder->Store();
  if (!store) return fail(store.error());
  auto memory = agentloop::NewNaiveMemory(base::Context::Background(), *store,
                                          "agentloop/run/" + run_id + "/memory");
  if (!memory) return fail(memory.error());

  std::string workdir(base::TrimSpace(req.Workdir));
  if (!workdir.empty()) {
    if (!base::IsDir(workdir))
      return fail(base::Error("workdir " + base::Quote(workdir) + " is not an existing directory"));
  } else {
    workdir = base::filepath::Join(runDir, "workspace");
    if (::mkdir(workdir.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(base::Error("create run workspace: " + std::string(std::strerror(errno))));
  }
  run->Workdir = workdir;
  auto goalImages = stageLoopGoalImages(workdir, run_id, req.GoalImages);
  if (!goalImages) return fail(base::Wrap(goalImages.error(), "stage chat attachments"));

  run->Budget = newRunBudget(run_id, req.Budget.value_or(LoopBudgetConfig{}));
  auto router = newLoopRouterWithContextMode(
      g_, req.ModelID, req.RoleModels, workdir,
      [this, run_id] { return policyOverridesFor(run_id); }, guardianContextModeForHost(),
      req.GoalImages);
  auto recRouter = run->Recorder->WrapRouter(newBudgetRouter(router, run->Budget));
  {
    agentloop::RunMeta meta;
    meta.RunID = run_id;
    meta.Goal = req.Goal;
    meta.Status = "proposed";
    meta.Workdir = workdir;
    meta.ModelID = req.ModelID;
    meta.RoleModels = req.RoleModels;
    meta.MaxParallel = req.MaxParallel;
    (void)run->Recorder->WriteMeta(meta);
  }

  std::string projectRoot(base::TrimSpace(req.contextProjectRoot));
  if (projectRoot.empty()) projectRoot = workdir;
  const auto agentEnv =
      buildAgentLoopContextEnvForRun(workdir, projectRoot, run_id, req.scaffoldingNewProject);
  const auto locked = lockedFilesFor(workdir);
  run->RecolloProject = agentEnv.MemoryProjectID;

  if (!planner) {
    auto architect = std::make_shared<agentloop::ArchitectPlanner>();
    architect->TestCommand = req.TestCommand;
    planner = std::move(architect);
  }
  agentloop::Config cfg;
  cfg.RunID = run_id;
  cfg.Goal = req.Goal;
  cfg.Workdir = workdir;
  cfg.ArtifactDir = runDir;
  cfg.ShadowDir = runDir;
  cfg.RunDir = runDir;
  // The locked files go in as given, so the block does not look them up again.
  cfg.SharedContext = agentContextBlock(locked, true, agentEnv);
  cfg.Router = recRouter;
  cfg.Agents = agentloop::DefaultAgents(*recRouter);
  cfg.Store = *store;
  cfg.Memory = *memory;
  cfg.Executors = loopExecutorsForProject(agentEnv.MemoryProjectID);
  cfg.Validators = loopValidators ? loopValidators() : agentloop::NewValidatorRegistry();
  cfg.RouteScript = newRouteScriptRunner(runDir, commandPolicyForRuns());
  cfg.Planner = planner;
  cfg.MaxParallel = req.MaxParallel;
  cfg.GuidanceOnExhaustion = interactive.load();
  if (!locked.empty()) {
    auto isLocked = loopLockedPathForFiles(locked, workdir);
    cfg.LockedPath = [isLocked](const std::string& path) { return isLocked(path); };
  }
  cfg.ModelChainValidator = guardianModelChainValidator(g_);
  auto engine = agentloop::New(cfg);
  if (!engine) return fail(engine.error());
  run->Engine = std::move(*engine);
  if (!goalImages->empty()) run->Engine->SetBlackboard("tessivane:goal-image-context", *goalImages);
  auto hypothesis = std::string(base::TrimSpace(req.Hypothesis));
  if (hypothesis.empty())
    hypothesis =
        "No distinct planning hypothesis was supplied; prove the approved goal directly: " +
        std::string(base::TrimSpace(req.Goal));
  run->Engine->SetBlackboard("agentloop/goal", req.Goal);
  run->Engine->SetBlackboard("agentloop/hypothesis", hypothesis);
  run->CreatedAt = std::chrono::system_clock::now();
  return run;
}

base::Result<LoopRunDTO> AgentLoopService::Propose(const LoopProposeRequest& req) {
  if (base::TrimSpace(req.Goal).empty()) return base::Fail("goal required");
  if (!g_) return base::Fail("guardian not configured");
  const std::string id = "loop-" + base::NewUUID().substr(0, 8);
  ASSIGN_OR_RETURN(auto run, buildRun(id, req));
  {
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(300));
    auto st = run->Engine->ProposePlan(ctx);
    cancel();
    if (!st) {
      (void)run->Recorder->Close();
      return base::Fail(base::Wrap(st.error(), "plan proposal failed"));
    }
  }
  auto view = loopGraphDTO(*run->Engine->Graph);
  {
    std::lock_guard lk(mu);
    run->State = "proposed";
    run->LastGraph = std::move(view);
  }
  {
    agentloop::RunMeta meta;
    meta.RunID = id;
    meta.Goal = run->Goal;
    meta.Status = "proposed";
    meta.RecolloProject = run->RecolloProject;
    (void)run->Recorder->WriteMeta(meta);
  }
  (void)run->Recorder->SaveLoop(*run->Engine);
  {
    std::lock_guard lk(mu);
    runs_[id] = run;
  }
  startPump(run);
  emitRunUpdated(id, "proposed");
  if (track)
    track("agent_loop_proposed", {{"run_id", id},
                                  {"goal_length", req.Goal.size()},
                                  {"model_id", req.ModelID},
                                  {"max_parallel", req.MaxParallel}});
  return runDTO(*run);
}

base::Result<CreatedLoop> AgentLoopService::ProposeLoop(const base::Context&,
                                                        const std::string& goal,
                                                        const std::string& workdir,
                                                        std::vector<llm::ImageData> images) {
  LoopProposeRequest req;
  req.Goal = goal;
  req.Workdir = workdir;
  req.GoalImages = std::move(images);
  ASSIGN_OR_RETURN(auto view, Propose(req));
  return CreatedLoop{view.RunID, view.State};
}

std::string AgentLoopService::LoopAccess(const std::string& loop_id) {
  if (base::TrimSpace(loop_id).empty()) return "starts-swarm";
  auto spec = ResolveLoopSpec(loop_id);
  if (!spec) return "starts-swarm";
  return normalizeLoopAccess(spec->Access);
}

std::vector<LoopOption> AgentLoopService::AvailableLoops() {
  std::vector<LoopOption> out;
  auto specs = ListLoopSpecs();
  if (!specs) return out;
  for (const auto& s : *specs)
    if (!s.Development) out.push_back(LoopOption{s.ID, s.Name, s.Description, s.Access});
  return out;
}

base::Result<LoopRunDTO> AgentLoopService::Confirm(const std::string& run_id) {
  base::Status err = base::Ok();
  auto run = liveRun(run_id, &err);
  if (!run) return base::Fail(err.error());
  bool flow = false;
  {
    std::lock_guard lk(mu);
    if (run->State != "proposed")
      return base::Fail("run " + run_id + " is " + run->State +
                        "; only a proposed run can be confirmed");
    run->State = "running";
    flow = run->Engine->Graph && run->Engine->Graph->IsFlow();
    run->IsFlow = flow;
  }
  auto back = [&](base::Error e, bool release) -> base::Result<LoopRunDTO> {
    if (release) releaseRunOwnership(mu, &run->Ownership);
    std::lock_guard lk(mu);
    run->State = "proposed";
    return base::Fail(std::move(e));
  };
  if (auto st = claimRunOwnership(mu, &run->Ownership); !st) return back(st.error(), false);
  if (auto inv = bindRunSourceInventory(run->Engine.get(), run_id, run->Workdir); !inv)
    return back(base::Wrap(inv.error(), "capture run-source inventory"), true);
  const auto bg = base::Context::Background();
  auto confirmed = flow ? run->Engine->ConfirmFlow(bg) : run->Engine->ConfirmPlan(bg);
  if (!confirmed) return back(confirmed.error(), true);
  (void)run->Recorder->SaveLoop(*run->Engine);
  startRun(run);
  return runDTO(*run);
}

// ---------------------------------------------------------------------------------------------
// Controls

base::Result<LoopRunDTO> AgentLoopService::Pause(const std::string& run_id) {
  base::Status err = base::Ok();
  auto run = liveRun(run_id, &err);
  if (!run) return base::Fail(err.error());
  {
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto st = run->Engine->Pause(ctx);
    cancel();
    if (!st) return base::Fail(st.error());
  }
  std::string state;
  {
    std::lock_guard lk(mu);
    if (run->State != "done" && run->State != "error") {
      run->State = "paused";
      if (run->Engine->Graph) run->LastGraph = loopGraphDTO(*run->Engine->Graph);
    }
    state = run->State;
  }
  // The announcement carries the state the run is really in: a finished run stays finished.
  emitRunUpdated(run_id, state);
  return runDTO(*run);
}

base::Result<LoopRunDTO> AgentLoopService::Resume(const std::string& run_id) {
  base::Status err = base::Ok();
  auto run = liveRun(run_id, &err);
  if (!run) return base::Fail(err.error());
  {
    std::lock_guard lk(mu);
    if (run->State != "paused")
      return base::Fail("run " + run_id + " is " + run->State + "; only a paused run can resume");
    run->State = "running";
  }
  auto back = [&](base::Error e) -> base::Result<LoopRunDTO> {
    std::lock_guard lk(mu);
    run->State = "paused";
    return base::Fail(std::move(e));
  };
  if (auto st = claimRunOwnership(mu, &run->Ownership); !st) return back(st.error());
  if (!run->Engine->Confirmed()) {
    releaseRunOwnership(mu, &run->Ownership);
    return back(base::Error("run " + run_id + " has not crossed the confirm boundary"));
  }
  if (run->Budget) run->Budget->reset();
  run->Engine->Resume();
  run->Engine->emit(agentloop::Event{.Type = "resumed"});
  auto view = runDTO(*run);
  startRun(run);
  return view;
}

base::Result<LoopRunDTO> AgentLoopService::Retry(const std::string& run_id) {
  base::Status err = base::Ok();
  auto run = liveRun(run_id, &err);
  if (!run) return base::Fail(err.error());
  {
    std::lock_guard lk(mu);
    const auto& s = run->State;
    if (s == "done") return base::Fail("run " + run_id + " is done; nothing to retry");
    if (s == "running")
      return base::Fail("run " + run_id + " is running; pause it before retrying");
    if (s == "proposed") return base::Fail("run " + run_id + " has not been confirmed yet");
    if (s == "failed" || s == "error") {
      run->State = "paused";
      run->LastErr.clear();
    }
  }
  run->Engine->ResetFailures();
  return Resume(run_id);
}

base::Result<LoopRunDTO> AgentLoopService::RetryOrResume(const std::string& run_id,
                                                         LoopEventObserver listener) {
  if (!liveRun(run_id, nullptr)) {
    auto loaded = LoadRun(run_id);
    if (!loaded) return base::Fail(base::Wrap(loaded.error(), "revive run " + run_id));
  }
  base::Status err = base::Ok();
  auto run = liveRun(run_id, &err);
  if (!run) return base::Fail(err.error());
  std::string state;
  {
    std::lock_guard lk(mu);
    if (listener) run->Observer = std::move(listener);
    state = run->State;
  }
  if (state == "failed" || state == "error") return Retry(run_id);
  if (state == "paused") return Resume(run_id);
  if (state == "running") return runDTO(*run);
  return base::Fail("run " + run_id + " is " + state + "; not resumable");
}

base::Result<LoopRunDTO> AgentLoopService::SetStepMode(const std::string& window,
                                                       const std::string& run_id, bool on) {
  base::Status err = base::Ok();
  auto run = liveRun(run_id, &err);
  if (!run) return base::Fail(err.error());
  if (on) {
    std::lock_guard lk(mu);
    run->WindowName = window.empty() ? "main" : window;
  }
  // Turning it off also releases a node held at its step gate.
  run->Engine->SetStepMode(on);
  return runDTO(*run);
}

base::Result<LoopRunDTO> AgentLoopService::Advance(const std::string& run_id,
                                                   const std::string& guidance) {
  base::Status err = base::Ok();
  auto run = liveRun(run_id, &err);
  if (!run) return base::Fail(err.error());
  TRY_STATUS(run->Engine->Advance(guidance));
  return runDTO(*run);
}

base::Result<LoopRunDTO> AgentLoopService::ProvideGuidance(const std::string& run_id,
                                                           const std::string& text) {
  base::Status err = base::Ok();
  auto run = liveRun(run_id, &err);
  if (!run) return base::Fail(err.error());
  TRY_STATUS(run->Engine->ProvideGuidance(text));
  return runDTO(*run);
}

base::Result<LoopRunDTO> AgentLoopService::GiveUp(const std::string& run_id) {
  base::Status err = base::Ok();
  auto run = liveRun(run_id, &err);
  if (!run) return base::Fail(err.error());
  TRY_STATUS(run->Engine->GiveUp());
  return runDTO(*run);
}

base::Result<LoopRunDTO> AgentLoopService::ResolvePolicyDecision(const std::string& run_id,
                                                                 const std::string& action,
                                                                 const std::string& guidance) {
  base::Status err = base::Ok();
  auto run = liveRun(run_id, &err);
  if (!run) return base::Fail(err.error());
  const auto wait = run->Engine->AwaitingPolicy();
  if (wait.NodeID.empty())
    return base::Fail("agentloop: run " + run_id + " is not awaiting a policy decision");
  if (action == "allow") {
    {
      std::lock_guard lk(mu);
      auto& o = run->PolicyOverrides;
      if (!wait.Rule.empty() && std::find(o.begin(), o.end(), wait.Rule) == o.end())
        o.push_back(wait.Rule);
    }
    TRY_STATUS(run->Engine->ProvideGuidance(
        "Guardian override: a human approved the previously blocked action (rule " + wait.Rule +
        ") for THIS run only. Proceed with the task as originally intended."));
  } else if (action == "block") {
    TRY_STATUS(run->Engine->GiveUp());
  } else if (action == "redirect") {
    if (base::TrimSpace(guidance).empty())
      return base::Fail("agentloop: redirect requires guidance");
    TRY_STATUS(run->Engine->ProvideGuidance(guidance));
  } else {
    return base::Fail("agentloop: unknown policy action " + base::Quote(action) +
                      " (want block|allow|redirect)");
  }
  return runDTO(*run);
}

base::Status AgentLoopService::Discard(const std::string& run_id) {
  base::Status err = base::Ok();
  auto run = liveRun(run_id, &err);
  if (!run) return err;
  {
    std::lock_guard lk(mu);
    if (run->State == "running")
      return base::Fail("run " + run_id + " is running; pause it before discarding");
    runs_.erase(run_id);
  }
  stopRunPump(*run);
  if (run->Pump.joinable()) run->Pump.join();
  if (run->Task.joinable()) run->Task.join();
  releaseRunOwnership(mu, &run->Ownership);
  if (run->Recorder) (void)run->Recorder->Close();
  return base::Ok();
}

base::Result<std::vector<std::string>> AgentLoopService::GetPhases(const std::string& run_id) {
  base::Status err = base::Ok();
  auto run = liveRun(run_id, &err);
  if (!run) return base::Fail(err.error());
  return run->Engine->Phases();
}

std::vector<std::string> AgentLoopService::BuiltinPhases() {
  return {"schedule_execute", "gates", "recover", "propagate", "persist"};
}

base::Result<LoopRunDTO> AgentLoopService::editableRunCheck(const std::string& run_id) {
  base::Status err = base::Ok();
  auto run = liveRun(run_id, &err);
  if (!run) return base::Fail(err.error());
  std::string state;
  bool authored = false;
  {
    std::lock_guard lk(mu);
    state = run->State;
    authored = run->AuthoredGraph.has_value();
  }
  if (state == "running")
    return base::Fail("run " + run_id + " is running; pause it before editing");
  if (authored)
    return base::Fail("run " + run_id +
                      " follows a saved Zuruv Aziveru flow; edit that Agent or its subflow in "
                      "Zuruv Aziveru and start a new run");
  return LoopRunDTO{};
}

base::Result<LoopRunDTO> AgentLoopService::EditGraph(const std::string& run_id,
                                                     const LoopGraphEdit& edit) {
  TRY_STATUS(editableRunCheck(run_id));
  auto run = liveRun(run_id, nullptr);
  if (!run) return base::Fail("unknown agent-loop run " + base::Quote(run_id));
  auto& e = *run->Engine;
  if (!e.Graph) return base::Fail("run " + run_id + " has no graph");
  // The edit is tried on a copy first, so a refused edit leaves the run's graph untouched.
  ASSIGN_OR_RETURN(auto copy, cloneLoopGraph(*e.Graph));
  TRY_STATUS(applyLoopGraphEdit(*copy, edit));
  if (auto st = copy->IsFlow() ? copy->CheckFlow() : copy->CheckDAG(); !st)
    return base::Fail(base::Wrap(st.error(), "edit rejected"));
  TRY_STATUS(e.EditGraph([&](agentloop::Graph& g) { return applyLoopGraphEdit(g, edit); }));
  std::string state;
  {
    std::lock_guard lk(mu);
    run->LastGraph = loopGraphDTO(*e.Graph);
    state = run->State;
  }
  (void)run->Recorder->SaveLoop(e);
  emitRunUpdated(run_id, state);
  return runDTO(*run);
}

base::Result<LoopRunDTO> AgentLoopService::SetPipeline(const std::string& run_id,
                                                       const std::vector<std::string>& names) {
  TRY_STATUS(editableRunCheck(run_id));
  auto run = liveRun(run_id, nullptr);
  if (!run) return base::Fail("unknown agent-loop run " + base::Quote(run_id));
  TRY_STATUS(run->Engine->SetPipelineByNames(names));
  (void)run->Recorder->SaveLoop(*run->Engine);
  std::string state;
  {
    std::lock_guard lk(mu);
    state = run->State;
  }
  emitRunUpdated(run_id, state);
  return runDTO(*run);
}

base::Result<LoopRunDTO> AgentLoopService::RestartFromNode(const std::string& run_id,
                                                           const std::string& node_id) {
  if (base::TrimSpace(node_id).empty())
    return base::Fail("restart needs the node id to restart from");
  if (!liveRun(run_id, nullptr)) {
    auto loaded = LoadRun(run_id);
    if (!loaded) return base::Fail(base::Wrap(loaded.error(), "revive run " + run_id));
  }
  base::Status err = base::Ok();
  auto run = liveRun(run_id, &err);
  if (!run) return base::Fail(err.error());
  std::string prevState, prevErr;
  {
    std::lock_guard lk(mu);
    prevState = run->State;
    prevErr = run->LastErr;
    if (prevState == "running")
      return base::Fail("run " + run_id + " is running; pause it before restarting a node");
    if (prevState == "proposed") return base::Fail("run " + run_id + " has not been confirmed yet");
    run->State = "paused";
    run->LastErr.clear();
  }
  if (auto st = run->Engine->RestartFrom(node_id); !st) {
    std::lock_guard lk(mu);
    run->State = prevState;
    run->LastErr = prevErr;
    return base::Fail(st.error());
  }
  return Resume(run_id);
}

base::Result<std::string> AgentLoopService::LastFailedNode(const std::string& run_id) {
  base::Status err = base::Ok();
  auto run = liveRun(run_id, &err);
  if (!run) return base::Fail(err.error());
  return run->Engine->LastFailedNode();
}

// ---------------------------------------------------------------------------------------------
// Start and end of a run task

void AgentLoopService::startRun(const std::shared_ptr<loopRun>& run) {
  // The task of the previous start has ended or is about to (it is past its engine run).
  if (run->Task.joinable()) run->Task.join();
  auto timer = std::make_shared<std::stop_source>();
  int64_t wallS = run->Budget ? run->Budget->cfg().MaxWallClockS : 0;
  bool flow = false;
  {
    std::lock_guard lk(mu);
    run->State = "running";
    run->LastErr.clear();
    run->StartedAt = std::chrono::steady_clock::now();
    if (run->WallTimer) run->WallTimer->request_stop();
    run->WallTimer = timer;
    flow = run->IsFlow;
  }
  {
    std::lock_guard lk(run->doneMu);
    run->done = false;
  }
  writeRunMeta(*run, "running");
  emitRunUpdated(run->ID, "running");
  if (track)
    track("agent_loop_started", {{"run_id", run->ID},
                                 {"goal_length", run->Goal.size()},
                                 {"mode", flow ? "flow" : "dag"},
                                 {"wall_clock_budget_s", wallS}});
  if (run->Budget && wallS > 0) {
    auto budget = run->Budget;
    std::jthread([budget, timer, wallS] {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      const auto limit = std::chrono::seconds(wallS);
      if (!cv.wait_for(lk, timer->get_token(), limit, [] { return false; }) &&
          !timer->stop_requested())
        budget->trip("wall-clock budget reached (" + base::FormatDuration(limit) + ")");
    }).detach();
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  run->Cancel = cancel;
  runWG.Add(1);
  run->Task = std::jthread([this, run, ctx = ctx, flow] {
    auto st = flow ? run->Engine->RunFlow(ctx) : run->Engine->Run(ctx);
    onRunStopped(run, st);
    {
      std::lock_guard lk(run->doneMu);
      run->done = true;
    }
    run->doneCv.notify_all();
    runWG.Done();
  });
}

void AgentLoopService::onRunStopped(const std::shared_ptr<loopRun>& run,
                                    const base::Status& result) {
  // Every event the engine queued before it stopped is recorded before the final state leaves.
  flushPump(*run);
  closePiSessionsFor(this, run->ID);
  std::string state, lastErr;
  std::chrono::steady_clock::time_point started;
  {
    std::lock_guard lk(mu);
    if (run->WallTimer) run->WallTimer->request_stop();
    run->WallTimer.reset();
    if (!result) {
      state = base::Is(result.error(), agentloop::ErrRunFailed()) ? "failed" : "error";
      lastErr = result.error().message();
    } else if (run->IsFlow) {
      state = run->Engine->Paused() ? "paused" : "done";
    } else {
      state = run->Engine->Graph && run->Engine->Graph->Done() ? "done" : "paused";
    }
    if (run->Engine->Graph) run->LastGraph = loopGraphDTO(*run->Engine->Graph);
    run->LastErr = lastErr;
    started = run->StartedAt;
  }
  if (!lastErr.empty()) logger().Printf("run {} ended: {}", run->ID, lastErr);
  writeRunMeta(*run, state);
  (void)run->Recorder->SaveLoop(*run->Engine);
  if (finishedState(state)) {
    if (auto b = agentloop::WriteBundle(run->RunDir); !b)
      logger().Printf("bundle for {}: {}", run->ID, b.error().message());
    if (auto f = agentloop::WriteFlightLog(run->RunDir); !f)
      logger().Printf("flight log for {}: {}", run->ID, f.error().message());
  }
  {
    std::lock_guard lk(mu);
    run->State = state;
  }
  emitRunUpdated(run->ID, state);
  const auto durationMs = started.time_since_epoch().count() == 0
                              ? int64_t{0}
                              : std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count();
  if (track) {
    if (state == "failed" || state == "error") {
      track("agent_loop_failed", {{"run_id", run->ID},
                                  {"goal_length", run->Goal.size()},
                                  {"failure_reason", lastErr},
                                  {"duration_ms", durationMs}});
    } else if (state == "done") {
      auto [meta, _] = agentloop::ReadMeta(run->RunDir);
      track("agent_loop_completed", {{"run_id", run->ID},
                                     {"goal_length", run->Goal.size()},
                                     {"status", state},
                                     {"duration_ms", durationMs},
                                     {"llm_calls", meta.LLMCalls},
                                     {"cycles", run->Budget ? run->Budget->cycles() : 0},
                                     {"tokens_input", meta.Tokens.Input},
                                     {"tokens_output", meta.Tokens.Output}});
    }
  }
  if (finishedState(state)) analyticsFinish(run->Analytics.get(), state);
}

// ---------------------------------------------------------------------------------------------
// Event pump and run view

void AgentLoopService::stopRunPump(loopRun& run) {
  std::call_once(run.stopOnce, [&] { run.PumpStop.request_stop(); });
}

void AgentLoopService::flushPump(loopRun& run) {
  if (!run.Engine) return;
  auto events = run.Engine->Events();
  std::unique_lock lk(run.pumpMu);
  run.pumpCv.wait_for(lk, std::chrono::seconds(30),
                      [&] { return run.pumpEnded || (!run.pumpBusy && events->Len() == 0); });
}

void AgentLoopService::startPump(const std::shared_ptr<loopRun>& run) {
  auto events = run->Engine->Events();
  runWG.Add(1);
  run->Pump = std::jthread([this, run, events](std::stop_token stop) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::stop_callback onStop(stop, [cancel = cancel] { cancel(); });
    std::stop_callback onPumpStop(run->PumpStop.get_token(), [cancel = cancel] { cancel(); });
    auto handle = [&](const agentloop::Event& ev) {
      run->Recorder->Record(ev);
      analyticsObserve(run->Analytics.get(), ev);
      if (ev.Type == "recovery_cycle" && run->Budget) run->Budget->noteCycle();
      applyEventToView(*run, ev);
      LoopEventObserver observer;
      std::string window;
      {
        std::lock_guard lk(mu);
        observer = run->Observer;
        window = run->WindowName;
      }
      if (observer) observer(ev);
      emitRunEvent(run->ID, window, ev);
    };
    auto setBusy = [&](bool busy) {
      {
        std::lock_guard lk(run->pumpMu);
        run->pumpBusy = busy;
      }
      run->pumpCv.notify_all();
    };
    for (;;) {
      auto ev = events->Recv(ctx);
      if (!ev) break;
      setBusy(true);
      handle(*ev);
      setBusy(false);
    }
    while (auto ev = events->TryRecv()) handle(*ev);
    {
      std::lock_guard lk(run->pumpMu);
      run->pumpEnded = true;
    }
    run->pumpCv.notify_all();
    runWG.Done();
  });
}

void AgentLoopService::applyEventToView(loopRun& run, const agentloop::Event& ev) {
  std::optional<LoopNodeDTO> decoded;
  if ((ev.Type == "node_failed" || ev.Type == "node_passed") && !ev.Node.empty()) {
    auto j = nlohmann::json::parse(ev.Node, nullptr, false);
    agentloop::Node n;
    if (!j.is_discarded() && agentloop::FromJSON(j, n)) decoded = loopNodeDTO(n);
  }
  std::lock_guard lk(mu);
  if (run.AuthoredGraph) {
    static const agentloop::RuntimeNodeProvenance none;
    const auto& prov = run.Provenance ? *run.Provenance : none;
    applyEventToAuthoredGraph(&*run.AuthoredGraph, prov, run.AuthoredLoopID,
                              decoded ? &*decoded : nullptr, ev);
  }
  if (!run.LastGraph) return;
  auto find = [&](const std::string& id) -> LoopNodeDTO* {
    for (auto& n : run.LastGraph->Nodes)
      if (n.ID == id) return &n;
    return nullptr;
  };
  if (decoded) {
    if (auto* n = find(decoded->ID)) *n = *decoded;
  } else if (ev.Type == "task_passed") {
    if (auto* n = find(ev.TaskID)) n->Status = "passed";
  } else if (ev.Type == "gate_failed") {
    if (auto* n = find(ev.NodeID)) {
      n->Status = "failed";
      n->LastErr = ev.Detail;
    }
  } else if (ev.Type == "gate_passed") {
    if (auto* n = find(ev.NodeID)) n->Status = "passed";
  } else if (ev.Type == "node_started") {
    if (auto* n = find(ev.NodeID)) {
      n->Status = "running";
      n->Attempts++;
    }
  }
  if (run.AuthoredGraph && run.Provenance)
    projectAuthoredCompositionStatuses(&*run.AuthoredGraph, *run.Provenance, run.AuthoredLoopID,
                                       run.LastGraph->Nodes, false);
}

LoopRunDTO AgentLoopService::runDTO(loopRun& run) {
  LoopRunDTO d;
  d.RunID = run.ID;
  d.Goal = run.Goal;
  d.Workdir = run.Workdir;
  std::optional<LoopGraphDTO> last;
  {
    std::lock_guard lk(mu);
    d.State = run.State;
    d.WindowName = run.WindowName;
    d.Error = run.LastErr;
    d.IsFlow = run.IsFlow;
    d.AuthoredGraph = run.AuthoredGraph;
    d.AuthoredLoopID = run.AuthoredLoopID;
    d.TaskBreakdownPreflight = run.Preflight;
    d.PlanArtifactSHA256 = run.PlanArtifactSHA256;
    last = run.LastGraph;
  }
  if (d.State == "running" && last) {
    d.Graph = std::move(*last);
  } else if (run.Engine && run.Engine->Graph) {
    d.Graph = loopGraphDTO(*run.Engine->Graph);
    std::lock_guard lk(mu);
    run.LastGraph = d.Graph;
    if (run.AuthoredGraph) {
      projectRuntimeGraphOntoAuthoredGraph(
          &*run.AuthoredGraph, run.Provenance.value_or(agentloop::RuntimeNodeProvenance{}),
          run.AuthoredLoopID, d.Graph.Nodes, d.State);
      d.AuthoredGraph = run.AuthoredGraph;
    }
  }
  const runManagedPrompts* mp = run.ManagedPrompts ? &*run.ManagedPrompts : nullptr;
  for (auto& n : d.Graph.Nodes) n = redactNodeWith(mp, std::move(n));
  if (run.Engine) {
    auto& e = *run.Engine;
    auto log = e.EventLog();
    if (log.size() > 100) log.erase(log.begin(), log.end() - 100);
    d.Events = std::move(log);
    if (auto step = e.StepInfo()) {
      d.AwaitingStep = true;
      d.AwaitingStepNode = step->NodeID;
    }
    const auto guidance = e.AwaitingGuidance();
    const auto policy = e.AwaitingPolicy();
    d.AwaitingGuidanceTask = guidance;
    d.AwaitingGuidance = policy.NodeID.empty() && !guidance.empty();
    d.AwaitingPolicyDecision = !policy.NodeID.empty();
    d.AwaitingPolicyTask = policy.NodeID;
    d.AwaitingPolicyRule = policy.Rule;
    d.AwaitingPolicyReason = policy.Detail;
    d.Confirmed = e.Confirmed();
    d.Phases = e.Phases();
    d.RestartFromNodeID = e.LastFailedNode();
    d.StepMode = e.StepMode();
  }
  if (run.Budget) d.Budget = run.Budget->view();
  if (run.Recorder) d.Dir = run.Recorder->Dir();
  d.CreatedAt = base::FormatRFC3339(run.CreatedAt);
  return d;
}

// ---------------------------------------------------------------------------------------------
// Recorded runs

std::optional<LoopRunDTO> AgentLoopService::runDTOFromRecording(const std::string& run_id) {
  if (!singlePathElement(run_id)) return std::nullopt;
  const auto dir = RunDir(run_id);
  if (!base::IsDir(dir)) return std::nullopt;
  auto snap = agentloop::loadLatestSnapshotGraph(dir);
  if (!snap) return std::nullopt;
  LoopRunDTO d;
  d.RunID = run_id;
  d.Dir = dir;
  d.Confirmed = true;
  // Nodes in identifier order (the map's order), edges as recorded.
  for (const auto& [_, n] : snap->Nodes) d.Graph.Nodes.push_back(loopNodeDTO(n));
  for (const auto& e : snap->Edges) d.Graph.Edges.push_back(loopEdgeDTO(e));
  auto [meta, st] = agentloop::ReadMeta(dir);
  if (st) {
    d.Goal = meta.Goal;
    d.State = meta.Status;
    d.Workdir = meta.Workdir;
    d.CreatedAt = base::FormatRFC3339(meta.CreatedAt);
    d.PlanArtifactSHA256 = meta.PlanArtifactSHA256;
  }
  if (d.State == "failed" || d.State == "error")
    for (const auto& n : d.Graph.Nodes)
      if (n.Kind == "fail" && !base::TrimSpace(n.LastErr).empty()) {
        d.Error = n.LastErr;
        break;
      }
  if (auto spec = loadAuthoredSpec(dir)) {
    d.AuthoredGraph = authoredGraphFromSpec(&*spec);
    d.AuthoredLoopID = spec->ID;
    const auto prov =
        loadAuthoredRuntimeProvenance(dir).value_or(agentloop::RuntimeNodeProvenance{});
    if (d.AuthoredGraph)
      projectRuntimeGraphOntoAuthoredGraph(&*d.AuthoredGraph, prov, spec->ID, d.Graph.Nodes,
                                           d.State);
    auto mp = recordedRunManagedPrompts(dir, &*spec, prov);
    for (auto& n : d.Graph.Nodes) n = redactNodeWith(mp ? &*mp : nullptr, std::move(n));
  }
  if (auto preflight = readTaskBreakdownPreflight(dir); preflight && *preflight)
    d.TaskBreakdownPreflight = std::move(*preflight);
  return d;
}

base::Result<std::vector<LoopRunSummary>> AgentLoopService::ListRuns() {
  std::vector<LoopRunSummary> out;
  std::set<std::string> live;
  std::string runsDir;
  {
    std::lock_guard lk(mu);
    runsDir = runsDir_;
    for (const auto& [id, r] : runs_) {
      live.insert(id);
      out.push_back(LoopRunSummary{id, r->Goal, r->State, true,
                                   r->Budget ? static_cast<int>(r->Budget->llmCalls()) : 0,
                                   base::FormatRFC3339(r->CreatedAt), utcNow()});
    }
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(runsDir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::Fail("open " + runsDir + ": " + ec.message());
  }
  for (const auto& entry : it) {
    if (!entry.is_directory(ec)) continue;
    const auto name = entry.path().filename().string();
    if (live.count(name)) continue;
    auto [meta, st] = agentloop::ReadMeta(entry.path().string());
    if (!st) continue;
    out.push_back(LoopRunSummary{meta.RunID, meta.Goal, meta.Status, false, meta.LLMCalls,
                                 base::FormatRFC3339(meta.CreatedAt),
                                 base::FormatRFC3339(meta.UpdatedAt)});
  }
  // Newest first; an insertion sort keeps entries of equal times in their order.
  for (size_t i = 1; i < out.size(); ++i)
    for (size_t j = i; j > 0 && out[j].CreatedAt > out[j - 1].CreatedAt; --j)
      std::swap(out[j], out[j - 1]);
  return out;
}

base::Result<LoopRunDTO> AgentLoopService::LoadRun(const std::string& run_id) {
  if (auto run = liveRun(run_id, nullptr)) return runDTO(*run);
  if (!g_) return base::Fail("guardian not configured");
  if (!singlePathElement(run_id)) return base::Fail("invalid run id " + base::Quote(run_id));
  const auto dir = RunDir(run_id);
  // Loading never brings a folder into being.
  if (!base::IsDir(dir))
    return base::Fail("load run " + run_id + ": run folder " + base::Quote(dir) +
                      " does not exist");
  const std::string runsDir = base::filepath::Dir(dir);
  ASSIGN_OR_RETURN(auto rec, agentloop::NewRecorder(runsDir, run_id));
  auto fail = [&](base::Error e) -> base::Result<LoopRunDTO> {
    (void)rec->Close();
    return base::Fail(std::move(e));
  };
  auto store = rec->Store();
  if (!store) return fail(store.error());
  auto memory = agentloop::NewNaiveMemory(base::Context::Background(), *store,
                                          "agentloop/run/" + run_id + "/memory");
  if (!memory) return fail(memory.error());
  auto [meta, metaSt] = agentloop::ReadMeta(dir);
  auto run = std::make_shared<loopRun>();
  run->ID = run_id;
  run->RunDir = dir;
  run->Recorder = rec;
  run->Ownership.ID = run_id;
  run->Ownership.RunDir = dir;
  run->Budget = newRunBudget(run_id, {});
  auto router = newLoopRouterWithContextMode(g_, meta.ModelID, meta.RoleModels, meta.Workdir,
                                             [this, run_id] { return policyOverridesFor(run_id); },
                                             guardianContextModeForHost(), {});
  auto recRouter = rec->WrapRouter(newBudgetRouter(router, run->Budget));
  agentloop::Deps deps;
  deps.Router = recRouter;
  deps.Agents = agentloop::DefaultAgents(*recRouter);
  deps.Store = *store;
  deps.Memory = *memory;
  deps.Executors = loopExecutorsForProject(meta.RecolloProject);
  deps.Validators = loopValidators ? loopValidators() : agentloop::NewValidatorRegistry();
  deps.Planner = std::make_shared<agentloop::ArchitectPlanner>();
  deps.ArtifactDir = dir;
  deps.ShadowDir = dir;
  deps.RunDir = dir;
  auto engine = agentloop::Load(base::Context::Background(), run_id, deps);
  if (!engine) return fail(base::Wrap(engine.error(), "load run " + run_id));
  run->Engine = std::move(*engine);
  auto& e = *run->Engine;
  e.SetGuidanceOnExhaustion(interactive.load());
  const bool flow = e.Graph && e.Graph->IsFlow();
  std::string state;
  if (e.Graph && (e.Graph->Done() || (flow && flowEndPassed(*e.Graph))))
    state = "done";
  else
    state = e.Confirmed() ? "paused" : "proposed";
  run->Goal = e.Goal;
  run->Workdir = e.Workdir;
  run->State = state;
  run->IsFlow = flow;
  run->RecolloProject = meta.RecolloProject;
  run->PlanArtifactSHA256 = meta.PlanArtifactSHA256;
  run->CreatedAt = (metaSt && meta.CreatedAt.time_since_epoch().count() != 0)
                       ? meta.CreatedAt
                       : std::chrono::system_clock::now();
  if (e.Graph) run->LastGraph = loopGraphDTO(*e.Graph);
  if (auto spec = loadAuthoredSpec(dir)) {
    run->AuthoredGraph = authoredGraphFromSpec(&*spec);
    run->AuthoredLoopID = spec->ID;
    run->Provenance = loadAuthoredRuntimeProvenance(dir);
    run->ManagedPrompts = recordedRunManagedPrompts(
        dir, &*spec, run->Provenance.value_or(agentloop::RuntimeNodeProvenance{}));
  }
  if (auto preflight = readTaskBreakdownPreflight(dir); preflight && *preflight)
    run->Preflight = std::move(*preflight);
  run->Analytics = newLoopAnalytics(run_id, run->AuthoredLoopID, run->Preflight.has_value());
  if (run->Preflight) run->Analytics->SetTaskCount(static_cast<int>(run->Preflight->PlanTaskCount));
  if (track) run->Analytics->track = track;
  {
    auto a = run->Analytics;
    rec->OnLLMCall([a](const agentloop::LLMCallTelemetry& t) { a->ObserveLLM(t); });
  }
  {
    std::unique_lock lk(mu);
    if (auto it = runs_.find(run_id); it != runs_.end()) {
      auto other = it->second;
      lk.unlock();
      (void)rec->Close();
      return runDTO(*other);
    }
    runs_[run_id] = run;
  }
  startPump(run);
  emitRunUpdated(run_id, state);
  return runDTO(*run);
}

std::optional<std::vector<std::string>> AgentLoopService::runTouchedFiles(
    const std::string& run_id) {
  auto run = liveRun(run_id, nullptr);
  if (!run || !run->Engine) return std::nullopt;
  return workspaceTouchedFiles(run->Engine->BlackboardCopy());
}

std::optional<piDispute> AgentLoopService::runRuleDispute(const std::string& run_id) {
  auto run = liveRun(run_id, nullptr);
  if (!run || !run->Engine) return std::nullopt;
  if (!workspaceTouchedFiles(run->Engine->BlackboardCopy()).empty()) return std::nullopt;
  return piRuleDispute(run->Engine.get());
}

// ---------------------------------------------------------------------------------------------
// Start-up and shutdown

void AgentLoopService::ServiceStartup() {
  // Gate commands pass the same allowlist and policy as every other command of a run.
  agentloop::SetCommandAuthorizer(gateCommandAuthorizer(commandPolicyForRuns()));
  runWG.Go([this] {
    if (auto lib = library(); lib)
      syncGuardianLoops();
    else
      logger().Printf("loop library init: {}", lib.error().message());
  });
  runWG.Go([this] { normalizeInterruptedLoopRuns(); });
}

void AgentLoopService::normalizeInterruptedLoopRuns() {
  std::string runsDir;
  std::set<std::string> live;
  {
    std::lock_guard lk(mu);
    runsDir = runsDir_;
    for (const auto& [id, _] : runs_) live.insert(id);
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(runsDir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    const auto name = entry.path().filename().string();
    if (live.count(name)) continue;
    const auto dir = entry.path().string();
    auto got = tryAcquireAgentLoopRunOwnership(dir);
    if (!got) {
      logger().Printf("skip interrupted-run normalization for {}: {}", name, got.error().message());
      continue;
    }
    if (!got->second) continue;
    auto [meta, st] = agentloop::ReadMeta(dir);
    if (st && meta.Status == "running") {
      meta.Status = "paused";
      meta.UpdatedAt = std::chrono::system_clock::now();
      auto text = base::MarshalIndent(agentloop::ToJSON(meta));
      if (text && base::WriteFile(base::filepath::Join(dir, "meta.json"), *text, 0644))
        logger().Printf(
            "normalized orphaned run {}: running \u2192 paused (previous session ended mid-run)",
            name);
    }
    releaseAgentLoopRunOwnership(std::move(got->first));
  }
}

base::Status AgentLoopService::WaitForQuiescence() {
  return WaitForQuiescenceContext(base::Context::Background());
}

base::Status AgentLoopService::WaitForQuiescenceContext(const base::Context& ctx) {
  std::vector<std::shared_ptr<loopRun>> runs;
  {
    std::lock_guard lk(mu);
    for (auto& [_, r] : runs_) runs.push_back(r);
  }
  for (auto& r : runs) stopRunPump(*r);
  return runWG.Wait(ctx);
}

}  // namespace tessivane::services
