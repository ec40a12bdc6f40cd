#include "internal/agentloop/verify_config.h"
#include "internal/agentloop/write_policy.h"

#include <mutex>
#include <shared_mutex>

#include "internal/agentloop/failure_evidence.h"
#include "internal/base/filepath.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

namespace fp = base::filepath;

std::shared_mutex& deciderMu() {
  static std::shared_mutex mu;
  return mu;
}
WriteDeciderFunc& decider() {
  static WriteDeciderFunc* d = new WriteDeciderFunc();
  return *d;
}

bool overridableRule(std::string_view rule) {
  return rule == "out_of_scope";
}

bool hasRepoInternalsElement(std::string_view clean) {
  for (std::string_view el : base::Split(clean, "/"))
    if (base::EqualFold(el, ".git")) return true;
  return false;
}

}  // namespace

std::atomic<int> ActiveWritePolicy{0};

void SetWriteDecider(WriteDeciderFunc d) {
  std::unique_lock lock(deciderMu());
  decider() = std::move(d);
}

namespace detail {

WriteDecision deny(const std::string& path, const std::string& rule, const std::string& reason,
                   const WriteRequest& req) {
  if (overridableRule(rule)) {
    for (const auto& o : req.Overrides) {
      if (fp::Clean(base::TrimSpace(o.Path)) != path || o.Rule != rule ||
          base::TrimSpace(o.Justification).empty())
        continue;
      return {true, "architect_override", "architect override: " + o.Justification, rule, o};
    }
  }
  return {false, "", reason, rule, std::nullopt};
}

}  // namespace detail

WriteDecision AuthorizeWrite(const WriteRequest& req) {
  {
    std::shared_lock lock(deciderMu());
    if (decider()) {
      auto [d, decided] = decider()(req);
      if (decided) return d;
    }
  }
  const std::string path = fp::Clean(base::TrimSpace(req.Path));
  if (path == "." || path == ".." || path.starts_with("../") || path.starts_with("/"))
    return detail::deny(path, "outside_workspace", "path escapes the workspace", req);
  // A ".git" element at any depth (and in any letter case) is repository internals: nested
  // repositories and case-insensitive file systems reach git's state just as well.
  if (hasRepoInternalsElement(path))
    return detail::deny(path, "repo_internals", "repository internals are host-owned", req);
  if (IsLegacyAgentRequiredRulesSidecar(path))
    return detail::deny(
        path, "legacy_contract_sidecar",
        "legacy agent-required-rules sidecar files are retired and must not be created", req);
  if (req.Locked && req.Locked(path))
    return detail::deny(path, "user_lock", "the user locked this file", req);
  for (const auto& f : req.ApprovedFiles)
    if (f == path) return {true, "task_scope", "", "", std::nullopt};
  if (deterministicEvidenceNamesWorkspacePath(req.Workdir, req.DeterministicEvidence, path))
    return {true, "deterministic_recovery", "", "", std::nullopt};
  if (IsProjectConfigArtifactPath(path)) return {true, "project_config", "", "", std::nullopt};
  if (req.ApprovedDirs.contains(fp::Dir(path)) && IsTestShapedWorkspacePath(path))
    return {true, "task_scope", "", "", std::nullopt};
  if (ActiveWritePolicy.load() != 1) return {true, "workspace", "", "", std::nullopt};
  return detail::deny(path, "out_of_scope", "outside this task's approved file scope", req);
}

std::function<bool(const std::string&)> DenyWriteFor(WriteRequest req) {
  return [req = std::move(req)](const std::string& path) {
    WriteRequest r = req;
    r.Path = path;
    return !AuthorizeWrite(r).Allowed;
  };
}

bool IsLegacyAgentRequiredRulesSidecar(std::string_view path) {
  const std::string base = base::ToLower(fp::Base(base::TrimSpace(path)));
  return base == "agent_required_rules.md" || base.ends_with("_agent_required_rules.md");
}

bool IsTestShapedWorkspacePath(std::string_view path) {
  const std::string base = base::ToLower(fp::Base(path));
  return base.ends_with("_test.go") || base.ends_with("_test.py") || base.starts_with("test_") ||
         base.find(".test.") != std::string::npos || base.find(".spec.") != std::string::npos;
}

}  // namespace tessivane::agentloop
