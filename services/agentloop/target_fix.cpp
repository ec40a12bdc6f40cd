#include "services/agentloop/target_fix.h"

#include <algorithm>

#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/data/contract_checks_repo.h"
#include "internal/indexer/treesitter/treesitter.h"
#include "internal/sourcelang/sourcelang.h"
#include "services/agentloop/spec_surface.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {

namespace {

constexpr size_t kBlockBudget = 0x6000;
constexpr size_t kSectionRoom = 711;
constexpr size_t kOverflowRoom = 535;
constexpr size_t kMaxSections = 3;
constexpr size_t kMaxSiblings = 8;
constexpr size_t kExcerptLines = 120;
constexpr size_t kExcerptBytes = 6144;
constexpr size_t kMaxScopeSource = 4u << 20;
constexpr int kChecksPerStep = 3;

constexpr std::string_view kHowToWork =
    "### How to work\n\n"
    "- Start from the code above: no repo-wide search, install or build is needed to read it.\n"
    "- If the failure is real, make the smallest correct change to the source and add or extend "
    "a test for it in the project's existing test runner; create one minimal test only when the "
    "project has none.\n"
    "- Never weaken, skip, disable or delete a check, and always keep the function's name and "
    "signature: "
    "Tessivane finds the function by them when it re-checks the rule.\n";

// A text field of the contract by its JSON key.
std::string text(const core::TargetRuleFixContract& c, std::string_view key) {
  if (key == "checkId") return c.CheckID;
  if (key == "projectRoot") return c.ProjectRoot;
  if (key == "scopeType") return c.ScopeType;
  if (key == "scopeId") return c.ScopeID;
  if (key == "filePath") return c.FilePath;
  if (key == "kind") return c.Kind;
  if (key == "text") return c.Text;
  if (key == "failureDetail") return c.FailureDetail;
  if (key == "source") return c.Source;
  return "";
}
bool enabled(const core::TargetRuleFixContract& c) { return c.Enabled; }
bool blank(std::string_view s) {
  return base::TrimSpace(s).empty();
}

std::string kindWord(std::string_view kind) {
  if (kind == "class" || kind == "method" || kind == "interface") return std::string(kind);
  if (kind == "ui-component") return "component";
  return "function";
}

std::string numberLines(std::string_view source, int64_t first) {
  std::string out;
  int64_t n = first;
  for (auto line : base::Split(source, "\n")) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%4lld| ", static_cast<long long>(n++));
    out += buf;
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

base::Result<targetScopeWindow> readTargetScopeWindow(const std::string& folder,
                                                      std::string_view scope_type,
                                                      std::string_view scope_id,
                                                      std::string_view file_path) {
  if (scope_type != "file" && scope_type != "symbol")
    return base::Fail("this kind of rule cannot be read from a copy of the project");
  std::string rel(base::TrimSpace(file_path));
  if (rel.empty() && scope_type == "file") rel = std::string(base::TrimSpace(scope_id));
  const std::string clean = rel.empty() ? "" : base::filepath::Clean(rel);
  if (clean.empty() || clean == "." || base::filepath::IsAbs(clean) || clean == ".." ||
      clean.starts_with("../"))
    return base::Fail("the rule names no file inside the project (" + base::Quote(rel) + ")");
  char buf[PATH_MAX];
  if (!::realpath(folder.c_str(), buf)) return base::Fail("the project copy cannot be read");
  bool over = false;
  auto source = readWorkspaceRegularFile(buf, clean, kMaxScopeSource, &over);
  if (!source) return std::unexpected(source.error());
  if (over) return base::Fail("the rule's file is too large to show");
  targetScopeWindow w;
  w.Language = sourcelang::LanguageFromPath(clean);
  if (w.Language.empty()) w.Language = "unknown";
  std::string body = *source;
  while (body.ends_with('\n')) body.pop_back();
  if (scope_type == "file") {
    w.FirstLine = 1;
    w.LastLine = static_cast<int64_t>(base::Split(body, "\n").size());
    w.Numbered = numberLines(body, 1);
    return w;
  }
  auto parsed = indexer::treesitter::ParseDetailed({.Text = *source, .RelativePath = clean});
  const std::string id(base::TrimSpace(scope_id));
  for (const auto& s : parsed.Output.Symbols) {
    if (s.SymbolID != id) continue;
    const auto lines = base::Split(body, "\n");
    const int64_t first = std::max<int64_t>(1, s.LineStart);
    const int64_t last = std::min<int64_t>(static_cast<int64_t>(lines.size()), s.LineEnd);
    if (last < first) break;
    std::vector<std::string_view> part(lines.begin() + (first - 1), lines.begin() + last);
    std::string text;
    for (size_t i = 0; i < part.size(); ++i)
      text += std::string(part[i]) + (i + 1 < part.size() ? "\n" : "");
    w.FirstLine = first;
    w.LastLine = last;
    w.Numbered = numberLines(text, first);
    w.SymbolName = std::string(base::TrimSpace(s.Name));
    w.SymbolKind = s.Kind;
    w.SymbolFirstLine = s.LineStart;
    w.SymbolLastLine = s.LineEnd;
    return w;
  }
  return base::Fail(
      "the rule's function is not in this copy of the project with its original name and "
      "signature");
}

std::optional<std::vector<core::TargetRuleFixContract>> loopTargetFixTargetsForRun(
    const std::optional<core::TargetRuleFixBinding>& b) {
  if (!b || b->Contracts.empty()) return std::nullopt;
  for (const auto& c : b->Contracts) {
    if (blank(text(c, "checkId")) || blank(text(c, "projectRoot")) ||
        text(c, "kind") != "rule" || !enabled(c) || blank(text(c, "scopeType")) ||
        blank(text(c, "scopeId")) || blank(text(c, "text")))
      return std::nullopt;
  }
  return b->Contracts;
}

std::string targetFixWhereFile(const core::TargetRuleFixContract& c) {
  if (text(c, "scopeType") == "directory") {
    std::string s = text(c, "scopeId");
    while (s.starts_with('/')) s.erase(0, 1);
    while (s.ends_with('/')) s.pop_back();
    return s + "/";
  }
  const std::string file = text(c, "filePath");
  if (auto f = base::TrimSpace(file); !f.empty()) return std::string(f);
  const std::string id = text(c, "scopeId");
  return std::string(base::TrimSpace(id));
}

std::string targetFixWhere(const base::Error* err, const core::TargetRuleFixContract& c,
                           const targetScopeWindow& w) {
  const std::string scope = text(c, "scopeType");
  const std::string file = targetFixWhereFile(c);
  if (scope == "file") {
    if (err)
      return "the file `" + file + "` (it could not be read from the worktree: " + err->message() +
             ")";
    return "the file `" + file + "`, lines " + std::to_string(w.FirstLine) + "-" +
           std::to_string(w.LastLine);
  }
  if (scope == "directory") return "the directory `" + file + "`";
  if (err || w.SymbolName.empty())
    return "a function (symbol `" + text(c, "scopeId") + "`) in `" + file +
           "`, which could not be found in the worktree";
  return kindWord(w.SymbolKind) + " `" + w.SymbolName + "` (symbol `" + text(c, "scopeId") +
         "`) in `" + file + "`, lines " + std::to_string(w.SymbolFirstLine) + "-" +
         std::to_string(w.SymbolLastLine);
}

std::pair<std::string, int> targetFixSourceExcerpt(std::string_view numbered) {
  std::string_view s = numbered;
  while (s.ends_with('\n')) s.remove_suffix(1);
  const auto lines = base::Split(s, "\n");
  std::string out;
  size_t taken = 0;
  for (const auto& l : lines) {
    if (taken >= kExcerptLines || out.size() + l.size() + 1 > kExcerptBytes) break;
    out += l;
    out += '\n';
    ++taken;
  }
  return {out, static_cast<int>(lines.size() - taken)};
}

std::string targetFixFence(std::string_view text) {
  size_t longest = 2, run = 0;
  for (char ch : text) {
    run = ch == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(longest + 1, '`');
}

std::string targetFixClip(std::string_view raw, size_t limit) {
  std::string_view t = base::TrimSpace(raw);
  if (t.size() <= limit) return std::string(t);
  size_t cut = limit;
  // Drop an incomplete character at the cut.
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  return std::string(t.substr(0, cut)) + "…";
}

std::string targetFixOneLine(std::string_view raw, size_t limit) {
  std::string out;
  bool space = false;
  for (char ch : raw) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += ch;
  }
  if (space) out += ' ';
  return targetFixClip(out, limit);
}

std::string targetFixCheckToolNote(bool workspace_changed) {
  std::string out =
      "\n### Check it before you finish\n\nOnce the change is made, call `tessivane_check_target` "
      "(no arguments). It re-judges this Fix's rule against the workspace as it is now, with the "
      "judge Tessivane uses after you finish, and answers pass or fail with the evidence, usually "
      "within a minute or two. If it fails, fix the code and check again; each step allows " +
      std::to_string(kChecksPerStep) + " checks.";
  if (workspace_changed) return out + "\n";
  return out +
         " If it passes before you have changed anything, the reported failure is not a bug in "
         "this code: change no files, and end your reply with a line that begins `RULE "
         "DISPUTE:` followed by the lines that show the code already satisfies the rule.\n";
}

data::ContractChecksRepo* SwarmService::repo() const {
  return checks && checks->repo() ? checks->repo().get() : nullptr;
}

std::pair<std::string, std::string> SwarmService::targetFixLatestVerdict(
    const core::TargetRuleFixContract& c) const {
  if (auto* r = repo())
    if (auto row = r->Get(text(c, "projectRoot"), text(c, "checkId")); row)
      return {std::string(base::TrimSpace(row->Status)), std::string(base::TrimSpace(row->Detail))};
  const std::string failure = text(c, "failureDetail");
  if (auto d = base::TrimSpace(failure); !d.empty())
    return {"failing (when the Fix started)", std::string(d)};
  return {"", ""};
}

std::string SwarmService::targetFixSiblings(const std::set<std::string>& targets,
                                            const core::TargetRuleFixContract& c) const {
  auto* r = repo();
  if (!r) return "";
  auto rows = r->List(text(c, "projectRoot"), text(c, "scopeType"), text(c, "scopeId"));
  if (!rows) return "";
  std::vector<std::string> lines;
  for (const auto& row : *rows) {
    if (targets.contains(row.ID) || row.Kind != "rule" || !row.Enabled ||
        isExtractedIntentSpec(row) || blank(row.Text))
      continue;
    std::string status(base::TrimSpace(row.Status));
    if (status.empty()) status = "not run";
    lines.push_back("- [" + status + "] " + targetFixOneLine(row.Text, 200) + "\n");
  }
  if (lines.empty()) return "";
  const std::string scope = text(c, "scopeType");
  const std::string noun = scope == "file"        ? "file"
                           : scope == "directory" ? "directory"
                                                  : "function";
  std::string out = "\nOther rules on this " + noun + ". Keep them passing:\n";
  for (size_t i = 0; i < lines.size() && i < kMaxSiblings; ++i) out += lines[i];
  if (lines.size() > kMaxSiblings)
    out += "- … and " + std::to_string(lines.size() - kMaxSiblings) + " more rules on this " +
           noun + "\n";
  return out;
}

std::string SwarmService::targetFixSection(const std::string& folder,
                                           const std::set<std::string>& targets,
                                           const core::TargetRuleFixContract& c) const {
  auto window =
      readTargetScopeWindow(folder, text(c, "scopeType"), text(c, "scopeId"), text(c, "filePath"));
  const targetScopeWindow w = window ? *window : targetScopeWindow{};
  std::string out =
      "\n### Rule `" + text(c, "checkId") + "`\n\n" + targetFixClip(text(c, "text"), 1000) + "\n\n";
  out += "- Where: " + targetFixWhere(window ? nullptr : &window.error(), c, w) + ".\n";
  auto [verdict, detail] = targetFixLatestVerdict(c);
  if (!verdict.empty()) out += "- Latest verdict: " + verdict + "\n";
  if (!detail.empty()) out += "\n" + targetFixClip(detail, 1500) + "\n";
  if (window && !blank(w.Numbered)) {
    const std::string file = targetFixWhereFile(c);
    const std::string label = !w.SymbolName.empty() ? "`" + w.SymbolName + "`" : "`" + file + "`";
    auto [excerpt, left] = targetFixSourceExcerpt(w.Numbered);
    std::string_view body = excerpt;
    while (body.ends_with('\n')) body.remove_suffix(1);
    const std::string fence = targetFixFence(excerpt);
    out += "\nSource of " + label + " when this run started (`" + file + "`, lines " +
           std::to_string(w.FirstLine) + "-" + std::to_string(w.LastLine) + "):\n\n";
    out += fence + w.Language + "\n" + std::string(body) + "\n" + fence + "\n";
    if (left > 0)
      out += "(cut here: " + std::to_string(left) + " more lines; read the rest in the file.)\n";
  }
  out += targetFixSiblings(targets, c);
  return out;
}

std::string SwarmService::targetFixContextBlock(
    const std::string& folder, const std::optional<core::TargetRuleFixBinding>& b) const {
  const auto targets = loopTargetFixTargetsForRun(b);
  if (!targets) return "";
  std::set<std::string> ids;
  for (const auto& c : *targets) ids.insert(text(c, "checkId"));
  std::string out =
      targets->size() == 1
          ? "## The rule this Fix targets\n\nTessivane's judge read the code below when it found "
            "the rule failing. Start from it.\n"
          : "## The rules this Fix targets\n\nTessivane's judge read the code below when it found "
            "these rules failing. Start from it.\n";
  std::vector<const core::TargetRuleFixContract*> overflow;
  size_t sections = 0;
  for (const auto& c : *targets) {
    if (sections >= kMaxSections) {
      overflow.push_back(&c);
      continue;
    }
    const std::string section = targetFixSection(folder, ids, c);
    if (section.size() + out.size() + kSectionRoom > kBlockBudget) {
      overflow.push_back(&c);
      continue;
    }
    out += section;
    ++sections;
  }
  if (!overflow.empty()) {
    out += "\nThis Fix also targets " + std::to_string(overflow.size()) + " more rules:\n";
    for (size_t i = 0; i < overflow.size(); ++i) {
      const auto& c = *overflow[i];
      const std::string line = "- `" + text(c, "checkId") + "` in `" + targetFixWhereFile(c) +
                               "`: " + targetFixOneLine(text(c, "text"), 240) + "\n";
      if (line.size() + out.size() + kOverflowRoom > kBlockBudget) {
        out += "- … and " + std::to_string(overflow.size() - i) + " more\n";
        break;
      }
      out += line;
    }
  }
  out += "\n";
  out += kHowToWork;
  return out;
}

}  // namespace tessivane::services
