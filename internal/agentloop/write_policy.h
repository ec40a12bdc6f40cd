// The write policy: whether a coding agent may create, change or delete one workspace path, and
// the host authority that admits the write or the rule and reason that refuse it. A pure
// decision over a request; it writes nothing.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivane::agentloop {

struct ArchitectOverride {
  std::string Path;
  std::string Rule;
  std::string Justification;
  std::string IssuedBy;

  bool operator==(const ArchitectOverride&) const = default;
};

struct WriteRequest {
  std::string Workdir;
  std::string Path;
  std::vector<std::string> ApprovedFiles;
  std::set<std::string> ApprovedDirs;
  std::set<std::string> Seeded;
  std::function<bool(const std::string&)> Locked;  // may be empty
  std::string DeterministicEvidence;
  std::vector<ArchitectOverride> Overrides;
};

struct WriteDecision {
  bool Allowed = false;
  // "task_scope", "deterministic_recovery", "project_config", "workspace",
  // "architect_override"; empty for a refusal.
  std::string Authority;
  std::string Reason;
  // "outside_workspace", "repo_internals", "legacy_contract_sidecar", "user_lock",
  // "out_of_scope"; empty for a plain allow.
  std::string Rule;
  std::optional<ArchitectOverride> Override;
};

// A decider consulted before the built-in rules: returns the decision and whether it decided.
using WriteDeciderFunc = std::function<std::pair<WriteDecision, bool>(const WriteRequest&)>;

// Process-wide settings, set while the program is assembled and only read afterwards. Empty
// (none) by default.
void SetWriteDecider(WriteDeciderFunc decider);
// 1 selects scoped enforcement; any other value (0 by default) the workspace-wide policy.
extern std::atomic<int> ActiveWritePolicy;

WriteDecision AuthorizeWrite(const WriteRequest& req);
// A predicate on paths: true when AuthorizeWrite with that path in `req` refuses the write.
std::function<bool(const std::string&)> DenyWriteFor(WriteRequest req);
// A retired "agent required rules" sidecar file, by its base name.
bool IsLegacyAgentRequiredRulesSidecar(std::string_view path);

// A test file by its base name: "_test.go", "_test.py", "test_*", "*.test.*", "*.spec.*".
bool IsTestShapedWorkspacePath(std::string_view path);

}  // namespace tessivane::agentloop
