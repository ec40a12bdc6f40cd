#include "internal/testrunner/suite.h"

#include <re2/re2.h>

#include <chrono>

#include "internal/base/files.h"
#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/system.h"
#include "internal/projecttoolchain/projecttoolchain.h"
#include "internal/testrunner/command.h"
#include "internal/testrunner/deps.h"
#include "internal/testrunner/output.h"
#include "internal/testrunner/testrunner.h"

namespace tessivane::testrunner {

namespace fp = base::filepath;

namespace {

constexpr size_t kOutputTail = 4000;
constexpr int kGoDiagnosticsLimit = 2800;
constexpr size_t kNodeLoadTail = 1500;
constexpr const char* kNoResults =
    "Test suite exited with a non-zero status but produced no parseable results.";

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

void countResults(SuiteOutcome& o, const std::vector<TestResult>& results) {
  for (const auto& r : results) {
    ++o.Total;
    if (r.Passed) {
      ++o.Passed;
    } else {
      ++o.Failed;
      o.Failures.push_back(r.Name);
      o.FailureDetails.push_back({r.Name, r.File, r.Line, r.Message, r.Identity});
    }
  }
}

void noResultsCheck(SuiteOutcome& o) {
  if (o.Total == 0 && o.SuiteError.empty() && o.Err.empty() && o.ExitCode != 0)
    o.SuiteError = kNoResults;
}

void takeRun(SuiteOutcome& o, const detail::Captured& c) {
  o.ExitCode = c.exit_code;
  o.Err = c.error;
}

std::string formatSeconds(int64_t total) {
  int64_t h = total / 3600, m = (total % 3600) / 60, s = total % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + "s";
  return out;
}

}  // namespace

base::OrderedJson ToJson(const TestFailure& f) {
  return base::Obj()
      .Field("name", f.Name)
      .FieldOmitEmpty("file", f.File)
      .FieldOmitEmpty("line", f.Line)
      .FieldOmitEmpty("message", f.Message)
      .Build();
}

base::OrderedJson ToJson(const SuiteOutcome& o) {
  base::OrderedJson details = base::OrderedJson::array();
  for (const auto& f : o.FailureDetails) details.push_back(ToJson(f));
  return base::Obj()
      .Field("ran", o.Ran)
      .Field("tool", o.Tool)
      .Field("command", o.Command)
      .Field("passed", o.Passed)
      .Field("failed", o.Failed)
      .Field("total", o.Total)
      .Field("exitCode", o.ExitCode)
      .FieldOmitEmpty("output", o.Output)
      .FieldOmitEmpty("err", o.Err)
      .FieldOmitEmpty("suiteError", o.SuiteError)
      .FieldOmitEmpty("failures", o.Failures)
      .FieldOmitEmpty("failureDetails", std::move(details))
      .Build();
}

SuiteOutcome RunSuite(const base::Context& ctx, const std::string& dir) {
  return RunSuiteWith(ctx, dir, {});
}

SuiteOutcome RunSuiteWith(const base::Context& ctx, const std::string& dir,
                          const RunSuiteOpts& opts) {
  const Runner* r = DetectForRoot(dir);
  std::string id = r ? r->ID() : "";
  if (id == "vitest")
    return runNodeSuite(ctx, dir, "Vitest", "node_modules/.bin/vitest", {"run", "--reporter=json"});
  if (id == "jest") return runNodeSuite(ctx, dir, "Jest", "node_modules/.bin/jest", {"--json"});
  if (id == "nodetest") return runNodeTestSuite(ctx, dir);
  if (id == "pytest") return runPytestSuite(ctx, dir);
  if (id == "gotest" || (r == nullptr && hasRootGoTestFile(dir)))
    return runGoSuiteWithRuns(ctx, dir, opts.GoRace, opts.GoRuns);
  return {};
}

std::string goSuiteTimeoutFlag(const base::Context& ctx) {
  auto deadline = ctx.GetDeadline();
  if (!deadline) return "";
  auto remaining = *deadline - base::Clock::now();
  if (remaining <= base::Clock::duration::zero()) return "";
  auto reserve = remaining >= std::chrono::seconds(10)
                     ? std::chrono::duration_cast<base::Clock::duration>(std::chrono::seconds(5))
                     : remaining / 5;
  auto budget = std::chrono::duration_cast<std::chrono::seconds>(remaining - reserve);
  if (budget < std::chrono::seconds(1)) return "";
  return "-timeout=" + formatSeconds(budget.count());
}

bool hasRootGoTestFile(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries) return false;
  for (const auto& e : *entries)
    if (fp::Match("*_test.go", e.name).value_or(false)) return true;
  return false;
}

