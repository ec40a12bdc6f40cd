#include "internal/agentloop/proof_carriers.h"

#include <set>

#include "internal/agentloop/dynamic_proof.h"
#include "internal/agentloop/proof_json.h"
#include "internal/agentloop/sealed_contract.h"
#include "internal/base/filepath.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

using detail::isBlank;

std::string Trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

base::Error Fault(std::string_view disposition, std::string detail) {
  return NewProofMapValidationError(disposition, std::move(detail));
}

base::OrderedJson TextList(const std::vector<std::string>& items) {
  base::OrderedJson a = base::OrderedJson::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

base::OrderedJson ToJson(const ResolvedProofCarrier& c) {
  return base::Obj()
      .Field("clauseId", c.ClauseID)
      .Field("proofKind", c.ProofKind)
      .Field("components", detail::JsonListOrNull(
                               c.Components, [](const auto& e) { return agentloop::ToJson(e); }))
      .Build();
}

}  // namespace

base::OrderedJson ToJson(const ResolvedProofCarrierComponent& c) {
  base::Obj o;
  o.Field("candidateId", c.CandidateID)
      .Field("proofKind", c.ProofKind)
      .Field("runnerId", c.RunnerID)
      .Field("runnerRoot", c.RunnerRoot)
      .Field("command", c.Command.empty() ? base::OrderedJson(nullptr) : TextList(c.Command))
      .Field("target", c.Target)
      .Field("testCaseId", c.TestCaseID)
      .Field("testName", c.TestName)
      .Field("testSource", c.TestSource)
      .Field("testSpan", ToJson(c.TestSpan))
      // Canonical text sets: written [] when empty.
      .Field("calleeRefs", TextList(c.CalleeRefs))
      .Field("reachedSymbolIds", TextList(c.ReachedSymbolIDs))
      .Field("evidencePath", c.EvidencePath)
      .Field("evidenceSha256", c.EvidenceSHA256)
      .FieldOmitEmpty("evidenceMode", c.EvidenceMode)
      .Field("expectedResult", c.ExpectedResult)
      .Field("requireGreen", c.RequireGreen)
      .FieldOmitEmpty("disabled", c.Disabled)
      .FieldOmitEmpty("focused", c.Focused);
  return std::move(o).Build();
}

base::OrderedJson ToJson(const ResolvedProofCarrierSet& set) {
  return base::Obj()
      .Field("schemaVersion", set.SchemaVersion)
      .Field("runId", set.RunID)
      .Field("scope", set.Scope)
      .Field("taskId", set.TaskID)
      .Field("contractSealSha256", set.ContractSealSHA256)
      .Field("snapshotSha256", set.SnapshotSHA256)
      .Field("guardianAuditSha256", set.GuardianAuditSHA256)
      .Field("carriers",
             detail::JsonListOrNull(set.Carriers, [](const auto& c) { return ToJson(c); }))
      .Field("payloadSha256", set.PayloadSHA256)
      .Build();
}

