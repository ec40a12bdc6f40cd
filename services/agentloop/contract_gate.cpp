#include "services/agentloop/contract_gate.h"

#include <algorithm>

#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/json_fwd.h"
#include "internal/base/strings.h"
#include "internal/core/codec.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/decision.h"
#include "services/agentloop/git_helpers.h"
#include "services/agentloop/git_rebase.h"
#include "services/agentloop/loop_helpers.h"
#include "services/agentloop/memory_read.h"
#include "services/contractchecks/contract_regressions.h"

namespace tessivane::services {

namespace {

constexpr auto kContractGateBound = std::chrono::seconds(600);
constexpr size_t kShownRules = 8;

const nlohmann::json& emptyObject() {
  static const nlohmann::json e = nlohmann::json::object();
  return e;
}

const nlohmann::json& boardOf(const agentloop::ValidateContext* vc) {
  return vc && vc->Blackboard && vc->Blackboard->is_object() ? *vc->Blackboard : emptyObject();
}

std::string projectRootOf(const nlohmann::json& bb) {
  auto it = bb.find("contract_rules:project_root");
  if (it == bb.end() || !it->is_string()) return "";
  return std::string(base::TrimSpace(it->get<std::string>()));
}

std::optional<std::set<std::string>> baselineSet(const nlohmann::json& bb, const char* key) {
  auto it = bb.find(key);
  if (it == bb.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> raw;
  for (const auto& v : *it)
    if (v.is_string()) raw.push_back(v.get<std::string>());
  if (raw.empty()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& id : raw)
    if (auto t = base::TrimSpace(id); !t.empty()) out.emplace(t);
  return out;
}

// The change set of a candidate: trimmed and cleaned, unique and sorted; an unsafe path fails.
base::Result<std::vector<std::string>> canonicalChangedFiles(const std::vector<std::string>& in) {
  std::set<std::string> out;
  for (const auto& raw : in) {
    const std::string_view t = base::TrimSpace(raw);
    const std::string clean = t.empty() ? "" : base::filepath::Clean(t);
    if (clean.empty() || clean == "." || base::filepath::IsAbs(clean) || clean == ".." ||
        clean.starts_with("../"))
      return base::Fail("unsafe changed path " + base::Quote(raw));
    out.insert(clean);
  }
  return std::vector<std::string>(out.begin(), out.end());
}

std::string goTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "float64";
    case nlohmann::json::value_t::object:
      return "map[string]interface {}";
    case nlohmann::json::value_t::array:
      return "[]interface {}";
    default:
      return std::string(v.type_name());
  }
}

// The first line capped at 240 code points, one trailing full stop removed.
std::string shortDetail(std::string_view detail) {
  std::string s = firstLine(detail, 240);
  if (s.ends_with('.')) s.pop_back();
  return s;
}

}  // namespace

