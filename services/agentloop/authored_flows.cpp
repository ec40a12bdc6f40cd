#include "services/agentloop/authored_flows.h"

#include <map>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::services {
namespace {

std::string flowsDir(const std::string& run_dir) {
  return base::filepath::Join(run_dir, std::string(kAuthoredFlowsDir));
}

bool safeID(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && base::filepath::Base(id) == id &&
         id.find('/') == std::string::npos;
}

bool hexDigest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

base::Status walk(const std::vector<agentloop::NodeYAML>& nodes,
                  const agentloop::FlowResolver& resolve, std::set<std::string>& path,
                  std::map<std::string, agentloop::FlowSpec>& collected) {
  for (const auto& n : nodes) {
    if (n.Kind != "subflow" || !n.Subflow) continue;
    const std::string id(base::TrimSpace(n.Subflow->FlowID));
    if (id.empty()) continue;
    if (path.count(id))
      return base::Fail("agentloop: subflow reference cycle while recording source snapshots at " +
                        base::Quote(id));
    if (collected.count(id)) continue;
    path.insert(id);
    auto f = resolve(id);
    if (!f) return base::Fail(base::Wrap(f.error(), "resolve flow snapshot " + base::Quote(id)));
    if (!*f) return base::Fail("resolve flow snapshot " + base::Quote(id) + ": not found");
    collected[id] = **f;
    TRY_STATUS(walk((*f)->Nodes, resolve, path, collected));
    path.erase(id);
  }
  return base::Ok();
}

}  // namespace

base::Status writeAuthoredRuntimeProvenance(const std::string& run_dir,
                                            const agentloop::RuntimeNodeProvenance* prov) {
  base::OrderedJson j = base::OrderedJson::object();
  if (prov)
    for (const auto& [node, refs] : *prov) {
      base::OrderedJson list = base::OrderedJson::array();
      for (const auto& r : refs) list.push_back({{"flowId", r.FlowID}, {"nodeId", r.NodeID}});
      j[node] = std::move(list);
    }
  ASSIGN_OR_RETURN(auto text, base::MarshalIndent(j));
  return base::WriteFile(base::filepath::Join(run_dir, std::string(kRuntimeProvenanceFile)), text,
                         0644);
}

std::optional<agentloop::RuntimeNodeProvenance> loadAuthoredRuntimeProvenance(
    const std::string& run_dir) {
  auto data = base::ReadFile(base::filepath::Join(run_dir, std::string(kRuntimeProvenanceFile)));
  if (!data) return std::nullopt;
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  agentloop::RuntimeNodeProvenance out;
  for (const auto& [node, refs] : j.items()) {
    if (!refs.is_array()) return std::nullopt;
    auto& list = out[node];
    for (const auto& r : refs) {
      if (!r.is_object()) return std::nullopt;
      const auto f = r.find("flowId"), n = r.find("nodeId");
      if ((f != r.end() && !f->is_string()) || (n != r.end() && !n->is_string()))
        return std::nullopt;
      list.push_back(
          {f != r.end() ? f->get<std::string>() : "", n != r.end() ? n->get<std::string>() : ""});
    }
  }
  return out;
}

base::Result<std::vector<agentloop::FlowSpec>> collectReferencedFlows(
    const std::vector<agentloop::NodeYAML>& nodes, const agentloop::FlowResolver& resolve) {
  if (!resolve) return std::vector<agentloop::FlowSpec>{};
  std::set<std::string> path;
  std::map<std::string, agentloop::FlowSpec> collected;
  TRY_STATUS(walk(nodes, resolve, path, collected));
  std::vector<agentloop::FlowSpec> out;
  for (auto& [_, f] : collected) out.push_back(std::move(f));
  return out;
}

