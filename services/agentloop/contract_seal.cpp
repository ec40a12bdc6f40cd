#include "services/agentloop/contract_seal.h"
#include "services/agentloop/workspace_changed_closure_facade.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "internal/agentloop/contract_categories.h"
#include "internal/agentloop/write_policy.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/proof_support.h"
#include "services/agentloop/task_stamps.h"

namespace tessivane::services {

namespace {

using agentloop::ContractClause;
using agentloop::SourceSnapshot;

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

std::string bbText(const agentloop::ValidateContext* vc, const std::string& key) {
  if (!vc || !vc->Blackboard || !vc->Blackboard->is_object()) return "";
  auto it = vc->Blackboard->find(key);
  if (it == vc->Blackboard->end() || !it->is_string()) return "";
  return trim(it->get<std::string>());
}

std::string joinNul(const std::vector<std::string>& parts) {
  return base::Join(parts, std::string(1, '\0'));
}

// The stamped requirements when the card carries them (they must equal the host's derivation),
// else the derivation itself.
base::Result<std::vector<agentloop::TaskProofRequirement>> requirementsFromStamp(
    const std::string& task_id, const std::vector<std::string>& contract,
    const std::vector<std::string>& statics, const nlohmann::json& stamped, bool present) {
  if (auto st = contractRulesValidateStaticTaskContract(task_id, contract, statics); !st)
    return std::unexpected(st.error());
  auto derived = agentloop::DeriveTaskProofRequirementsWithStaticClauses(contract, statics);
  if (!present) return derived;
  auto decoded = contractRulesTaskProofRequirements(stamped);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "decode task.proof_requirements"));
  auto key = [](const std::vector<agentloop::TaskProofRequirement>& list) {
    std::vector<std::string> out;
    for (const auto& r : list)
      out.push_back(r.Clause + '\0' + r.Category + '\0' + joinNul(r.ProofKinds));
    return out;
  };
  if (key(*decoded) != key(derived))
    return base::Fail(agentloop::NewProofMapValidationError(
        agentloop::kProofMapTampered, "task.proof_requirements for task " + base::Quote(task_id) +
                                          " diverge from the host-derived task.contract policy"));
  return derived;
}

std::string clauseDigest12(const std::string& owner, const std::string& category,
                           const std::string& text) {
  const std::string digest = changedClosureHash("tessivane/task-contract-clause/v1",
                                                owner + '\0' + category + '\0' + text);
  return digest.substr(std::string_view("sha256:").size(), 12);
}

ContractClause makeClause(const std::string& owner, size_t position, const std::string& text,
                          const std::string& category, const std::vector<SourceSnapshot>& sources) {
  char nn[32];
  std::snprintf(nn, sizeof nn, "%02zu", position);
  return ContractClause{.ID = owner + "/clause-" + nn + "-" + clauseDigest12(owner, category, text),
                        .Text = text,
                        .Category = category,
                        .Sources = sources};
}

agentloop::ValidationResult failed(const std::string& disposition, std::string evidence) {
  return agentloop::ValidationResult{.Passed = false,
                                     .Name = "seal_task_contract",
                                     .Evidence = std::move(evidence),
                                     .Disposition = disposition};
}

}  // namespace

nlohmann::ordered_json ToJSON(const contractRulesSealArtifact& a) {
  return nlohmann::ordered_json{{"runId", a.RunID}, {"path", a.Path}, {"sealSha256", a.SealSHA256}};
}

bool contractRulesClauseFreeCardIsJustified(const std::string& task_id, const agentloop::Node& node,
                                            const std::set<std::string>& depended_on) {
  if (depended_on.contains(trim(task_id))) return true;
  const auto files = contractRulesStrings(node.Out("task.files"));
  if (files.empty()) return false;
  return std::all_of(files.begin(), files.end(),
                     [](const std::string& f) { return agentloop::IsTestShapedWorkspacePath(f); });
}

std::string contractRulesTaskContractCategory(const std::string& clause,
                                              const contractRulesTaskStamp& stamp) {
  const std::string t = trim(clause);
  if (std::find(stamp.StaticContract.begin(), stamp.StaticContract.end(), t) !=
      stamp.StaticContract.end())
    return std::string(agentloop::kCategorySourceShape);
  return agentloop::ClassifyContractClauseCategory(t);
}

base::Result<std::string> contractRulesPlanArtifactHash(const agentloop::Graph* graph) {
  if (!graph) return base::Fail("sealed task contract needs the attested task breakdown artifact");
  std::set<std::string> hashes;
  for (const auto& n : graph->NodesSorted()) {
    if (!n || n->Kind != "task_breakdown") continue;
    for (const auto& h : contractRulesStrings(n->Out("preflight_plan_artifact_sha256")))
      hashes.insert(h);
  }
  if (hashes.size() != 1)
    return base::Fail(
        "sealed task contract needs exactly one attested task breakdown plan artifact hash");
  return *hashes.begin();
}

