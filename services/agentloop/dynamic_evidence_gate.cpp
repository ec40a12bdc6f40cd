#include "services/agentloop/dynamic_evidence_gate.h"

#include <map>
#include <set>

#include "internal/agentloop/dynamic_proof.h"
#include "internal/agentloop/probe_requirements.h"
#include "internal/agentloop/sealed_contract.h"
#include "internal/agentloop/validation_commands.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/eval_validation.h"
#include "services/agentloop/observed_execution.h"
#include "services/agentloop/proof_topology.h"
#include "services/agentloop/proof_support.h"
#include "services/agentloop/test_evidence.h"
#include "services/agentloop/validation_run.h"

namespace tessivane::services {

namespace {

using agentloop::ResolvedProofCarrier;
using agentloop::ResolvedProofCarrierComponent;

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

std::string carrierKey(std::string_view clause, std::string_view kind) {
  std::string k(clause);
  k.push_back('\0');
  k.append(kind);
  return k;
}

base::Error proofError(std::string disposition, std::string detail) {
  return newContractRulesDynamicEvidenceError(std::move(disposition), std::move(detail));
}

// ---- evidence file, runner root ----

base::Result<std::string> contractRulesEvidenceArtifactExists(const agentloop::ValidateContext* vc,
                                                              const std::string& path) {
  if (!vc || trim(vc->Workdir).empty()) return base::Fail("validation workspace is unavailable");
  const std::string rel = agentloop::NormalizeEvidenceArtifactPath(path);
  if (rel.empty()) return base::Fail("not a safe workspace-relative test/probe artifact");
  auto [abs, ok] = safeTaskEvidencePath(vc->Workdir, rel);
  if (!ok) return base::Fail("path escapes the validation workspace");
  auto info = base::Stat(abs);
  if (!info) return base::Fail(info.error());
  if (info->is_dir) return base::Fail("evidencePath is a directory");
  auto real = base::filepath::EvalSymlinks(abs);
  if (!real) return base::Fail(real.error());
  auto ws = base::filepath::EvalSymlinks(vc->Workdir);
  if (!ws) return base::Fail(ws.error());
  auto r = base::filepath::Rel(*ws, *real);
  if (!r || *r == ".." || r->starts_with("../"))
    return base::Fail("path resolves outside the validation workspace");
  return rel;
}

base::Status contractRulesCarrierEvidenceMatchesSnapshot(const agentloop::ValidateContext* vc,
                                                         const ResolvedProofCarrierComponent& c) {
  auto rel = contractRulesEvidenceArtifactExists(vc, c.EvidencePath);
  if (!rel) return base::Fail(rel.error());
  auto [abs, ok] = safeTaskEvidencePath(vc->Workdir, *rel);
  if (!ok) return base::Fail("evidence path escapes the validation workspace");
  auto read = workspaceCoverageReadSnapshot(abs);
  if (!read) return base::Fail(read.error());
  if (read->second) return base::Fail("evidence exceeds verifier size limit");
  const std::string actual = workspaceCoverageContentHash(read->first);
  if (actual != c.EvidenceSHA256)
    return base::Fail("evidence hash " + actual + " does not match resolved hash " +
                      c.EvidenceSHA256);
  return base::Ok();
}

base::Result<std::string> contractRulesResolvedCarrierRunnerRoot(const std::string& workspace,
                                                                 const std::string& runner_root) {
  const std::string ws = base::filepath::Clean(base::TrimSpace(workspace));
  const std::string root = trim(runner_root);
  if (trim(workspace).empty() || ws == "." || root.starts_with("/") || root == ".." ||
      root.starts_with("../"))
    return base::Fail("runner root escapes the validation workspace");
  auto realWS = base::filepath::EvalSymlinks(ws);
  if (!realWS) return base::Fail(realWS.error());
  auto realRoot = base::filepath::EvalSymlinks(root.empty() ? ws : base::filepath::Join(ws, root));
  if (!realRoot) return base::Fail(realRoot.error());
  auto rel = base::filepath::Rel(*realWS, *realRoot);
  if (!rel || *rel == ".." || rel->starts_with("../"))
    return base::Fail("runner root resolves outside the validation workspace");
  auto info = base::Stat(*realRoot);
  if (!info) return base::Fail(info.error());
  if (!info->is_dir) return base::Fail("runner root is not a directory");
  return *realRoot;
}

// ---- the validator ----

class requiredDynamicEvidenceValidator : public agentloop::Validator {
 public:
  requiredDynamicEvidenceValidator(commandPolicy policy, contractRulesSignerSource signer)
      : policy_(std::move(policy)), signer_(std::move(signer)) {}
  std::string Name() const override { return "record_dynamic_evidence"; }