namespace detail {

std::string normalizeProofCarrierPath(std::string_view path) {
  return base::filepath::Clean(base::TrimSpace(path));
}

bool safeProofCarrierRelativePath(std::string_view path, bool allow_dot) {
  if (path == ".") return allow_dot;
  if (path.empty() || path.starts_with('/') || path == ".." || path.starts_with("../"))
    return false;
  return path.find('\0') == std::string_view::npos;
}

ResolvedProofCarrierComponent normalizeResolvedProofCarrierComponent(
    ResolvedProofCarrierComponent c) {
  c.CandidateID = Trimmed(c.CandidateID);
  c.ProofKind = Trimmed(c.ProofKind);
  c.RunnerID = Trimmed(c.RunnerID);
  c.RunnerRoot = normalizeProofCarrierPath(c.RunnerRoot);
  c.Target = Trimmed(c.Target);
  c.TestCaseID = Trimmed(c.TestCaseID);
  c.TestName = Trimmed(c.TestName);
  c.TestSource = Trimmed(c.TestSource);
  c.TestSpan.Path = NormalizeEvidenceArtifactPath(c.TestSpan.Path);
  c.EvidencePath = NormalizeEvidenceArtifactPath(c.EvidencePath);
  c.CalleeRefs = canonicalStrings(c.CalleeRefs);
  c.ReachedSymbolIDs = canonicalStrings(c.ReachedSymbolIDs);
  c.EvidenceSHA256 = Trimmed(c.EvidenceSHA256);
  c.EvidenceMode = Trimmed(c.EvidenceMode);
  c.ExpectedResult = Trimmed(c.ExpectedResult);
  return c;
}

std::string resolvedProofCarrierCandidateID(const ResolvedProofCarrierComponent& component) {
  auto c = normalizeResolvedProofCarrierComponent(component);
  c.CandidateID.clear();
  std::string payload = EncodeProofDocument(ToJson(c)).value_or("");
  std::string digest = proofMapHash(kProofCarrierCandidateSchema, payload);
  return "candidate/" + digest.substr(std::string_view("sha256:").size());
}

base::Status validateResolvedProofCarrierComponentStructure(
    bool require_runnable, const ResolvedProofCarrierComponent& c) {
  std::vector<std::string> missing;
  if (!IsDynamicProofKind(c.ProofKind)) missing.emplace_back("proofKind(dynamic)");
  const std::pair<const std::string*, const char*> required[] = {
      {&c.RunnerID, "runnerId"},
      {&c.RunnerRoot, "runnerRoot"},
      {&c.Target, "target"},
      {&c.TestCaseID, "testCaseId"},
      {&c.TestName, "testName"},
      {&c.TestSource, "testSource"},
      {&c.EvidencePath, "evidencePath"},
      {&c.EvidenceSHA256, "evidenceSha256"},
      {&c.ExpectedResult, "expectedResult"}};
  for (const auto& [value, name] : required)
    if (isBlank(*value)) missing.emplace_back(name);
  if (!missing.empty())
    return base::Fail(
        Fault(kProofMapInvalid, "resolved proof carrier component " + base::Quote(c.CandidateID) +
                                    " is missing required field(s): " + base::Join(missing, ", ")));
  if (!safeProofCarrierRelativePath(c.RunnerRoot, true) ||
      !safeProofCarrierRelativePath(c.EvidencePath, false))
    return base::Fail(Fault(kProofMapInvalid,
                            "resolved proof carrier component has an unsafe runner root or "
                            "evidence path"));
  const auto& s = c.TestSpan;
  if (s.Path != c.EvidencePath || s.StartLine < 1 || s.StartColumn < 1 || s.EndLine < s.StartLine ||
      s.EndColumn < 1)
    return base::Fail(Fault(kProofMapInvalid,
                            "resolved proof carrier component has an invalid exact source span"));
  if (!IsKnownValidationEvidenceMode(c.EvidenceMode))
    return base::Fail(
        Fault(kProofMapInvalid, "resolved proof carrier component has unsupported evidence mode " +
                                    base::Quote(c.EvidenceMode)));
  if (require_runnable && (c.Disabled || !c.RequireGreen || c.Command.empty() ||
                           c.CalleeRefs.empty() || c.ReachedSymbolIDs.empty()))
    return base::Fail(Fault(kProofMapCoverageGap,
                            "resolved proof carrier component " + base::Quote(c.CandidateID) +
                                " is disabled, non-green, non-reaching, or has no executable "
                                "command"));
  for (const auto& arg : c.Command)
    if (arg.empty() || arg.find('\0') != std::string::npos)
      return base::Fail(Fault(kProofMapInvalid,
                              "resolved proof carrier component has an empty or invalid command "
                              "argument"));
  return base::Ok();
}

ResolvedProofCarrierSet normalizeResolvedProofCarrierSet(ResolvedProofCarrierSet set) {
  for (auto* field : {&set.RunID, &set.Scope, &set.TaskID, &set.ContractSealSHA256,
                      &set.SnapshotSHA256, &set.GuardianAuditSHA256, &set.PayloadSHA256})
    *field = Trimmed(*field);
  for (auto& carrier : set.Carriers) {
    carrier.ClauseID = Trimmed(carrier.ClauseID);
    carrier.ProofKind = Trimmed(carrier.ProofKind);
    for (auto& c : carrier.Components) c = normalizeResolvedProofCarrierComponent(std::move(c));
    SortByKeysThenEncoding(
        carrier.Components,
        [](const ResolvedProofCarrierComponent& c) {
          return std::vector<std::string>{c.CandidateID};
        },
        [](const ResolvedProofCarrierComponent& c) { return ToJson(c); });
  }
  SortByKeysThenEncoding(
      set.Carriers,
      [](const ResolvedProofCarrier& c) {
        return std::vector<std::string>{c.ClauseID, c.ProofKind};
      },
      [](const ResolvedProofCarrier& c) { return ToJson(c); });
  return set;
}

base::Status validateResolvedProofCarrierSetStructure(const ResolvedProofCarrierSet& set) {
  if (set.SchemaVersion != kResolvedProofCarrierSetSchemaVersion || set.RunID.empty() ||
      set.Scope.empty() || set.TaskID.empty() || set.ContractSealSHA256.empty() ||
      set.SnapshotSHA256.empty() || set.GuardianAuditSHA256.empty())
    return base::Fail(Fault(kProofMapInvalid,
                            "resolved proof carrier set requires schema, run/scope/task ids, "
                            "seal, snapshot, and Guardian audit hashes"));
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& carrier : set.Carriers) {
    std::string clause = base::Quote(carrier.ClauseID), kind = base::Quote(carrier.ProofKind);
    if (carrier.ClauseID.empty() || !IsDynamicProofKind(carrier.ProofKind))
      return base::Fail(Fault(kProofMapInvalid,
                              "resolved proof carrier requires a clause id and supported dynamic "
                              "proof kind"));
    if (!seen.emplace(carrier.ClauseID, carrier.ProofKind).second)
      return base::Fail(Fault(
          kProofMapCoverageGap,
          "more than one logical carrier exists for clause " + clause + " and proof kind " + kind));
    if (carrier.Components.empty())
      return base::Fail(Fault(kProofMapCoverageGap, "resolved proof carrier for clause " + clause +
                                                        " and proof kind " + kind +
                                                        " has no focused test components"));
    std::set<std::string> candidates;
    for (const auto& c : carrier.Components) {
      std::string id = base::Quote(c.CandidateID);
      if (c.ProofKind != carrier.ProofKind)
        return base::Fail(Fault(kProofMapCoverageGap,
                                "resolved proof carrier candidate " + id + " is for proof kind " +
                                    base::Quote(c.ProofKind) + ", not " + kind));
      if (c.Disabled)
        return base::Fail(
            Fault(kProofMapCoverageGap, "resolved proof carrier candidate " + id + " is disabled"));
      TRY_STATUS(validateResolvedProofCarrierComponentStructure(true, c));
      if (c.CandidateID != resolvedProofCarrierCandidateID(c))
        return base::Fail(Fault(kProofMapTampered, "resolved proof carrier candidate " + id +
                                                       " hash does not match its canonical "
                                                       "component"));
      if (!candidates.insert(c.CandidateID).second)
        return base::Fail(
            Fault(kProofMapCoverageGap, "resolved proof carrier repeats candidate " + id));
    }
  }
  return base::Ok();
}

}  // namespace detail

