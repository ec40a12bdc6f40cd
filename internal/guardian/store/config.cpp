#include <algorithm>

#include "internal/base/strings.h"
#include "internal/guardian/store/store.h"

namespace tessivane::guardian::store {

namespace {

std::string trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

std::string normalizeEnforcementMode(std::string_view mode) {
  if (mode == "allow" || mode == "block") return std::string(mode);
  return "ask";
}

// The profile stored for an agent and provider; empty when there is none.
CLIAgentProfile cliAgentProfile(const Config& cfg, std::string_view agent,
                                std::string_view provider) {
  auto it = cfg.CLIAgentProfiles.find(CLIAgentProfileKey(agent, provider));
  if (it == cfg.CLIAgentProfiles.end()) return {};
  return it->second;
}

std::string defaultCLIMode(std::string_view binding) {
  return base::TrimSpace(binding) == "native" ? "native" : "agnostic";
}

std::string overlayModelIDFromProfile(const Config& cfg, const CLIAgentProfile& profile,
                                      std::string_view default_mode) {
  std::string_view mode = base::TrimSpace(profile.Mode);
  if (mode == "none" || mode == "native") return "";
  if (mode == "custom") return trimmed(profile.ModelID);
  if (mode == "preferred") return trimmed(cfg.PreferredCLIModelID);
  if (default_mode == "native") return "";
  return trimmed(cfg.PreferredCLIModelID);
}

bool resolvable(const Config& cfg, std::string_view id) {
  std::string_view t = base::TrimSpace(id);
  return !t.empty() && std::get<2>(cfg.ResolveModel(t));
}

}  // namespace

std::string GatewayEnforcement::Mode(std::string_view category) const {
  const std::string* value = nullptr;
  if (category == "secrets") {
    value = &Secrets;
  } else if (category == "malicious_commands") {
    value = &MaliciousCommands;
  }
  if (value && (*value == "allow" || *value == "block")) return *value;
  return "ask";
}

GatewayEnforcement GatewayEnforcement::WithMode(std::string_view category,
                                                std::string_view mode) const {
  GatewayEnforcement out = *this;
  if (category == "secrets") {
    out.Secrets = normalizeEnforcementMode(mode);
  } else if (category == "malicious_commands") {
    out.MaliciousCommands = normalizeEnforcementMode(mode);
  }
  return out;
}

bool GatewayConfig::IsZero() const {
  return *this == GatewayConfig{};
}

Config NewConfig() {
  Config c;
  c.SchemaVersion = kSchemaVersion;
  return c;
}

std::vector<std::string> Config::Validate() const {
  std::vector<std::string> missing;
  if (LLMProviders.empty()) missing.emplace_back("llm_provider");
  if (LLMModels.empty()) missing.emplace_back("llm_model");
  if (DefaultModelID.empty()) missing.emplace_back("default_model");
  return missing;
}

std::vector<std::string> Validate(const Config* cfg) {
  if (!cfg) return {"llm_provider", "llm_model", "default_model"};
  return cfg->Validate();
}

const core::LLMProvider* Config::FindProvider(std::string_view id) const {
  for (const auto& p : LLMProviders)
    if (p.ID == id) return &p;
  return nullptr;
}

const ConfigModel* Config::FindModel(std::string_view id) const {
  for (const auto& m : LLMModels)
    if (m.ID == id) return &m;
  return nullptr;
}

std::pair<AgentLoopRef, bool> Config::FindAgentLoop(std::string_view id) const {
  for (const auto& l : AgentLoops)
    if (l.ID == id) return {l, true};
  return {AgentLoopRef{}, false};
}

std::tuple<core::LLMProvider, core::LLMModel, bool> Config::ResolveModel(
    std::string_view id) const {
  auto exact =
      [this](std::string_view want) -> std::optional<std::pair<core::LLMProvider, core::LLMModel>> {
    const ConfigModel* m = FindModel(want);
    if (!m) return std::nullopt;
    const core::LLMProvider* p = FindProvider(m->ProviderID);
    if (!p) return std::nullopt;
    core::LLMModel out;
    out.ID = m->ID;
    out.Name = m->Name;
    out.ModelName = m->ModelName;
    out.Provider = *p;
    out.SupportsVision = m->SupportsVision;
    if (!out.SupportsVision && !m->ModelName.empty()) {
      out.SupportsVision = std::any_of(LLMModels.begin(), LLMModels.end(), [&](const auto& o) {
        return o.ModelName == m->ModelName && o.SupportsVision;
      });
    }
    return std::make_pair(*p, std::move(out));
  };
  if (auto r = exact(id)) return {r->first, r->second, true};
  if (auto target = core::LookupModelAlias(base::TrimSpace(id))) {
    if (auto r = exact(*target)) return {r->first, r->second, true};
  }
  return {core::LLMProvider{}, core::LLMModel{}, false};
}

std::string Config::ModelIDForAgentRole(std::string_view role) const {
  std::string key = base::ToLower(base::TrimSpace(role));
  if (!key.empty()) {
    if (auto it = AgentModelIDs.find(key); it != AgentModelIDs.end()) {
      if (resolvable(*this, it->second)) return trimmed(it->second);
    }
    for (const auto& r : AgentModelRoles()) {
      if (r.ID == key && resolvable(*this, r.RecommendedModelID)) return r.RecommendedModelID;
    }
  }
  if (resolvable(*this, DefaultModelID)) return trimmed(DefaultModelID);
  for (const auto& m : LLMModels)
    if (resolvable(*this, m.ID)) return m.ID;
  return "";
}

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return "";
  if (secret.size() <= 8) return "***";
  return "***" + std::string(secret.substr(secret.size() - 4));
}