  base::Result<agentloop::ValidationResult> Validate(
      const base::Context& ctx, const agentloop::ValidateContext& vc) override {
    auto failed = [&](std::string disposition, std::string_view evidence) {
      return agentloop::ValidationResult{.Passed = false,
                                         .Name = Name(),
                                         .Evidence = trim(evidence),
                                         .Disposition = std::move(disposition)};
    };
    auto scope = contractRulesScopeFor(&vc);
    if (!scope) return failed("coverage_gap", scope.error().message());
    auto bundle = contractRulesReadBundle(&vc, *scope, signer_, true);
    if (!bundle) return failed("invalid_attestation", bundle.error().message());
    if (auto st = revalidateContractRulesFreshSnapshot(
            &vc, scope->Scope, scope->TaskID, scope->Aggregate, bundle->Contract, bundle->Snapshot);
        !st)
      return contractRulesSnapshotValidationFailure(Name(), st.error());
    cache_.clear();
    auto doc = collect(ctx, vc, *scope, *bundle);
    if (!doc) return contractRulesDynamicValidationFailure(Name(), doc.error());
    auto payload = doc->canonicalPayload();
    if (!payload) return base::Fail(base::Wrap(payload.error(), "canonicalize dynamic evidence"));
    doc->EvidenceSHA256 = changedClosureHash(kDynamicEvidenceDomain, *payload);
    *doc = normalizeContractRulesDynamicEvidence(std::move(*doc));
    auto path =
        changedClosureOutputFile(vc.ArtifactDir, "verification/contract-rules/" + scope->Scope +
                                                     "/required-dynamic-evidence.json");
    if (!path)
      return failed("invalid_attestation",
                    "prepare dynamic evidence artifact: " + path.error().message());
    auto bytes = base::MarshalIndent(ToJSON(*doc));
    if (!bytes) return base::Fail(base::Wrap(bytes.error(), "marshal dynamic evidence"));
    const std::string& seal = bundle->Contract.SealSHA256;
    const std::string& snap = bundle->Snapshot.SnapshotSHA256;
    const std::string& audit = bundle->Audit->AuditSHA256;
    auto receipt = writeContractRulesArtifactAndReceipt(&vc, scope->Scope, scope->TaskID,
                                                        scope->Aggregate, "dynamic_evidence", *path,
                                                        *bytes, seal, signer_, snap, audit);
    if (!receipt)
      return contractRulesReceiptFailure(Name(), signer_, "sign required dynamic evidence",
                                         receipt.error());
    auto verified = verifyContractRulesArtifactReceipt(&vc, scope->Scope, scope->TaskID,
                                                       scope->Aggregate, "dynamic_evidence", *path,
                                                       *receipt, seal, snap, audit, signer_);
    if (!verified)
      return contractRulesReceiptFailure(Name(), signer_, "verify required dynamic evidence",
                                         verified.error());
    auto back = decodeContractRulesDynamicEvidence(verified->Bytes);
    if (!back)
      return failed("invalid_attestation",
                    "read dynamic evidence artifact: " + back.error().message());
    if (back->EvidenceSHA256 != doc->EvidenceSHA256)
      return failed("invalid_attestation",
                    "read dynamic evidence artifact: dynamic-evidence readback hash mismatch");
    contractRulesArtifacts record = bundle->Artifacts;
    record.DynamicEvidencePath = *path;
    record.DynamicEvidenceSHA256 = doc->EvidenceSHA256;
    record.DynamicReceiptPath = *receipt;
    contractRulesPublishArtifacts(&vc, record);
    vc.SetBlackboard("contract_rules/dynamic_evidence/" + scope->Scope,
                     nlohmann::json(ToJSON(*doc)));
    return agentloop::ValidationResult{
        .Passed = true,
        .Name = Name(),
        .Evidence = "recorded " + std::to_string(doc->Entries.size()) +
                    " explicit dynamic proof evidence result(s)",
        .ArtifactRefs = {bundle->Artifacts.AuditPath, *path, *receipt}};
  }

