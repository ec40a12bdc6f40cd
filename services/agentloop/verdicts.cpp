// Questions about a live run's outcome, asked before a merge is approved or tasks are marked
// complete: flow or not, the final gate, single nodes and cards, the shipped final-verification
// cards and certified candidates.
#include "internal/base/strings.h"
#include "services/agentloop/service.h"
#include "services/agentloop/service_tables.h"

namespace tessivane::services {

namespace {

bool nodeMatches(const std::string& id, const std::string& want) {
  return id == want || (id.size() > want.size() && base::HasSuffix(id, want) &&
                        id[id.size() - want.size() - 1] == '.');
}

}  // namespace

bool flowEndPassed(const agentloop::Graph& g) {
  bool passed = false;
  g.Range([&](const agentloop::NodePtr& n) {
    if (n->Kind == agentloop::KindEnd && n->Status == agentloop::StatusPassed) passed = true;
  });
  return passed;
}

std::vector<std::string> shippedFinalVerifyCards(const std::vector<LoopNodeDTO>& nodes,
                                                 const agentloop::RuntimeNodeProvenance& prov,
                                                 const std::string& authored_loop_id) {
  std::vector<std::string> out;
  for (const auto& n : nodes) {
    if (!nodeMatches(n.ID, "finalize-verify")) continue;
    auto it = prov.find(n.ID);
    if (it == prov.end() || it->second.empty()) continue;
    const auto& last = it->second.back();
    if (last.NodeID != "finalize-verify" || last.FlowID == authored_loop_id ||
        !finalVerificationFlowIDs().count(last.FlowID))
      continue;
    if (n.Kind != "verify" || n.Status != agentloop::StatusPassed) return {};
    out.push_back(n.ID);
  }
  return out;
}

base::Result<bool> AgentLoopService::IsFlowRun(const std::string& run_id) {
  base::Status err = base::Ok();
  auto run = liveRun(run_id, &err);
  if (!run) return base::Fail(err.error());
  std::lock_guard lk(mu);
  return run->IsFlow;
}

base::Result<bool> AgentLoopService::FinalizeGatePassed(const std::string& run_id) {
  base::Status err = base::Ok();
  auto run = liveRun(run_id, &err);
  if (!run) return base::Fail(err.error());
  bool flow;
  {
    std::lock_guard lk(mu);
    flow = run->IsFlow;
  }
  const auto g = displayGraph(*run);
  if (flow) {
    for (const auto& n : g.Nodes)
      if (n.Kind == agentloop::KindEnd && n.Status == agentloop::StatusPassed) return true;
    return false;
  }
  for (const auto& n : g.Nodes)
    if (n.ID == "__finalize.gate") return n.Status == agentloop::StatusPassed;
  return base::Fail("run " + run_id + " has no finalize gate");
}

base::Result<bool> AgentLoopService::runNodePassed(const std::string& run_id,
                                                   const std::string& node_id) {
  base::Status err = base::Ok();
  auto run = liveRun(run_id, &err);
  if (!run) return base::Fail(err.error());
  for (const auto& n : displayGraph(*run).Nodes)
    if (nodeMatches(n.ID, node_id)) return n.Status == agentloop::StatusPassed;
  return base::Fail("run " + run_id + " has no node " + node_id);
}

base::Result<std::vector<std::string>> AgentLoopService::runPassedCards(
    const std::string& run_id, const std::string& node_id) {
  base::Status err = base::Ok();
  auto run = liveRun(run_id, &err);
  if (!run) return base::Fail(err.error());
  std::vector<std::string> out;
  for (const auto& n : displayGraph(*run).Nodes) {
    if (!nodeMatches(n.ID, node_id)) continue;
    if (n.Status != agentloop::StatusPassed) return std::vector<std::string>{};
    out.push_back(n.ID);
  }
  return out;
}

base::Result<std::vector<std::string>> AgentLoopService::runShippedFinalVerifyCards(
    const std::string& run_id) {
  base::Status err = base::Ok();
  auto run = liveRun(run_id, &err);
  if (!run) return base::Fail(err.error());
  std::string loopID;
  std::optional<agentloop::RuntimeNodeProvenance> prov;
  {
    std::lock_guard lk(mu);
    loopID = run->AuthoredLoopID;
    prov = run->Provenance;
  }
  if (!prov) return base::Fail("run has no authored provenance");
  return shippedFinalVerifyCards(displayGraph(*run).Nodes, *prov, loopID);
}

std::vector<std::string> AgentLoopService::runCertifiedCandidates(
    const std::string& run_id, const std::vector<std::string>& node_ids) {
  auto run = liveRun(run_id, nullptr);
  if (!run || !run->Engine || !run->Engine->Graph) return {};
  {
    std::lock_guard lk(mu);
    if (run->State == "running") return {};
  }
  std::vector<std::string> out;
  for (const auto& id : node_ids) {
    auto n = run->Engine->Graph->Node(id);
    if (!n) continue;
    auto v = n->OutputText("certified_candidate");
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

}  // namespace tessivane::services
