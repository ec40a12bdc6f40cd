#include "services/agentloop/service_nodes.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/protected_files.h"
#include "internal/agentloop/published_json.h"
#include "internal/agentloop/task_identity.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/recollo/recollo.h"
#include "services/agentloop/coding_agent.h"
#include "services/agentloop/decision.h"
#include "services/agentloop/git_rebase.h"
#include "services/agentloop/mcp.h"
#include "services/agentloop/memory_read.h"
#include "services/agentloop/memory_write.h"
#include "services/agentloop/script_node.h"
#include "services/agentloop/service_tables.h"
#include "services/agentloop/verify_node.h"

namespace tessivane::services {

namespace {

std::string plainText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  auto encoded = base::Marshal(v);
  return encoded ? *encoded : std::string();
}

}  // namespace

base::Status barrierExecutor::Execute(const base::Context&, agentloop::ExecContext& ec) {
  ec.Node->SetOutput("evidence", "all incoming branches completed");
  ec.Node->Status = agentloop::StatusPassed;
  return base::Ok();
}

base::Status muxExecutor::Execute(const base::Context&, agentloop::ExecContext& ec) {
  agentloop::Engine& e = *ec.Engine;
  const auto bb = e.PromptBlackboardCopy();
  std::vector<std::string> sources;
  if (e.Graph)
    for (const auto& edge : e.Graph->EdgesCopy())
      if (edge.To == ec.Node->ID) sources.push_back(edge.From);
  std::sort(sources.begin(), sources.end());
  std::vector<std::string> sections;
  for (const auto& src : sources) {
    auto it = bb.find("out:" + src);
    if (it == bb.end()) continue;
    sections.push_back("## " + src + "\n" + plainText(*it));
  }
  const std::string text = base::Join(sections, "\n\n");
  ec.Node->SetOutput("text", text);
  ec.Node->SetOutput("sources", sources);
  e.SetCanonicalBlackboard("out:" + ec.Node->ID, text);
  ec.Node->Status = agentloop::StatusPassed;
  return base::Ok();
}

std::shared_ptr<agentloop::ExecutorRegistry> newLoopExecutorsWithOptions(
    std::shared_ptr<guardian::Guardian> g, commandPolicy policy, const std::string& project_id,
    std::shared_ptr<mcp::Store> tool_servers, bool memory_writes_disabled) {
  auto reg = agentloop::NewExecutorRegistry();
  const std::string project = recollo::NormalizeProjectID(project_id);
  reg->Register("script", std::make_shared<scriptExecutor>(std::move(policy)));
  auto writer = std::make_shared<memoryWriteExecutor>();
  writer->g = g;
  writer->defaultProject = project;
  writer->disabled = memory_writes_disabled;
  reg->Register("memory_write", writer);
  auto reader = std::make_shared<memoryReadExecutor>();
  reader->g = g;
  reader->defaultProject = project;
  reg->Register("memory_read", reader);
  {
    auto decision = std::make_shared<decisionExecutor>();
    decision->uiProofClauses = [](agentloop::Engine& e,
                                  const std::string& task) -> base::Result<int> {
      if (!e.Graph) return 0;
      return compiledScopeUIProofClauseCount(*e.Graph, task, base::TrimSpace(task).empty());
    };
    reg->Register("decision", decision);
  }
  reg->Register("mcp_tool", std::make_shared<mcpToolExecutor>(std::move(tool_servers)));
  {
    // Without a supplier the coding agent's nodes fail with the missing-runtime message; the
    // service registers its own with the sandbox it has wired.
    auto pi = std::make_shared<piAgentExecutor>();
    pi->g = g;
    reg->Register("pi_agent", pi);
  }
  reg->Register("git_rebase", std::make_shared<gitRebaseExecutor>());
  reg->Register("barrier", std::make_shared<barrierExecutor>());
  reg->Register("mux", std::make_shared<muxExecutor>());
  return reg;
}

std::shared_ptr<agentloop::ExecutorRegistry> newLoopExecutors(
    std::shared_ptr<guardian::Guardian> g, commandPolicy policy,
    const std::vector<std::string>& allowlist, const std::string& project_id,
    const std::vector<std::shared_ptr<mcp::Store>>& tool_servers) {
  policy.Allow.clear();
  for (const auto& entry : allowlist) {
    std::string name(base::TrimSpace(entry));
    if (!name.empty()) policy.Allow.insert(std::move(name));
  }
  return newLoopExecutorsWithOptions(std::move(g), std::move(policy), project_id,
                                     tool_servers.empty() ? nullptr : tool_servers.front(), false);
}