 private:
  base::Result<contractRulesDynamicEvidence> collect(const base::Context& ctx,
                                                     const agentloop::ValidateContext& vc,
                                                     const contractRulesScope& scope,
                                                     const contractRulesBundle& bundle) {
    contractRulesDynamicEvidence doc{.SchemaVersion = 2,
                                     .RunID = vc.RunID,
                                     .Scope = scope.Scope,
                                     .TaskID = scope.TaskID,
                                     .ContractSealSHA256 = bundle.Contract.SealSHA256,
                                     .SnapshotSHA256 = bundle.Snapshot.SnapshotSHA256,
                                     .AuditSHA256 = bundle.Audit->AuditSHA256,
                                     .CarrierSetSHA256 = bundle.Carriers->PayloadSHA256};
    std::map<std::string, const agentloop::ContractClause*> clauses;
    for (const auto& c : bundle.Contract.Clauses) clauses[c.ID] = &c;
    std::map<std::string, const ResolvedProofCarrier*> carriers;
    for (const auto& c : bundle.Carriers->Carriers)
      carriers[carrierKey(c.ClauseID, c.ProofKind)] = &c;
    for (const auto& obligation : bundle.Audit->Obligations) {
      auto clause = clauses.find(obligation.ClauseID);
      if (clause == clauses.end())
        return base::Fail(proofError(
            "invalid_attestation",
            "audit referenced unknown sealed clause " + base::Quote(obligation.ClauseID)));
      for (const auto& kind : obligation.RequiredProofKinds) {
        auto entry = collectKind(ctx, vc, scope, kind, obligation.ClauseID, carriers);
        if (!entry) return base::Fail(entry.error());
        const auto& sealed = *clause->second;
        entry->ID = contractRulesDynamicEvidenceID(sealed.ID, kind);
        entry->ClauseID = sealed.ID;
        entry->Kind = kind;
        entry->Status = "passed";
        entry->RuleIDs = contractRulesCanonicalStringList(obligation.RuleIDs);
        entry->ProbeRequirements = agentloop::ContractProbeRequirementsForClause(sealed, kind);
        doc.Entries.push_back(std::move(*entry));
      }
    }
    return normalizeContractRulesDynamicEvidence(std::move(doc));
  }

  base::Result<contractRulesDynamicEvidenceEntry> collectKind(
      const base::Context& ctx, const agentloop::ValidateContext& vc,
      const contractRulesScope& scope, const std::string& kind, const std::string& clause_id,
      const std::map<std::string, const ResolvedProofCarrier*>& carriers) {
    if (kind == "ui_test") return passedNodeEvidence(vc, scope);
    if (kind == "static_rule")
      return contractRulesDynamicEvidenceEntry{
          .SourceNodeID = "refresh-contract-rules",
          .Output =
              "fresh static rule extraction/composition completed for the exact changed "
              "closure"};
    if (contractRulesIsDynamicProofKind(kind)) {
      auto it = carriers.find(carrierKey(clause_id, kind));
      if (it == carriers.end())
        return base::Fail(
            proofError("coverage_gap", "resolved proof carrier is missing for sealed clause " +
                                           base::Quote(clause_id) + " and dynamic proof kind " +
                                           base::Quote(kind)));
      return runResolvedProofCarrier(ctx, vc, *it->second);
    }
    return base::Fail(proofError(
        "verification_unavailable",
        "no visible dynamic-evidence executor supports proof kind " + base::Quote(kind)));
  }

  base::Result<contractRulesDynamicEvidenceEntry> passedNodeEvidence(
      const agentloop::ValidateContext& vc, const contractRulesScope& scope) {
    if (!vc.Graph)
      return base::Fail(
          proofError("coverage_gap", "dynamic evidence cannot inspect visible prerequisite cards"));
    auto card =
        resolveVisibleUIEvidenceCard(vc.Graph.get(), scope.Scope, scope.TaskID, scope.Aggregate);
    if (!card)
      return base::Fail(proofError(
          "coverage_gap", "required visible UI evidence is unresolved: " + card.error().message()));
    auto node = *card;
    if (node->Status != agentloop::NodeStatus("passed"))
      return base::Fail(proofError("rule_violation", "required visible ui evidence card " +
                                                         base::Quote(node->ID) + " did not pass"));
    std::string evidence;
    if (node->Outputs.is_object())
      if (auto it = node->Outputs.find("evidence"); it != node->Outputs.end() && it->is_string())
        evidence = trim(it->get<std::string>());
    const std::string upper = base::ToUpper(evidence);
    if (upper.find("NO TESTS EXECUTED") != std::string::npos ||
        upper.find("SKIP") != std::string::npos)
      return base::Fail(proofError("coverage_gap", "required visible ui evidence card " +
                                                       base::Quote(node->ID) +
                                                       " was skipped or did not execute a proof"));
    return contractRulesDynamicEvidenceEntry{.SourceNodeID = node->ID, .Output = evidence};
  }

