#include "internal/data/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/data/text.h"

namespace tessivane::data {

using base::Json;
using base::OrderedJson;
using base::Result;
using base::Status;

namespace {

const std::vector<std::string>& knownKeys() {
  static const std::vector<std::string> keys = {
      "defaultSwarmConfigId",
      "browserUseEnabled",
      "backendUrl",
      "theme",
      "language",
      "autoStartOnCreate",
      "persistLogs",
      "useInternalBrowser",
      "browserProfile",
      "preferredTerminalId",
      "use12HourClock",
      "maxActiveSwarms",
      "agentSearchOnFind",
      "containerAgentStartupMode",
      "showDiagnosticsLog",
      "reopenLastProject",
      "marketplaceEndpoint",
      "authSession",
      "updateChannel",
      "autoCheckUpdates",
      "autocompleteEnabled",
      "autocompleteModelId",
      "voiceEnabled",
      "voiceSttModelId",
      "voiceTtsModelId",
      "voiceTtsVoice",
      "voiceSpeakReplies",
      "followMeActivationShortcuts",
      "followMePushToTalkShortcuts",
      "followMeVoiceToggleShortcuts",
      "followMeSttEnabled",
      "followMeSttAutoSend",
      "followMeDefaultBehaviorVersion",
      "followMeShowNameBadge",
      "followMeCursorMode",
      "followMeFixedPosition",
      "followMeSpeechLength",
      "followMePersonality",
      "hostDeveloperTools",
      // Retired: neither read nor kept.
      "appIntelligenceSummaryConcurrency",
  };
  return keys;
}

const std::set<std::string>& refusedHostTools() {
  static const std::set<std::string> names = {
      "bash",       "sh",      "zsh",  "dash",  "fish",     "ksh",       "osascript",
      "osacompile", "open",    "sudo", "login", "security", "launchctl", "xcrun",
      "python",     "python3", "perl", "ruby",  "node",
  };
  return names;
}

constexpr std::string_view kBuiltinXcodebuild = "xcodebuild";
constexpr std::string_view kBuiltinSimctl = "simctl";

std::string jsonKind(const Json& j) {
  if (j.is_object()) return "object";
  if (j.is_array()) return "array";
  if (j.is_string()) return "string";
  if (j.is_boolean()) return "bool";
  if (j.is_number()) return "number";
  return "null";
}

base::Error typeError(const Json& got, std::string_view field, std::string_view want) {
  return base::Error(fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}",
                                 jsonKind(got), field, want));
}

// Typed readers for one object; a missing key or null leaves the target as it is. A key is
// matched exactly or, failing that, regardless of case, as Go's decoding into a struct does.
struct Reader {
  const Json& obj;

