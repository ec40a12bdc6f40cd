#include "services/agentloop/dynamic_evidence.h"

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/lenient_json.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {

namespace {

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

nlohmann::ordered_json textsOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return nlohmann::ordered_json(list);
}

nlohmann::ordered_json componentJSON(const contractRulesExecutedCarrierComponent& c) {
  return base::Obj()
      .Field("candidateId", c.CandidateID)
      .Field("command", textsOrNull(c.Command))
      .Field("output", c.Output)
      .Build();
}

base::Result<contractRulesExecutedCarrierComponent> componentFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail("json: executed carrier component is not an object");
  contractRulesExecutedCarrierComponent c;
  if (auto st = lenient::text(j, "candidateId", &c.CandidateID); !st) return base::Fail(st.error());
  if (auto st = lenient::texts(j, "command", &c.Command); !st) return base::Fail(st.error());
  if (auto st = lenient::text(j, "output", &c.Output); !st) return base::Fail(st.error());
  return c;
}

base::Result<contractRulesDynamicEvidenceEntry> entryFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail("json: dynamic evidence entry is not an object");
  contractRulesDynamicEvidenceEntry e;
  std::pair<std::string_view, std::string*> texts[] = {{"id", &e.ID},
                                                       {"clauseId", &e.ClauseID},
                                                       {"kind", &e.Kind},
                                                       {"status", &e.Status},
                                                       {"sourceNodeId", &e.SourceNodeID},
                                                       {"validationId", &e.ValidationID},
                                                       {"validationTarget", &e.ValidationTarget},
                                                       {"command", &e.Command},
                                                       {"expectedResult", &e.ExpectedResult},
                                                       {"output", &e.Output}};
  for (auto& [key, field] : texts)
    if (auto st = lenient::text(j, key, field); !st) return base::Fail(st.error());
  for (auto [key, field] :
       {std::pair{"ruleIds", &e.RuleIDs}, std::pair{"carrierCandidateIds", &e.CarrierCandidateIDs},
        std::pair{"discoveredTestTargets", &e.DiscoveredTestTargets}})
    if (auto st = lenient::texts(j, key, field); !st) return base::Fail(st.error());
  if (auto st = lenient::list(
          j, "probeRequirements", &e.ProbeRequirements,
          [](const nlohmann::json& v) { return agentloop::ContractProbeRequirementFromJson(v); });
      !st)
    return base::Fail(st.error());
  if (auto st = lenient::list(j, "executedCarrierComponents", &e.ExecutedCarrierComponents,
                              componentFromJSON);
      !st)
    return base::Fail(st.error());
  if (const auto* a = lenient::member(j, "goalAuthoredGoSuiteAttestation"); a && !a->is_null()) {
    if (!a->is_object())
      return base::Fail(lenient::typeError(*a, "goalAuthoredGoSuiteAttestation"));
    contractRulesGoalAuthoredGoSuiteAttestation att;
    if (auto st = lenient::text(*a, "command", &att.Command); !st) return base::Fail(st.error());
    if (auto st = lenient::text(*a, "package", &att.Package); !st) return base::Fail(st.error());
    if (auto st = lenient::texts(*a, "targets", &att.Targets); !st) return base::Fail(st.error());
    e.GoalAuthoredGoSuiteAttestation = std::move(att);
  }
  return e;
}

base::Result<contractRulesDynamicEvidence> documentFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail("json: dynamic evidence is not an object");
  contractRulesDynamicEvidence d;
  if (auto st = lenient::integer(j, "schemaVersion", &d.SchemaVersion); !st)
    return base::Fail(st.error());
  std::pair<std::string_view, std::string*> texts[] = {
      {"runId", &d.RunID},
      {"scope", &d.Scope},
      {"taskId", &d.TaskID},
      {"contractSealSha256", &d.ContractSealSHA256},
      {"snapshotSha256", &d.SnapshotSHA256},
      {"auditSha256", &d.AuditSHA256},
      {"carrierSetSha256", &d.CarrierSetSHA256},
      {"evidenceSha256", &d.EvidenceSHA256}};
  for (auto& [key, field] : texts)
    if (auto st = lenient::text(j, key, field); !st) return base::Fail(st.error());
  if (auto st = lenient::list(j, "entries", &d.Entries, entryFromJSON); !st)
    return base::Fail(st.error());
  return d;
}

}  // namespace

bool contractRulesIsDynamicProofKind(std::string_view kind) {
  return kind == "race_test" || kind == "unit_test" || kind == "api_abi_probe" ||
         kind == "dynamic_probe" || kind == "property_test" || kind == "mutation_probe" ||
         kind == "integration_test";
}

std::vector<std::string> contractRulesCanonicalStringList(const std::vector<std::string>& list) {
  return contractRulesCanonicalStrings(list).value_or(std::vector<std::string>{});
}

