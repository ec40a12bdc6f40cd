#include "services/agentloop/test_command.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/projecttoolchain/projecttoolchain.h"
#include "internal/testrunner/testrunner.h"

namespace tessivane::services {
namespace {

bool exists(const std::string& dir, const char* name) {
  return base::Exists(base::filepath::Join(dir, name));
}

bool anyExists(const std::string& dir, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (exists(dir, n)) return true;
  return false;
}

// Whether a file directly in the folder matches one of the patterns.
bool topLevelMatch(const std::string& dir, std::initializer_list<const char*> patterns) {
  auto entries = base::ReadDir(dir);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    for (const char* p : patterns)
      if (auto m = base::filepath::Match(p, e.name); m && *m) return true;
  }
  return false;
}

}  // namespace

bool packageHasTestScript(const std::string& dir) {
  auto data = base::ReadFile(base::filepath::Join(dir, "package.json"));
  if (!data) return false;
  auto parsed = base::DecodeStrict(*data);
  if (!parsed || !parsed->is_object()) return false;
  const auto& j = *parsed;
  auto scripts = j.find("scripts");
  if (scripts == j.end() || scripts->is_null()) return false;
  if (!scripts->is_object()) return false;
  // The whole table must decode as text values, as a table of string to string would.
  for (const auto& [_, v] : scripts->items())
    if (!v.is_string()) return false;
  auto test = scripts->find("test");
  return test != scripts->end() && !base::TrimSpace(test->get<std::string>()).empty();
}

std::vector<std::string> detectedNodeFrameworkCommand(const std::string& dir) {
  const auto* runner = testrunner::DetectForRoot(dir);
  if (!runner) return {};
  const auto id = runner->ID();
  if (id == "vitest") return {"vitest", "run"};
  if (id == "nodetest") return {"node", "--test"};
  if (id == "jest") return {"jest"};
  return {};
}

bool isNodeTestFileName(std::string_view name, std::string_view rel) {
  const std::string lower = base::ToLower(name);
  const auto slash = lower.rfind('/');
  const auto dot = lower.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string ext = lower.substr(dot);
  if (ext != ".js" && ext != ".mjs" && ext != ".cjs") return false;
  const std::string stem = lower.substr(0, dot);
  const std::string relLower = base::ToLower(rel);
  size_t start = 0;
  while (start <= relLower.size()) {
    auto end = relLower.find('/', start);
    if (end == std::string::npos) end = relLower.size();
    const auto seg = relLower.substr(start, end - start);
    if (seg == "test" || seg == "spec" || seg == "tests" || seg == "__tests__") return true;
    start = end + 1;
  }
  if (stem.size() >= 5) {
    for (const char* suf : {".test", ".spec", "_test", "-test", "_spec", "-spec"})
      if (base::HasSuffix(stem, suf)) return true;
    for (const char* pre : {"test_", "test-", "spec_", "spec-"})
      if (base::HasPrefix(stem, pre)) return true;
  }
  return stem == "test" || stem == "spec";
}

std::vector<std::string> bareNodeTestFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  static const std::set<std::string> skip = {".git",  "dist",   ".next",
                                             "build", "vendor", "node_modules"};
  if (skip.count(base::filepath::Base(dir))) return out;
  // Folders still to read, as paths relative to `dir` ("" for `dir` itself). A folder that
  // cannot be read, or an entry that cannot be looked at, is passed over: the rest of the
  // workspace is still walked.
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    const std::string relDir = std::move(pending.back());
    pending.pop_back();
    const fs::path abs = relDir.empty() ? fs::path(dir) : fs::path(dir) / relDir;
    std::error_code ec;
    fs::directory_iterator it(abs, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      const std::string name = entry.path().filename().string();
      const std::string rel = relDir.empty() ? name : relDir + "/" + name;
      std::error_code sec;
      const bool isDir = entry.is_directory(sec) && !entry.is_symlink(sec);
      if (isDir) {
        if (!skip.count(name)) pending.push_back(rel);
        continue;
      }
      if (isNodeTestFileName(name, rel)) out.push_back(rel);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> detectTestCommand(const std::string& dir) {
  if (dir.empty()) return {};
  const auto framework = detectedNodeFrameworkCommand(dir);
  if (exists(dir, "go.mod")) return {"go", "test", "./..."};
  if (exists(dir, "package.json") && packageHasTestScript(dir)) {
    auto cfg = projecttoolchain::DetectNode(dir);
    if (!cfg) return {};
    if (cfg->Manager == "bun") return {cfg->Manager, "run", "test"};
    return {cfg->Manager, "test"};
  }
  if (anyExists(dir,
                {"pytest.ini", "pyproject.toml", "requirements.txt", "setup.cfg", "conftest.py"})) {
    auto cmd = projecttoolchain::PythonCommand(dir, {"-m", "pytest", "-q"});
    if (!cmd.empty() && cmd[0] == "python3") return {"pytest", "-q"};
    return cmd;
  }
  if (exists(dir, "Cargo.toml")) return {"cargo", "test"};
  if (exists(dir, "pom.xml")) return {"mvn", "-q", "test"};
  if (anyExists(dir,
                {"build.gradle", "build.gradle.kts", "settings.gradle", "settings.gradle.kts"}))
    return {"gradle", "test"};
  if (!framework.empty()) {
    const bool nodeTest = framework == std::vector<std::string>{"node", "--test"};
    if (!nodeTest || exists(dir, "package.json")) return framework;
  }
  if (topLevelMatch(dir, {"*_test.py", "test_*.py"})) return {"pytest", "-q"};
  if (topLevelMatch(dir, {"*_test.go"})) return {"go", "test", "./..."};
  auto files = bareNodeTestFiles(dir);
  if (!files.empty()) {
    std::vector<std::string> cmd = {"node", "--test"};
    cmd.insert(cmd.end(), files.begin(), files.end());
    return cmd;
  }
  return {};
}

}  // namespace tessivane::services