  // The document's own spelling of `key` (the key itself when the document lacks it).
  std::string_view keyOf(std::string_view key) const {
    if (obj.contains(key)) return key;
    if (!folded) {
      // Built on the first miss: the document's keys in ASCII lower case, and the others as they
      // are (folding can turn a letter into the Kelvin sign or the long s).
      folded.emplace();
      for (auto it = obj.begin(); it != obj.end(); ++it) {
        const std::string& k = it.key();
        bool ascii = std::all_of(k.begin(), k.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        folded->push_back({ascii ? detail::toLowerASCII(k) : std::string(), ascii, &k});
      }
    }
    const std::string lower = detail::toLowerASCII(key);
    for (const auto& f : *folded) {
      if (f.ascii ? f.lower == lower : base::EqualFold(*f.key, key)) return *f.key;
    }
    return key;
  }
  struct FoldedKey {
    std::string lower;
    bool ascii = false;
    const std::string* key = nullptr;
  };
  mutable std::optional<std::vector<FoldedKey>> folded;

  Status str(std::string_view key, std::string& out) const {
    ASSIGN_OR_RETURN(auto v, base::GetString(obj, keyOf(key)));
    if (v) out = std::move(*v);
    return base::Ok();
  }
  Status optStr(std::string_view key, std::optional<std::string>& out) const {
    ASSIGN_OR_RETURN(out, base::GetString(obj, keyOf(key)));
    return base::Ok();
  }
  Status flag(std::string_view key, bool& out) const {
    ASSIGN_OR_RETURN(auto v, base::GetBool(obj, keyOf(key)));
    if (v) out = *v;
    return base::Ok();
  }
  Status optFlag(std::string_view key, std::optional<bool>& out) const {
    ASSIGN_OR_RETURN(out, base::GetBool(obj, keyOf(key)));
    return base::Ok();
  }
  Status num(std::string_view key, int64_t& out) const {
    ASSIGN_OR_RETURN(auto v, base::GetInt(obj, keyOf(key)));
    if (v) out = *v;
    return base::Ok();
  }
  Status optNum(std::string_view key, std::optional<int64_t>& out) const {
    ASSIGN_OR_RETURN(out, base::GetInt(obj, keyOf(key)));
    return base::Ok();
  }
  Status real(std::string_view key, double& out) const {
    ASSIGN_OR_RETURN(auto v, base::GetNumber(obj, keyOf(key)));
    if (v) out = *v;
    return base::Ok();
  }
  const Json* member(std::string_view key) const {
    auto it = obj.find(keyOf(key));
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  Status strings(std::string_view key, std::optional<std::vector<std::string>>& out) const {
    const Json* v = member(key);
    if (!v) {
      if (obj.contains(keyOf(key))) out.reset();
      return base::Ok();
    }
    if (!v->is_array()) return base::Fail(typeError(*v, key, "[]string"));
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (e.is_null()) {
        list.emplace_back();
      } else if (!e.is_string()) {
        return base::Fail(typeError(e, key, "string"));
      } else {
        list.push_back(e.get<std::string>());
      }
    }
    out = std::move(list);
    return base::Ok();
  }
};

Status readAuthSession(const Json& v, AuthSession& s) {
  if (!v.is_object()) return base::Fail(typeError(v, "authSession", "data.AuthSession"));
  Reader r{v};
  TRY_STATUS(r.str("token", s.Token));
  TRY_STATUS(r.str("userId", s.UserID));
  TRY_STATUS(r.str("email", s.Email));
  TRY_STATUS(r.str("issuedAt", s.IssuedAt));
  TRY_STATUS(r.str("expiresAt", s.ExpiresAt));
  return base::Ok();
}

Status readHostTools(const Json& v, HostDeveloperToolsSettings& h) {
  if (!v.is_object()) {
    return base::Fail(typeError(v, "hostDeveloperTools", "data.HostDeveloperToolsSettings"));
  }
  Reader r{v};
  TRY_STATUS(r.optFlag("containerAgentsEnabled", h.ContainerAgentsEnabled));
  TRY_STATUS(r.strings("disabledBuiltins", h.DisabledBuiltins));
  if (const Json* tools = r.member("customTools")) {
    if (!tools->is_array())
      return base::Fail(typeError(*tools, "customTools", "[]data.HostDeveloperTool"));
    std::vector<HostDeveloperTool> list;
    for (const auto& t : *tools) {
      HostDeveloperTool tool;
      if (!t.is_null()) {
        if (!t.is_object())
          return base::Fail(typeError(t, "customTools", "data.HostDeveloperTool"));
        Reader tr{t};
        TRY_STATUS(tr.str("id", tool.ID));
        TRY_STATUS(tr.str("label", tool.Label));
        TRY_STATUS(tr.str("path", tool.Path));
        TRY_STATUS(tr.flag("enabled", tool.Enabled));
      }
      list.push_back(std::move(tool));
    }
    h.CustomTools = std::move(list);
  } else if (v.contains(r.keyOf("customTools"))) {
    h.CustomTools.reset();
  }
  return base::Ok();
}

OrderedJson stringList(const std::optional<std::vector<std::string>>& list) {
  OrderedJson arr = OrderedJson::array();
  if (list) {
    for (const auto& s : *list) arr.push_back(s);
  }
  return arr;
}

OrderedJson hostToolsJSON(const HostDeveloperToolsSettings& h) {
  base::Obj o;
  o.FieldOmitEmpty("containerAgentsEnabled", h.ContainerAgentsEnabled);
  if (h.DisabledBuiltins && !h.DisabledBuiltins->empty()) {
    o.Field("disabledBuiltins", stringList(h.DisabledBuiltins));
  }
  if (h.CustomTools && !h.CustomTools->empty()) {
    OrderedJson arr = OrderedJson::array();
    for (const auto& t : *h.CustomTools) {
      arr.push_back(base::Obj()
                        .Field("id", t.ID)
                        .Field("label", t.Label)
                        .Field("path", t.Path)
                        .Field("enabled", t.Enabled)
                        .Build());
    }
    o.Field("customTools", std::move(arr));
  }
  return std::move(o).Build();
}

// Removes every occurrence of the given tokens, keeping the order of the rest.
void removeTokens(std::optional<std::vector<std::string>>& list,
                  std::initializer_list<std::string_view> tokens) {
  std::vector<std::string> kept;
  if (list) {
    for (auto& t : *list) {
      if (std::find(tokens.begin(), tokens.end(), t) == tokens.end()) kept.push_back(std::move(t));
    }
  }
  list = std::move(kept);
}

std::string normalizedWord(std::string_view v) {
  return detail::toLowerASCII(detail::trimSpace(v));
}

}  // namespace

