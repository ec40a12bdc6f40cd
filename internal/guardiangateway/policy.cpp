#include "internal/guardiangateway/policy.h"

#include <re2/re2.h>

#include <array>
#include <map>
#include <set>

#include "internal/base/strings.h"

namespace tessivane::guardiangateway {

std::shared_ptr<PolicyEngine> DefaultPolicyEngine() {
  auto p = std::make_shared<PolicyEngine>();
  p->Rules = {
      {"task-breakdown-required", "Force clear task breakdowns",
       "Implementation requests must first produce a concise plan with validation steps before "
       "code changes.",
       "high"},
      {"tests-required", "Tests must be planned and run",
       "Responses must identify unit, integration, or smoke tests that should be created or run.",
       "high"},
      {"security-first", "Security-sensitive actions require review",
       "Dangerous commands, credential exfiltration, and secrets-file disclosure are blocked.",
       "critical"},
      {"stability-first", "Protect stability",
       "Responses must favor small reversible changes, diagnostics, and regression coverage.",
       "high"},
      {"comprehension-first", "Make work understandable",
       "Responses should explain affected files, responsibilities, and review points clearly.",
       "medium"},
  };
  p->StrictSecrets = true;
  return p;
}

namespace {

constexpr std::string_view kRedacted = "XXXXX";
constexpr std::string_view kRedactionDescription =
    "Sensitive value replaced with XXXXX before upstream provider call";
constexpr size_t kPreviewBytes = 280;

bool isOpaqueTokenByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_./+=-").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isSpaceByte(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

bool isDelimiter(unsigned char c) {
  return std::string_view("\"'`,;(){}[]<>\\").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isQuote(unsigned char c) { return c == '"' || c == '\'' || c == '`'; }

bool containsAlphanumeric(std::string_view s) {
  for (unsigned char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return false;
}

const RE2& memberPathRE() {
  static const RE2 re(R"(^[A-Za-z_$][\w$]{0,31}(?:\??\.[A-Za-z_$][\w$]{0,31})+$)");
  return re;
}

const std::set<std::string, std::less<>>& placeholderWords() {
  static const std::set<std::string, std::less<>> words = {
      "string", "str",       "number", "int",      "integer",  "float",    "double", "bool",
      "boolean", "bigint",   "bytes",  "byte",     "symbol",   "object",   "any",    "unknown",
      "never",  "void",      "null",   "nil",      "none",     "undefined", "true",  "false",
      "nan",    "await",     "new",    "typeof",   "yield",    "this",     "self",   "super",
      "function", "async",   "lambda", "not",      "optional", "required"};
  return words;
}

bool passwordAccepts(std::string_view value) {
  if (value == kRedacted) return false;
  std::string lower = base::ToLower(value);
  for (std::string_view w : {"password", "passwd", "pwd"})
    if (base::Contains(lower, w)) return false;
  return true;
}

bool keyAccepts(std::string_view value) {
  if (value == kRedacted) return false;
  std::string lower = base::ToLower(value);
  for (std::string_view w : {"key", "secret", "token"})
    if (base::Contains(lower, w)) return false;
  if (value.size() < 12) return false;
  for (unsigned char c : value)
    if (!isOpaqueTokenByte(c)) return false;
  return true;
}

struct valueSpan {
  size_t start = 0, end = 0;
  bool replace = false;
};

// The value of an assignment whose label ends at `p`.
valueSpan assignmentValue(std::string_view text, size_t p, bool (*accepts)(std::string_view)) {
  if (p >= text.size()) return {};
  unsigned char c = static_cast<unsigned char>(text[p]);
  if (isQuote(c)) {
    size_t j = p + 1;
    while (j < text.size()) {
      unsigned char d = static_cast<unsigned char>(text[j]);
      if (isSpaceByte(d) || isDelimiter(d) || d == '$') break;
      ++j;
    }
    if (j >= text.size() || static_cast<unsigned char>(text[j]) != c || j == p + 1) return {};
    std::string_view inner = text.substr(p + 1, j - p - 1);
    if (!containsAlphanumeric(inner) || !accepts(inner)) return {};
    return {p + 1, j, true};
  }
  if (std::string_view("([{<$=>!/~.&|*?\\").find(static_cast<char>(c)) != std::string_view::npos)
    return {};
  size_t j = p;
  while (j < text.size()) {
    unsigned char d = static_cast<unsigned char>(text[j]);
    if (isSpaceByte(d) || isDelimiter(d)) break;
    ++j;
  }
  size_t end = j;
  while (end > p && text[end - 1] == '.') --end;
  if (end == p) return {};
  if (end < text.size() && (text[end] == '(' || text[end] == '[' || text[end] == '<')) return {};
  std::string_view run = text.substr(p, end - p);
  if (placeholderWords().contains(base::ToLower(run))) return {};
  if (RE2::FullMatch(run, memberPathRE())) return {};
  if (!accepts(run)) return {};
  return {p, end, true};
}

valueSpan passwordValue(std::string_view text, size_t p) {
  return assignmentValue(text, p, passwordAccepts);
}
valueSpan keyValue(std::string_view text, size_t p) { return assignmentValue(text, p, keyAccepts); }
valueSpan bearerValue(std::string_view text, size_t p) {
  size_t j = p;
  while (j < text.size() && isOpaqueTokenByte(static_cast<unsigned char>(text[j]))) ++j;
  return {p, j, j - p >= 16};
}

struct redactionPattern {
  const char* kind;
  RE2 label;
  valueSpan (*value)(std::string_view, size_t);
};

const std::array<redactionPattern, 3>& redactionPatterns() {
  static const std::array<redactionPattern, 3> patterns = {{
      {"password_assignment", RE2(R"((?i)(?:password|passwd|pwd)[ \t]*[:=][ \t]*)"), passwordValue},
      {"api_key_assignment", RE2(R"((?i)(?:api[_-]?key|secret|token)[ \t]*[:=][ \t]*)"), keyValue},
      {"bearer_token", RE2(R"((?i)\bbearer[ \t]+)"), bearerValue},
  }};
  return patterns;
}

using redactionCounts = std::map<std::string, int>;

std::string redactPattern(const std::string& text, const redactionPattern& pattern,
                          redactionCounts& counts) {
  std::vector<std::pair<size_t, size_t>> matches;
  re2::StringPiece input(text);
  size_t pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() &&
         pattern.label.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    size_t end = start + m.size();
    matches.emplace_back(start, end);
    pos = end > start ? end : end + 1;
  }
  std::string out;
  size_t copied = 0;
  bool replaced = false;
  for (auto [start, end] : matches) {
    if (start < copied) continue;
    valueSpan v = pattern.value(text, end);
    if (!v.replace) continue;
    out.append(text, copied, v.start - copied);
    out.append(kRedacted);
    ++counts[pattern.kind];
    copied = v.end;
    replaced = true;
  }
  if (!replaced) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

std::string redactText(std::string text, redactionCounts& counts) {
  for (const auto& p : redactionPatterns()) text = redactPattern(text, p, counts);
  return text;
}

base::Json redactContent(const base::Json& value, redactionCounts& counts) {
  if (value.is_string()) return redactText(value.get<std::string>(), counts);
  if (value.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& v : value) out.push_back(redactContent(v, counts));
    return out;
  }
  if (value.is_object()) {
    base::Json out = base::Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[it.key()] = redactContent(it.value(), counts);
    return out;
  }
  return value;
}

std::pair<std::vector<ChatMessage>, std::vector<Redaction>> sanitizeMessages(
    const std::vector<ChatMessage>& messages) {
  redactionCounts counts;
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    ChatMessage copy = m;
    copy.Content = redactContent(m.Content, counts);
    out.push_back(std::move(copy));
  }
  std::vector<Redaction> redactions;
  for (const auto& p : redactionPatterns()) {
    auto it = counts.find(p.kind);
    if (it != counts.end() && it->second > 0)
      redactions.push_back({p.kind, std::string(kRedactionDescription), it->second});
  }
  return {std::move(out), std::move(redactions)};
}

std::vector<std::string> detectMaliciousCommands(const std::string& text) {
  struct check {
    RE2 re;
    const char* reason;
  };
  static const std::array<check, 6> checks = {{
      {RE2(R"((?i)\brm\s+-[a-z]*r[a-z]*f[a-z]*\s+(/|~|\$HOME)(\s|$))"),
       "refusing destructive root deletion command"},
      {RE2(R"((?i)(curl|wget)[^\n|;]*\|\s*(sh|bash|zsh|sudo\s+sh|sudo\s+bash))"),
       "refusing command that pipes remote script directly into a shell"},
      {RE2(R"((?i)\bdd\s+.*\bof=/dev/|\bmkfs\b|\bdiskutil\s+eraseDisk\b)"),
       "refusing disk overwrite/destructive device command"},
      {RE2(R"(:\(\)\s*\{\s*:\|:\s*&\s*}\s*;\s*:)"), "refusing fork bomb pattern"},
      {RE2(R"((?i)chmod\s+-R\s+777\s+(/|~|\$HOME))"),
       "refusing unsafe recursive permission broadening"},
      {RE2(R"((?i)(cat|grep|tar|zip)\s+.*(\.env|id_rsa|aws/credentials|credentials\.json).*(curl|nc|scp|ftp|http))"),
       "refusing credential exfiltration command"},
  }};
  std::vector<std::string> reasons;
  for (const auto& c : checks)
    if (RE2::PartialMatch(text, c.re)) reasons.emplace_back(c.reason);
  return reasons;
}

bool looksLikeCompleteSecretsFile(const std::string& text) {
  std::string lower = base::ToLower(text);
  for (std::string_view kind : {"", "rsa ", "openssh "}) {
    std::string begin = "-----begin " + std::string(kind) + "private key-----";
    if (base::Contains(lower, begin)) return true;
  }
  static const RE2 assignment(
      R"((?i)^(api[_-]?key|secret|token|password|passwd|pwd|aws_access_key_id|aws_secret_access_key)\s*=)");
  int count = 0;
  for (std::string_view line : base::Split(text, "\n")) {
    line = base::TrimSpace(line);
    if (line.empty() || line.starts_with("#")) continue;
    if (RE2::PartialMatch(line, assignment) && ++count >= 3) return true;
  }
  return base::Contains(lower, "filename: .env") || base::Contains(lower, "path: .env");
}

std::string previewText(std::string_view text) {
  auto fields = base::Fields(base::TrimSpace(text));
  std::string joined = base::Join(fields, " ");
  if (joined.size() <= kPreviewBytes) return joined;
  return std::string(base::TruncateBytes(joined, kPreviewBytes)) + "…";
}

ChatMessage guardianSystemMessage(const std::vector<Rule>& rules) {
  std::string content =
      "You are answering through Tessivane Guardian Gateway. Follow these non-negotiable "
      "engineering controls before providing implementation guidance.\n"
      "1. Begin implementation requests with a clear task breakdown, affected-file expectations, "
      "and validation plan.\n"
      "2. Require relevant unit tests, regression tests, or smoke tests, and explain how to run "
      "them.\n"
      "3. Prefer small, reviewable, reversible changes that protect stability and "
      "comprehension.\n"
      "4. Never request or reveal secrets. Treat redacted values as unavailable.\n"
      "5. Refuse destructive shell commands, credential exfiltration, or unsafe bypasses.\n";
  if (!rules.empty()) {
    content += "Active Tessivane rules:\n";
    for (const auto& r : rules)
      content += "- [" + r.Severity + "] " + r.Title + ": " + r.Description + "\n";
  }
  ChatMessage m;
  m.Role = "system";
  m.Content = content;
  return m;
}

}  // namespace

std::string contentText(const base::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& part : content) {
      if (!part.is_object()) continue;
      auto it = part.find("text");
      if (it == part.end() || !it->is_string()) continue;
      if (!first) out += "\n";
      out += it->get<std::string>();
      first = false;
    }
    return out;
  }
  auto encoded = base::Marshal(content);
  return encoded ? *encoded : "null";
}

