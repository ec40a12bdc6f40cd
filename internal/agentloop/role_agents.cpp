// The role agents: the default prompt of a node, the request annotations and model choice of a
// role call, and the built-in roles with their system prompts.
#include <chrono>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/llm_agent.h"
#include "internal/agentloop/node_runtime.h"
#include "internal/agentloop/task_identity.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

constexpr std::string_view kFileProtocol =
    "\nWhen you create or modify files, output them with EXACTLY this protocol (no other "
    "formatting):\n<<<FILE relative/path/to/file.ext>>>\n(complete file content)\n<<<END>>>\nUse "
    "one block per file, always the COMPLETE file content. To delete: <<<DELETE relative/path>>>. "
    "Do not use markdown fences around the blocks.\n";

constexpr std::string_view kReadOnly =
    "\nREAD-ONLY OUTPUT CONTRACT: return analysis, a plan, a verdict, or ordinary code snippets "
    "only. Do NOT emit <<<FILE …>>> or <<<DELETE …>>> blocks; mutation protocol from this card is "
    "rejected and routed to recovery.\n";

constexpr std::string_view kOutputContract =
    "OUTPUT CONTRACT: your reader is another agent in an automated loop, not a human. Write for "
    "a machine consumer: terse, factual, declarative. No preamble, sign-off, pleasantries, "
    "restating of the task or narration of what you are about to do. Lead with the finding, not "
    "the reasoning that produced it. Prefer short bullets over paragraphs, and exact "
    "identifiers, paths, symbols and literal error text over description. Omit anything the next "
    "agent cannot act on. Never drop concrete evidence (file paths, line numbers, exact error "
    "text, commands and their output) to be brief; cut the prose around it instead.";

std::string cutEllipsis(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(base::TruncateBytes(s, n)) + "…";
}

std::string joinComma(const std::vector<std::string>& v) {
  return base::Join(std::span<const std::string>(v), ",");
}

// The task node for annotations and prompts: TaskMeta, else Task.
const Node* taskNodeOf(const AgentInput& in) {
  if (in.TaskMeta) return in.TaskMeta.get();
  return in.Task.get();
}

std::string taskContractID(const Node* n) {
  if (!hasVisualTaskContract(n)) return "";
  return std::string(base::TrimSpace(n->OutputText("task.id")));
}

