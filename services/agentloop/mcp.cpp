#include "services/agentloop/mcp.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/task_identity.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/service_nodes.h"
#include "services/agentloop/service_tables.h"
#include "services/agentloop/url_parts.h"

namespace tessivane::services {

namespace {

constexpr int kDefaultMCPTimeoutS = 45;
constexpr int kMaxMCPTimeoutS = 120;
constexpr int kMaxArgumentDepth = 64;

base::Result<nlohmann::json> objectOrNull(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nlohmann::json();
  if (!it->is_object())
    return base::Fail("json: cannot unmarshal " + std::string(it->type_name()) +
                      " into Go struct field of type map[string]interface {}");
  return *it;
}

}  // namespace

base::Result<mcpToolNodeSpec> decodeMCPToolNodeSpec(const nlohmann::json& spec) {
  if (spec.is_null()) return base::Fail("unexpected end of JSON input");
  if (!spec.is_object())
    return base::Fail("json: cannot unmarshal " + std::string(spec.type_name()) +
                      " into Go value of type services.mcpToolNodeSpec");
  mcpToolNodeSpec out;
  ASSIGN_OR_RETURN(auto server, base::GetString(spec, "server"));
  ASSIGN_OR_RETURN(auto tool, base::GetString(spec, "tool"));
  ASSIGN_OR_RETURN(out.arguments, objectOrNull(spec, "arguments"));
  ASSIGN_OR_RETURN(auto timeout, base::GetInt(spec, "timeout_s"));
  ASSIGN_OR_RETURN(auto capture, base::GetString(spec, "capture_key"));
  out.server = server.value_or("");
  out.tool = tool.value_or("");
  out.timeout_s = static_cast<int>(std::clamp<int64_t>(timeout.value_or(0), -1, 1 << 20));
  out.capture_key = capture.value_or("");
  if (auto it = spec.find("tool_candidates"); it != spec.end() && !it->is_null()) {
    if (!it->is_array())
      return base::Fail("json: cannot unmarshal " + std::string(it->type_name()) +
                        " into Go struct field mcpToolNodeSpec.tool_candidates");
    for (const auto& c : *it) {
      if (!c.is_object())
        return base::Fail("json: cannot unmarshal " + std::string(c.type_name()) +
                          " into Go struct field mcpToolNodeSpec.tool_candidates");
      mcpToolCandidate cand;
      ASSIGN_OR_RETURN(auto name, base::GetString(c, "name"));
      cand.name = name.value_or("");
      ASSIGN_OR_RETURN(cand.arguments, objectOrNull(c, "arguments"));
      out.tool_candidates.push_back(std::move(cand));
    }
  }
  return out;
}

int mcpToolTimeoutSeconds(int configured) {
  return configured <= 0 ? kDefaultMCPTimeoutS : std::min(configured, kMaxMCPTimeoutS);
}

base::Result<mcp::ServerConfig> mcpToolExecutor::resolveServer(std::string_view raw) const {
  const std::string ref(base::TrimSpace(raw));
  if (ref.empty()) return base::Fail("MCP tool node needs a configured server id or name");
  if (!store)
    return base::Fail("MCP server " + base::Quote(ref) +
                      " is unavailable because the local MCP configuration store is not "
                      "initialized");
  for (const auto& cfg : store->List()) {
    if (cfg.ID != ref && !base::EqualFold(cfg.Name, ref)) continue;
    if (!cfg.Enabled)
      return base::Fail("MCP server " + base::Quote(cfg.Name) +
                        " is configured but disabled; enable it in Settings \u2192 MCP Servers");
    if (auto st = cfg.Validate(); !st)
      return base::Fail(base::Wrap(
          st.error(), "MCP server " + base::Quote(cfg.Name) + " has an invalid configuration"));
    return cfg;
  }
  return base::Fail("MCP server " + base::Quote(ref) +
                    " is not configured; add and enable it in Settings \u2192 MCP Servers");
}

base::Result<std::pair<std::string, nlohmann::json>> selectDeclaredMCPTool(
    const mcpToolNodeSpec& spec, const std::vector<mcp::Tool>& tools) {
  std::map<std::string, std::string> advertised;
  for (const auto& t : tools) {
    const std::string name(base::TrimSpace(t.Name));
    if (name.empty()) continue;
    advertised[base::ToLower(name)] = name;
  }
  std::vector<std::string> names;
  for (const auto& [_, name] : advertised) names.push_back(name);
  std::sort(names.begin(), names.end());
  const std::string available = names.empty() ? "none" : base::Join(names, ", ");
  const std::string tool(base::TrimSpace(spec.tool));
  if (!tool.empty()) {
    auto it = advertised.find(base::ToLower(tool));
    if (it == advertised.end())
      return base::Fail("does not advertise required tool " + base::Quote(tool) +
                        " (available: " + available + ")");
    return std::pair{it->second, spec.arguments};
  }
  std::vector<std::string> declared;
  for (const auto& c : spec.tool_candidates) {
    const std::string name(base::TrimSpace(c.name));
    if (!name.empty()) declared.push_back(name);
    auto it = advertised.find(base::ToLower(name));
    if (name.empty() || it == advertised.end()) continue;
    return std::pair{it->second, c.arguments.is_null() ? spec.arguments : c.arguments};
  }
  if (!spec.tool_candidates.empty())
    return base::Fail("does not advertise a compatible declared tool (" +
                      base::Join(declared, ", ") + "; available: " + available + ")");
  return base::Fail("needs an explicit tool or declared tool_candidates");
}

base::Result<figmaDesignReference> figmaReferenceFromGoal(std::string_view text) {
  re2::StringPiece found;
  if (!figmaDesignLinkPattern().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                                      RE2::UNANCHORED, &found, 1))
    return base::Fail(
        "could not find a Figma design URL in the goal; include a "
        "https://www.figma.com/design/<file-key>/... or https://www.figma.com/file/<file-key>/... "
        "link (with node-id for a specific frame)");
  const std::string link(base::TrimRight(std::string_view(found.data(), found.size()), ".,;:!?"));
  auto parts = parseURL(link);
  if (!parts) return base::Fail(base::Wrap(parts.error(), "invalid Figma URL"));
  const std::string_view path = base::Trim(parts->Path, "/");
  const auto segments = base::Split(path, "/");
  if (segments.size() < 2 || base::TrimSpace(segments[1]).empty())
    return base::Fail("Figma URL does not include a file key");
  figmaDesignReference ref;
  ref.URL = link;
  ref.FileKey = std::string(segments[1]);
  std::string node_id(base::TrimSpace(parts->Query("node-id")));
  if (node_id.empty()) node_id = std::string(base::TrimSpace(parts->Query("node_id")));
  ref.NodeIDURL = node_id;
  ref.NodeID = base::ReplaceAll(node_id, "-", ":");
  return ref;
}

