#include "internal/agentloop/loop_spec.h"

#include <algorithm>
#include <cstdlib>

#include "internal/agentloop/embedded_files.h"
#include "internal/agentloop/loop_yaml.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

using ojson = nlohmann::ordered_json;

ojson recoveryJSON(const std::optional<RecoveryYAML>& r) {
  if (!r) return nullptr;
  ojson rungs = nullptr;
  if (!r->Rungs.empty()) {
    rungs = ojson::array();
    for (const auto& g : r->Rungs)
      rungs.push_back(ojson{{"Strategy", g.Strategy},
                            {"Agent", g.Agent},
                            {"Attempts", g.Attempts},
                            {"Hint", g.Hint},
                            {"Replan", g.Replan}});
  }
  return ojson{{"Rungs", rungs},
               {"BackoffBaseMS", r->BackoffBaseMS},
               {"BackoffMaxMS", r->BackoffMaxMS},
               {"MaxAttempts", r->MaxAttempts}};
}

ojson tableJSON(const nlohmann::json& t) {
  if (t.is_null()) return nullptr;
  return ojson::parse(t.dump());
}

ojson nodeJSON(const NodeYAML& n) {
  ojson j = ojson::object();
  j["ID"] = n.ID;
  j["Kind"] = n.Kind;
  j["Title"] = n.Title;
  j["Parent"] = n.Parent;
  j["Agent"] = n.Agent;
  j["Model"] = n.Model;
  j["Permission"] = n.Permission;
  j["Subflow"] = n.Subflow ? ojson{{"flow_id", n.Subflow->FlowID}} : ojson(nullptr);
  j["Locked"] = n.Locked;
  j["Instructions"] = n.Instructions;
  j["Validator"] =
      n.Validator ? ojson{{"Type", n.Validator->Type}, {"Params", tableJSON(n.Validator->Params)}}
                  : ojson(nullptr);
  if (n.FileMods.empty()) {
    j["FileMods"] = nullptr;
  } else {
    ojson mods = ojson::array();
    for (const auto& f : n.FileMods)
      mods.push_back(ojson{{"Path", f.Path}, {"Op", f.Op}, {"Anchor", f.Anchor}, {"Spec", f.Spec}});
    j["FileMods"] = std::move(mods);
  }
  j["Recovery"] = recoveryJSON(n.Recovery);
  j["Position"] = n.Position ? ojson{{"x", n.Position->X}, {"y", n.Position->Y}} : ojson(nullptr);
  j["Extra"] = tableJSON(n.Extra);
  j["Output"] = n.Output ? ToJSON(*n.Output) : ojson(nullptr);
  if (n.Requires.empty()) {
    j["Requires"] = nullptr;
  } else {
    ojson reqs = ojson::array();
    for (const auto& r : n.Requires) {
      ojson x = ojson::object();
      x["from"] = r.From;
      if (!r.Key.empty()) x["key"] = r.Key;
      if (!r.Type.empty()) x["type"] = r.Type;
      reqs.push_back(std::move(x));
    }
    j["Requires"] = std::move(reqs);
  }
  j["Status"] = n.Status;
  j["Attempts"] = n.Attempts;
  return j;
}

ojson specTree(const LoopSpec& s) {
  ojson j = ojson::object();
  if (!s.OwnerID.empty()) j["owner_id"] = s.OwnerID;
  if (!s.PublishedURL.empty()) j["published_url"] = s.PublishedURL;
  j["id"] = s.ID;
  j["name"] = s.Name;
  if (!s.Summary.empty()) j["summary"] = s.Summary;
  if (!s.Description.empty()) j["description"] = s.Description;
  j["version"] = s.Version;
  if (s.Builtin) j["builtin"] = true;
  j["mode"] = s.Mode;
  if (!s.Access.empty()) j["access"] = s.Access;
  if (!s.TestCommand.empty()) j["test_command"] = s.TestCommand;
  if (!s.Agents.empty()) {
    ojson a = ojson::array();
    for (const auto& d : s.Agents) a.push_back(detail::AgentDefTree(d));
    j["agents"] = std::move(a);
  }
  if (!s.Pipeline.empty()) j["pipeline"] = s.Pipeline;
  if (s.Recovery) j["recovery"] = detail::RecoveryTree(*s.Recovery);
  ojson nodes = ojson::array();
  for (const auto& n : s.Nodes) nodes.push_back(detail::NodeYAMLTree(n));
  j["nodes"] = std::move(nodes);
  if (!s.Edges.empty()) {
    ojson e = ojson::array();
    for (const auto& x : s.Edges) e.push_back(detail::EdgeTree(x));
    j["edges"] = std::move(e);
  }
  return j;
}

}  // namespace