std::string messagesText(const std::vector<ChatMessage>& messages) {
  std::string out;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i) out += "\n";
    out += contentText(messages[i].Content);
  }
  return out;
}

std::string RedactString(std::string_view text) {
  redactionCounts counts;
  return redactText(std::string(text), counts);
}

PolicyDecision PolicyEngine::Evaluate(const ChatCompletionRequest& req,
                                      const TraceEmitter& emit_or_null) const {
  TraceEmitter emit = emit_or_null ? emit_or_null
                                   : TraceEmitter([](const std::string&, const std::string&,
                                                     const std::string&, base::Json) {});
  emit("policy.rules", "ok", "Loaded Guardian gateway rule set.",
       base::Json{{"rules", Rules.size()}});
  PolicyDecision d;
  d.Allowed = true;
  std::string scan = messagesText(req.Messages);
  std::tie(d.Sanitized, d.Redactions) = sanitizeMessages(req.Messages);

  auto reasons = detectMaliciousCommands(scan);
  if (!reasons.empty()) {
    d.Allowed = false;
    d.BlockedReasons.insert(d.BlockedReasons.end(), reasons.begin(), reasons.end());
    d.Violations.push_back({"malicious_commands", "Dangerous command pattern", reasons,
                            previewText(scan)});
    emit("policy.malicious_commands", "blocked",
         "Flagged dangerous command pattern before upstream model call.",
         base::Json{{"matches", reasons.size()}});
  } else {
    emit("policy.malicious_commands", "ok", "No dangerous command patterns detected.", nullptr);
  }

  if (StrictSecrets && looksLikeCompleteSecretsFile(scan)) {
    std::string reason =
        "complete secrets file or private-key material is not allowed through the gateway";
    d.Allowed = false;
    d.BlockedReasons.push_back(reason);
    d.Violations.push_back(
        {"secrets", "Complete secrets / private-key payload", {reason}, previewText(scan)});
    emit("policy.secrets", "blocked", "Flagged complete secrets/private-key payload.", nullptr);
  } else {
    emit("policy.secrets", d.Redactions.empty() ? "ok" : "redacted",
         "Completed inline secret scan and redaction.",
         base::Json{{"redactions", d.Redactions.size()}});
  }

  d.InjectedMessage = guardianSystemMessage(Rules);
  emit("policy.task_breakdown", "injected",
       "Injected Guardian task-breakdown, testing, stability, and security instructions.",
       base::Json{{"model", req.Model}});
  return d;
}

base::Json InjectGuardianMessages(const base::Json& body, const std::vector<ChatMessage>& injected,
                                  const std::vector<ChatMessage>& messages) {
  base::Json out = body.is_object() ? body : base::Json::object();
  base::Json list = base::Json::array();
  for (const auto& m : injected)
    if (!base::TrimSpace(contentText(m.Content)).empty()) list.push_back(ChatMessageJSON(m));
  for (const auto& m : messages) list.push_back(ChatMessageJSON(m));
  out["messages"] = std::move(list);
  return out;
}

}  // namespace tessivane::guardiangateway
