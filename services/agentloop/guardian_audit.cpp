#include "services/agentloop/guardian_audit.h"

#include <map>
#include <set>
#include <variant>

#include "internal/agentloop/contract_categories.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/audit_batches.h"
#include "services/agentloop/audit_reply.h"
#include "services/agentloop/clause_probes.h"
#include "services/agentloop/contract_seal.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {

namespace {

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

constexpr int kFormatRepairs = 3;

const char* kSystemPrompt =
    "You are Guardian's proof-obligation auditor. Return exactly one JSON object and no Markdown. "
    "You may report coverage gaps but you never grant completion. For every covered clause select "
    "only selectedRuleIds and selectedProofIds listed for that clause in auditProjection; never "
    "invent, alter or omit an id. Where a clause has a clause-specific sealed rule candidate, "
    "select at least one. Select every listed proof candidate. For every dynamic proof candidate "
    "inspect each carrier's testSource, command, reachedSymbolIds and probeRequirements and return "
    "an explicit carrierSelections entry naming only carrier candidate ids whose executable source "
    "collectively falsifies the clause; a generic passing test, a name-only match or a test of "
    "another proof kind is no valid carrier, and no adequate carrier means a coverage gap. ui_test "
    "is non-dynamic and has no carrier candidates: its evidence is the browser-card receipt the "
    "host validates separately, so it is never a reason for a gap. The host verifies every "
    "selected "
    "id against the projection, binds the complete fresh rule and symbol closure and runs the "
    "selected falsification evidence. Every projection clause has a host-owned citationQuote that "
    "a covered obligation copies verbatim into citations[].quote; a source path, rule id or "
    "inferred description is never a contract citation. Invent nothing beyond the projection "
    "(paths, spans, hashes, evidence, test results, rule, proof or carrier identities). "
    "JSON-escape "
    "literal source backslashes. Any proofRefinement is advisory and cannot alter the immutable "
    "inputs or completion.";

const char* kUserPrompt =
    "Audit this immutable goal/hypothesis contract against the supplied receipt-verified "
    "auditProjection. Reply only in this shape: {\"obligations\":[{\"clauseId\":\"...\","
    "\"selectedRuleIds\":[\"actual candidate rule id\"],\"selectedProofIds\":[\"actual candidate "
    "proof id\"],\"carrierSelections\":[{\"proofKind\":\"actual dynamic proof kind\","
    "\"candidateIds\":[\"actual carrier candidate id\"]}],\"citations\":[{\"quote\":\"the exact "
    "citationQuote for this clause\"}],\"coverage\":\"covered\"}]}. Give one obligation for every "
    "and only every clause of this batch. A covered obligation selects at least one listed rule "
    "candidate, and at least one clause-specific sealed candidate where such are listed; every "
    "listed proof candidate; exactly one carrierSelections entry per dynamic proof candidate's "
    "kind, whose carriers' testSource collectively covers the clause and every listed probe "
    "requirement; no carrierSelections for static_rule or ui_test; never all carriers by default; "
    "the clause's citationQuote copied verbatim; coverage exactly \"covered\" and no gap. Write "
    "compact JSON without source, span, ruleIds, symbolIds, requiredProofKinds or any other field. "
    "For an uncovered obligation (also one without an adequate carrier) set coverage exactly "
    "\"gap\" and a gap reason of at most 240 characters, the property named exactly \"gap\" with "
    "no "
    "punctuation appended and never a boolean. The candidates carry verifier-owned source and "
    "stable identities only for grounded assessment; the host, not the auditor, decides "
    "completion. Legacy identity, citation-source, ruleIds, symbolIds and requiredProofKinds "
    "fields are ignored by the host and must be omitted.";

agentloop::ValidationResult fail(std::string disposition, std::string evidence) {
  return agentloop::ValidationResult{.Passed = false,
                                     .Name = "guardian_proof_audit",
                                     .Evidence = trim(evidence),
                                     .Disposition = std::move(disposition)};
}

class guardianProofAuditValidator : public agentloop::Validator {
 public:
  explicit guardianProofAuditValidator(contractRulesSignerSource signer)
      : signer_(std::move(signer)) {}
  std::string Name() const override { return "guardian_proof_audit"; }
  base::Result<agentloop::ValidationResult> Validate(const base::Context& ctx,
                                                     const agentloop::ValidateContext& vc) override;

