// The guardian's model configuration: providers, models, per-role model choices, command-line
// agent profiles, service keys, the local gateway's settings and the known agent loops; the
// lookups every model caller uses; and the file store that keeps the record as YAML or in a
// compact binary form, with every key sealed by the machine key's field cipher.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/base/system.h"
#include "internal/base/time.h"
#include "internal/core/vocabulary.h"
#include "internal/cryptobox/cryptobox.h"

namespace tessivane::guardian::store {

// The schema version every save writes.
inline constexpr int64_t kSchemaVersion = 2;
// The identifier of the managed provider.
inline constexpr std::string_view kManagedProviderID = "tessivane";

// One configured model.
struct ConfigModel {
  std::string ID;
  std::string Name;  // omitted when empty
  std::string ProviderID;
  std::string ModelName;        // the name sent to the provider
  bool Managed = false;         // omitted when false; never written to YAML
  bool SupportsVision = false;  // omitted when false
  friend bool operator==(const ConfigModel&, const ConfigModel&) = default;
};

// How a command-line coding agent picks its model: Mode is "none", "native", "custom",
// "preferred" or empty (the agent's default); ModelID is used with "custom".
struct CLIAgentProfile {
  std::string Mode;
  std::string ModelID;
  friend bool operator==(const CLIAgentProfile&, const CLIAgentProfile&) = default;
};

// What the local gateway does with flagged requests, per category: "allow", "block" or "ask"
// (empty reads as "ask").
struct GatewayEnforcement {
  std::string MaliciousCommands;
  std::string Secrets;

  // The mode of "secrets" or "malicious_commands": the stored value when it is exactly "allow"
  // or "block", else "ask".
  std::string Mode(std::string_view category) const;
  // A copy with the category's mode set ("allow", "block", anything else "ask"); an unknown
  // category gives the value unchanged.
  GatewayEnforcement WithMode(std::string_view category, std::string_view mode) const;
  bool IsZero() const { return MaliciousCommands.empty() && Secrets.empty(); }
  friend bool operator==(const GatewayEnforcement&, const GatewayEnforcement&) = default;
};

// Settings of the local model gateway.
struct GatewayConfig {
  bool Enabled = false;
  std::string ListenAddress;
  std::string APIKey;  // the gateway's own client key
  std::string APIKeyLabel;
  std::string UserID;
  std::string UserEmail;
  std::string UserName;
  std::string TeamID;
  std::string ProviderID;
  std::string ModelID;
  std::string ModelName;
  std::string ProviderName;
  std::string Repository;
  std::string DefaultWorkingDirectory;
  std::string TraceDBPath;  // the trace archive database
  std::string MemoryFile;
  GatewayEnforcement Enforcement;

  bool IsZero() const;
  friend bool operator==(const GatewayConfig&, const GatewayConfig&) = default;
};

// An agent loop known to the program.
struct AgentLoopRef {
  std::string ID;
  std::string Name;
  std::string Mode;
  int64_t Version = 0;
  bool Builtin = false;
  bool Enabled = false;
  std::string SpecPath;  // the loop's specification file
  base::Time UpdatedAt{};
  friend bool operator==(const AgentLoopRef&, const AgentLoopRef&) = default;
};

// A resolved command-line provider preference (in memory only).
struct CLIProviderPreference {
  std::string ModelPresetID;
  std::string ModelPresetName;
  std::string ProviderID;
  std::string ProviderName;
  std::string ProviderKind;
  std::string BaseURL;
  std::string ModelName;
  std::string APIKey;
  friend bool operator==(const CLIProviderPreference&, const CLIProviderPreference&) = default;
};

// Whether a command-line agent gets a provider overlay, and which (in memory only).
struct CLIOverlayResolution {
  bool ApplyOverlay = false;
  std::optional<CLIProviderPreference> Preference;
  friend bool operator==(const CLIOverlayResolution&, const CLIOverlayResolution&) = default;
};

// The guardian's configuration record. Times are the zero time (base::Time{}) when unset.
struct Config {
  int64_t SchemaVersion = 0;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  std::vector<core::LLMProvider> LLMProviders;
  std::vector<ConfigModel> LLMModels;
  std::string DefaultModelID;
  std::string AppIntelligenceModelID;
  std::map<std::string, std::string> AgentModelIDs;  // model id per agent role id
  std::string PreferredCLIModelID;
  std::map<std::string, CLIAgentProfile> CLIAgentProfiles;  // keyed by CLIAgentProfileKey
  std::string RecolloAPIKey;
  std::string RecolloAPIURL;
  std::string GithubToken;
  std::string BraveSearchKey;
  GatewayConfig Gateway;
  std::vector<AgentLoopRef> AgentLoops;