  base::Result<contractRulesDynamicEvidenceEntry> runResolvedProofCarrier(
      const base::Context& ctx, const agentloop::ValidateContext& vc,
      const ResolvedProofCarrier& carrier) {
    contractRulesDynamicEvidenceEntry entry;
    std::vector<std::string> outputs;
    for (const auto& component : carrier.Components) {
      auto cached = cache_.find(component.CandidateID);
      if (cached == cache_.end()) {
        auto ran = runResolvedProofCarrierComponent(ctx, vc, component);
        if (!ran) return base::Fail(ran.error());
        cached = cache_.emplace(component.CandidateID, std::move(*ran)).first;
      }
      entry.CarrierCandidateIDs.push_back(cached->second.CandidateID);
      entry.ExecutedCarrierComponents.push_back(cached->second);
      outputs.push_back(trim(cached->second.Output));
    }
    entry.SourceNodeID = "resolved-proof-carriers";
    entry.Output = base::Join(outputs, "\n");
    contractRulesDynamicEvidence one{.Entries = {std::move(entry)}};
    return normalizeContractRulesDynamicEvidence(std::move(one)).Entries.front();
  }

  base::Result<contractRulesExecutedCarrierComponent> runResolvedProofCarrierComponent(
      const base::Context& ctx, const agentloop::ValidateContext& vc,
      const ResolvedProofCarrierComponent& stored) {
    const std::string id = base::Quote(stored.CandidateID);
    auto rebuilt = agentloop::NewResolvedProofCarrierComponent(stored);
    if (!rebuilt) return base::Fail(rebuilt.error());
    if (rebuilt->CandidateID != stored.CandidateID)
      return base::Fail(proofError(
          "invalid_attestation",
          "resolved proof carrier candidate hash does not match its executable component"));
    const ResolvedProofCarrierComponent& c = *rebuilt;
    if (auto st = contractRulesCarrierCommandSupportsProofKind(c); !st)
      return base::Fail(proofError("verification_unavailable",
                                   "resolved proof carrier " + id + ": " + st.error().message()));
    if (auto st = contractRulesCarrierEvidenceMatchesSnapshot(&vc, c); !st)
      return base::Fail(proofError(
          "invalid_attestation",
          "resolved proof carrier " + id + " has stale evidence: " + st.error().message()));
    auto root = contractRulesResolvedCarrierRunnerRoot(vc.Workdir, c.RunnerRoot);
    if (!root)
      return base::Fail(proofError(
          "invalid_attestation", "resolved proof carrier " + id +
                                     " has an unavailable runner root: " + root.error().message()));
    const std::vector<std::string> args(c.Command.begin() + 1, c.Command.end());
    const std::string dir = trim(c.RunnerRoot).empty() ? "." : trim(c.RunnerRoot);
    if (auto reason = policy_.blockedReason(c.Command.front(), args, dir, {}, vc.RunID, vc.Workdir);
        !reason.empty())
      return base::Fail(
          proofError("verification_unavailable",
                     "Guardian blocked resolved proof carrier " + id + ": " + reason));
    if (auto e = ctx.Err())
      return base::Fail(proofError(
          "rule_violation",
          "resolved proof carrier " + id + " was canceled before it could start: " + e->message()));
    auto env = evalValidationEnvironment(vc.Workdir);
    auto exe = contractRulesPrepareWorkspaceRunner(ctx, *root, c.Command,
                                                   env ? *env : std::vector<std::string>{});
    if (!exe)
      return base::Fail(proofError("verification_unavailable",
                                   "prepare workspace test runner for resolved proof carrier " +
                                       id + ": " + exe.error().message()));
    if (!env)
      return base::Fail(
          proofError("verification_unavailable",
                     "prepare isolated carrier environment: " + env.error().message()));
    base::Command cmd{.path = *exe,
                      .args = args,
                      .dir = *root,
                      .env = contractRulesWorkspaceNodeBinPathEnv(*env, *root)};
    configureEvalCommand(cmd);
    auto run = runContractRulesValidationCommand(ctx, cmd);
    const std::string output = clampTestEvidenceLimit(run.Output, 4000);
    if (run.Err)
      return base::Fail(proofError(
          contractRulesDynamicValidationCommandFailureDisposition(ctx, &cmd, run.Err, run.Output),
          "resolved proof carrier " + id + " failed: " + run.Err->message() + "\n" + output));
    if (auto st = contractRulesObservedCarrierExecution(output, c); !st)
      return base::Fail(
          proofError("coverage_gap", "resolved proof carrier " + id + " did not prove target " +
                                         base::Quote(c.Target) +
                                         " executed: " + st.error().message() + "\n" + output));
    if (!contractRulesExpectedResultSatisfied(c.ExpectedResult, output))
      return base::Fail(proofError("coverage_gap", "resolved proof carrier " + id +
                                                       " did not produce required result " +
                                                       base::Quote(c.ExpectedResult)));
    if (auto st = contractRulesCarrierEvidenceMatchesSnapshot(&vc, c); !st)
      return base::Fail(
          proofError("invalid_attestation",
                     "resolved proof carrier " + id +
                         " changed its evidence during execution: " + st.error().message()));
    return contractRulesExecutedCarrierComponent{
        .CandidateID = stored.CandidateID, .Command = stored.Command, .Output = output};
  }