 private:
  base::Result<std::string> call(const base::Context& ctx, const agentloop::ValidateContext& vc,
                                 const std::string& message, double temperature,
                                 const std::string& model, nlohmann::json meta) const {
    agentloop::CompletionRequest req;
    req.System = kSystemPrompt;
    req.Messages.push_back(agentloop::ChatMessage{.Role = "user", .Content = message});
    req.MaxTokens = 5000;
    req.Temperature = temperature;
    req.ProtocolOnly = true;
    req.Model = model;
    req.Meta = meta.is_null() ? nlohmann::json::object() : std::move(meta);
    auto resp = vc.LLM->Complete(ctx, req);
    if (!resp) return std::unexpected(resp.error());
    return resp->Text;
  }

  // The obligations of one batch, or the failed result that ends the audit.
  std::variant<std::vector<contractRulesAuditObligation>, agentloop::ValidationResult> batch(
      const base::Context& ctx, const agentloop::ValidateContext& vc,
      const contractRulesAuditProjection& projection, const std::string& input, int n,
      int* formatRepairs, int* semanticRepairs) const;

  contractRulesSignerSource signer_;
};

std::variant<std::vector<contractRulesAuditObligation>, agentloop::ValidationResult>
guardianProofAuditValidator::batch(const base::Context& ctx, const agentloop::ValidateContext& vc,
                                   const contractRulesAuditProjection& projection,
                                   const std::string& input, int n, int* formatRepairs,
                                   int* semanticRepairs) const {
  auto expectation = newContractRulesAuditBatchExpectation(input);
  if (!expectation)
    return fail("verification_unavailable",
                "read bounded Guardian proof-audit batch: " + expectation.error().message());
  const std::string primary = std::string(kUserPrompt) + "\n\nINPUT:\n" + input;
  const double temps[] = {0.15, 0.3, 0.45};
  auto reply = call(ctx, vc, primary, 0, vc.LLMModel, nullptr);
  if (!reply) return fail("oracle_error", "Guardian proof audit call: " + reply.error().message());
  auto audit = decodeContractRulesProofAuditModelResponse(*reply);
  for (int attempt = 1; !audit && attempt <= kFormatRepairs; ++attempt) {
    const std::string msg =
        "Your immediately preceding Guardian proof-audit response failed strict "
        "JSON parsing: " +
        audit.error().message() + ". This is bounded same-batch format repair " +
        std::to_string(attempt) + " of " + std::to_string(kFormatRepairs) +
        ". Return a complete replacement JSON object for the same immutable "
        "input; do not explain the error, continue a partial response, or add "
        "Markdown.\n\n" +
        primary;
    reply = call(ctx, vc, msg, temps[attempt - 1], vc.LLMModel,
                 {{"structured_output_repair", "guardian_proof_audit"},
                  {"structured_output_repair_attempt", attempt},
                  {"guardian_proof_audit_batch", n}});
    if (!reply)
      return fail("oracle_error",
                  "Guardian proof audit format-repair call: " + reply.error().message());
    ++*formatRepairs;
    audit = decodeContractRulesProofAuditModelResponse(*reply);
  }
  bool escalated = false;
  if (!audit && vc.LLMModel != kGuardianVerifierLevel2) {
    reply = call(ctx, vc, primary, 0, std::string(kGuardianVerifierLevel2),
                 {{"structured_output_repair", "guardian_proof_audit_lane_escalation"},
                  {"guardian_proof_audit_batch", n}});
    if (!reply)
      return fail("oracle_error",
                  "Guardian proof audit lane-escalation call: " + reply.error().message());
    ++*formatRepairs;
    escalated = true;
    audit = decodeContractRulesProofAuditModelResponse(*reply);
  }
  if (!audit)
    return fail("oracle_error", "Guardian proof audit is not strict structured data after " +
                                    std::to_string(kFormatRepairs) + " bounded format repairs" +
                                    (escalated ? " and one lane escalation" : "") + ": " +
                                    audit.error().message());
  if (auto shape = expectation->validate(*audit); !shape) {
    auto omitted = missingContractRulesAuditBatchClauses(*expectation, *audit);
    if (omitted.empty())
      return fail("oracle_error",
                  "Guardian proof audit batch response is incomplete: " + shape.error().message());
    const std::string ids = base::Join(omitted, ", ");
    const std::string msg =
        "Your immediately preceding Guardian proof-audit response covered only " +
        std::to_string(audit->Obligations.size()) + " of the " +
        std::to_string(expectation->ClauseIDs.size()) +
        " clauses supplied in this batch; it omitted " + ids +
        ". Return one obligation for every and only every omitted clause: " + ids +
        ". Do not repeat an obligation for any other clause.\n\n" + primary;
    auto more = call(ctx, vc, msg, 0, vc.LLMModel,
                     {{"structured_output_repair", "guardian_proof_audit_completeness"},
                      {"guardian_proof_audit_batch", n}});
    if (!more)
      return fail("oracle_error",
                  "Guardian proof audit completeness-repair call: " + more.error().message());
    auto extra = decodeContractRulesProofAuditModelResponse(*more);
    for (int attempt = 1; !extra && attempt <= kFormatRepairs; ++attempt) {
      const std::string fm =
          "Your immediately preceding completeness-repair response failed strict "
          "JSON parsing: " +
          extra.error().message() + ". This is bounded format repair " + std::to_string(attempt) +
          " of " + std::to_string(kFormatRepairs) +
          ". Return one complete JSON object carrying exactly the obligations "
          "for the omitted clauses: " +
          ids +
          ". Do not repeat an obligation for any other clause, explain "
          "the error, or add Markdown.\n\n" +
          primary;
      more = call(ctx, vc, fm, temps[attempt - 1], vc.LLMModel,
                  {{"structured_output_repair", "guardian_proof_audit_completeness_format"},
                   {"structured_output_repair_attempt", attempt},
                   {"guardian_proof_audit_batch", n}});
      if (!more)
        return fail("oracle_error", "Guardian proof audit completeness format-repair call: " +
                                        more.error().message());
      ++*formatRepairs;
      extra = decodeContractRulesProofAuditModelResponse(*more);
    }
    if (!extra)
      return fail("oracle_error",
                  "Guardian proof audit completeness repair is not strict structured data after " +
                      std::to_string(kFormatRepairs) +
                      " bounded format repairs: " + extra.error().message());
    std::set<std::string> open(omitted.begin(), omitted.end());
    for (const auto& o : extra->Obligations)
      if (open.erase(trim(o.ClauseID)) > 0) audit->Obligations.push_back(o);
    if (auto again = expectation->validate(*audit); !again)
      return fail("oracle_error",
                  "Guardian proof audit batch response is incomplete after one bounded "
                  "completeness repair: " +
                      again.error().message());
  }
  if (auto sel = validateContractRulesAuditBatchSelections(projection, *audit); !sel) {
    const std::string msg =
        "Your immediately preceding Guardian proof-audit response claimed coverage but its carrier "
        "or contract citation selection violated the immutable batch protocol: " +
        sel.error().message() +
        ". Return one complete replacement JSON object for every and only every clause in this "
        "same batch. Correct carrierSelections using only the supplied dynamic proof kinds and "
        "candidate IDs, and copy each supplied citationQuote into citations[].quote; do not "
        "explain the error or add Markdown.\n\n" +
        primary;
    auto fixed = call(ctx, vc, msg, 0, vc.LLMModel,
                      {{"structured_output_repair", "guardian_proof_audit_semantic_selection"},
                       {"guardian_proof_audit_batch", n}});
    if (!fixed)
      return fail("oracle_error", "Guardian proof audit semantic-selection repair call: " +
                                      fixed.error().message());
    auto repaired = decodeContractRulesProofAuditModelResponse(*fixed);
    if (!repaired)
      return fail("oracle_error",
                  "Guardian proof audit semantic-selection repair is not strict "
                  "structured data: " +
                      repaired.error().message());
    if (auto st = expectation->validate(*repaired); !st)
      return fail("oracle_error",
                  "Guardian proof audit semantic-selection repair changed the "
                  "immutable batch shape: " +
                      st.error().message());
    if (auto st = validateContractRulesAuditBatchSelections(projection, *repaired); !st)
      return fail("oracle_error",
                  "Guardian proof audit semantic-selection repair remained invalid: " +
                      st.error().message());
    audit = std::move(repaired);
    ++*semanticRepairs;
  }
  return audit->Obligations;
}

std::string counted(int n, const std::string& one, const std::string& many) {
  if (n == 1) return " (one bounded Guardian " + one + " was recorded)";
  if (n > 1) return " (" + std::to_string(n) + " bounded Guardian " + many + " were recorded)";
  return "";
}

base::Result<agentloop::ValidationResult> guardianProofAuditValidator::Validate(
    const base::Context& ctx, const agentloop::ValidateContext& vc) {
  auto scope = contractRulesScopeFor(&vc);
  if (!scope) return fail("coverage_gap", scope.error().message());
  auto sealed = contractRulesReadSealArtifact(&vc, scope->Scope, scope->TaskID, scope->Aggregate);
  if (!sealed) return fail("invalid_attestation", sealed.error().message());
  auto snapshot =
      contractRulesReadSnapshotArtifact(&vc, scope->Scope, scope->TaskID, scope->Aggregate, signer_,
                                        sealed->Artifacts, sealed->Contract);
  if (!snapshot) return fail("invalid_attestation", snapshot.error().message());
  if (auto lineage = contractRulesValidateAggregateTaskProofLineage(
          &vc, scope->Scope, scope->TaskID, scope->Aggregate, signer_, sealed->Contract);
      !lineage)
    return fail("invalid_attestation",
                "aggregate task proof handoff: " + lineage.error().message());
  if (!vc.LLM)
    return fail("verification_unavailable", "Guardian proof audit has no Guardian-routed model");
  const std::string reuseKey = trim(snapshot->SnapshotSHA256);
  if (!reuseKey.empty() && contractRulesProjectionReusableForScope(&vc, scope->Scope, scope->TaskID,
                                                                   scope->Aggregate, reuseKey))
    return agentloop::ValidationResult{
        .Passed = true,
        .Name = Name(),
        .Evidence = "Guardian proof audit reused: this exact receipt-verified projection (" +
                    shortSHA(reuseKey) +
                    ") was already audited and certified earlier in this run."};
  auto projection = newContractRulesAuditProjection(sealed->Contract, *snapshot);
  if (!projection)
    return fail("coverage_gap", "build receipt-verified Guardian audit projection: " +
                                    projection.error().message());
  auto bbText = [&](const char* key) {
    if (!vc.Blackboard || !vc.Blackboard->is_object()) return std::string();
    auto it = vc.Blackboard->find(key);
    return it != vc.Blackboard->end() && it->is_string() ? trim(it->get<std::string>()) : "";
  };
  auto inputs = newContractRulesAuditPromptInputs(
      bbText("agentloop/goal"), bbText("agentloop/hypothesis"), *projection,
      contractRulesAuditProofRefinement(&vc, scope->Scope, scope->TaskID, scope->Aggregate),
      sealed->Contract, *snapshot);
  if (!inputs)
    return fail("verification_unavailable",
                "build bounded Guardian proof-audit input: " + inputs.error().message());
  int formatRepairs = 0, semanticRepairs = 0;
  contractRulesProofAudit audit;
  for (size_t i = 0; i < inputs->size(); ++i) {
    auto got = batch(ctx, vc, *projection, (*inputs)[i], static_cast<int>(i + 1), &formatRepairs,
                     &semanticRepairs);
    if (auto* r = std::get_if<agentloop::ValidationResult>(&got)) return *r;
    auto& obligations = std::get<std::vector<contractRulesAuditObligation>>(got);
    audit.Obligations.insert(audit.Obligations.end(), obligations.begin(), obligations.end());
  }
  audit = bindContractRulesProofAuditToHost(scope->Scope, scope->TaskID, scope->Aggregate, audit,
                                            sealed->Contract, *snapshot);
  audit = completeContractRulesAuditSelections(*projection, audit);
  audit.ProjectionSHA256 = projection->ProjectionSHA256;
  if (auto st = contractRulesValidateTargetRuleFixCapability(&vc, scope->Scope, scope->TaskID,
                                                             scope->Aggregate, sealed->Contract);
      !st)
    return fail("invalid_attestation", st.error().message());
  auto canonical = canonicalizeContractRulesProofAuditCitationsAfterSelection(sealed->Contract,
                                                                              audit, *snapshot);
  if (!canonical) return fail("coverage_gap", canonical.error().message());
  audit = std::move(*canonical);
  if (auto st = validateContractRulesProofAudit(scope->Scope, scope->TaskID, scope->Aggregate,
                                                audit, sealed->Contract, *snapshot);
      !st)
    return fail("coverage_gap", st.error().message());
  auto vcCopy = vc;
  const auto probes = runContractRulesClauseFalsificationProbes(
      ctx, std::make_shared<clauseProbeVCLLM>(&vcCopy), sealed->Contract, *snapshot);
  if (!probes.empty()) {
    std::string reason = probes[0].Reason;
    if (reason.empty()) reason = "the named symbol does not satisfy the sealed clause";
    if (base::RuneCount(reason) > 320) {
      std::string cut;
      std::string_view rest = reason;
      for (int k = 0; k < 320 && !rest.empty(); ++k) {
        auto [r, w] = base::DecodeRune(rest);
        cut.append(rest.substr(0, w == 0 ? 1 : w));
        rest.remove_prefix(w == 0 ? 1 : w);
      }
      reason = cut + "…";
    }
    return fail("coverage_gap", "clause falsification probe for " +
                                    base::Quote(probes[0].ClauseID) + ": " + probes[0].SymbolID +
                                    " does not satisfy the sealed clause: " + reason);
  }
  auto payload = audit.canonicalPayload();
  if (!payload) return base::Fail(base::Wrap(payload.error(), "canonicalize Guardian proof audit"));
  audit.AuditSHA256 = changedClosureHash(kProofAuditDomain, *payload);
  audit = normalizeContractRulesAudit(std::move(audit));
  auto path = changedClosureOutputFile(
      vc.ArtifactDir, "verification/contract-rules/" + scope->Scope + "/guardian-proof-audit.json");
  if (!path)
    return fail("invalid_attestation",
                "prepare Guardian proof-audit artifact: " + path.error().message());
  auto bytes = base::MarshalIndent(ToJSON(audit));
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "marshal Guardian proof audit"));
  auto receipt = writeContractRulesArtifactAndReceipt(
      &vc, scope->Scope, scope->TaskID, scope->Aggregate, "guardian_audit", *path, *bytes,
      sealed->Contract.SealSHA256, signer_, snapshot->SnapshotSHA256, audit.AuditSHA256);
  if (!receipt)
    return contractRulesReceiptFailure(Name(), signer_, "sign Guardian proof audit",
                                       receipt.error());
  auto verified = verifyContractRulesArtifactReceipt(
      &vc, scope->Scope, scope->TaskID, scope->Aggregate, "guardian_audit", *path, *receipt,
      sealed->Contract.SealSHA256, snapshot->SnapshotSHA256, audit.AuditSHA256, signer_);
  if (!verified)
    return contractRulesReceiptFailure(Name(), signer_, "verify Guardian proof audit",
                                       verified.error());
  auto back = decodeContractRulesProofAuditBytes(verified->Bytes);
  if (!back)
    return fail("invalid_attestation",
                "read Guardian proof-audit artifact: " + back.error().message());
  if (back->AuditSHA256 != audit.AuditSHA256)
    return fail("invalid_attestation",
                "read Guardian proof-audit artifact: Guardian proof-audit readback hash mismatch");
  contractRulesArtifacts record = sealed->Artifacts;
  record.AuditPath = *path;
  record.AuditSHA256 = audit.AuditSHA256;
  record.AuditReceiptPath = *receipt;
  contractRulesPublishArtifacts(&vc, record);
  vc.SetBlackboard("contract_rules/guardian_audit/" + scope->Scope, ToJSON(audit));
  contractRulesRecordAuditedProjection(&vc, reuseKey);
  return agentloop::ValidationResult{
      .Passed = true,
      .Name = Name(),
      .Evidence =
          "Guardian audited " + std::to_string(audit.Obligations.size()) +
          " clause proof obligation(s) against fresh snapshot " + snapshot->SnapshotSHA256 +
          counted(formatRepairs, "format repair", "format repairs") +
          counted(semanticRepairs, "semantic-selection repair", "semantic-selection repairs"),
      .ArtifactRefs = {record.SealedContractPath, record.SnapshotPath, *path, *receipt}};
}

}  // namespace