// ---- defaults and normalisation ----

AppSettings DefaultSettings() {
  AppSettings s;
  s.Theme = "light";
  s.Language = "system";
  s.PersistLogs = true;
  s.UseInternalBrowser = true;
  s.BrowserProfile = "default";
  s.PreferredTerminalID = "automatic";
  s.Use12HourClock = true;
  s.MaxActiveSwarms = 4;
  s.AgentSearchOnFind = true;
  s.ContainerAgentStartupMode = std::string(kStartupResume);
  s.ShowDiagnosticsLog = true;
  s.ReopenLastProject = true;
  s.FollowMeActivationShortcuts = std::vector<std::string>{};
  s.FollowMePushToTalkShortcuts = std::vector<std::string>{};
  s.FollowMeVoiceToggleShortcuts = std::vector<std::string>{};
  s.FollowMeSTTEnabled = false;
  s.FollowMeSTTAutoSend = false;
  s.FollowMeDefaultBehaviorVersion = 2;
  s.FollowMeShowNameBadge = true;
  s.FollowMeCursorMode = "follow";
  s.FollowMeSpeechLength = "short";
  s.FollowMePersonality = "hoodie";
  s.HostDeveloperTools.ContainerAgentsEnabled = true;
  s.Extra = std::map<std::string, Json>{};
  return s;
}