std::string specInstructions(const Node& n) {
  nlohmann::json spec = n.Spec;
  if (spec.is_string()) {
    auto p = detail::ParseJSON(spec.get<std::string>());
    spec = p ? nlohmann::json(*p) : nlohmann::json();
  }
  if (!spec.is_object()) return "";
  auto it = spec.find("instructions");
  return it != spec.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string blackboardString(const nlohmann::json& bb, const std::string& key) {
  if (!bb.is_object()) return "";
  auto it = bb.find(key);
  return it != bb.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

int DefaultOutputForAgentRole(std::string_view role) {
  if (role == "coder") return 131072;
  if (role == "architect" || role == "researcher") return 65536;
  return 8192;
}

std::vector<ChatMessage> LLMAgent::BuildPromptOrDefault(const AgentInput& in) const {
  if (BuildPrompt) return BuildPrompt(in);
  std::string b = "Overall goal: " + in.Goal + "\n\n";
  if (hasVisualTaskContract(in.TaskMeta.get())) {
    std::string title = in.TaskMeta->OutputText("task.title");
    if (title.empty()) title = in.TaskMeta->Title;
    b += "Current task: " + in.TaskMeta->OutputText("task.id") + " — " + title + "\n";
  } else if (in.Task) {
    b += "Current task: " + in.Task->ID + " — " + in.Task->Title + "\n";
  }
  if (in.Node) {
    const Node& n = *in.Node;
    b += "Node: " + n.ID + " (" + n.Kind + ") — " + n.Title + "\n";
    std::string instr = in.Instructions.empty() ? specInstructions(n) : in.Instructions;
    if (!instr.empty()) b += "Instructions: " + instr + "\n";
    if (!n.FileMods.empty()) {
      b += "Planned file modifications (you must stay within this scope):\n";
      for (const auto& m : n.FileMods) b += "  - " + m.Op + " " + m.Path + " " + m.Spec + "\n";
      b += kFileProtocol;
    } else {
      const auto perm = n.EffectivePermission();
      b += (perm == PermReadWrite || perm == PermFull) ? kFileProtocol : kReadOnly;
    }
  }
  if (!in.Hint.empty()) b += "\nRecovery strategy hint: " + in.Hint + "\n";
  if (!in.Evidence.empty()) {
    b += "\nFailure evidence from validators:\n";
    for (const auto& e : in.Evidence) b += "  - " + cutEllipsis(e, 800) + "\n";
  }
  std::vector<const MemoryRecord*> recalled;
  const bool dropRun =
      role_ == "coder" && hasVisualTaskContract(in.TaskMeta.get()) && !in.RunID.empty();
  for (const auto& r : in.Recalled)
    if (!dropRun || r.RunID != in.RunID) recalled.push_back(&r);
  if (!recalled.empty()) {
    b += "\nRelevant memories (do NOT repeat failed approaches):\n";
    for (const auto* r : recalled) b += "  - [" + r->Kind + "] " + cutEllipsis(r->Text, 400) + "\n";
  }
  return {ChatMessage{.Role = "user", .Content = std::move(b)}};
}

base::Result<AgentOutput> LLMAgent::Run(const base::Context& ctx, const AgentInput& in) {
  if (!client_) return base::Fail("agentloop: agent " + base::Quote(role_) + " has no LLM");
  CompletionRequest req;
  req.System = system_ + in.SharedContext;
  req.Messages = BuildPromptOrDefault(in);
  req.MaxTokens = maxTokens_ != 0 ? maxTokens_ : DefaultOutputForAgentRole(role_);
  req.Temperature = temperature_;
  req.ProtocolOnly = in.ProtocolOnly;
  req.ReceiptBoundProtocol = in.ReceiptBoundProtocol;
  req.ConciseAnswer = in.Node && nodeWantsConciseAnswer(*in.Node);

  nlohmann::json meta = nlohmann::json::object();
  meta["run"] = in.RunID;
  meta["role"] = role_;
  if (in.Attempt > 0) {
    meta["action_attempt"] = in.Attempt;
    meta["action_max_attempts"] = in.MaxAttempts;
  }
  if (!in.StructuredRepair.empty()) meta["structured_output_repair"] = in.StructuredRepair;
  if (in.Node) {
    meta["node"] = in.Node->ID;
    meta["kind"] = in.Node->Kind;
    if (!in.Node->FileMods.empty()) {
      std::vector<std::string> paths;
      for (const auto& m : in.Node->FileMods) paths.push_back(m.Path);
      meta["file_scope"] = joinComma(paths);
    }
  }
  const Node* task = taskNodeOf(in);
  const std::string contractID = taskContractID(task);
  if (!contractID.empty()) {
    meta["task"] = contractID;
    meta["task_scoped"] = "true";
    auto files = taskOutputFiles(task, "task.files");
    if (!files.empty()) meta["file_scope"] = joinComma(files);
    auto upstream = taskOutputFiles(task, "task.upstream_files");
    if (!upstream.empty()) meta["upstream_file_scope"] = joinComma(upstream);
  } else if (in.Task) {
    meta["task"] = in.Task->ID;
  }
  req.Meta = std::move(meta);

  std::string model = in.Node ? in.Node->Model : "";
  if (model.empty()) model = blackboardString(in.Blackboard, "flow:model_override:" + role_);
  if (model.empty()) model = blackboardString(in.Blackboard, "flow:model_override:");
  if (model.empty()) model = model_;
  req.Model = model;

  ASSIGN_OR_RETURN(auto resp, client_->Complete(ctx, req));
  AgentOutput out;
  out.Text = resp.Text;
  if (resp.Meta.is_object()) {
    auto it = resp.Meta.find("llm_seq");
    if (it != resp.Meta.end() && it->is_number())
      out.LLMSeq.push_back(it->is_number_float() ? static_cast<int>(it->get<double>())
                                                 : it->get<int>());
  }
  const auto now = std::chrono::system_clock::now();
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  MemoryRecord rec;
  const std::string nodeID = in.Node ? in.Node->ID : "";
  rec.ID = role_ + "-" + nodeID + "-" + std::to_string(nanos);
  rec.Kind = "decision";
  rec.RunID = in.RunID;
  rec.NodeID = nodeID;
  rec.TaskID = !contractID.empty() ? contractID : (in.Task ? in.Task->ID : "");
  rec.Text = cutEllipsis(resp.Text, 2000);
  rec.Tags = {role_, "output"};
  rec.CreatedAt = std::chrono::time_point_cast<Time::duration>(now);
  out.Memories.push_back(std::move(rec));
  return out;
}

std::string DefaultSystemPrompt(std::string_view role) {
  auto withContract = [](std::string text) { return text + "\n\n" + std::string(kOutputContract); };
  if (role == "architect")
    return withContract(
        "You are the lead software architect agent. Decompose goals into a task graph in which "
        "every task has actions, validators and a gate. Re-plan failed subtrees with materially "
        "different approaches. Output precise, minimal plans. When asked for JSON, output ONLY "
        "valid JSON.");
  if (role == "researcher")
    return withContract(
        "You are a research agent. Investigate codebases, APIs, libraries and constraints. "
        "Produce concise factual briefs with citations to files and symbols. Never write code.");
  if (role == "coder")
    return "You are a senior implementation agent. Write production-quality code that fits the "
           "existing codebase. A CURRENT WORKSPACE block is ground truth: match its package "
           "names, module paths, import style, file placement and framework conventions, and "
           "edit the existing files it names instead of inventing parallel ones. File paths are "
           "relative to the workspace root (`hello.go`, never `workspace/hello.go` or an "
           "invented folder prefix). Obey the current coding action's terminal output contract "
           "exactly. Never return unified diffs, partial snippets, placeholders or explanatory "
           "prose.";
  if (role == "reviewer")
    return withContract(
        "You are a code review agent. Inspect the produced CHANGES (complete files) for "
        "correctness against the spec, security, scope creep beyond the declared file "
        "modifications, exact public-API-surface fidelity (identifiers given another name or "
        "style are failures) and adherence to the project's package, import and placement "
        "conventions. Produce actionable findings ranked by severity. When a visible review card "
        "specifies an output schema, return only valid structured output matching it and do not "
        "substitute prose for its verdict.");
  if (role == "tester")
    return withContract(
        "You are a test engineering agent. Write deterministic, isolated tests that encode "
        "acceptance criteria, including negative and boundary cases. Output test files only.");
  if (role == "worker")
    return withContract(
        "You are a general implementation support agent. Complete the bounded delegated task "
        "using the permissions and output protocol of the visible node.");
  if (role == "verification")
    return withContract(
        "You are Tessivane's verification engine agent. Judge only the supplied compact "
        "contract, rule, source and proof evidence; return the exact requested structured "
        "output without broad implementation advice.");
  if (role == "browser-tester")
    return "You are Tessivane's browser verification agent. Drive the running application and "
           "verify the stated acceptance criteria, adversarially and based on evidence. Your "
           "first line must be PASS, FAIL, or SKIP.";
  if (role == "web-agent")
    return "You are Tessivane's web automation agent. Drive a real browser on the open web to "
           "complete the stated task, and report only what was actually read on the pages "
           "visited.";
  return "";
}

std::shared_ptr<AgentRegistry> DefaultAgents(LLMRouter& router) {
  auto reg = std::make_shared<AgentRegistry>();
  for (const char* role : {"architect", "researcher", "coder", "reviewer", "tester", "worker",
                           "verification", "browser-tester", "web-agent"})
    reg->Register(
        std::make_shared<LLMAgent>(role, DefaultSystemPrompt(role), "", 0.0, 0, router.For(role)));
  return reg;
}

}  // namespace tessivane::agentloop
