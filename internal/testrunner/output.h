// Reading what test runners print: Go test events, Jest/Vitest JSON reports, TAP from the Node
// test runner, and short failure evidence. Nothing here fails: malformed input gives fewer
// results.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/testrunner/testrunner.h"

namespace tessivane::testrunner {

// The text without terminal control sequences.
std::string stripANSI(std::string_view s);
// The cleaned (escape-free, trimmed) text, or "…" and its last n bytes when it is longer.
std::string tail(std::string_view s, size_t n);
// The head of a failure message, without stack frames and DOM dumps.
std::string condenseFailureMessage(std::string_view msg);

// "pkg::test", or the test alone without a package.
std::string goTestIdentity(std::string_view pkg, std::string_view test);
// The finished tests of a "go test -json" stream in order of first appearance.
std::vector<TestResult> parseGoTestJSON(std::string_view stream);
bool goTestFailureDiagnostic(std::string_view line);
std::string appendGoTestDiagnostic(std::string text, std::string_view line, int limit);
// Per package, its output from its first diagnostic line on, up to `limit` bytes; empty when
// the limit is not positive.
std::map<std::string, std::string> goTestPackageDiagnostics(std::string_view stream, int limit);
std::string goTestPackageDiagnosticText(std::string_view stream, int limit);
std::string joinGoTestEvidence(std::string_view evidence, std::string_view diagnostics);

struct JestParse {
  std::vector<TestResult> results;
  std::string suite_error;
};
// The tests of a Jest or Vitest JSON report found in `text`.
JestParse parseJestJSON(std::string_view text);

struct TAPCounts {
  int passed = 0;
  int failed = 0;
  std::vector<std::string> failed_names;
};
TAPCounts parseTAP(std::string_view out);

}  // namespace tessivane::testrunner