namespace {

struct argumentFiller {
  agentloop::Engine& e;
  const agentloop::Node* node;
  std::optional<base::Result<figmaDesignReference>> design;

  base::Result<std::string> fillString(const std::string& raw) {
    std::string text = interpolateRuntime(raw, e, node);
    const RE2& re = figmaPlaceholderPattern();
    std::string out;
    size_t last = 0;
    re2::StringPiece groups[2];
    while (last <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), last,
                                           text.size(), RE2::UNANCHORED, groups, 2)) {
      const size_t start = static_cast<size_t>(groups[0].data() - text.data());
      out.append(text, last, start - last);
      if (!design) design = figmaReferenceFromGoal(agentloop::VisualObjectiveForNode(e.Goal, node));
      if (!*design) return std::unexpected(design->error());
      const auto& ref = **design;
      const std::string name(groups[1].data(), groups[1].size());
      if ((name == "node_id" || name == "node_id_url") && ref.NodeIDURL.empty())
        return base::Fail(
            "the Figma URL needs a node-id query parameter that identifies the frame to build");
      out += name == "url"        ? ref.URL
             : name == "file_key" ? ref.FileKey
             : name == "node_id"  ? ref.NodeID
                                  : ref.NodeIDURL;
      last = start + groups[0].size();
    }
    out.append(text, std::min(last, text.size()), std::string::npos);
    re2::StringPiece left;
    if (unresolvedPlaceholderPattern().Match(re2::StringPiece(out.data(), out.size()), 0,
                                             out.size(), RE2::UNANCHORED, &left, 1))
      return base::Fail("unresolved template " +
                        base::Quote(std::string(left.data(), left.size())));
    return out;
  }

  base::Result<nlohmann::json> fill(const nlohmann::json& v, int depth) {
    if (depth > kMaxArgumentDepth) return base::Fail("arguments nest too deeply");
    if (v.is_object()) {
      nlohmann::json out = nlohmann::json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto inner = fill(*it, depth + 1);
        if (!inner) return base::Fail(it.key() + ": " + inner.error().message());
        out[it.key()] = std::move(*inner);
      }
      return out;
    }
    if (v.is_array()) {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& el : v) {
        ASSIGN_OR_RETURN(auto inner, fill(el, depth + 1));
        out.push_back(std::move(inner));
      }
      return out;
    }
    if (v.is_string()) {
      ASSIGN_OR_RETURN(auto s, fillString(v.get<std::string>()));
      return nlohmann::json(std::move(s));
    }
    return v;
  }
};

}  // namespace

