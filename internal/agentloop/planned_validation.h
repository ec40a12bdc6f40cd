// The validation a planned task carries: a command the host can run as dynamic evidence, the
// test it targets, its evidence file and how its outcome binds to contract clauses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessivane::agentloop {

// How a planned validation proves: the empty word (a targeted test), or a whole Go suite with a
// test file the host seeded or the goal's author wrote.
using ValidationEvidenceMode = std::string;
inline constexpr std::string_view kEvidenceModeTargeted = "";
inline constexpr std::string_view kEvidenceModeHostSeededGoSuite = "host_seeded_go_suite";
inline constexpr std::string_view kEvidenceModeGoalAuthoredGoSuite = "goal_authored_go_suite";

struct ValidationProofBinding {
  std::string Clause;     // "clause"
  std::string ProofKind;  // "proofKind"
  friend bool operator==(const ValidationProofBinding&, const ValidationProofBinding&) = default;
};

// JSON keys "id", "name", "command", "target", "evidencePath", "evidenceMode", "expectedResult",
// "requireGreen", "proofBindings", all left out when empty.
struct PlannedValidation {
  std::string ID;
  std::string Name;
  std::string Command;       // the validation command line
  std::string Target;        // a test name or a test file path
  std::string EvidencePath;  // the evidence artifact file
  ValidationEvidenceMode EvidenceMode;
  std::string ExpectedResult;  // such as "PASS"
  bool RequireGreen = false;
  std::vector<ValidationProofBinding> ProofBindings;
  friend bool operator==(const PlannedValidation&, const PlannedValidation&) = default;
};

}  // namespace tessivane::agentloop
