#include "services/agentloop/fresh_snapshot.h"

#include <algorithm>

#include "internal/agentloop/proof_json.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {

namespace {

using agentloop::AffectedSymbol;
using agentloop::ResolvedProofCarrierComponent;
using agentloop::RuleBinding;
using agentloop::SourceSnapshot;

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

template <typename T, typename F>
nlohmann::ordered_json listOrNull(const std::vector<T>& list, F f) {
  if (list.empty()) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : list) out.push_back(f(e));
  return out;
}

nlohmann::ordered_json textList(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return nlohmann::ordered_json(list);
}

base::Result<std::vector<std::string>> readTexts(const nlohmann::json& j, std::string_view key) {
  return base::GetStringList(j, key);
}

const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

base::Status readStr(const nlohmann::json& obj, std::string_view key, std::string* out) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_string())
    return base::Fail("json: cannot unmarshal " + std::string(v->type_name()) + " into field " +
                      base::Quote(key));
  *out = v->get<std::string>();
  return base::Ok();
}

base::Result<ResolvedProofCarrierComponent> componentFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail("json: proof carrier candidate is not an object");
  ResolvedProofCarrierComponent c;
  std::pair<std::string_view, std::string*> texts[] = {{"candidateId", &c.CandidateID},
                                                       {"proofKind", &c.ProofKind},
                                                       {"runnerId", &c.RunnerID},
                                                       {"runnerRoot", &c.RunnerRoot},
                                                       {"target", &c.Target},
                                                       {"testCaseId", &c.TestCaseID},
                                                       {"testName", &c.TestName},
                                                       {"testSource", &c.TestSource},
                                                       {"evidencePath", &c.EvidencePath},
                                                       {"evidenceSha256", &c.EvidenceSHA256},
                                                       {"evidenceMode", &c.EvidenceMode},
                                                       {"expectedResult", &c.ExpectedResult}};
  for (auto& [key, field] : texts)
    if (auto st = readStr(j, key, field); !st) return std::unexpected(st.error());
  for (auto [key, field] :
       {std::pair{"command", &c.Command}, std::pair{"calleeRefs", &c.CalleeRefs},
        std::pair{"reachedSymbolIds", &c.ReachedSymbolIDs}}) {
    auto list = readTexts(j, key);
    if (!list) return std::unexpected(list.error());
    *field = std::move(*list);
  }
  for (auto [key, field] : {std::pair{"requireGreen", &c.RequireGreen},
                            std::pair{"disabled", &c.Disabled}, std::pair{"focused", &c.Focused}}) {
    auto b = base::GetBool(j, key);
    if (!b) return std::unexpected(b.error());
    *field = b->value_or(false);
  }
  if (const auto* span = member(j, "testSpan"); span && !span->is_null()) {
    auto s = agentloop::SourceSpanFromJson(*span);
    if (!s) return std::unexpected(s.error());
    c.TestSpan = *s;
  }
  return c;
}

template <typename T, typename F>
base::Status readList(const nlohmann::json& obj, std::string_view key, std::vector<T>* out, F f) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_array())
    return base::Fail("json: cannot unmarshal " + std::string(v->type_name()) + " into field " +
                      base::Quote(key));
  for (const auto& e : *v) {
    auto r = f(e);
    if (!r) return std::unexpected(r.error());
    out->push_back(std::move(*r));
  }
  return base::Ok();
}

