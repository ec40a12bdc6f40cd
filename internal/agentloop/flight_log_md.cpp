#include <cstdio>

#include "internal/agentloop/flight_log.h"
#include "internal/agentloop/text_util.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"

namespace tessivane::agentloop {
namespace {

constexpr const char* kCheck = "\u2705";
constexpr const char* kCross = "\u274C";
constexpr const char* kPlay = "\u25B6\uFE0F";
constexpr const char* kNext = "\u23ED\uFE0F";
constexpr const char* kPause = "\u23F8\uFE0F";
constexpr const char* kBullet = "\u2022";

std::string StepTitle(const std::string& node, const std::string& task) {
  if (!task.empty() && !node.starts_with(task)) return node + " (" + task + ")";
  return node;
}

void Collapsible(std::string& out, std::string_view summary, std::string_view content) {
  out += "<details><summary>";
  out += summary;
  out += "</summary>\n\n```\n";
  out += content;
  out += "\n```\n</details>\n\n";
}

}  // namespace

namespace detail {

std::string flightStatusBadge(std::string_view status) {
  const std::string s = ToLower(status);
  const std::string orig(status);
  if (s == "pass" || s == "passed" || s == "done" || s == "completed")
    return std::string(kCheck) + " " + orig;
  if (s == "fail" || s == "failed" || s == "error") return std::string(kCross) + " " + orig;
  if (s == "skip" || s == "skipped") return std::string(kNext) + " " + orig;
  if (s == "paused" || s == "stopped") return std::string(kPause) + " " + orig;
  if (s == "running") return std::string(kPlay) + " running";
  return orig;
}

std::string mdCell(std::string_view s) {
  std::string t = ReplaceAll(s, "|", "\\|");
  t = ReplaceAll(t, "\n", " ");
  t = std::string(TrimSpace(t));
  if (t.size() > 300) t = t.substr(0, 300) + "…";
  if (t.empty()) return "—";
  return t;
}

std::string flightClamp(std::string_view s, size_t n) {
  std::string t = ReplaceAll(s, "```", "\u02CB\u02CB\u02CB");
  if (t.size() <= n) return t;
  return t.substr(0, n) + "\n…(truncated — see llm/ for the full record)";
}

std::string humanMS(int64_t ms) {
  char buf[64];
  if (ms < 1000) {
    std::snprintf(buf, sizeof buf, "%lldms", static_cast<long long>(ms));
    return buf;
  }
  const double s = static_cast<double>(ms) / 1000.0;
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%.1fs", s);
    return buf;
  }
  const int64_t whole = static_cast<int64_t>(s);
  std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(whole / 60),
                static_cast<long long>(whole % 60));
  return buf;
}

std::string flightStepIOCell(const StepIOSummary& s) {
  std::vector<std::string> parts;
  for (const auto& e : s.Entries) {
    std::string p = "`" + e.Name + "` = " + mdCell(e.Preview);
    if (!e.Reason.empty()) p += " \u2717 " + e.Reason;
    parts.push_back(std::move(p));
  }
  if (s.More > 0) parts.push_back("+" + std::to_string(s.More) + " more");
  return Join(parts, "; ");
}

std::string flightRoutesCell(const std::vector<RouteEvaluation>& routes) {
  std::vector<std::string> parts;
  for (const auto& r : routes) {
    std::string p = "`" + r.From + " -> " + r.To + "` " + r.Evaluator + ": " + r.Result;
    if (!r.Error.empty()) p += " — " + mdCell(oneLineFlight(r.Error, 200));
    parts.push_back(std::move(p));
  }
  return Join(parts, "; ");
}

}  // namespace detail

