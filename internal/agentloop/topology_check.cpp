#include "internal/agentloop/topology_check.h"

#include <algorithm>
#include <set>

#include "internal/agentloop/subflows.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

std::string q(std::string_view s) {
  return base::Quote(s);
}

struct locationWalk {
  const LoopSpec& spec;
  const FlowResolver& resolve;
  std::set<std::string> inProgress, done;
  std::vector<taskBreakdownLocation> out;

  base::Status walk(const std::vector<NodeYAML>& nodes, const std::string& flow_id, bool top,
                    int depth) {
    if (depth > 256)
      return base::Fail("agentloop: loop " + q(spec.ID) +
                        " calls flows too deeply to inspect Task Breakdown topology");
    for (const auto& n : nodes) {
      if (n.Kind == "task_breakdown")
        out.push_back({AuthoredNodeRef{flow_id, n.ID}, top && base::TrimSpace(n.Parent).empty()});
      if (n.Kind != "subflow" || !n.Subflow) continue;
      std::string id(base::TrimSpace(n.Subflow->FlowID));
      if (id.empty() || inProgress.count(id) || done.count(id)) continue;
      inProgress.insert(id);
      auto f = resolveFlow(resolve, id);
      if (!f)
        return base::Fail(base::Wrap(f.error(), "agentloop: loop " + q(spec.ID) +
                                                    " cannot inspect Task Breakdown topology in "
                                                    "flow " +
                                                    q(id)));
      TRY_STATUS(walk(f->Nodes, id, false, depth + 1));
      inProgress.erase(id);
      done.insert(id);
    }
    return base::Ok();
  }
};

}  // namespace

std::string formatTaskBreakdownLocation(std::string_view flow_id, std::string_view node_id) {
  return std::string(base::TrimSpace(flow_id)) + "/" + std::string(base::TrimSpace(node_id));
}

std::string formatTaskBreakdownLocations(const std::vector<taskBreakdownLocation>& locations) {
  std::vector<std::string> texts;
  for (const auto& l : locations)
    texts.push_back(formatTaskBreakdownLocation(l.ref.FlowID, l.ref.NodeID));
  std::sort(texts.begin(), texts.end());
  return base::Join(std::span<const std::string>(texts), ", ");
}

base::Result<std::vector<taskBreakdownLocation>> taskBreakdownLocations(
    const LoopSpec& spec, const FlowResolver& resolve) {
  locationWalk w{spec, resolve, {}, {}, {}};
  TRY_STATUS(w.walk(spec.Nodes, spec.ID, true, 0));
  return std::move(w.out);
}

base::Result<std::optional<AuthoredNodeRef>> ValidateTaskBreakdownPreflightTopology(
    const LoopSpec* spec, const FlowResolver& resolve) {
  if (!spec) return base::Fail("agentloop: nil loop spec");
  ASSIGN_OR_RETURN(auto locs, taskBreakdownLocations(*spec, resolve));
  if (locs.empty()) return std::optional<AuthoredNodeRef>();
  if (locs.size() == 1) {
    if (locs[0].directRoot) return std::optional<AuthoredNodeRef>(locs[0].ref);
    return base::Fail("agentloop: loop " + q(spec->ID) + " has a nested Task Breakdown at " +
                      q(formatTaskBreakdownLocation(locs[0].ref.FlowID, locs[0].ref.NodeID)) +
                      "; nested Task Breakdown preflights are not supported yet. Move the single "
                      "card to the top-level loop before For Each");
  }
  return base::Fail("agentloop: loop " + q(spec->ID) + " has multiple Task Breakdown cards (" +
                    formatTaskBreakdownLocations(locs) +
                    "); Tessivane currently supports exactly one root Task Breakdown preflight "
                    "per run. Keep one on the top-level loop before For Each");
}

}  // namespace tessivane::agentloop
