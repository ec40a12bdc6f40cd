// Binding the rule-bound dynamic validations of the task cards to the sealed clauses they prove.
#include <algorithm>
#include <map>
#include <set>

#include "internal/agentloop/contract_categories.h"
#include "internal/agentloop/dynamic_proof.h"
#include "internal/agentloop/validation_commands.h"
#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/core/codec.h"
#include "services/agentloop/contract_seal.h"
#include "services/agentloop/dynamic_evidence_gate.h"
#include "services/agentloop/proof_support.h"
#include "services/agentloop/task_stamps.h"

namespace tessivane::services {

namespace {

using agentloop::ContractClause;
using agentloop::PlannedValidation;
using agentloop::SealedValidationBinding;

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

// The cards of a task: nodes whose trimmed "task.id" equals the trimmed identifier, in node order.
std::vector<agentloop::NodePtr> taskCards(const agentloop::Graph* graph, const std::string& task) {
  std::vector<agentloop::NodePtr> out;
  if (!graph) return out;
  const std::string want = trim(task);
  for (const auto& n : graph->NodesSorted())
    if (n && trim(n->OutputText("task.id")) == want) out.push_back(n);
  return out;
}

std::string typeError(const nlohmann::json& v, std::string_view want) {
  return "json: cannot unmarshal " + std::string(v.type_name()) + " into Go value of type " +
         std::string(want);
}

base::Status readText(const nlohmann::json& v, std::string_view field, std::string* out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string())
    return base::Fail("json: cannot unmarshal " + std::string(v.type_name()) +
                      " into Go struct field PlannedValidation." + std::string(field) +
                      " of type string");
  *out = v.get<std::string>();
  return base::Ok();
}

base::Result<PlannedValidation> decodePlannedValidation(const nlohmann::json& e) {
  PlannedValidation v;
  if (e.is_null()) return v;
  if (!e.is_object()) return base::Fail(typeError(e, "PlannedValidation"));
  for (auto it = e.begin(); it != e.end(); ++it) {
    const std::string& k = it.key();
    const auto& val = it.value();
    struct {
      std::string_view key;
      std::string* field;
    } texts[] = {{"id", &v.ID},
                 {"name", &v.Name},
                 {"command", &v.Command},
                 {"target", &v.Target},
                 {"evidencePath", &v.EvidencePath},
                 {"evidenceMode", &v.EvidenceMode},
                 {"expectedResult", &v.ExpectedResult}};
    bool done = false;
    for (const auto& t : texts) {
      if (!base::EqualFold(k, t.key)) continue;
      if (auto st = readText(val, t.key, t.field); !st) return std::unexpected(st.error());
      done = true;
      break;
    }
    if (done) continue;
    if (base::EqualFold(k, "requireGreen")) {
      if (val.is_null()) continue;
      if (!val.is_boolean())
        return base::Fail("json: cannot unmarshal " + std::string(val.type_name()) +
                          " into Go struct field PlannedValidation.requireGreen of type bool");
      v.RequireGreen = val.get<bool>();
    } else if (base::EqualFold(k, "proofBindings")) {
      if (val.is_null()) continue;
      if (!val.is_array()) return base::Fail(typeError(val, "[]PlannedValidationProofBinding"));
      v.ProofBindings.clear();
      for (const auto& b : val) {
        agentloop::ValidationProofBinding pb;
        if (b.is_null()) {
          v.ProofBindings.push_back(pb);
          continue;
        }
        if (!b.is_object()) return base::Fail(typeError(b, "PlannedValidationProofBinding"));
        for (auto bi = b.begin(); bi != b.end(); ++bi) {
          std::string* field = nullptr;
          if (base::EqualFold(bi.key(), "clause")) field = &pb.Clause;
          if (base::EqualFold(bi.key(), "proofKind")) field = &pb.ProofKind;
          if (!field || bi.value().is_null()) continue;
          if (!bi.value().is_string())
            return base::Fail("json: cannot unmarshal " + std::string(bi.value().type_name()) +
                              " into Go struct field PlannedValidationProofBinding." + bi.key() +
                              " of type string");
          *field = bi.value().get<std::string>();
        }
        v.ProofBindings.push_back(std::move(pb));
      }
    }
  }
  return v;
}

// Normalises a manifest path: back slashes to "/", trimmed, surrounding quotes, brackets and
// punctuation removed, a leading "./" dropped, cleaned; "" for absolute, "." and ".." paths.
std::string manifestPath(std::string_view raw) {
  std::string p = base::ReplaceAll(base::TrimSpace(raw), "\\", "/");
  constexpr std::string_view kEdge = "\"'`()[]{}<>,;:";
  while (!p.empty() && kEdge.find(p.front()) != std::string_view::npos) p.erase(0, 1);
  while (!p.empty() && (kEdge.find(p.back()) != std::string_view::npos || p.back() == '.'))
    p.pop_back();
  p = trim(p);
  while (p.starts_with("./")) p.erase(0, 2);
  if (p.empty()) return "";
  p = base::filepath::Clean(p);
  if (p == "." || p == ".." || p.starts_with("../") || base::filepath::IsAbs(p)) return "";
  return p;
}

int dispositionRank(std::string_view d) {
  if (d == "forbidden") return 3;
  if (d == core::kDispositionReadOnlySeeded) return 2;
  if (d == "writable") return 1;
  return 0;
}

}  // namespace