namespace detail {

std::optional<std::vector<std::string>> normalizeFollowMeShortcutTokens(
    const std::optional<std::vector<std::string>>& tokens) {
  if (!tokens) return std::nullopt;
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : *tokens) {
    std::string t = normalizedWord(raw);
    if (t == "option-double-tap") t = "control-double-tap";
    if (t == "option-hold") t = "control-hold";
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::vector<std::string>> normalizeFollowMeControlGestureTokens(
    const std::optional<std::vector<std::string>>& tokens,
    const std::vector<std::string>& allowed) {
  auto normalized = normalizeFollowMeShortcutTokens(tokens);
  if (!normalized) return std::nullopt;
  std::vector<std::string> out;
  for (auto& t : *normalized) {
    if (std::find(allowed.begin(), allowed.end(), t) != allowed.end()) out.push_back(std::move(t));
  }
  return out;
}

std::string normalizeFollowMeCursorMode(std::string_view v) {
  return normalizedWord(v) == "fixed" ? "fixed" : "follow";
}

std::string normalizeFollowMeSpeechLength(std::string_view v) {
  std::string w = normalizedWord(v);
  if (w == "long" || w == "medium" || w == "very-short") return w;
  return "short";
}

std::string normalizeFollowMePersonality(std::string_view v) {
  std::string w = normalizedWord(v);
  if (w == "calm" || w == "playful" || w == "teacher" || w == "pragmatic") return w;
  return "hoodie";
}

std::optional<FollowMeFixedPosition> normalizeFollowMeFixedPosition(
    const std::optional<FollowMeFixedPosition>& p) {
  if (!p) return std::nullopt;
  auto clamp = [](double v) {
    if (!std::isfinite(v)) return 0.5;
    if (v < 0) return 0.0;
    if (v > 1) return 1.0;
    return v;
  };
  return FollowMeFixedPosition{clamp(p->X), clamp(p->Y)};
}

HostDeveloperToolsSettings normalizeHostDeveloperTools(const HostDeveloperToolsSettings& in) {
  HostDeveloperToolsSettings out;
  out.ContainerAgentsEnabled = in.ContainerAgentsEnabled;
  if (in.DisabledBuiltins) {
    std::vector<std::string> list;
    for (const auto& raw : *in.DisabledBuiltins) {
      std::string t(trimSpace(raw));
      if (t != kBuiltinXcodebuild && t != kBuiltinSimctl) continue;
      if (std::find(list.begin(), list.end(), t) != list.end()) continue;
      list.push_back(std::move(t));
    }
    out.DisabledBuiltins = std::move(list);
  }
  if (in.CustomTools) {
    std::vector<HostDeveloperTool> tools;
    std::set<std::string> ids;
    for (const auto& tool : *in.CustomTools) {
      std::string id;
      for (char c : toLowerASCII(trimSpace(tool.ID))) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') id += c;
      }
      if (id.empty() || id == kBuiltinXcodebuild || id == kBuiltinSimctl || ids.contains(id))
        continue;
      std::string path(trimSpace(tool.Path));
      if (path.empty() || path.front() != '/') continue;
      if (refusedHostTools().contains(toLowerASCII(base::filepath::Base(path)))) continue;
      ids.insert(id);
      std::string label(trimSpace(tool.Label));
      tools.push_back({id, label.empty() ? id : label, path, tool.Enabled});
    }
    out.CustomTools = std::move(tools);
  }
  return out;
}

AppSettings mergeWithDefaults(AppSettings s) {
  if (s.Theme.empty()) s.Theme = "light";
  if (s.BrowserProfile.empty()) s.BrowserProfile = "default";
  if (s.PreferredTerminalID.empty()) s.PreferredTerminalID = "automatic";
  if (s.MaxActiveSwarms == 0) s.MaxActiveSwarms = 4;
  if (!s.Extra) s.Extra = std::map<std::string, Json>{};
  if (!s.ShowDiagnosticsLog) s.ShowDiagnosticsLog = true;
  if (!s.ReopenLastProject) s.ReopenLastProject = true;
  if (!s.AgentSearchOnFind) s.AgentSearchOnFind = true;
  s.ContainerAgentStartupMode =
      std::string(s.ContainerAgentStartupMode == kStartupFresh ? kStartupFresh : kStartupResume);
  if (!s.HostDeveloperTools.ContainerAgentsEnabled)
    s.HostDeveloperTools.ContainerAgentsEnabled = true;
  s.FollowMeActivationShortcuts =
      s.FollowMeActivationShortcuts ? normalizeFollowMeShortcutTokens(s.FollowMeActivationShortcuts)
                                    : std::vector<std::string>{};
  s.FollowMePushToTalkShortcuts =
      s.FollowMePushToTalkShortcuts
          ? normalizeFollowMeControlGestureTokens(s.FollowMePushToTalkShortcuts, {"control-hold"})
          : std::vector<std::string>{};
  s.FollowMeVoiceToggleShortcuts = s.FollowMeVoiceToggleShortcuts
                                       ? normalizeFollowMeControlGestureTokens(
                                             s.FollowMeVoiceToggleShortcuts, {"control-double-tap"})
                                       : std::vector<std::string>{};
  if (!s.FollowMeSTTEnabled) s.FollowMeSTTEnabled = false;
  if (!s.FollowMeSTTAutoSend) s.FollowMeSTTAutoSend = false;
  if (s.FollowMeDefaultBehaviorVersion < 2) {
    removeTokens(s.FollowMeActivationShortcuts, {"control-double-tap", "space"});
    removeTokens(s.FollowMePushToTalkShortcuts, {"control-hold"});
    removeTokens(s.FollowMeVoiceToggleShortcuts, {"control-double-tap"});
    s.FollowMeSTTEnabled = false;
    s.FollowMeSTTAutoSend = false;
    s.FollowMeDefaultBehaviorVersion = 2;
  }
  if (!s.FollowMeShowNameBadge) s.FollowMeShowNameBadge = true;
  s.FollowMeCursorMode = normalizeFollowMeCursorMode(s.FollowMeCursorMode);
  s.FollowMeFixedPosition = normalizeFollowMeFixedPosition(s.FollowMeFixedPosition);
  s.FollowMeSpeechLength = normalizeFollowMeSpeechLength(s.FollowMeSpeechLength);
  s.FollowMePersonality = normalizeFollowMePersonality(s.FollowMePersonality);
  s.HostDeveloperTools = normalizeHostDeveloperTools(s.HostDeveloperTools);
  return s;
}

}  // namespace detail