base::Result<contractRulesFreshSnapshot> snapshotFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail("json: snapshot is not an object");
  contractRulesFreshSnapshot s;
  if (const auto* v = member(j, "schemaVersion"); v && !v->is_null()) {
    if (!v->is_number_integer()) return base::Fail("json: schemaVersion is not an integer");
    s.SchemaVersion = v->get<int64_t>();
  }
  std::pair<std::string_view, std::string*> texts[] = {
      {"runId", &s.RunID},
      {"scope", &s.Scope},
      {"taskId", &s.TaskID},
      {"contractSealSha256", &s.ContractSealSHA256},
      {"workdir", &s.Workdir},
      {"sourceInventoryDigest", &s.SourceInventoryDigest},
      {"runStartSourceInventorySha256", &s.RunStartSourceInventorySHA256},
      {"runSourceInventorySha256", &s.RunSourceInventorySHA256},
      {"closureSha256", &s.ClosureSHA256},
      {"snapshotSha256", &s.SnapshotSHA256}};
  for (auto& [key, field] : texts)
    if (auto st = readStr(j, key, field); !st) return std::unexpected(st.error());
  auto files = readTexts(j, "changedFiles");
  if (!files) return std::unexpected(files.error());
  s.ChangedFiles = std::move(*files);
  auto st =
      readList(j, "actualSourceDelta", &s.ActualSourceDelta,
               [](const nlohmann::json& e) -> base::Result<RunSourceDeltaEntry> {
                 if (!e.is_object()) return base::Fail("json: delta entry is not an object");
                 RunSourceDeltaEntry d;
                 for (auto [key, field] : {std::pair{"path", &d.Path}, std::pair{"kind", &d.Kind},
                                           std::pair{"beforeSha256", &d.BeforeSHA256},
                                           std::pair{"afterSha256", &d.AfterSHA256}})
                   if (auto r = readStr(e, key, field); !r) return std::unexpected(r.error());
                 return d;
               });
  if (!st) return std::unexpected(st.error());
  if (st = readList(j, "sourceSnapshots", &s.SourceSnapshots, agentloop::SourceSnapshotFromJson);
      !st)
    return std::unexpected(st.error());
  if (st = readList(j, "affectedSymbols", &s.AffectedSymbols, agentloop::AffectedSymbolFromJson);
      !st)
    return std::unexpected(st.error());
  if (st = readList(j, "rules", &s.Rules, agentloop::RuleBindingFromJson); !st)
    return std::unexpected(st.error());
  if (st = readList(j, "proofCarrierCandidates", &s.ProofCarrierCandidates, componentFromJSON); !st)
    return std::unexpected(st.error());
  return s;
}

