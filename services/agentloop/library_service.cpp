// The loop library of the agent-loop service: listing, reading, saving, deleting, duplicating and
// previewing authored loops, the strict-validation settings, the guardian's loop registrations
// and the guardrails of a loop.
#include <set>

#include "internal/agentloop/builtin_loops.h"
#include "internal/agentloop/dev_graphs.h"
#include "internal/agentloop/loop_spec.h"
#include "internal/agentloop/loop_validate.h"
#include "internal/agentloop/validators.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/guardian/guardian.h"
#include "services/agentloop/service.h"
#include "services/agentloop/service_nodes.h"
#include "services/agentloop/test_command.h"
#include "services/agentloop/ui_events.h"

namespace tessivane::services {

namespace {

base::Logger& logger() {
  static base::Logger l("agentloop");
  return l;
}

}  // namespace

nlohmann::ordered_json ToJSON(const LoopSpecSummary& s) {
  return base::Obj()
      .Field("canCreateAgent", s.CanCreateAgent)
      .FieldOmitEmpty("publishedUrl", s.PublishedURL)
      .Field("development", s.Development)
      .Field("id", s.ID)
      .Field("name", s.Name)
      .FieldOmitEmpty("summary", s.Summary)
      .FieldOmitEmpty("description", s.Description)
      .Field("mode", s.Mode)
      .Field("access", s.Access)
      .Field("builtin", s.Builtin)
      .Field("version", s.Version)
      .Field("nodeCount", s.NodeCount)
      .Field("agentCount", s.AgentCount)
      .Field("forEach", s.ForEach)
      .Build();
}

AgentLoopService::AgentLoopService(std::string runs_dir, std::shared_ptr<guardian::Guardian> g)
    : runsDir_(std::move(runs_dir)), g_(std::move(g)) {
  installDefaultHooks();
}

std::string AgentLoopService::dataDir() const {
  return base::filepath::Dir(runsDir_);
}

base::Result<agentloop::LoopLibrary*> AgentLoopService::library() {
  std::lock_guard lk(mu);
  if (lib_) return &*lib_;
  ASSIGN_OR_RETURN(auto lib, agentloop::NewLoopLibrary(base::filepath::Join(dataDir(), "library")));
  if (auto st = lib.SeedBuiltins(); !st)
    return base::Fail(base::Wrap(st.error(), "seed builtin loops"));
  lib_.emplace(std::move(lib));
  return &*lib_;
}

std::vector<std::string> AgentLoopService::registeredLoopNodeKinds() {
  auto reg = loopExecutors ? loopExecutors() : agentloop::NewExecutorRegistry();
  std::set<std::string> kinds{"task", "gate", "subflow"};
  if (reg)
    for (const auto& k : reg->Kinds()) kinds.insert(k);
  return {kinds.begin(), kinds.end()};
}

base::Status AgentLoopService::validateRegisteredNodeKinds(
    const std::vector<agentloop::NodeYAML>& nodes, const agentloop::FlowResolver& resolve) {
  FlowResolver adapted;
  if (resolve)
    adapted = [resolve](const std::string& id)
        -> base::Result<std::shared_ptr<agentloop::FlowSpec>> {
      ASSIGN_OR_RETURN(auto flow, resolve(id));
      if (!flow) return std::shared_ptr<agentloop::FlowSpec>();
      return std::make_shared<agentloop::FlowSpec>(std::move(*flow));
    };
  return services::validateRegisteredNodeKinds(registeredLoopNodeKinds(), nodes, adapted);
}

agentloop::StrictValidation AgentLoopService::loopStrictValidation() {
  agentloop::StrictValidation v;
  auto reg = loopValidators ? loopValidators() : agentloop::NewValidatorRegistry();
  if (reg) v.ValidatorTypes = reg->Types();
  for (const auto& n : customNodes())
    if (n.AgentDef && !base::TrimSpace(n.AgentDef->Role).empty())
      v.AgentRoles.push_back(n.AgentDef->Role);
  v.NodeKinds = registeredLoopNodeKinds();
  v.ResolveFlow = flowResolver();
  v.CheckRouteScript = checkRouteScript;
  return v;
}

agentloop::FlowResolver AgentLoopService::pendingGraphResolver(const agentloop::LoopSpec& pending) {
  auto base = flowResolver();
  auto spec = std::make_shared<agentloop::LoopSpec>(pending);
  return [base, spec](const std::string& ref) -> base::Result<std::optional<agentloop::FlowSpec>> {
    // The pending version of the loop answers for its own saved-graph identifier.
    if (auto [id, saved] = savedGraphID(ref); saved && id == spec->ID)
      return std::optional(savedGraphFlow(*spec));
    return base(ref);
  };
}

agentloop::GuardrailConfig AgentLoopService::guardrailsFor(const agentloop::LoopSpec& spec,
                                                           const std::string& workdir) {
  auto cmd = spec.TestCommand;
  if (cmd.empty()) cmd = detectTestCommand(workdir);
  return agentloop::RunGuardrails(spec.ID, cmd);
}

bool AgentLoopService::canCreateGraphAgent(const agentloop::LoopSpec& spec) {
  if (spec.Builtin || agentloop::IsDevelopmentGraph(&spec)) return false;
  if (spec.OwnerID.empty()) return true;
  return spec.OwnerID == (account ? account() : "");
}

bool AgentLoopService::isBuiltinLoop(const std::string& id) {
  if (base::TrimSpace(id).empty()) return false;
  auto lib = library();
  if (!lib) return false;
  auto spec = (*lib)->Get(id);
  return spec && spec->Builtin;
}

void AgentLoopService::enqueueLoopDocFromDisk(const std::string& kind, const std::string& id,
                                              const std::string& path, const std::string& format) {
  auto data = base::ReadFile(path);
  if (!data || data->empty() || !enqueueLoop) return;
  enqueueLoop(kind, id, *data, format);
}

base::Result<std::vector<LoopSpecSummary>> AgentLoopService::ListLoopSpecs() {
  ASSIGN_OR_RETURN(auto* lib, library());
  ASSIGN_OR_RETURN(auto specs, lib->List());
  std::vector<LoopSpecSummary> out;
  for (const auto& s : specs) {
    LoopSpecSummary sum;
    sum.CanCreateAgent = canCreateGraphAgent(s);
    sum.PublishedURL = s.PublishedURL;
    sum.Development = agentloop::IsDevelopmentGraph(&s);
    sum.ID = s.ID;
    sum.Name = s.Name;
    sum.Summary = s.Summary;
    sum.Description = s.Description;
    sum.Mode = s.Mode;
    sum.Access = normalizeLoopAccess(s.Access);
    sum.Builtin = s.Builtin;
    sum.Version = s.Version;
    sum.NodeCount = static_cast<int>(s.Nodes.size());
    sum.AgentCount = static_cast<int>(s.Agents.size());
    for (const auto& n : s.Nodes)
      if (n.Kind == "for_each") sum.ForEach = true;
    out.push_back(std::move(sum));
  }
  return out;
}

base::Result<LoopSpecDTO> AgentLoopService::GetLoopSpec(const std::string& id) {
  ASSIGN_OR_RETURN(auto* lib, library());
  ASSIGN_OR_RETURN(auto spec, lib->Get(id));
  auto dto = loopSpecToDTO(spec);
  if (auto st = validateRegisteredNodeKinds(spec.Nodes, flowResolver()); !st)
    dto.Warnings.push_back("Cannot run until fixed: " + st.error().message());
  return dto;
}

base::Result<LoopSpecDTO> AgentLoopService::SaveLoopSpec(const LoopSpecDTO& dto) {
  std::lock_guard mutation(libraryMutationMu);
  ASSIGN_OR_RETURN(auto spec, loopSpecFromDTO(dto));
  ASSIGN_OR_RETURN(auto* lib, library());
  auto stored = lib->Get(spec.ID);
  if (!stored && !base::Is(stored.error(), agentloop::ErrLoopNotFound()))
    return base::Fail(stored.error());
  const std::string me = account ? account() : "";
  if (stored) {
    if (!stored->OwnerID.empty() && stored->OwnerID != me)
      return base::Fail("duplicate this graph to make your own editable copy");
    spec.OwnerID = stored->OwnerID;
    spec.PublishedURL = stored->PublishedURL;
  }
  if (spec.OwnerID.empty() && !agentloop::IsDevelopmentGraph(&spec)) spec.OwnerID = me;
  auto pending = pendingGraphResolver(spec);
  TRY_STATUS(validateRegisteredNodeKinds(spec.Nodes, pending));
  TRY_STATUS(agentloop::ValidateWriteTesterRule(&spec));
  auto opts = loopStrictValidation();
  opts.ResolveFlow = pending;
  TRY_STATUS(lib->Save(&spec, opts));
  enqueueLoopDocFromDisk("spec", spec.ID, lib->Path(spec.ID), "yaml");
  syncGuardianLoops();
  emitLibraryChanged("saved", spec.ID);
  auto out = loopSpecToDTO(spec);
  out.Warnings = agentloop::LintSpecWarnings(&spec);
  return out;
}

base::Status AgentLoopService::DeleteLoopSpec(const std::string& id) {
  std::lock_guard mutation(libraryMutationMu);
  ASSIGN_OR_RETURN(auto* lib, library());
  TRY_STATUS(lib->Delete(id));
  if (enqueueLoopDelete) enqueueLoopDelete("spec", id);
  syncGuardianLoops();
  emitLibraryChanged("deleted", id);
  return base::Ok();
}

base::Result<LoopSpecDTO> AgentLoopService::DuplicateLoopSpec(const std::string& src,
                                                              const std::string& id,
                                                              const std::string& name) {
  std::lock_guard mutation(libraryMutationMu);
  ASSIGN_OR_RETURN(auto* lib, library());
  ASSIGN_OR_RETURN(auto source, lib->Get(src));
  TRY_STATUS(validateRegisteredNodeKinds(source.Nodes, flowResolver()));
  auto opts = loopStrictValidation();
  ASSIGN_OR_RETURN(auto copy, lib->Duplicate(src, id, name, opts));
  copy.OwnerID = account ? account() : "";
  TRY_STATUS(lib->Save(&copy, opts));
  enqueueLoopDocFromDisk("spec", copy.ID, lib->Path(copy.ID), "yaml");
  syncGuardianLoops();
  emitLibraryChanged("saved", copy.ID);
  return loopSpecToDTO(copy);
}

base::Result<LoopGraphDTO> AgentLoopService::PreviewLoopSpec(const LoopSpecDTO& dto) {
  ASSIGN_OR_RETURN(auto spec, loopSpecFromDTO(dto));
  auto pending = pendingGraphResolver(spec);
  TRY_STATUS(validateRegisteredNodeKinds(spec.Nodes, pending));
  auto opts = loopStrictValidation();
  opts.ResolveFlow = pending;
  TRY_STATUS(agentloop::ValidateLoopSpecStrict(&spec, opts));
  auto guard = guardrailsFor(spec, "");
  auto copts = agentloop::PreviewCompileOptions(spec.ID, spec.Mode, guard.TestCommand, pending);
  ASSIGN_OR_RETURN(auto compiled, agentloop::CompileLoopSpecWithProvenance(&spec, copts));
  auto flows = referencedFlows(spec.Nodes, pending);
  auto mp = newRunManagedPrompts(&spec, flows, compiled.second);
  auto graph = loopGraphDTO(*compiled.first);
  auto [nodes, edges] = mp.redactGraph(graph.Nodes, graph.Edges);
  return LoopGraphDTO{nodes, edges};
}

base::Result<agentloop::LoopSpec> AgentLoopService::ResolveLoopSpec(const std::string& id) {
  ASSIGN_OR_RETURN(auto* lib, library());
  ASSIGN_OR_RETURN(auto spec, lib->Get(id));
  if (g_ && g_->HasStore()) {
    auto [ref, found] = g_->GetConfig().FindAgentLoop(id);
    if (!found) {
      syncGuardianLoops();
      std::tie(ref, found) = g_->GetConfig().FindAgentLoop(id);
    }
    if (!found || !ref.Enabled)
      return base::Fail("agent loop " + base::Quote(id) +
                        " is not registered with Guardian (or disabled)");
  }
  return spec;
}

void AgentLoopService::syncGuardianLoops() {
  if (!g_ || !g_->HasStore()) return;
  auto lib = library();
  if (!lib) {
    logger().Printf("library open for guardian sync: {}", lib.error().message());
    return;
  }
  auto specs = (*lib)->List();
  if (!specs) {
    logger().Printf("library list for guardian sync: {}", specs.error().message());
    return;
  }
  auto cfg = g_->GetConfig();
  // A loop the user switched off stays switched off.
  std::set<std::string> disabled;
  for (const auto& r : cfg.AgentLoops)
    if (!r.Enabled) disabled.insert(r.ID);
  const auto now = std::chrono::system_clock::now();
  std::vector<guardian::store::AgentLoopRef> refs;
  for (const auto& s : *specs) {
    guardian::store::AgentLoopRef r;
    r.ID = s.ID;
    r.Name = s.Name;
    r.Mode = s.Mode;
    r.Version = s.Version;
    r.Builtin = s.Builtin;
    r.Enabled = !disabled.count(s.ID);
    r.SpecPath = (*lib)->Path(s.ID);
    r.UpdatedAt = now;
    refs.push_back(std::move(r));
  }
  cfg.AgentLoops = std::move(refs);
  if (auto st = g_->SaveConfig(base::Context::Background(), &cfg); !st)
    logger().Printf("guardian loop sync: {}", st.error().message());
}

base::Status AgentLoopService::InstallDevelopmentGraphs() {
  return agentloop::InstallDevelopmentGraphs(dataDir());
}

base::Status AgentLoopService::recordLoopPublication(const std::string& id,
                                                     const std::string& url) {
  ASSIGN_OR_RETURN(auto* lib, library());
  ASSIGN_OR_RETURN(auto spec, lib->Get(id));
  if (spec.Builtin) return base::Ok();
  spec.PublishedURL = url;
  TRY_STATUS(base::WriteFileAtomic(lib->Path(id), agentloop::MarshalLoopSpecYAML(spec), 0644));
  enqueueLoopDocFromDisk("spec", id, lib->Path(id), "yaml");
  emitLibraryChanged("published", id);
  return base::Ok();
}

std::optional<LoopGraphDTO> AgentLoopService::authoredGraphFromSpec(
    const agentloop::LoopSpec* spec) {
  if (!spec) return std::nullopt;
  auto dto = loopSpecToDTO(*spec);
  LoopGraphDTO g{dto.Graph.Nodes, dto.Graph.Edges};
  hideShippedInstructions(spec->Builtin, g.Nodes);
  return g;
}

std::optional<agentloop::LoopSpec> AgentLoopService::loadAuthoredSpec(const std::string& run_dir) {
  auto spec = agentloop::LoadLoopSpec(base::filepath::Join(run_dir, "authored-loop.yaml"));
  if (!spec) return std::nullopt;
  return *spec;
}

}  // namespace tessivane::services
