#include "internal/agentloop/graph.h"

#include <algorithm>
#include <vector>

#include "internal/agentloop/codec.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"

namespace tessivane::agentloop {
namespace {

base::Status Finish(const detail::FieldReader& r) {
  if (r.err()) return base::Fail(*r.err());
  return base::Ok();
}

base::Status RequireObject(const nlohmann::json& j, const char* type) {
  if (j.is_object()) return base::Ok();
  return base::Fail(std::string("json: cannot unmarshal ") + j.type_name() +
                    " into Go value of type " + type);
}

}  // namespace

base::Status FromJSON(const nlohmann::json& j, Node& out) {
  TRY_STATUS(RequireObject(j, "agentloop.Node"));
  detail::FieldReader r(j);
  r.Str("id", out.ID);
  r.Str("kind", out.Kind);
  r.Str("title", out.Title);
  r.Str("status", out.Status);
  r.Int("attempts", out.Attempts);
  r.Object("outputs", out.Outputs);
  r.Str("last_err", out.LastErr);
  return Finish(r);
}

std::optional<Node> Graph::FindNode(const std::string& id) const {
  auto it = Nodes.find(id);
  if (it == Nodes.end()) return std::nullopt;
  return it->second;
}

base::Status FromJSON(const nlohmann::json& j, Graph& out) {
  TRY_STATUS(RequireObject(j, "agentloop.Graph"));
  detail::FieldReader r(j);
  if (const auto* nodes = r.Raw("nodes")) {
    if (!nodes->is_object()) {
      r.Fail("cannot unmarshal into field nodes");
    } else {
      for (auto it = nodes->begin(); it != nodes->end(); ++it) {
        Node n;
        if (!it.value().is_null()) {
          if (auto st = FromJSON(it.value(), n); !st) r.Fail(st.error().message());
        }
        out.Nodes[it.key()] = std::move(n);
      }
    }
  }
  if (const auto* edges = r.Raw("edges")) out.Edges = *edges;
  return Finish(r);
}

base::Status FromJSON(const nlohmann::json& j, SnapshotDocument& out) {
  TRY_STATUS(RequireObject(j, "agentloop.snapshotDoc"));
  detail::FieldReader r(j);
  r.Str("run_id", out.RunID);
  r.Str("goal", out.Goal);
  r.Str("workdir", out.Workdir);
  r.Bool("confirmed", out.Confirmed);
  if (const auto* g = r.Raw("graph")) out.Graph = *g;
  r.Object("blackboard", out.Blackboard);
  return Finish(r);
}

std::optional<Graph> loadLatestSnapshotGraph(const std::string& run_dir) {
  const std::string dir = base::filepath::Join(run_dir, "snapshots");
  auto entries = base::ReadDir(dir);
  if (!entries) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& e : *entries)
    if (!e.is_dir && e.name.ends_with(".json")) names.push_back(e.name);
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());
  auto data = base::ReadFile(base::filepath::Join(dir, names.back()));
  if (!data) return std::nullopt;
  auto doc_json = detail::ParseJSON(*data);
  if (!doc_json) return std::nullopt;
  SnapshotDocument doc;
  if (!FromJSON(*doc_json, doc)) return std::nullopt;
  Graph g;
  if (!doc.Graph.is_null() && !FromJSON(doc.Graph, g)) return std::nullopt;
  return g;
}

}  // namespace tessivane::agentloop