base::Result<contractRulesProofAudit> contractRulesReadProofAuditArtifact(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate, const contractRulesSignerSource& signer, const contractRulesArtifacts& record,
    const agentloop::SealedTaskContract& contract, const contractRulesFreshSnapshot& snapshot) {
  if (!vc || trim(record.AuditPath).empty() || trim(record.AuditSHA256).empty())
    return base::Fail("Guardian proof audit is missing from the visible preceding card");
  auto verified = verifyContractRulesArtifactReceipt(
      vc, scope, task_id, aggregate, "guardian_audit", record.AuditPath, record.AuditReceiptPath,
      contract.SealSHA256, snapshot.SnapshotSHA256, record.AuditSHA256, signer);
  if (!verified) return std::unexpected(verified.error());
  auto audit = decodeContractRulesProofAuditBytes(verified->Bytes);
  if (!audit) return std::unexpected(audit.error());
  if (audit->AuditSHA256 != record.AuditSHA256)
    return base::Fail("Guardian proof audit handoff hash does not match its run-private artifact");
  if (auto st =
          validateContractRulesProofAudit(scope, task_id, aggregate, *audit, contract, snapshot);
      !st)
    return std::unexpected(st.error());
  return audit;
}

base::Result<bool> contractRulesValidateAggregateTaskProofLineage(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate, const contractRulesSignerSource& signer,
    const agentloop::SealedTaskContract& contract) {
  if (!vc || !aggregate || scope != "aggregate" || task_id != "run-finalization" ||
      contract.RunID != trim(vc->RunID) || contract.TaskID != "run-finalization" ||
      contract.Clauses.empty())
    return false;
  std::map<std::string, std::vector<agentloop::ContractClause>> owners;
  for (const auto& c : contract.Clauses) {
    const std::string owner = contractRulesClauseTaskID(c.ID);
    if (!isContractRulesTaskID(owner) || trim(c.Category) == agentloop::kCategoryTargetRule)
      return false;
    if (owner == "run-finalization") {
      if (trim(c.Category) != agentloop::kCategoryRunGovernance ||
          agentloop::MinimumProofKindsForCategory(c.Category) !=
              std::vector<std::string>{std::string(agentloop::kProofKindStaticRule)})
        return false;
      continue;
    }
    owners[owner].push_back(c);
  }
  if (owners.empty()) return false;
  size_t handed = 0;
  for (const auto& [owner, _] : owners)
    if (vc->Blackboard && vc->Blackboard->is_object() &&
        vc->Blackboard->contains("contract_rules/task-" + owner + "/artifacts"))
      ++handed;
  if (handed == 0) return false;
  if (handed != owners.size())
    return base::Fail("aggregate contract has receipt handoffs for " + std::to_string(handed) +
                      " of " + std::to_string(owners.size()) + " task owners");
  for (const auto& [owner, clauses] : owners) {
    const std::string taskScope = "task-" + owner;
    auto sealed = contractRulesReadSealArtifact(vc, taskScope, owner, false);
    if (!sealed)
      return base::Fail(base::Wrap(sealed.error(), "read " + taskScope + " sealed task contract"));
    auto snapshot = contractRulesReadSnapshotArtifact(vc, taskScope, owner, false, signer,
                                                      sealed->Artifacts, sealed->Contract);
    if (!snapshot)
      return base::Fail(base::Wrap(snapshot.error(), "read " + taskScope + " fresh snapshot"));
    auto audit = contractRulesReadProofAuditArtifact(
        vc, taskScope, owner, false, signer, sealed->Artifacts, sealed->Contract, *snapshot);
    if (!audit)
      return base::Fail(base::Wrap(audit.error(), "read " + taskScope + " Guardian proof audit"));
    if (!contractRulesSameContractClauseSet(sealed->Contract.Clauses, clauses))
      return base::Fail(taskScope +
                        " sealed clauses do not exactly match its aggregate-owned clauses");
  }
  return true;
}

agentloop::ValidatorRegistry::Factory newGuardianProofAuditFactory(
    contractRulesSignerSource signer) {
  return [signer](const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    return std::shared_ptr<agentloop::Validator>(
        std::make_shared<guardianProofAuditValidator>(signer));
  };
}

}  // namespace tessivane::services