template <typename T, typename K>
void sortBy(std::vector<T>& list, K key) {
  std::sort(list.begin(), list.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

base::Error snapshotError(std::string disposition, std::string detail) {
  return newContractRulesSnapshotError(std::move(disposition), std::move(detail));
}

}  // namespace

base::Result<agentloop::ResolvedProofCarrierComponent> proofCarrierComponentFromJSON(
    const nlohmann::json& j) {
  return componentFromJSON(j);
}

base::Error newContractRulesSnapshotError(std::string disposition, std::string detail) {
  auto d = std::make_shared<contractRulesSnapshotError>();
  d->Disposition = std::move(disposition);
  d->Detail = std::move(detail);
  std::string text = contractRulesSnapshotErrorText(d.get());
  return base::Error::WithDetail(std::move(text), std::move(d));
}

agentloop::ValidationResult contractRulesSnapshotValidationFailure(const std::string& validator,
                                                                   const base::Error& err) {
  if (const auto* d = err.As<contractRulesSnapshotError>())
    return agentloop::ValidationResult{.Passed = false,
                                       .Name = validator,
                                       .Evidence = trim(contractRulesSnapshotErrorText(d)),
                                       .Disposition = d->Disposition};
  return agentloop::ValidationResult{.Passed = false,
                                     .Name = validator,
                                     .Evidence = trim(err.message()),
                                     .Disposition = "stale_index"};
}

nlohmann::ordered_json ToJSON(const contractRulesFreshSnapshot& s) {
  nlohmann::ordered_json o;
  o["schemaVersion"] = s.SchemaVersion;
  o["runId"] = s.RunID;
  o["scope"] = s.Scope;
  o["taskId"] = s.TaskID;
  o["contractSealSha256"] = s.ContractSealSHA256;
  o["workdir"] = s.Workdir;
  o["changedFiles"] = textList(s.ChangedFiles);
  o["sourceInventoryDigest"] = s.SourceInventoryDigest;
  o["runStartSourceInventorySha256"] = s.RunStartSourceInventorySHA256;
  o["runSourceInventorySha256"] = s.RunSourceInventorySHA256;
  o["actualSourceDelta"] = listOrNull(s.ActualSourceDelta, [](const auto& e) { return ToJSON(e); });
  o["closureSha256"] = s.ClosureSHA256;
  o["sourceSnapshots"] =
      listOrNull(s.SourceSnapshots, [](const auto& e) { return agentloop::ToJson(e); });
  o["affectedSymbols"] =
      listOrNull(s.AffectedSymbols, [](const auto& e) { return agentloop::ToJson(e); });
  o["rules"] = listOrNull(s.Rules, [](const auto& e) { return agentloop::ToJson(e); });
  if (!s.ProofCarrierCandidates.empty())
    o["proofCarrierCandidates"] =
        listOrNull(s.ProofCarrierCandidates, [](const auto& e) { return agentloop::ToJson(e); });
  o["snapshotSha256"] = s.SnapshotSHA256;
  return o;
}

std::vector<ChangedClosureSymbol> changedClosureSymbolsFromAffected(
    const std::vector<AffectedSymbol>& affected) {
  std::vector<ChangedClosureSymbol> out;
  for (const auto& a : affected) out.push_back({a.ID, a.Path, a.SHA256});
  sortBy(out, [](const ChangedClosureSymbol& s) { return s.ID; });
  return out;
}

base::Result<std::string> changedClosureDigest(const std::vector<SourceSnapshot>& files,
                                               const std::vector<ChangedClosureSymbol>& symbols) {
  nlohmann::ordered_json doc;
  doc["files"] = listOrNull(files, [](const auto& e) { return agentloop::ToJson(e); });
  doc["symbols"] = listOrNull(symbols, [](const ChangedClosureSymbol& s) {
    return nlohmann::ordered_json{{"id", s.ID}, {"path", s.Path}, {"nodeHash", s.NodeHash}};
  });
  auto bytes = base::Marshal(doc);
  if (!bytes) return base::Fail(bytes.error());
  return changedClosureHash("tessivane/changed-closure/v1", *bytes);
}

contractRulesFreshSnapshot normalizeContractRulesSnapshot(contractRulesFreshSnapshot s) {
  for (auto* f : {&s.RunID, &s.Scope, &s.TaskID, &s.ContractSealSHA256,
                  &s.RunStartSourceInventorySHA256, &s.RunSourceInventorySHA256})
    *f = trim(*f);
  s.Workdir = canonicalTrustWorkspace(s.Workdir);
  if (auto files = canonicalChangedClosureFiles(s.ChangedFiles)) s.ChangedFiles = std::move(*files);
  sortBy(s.SourceSnapshots, [](const SourceSnapshot& e) { return e.ID; });
  sortBy(s.AffectedSymbols, [](const AffectedSymbol& e) { return e.ID; });
  sortBy(s.Rules, [](const RuleBinding& e) { return e.ID; });
  sortBy(s.ProofCarrierCandidates,
         [](const ResolvedProofCarrierComponent& e) { return e.CandidateID; });
  return s;
}

base::Status validateContractRulesSnapshotSourceProvenance(const contractRulesFreshSnapshot& s) {
  auto isDigest = [](const std::string& h) {
    static const size_t n = std::string_view("sha256:").size() + 64;
    return h.size() == n && h.starts_with("sha256:") &&
           h.find_first_not_of("0123456789abcdef", 7) == std::string::npos;
  };
  if (!isDigest(s.RunStartSourceInventorySHA256) || !isDigest(s.RunSourceInventorySHA256))
    return base::Fail("fresh contract/rules snapshot is missing valid run-source provenance");
  auto delta = normalizeRunSourceDelta(s.ActualSourceDelta);
  if (!delta) return std::unexpected(delta.error());
  return validateRunSourceDeltaMatchesChangedFiles(*delta, s.ChangedFiles);
}

base::Result<std::string> contractRulesSnapshotPayload(const contractRulesFreshSnapshot& in) {
  auto s = normalizeContractRulesSnapshot(in);
  if (auto st = validateContractRulesSnapshotSourceProvenance(s); !st)
    return std::unexpected(st.error());
  auto delta = normalizeRunSourceDelta(s.ActualSourceDelta);
  if (!delta) return std::unexpected(delta.error());
  s.ActualSourceDelta = std::move(*delta);
  s.SnapshotSHA256.clear();
  return base::Marshal(ToJSON(s));
}

bool contractRulesFreshSnapshotEqual(const contractRulesFreshSnapshot& a,
                                     const contractRulesFreshSnapshot& b) {
  const auto na = normalizeContractRulesSnapshot(a), nb = normalizeContractRulesSnapshot(b);
  if (na.SnapshotSHA256.empty() || na.SnapshotSHA256 != nb.SnapshotSHA256) return false;
  auto pa = contractRulesSnapshotPayload(na), pb = contractRulesSnapshotPayload(nb);
  return pa && pb && *pa == *pb;
}

base::Result<contractRulesFreshSnapshot> decodeContractRulesFreshSnapshot(std::string_view bytes) {
  auto doc = base::DecodeStrict(bytes);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "decode fresh contract/rules snapshot"));
  auto decoded = snapshotFromJSON(*doc);
  if (!decoded)
    return base::Fail(base::Wrap(decoded.error(), "decode fresh contract/rules snapshot"));
  auto s = normalizeContractRulesSnapshot(std::move(*decoded));
  auto payload = contractRulesSnapshotPayload(s);
  if (!payload) return std::unexpected(payload.error());
  if (s.SchemaVersion != 2 || s.SnapshotSHA256.empty() ||
      s.SnapshotSHA256 != changedClosureHash(kContractRulesSnapshotDomain, *payload))
    return base::Fail("fresh contract/rules snapshot hash does not match its canonical payload");
  return s;
}

