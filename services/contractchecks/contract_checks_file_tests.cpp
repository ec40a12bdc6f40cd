// Test contracts of one source file: the file's enabled test sentences become one generated test
// file, run with the project's own test runner; a broken set-up is repaired once, a file that
// does not load or fails in fixable ways is generated again (at most three generations, the best
// one kept), and each sentence gets the outcome of the test that reports for it.
//
// The source is read, and the test file and its folder are written, beneath the project root
// only: no absolute path, no path that climbs out and no link is followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/confined_root.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/modulecontext/modulecontext.h"
#include "internal/moduleresolve/moduleresolve.h"
#include "internal/testrunner/deps.h"
#include "internal/testrunner/testrunner.h"
#include "services/contractchecks/contract_checks.h"
#include "services/contractchecks/contract_checks_tests.h"

namespace tessivane::services {
namespace {

namespace fp = base::filepath;

constexpr auto kTestRunLimit = std::chrono::seconds(180);
constexpr auto kGenerateLimit = std::chrono::seconds(240);
constexpr int kMaxGenerations = 3;
constexpr size_t kSourceBytes = 6000;
constexpr size_t kExampleBytes = 2500;
constexpr size_t kFeedbackBytes = 600;
constexpr size_t kPreviousBytes = 4000;

std::string cut(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(base::TruncateBytes(text, n)) + "\n\u2026(truncated)";
}

std::string firstNonBlank(std::initializer_list<std::string_view> texts) {
  for (auto t : texts)
    if (!base::TrimSpace(t).empty()) return std::string(base::TrimSpace(t));
  return "";
}

bool climbs(std::string_view rel) {
  return rel == ".." || base::HasPrefix(rel, "../") || fp::IsAbs(rel);
}

// Creates `rel` and its parents beneath the root (0755), following no link.
base::Status mkdirBeneath(const base::ConfinedRoot& dir, std::string_view rel) {
  std::string cleaned = fp::Clean(std::string(rel));
  if (cleaned == ".") return base::Ok();
  if (climbs(cleaned)) return base::Fail(base::Quote(rel) + " is outside the project");
  std::string path;
  for (auto part : base::Split(cleaned, "/")) {
    path = path.empty() ? std::string(part) : path + "/" + std::string(part);
    if (auto st = dir.Lstat(path)) {
      if (!S_ISDIR(st->st_mode)) return base::Fail("mkdir " + path + ": not a folder");
      continue;
    }
    if (auto made = dir.Mkdir(path, 0755); !made && !dir.Lstat(path)) return made;
  }
  return base::Ok();
}

// Writes the file beneath the root (0644); a link in its place is never written through.
base::Status writeBeneath(const base::ConfinedRoot& dir, std::string_view rel,
                          std::string_view content) {
  ASSIGN_OR_RETURN(auto fd, dir.OpenAt(rel, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("write", rel, errno));
    }
    off += static_cast<size_t>(n);
  }
  return fd.Close();
}

size_t passedCount(const testrunner::RunOutcome& o) {
  return static_cast<size_t>(
      std::count_if(o.Results.begin(), o.Results.end(),
                    [](const testrunner::TestResult& r) { return r.Passed; }));
}

const std::vector<const testintel::Plugin*>& testPlugins() {
  static const testintel::AngularPlugin angular;
  static const testintel::ReactPlugin react;
  static const testintel::GoPlugin go;
  static const testintel::PythonPlugin python;
  static const std::vector<const testintel::Plugin*> all = {&angular, &react, &go, &python};
  return all;
}

}  // namespace

// ---- pairing results with tests -----------------------------------------------------------------

std::string normalizeName(std::string_view text) {
  return base::Join(base::Fields(base::ToLower(text)), " ");
}

int looseMatchScore(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a == b) return 0;
  std::string_view shorter = a.size() < b.size() ? a : b;
  std::string_view longer = a.size() < b.size() ? b : a;
  int diff = static_cast<int>(longer.size() - shorter.size());
  if (base::HasSuffix(longer, " " + std::string(shorter)) ||
      base::HasPrefix(longer, std::string(shorter) + " "))
    return 10000 - diff;
  auto words = base::Fields(shorter);
  if (words.size() < 3) return 0;
  auto longWords = base::Fields(longer);
  std::set<std::string_view> have(longWords.begin(), longWords.end());
  for (auto w : words)
    if (!have.count(w)) return 0;
  return 1000 + static_cast<int>(words.size());
}