bool isModulelessGoWorkspace(const std::string& dir) {
  return !detail::fileExists(fp::Join(dir, "go.mod")) &&
         !detail::fileExists(fp::Join(dir, "go.work"));
}

std::string goSuiteOutput(const std::string& stderr_text, const std::string& stdout_text) {
  std::string diag = goTestPackageDiagnosticText(stdout_text, kGoDiagnosticsLimit);
  if (diag.empty()) return tail(stderr_text + stdout_text, kOutputTail);
  std::string out = "Failure diagnostics:\n" + diag + "\n\nLatest runner output:\n" +
                    tail(stderr_text + stdout_text, 3955 - diag.size());
  return std::string(base::TrimSpace(out));
}

SuiteOutcome runGoSuiteWithRuns(const base::Context& ctx, const std::string& dir, bool race,
                                int runs) {
  std::string timeout = goSuiteTimeoutFlag(ctx);
  std::string count = runs > 1 ? "-count=" + std::to_string(runs) : "";
  std::vector<std::string> args = {"test", "-json"};
  std::vector<std::string> shown = {"go", "test"};
  if (race) {
    args.push_back("-race");
    shown.push_back("-race");
  }
  if (!count.empty()) {
    args.push_back(count);
    shown.push_back(count);
  }
  if (!timeout.empty()) args.push_back(timeout);
  args.push_back("./...");
  shown.push_back("./...");
  shown.push_back("-json");
  if (!timeout.empty()) shown.push_back(timeout);

  SuiteOutcome o;
  o.Ran = true;
  o.Tool = "go test";
  o.Command = joinWords(shown);
  hostpath::Cmd cmd = hostpath::Command("go", args);
  cmd.dir = dir;
  if (isModulelessGoWorkspace(dir)) {
    for (auto& kv : base::ProcessEnvironment().Environ())
      if (!base::HasPrefix(kv, "GO111MODULE=")) cmd.env.push_back(std::move(kv));
    cmd.env.emplace_back("GO111MODULE=off");
    o.Command = "GO111MODULE=off " + o.Command;
  }
  auto c = detail::runTestCommand(ctx, std::move(cmd));
  o.Output = goSuiteOutput(c.err, c.out);
  takeRun(o, c);
  countResults(o, parseGoTestJSON(c.out));
  noResultsCheck(o);
  return o;
}

SuiteOutcome runNodeSuite(const base::Context& ctx, const std::string& dir,
                          const std::string& tool, const std::string& program,
                          const std::vector<std::string>& runner_args) {
  SuiteOutcome o;
  o.Ran = true;
  o.Tool = tool;
  std::string name = fp::Base(program);
  if (std::string hint = missingDepsHint(dir, name); !hint.empty()) {
    o.SuiteError = hint;
    return o;
  }
  detail::TempReport report("tessivane-suite-");
  if (!report.error().empty()) {
    o.Err = report.error();
    return o;
  }
  std::vector<std::string> args = runner_args;
  args.push_back("--outputFile=" + report.path());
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
  auto c = detail::runTestCommand(ctx, std::move(cmd));
  o.Output = tail(c.err + c.out, kOutputTail);
  takeRun(o, c);
  auto text = base::ReadFile(report.path());
  std::string report_text =
      text && !base::TrimSpace(*text).empty() ? std::move(*text) : c.out;
  auto parsed = parseJestJSON(report_text);
  o.SuiteError = parsed.suite_error;
  if (parsed.results.empty() && parsed.suite_error.empty()) {
    std::string dep = depErrorFromOutput(dir, c.err + "\n" + c.out);
    if (!dep.empty()) o.SuiteError = dep;
  }
  countResults(o, parsed.results);
  noResultsCheck(o);
  relativizeFailureFiles(o, dir);
  return o;
}

