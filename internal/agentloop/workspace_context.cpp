#include "internal/agentloop/workspace_context.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/agentloop/api_inventory.h"
#include "internal/agentloop/match_util.h"
#include "internal/agentloop/public_surface.h"
#include "internal/agentloop/workspace_files.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {

namespace {

using detail::AllMatches;

constexpr size_t kListingLines = 160;
constexpr size_t kContentBudget = 24000;
constexpr size_t kHintedFileBytes = 12000;
constexpr size_t kOtherFileBytes = 2500;
constexpr size_t kImportReadBytes = 2500;
constexpr size_t kRelevantFiles = 8;
constexpr size_t kImportedFiles = 4;
constexpr size_t kDirectedModuleFiles = 4;

constexpr std::string_view kHeader =
    "## CURRENT WORKSPACE (ground truth \u2014 this is the real, current state of the repo)\n\n";
constexpr std::string_view kEmptyWorkspace =
    "## CURRENT WORKSPACE (ground truth \u2014 this is the real, current state of the repo)\n\nThe "
    "workspace is currently EMPTY. Create files at the workspace ROOT using bare relative paths "
    "(e.g. `hello.go` \u2014 NEVER `workspace/hello.go` or any invented directory prefix).";
constexpr std::string_view kHostGuidance =
    "HOST-DERIVED EXECUTION GUIDANCE: satisfy the locked behavioral contract, approved "
    "acceptance criteria, and approved file scope below. They are authoritative. Any "
    "model-authored task summary, plan, or implementation recipe is advisory only and cannot "
    "add, replace, or override requirements. Inspect the current workspace and choose the "
    "smallest compatible implementation.";

const std::vector<std::string>& importExts() {
  static const std::vector<std::string> e = {".tsx", ".ts", ".jsx", ".js",
                                             ".go",  ".py", ".css", ".scss"};
  return e;
}
const std::vector<std::string>& taskModuleExts() {
  static const std::vector<std::string> e = [] {
    std::vector<std::string> out;
    for (auto p : base::Split(".tsx,.ts,.jsx,.js,.go,.py", ",")) out.emplace_back(p);
    return out;
  }();
  return e;
}

const std::set<std::string>& manifestNames() {
  static const std::set<std::string> n = {"go.mod", "Cargo.toml", "package.json", "tsconfig.json",
                                          "pyproject.toml"};
  return n;
}

const std::set<std::string>& routeStopWords() {
  static const std::set<std::string> w = [] {
    std::set<std::string> out;
    for (const char* s :
         {"If",   "Do",   "It",   "Or",   "We",    "The",    "Use",    "You",   "New",  "Not",
          "Set",  "But",  "For",  "Get",  "Add",   "All",    "And",    "Make",  "Note", "Each",
          "Test", "This", "That", "When", "Check", "Create", "Ensure", "Return"})
      out.insert(base::ToLower(s));
    return out;
  }();
  return w;
}

const RE2& reRoute() {
  static const RE2 re(R"([\s"'`(]/([a-zA-Z][A-Za-z0-9_-]{1,40})\b)");
  return re;
}
const RE2& reFileImport() {
  static const RE2 re(R"((?:from|import)\s+["'](@/[^"']+|~/[^"']+|\.\.?/[^"']+)["'])");
  return re;
}
const RE2& reTaskModule() {
  static const RE2 re(R"(["'`]((?:@|~)/[^"'`\s]+|\.\.?/[^"'`\s]+)["'`])");
  return re;
}
const RE2& rePackageClause() {
  static const RE2 re(R"((?m)^\s*package\s+([A-Za-z_][A-Za-z0-9_]*)\b)");
  return re;
}
const RE2& reGoalPackage() {
  static const RE2 re(R"((?i)\bpackage\s+([A-Za-z_][A-Za-z0-9_]*)\b)");
  return re;
}
const RE2& reManifestPath() {
  static const RE2 re(R"((?i)(?:[A-Za-z0-9_-]+/)*go\.(?:mod|work)\b)");
  return re;
}
const RE2& reManifestWriteAction() {
  static const RE2 re(
      R"((?i)\b(?:create(?:d|ing)?|add(?:ed|ing)?|writ(?:e|es|ing|ten)|initiali[sz](?:e|ed|ing)?|set\s+up|setup|generate(?:d|ing)?|implement(?:ed|ing)?|modif(?:y|ied|ying)|edit(?:ed|ing)?|rewrite(?:n|s|ing)?|replace(?:d|ment|ing)?|complete(?:d|ing)?|update(?:d|ing)?)\b)");
  return re;
}

