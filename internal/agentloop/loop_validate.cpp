#include "internal/agentloop/loop_validate.h"

#include <re2/re2.h>

#include <algorithm>
#include <deque>

#include "internal/agentloop/compile_options.h"
#include "internal/agentloop/flow_run.h"
#include "internal/agentloop/loop_compiler.h"
#include "internal/agentloop/loop_spec.h"
#include "internal/agentloop/published_json.h"
#include "internal/agentloop/topology_check.h"
#include "internal/agentloop/verify_config.h"
#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

std::string q(std::string_view s) {
  return base::Quote(s);
}

std::string extraText(const NodeYAML& n, const char* key) {
  if (!n.Extra.is_object()) return "";
  auto it = n.Extra.find(key);
  if (it == n.Extra.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool blank(std::string_view s) {
  return base::TrimSpace(s).empty();
}

const char* kNeverRun[] = {"start", "end", "gate", "task", "fail", "subflow", "for_each"};
bool neverRuns(std::string_view kind) {
  for (auto* k : kNeverRun)
    if (kind == k) return true;
  return false;
}

void collectRefs(std::string_view text, std::vector<keyedReference>& out) {
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece lead, node, hash, trail;
  while (RE2::FindAndConsume(&in, outTokenPattern(), &lead, &node, &hash, &trail)) {
    if (hash.empty()) continue;
    out.push_back({std::string(node), std::string(hash.substr(1))});
  }
}

void walkRefs(const nlohmann::json& v, std::vector<keyedReference>& out, int depth = 0) {
  if (depth > 200) return;
  if (v.is_string()) return collectRefs(v.get_ref<const std::string&>(), out);
  if (v.is_array())
    for (const auto& x : v) walkRefs(x, out, depth + 1);
  if (v.is_object())  // a json object iterates its keys sorted
    for (auto it = v.begin(); it != v.end(); ++it) walkRefs(it.value(), out, depth + 1);
}

std::set<std::string> knownSet(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

}  // namespace

// ---- one node ----

bool nodeExtraHasMCPToolCandidate(const nlohmann::json& extra) {
  if (!extra.is_object()) return false;
  auto it = extra.find("tool_candidates");
  if (it == extra.end() || !it->is_array()) return false;
  bool named = false;
  for (const auto& c : *it) {
    if (!c.is_object()) return false;
    auto n = c.find("name");
    if (n == c.end()) continue;
    if (!n->is_string() && !n->is_null()) return false;
    if (n->is_string() && !blank(n->get<std::string>())) named = true;
  }
  return named;
}

base::Status validatePiAgentNodeConfig(const NodeYAML& node) {
  if (blank(extraText(node, "prompt")))
    return base::Fail("agentloop: Pi Agent node " + q(node.ID) + " needs a prompt");
  static const std::vector<std::string> levels = {"off",  "minimal", "low", "medium",
                                                  "high", "xhigh",   "max"};
  auto thinking = extraText(node, "thinking");
  if (!thinking.empty() && std::find(levels.begin(), levels.end(), thinking) == levels.end())
    return base::Fail("agentloop: Pi Agent node " + q(node.ID) + " has unknown thinking level " +
                      q(thinking) + " (" + base::Join(std::span<const std::string>(levels), ", ") +
                      ")");
  if (node.Extra.is_object()) {
    auto it = node.Extra.find("timeout_s");
    if (it != node.Extra.end() && it->is_number() && it->get<double>() < 0)
      return base::Fail("agentloop: Pi Agent node " + q(node.ID) + " has a negative timeout_s");
  }
  return base::Ok();
}

base::Status validateNodeConfiguration(const std::set<std::string>& roles,
                                       const std::set<std::string>& validator_types,
                                       const std::set<std::string>& kinds, const NodeYAML& node) {
  const auto& id = node.ID;
  const auto& kind = node.Kind;
  if (!kinds.empty() && !kinds.count(kind))
    return base::Fail("agentloop: node " + q(id) + " uses unregistered node kind " + q(kind) +
                      " — install or enable its executor/plugin before saving or running this "
                      "loop");
  if (!node.Permission.empty() && node.Permission != PermReadOnly &&
      node.Permission != PermReadWrite && node.Permission != PermFull)
    return base::Fail("agentloop: node " + q(id) + " has unknown permission " + q(node.Permission) +
                      " (read-only, read-write, full)");
  if (kind == "rule" || kind == "test") {
    if (!node.Validator || blank(node.Validator->Type))
      return base::Fail("agentloop: node " + q(id) + " (" + kind + ") requires a validator type");
    if (!validator_types.empty() && !validator_types.count(node.Validator->Type))
      return base::Fail("agentloop: node " + q(id) + " uses unknown validator type " +
                        q(node.Validator->Type));
  } else if (kind == KindAction) {
    if (blank(node.Agent))
      return base::Fail("agentloop: agent step " + q(id) +
                        " needs a classification — choose one such as researcher, coder or "
                        "reviewer");
    if (!roles.count(node.Agent))
      return base::Fail("agentloop: node " + q(id) + " uses unknown agent role " + q(node.Agent) +
                        " — declare it under the spec's custom agents");
  } else if (kind == "script") {
    if (blank(extraText(node, "cmd")))
      return base::Fail("agentloop: script node " + q(id) + " needs a cmd");
  } else if (kind == "verify") {
    TRY_STATUS(validateVerifyNodeConfig(node));
  } else if (kind == "subflow") {
    if (!node.Subflow || blank(node.Subflow->FlowID))
      return base::Fail("agentloop: subflow node " + q(id) + " needs a flow id");
  } else if (kind == "decision") {
    TRY_STATUS(validateDecisionNodeConfig(node));
  } else if (kind == "mcp_tool") {
    if (blank(extraText(node, "server")))
      return base::Fail("agentloop: MCP tool node " + q(id) +
                        " needs a configured server id or name");
    if (blank(extraText(node, "tool")) && !nodeExtraHasMCPToolCandidate(node.Extra))
      return base::Fail("agentloop: MCP tool node " + q(id) +
                        " needs an explicit tool or declared tool_candidates");
  } else if (kind == "pi_agent") {
    TRY_STATUS(validatePiAgentNodeConfig(node));
  } else if (kind == "git_rebase") {
    if ((node.Extra.is_object() && !node.Extra.empty()) || node.Validator)
      return base::Fail("agentloop: git_rebase node " + q(id) +
                        " accepts no configuration or validator");
  } else if (kind == "memory_read") {
    auto p = extraText(node, "provider");
    if (!p.empty() && p != "recollo")
      return base::Fail("agentloop: memory recall node " + q(id) + " has unknown provider " + q(p) +
                        " (recollo)");
  } else if (kind == "memory_write") {
    auto p = extraText(node, "provider");
    if (!p.empty() && p != "recollo" && p != "mem0" && p != "webhook")
      return base::Fail("agentloop: memory node " + q(id) + " has unknown provider " + q(p) +
                        " (recollo, mem0, webhook)");
    if ((p == "mem0" || p == "webhook") && blank(extraText(node, "api_url")))
      return base::Fail("agentloop: memory node " + q(id) + " provider " + q(p) +
                        " requires api_url");
  }
  return validateNodeDataContracts(node);
}

base::Status ValidateNodeConfiguration(const StrictValidation& opts, const NodeYAML& node) {
  auto roles = knownSet(BuiltinAgentRoles());
  roles.insert(opts.AgentRoles.begin(), opts.AgentRoles.end());
  return validateNodeConfiguration(roles, knownSet(opts.ValidatorTypes), knownSet(opts.NodeKinds),
                                   node);
}

bool isTesterNodeYAML(const NodeYAML& node) {
  if (node.Kind == "rule" || node.Kind == "test" || node.Kind == "verify") return true;
  return node.Kind == KindAction &&
         (node.Agent == "tester" || base::Contains(base::ToLower(node.Agent), "tester"));
}

base::Status ValidateWriteTesterRule(const LoopSpec* spec) {
  if (!spec || spec->Nodes.empty()) return base::Ok();
  std::map<std::string, const NodeYAML*> byID;
  for (const auto& n : spec->Nodes) byID[n.ID] = &n;
  std::map<std::string, std::vector<std::string>> succ;
  for (const auto& e : spec->Edges)
    if (e.Type != EdgeOnFailure) succ[e.From].push_back(e.To);
  for (const auto& n : spec->Nodes) {
    if (n.Kind != KindAction) continue;
    auto perm = effectivePermission(n.Kind, n.Agent, n.Permission);
    if (perm != PermReadWrite && perm != PermFull) continue;
    if (isTesterNodeYAML(n)) continue;
    bool ok = false;
    std::set<std::string> visited;
    std::vector<std::string> stack;
    for (const auto& s : succ[n.ID]) stack.push_back(s);
    while (!stack.empty() && !ok) {
      auto id = stack.back();
      stack.pop_back();
      if (!visited.insert(id).second) continue;
      auto it = byID.find(id);
      if (it != byID.end() && isTesterNodeYAML(*it->second)) ok = true;
      for (const auto& s : succ[id]) stack.push_back(s);
    }
    if (!ok)
      return base::Fail("node " + q(n.ID) + " writes files (permission " + perm +
                        ") but has no tester node downstream — add a tester agent after it before "
                        "the end state");
  }
  return base::Ok();
}

// ---- data contracts ----

bool PublishesJSON(const std::optional<OutputContract>& c) {
  return c && c->Format == "json";
}

base::Status validateOutputContractShape(const std::string& id, const OutputContract& c) {
  if (c.Format == "json") {
    if (c.Keys.size() > kPublishedMaxKeys)
      return base::Fail("agentloop: step " + q(id) + " declares " + std::to_string(c.Keys.size()) +
                        " keys; a published object has at most " +
                        std::to_string(kPublishedMaxKeys));
    std::set<std::string> seen;
    for (const auto& k : c.Keys) {
      if (!validPublishedKey(k.Name))
        return base::Fail("agentloop: step " + q(id) + " declares key " + q(k.Name) +
                          ": a key is letters, digits and underscores, starting with a letter or "
                          "underscore, at most 64 characters");
      if (!seen.insert(k.Name).second)
        return base::Fail("agentloop: step " + q(id) + " declares key " + q(k.Name) + " twice");
      if (!isTypeWord(k.Type))
        return base::Fail("agentloop: step " + q(id) + " declares key " + q(k.Name) +
                          " with unknown type " + q(k.Type) +
                          " (string, number, integer, boolean, object, array or any)");
      auto ex = std::string(base::TrimSpace(k.Example));
      if (ex.empty()) continue;
      if (!base::DecodeStrict(ex))
        return base::Fail("agentloop: step " + q(id) + " declares key " + q(k.Name) +
                          " with an example that is not one JSON value (a string needs its "
                          "quotes, e.g. " +
                          q("\"" + ex + "\"") + ")");
      if (jsonValueKind(ex) == "null") {
        if (!k.Type.empty() && k.Type != "any")
          return base::Fail("agentloop: step " + q(id) + " declares key " + q(k.Name) +
                            " with example null: must be " + typeArticle(k.Type) + ", got null");
        continue;
      }
      if (auto st = checkJSONValueType(ex, k.Type); !st)
        return base::Fail("agentloop: step " + q(id) + " declares key " + q(k.Name) +
                          " with example " + ex + ": " + st.error().message());
    }
    return base::Ok();
  }
  if (c.Format == "text") {
    if (!c.Keys.empty())
      return base::Fail("agentloop: step " + q(id) +
                        ": a text output has no keys — choose json to publish keys");
    return base::Ok();
  }
  return base::Fail("agentloop: step " + q(id) + " has output format " + q(c.Format) +
                    " — use text or json");
}

std::optional<std::string> jsonOutputCapable(const NodeYAML& node) {
  auto capture = std::string(base::TrimSpace(extraText(node, "capture_key")));
  if (node.Kind == KindAction) {
    auto perm = effectivePermission(node.Kind, node.Agent, node.Permission);
    bool canWrite = perm == PermReadWrite || perm == PermFull;
    if (canWrite && (!node.FileMods.empty() || node.Agent == "coder"))
      return "a file-writing step answers with file blocks; give it read-only permission or move "
             "the JSON to a separate step";
    if (node.Agent == "browser-tester")
      return "the browser verification agent answers with a PASS, FAIL or SKIP verdict line";
    return std::nullopt;
  }
  if (node.Kind == "script" || node.Kind == "mcp_tool" || node.Kind == "pi_agent") {
    if (!capture.empty())
      return "capture_key " + q(capture) +
             " is set; a JSON output is read from the step's own output, so leave capture_key "
             "empty";
    return std::nullopt;
  }
  return "only an agent, Pi Agent, script or MCP tool step can publish JSON, not a " + node.Kind +
         " step";
}

base::Status validateNodeDataContracts(const NodeYAML& node) {
  const auto& id = node.ID;
  auto capture = std::string(base::TrimSpace(extraText(node, "capture_key")));
  if (capture.starts_with("pub:") &&
      (node.Kind == "script" || node.Kind == "mcp_tool" || node.Kind == "pi_agent"))
    return base::Fail("agentloop: step " + q(id) + ": capture_key " + q(capture) +
                      " is reserved — pub:* holds the objects steps publish");
  if (node.Output) {
    if (neverRuns(node.Kind))
      return base::Fail("agentloop: step " + q(id) + " (" + node.Kind +
                        ") never runs, so it cannot declare an output");
    TRY_STATUS(validateOutputContractShape(id, *node.Output));
    if (node.Output->Format == "json")
      if (auto why = jsonOutputCapable(node))
        return base::Fail("agentloop: step " + q(id) + " cannot publish JSON: " + *why);
  }
  if (!node.Requires.empty() && neverRuns(node.Kind))
    return base::Fail("agentloop: step " + q(id) + " (" + node.Kind +
                      ") never runs, so it cannot require inputs");
  for (const auto& r : node.Requires) {
    if (blank(r.From) || base::TrimSpace(r.From).size() != r.From.size())
      return base::Fail("agentloop: step " + q(id) + " has a required input that names no step");
    if (!r.Key.empty() && !validPublishedKey(r.Key))
      return base::Fail("agentloop: step " + q(id) + " requires key " + q(r.Key) + " of " +
                        q(r.From) +
                        ": a key is letters, digits and underscores, starting with a letter or "
                        "underscore (nested paths like a.b are not supported yet)");
    if (!isTypeWord(r.Type))
      return base::Fail("agentloop: step " + q(id) + " requires " +
                        q(r.Key.empty() ? r.From : r.From + "#" + r.Key) + " with unknown type " +
                        q(r.Type) + " (string, number, integer, boolean, object, array or any)");
    if (!r.Type.empty() && r.Key.empty())
      return base::Fail("agentloop: step " + q(id) + " requires the text of " + q(r.From) +
                        " with type " + q(r.Type) + ": a text requirement has no type");
  }
  return base::Ok();
}

bool authoredReviewFeedsVerdictGate(const std::map<std::string, const NodeYAML*>& by_id,
                                    const NodeYAML& node) {
  if (node.Kind != KindAction || node.Agent != "reviewer") return false;
  auto perm = node.Permission.empty() ? std::string(PermReadOnly) : node.Permission;
  if (perm == PermReadWrite || perm == PermFull) return false;
  if (node.ID != "review" && !node.ID.ends_with(".review")) return false;
  auto prefix = taskNodePrefix(node.ID);
  std::string gate = prefix.empty() ? "review-verdict" : prefix + ".review-verdict";
  auto it = by_id.find(gate);
  if (it == by_id.end()) return false;
  const auto& g = *it->second;
  return g.Kind == "rule" && g.Validator && base::TrimSpace(g.Validator->Type) == "review_verdict";
}

std::vector<keyedReference> keyedReferences(const NodeYAML& node) {
  std::vector<keyedReference> out;
  collectRefs(node.Instructions, out);
  walkRefs(node.Extra, out);
  return out;
}

base::Status validateDataContracts(const LoopSpec& spec) {
  std::map<std::string, const NodeYAML*> byID;
  for (const auto& n : spec.Nodes) byID[n.ID] = &n;
  for (const auto& n : spec.Nodes) {
    std::set<std::string> names;
    for (const auto& r : n.Requires) {
      std::string name = r.Key.empty() ? r.From : r.From + "#" + r.Key;
      if (!names.insert(name).second)
        return base::Fail("agentloop: step " + q(n.ID) + " requires " + q(name) + " twice");
      auto it = byID.find(r.From);
      if (it == byID.end())
        return base::Fail("agentloop: step " + q(n.ID) + " requires " + q(r.From) +
                          ", which is not a step in this graph");
      if (r.From == n.ID)
        return base::Fail("agentloop: step " + q(n.ID) + " cannot require its own output");
      const auto& p = *it->second;
      if (neverRuns(p.Kind))
        return base::Fail("agentloop: step " + q(n.ID) + " requires " + q(r.From) + ", a " +
                          p.Kind + " card that produces no output a step can require");
      if (r.Key.empty()) continue;
      if (!PublishesJSON(p.Output))
        return base::Fail("agentloop: step " + q(n.ID) + " requires " + q(name) + ", but " +
                          q(r.From) +
                          " does not publish JSON — give it a JSON output or require its text");
      for (const auto& k : p.Output->Keys) {
        if (k.Name != r.Key) continue;
        auto anyWord = [](const std::string& t) { return t.empty() || t == "any"; };
        bool agree = anyWord(r.Type) || anyWord(k.Type) || r.Type == k.Type ||
                     (r.Type == "number" && k.Type == "integer");
        if (!agree)
          return base::Fail("agentloop: step " + q(n.ID) + " requires " + q(name) + " as " +
                            r.Type + ", but " + q(r.From) + " declares it as " + k.Type);
      }
    }
    for (const auto& ref : keyedReferences(n)) {
      if (!validPublishedKey(ref.key))
        return base::Fail("agentloop: step " + q(n.ID) + " reads {{out:" + ref.from + "#" +
                          ref.key +
                          "}}: a key is letters, digits and underscores (nested paths like a.b "
                          "are not supported yet)");
      auto it = byID.find(ref.from);
      if (it != byID.end() && !PublishesJSON(it->second->Output))
        return base::Fail(
            "agentloop: step " + q(n.ID) + " reads {{out:" + ref.from + "#" + ref.key + "}}, but " +
            q(ref.from) +
            " does not publish JSON — give it a JSON output or read {{out:" + ref.from + "}}");
    }
    if (PublishesJSON(n.Output) && authoredReviewFeedsVerdictGate(byID, n))
      return base::Fail("agentloop: step " + q(n.ID) +
                        " answers its review_verdict gate with the gate's structured verdict; it "
                        "cannot also publish a JSON output");
  }
  return base::Ok();
}

contractGraph newContractGraph(const LoopSpec& spec) {
  contractGraph g;
  auto link = [&](const std::string& a, const std::string& b) {
    g.succ[a].push_back(b);
    g.pred[b].push_back(a);
  };
  for (const auto& e : spec.Edges) {
    std::string type = e.Type.empty() ? std::string(EdgeDependency) : e.Type;
    if (type == EdgeDependency || type == EdgeData || type == EdgeOnFailure) link(e.From, e.To);
  }
  for (const auto& n : spec.Nodes) {
    if (n.Kind != "for_each") continue;
    auto entry = extraText(n, "entry");
    if (!entry.empty()) link(n.ID, entry);
  }
  for (const auto& n : spec.Nodes)
    if (n.Kind == KindStart) g.starts.push_back(n.ID);
  if (g.starts.empty())
    for (const auto& n : spec.Nodes)
      if (!g.pred.count(n.ID)) g.starts.push_back(n.ID);
  return g;
}

bool contractGraph::reachable(const std::string& target, const std::string& avoid) const {
  std::set<std::string> seen;
  std::deque<std::string> queue;
  for (const auto& s : starts)
    if (s != avoid && seen.insert(s).second) queue.push_back(s);
  while (!queue.empty()) {
    auto id = queue.front();
    queue.pop_front();
    if (id == target) return true;
    auto it = succ.find(id);
    if (it == succ.end()) continue;
    for (const auto& n : it->second)
      if (n != avoid && seen.insert(n).second) queue.push_back(n);
  }
  return false;
}

std::vector<std::string> dataContractWarnings(const LoopSpec& spec) {
  std::vector<std::string> out;
  std::map<std::string, const NodeYAML*> byID;
  for (const auto& n : spec.Nodes) byID[n.ID] = &n;
  auto g = newContractGraph(spec);
  auto declaresOther = [&](const NodeYAML& p, const std::string& key) {
    if (!PublishesJSON(p.Output) || p.Output->Keys.empty()) return false;
    return std::none_of(p.Output->Keys.begin(), p.Output->Keys.end(),
                        [&](const OutputKeySpec& k) { return k.Name == key; });
  };
  for (const auto& n : spec.Nodes) {
    std::optional<std::set<std::string>> ancestors;
    for (const auto& r : n.Requires) {
      auto it = byID.find(r.From);
      if (it == byID.end() || r.From == n.ID) continue;
      if (!ancestors) {
        ancestors.emplace();
        std::vector<std::string> stack{n.ID};
        while (!stack.empty()) {
          auto id = stack.back();
          stack.pop_back();
          auto p = g.pred.find(id);
          if (p == g.pred.end()) continue;
          for (const auto& a : p->second)
            if (a != n.ID && ancestors->insert(a).second) stack.push_back(a);
        }
      }
      if (!ancestors->count(r.From))
        out.push_back("step " + q(n.ID) + " requires " + q(r.From) +
                      ", which never runs before it — the requirement always fails as not_run");
      else if (g.reachable(n.ID, "") && g.reachable(n.ID, r.From))
        out.push_back("step " + q(n.ID) + " requires " + q(r.From) +
                      ", which is not on every path to it — a run that skips " + q(r.From) +
                      " fails the step as not_run");
      if (!r.Key.empty() && declaresOther(*it->second, r.Key))
        out.push_back("step " + q(n.ID) + " requires " + q(r.From + "#" + r.Key) + ", but " +
                      q(r.From) + " does not declare that key — declare it in " + q(r.From) +
                      "'s output so the step is asked to return it");
    }
    for (const auto& ref : keyedReferences(n)) {
      auto it = byID.find(ref.from);
      if (it != byID.end() && declaresOther(*it->second, ref.key))
        out.push_back("step " + q(n.ID) + " reads {{out:" + ref.from + "#" + ref.key + "}}, but " +
                      q(ref.from) + " does not declare that key");
    }
  }
  return out;
}

// ---- the whole spec ----

base::Status lintSpecGraph(const LoopSpec& spec, const StrictValidation& opts) {
  std::map<std::string, std::string> kinds;
  for (const auto& n : spec.Nodes) kinds[n.ID] = n.Kind;
  std::set<std::string> connected;
  for (const auto& e : spec.Edges) {
    connected.insert(e.From);
    connected.insert(e.To);
    auto a = kinds.find(e.From), b = kinds.find(e.To);
    if (a != kinds.end() && b != kinds.end())
      TRY_STATUS(ValidateEdgePortSemantics(e.From, e.To, e.Type, e.FromPort, e.ToPort, e.Condition,
                                           e.Route.get(), a->second, b->second));
  }
  auto roles = knownSet(BuiltinAgentRoles());
  for (const auto& a : spec.Agents) roles.insert(a.Role);
  roles.insert(opts.AgentRoles.begin(), opts.AgentRoles.end());
  auto types = knownSet(opts.ValidatorTypes);
  auto nodeKinds = knownSet(opts.NodeKinds);
  bool executable = false;
  for (const auto& n : spec.Nodes) {
    TRY_STATUS(validateNodeConfiguration(roles, types, nodeKinds, n));
    if (spec.Nodes.size() > 1 && !connected.count(n.ID))
      return base::Fail("agentloop: node " + q(n.ID) +
                        " is not connected to anything — wire it in or remove it");
    if (!IsControlKind(n.Kind)) executable = true;
  }
  if (!executable)
    return base::Fail("agentloop: loop " + q(spec.ID) +
                      " has no executable nodes — add at least one agent, script, or memory node");
  TRY_STATUS(validateRouteEvaluators(spec, opts.CheckRouteScript));
  return validateDataContracts(spec);
}

base::Status ValidateLoopSpecStrict(const LoopSpec* spec, const StrictValidation& opts) {
  if (!spec) return base::Fail("agentloop: nil loop spec");
  if (!validLoopSpecID(spec->ID))
    return base::Fail("agentloop: loop id " + q(spec->ID) + " must be a slug ([a-z0-9_-], max 64)");
  if (blank(spec->Name)) return base::Fail("agentloop: loop " + q(spec->ID) + " needs a name");
  TRY_STATUS(lintSpecGraph(*spec, opts));
  if (auto st = ValidateTaskBreakdownPreflightTopology(spec, opts.ResolveFlow); !st)
    return base::Fail(st.error());
  auto compiled = CompileLoopSpec(spec, trialCompileOptions(spec->Mode, opts.ResolveFlow));
  if (!compiled) return base::Fail(compiled.error());
  return base::Ok();
}

std::vector<std::string> LintSpecWarnings(const LoopSpec* spec) {
  std::vector<std::string> out;
  if (!spec) return out;
  std::set<std::string> failureSources;
  for (const auto& e : spec->Edges)
    if (e.Type == EdgeOnFailure) failureSources.insert(e.From);
  for (const auto& n : spec->Nodes) {
    if (IsControlKind(n.Kind) || failureSources.count(n.ID)) continue;
    if (n.Kind == "memory_write" && n.Extra.is_object()) {
      auto it = n.Extra.find("best_effort");
      if (it != n.Extra.end() && it->is_boolean() && it->get<bool>()) continue;
    }
    out.push_back("node " + q(n.ID) + " (" + n.Kind +
                  ") has no on_failure route — one hard failure (provider outage, empty reply) "
                  "strands the token and ends the run with no recovery; route it to an Error "
                  "Triage or diagnose step");
  }
  auto warnings = dataContractWarnings(*spec);
  out.insert(out.end(), warnings.begin(), warnings.end());
  return out;
}

}  // namespace tessivane::agentloop