std::string firstLine(std::string_view text, int cap) {
  std::string_view t = base::TrimSpace(text);
  if (auto nl = t.find('\n'); nl != std::string_view::npos) t = base::TrimSpace(t.substr(0, nl));
  if (cap <= 0 || base::RuneCount(t) <= static_cast<size_t>(cap)) return std::string(t);
  // Keep the first `cap` code points.
  size_t i = 0;
  for (int n = 0; n < cap && i < t.size(); ++n) {
    const auto c = static_cast<unsigned char>(t[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 1;
    i = std::min(t.size(), i + len);
  }
  return std::string(base::TrimSpace(t.substr(0, i))) + "…";
}

std::pair<base::Context, base::CancelFunc> boundedLoopContractGateContext(
    const base::Context& ctx) {
  return base::Context::WithTimeout(ctx, kContractGateBound);
}

std::string loopContractGateContextEvidence(const std::optional<base::Error>& err) {
  if (!err) return "";
  if (err->Is(base::ContextDeadlineExceeded()))
    return "CONTRACT VERIFICATION INCOMPLETE: final project contract evaluation timed out before "
           "every impacted rule could be evaluated (fail-closed).";
  return "CONTRACT VERIFICATION INCOMPLETE: final project contract evaluation was cancelled "
         "before every impacted rule could be evaluated (fail-closed): " +
         err->message();
}

std::optional<std::set<std::string>> loopContractBaselineRuleIDs(const nlohmann::json& bb) {
  return baselineSet(bb, "contract_rules:baseline_failing_rule_ids");
}
std::optional<std::set<std::string>> loopContractBaselineOrphanedRuleIDs(const nlohmann::json& bb) {
  return baselineSet(bb, "contract_rules:baseline_orphaned_rule_ids");
}

std::optional<std::vector<std::string>> sortedLoopContractBaseline(
    const std::optional<std::set<std::string>>& ids) {
  if (!ids || ids->empty()) return std::nullopt;
  return canonicalLoopContractBaseline({ids->begin(), ids->end()});
}

std::string encodeLoopContractTargetRules(const std::optional<core::TargetRuleFixBinding>& b) {
  if (!b || normalizeTargetCheckIDs(b->CheckIDs).empty()) return "";
  auto text = base::Marshal(core::ToJson(*b));
  return text ? *text : "";
}

base::Result<std::optional<core::TargetRuleFixBinding>> loopContractTargetRules(
    const nlohmann::json& bb) {
  auto it = bb.find("contract_rules:target_rules");
  if (it == bb.end() || it->is_null()) return std::optional<core::TargetRuleFixBinding>{};
  if (!it->is_string()) return base::Fail("unexpected " + goTypeName(*it));
  auto doc = base::DecodeStrict(it->get<std::string>());
  if (!doc) return std::unexpected(doc.error());
  core::TargetRuleFixBinding b;
  if (auto st = core::FromJson(*doc, &b); !st) return std::unexpected(st.error());
  if (normalizeTargetCheckIDs(b.CheckIDs).empty()) return base::Fail("the binding names no rule");
  return std::optional<core::TargetRuleFixBinding>(std::move(b));
}

std::pair<std::string, bool> runLoopContractGateOverFiles(const base::Context& ctx,
                                                          const LoopContractGate& gate,
                                                          const agentloop::ValidateContext* vc,
                                                          const std::vector<std::string>& files,
                                                          bool check_targets) {
  if (!gate) return {"", false};
  auto [bounded, release] = boundedLoopContractGateContext(ctx);
  struct Release {
    base::CancelFunc fn;
    ~Release() {
      if (fn) fn();
    }
  } releaser{release};
  if (auto err = bounded.Err()) return {loopContractGateContextEvidence(err), true};
  if (!vc || base::TrimSpace(vc->Workdir).empty())
    return {std::string(kContractGateNeedsWorkspace), true};
  auto canonical = canonicalChangedFiles(files);
  if (auto err = bounded.Err()) return {loopContractGateContextEvidence(err), true};
  if (!canonical)
    return {"CONTRACT VERIFICATION INCOMPLETE: candidate change set is invalid: " +
                canonical.error().message(),
            true};
  if (canonical->empty()) return {std::string(kContractGateNoChanges), true};
  const auto& bb = boardOf(vc);
  LoopContractGateRequest req;
  if (check_targets) {
    auto targets = loopContractTargetRules(bb);
    if (!targets)
      return {"TARGET NOT RE-CHECKED: the rules this run exists to fix could not be read (" +
                  targets.error().message() +
                  "), so the change was not certified against them. Retry verification; this is "
                  "not evidence of a source-code violation.",
              true};
    req.Targets = *targets;
  }
  req.ProjectRoot = projectRootOf(bb);
  req.Workdir = vc->Workdir;
  req.Changed = *canonical;
  req.Baseline = loopContractBaselineRuleIDs(bb);
  req.PreexistingOrphans = loopContractBaselineOrphanedRuleIDs(bb);
  const agentloop::ValidateContext copy = *vc;
  req.observe = [copy](const RuleRegressionReport& rep) { recordLoopMergeStats(copy, rep); };
  std::string text = gate(bounded, req);
  if (auto err = bounded.Err()) return {loopContractGateContextEvidence(err), true};
  return {text, true};
}

std::pair<std::string, bool> runLoopContractGateFor(const base::Context& ctx,
                                                    const LoopContractGate& gate,
                                                    const agentloop::ValidateContext* vc,
                                                    bool check_targets) {
  if (!vc) return {std::string(kContractGateNeedsWorkspace), true};
  const auto& bb = boardOf(vc);
  std::vector<std::string> files = workspaceTouchedFiles(bb);
  const std::string root = projectRootOf(bb);
  if (linkedLoopWorktree(ctx, vc->Workdir, root)) {
    auto head = runGitCmd(ctx, root, {"rev-parse", "HEAD"});
    if (!head.Err) return {"CONTRACT VERIFICATION INCOMPLETE: cannot read the current base.", true};
    const std::string base(base::TrimSpace(head.Output));
    auto diff = runGitCmd(ctx, vc->Workdir, {"diff", "--name-only", "-z", base, "--"});
    if (!diff.Err)
      return {"CONTRACT VERIFICATION INCOMPLETE: cannot inspect the isolated candidate.", true};
    for (auto name : base::Split(diff.Output, std::string_view("\0", 1)))
      if (!name.empty()) files.emplace_back(name);
  }
  return runLoopContractGateOverFiles(ctx, gate, vc, files, check_targets);
}

std::pair<std::string, bool> runScopedLoopContractGate(const base::Context& ctx,
                                                       const LoopContractGate& gate,
                                                       const agentloop::ValidateContext* vc,
                                                       std::string_view scope) {
  if (scope != "task") return runLoopContractGateFor(ctx, gate, vc, true);
  auto s = contractRulesScopeFor(vc);
  if (!s || s->Aggregate) return runLoopContractGateFor(ctx, gate, vc, false);
  auto files = contractRulesAcceptedFilesForScope(vc, s->Scope, s->TaskID, s->Aggregate);
  if (!files) return runLoopContractGateFor(ctx, gate, vc, false);
  return runLoopContractGateOverFiles(ctx, gate, vc, files->Scope, false);
}

std::string targetRuleLabel(const RuleFailure& f) {
  std::string label = firstLine(f.Text, 160);
  if (base::TrimSpace(label).empty()) label = "rule " + f.ID;
  if (auto p = base::TrimSpace(f.FilePath); !p.empty()) label = "[" + std::string(p) + "] " + label;
  return label;
}

std::string targetVerdictText(std::string_view detail) {
  const std::string_view t = base::TrimSpace(detail);
  if (t.empty()) return "the rule judge found it still failing on the candidate.";
  if (base::RuneCount(t) <= 1500) return std::string(t);
  // The first 1500 code points, trimmed, and an ellipsis.
  size_t i = 0;
  for (int n = 0; n < 1500 && i < t.size(); ++n) {
    const auto c = static_cast<unsigned char>(t[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 1;
    i = std::min(t.size(), i + len);
  }
  return std::string(base::TrimSpace(t.substr(0, i))) + "…";
}

std::string contractGateFailureMessage(const RuleRegressionReport& r) {
  const auto& s = r.Summary;
  if (r.TargetFailures.empty() && r.TargetMissing.empty() && r.TargetUnchecked.empty() &&
      r.NewFailures.empty() && s.RulesError == 0 && s.RulesSkipped == 0)
    return "";
  std::string out;
  auto line = [&](const std::string& l) { out += l + "\n"; };
  auto more = [&](size_t total, const std::string& tail) {
    if (total > kShownRules) line("… and " + std::to_string(total - kShownRules) + tail);
  };
  for (size_t i = 0; i < r.TargetFailures.size() && i < kShownRules; ++i)
    line("TARGET STILL FAILING: " + targetRuleLabel(r.TargetFailures[i]) + " — " +
         targetVerdictText(r.TargetFailures[i].Detail));
  more(r.TargetFailures.size(), " more rule(s) this run must fix still fail");
  for (size_t i = 0; i < r.TargetMissing.size() && i < kShownRules; ++i)
    line("TARGET FUNCTION MISSING: " + targetRuleLabel(r.TargetMissing[i]) +
         " — the candidate no longer has the code this rule is about (" +
         shortDetail(r.TargetMissing[i].Detail) +
         "). Tessivane re-checks the rule on the function it was found in, by that function's "
         "original name and signature, so it cannot be verified: restore the function's name and "
         "signature (and its file) and change its body instead.");
  more(r.TargetMissing.size(), " more rule(s) this run must fix lost their function");
  if (!r.NewFailures.empty()) {
    line("CONTRACT RULES: " + std::to_string(r.NewFailures.size()) +
         " rule(s) newly failing after this run's changes:");
    for (size_t i = 0; i < r.NewFailures.size() && i < kShownRules; ++i)
      line("- [" + r.NewFailures[i].FilePath + "] " + firstLine(r.NewFailures[i].Text, 160));
    more(r.NewFailures.size(), " more");
  }
  for (size_t i = 0; i < r.TargetUnchecked.size() && i < kShownRules; ++i)
    line("TARGET NOT RE-CHECKED: " + targetRuleLabel(r.TargetUnchecked[i]) +
         " — couldn't re-check it: " + shortDetail(r.TargetUnchecked[i].Detail) +
         ". Retry verification; this is not evidence of a source-code violation.");
  more(r.TargetUnchecked.size(), " more rule(s) this run must fix were not re-checked");
  if (s.RulesError > 0) {
    line("CONTRACT VERIFICATION INCOMPLETE: " + std::to_string(s.RulesError) +
         " impacted rule evaluation(s) could not complete. Retry verification or diagnose the "
         "evaluator; this is not evidence of a source-code violation.");
    for (const auto& d : s.ErrorDetails) line("- " + firstLine(d, 240));
  }
  if (s.RulesSkipped > 0)
    line("CONTRACT VERIFICATION INCOMPLETE: " + std::to_string(s.RulesSkipped) +
         " impacted rule evaluation(s) were not run before the evaluation budget or context "
         "expired. Increase coverage or retry verification; this is not evidence of a "
         "source-code violation.");
  if (!r.Preexisting.empty())
    line("(" + std::to_string(r.Preexisting.size()) + " pre-existing failure(s) tolerated)");
  if (s.RulesUnaffected > 0)
    line("(" + std::to_string(s.RulesUnaffected) +
         " rule(s) outside this change's reach were not re-judged: their code and dependency "
         "closure are unchanged)");
  return std::string(base::TrimSpace(out));
}

bool evidenceHasMarkerLine(std::string_view text, std::string_view marker) {
  for (auto l : base::Split(text, "\n"))
    if (base::TrimSpace(l).starts_with(marker)) return true;
  return false;
}

std::string contractGateDisposition(std::string_view text) {
  for (auto m : {"TARGET STILL FAILING:", "TARGET FUNCTION MISSING:", "CONTRACT RULES:"})
    if (evidenceHasMarkerLine(text, m)) return "rule_violation";
  if (evidenceHasMarkerLine(text, "TARGET NOT RE-CHECKED:")) return "verification_unavailable";
  const std::string lower = base::ToLower(text);
  if (base::Contains(lower, "contract rules:") || base::Contains(lower, "newly failing") ||
      !base::Contains(lower, "contract verification incomplete"))
    return "rule_violation";
  for (auto w : {"context", "timed out", "cancelled", "safe limit", "source exceeds", "unavailable",
                 "not configured"})
    if (base::Contains(lower, w)) return "verification_unavailable";
  return "stale_index";
}

base::Result<agentloop::ValidationResult> contractRulesRegressionValidator::Validate(
    const base::Context& ctx, const agentloop::ValidateContext& vc) {
  auto [text, ran] = runLoopContractGateFor(ctx, gate, &vc, false);
  if (!ran)
    return agentloop::ValidationResult{
        .Passed = false,
        .Name = Name(),
        .Evidence =
            "CONTRACT VERIFICATION INCOMPLETE: contract gate is not configured (fail-closed).",
        .Disposition = "verification_unavailable"};
  if (!base::TrimSpace(text).empty())
    return agentloop::ValidationResult{.Passed = false,
                                       .Name = Name(),
                                       .Evidence = clampTestEvidenceLimit(text, 4000),
                                       .Disposition = contractGateDisposition(text)};
  return agentloop::ValidationResult{
      .Passed = true,
      .Name = Name(),
      .Evidence = "project contract rules passed against the exact candidate worktree"};
}

agentloop::ValidatorRegistry::Factory newContractRulesRegressionFactory(LoopContractGate gate) {
  return [gate](const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    auto v = std::make_shared<contractRulesRegressionValidator>();
    v->gate = gate;
    return std::shared_ptr<agentloop::Validator>(v);
  };
}

LoopContractGate newLoopContractGate(std::shared_ptr<ContractChecksService> svc,
                                     LoopContractGateObserver observer) {
  return [svc, observer](const base::Context& ctx, const LoopContractGateRequest& req) {
    if (!svc || !svc->repo())
      return std::string(
          "CONTRACT VERIFICATION INCOMPLETE: contract checks service is unavailable.");
    std::string root(base::TrimSpace(req.ProjectRoot));
    if (!root.empty()) root = base::filepath::Clean(root);
    if (root.empty() || root == ".") {
      root = std::string(base::TrimSpace(svc->projectRoot()));
      if (!root.empty()) root = base::filepath::Clean(root);
    }
    if (root.empty() || root == ".")
      return std::string("CONTRACT VERIFICATION INCOMPLETE: contract project root is unavailable.");
    const std::optional<std::set<std::string>> baseline =
        req.Baseline ? req.Baseline : std::optional(failingRuleIDsForRoot(svc.get(), root));
    RuleRegressionReport report;
    evaluateImpactedRegressionsInWorkspaceWithTargets(
        ctx, svc.get(), root, req.Workdir, req.Changed, baseline, req.PreexistingOrphans,
        req.Targets ? &*req.Targets : nullptr, -1, &report);
    if (req.observe) req.observe(report);
    if (observer) observer(req, report);
    if (auto err = ctx.Err()) return loopContractGateContextEvidence(err);
    return contractGateFailureMessage(report);
  };
}

}  // namespace tessivane::services