namespace {

base::Result<ResolvedProofCarrierComponent> NewComponent(
    const ResolvedProofCarrierComponent& component, bool require_runnable) {
  auto c = detail::normalizeResolvedProofCarrierComponent(component);
  TRY_STATUS(detail::validateResolvedProofCarrierComponentStructure(require_runnable, c));
  c.CandidateID = detail::resolvedProofCarrierCandidateID(c);
  return c;
}

}  // namespace

base::Result<ResolvedProofCarrierComponent> NewProofCarrierCandidate(
    const ResolvedProofCarrierComponent& component) {
  return NewComponent(component, false);
}

base::Result<ResolvedProofCarrierComponent> NewResolvedProofCarrierComponent(
    const ResolvedProofCarrierComponent& component) {
  return NewComponent(component, true);
}

base::Status ValidateProofCarrierCandidate(const ResolvedProofCarrierComponent& component) {
  auto c = detail::normalizeResolvedProofCarrierComponent(component);
  TRY_STATUS(detail::validateResolvedProofCarrierComponentStructure(false, c));
  if (c.CandidateID.empty() || c.CandidateID != detail::resolvedProofCarrierCandidateID(c))
    return base::Fail(Fault(kProofMapTampered,
                            "proof carrier candidate hash does not match its canonical component"));
  return base::Ok();
}

