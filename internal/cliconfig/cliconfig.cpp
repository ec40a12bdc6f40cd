#include "internal/cliconfig/cliconfig.h"

#include <iostream>
#include <utility>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/core/vocabulary.h"
#include "internal/guardian/guardian.h"
#include "internal/recollo/recollo.h"

namespace tessivane::cliconfig {

namespace fp = base::filepath;

namespace {

constexpr std::string_view kArchitectModel = "tessivane-architect-level-1";
constexpr std::string_view kCoderModel = "tessivane-coder-level-1";

const base::System& real() {
  return base::RealSystem::Get();
}

void applyDefaults(Config& c) {
  Config d = Default();
  if (c.Provider.BaseURL.empty()) c.Provider.BaseURL = d.Provider.BaseURL;
  if (c.Models.empty()) c.Models = d.Models;
  if (c.AgentModels.empty()) c.AgentModels = d.AgentModels;
  if (c.IndexingModel.empty()) c.IndexingModel = d.IndexingModel;
  if (c.AppIntelligenceModel.empty()) c.AppIntelligenceModel = d.AppIntelligenceModel;
}

// The model an older name stands for, or the name itself.
std::string successor(std::string value) {
  if (auto s = core::LookupModelAlias(value)) return *s;
  return value;
}

std::string resolveModelKey(const Config& c, std::string_view key_in) {
  std::string key(base::TrimSpace(key_in));
  if (key.empty()) key = "architect";
  if (auto it = c.Models.find(key); it != c.Models.end() && !base::TrimSpace(it->second).empty())
    return successor(it->second);
  if (auto s = core::LookupModelAlias(key)) return *s;
  if (key == kArchitectModel || key == kCoderModel) return key;
  return std::string(kArchitectModel);
}

// Go's decoding into a struct: keys matched exactly or, failing that, without regard to case;
// unknown keys ignored.
const base::Json* member(const base::Json& obj, std::string_view name) {
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFold(it.key(), name)) return &*it;
  return nullptr;
}

base::Status readString(const base::Json& obj, std::string_view name, std::string& out) {
  const base::Json* v = member(obj, name);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_string())
    return base::Fail("json: cannot unmarshal " + std::string(v->type_name()) + " into field " +
                      std::string(name) + " of type string");
  out = v->get<std::string>();
  return base::Ok();
}

base::Status readMap(const base::Json& obj, std::string_view name,
                     std::map<std::string, std::string>& out) {
  const base::Json* v = member(obj, name);
  if (!v) return base::Ok();
  if (v->is_null()) {
    out.clear();
    return base::Ok();
  }
  if (!v->is_object())
    return base::Fail("json: cannot unmarshal " + std::string(v->type_name()) + " into field " +
                      std::string(name) + " of type map[string]string");
  for (const auto& [k, val] : v->items()) {
    if (val.is_null()) {
      out[k] = "";
      continue;
    }
    if (!val.is_string())
      return base::Fail("json: cannot unmarshal " + std::string(val.type_name()) + " into field " +
                        std::string(name) + " of type string");
    out[k] = val.get<std::string>();
  }
  return base::Ok();
}

base::Status decodeOver(const base::Json& doc, Config& c) {
  if (doc.is_null()) return base::Ok();
  if (!doc.is_object())
    return base::Fail("json: cannot unmarshal " + std::string(doc.type_name()) +
                      " into Go value of type cliconfig.Config");
  if (const auto* p = member(doc, "provider"); p && p->is_object()) {
    TRY_STATUS(readString(*p, "baseUrl", c.Provider.BaseURL));
    TRY_STATUS(readString(*p, "apiKey", c.Provider.APIKey));
  } else if (p && !p->is_null()) {
    return base::Fail("json: cannot unmarshal " + std::string(p->type_name()) +
                      " into field provider");
  }
  if (const auto* r = member(doc, "recollo"); r && r->is_object()) {
    TRY_STATUS(readString(*r, "apiKey", c.Recollo.APIKey));
    TRY_STATUS(readString(*r, "apiUrl", c.Recollo.APIURL));
    TRY_STATUS(readString(*r, "projectId", c.Recollo.ProjectID));
  } else if (r && !r->is_null()) {
    return base::Fail("json: cannot unmarshal " + std::string(r->type_name()) +
                      " into field recollo");
  }
  TRY_STATUS(readMap(doc, "models", c.Models));
  TRY_STATUS(readMap(doc, "agentModels", c.AgentModels));
  TRY_STATUS(readString(doc, "indexingModel", c.IndexingModel));
  TRY_STATUS(readString(doc, "appIntelligenceModel", c.AppIntelligenceModel));
  return base::Ok();
}

