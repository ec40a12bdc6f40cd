// The policy decision point: whether one tool call a model asks for may run. Ten built-in rules
// block destructive shell commands, secrets files, writes to files the user locked and writes
// into system folders; then an optional organisation tool policy and per-machine decisions
// apply; everything else is allowed. The same package decides on the goals of workspace runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/core/vocabulary.h"

namespace tessivane::guardian::pdp {

// "allow", "deny" or "ask".
using Verdict = std::string;
inline constexpr std::string_view kVerdictAllow = "allow";
inline constexpr std::string_view kVerdictDeny = "deny";
inline constexpr std::string_view kVerdictAsk = "ask";

struct Decision {
  bool Allow = false;
  std::string Rule;  // the id of the rule that decided
  pdp::Verdict Verdict;
  std::string Subject;  // the tool or program a tool-policy decision was about
  std::string Reason;   // shown to the model and the user

  // Verdict when set, else "allow" or "deny" after Allow.
  std::string NormalizedVerdict() const;
  friend bool operator==(const Decision&, const Decision&) = default;
};

// "ask" and "deny" have a meaning; any other value allows.
using UnknownToolAction = std::string;
// "allow" and "deny" have a meaning; other values are ignored.
using LocalDecision = std::string;

// An organisation's tool policy.
struct ToolPolicy {
  std::string Version;
  std::vector<std::string> AllowTools;
  std::vector<std::string> DenyTools;
  pdp::UnknownToolAction UnknownToolAction;
  friend bool operator==(const ToolPolicy&, const ToolPolicy&) = default;
};

// JSON forms: {"allow", "rule", "verdict", "subject", "reason"} and {"version", "allowTools",
// "denyTools", "unknownToolAction"}, empty members left out where the record says so.
base::OrderedJson ToJSON(const Decision& d);
base::OrderedJson ToJSON(const ToolPolicy& p);
base::Result<ToolPolicy> ToolPolicyFromJSON(const base::Json& j);

namespace detail {

// A built-in rule: its id, its check (tool name, raw JSON arguments, context map) giving
// whether it matched and the reason, and whether a match allows.
struct rule {
  std::string id;
  std::function<std::pair<bool, std::string>(std::string_view tool, std::string_view args,
                                             const base::Json& ctx)>
      check;
  bool allow = false;
};

// The ten built-in rules in order; a fresh list on every call.
std::vector<rule> builtinRules();

// Whether the tool name, lower-cased, names a shell tool.
bool isShellTool(std::string_view tool);
// The shell command of the arguments ("command", "cmd", "script", "shell", "args").
std::string shellCommand(std::string_view args);
// The text of "code" of the arguments.
std::string pythonCode(std::string_view args);

}  // namespace detail

class Policy {
 public:
  // The built-in rules, no tool policy, no local decisions.
  Policy();

  // Decides one tool call; `ctx` is an object of facts ("locked_paths", "co_edit_file") or null.
  Decision Decide(std::string_view tool, std::string_view args, const base::Json& ctx) const;
  void SetToolPolicy(ToolPolicy policy);
  void SetLocalDecisions(std::map<std::string, LocalDecision> decisions);

  // Workspace goals (the policy's own rules play no part).
  Decision DecideWorkspaceGoal(std::string_view goal,
                               const std::map<std::string, bool>& seeded) const;
  Decision DecideWorkspaceGoalWithManifest(
      std::string_view goal, const std::map<std::string, bool>& seeded,
      const std::optional<core::WorkspaceDeliverableManifest>& manifest) const;

 private:
  std::optional<Decision> decideToolPolicy(std::string_view tool, std::string_view args) const;

  const std::vector<detail::rule> rules_;
  mutable std::shared_mutex mu_;
  ToolPolicy toolPolicy_;
  bool hasToolPolicy_ = false;
  std::shared_ptr<const std::map<std::string, LocalDecision>> local_;
};

// The decision on a workspace goal against the seeded files and the deliverable manifest.
Decision DecideWorkspaceGoalWithManifest(
    std::string_view goal, const std::map<std::string, bool>& seeded,
    const std::optional<core::WorkspaceDeliverableManifest>& manifest);

// The summary of a deliverable manifest written into the "workspace.preflight" audit event:
// {"present": false} without one, else the counts and the SHA-256 digest of its files and
// toolchain facts.
base::Json WorkspaceManifestSummary(
    const std::optional<core::WorkspaceDeliverableManifest>& manifest);

// The payload of a "workspace.preflight" audit event for a decision on `goal`: "allow",
// "rule", "reason", "goal_length" (bytes of the trimmed goal), "seeded_count" (every entry of
// the seeded map), "workspace_manifest" (the summary above) and "context" (as given).
base::Json WorkspacePreflightPayload(
    std::string_view goal, const std::map<std::string, bool>& seeded,
    const std::optional<core::WorkspaceDeliverableManifest>& manifest, const Decision& decision,
    const base::Json& context);

}  // namespace tessivane::guardian::pdp
