// The user's application settings: one JSON document in the central table `settings`.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/cryptobox/cryptobox.h"
#include "internal/data/store.h"

namespace tessivane::data {

// The signed-in session kept as the fallback of the accounts service's own token store.
struct AuthSession {
  std::string Token;
  std::string UserID;
  std::string Email;
  std::string IssuedAt;
  std::string ExpiresAt;
  bool operator==(const AuthSession&) const = default;
};

struct FollowMeFixedPosition {
  double X = 0;
  double Y = 0;
  bool operator==(const FollowMeFixedPosition&) const = default;
};

struct HostDeveloperTool {
  std::string ID;
  std::string Label;
  std::string Path;
  bool Enabled = false;
  bool operator==(const HostDeveloperTool&) const = default;
};

struct HostDeveloperToolsSettings {
  std::optional<bool> ContainerAgentsEnabled;
  std::optional<std::vector<std::string>> DisabledBuiltins;
  std::optional<std::vector<HostDeveloperTool>> CustomTools;
  bool operator==(const HostDeveloperToolsSettings&) const = default;
};

inline constexpr std::string_view kStartupFresh = "fresh";
inline constexpr std::string_view kStartupResume = "resume";

struct AppSettings {
  std::optional<std::string> DefaultSwarmConfigID;
  bool BrowserUseEnabled = false;
  std::string BackendURL;
  std::string Theme;
  std::string Language;
  bool AutoStartOnCreate = false;
  bool PersistLogs = false;
  bool UseInternalBrowser = false;
  std::string BrowserProfile;
  std::string PreferredTerminalID;
  bool Use12HourClock = false;
  int64_t MaxActiveSwarms = 0;
  std::optional<bool> AgentSearchOnFind;
  std::string ContainerAgentStartupMode;
  std::optional<bool> ShowDiagnosticsLog;
  std::optional<bool> ReopenLastProject;
  std::string MarketplaceEndpoint;
  std::optional<data::AuthSession> AuthSession;
  std::string UpdateChannel;
  std::optional<bool> AutoCheckUpdates;
  std::optional<bool> AutocompleteEnabled;
  std::string AutocompleteModelID;
  std::optional<bool> VoiceEnabled;
  std::string VoiceSTTModelID;
  std::string VoiceTTSModelID;
  std::optional<int64_t> VoiceTTSVoice;
  std::optional<bool> VoiceSpeakReplies;
  std::optional<std::vector<std::string>> FollowMeActivationShortcuts;
  std::optional<std::vector<std::string>> FollowMePushToTalkShortcuts;
  std::optional<std::vector<std::string>> FollowMeVoiceToggleShortcuts;
  std::optional<bool> FollowMeSTTEnabled;
  std::optional<bool> FollowMeSTTAutoSend;
  int64_t FollowMeDefaultBehaviorVersion = 0;
  std::optional<bool> FollowMeShowNameBadge;
  std::string FollowMeCursorMode;
  std::optional<data::FollowMeFixedPosition> FollowMeFixedPosition;
  std::string FollowMeSpeechLength;
  std::string FollowMePersonality;
  data::HostDeveloperToolsSettings HostDeveloperTools;
  // Keys of the stored document that this version does not know, kept for the next save.
  std::optional<std::map<std::string, nlohmann::json>> Extra;

  // The JSON document, with the kept unknown keys.
  base::Result<std::string> MarshalJSON() const;
  // Reads the known fields and keeps the unknown keys in Extra.
  base::Status UnmarshalJSON(std::string_view data);

  bool DiagnosticsLogVisible() const;
  bool ReopenLastProjectEnabled() const;
  std::string ContainerAgentStartupModeValue() const;
  bool AutocompleteIsEnabled() const;
  bool VoiceIsEnabled() const;
  bool VoiceSpeaksReplies() const;
  bool FollowMeAutoSendsSTT() const;
  bool FollowMeSTTIsEnabled() const;
  bool FollowMeShowsNameBadge() const;
  std::string FollowMeCursorModeValue() const;
  bool FollowMeCursorFollows() const;
  std::string FollowMeSpeechStyle() const;
  std::string FollowMePersonalityStyle() const;
};

AppSettings DefaultSettings();

// Loads and saves the settings row. With a field cipher that holds a key, the session token is
// sealed in the stored document; without one the token is not stored at all, so a token never
// reaches the database in the clear.
class SettingsRepo {
 public:
  explicit SettingsRepo(DBHandle db, cryptobox::FieldCipher cipher = {})
      : db_(std::move(db)), cipher_(std::move(cipher)) {}

  base::Result<AppSettings> Load() const;
  base::Status Save(const AppSettings& settings) const;

 private:
  DBHandle db_;
  cryptobox::FieldCipher cipher_;
};

inline SettingsRepo NewSettingsRepo(DBHandle db, cryptobox::FieldCipher cipher = {}) {
  return SettingsRepo(std::move(db), std::move(cipher));
}

namespace detail {
AppSettings mergeWithDefaults(AppSettings s);
std::optional<std::vector<std::string>> normalizeFollowMeShortcutTokens(
    const std::optional<std::vector<std::string>>& tokens);
std::optional<std::vector<std::string>> normalizeFollowMeControlGestureTokens(
    const std::optional<std::vector<std::string>>& tokens, const std::vector<std::string>& allowed);
std::string normalizeFollowMeCursorMode(std::string_view v);
std::string normalizeFollowMeSpeechLength(std::string_view v);
std::string normalizeFollowMePersonality(std::string_view v);
std::optional<FollowMeFixedPosition> normalizeFollowMeFixedPosition(
    const std::optional<FollowMeFixedPosition>& p);
HostDeveloperToolsSettings normalizeHostDeveloperTools(const HostDeveloperToolsSettings& in);
}  // namespace detail

}  // namespace tessivane::data