base::Json toMap(const std::map<std::string, std::string>& m) {
  base::Json j = base::Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

std::string encode(const Config& c) {
  auto doc =
      base::Obj()
          .Field(
              "provider",
              base::Obj().Field("baseUrl", c.Provider.BaseURL).Field("apiKey", c.Provider.APIKey))
          .Field("recollo", base::Obj()
                                .FieldOmitEmpty("apiKey", c.Recollo.APIKey)
                                .FieldOmitEmpty("apiUrl", c.Recollo.APIURL)
                                .FieldOmitEmpty("projectId", c.Recollo.ProjectID))
          .Field("models", toMap(c.Models))
          .Field("agentModels", toMap(c.AgentModels))
          .Field("indexingModel", c.IndexingModel)
          .Field("appIntelligenceModel", c.AppIntelligenceModel)
          .Build();
  // Only texts and maps of texts: encoding cannot fail.
  return base::Marshal(doc, {.indent = true, .trailing_newline = true}).value_or("{}\n");
}

// Migrates "~/.tessivane/cli.env"; returns the configuration when it did.
base::Result<std::optional<Config>> migrateLegacy(const base::System& sys, std::ostream& notices) {
  auto home = sys.HomeDir();
  if (!home) return std::unexpected(home.error());
  auto raw = base::ReadFile(fp::Join(*home, ".tessivane", "cli.env"));
  if (!raw) {
    if (base::IsNotExist(raw.error())) return std::optional<Config>();
    return std::unexpected(raw.error());
  }
  Config c = Default();
  for (std::string_view line : base::Split(*raw, "\n")) {
    line = base::TrimSpace(line);
    if (line.empty() || line.starts_with("#")) continue;
    auto kv = base::Cut(line, "=");
    if (!kv) continue;
    std::string_view key = base::TrimSpace(kv->first);
    std::string value(base::TrimSpace(kv->second));
    if (key == "TESSIVANE_LLM_PROVIDER" && !value.empty()) {
      c.Provider.BaseURL = value;
    } else if (key == "TESSIVANE_LLM_API_KEY") {
      c.Provider.APIKey = value;
    } else if (key == "TESSIVANE_LLM_MODEL" &&
               (value == "swarm-coder" || value == "tessivane-coder-level-1")) {
      c.IndexingModel = "coder";
      c.AppIntelligenceModel = "coder";
    }
  }
  TRY_STATUS(Save(sys, c));
  notices << "cliconfig: migrated legacy ~/.tessivane/cli.env \u2192 ~/.tessivane-cli/config.json"
          << "\n";
  return std::optional<Config>(std::move(c));
}

std::string redactKey(const std::string& key) {
  if (key.empty()) return key;
  if (key.size() > 4) return "***" + key.substr(key.size() - 4);
  return "***";
}

}  // namespace

Config Default() {
  Config c;
  c.Provider.BaseURL = std::string(guardian::kHostedGatewayURL);
  c.Models = {{"architect", std::string(kArchitectModel)}, {"coder", std::string(kCoderModel)}};
  c.AgentModels = {{"architect", "architect"}, {"researcher", "architect"},
                   {"coder", "coder"},         {"reviewer", "coder"},
                   {"tester", "architect"},    {"worker", "architect"}};
  c.IndexingModel = "architect";
  c.AppIntelligenceModel = "architect";
  return c;
}

base::Result<std::string> Dir(const base::System& sys) {
  ASSIGN_OR_RETURN(std::string home, sys.HomeDir());
  return fp::Join(home, ".tessivane-cli");
}
base::Result<std::string> Dir() {
  return Dir(real());
}

base::Result<std::string> Path(const base::System& sys) {
  ASSIGN_OR_RETURN(std::string dir, Dir(sys));
  return fp::Join(dir, "config.json");
}
base::Result<std::string> Path() {
  return Path(real());
}

base::Result<Config> Load(const base::System& sys, std::ostream& notices) {
  ASSIGN_OR_RETURN(std::string path, Path(sys));
  if (auto info = base::Stat(path); !info && base::IsNotExist(info.error())) {
    ASSIGN_OR_RETURN(auto migrated, migrateLegacy(sys, notices));
    if (migrated) return std::move(*migrated);
    return Default();
  }
  auto raw = base::ReadFile(path);
  if (!raw) return base::Fail(base::Wrap(raw.error(), "cliconfig: read " + path));
  Config c = Default();
  auto doc = base::DecodeStrict(*raw);
  if (!doc) return base::Fail("cliconfig: parse " + path + ": " + doc.error().message());
  if (auto st = decodeOver(*doc, c); !st)
    return base::Fail(base::Wrap(st.error(), "cliconfig: parse " + path));
  applyDefaults(c);
  return c;
}
base::Result<Config> Load() {
  return Load(real(), std::cerr);
}

