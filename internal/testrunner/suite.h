// Running all tests of a project folder with the runner its markers select.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json_fwd.h"

namespace tessivane::testrunner {

struct RunSuiteOpts {
  bool GoRace = false;
  int GoRuns = 0;  // above 1: each Go test runs this many times
};

struct TestFailure {
  std::string Name;
  std::string File;  // relative to the project folder when inside it
  int Line = 0;
  std::string Message;
  std::string Identity;  // never serialised
};

// The result of a suite run; the zero value means no runner applies.
struct SuiteOutcome {
  bool Ran = false;
  std::string Tool;
  std::string Command;
  int Passed = 0;
  int Failed = 0;
  int Total = 0;
  int ExitCode = 0;
  std::string Output;
  std::string Err;
  std::string SuiteError;
  std::vector<std::string> Failures;
  std::vector<TestFailure> FailureDetails;
};

base::OrderedJson ToJson(const TestFailure& f);
base::OrderedJson ToJson(const SuiteOutcome& o);

SuiteOutcome RunSuite(const base::Context& ctx, const std::string& dir);
SuiteOutcome RunSuiteWith(const base::Context& ctx, const std::string& dir,
                          const RunSuiteOpts& opts);

SuiteOutcome runGoSuiteWithRuns(const base::Context& ctx, const std::string& dir, bool race,
                                int runs);
// "-timeout=..." leaving the caller a reserve of its deadline, or "" without a usable deadline.
std::string goSuiteTimeoutFlag(const base::Context& ctx);
bool hasRootGoTestFile(const std::string& dir);
bool isModulelessGoWorkspace(const std::string& dir);
std::string goSuiteOutput(const std::string& stderr_text, const std::string& stdout_text);
SuiteOutcome runNodeSuite(const base::Context& ctx, const std::string& dir,
                          const std::string& tool, const std::string& program,
                          const std::vector<std::string>& args);
SuiteOutcome runNodeTestSuite(const base::Context& ctx, const std::string& dir);
std::vector<std::string> nodeTestScriptFiles(const std::string& dir);
SuiteOutcome runPytestSuite(const base::Context& ctx, const std::string& dir);
void relativizeFailureFiles(SuiteOutcome& outcome, const std::string& dir);

}  // namespace tessivane::testrunner
