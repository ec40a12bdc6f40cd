#include "services/agentloop/managed_prompts.h"

#include <set>

#include "internal/agentloop/builtin_loops.h"
#include "internal/base/hash.h"
#include "internal/base/strings.h"

namespace tessivane::services {
namespace {

bool blank(std::string_view s) {
  return base::TrimSpace(s).empty();
}

struct Catalog {
  std::map<std::string, std::string> byID;
  std::map<std::string, std::string> byText;

  void add(const std::string& text) {
    if (blank(text) || byText.count(text)) return;
    auto id = managedPromptID(text);
    byText[text] = id;
    byID.emplace(id, text);
  }
};

const Catalog& catalog() {
  static const Catalog c = [] {
    Catalog c;
    for (const auto& t : agentloop::BuiltinInstructionTexts()) c.add(t);
    for (const auto& e : builtinNodePalette()) c.add(e.Instructions);
    return c;
  }();
  return c;
}

// The string under "prompt" of an extra table, or "".
std::string extraString(const nlohmann::json& extra, const char* key) {
  if (!extra.is_object()) return "";
  auto it = extra.find(key);
  if (it == extra.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

nlohmann::json without(const nlohmann::json& extra, const char* key) {
  nlohmann::json copy = extra;
  copy.erase(key);
  return copy;
}

// The text of an authored node: a pi-agent node's prompt, else its instructions.
std::string authoredText(const agentloop::NodeYAML& n) {
  if (n.Kind == "pi_agent") return extraString(n.Extra, "prompt");
  return n.Instructions;
}

template <typename Nodes>
void recordSteps(std::map<agentloop::AuthoredNodeRef, std::string, authoredRefLess>& steps,
                 const std::string& id, bool builtin, const Nodes& nodes) {
  for (const auto& n : nodes) {
    const auto text = authoredText(n);
    if (blank(text)) continue;
    auto mp = redactManagedInstructions(text).second;
    if (mp.empty() && builtin) mp = managedPromptID(text);
    steps[{id, n.ID}] = mp;
  }
}

void walkFlows(const std::vector<agentloop::NodeYAML>& nodes, const FlowLoader& load,
               std::set<std::string>& visited, std::vector<agentloop::FlowSpec>& out) {
  for (const auto& n : nodes) {
    if (n.Kind != "subflow" || !n.Subflow) continue;
    const std::string id(base::TrimSpace(n.Subflow->FlowID));
    if (id.empty() || visited.count(id)) continue;
    visited.insert(id);
    auto flow = load(id);
    if (!flow || !*flow) continue;
    out.push_back(**flow);
    const auto inner = out.back().Nodes;
    walkFlows(inner, load, visited, out);
  }
}

}  // namespace

std::string managedPromptID(std::string_view text) {
  return "tessivane:" + base::Sha256Hex(text).substr(0, 16);
}

const std::string* managedPromptText(const std::string& id) {
  const auto& c = catalog();
  auto it = c.byID.find(id);
  return it == c.byID.end() ? nullptr : &it->second;
}

std::string managedPromptIDForText(const std::string& text) {
  const auto& c = catalog();
  auto it = c.byText.find(text);
  return it == c.byText.end() ? "" : it->second;
}

std::pair<std::string, std::string> redactManagedInstructions(const std::string& text) {
  auto id = managedPromptIDForText(text);
  if (id.empty()) return {text, ""};
  return {"", id};
}

base::Result<std::string> restoreManagedInstructions(const std::string& step_id,
                                                     const std::string& instructions,
                                                     const std::string& managed_prompt) {
  const std::string id(base::TrimSpace(managed_prompt));
  if (id.empty() || !blank(instructions)) return instructions;
  if (const auto* text = managedPromptText(id)) return *text;
  return base::Fail("step " + base::Quote(step_id) +
                    " uses built-in instructions this version of Tessivane does not have — write "
                    "instructions for it");
}

void redactPiAgentPrompt(LoopNodeDTO& node) {
  if (node.Kind != "pi_agent") return;
  const auto prompt = extraString(node.Extra, "prompt");
  if (blank(prompt)) return;
  auto id = managedPromptIDForText(prompt);
  if (id.empty()) return;
  node.Extra = without(node.Extra, "prompt");
  node.ManagedPrompt = id;
}

base::Result<nlohmann::json> restorePiAgentPrompt(const std::string& kind,
                                                  const std::string& step_id,
                                                  const nlohmann::json& extra,
                                                  const std::string& managed_prompt) {
  if (kind != "pi_agent" || blank(managed_prompt) || !blank(extraString(extra, "prompt")))
    return extra;
  ASSIGN_OR_RETURN(auto text, restoreManagedInstructions(step_id, "", managed_prompt));
  nlohmann::json copy = extra.is_object() ? extra : nlohmann::json::object();
  copy["prompt"] = text;
  return copy;
}

void hideShippedInstructions(bool builtin, std::vector<LoopNodeDTO>& nodes) {
  if (!builtin) return;
  for (auto& n : nodes) {
    const auto prompt = extraString(n.Extra, "prompt");
    if (n.Kind == "pi_agent" && !blank(prompt)) {
      n.Extra = without(n.Extra, "prompt");
      n.ManagedPrompt = managedPromptID(prompt);
    } else if (!blank(n.Instructions)) {
      n.ManagedPrompt = managedPromptID(n.Instructions);
      n.Instructions.clear();
    }
  }
}

runManagedPrompts newRunManagedPrompts(const agentloop::LoopSpec* spec,
                                       const std::vector<agentloop::FlowSpec>& flows,
                                       const agentloop::RuntimeNodeProvenance& provenance) {
  runManagedPrompts mp;
  mp.provenance = provenance;
  if (spec) recordSteps(mp.steps, spec->ID, spec->Builtin, spec->Nodes);
  for (const auto& f : flows) recordSteps(mp.steps, f.ID, f.Builtin, f.Nodes);
  return mp;
}

std::vector<agentloop::FlowSpec> referencedFlows(const std::vector<agentloop::NodeYAML>& nodes,
                                                 const FlowLoader& load) {
  std::vector<agentloop::FlowSpec> out;
  if (!load) return out;
  std::set<std::string> visited;
  walkFlows(nodes, load, visited, out);
  return out;
}

std::pair<std::vector<LoopNodeDTO>, std::vector<LoopEdgeDTO>> runManagedPrompts::redactGraph(
    const std::vector<LoopNodeDTO>& nodes, const std::vector<LoopEdgeDTO>& edges) const {
  std::vector<LoopNodeDTO> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(redactNode(n));
  return {out, edges};
}

LoopNodeDTO redactNodeWith(const runManagedPrompts* mp, LoopNodeDTO node) {
  auto promptFor = [&](const std::string& step, const std::string& text) {
    if (mp) return mp->managedPromptFor(step, text);
    return managedPromptIDForText(text);
  };
  const auto prompt = extraString(node.Extra, "prompt");
  if (node.Kind == "pi_agent" && !blank(prompt)) {
    auto id = promptFor(node.ID, prompt);
    if (!id.empty()) {
      node.Extra = without(node.Extra, "prompt");
      node.ManagedPrompt = id;
    }
    return node;
  }
  std::string text = node.Instructions;
  if (blank(text)) text = extraString(node.Extra, "instructions");
  if (blank(text)) return node;
  auto id = promptFor(node.ID, text);
  if (id.empty()) return node;
  node.Instructions.clear();
  node.ManagedPrompt = id;
  if (node.Extra.is_object() && node.Extra.contains("instructions"))
    node.Extra = without(node.Extra, "instructions");
  return node;
}

LoopNodeDTO runManagedPrompts::redactNode(LoopNodeDTO node) const {
  return redactNodeWith(this, std::move(node));
}

std::string runManagedPrompts::managedPromptFor(const std::string& step_id,
                                                const std::string& text) const {
  auto it = provenance.find(step_id);
  if (it != provenance.end() && !it->second.empty()) {
    auto s = steps.find(it->second.back());
    if (s != steps.end() && !s->second.empty()) return s->second;
  } else if (it == provenance.end()) {
    auto id = managedPromptByStepID(step_id);
    if (!id.empty()) return id;
  }
  return managedPromptIDForText(text);
}

std::string runManagedPrompts::managedPromptByStepID(const std::string& step_id) const {
  const std::string* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [ref, id] : steps) {
    const auto& nid = ref.NodeID;
    const bool match =
        nid == step_id || (step_id.size() > nid.size() && base::HasSuffix(step_id, nid) &&
                           step_id[step_id.size() - nid.size() - 1] == '.');
    if (!match) continue;
    if (!best || nid.size() > bestLen) {
      best = &id;
      bestLen = nid.size();
    } else if (nid.size() == bestLen) {
      // Among equally long matches, a non-empty identifier that sorts first.
      if (best->empty() || (!id.empty() && id < *best)) best = &id;
    }
  }
  return best ? *best : "";
}

}  // namespace tessivane::services