  commandPolicy policy_;
  contractRulesSignerSource signer_;
  std::map<std::string, contractRulesExecutedCarrierComponent> cache_;
};

}  // namespace

base::Error newContractRulesDynamicEvidenceError(std::string disposition, std::string detail) {
  auto d = std::make_shared<contractRulesDynamicEvidenceError>();
  d->Disposition = std::move(disposition);
  d->Detail = std::move(detail);
  std::string text = d->Error();
  return base::Error::WithDetail(std::move(text), std::move(d));
}

agentloop::ValidationResult contractRulesDynamicValidationFailure(const std::string& validator,
                                                                  const base::Error& err) {
  std::string disposition = "rule_violation";
  std::string detail = err.message();
  if (const auto* d = err.As<contractRulesDynamicEvidenceError>()) {
    disposition = d->Disposition;
    detail = d->Error();
  }
  return agentloop::ValidationResult{
      .Passed = false, .Name = validator, .Evidence = trim(detail), .Disposition = disposition};
}

// ---- graph validation ----

bool contractRulesSameProbeRequirements(const std::vector<agentloop::ContractProbeRequirement>& a,
                                        const std::vector<agentloop::ContractProbeRequirement>& b) {
  const auto ca = agentloop::CanonicalContractProbeRequirements(a);
  const auto cb = agentloop::CanonicalContractProbeRequirements(b);
  if (ca.size() != cb.size()) return false;
  for (size_t i = 0; i < ca.size(); ++i)
    if (ca[i].ID != cb[i].ID || ca[i].Description != cb[i].Description ||
        ca[i].Component != cb[i].Component)
      return false;
  return true;
}

std::string contractRulesCanonicalValidationCommand(std::string_view command) {
  auto parts = agentloop::CanonicalValidationCommandParts(command);
  return parts ? parts->Canonical : "";
}

base::Status contractRulesValidateDiscoveredSetExecution(std::string_view output,
                                                         const std::vector<std::string>& targets) {
  if (targets.empty()) return base::Fail("rescued proof recorded no discovered test declarations");
  const auto py = contractRulesPytestSummary(output);
  if (!py.Found || py.Passed < 1 || py.FailedOrErrors != 0)
    return base::Fail("rescued proof output does not carry a green passing summary");
  return base::Ok();
}

base::Status validateContractRulesCarrierDynamicEvidenceEntry(
    const std::string&, const std::string&,
    const std::vector<ResolvedProofCarrierComponent>& components,
    const contractRulesDynamicEvidenceEntry& e) {
  if (e.SourceNodeID != "resolved-proof-carriers" || !trim(e.ValidationID).empty() ||
      !trim(e.ValidationTarget).empty() || !trim(e.Command).empty() ||
      !trim(e.ExpectedResult).empty() || !e.DiscoveredTestTargets.empty() ||
      e.GoalAuthoredGoSuiteAttestation)
    return base::Fail("dynamic proof must come only from its resolved proof carrier");
  std::map<std::string, const ResolvedProofCarrierComponent*> byID;
  std::vector<std::string> ids;
  for (const auto& c : components) {
    byID[c.CandidateID] = &c;
    ids.push_back(c.CandidateID);
  }
  if (contractRulesCanonicalStringList(e.CarrierCandidateIDs) !=
          contractRulesCanonicalStringList(ids) ||
      e.ExecutedCarrierComponents.size() != components.size())
    return base::Fail("dynamic proof does not record exactly its resolved carrier components");
  std::set<std::string> seen;
  std::vector<std::string> outputs;
  for (const auto& ex : e.ExecutedCarrierComponents) {
    auto it = byID.find(ex.CandidateID);
    if (it == byID.end())
      return base::Fail("dynamic proof records unselected carrier candidate " +
                        base::Quote(ex.CandidateID));
    if (!seen.insert(ex.CandidateID).second)
      return base::Fail("dynamic proof repeats carrier candidate " + base::Quote(ex.CandidateID));
    const auto& c = *it->second;
    if (ex.Command != c.Command || trim(ex.Output).empty())
      return base::Fail("carrier candidate " + base::Quote(ex.CandidateID) +
                        " does not record its exact argv and observed output");
    if (auto st = contractRulesObservedCarrierExecution(ex.Output, c); !st)
      return base::Fail("carrier candidate " + base::Quote(ex.CandidateID) +
                        " has no native target execution evidence: " + st.error().message());
    if (!contractRulesExpectedResultSatisfied(c.ExpectedResult, ex.Output))
      return base::Fail("carrier candidate " + base::Quote(ex.CandidateID) +
                        " does not satisfy expected result " + base::Quote(c.ExpectedResult));
    outputs.push_back(ex.Output);
  }
  if (trim(e.Output) != trim(base::Join(outputs, "\n")))
    return base::Fail("dynamic proof summary does not match its component outputs");
  return base::Ok();
}

base::Status validateContractRulesBoundDynamicEntry(const agentloop::SealedTaskContract& contract,
                                                    const contractRulesDynamicEvidenceEntry& e) {
  if (!e.SourceNodeID.starts_with("dynamic:") || trim(e.ValidationID).empty() ||
      trim(e.ValidationTarget).empty())
    return base::Fail("dynamic proof is missing its approved validation identity/target");
  if (e.SourceNodeID != "dynamic:" + e.ValidationID)
    return base::Fail("dynamic proof source node does not match validation identity");
  const agentloop::SealedValidationBinding* binding = nullptr;
  int count = 0;
  for (const auto& b : contract.ValidationBindings)
    if (b.ValidationID == e.ValidationID && b.ClauseID == e.ClauseID && b.ProofKind == e.Kind) {
      binding = &b;
      ++count;
    }
  if (count != 1)
    return base::Fail(
        "dynamic proof validation identity is not uniquely bound to this sealed clause/rule");
  if (!binding->RequireGreen || binding->Target != e.ValidationTarget ||
      binding->ExpectedResult != e.ExpectedResult ||
      contractRulesCanonicalValidationCommand(binding->Command) !=
          contractRulesCanonicalValidationCommand(e.Command))
    return base::Fail("dynamic proof does not match its sealed test target/command/result binding");
  if (agentloop::NormalizeEvidenceArtifactPath(binding->EvidencePath).empty())
    return base::Fail("dynamic proof's sealed validation has no approved evidencePath");
  if (!contractRulesSameProbeRequirements(e.ProbeRequirements, binding->ProbeRequirements))
    return base::Fail("dynamic proof does not retain its sealed generated probe requirements");
  const agentloop::PlannedValidation planned{.ID = binding->ValidationID,
                                             .Command = binding->Command,
                                             .Target = binding->Target,
                                             .EvidencePath = binding->EvidencePath,
                                             .EvidenceMode = binding->EvidenceMode,
                                             .ExpectedResult = binding->ExpectedResult,
                                             .RequireGreen = binding->RequireGreen};
  if (!agentloop::RunnableDynamicProofValidation(planned))
    return base::Fail("sealed validation binding is not a runnable must-pass dynamic test command");
  auto parts = agentloop::CanonicalValidationCommandParts(e.Command);
  if (!parts)
    return base::Fail(base::Wrap(parts.error(), "dynamic proof command is not safe argv"));
  if (parts->Canonical != trim(e.Command))
    return base::Fail(
        "dynamic proof command is not recorded in its deterministic host-canonical form");
  base::Status observed = base::Ok();
  if (binding->EvidenceMode == "goal_authored_go_suite") {
    observed = contractRulesValidateGoalAuthoredGoSuiteAttestation(
        e.DiscoveredTestTargets, e.GoalAuthoredGoSuiteAttestation, planned);
  } else if (!e.DiscoveredTestTargets.empty()) {
    observed = contractRulesValidateDiscoveredSetExecution(e.Output, e.DiscoveredTestTargets);
  } else {
    observed = contractRulesObservedTestExecution(parts->Argv, e.Output, planned);
  }
  if (!observed)
    return base::Fail(
        base::Wrap(observed.error(), "dynamic proof did not observe target execution"));
  return base::Ok();
}

base::Status validateContractRulesDynamicEvidenceEntryForGraph(
    const std::string& scope, const std::string& task_id, bool aggregate,
    const agentloop::Graph* graph, const contractRulesDynamicEvidenceEntry& e,
    const agentloop::SealedTaskContract& contract) {
  if (trim(e.Output).empty()) return base::Fail("has no observed proof output");
  if (e.Kind == "ui_test") {
    if (!trim(e.Command).empty() || trim(e.SourceNodeID).empty())
      return base::Fail("UI evidence must come from its exact visible browser-test card");
    if (!graph) return base::Ok();
    auto card = resolveVisibleUIEvidenceCard(graph, scope, task_id, aggregate);
    if (!card) return base::Fail(base::Wrap(card.error(), "UI evidence source is unresolved"));
    if (e.SourceNodeID != (*card)->ID)
      return base::Fail("UI evidence must come from semantic browser-test card " +
                        base::Quote((*card)->ID));
    return base::Ok();
  }
  if (e.Kind == "static_rule") {
    if (e.SourceNodeID != "refresh-contract-rules" || !trim(e.Command).empty() ||
        !trim(e.ExpectedResult).empty())
      return base::Fail(
          "static-rule evidence must come only from the visible fresh extraction card");
    return base::Ok();
  }
  if (contractRulesIsDynamicProofKind(e.Kind)) {
    TRY_STATUS(validateContractRulesBoundDynamicEntry(contract, e));
    if (!contractRulesExpectedResultSatisfied(e.ExpectedResult, e.Output))
      return base::Fail(e.Kind == "unit_test"
                            ? "unit-test evidence must record the executed approved test command "
                              "and result"
                            : "dynamic proof has no matching approved command/result evidence");
    return base::Ok();
  }
  return base::Fail("uses unsupported proof kind " + base::Quote(e.Kind));
}

base::Status validateContractRulesDynamicEvidenceForGraph(const std::string& scope,
                                                          const std::string& task_id,
                                                          bool aggregate,
                                                          const agentloop::Graph* graph,
                                                          const contractRulesBundle& bundle) {
  if (!bundle.Carriers || !bundle.Audit || !bundle.Dynamic)
    return base::Fail(
        "dynamic evidence is not bound to this sealed contract, audited snapshot, "
        "resolved carrier set, and scope");
  const auto& contract = bundle.Contract;
  const auto& set = *bundle.Carriers;
  const auto& audit = *bundle.Audit;
  const auto& ev = *bundle.Dynamic;
  TRY_STATUS(agentloop::ValidateResolvedProofCarrierSet(
      contract.RunID, scope, task_id, contract.SealSHA256, bundle.Snapshot.SnapshotSHA256,
      audit.AuditSHA256, set));
  if (ev.SchemaVersion != 2 || ev.RunID != contract.RunID || ev.Scope != scope ||
      ev.TaskID != task_id || ev.ContractSealSHA256 != contract.SealSHA256 ||
      ev.SnapshotSHA256 != bundle.Snapshot.SnapshotSHA256 || ev.AuditSHA256 != audit.AuditSHA256 ||
      ev.CarrierSetSHA256 != set.PayloadSHA256)
    return base::Fail(
        "dynamic evidence is not bound to this sealed contract, audited snapshot, "
        "resolved carrier set, and scope");
  std::set<std::string> sealed;
  for (const auto& c : contract.Clauses) sealed.insert(c.ID);
  std::map<std::string, const ResolvedProofCarrier*> carriers;
  for (const auto& c : set.Carriers) carriers[carrierKey(c.ClauseID, c.ProofKind)] = &c;
  struct expected {
    std::string clause, kind;
    std::vector<std::string> rules;
    const agentloop::ContractClause* sealedClause = nullptr;
    const ResolvedProofCarrier* carrier = nullptr;
  };
  std::map<std::string, expected> want;
  std::set<std::string> dynamicPairs;
  for (const auto& o : audit.Obligations) {
    if (!sealed.contains(o.ClauseID))
      return base::Fail("Guardian proof audit references unknown sealed clause " +
                        base::Quote(o.ClauseID));
    const agentloop::ContractClause* clause = nullptr;
    for (const auto& c : contract.Clauses)
      if (c.ID == o.ClauseID) clause = &c;
    for (const auto& kind : o.RequiredProofKinds) {
      const ResolvedProofCarrier* carrier = nullptr;
      if (contractRulesIsDynamicProofKind(kind)) {
        auto it = carriers.find(carrierKey(o.ClauseID, kind));
        if (it == carriers.end())
          return base::Fail("resolved proof carrier is missing for audited clause " +
                            base::Quote(o.ClauseID) + " and proof kind " + base::Quote(kind));
        carrier = it->second;
        dynamicPairs.insert(carrierKey(o.ClauseID, kind));
      }
      want[contractRulesDynamicEvidenceID(o.ClauseID, kind)] =
          expected{o.ClauseID, kind, contractRulesCanonicalStringList(o.RuleIDs), clause, carrier};
    }
  }
  std::set<std::string> setPairs;
  for (const auto& c : set.Carriers) setPairs.insert(carrierKey(c.ClauseID, c.ProofKind));
  if (setPairs.size() != dynamicPairs.size())
    return base::Fail("resolved proof carrier set has " + std::to_string(setPairs.size()) +
                      " logical carriers, want exactly " + std::to_string(dynamicPairs.size()) +
                      " audited dynamic obligations");
  if (ev.Entries.size() != want.size())
    return base::Fail("dynamic evidence has " + std::to_string(ev.Entries.size()) +
                      " entries, want exactly " + std::to_string(want.size()) +
                      " audited proof obligations");
  std::set<std::string> seen;
  for (const auto& e : ev.Entries) {
    auto it = want.find(e.ID);
    if (it == want.end())
      return base::Fail("dynamic evidence contains an unaudited proof entry " + base::Quote(e.ID));
    if (!seen.insert(e.ID).second)
      return base::Fail("dynamic evidence repeats proof entry " + base::Quote(e.ID));
    const auto& x = it->second;
    const auto probes = agentloop::ContractProbeRequirementsForClause(*x.sealedClause, x.kind);
    if (e.Status != "passed" || e.ClauseID != x.clause || e.Kind != x.kind ||
        !contractRulesSameStrings(e.RuleIDs, x.rules) ||
        !contractRulesSameProbeRequirements(e.ProbeRequirements, probes))
      return base::Fail("dynamic evidence entry " + base::Quote(e.ID) +
                        " is incomplete or non-passing");
    const base::Status st = x.carrier ? validateContractRulesCarrierDynamicEvidenceEntry(
                                            x.clause, x.kind, x.carrier->Components, e)
                                      : validateContractRulesDynamicEvidenceEntryForGraph(
                                            scope, task_id, aggregate, graph, e, contract);
    if (!st)
      return base::Fail(base::Wrap(st.error(), "dynamic evidence entry " + base::Quote(e.ID)));
  }
  return base::Ok();
}

base::Status contractRulesReadDynamicEvidenceArtifact(const agentloop::ValidateContext* vc,
                                                      const std::string& scope,
                                                      const std::string& task_id, bool aggregate,
                                                      const contractRulesSignerSource& signer,
                                                      contractRulesBundle& bundle) {
  bundle.Dynamic.reset();
  const auto& record = bundle.Artifacts;
  if (!vc || trim(record.DynamicEvidencePath).empty() || trim(record.DynamicEvidenceSHA256).empty())
    return base::Fail("required dynamic evidence is missing from the visible preceding card");
  const std::string audit = bundle.Audit ? bundle.Audit->AuditSHA256 : "";
  auto verified = verifyContractRulesArtifactReceipt(
      vc, scope, task_id, aggregate, "dynamic_evidence", record.DynamicEvidencePath,
      record.DynamicReceiptPath, bundle.Contract.SealSHA256, bundle.Snapshot.SnapshotSHA256, audit,
      signer);
  if (!verified) return base::Fail(verified.error());
  auto doc = decodeContractRulesDynamicEvidence(verified->Bytes);
  if (!doc) return base::Fail(doc.error());
  if (doc->EvidenceSHA256 != record.DynamicEvidenceSHA256)
    return base::Fail("dynamic evidence handoff hash does not match its run-private artifact");
  bundle.Dynamic = std::move(*doc);
  if (auto st = validateContractRulesDynamicEvidenceForGraph(scope, task_id, aggregate,
                                                             vc->Graph.get(), bundle);
      !st) {
    bundle.Dynamic.reset();
    return st;
  }
  return base::Ok();
}

agentloop::ValidatorRegistry::Factory newRequiredDynamicEvidenceFactory(
    commandPolicy policy, contractRulesSignerSource signer) {
  return [policy,
          signer](const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    return std::shared_ptr<agentloop::Validator>(
        std::make_shared<requiredDynamicEvidenceValidator>(policy, signer));
  };
}

}  // namespace tessivane::services
