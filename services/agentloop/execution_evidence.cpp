#include "services/agentloop/execution_evidence.h"

#include <re2/re2.h>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/protected_files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/run_source_inventory.h"

namespace tessivane::services {

namespace {

constexpr size_t kEvidenceLimit = 2000;

std::string evidenceKey(const agentloop::ValidateContext* vc) {
  return agentloop::ExecutionEvidenceBlackboardKey(vc ? vc->Node.get() : nullptr);
}

// The latest value of a blackboard key: the engine's when there is one, else the copy's.
nlohmann::json blackboardValue(const agentloop::ValidateContext* vc, const std::string& key) {
  if (vc->Engine) return vc->Engine->BlackboardValue(key);
  if (vc->Blackboard && vc->Blackboard->is_object()) {
    auto it = vc->Blackboard->find(key);
    if (it != vc->Blackboard->end()) return *it;
  }
  return nullptr;
}

std::string clipEvidence(std::string_view evidence) {
  const std::string_view t = base::TrimSpace(evidence);
  if (t.size() <= kEvidenceLimit) return std::string(t);
  return std::string(base::TruncateBytes(t, kEvidenceLimit)) + "\n\u2026(review truncated)";
}

}  // namespace

nlohmann::ordered_json ToJSON(const deterministicExecutionEvidence& e) {
  nlohmann::ordered_json results = nlohmann::ordered_json::object();
  for (const auto& [k, r] : e.Results)
    results[k] = base::Obj()
                     .Field("nodeId", r.NodeID)
                     .Field("kind", r.Kind)
                     .Field("passed", r.Passed)
                     .Field("candidateFingerprint", r.CandidateFingerprint)
                     .Field("evidence", r.Evidence)
                     .Build();
  return base::Obj()
      .Field("schemaVersion", e.SchemaVersion)
      .Field("runId", e.RunID)
      .Field("taskId", e.TaskID)
      .Field("results", std::move(results))
      .Build();
}

std::string executionEvidenceTaskID(const agentloop::Node* node) {
  if (!node) return "global";
  if (auto p = base::TrimSpace(node->ParentID); !p.empty()) return std::string(p);
  static const RE2 re(R"(^(t\d+)\.)");
  std::string id;
  if (RE2::PartialMatch(node->ID, re, &id)) return id;
  return "global";
}

bool isObservedDeterministicExecutionResult(std::string_view kind, std::string_view evidence) {
  const std::string k = base::ToLower(base::TrimSpace(kind));
  const std::string e = base::ToLower(base::TrimSpace(evidence));
  if (k == "test") return e.starts_with("unit tests");
  if (k == "build")
    return e.starts_with(base::ToLower("Build/typecheck passed:")) ||
           e.starts_with(base::ToLower("BUILD FAILED")) ||
           e.starts_with(base::ToLower("Pre-existing build failure tolerated"));
  return false;
}

base::Result<deterministicExecutionEvidence> deterministicExecutionEvidenceFromBlackboard(
    const nlohmann::json& value, std::string_view run_id, std::string_view task_id) {
  if (!value.is_string() || base::TrimSpace(value.get<std::string>()).empty())
    return base::Fail("execution evidence is absent");
  auto doc = base::DecodeStrict(value.get<std::string>());
  const auto not_bound = [] {
    return base::Fail("execution evidence is not bound to this task/run");
  };
  if (!doc) return base::Fail(base::Wrap(doc.error(), "decode execution evidence"));
  if (!doc->is_object())
    return base::Fail("decode execution evidence: json: cannot unmarshal into object");
  deterministicExecutionEvidence ev;
  ev.SchemaVersion = 0;
  auto sv = base::GetInt(*doc, "schemaVersion");
  auto rid = base::GetString(*doc, "runId");
  auto tid = base::GetString(*doc, "taskId");
  if (!sv || !rid || !tid)
    return base::Fail(base::Wrap(!sv    ? sv.error()
                                 : !rid ? rid.error()
                                        : tid.error(),
                                 "decode execution evidence"));
  ev.SchemaVersion = sv->value_or(0);
  ev.RunID = rid->value_or("");
  ev.TaskID = tid->value_or("");
  if (auto it = doc->find("results"); it != doc->end() && !it->is_null()) {
    if (!it->is_object())
      return base::Fail("decode execution evidence: json: cannot unmarshal results into map");
    for (auto r = it->begin(); r != it->end(); ++r) {
      if (!r->is_object())
        return base::Fail("decode execution evidence: json: cannot unmarshal result into object");
      deterministicExecutionResult res;
      auto node = base::GetString(*r, "nodeId");
      auto kind = base::GetString(*r, "kind");
      auto passed = base::GetBool(*r, "passed");
      auto fp = base::GetString(*r, "candidateFingerprint");
      auto evd = base::GetString(*r, "evidence");
      if (!node || !kind || !passed || !fp || !evd)
        return base::Fail("decode execution evidence: json: invalid result field");
      res.NodeID = node->value_or("");
      res.Kind = kind->value_or("");
      res.Passed = passed->value_or(false);
      res.CandidateFingerprint = fp->value_or("");
      res.Evidence = evd->value_or("");
      ev.Results[r.key()] = std::move(res);
    }
  }
  if (ev.SchemaVersion != 1 || base::TrimSpace(ev.RunID) != base::TrimSpace(run_id) ||
      base::TrimSpace(ev.TaskID) != base::TrimSpace(task_id) || ev.Results.empty())
    return not_bound();
  for (const auto& [k, r] : ev.Results)
    if ((k != "build" && k != "test") || r.Kind != k ||
        base::TrimSpace(r.CandidateFingerprint).empty())
      return base::Fail("execution evidence has an invalid " + base::Quote(k) + " receipt");
  return ev;
}

void recordDeterministicExecutionEvidence(const agentloop::ValidateContext* vc,
                                          std::string_view kind,
                                          const agentloop::ValidationResult* result) {
  if (!vc || !result || base::TrimSpace(vc->RunID).empty() || base::TrimSpace(vc->Workdir).empty())
    return;
  const std::string k = base::ToLower(base::TrimSpace(kind));
  if ((k != "build" && k != "test") || !isObservedDeterministicExecutionResult(k, result->Evidence))
    return;
  auto inv = captureRunSourceInventory(vc->RunID, vc->Workdir);
  if (!inv || base::TrimSpace(inv->InventorySHA256).empty()) return;
  const std::string key = evidenceKey(vc);
  const std::string task = executionEvidenceTaskID(vc->Node.get());
  const std::string run = vc->RunID;
  deterministicExecutionResult r{
      .NodeID = vc->Node ? std::string(base::TrimSpace(vc->Node->ID)) : "",
      .Kind = k,
      .Passed = result->Passed,
      .CandidateFingerprint = inv->InventorySHA256,
      .Evidence = clipEvidence(result->Evidence)};
  vc->UpdateBlackboard(key, [&](const nlohmann::json& current) -> nlohmann::json {
    auto ev = deterministicExecutionEvidenceFromBlackboard(current, run, task);
    deterministicExecutionEvidence next;
    if (ev) {
      next = std::move(*ev);
    } else {
      next.SchemaVersion = 1;
      next.RunID = run;
      next.TaskID = task;
    }
    next.Results[k] = r;
    auto text = base::Marshal(ToJSON(next));
    if (!text) return current;
    return *text;
  });
}

std::pair<std::vector<deterministicExecutionResult>, std::string> freshFailedExecutionEvidence(
    const agentloop::ValidateContext* vc) {
  const std::string unavailable = "no task-scoped deterministic execution receipt is available";
  if (!vc || base::TrimSpace(vc->RunID).empty() || base::TrimSpace(vc->Workdir).empty())
    return {{}, unavailable};
  auto ev = deterministicExecutionEvidenceFromBlackboard(
      blackboardValue(vc, evidenceKey(vc)), vc->RunID, executionEvidenceTaskID(vc->Node.get()));
  if (!ev) return {{}, unavailable};
  auto inv = captureRunSourceInventory(vc->RunID, vc->Workdir);
  if (!inv || base::TrimSpace(inv->InventorySHA256).empty())
    return {{}, "current candidate fingerprint could not be verified"};
  std::vector<deterministicExecutionResult> out;
  for (const char* k : {"build", "test"}) {
    auto it = ev->Results.find(k);
    if (it != ev->Results.end() && !it->second.Passed &&
        it->second.CandidateFingerprint == inv->InventorySHA256)
      out.push_back(it->second);
  }
  if (out.empty())
    return {{}, "no fresh failed deterministic build/test receipt matches the current candidate"};
  return {out, ""};
}

std::string executionEvidencePromptBlock(const agentloop::ValidateContext* vc) {
  if (vc) {
    auto v = blackboardValue(vc, evidenceKey(vc));
    if (v.is_string() && !base::TrimSpace(v.get<std::string>()).empty())
      return v.get<std::string>();
  }
  return "No prior deterministic build/test receipt is available for this task.";
}

}  // namespace tessivane::services
