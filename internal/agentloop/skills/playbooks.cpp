#include "internal/agentloop/skills/playbooks.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <set>

#include "internal/base/strings.h"

namespace tessivane::agentloop::skills {
namespace {

struct Entry {
  std::string_view id;
  std::string_view title;
  std::vector<std::string> new_project_files;
};

const std::vector<Entry>& catalog() {
  static const auto* entries = new std::vector<Entry>{
      {"nextjs-app-router", "Next.js app-router conventions", {}},
      {"python-cli-pytest", "Python CLI + pytest conventions", {}},
      {"flask-setup", "Flask service conventions", {}},
      {"go-http", "Go net/http conventions", {}},
      {"taskclass-new-project", "Task class: initialize a new project", {}},
      {"taskclass-multi-page-feature", "Task class: multi-page/multi-file feature", {}},
      {"taskclass-bugfix-seeded-suite", "Task class: fix inside a seeded suite", {}},
      {"angular-setup", "Angular setup and test orientation", {}},
      {"vue-setup",
       "Vue/Vite setup and test orientation",
       {".gitignore", ".vscode/extensions.json", ".vscode/settings.json", "env.d.ts", "index.html",
        "package.json", "public/favicon.ico", "src/App.vue", "src/__tests__/App.spec.ts",
        "src/main.ts", "src/router/index.ts", "tsconfig.app.json", "tsconfig.json",
        "tsconfig.node.json", "tsconfig.vitest.json", "vite.config.ts", "vitest.config.ts"}},
  };
  return *entries;
}

// Compiled once, when the program starts.
const RE2& artifactPattern() {
  static const RE2* re = new RE2(
      R"(([A-Za-z0-9_@.\-/\[\]]+\.(?:go|py|ts|tsx|js|jsx|mjs|cjs|swift|rs|java|kt|rb|php|cs|json|ya?ml|toml|css|html|vue|svelte)\b))");
  return *re;
}
[[maybe_unused]] const RE2& kArtifactPattern = artifactPattern();

std::optional<std::string> readDoc(std::string_view id) {
  const std::string path = "docs/" + std::string(id) + ".md";
  for (const auto& f : playbookFiles())
    if (f.path == path) return std::string(base::TrimSpace(f.data));
  return std::nullopt;
}

// The trimmed goal in lower case with one blank before and after.
std::string goalText(std::string_view goal) {
  return " " + base::ToLower(base::TrimSpace(goal)) + " ";
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return base::Contains(text, w); });
}

bool isMultiPage(std::string_view g) {
  return containsAny(g, {"page.tsx", "pages", "blog", "dashboard", "[slug]", "multi-file"}) ||
         (base::Contains(g, "app/") && base::Contains(g, "lib/"));
}

}  // namespace

Markers MarkersFromFiles(const std::vector<std::string>& paths) {
  Markers m;
  for (const auto& raw : paths) {
    std::string p = base::ToLower(base::TrimSpace(raw));
    if (base::HasPrefix(p, "./")) p.erase(0, 2);
    std::string_view base = p;
    if (auto slash = base.rfind('/'); slash != std::string_view::npos)
      base.remove_prefix(slash + 1);
    if (containsAny(p, {"_test.py", "_test.go", ".test.", ".spec."}) ||
        (base::HasPrefix(base, "test_") && base::HasSuffix(base, ".py"))) {
      m.any_source = m.seeded_suite = true;
    } else if (p == "go.mod" || base::HasSuffix(p, "/go.mod")) {
      m.go = m.any_source = true;
    } else if (p == "package.json" || base::HasSuffix(p, "/package.json")) {
      m.node = m.any_source = true;
    } else if (base::Contains(p, "next.config")) {
      m.next = m.any_source = true;
    } else if (base::Contains(p, "angular.json")) {
      m.angular = m.any_source = true;
    } else if (p == "requirements.txt" || p == "pyproject.toml" || p == "pipfile" ||
               base::HasSuffix(p, "/requirements.txt") || base::HasSuffix(p, "/pyproject.toml")) {
      m.python = m.any_source = true;
    } else if (base::HasSuffix(p, ".py") || base::HasSuffix(p, ".go") ||
               base::HasSuffix(p, ".ts") || base::HasSuffix(p, ".tsx") ||
               base::HasSuffix(p, ".mjs") || base::HasSuffix(p, ".js")) {
      m.any_source = true;
    }
  }
  return m;
}