std::string normalizeHint(std::string_view p) {
  return std::string(base::TrimPrefix(base::TrimPrefix(p, "./"), "/"));
}

bool lastElementHasExt(std::string_view p) {
  size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return last.find('.') != std::string_view::npos;
}

std::string joinComma(const std::vector<std::string>& v) {
  return base::Join(std::span<const std::string>(v), ", ");
}

std::string window(std::string_view line, size_t start, size_t end, size_t before, size_t after) {
  size_t a = start > before ? start - before : 0;
  size_t b = std::min(line.size(), end + after);
  return std::string(line.substr(a, b - a));
}

bool manifestMentionForbidden(std::string_view line, size_t start, size_t end) {
  static const char* phrases[] = {
      "do not create", "don't create",   "must not create", "do not add",       "must not add",
      "do not write",  "must not write", "do not modify",   "must not modify",  "do not edit",
      "must not edit", "do not change",  "must not change", "without creating", "without adding",
      "read-only",     "read only",      "seeded",          "untouched",        "unchanged"};
  std::string w = window(line, start, end, 64, 48);
  for (const char* p : phrases)
    if (base::Contains(w, p)) return true;
  return false;
}

std::vector<std::string> stringList(const nlohmann::json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

namespace detail {

std::vector<std::string> routeExemplarFiles(std::string_view objective,
                                            const std::vector<std::string>& listing) {
  std::set<std::string> words;
  std::string text = " " + std::string(objective);
  for (const auto& m : AllMatches(reRoute(), text)) {
    std::string w = base::ToLower(m.groups[1]);
    if (!routeStopWords().contains(w)) words.insert(w);
  }
  std::vector<std::string> out;
  if (words.empty()) return out;
  for (const auto& p : listing) {
    for (auto el : base::Split(p, "/")) {
      if (words.contains(base::ToLower(el))) {
        out.push_back(p);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> pickRelevantFiles(std::string_view objective,
                                           const std::vector<std::string>& hints,
                                           const std::vector<std::string>& listing,
                                           const std::set<std::string>& listed) {
  std::vector<std::string> out;
  auto add = [&](std::string_view candidate) {
    std::string n = normalizeHint(candidate);
    if (n.empty() || out.size() >= kRelevantFiles || !listed.contains(n)) return;
    if (std::find(out.begin(), out.end(), n) != out.end()) return;
    out.push_back(n);
  };
  for (const auto& h : hints) add(h);
  for (const auto& t : ExtractSpecSurface({std::string(objective)})) {
    if (t.Kind != "path") continue;
    for (const auto& p : listing)
      if (base::HasSuffix(p, t.Ident)) add(p);
  }
  for (const auto& p : listing)
    if (manifestNames().contains(base::filepath::Base(p))) add(p);
  for (const auto& h : hints) {
    std::string dir = base::filepath::Dir(normalizeHint(h));
    for (const auto& p : listing)
      if (base::filepath::Dir(p) == dir) add(p);
  }
  for (const auto& p : routeExemplarFiles(objective, listing)) add(p);
  return out;
}

std::vector<std::string> importCandidatePaths(std::string_view base,
                                              const std::vector<std::string>& exts) {
  std::vector<std::string> out;
  if (lastElementHasExt(base)) out.emplace_back(base);
  for (const auto& e : exts) {
    out.push_back(std::string(base) + e);
    out.push_back(std::string(base) + "/index" + e);
  }
  return out;
}

std::vector<std::string> resolveImportedLocalFiles(std::string_view root,
                                                   const std::vector<std::string>& chosen,
                                                   const std::set<std::string>& listed) {
  std::set<std::string> seen(chosen.begin(), chosen.end());
  std::vector<std::string> found;
  auto r = base::ConfinedRoot::Open(root);
  if (!r) return found;
  for (const auto& path : chosen) {
    if (found.size() >= kImportedFiles) break;
    auto text = readClampedAt(*r, path, kImportReadBytes);
    if (!text) continue;
    for (const auto& m : AllMatches(reFileImport(), *text)) {
      std::string_view spec = m.groups[1];
      std::string base;
      if (base::HasPrefix(spec, "@/") || base::HasPrefix(spec, "~/"))
        base = base::filepath::Clean(spec.substr(2));
      else
        base = base::filepath::Join(base::filepath::Dir(path), std::string(spec));
      for (const auto& c : importCandidatePaths(base, importExts())) {
        if (listed.contains(c) && !seen.contains(c)) {
          found.push_back(c);
          seen.insert(c);
          break;
        }
      }
      if (found.size() >= kImportedFiles) break;
    }
  }
  return found;
}

std::vector<std::string> resolveTaskDirectedLocalModuleFiles(
    std::string_view text, const std::vector<std::string>& approved,
    const std::set<std::string>& listed) {
  std::vector<std::string> found;
  std::set<std::string> seenSpecs, seenFiles;
  auto resolve = [&](std::string_view p) {
    if (found.size() >= kDirectedModuleFiles) return;
    std::string c = base::filepath::Clean(p);
    if (c == "." || c == ".." || base::HasPrefix(c, "../") || base::HasPrefix(c, "/")) return;
    std::vector<std::string> candidates;
    if (lastElementHasExt(c)) {
      candidates.push_back(c);
    } else {
      for (const auto& e : taskModuleExts()) {
        candidates.push_back(c + e);
        candidates.push_back(c + "/index" + e);
      }
    }
    for (const auto& cand : candidates) {
      std::string cc = base::filepath::Clean(cand);
      if (listed.contains(cc) && !seenFiles.contains(cc)) {
        found.push_back(cc);
        seenFiles.insert(cc);
        return;
      }
    }
  };
  for (const auto& m : AllMatches(reTaskModule(), text)) {
    if (found.size() >= kDirectedModuleFiles) break;
    std::string spec(base::TrimSpace(m.groups[1]));
    if (spec.empty() || !seenSpecs.insert(spec).second) continue;
    if (base::HasPrefix(spec, "@/") || base::HasPrefix(spec, "~/")) {
      resolve(std::string_view(spec).substr(2));
      continue;
    }
    for (const auto& a : approved) {
      std::string clean = base::filepath::Clean(base::TrimSpace(a));
      if (base::TrimSpace(a).empty() || clean == ".") continue;
      if (!isSourceAPIPath(clean)) continue;
      resolve(base::filepath::Join(base::filepath::Dir(clean), spec));
      if (found.size() >= kDirectedModuleFiles) break;
    }
  }
  return found;
}

bool isModulelessGoWorkspace(std::string_view root) {
  std::string dir;
  if (auto abs = base::filepath::Abs(root))
    dir = *abs;
  else
    dir = base::filepath::Clean(root);
  if (auto resolved = base::filepath::EvalSymlinks(dir)) dir = *resolved;
  for (;;) {
    for (const char* name : {"go.mod", "go.work"}) {
      auto st = base::Stat(base::filepath::Join(dir, std::string(name)));
      if (st) return false;
      if (!base::IsNotExist(st.error())) return false;
    }
    std::string parent = base::filepath::Dir(dir);
    if (parent == dir) return true;
    dir = parent;
  }
}

bool hasRootGoSource(const std::vector<std::string>& listing) {
  for (const auto& p : listing) {
    if (base::Contains(p, "/")) continue;
    std::string lower = base::ToLower(p);
    if (base::HasSuffix(lower, ".go") && !base::HasSuffix(lower, "_test.go")) return true;
  }
  return false;
}

std::string rootGoPackage(std::string_view root, const std::vector<std::string>& listing) {
  auto r = base::ConfinedRoot::Open(root);
  if (!r) return "";
  for (const auto& p : listing) {
    if (base::Contains(p, "/")) continue;
    std::string lower = base::ToLower(p);
    if (!base::HasSuffix(lower, ".go") || base::HasSuffix(lower, "_test.go")) continue;
    auto text = readClampedAt(*r, p, kImportReadBytes);
    if (!text) continue;
    Match m = FirstMatch(rePackageClause(), *text);
    if (!m.groups.empty()) return std::string(m.groups[1]);
  }
  return "";
}

std::string goalGoPackage(std::string_view goal) {
  std::string g(goal);
  for (char& c : g)
    if (c == '`' || c == '"' || c == '\'') c = ' ';
  Match m = FirstMatch(reGoalPackage(), g);
  return m.groups.empty() ? "" : std::string(m.groups[1]);
}

bool goalNamesGoSource(std::string_view goal) {
  return base::Contains(base::ToLower(goal), ".go");
}

std::string appendModulelessGoTopology(std::string text, std::string_view root,
                                       std::string_view goal,
                                       const std::vector<std::string>& listing) {
  if (!isModulelessGoWorkspace(root)) return text;
  std::string pkg = rootGoPackage(root, listing);
  if (pkg.empty()) pkg = goalGoPackage(goal);
  if (pkg.empty() || !(hasRootGoSource(listing) || goalNamesGoSource(goal))) return text;
  text += "\n\n## MODULELESS GO WORKSPACE (host-verified topology)\n\n";
  text += "This workspace has NO `go.mod` or `go.work`. Root Go files belong to `package " + pkg +
          "`. Do NOT create `go.mod`, `go.work`, a package-named directory, or an invented "
          "module/import path unless the user explicitly asks for module setup.\n";
  if (modulelessGoRootTestTopologyGuardEnabled(goal)) {
    text += "If this task adds a root Go test, write it at the root as `package " + pkg +
            "` (same package), NOT `package " + pkg +
            "_test`; never use a bare local import such as `import \"" + pkg +
            "\"` because it has no module/GOPATH mapping here.\nVerify this topology with "
            "`GO111MODULE=off go test ./...`.";
  } else {
    text +=
        "The root user goal explicitly requests module/workspace setup. Create the requested "
        "manifest, then use the resulting module layout; an external root test may use `package " +
        pkg +
        "_test`, but it must import the declared module path rather than the bare local "
        "name `" +
        pkg + "`.";
  }
  return text;
}

}  // namespace detail

bool modulelessGoGoalExplicitlyWritesManifest(std::string_view goal, std::string_view manifest) {
  std::string want = base::filepath::Clean(manifest);
  want = std::string(base::TrimPrefix(want, "./"));
  if (want.empty() || want == ".") return false;
  bool creationList = false;
  for (std::string_view raw : base::Split(goal, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) {
      creationList = false;
      continue;
    }
    std::string lower = base::ToLower(line);
    if (base::Contains(lower, "files you must create") ||
        base::Contains(lower, "files to create") || base::Contains(lower, "create:"))
      creationList = true;
    for (const auto& m : AllMatches(reManifestPath(), lower)) {
      std::string mention = std::string(base::TrimPrefix(base::filepath::Clean(m.groups[0]), "./"));
      if (!base::EqualFold(mention, want)) continue;
      if (manifestMentionForbidden(lower, m.start, m.end)) continue;
      if (creationList && base::HasPrefix(line, "-")) return true;
      if (RE2::PartialMatch(window(lower, m.start, m.end, 96, 96), reManifestWriteAction()))
        return true;
    }
  }
  return false;
}

bool modulelessGoRootTestTopologyGuardEnabled(std::string_view goal) {
  return !modulelessGoGoalExplicitlyWritesManifest(goal, "go.mod") &&
         !modulelessGoGoalExplicitlyWritesManifest(goal, "go.work");
}

std::string taskExecutionInstructions(const std::vector<std::string>& clauses,
                                      std::string_view instructions) {
  for (const auto& c : clauses)
    if (!base::TrimSpace(c).empty()) return std::string(kHostGuidance);
  return std::string(base::TrimSpace(instructions));
}

std::string sanitizeTaskActionInstructions(const Node* task, std::string_view text) {
  if (!task) return std::string(text);
  bool hasClause = false;
  for (const auto& c : stringList(task->Out("task.contract")))
    if (!base::TrimSpace(c).empty()) hasClause = true;
  if (!hasClause) return std::string(text);
  std::string model = task->OutputText("task.advisory_instructions");
  if (base::TrimSpace(model).empty()) model = task->OutputText("task.instructions");
  if (base::TrimSpace(model).empty() || base::TrimSpace(model) == kHostGuidance)
    return std::string(text);
  return base::ReplaceAll(text, model, kHostGuidance);
}

std::vector<std::string> hintPathsFor(const Node* task, std::string_view instructions) {
  std::vector<std::string> texts;
  if (task) {
    texts.push_back(task->Title);
    if (task->Out("task.acceptance").is_string())
      texts.push_back(task->OutputText("task.acceptance"));
    if (task->Out("task.instructions").is_string()) {
      std::string instr = task->OutputText("task.instructions");
      texts.push_back(taskExecutionInstructions(stringList(task->Out("task.contract")), instr));
      texts.push_back(instr);
    }
  }
  texts.push_back(sanitizeTaskActionInstructions(task, instructions));
  std::vector<std::string> out;
  for (const auto& t : ExtractSpecSurface(texts))
    if (t.Kind == "path") out.push_back(t.Ident);
  return out;
}

std::vector<std::string> taskDirectedLocalModuleFiles(std::string_view root, std::string_view text,
                                                      const std::vector<std::string>& approved) {
  if (base::TrimSpace(root).empty() || base::TrimSpace(text).empty()) return {};
  auto listing = collectTree(base::TrimSpace(root));
  if (listing.empty()) return {};
  return detail::resolveTaskDirectedLocalModuleFiles(
      text, approved, std::set<std::string>(listing.begin(), listing.end()));
}

std::optional<std::string> ModulelessGoPackage(std::string_view root, std::string_view goal) {
  std::string_view r = base::TrimSpace(root);
  if (r.empty() || !detail::isModulelessGoWorkspace(r) ||
      !modulelessGoRootTestTopologyGuardEnabled(goal))
    return std::nullopt;
  auto listing = collectTree(r);
  std::string pkg = detail::rootGoPackage(r, listing);
  if (pkg.empty()) pkg = detail::goalGoPackage(goal);
  if (pkg.empty() || !(detail::hasRootGoSource(listing) || detail::goalNamesGoSource(goal)))
    return std::nullopt;
  return pkg;
}

std::string BuildWorkspaceContext(std::string_view rootIn, std::string_view objective,
                                  const std::vector<std::string>& hints) {
  std::string root(base::TrimSpace(rootIn));
  if (root.empty()) return "";
  auto listing = collectTree(root);
  if (listing.empty()) {
    if (!base::Stat(root)) return "";
    return detail::appendModulelessGoTopology(std::string(kEmptyWorkspace), root, objective,
                                              listing);
  }
  std::set<std::string> listed(listing.begin(), listing.end());
  auto relevant = detail::pickRelevantFiles(objective, hints, listing, listed);
  for (auto& p : detail::resolveImportedLocalFiles(root, relevant, listed))
    relevant.push_back(std::move(p));

  std::string out(kHeader);
  out += "Files present (edit the EXISTING ones; match their package/module/imports exactly):\n";
  for (size_t i = 0; i < listing.size() && i < kListingLines; ++i) out += "  " + listing[i] + "\n";
  if (listing.size() > kListingLines)
    out += "  \u2026 (+" + std::to_string(listing.size() - kListingLines) + " more)\n";

  if (!relevant.empty()) {
    std::set<std::string> hinted;
    for (const auto& h : hints) hinted.insert(base::filepath::Clean(normalizeHint(h)));
    out += "\nRelevant file contents:\n";
    std::vector<std::string> whole, clipped;
    size_t shown = 0;
    auto r = base::ConfinedRoot::Open(root);
    for (const auto& p : relevant) {
      if (shown >= kContentBudget || !r) break;
      size_t limit = hinted.contains(p) ? kHintedFileBytes : kOtherFileBytes;
      limit = std::min(limit, kContentBudget - shown);
      auto text = readClampedAt(*r, p, limit);
      if (!text) continue;
      (base::HasSuffix(*text, kTruncationMarker) ? clipped : whole).push_back(p);
      out += "\n<<<" + p + ">>>\n" + *text + "\n<<<END>>>\n";
      shown += text->size();
    }
    if (!whole.empty())
      out +=
          "\nALREADY IN CONTEXT \u2014 the complete, current bytes of these files are above; "
          "re-reading them with a tool returns the same text and wastes a turn: " +
          joinComma(whole) + "\n";
    if (!clipped.empty())
      out += "CLIPPED \u2014 shown only in part; read these if you need what is past the cut: " +
             joinComma(clipped) + "\n";
    out +=
        "\nREUSE RULE: the files above are this project's conventions. New code must import and "
        "use the SAME shared components/primitives these files import (matching their exact "
        "import paths) \u2014 re-inventing equivalent markup or styling by hand is a defect, not a "
        "style choice.\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return detail::appendModulelessGoTopology(std::move(out), root, objective, listing);
}

}  // namespace tessivane::agentloop