base::Result<LoopSpec> ParseLoopSpec(std::string_view data) {
  auto spec = detail::DecodeLoopSpecYAML(data);
  if (!spec) return base::Fail(base::Wrap(spec.error(), "agentloop: invalid loop spec yaml"));
  if (spec->Version == 0) spec->Version = 1;
  if (spec->Mode.empty()) {
    spec->Mode = "single";
    for (const auto& n : spec->Nodes)
      if (n.Kind == KindStart) spec->Mode = "flow";
  }
  return spec;
}

base::Result<LoopSpec> LoadLoopSpec(const std::string& path) {
  ASSIGN_OR_RETURN(auto data, base::ReadFile(path));
  return ParseLoopSpec(data);
}

std::string MarshalLoopSpecYAML(const LoopSpec& spec) {
  return detail::EmitYAML(specTree(spec));
}

base::Status SaveLoopSpec(const LoopSpec& spec, const std::string& path) {
  return base::WriteFile(path, MarshalLoopSpecYAML(spec), 0644);
}

base::Result<LoopSpec> DevelopmentGraphSpec(const std::string& id) {
  if (!validLoopSpecID(id))
    return base::Fail("agentloop: invalid development graph id " + base::Quote(id));
  const std::string path = "devgraphs/library/" + id + ".yaml";
  auto data = developmentGraphFile(path);
  if (!data)
    return base::Fail(base::Wrap(base::ErrNotExist(), "agentloop: no development graph " +
                                                          base::Quote(id) + ": open " + path));
  return ParseLoopSpec(*data);
}

ojson LoopSpecJSON(const LoopSpec& s) {
  ojson j = ojson::object();
  if (!s.OwnerID.empty()) j["ownerId"] = s.OwnerID;
  if (!s.PublishedURL.empty()) j["publishedUrl"] = s.PublishedURL;
  j["id"] = s.ID;
  j["name"] = s.Name;
  if (!s.Summary.empty()) j["summary"] = s.Summary;
  if (!s.Description.empty()) j["description"] = s.Description;
  j["version"] = s.Version;
  if (s.Builtin) j["builtin"] = true;
  j["mode"] = s.Mode;
  if (!s.Access.empty()) j["access"] = s.Access;
  if (!s.TestCommand.empty()) j["testCommand"] = s.TestCommand;
  if (!s.Agents.empty()) {
    ojson a = ojson::array();
    for (const auto& d : s.Agents)
      a.push_back(ojson{{"Role", d.Role},
                        {"System", d.System},
                        {"Model", d.Model},
                        {"Temperature", d.Temperature},
                        {"MaxTokens", d.MaxTokens}});
    j["agents"] = std::move(a);
  }
  if (!s.Pipeline.empty()) j["pipeline"] = s.Pipeline;
  if (s.Recovery) j["recovery"] = recoveryJSON(s.Recovery);
  ojson nodes = ojson::array();
  for (const auto& n : s.Nodes) nodes.push_back(nodeJSON(n));
  j["nodes"] = s.Nodes.empty() ? ojson(nullptr) : std::move(nodes);
  if (!s.Edges.empty()) {
    ojson e = ojson::array();
    for (const auto& x : s.Edges) e.push_back(detail::EdgeTree(x));
    j["edges"] = std::move(e);
  }
  return j;
}

bool validLoopSpecID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerOrDigit(id[0])) return false;
  for (char c : id.substr(1))
    if (!lowerOrDigit(c) && c != '_' && c != '-') return false;
  return true;
}

const std::vector<std::string>& BuiltinAgentRoles() {
  static const std::vector<std::string> roles = {"architect",      "researcher",   "coder",
                                                 "reviewer",       "tester",       "worker",
                                                 "browser-tester", "verification", "web-agent"};
  return roles;
}

bool IsControlKind(std::string_view kind) {
  static const char* kinds[] = {
      "end",        "mux",         "task",          "wait",     "test",       "rule",
      "gate",       "fail",        "start",         "triage",   "barrier",    "compact",
      "salvage",    "guidance",    "for_each",      "rollback", "checkpoint", "human_gate",
      "model_swap", "stuck_check", "task_breakdown"};
  for (auto* k : kinds)
    if (kind == k) return true;
  return false;
}

std::string effectivePermission(std::string_view kind, std::string_view agent,
                                std::string_view permission) {
  if (!permission.empty()) return std::string(permission);
  if (kind == KindAction) return agent == "coder" || agent == "tester" ? "read-write" : "read-only";
  if (kind == "script") return "full";
  if (kind == "pi_agent" || kind == "git_rebase") return "read-write";
  return "read-only";
}

std::string ResolveSettingSecret(const std::string& value) {
  if (!value.starts_with("env:")) return value;
  const char* v = std::getenv(value.c_str() + 4);
  return v ? v : "";
}

}  // namespace tessivane::agentloop