base::Status snapshotReferencedFlows(const std::string& run_dir,
                                     const std::vector<agentloop::NodeYAML>* loop_nodes,
                                     const agentloop::FlowResolver& resolve) {
  if (!loop_nodes) return base::Fail("agentloop: nil root spec for source snapshot");
  ASSIGN_OR_RETURN(auto flows, collectReferencedFlows(*loop_nodes, resolve));
  const std::string dir = flowsDir(run_dir);
  TRY_STATUS(base::MkdirAll(dir, 0755));
  base::OrderedJson entries = flows.empty() ? base::OrderedJson() : base::OrderedJson::array();
  for (const auto& f : flows) {
    if (!safeID(f.ID)) return base::Fail("agentloop: unsafe flow snapshot id " + base::Quote(f.ID));
    const std::string file = f.ID + ".yaml";
    const std::string path = base::filepath::Join(dir, file);
    if (auto st = agentloop::SaveFlowSpec(f, path); !st)
      return base::Fail(base::Wrap(st.error(), "record flow snapshot " + base::Quote(f.ID)));
    ASSIGN_OR_RETURN(auto bytes, base::ReadFile(path));
    base::OrderedJson e;
    e["id"] = f.ID;
    e["name"] = f.Name;
    e["version"] = f.Version;
    e["sha256"] = base::Sha256Hex(bytes);
    e["path"] = file;
    entries.push_back(std::move(e));
  }
  base::OrderedJson manifest;
  manifest["version"] = 1;
  manifest["flows"] = std::move(entries);
  ASSIGN_OR_RETURN(auto text, base::MarshalIndent(manifest));
  return base::WriteFile(base::filepath::Join(dir, "manifest.json"), text, 0644);
}

base::Result<std::pair<std::optional<agentloop::FlowSpec>, bool>> loadRunFlowSnapshot(
    const std::string& run_dir, const std::string& flow_id) {
  using Out = std::pair<std::optional<agentloop::FlowSpec>, bool>;
  const std::string id(base::TrimSpace(flow_id));
  if (id.empty()) return Out{std::nullopt, false};
  const std::string dir = flowsDir(run_dir);
  const std::string manifestPath = base::filepath::Join(dir, "manifest.json");
  if (!base::Exists(manifestPath)) return Out{std::nullopt, false};
  auto data = base::ReadFile(manifestPath);
  if (!data) return base::Fail(base::Wrap(data.error(), "read recorded flow snapshot manifest"));
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (!j.is_object() || !j.contains("version") || !j["version"].is_number_integer() ||
      (j.contains("flows") && !j["flows"].is_null() && !j["flows"].is_array()))
    return base::Fail("recorded flow snapshot manifest is malformed: invalid manifest JSON");
  const int version = j["version"].get<int>();
  if (version != 1)
    return base::Fail("recorded flow snapshot manifest version " + std::to_string(version) +
                      " is unsupported (want 1)");
  std::set<std::string> seen;
  std::optional<nlohmann::json> entry;
  if (j.contains("flows") && j["flows"].is_array())
    for (const auto& e : j["flows"]) {
      const std::string eid = e.is_object() ? e.value("id", "") : "";
      const std::string path = e.is_object() ? e.value("path", "") : "";
      const std::string sha = e.is_object() ? e.value("sha256", "") : "";
      if (!safeID(eid))
        return base::Fail("recorded flow snapshot manifest has unsafe flow id " + base::Quote(eid));
      if (!seen.insert(eid).second)
        return base::Fail("recorded flow snapshot manifest has duplicate entry for " +
                          base::Quote(eid));
      if (path != eid + ".yaml")
        return base::Fail("recorded flow snapshot " + base::Quote(eid) + " has an invalid path " +
                          base::Quote(path));
      if (!hexDigest(sha))
        return base::Fail("recorded flow snapshot " + base::Quote(eid) +
                          " has a malformed SHA-256");
      if (eid == id) entry = e;
    }
  if (!entry) return Out{std::nullopt, false};
  const std::string file = base::filepath::Join(dir, (*entry)["path"].get<std::string>());
  if (!base::Exists(file))
    return base::Fail("recorded flow snapshot " + base::Quote(id) + " is missing");
  auto bytes = base::ReadFile(file);
  if (!bytes)
    return base::Fail(base::Wrap(bytes.error(), "read recorded flow snapshot " + base::Quote(id)));
  if (!base::EqualFold(base::Sha256Hex(*bytes), (*entry)["sha256"].get<std::string>()))
    return base::Fail("recorded flow snapshot " + base::Quote(id) +
                      " failed SHA-256 integrity verification");
  auto flow = agentloop::LoadFlowSpec(file);
  if (!flow)
    return base::Fail(
        base::Wrap(flow.error(), "recorded flow snapshot " + base::Quote(id) + " is malformed"));
  if (flow->ID != id)
    return base::Fail("recorded flow snapshot " + base::Quote(id) + " contains id " +
                      base::Quote(flow->ID));
  return Out{std::move(*flow), true};
}

}  // namespace tessivane::services