// ---- planned validations ----

base::Result<std::vector<PlannedValidation>> decodePlannedValidations(const nlohmann::json& value) {
  std::vector<PlannedValidation> out;
  if (value.is_null()) return out;
  // The stamp may hold any JSON-compatible shape: take it through its JSON text.
  auto bytes = base::Marshal(value);
  if (!bytes) return base::Fail(bytes.error());
  auto doc = base::DecodeStrict(*bytes);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_array()) return base::Fail(typeError(*doc, "[]PlannedValidation"));
  for (const auto& e : *doc) {
    auto v = decodePlannedValidation(e);
    if (!v) return base::Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

base::Result<std::vector<PlannedValidation>> contractRulesTaskValidations(
    const agentloop::Graph* graph, const std::string& task_id) {
  if (!graph)
    return base::Fail(newContractRulesDynamicEvidenceError(
        "coverage_gap", "compiled task validation contract is unavailable"));
  const auto cards = taskCards(graph, task_id);
  const std::string missing = "task " + base::Quote(trim(task_id)) +
                              " has missing or divergent approved validation-test stamps";
  if (cards.empty())
    return base::Fail(newContractRulesDynamicEvidenceError("coverage_gap", missing));
  std::optional<std::string> first;
  nlohmann::json stamp;
  for (const auto& card : cards) {
    const auto& raw = card->Out("task.validation_tests");
    auto text = base::Canonical(raw);
    if (!text)
      return base::Fail(newContractRulesDynamicEvidenceError(
          "coverage_gap", "encode validation tests for task " + base::Quote(trim(task_id)) + ": " +
                              text.error().message()));
    if (!first) {
      first = *text;
      stamp = raw;
    } else if (*first != *text) {
      return base::Fail(newContractRulesDynamicEvidenceError("coverage_gap", missing));
    }
  }
  auto list = decodePlannedValidations(stamp);
  if (!list)
    return base::Fail(newContractRulesDynamicEvidenceError(
        "coverage_gap", "decode validation tests for task " + base::Quote(trim(task_id)) + ": " +
                            list.error().message()));
  for (auto& v : *list) {
    for (auto* f : {&v.ID, &v.Name, &v.Command, &v.Target, &v.EvidenceMode, &v.ExpectedResult})
      *f = trim(*f);
    v.EvidencePath = agentloop::NormalizeEvidenceArtifactPath(v.EvidencePath);
    for (auto& b : v.ProofBindings) {
      b.Clause = trim(b.Clause);
      b.ProofKind = trim(b.ProofKind);
    }
  }
  return list;
}

// ---- deliverable manifest and global contract ----

Manifest CanonicalWorkspaceDeliverableManifest(const Manifest& manifest) {
  if (!manifest) return std::nullopt;
  std::map<std::string, core::WorkspaceDeliverableFile> byPath;
  for (const auto& f : manifest->Files) {
    const std::string path = manifestPath(f.Path);
    const std::string disposition = trim(f.Disposition);
    if (path.empty() || dispositionRank(disposition) == 0) continue;
    auto [it, fresh] =
        byPath.try_emplace(path, core::WorkspaceDeliverableFile{
                                     .Path = path, .Disposition = disposition, .Seeded = f.Seeded});
    if (fresh) continue;
    const int had = dispositionRank(it->second.Disposition), now = dispositionRank(disposition);
    if (now > had) {
      it->second.Disposition = disposition;
      it->second.Seeded = f.Seeded;
    } else if (now == had) {
      it->second.Seeded = it->second.Seeded || f.Seeded;
    }
  }
  if (byPath.empty() && !manifest->Toolchain) return std::nullopt;
  core::WorkspaceDeliverableManifest out;
  out.SchemaVersion = manifest->SchemaVersion;
  if (out.SchemaVersion <= 0 || (manifest->Toolchain && out.SchemaVersion < 2))
    out.SchemaVersion = 2;
  for (auto& [_, f] : byPath) out.Files.push_back(std::move(f));
  out.Toolchain = manifest->Toolchain;
  return out;
}

std::optional<std::pair<std::string, std::string>> GoalAuthoredGoSuiteForGoal(
    const std::string& goal, const Manifest& manifest) {
  const auto canonical = CanonicalWorkspaceDeliverableManifest(manifest);
  if (!canonical) return std::nullopt;
  auto command = agentloop::HostSeededGoSuiteGoalCommand(goal);
  if (!command) return std::nullopt;
  std::set<std::string> writable;
  for (const auto& f : canonical->Files)
    if (f.Disposition == "writable") writable.insert(f.Path);
  std::set<std::string> found;
  for (const auto& named : GoalNamedArtifacts(goal)) {
    const std::string p = manifestPath(named);
    if (!p.empty() && base::ToLower(p).ends_with("_test.go") && writable.contains(p))
      found.insert(p);
  }
  if (found.size() != 1) return std::nullopt;
  return std::pair{*found.begin(), *command};
}

std::vector<std::string> CanonicalGlobalTaskContract(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    std::string t = trim(e);
    if (t.starts_with("-")) t = trim(std::string_view(t).substr(1));
    if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

// ---- clause resolution ----

std::string normalizeProofBindingClauseText(std::string_view text) {
  std::string s = trim(text);
  s = base::ReplaceAll(s, "`", "");
  static const std::pair<std::string_view, std::string_view> kTypographic[] = {
      {"\u2018", "'"},  {"\u2019", "'"},  {"\u2032", "'"},   {"\u201C", "\""},
      {"\u201D", "\""}, {"\u201E", "\""}, {"\u2033", "\""},  {"\u2014", "-"},
      {"\u2013", "-"},  {"\u2015", "-"},  {"\u2026", "..."}, {"\u00A0", " "},
  };
  for (const auto& [from, to] : kTypographic) s = base::ReplaceAll(s, from, to);
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (std::string_view lead : {"-", "*", "\u2022"}) {
      if (s.starts_with(lead)) {
        s = trim(std::string_view(s).substr(lead.size()));
        stripped = true;
      }
    }
  }
  if (s.ends_with(".")) s = trim(std::string_view(s).substr(0, s.size() - 1));
  if (auto colon = s.find(':'); colon != std::string::npos && colon >= 1 && colon <= 23 &&
                                s.substr(0, colon).find(' ') == std::string::npos)
    s = trim(std::string_view(s).substr(colon + 1));
  std::vector<std::string> fields;
  for (auto f : base::Fields(s)) fields.emplace_back(f);
  return base::Join(fields, " ");
}

std::optional<ContractClause> resolveProofBindingClause(
    const std::map<std::string, ContractClause>& clauses, std::string_view text) {
  const std::string exact = trim(text);
  if (auto it = clauses.find(exact); it != clauses.end()) return it->second;
  const std::string want = normalizeProofBindingClauseText(exact);
  for (const auto& [key, clause] : clauses)
    if (normalizeProofBindingClauseText(key) == want) return clause;
  if (want.size() <= 11) return std::nullopt;
  const ContractClause* match = nullptr;
  for (const auto& [key, clause] : clauses) {
    const std::string have = normalizeProofBindingClauseText(key);
    if (have.find(want) == std::string::npos && want.find(have) == std::string::npos) continue;
    if (match) return std::nullopt;
    match = &clause;
  }
  if (!match) return std::nullopt;
  return *match;
}

// ---- evidence artifacts ----

std::vector<std::string> contractRulesTaskOwnedEvidenceArtifacts(const agentloop::Graph* graph,
                                                                 const std::string& task_id) {
  std::vector<std::string> out;
  for (const auto& card : taskCards(graph, task_id))
    for (const auto& f : contractRulesStrings(card->Out("task.files")))
      if (auto p = agentloop::NormalizeEvidenceArtifactPath(f); !p.empty()) out.push_back(p);
  return out;
}

bool contractRulesPathPrefixesAnotherFile(const std::string& path,
                                          const std::vector<std::string>& files) {
  const std::string prefix = path + "/";
  return std::any_of(files.begin(), files.end(),
                     [&](const std::string& f) { return f != path && f.starts_with(prefix); });
}

bool contractRulesTaskOwnsEvidenceArtifact(const agentloop::Graph* graph,
                                           const std::string& task_id, const std::string& path) {
  const std::string want = agentloop::NormalizeEvidenceArtifactPath(path);
  if (want.empty()) return false;
  for (const auto& card : taskCards(graph, task_id))
    for (const auto& f : contractRulesStrings(card->Out("task.files")))
      if (agentloop::NormalizeEvidenceArtifactPath(f) == want) return true;
  return false;
}

bool contractRulesApprovedEvidenceArtifact(const agentloop::Graph* graph,
                                           const std::string& task_id, const std::string& path,
                                           const Manifest& manifest) {
  const std::string p = agentloop::NormalizeEvidenceArtifactPath(path);
  if (p.empty()) return false;
  const auto owned = contractRulesTaskOwnedEvidenceArtifacts(graph, task_id);
  if (std::find(owned.begin(), owned.end(), p) != owned.end() &&
      !contractRulesPathPrefixesAnotherFile(p, owned))
    return true;
  if (!manifest) return false;
  std::vector<std::string> listed;
  for (const auto& f : manifest->Files) listed.push_back(manifestPath(f.Path));
  if (contractRulesPathPrefixesAnotherFile(p, listed)) return false;
  for (const auto& f : manifest->Files)
    if (trim(f.Disposition) == core::kDispositionReadOnlySeeded && f.Seeded &&
        agentloop::NormalizeEvidenceArtifactPath(f.Path) == p)
      return true;
  return false;
}

std::string contractRulesUniqueReadOnlySeededGoTestArtifact(const Manifest& manifest) {
  const auto canonical = CanonicalWorkspaceDeliverableManifest(manifest);
  if (!canonical) return "";
  std::set<std::string> found;
  for (const auto& f : canonical->Files) {
    if (f.Disposition != core::kDispositionReadOnlySeeded || !f.Seeded) continue;
    const std::string p = agentloop::NormalizeEvidenceArtifactPath(f.Path);
    if (!p.empty() && base::ToLower(p).ends_with("_test.go")) found.insert(p);
  }
  return found.size() == 1 ? *found.begin() : "";
}

bool contractRulesHostSeededGoSuiteValidation(const std::string& goal, const Manifest& manifest,
                                              const PlannedValidation& v) {
  if (v.EvidenceMode != agentloop::kEvidenceModeHostSeededGoSuite) return false;
  if (trim(v.ExpectedResult) != "PASS") return false;
  auto command = agentloop::HostSeededGoSuiteGoalCommand(goal);
  if (!command || trim(v.Command) != *command) return false;
  const std::string seeded = contractRulesUniqueReadOnlySeededGoTestArtifact(manifest);
  if (seeded.empty() || seeded != agentloop::NormalizeEvidenceArtifactPath(v.EvidencePath) ||
      seeded != agentloop::NormalizeEvidenceArtifactPath(v.Target))
    return false;
  return agentloop::RunnableHostSeededGoSuiteValidation(v);
}

bool contractRulesGoalAuthoredGoSuiteValidation(const agentloop::Graph* graph,
                                                const std::string& task_id, const std::string& goal,
                                                const Manifest& manifest,
                                                const PlannedValidation& v) {
  if (!agentloop::RunnableGoalAuthoredGoSuiteValidation(v)) return false;
  auto suite = GoalAuthoredGoSuiteForGoal(goal, manifest);
  if (!suite || suite->second != trim(v.Command)) return false;
  if (suite->first != agentloop::NormalizeEvidenceArtifactPath(v.EvidencePath) ||
      suite->first != agentloop::NormalizeEvidenceArtifactPath(v.Target))
    return false;
  return contractRulesTaskOwnsEvidenceArtifact(graph, task_id, suite->first);
}

// ---- host-static clauses and global clauses ----

base::Result<bool> contractRulesTaskHasHostStaticClause(const agentloop::Graph* graph,
                                                        const std::string& task_id,
                                                        const std::string& clause) {
  if (!graph) return false;
  const std::string want = trim(clause);
  for (const auto& card : taskCards(graph, task_id)) {
    const auto contract = contractRulesStrings(card->Out("task.contract"));
    const auto statics = contractRulesStrings(card->Out("task.static_contract"));
    if (auto st = contractRulesValidateStaticTaskContract(trim(task_id), contract, statics); !st)
      return std::unexpected(st.error());
    if (std::find(statics.begin(), statics.end(), want) != statics.end()) return true;
  }
  return false;
}

base::Status contractRulesRejectRunFinalizationDynamicBindings(
    const agentloop::Graph* graph, const std::map<std::string, ContractClause>& global) {
  for (const auto& card : taskCards(graph, "run-finalization")) {
    const auto& raw = card->Out("task.validation_tests");
    auto bytes = base::Marshal(raw);
    if (!bytes)
      return base::Fail(
          base::Wrap(bytes.error(), "run-finalization has an unsealable validation-test stamp"));
    auto list = decodePlannedValidations(raw);
    if (!list)
      return base::Fail(
          base::Wrap(list.error(), "run-finalization has an invalid validation-test stamp"));
    for (const auto& v : *list)
      for (const auto& b : v.ProofBindings) {
        const std::string clause = trim(b.Clause), kind = trim(b.ProofKind);
        if (agentloop::IsDynamicProofKind(kind) && global.contains(clause))
          return base::Fail("run-finalization global clause " + base::Quote(clause) +
                            " must not declare a dynamic " + kind + " validation binding");
      }
  }
  return base::Ok();
}

// ---- bindings ----

base::Result<std::vector<SealedValidationBinding>>
contractRulesSealValidationBindingsWithEvidenceAndGoal(const agentloop::Graph* graph,
                                                       const std::vector<ContractClause>& clauses,
                                                       const Manifest& manifest,
                                                       const std::string& goal) {
  std::map<std::string, std::map<std::string, ContractClause>> owners;
  for (const auto& c : clauses) {
    const std::string owner = contractRulesClauseTaskID(c.ID);
    if (owner.empty())
      return base::Fail("sealed contract clause " + base::Quote(c.ID) + " has no task owner");
    auto [_, fresh] = owners[owner].try_emplace(trim(c.Text), c);
    if (!fresh)
      return base::Fail("task " + base::Quote(owner) +
                        " has duplicate exact contract clause text, which cannot be bound "
                        "unambiguously");
  }
  std::vector<SealedValidationBinding> out;
  std::map<std::string, std::string> idOwner;
  for (const auto& [owner, byText] : owners) {
    if (owner == "run-finalization") {
      for (const auto& [_, c] : byText) {
        if (trim(c.Category) != agentloop::kCategoryRunGovernance)
          return base::Fail("run-finalization clause " + base::Quote(c.ID) +
                            " has non-governance category " + base::Quote(c.Category));
        const auto kinds = agentloop::MinimumProofKindsForCategory(c.Category);
        if (kinds != std::vector<std::string>{std::string(agentloop::kProofKindStaticRule)})
          return base::Fail("run-finalization clause " + base::Quote(c.ID) +
                            " requires unsupported dynamic proof policy");
      }
      if (auto st = contractRulesRejectRunFinalizationDynamicBindings(graph, byText); !st)
        return std::unexpected(st.error());
      continue;
    }
    auto validations = contractRulesTaskValidations(graph, owner);
    if (!validations) return std::unexpected(validations.error());
    for (const auto& planned : *validations) {
      if (planned.ProofBindings.empty()) continue;
      PlannedValidation v = planned;
      v.ID = trim(v.ID);
      v.Target = trim(v.Target);
      v.Command = trim(v.Command);
      v.ExpectedResult = trim(v.ExpectedResult);
      v.EvidenceMode = trim(v.EvidenceMode);
      v.EvidencePath = agentloop::NormalizeEvidenceArtifactPath(v.EvidencePath);
      if (v.ID.empty())
        return base::Fail("rule-bound validation on task " + base::Quote(owner) + " requires id");
      if (auto [it, fresh] = idOwner.try_emplace(v.ID, owner); !fresh && it->second != owner)
        return base::Fail("rule-bound validation id " + base::Quote(v.ID) + " is reused by tasks " +
                          base::Quote(it->second) + " and " + base::Quote(owner));
      std::vector<std::pair<ContractClause, std::string>> kept;
      for (const auto& b : v.ProofBindings) {
        const std::string kind = trim(b.ProofKind);
        if (agentloop::detail::taskProofKindOrder(kind) > 8)
          return base::Fail("rule-bound validation " + base::Quote(v.ID) +
                            " has unknown proof kind " + base::Quote(kind));
        auto clause = resolveProofBindingClause(byText, b.Clause);
        if (!clause)
          return base::Fail("rule-bound validation " + base::Quote(v.ID) +
                            " clause is not an exact immutable task.contract clause owned by " +
                            base::Quote(owner));
        auto isStatic = contractRulesTaskHasHostStaticClause(graph, owner, b.Clause);
        if (!isStatic) return std::unexpected(isStatic.error());
        if (*isStatic && kind != agentloop::kProofKindStaticRule)
          return base::Fail("host-static task-contract clause " + base::Quote(trim(b.Clause)) +
                            " on task " + base::Quote(owner) +
                            " permits only static_rule proof bindings");
        if (agentloop::IsDynamicProofKind(kind)) kept.emplace_back(*clause, kind);
      }
      if (kept.empty()) continue;
      if (v.Target.empty() || v.Command.empty() || v.ExpectedResult.empty() || !v.RequireGreen)
        return base::Fail("dynamic rule-bound validation on task " + base::Quote(owner) +
                          " requires id, target, command, expected result, and requireGreen");
      if (v.EvidencePath.empty())
        return base::Fail("dynamic rule-bound validation " + base::Quote(v.ID) + " on task " +
                          base::Quote(owner) +
                          " requires a safe workspace-relative evidencePath naming its "
                          "test/probe artifact");
      if (!agentloop::IsKnownValidationEvidenceMode(v.EvidenceMode))
        return base::Fail("dynamic rule-bound validation " + base::Quote(v.ID) + " on task " +
                          base::Quote(owner) + " has unsupported evidence mode " +
                          base::Quote(v.EvidenceMode));
      auto parts = agentloop::CanonicalValidationCommandParts(v.Command);
      if (!parts || parts->Canonical.empty())
        return base::Fail("dynamic rule-bound validation " + base::Quote(v.ID) + " on task " +
                          base::Quote(owner) + " has an unsafe or unsupported command: " +
                          (parts ? std::string("empty command") : parts.error().message()));
      v.Command = parts->Canonical;
      const std::string head =
          "dynamic rule-bound validation " + base::Quote(v.ID) + " on task " + base::Quote(owner);
      if (v.EvidenceMode == agentloop::kEvidenceModeHostSeededGoSuite) {
        if (!contractRulesHostSeededGoSuiteValidation(goal, manifest, v))
          return base::Fail(head +
                            " is not uniquely derived from the immutable goal and read-only "
                            "seeded Go grader");
      } else if (v.EvidenceMode == agentloop::kEvidenceModeGoalAuthoredGoSuite) {
        if (!contractRulesGoalAuthoredGoSuiteValidation(graph, owner, goal, manifest, v))
          return base::Fail(head +
                            " is not uniquely derived from the immutable goal and its singular "
                            "writable Go test artifact");
      } else if (!contractRulesApprovedEvidenceArtifact(graph, owner, v.EvidencePath, manifest)) {
        return base::Fail(head + " evidencePath " + base::Quote(v.EvidencePath) +
                          " is neither owned by that visible task card nor a host-declared "
                          "read-only seeded test/probe fixture");
      }
      if (!agentloop::RunnableDynamicProofValidation(v))
        return base::Fail(head + " is not a runnable must-pass dynamic test command");
      for (const auto& [clause, kind] : kept)
        out.push_back(SealedValidationBinding{
            .ValidationID = v.ID,
            .Target = v.Target,
            .EvidencePath = v.EvidencePath,
            .EvidenceMode = v.EvidenceMode,
            .Command = v.Command,
            .ExpectedResult = v.ExpectedResult,
            .RequireGreen = v.RequireGreen,
            .ClauseID = clause.ID,
            .ProofKind = kind,
            .ProbeRequirements = agentloop::ContractProbeRequirementsForClause(clause, kind)});
    }
  }
  return out;
}

base::Result<std::vector<SealedValidationBinding>> contractRulesSealValidationBindingsWithContext(
    const agentloop::ValidateContext* vc, const std::vector<ContractClause>& clauses) {
  if (!vc) return base::Fail("sealed task contract needs validation context");
  Manifest manifest;
  if (vc->Blackboard && vc->Blackboard->is_object()) {
    auto it = vc->Blackboard->find("agentloop/workspace-deliverable-manifest");
    if (it != vc->Blackboard->end() && it->is_object()) {
      core::WorkspaceDeliverableManifest m;
      if (core::FromJson(*it, &m)) manifest = std::move(m);
    }
  }
  std::string goal;
  if (vc->Blackboard && vc->Blackboard->is_object()) {
    auto it = vc->Blackboard->find("agentloop/goal");
    if (it != vc->Blackboard->end() && it->is_string()) goal = trim(it->get<std::string>());
  }
  return contractRulesSealValidationBindingsWithEvidenceAndGoal(vc->Graph.get(), clauses, manifest,
                                                                goal);
}

}  // namespace tessivane::services
