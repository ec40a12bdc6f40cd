// The project's own test runners (go test, Vitest, Jest, the Node test runner, pytest): how one
// is chosen for a source file or a project folder, where its tests go, and the settings every
// test command shares.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json_fwd.h"
#include "internal/base/process.h"
#include "internal/hostpath/hostpath.h"

namespace tessivane::testrunner {

// The result of one test.
struct TestResult {
  std::string Name;
  bool Passed = false;
  std::string Message;   // condensed failure evidence
  std::string Identity;  // tells equal display names apart within one run; never serialised
  std::string File;
  int Line = 0;
};

// The result of running one test file.
struct RunOutcome {
  bool Ran = false;
  std::string Command;
  int ExitCode = 0;  // -1 when ended by a signal
  std::vector<TestResult> Results;
  std::string Stdout;
  std::string Stderr;
  std::string Err;
  std::string SuiteError;
};

base::OrderedJson ToJson(const TestResult& r);
base::OrderedJson ToJson(const RunOutcome& o);

// One test runner. Implementations are stateless.
class Runner {
 public:
  virtual ~Runner() = default;
  // Whether this runner's markers are present in `dir`.
  virtual bool Detect(const std::string& dir) const = 0;
  virtual std::string DisplayName() const = 0;
  // File-name patterns that existing tests of this runner match.
  virtual std::vector<std::string> ExampleGlobs() const = 0;
  // How tests for this runner are written, for a model that writes one.
  virtual std::string GenPromptHint() const = 0;
  virtual std::string ID() const = 0;
  virtual std::string Language() const = 0;
  // Runs one test file (relative to the runner folder `dir`, forward slashes).
  virtual RunOutcome Run(const base::Context& ctx, const std::string& dir,
                         const std::string& test_file) const = 0;
  // Where the test of `source` (relative to the runner folder, forward slashes) goes.
  virtual std::string TestFilePath(const std::string& source) const = 0;
};

// Runs one test file with Vitest or Jest writing a JSON report; `program` is relative to dir.
RunOutcome runWithJSONReporter(const base::Context& ctx, const std::string& dir,
                               const std::string& program, const std::string& test_file,
                               const std::vector<std::string>& args);

// The five runners in tie-break order: Vitest, Jest, Node test runner, go test, pytest.
const std::vector<const Runner*>& registry();

// The runner for `file` (relative to root) and the folder it applies in; the nearest folder wins
// over candidate order. Nothing applies: {nullptr, ""}.
std::pair<const Runner*, std::string> DetectForFile(const std::string& root,
                                                    const std::string& file);
// The first runner of registry() whose Detect accepts `dir`, or nullptr.
const Runner* DetectForRoot(const std::string& dir);

// One existing file under root whose base name matches one of `patterns`, relative to root, or
// "". Dependency and build folders are skipped; `exclude` (relative to root) never matches.
std::string findExample(const std::string& root, const std::vector<std::string>& patterns,
                        const std::string& exclude);
// The text without a surrounding Markdown code fence, ending in exactly one line break.
std::string stripCodeFences(std::string_view text);

// Own process group, SIGKILL to the group when the context ends, a 2 s wait delay.
void configureTestCommand(base::Command& cmd);
void configureTestCommand(hostpath::Cmd& cmd);
// The host environment plus CI=true, NO_COLOR=1, FORCE_COLOR=0 and COLORS=false.
std::vector<std::string> quietNodeEnv();

namespace detail {
std::vector<const Runner*> runnersForExt(std::string_view ext);
bool fileExists(const std::string& path);
bool dirExists(const std::string& path);
std::optional<std::map<std::string, std::string>> readPackageDeps(const std::string& dir);
std::string nodeTestScript(const std::string& dir);
std::string jsTestFilePath(const std::string& source);
RunOutcome runGoTestFile(const base::Context& ctx, const std::string& dir,
                         const std::string& test_file);
RunOutcome runNodeTestFile(const base::Context& ctx, const std::string& dir,
                           const std::string& test_file);
RunOutcome runPytestFile(const base::Context& ctx, const std::string& dir,
                         const std::string& test_file);
}  // namespace detail

}  // namespace tessivane::testrunner