base::Result<std::map<std::string, contractRulesTaskStamp>> contractRulesTaskStamps(
    const agentloop::Graph* graph) {
  if (!graph) return base::Fail("task contract stamps need the compiled visual graph");
  const auto nodes = graph->NodesSorted();
  std::set<std::string> dependedOn;
  for (const auto& n : nodes)
    if (n)
      for (const auto& d : contractRulesStrings(n->Out("task.depends_on"))) dependedOn.insert(d);
  std::map<std::string, contractRulesTaskStamp> stamps;
  for (const auto& n : nodes) {
    if (!n) continue;
    const std::string id = trim(n->OutputText("task.id"));
    if (id.empty()) continue;
    contractRulesTaskStamp s;
    s.ID = id;
    s.Title = trim(n->OutputText("task.title"));
    s.Instructions = trim(n->OutputText("task.instructions"));
    s.Acceptance = trim(n->OutputText("task.acceptance"));
    s.Files = contractRulesStrings(n->Out("task.files"));
    s.Contract = contractRulesStrings(n->Out("task.contract"));
    s.StaticContract = contractRulesStrings(n->Out("task.static_contract"));
    if (s.Contract.empty() && !contractRulesClauseFreeCardIsJustified(id, *n, dependedOn))
      return base::Fail("task " + base::Quote(id) +
                        " is stamped without an immutable task.contract");
    if (auto st = contractRulesValidateStaticTaskContract(id, s.Contract, s.StaticContract); !st)
      return std::unexpected(st.error());
    // A null stamp is what the compiler writes for a plan that carried no requirements.
    const auto& stamped = n->Out("task.proof_requirements");
    s.ProofStampPresent = !stamped.is_null();
    auto reqs =
        requirementsFromStamp(id, s.Contract, s.StaticContract, stamped, s.ProofStampPresent);
    if (!reqs)
      return base::Fail(
          base::Wrap(reqs.error(),
                     "task " + base::Quote(id) + " has an invalid task.proof_requirements stamp"));
    s.ProofRequirements = std::move(*reqs);
    auto validation = base::Marshal(n->Out("task.validation_tests"));
    if (!validation)
      return base::Fail(
          base::Wrap(validation.error(),
                     "task " + base::Quote(id) + " has an unsealable validation-test stamp"));
    s.ValidationMaterial = *validation;
    base::OrderedJson reqJSON = nullptr;
    if (!s.ProofRequirements.empty()) {
      reqJSON = base::OrderedJson::array();
      for (const auto& r : s.ProofRequirements) reqJSON.push_back(taskproof::ToJson(r));
    }
    auto reqBytes = base::Marshal(reqJSON);
    if (!reqBytes)
      return base::Fail(base::Wrap(
          reqBytes.error(), "task " + base::Quote(id) + " has unsealable task.proof_requirements"));
    s.Material = joinNul({s.ID, s.Title, s.Instructions, s.Acceptance, base::Join(s.Files, "\n"),
                          base::Join(s.Contract, "\n"), base::Join(s.StaticContract, "\n"),
                          s.ProofStampPresent ? "stamped" : "legacy-derived", *reqBytes,
                          s.ValidationMaterial});
    auto [it, fresh] = stamps.try_emplace(id, s);
    if (!fresh && it->second.Material != s.Material)
      return base::Fail("task " + base::Quote(id) +
                        " has divergent immutable contract stamps in the compiled visual graph");
  }
  return stamps;
}

std::vector<std::string> contractRulesRunGlobalTaskContract(const agentloop::ValidateContext* vc) {
  if (!vc || !vc->Blackboard || !vc->Blackboard->is_object()) return {};
  auto it = vc->Blackboard->find("agentloop/run-global-task-contract");
  if (it == vc->Blackboard->end()) return {};
  return CanonicalGlobalTaskContract(contractRulesStrings(*it));
}

base::Result<agentloop::SealedTaskContract> readSealedTaskContract(const std::string& path) {
  auto bytes = base::ReadFile(path);
  if (!bytes) return base::Fail(bytes.error());
  auto doc = base::DecodeStrict(*bytes);
  if (!doc) return base::Fail(doc.error());
  auto seal = agentloop::SealedTaskContractFromJson(*doc);
  if (!seal) return base::Fail(seal.error());
  if (auto st = agentloop::ValidateSealedTaskContract(*seal); !st)
    return std::unexpected(st.error());
  return seal;
}