std::vector<std::string> nodeTestScriptFiles(const std::string& dir) {
  std::string script = detail::nodeTestScript(dir);
  std::vector<std::string> out;
  for (std::string_view w : base::Fields(script)) {
    if (base::HasPrefix(w, "-") || w == "node" || w == "--test") continue;
    if (base::Contains(w, ".test.") || base::HasSuffix(w, ".mjs") || base::HasSuffix(w, ".js") ||
        base::HasSuffix(w, ".cjs") || base::Contains(w, "/"))
      out.push_back(fp::Clean(w));
  }
  return out;
}

SuiteOutcome runNodeTestSuite(const base::Context& ctx, const std::string& dir) {
  SuiteOutcome o;
  o.Ran = true;
  o.Tool = "node --test";
  std::vector<std::string> args = {"--test", "--test-reporter=tap"};
  for (auto& f : nodeTestScriptFiles(dir)) args.push_back(std::move(f));
  o.Command = "node " + joinWords(args);
  hostpath::Cmd cmd = hostpath::Command("node", args);
  cmd.dir = dir;
  cmd.env = quietNodeEnv();
  hostpath::PrepareProject(&cmd);
  auto c = detail::runTestCommand(ctx, std::move(cmd));
  o.Output = tail(c.err + c.out, kOutputTail);
  takeRun(o, c);
  auto tap = parseTAP(c.out);
  o.Passed = tap.passed;
  o.Failed = tap.failed;
  o.Total = tap.passed + tap.failed;
  for (const auto& n : tap.failed_names) {
    o.Failures.push_back(n);
    o.FailureDetails.push_back({n, "", 0, "", ""});
  }
  if (o.Total == 0 && (o.ExitCode != 0 || !o.Err.empty()))
    o.SuiteError = "node --test produced no test results (load/parse error):\n" +
                   tail(c.err + c.out, kNodeLoadTail);
  return o;
}

SuiteOutcome runPytestSuite(const base::Context& ctx, const std::string& dir) {
  static const RE2 pytestSummaryRe("(\\d+) (passed|failed|error|errors)");
  auto words = projecttoolchain::PythonCommand(dir, {"-m", "pytest", "-q"});
  SuiteOutcome o;
  o.Ran = true;
  o.Tool = "pytest";
  o.Command = joinWords(words);
  hostpath::Cmd cmd = hostpath::Command(words.front(),
                                        std::vector<std::string>(words.begin() + 1, words.end()));
  cmd.dir = dir;
  hostpath::PrepareProject(&cmd);
  auto c = detail::runTestCommand(ctx, std::move(cmd));
  o.Output = tail(c.out + c.err, kOutputTail);
  takeRun(o, c);
  std::string both = c.out + c.err;
  re2::StringPiece input(both);
  std::string num, word;
  while (RE2::FindAndConsume(&input, pytestSummaryRe, &num, &word)) {
    int n = std::atoi(num.c_str());
    if (word == "passed")
      o.Passed += n;
    else
      o.Failed += n;
  }
  o.Total = o.Passed + o.Failed;
  if (o.Total == 0 && o.Err.empty()) {
    if (o.ExitCode == 0)
      o.Passed = 1;
    else
      o.Failed = 1;
    o.Total = 1;
  }
  return o;
}

void relativizeFailureFiles(SuiteOutcome& outcome, const std::string& dir) {
  for (auto& f : outcome.FailureDetails) {
    if (!base::HasPrefix(f.File, "/")) continue;
    auto rel = fp::Rel(dir, f.File);
    if (!rel || base::HasPrefix(*rel, "..")) continue;
    f.File = *rel;
  }
}

}  // namespace tessivane::testrunner
