// Running one test file with each runner.
#include <re2/re2.h>

#include "internal/base/files.h"
#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/projecttoolchain/projecttoolchain.h"
#include "internal/testrunner/command.h"
#include "internal/testrunner/deps.h"
#include "internal/testrunner/output.h"
#include "internal/testrunner/testrunner.h"

namespace tessivane::testrunner {

namespace fp = base::filepath;

namespace {

constexpr size_t kStreamTail = 2000;

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Runs the prepared command and fills the shared fields; returns the full standard output and
// error.
detail::Captured runInto(RunOutcome& o, const base::Context& ctx, hostpath::Cmd cmd) {
  auto c = detail::runTestCommand(ctx, std::move(cmd));
  o.Stdout = tail(c.out, kStreamTail);
  o.Stderr = tail(c.err, kStreamTail);
  o.ExitCode = c.exit_code;
  o.Err = c.error;
  return c;
}

}  // namespace

RunOutcome runWithJSONReporter(const base::Context& ctx, const std::string& dir,
                               const std::string& program, const std::string& test_file,
                               const std::vector<std::string>& runner_args) {
  RunOutcome o;
  o.Ran = true;
  std::string name = fp::Base(program);
  if (std::string hint = missingDepsHint(dir, name); !hint.empty()) {
    o.SuiteError = hint;
    return o;
  }
  detail::TempReport report("tessivane-test-");
  if (!report.error().empty()) {
    o.Err = report.error();
    return o;
  }
  std::vector<std::string> args = runner_args;
  args.push_back("--outputFile=" + report.path());
  args.push_back(test_file);
  std::string joined = fp::Join(dir, program);
  std::string prog;
  if (detail::fileExists(joined)) {
    prog = joined;
  } else {
    prog = "npx";
    args.insert(args.begin(), name);
  }
  o.Command = prog + " " + joinWords(args);
  hostpath::Cmd cmd = hostpath::Command(prog, args);
  cmd.dir = dir;
  cmd.env = quietNodeEnv();
  hostpath::PrepareProject(&cmd);
  auto c = runInto(o, ctx, std::move(cmd));
  auto text = base::ReadFile(report.path());
  std::string report_text = text && !base::TrimSpace(*text).empty() ? std::move(*text) : c.out;
  auto parsed = parseJestJSON(report_text);
  o.Results = std::move(parsed.results);
  o.SuiteError = parsed.suite_error;
  if (o.Results.empty() && o.SuiteError.empty())
    o.SuiteError = depErrorFromOutput(dir, c.err + "\n" + c.out);
  return o;
}

namespace detail {

RunOutcome runGoTestFile(const base::Context& ctx, const std::string& dir,
                         const std::string& test_file) {
  RunOutcome o;
  o.Ran = true;
  size_t slash = test_file.rfind('/');
  std::string pkg = "./" + (slash == std::string::npos ? std::string(".") : test_file.substr(0, slash));
  o.Command = "go test -json -run . " + pkg;
  hostpath::Cmd cmd = hostpath::Command("go", {"test", "-json", "-run", ".", pkg});
  cmd.dir = dir;
  auto c = runInto(o, ctx, std::move(cmd));
  o.Results = parseGoTestJSON(c.out);
  return o;
}

RunOutcome runNodeTestFile(const base::Context& ctx, const std::string& dir,
                           const std::string& test_file) {
  static const RE2 tapOK("(?m)^(ok|not ok)\\s+(\\d+)[^\\S\\n]*-?[^\\S\\n]*(.*)$");
  RunOutcome o;
  o.Ran = true;
  std::vector<std::string> args = {"--test", "--test-reporter=tap", test_file};
  o.Command = "node " + joinWords(args);
  hostpath::Cmd cmd = hostpath::Command("node", args);
  cmd.dir = dir;
  cmd.env = quietNodeEnv();
  hostpath::PrepareProject(&cmd);
  auto c = runInto(o, ctx, std::move(cmd));
  re2::StringPiece input(c.out);
  std::string status, number, desc;
  while (RE2::FindAndConsume(&input, tapOK, &status, &number, &desc)) {
    TestResult r;
    r.Name = std::string(base::TrimSpace(desc));
    r.Passed = status == "ok";
    o.Results.push_back(std::move(r));
  }
  return o;
}

RunOutcome runPytestFile(const base::Context& ctx, const std::string& dir,
                         const std::string& test_file) {
  static const RE2 pytestLine("(?m)^(.+?)::([A-Za-z0-9_]+)\\s+(PASSED|FAILED|ERROR)");
  auto words = projecttoolchain::PythonCommand(
      dir, {"-m", "pytest", test_file, "-v", "--no-header", "-p", "no:cacheprovider"});
  if (!words.empty() && words.front() == "python3") {
    words.erase(words.begin(), words.begin() + 3);
    words.insert(words.begin(), "pytest");
  }
  RunOutcome o;
  o.Ran = true;
  o.Command = joinWords(words);
  hostpath::Cmd cmd =
      hostpath::Command(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
  cmd.dir = dir;
  hostpath::PrepareProject(&cmd);
  auto c = runInto(o, ctx, std::move(cmd));
  re2::StringPiece input(c.out);
  std::string path, name, status;
  while (RE2::FindAndConsume(&input, pytestLine, &path, &name, &status)) {
    TestResult r;
    r.Name = std::string(base::TrimPrefix(name, "test_"));
    std::replace(r.Name.begin(), r.Name.end(), '_', ' ');
    r.Passed = status == "PASSED";
    o.Results.push_back(std::move(r));
  }
  return o;
}

}  // namespace detail

}  // namespace tessivane::testrunner