base::Result<contractRulesSealedRead> contractRulesReadSealArtifact(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate) {
  if (!vc || trim(vc->RunID).empty() || trim(vc->ArtifactDir).empty())
    return base::Fail("sealed contract artifact requires run context");
  auto record = contractRulesArtifactsFor(vc, scope, task_id, aggregate);
  if (!record) return std::unexpected(record.error());
  if (trim(record->SealedContractPath).empty() || trim(record->SealSHA256).empty())
    return base::Fail("sealed task contract artifact is missing from the visible preceding card");
  auto path = changedClosureArtifactFile(vc->ArtifactDir, record->SealedContractPath,
                                         "sealed task contract");
  if (!path) return std::unexpected(path.error());
  auto seal = readSealedTaskContract(*path);
  if (!seal) return std::unexpected(seal.error());
  if (seal->RunID != trim(vc->RunID) || seal->TaskID != task_id ||
      seal->SealSHA256 != record->SealSHA256)
    return base::Fail("sealed task contract artifact is stale or replayed");
  record->SealedContractPath = *path;
  return contractRulesSealedRead{.Contract = std::move(*seal), .Artifacts = std::move(*record)};
}

base::Result<contractRulesHandoff> contractRulesAggregateTaskContractHandoff(
    const agentloop::ValidateContext* vc, const std::vector<std::string>& task_ids) {
  contractRulesHandoff out;
  size_t sealed = 0;
  for (const auto& id : task_ids)
    if (vc && vc->Blackboard && vc->Blackboard->is_object() &&
        vc->Blackboard->contains("contract_rules/task-" + id + "/artifacts"))
      ++sealed;
  if (sealed == 0) return out;
  if (sealed != task_ids.size())
    return base::Fail("aggregate contract has sealed handoffs for " + std::to_string(sealed) +
                      " of " + std::to_string(task_ids.size()) + " task owners");
  for (const auto& id : task_ids) {
    const std::string scope = "task-" + id;
    auto read = contractRulesReadSealArtifact(vc, scope, id, false);
    if (!read)
      return base::Fail(base::Wrap(read.error(), "read " + scope + " sealed task contract"));
    for (const auto& c : read->Contract.Clauses)
      if (contractRulesClauseTaskID(c.ID) != id)
        return base::Fail(scope + " sealed contract contains clause " + base::Quote(c.ID) +
                          " owned by another task");
    out.Clauses.insert(out.Clauses.end(), read->Contract.Clauses.begin(),
                       read->Contract.Clauses.end());
    out.Bindings.insert(out.Bindings.end(), read->Contract.ValidationBindings.begin(),
                        read->Contract.ValidationBindings.end());
  }
  out.HandedOver = true;
  return out;
}

base::Result<agentloop::SealedTaskContract> sealApprovedTaskContract(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate) {
  (void)scope;
  if (!vc || !vc->Graph) return base::Fail("sealed task contract needs the compiled visual graph");
  const std::string goal = bbText(vc, "agentloop/goal");
  if (goal.empty()) return base::Fail("sealed task contract needs the immutable run goal");
  auto plan = contractRulesPlanArtifactHash(vc->Graph.get());
  if (!plan) return std::unexpected(plan.error());
  const std::string hypothesis = bbText(vc, "agentloop/hypothesis");
  if (hypothesis.empty())
    return base::Fail("sealed task contract needs the immutable planning hypothesis");
  const SourceSnapshot goalSource{"goal", changedClosureHash("tessivane/run-goal/v1", goal)};
  const SourceSnapshot hypothesisSource{
      "hypothesis", changedClosureHash("tessivane/run-hypothesis/v1", hypothesis)};
  const SourceSnapshot planSource{"task-breakdown-plan", *plan};
  auto all = contractRulesTaskStamps(vc->Graph.get());
  if (!all) return std::unexpected(all.error());
  std::map<std::string, contractRulesTaskStamp> stamps;
  std::vector<std::string> global;
  if (aggregate) {
    stamps = std::move(*all);
    global = contractRulesRunGlobalTaskContract(vc);
  } else {
    auto it = all->find(task_id);
    if (it == all->end())
      return base::Fail("task " + base::Quote(task_id) + " has no immutable visual task contract");
    stamps.emplace(it->first, std::move(it->second));
  }
  if (stamps.empty() && global.empty())
    return base::Fail("no approved task.contract clauses were found on the visual task cards");
  std::vector<std::string> ids;
  for (const auto& [id, _] : stamps) ids.push_back(id);
  contractRulesHandoff handoff;
  if (aggregate) {
    auto h = contractRulesAggregateTaskContractHandoff(vc, ids);
    if (!h) return std::unexpected(h.error());
    handoff = std::move(*h);
  }
  std::vector<ContractClause> clauses;
  if (handoff.HandedOver) {
    clauses = handoff.Clauses;
  } else {
    for (const auto& id : ids) {
      const auto& stamp = stamps.at(id);
      const std::vector<SourceSnapshot> sources{
          goalSource,
          hypothesisSource,
          planSource,
          {"task/" + id, changedClosureHash("tessivane/task-contract-source/v1", stamp.Material)}};
      std::vector<ContractClause> own;
      for (size_t i = 0; i < stamp.Contract.size(); ++i) {
        const std::string text = trim(stamp.Contract[i]);
        own.push_back(
            makeClause(id, i + 1, text, contractRulesTaskContractCategory(text, stamp), sources));
      }
      if (auto st = agentloop::ValidateTaskProofRequirementsForSealedClauses(
              own, stamp.StaticContract, stamp.ProofRequirements);
          !st)
        return base::Fail(
            base::Wrap(st.error(), "task " + base::Quote(id) + " proof requirements"));
      clauses.insert(clauses.end(), own.begin(), own.end());
      // The exact shapes the goal prescribes for the task's TypeScript facades.
      auto facades = changedClosureHostTransparentFacadeClauses(goal, id, stamp.Files, sources);
      clauses.insert(clauses.end(), facades.begin(), facades.end());
    }
  }
  if (aggregate) {
    const std::vector<SourceSnapshot> sources{
        goalSource,
        hypothesisSource,
        planSource,
        {"run-global-task-contract",
         changedClosureHash("tessivane/run-global-task-contract/v1", joinNul(global))}};
    for (size_t i = 0; i < global.size(); ++i)
      clauses.push_back(makeClause("run-finalization", i + 1, global[i],
                                   std::string(agentloop::kCategoryRunGovernance), sources));
  }
  if (clauses.empty())
    return base::Fail("approved task cards contain no non-empty task.contract clauses");
  auto bindings = contractRulesSealValidationBindingsWithContext(vc, clauses);
  if (!bindings) return std::unexpected(bindings.error());
  if (handoff.HandedOver) *bindings = handoff.Bindings;
  return agentloop::SealTaskContract(vc->RunID, task_id, clauses, *bindings);
}