std::map<std::string, testrunner::TestResult> matchTestResults(
    const std::vector<ContractCheck>& tests, const std::vector<testrunner::TestResult>& results) {
  std::map<std::string, testrunner::TestResult> out;
  if (tests.empty() || results.empty()) return out;
  std::vector<std::string> names, texts;
  for (const auto& r : results) names.push_back(normalizeName(r.Name));
  for (const auto& t : tests) texts.push_back(normalizeName(t.Text));
  std::vector<bool> testDone(tests.size()), resultDone(results.size());
  for (size_t ti = 0; ti < tests.size(); ++ti) {
    for (size_t ri = 0; ri < results.size(); ++ri) {
      if (resultDone[ri] || names[ri].empty() || names[ri] != texts[ti]) continue;
      out[tests[ti].ID] = results[ri];
      testDone[ti] = resultDone[ri] = true;
      break;
    }
  }
  struct cand {
    size_t ti, ri;
    int score;
  };
  std::vector<cand> cands;
  for (size_t ti = 0; ti < tests.size(); ++ti) {
    if (testDone[ti]) continue;
    for (size_t ri = 0; ri < results.size(); ++ri) {
      if (resultDone[ri]) continue;
      if (int s = looseMatchScore(texts[ti], names[ri]); s > 0) cands.push_back({ti, ri, s});
    }
  }
  std::stable_sort(cands.begin(), cands.end(),
                   [](const cand& x, const cand& y) { return x.score > y.score; });
  for (const auto& c : cands) {
    if (testDone[c.ti] || resultDone[c.ri]) continue;
    out[tests[c.ti].ID] = results[c.ri];
    testDone[c.ti] = resultDone[c.ri] = true;
  }
  return out;
}

std::pair<std::string, bool> firstFixableFailure(const std::vector<testrunner::TestResult>& results,
                                                 const testintel::Plugin* plugin) {
  if (!plugin) return {"", false};
  for (const auto& r : results)
    if (!r.Passed && plugin->RetryableError(r.Message)) return {r.Message, true};
  return {"", false};
}

void removeSidecar(std::string_view root, std::string_view folder, std::string_view name) {
  auto dir = base::ConfinedRoot::Open(root);
  if (!dir) return;
  std::string f = fp::Clean(std::string(folder));
  if (f == ".." || base::HasPrefix(f, "../") || fp::IsAbs(f)) return;
  (void)dir->Remove(f == "." ? std::string(name) : f + "/" + std::string(name));
}

void ContractChecksService::refreshSidecar(std::string_view scopeType, std::string_view scopeID,
                                           std::string_view filePath) {
  // Older versions wrote the agent-facing rules of a scope into a file beside it; those files are
  // removed whenever a scope's rules change.
  std::lock_guard lk(mu);
  std::string root = rootForScope(scopeType, scopeID);
  if (base::TrimSpace(root).empty()) return;
  if (scopeType == "directory") {
    removeSidecar(root, base::Trim(scopeID, "/"), "AGENT_REQUIRED_RULES.md");
    return;
  }
  std::string owner = owningFileAt(scopeType, scopeID, filePath, root);
  if (owner.empty()) return;
  removeSidecar(root, fp::Dir(owner), fp::Base(owner) + "_AGENT_REQUIRED_RULES.md");
}

// ---- generation ---------------------------------------------------------------------------------