Config Config::Redact() const {
  Config out = *this;
  for (auto& p : out.LLMProviders) p.APIKey = MaskSecret(p.APIKey);
  out.RecolloAPIKey = MaskSecret(RecolloAPIKey);
  out.GithubToken = MaskSecret(GithubToken);
  out.BraveSearchKey = MaskSecret(BraveSearchKey);
  out.Gateway.APIKey = MaskSecret(Gateway.APIKey);
  return out;
}

Config Redact(const Config* cfg) {
  if (!cfg) return NewConfig();
  return cfg->Redact();
}

std::string CLIAgentProfileKey(std::string_view agent, std::string_view provider) {
  return trimmed(agent) + "/" + trimmed(provider);
}

std::string Config::ResolvedCLIOverlayModelID(std::string_view agent, std::string_view provider,
                                              std::string_view binding) const {
  return overlayModelIDFromProfile(*this, cliAgentProfile(*this, agent, provider),
                                   defaultCLIMode(binding));
}

CLIOverlayResolution Config::ResolveCLIAgentOverlay(std::string_view agent,
                                                    std::string_view provider,
                                                    std::string_view binding,
                                                    std::string_view overlay_mode) const {
  std::string_view mode = base::TrimSpace(overlay_mode);
  if (mode == "native") return {};
  std::string id = ResolvedCLIOverlayModelID(agent, provider, binding);
  if (id.empty() && mode == "overlay") id = trimmed(PreferredCLIModelID);
  if (id.empty()) return {};
  auto pref = BuildCLIProviderPreference(id);
  if (!pref) return {};
  return CLIOverlayResolution{.ApplyOverlay = true, .Preference = std::move(pref)};
}

std::optional<CLIProviderPreference> Config::BuildCLIProviderPreference(
    std::string_view raw_id) const {
  std::string id = trimmed(raw_id);
  if (id.empty()) return std::nullopt;
  auto [provider, model, ok] = ResolveModel(id);
  if (!ok || provider.Managed || provider.ID == kManagedProviderID) return std::nullopt;
  if (const ConfigModel* entry = FindModel(id); entry && entry->Managed) return std::nullopt;
  std::string key = trimmed(provider.APIKey);
  if (key.empty() || key.starts_with("***")) return std::nullopt;
  std::string baseURL(base::TrimRight(base::TrimSpace(provider.BaseURL), "/"));
  if (baseURL.empty()) return std::nullopt;
  std::string modelName = trimmed(model.ModelName);
  if (modelName.empty()) return std::nullopt;
  CLIProviderPreference p;
  p.ModelPresetID = id;
  p.ModelPresetName = trimmed(model.Name);
  p.ProviderID = provider.ID;
  p.ProviderName = trimmed(provider.Name);
  p.ProviderKind = provider.Kind.Normalized().value();
  p.BaseURL = baseURL;
  p.ModelName = modelName;
  p.APIKey = key;
  return p;
}

const std::vector<AgentModelRole>& AgentModelRoles() {
  static const std::vector<AgentModelRole> roles = {
      {"architect", "Architect",
       "Plans tasks, resolves dependencies, and makes high-level technical decisions.",
       "tessivane-architect-level-1"},
      {"coder", "Coder", "Implements approved tasks and produces source changes.",
       "tessivane-coder-level-1"},
      {"reviewer", "Reviewer",
       "Reviews implementation correctness, integration, scope, and security.",
       "tessivane-coder-level-1"},
      {"tester", "Tester", "Creates and evaluates deterministic runtime evidence.",
       "tessivane-architect-level-1"},
      {"researcher", "Researcher",
       "Investigates code, APIs, constraints, and relevant project context.",
       "tessivane-architect-level-1"},
      {"browser-tester", "Browser Tester",
       "Verifies visible behavior in a running web application.", "tessivane-architect-level-1"},
      {"worker", "Worker", "Handles miscellaneous delegated agent-loop tasks.",
       "tessivane-architect-level-1"},
      {"indexing", "Indexer",
       "Summarizes files and symbols while indexing a codebase. High volume, short prompts.",
       "tessivane-indexer-level-1"},
      {"verification", "Verification Engine",
       "Finalizes function contracts and judges compact rule/spec evidence.",
       "tessivane-verifier-level-1"},
  };
  return roles;
}

}  // namespace tessivane::guardian::store