base::Result<agentloop::ValidationResult> sealTaskContractValidator::Validate(
    const base::Context&, const agentloop::ValidateContext& vc) {
  if (trim(vc.RunID).empty() || trim(vc.ArtifactDir).empty())
    return failed("coverage_gap",
                  "sealed task contract requires a run id and run-private artifact directory");
  auto scope = contractRulesScopeFor(&vc);
  if (!scope) return failed("coverage_gap", trim(scope.error().message()));
  auto seal = sealApprovedTaskContract(&vc, scope->Scope, scope->TaskID, scope->Aggregate);
  if (!seal) return failed("coverage_gap", trim(seal.error().message()));
  auto path = changedClosureOutputFile(
      vc.ArtifactDir, "verification/contract-rules/" + scope->Scope + "/sealed-task-contract.json");
  if (!path)
    return failed("invalid_attestation",
                  "prepare sealed contract artifact: " + path.error().message());
  if (auto st = writeContractRulesJSON(*path, agentloop::ToJson(*seal)); !st)
    return base::Fail(base::Wrap(st.error(), "write sealed task contract"));
  auto back = readSealedTaskContract(*path);
  if (!back)
    return failed("invalid_attestation",
                  "read sealed contract artifact: " + back.error().message());
  if (back->SealSHA256 != seal->SealSHA256 || back->RunID != trim(vc.RunID) ||
      back->TaskID != scope->TaskID)
    return failed("invalid_attestation", "seal readback does not match the just-written contract");
  vc.SetBlackboard("contract_rules/sealed_contract/" + scope->Scope,
                   ToJSON(contractRulesSealArtifact{
                       .RunID = trim(vc.RunID), .Path = *path, .SealSHA256 = seal->SealSHA256}));
  contractRulesArtifacts record;
  record.RunID = trim(vc.RunID);
  record.Scope = scope->Scope;
  record.TaskID = scope->TaskID;
  record.SealedContractPath = *path;
  record.SealSHA256 = seal->SealSHA256;
  contractRulesPublishArtifacts(&vc, record);
  return agentloop::ValidationResult{.Passed = true,
                                     .Name = Name(),
                                     .Evidence = "sealed " + std::to_string(seal->Clauses.size()) +
                                                 " immutable " + scope->Scope +
                                                 " task-contract clause(s): " + seal->SealSHA256,
                                     .ArtifactRefs = {*path}};
}

agentloop::ValidatorRegistry::Factory newSealTaskContractFactory() {
  return [](const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    return std::shared_ptr<agentloop::Validator>(std::make_shared<sealTaskContractValidator>());
  };
}

}  // namespace tessivane::services