base::Result<std::string> CanonicalJSON(const ResolvedProofCarrierSet& set) {
  auto copy = detail::normalizeResolvedProofCarrierSet(set);
  copy.PayloadSHA256.clear();
  TRY_STATUS(detail::validateResolvedProofCarrierSetStructure(copy));
  return detail::EncodeProofDocument(ToJson(copy));
}

base::Result<ResolvedProofCarrierSet> NewResolvedProofCarrierSet(
    std::string_view run_id, std::string_view scope, std::string_view task_id,
    std::string_view contract_seal_sha256, std::string_view snapshot_sha256,
    std::string_view guardian_audit_sha256, const std::vector<ResolvedProofCarrier>& carriers) {
  ResolvedProofCarrierSet set{.SchemaVersion = kResolvedProofCarrierSetSchemaVersion,
                              .RunID = std::string(run_id),
                              .Scope = std::string(scope),
                              .TaskID = std::string(task_id),
                              .ContractSealSHA256 = std::string(contract_seal_sha256),
                              .SnapshotSHA256 = std::string(snapshot_sha256),
                              .GuardianAuditSHA256 = std::string(guardian_audit_sha256),
                              .Carriers = carriers,
                              .PayloadSHA256 = ""};
  set = detail::normalizeResolvedProofCarrierSet(std::move(set));
  TRY_STATUS(detail::validateResolvedProofCarrierSetStructure(set));
  ASSIGN_OR_RETURN(std::string payload, CanonicalJSON(set));
  set.PayloadSHA256 = detail::proofMapHash(kResolvedProofCarrierSetSchema, payload);
  return set;
}

base::Status ValidateResolvedProofCarrierSet(std::string_view run_id, std::string_view scope,
                                             std::string_view task_id,
                                             std::string_view contract_seal_sha256,
                                             std::string_view snapshot_sha256,
                                             std::string_view guardian_audit_sha256,
                                             const ResolvedProofCarrierSet& set) {
  if (set.SchemaVersion != kResolvedProofCarrierSetSchemaVersion)
    return base::Fail(
        Fault(kProofMapInvalid, "resolved proof carrier schema version " +
                                    std::to_string(set.SchemaVersion) + ", want " +
                                    std::to_string(kResolvedProofCarrierSetSchemaVersion)));
  auto n = detail::normalizeResolvedProofCarrierSet(set);
  if (n.RunID != base::TrimSpace(run_id) || n.Scope != base::TrimSpace(scope) ||
      n.TaskID != base::TrimSpace(task_id) ||
      n.ContractSealSHA256 != base::TrimSpace(contract_seal_sha256) ||
      n.SnapshotSHA256 != base::TrimSpace(snapshot_sha256) ||
      n.GuardianAuditSHA256 != base::TrimSpace(guardian_audit_sha256))
    return base::Fail(Fault(kProofMapTampered,
                            "resolved proof carrier set is not bound to this run, scope, task, "
                            "seal, snapshot, and Guardian audit"));
  ASSIGN_OR_RETURN(std::string payload, CanonicalJSON(set));
  if (n.PayloadSHA256.empty() ||
      n.PayloadSHA256 != detail::proofMapHash(kResolvedProofCarrierSetSchema, payload))
    return base::Fail(Fault(
        kProofMapTampered, "resolved proof carrier set hash does not match its canonical payload"));
  return base::Ok();
}

}  // namespace tessivane::agentloop