std::vector<std::string> registeredLoopNodeKinds(std::shared_ptr<guardian::Guardian> g,
                                                 commandPolicy policy,
                                                 const std::vector<std::string>& allowlist,
                                                 std::shared_ptr<mcp::Store> tool_servers) {
  auto reg =
      newLoopExecutors(std::move(g), std::move(policy), allowlist, "", {std::move(tool_servers)});
  std::vector<std::string> kinds = reg->Kinds();
  for (const char* structural : {"task", "gate", "subflow"}) kinds.emplace_back(structural);
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return kinds;
}

namespace {

base::Status validateKindsIn(const std::vector<std::string>& kinds,
                             const std::vector<agentloop::NodeYAML>& nodes,
                             const FlowResolver& resolver, std::set<std::string>& visited) {
  TRY_STATUS(agentloop::ValidateNodeKinds(nodes, kinds));
  for (const auto& node : nodes) {
    if (node.Kind != "subflow" || !node.Subflow) continue;
    const std::string id(base::TrimSpace(node.Subflow->FlowID));
    if (id.empty() || visited.contains(id)) continue;
    visited.insert(id);
    if (!resolver)
      return base::Fail("agentloop: subflow node " + base::Quote(node.ID) + " cannot resolve " +
                        base::Quote(id) + " while validating registered node kinds");
    auto flow = resolver(id);
    if (!flow)
      return base::Fail(base::Wrap(flow.error(), "agentloop: subflow node " + base::Quote(node.ID) +
                                                     " references unavailable flow " +
                                                     base::Quote(id)));
    if (!*flow)
      return base::Fail("agentloop: subflow node " + base::Quote(node.ID) +
                        " references unavailable flow " + base::Quote(id));
    if (auto st = validateKindsIn(kinds, (*flow)->Nodes, resolver, visited); !st)
      return base::Fail(base::Wrap(st.error(), "agentloop: subflow " + base::Quote(id)));
  }
  return base::Ok();
}

}  // namespace

base::Status validateRegisteredNodeKinds(const std::vector<std::string>& kinds,
                                         const std::vector<agentloop::NodeYAML>& nodes,
                                         const FlowResolver& resolver) {
  std::set<std::string> visited;
  return validateKindsIn(kinds, nodes, resolver, visited);
}

std::string interpolateRuntime(std::string_view text, agentloop::Engine& e,
                               const agentloop::Node* node) {
  if (text.empty() || text.find("{{") == std::string_view::npos) return std::string(text);
  const auto bb = e.PromptBlackboardCopy();
  const RE2& re = runtimePlaceholderPattern();
  std::string out;
  re2::StringPiece match;
  size_t last = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    re2::StringPiece groups[2];
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                  groups, 2))
      break;
    match = groups[0];
    const size_t start = static_cast<size_t>(match.data() - text.data());
    const size_t end = start + match.size();
    out.append(text.substr(last, start - last));
    const std::string raw(match.data(), match.size());
    std::string token(base::TrimSpace(base::Trim(raw, "{}")));
    std::string replacement = raw;
    if (token == "goal") {
      replacement = agentloop::VisualObjectiveForNode(e.Goal, node);
    } else if (token == "run.goal") {
      replacement = e.Goal;
    } else if (token.find('#') != std::string::npos) {
      auto [value, ok] = agentloop::ResolveTemplateToken(e, token);
      if (ok) replacement = value;
    } else if (auto it = bb.find(token); it != bb.end()) {
      if (it->is_string()) {
        replacement = it->get<std::string>();
      } else {
        auto encoded = base::Marshal(*it);
        replacement = encoded ? *encoded : std::string();
      }
    }
    out += replacement;
    last = end;
    pos = end == start ? end + 1 : end;
  }
  out.append(text.substr(last));
  return out;
}

std::string firstNonEmptyStr(const std::vector<std::string>& values) {
  for (const auto& v : values)
    if (!base::TrimSpace(v).empty()) return v;
  return "";
}

std::string truncateStoredOutput(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(base::TruncateBytes(text, limit)) + "\u2026(truncated)";
}

bool captureKeyReserved(std::string_view raw, std::string_view node_id) {
  const std::string_view key = base::TrimSpace(raw);
  if (agentloop::isHostReservedBlackboardKey(key)) return true;
  if (key.starts_with("out:")) return key.substr(4) != node_id;
  for (std::string_view prefix :
       {"flow:", "agentloop/", "services/agentloop/", "verify:report:", "contract_rules:"})
    if (key.starts_with(prefix)) return true;
  return false;
}

size_t storedAnswerLimit(const agentloop::Node& node) {
  return node.Output && node.Output->Format == "json" ? 524288 : 16000;
}

}  // namespace tessivane::services