base::Result<contractRulesFreshSnapshot> newContractRulesFreshSnapshotWithSourceProvenance(
    const std::string& run_id, const std::string& workspace, const std::string& scope,
    const std::string& task_id, bool, const std::vector<std::string>& changed_files,
    const std::string& source_inventory_digest, const agentloop::SealedTaskContract& contract,
    const contractRulesSourceChangeSet& change_set, const std::vector<SourceSnapshot>& sources,
    const std::vector<AffectedSymbol>& affected, const std::vector<RuleBinding>& rules,
    const std::vector<ResolvedProofCarrierComponent>& candidates,
    const std::optional<std::set<std::string>>& goal_named) {
  auto files = canonicalChangedClosureFiles(changed_files);
  if (!files) return std::unexpected(files.error());
  const std::string ws = canonicalTrustWorkspace(workspace);
  if (trim(run_id).empty() || trim(scope).empty() || trim(task_id).empty() ||
      trim(contract.SealSHA256).empty() || ws.empty())
    return base::Fail("fresh contract/rules snapshot has incomplete binding inputs");
  if (auto v = validateRunSourceInventory(change_set.RunStartInventory, trim(run_id), ws); !v)
    return base::Fail(base::Wrap(
        v.error(), "fresh contract/rules snapshot has invalid run-start source inventory"));
  if (auto v = validateRunSourceInventory(change_set.CurrentInventory, trim(run_id), ws); !v)
    return base::Fail(base::Wrap(
        v.error(), "fresh contract/rules snapshot has invalid current source inventory"));
  auto delta = normalizeRunSourceDelta(change_set.Delta);
  if (!delta)
    return base::Fail(
        base::Wrap(delta.error(), "fresh contract/rules snapshot has invalid source delta"));
  auto derived = deriveRunSourceDelta(change_set.RunStartInventory, change_set.CurrentInventory);
  if (!derived) return std::unexpected(derived.error());
  if (*derived != *delta)
    return base::Fail("fresh contract/rules snapshot source delta does not match its inventories");
  if (auto st = validateRunSourceDeltaOwned(*delta, change_set.AcceptedFiles, goal_named); !st)
    return std::unexpected(st.error());
  if (auto st = validateRunSourceDeltaMatchesChangedFiles(*delta, *files); !st)
    return std::unexpected(st.error());
  contractRulesFreshSnapshot s;
  s.SchemaVersion = 2;
  s.RunID = trim(run_id);
  s.Scope = trim(scope);
  s.TaskID = trim(task_id);
  s.ContractSealSHA256 = trim(contract.SealSHA256);
  s.Workdir = ws;
  s.ChangedFiles = *files;
  s.SourceInventoryDigest = trim(source_inventory_digest);
  s.RunStartSourceInventorySHA256 = change_set.RunStartInventory.InventorySHA256;
  s.RunSourceInventorySHA256 = change_set.CurrentInventory.InventorySHA256;
  s.ActualSourceDelta = *delta;
  s.SourceSnapshots = sources;
  s.AffectedSymbols = affected;
  s.Rules = rules;
  s.ProofCarrierCandidates = candidates;
  std::vector<SourceSnapshot> sorted = sources;
  sortBy(sorted, [](const SourceSnapshot& e) { return e.ID; });
  auto closure = changedClosureDigest(sorted, changedClosureSymbolsFromAffected(affected));
  if (!closure) return std::unexpected(closure.error());
  s.ClosureSHA256 = *closure;
  s = normalizeContractRulesSnapshot(std::move(s));
  auto payload = contractRulesSnapshotPayload(s);
  if (!payload) return std::unexpected(payload.error());
  s.SnapshotSHA256 = changedClosureHash(kContractRulesSnapshotDomain, *payload);
  return s;
}