std::string FlightLog::Markdown() const {
  using namespace detail;
  std::string b;
  b += "# Swarm Flight Log — `" + RunID + "`\n\n";
  b += "> The complete decision trace of this run. Generated from the run recording; attach this "
       "file to a bug report.\n\n";
  b += "## Summary\n\n| | |\n|---|---|\n";
  b += "| **Goal** | " + mdCell(Goal) + " |\n";
  b += "| **Outcome** | " + flightStatusBadge(Status) + " |\n";
  if (DurationMS > 0) b += "| **Duration** | " + humanMS(DurationMS) + " |\n";
  if (!LoopMode.empty()) b += "| **Mode** | " + LoopMode + " |\n";
  if (!Workdir.empty()) b += "| **Workspace** | `" + Workdir + "` |\n";
  if (!DefaultModel.empty()) b += "| **Default model** | `" + DefaultModel + "` |\n";
  if (!RoleModels.empty()) b += "| **Role models** | " + mdCell(Join(RoleModels, ", ")) + " |\n";
  b += "| **LLM calls** | " + std::to_string(LLMCalls) + " |\n";
  b += "| **Tokens** | " + std::to_string(InputTokens) + " in / " + std::to_string(OutputTokens) +
       " out |\n";
  if (!IsZero(StartedAt)) b += "| **Started** | " + FormatDateTime(StartedAt) + " |\n";
  b += "\n";

  if (!Warnings.empty()) {
    b += "## \u26A0\uFE0F Integrity notes\n\n";
    b += "_These make the record less than fully trustworthy — surfaced, not hidden._\n\n";
    for (const auto& w : Warnings) b += "- " + w + "\n";
    b += "\n";
  }
  if (!Gates.empty()) {
    b += "## What this run proved (gates)\n\n";
    b += "| Gate | Kind | Result | Evidence |\n|---|---|---|---|\n";
    for (const auto& g : Gates)
      b += "| `" + g.Node + "` | " + g.Kind + " | " + flightStatusBadge(g.Status) + " | " +
           mdCell(g.Evidence) + " |\n";
    b += "\n";
  }
  if (!ChangedFiles.empty()) {
    b += "## Files changed (" + std::to_string(ChangedFiles.size()) + ")\n\n";
    for (const auto& f : ChangedFiles) b += "- `" + f + "`\n";
    b += "\n";
  }
  if (!Recovery.empty()) {
    b += "## Recovery decisions\n\n";
    b += "_Every failure → diagnosis → retry. A \u27F2 marks a REPEATED failure signature (a "
         "dead-end the loop hit twice)._\n\n";
    for (const auto& r : Recovery) {
      b += "- **" + StepTitle(r.Node, r.Task) + "** (attempt " + std::to_string(r.Attempt) + ")" +
           (r.Repeat ? " \u27F2 REPEAT" : "") + "\n";
      if (!r.Failure.empty()) b += "  - Failure: " + mdCell(r.Failure) + "\n";
      if (!r.Diagnosis.empty()) b += "  - Diagnosis → next attempt: " + mdCell(r.Diagnosis) + "\n";
    }
    b += "\n";
  }

  b += "## Decision timeline\n\n";
  b += "_Every step in order: what ran, what drove it, what it decided, and which edge the flow "
       "took next._\n\n";
  for (const auto& s : Steps) {
    const std::string st = ToLower(s.Status);
    const char* sym = st == "failed"    ? kCross
                      : st == "passed"  ? kCheck
                      : st == "running" ? kPlay
                      : st == "skipped" ? kNext
                                        : kBullet;
    b += std::string("### ") + sym + " `" + StepTitle(s.Node, s.Task) + "` — attempt " +
         std::to_string(s.Attempt) + "  \u00B7  +" + humanMS(s.DeltaMS) + "\n\n";
    b += "| | |\n|---|---|\n";
    b += "| Status | " + flightStatusBadge(s.Status) + " |\n";
    if (!s.Role.empty()) b += "| Role | " + s.Role + " |\n";
    if (!s.Model.empty()) b += "| Model | `" + s.Model + "` |\n";
    if (s.LLMSeq > 0) {
      char seq[32];
      std::snprintf(seq, sizeof seq, "%06d", s.LLMSeq);
      b += std::string("| LLM call | #") + seq + " (" + std::to_string(s.InputTokens) + " in / " +
           std::to_string(s.OutputTokens) + " out, " + humanMS(s.DurationMS) + ") |\n";
    }
    if (!s.Verdict.empty()) b += "| Verdict | **" + s.Verdict + "** |\n";
    if (s.Inputs && (!s.Inputs->Entries.empty() || s.Inputs->More > 0))
      b += "| Inputs | " + flightStepIOCell(*s.Inputs) + " |\n";
    if (s.Outputs && !s.Outputs->Entries.empty()) {
      const char* label = (s.Outputs->Format == "json" && s.Outputs->OK) ? "Published" : "Output";
      b += std::string("| ") + label + " | " + flightStepIOCell(*s.Outputs) + " |\n";
    }
    if (!s.Routes.empty()) b += "| Routes | " + flightRoutesCell(s.Routes) + " |\n";
    if (!s.EdgeTaken.empty()) b += "| Next edge | `" + s.EdgeTaken + "` |\n";
    if (!s.Detail.empty()) b += "| Detail | " + mdCell(s.Detail) + " |\n";
    b += "\n";
    if (!s.Instruction.empty())
      Collapsible(b, "Instruction (the interpolated task the agent was given)",
                  flightClamp(s.Instruction, 4000));
    if (!s.Thinking.empty()) Collapsible(b, "Reasoning", flightClamp(s.Thinking, 3000));
    if (!s.Output.empty())
      Collapsible(b, s.LLMSeq != 0 ? "Output" : "Evidence", flightClamp(s.Output, 6000));
  }
  return b;
}

base::Result<std::string> WriteFlightLog(const std::string& run_dir) {
  ASSIGN_OR_RETURN(FlightLog fl, BuildFlightLog(run_dir));
  const std::string md_path = base::filepath::Join(run_dir, "flight-log.md");
  TRY_STATUS(base::WriteFile(md_path, fl.Markdown(), 0644));
  (void)base::WriteFile(base::filepath::Join(run_dir, "flight-log.json"),
                        detail::EncodeIndent(ToJSON(fl)), 0644);
  return md_path;
}

}  // namespace tessivane::agentloop