base::Result<nlohmann::json> interpolateMCPArguments(const nlohmann::json& args,
                                                     agentloop::Engine& e,
                                                     const agentloop::Node* node) {
  if (args.is_null()) return nlohmann::json::object();
  argumentFiller filler{e, node, std::nullopt};
  return filler.fill(args, 0);
}

base::Status mcpToolExecutor::Execute(const base::Context& ctx, agentloop::ExecContext& ec) {
  agentloop::Engine& e = *ec.Engine;
  agentloop::Node& node = *ec.Node;
  auto spec = decodeMCPToolNodeSpec(node.Spec);
  if (!spec)
    return base::Fail(base::Wrap(spec.error(), "MCP tool node " + node.ID + ": invalid spec"));
  // The answer may not overwrite what the host keeps on the blackboard.
  if (!spec->capture_key.empty() && captureKeyReserved(spec->capture_key, node.ID))
    return base::Fail("MCP tool node " + node.ID + ": invalid spec: capture_key " +
                      base::Quote(spec->capture_key) + " is reserved by the host");
  auto record = [&](const std::string& message) {
    node.SetOutput("evidence", message);
    node.LastErr = message;
    node.Status = agentloop::StatusFailed;
    return base::Ok();
  };
  auto server = resolveServer(spec->server);
  if (!server) return record(server.error().message());

  const int timeout = mcpToolTimeoutSeconds(spec->timeout_s);
  auto [tctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(timeout));
  struct Cancel {
    base::CancelFunc fn;
    ~Cancel() { fn(); }
  } release{cancel};

  auto tools = mcp::ListTools(tctx, *server);
  if (!tools)
    return record("MCP server " + base::Quote(server->Name) +
                  " could not list tools: " + tools.error().message());
  auto selected = selectDeclaredMCPTool(*spec, *tools);
  if (!selected)
    return record("MCP server " + base::Quote(server->Name) + ": " + selected.error().message());
  const std::string tool = selected->first;
  auto args = interpolateMCPArguments(selected->second, e, &node);
  if (!args)
    return record("MCP tool " + base::Quote(tool) + " arguments: " + args.error().message());

  auto called = mcp::CallTool(tctx, tool, *args, *server);
  const std::string text = called ? called->Text : std::string();
  const bool is_error = called && called->IsError;
  node.SetOutput("server", server->Name);
  node.SetOutput("server_id", server->ID);
  node.SetOutput("tool", tool);
  node.SetOutput("content", truncateStoredOutput(text, 16000));
  node.SetOutput("is_error", is_error);
  const std::string key = spec->capture_key.empty() ? "out:" + node.ID : spec->capture_key;
  e.SetCanonicalBlackboard(key, truncateStoredOutput(text, storedAnswerLimit(node)));
  if (!called) {
    node.SetOutput("evidence", "MCP tools/call failed: " + called.error().message());
    node.Status = agentloop::StatusFailed;
    node.LastErr = "MCP tool " + base::Quote(tool) + " failed: " + called.error().message();
  } else if (is_error) {
    const std::string cut = truncateStoredOutput(text, 2000);
    node.SetOutput("evidence", "MCP tool returned an error result: " + cut);
    node.Status = agentloop::StatusFailed;
    node.LastErr = "MCP tool " + base::Quote(tool) + " returned an error: " + cut;
  } else {
    node.SetOutput("evidence", "MCP tool " + base::Quote(tool) + " completed via " + server->Name);
    node.Status = agentloop::StatusPassed;
  }
  return base::Ok();
}

}  // namespace tessivane::services
