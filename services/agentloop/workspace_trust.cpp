#include "services/agentloop/workspace_trust.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/decision.h"
#include "services/agentloop/deviation_review.h"
#include "services/agentloop/workspace_preflight.h"

namespace tessivane::services {

base::Result<WorkspaceTrustReport> WorkspaceTrustEvaluator::EvaluateWorkspaceTrust(
    const base::Context&, const WorkspaceTrustRequest&) {
  return base::Fail("workspace trust evaluation is not available in this build");
}

namespace {

bool blank(std::string_view s) {
  return base::TrimSpace(s).empty();
}

agentloop::ValidationResult fails(std::string evidence, std::string disposition = "",
                                  std::vector<std::string> refs = {}) {
  return agentloop::ValidationResult{.Passed = false,
                                     .Name = "workspace_trust",
                                     .Evidence = std::move(evidence),
                                     .Disposition = std::move(disposition),
                                     .ArtifactRefs = std::move(refs)};
}

}  // namespace

WorkspaceTrustProfile normalizeWorkspaceTrustProfile(std::string_view profile) {
  if (profile.empty()) return std::string(kTrustProfileWholeWorkspace);
  if (profile == kTrustProfileWholeWorkspace || profile == kTrustProfileChangedClosure)
    return std::string(profile);
  return "";
}

bool WorkspaceTrustReport::Trusted() const {
  const auto profile = normalizeWorkspaceTrustProfile(Profile);
  if (profile.empty()) return false;
  if (Status != "trusted") return false;
  if (SourceFiles <= 0 || SourceFiles != SupportedFiles || Symbols <= 0 || Rules <= 0 ||
      Symbols != Verified || Symbols != Signed)
    return false;
  if (blank(Attestation.Workdir) || blank(Attestation.ManifestHash) ||
      blank(Attestation.Signature) || blank(Attestation.Signer) || blank(ManifestPath))
    return false;
  for (int64_t n : {ZeroRuleSymbols, UnsupportedSymbols, UnverifiedSymbols, Failed, Pending,
                    Unknown, Unsigned, Stale})
    if (n != 0) return false;
  if (profile == kTrustProfileWholeWorkspace) return true;
  return !blank(RunID) && !ChangedFiles.empty() && ClosureFiles > 0 &&
         ClosureFiles == SourceFiles && ClosureSymbols > 0 && ClosureSymbols == Symbols &&
         !blank(SourceInventoryDigest) && !blank(RunStartSourceInventorySHA256) &&
         !blank(RunSourceInventorySHA256) && !ActualSourceDelta.empty() && !blank(ClosureSHA256) &&
         !blank(ProofMapPath) && !blank(ProofMapSHA256) && !blank(SealedContractPath) &&
         !blank(SealedContractSHA256) && !blank(VerifierProfile) && Attestation.RunID == RunID &&
         Attestation.Profile == kTrustProfileChangedClosure && !blank(Attestation.PayloadHash);
}

std::string WorkspaceTrustReport::Summary() const {
  std::string profile = normalizeWorkspaceTrustProfile(Profile);
  if (profile.empty()) profile = Profile;
  const std::string status = blank(Status) ? "unknown" : Status;
  std::string out = fmt::format(
      "workspace trust ({}): {} — {} source files ({} supported), {} symbols, {} rules, {} "
      "zero-rule, {} unsupported, {} unverified, {} verified, {} signed, {} failed, {} pending, "
      "{} unknown, {} unsigned, {} stale",
      profile, status, SourceFiles, SupportedFiles, Symbols, Rules, ZeroRuleSymbols,
      UnsupportedSymbols, UnverifiedSymbols, Verified, Signed, Failed, Pending, Unknown, Unsigned,
      Stale);
  if (auto d = base::TrimSpace(Detail); !d.empty()) out += " — " + std::string(d);
  return out;
}

nlohmann::ordered_json ToJSON(const WorkspaceTrustReport& r) {
  nlohmann::ordered_json delta = nlohmann::ordered_json::array();
  for (const auto& d : r.ActualSourceDelta) delta.push_back(ToJSON(d));
  return {{"Status", r.Status},
          {"Disposition", r.Disposition},
          {"Profile", r.Profile},
          {"RunID", r.RunID},
          {"Workdir", r.Workdir},
          {"SourceFiles", r.SourceFiles},
          {"SupportedFiles", r.SupportedFiles},
          {"Symbols", r.Symbols},
          {"Rules", r.Rules},
          {"ZeroRuleSymbols", r.ZeroRuleSymbols},
          {"UnsupportedSymbols", r.UnsupportedSymbols},
          {"UnverifiedSymbols", r.UnverifiedSymbols},
          {"Verified", r.Verified},
          {"Signed", r.Signed},
          {"Failed", r.Failed},
          {"Pending", r.Pending},
          {"Unknown", r.Unknown},
          {"Unsigned", r.Unsigned},
          {"Stale", r.Stale},
          {"ChangedFiles", r.ChangedFiles},
          {"ClosureFiles", r.ClosureFiles},
          {"ClosureSymbols", r.ClosureSymbols},
          {"SourceInventoryDigest", r.SourceInventoryDigest},
          {"RunStartSourceInventorySHA256", r.RunStartSourceInventorySHA256},
          {"RunSourceInventorySHA256", r.RunSourceInventorySHA256},
          {"ActualSourceDelta", delta},
          {"ClosureSHA256", r.ClosureSHA256},
          {"ProofMapPath", r.ProofMapPath},
          {"ProofMapSHA256", r.ProofMapSHA256},
          {"SealedContractPath", r.SealedContractPath},
          {"SealedContractSHA256", r.SealedContractSHA256},
          {"VerifierProfile", r.VerifierProfile},
          {"ManifestPath", r.ManifestPath},
          {"Detail", r.Detail},
          {"Attestation",
           {{"workdir", r.Attestation.Workdir},
            {"runId", r.Attestation.RunID},
            {"profile", r.Attestation.Profile},
            {"manifestHash", r.Attestation.ManifestHash},
            {"payloadHash", r.Attestation.PayloadHash},
            {"signature", r.Attestation.Signature},
            {"signer", r.Attestation.Signer}}}};
}

std::string trustFailureEvidence(const WorkspaceTrustReport& r) {
  std::string sentence;
  if (r.Status == "failed")
    sentence = "workspace trust failed — one or more rules/functions failed";
  else if (r.Status == "pending")
    sentence =
        "workspace trust incomplete — pending, unknown, stale, or unsigned coverage is not "
        "trusted";
  else if (r.Status == "trusted")
    sentence =
        "workspace trust report is internally incomplete — trusted requires complete verified "
        "and signed per-symbol coverage with non-zero rules";
  else if (r.Status == "unknown")
    sentence = "workspace trust unknown — unknown coverage is not trusted";
  else if (r.Status == "no_rules")
    sentence = "workspace trust found zero rules — zero-rule coverage is not trusted";
  else if (r.Status == "unsupported")
    sentence = "workspace trust unsupported — unsupported coverage is not trusted";
  else
    sentence = "workspace trust did not establish a signed proof";
  return sentence + ": " + r.Summary();
}

std::vector<std::string> trustArtifactRefs(const WorkspaceTrustReport& r) {
  std::vector<std::string> out;
  for (const auto* p : {&r.ManifestPath, &r.SealedContractPath, &r.ProofMapPath})
    if (auto t = base::TrimSpace(*p); !t.empty()) out.emplace_back(t);
  std::sort(out.begin(), out.end());
  return out;
}

std::tuple<std::string, std::string, std::string, bool> workspaceTrustArtifactsForRun(
    const nlohmann::json& bb, const std::string& run_id) {
  if (!bb.is_object()) return {"", "", "", false};
  auto it = bb.find("workspace_trust_artifacts");
  if (it == bb.end() || !it->is_object()) return {"", "", "", false};
  auto text = [&](std::initializer_list<const char*> keys) -> std::string {
    for (const char* k : keys)
      if (auto v = it->find(k); v != it->end() && v->is_string())
        return std::string(base::TrimSpace(v->get<std::string>()));
    return "";
  };
  // The persisted form uses "runId"...; the live record carries its field names.
  const std::string run = text({"runId", "RunID"});
  const std::string sealed = text({"sealedContractPath", "SealedContractPath"});
  const std::string proof = text({"proofMapPath", "ProofMapPath"});
  if (run.empty() || run != run_id || sealed.empty() || proof.empty()) return {"", "", "", false};
  return {run, sealed, proof, true};
}

base::Result<agentloop::ValidationResult> workspaceTrustValidator::Validate(
    const base::Context& ctx, const agentloop::ValidateContext& vc) {
  if (blank(vc.Workdir)) return fails("workspace trust needs the exact run workspace");
  if (!evaluator) return fails("workspace trust evaluator is not configured (fail-closed)");
  const std::string prof = normalizeWorkspaceTrustProfile(profile);
  if (prof.empty())
    return fails(fmt::format("workspace trust validator has unsupported profile {} (fail-closed)",
                             base::Quote(profile)));
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& bb = vc.Blackboard && vc.Blackboard->is_object() ? *vc.Blackboard : empty;

  WorkspaceTrustRequest req;
  req.GoalNamed = goalNamedPathSet(bb);
  req.RunID = vc.RunID;
  req.NodeID = vc.Node ? vc.Node->ID : "";
  req.Profile = prof;
  req.Workdir = vc.Workdir;
  req.ArtifactDir = vc.ArtifactDir;
  req.ChangedFiles = workspaceTouchedFiles(bb);
  if (prof == kTrustProfileChangedClosure) {
    auto scope = contractRulesScopeFor(&vc);
    if (!scope)
      return fails("workspace trust cannot derive its contract/rules scope (fail-closed): " +
                       scope.error().message(),
                   "coverage_gap");
    auto set =
        contractRulesSourceChangeSetForScope(&vc, scope->Scope, scope->TaskID, scope->Aggregate);
    if (!set)
      return fails("workspace trust cannot establish source-delta provenance (fail-closed): " +
                       set.error().message(),
                   "coverage_gap");
    req.ChangedFiles = set->ChangedFiles;
    req.AllAcceptedFiles = set->AcceptedFiles;
    req.RunStartSourceInventory = set->RunStartInventory;
  }
  if (auto m = bb.find("agentloop/workspace-deliverable-manifest"); m != bb.end())
    req.WorkspaceDeliverableManifest = workspaceDeliverableManifestFromBlackboard(*m);
  if (auto [run, sealed, proof, found] = workspaceTrustArtifactsForRun(bb, vc.RunID); found) {
    req.SealedContractPath = sealed;
    req.ProofMapPath = proof;
  }

  auto report = evaluator->EvaluateWorkspaceTrust(ctx, req);
  if (!report)
    return fails("workspace trust evaluation unavailable (fail-closed): " +
                 report.error().message());
  if (vc.Node) vc.SetBlackboard("trust:" + vc.Node->ID, ToJSON(*report));

  if (blank(report->Workdir))
    return fails("workspace trust report omitted the evaluated workspace (fail-closed)");
  if (!sameTrustWorkspace(report->Workdir, req.Workdir))
    return fails(
        fmt::format("workspace trust report evaluated {}, not this run workspace {} "
                    "(fail-closed)",
                    base::Quote(report->Workdir), base::Quote(req.Workdir)));
  const auto refs = trustArtifactRefs(*report);
  if (!report->Trusted()) {
    const std::string evidence = trustFailureEvidence(*report);
    if (report->Disposition != "invalid_attestation") {
      std::string goal;
      if (auto g = bb.find("agentloop/goal"); g != bb.end() && g->is_string())
        goal = g->get<std::string>();
      auto [sense, reason, ok] =
          reviewDeviation(ctx, guardian, contextMode, goal, req.ChangedFiles, evidence);
      if (ok && deviationVerdict{.Sense = sense, .Reason = reason}.waives())
        return agentloop::ValidationResult{
            .Passed = true,
            .Name = Name(),
            .Evidence = deviationWaiverEvidence(evidence, sense, reason),
            .ArtifactRefs = refs};
    }
    return fails(evidence, report->Disposition, refs);
  }
  if (normalizeWorkspaceTrustProfile(report->Profile) != prof)
    return fails(fmt::format(
        "workspace trust report profile {} does not match requested profile {} (fail-closed)",
        base::Quote(report->Profile), base::Quote(prof)));
  if (prof == kTrustProfileChangedClosure && report->RunID != req.RunID)
    return fails(
        fmt::format("workspace trust report run {} does not match this run {} "
                    "(fail-closed)",
                    base::Quote(report->RunID), base::Quote(req.RunID)));
  if (!sameTrustWorkspace(report->Attestation.Workdir, req.Workdir))
    return fails(
        fmt::format("workspace trust attestation binds {}, not this run workspace {} "
                    "(fail-closed)",
                    base::Quote(report->Attestation.Workdir), base::Quote(req.Workdir)));
  if (prof == kTrustProfileChangedClosure) {
    auto verifier = std::dynamic_pointer_cast<WorkspaceTrustManifestVerifier>(evaluator);
    if (!verifier)
      return fails(
          "workspace trust evaluator cannot independently re-read changed-closure attestation "
          "(fail-closed)",
          "verification_unavailable", refs);
    if (auto st = verifier->ValidateWorkspaceTrustManifest(ctx, req, *report); !st)
      return fails(
          "workspace trust manifest validation failed (fail-closed): " + st.error().message(),
          "invalid_attestation", refs);
  }
  return agentloop::ValidationResult{
      .Passed = true, .Name = Name(), .Evidence = report->Summary(), .ArtifactRefs = refs};
}

agentloop::ValidatorRegistry::Factory newWorkspaceTrustValidatorFactory(
    std::shared_ptr<WorkspaceTrustEvaluator> evaluator, std::shared_ptr<guardian::Guardian> g,
    std::string context_mode) {
  return [evaluator, g, context_mode](
             const nlohmann::json& params) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    std::string profile;
    if (!params.is_null()) {
      if (!params.is_object())
        return base::Fail("workspace trust validator config: json: cannot unmarshal " +
                          std::string(params.type_name()) + " into config");
      if (auto p = params.find("profile"); p != params.end() && !p->is_null()) {
        if (!p->is_string())
          return base::Fail(
              "workspace trust validator config: json: cannot unmarshal into field \"profile\"");
        profile = p->get<std::string>();
      }
    }
    const auto norm = normalizeWorkspaceTrustProfile(profile);
    if (norm.empty())
      return base::Fail("workspace trust validator has unsupported profile " +
                        base::Quote(profile));
    auto v = std::make_shared<workspaceTrustValidator>();
    v->evaluator = evaluator;
    v->profile = norm;
    v->guardian = g;
    v->contextMode = context_mode;
    return std::shared_ptr<agentloop::Validator>(v);
  };
}

}  // namespace tessivane::services
