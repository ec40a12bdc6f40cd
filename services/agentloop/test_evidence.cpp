#include "services/agentloop/test_evidence.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "services/agentloop/spec_surface.h"

namespace tessivane::services {

namespace {

// Declared test files larger than this are reported unreadable rather than held in memory.
constexpr size_t kMaxDeclaredTestFile = 16u << 20;
constexpr size_t kAcceptanceBudget = 12000;

constexpr std::string_view kAcceptanceHeader =
    "## ACCEPTANCE TESTS — THE AUTHORITATIVE CONTRACT\n"
    "\n"
    "The test files below are the ground truth for this task. The exact function and class names, "
    "signatures, argument shapes and return types they assert ARE the contract and must be matched "
    "precisely. For example, if a test asserts `assert split_words(\"a b\") == [\"a\", \"b\"]`, "
    "the function must return a list of strings, not a single joined string. Read every assertion "
    "before writing code.\n"
    "\n"
    "Hard rules:\n"
    "- Derive the interface from what the tests call and assert, never from the problem "
    "description or memory.\n"
    "- Do not block, rename, or demand changes to an interface shape the tests already accept. "
    "Reviewers must not impose style: passing tests satisfy the contract.\n"
    "- A remembered claim that something is already fixed, or that a standard interface looks a "
    "certain way, is not evidence; the tests and the live test output outrank memory.\n"
    "- Never edit the test files to make them pass, and keep every name exactly as spelled.\n";

std::vector<std::string> nodeStrings(const agentloop::Node* node, const std::string& key) {
  std::vector<std::string> out;
  if (!node) return out;
  const auto& v = node->Out(key);
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::string realRoot(const std::string& root) {
  char buf[PATH_MAX];
  if (!::realpath(root.c_str(), buf)) return "";
  return buf;
}

bool skippedTestDir(std::string_view name) {
  for (auto s :
       {".git", "dist", ".venv", "build", "target", "vendor", "__pycache__", "node_modules"})
    if (name == s) return true;
  return false;
}

std::string cleanScopePath(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  if (t.empty()) return "";
  std::string c = base::filepath::Clean(t);
  if (c == "." || c == ".." || c.starts_with("../")) return "";
  return c;
}

}  // namespace

bool isDeclaredTestFile(std::string_view raw) {
  const std::string p = base::ToLower(raw);
  const std::string base = base::filepath::Base(p);
  return base.ends_with("_test.go") || base.find(".test.") != std::string::npos ||
         base.find(".spec.") != std::string::npos || base.starts_with("test_") ||
         base.ends_with("_test.py") || p.find("/__tests__/") != std::string::npos ||
         p.starts_with("__tests__/") || p.find("/tests/") != std::string::npos ||
         p.starts_with("tests/");
}

std::vector<std::string> declaredTaskTestFiles(const agentloop::Node* node) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : nodeStrings(node, "task.files")) {
    std::string_view p = base::TrimSpace(raw);
    if (p.starts_with("./")) p.remove_prefix(2);
    if (p.empty() || !isDeclaredTestFile(p)) continue;
    if (seen.emplace(p).second) out.emplace_back(p);
  }
  return out;
}

std::pair<std::string, bool> safeTaskEvidencePath(const std::string& root, std::string_view rel) {
  const std::string clean = base::filepath::Clean(rel);
  if (clean.empty() || clean == "." || clean.starts_with("/") || clean == ".." ||
      clean.starts_with("../"))
    return {"", false};
  auto absRoot = base::filepath::Abs(root);
  auto absJoined = base::filepath::Abs(base::filepath::Join(root, clean));
  if (!absRoot || !absJoined) return {"", false};
  auto r = base::filepath::Rel(*absRoot, *absJoined);
  if (!r || *r == ".." || r->starts_with("../")) return {"", false};
  return {*absJoined, true};
}

std::string quoteRequiredTestEvidence(const std::vector<std::string>& spans) {
  std::vector<std::string> q;
  for (const auto& s : spans) q.push_back("`" + s + "`");
  return base::Join(q, ", ");
}

