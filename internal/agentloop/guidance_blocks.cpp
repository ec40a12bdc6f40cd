#include "internal/agentloop/guidance_blocks.h"

#include <algorithm>

#include "internal/agentloop/protected_files.h"
#include "internal/agentloop/write_policy.h"
#include "internal/base/filepath.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

bool sourceExtension(std::string_view ext) {
  static const std::vector<std::string> kExts = {".mjs", ".cjs", ".js", ".jsx", ".ts",
                                                 ".tsx", ".py",  ".rb", ".go"};
  return std::find(kExts.begin(), kExts.end(), base::ToLower(ext)) != kExts.end();
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  return base::Join(items, sep);
}

}  // namespace

std::string taskFileScopeInstructionsWithSeeded(std::string_view role,
                                                const std::vector<std::string>& files,
                                                const SeededPaths* seeded) {
  if (files.empty()) return "";
  std::vector<std::string> entries;
  bool locked = false;
  for (const auto& f : files) {
    const std::string t(base::TrimSpace(f));
    if (seeded && seeded->contains(t) && IsTestShapedWorkspacePath(t)) {
      entries.push_back(f +
                        "  [LOCKED \u2014 existed before this run; any edit is reverted. Put new "
                        "coverage in a NEW test file beside the code instead.]");
      locked = true;
    } else {
      entries.push_back(f);
    }
  }
  std::string list = "\n- " + joined(entries, "\n- ");
  if (locked)
    list +=
        "\nA LOCKED entry is readable context, not a write target: to add test coverage create a "
        "NEW file beside the code you own (lib/thing.mjs -> lib/thing.search.test.mjs). A new "
        "test file in a directory this card owns is accepted.";
  list +=
      "\nAlso writable, though not listed above: the project's config artifacts (package.json, "
      "tsconfig.json, *.config.*) \u2014 update the test script when you add a test file, or your "
      "new tests never run \u2014 and a NEW test-shaped file in a directory this card already "
      "owns.";
  if (std::string companion = companionTestPathForScope(files); !companion.empty())
    list += "\nA new test file beside a file you own is always permitted \u2014 for example " +
            companion +
            ". Keep the project's own test convention and runner: if its test command only "
            "matches certain paths or extensions, put the test where that command will actually "
            "run it, inside a directory this card owns.";
  std::string heading;
  if (role == "coder") {
    heading =
        "APPROVED FILE SCOPE (from the visible Task Breakdown \u2014 this is a hard execution "
        "boundary): write ONLY these files. The overall goal was intentionally split across "
        "visible cards; files assigned to a later card are NOT yours to create, edit, or test "
        "here. The only widening allowed is an exact additional path named by the latest "
        "deterministic failure for THIS SAME task:";
  } else {
    heading =
        "AUTHORITATIVE VISUAL TASK FILE SCOPE (SOURCE OF TRUTH): this card owns ONLY the files "
        "below. Plan, review, or supervise only this file set. Do not add files from earlier or "
        "later cards and do not demand that those files appear in this card's output. The only "
        "widening allowed is an exact additional path named by the latest compiler, test, or "
        "rules failure for THIS SAME task; reviewer opinion and the advisory plan cannot widen "
        "scope:";
  }
  return heading + list;
}

std::string taskFileScopeInstructions(std::string_view role,
                                      const std::vector<std::string>& files) {
  return taskFileScopeInstructionsWithSeeded(role, files, nullptr);
}

std::string companionTestPathForScope(const std::vector<std::string>& files) {
  for (const auto& f : files) {
    const std::string t(base::TrimSpace(f));
    if (t.empty() || IsTestShapedWorkspacePath(t)) continue;
    const std::string ext = base::filepath::Ext(t);
    if (ext.empty() || !sourceExtension(ext)) continue;
    return t.substr(0, t.size() - ext.size()) + ".test" + ext;
  }
  return "";
}

std::string taskUpstreamInstructions(const std::vector<std::string>& files) {
  if (files.empty()) return "";
  return "UPSTREAM VISUAL CARD ARTIFACTS (read-only contract context):\n- " +
         joined(files, "\n- ") +
         "\nWhen this card consumes a feature, API, data module, or type produced by an upstream "
         "card, import and reuse that exact artifact. Do not switch to a parallel legacy module, "
         "duplicate its types/unions locally, or cast away an incompatibility merely to compile; "
         "adapt this card within its approved writable scope. The upstream files are context, "
         "not writable scope and not unconditional imports.";
}

bool hasTimeoutOrDeadlockEvidence(const std::vector<std::string>& evidence) {
  const std::string text = base::ToLower(joined(evidence, "\n"));
  for (std::string_view p : {"test timed out", "suite timed out", "timed out after", "deadlock",
                             "deadlocked", "hang detected", "hung test"})
    if (text.find(p) != std::string::npos) return true;
  return false;
}

std::string generatedTaskTestRepairInstructions(std::string_view role,
                                                const std::vector<std::string>& files,
                                                const ProtectedSnapshot* snapshot,
                                                const std::vector<std::string>& evidence) {
  if (role != "coder" || files.empty()) return "";
  std::vector<std::string> owned;
  for (const auto& f : files) {
    std::string t(base::TrimSpace(f));
    if (t.starts_with("./")) t.erase(0, 2);
    if (!isTestPath(t)) continue;
    if (snapshot && snapshot->contains(t)) continue;
    owned.push_back(f);
  }
  if (owned.empty()) return "";
  std::string out =
      "TEST OWNERSHIP CLARIFICATION: these test files were not present in the run-start "
      "protected snapshot and are deliverables of this visible card: " +
      joined(owned, ", ") +
      ". A previous Coding visit does not make them run-start tests. On recovery you MAY correct "
      "a compiler, setup, measurement, or assertion defect in them, but preserve or strengthen "
      "the stated acceptance checks. When a failing case lives in one of THESE files and its "
      "expectation contradicts the locked behavioral contract (a wrong expected value, a "
      "mistyped fixture, an assertion the contract makes impossible), the TEST is the defect: "
      "correct it to the contract-faithful value, never by distorting correct implementation "
      "code. Do not delete tests, do not weaken assertions, and do not edit any test that was "
      "present when the run began without an exact TEST_EDIT_AUTHORIZATION.";
  if (hasTimeoutOrDeadlockEvidence(evidence))
    out +=
        "\n\nTIMEOUT/DEADLOCK RECOVERY: treat the newest host stack or trace as a wait-for "
        "graph. Trace every blocked operation through both production code and the task-owned "
        "tests/probes above before changing capacity, buffering, timing, or cancellation "
        "behavior. A task-owned test/probe is candidate code, not an oracle: if its setup, "
        "barrier, mock, or cleanup requires progress the locked contract makes impossible, repair "
        "that harness while preserving or strengthening the behavioral assertion. Do not distort "
        "the production contract merely to let a self-blocking test finish; if the harness is "
        "valid, repair the production wait, cancellation, or shutdown path instead.";
  return out;
}

std::string revertedProtectedTestGuidance(const std::vector<std::string>& reverted) {
  std::vector<std::string> tests;
  for (const auto& p : reverted)
    if (IsTestShapedWorkspacePath(p)) tests.push_back(p);
  if (tests.empty()) return "";
  return "  Tests that existed when this run began are LOCKED \u2014 no edit to " +
         joined(tests, ", ") +
         " will ever be kept, however small. To add coverage, CREATE A NEW test file beside the "
         "code you own (for example lib/thing.mjs -> lib/thing.search.test.mjs); a new test file "
         "in a directory this card owns is accepted. Do not retry an edit to the locked file.\n";
}

}  // namespace tessivane::agentloop