base::Result<std::string> ContractChecksService::generateTestCode(
    const testrunner::Runner* runner, std::string_view folder, std::string_view sourceRel,
    std::string_view testRel, const std::vector<ContractCheck>& tests, std::string_view feedback,
    std::string_view previous, const testGenContext& gen) {
  if (!g_) return base::Fail("guardian not configured");
  ASSIGN_OR_RETURN(auto source, readProjectFile(folder, sourceRel));
  std::string example;
  std::string runnerTest = runner->TestFilePath(std::string(sourceRel));
  if (auto found = testrunner::findExample(std::string(folder), runner->ExampleGlobs(), runnerTest);
      !found.empty())
    if (auto text = readProjectFile(folder, found)) example = cut(*text, kExampleBytes);
  std::string cases;
  for (const auto& t : tests) cases += "- " + t.Text + "\n";
  std::string guidance;
  if (!base::TrimSpace(gen.plan.Guidance).empty()) guidance = "\n\n" + gen.plan.Guidance;

  std::string hint = runner->GenPromptHint();
  if (!hint.empty() && hint.back() != ' ') hint += ' ';
  std::string system =
      "You write ONE complete, runnable test file. " + hint +
      "Implement ONLY the listed test cases and no others: add no extra, demonstrative or bonus "
      "tests, and do not split a case into several. "
      "Each listed case is its own test whose title/name is the EXACT provided string (do not "
      "paraphrase). "
      "Match the imports and conventions of the example test, and use only real, standard APIs "
      "of the test framework and libraries; never invent functions or flags. "
      "When an exact import line is given for the component under test, use it verbatim; never "
      "switch a default export to a named import or back. "
      "When a map of dependency exports is given, every mock factory returns exactly those named "
      "and default exports. "
      "The file must import and load without errors. Reply with only the file contents: no "
      "markdown fences and no commentary.";
  std::string user =
      "Source file: " + std::string(sourceRel) + "\n\n<source>\n" + cut(source, kSourceBytes) +
      "\n</source>" + guidance +
      "\n\nEXAMPLE test from this project (match its imports and style):\n<example>\n" + example +
      "\n</example>\n\nImplement these test cases, using each EXACT string as the "
      "test title:\n" +
      cases;
  if (!base::TrimSpace(feedback).empty())
    user += "\n\nYour PREVIOUS attempt failed to load with this error:\n" +
            cut(feedback, kFeedbackBytes) + "\n\nPrevious code:\n<previous>\n" +
            cut(previous, kPreviousBytes) +
            "\n</previous>\n\nReturn a CORRECTED complete test file that fixes this error (keep "
            "the same test titles).";

  guardian::ChatRequest req;
  req.ModelID = modelID();
  req.Messages = {{"system", system}, {"user", user}};
  req.MaxTokens = 8192;
  req.Temperature = 0;
  req.TemperatureSet = true;
  req.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kGenerateLimit);
  req.Source = "contract_test_generate";
  req.Thinking = llm::ThinkingOff;
  req.ContextMode = "isolated";
  req.SkipChecks = true;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kGenerateLimit);
  auto reply = g_->Chat(ctx, req);
  cancel();
  if (!reply) return std::unexpected(reply.error());
  std::string code = testrunner::stripCodeFences(reply->Content);
  if (base::TrimSpace(code).empty()) return base::Fail("model returned empty test code");
  if (gen.plugin)
    if (auto fixed = gen.plugin->Correct(code, gen.plan); fixed.changed) code = fixed.code;
  if (gen.resolver)
    if (auto [rewritten, changed] =
            gen.resolver->RewriteUnresolvedImports(std::string(testRel), code, gen.sourcePaths);
        changed)
      code = rewritten;
  return std::string(kGeneratedTestHeader) + "\n" + code;
}

// ---- the run ------------------------------------------------------------------------------------