nlohmann::ordered_json ToJSON(const contractRulesDynamicEvidenceEntry& e) {
  auto probes = nlohmann::ordered_json::array();
  for (const auto& p : e.ProbeRequirements) probes.push_back(agentloop::ToJson(p));
  auto components = nlohmann::ordered_json::array();
  for (const auto& c : e.ExecutedCarrierComponents) components.push_back(componentJSON(c));
  auto b =
      base::Obj()
          .Field("id", e.ID)
          .Field("clauseId", e.ClauseID)
          .Field("kind", e.Kind)
          .Field("status", e.Status)
          .FieldOmitEmpty("ruleIds", nlohmann::ordered_json(e.RuleIDs))
          .FieldOmitEmpty("probeRequirements", probes)
          .FieldOmitEmpty("carrierCandidateIds", nlohmann::ordered_json(e.CarrierCandidateIDs))
          .FieldOmitEmpty("executedCarrierComponents", components)
          .FieldOmitEmpty("sourceNodeId", e.SourceNodeID)
          .FieldOmitEmpty("validationId", e.ValidationID)
          .FieldOmitEmpty("validationTarget", e.ValidationTarget)
          .FieldOmitEmpty("discoveredTestTargets", nlohmann::ordered_json(e.DiscoveredTestTargets));
  if (e.GoalAuthoredGoSuiteAttestation) {
    const auto& a = *e.GoalAuthoredGoSuiteAttestation;
    b.Field("goalAuthoredGoSuiteAttestation", base::Obj()
                                                  .Field("command", a.Command)
                                                  .Field("package", a.Package)
                                                  .Field("targets", textsOrNull(a.Targets))
                                                  .Build());
  }
  return b.FieldOmitEmpty("command", e.Command)
      .FieldOmitEmpty("expectedResult", e.ExpectedResult)
      .FieldOmitEmpty("output", e.Output)
      .Build();
}

nlohmann::ordered_json ToJSON(const contractRulesDynamicEvidence& d) {
  nlohmann::ordered_json entries = nullptr;
  if (!d.Entries.empty()) {
    entries = nlohmann::ordered_json::array();
    for (const auto& e : d.Entries) entries.push_back(ToJSON(e));
  }
  return base::Obj()
      .Field("schemaVersion", d.SchemaVersion)
      .Field("runId", d.RunID)
      .Field("scope", d.Scope)
      .Field("taskId", d.TaskID)
      .Field("contractSealSha256", d.ContractSealSHA256)
      .Field("snapshotSha256", d.SnapshotSHA256)
      .Field("auditSha256", d.AuditSHA256)
      .Field("carrierSetSha256", d.CarrierSetSHA256)
      .Field("entries", entries)
      .Field("evidenceSha256", d.EvidenceSHA256)
      .Build();
}

contractRulesDynamicEvidence normalizeContractRulesDynamicEvidence(contractRulesDynamicEvidence d) {
  for (auto* f : {&d.RunID, &d.Scope, &d.TaskID, &d.ContractSealSHA256, &d.SnapshotSHA256,
                  &d.AuditSHA256, &d.CarrierSetSHA256})
    *f = trim(*f);
  for (auto& e : d.Entries) {
    e.ID = trim(e.ID);
    e.ClauseID = trim(e.ClauseID);
    e.Kind = trim(e.Kind);
    e.RuleIDs = contractRulesCanonicalStringList(e.RuleIDs);
    e.CarrierCandidateIDs = contractRulesCanonicalStringList(e.CarrierCandidateIDs);
    e.DiscoveredTestTargets = contractRulesCanonicalStringList(e.DiscoveredTestTargets);
    e.ProbeRequirements = agentloop::CanonicalContractProbeRequirements(e.ProbeRequirements);
    for (auto& c : e.ExecutedCarrierComponents) {
      c.CandidateID = trim(c.CandidateID);
      c.Output = trim(c.Output);
    }
    std::sort(e.ExecutedCarrierComponents.begin(), e.ExecutedCarrierComponents.end(),
              [](const auto& a, const auto& b) { return a.CandidateID < b.CandidateID; });
    e.SourceNodeID = trim(e.SourceNodeID);
    e.ValidationID = trim(e.ValidationID);
    e.ValidationTarget = trim(e.ValidationTarget);
    if (e.GoalAuthoredGoSuiteAttestation) {
      auto& a = *e.GoalAuthoredGoSuiteAttestation;
      a.Command = trim(a.Command);
      a.Package = trim(a.Package);
      a.Targets = contractRulesCanonicalStringList(a.Targets);
    }
    e.Command = trim(e.Command);
    e.ExpectedResult = trim(e.ExpectedResult);
    e.Output = trim(e.Output);
  }
  std::sort(d.Entries.begin(), d.Entries.end(),
            [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return d;
}

base::Result<std::string> contractRulesDynamicEvidence::canonicalPayload() const {
  auto d = normalizeContractRulesDynamicEvidence(*this);
  d.EvidenceSHA256.clear();
  return base::Marshal(ToJSON(d));
}

std::string contractRulesDynamicEvidenceID(std::string_view clause_id, std::string_view kind) {
  std::string payload(clause_id);
  payload.push_back('\0');
  payload.append(kind);
  const std::string h =
      changedClosureHash("tessivane/contract-rules-dynamic-evidence-entry/v1", payload);
  std::string clause(clause_id);
  std::replace(clause.begin(), clause.end(), '/', '-');
  return "evidence/" + clause + "/" + std::string(kind) + "/" +
         h.substr(std::string_view("sha256:").size(), 12);
}

base::Result<contractRulesDynamicEvidence> decodeContractRulesDynamicEvidence(
    std::string_view bytes) {
  auto doc = base::DecodeStrict(bytes);
  if (!doc) return base::Fail(doc.error());
  auto decoded = documentFromJSON(*doc);
  if (!decoded) return base::Fail(decoded.error());
  auto d = normalizeContractRulesDynamicEvidence(std::move(*decoded));
  auto payload = d.canonicalPayload();
  if (!payload) return base::Fail(payload.error());
  if (d.EvidenceSHA256.empty() ||
      d.EvidenceSHA256 != changedClosureHash(kDynamicEvidenceDomain, *payload))
    return base::Fail("dynamic evidence hash does not match its canonical payload");
  return d;
}

}  // namespace tessivane::services