// ---- accessors ----

bool AppSettings::DiagnosticsLogVisible() const {
  return ShowDiagnosticsLog.value_or(true);
}
bool AppSettings::ReopenLastProjectEnabled() const {
  return ReopenLastProject.value_or(true);
}
std::string AppSettings::ContainerAgentStartupModeValue() const {
  return std::string(ContainerAgentStartupMode == kStartupFresh ? kStartupFresh : kStartupResume);
}
bool AppSettings::AutocompleteIsEnabled() const {
  return AutocompleteEnabled.value_or(true);
}
bool AppSettings::VoiceIsEnabled() const {
  return VoiceEnabled.value_or(true);
}
bool AppSettings::VoiceSpeaksReplies() const {
  if (VoiceEnabled && !*VoiceEnabled) return false;
  return VoiceSpeakReplies.value_or(true);
}
bool AppSettings::FollowMeAutoSendsSTT() const {
  return FollowMeSTTAutoSend.value_or(false);
}
bool AppSettings::FollowMeSTTIsEnabled() const {
  return FollowMeSTTEnabled.value_or(false);
}
bool AppSettings::FollowMeShowsNameBadge() const {
  return FollowMeShowNameBadge.value_or(true);
}
std::string AppSettings::FollowMeCursorModeValue() const {
  return detail::normalizeFollowMeCursorMode(FollowMeCursorMode);
}
bool AppSettings::FollowMeCursorFollows() const {
  return FollowMeCursorModeValue() == "follow";
}
std::string AppSettings::FollowMeSpeechStyle() const {
  return detail::normalizeFollowMeSpeechLength(FollowMeSpeechLength);
}
std::string AppSettings::FollowMePersonalityStyle() const {
  return detail::normalizeFollowMePersonality(FollowMePersonality);
}

// ---- JSON ----

Result<std::string> AppSettings::MarshalJSON() const {
  base::Obj o;
  o.Field("defaultSwarmConfigId", DefaultSwarmConfigID)
      .Field("browserUseEnabled", BrowserUseEnabled)
      .Field("backendUrl", BackendURL)
      .Field("theme", Theme)
      .FieldOmitEmpty("language", Language)
      .Field("autoStartOnCreate", AutoStartOnCreate)
      .Field("persistLogs", PersistLogs)
      .Field("useInternalBrowser", UseInternalBrowser)
      .Field("browserProfile", BrowserProfile)
      .FieldOmitEmpty("preferredTerminalId", PreferredTerminalID)
      .Field("use12HourClock", Use12HourClock)
      .Field("maxActiveSwarms", MaxActiveSwarms)
      .FieldOmitEmpty("agentSearchOnFind", AgentSearchOnFind)
      .FieldOmitEmpty("containerAgentStartupMode", ContainerAgentStartupMode)
      .FieldOmitEmpty("showDiagnosticsLog", ShowDiagnosticsLog)
      .FieldOmitEmpty("reopenLastProject", ReopenLastProject)
      .FieldOmitEmpty("marketplaceEndpoint", MarketplaceEndpoint);
  if (AuthSession) {
    o.Field("authSession", base::Obj()
                               .Field("token", AuthSession->Token)
                               .Field("userId", AuthSession->UserID)
                               .Field("email", AuthSession->Email)
                               .Field("issuedAt", AuthSession->IssuedAt)
                               .Field("expiresAt", AuthSession->ExpiresAt));
  }
  o.FieldOmitEmpty("updateChannel", UpdateChannel)
      .FieldOmitEmpty("autoCheckUpdates", AutoCheckUpdates)
      .FieldOmitEmpty("autocompleteEnabled", AutocompleteEnabled)
      .FieldOmitEmpty("autocompleteModelId", AutocompleteModelID)
      .FieldOmitEmpty("voiceEnabled", VoiceEnabled)
      .FieldOmitEmpty("voiceSttModelId", VoiceSTTModelID)
      .FieldOmitEmpty("voiceTtsModelId", VoiceTTSModelID)
      .FieldOmitEmpty("voiceTtsVoice", VoiceTTSVoice)
      .FieldOmitEmpty("voiceSpeakReplies", VoiceSpeakReplies)
      .Field("followMeActivationShortcuts", stringList(FollowMeActivationShortcuts))
      .Field("followMePushToTalkShortcuts", stringList(FollowMePushToTalkShortcuts))
      .Field("followMeVoiceToggleShortcuts", stringList(FollowMeVoiceToggleShortcuts))
      .FieldOmitEmpty("followMeSttEnabled", FollowMeSTTEnabled)
      .FieldOmitEmpty("followMeSttAutoSend", FollowMeSTTAutoSend)
      .FieldOmitEmpty("followMeDefaultBehaviorVersion", FollowMeDefaultBehaviorVersion)
      .FieldOmitEmpty("followMeShowNameBadge", FollowMeShowNameBadge)
      .FieldOmitEmpty("followMeCursorMode", FollowMeCursorMode);
  if (FollowMeFixedPosition) {
    o.Field("followMeFixedPosition",
            base::Obj().Field("x", FollowMeFixedPosition->X).Field("y", FollowMeFixedPosition->Y));
  }
  o.FieldOmitEmpty("followMeSpeechLength", FollowMeSpeechLength)
      .FieldOmitEmpty("followMePersonality", FollowMePersonality)
      .Field("hostDeveloperTools", hostToolsJSON(HostDeveloperTools));
  OrderedJson fields = std::move(o).Build();
  if (!Extra || Extra->empty()) return base::Marshal(fields);
  Json merged(fields);
  for (const auto& [key, value] : *Extra) {
    if (!merged.contains(key)) merged[key] = value;
  }
  return base::Marshal(merged);
}

