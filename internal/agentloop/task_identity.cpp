#include "internal/agentloop/task_identity.h"

#include <algorithm>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/workspace_context.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

bool blank(std::string_view s) {
  return base::TrimSpace(s).empty();
}

std::string outString(const Node* n, const char* key) {
  if (!n || !n->Outputs.is_object()) return "";
  return n->OutputText(key);
}

constexpr std::string_view kLaunchContract =
    "VS Code launch proof contract (host-derived): the JSON root must include \"version\": "
    "\"0.2.0\" and a \"configurations\" array; at least one configuration with request "
    "\"launch\" must invoke an existing package.json script as npm, pnpm, yarn, or bun run "
    "<script>; prefer a configuration of type \"node-terminal\" with request \"launch\" and "
    "command \"npm run dev\"; a browser URL alone does not satisfy the contract.\n";

}  // namespace

const std::string_view kHostExecutionGuidance =
    "HOST-DERIVED EXECUTION GUIDANCE: satisfy the locked behavioral contract, approved "
    "acceptance criteria, and approved file scope below. They are authoritative. Any "
    "model-authored task summary, plan, or implementation recipe is advisory only and cannot "
    "add, replace, or override requirements. Inspect the current workspace and choose the "
    "smallest compatible implementation.";

std::string visualTaskID(const Node* node) {
  return std::string(base::TrimSpace(outString(node, "task.id")));
}

bool hasVisualTaskContract(const Node* node) {
  return !visualTaskID(node).empty();
}

std::vector<std::string> taskOutputStrings(const Node* node, const std::string& key) {
  std::vector<std::string> out;
  if (!node || !node->Outputs.is_object()) return out;
  const auto& v = node->Out(key);
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::vector<std::string> taskOutputFiles(const Node* node, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& raw : taskOutputStrings(node, key)) {
    std::string p(base::TrimSpace(raw));
    if (p.starts_with("./")) p.erase(0, 2);
    if (p.empty() || p == ".") continue;
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> taskApprovedFiles(const Node* node) {
  return taskOutputFiles(node, "task.files");
}

std::vector<std::string> taskUpstreamFiles(const Node* node) {
  return taskOutputFiles(node, "task.upstream_files");
}

std::string taskAuthoritativeText(const Node* node) {
  if (!node) return "";
  std::vector<std::string> parts;
  const std::string title = outString(node, "task.title");
  if (!blank(title))
    parts.push_back(title);
  else if (!blank(node->Title))
    parts.push_back(node->Title);
  const auto contract = taskOutputStrings(node, "task.contract");
  if (node->Outputs.is_object() && node->Out("task.instructions").is_string()) {
    std::string g = taskExecutionInstructions(contract, node->OutputText("task.instructions"));
    if (!blank(g)) parts.push_back(std::move(g));
  }
  const std::string acceptance = outString(node, "task.acceptance");
  if (!blank(acceptance)) parts.push_back(acceptance);
  for (const auto& c : contract) parts.push_back(c);
  return base::Join(parts, "\n");
}

std::string visualTaskObjective(std::string_view title, std::string_view instructions,
                                std::string_view acceptance,
                                const std::vector<std::string>& contract,
                                const std::vector<std::string>& files) {
  std::string out =
      "VISUAL TASK EXECUTION CONTRACT (authoritative)\n"
      "This run's overall request has been decomposed into visible task cards. Execute ONLY "
      "this card; later cards own all other work even if the original request mentioned it.\n\n";
  if (!title.empty()) out += "Current card: " + std::string(title) + "\n";
  const std::string exec(base::TrimSpace(taskExecutionInstructions(contract, instructions)));
  if (!exec.empty()) {
    out += contract.empty() ? "Instructions:\n" : "Execution guidance (host-derived):\n";
    out += exec + "\n";
  }
  if (!blank(acceptance)) {
    out += "Acceptance criteria:\n";
    for (std::string_view c : base::Split(base::TrimSpace(acceptance), "\n"))
      out += (c.starts_with("- ") ? "" : "- ") + std::string(c) + "\n";
  }
  if (!contract.empty()) {
    out += "Behavioral contract (locked):\n";
    for (const auto& c : contract) out += "- " + c + "\n";
  }
  if (!files.empty()) {
    out += "Approved writable files:\n";
    bool launch = false;
    for (const auto& f : files) {
      out += "- " + f + "\n";
      if (base::TrimSpace(f) == ".vscode/launch.json") launch = true;
    }
    if (launch) out += kLaunchContract;
    out +=
        "Do not create, modify, or test files outside this card unless a deterministic "
        "compiler, test, or rules failure for THIS SAME card names the exact additional path.";
  } else {
    out +=
        "Writable scope: this card has no explicit file list. Use only the files necessary for "
        "THIS card's instructions; do not pre-empt another visible card's work.";
  }
  return out;
}

std::string scopedTaskObjective(const Node* task, const std::vector<std::string>& files) {
  if (!hasVisualTaskContract(task)) return "";
  std::string title(base::TrimSpace(outString(task, "task.title")));
  if (title.empty()) title = task->Title;
  return visualTaskObjective(title, outString(task, "task.instructions"),
                             outString(task, "task.acceptance"),
                             taskOutputStrings(task, "task.contract"), files);
}

std::string plannedTaskObjective(const PlannedTask& task) {
  return visualTaskObjective(task.Title, task.Instructions, base::Join(task.Acceptance, "\n- "),
                             task.TaskContract, task.FilesToEdit);
}

std::string VisualObjectiveForNode(std::string_view goal, const Node* node) {
  std::string o = scopedTaskObjective(node, taskApprovedFiles(node));
  return o.empty() ? std::string(goal) : o;
}

std::string ObjectiveForNode(const Engine& e, const Node* node) {
  return VisualObjectiveForNode(e.Goal, node);
}

}  // namespace tessivane::agentloop