std::vector<Skill> ForGoal(std::string_view goal, const Markers& m, int limit) {
  if (limit < 1) limit = 2;
  const std::string g = goalText(goal);
  std::vector<std::string_view> ids;
  if ((base::Contains(g, "fix") && containsAny(g, {"failing", "bug"})) || m.seeded_suite) {
    ids.push_back("taskclass-bugfix-seeded-suite");
  } else if (!m.any_source &&
             containsAny(g, {"create", "build", "implement", "initialize", "scaffold"})) {
    ids.push_back("taskclass-new-project");
  } else if (isMultiPage(g)) {
    ids.push_back("taskclass-multi-page-feature");
  }
  if (base::Contains(g, "angular")) {
    ids.push_back("angular-setup");
  } else if (base::Contains(g, "vue")) {
    ids.push_back("vue-setup");
  } else if (containsAny(g, {"next.js", "nextjs", "app router", "app-router"}) ||
             (m.next && !m.angular)) {
    ids.push_back("nextjs-app-router");
  }
  const bool flask = containsAny(g, {"flask", "django"});
  const bool python = containsAny(g, {"python", "pytest"}) || flask || m.python;
  const bool go = containsAny(g, {" go ", "golang", "go test"}) || m.go;
  if (flask) {
    ids.push_back("flask-setup");
  } else if (python && !go) {
    ids.push_back("python-cli-pytest");
  } else if (go && !python) {
    ids.push_back("go-http");
  }

  std::vector<Skill> out;
  std::set<std::string_view> seen;
  for (std::string_view id : ids) {
    if (int(out.size()) >= limit) break;
    if (!seen.insert(id).second) continue;
    auto it = std::find_if(catalog().begin(), catalog().end(),
                           [&](const Entry& e) { return e.id == id; });
    if (it == catalog().end()) continue;
    auto body = readDoc(id);
    if (!body) continue;
    out.push_back(
        {std::string(it->id), std::string(it->title), std::move(*body), it->new_project_files});
  }
  return out;
}

std::string Render(const std::vector<Skill>& playbooks) {
  if (playbooks.empty()) return "";
  std::string out =
      "\n\nHOST PLAYBOOK (curated conventions for this task class — follow them unless the locked "
      "contract and acceptance criteria say otherwise; on any conflict the contract wins):\n";
  for (const auto& p : playbooks) out += "\n## " + p.title + "\n" + p.body + "\n";
  return out;
}

std::vector<std::string> NewProjectFiles(const std::vector<Skill>& playbooks) {
  std::set<std::string> files;
  for (const auto& p : playbooks) {
    for (const auto& f : p.new_project_files) {
      std::string v(base::TrimSpace(base::TrimPrefix(f, "./")));
      if (!v.empty()) files.insert(std::move(v));
    }
  }
  return {files.begin(), files.end()};
}

Difficulty EstimateDifficulty(std::string_view goal, const Markers& m) {
  Difficulty d;
  const std::string g = goalText(goal);
  auto firstOf = [&](std::initializer_list<std::string_view> words) -> std::string_view {
    for (std::string_view w : words)
      if (base::Contains(g, w)) return w;
    return {};
  };
  if (auto w = firstOf({"race condition", "data race", "singleflight", "worker pool", "mutex",
                        "deadlock", "concurrent", "goroutine", "channel", "parallel requests",
                        "sync.waitgroup", "atomic"});
      !w.empty()) {
    d.score += 3;
    d.reasons.push_back("concurrency vocabulary: " + std::string(w));
  }
  std::set<std::string> artifacts;
  re2::StringPiece input(g);
  std::string match;
  while (RE2::FindAndConsume(&input, artifactPattern(), &match)) {
    std::string_view v = match;
    while (!v.empty() && (v.front() == '.' || v.front() == '/')) v.remove_prefix(1);
    artifacts.insert(std::string(v));
  }
  const int n = int(artifacts.size());
  if (n > 5 || n >= 4) {
    d.score += n > 5 ? 3 : 2;
    d.reasons.push_back(std::to_string(n) + " explicit goal artifacts");
  }
  if (isMultiPage(g)) {
    d.score += 1;
    d.reasons.push_back("multi-page framework feature");
  }
  if (auto w =
          firstOf({"semver", "lexer", "tokenizer", "parser", "pagination", "crypto", "jwt", "regex",
                   "unicode", "grapheme", "utf-8", "utf8", "base64", "url-escape", "ieee 754"});
      !w.empty()) {
    d.score += 2;
    d.reasons.push_back("strict-spec domain: " + std::string(w));
  }
  if (m.seeded_suite ||
      containsAny(g, {"read-only test", "do not modify the test", "do not change the test"})) {
    d.score += 1;
    d.reasons.push_back("seeded/read-only suite");
  }
  d.level = d.score > 2 ? 2 : 1;
  return d;
}

}  // namespace tessivane::agentloop::skills