base::Status Save(const base::System& sys, const Config& cfg) {
  ASSIGN_OR_RETURN(std::string dir, Dir(sys));
  if (auto st = base::MkdirAll(dir, 0755); !st)
    return base::Fail(base::Wrap(st.error(), "cliconfig: mkdir " + dir));
  Config c = cfg;
  applyDefaults(c);
  std::string path = fp::Join(dir, "config.json");
  // The file holds API keys: it is replaced whole and readable by its owner only.
  if (auto st = base::WriteFileAtomic(path, encode(c), 0600); !st)
    return base::Fail(base::Wrap(st.error(), "cliconfig: write " + path));
  return base::Ok();
}
base::Status Save(const Config& cfg) {
  return Save(real(), cfg);
}

base::Result<Resolved> Config::Resolve(const base::System& sys) const {
  Config c = *this;
  applyDefaults(c);
  Resolved r;
  r.ProviderBaseURL = c.Provider.BaseURL;
  r.ProviderAPIKey = c.Provider.APIKey;
  r.RecolloAPIKey = c.Recollo.APIKey;
  r.RecolloProjectID = c.Recollo.ProjectID;
  r.RecolloAPIURL = std::string(base::TrimSpace(c.Recollo.APIURL));
  if (r.RecolloAPIURL.empty()) r.RecolloAPIURL = std::string(recollo::kDefaultBaseURL);
  for (const auto& [k, v] : c.Models) r.Models[k] = resolveModelKey(c, v);
  for (const auto& [role, key] : c.AgentModels) r.AgentModels[role] = resolveModelKey(c, key);
  r.IndexingModel = resolveModelKey(c, c.IndexingModel);
  r.AppIntelligenceModel = resolveModelKey(c, c.AppIntelligenceModel);
  ASSIGN_OR_RETURN(r.ConfigPath, Path(sys));
  return r;
}
base::Result<Resolved> Config::Resolve() const {
  return Resolve(real());
}

std::string Config::ResolveAgentModel(std::string_view role) const {
  Config c = *this;
  applyDefaults(c);
  std::string r = base::ToLower(base::TrimSpace(role));
  auto it = c.AgentModels.find(r);
  return resolveModelKey(c, it == c.AgentModels.end() ? "architect" : it->second);
}

std::string Config::ResolveIndexingModel() const {
  Config c = *this;
  applyDefaults(c);
  return resolveModelKey(c, c.IndexingModel);
}

Resolved Resolved::Redact() const {
  Resolved r = *this;
  r.ProviderAPIKey = redactKey(ProviderAPIKey);
  r.RecolloAPIKey = redactKey(RecolloAPIKey);
  return r;
}

std::string Resolved::ToJSON() const {
  auto doc = base::Obj()
                 .Field("providerBaseUrl", ProviderBaseURL)
                 .FieldOmitEmpty("providerApiKey", ProviderAPIKey)
                 .FieldOmitEmpty("recolloApiKey", RecolloAPIKey)
                 .FieldOmitEmpty("recolloApiUrl", RecolloAPIURL)
                 .FieldOmitEmpty("recolloProjectId", RecolloProjectID)
                 .Field("models", toMap(Models))
                 .Field("agentModels", toMap(AgentModels))
                 .Field("indexingModel", IndexingModel)
                 .Field("appIntelligenceModel", AppIntelligenceModel)
                 .Field("configPath", ConfigPath)
                 .FieldOmitEmpty("migratedFromLegacy", MigratedFromLegacy)
                 .Build();
  return base::Marshal(doc).value_or("{}");
}

base::Status SyncToGuardian(const base::Context& ctx, guardian::Guardian* g,
                            const base::System& sys, std::ostream& notices) {
  if (g == nullptr) return base::Ok();
  guardian::Config cfg = g->GetConfig();
  if (!cfg.RecolloAPIKey.empty() && !cfg.RecolloAPIURL.empty()) return base::Ok();
  ASSIGN_OR_RETURN(Config file, Load(sys, notices));
  ASSIGN_OR_RETURN(Resolved r, file.Resolve(sys));
  bool changed = false;
  if (cfg.RecolloAPIKey.empty() && !r.RecolloAPIKey.empty()) {
    cfg.RecolloAPIKey = r.RecolloAPIKey;
    changed = true;
  }
  if (cfg.RecolloAPIURL.empty()) {
    cfg.RecolloAPIURL = r.RecolloAPIURL;
    changed = true;
  }
  if (!changed) return base::Ok();
  const base::Time now = std::chrono::system_clock::now();
  if (cfg.SchemaVersion == 0) cfg.SchemaVersion = 2;
  if (cfg.CreatedAt == base::Time{}) cfg.CreatedAt = now;
  cfg.UpdatedAt = now;
  return g->SaveConfig(ctx, &cfg);
}

base::Status SyncToGuardian(const base::Context& ctx, guardian::Guardian* g) {
  return SyncToGuardian(ctx, g, real(), std::cerr);
}

}  // namespace tessivane::cliconfig
