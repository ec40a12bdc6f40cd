#include "internal/testrunner/testrunner.h"

#include <algorithm>
#include <chrono>
#include <cctype>

#include "internal/base/files.h"
#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/dirwalk/dirwalk.h"
#include "internal/hostpath/hostpath.h"

namespace tessivane::testrunner {

namespace fp = base::filepath;
using namespace detail;

namespace {

constexpr std::string_view kReactTestingRules =
    "Write assertions that reflect how the component ACTUALLY behaves, judging from its source. "
    "NATIVE HTML5 VALIDATION: an input with type=\"email\", type=\"url\", type=\"number\", "
    "required, pattern, min, max or minLength BLOCKS form submission in the browser AND in jsdom "
    "while it is invalid, so the submit handler never runs and no custom error or alert element "
    "appears; assert the field's own validity directly (expect(input.checkValidity()).toBe(false) "
    "or input.validity.valid; the jest-dom matchers toBeInvalid()/toBeValid() only when the "
    "project guidance says jest-dom is available) and never wait for an error element that will "
    "not appear; to exercise the submit handler's own logic, first fill EVERY required or "
    "constrained field with valid values. "
    "CONTROLLED vs UNCONTROLLED: typing into an input that is not bound to React state does not "
    "change that state. "
    "DUPLICATED / RESPONSIVE UI: a component often renders the same element more than once "
    "(desktop and mobile navigation, a label in two breakpoints); the singular "
    "getByRole/getByText/getByLabelText then throw \"found multiple elements\"; use "
    "getAllByRole(...)[index], scope the query with within(container), or use a uniquely "
    "disambiguating accessible name. "
    "DOM COLLECTIONS: querySelectorAll returns a NodeList and querySelector an Element or null, "
    "NEITHER is an array, so never call array methods (.contains, .includes, .map, .filter, "
    ".find) on them; convert with Array.from(...) first, use .length for counts and "
    "Array.from(list).some(...) for membership, and prefer Testing Library queries over raw "
    "querySelectorAll. "
    "COMPILES & IMPORTS (a test that won't load is a false failure): output raw TS/TSX with no "
    "markdown fences; import EVERY identifier you use, and only from packages the project has "
    "(the test framework, @testing-library/*, and the component under test through its real path "
    "or alias); in a Vitest project use vi and never import or call jest; inside a vi.mock factory "
    "never reference a fixture or variable declared outside it (the factory is hoisted): inline "
    "the data or use vi.hoisted. "
    "ARIA: assert only aria-* attributes (aria-expanded, aria-pressed, aria-hidden, role) that the "
    "component's source actually sets, since toHaveAttribute on a missing attribute fails with "
    "null; check open or closed state the way the component expresses it (a class, presence in "
    "the document) when it has no ARIA state; assert only roles, text and elements the component "
    "renders, preferring resilient queries (getByRole, getByLabelText, getByText).";

// Base-name stem and extension of a slash path; the extension runs from the last ".".
std::pair<std::string, std::string> stemExt(const std::string& base) {
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return {base, ""};
  return {base.substr(0, dot), base.substr(dot)};
}

bool hasKey(const std::optional<std::map<std::string, std::string>>& deps, const char* key) {
  return deps && deps->contains(key);
}

bool anyFile(const std::string& dir, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (fileExists(fp::Join(dir, n))) return true;
  return false;
}

class goTestRunner final : public Runner {
 public:
  bool Detect(const std::string& dir) const override {
    return fileExists(fp::Join(dir, "go.mod"));
  }
  std::string DisplayName() const override { return "go test"; }
  std::vector<std::string> ExampleGlobs() const override { return {"*_test.go"}; }
  std::string GenPromptHint() const override {
    return "Go standard `testing` package. Each case is `func Test<Name>(t *testing.T)` calling "
           "t.Run(\"<exact title>\", func(t *testing.T){ ... }). Use t.Errorf/t.Fatalf on "
           "failure.";
  }
  std::string ID() const override { return "gotest"; }
  RunOutcome Run(const base::Context& ctx, const std::string& dir,
                 const std::string& test_file) const override {
    return runGoTestFile(ctx, dir, test_file);
  }
  std::string Language() const override { return "go"; }
  std::string TestFilePath(const std::string& source) const override {
    std::string s = fp::Clean(source);
    auto [stem, ext] = stemExt(fp::Base(s));
    return fp::Clean(fp::Join(fp::Dir(s), stem + "_test.go"));
  }
};

class vitestRunner final : public Runner {
 public:
  bool Detect(const std::string& dir) const override {
    if (hasKey(readPackageDeps(dir), "vitest")) return true;
    return anyFile(dir, {"vitest.config.ts", "vitest.config.js", "vitest.config.mts",
                         "vitest.config.mjs"});
  }
  std::string DisplayName() const override { return "Vitest"; }
  std::vector<std::string> ExampleGlobs() const override {
    return {"*.test.tsx", "*.test.ts", "*.spec.tsx", "*.spec.ts"};
  }
  std::string GenPromptHint() const override {
    return std::string(
               "Vitest + @testing-library/react in a jsdom environment. Import EVERYTHING you use "
               "explicitly from 'vitest' (describe, it, expect, vi, beforeEach) — do not rely on "
               "globals. Import '@testing-library/react' (render, screen, fireEvent). Prefer "
               "`fireEvent` for user interactions (click, change, submit) — it is always "
               "available. Do NOT import '@testing-library/user-event' unless the project "
               "ALREADY depends on it; never add a new dependency to make a test pass. ") +
           std::string(kReactTestingRules);
  }
  std::string ID() const override { return "vitest"; }
  RunOutcome Run(const base::Context& ctx, const std::string& dir,
                 const std::string& test_file) const override {
    return runWithJSONReporter(ctx, dir, "node_modules/.bin/vitest", test_file,
                               {"run", "--reporter=json"});
  }
  std::string Language() const override { return "typescript"; }
  std::string TestFilePath(const std::string& source) const override {
    return jsTestFilePath(source);
  }
};

class jestRunner final : public Runner {
 public:
  bool Detect(const std::string& dir) const override {
    if (hasKey(readPackageDeps(dir), "jest")) return true;
    return anyFile(dir, {"jest.config.ts", "jest.config.js", "jest.config.mjs"});
  }
  std::string DisplayName() const override { return "Jest"; }
  std::vector<std::string> ExampleGlobs() const override {
    return {"*.test.tsx", "*.test.ts", "*.spec.tsx", "*.spec.ts"};
  }
  std::string GenPromptHint() const override {
    return std::string(
               "Jest + @testing-library/react in a jsdom environment. Import from "
               "'@jest/globals' or use global describe/it/expect, and '@testing-library/react' "
               "(render, screen). ") +
           std::string(kReactTestingRules);
  }
  std::string ID() const override { return "jest"; }
  RunOutcome Run(const base::Context& ctx, const std::string& dir,
                 const std::string& test_file) const override {
    return runWithJSONReporter(ctx, dir, "node_modules/.bin/jest", test_file, {"--json"});
  }
  std::string Language() const override { return "typescript"; }
  std::string TestFilePath(const std::string& source) const override {
    return jsTestFilePath(source);
  }
};

class nodeTestRunner final : public Runner {
 public:
  bool Detect(const std::string& dir) const override {
    auto deps = readPackageDeps(dir);
    if (hasKey(deps, "vitest") || hasKey(deps, "jest")) return false;
    if (!nodeTestScript(dir).empty()) return true;
    return !findExample(dir, {"*.test.mjs", "*.test.cjs"}, "").empty();
  }
  std::string DisplayName() const override { return "node --test"; }
  std::vector<std::string> ExampleGlobs() const override {
    return {"*.test.mjs", "*.test.js", "*.test.cjs", "test/*.mjs"};
  }
  std::string GenPromptHint() const override {
    return "Node's built-in test runner (`node --test`). Write plain ESM: `import { test } from "
           "'node:test'` and `import assert from 'node:assert/strict'`. Each case is "
           "`test('name', () => { assert.equal(actual, expected) })`. No third-party test deps — "
           "do not import vitest/jest/mocha.";
  }
  std::string ID() const override { return "nodetest"; }
  RunOutcome Run(const base::Context& ctx, const std::string& dir,
                 const std::string& test_file) const override {
    return runNodeTestFile(ctx, dir, test_file);
  }
  std::string Language() const override { return "javascript"; }
  std::string TestFilePath(const std::string& source) const override {
    return jsTestFilePath(source);
  }
};

class pytestRunner final : public Runner {
 public:
  bool Detect(const std::string& dir) const override {
    if (anyFile(dir, {"pytest.ini", "conftest.py"})) return true;
    for (const char* name : {"pyproject.toml", "requirements.txt", "setup.cfg"}) {
      auto text = base::ReadFile(fp::Join(dir, name));
      if (text && base::Contains(*text, "pytest")) return true;
    }
    auto entries = base::ReadDir(dir);
    if (!entries) return false;
    for (const auto& e : *entries) {
      if (fp::Match("*_test.py", e.name).value_or(false) ||
          fp::Match("test_*.py", e.name).value_or(false))
        return true;
    }
    return false;
  }
  std::string DisplayName() const override { return "pytest"; }
  std::vector<std::string> ExampleGlobs() const override { return {"test_*.py", "*_test.py"}; }
  std::string GenPromptHint() const override {
    return "pytest. Each case is a function `def test_<snake_name>():` with a docstring equal to "
           "the exact title, using plain `assert`.";
  }
  std::string ID() const override { return "pytest"; }
  RunOutcome Run(const base::Context& ctx, const std::string& dir,
                 const std::string& test_file) const override {
    return runPytestFile(ctx, dir, test_file);
  }
  std::string Language() const override { return "python"; }
  std::string TestFilePath(const std::string& source) const override {
    std::string s = fp::Clean(source);
    auto [stem, ext] = stemExt(fp::Base(s));
    return fp::Clean(fp::Join(fp::Dir(s), "test_" + stem + ".py"));
  }
};

const goTestRunner kGo;
const vitestRunner kVitest;
const jestRunner kJest;
const nodeTestRunner kNode;
const pytestRunner kPytest;

bool skippedFolder(const std::string& name) {
  return name == "node_modules" || name == ".git" || name == ".next" || name == "dist";
}

}  // namespace

base::OrderedJson ToJson(const TestResult& r) {
  return base::Obj()
      .Field("name", r.Name)
      .Field("passed", r.Passed)
      .FieldOmitEmpty("message", r.Message)
      .FieldOmitEmpty("file", r.File)
      .FieldOmitEmpty("line", r.Line)
      .Build();
}

base::OrderedJson ToJson(const RunOutcome& o) {
  base::OrderedJson results = nullptr;
  if (!o.Results.empty()) {
    results = base::OrderedJson::array();
    for (const auto& r : o.Results) results.push_back(ToJson(r));
  }
  return base::Obj()
      .Field("ran", o.Ran)
      .Field("command", o.Command)
      .Field("exitCode", o.ExitCode)
      .Field("results", std::move(results))
      .FieldOmitEmpty("stdout", o.Stdout)
      .FieldOmitEmpty("stderr", o.Stderr)
      .FieldOmitEmpty("err", o.Err)
      .FieldOmitEmpty("suiteError", o.SuiteError)
      .Build();
}

const std::vector<const Runner*>& registry() {
  static const std::vector<const Runner*> runners = {&kVitest, &kJest, &kNode, &kGo, &kPytest};
  return runners;
}

std::pair<const Runner*, std::string> DetectForFile(const std::string& root_in,
                                                    const std::string& file) {
  std::string root = fp::Clean(root_in);
  size_t slash = file.rfind('/');
  size_t dot = file.rfind('.');
  std::string ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    ext = file.substr(dot);
  auto candidates = runnersForExt(ext);
  if (candidates.empty()) return {nullptr, ""};
  std::string first = fp::Dir(fp::Join(root, file));
  for (const auto& dir : dirwalk::UpTo(first, root)) {
    for (const Runner* r : candidates)
      if (r->Detect(dir)) return {r, dir};
  }
  return {nullptr, ""};
}

const Runner* DetectForRoot(const std::string& dir) {
  for (const Runner* r : registry())
    if (r->Detect(dir)) return r;
  return nullptr;
}

std::string findExample(const std::string& root, const std::vector<std::string>& patterns,
                        const std::string& exclude) {
  if (skippedFolder(fp::Base(root))) return "";
  // Depth-first in lexical order with an explicit stack: each frame is a folder's sorted
  // entries and the index of the next one to visit.
  struct Frame {
    std::string rel;
    std::vector<base::DirEntry> entries;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto open = [&](std::string rel) {
    auto entries = base::ReadDir(rel.empty() ? root : fp::Join(root, rel));
    if (entries) stack.push_back({std::move(rel), std::move(*entries), 0});
  };
  open("");
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const base::DirEntry e = top.entries[top.next++];
    std::string rel = top.rel.empty() ? e.name : top.rel + "/" + e.name;
    if (e.is_dir) {
      if (!skippedFolder(e.name)) open(std::move(rel));
      continue;
    }
    if (rel == exclude) continue;
    for (const auto& p : patterns)
      if (fp::Match(p, e.name).value_or(false)) return rel;
  }
  return "";
}

std::string stripCodeFences(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (base::HasPrefix(t, "```")) {
    size_t nl = t.find('\n');
    if (nl != std::string_view::npos) t.remove_prefix(nl + 1);
    t = base::TrimSpace(t);
    if (t.size() > 2 && base::HasSuffix(t, "```")) t.remove_suffix(3);
  }
  std::string out(base::TrimSpace(t));
  out += '\n';
  return out;
}

void configureTestCommand(base::Command& cmd) {
  cmd.own_process_group = true;
  cmd.kill_grace.reset();
  cmd.wait_delay = std::chrono::seconds(2);
}

void configureTestCommand(hostpath::Cmd& cmd) {
  cmd.own_process_group = true;
  cmd.wait_delay = std::chrono::seconds(2);
}

std::vector<std::string> quietNodeEnv() {
  std::vector<std::string> env = hostpath::Environ();
  for (const char* kv : {"CI=true", "NO_COLOR=1", "FORCE_COLOR=0", "COLORS=false"})
    env.emplace_back(kv);
  return env;
}

namespace detail {

std::vector<const Runner*> runnersForExt(std::string_view ext_in) {
  std::string ext(ext_in);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (ext == ".go") return {&kGo};
  if (ext == ".py") return {&kPytest};
  if (ext == ".ts" || ext == ".tsx" || ext == ".js" || ext == ".jsx" || ext == ".mjs" ||
      ext == ".cjs")
    return {&kVitest, &kJest, &kNode};
  return {};
}

bool fileExists(const std::string& path) {
  auto st = base::Stat(path);
  return st && !st->is_dir;
}

bool dirExists(const std::string& path) {
  auto st = base::Stat(path);
  return st && st->is_dir;
}

std::optional<std::map<std::string, std::string>> readPackageDeps(const std::string& dir) {
  auto text = base::ReadFile(fp::Join(dir, "package.json"));
  if (!text) return std::nullopt;
  auto doc = base::DecodeStrict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::map<std::string, std::string> deps;
  for (const char* key : {"dependencies", "devDependencies"}) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_object()) return std::nullopt;  // a decoder into a map rejects it
    for (const auto& [name, v] : it->items()) {
      if (!v.is_string()) return std::nullopt;
      deps[name] = v.get<std::string>();
    }
  }
  return deps;
}

std::string nodeTestScript(const std::string& dir) {
  auto text = base::ReadFile(fp::Join(dir, "package.json"));
  if (!text) return "";
  auto doc = base::DecodeStrict(*text);
  if (!doc || !doc->is_object()) return "";
  auto scripts = doc->find("scripts");
  if (scripts == doc->end() || !scripts->is_object()) return "";
  auto test = scripts->find("test");
  if (test == scripts->end() || !test->is_string()) return "";
  std::string s = test->get<std::string>();
  if (base::Contains(s, "node --test") || base::Contains(s, "node:test")) return s;
  return "";
}

std::string jsTestFilePath(const std::string& source) {
  std::string s = fp::Clean(source);
  std::string dir = fp::Dir(s);
  std::string base = fp::Base(s);
  auto [stem, ext] = stemExt(base);
  if (ext.empty()) ext = ".tsx";
  if (fp::Base(dir) == "__tests__" || base::HasSuffix(stem, ".test") ||
      base::HasSuffix(stem, ".spec"))
    return source;
  return fp::Clean(fp::Join(dir, "__tests__", stem + ".test" + ext));
}

}  // namespace detail

}  // namespace tessivane::testrunner
