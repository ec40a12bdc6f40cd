#include "internal/guardian/pdp/pdp.h"

#include <re2/re2.h>

#include <array>
#include <mutex>

#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::guardian::pdp {

namespace {

// The rules' expressions, prepared once.
struct Expressions {
  RE2 rmRfRoot{
      R"(\brm\s+-[a-zA-Z]*r[a-zA-Z]*f?[a-zA-Z]*\s+(?:--no-preserve-root\s+)?(?:/|/\*|~|\$HOME|\$\{HOME\})(?:\s|$))"};
  RE2 ddToDevice{R"(\bdd\b.*\bof=/dev/(?:disk|sd|nvme|hd|rdisk)\w*)"};
  RE2 mkfs{R"(\bmkfs(?:\.\w+)?\b)"};
  RE2 formatWindows{R"((?i)\bformat\s+[a-z]:)"};
  RE2 chmod777Root{R"(\bchmod\s+-R?\s*777\s+(?:/|/\*|~|\$HOME))"};
  RE2 forkBomb{R"(:\(\)\s*\{\s*:\|:&\s*\}\s*;\s*:)"};
  RE2 envPath{R"((?i)(?:^|[^a-z0-9_.-])((?:[a-z0-9_./-]*/)?\.env(?:\.[a-z0-9_-]+)?))"};
};

const Expressions& expr() {
  static const Expressions* const e = new Expressions();
  return *e;
}

bool search(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// The arguments as a JSON object, or nullopt.
std::optional<base::Json> argsObject(std::string_view args) {
  auto j = base::DecodeStrict(args);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

std::string textOf(const base::Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string contextText(const base::Json& ctx, std::string_view key) {
  if (!ctx.is_object()) return "";
  return textOf(ctx, key);
}

std::vector<std::string> contextTexts(const base::Json& ctx, std::string_view key) {
  std::vector<std::string> out;
  if (!ctx.is_object()) return out;
  auto it = ctx.find(std::string(key));
  if (it == ctx.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::string lower(std::string_view s) {
  return base::ToLower(s);
}

// Whether the last element of a path names a secrets file: ".env" or ".env.<name>", but not
// the templates ".example", ".sample", ".template", ".defaults", ".dist".
bool sensitiveWorkspacePath(std::string_view raw) {
  std::string p = base::ReplaceAll(raw, "\\", "/");
  std::string_view t = base::TrimRight(base::TrimSpace(p), "/");
  std::string last = t.empty() ? "." : base::filepath::Base(t);
  last = lower(last);
  if (last == ".env") return true;
  if (!last.starts_with(".env.")) return false;
  for (std::string_view suffix : {".example", ".sample", ".template", ".defaults", ".dist"}) {
    if (last.ends_with(suffix)) return false;
  }
  return true;
}

// The first sensitive path the text mentions.
bool holdsSensitivePath(std::string_view text) {
  const RE2& re = expr().envPath;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    if (sensitiveWorkspacePath(std::string_view(groups[1].data(), groups[1].size()))) return true;
    size_t end = size_t(groups[0].data() - text.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
  }
  return false;
}

// Backslashes to "/", trimmed, one leading "./" and then one leading "/" removed; empty when
// nothing is left or ".." appears anywhere; otherwise cleaned.
std::string normalizeLockedPath(std::string_view raw) {
  std::string p = base::ReplaceAll(raw, "\\", "/");
  std::string_view t = base::TrimSpace(p);
  t = base::TrimPrefix(t, "./");
  t = base::TrimPrefix(t, "/");
  if (t.empty() || base::Contains(t, "..")) return "";
  return base::filepath::Clean(t);
}

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto v : set)
    if (s == v) return true;
  return false;
}

std::pair<bool, std::string> noMatch() {
  return {false, ""};
}

detail::rule shellRule(std::string id, const RE2& re, std::string reason) {
  return detail::rule{std::move(id),
                      [&re, reason = std::move(reason)](std::string_view tool,
                                                        std::string_view args, const base::Json&) {
                        if (!detail::isShellTool(tool)) return noMatch();
                        std::string cmd = detail::shellCommand(args);
                        if (cmd.empty() || !search(re, cmd)) return noMatch();
                        return std::make_pair(true, reason);
                      },
                      false};
}

bool listHas(const std::vector<std::string>& list, std::string_view subject) {
  for (const auto& e : list)
    if (base::EqualFold(base::TrimSpace(e), subject)) return true;
  return false;
}

// The program a shell command runs (environment assignments skipped, quotes and folders
// stripped), or the tool name.
std::string toolSubject(std::string_view tool, std::string_view args) {
  if (detail::isShellTool(tool)) {
    std::string cmd = detail::shellCommand(args);
    for (std::string_view field : base::Fields(base::TrimSpace(cmd))) {
      if (base::Contains(field, "=") && !field.starts_with("-")) continue;
      std::string_view bare = base::Trim(field, "\"'");
      if (bare.empty()) return "";
      return base::filepath::Base(bare);
    }
  }
  return std::string(base::TrimSpace(tool));
}

}  // namespace

std::string Decision::NormalizedVerdict() const {
  if (!Verdict.empty()) return Verdict;
  return std::string(Allow ? kVerdictAllow : kVerdictDeny);
}

base::OrderedJson ToJSON(const Decision& d) {
  return base::Obj()
      .Field("allow", d.Allow)
      .Field("rule", d.Rule)
      .FieldOmitEmpty("verdict", d.Verdict)
      .FieldOmitEmpty("subject", d.Subject)
      .FieldOmitEmpty("reason", d.Reason)
      .Build();
}

base::OrderedJson ToJSON(const ToolPolicy& p) {
  return base::Obj()
      .FieldOmitEmpty("version", p.Version)
      .FieldOmitEmpty("allowTools", p.AllowTools)
      .FieldOmitEmpty("denyTools", p.DenyTools)
      .FieldOmitEmpty("unknownToolAction", p.UnknownToolAction)
      .Build();
}

base::Result<ToolPolicy> ToolPolicyFromJSON(const base::Json& j) {
  if (!j.is_object())
    return base::Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into tool policy");
  ToolPolicy p;
  ASSIGN_OR_RETURN(auto version, base::GetString(j, "version"));
  p.Version = version.value_or("");
  ASSIGN_OR_RETURN(p.AllowTools, base::GetStringList(j, "allowTools"));
  ASSIGN_OR_RETURN(p.DenyTools, base::GetStringList(j, "denyTools"));
  ASSIGN_OR_RETURN(auto action, base::GetString(j, "unknownToolAction"));
  p.UnknownToolAction = action.value_or("");
  return p;
}

namespace detail {

bool isShellTool(std::string_view tool) {
  return isOneOf(lower(tool), {"bash", "exec", "shell", "command", "terminal", "shell.exec",
                               "run_command", "terminal.run"});
}

std::string shellCommand(std::string_view args) {
  auto obj = argsObject(args);
  if (!obj) return "";
  for (std::string_view key : {"command", "cmd", "script", "shell", "args"}) {
    auto it = obj->find(std::string(key));
    if (it == obj->end()) continue;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_array()) {
      std::vector<std::string> parts;
      for (const auto& e : *it)
        if (e.is_string()) parts.push_back(e.get<std::string>());
      return base::Join(parts, " ");
    }
  }
  return "";
}

std::string pythonCode(std::string_view args) {
  auto obj = argsObject(args);
  return obj ? textOf(*obj, "code") : "";
}

std::vector<rule> builtinRules() {
  const Expressions& e = expr();
  std::vector<rule> rules;
  rules.push_back(rule{
      "block.workspace.secrets-file",
      [](std::string_view tool, std::string_view args, const base::Json& ctx) {
        std::string name = lower(tool);
        std::string text;
        if (isShellTool(name)) {
          text = shellCommand(args);
        } else if (name == "edit_active_file") {
          text = contextText(ctx, "co_edit_file");
        } else if (name == "python_execution") {
          text = std::string(args);
        } else {
          auto obj = argsObject(args);
          if (!obj) return noMatch();
          for (std::string_view key : {"path", "url", "file", "filename"}) {
            text += "\n" + textOf(*obj, key);
          }
        }
        if (!holdsSensitivePath(text)) return noMatch();
        return std::make_pair(
            true,
            std::string(
                "access to a protected secrets file is blocked; use a redacted template instead"));
      },
      false});
  rules.push_back(rule{"block.filesystem.write-locked-path",
                       [](std::string_view tool, std::string_view args, const base::Json& ctx) {
                         if (!isOneOf(lower(tool), {"write_file", "edit_active_file",
                                                    "filesystem.write", "file.write", "fs.write"}))
                           return noMatch();
                         std::vector<std::string> locked = contextTexts(ctx, "locked_paths");
                         if (locked.empty()) return noMatch();
                         auto obj = argsObject(args);
                         if (!obj) return noMatch();
                         std::string target = textOf(*obj, "path");
                         if (target.empty()) target = contextText(ctx, "co_edit_file");
                         std::string want = normalizeLockedPath(target);
                         if (want.empty()) return noMatch();
                         for (const auto& entry : locked) {
                           if (normalizeLockedPath(entry) == want) {
                             return std::make_pair(
                                 true, "file " + want +
                                           " is LOCKED by the user — Guardian blocked the write. "
                                           "Do not modify it by other means.");
                           }
                         }
                         return noMatch();
                       },
                       false});
  rules.push_back(shellRule("block.shell.rm-rf-root", e.rmRfRoot,
                            "`rm -rf` targeting filesystem root or home — Guardian blocked. "
                            "Refine the path you want to delete."));
  rules.push_back(shellRule("block.shell.dd-to-device", e.ddToDevice,
                            "`dd of=/dev/...` would overwrite a raw device — Guardian blocked."));
  rules.push_back(
      shellRule("block.shell.mkfs", e.mkfs, "`mkfs.*` formats a filesystem — Guardian blocked."));
  rules.push_back(shellRule("block.shell.format-windows", e.formatWindows,
                            "Drive-format command — Guardian blocked."));
  rules.push_back(shellRule("block.shell.chmod-777-root", e.chmod777Root,
                            "`chmod 777` on a root-ish path — Guardian blocked."));
  rules.push_back(shellRule("block.shell.fork-bomb", e.forkBomb,
                            "Shell pattern resembles a fork bomb — Guardian blocked."));
  rules.push_back(rule{
      "block.python.rm-rf-root",
      [](std::string_view tool, std::string_view args, const base::Json&) {
        if (lower(tool) != "python_execution") return noMatch();
        std::string code = pythonCode(args);
        if (code.empty() || !search(expr().rmRfRoot, code)) return noMatch();
        return std::make_pair(
            true, std::string("Python code contains `rm -rf` targeting root — Guardian blocked."));
      },
      false});
  rules.push_back(rule{
      "block.filesystem.write-outside-home",
      [](std::string_view tool, std::string_view args, const base::Json&) {
        if (!isOneOf(lower(tool), {"filesystem.write", "file.write", "fs.write", "write_file"}))
          return noMatch();
        auto obj = argsObject(args);
        if (!obj) return noMatch();
        std::string path = lower(textOf(*obj, "path"));
        if (path.empty()) return noMatch();
        // The cleaned form too, so "//etc/x" or "/tmp/../etc/x" cannot slip past.
        std::string cleaned = base::filepath::Clean(path);
        for (std::string_view prefix : {"/etc/", "/system/", "/library/system", "/usr/", "/bin/",
                                        "/sbin/", "c:\\windows\\", "c:/windows/"}) {
          if (path.starts_with(prefix) || cleaned.starts_with(prefix)) {
            return std::make_pair(true,
                                  std::string("Write target is a system path — Guardian blocked."));
          }
        }
        return noMatch();
      },
      false});
  return rules;
}

}  // namespace detail

Policy::Policy() : rules_(detail::builtinRules()) {}

Decision Policy::Decide(std::string_view tool, std::string_view args, const base::Json& ctx) const {
  for (const auto& r : rules_) {
    auto [matched, reason] = r.check(tool, args, ctx);
    if (!matched) continue;
    return Decision{r.allow, r.id, std::string(r.allow ? kVerdictAllow : kVerdictDeny), "",
                    std::move(reason)};
  }
  if (auto d = decideToolPolicy(tool, args)) return *d;
  return Decision{true, "default-allow", std::string(kVerdictAllow), "", ""};
}

void Policy::SetToolPolicy(ToolPolicy policy) {
  std::unique_lock lk(mu_);
  toolPolicy_ = std::move(policy);
  hasToolPolicy_ = true;
}

void Policy::SetLocalDecisions(std::map<std::string, LocalDecision> decisions) {
  auto shared = std::make_shared<const std::map<std::string, LocalDecision>>(std::move(decisions));
  std::unique_lock lk(mu_);
  local_ = std::move(shared);
}

std::optional<Decision> Policy::decideToolPolicy(std::string_view tool,
                                                 std::string_view args) const {
  ToolPolicy policy;
  std::shared_ptr<const std::map<std::string, LocalDecision>> local;
  {
    std::shared_lock lk(mu_);
    if (!hasToolPolicy_) return std::nullopt;
    policy = toolPolicy_;
    local = local_;
  }
  std::string subject = toolSubject(tool, args);
  if (subject.empty()) return std::nullopt;
  auto decide = [&](bool allow, std::string_view rule, std::string_view verdict,
                    std::string reason) {
    return Decision{allow, std::string(rule), std::string(verdict), subject, std::move(reason)};
  };
  if (listHas(policy.DenyTools, subject)) {
    return decide(false, "policy.tool.server-deny", kVerdictDeny,
                  subject + " is blocked by your organisation's tool policy.");
  }
  if (listHas(policy.AllowTools, subject)) {
    return decide(true, "policy.tool.server-allow", kVerdictAllow, "");
  }
  if (local) {
    if (auto it = local->find(subject); it != local->end()) {
      if (it->second == "deny") {
        return decide(false, "policy.tool.local-deny", kVerdictDeny,
                      subject + " was blocked on this machine.");
      }
      if (it->second == "allow") return decide(true, "policy.tool.local-allow", kVerdictAllow, "");
    }
  }
  if (policy.UnknownToolAction == "ask") {
    return decide(false, "policy.tool.unknown-ask", kVerdictAsk,
                  subject + " has not been approved yet.");
  }
  if (policy.UnknownToolAction == "deny") {
    return decide(false, "policy.tool.unknown-deny", kVerdictDeny,
                  subject + " is not on your organisation's approved tool list.");
  }
  return decide(true, "policy.tool.unknown-allow", kVerdictAllow, "");
}

}  // namespace tessivane::guardian::pdp
