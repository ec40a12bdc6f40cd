#include "services/agentloop/coding_agent_stream.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/base/context.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/guardiangateway/policy.h"
#include "internal/swarmtrace/swarmtrace.h"

namespace tessivane::services {

namespace {

const nlohmann::json* findFold(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

std::string str(const nlohmann::json& obj, std::string_view key) {
  const auto* v = findFold(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool boolean(const nlohmann::json& obj, std::string_view key) {
  const auto* v = findFold(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

int64_t integer(const nlohmann::json& obj, std::string_view key) {
  const auto* v = findFold(obj, key);
  if (!v || !v->is_number()) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  return static_cast<int64_t>(v->get<double>());
}

std::vector<piContentItem> contentItems(const nlohmann::json* list) {
  std::vector<piContentItem> out;
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    out.push_back({str(item, "type"), str(item, "text"), str(item, "thinking")});
  }
  return out;
}

bool blank(std::string_view s) {
  return base::TrimSpace(s).empty();
}

// The first `n` bytes without an incomplete character at the cut.
std::string validPrefix(std::string_view s, size_t n) {
  return std::string(base::TruncateBytes(s, n));
}

// The last `n` bytes without an incomplete character at the front.
std::string validSuffix(std::string_view s, size_t n) {
  if (n >= s.size()) return std::string(s);
  size_t start = s.size() - n;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return std::string(s.substr(start));
}

std::string cutWith(std::string_view s, size_t n, std::string_view marker) {
  if (s.size() <= n) return std::string(s);
  return validPrefix(s, n) + std::string(marker);
}

std::string redactBusKeys(std::string_view text) {
  static const RE2 re(std::string(kAgentBusKeyPrefix) + "[A-Za-z0-9_-]{16,}");
  std::string out(text);
  RE2::GlobalReplace(&out, re, std::string(kAgentBusKeyPrefix) + "[REDACTED]");
  return out;
}

const std::vector<std::string_view>& argKeys() {
  static const std::vector<std::string_view> keys{"path", "command", "pattern", "url", "query"};
  return keys;
}

}  // namespace

std::optional<piStreamRecord> decodePiStreamRecord(std::string_view line) {
  auto decoded = base::DecodeStrict(line);
  if (!decoded || !decoded->is_object()) return std::nullopt;
  const nlohmann::json& j = *decoded;
  piStreamRecord r;
  r.Type = str(j, "type");
  r.Aborted = boolean(j, "aborted");
  r.ErrorMessage = str(j, "errorMessage");
  r.Phase = str(j, "phase");
  if (const auto* m = findFold(j, "message"); m && m->is_object()) {
    piMessage msg;
    msg.Role = str(*m, "role");
    msg.Model = str(*m, "model");
    msg.StopReason = str(*m, "stopReason");
    msg.ErrorMessage = str(*m, "errorMessage");
    msg.Content = contentItems(findFold(*m, "content"));
    if (const auto* u = findFold(*m, "usage"); u && u->is_object()) {
      msg.UsageInput = integer(*u, "input");
      msg.UsageOutput = integer(*u, "output");
    }
    r.Message = std::move(msg);
  }
  r.ToolName = str(j, "toolName");
  if (const auto* a = findFold(j, "args"); a && !a->is_null()) {
    auto raw = base::Marshal(*a);
    if (raw) r.Args = *raw;
  }
  r.IsError = boolean(j, "isError");
  r.ToolCallID = str(j, "toolCallId");
  if (const auto* res = findFold(j, "result"); res && res->is_object()) {
    r.ResultContent = contentItems(findFold(*res, "content"));
    if (const auto* d = findFold(*res, "details"); d && d->is_object())
      r.ResultDiff = str(*d, "diff");
  }
  return r;
}

std::string piPhaseLabel(std::string_view phase) {
  if (phase == "prepare") return "Preparing the workspace";
  if (phase == "agent") return "Handing the task to the coding agent";
  return "";
}

std::string piActivityPreview(std::string_view text, int limit) {
  static const RE2 escapes("\x1b\\[[0-9;?]*[ -/]*[@-~]");
  std::string s(text);
  RE2::GlobalReplace(&s, escapes, "");
  s = std::string(base::TrimSpace(s));
  if (s.empty()) return "";
  s = redactBusKeys(s);
  s = guardiangateway::RedactString(s);
  s = base::ToValidUTF8(s);
  if (limit <= 0 || s.size() <= static_cast<size_t>(limit)) return s;
  const size_t head = static_cast<size_t>(limit) / 4;
  const size_t tail = static_cast<size_t>(limit) - head;
  return validPrefix(s, head) + "\n… " + std::to_string(s.size() - static_cast<size_t>(limit)) +
         " characters omitted …\n" + validSuffix(s, tail);
}

std::map<std::string, std::string> piToolActivityArgs(std::string_view raw) {
  std::map<std::string, std::string> out;
  auto decoded = base::DecodeStrict(raw);
  if (!decoded || !decoded->is_object()) return out;
  for (auto key : argKeys()) {
    auto it = decoded->find(std::string(key));
    if (it == decoded->end() || !it->is_string()) continue;
    const auto value = it->get<std::string>();
    if (blank(value)) continue;
    out[std::string(key)] = cutWith(value, 300, "…");
  }
  return out;
}

std::optional<piToolActivity> piToolActivityFor(const std::string& run_id,
                                                const std::string& node_id,
                                                const piStreamRecord& rec) {
  piToolActivity a{.RunID = run_id, .NodeID = node_id};
  if (rec.Type == "tessivane_phase") {
    if (piPhaseLabel(rec.Phase).empty()) return std::nullopt;
    a.Kind = "phase";
    a.Phase = rec.Phase;
    return a;
  }
  if (rec.Type == "tool_execution_start" && !rec.ToolName.empty()) {
    a.Kind = "call";
    a.Tool = rec.ToolName;
    a.CallID = rec.ToolCallID;
    a.Args = piToolActivityArgs(rec.Args);
    return a;
  }
  if (rec.Type == "tool_execution_end" && !rec.ToolName.empty()) {
    a.Kind = "result";
    a.Tool = rec.ToolName;
    a.CallID = rec.ToolCallID;
    std::vector<std::string> texts;
    for (const auto& c : rec.ResultContent)
      if (!blank(c.Text)) texts.emplace_back(base::TrimSpace(c.Text));
    a.Output = piActivityPreview(base::Join(texts, "\n"), 4000);
    a.Diff = piActivityPreview(rec.ResultDiff, 4000);
    if (rec.IsError) {
      a.Error = cutWith(piActivityPreview(base::Join(texts, " "), 0), 300, "…(truncated)");
      if (a.Error.empty()) a.Error = "the tool reported an error";
    }
    return a;
  }
  if (rec.Type == "message_end" && rec.Message && rec.Message->Role == "assistant") {
    std::vector<std::string> texts, thinking;
    for (const auto& c : rec.Message->Content) {
      if (c.Type == "text" && !blank(c.Text)) texts.emplace_back(base::TrimSpace(c.Text));
      if (c.Type == "thinking" && !blank(c.Thinking))
        thinking.emplace_back(base::TrimSpace(c.Thinking));
    }
    if (texts.empty() && thinking.empty()) return std::nullopt;
    a.Kind = "message";
    a.Text = piActivityPreview(base::Join(texts, "\n\n"), 8000);
    a.Thinking = piActivityPreview(base::Join(thinking, "\n\n"), 4000);
    return a;
  }
  return std::nullopt;
}

std::string piActivityHeadline(const piToolActivity& a) {
  std::string_view src = a.Text.empty() ? a.Thinking : a.Text;
  auto nl = src.find('\n');
  std::string line(base::TrimSpace(src.substr(0, nl)));
  if (line.size() > 180) line = validPrefix(line, 180) + "…";
  return line.empty() ? "Replied" : line;
}

void emitPiToolActivity(const piToolActivity& a) {
  auto fields = std::make_shared<base::Json>(base::Json::object());
  (*fields)["context"] = {{"swarmId", a.RunID}, {"node", a.NodeID}, {"agent", "coder"}};
  if (!a.CallID.empty()) (*fields)["toolCallId"] = a.CallID;
  std::string op, level = "info", message;
  if (a.Kind == "phase") {
    message = piPhaseLabel(a.Phase);
    if (message.empty()) return;
    (*fields)["phase"] = a.Phase;
    op = "agent.phase";
  } else if (a.Kind == "result") {
    (*fields)["tool"] = a.Tool;
    if (!a.Output.empty()) (*fields)["output"] = a.Output;
    if (!a.Diff.empty()) (*fields)["diff"] = a.Diff;
    if (!a.Error.empty()) {
      (*fields)["error"] = a.Error;
      message = a.Tool + " failed";
      level = "error";
    } else {
      message = a.Tool + " returned";
    }
    op = "tool.result";
  } else if (a.Kind == "message") {
    if (!a.Text.empty()) (*fields)["text"] = a.Text;
    if (!a.Thinking.empty()) (*fields)["thinking"] = a.Thinking;
    message = piActivityHeadline(a);
    op = "agent.message";
  } else {
    (*fields)["tool"] = a.Tool;
    base::Json args(base::Json::object());
    for (const auto& [k, v] : a.Args) args[k] = v;
    auto text = base::Marshal(args);
    (*fields)["args"] = text ? *text : std::string("{}");
    if (!a.Error.empty()) {
      (*fields)["error"] = a.Error;
      message = a.Tool + " failed";
      level = "error";
    } else {
      message = "Ran " + a.Tool;
    }
    op = "tool.execute";
  }
  swarmtrace::Span(base::Context::Background(), "coding-agent", op, level, message, a.RunID, "", "",
                   fields);
}

std::vector<std::string> accumulatedTouched(const nlohmann::json& previous,
                                            const std::vector<std::string>& added) {
  std::vector<std::string> all;
  if (previous.is_array())
    for (const auto& v : previous)
      if (v.is_string()) all.push_back(v.get<std::string>());
  all.insert(all.end(), added.begin(), added.end());
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto& p : all) {
    if (blank(p) || !seen.insert(p).second) continue;
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string canonicalPiArgs(std::string_view raw) {
  auto decoded = base::DecodeStrict(raw);
  if (!decoded) return std::string(raw);
  auto text = base::Canonical(*decoded);
  return text ? *text : std::string(raw);
}

std::string piCallLabel(std::string_view tool, std::string_view raw) {
  const auto args = piToolActivityArgs(raw);
  const std::string name = "`" + std::string(tool) + "`";
  for (auto key : argKeys()) {
    auto it = args.find(std::string(key));
    if (it == args.end() || it->second.empty()) continue;
    return name + " `" + cutWith(it->second, 120, "…(truncated)") + "`";
  }
  return name;
}

std::string piStepResult(const piStreamRecord& rec) {
  std::string s = rec.IsError ? "error" : "";
  for (const auto& c : rec.ResultContent) {
    s += c.Text;
    s.push_back('\0');
  }
  s += rec.ResultDiff;
  static const RE2 clock(R"(\d{1,2}:\d{2}:\d{2}(?:[.,]\d+)?)");
  static const RE2 unix(R"(\b1\d{9}(?:\d{3})?\b)");
  static const RE2 goDuration(R"(\b(?:\d+(?:\.\d+)?(?:ns|us|µs|ms|s|m|h))+\b)");
  static const RE2 wordDuration(
      R"(\b\d+(?:\.\d+)?\s*(?:ms|sec|secs|seconds|s|min|mins|minutes)\b)");
  static const RE2 uuid(R"((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)");
  for (const RE2* re : {&clock, &unix, &goDuration, &wordDuration, &uuid})
    RE2::GlobalReplace(&s, *re, "#");
  static const RE2 hexWord(R"(\b[0-9a-fA-F]{8,}\b)");
  std::string out;
  re2::StringPiece input(s);
  re2::StringPiece match;
  size_t pos = 0;
  while (pos <= s.size() && hexWord.Match(input, pos, s.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t start = static_cast<size_t>(match.data() - s.data());
    out.append(s, pos, start - pos);
    const std::string_view word(match.data(), match.size());
    const bool letter = std::any_of(word.begin(), word.end(), [](char c) {
      return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    out += letter ? std::string("#") : std::string(word);
    pos = start + match.size();
    if (match.empty()) {
      if (pos < s.size()) out.push_back(s[pos]);
      ++pos;
    }
  }
  if (pos < s.size()) out.append(s, pos, std::string::npos);
  return out;
}

piProgressWatchdog::piProgressWatchdog(int limit_, Clock now_)
    : now(std::move(now_)), limit(limit_) {
  if (!now) now = [] { return std::chrono::system_clock::now(); };
}

bool piProgressWatchdog::observe(const piStreamRecord& rec) {
  std::lock_guard lk(mu);
  if (rec.Type == "tool_execution_start") {
    pending[rec.ToolCallID] = piWatchedCall{rec.ToolName, canonicalPiArgs(rec.Args),
                                            piCallLabel(rec.ToolName, rec.Args), now()};
  } else if (rec.Type == "tool_execution_end") {
    piWatchedCall call;
    if (auto it = pending.find(rec.ToolCallID); it != pending.end()) {
      call = it->second;
      pending.erase(it);
    } else {
      call = piWatchedCall{rec.ToolName, "", "`" + rec.ToolName + "`", std::nullopt};
    }
    std::string data = call.tool;
    data.push_back('\0');
    data += call.args;
    data.push_back('\0');
    data += piStepResult(rec);
    const auto digest = base::Sha256(data);
    if (seen.contains(digest)) {
      ++repeats;
      last = call;
    } else {
      seen.insert(digest);
      repeats = 0;
    }
    if (repeats >= limit) stuck = true;
  }
  return stuck;
}

bool piProgressWatchdog::overdue(std::chrono::system_clock::time_point tick) {
  std::lock_guard lk(mu);
  if (stuck) return true;
  for (const auto& [id, call] : pending) {
    if (!call.started) continue;
    if (tick - *call.started > kPiHungCommandThreshold) {
      hung = call;
      stuck = true;
      return true;
    }
  }
  return false;
}

bool piProgressWatchdog::isStuck() {
  std::lock_guard lk(mu);
  return stuck;
}

std::string piProgressWatchdog::report() {
  std::lock_guard lk(mu);
  if (hung) {
    return "The coding agent's command " + hung->label + " ran for over " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::minutes>(kPiHungCommandThreshold).count()) +
           " minutes without finishing, so it was stopped. A command that starts a server or "
           "watcher, or waits for input, never returns: start such a process in the background, "
           "run your check against it, then stop it, and give long builds, installs and tests a "
           "bash timeout.";
  }
  return "The coding agent was stopped because it stopped making progress: its last " +
         std::to_string(repeats) +
         " steps each repeated an earlier step and got the same result (for example " + last.label +
         "). Try a different approach, or stop and explain what blocks you.";
}

}  // namespace tessivane::services
