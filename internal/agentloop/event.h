// The engine's event record and its sub-records, as recorded line by line in a run folder's
// events.jsonl and sent to the front end.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentloop/times.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

struct ActionAttemptTelemetry {
  int Attempt = 0;
  int MaxAttempts = 0;
  std::string Result;
  Time OccurredAt{};
  std::string Error;        // left out when empty
  std::string RetryReason;  // left out when empty
};

// One evaluated flow route.
struct RouteEvaluation {
  std::string From;
  std::string To;
  std::string Guard;
  std::string Evaluator;  // route kind word
  std::string Result;
  std::string Error;  // left out when empty
  int64_t DurationMS = 0;
  std::optional<int> ExitCode;
  std::string Stdout;
  std::string Stderr;
  std::vector<std::string> Logs;
  std::string SourceSHA256;
};

struct StepIOEntry {
  std::string Name;
  std::string Preview;
  std::string Reason;  // set when the value failed a check
};

// Summary of a step's inputs or outputs.
struct StepIOSummary {
  int Visit = 0;
  bool OK = false;
  std::string Status;
  std::string Format;
  std::string Error;
  std::vector<StepIOEntry> Entries;
  int More = 0;  // entries not listed
};

// One engine event.
struct Event {
  int64_t Seq = 0;
  std::string Type;
  std::string NodeID;
  std::string TaskID;
  std::string Detail;
  Time At{};
  std::optional<ActionAttemptTelemetry> ActionAttempt;
  std::optional<RouteEvaluation> Route;
  std::optional<StepIOSummary> IO;
  // Raw JSON of the node concerned; travels in memory only and is never serialised. Empty when
  // absent.
  std::string Node;
};

// JSON forms (keys in declaration order, empty optional members left out).
nlohmann::ordered_json ToJSON(const ActionAttemptTelemetry& a);
nlohmann::ordered_json ToJSON(const RouteEvaluation& r);
nlohmann::ordered_json ToJSON(const StepIOSummary& s);
nlohmann::ordered_json ToJSON(const Event& e);

// Decoding with encoding/json's rules: unknown keys are ignored, a value of the wrong type is an
// error (the other fields are still filled).
base::Status FromJSON(const nlohmann::json& j, ActionAttemptTelemetry& out);
base::Status FromJSON(const nlohmann::json& j, RouteEvaluation& out);
base::Status FromJSON(const nlohmann::json& j, StepIOSummary& out);
base::Status FromJSON(const nlohmann::json& j, Event& out);

// The compact one-line JSON of an event (without the node payload).
std::string EncodeEvent(const Event& e);
// Decodes one event line; an error for text that is not a JSON object of an event.
base::Result<Event> DecodeEvent(std::string_view line);

}  // namespace tessivane::agentloop