Status AppSettings::UnmarshalJSON(std::string_view data) {
  ASSIGN_OR_RETURN(Json doc, base::DecodeStrict(data));
  AppSettings s;
  if (!doc.is_null() && !doc.is_object()) {
    return base::Fail(fmt::format(
        "json: cannot unmarshal {} into Go value of type data.AppSettings", jsonKind(doc)));
  }
  if (doc.is_object()) {
    Reader r{doc};
    TRY_STATUS(r.optStr("defaultSwarmConfigId", s.DefaultSwarmConfigID));
    TRY_STATUS(r.flag("browserUseEnabled", s.BrowserUseEnabled));
    TRY_STATUS(r.str("backendUrl", s.BackendURL));
    TRY_STATUS(r.str("theme", s.Theme));
    TRY_STATUS(r.str("language", s.Language));
    TRY_STATUS(r.flag("autoStartOnCreate", s.AutoStartOnCreate));
    TRY_STATUS(r.flag("persistLogs", s.PersistLogs));
    TRY_STATUS(r.flag("useInternalBrowser", s.UseInternalBrowser));
    TRY_STATUS(r.str("browserProfile", s.BrowserProfile));
    TRY_STATUS(r.str("preferredTerminalId", s.PreferredTerminalID));
    TRY_STATUS(r.flag("use12HourClock", s.Use12HourClock));
    TRY_STATUS(r.num("maxActiveSwarms", s.MaxActiveSwarms));
    TRY_STATUS(r.optFlag("agentSearchOnFind", s.AgentSearchOnFind));
    TRY_STATUS(r.str("containerAgentStartupMode", s.ContainerAgentStartupMode));
    TRY_STATUS(r.optFlag("showDiagnosticsLog", s.ShowDiagnosticsLog));
    TRY_STATUS(r.optFlag("reopenLastProject", s.ReopenLastProject));
    TRY_STATUS(r.str("marketplaceEndpoint", s.MarketplaceEndpoint));
    if (const Json* v = r.member("authSession")) {
      data::AuthSession a;
      TRY_STATUS(readAuthSession(*v, a));
      s.AuthSession = std::move(a);
    }
    TRY_STATUS(r.str("updateChannel", s.UpdateChannel));
    TRY_STATUS(r.optFlag("autoCheckUpdates", s.AutoCheckUpdates));
    TRY_STATUS(r.optFlag("autocompleteEnabled", s.AutocompleteEnabled));
    TRY_STATUS(r.str("autocompleteModelId", s.AutocompleteModelID));
    TRY_STATUS(r.optFlag("voiceEnabled", s.VoiceEnabled));
    TRY_STATUS(r.str("voiceSttModelId", s.VoiceSTTModelID));
    TRY_STATUS(r.str("voiceTtsModelId", s.VoiceTTSModelID));
    TRY_STATUS(r.optNum("voiceTtsVoice", s.VoiceTTSVoice));
    TRY_STATUS(r.optFlag("voiceSpeakReplies", s.VoiceSpeakReplies));
    TRY_STATUS(r.strings("followMeActivationShortcuts", s.FollowMeActivationShortcuts));
    TRY_STATUS(r.strings("followMePushToTalkShortcuts", s.FollowMePushToTalkShortcuts));
    TRY_STATUS(r.strings("followMeVoiceToggleShortcuts", s.FollowMeVoiceToggleShortcuts));
    TRY_STATUS(r.optFlag("followMeSttEnabled", s.FollowMeSTTEnabled));
    TRY_STATUS(r.optFlag("followMeSttAutoSend", s.FollowMeSTTAutoSend));
    TRY_STATUS(r.num("followMeDefaultBehaviorVersion", s.FollowMeDefaultBehaviorVersion));
    TRY_STATUS(r.optFlag("followMeShowNameBadge", s.FollowMeShowNameBadge));
    TRY_STATUS(r.str("followMeCursorMode", s.FollowMeCursorMode));
    if (const Json* v = r.member("followMeFixedPosition")) {
      if (!v->is_object()) {
        return base::Fail(typeError(*v, "followMeFixedPosition", "data.FollowMeFixedPosition"));
      }
      data::FollowMeFixedPosition p;
      Reader pr{*v};
      TRY_STATUS(pr.real("x", p.X));
      TRY_STATUS(pr.real("y", p.Y));
      s.FollowMeFixedPosition = p;
    }
    TRY_STATUS(r.str("followMeSpeechLength", s.FollowMeSpeechLength));
    TRY_STATUS(r.str("followMePersonality", s.FollowMePersonality));
    if (const Json* v = r.member("hostDeveloperTools"))
      TRY_STATUS(readHostTools(*v, s.HostDeveloperTools));
  }
  s.Extra = std::map<std::string, Json>{};
  if (doc.is_object()) {
    const auto& known = knownKeys();
    for (const auto& [key, value] : doc.items()) {
      if (std::find(known.begin(), known.end(), key) != known.end()) continue;
      (*s.Extra)[key] = value;
    }
  }
  *this = std::move(s);
  return base::Ok();
}

