#include "internal/agentloop/sealed_contract.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "internal/agentloop/dynamic_proof.h"
#include "internal/agentloop/proof_json.h"
#include "internal/base/hash.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

std::string Trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

base::Error Invalid(std::string detail) {
  return NewProofMapValidationError(kProofMapInvalid, std::move(detail));
}

}  // namespace

namespace detail {

bool isBlank(std::string_view s) {
  return base::TrimSpace(s).empty();
}

std::string proofMapHash(std::string_view domain, std::string_view payload) {
  base::Sha256Hasher h;
  h.Update(domain);
  h.Update(std::string_view("\0", 1));
  h.Update(payload);
  return "sha256:" + h.FinalHex();
}

std::vector<std::string> canonicalStrings(const std::vector<std::string>& values) {
  std::set<std::string> set;
  for (const auto& v : values) {
    auto t = base::TrimSpace(v);
    if (!t.empty()) set.emplace(t);
  }
  return {set.begin(), set.end()};
}

base::Status validateSnapshots(const std::vector<SourceSnapshot>& snapshots,
                               std::string_view label) {
  std::string l(label);
  if (snapshots.empty()) return base::Fail(Invalid(l + " is empty"));
  std::set<std::string> seen;
  for (const auto& s : snapshots) {
    if (isBlank(s.ID) || isBlank(s.SHA256))
      return base::Fail(Invalid(l + " has an empty source id/hash"));
    if (!seen.insert(s.ID).second)
      return base::Fail(Invalid(l + " has duplicate source " + base::Quote(s.ID)));
  }
  return base::Ok();
}

std::vector<SourceSnapshot> cloneSnapshots(const std::vector<SourceSnapshot>& snapshots) {
  std::vector<SourceSnapshot> out;
  out.reserve(snapshots.size());
  for (const auto& s : snapshots) out.push_back({Trimmed(s.ID), Trimmed(s.SHA256)});
  return out;
}

std::vector<ContractClause> cloneContractClauses(const std::vector<ContractClause>& clauses) {
  std::vector<ContractClause> out;
  out.reserve(clauses.size());
  for (const auto& c : clauses) {
    ContractClause n{Trimmed(c.ID), Trimmed(c.Text), Trimmed(c.Category), cloneSnapshots(c.Sources),
                     c.Span};
    std::sort(n.Sources.begin(), n.Sources.end(), [](const auto& a, const auto& b) {
      return std::tie(a.ID, a.SHA256) < std::tie(b.ID, b.SHA256);
    });
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<SealedValidationBinding> cloneSealedValidationBindings(
    const std::vector<SealedValidationBinding>& bindings) {
  std::vector<SealedValidationBinding> out;
  out.reserve(bindings.size());
  for (const auto& b : bindings) {
    out.push_back({.ValidationID = Trimmed(b.ValidationID),
                   .Target = Trimmed(b.Target),
                   .EvidencePath = NormalizeEvidenceArtifactPath(b.EvidencePath),
                   .EvidenceMode = Trimmed(b.EvidenceMode),
                   .Command = Trimmed(b.Command),
                   .ExpectedResult = Trimmed(b.ExpectedResult),
                   .RequireGreen = b.RequireGreen,
                   .ClauseID = Trimmed(b.ClauseID),
                   .ProofKind = Trimmed(b.ProofKind),
                   .ProbeRequirements = CanonicalContractProbeRequirements(b.ProbeRequirements)});
  }
  return out;
}

SealedTaskContract normalizeSeal(SealedTaskContract seal) {
  seal.RunID = Trimmed(seal.RunID);
  seal.TaskID = Trimmed(seal.TaskID);
  seal.Clauses = cloneContractClauses(seal.Clauses);
  seal.ValidationBindings = cloneSealedValidationBindings(seal.ValidationBindings);
  std::sort(seal.Clauses.begin(), seal.Clauses.end(),
            [](const auto& a, const auto& b) { return a.ID < b.ID; });
  std::sort(seal.ValidationBindings.begin(), seal.ValidationBindings.end(),
            [](const auto& a, const auto& b) {
              return std::tie(a.ClauseID, a.ProofKind, a.ValidationID) <
                     std::tie(b.ClauseID, b.ProofKind, b.ValidationID);
            });
  return seal;
}

void populateGeneratedProbeRequirements(SealedTaskContract& seal) {
  if (seal.ValidationBindings.empty() || seal.Clauses.empty()) return;
  std::map<std::string, const ContractClause*> by_id;
  for (const auto& c : seal.Clauses) by_id[c.ID] = &c;
  for (auto& b : seal.ValidationBindings) {
    if (!b.ProbeRequirements.empty()) continue;
    auto it = by_id.find(b.ClauseID);
    if (it == by_id.end()) continue;
    b.ProbeRequirements = ContractProbeRequirementsForClause(*it->second, b.ProofKind);
  }
}

base::Status validateSealStructure(const SealedTaskContract& seal) {
  if (seal.SchemaVersion != kSealedTaskContractSchemaVersion)
    return base::Fail(Invalid("sealed contract schema version " +
                              std::to_string(seal.SchemaVersion) + ", want " +
                              std::to_string(kSealedTaskContractSchemaVersion)));
  if (isBlank(seal.RunID) || isBlank(seal.TaskID))
    return base::Fail(Invalid("sealed contract requires run and task ids"));
  if (seal.Clauses.empty())
    return base::Fail(
        NewProofMapValidationError(kProofMapCoverageGap, "sealed contract has no clauses"));
  std::map<std::string, const ContractClause*> clauses;
  for (const auto& c : seal.Clauses) {
    if (isBlank(c.ID) || isBlank(c.Text) || isBlank(c.Category))
      return base::Fail(Invalid("each contract clause requires id, text, and category"));
    if (!clauses.emplace(c.ID, &c).second)
      return base::Fail(Invalid("duplicate contract clause " + base::Quote(c.ID)));
    TRY_STATUS(validateSnapshots(c.Sources, "contract clause " + c.ID));
  }
  std::map<std::string, std::string> definitions;
  std::set<std::string> identities;
  const std::string nul(1, '\0');
  for (const auto& b : seal.ValidationBindings) {
    if (isBlank(b.ValidationID) || isBlank(b.Target) || isBlank(b.Command) ||
        isBlank(b.ExpectedResult) || isBlank(b.ClauseID) || !b.RequireGreen)
      return base::Fail(Invalid(
          "sealed validation bindings require validation id, target, command, expected result, "
          "clause id, and requireGreen"));
    if (!IsKnownValidationEvidenceMode(b.EvidenceMode))
      return base::Fail(Invalid("sealed validation binding " + base::Quote(b.ValidationID) +
                                " has unsupported evidence mode " + base::Quote(b.EvidenceMode)));
    auto clause = clauses.find(b.ClauseID);
    if (clause == clauses.end())
      return base::Fail(Invalid("sealed validation binding " + base::Quote(b.ValidationID) +
                                " references unknown clause " + base::Quote(b.ClauseID)));
    if (!IsDynamicProofKind(b.ProofKind))
      return base::Fail(Invalid("sealed validation binding " + base::Quote(b.ValidationID) +
                                " uses unsupported dynamic proof kind " +
                                base::Quote(b.ProofKind)));
    if (!b.ProbeRequirements.empty()) {
      auto st =
          ValidateContractProbeRequirements(*clause->second, b.ProofKind, b.ProbeRequirements);
      if (!st)
        return base::Fail(NewProofMapValidationError(
            kProofMapCoverageGap, "sealed validation binding " + base::Quote(b.ValidationID) +
                                      " probe requirements: " + st.error().message()));
    }
    std::string definition = b.Target + nul + b.EvidencePath + nul + b.EvidenceMode + nul +
                             b.Command + nul + b.ExpectedResult + nul + "true";
    auto [it, fresh] = definitions.emplace(b.ValidationID, definition);
    if (!fresh && it->second != definition)
      return base::Fail(Invalid("sealed validation id " + base::Quote(b.ValidationID) +
                                " has conflicting target/command/result definitions"));
    std::string identity = b.ValidationID + nul + b.ClauseID + nul + b.ProofKind;
    if (!identities.insert(identity).second)
      return base::Fail(Invalid("duplicate sealed validation binding " + base::Quote(identity)));
  }
  return base::Ok();
}

base::Status validateSeal(const SealedTaskContract& seal) {
  ASSIGN_OR_RETURN(std::string payload, CanonicalJSON(seal));
  if (isBlank(seal.SealSHA256) ||
      seal.SealSHA256 != proofMapHash(kSealedTaskContractSchema, payload))
    return base::Fail(NewProofMapValidationError(
        kProofMapTampered, "sealed contract hash does not match its canonical payload"));
  return base::Ok();
}

}  // namespace detail

bool IsKnownValidationEvidenceMode(std::string_view mode) {
  return mode.empty() || mode == "host_seeded_go_suite" || mode == "goal_authored_go_suite";
}

bool IsDynamicProofKind(std::string_view kind) {
  for (std::string_view k : {"unit_test", "integration_test", "property_test", "dynamic_probe",
                             "race_test", "mutation_probe", "api_abi_probe"})
    if (kind == k) return true;
  return false;
}

base::OrderedJson ToJson(const SealedValidationBinding& b) {
  base::Obj o;
  o.Field("validationId", b.ValidationID).Field("target", b.Target);
  o.FieldOmitEmpty("evidencePath", b.EvidencePath).FieldOmitEmpty("evidenceMode", b.EvidenceMode);
  o.Field("command", b.Command)
      .Field("expectedResult", b.ExpectedResult)
      .Field("requireGreen", b.RequireGreen)
      .Field("clauseId", b.ClauseID)
      .Field("proofKind", b.ProofKind);
  if (!b.ProbeRequirements.empty())
    o.Field("probeRequirements",
            detail::JsonListOrNull(b.ProbeRequirements, [](const auto& r) { return ToJson(r); }));
  return std::move(o).Build();
}

base::OrderedJson ToJson(const SealedTaskContract& seal) {
  base::Obj o;
  o.Field("schemaVersion", seal.SchemaVersion)
      .Field("runId", seal.RunID)
      .Field("taskId", seal.TaskID)
      .Field("clauses",
             detail::JsonListOrNull(seal.Clauses, [](const auto& c) { return ToJson(c); }));
  if (!seal.ValidationBindings.empty())
    o.Field("validationBindings", detail::JsonListOrNull(seal.ValidationBindings,
                                                         [](const auto& b) { return ToJson(b); }));
  o.Field("sealSha256", seal.SealSHA256);
  return std::move(o).Build();
}

base::Result<std::string> CanonicalJSON(const SealedTaskContract& seal) {
  SealedTaskContract copy = detail::normalizeSeal(seal);
  copy.SealSHA256.clear();
  TRY_STATUS(detail::validateSealStructure(copy));
  return detail::EncodeProofDocument(ToJson(copy));
}

base::Status ValidateSealedTaskContract(const SealedTaskContract& seal) {
  return detail::validateSeal(seal);
}

base::Result<SealedTaskContract> SealTaskContract(
    std::string_view run_id, std::string_view task_id, const std::vector<ContractClause>& clauses,
    const std::vector<SealedValidationBinding>& bindings) {
  SealedTaskContract seal{.SchemaVersion = kSealedTaskContractSchemaVersion,
                          .RunID = Trimmed(run_id),
                          .TaskID = Trimmed(task_id),
                          .Clauses = detail::cloneContractClauses(clauses),
                          .ValidationBindings = detail::cloneSealedValidationBindings(bindings),
                          .SealSHA256 = ""};
  detail::populateGeneratedProbeRequirements(seal);
  TRY_STATUS(detail::validateSealStructure(seal));
  ASSIGN_OR_RETURN(std::string payload, CanonicalJSON(seal));
  seal.SealSHA256 = detail::proofMapHash(kSealedTaskContractSchema, payload);
  return detail::normalizeSeal(std::move(seal));
}

namespace {

base::Result<SealedValidationBinding> BindingFromJson(const base::Json& j) {
  TRY_STATUS(detail::NeedJsonObject(j, "SealedValidationBinding"));
  SealedValidationBinding b;
  TRY_STATUS(detail::ReadJsonString(j, "validationId", &b.ValidationID));
  TRY_STATUS(detail::ReadJsonString(j, "target", &b.Target));
  TRY_STATUS(detail::ReadJsonString(j, "evidencePath", &b.EvidencePath));
  TRY_STATUS(detail::ReadJsonString(j, "evidenceMode", &b.EvidenceMode));
  TRY_STATUS(detail::ReadJsonString(j, "command", &b.Command));
  TRY_STATUS(detail::ReadJsonString(j, "expectedResult", &b.ExpectedResult));
  TRY_STATUS(detail::ReadJsonBool(j, "requireGreen", &b.RequireGreen));
  TRY_STATUS(detail::ReadJsonString(j, "clauseId", &b.ClauseID));
  TRY_STATUS(detail::ReadJsonString(j, "proofKind", &b.ProofKind));
  TRY_STATUS(detail::ReadJsonList(j, "probeRequirements", &b.ProbeRequirements,
                                  ContractProbeRequirementFromJson));
  return b;
}

}  // namespace

base::Result<SealedTaskContract> SealedTaskContractFromJson(const base::Json& j) {
  TRY_STATUS(detail::NeedJsonObject(j, "SealedTaskContract"));
  SealedTaskContract s;
  TRY_STATUS(detail::ReadJsonInt(j, "schemaVersion", &s.SchemaVersion));
  TRY_STATUS(detail::ReadJsonString(j, "runId", &s.RunID));
  TRY_STATUS(detail::ReadJsonString(j, "taskId", &s.TaskID));
  TRY_STATUS(detail::ReadJsonList(j, "clauses", &s.Clauses, ContractClauseFromJson));
  TRY_STATUS(detail::ReadJsonList(j, "validationBindings", &s.ValidationBindings, BindingFromJson));
  TRY_STATUS(detail::ReadJsonString(j, "sealSha256", &s.SealSHA256));
  return s;
}

}  // namespace tessivane::agentloop
