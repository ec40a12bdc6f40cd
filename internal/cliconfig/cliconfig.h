// The command-line tooling's own configuration, "~/.tessivane-cli/config.json": the model
// gateway and its key, the model of each agent role and the memory-service credentials. Reads,
// writes and migrates the file (from the older "~/.tessivane/cli.env"), resolves model keys to
// model identifiers, and copies memory-service credentials the guardian lacks into it.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/system.h"

namespace tessivane::guardian {
class Guardian;
}

namespace tessivane::cliconfig {

struct ProviderConfig {
  std::string BaseURL;  // "baseUrl"
  std::string APIKey;   // "apiKey"
  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

struct RecolloConfig {
  std::string APIKey;     // "apiKey", left out when empty
  std::string APIURL;     // "apiUrl", left out when empty
  std::string ProjectID;  // "projectId", left out when empty
  friend bool operator==(const RecolloConfig&, const RecolloConfig&) = default;
};

struct Resolved;

struct Config {
  ProviderConfig Provider;                         // "provider"
  RecolloConfig Recollo;                           // "recollo", always written
  std::map<std::string, std::string> Models;       // "models": model key → model identifier
  std::map<std::string, std::string> AgentModels;  // "agentModels": role → model key
  std::string IndexingModel;                       // "indexingModel": model key
  std::string AppIntelligenceModel;                // "appIntelligenceModel": model key

  // The effective settings; fails only when the file path cannot be found.
  base::Result<Resolved> Resolve() const;
  base::Result<Resolved> Resolve(const base::System& sys) const;
  // The model identifier for an agent role (trimmed, any case; unknown roles use "architect").
  std::string ResolveAgentModel(std::string_view role) const;
  std::string ResolveIndexingModel() const;

  friend bool operator==(const Config&, const Config&) = default;
};

struct Resolved {
  std::string ProviderBaseURL;                     // "providerBaseUrl"
  std::string ProviderAPIKey;                      // "providerApiKey", left out when empty
  std::string RecolloAPIKey;                       // "recolloApiKey", left out when empty
  std::string RecolloAPIURL;                       // "recolloApiUrl", left out when empty
  std::string RecolloProjectID;                    // "recolloProjectId", left out when empty
  std::map<std::string, std::string> Models;       // "models": key → resolved identifier
  std::map<std::string, std::string> AgentModels;  // "agentModels": role → resolved identifier
  std::string IndexingModel;                       // "indexingModel"
  std::string AppIntelligenceModel;                // "appIntelligenceModel"
  std::string ConfigPath;                          // "configPath"
  bool MigratedFromLegacy = false;                 // "migratedFromLegacy", left out when false

  // A copy fit for display: each non-empty API key becomes "***" plus its last four characters
  // (just "***" for four characters or fewer).
  Resolved Redact() const;
  // The JSON form, keys as above.
  std::string ToJSON() const;
};

// The defaults: the hosted gateway, the two level-1 models and the six agent roles.
Config Default();

// "~/.tessivane-cli" and its "config.json"; the error of finding the home folder otherwise.
base::Result<std::string> Dir();
base::Result<std::string> Dir(const base::System& sys);
base::Result<std::string> Path();
base::Result<std::string> Path(const base::System& sys);

// The file, the legacy file migrated, or the defaults (nothing written) when neither exists.
base::Result<Config> Load();
base::Result<Config> Load(const base::System& sys, std::ostream& notices);
// Fills the defaults and writes the file (mode 0600, folder 0755).
base::Status Save(const Config& cfg);
base::Status Save(const base::System& sys, const Config& cfg);

// Fills the memory-service key and address the guardian's configuration lacks from this file
// (the address from the default endpoint when the file has none) and saves it through the
// guardian. A null guardian does nothing.
base::Status SyncToGuardian(const base::Context& ctx, guardian::Guardian* g);
base::Status SyncToGuardian(const base::Context& ctx, guardian::Guardian* g,
                            const base::System& sys, std::ostream& notices);

}  // namespace tessivane::cliconfig
