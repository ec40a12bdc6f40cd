#include "services/agentloop/working_memory.h"

#include <mutex>

#include "internal/base/strings.h"

namespace tessivane::services {
namespace {

std::string renderEntries(const std::map<std::string, std::string>& entries) {
  std::string out;
  for (const auto& [k, v] : entries) {
    if (base::TrimSpace(v).find('\n') == std::string_view::npos)
      out += "- " + k + ": " + v + "\n";
    else
      out += "- " + k + ":\n" + indentWorkingMemory(v) + "\n";
  }
  return out;
}

bool taskScoped(const nlohmann::json& meta) {
  if (!meta.is_object()) return false;
  auto it = meta.find("task_scoped");
  if (it == meta.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_string() && base::EqualFold(base::TrimSpace(it->get<std::string>()), "true");
}

}  // namespace

std::string indentWorkingMemory(const std::string& value) {
  std::string_view v = value;
  while (!v.empty() && v.back() == '\n') v.remove_suffix(1);
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t nl = v.find('\n', start);
    out += "    " + std::string(v.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out += "\n";
    start = nl + 1;
  }
  return out;
}

std::string renderWorkingMemoryForNode(const WorkingMemory* wm, const nlohmann::json& meta) {
  if (!wm) return "";
  if (!taskScoped(meta)) return wm->Render();
  auto entries = wm->Snapshot();
  entries.erase("goal");
  entries.erase("input_context");
  return renderEntries(entries);
}

std::string workingMemoryBlock(const std::string& role, const nlohmann::json& meta,
                               const WorkingMemory* wm, bool writable) {
  std::string node = "this-node";
  if (meta.is_object())
    if (auto it = meta.find("node");
        it != meta.end() && it->is_string() && !base::TrimSpace(it->get<std::string>()).empty())
      node = it->get<std::string>();
  const std::string r = base::TrimSpace(role).empty() ? "agent" : role;
  std::string b =
      "## SWARM WORKING MEMORY — shared, in-memory, survives across nodes and recovery laps\n";
  b += "You are node `" + node + "` (role: " + r +
       "). Coordinate with the rest of the swarm through this shared key/value store: publish "
       "status, state, and learnings under dot-keypath keys, and read what earlier nodes left. "
       "Entries persist across retries of this run — so a later lap benefits from what an "
       "earlier one discovered.\n";
  b += "Conventions (use these keys):\n";
  b += "  task-scoped facts     — write only facts for the current visible card\n";
  b += "  input_context         — background gathered at start (treat as read-only)\n";
  b += "  failed_approaches     — APPEND what you tried and why it FAILED, so no later lap repeats "
       "it\n";
  b += "  corrective_directive  — the single most important fix to apply on the next attempt\n";
  b += "  tasks.<id>.status     — per-task status\n";
  b += "  nodes." + node + ".<field>  — YOUR private scratch namespace\n";
  b += writable
           ? "Write with the tools memory_set(key,value) and memory_append(key,item); read with "
             "memory_get(key or prefix, or empty for all).\n"
           : "(This is your READ-ONLY view — you cannot write to it, and no later node reads "
             "memory updates out of your answer. Do not restate, echo, or propose "
             "working-memory entries: answer only what your card asked for.)\n";
  const std::string content = renderWorkingMemoryForNode(wm, meta);
  b += content.empty() ? "\nCurrent working memory: (empty — you're first to write)\n"
                       : "\nCurrent working memory:\n" + content;
  return b;
}

}  // namespace tessivane::services