  // The missing items, in order: "llm_provider", "llm_model", "default_model".
  std::vector<std::string> Validate() const;
  // The first provider or model whose ID equals `id` exactly.
  const core::LLMProvider* FindProvider(std::string_view id) const;
  const ConfigModel* FindModel(std::string_view id) const;
  // The first loop with that ID and true, or an empty one and false.
  std::pair<AgentLoopRef, bool> FindAgentLoop(std::string_view id) const;
  // The provider, the resolved model and true; empty values and false when the id (or the
  // alias it names) does not resolve to a configured model with a configured provider.
  std::tuple<core::LLMProvider, core::LLMModel, bool> ResolveModel(std::string_view id) const;
  // The model of an agent role, or empty text when none resolves.
  std::string ModelIDForAgentRole(std::string_view role) const;
  // A copy for display with every key masked.
  Config Redact() const;
  CLIOverlayResolution ResolveCLIAgentOverlay(std::string_view agent, std::string_view provider,
                                              std::string_view binding,
                                              std::string_view overlay_mode) const;
  std::optional<CLIProviderPreference> BuildCLIProviderPreference(std::string_view id) const;
  std::string ResolvedCLIOverlayModelID(std::string_view agent, std::string_view provider,
                                        std::string_view binding) const;

  friend bool operator==(const Config&, const Config&) = default;
};

// The forms of the record's operations that accept an absent record.
std::vector<std::string> Validate(const Config* cfg);
Config Redact(const Config* cfg);

// A new record: SchemaVersion 2 and nothing else.
Config NewConfig();

// "***" for keys up to 8 bytes, "***" and the last 4 bytes for longer ones, empty for empty.
std::string MaskSecret(std::string_view secret);

// The trimmed agent, "/" and the trimmed provider.
std::string CLIAgentProfileKey(std::string_view agent, std::string_view provider);

// One row of the agent model role table.
struct AgentModelRole {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string RecommendedModelID;
  friend bool operator==(const AgentModelRole&, const AgentModelRole&) = default;
};

// The nine agent model roles in display order.
const std::vector<AgentModelRole>& AgentModelRoles();

struct StoreCapabilities {
  bool HumanReadable = false;
  bool EncryptedAtRest = false;
  bool SyncsAcrossDevices = false;
  friend bool operator==(const StoreCapabilities&, const StoreCapabilities&) = default;
};

// What a store is and where it keeps the record.
struct Description {
  std::string Kind;
  std::string Location;
  StoreCapabilities Capabilities;
  friend bool operator==(const Description&, const Description&) = default;
};

// The configuration's readiness as shown to the user.
struct Status {
  bool Ready = false;
  std::vector<std::string> Missing;
  Description Backend;
  int64_t ProviderCount = 0;
  int64_t ModelCount = 0;
  friend bool operator==(const Status&, const Status&) = default;
};

// Where the record is kept.
class Store {
 public:
  virtual ~Store() = default;
  virtual Description Describe() const = 0;
  virtual base::Result<Config> Load(const base::Context& ctx) const = 0;
  // Stamps `cfg` (SchemaVersion, UpdatedAt, a first CreatedAt) and stores it; a null record
  // fails.
  virtual base::Status Save(const base::Context& ctx, Config* cfg) const = 0;
};

enum class FileFormat { Binary, YAML };

// The record in one file, replaced atomically on every save, mode 0600 in a 0700 folder. Keys
// are sealed with the field cipher; a store without a key refuses to save a non-empty key.
class FileStore : public Store {
 public:
  FileStore(std::string path, FileFormat format, cryptobox::FieldCipher cipher = {});

  Description Describe() const override;
  base::Result<Config> Load(const base::Context& ctx) const override;
  base::Status Save(const base::Context& ctx, Config* cfg) const override;

  const std::string& Path() const { return path_; }
  FileFormat Format() const { return format_; }

 private:
  std::string path_;
  FileFormat format_;
  unsigned mode_ = 0600;
  cryptobox::FieldCipher cipher_;
};

// The configuration folder: TESSIVANE_GUARDIAN_DIR (trimmed, cleaned) or the application data
// folder's "guardian".
base::Result<std::string> DefaultDir();
base::Result<std::string> DefaultDir(const base::System& sys);

// The store chosen by TESSIVANE_GUARDIAN_STORE, TESSIVANE_GUARDIAN_FILE and
// TESSIVANE_GUARDIAN_FORMAT, with the machine key's cipher of the application data folder.
base::Result<std::shared_ptr<Store>> SelectBackend();
base::Result<std::shared_ptr<Store>> SelectBackend(const base::System& sys);
// The same with a given cipher (no key lookup).
base::Result<std::shared_ptr<Store>> SelectBackend(const base::System& sys,
                                                   cryptobox::FieldCipher cipher);

// The file format a path implies: ".yaml"/".yml" (any case), else the format variable.
FileFormat FormatFromPath(std::string_view path, const base::Environment& env);

// JSON forms (the user-interface wire): every key written as the record defines it; reading a
// model also takes the older "modelId" when "modelName" is empty.
base::OrderedJson ToJSON(const Config& cfg);
base::Result<Config> ConfigFromJSON(const base::Json& value);
base::OrderedJson ToJSON(const Description& d);
base::OrderedJson ToJSON(const Status& s);
base::OrderedJson ToJSON(const AgentModelRole& r);

// The two file encodings, keys as they are (sealing is the file store's business).
base::Result<std::string> MarshalYAML(const Config& cfg);
base::Result<Config> UnmarshalYAML(std::string_view text);
std::string MarshalBinary(const Config& cfg);
base::Result<Config> UnmarshalBinary(std::string_view data);

}  // namespace tessivane::guardian::store