// ---- repository ----

Result<AppSettings> SettingsRepo::Load() const {
  auto row = db_->QueryRow("SELECT data FROM settings WHERE id = 1");
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return DefaultSettings();
    return base::Fail(base::Wrap(row.error(), "load settings"));
  }
  std::string text = row->Text(0);
  if (text.empty()) return DefaultSettings();
  AppSettings s;
  if (auto st = s.UnmarshalJSON(text); !st) {
    return base::Fail(base::Wrap(st.error(), "unmarshal settings"));
  }
  if (s.AuthSession && s.AuthSession->Token.starts_with(cryptobox::kFieldPrefix)) {
    // A token this machine's key cannot open is as good as no token: the user signs in again.
    auto plain = cipher_.DecryptField(s.AuthSession->Token);
    s.AuthSession->Token = plain ? *plain : std::string();
  }
  return detail::mergeWithDefaults(std::move(s));
}

Status SettingsRepo::Save(const AppSettings& settings) const {
  AppSettings s = detail::mergeWithDefaults(settings);
  if (s.AuthSession && !s.AuthSession->Token.empty() &&
      !s.AuthSession->Token.starts_with(cryptobox::kFieldPrefix)) {
    std::string sealed;
    if (cipher_.HasKey()) {
      auto enc = cipher_.EncryptField(s.AuthSession->Token);
      if (!enc) return base::Fail(base::Wrap(enc.error(), "marshal settings"));
      sealed = std::move(*enc);
    }
    s.AuthSession->Token = std::move(sealed);
  }
  auto text = s.MarshalJSON();
  if (!text) return base::Fail(base::Wrap(text.error(), "marshal settings"));
  if (auto st = db_->Exec("INSERT INTO settings (id, data) VALUES (1, ?) ON CONFLICT(id) DO UPDATE "
                          "SET data = excluded.data",
                          *text);
      !st) {
    return base::Fail(base::Wrap(st.error(), "save settings"));
  }
  return base::Ok();
}

}  // namespace tessivane::data