base::Status revalidateContractRulesFreshSnapshot(const agentloop::ValidateContext* vc,
                                                  const std::string& scope,
                                                  const std::string& task_id, bool aggregate,
                                                  const agentloop::SealedTaskContract& contract,
                                                  const contractRulesFreshSnapshot& snapshot) {
  const auto s = normalizeContractRulesSnapshot(snapshot);
  auto payload = contractRulesSnapshotPayload(s);
  if (!payload)
    return base::Fail(
        snapshotError("invalid_attestation",
                      "fresh contract/rules snapshot is invalid: " + payload.error().message()));
  if (s.SnapshotSHA256.empty() ||
      s.SnapshotSHA256 != changedClosureHash(kContractRulesSnapshotDomain, *payload))
    return base::Fail(snapshotError(
        "invalid_attestation",
        "fresh contract/rules snapshot is invalid: snapshot self-hash does not match its "
        "canonical payload"));
  if (!vc || s.RunID != trim(vc->RunID) || s.Scope != scope || s.TaskID != task_id ||
      s.ContractSealSHA256 != trim(contract.SealSHA256) ||
      s.Workdir != canonicalTrustWorkspace(vc->Workdir))
    return base::Fail(snapshotError(
        "invalid_attestation",
        "fresh contract/rules snapshot is not bound to this run, scope, contract, and workspace"));
  auto current = contractRulesSourceChangeSetForScope(vc, scope, task_id, aggregate);
  if (!current)
    return base::Fail(snapshotError(
        "stale_index", "re-snapshot exact run-source identity: " + current.error().message()));
  auto files = canonicalChangedClosureFiles(current->ChangedFiles);
  if (!files)
    return base::Fail(snapshotError(
        "stale_index", "canonicalize current changed source set: " + files.error().message()));
  auto delta = normalizeRunSourceDelta(current->Delta);
  if (!delta)
    return base::Fail(snapshotError(
        "stale_index", "canonicalize current source delta: " + delta.error().message()));
  auto recorded = normalizeRunSourceDelta(s.ActualSourceDelta);
  if (!recorded)
    return base::Fail(snapshotError("invalid_attestation", "canonicalize recorded source delta: " +
                                                               recorded.error().message()));
  if (*files != s.ChangedFiles ||
      current->RunStartInventory.InventorySHA256 != s.RunStartSourceInventorySHA256 ||
      current->CurrentInventory.InventorySHA256 != s.RunSourceInventorySHA256 ||
      *delta != *recorded)
    return base::Fail(snapshotError(
        "stale_index",
        "the exact source/config/test snapshot identity changed after contracts and rules were "
        "refreshed"));
  return base::Ok();
}

base::Result<contractRulesFreshSnapshot> contractRulesReadSnapshotArtifact(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate, const contractRulesSignerSource& signer, const contractRulesArtifacts& record,
    const agentloop::SealedTaskContract& contract) {
  if (!vc || trim(vc->ArtifactDir).empty())
    return base::Fail("fresh contract/rules snapshot requires run artifact context");
  if (trim(record.SnapshotPath).empty() || trim(record.SnapshotSHA256).empty())
    return base::Fail("fresh contract/rules snapshot is missing from the visible preceding card");
  auto verified = verifyContractRulesArtifactReceipt(
      vc, scope, task_id, aggregate, "fresh_snapshot", record.SnapshotPath,
      record.SnapshotReceiptPath, contract.SealSHA256, record.SnapshotSHA256, "", signer);
  if (!verified) return std::unexpected(verified.error());
  auto s = decodeContractRulesFreshSnapshot(verified->Bytes);
  if (!s) return std::unexpected(s.error());
  if (s->SchemaVersion != 2 || s->RunID != trim(vc->RunID) || s->Scope != scope ||
      s->TaskID != task_id || s->ContractSealSHA256 != trim(contract.SealSHA256) ||
      s->SnapshotSHA256.empty() || s->SnapshotSHA256 != record.SnapshotSHA256)
    return base::Fail(
        "fresh contract/rules snapshot is stale, tampered, or bound to another task contract");
  return s;
}

}  // namespace tessivane::services
