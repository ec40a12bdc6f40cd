// The flight log: the decision trace of one agent-loop run rebuilt from its run folder, its
// Markdown rendering and the files flight-log.md and flight-log.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/event.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

// One attempt of one node.
struct FlightStep {
  int64_t Seq = 0;
  int64_t DeltaMS = 0;
  std::string Node;
  std::string Task;
  std::string Kind;
  std::string Role;
  int Attempt = 0;
  std::string Status;  // "running", "passed", "failed" or "skipped"
  int64_t DurationMS = 0;
  int LLMSeq = 0;
  std::string Model;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  std::string Instruction;
  std::string Thinking;
  std::string Output;
  std::string Verdict;
  std::string Detail;
  std::string EdgeTaken;
  std::vector<RouteEvaluation> Routes;
  std::optional<StepIOSummary> Inputs;
  std::optional<StepIOSummary> Outputs;
};

// One failed attempt.
struct FlightRecovery {
  std::string Task;
  std::string Node;
  int Attempt = 0;
  std::string Failure;
  std::string Fingerprint;
  bool Repeat = false;
  std::string Diagnosis;
};

// One gate node.
struct FlightGate {
  std::string Node;
  std::string Kind;  // "verdict", "supervise", "browser", "surface", "rules" or "test"
  std::string Status;
  std::string Evidence;
};

struct FlightLog {
  std::string RunID;
  std::string Goal;
  std::string Status;
  Time StartedAt{};
  Time EndedAt{};
  int64_t DurationMS = 0;
  std::string LoopMode;  // "flow", "dag" or empty without events
  std::string Workdir;
  std::string DefaultModel;
  std::vector<std::string> RoleModels;
  int LLMCalls = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  std::vector<FlightStep> Steps;
  std::vector<FlightRecovery> Recovery;
  std::vector<std::string> ChangedFiles;
  std::vector<FlightGate> Gates;
  std::vector<std::string> Warnings;

  // The Markdown document.
  std::string Markdown() const;
};

nlohmann::ordered_json ToJSON(const FlightStep& s);
nlohmann::ordered_json ToJSON(const FlightLog& f);

// Builds the flight log of a run folder. Never fails and never writes: missing or bad files only
// make it emptier.
base::Result<FlightLog> BuildFlightLog(const std::string& run_dir);

// Builds the flight log and writes flight-log.md and flight-log.json; returns the path of
// flight-log.md. Only a failure to write flight-log.md is reported.
base::Result<std::string> WriteFlightLog(const std::string& run_dir);

// Workspace paths recorded as touched in any snapshot copy, sorted.
std::vector<std::string> TouchedFilesFromSnapshots(const std::string& run_dir);

// The text on one line, cut to n bytes followed by "…".
std::string oneLineFlight(std::string_view s, size_t n);

namespace detail {
std::string compactSeqs(const std::vector<int64_t>& seqs);
std::string extractVerdict(std::string_view reply);
std::string failureFingerprint(std::string_view text);
std::vector<FlightRecovery> buildRecovery(const std::vector<FlightStep>& steps);
std::vector<FlightGate> buildGates(const std::vector<FlightStep>& steps);
std::vector<std::string> changedFilesFromSteps(const std::vector<FlightStep>& steps);
std::vector<std::string> integrityWarnings(const std::vector<FlightStep>& steps);
void applySnapshotStatuses(const std::string& run_dir, std::vector<FlightStep>& steps);

std::string flightStatusBadge(std::string_view status);
std::string mdCell(std::string_view s);
std::string flightClamp(std::string_view s, size_t n);
std::string humanMS(int64_t ms);
std::string flightStepIOCell(const StepIOSummary& s);
std::string flightRoutesCell(const std::vector<RouteEvaluation>& routes);
}  // namespace detail

}  // namespace tessivane::agentloop