base::Result<agentloop::ValidationResult> requiredTestEvidenceValidator::Validate(
    const base::Context&, const agentloop::ValidateContext& vc) {
  auto res = [](bool passed, std::string evidence) {
    return agentloop::ValidationResult{
        .Passed = passed, .Name = "required_test_evidence", .Evidence = std::move(evidence)};
  };
  const auto spans = nodeStrings(vc.Node.get(), "task.required_test_evidence");
  if (spans.empty())
    return res(true, "No explicit exact test evidence is attached to this visible card.");
  if (base::TrimSpace(vc.Workdir).empty())
    return res(false, "required test evidence needs this card's workspace");
  const auto files = declaredTaskTestFiles(vc.Node.get());
  if (files.empty())
    return res(false, "Required test evidence " + quoteRequiredTestEvidence(spans) +
                          " is attached to this visible card, but the card declares no writable "
                          "test file. Add the focused test path to this card; do not rely on a "
                          "seeded or sibling-card test.");
  const std::string root = realRoot(vc.Workdir);
  std::vector<std::string> texts, unreadable;
  for (const auto& f : files) {
    auto [abs, ok] = safeTaskEvidencePath(vc.Workdir, f);
    if (!ok || root.empty()) {
      unreadable.push_back(f + " (not a safe workspace-relative path)");
      continue;
    }
    bool over = false;
    auto text =
        readWorkspaceRegularFile(root, base::filepath::Clean(f), kMaxDeclaredTestFile, &over);
    if (!text) {
      unreadable.push_back(f + " (" + text.error().message() + ")");
      continue;
    }
    if (over) {
      unreadable.push_back(f + " (larger than 16 MiB)");
      continue;
    }
    texts.push_back(std::move(*text));
  }
  std::vector<std::string> missing;
  for (const auto& s : spans)
    if (std::none_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return t.find(s) != std::string::npos; }))
      missing.push_back(s);
  if (missing.empty() && unreadable.empty())
    return res(true, "Required test evidence verified in this card's declared test files: " +
                         quoteRequiredTestEvidence(spans));
  std::vector<std::string> parts = {
      "Required test evidence is incomplete in this card's declared test files (" +
      base::Join(files, ", ") + ")."};
  if (!missing.empty())
    parts.push_back("Missing exact required test span(s): " + quoteRequiredTestEvidence(missing) +
                    ".");
  if (!unreadable.empty())
    parts.push_back("Unreadable declared test file(s): " + base::Join(unreadable, ", ") + ".");
  parts.push_back(
      "Add the missing cases to this card's authored test; source files, seeded tests, and "
      "sibling cards do not count.");
  return res(false, base::Join(parts, " "));
}

agentloop::ValidatorRegistry::Factory newRequiredTestEvidenceFactory() {
  return [](const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    return std::shared_ptr<agentloop::Validator>(std::make_shared<requiredTestEvidenceValidator>());
  };
}

std::vector<std::string> findTestFiles(const std::string& root) {
  std::vector<std::string> out;
  if (base::TrimSpace(root).empty()) return out;
  std::vector<std::string> stack = {root};
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    for (const auto& n : names) {
      const std::string full = base::filepath::Join(dir, n);
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (!skippedTestDir(n)) stack.push_back(full);
      } else if (isTestFileName(n)) {
        out.push_back(full);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> filterTestFilesToScope(const std::string& root,
                                                const std::vector<std::string>& files,
                                                const std::set<std::string>& scope) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    auto rel = base::filepath::Rel(root, f);
    if (rel && scope.contains(base::filepath::Clean(*rel))) out.push_back(f);
  }
  return out;
}

std::string acceptanceTestsBlock(
    const std::string& root, const std::optional<std::vector<std::vector<std::string>>>& scopes) {
  auto files = findTestFiles(root);
  if (scopes) {
    std::set<std::string> scope;
    for (const auto& list : *scopes)
      for (const auto& p : list)
        if (auto c = cleanScopePath(p); !c.empty()) scope.insert(c);
    files = filterTestFilesToScope(root, files, scope);
  }
  if (files.empty()) return "";
  const std::string real = realRoot(root);
  std::string out(kAcceptanceHeader);
  size_t total = 0;
  for (const auto& f : files) {
    if (total >= kAcceptanceBudget) {
      out += "\n\n… (further test files omitted to bound context) …";
      break;
    }
    auto rel = base::filepath::Rel(root, f);
    const std::string shown = rel ? *rel : base::filepath::Base(f);
    if (real.empty() || !rel) continue;
    bool over = false;
    auto text = readWorkspaceRegularFile(real, *rel, kAcceptanceBudget - total, &over);
    if (!text) continue;
    std::string body = std::move(*text);
    if (over) body += "\n… (truncated) …";
    out += "\n\n=== " + shown + " ===\n" + body;
    total += body.size();
  }
  return out;
}

bool taskScopedMeta(const nlohmann::json& meta) {
  if (!meta.is_object()) return false;
  auto it = meta.find("task_scoped");
  if (it == meta.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string())
    return base::EqualFold(base::TrimSpace(it->get_ref<const std::string&>()), "true");
  return false;
}

std::vector<std::string> commaSeparatedMetaPaths(const nlohmann::json& meta, std::string_view key) {
  std::vector<std::string> out;
  if (!meta.is_object()) return out;
  auto it = meta.find(std::string(key));
  if (it == meta.end() || !it->is_string()) return out;
  for (auto part : base::Split(it->get_ref<const std::string&>(), ","))
    if (auto c = cleanScopePath(part); !c.empty()) out.push_back(c);
  return out;
}

std::string acceptanceTestsBlockForMeta(const std::string& root, const nlohmann::json& meta) {
  if (!taskScopedMeta(meta)) return acceptanceTestsBlock(root);
  return acceptanceTestsBlock(root, std::vector<std::vector<std::string>>{
                                        commaSeparatedMetaPaths(meta, "file_scope"),
                                        commaSeparatedMetaPaths(meta, "upstream_file_scope")});
}

}  // namespace tessivane::services
