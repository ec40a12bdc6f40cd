#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/llm/swarm/tools/hub.h"

namespace tessivane::llm::swarm::tools {
namespace {

// Where the index pipeline writes the architecture diagram of a project.
std::string diagramPath(const Hub& h) {
  return base::filepath::Join(h.projectRootOrWorkDir(), ".tessivane", "system-diagram.json");
}

base::Result<base::Json> readArchGraph(const Hub& h) {
  const std::string p = diagramPath(h);
  auto data = base::ReadFile(p);
  if (!data) return base::Fail("architecture: no diagram at " + p + " (run index rebuild first)");
  base::Json g = detail::parseOrDiscard(*data);
  if (g.is_discarded()) return base::Fail("architecture: invalid diagram JSON in " + p);
  if (!g.is_object()) g = base::Json::object();
  for (const char* k : {"nodes", "edges"})
    if (!g[k].is_array()) g[k] = base::Json::array();
  return g;
}

std::string s(const base::Json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::OrderedJson fullNode(const base::Json& n) {
  return base::Obj()
      .Field("id", s(n, "id"))
      .Field("label", s(n, "label"))
      .Field("kind", s(n, "kind"))
      .FieldOmitEmpty("summary", s(n, "summary"))
      .FieldOmitEmpty("parentId", s(n, "parentId"))
      .FieldOmitEmpty("path", s(n, "path"))
      .Build();
}

base::OrderedJson shortNode(const base::Json& n) {
  return base::Obj()
      .Field("id", s(n, "id"))
      .Field("label", s(n, "label"))
      .Field("kind", s(n, "kind"))
      .FieldOmitEmpty("summary", s(n, "summary"))
      .FieldOmitEmpty("path", s(n, "path"))
      .Build();
}

base::Json indexPart(const Hub& h) {
  base::Json out = base::Json::object();
  if (h.IndexStatusFn) {
    for (auto& [k, v] : h.IndexStatusFn()) out[k] = v;
  } else {
    out["note"] = "index stats unavailable";
  }
  return out;
}

// Objects built as maps with record values: assembled as text so that the records keep their
// field order while the map keys stay sorted.
std::string mapOf(const std::vector<std::pair<std::string, std::string>>& members) {
  auto sorted = members;
  std::sort(sorted.begin(), sorted.end());
  std::string out = "{";
  for (const auto& [k, v] : sorted) {
    if (out.size() > 1) out += ",";
    out += detail::marshal(base::Json(k)) + ":" + v;
  }
  return out + "}";
}

base::Result<std::string> loadArchitectureGraph(const Hub& h, const std::string& parent) {
  auto g = readArchGraph(h);
  if (!g) return std::unexpected(g.error());
  base::OrderedJson nodes = base::OrderedJson::array();
  for (const auto& n : (*g)["nodes"]) {
    const std::string p = s(n, "parentId");
    const bool top = p.empty() || p == "root" || p == "app";
    if (parent.empty() ? top : p == parent) nodes.push_back(shortNode(n));
  }
  return mapOf({{"index", detail::marshal(indexPart(h))},
                {"nodes", nodes.empty() ? "null" : detail::marshal(nodes)},
                {"parentId", detail::marshal(base::Json(parent))},
                {"projectRoot", detail::marshal(base::Json(h.projectRootOrWorkDir()))}});
}

}  // namespace

base::Result<std::string> Hub::getIndexStatus(const base::Context&, std::string_view) const {
  base::Json out = indexPart(*this);
  out["projectRoot"] = projectRootOrWorkDir();
  out["workDir"] = WorkDir;
  out["diagramPath"] = diagramPath(*this);
  return detail::marshal(out);
}

base::Result<std::string> Hub::verifyStatus(const base::Context&, std::string_view args) const {
  std::vector<std::string> paths;
  if (!args.empty())
    if (auto obj = detail::decodeArgs(args))
      if (const base::Json* p = detail::field(*obj, "paths"); p && p->is_array())
        for (const auto& v : *p)
          if (v.is_string()) paths.push_back(v.get<std::string>());
  base::Json out = base::Json::object();
  if (!VerifyStatusFn) {
    out["available"] = false;
    out["note"] =
        "the verification engine is not wired into this run; fall back to running the project's "
        "own test command";
    return detail::marshal(out);
  }
  auto r = VerifyStatusFn(paths);
  if (!r) {
    out["available"] = false;
    out["error"] = r.error().message();
    return detail::marshal(out);
  }
  for (auto& [k, v] : *r) out[k] = v;
  out["available"] = true;
  out["projectRoot"] = projectRootOrWorkDir();
  return detail::marshal(out);
}

base::Result<std::string> Hub::getArchitectureOverview(const base::Context&,
                                                       std::string_view) const {
  return loadArchitectureGraph(*this, "");
}

base::Result<std::string> Hub::getArchitectureSubgraph(const base::Context&,
                                                       std::string_view args) const {
  std::string parent;
  if (auto obj = detail::decodeArgs(args))
    if (auto p = detail::str(*obj, "parentId")) parent = *p;
  return loadArchitectureGraph(*this, parent);
}

base::Result<std::string> Hub::getArchitectureNode(const base::Context&,
                                                   std::string_view args) const {
  std::string id;
  if (auto obj = detail::decodeArgs(args))
    if (auto p = detail::str(*obj, "id")) id = std::string(base::TrimSpace(*p));
  if (id.empty()) return base::Fail("architecture: get_architecture_node requires a node id");
  auto g = readArchGraph(*this);
  if (!g) return std::unexpected(g.error());
  std::map<std::string, std::string> labels;
  const base::Json* node = nullptr;
  base::OrderedJson children = base::OrderedJson::array();
  for (const auto& n : (*g)["nodes"]) {
    labels[s(n, "id")] = s(n, "label");
    if (s(n, "id") == id) node = &n;
    if (s(n, "parentId") == id) children.push_back(fullNode(n));
  }
  if (!node)
    return base::Fail("architecture: node " + base::Quote(id) +
                      " not found (use get_architecture_overview or search_architecture)");
  base::OrderedJson edges = base::OrderedJson::array();
  auto label = [&](const std::string& k) {
    auto it = labels.find(k);
    return it == labels.end() ? std::string() : it->second;
  };
  for (const auto& e : (*g)["edges"]) {
    if (s(e, "from") != id && s(e, "to") != id) continue;
    edges.push_back(base::Obj()
                        .Field("from", s(e, "from"))
                        .Field("fromLabel", label(s(e, "from")))
                        .Field("to", s(e, "to"))
                        .Field("toLabel", label(s(e, "to")))
                        .Field("kind", s(e, "kind"))
                        .Field("label", s(e, "label")));
  }
  return mapOf({{"children", children.empty() ? "null" : detail::marshal(children)},
                {"edges", detail::marshal(edges)},
                {"node", detail::marshal(fullNode(*node))},
                {"parentLabel", detail::marshal(base::Json(label(s(*node, "parentId"))))},
                {"projectRoot", detail::marshal(base::Json(projectRootOrWorkDir()))}});
}

base::Result<std::string> Hub::searchArchitecture(const base::Context&,
                                                  std::string_view args) const {
  std::string query;
  int64_t limit = 0;
  if (auto obj = detail::decodeArgs(args)) {
    if (auto q = detail::str(*obj, "query")) query = *q;
    if (auto l = detail::integer(*obj, "limit")) limit = *l;
  }
  const std::string q = base::ToLower(base::TrimSpace(query));
  if (q.empty()) return base::Fail("architecture: search_architecture requires a query");
  if (limit < 1 || limit > 50) limit = 20;
  auto g = readArchGraph(*this);
  if (!g) return std::unexpected(g.error());
  base::OrderedJson matches = base::OrderedJson::array();
  for (const auto& n : (*g)["nodes"]) {
    if (static_cast<int64_t>(matches.size()) >= limit) break;
    const std::string hay = base::ToLower(s(n, "label") + " " + s(n, "path") + " " +
                                          s(n, "summary") + " " + s(n, "id") + " " + s(n, "kind"));
    if (hay.find(q) != std::string::npos) matches.push_back(fullNode(n));
  }
  return mapOf({{"count", std::to_string(matches.size())},
                {"matches", detail::marshal(matches)},
                {"projectRoot", detail::marshal(base::Json(projectRootOrWorkDir()))},
                {"query", detail::marshal(base::Json(query))}});
}

base::Result<std::string> Hub::findInCodebase(const base::Context&, std::string_view args) const {
  if (!FindFn) return base::Fail("find_in_codebase: index not available");
  auto obj = detail::decodeArgs(args);
  if (!obj) return std::unexpected(obj.error());
  auto q = detail::str(*obj, "query");
  auto l = detail::integer(*obj, "limit");
  if (!q) return std::unexpected(q.error());
  if (!l) return std::unexpected(l.error());
  return FindFn(base::TrimSpace(*q), static_cast<int>(*l));
}

base::Result<std::string> Hub::recolloSearch(const base::Context& ctx,
                                             std::string_view args) const {
  if (!Recollo) return base::Fail("recollo_search: recollo not configured");
  auto obj = detail::decodeArgs(args);
  if (!obj) return std::unexpected(obj.error());
  auto q = detail::str(*obj, "query");
  if (!q) return std::unexpected(q.error());
  return Recollo->Search(ctx, RecolloProjectID.empty() ? "tessivane_v1" : RecolloProjectID,
                         base::TrimSpace(*q));
}

base::Result<std::string> Hub::recolloRemember(const base::Context& ctx,
                                               std::string_view args) const {
  if (!Recollo) return base::Fail("recollo_remember: recollo not configured");
  auto obj = detail::decodeArgs(args);
  if (!obj) return std::unexpected(obj.error());
  auto c = detail::str(*obj, "content");
  if (!c) return std::unexpected(c.error());
  if (base::TrimSpace(*c).empty()) return base::Fail("recollo_remember: content required");
  auto st = Recollo->Remember(ctx, RecolloProjectID.empty() ? "tessivane_v1" : RecolloProjectID,
                              "## Swarm " + SwarmID + "\n" + *c, "swarm");
  if (!st) return std::unexpected(st.error());
  return std::string(R"({"ok":true})");
}

}  // namespace tessivane::llm::swarm::tools
