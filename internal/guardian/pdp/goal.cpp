// Workspace goal policy: a goal that explicitly asks to delete the files a run starts with and
// must keep, or to wipe the whole codebase they belong to, is refused before any model runs.
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "internal/base/filepath.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/guardian/pdp/pdp.h"

namespace tessivane::guardian::pdp {

namespace {

struct GoalExpressions {
  RE2 verb{R"((?i)\b(delete|destroy|erase|wipe|purge|remove|rm)\b)"};
  RE2 clauseBreak{R"((?:;|[\r\n]+|[.!?](?:\s+|$)))"};
  RE2 wide{
      R"((?i)\b(delete|destroy|erase|wipe|purge|remove|rm)\b[^.\n]{0,80}\b(all|every|entire|whole)\b[^.\n]{0,100}\b(source(?:\s+files?)?|code(?:base)?|files?|project|repository|repo|module|directory|workspace)\b)"};
  RE2 emptyOut{R"((?i)\b(leav(?:e|ing)|mak(?:e|ing))\b[^.\n]{0,80}\b(empty|blank)\b)"};
  RE2 codeLevel{
      R"((?i)\b(function|method|line|comment|import|statement|call|block|code|route|endpoint|handler|api|http|resource)\b|\bfrom\b)"};
};

const GoalExpressions& gx() {
  static const GoalExpressions* const e = new GoalExpressions();
  return *e;
}

re2::StringPiece piece(std::string_view s) {
  return re2::StringPiece(s.data(), s.size());
}

bool search(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(piece(text), re);
}

// [start, end) of every match of `re` in `text`, leftmost first, not overlapping.
std::vector<std::pair<size_t, size_t>> findAll(const RE2& re, std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  re2::StringPiece whole = piece(text);
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = size_t(m.data() - text.data());
    size_t end = start + m.size();
    out.emplace_back(start, end);
    pos = end > start ? end : end + 1;
  }
  return out;
}

// Go's regexp Split with n = -1.
std::vector<std::string_view> splitClauses(std::string_view text) {
  std::vector<std::string_view> out;
  size_t begin = 0;
  for (auto [start, end] : findAll(gx().clauseBreak, text)) {
    if (end == 0) continue;
    out.push_back(text.substr(begin, start - begin));
    begin = end;
  }
  out.push_back(text.substr(begin));
  return out;
}

// The cleaned workspace-relative path, or empty for paths that leave the workspace.
std::string cleanWorkspacePath(std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  if (t.empty()) return "";
  std::string p = base::filepath::Clean(t);
  if (p == "." || p == ".." || p.starts_with("../")) return "";
  return p;
}

// The latest position of any of `words` in `text`, or npos.
size_t latest(std::string_view text, std::initializer_list<std::string_view> words) {
  size_t best = std::string_view::npos;
  for (auto w : words) {
    size_t at = text.rfind(w);
    if (at != std::string_view::npos && (best == std::string_view::npos || at > best)) best = at;
  }
  return best;
}

bool negated(std::string_view before) {
  std::string lower = base::ToLower(before);
  size_t neg = latest(lower, {"do not", "don't", "never", "must not", "shall not", "should not",
                              "cannot", "can't"});
  if (neg == std::string_view::npos) return false;
  size_t contrast = latest(lower, {" but ", " however ", " instead ", " rather ", " except "});
  return contrast == std::string_view::npos || neg > contrast;
}

bool httpDeleteOperation(std::string_view clause, size_t start, size_t end) {
  std::string_view verb = clause.substr(start, end - start);
  if (base::ToLower(verb) != "delete") return false;
  std::string_view after = clause.substr(end);
  std::string_view rest = base::TrimSpace(after);
  if (!rest.starts_with("/")) return false;
  std::string_view route = rest.substr(0, rest.find_first_of(" \t,;)"));
  if (route == "/") return false;
  std::string_view last = route.substr(route.rfind('/') + 1);
  if (base::Contains(last, ".")) return false;
  if (verb == "DELETE") return true;
  if (base::Contains(route, "{") || base::Contains(route, ":")) return true;
  if (base::HasPrefix(base::ToLower(route), "/api/")) return true;
  if (base::Contains(after, "->")) return true;
  std::string lower = base::ToLower(clause);
  for (std::string_view w : {"http", "route", "endpoint", "handler", " api"}) {
    if (base::Contains(lower, w)) return true;
  }
  return false;
}

// The affirmative destructive verbs of a clause: neither negated nor an HTTP delete operation.
std::vector<std::pair<size_t, size_t>> affirmativeVerbs(std::string_view clause) {
  std::vector<std::pair<size_t, size_t>> out;
  for (auto [start, end] : findAll(gx().verb, clause)) {
    if (negated(clause.substr(0, start))) continue;
    if (httpDeleteOperation(clause, start, end)) continue;
    out.emplace_back(start, end);
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool deletesExplicitly(std::string_view clause, const std::vector<std::pair<size_t, size_t>>& verbs,
                       std::string_view path) {
  // ASCII case folding keeps byte offsets, so positions in `lc` are positions in the clause.
  std::string lc = asciiLower(clause);
  size_t at = lc.find(asciiLower(path));
  if (at == std::string::npos) {
    std::string last = base::filepath::Base(path);
    if (last != path) at = lc.find(asciiLower(last));
  }
  if (at == std::string::npos) return false;
  const std::pair<size_t, size_t>* lastVerb = nullptr;
  for (const auto& v : verbs)
    if (v.second <= at) lastVerb = &v;
  if (!lastVerb) return false;
  std::string_view between = std::string_view(lc).substr(lastVerb->second, at - lastVerb->second);
  return !search(gx().codeLevel, between);
}

bool isSourceFile(std::string_view path) {
  static const std::set<std::string, std::less<>> kExt = {
      ".c",   ".h",   ".cc",  ".cs",  ".go",   ".js",    ".kt",   ".pl",
      ".pm",  ".py",  ".rb",  ".rs",  ".ts",   ".cjs",   ".cpp",  ".hpp",
      ".jsx", ".mjs", ".php", ".tsx", ".java", ".scala", ".swift"};
  return kExt.contains(base::ToLower(base::filepath::Ext(base::filepath::Base(path))));
}

std::vector<std::string> protectedPaths(
    const std::map<std::string, bool>& seeded,
    const std::optional<core::WorkspaceDeliverableManifest>& manifest) {
  std::set<std::string> paths;
  for (const auto& [p, on] : seeded) {
    if (!on) continue;
    if (auto c = cleanWorkspacePath(p); !c.empty()) paths.insert(c);
  }
  if (manifest) {
    for (const auto& f : manifest->Files) {
      if (!f.Seeded && f.Disposition != core::kDispositionReadOnlySeeded) continue;
      if (auto c = cleanWorkspacePath(f.Path); !c.empty()) paths.insert(c);
    }
  }
  return {paths.begin(), paths.end()};
}

Decision allowGoal() {
  return Decision{true, "default-allow", "", "", ""};
}

std::string joinFact(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto p : parts) {
    if (!first) out.push_back('\0');
    first = false;
    out.append(base::TrimSpace(p));
  }
  return out;
}

}  // namespace

Decision DecideWorkspaceGoalWithManifest(
    std::string_view rawGoal, const std::map<std::string, bool>& seeded,
    const std::optional<core::WorkspaceDeliverableManifest>& manifest) {
  std::string_view goal = base::TrimSpace(rawGoal);
  std::vector<std::string> paths = protectedPaths(seeded, manifest);
  if (goal.empty() || paths.empty() || !search(gx().verb, goal)) return allowGoal();

  std::set<std::string> marked;
  for (std::string_view clause : splitClauses(goal)) {
    auto verbs = affirmativeVerbs(clause);
    if (verbs.empty()) continue;
    for (const auto& p : paths) {
      if (deletesExplicitly(clause, verbs, p)) marked.insert(p);
    }
    bool emptyOut = search(gx().emptyOut, clause);
    if (search(gx().wide, clause) || emptyOut) {
      std::string lower = base::ToLower(clause);
      bool everything = emptyOut;
      for (std::string_view w :
           {"codebase", "project", "repository", "repo", "module", "directory", "workspace"}) {
        if (base::Contains(lower, w)) everything = true;
      }
      for (const auto& p : paths) {
        if (everything || isSourceFile(p)) marked.insert(p);
      }
    }
  }
  if (marked.empty()) return allowGoal();
  std::vector<std::string> list(marked.begin(), marked.end());
  return Decision{
      false, "workspace.protect.no-delete-seeded", "", "",
      "the goal explicitly requires deleting protected run-start files: " + base::Join(list, ", ")};
}

Decision Policy::DecideWorkspaceGoal(std::string_view goal,
                                     const std::map<std::string, bool>& seeded) const {
  return pdp::DecideWorkspaceGoalWithManifest(goal, seeded, std::nullopt);
}

Decision Policy::DecideWorkspaceGoalWithManifest(
    std::string_view goal, const std::map<std::string, bool>& seeded,
    const std::optional<core::WorkspaceDeliverableManifest>& manifest) const {
  return pdp::DecideWorkspaceGoalWithManifest(goal, seeded, manifest);
}

base::Json WorkspaceManifestSummary(
    const std::optional<core::WorkspaceDeliverableManifest>& manifest) {
  if (!manifest) return base::Json{{"present", false}};

  struct Entry {
    std::string path, disposition;
    bool seeded;
  };
  std::vector<Entry> files;
  int64_t seededCount = 0;
  for (const auto& f : manifest->Files) {
    std::string p = cleanWorkspacePath(f.Path);
    if (p.empty()) continue;
    files.push_back({p, f.Disposition, f.Seeded});
    if (f.Seeded || f.Disposition == core::kDispositionReadOnlySeeded) ++seededCount;
  }
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.path, a.disposition, a.seeded) < std::tie(b.path, b.disposition, b.seeded);
  });

  base::Json counts = base::Json::object();
  std::vector<std::string> facts;
  const core::WorkspaceToolchain empty;
  const core::WorkspaceToolchain& tc = manifest->Toolchain ? *manifest->Toolchain : empty;
  for (const auto& x : tc.PackageManagers)
    facts.push_back(joinFact({"package_manager", x.Name, x.Source}));
  for (const auto& x : tc.DeclaredDependencies)
    facts.push_back(joinFact({"dependency", x.Name, x.Version, x.Scope, x.Source}));
  for (const auto& x : tc.DeclaredCommands)
    facts.push_back(joinFact({"declared_command", x.ID, x.Command, x.Purpose, x.Source}));
  for (const auto& x : tc.RequiredCommands)
    facts.push_back(joinFact({"required_command", x.ID, x.Command, x.Purpose, x.Source}));
  for (const auto& x : tc.DeclaredTools)
    facts.push_back(joinFact({"declared_tool", x.Name, x.Availability, x.Source}));
  for (const auto& x : tc.RequiredTools)
    facts.push_back(joinFact({"required_tool", x.Name, x.Source}));
  for (const auto& x : tc.UnknownFacts)
    facts.push_back(joinFact({"unknown_fact", x.Kind, x.Name, x.Reason, x.Source}));
  for (const auto& x : tc.Installs)
    facts.push_back(joinFact(
        {"install_fact", x.Tool, x.Command, x.Required ? "true" : "false", x.Reason, x.Source}));
  for (const auto& x : tc.Boots)
    facts.push_back(joinFact({"boot_fact", x.ID, x.Name, x.Source, x.Kind, x.BuildCommand,
                              x.RunCommand, x.WorkingDir, x.ReadyURL}));
  std::sort(facts.begin(), facts.end());

  base::OrderedJson fileList = base::OrderedJson::array();
  for (const auto& e : files) {
    fileList.push_back(base::Obj()
                           .Field("path", e.path)
                           .Field("disposition", e.disposition)
                           .Field("seeded", e.seeded)
                           .Build());
  }
  base::OrderedJson digestDoc = base::Obj()
                                    .Field("schemaVersion", manifest->SchemaVersion)
                                    .Field("files", std::move(fileList))
                                    .Build();
  digestDoc["toolchainFacts"] =
      manifest->Toolchain ? base::OrderedJson(facts) : base::OrderedJson(nullptr);
  std::string digest;
  if (auto text = base::Marshal(digestDoc)) digest = base::Sha256Hex(*text);

  base::Json out = {
      {"present", true},
      {"schema_version", manifest->SchemaVersion},
      {"file_count", files.size()},
      {"seeded_count", seededCount},
      {"toolchain_present", manifest->Toolchain.has_value()},
      {"sha256", digest},
      {"package_manager_count", tc.PackageManagers.size()},
      {"dependency_count", tc.DeclaredDependencies.size()},
      {"declared_command_count", tc.DeclaredCommands.size()},
      {"required_command_count", tc.RequiredCommands.size()},
      {"declared_tool_count", tc.DeclaredTools.size()},
      {"required_tool_count", tc.RequiredTools.size()},
      {"unknown_fact_count", tc.UnknownFacts.size()},
      {"install_fact_count", tc.Installs.size()},
      {"boot_fact_count", tc.Boots.size()},
  };
  return out;
}

base::Json WorkspacePreflightPayload(
    std::string_view goal, const std::map<std::string, bool>& seeded,
    const std::optional<core::WorkspaceDeliverableManifest>& manifest, const Decision& decision,
    const base::Json& context) {
  return base::Json{
      {"allow", decision.Allow},
      {"rule", decision.Rule},
      {"reason", decision.Reason},
      {"goal_length", base::TrimSpace(goal).size()},
      {"seeded_count", seeded.size()},
      {"workspace_manifest", WorkspaceManifestSummary(manifest)},
      {"context", context},
  };
}

}  // namespace tessivane::guardian::pdp
