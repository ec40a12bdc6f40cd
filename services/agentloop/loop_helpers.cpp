#include "services/agentloop/loop_helpers.h"

#include <algorithm>

#include "internal/agentloop/policy_refusal.h"
#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::services {

std::string clampTestEvidenceLimit(std::string_view text, size_t limit) {
  if (limit == 0) return "";
  if (text.size() <= limit) return std::string(text);
  const std::string marker =
      "\n\u2026(" + std::to_string(text.size() - limit) + " chars elided)\u2026\n";
  const size_t head = std::clamp<size_t>(limit / 4, 1, 1000);
  if (head + marker.size() >= limit) return std::string(text.substr(0, limit));
  const size_t tail = limit - head - marker.size();
  return std::string(text.substr(0, head)) + marker + std::string(text.substr(text.size() - tail));
}

std::optional<std::vector<std::string>> canonicalLoopContractBaseline(
    const std::vector<std::string>& ids) {
  std::set<std::string> set;
  for (const auto& id : ids)
    if (auto t = base::TrimSpace(id); !t.empty()) set.emplace(t);
  if (set.empty()) return std::nullopt;
  return std::vector<std::string>(set.begin(), set.end());
}

std::string baselineSuiteCaptureError(const base::Context& ctx, const SuiteOutcome& outcome) {
  if (auto err = ctx.Err()) return "runner context ended: " + err->message();
  if (outcome.Err) return "runner error: " + outcome.Err->message();
  if (!outcome.SuiteError.empty()) return "suite error: " + outcome.SuiteError;
  return "";
}

base::Status extractReviewVerdict(std::string_view reply, ReviewVerdict* target) {
  if (!target) return base::Fail("nil review verdict target");
  auto obj = agentloop::ExtractReviewVerdictJSON(reply);
  if (!obj) return base::Fail(obj.error());
  auto doc = base::DecodeStrict(*obj);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "decode review verdict"));
  ReviewVerdict v;
  auto type_error = [](const char* field, const char* want) {
    return base::Fail("decode review verdict: json: cannot unmarshal field \"" +
                      std::string(field) + "\" into " + want);
  };
  if (auto it = doc->find("verdict"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return type_error("verdict", "string");
    v.Verdict = it->get<std::string>();
  }
  if (auto it = doc->find("block"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return type_error("block", "bool");
    v.Block = it->get<bool>();
  }
  if (auto it = doc->find("findings"); it != doc->end()) v.Findings = *it;
  if (auto it = doc->find("citations"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return type_error("citations", "list");
    for (const auto& c : *it) v.Citations.push_back(c);
  }
  if (auto it = doc->find("finding_kind"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return type_error("finding_kind", "string");
    v.FindingKind = it->get<std::string>();
  }
  *target = std::move(v);
  return base::Ok();
}

std::string commandPolicy::basicBlockedReason(const std::string& command,
                                              const std::vector<std::string>&,
                                              const std::string& dir,
                                              const std::vector<std::string>& env) const {
  const std::string cmd(base::TrimSpace(command));
  if (cmd.empty()) return "empty command";
  if (cmd.find('/') != std::string::npos)
    return base::Quote(cmd) + " must be a bare executable name resolved from PATH, not a path";
  if (!Allow.empty() && !Allow.contains(base::filepath::Base(cmd)))
    return base::Quote(base::filepath::Base(cmd)) + " is not on the agent-loop command allowlist";
  if (!dir.empty()) {
    const std::string clean = base::filepath::Clean(dir);
    if (base::filepath::IsAbs(clean) || clean == ".." || clean.starts_with("../"))
      return "working directory " + base::Quote(dir) + " escapes the run workspace";
  }
  for (const auto& e : env) {
    const size_t eq = e.find('=');
    if (base::EqualFold(base::TrimSpace(e.substr(0, eq)), "PATH"))
      return "validator env may not override PATH";
  }
  return "";
}

std::string commandPolicy::blockedReason(const std::string& command,
                                         const std::vector<std::string>& args,
                                         const std::string& dir,
                                         const std::vector<std::string>& env,
                                         const std::string& run_id,
                                         const std::string& workspace) const {
  if (auto reason = basicBlockedReason(command, args, dir, env); !reason.empty()) return reason;
  if (unconfigured()) return kUnconfiguredCommandPolicy;
  if (Policy) {
    const std::string cmd(base::TrimSpace(command));
    const std::string line(base::TrimSpace(cmd + " " + base::Join(args, " ")));
    auto refusal = Policy(line, run_id, workspace);
    if (!refusal) return "could not encode command for policy check: " + refusal.error().message();
    if (!refusal->Reason.empty()) return refusal->Reason + " (" + refusal->Rule + ")";
  }
  return "";
}

}  // namespace tessivane::services