void ContractChecksService::runFileTests(std::string_view rootIn, std::string_view id) {
  auto started = std::chrono::steady_clock::now();
  if (!repo_) return;
  auto first = repo_->Get(rootIn, id);
  if (!first) return;
  const std::string scopeType = first->ScopeType, scopeID = first->ScopeID, file = first->FilePath;
  std::string root = first->ProjectRoot.empty() ? projectRoot() : first->ProjectRoot;
  std::string language = file.empty() ? "unknown" : languageForPath(file);
  auto listed = repo_->List(rootIn, scopeType, scopeID);
  std::vector<ContractCheck> tests;
  if (listed)
    for (const auto& r : *listed)
      if (r.Enabled && r.Kind == "test") tests.push_back(r);
  if (tests.empty()) return;
  for (auto& t : tests) {
    t.Status = "running";
    (void)saveAndSync(t);
  }
  refreshSidecar(scopeType, scopeID, file);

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
    refreshSidecar(scopeType, scopeID, file);
  };

  if (file.empty()) return failAll("error", "Tests must be bound to a source file.");
  // The source must be a file beneath the project root; nothing outside it is read or run.
  if (auto src = readProjectFile(root, file); !src)
    return failAll("error", "Could not read source: " + src.error().message());
  auto [runner, folder] = testrunner::DetectForFile(root, file);
  if (!runner) {
    std::string base = fp::Base(file);
    auto dot = base.rfind('.');
    std::string what = dot == std::string::npos ? "these" : "." + base.substr(dot + 1);
    return failAll("error", "No test framework is configured for " + what +
                                " files here. Add one (e.g. Vitest/Jest for TS/JS, or a go.mod for "
                                "Go) so tests can run.");
  }
  auto sourceRel = fp::Rel(folder, fp::Join(root, file));
  if (!sourceRel)
    return failAll("error", "Could not resolve the source under the test runner: " +
                                sourceRel.error().message());

  if (std::string problem = testrunner::Preflight(folder, runner); !problem.empty()) {
    bool repaired = repairTestSetup(folder, runner, problem);
    if (!repaired || !testrunner::Preflight(folder, runner).empty())
      return failAll(testrunner::NeedsInstall(folder, runner) ? "needs_install" : "error",
                     testrunner::Preflight(folder, runner));
  }

  std::string testRel = runner->TestFilePath(*sourceRel);
  std::string testAbs = fp::Join(folder, testRel);
  auto fromRoot = fp::Rel(root, testAbs);
  auto dir = base::ConfinedRoot::Open(root);
  if (!dir) return failAll("error", "Could not create test dir: " + dir.error().message());
  if (!fromRoot || climbs(*fromRoot))
    return failAll(
        "error", "Could not create test dir: " + base::Quote(testAbs) + " is outside the project");
  if (auto made = mkdirBeneath(*dir, fp::Dir(*fromRoot)); !made)
    return failAll("error", "Could not create test dir: " + made.error().message());
  std::string reported = *fromRoot;

  auto mc = modulecontext::Resolve(root, file);
  if (!mc) return failAll("error", "Could not resolve module context: " + mc.error().message());
  std::string targetTest = testRel;
  if (auto rel = fp::Rel(mc->PackageRoot, testAbs); rel && !base::HasPrefix(*rel, ".."))
    targetTest = *rel;

  testGenContext gen;
  testintel::Target target{mc->PackageRoot, mc->FileRelInPackage, targetTest, mc->Language};
  for (const auto* p : testPlugins())
    if (p->Supports(target)) {
      gen.plugin = p;
      gen.plan = p->MakePlan(target);
      break;
    }
  auto resolver = moduleresolve::NewResolver(*mc);
  gen.resolver = &resolver;
  gen.sourcePaths = {mc->FileRelInPackage};

  auto runOnce = [&](bool* timedOut) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kTestRunLimit);
    auto o = runner->Run(ctx, folder, testRel);
    auto why = ctx.Err();
    *timedOut = why && why->Is(base::ContextDeadlineExceeded());
    cancel();
    return o;
  };

  testrunner::RunOutcome outcome, best;
  std::string feedback, previous, bestCode;
  long bestPassed = -1;
  bool setupTried = false;
  for (int generation = 1; generation <= kMaxGenerations; ++generation) {
    auto code =
        generateTestCode(runner, folder, *sourceRel, targetTest, tests, feedback, previous, gen);
    if (!code) return failAll("error", "Test generation failed: " + code.error().message());
    previous = *code;
    if (auto wrote = writeBeneath(*dir, reported, *code); !wrote)
      return failAll("error", "Could not write test file: " + wrote.error().message());
    bool timedOut = false;
    outcome = runOnce(&timedOut);
    if (outcome.Results.empty() && !setupTried) {
      std::string problem = firstNonBlank({outcome.SuiteError, outcome.Err, outcome.Stderr});
      if (isSetupError(problem)) {
        setupTried = true;
        if (repairTestSetup(folder, runner, problem)) {
          bool again = false;
          outcome = runOnce(&again);
        }
      }
    }
    if (!outcome.Results.empty()) {
      auto passed = static_cast<long>(passedCount(outcome));
      if (passed > bestPassed) {
        bestPassed = passed;
        best = outcome;
        bestCode = *code;
      }
      if (passedCount(outcome) == outcome.Results.size()) break;
      auto [message, found] = firstFixableFailure(outcome.Results, gen.plugin);
      if (!found || generation == kMaxGenerations) break;
      feedback = message;
      continue;
    }
    if (timedOut) {
      outcome.Err = "Test run timed out after 3 minutes.";
      break;
    }
    feedback = firstNonBlank({outcome.SuiteError, outcome.Err, outcome.Stderr});
    if (feedback.empty()) break;
  }
  if (bestPassed >= 0 && static_cast<long>(passedCount(outcome)) < bestPassed) {
    outcome = best;
    (void)writeBeneath(*dir, reported, bestCode);
  }

  auto source = readScopeSource(scopeType, scopeID, file);
  std::string src = source ? source->source : "";
  auto matched = matchTestResults(tests, outcome.Results);
  for (auto& t : tests) {
    t.TestFilePath = reported;
    t.TestName = t.Text;
    t.SourceFingerprint = ruleSourceFingerprint(src, t.Text);
    if (auto it = matched.find(t.ID); it != matched.end()) {
      const auto& r = it->second;
      if (!base::TrimSpace(r.Name).empty()) t.TestName = r.Name;
      if (r.Passed) {
        t.Status = "passing";
        t.Detail = "Passed \u00b7 " + runner->DisplayName();
      } else {
        t.Status = "failing";
        std::string msg(base::TrimSpace(r.Message));
        t.Detail = msg.empty() ? "Test assertion failed." : msg;
      }
    } else if (!outcome.SuiteError.empty()) {
      t.Status = "error";
      t.Detail = "Test suite failed to load: " + outcome.SuiteError;
    } else if (outcome.Err.empty() && outcome.Ran) {
      t.Status = "error";
      t.Detail = !outcome.Results.empty()
                     ? "This case was not found in the generated test file."
                     : "No results parsed from " + runner->DisplayName() + ". " +
                           firstNonBlank({outcome.Stderr, outcome.Stdout});
    } else {
      std::string why = firstNonBlank({outcome.Err, outcome.Stderr});
      t.Status = "error";
      t.Detail = "Could not run tests: " + (why.empty() ? std::string("unknown error") : why);
    }
    store(t);
  }
  refreshSidecar(scopeType, scopeID, file);
}

}  // namespace tessivane::services
