// Test contracts of one source file: the file's enabled test checks are run with the project's
// own test runner, from the test file recorded on them, and each gets the outcome of the test
// that reports for it.
#include <nlohmann/json.hpp>

#include "internal/base/filepath.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/testrunner/testrunner.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

constexpr auto kTestRunLimit = std::chrono::seconds(180);

std::string normalizeTestName(std::string_view s) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u))
      out.push_back(static_cast<char>(std::tolower(u)));
    else if (!out.empty() && out.back() != ' ')
      out.push_back(' ');
  }
  return std::string(base::TrimSpace(out));
}

// The result that reports for a test: the one whose name equals the test's recorded name or
// text (compared without case and punctuation), else the only result of a one-test file.
const testrunner::TestResult* resultFor(const ContractCheck& test,
                                        const std::vector<testrunner::TestResult>& results,
                                        size_t tests) {
  std::string byName = normalizeTestName(test.TestName);
  std::string byText = normalizeTestName(test.Text);
  for (const auto& r : results) {
    std::string n = normalizeTestName(r.Name);
    if (!n.empty() && (n == byName || n == byText)) return &r;
  }
  if (tests == 1 && results.size() == 1) return &results.front();
  return nullptr;
}

}  // namespace

void ContractChecksService::runFileTests(std::string_view rootIn, std::string_view id) {
  auto started = std::chrono::steady_clock::now();
  if (!repo_) return;
  auto first = repo_->Get(rootIn, id);
  if (!first) return;
  std::string root = first->ProjectRoot.empty() ? projectRoot() : first->ProjectRoot;
  std::string file = first->FilePath;
  std::string language = languageForPath(file);
  auto listed = repo_->List(rootIn, first->ScopeType, first->ScopeID);
  std::vector<ContractCheck> tests;
  if (listed)
    for (const auto& r : *listed)
      if (r.Enabled && r.Kind == "test") tests.push_back(r);
  if (tests.empty()) return;
  for (auto& t : tests) {
    t.Status = "running";
    (void)saveAndSync(t);
  }
  refreshSidecar(first->ScopeType, first->ScopeID, first->FilePath);

  auto store = [&](ContractCheck& t) {
    t.LastRunAt = nowRFC();
    if (auto st = saveAndSync(t); !st)
      base::Log("contract checks")
          .Warn("contract checks: persist test outcome",
                {{"check_id", t.ID}, {"err", st.error().message()}});
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    trackEvent(
        "contract_test_evaluated",
        base::Json{
            {"check_id", t.ID}, {"status", t.Status}, {"duration_ms", ms}, {"language", language}});
  };
  auto failAll = [&](std::string_view status, std::string_view detail) {
    for (auto& t : tests) {
      t.Status = std::string(status);
      t.Detail = std::string(detail);
      store(t);
    }
    refreshSidecar(first->ScopeType, first->ScopeID, first->FilePath);
  };

  if (file.empty()) return failAll("error", "Tests must be bound to a source file.");
  auto [runner, folder] = testrunner::DetectForFile(root, file);
  if (!runner) {
    std::string base = base::filepath::Base(file);
    auto dot = base.rfind('.');
    std::string what = dot == std::string::npos ? "these" : "." + base.substr(dot + 1);
    return failAll("error", "No test framework is configured for " + what +
                                " files here. Add one (e.g. Vitest/Jest for TS/JS, or a go.mod for "
                                "Go) so tests can run.");
  }
  // The test file recorded on the tests, relative to the project root; it must lie beneath the
  // runner's folder.
  std::string testFile;
  for (const auto& t : tests)
    if (!base::TrimSpace(t.TestFilePath).empty()) {
      testFile = std::string(base::TrimSpace(t.TestFilePath));
      break;
    }
  if (testFile.empty())
    return failAll("error", "No test file has been written for these tests yet.");
  std::string abs = base::filepath::Join(root, testFile);
  auto rel = base::filepath::Rel(folder, abs);
  auto fromRoot = base::filepath::Rel(root, abs);
  if (base::filepath::IsAbs(testFile) || !rel || *rel == ".." || base::HasPrefix(*rel, "../") ||
      !fromRoot || base::HasPrefix(*fromRoot, "../"))
    return failAll(
        "error", "Could not resolve the test file under the test runner: " + base::Quote(testFile));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kTestRunLimit);
  auto outcome = runner->Run(ctx, folder, *rel);
  cancel();

  auto source = readScopeSourceForValidationAtWith(first->ScopeType, first->ScopeID,
                                                   first->FilePath, root, nullptr);
  std::string src = source ? source->source : "";
  for (auto& t : tests) {
    t.TestFilePath = *fromRoot;
    if (base::TrimSpace(t.TestName).empty()) t.TestName = t.Text;
    t.SourceFingerprint = ruleSourceFingerprint(src, t.Text);
    if (const auto* r = resultFor(t, outcome.Results, tests.size())) {
      if (!base::TrimSpace(r->Name).empty()) t.TestName = r->Name;
      if (r->Passed) {
        t.Status = "passing";
        t.Detail = "Passed \u00b7 " + runner->DisplayName();
      } else {
        t.Status = "failing";
        std::string msg(base::TrimSpace(r->Message));
        t.Detail = msg.empty() ? "Test assertion failed." : msg;
      }
    } else if (!outcome.SuiteError.empty()) {
      t.Status = "error";
      t.Detail = "Test suite failed to load: " + outcome.SuiteError;
    } else if (outcome.Err.empty() && outcome.Ran) {
      t.Status = "error";
      if (!outcome.Results.empty()) {
        t.Detail = "This case was not found in the generated test file.";
      } else {
        std::string out(base::TrimSpace(outcome.Stderr));
        if (out.empty()) out = std::string(base::TrimSpace(outcome.Stdout));
        t.Detail = "No results parsed from " + runner->DisplayName() + ". " +
                   std::string(base::TruncateBytes(out, 2000));
      }
    } else {
      t.Status = "error";
      std::string why(base::TrimSpace(outcome.Err));
      if (why.empty()) why = std::string(base::TrimSpace(outcome.Stderr));
      t.Detail =
          "Could not run tests: " + (why.empty() ? std::string("unknown error")
                                                 : std::string(base::TruncateBytes(why, 2000)));
    }
    store(t);
  }
  refreshSidecar(first->ScopeType, first->ScopeID, first->FilePath);
}

}  // namespace tessivane::services
