#include "services/agentloop/authored_projection.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/strings.h"

namespace tessivane::services {

namespace {

LoopNodeDTO* findNode(LoopGraphDTO* g, const std::string& id) {
  for (auto& n : g->Nodes)
    if (n.ID == id) return &n;
  return nullptr;
}

bool isComposite(const LoopNodeDTO* n) {
  return n && (n->Kind == "for_each" || n->Kind == "subflow");
}

// The authored nodes a runtime node came from, in provenance order, each once.
std::vector<std::string> authoredRefs(const agentloop::RuntimeNodeProvenance& prov,
                                      const std::string& loop_id, const std::string& runtime_id) {
  std::vector<std::string> out;
  auto it = prov.find(runtime_id);
  if (it == prov.end()) return out;
  for (const auto& ref : it->second) {
    if (ref.FlowID != loop_id || ref.NodeID.empty()) continue;
    if (std::find(out.begin(), out.end(), ref.NodeID) == out.end()) out.push_back(ref.NodeID);
  }
  return out;
}

void copyRuntimeState(LoopNodeDTO& card, const LoopNodeDTO& rt) {
  card.Status = rt.Status;
  card.Attempts = rt.Attempts;
  card.Cycle = rt.Cycle;
  card.LastErr = rt.LastErr;
  card.ErrClass = rt.ErrClass;
  card.RetryAfterMs = rt.RetryAfterMs;
  card.ValidationDisposition = rt.ValidationDisposition;
  card.ArtifactRefs = rt.ArtifactRefs;
}

struct aggregate {
  int total = 0;
  bool started = false, active = false, failed = false, complete = true;
  int attempts = 0;
  std::string lastErr, errClass, validationDisposition;
  int64_t retryAfterMS = 0;
  std::vector<std::string> artifactRefs;
};

bool isFailureEdge(const LoopEdgeDTO& e) {
  return e.Type == "on_failure" || e.FromPort == "failure" || e.FromPort == "fail";
}

}  // namespace

std::vector<std::string> appendRuntimeArtifactRefs(std::vector<std::string> list,
                                                   const std::vector<std::string>& more) {
  std::set<std::string> seen;
  for (const auto& r : list)
    if (auto t = std::string(base::TrimSpace(r)); !t.empty()) seen.insert(t);
  for (const auto& r : more) {
    auto t = std::string(base::TrimSpace(r));
    if (t.empty() || !seen.insert(t).second) continue;
    list.push_back(t);
  }
  return list;
}

void setAuthoredCompositionStatusForRuntime(LoopGraphDTO* authored,
                                            const agentloop::RuntimeNodeProvenance& prov,
                                            const std::string& loop_id,
                                            const std::string& runtime_id,
                                            const std::string& status) {
  if (!authored || prov.empty() || loop_id.empty() || runtime_id.empty()) return;
  for (const auto& id : authoredRefs(prov, loop_id, runtime_id)) {
    auto* card = findNode(authored, id);
    if (!isComposite(card)) continue;
    card->Status = status;
    if (status == "running" && card->Attempts == 0) card->Attempts = 1;
  }
}

void projectAuthoredCompositionStatuses(LoopGraphDTO* authored,
                                        const agentloop::RuntimeNodeProvenance& prov,
                                        const std::string& loop_id,
                                        const std::vector<LoopNodeDTO>& runtime_nodes,
                                        bool run_finished) {
  if (!authored || prov.empty() || loop_id.empty()) return;
  for (auto& n : authored->Nodes) {
    if (!isComposite(&n)) continue;
    n.LastErr.clear();
    n.ErrClass.clear();
    n.RetryAfterMs = 0;
    n.ValidationDisposition.clear();
    n.ArtifactRefs.clear();
  }
  std::map<std::string, aggregate> aggs;
  std::vector<std::string> order;
  for (const auto& rt : runtime_nodes) {
    for (const auto& id : authoredRefs(prov, loop_id, rt.ID)) {
      if (!isComposite(findNode(authored, id))) continue;
      auto [it, fresh] = aggs.try_emplace(id);
      if (fresh) order.push_back(id);
      auto& a = it->second;
      a.total++;
      a.attempts = std::max(a.attempts, rt.Attempts);
      a.artifactRefs = appendRuntimeArtifactRefs(std::move(a.artifactRefs), rt.ArtifactRefs);
      const auto& s = rt.Status;
      if (s == "failed" || s == "given_up") {
        a.failed = true;
        a.complete = false;
        if (!rt.LastErr.empty()) a.lastErr = rt.LastErr;
        if (!rt.ErrClass.empty()) a.errClass = rt.ErrClass;
        if (!rt.ValidationDisposition.empty()) a.validationDisposition = rt.ValidationDisposition;
        if (rt.RetryAfterMs > 0) a.retryAfterMS = rt.RetryAfterMs;
      } else if (s == "passed" || s == "skipped") {
        a.started = true;
      } else if (s == "running" || s == "waiting_human" || s == "awaiting_guidance") {
        a.started = a.active = true;
        a.complete = false;
      } else {
        a.complete = false;
        if (s != "pending") a.started = true;
      }
    }
  }
  for (const auto& id : order) {
    const auto& a = aggs[id];
    auto* card = findNode(authored, id);
    card->Attempts = std::max(card->Attempts, a.attempts);
    card->ArtifactRefs = a.artifactRefs;
    if (a.failed) {
      card->Status = "failed";
      card->LastErr = a.lastErr;
      card->ErrClass = a.errClass;
      card->RetryAfterMs = a.retryAfterMS;
      card->ValidationDisposition = a.validationDisposition;
    } else if (a.complete) {
      card->Status = "passed";
    } else if (run_finished) {
      if (a.started && !a.active) card->Status = "passed";
      if (!a.started) card->Status = "pending";
    } else if (a.active || a.started) {
      card->Status = "running";
    }
  }
}

void markAuthoredLoopBranchComplete(LoopGraphDTO* authored, const std::string& node_id) {
  if (!authored) return;
  std::set<std::string> doneSources;
  for (const auto& e : authored->Edges) {
    if (e.To != node_id || isFailureEdge(e)) continue;
    auto* src = findNode(authored, e.From);
    if (e.FromPort == "done") {
      doneSources.insert(e.From);
      if (src) src->Status = "passed";
    }
    if (src && src->Kind == "subflow" && e.ToPort != "return") src->Status = "passed";
  }
  for (const auto& e : authored->Edges) {
    if (!doneSources.count(e.To) || e.ToPort != "return" || e.FromPort != "success") continue;
    if (auto* src = findNode(authored, e.From)) src->Status = "passed";
  }
}

void applyEventToAuthoredGraph(LoopGraphDTO* authored, const agentloop::RuntimeNodeProvenance& prov,
                               const std::string& loop_id, const LoopNodeDTO* runtime_node,
                               const agentloop::Event& ev) {
  if (!authored) return;
  const auto& t = ev.Type;
  if (t == "run_done") {
    if (auto* end = findNode(authored, "end"); end && end->Status == "pending")
      end->Status = "passed";
    markAuthoredLoopBranchComplete(authored, "end");
  } else if (t == "run_failed") {
    if (auto* fail = findNode(authored, "fail")) {
      fail->Status = "failed";
      fail->LastErr = ev.Detail;
    }
  } else if (t == "node_failed" || t == "node_passed") {
    if (runtime_node)
      if (auto* card = findNode(authored, ev.NodeID)) copyRuntimeState(*card, *runtime_node);
    if (t == "node_failed")
      setAuthoredCompositionStatusForRuntime(authored, prov, loop_id, ev.NodeID, "failed");
  } else if (t == "gate_failed") {
    if (auto* card = findNode(authored, ev.NodeID)) {
      card->Status = "failed";
      card->LastErr = ev.Detail;
    }
  } else if (t == "gate_passed") {
    if (auto* card = findNode(authored, ev.NodeID)) card->Status = "passed";
  } else if (t == "node_started") {
    if (auto* card = findNode(authored, ev.NodeID)) {
      card->Status = "running";
      card->Attempts++;
    }
    setAuthoredCompositionStatusForRuntime(authored, prov, loop_id, ev.NodeID, "running");
    for (const auto& id : authoredRefs(prov, loop_id, ev.NodeID))
      markAuthoredLoopBranchComplete(authored, id);
    markAuthoredLoopBranchComplete(authored, ev.NodeID);
  }
}

void projectRuntimeGraphOntoAuthoredGraph(LoopGraphDTO* authored,
                                          const agentloop::RuntimeNodeProvenance& prov,
                                          const std::string& loop_id,
                                          const std::vector<LoopNodeDTO>& runtime_nodes,
                                          const std::string& run_state) {
  if (!authored) return;
  for (const auto& rt : runtime_nodes)
    if (auto* card = findNode(authored, rt.ID)) copyRuntimeState(*card, rt);
  const bool finished = run_state == "done" || run_state == "failed" || run_state == "error";
  projectAuthoredCompositionStatuses(authored, prov, loop_id, runtime_nodes, finished);
  if (run_state == "done") {
    if (auto* end = findNode(authored, "end")) end->Status = "passed";
    markAuthoredLoopBranchComplete(authored, "end");
  } else if (run_state == "failed" || run_state == "error") {
    if (auto* fail = findNode(authored, "fail")) fail->Status = "failed";
  }
}

}  // namespace tessivane::services
