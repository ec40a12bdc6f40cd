#include "services/agentloop/tool_loops.h"

#include <algorithm>
#include <cstdlib>

#include "internal/agentloop/engine.h"
#include "internal/base/strings.h"
#include "internal/guardian/guardian.h"
#include "internal/llm/llm.h"
#include "internal/paths/folders.h"
#include "internal/skills/skill_search.h"
#include "internal/skills/skill_store.h"
#include "internal/base/files.h"
#include "services/agentloop/loop_model.h"
#include "services/agentloop/run_tmp.h"

namespace tessivane::services {
namespace {

namespace tools = llm::swarm::tools;

constexpr std::string_view kCoderToolsBlock =
    "\n\nYOU HAVE TOOLS — use them to ground and verify your work before you answer:\n"
    "• read_file / grep_search / file_tree / list_directory — inspect the real files you are to "
    "edit and the project's conventions (the exact package or module, import paths, how similar "
    "files are written). Do not guess what you can read.\n"
    "• write_file / edit_file / move_file / delete_file — the standard file tools and the "
    "preferred way to make changes: write_file for a complete new or fully rewritten file, "
    "edit_file for an exact search/replace change, move_file to rename, delete_file only when "
    "the task explicitly removes a file. Every write is confined to the current visual card's "
    "APPROVED FILE SCOPE; a write outside it is restored before the final response and triggers "
    "a corrected retry. Repair the current card instead of rewriting a sibling card. The host "
    "captures and records the approved bytes you write with tools, so do not restate them.\n"
    "• run_command / python_execution — the working directory is the project root. Run the "
    "build and the existing tests first to see the actual state (e.g. `go build ./...`, `go test "
    "./...`, `npm test`) and, once your change is on disk, run the tests to prove that it builds "
    "and passes before you finish.\n"
    "• get_architecture_overview / search_architecture / get_architecture_node — when the "
    "project has an architecture index (check get_index_status), navigate it to the exact "
    "types, functions and symbols you need, then drill into the node before editing; on "
    "projects without an index they do nothing.\n"
    "• find_skills(query) / get_skill(name) — when the work involves a framework, language or "
    "toolchain whose playbook is not already in the bound project instructions: search first, "
    "then load exactly one body; never a foreign framework's.\n"
    "The <<<FILE>>> protocol remains available as the final-response fallback, but the file "
    "tools are the primary path.";

constexpr std::string_view kCoderFinish =
    "\n\nDo not expose analysis or chain-of-thought in a coder response. Prefer making and "
    "verifying the complete approved change through the available tools. If you changed approved "
    "files through tools, finish with only WORKSPACE READY; the host will record their exact "
    "bytes. If you did not write through tools, return COMPLETE <<<FILE path>>> … <<<END>>> "
    "blocks with no prose or markdown fences.";

constexpr std::string_view kResearchBlock =
    "\n\nYOU HAVE RESEARCH TOOLS — your brief must be grounded in what you actually inspected:\n"
    "- CODEBASE FIRST (when a workspace is available): use file_tree, grep_search and read_file "
    "to establish the current state relevant to the goal — existing files, symbols and routes, "
    "conventions, and the exact integration points a coder would touch; use the architecture "
    "tools to place the feature in the system.\n"
    "- LIVE DOCS SECOND: use web_search to find the official documentation or standards, then "
    "web_fetch, or browser_navigate with browser_read, to open the exact pages for the "
    "frameworks and interfaces involved (the version the project uses when its manifest shows "
    "it). Record the URL of every page you open, and cite only pages you actually opened.\n"
    "- NEVER invent sources: a claim you could not verify is labeled UNVERIFIED, not cited.";

std::string runAnnotation(const nlohmann::json& meta) {
  if (!meta.is_object()) return "";
  auto it = meta.find("run");
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int loopMaxTokens(int requested) {
  return requested >= 1 && requested <= 8192 ? requested : 8192;
}

std::vector<tools::ToolDef> defs(const std::vector<std::string>& names) {
  return tools::ToolDefsFor(names);
}

}  // namespace

bool loopCoderToolsDisabled() {
  const char* v = std::getenv("TESSIVANE_LOOP_CODER_TOOLS");
  return v && base::TrimSpace(v) == "0";
}

bool loopResearchToolsDisabled() {
  const char* v = std::getenv("TESSIVANE_LOOP_RESEARCH_TOOLS");
  return v && std::string_view(v) == "0";
}

std::pair<int, int> coderToolBudget(const nlohmann::json& meta) {
  int n = 0;
  if (meta.is_object())
    if (auto it = meta.find("file_scope"); it != meta.end() && it->is_string()) {
      const std::string& scope = it->get_ref<const std::string&>();
      for (auto part : base::Split(scope, ","))
        if (!base::TrimSpace(part).empty()) ++n;
    }
  return {std::min(8 + n, 40), std::min(12 + 2 * n, 80)};
}

std::string coderToolPrompt(std::string_view system) {
  std::string out(base::TrimSpace(system));
  out += kCoderToolsBlock;
  out += tools::ToolGuide(defs(tools::InspectionToolNames()));
  out += tools::ToolGuide(defs({"write_file", "edit_file", "move_file", "delete_file"}));
  out += kCoderFinish;
  return out;
}

std::string researcherToolPrompt(std::string_view system, bool with_workspace) {
  std::string out(base::TrimSpace(system));
  out += kResearchBlock;
  std::vector<std::string> names;
  if (with_workspace) names = tools::InspectionToolNames();
  for (const auto* group :
       {&tools::BrowserToolNames(), &tools::WebToolNames(), &tools::WorkingMemoryToolNames()})
    names.insert(names.end(), group->begin(), group->end());
  out += tools::ToolGuide(defs(names));
  out += loopReasoningSuffix();
  return out;
}

std::vector<llm::Message> convertLoopMessages(const std::vector<agentloop::ChatMessage>& msgs) {
  std::vector<llm::Message> out;
  for (const auto& m : msgs) {
    llm::Message o;
    o.Role = (m.Role == "system" || m.Role == "assistant") ? m.Role : "user";
    o.Content = (m.Role == "tool" && !m.Name.empty()) ? "[tool " + m.Name + " result]\n" + m.Content
                                                      : m.Content;
    out.push_back(std::move(o));
  }
  return out;
}

std::pair<std::string, bool> FetchEnabledSkillBody(std::string_view name) {
  auto dir = paths::AppDataDir();
  return skills::FetchEnabledSkillBody(dir ? *dir : std::string(), name);
}

std::vector<tools::SkillCatalogEntry> EnabledSkillCatalog() {
  auto dir = paths::AppDataDir();
  std::vector<tools::SkillCatalogEntry> out;
  for (const auto& s : skills::LoadEnabled(dir ? *dir : std::string()))
    out.push_back(
        {s.id, s.name, s.description, s.framework, s.family, s.role, s.platforms, s.source});
  return out;
}

std::shared_ptr<tools::PolicyGuard> guardianLoopLLM::policyGuard() const {
  auto guard = std::make_shared<tools::PolicyGuard>();
  guard->Threshold = 3;
  if (overridesFn) guard->Overrides = overridesFn();
  return guard;
}

namespace {

// The hub fields both loops share.
tools::Hub loopHub(const guardianLoopLLM& c, const std::string& run, const std::string& role) {
  tools::Hub h;
  h.WorkDir = c.workdir;
  h.ProjectRoot = c.workdir;
  h.TmpDir = RunTmpDir(c.workdir, run);
  h.SwarmID = run;
  h.AgentType = role;
  h.Guardian = c.g;
  h.Policy = c.policyGuard();
  h.WorkingMemory = c.wm;
  h.SkillFetchFn = [](std::string_view name) { return FetchEnabledSkillBody(name); };
  h.SkillCatalogFn = [] { return EnabledSkillCatalog(); };
  return h;
}

guardian::ChatWithToolsRequest loopRequest(const guardianLoopLLM& c, const std::string& model,
                                           const std::string& prompt,
                                           std::vector<llm::Message> msgs,
                                           std::shared_ptr<llm::ToolRegistry> registry,
                                           const agentloop::CompletionRequest& req) {
  guardian::ChatWithToolsRequest r;
  r.ModelID = model;
  r.SystemPrompt = prompt;
  r.Messages = std::move(msgs);
  r.Tools = std::move(registry);
  r.Temperature = req.Temperature;
  r.MaxTokens = loopMaxTokens(req.MaxTokens);
  r.Context = req.Meta.is_object() ? req.Meta : nlohmann::json::object();
  r.DisableTransportRetries = true;
  r.ContextMode = c.contextMode == "isolated" ? "isolated" : loopContextMode(req);
  return r;
}

}  // namespace

base::Result<agentloop::CompletionResponse> guardianLoopLLM::completeCoderWithTools(
    const base::Context& ctx, const std::string& model, const std::string& src,
    const std::string& system, const agentloop::CompletionRequest& req) {
  const std::string run = runAnnotation(req.Meta);
  tools::Hub hub = loopHub(*this, run, "coder");
  if (verifyStatusFn) {
    hub.VerifyStatusFn = [fn = verifyStatusFn, ctx, dir = workdir](
                             const std::vector<std::string>& paths) { return fn(ctx, dir, paths); };
  }
  auto registry = llm::NewToolRegistry();
  hub.RegisterCoderTools(registry.get());

  const std::string prompt = coderToolPrompt(system);
  auto msgs = attachGoalImages(convertLoopMessages(req.Messages), model);
  auto r = loopRequest(*this, model, prompt, msgs, registry, req);
  const auto [rounds, calls] = coderToolBudget(req.Meta);
  r.MaxRounds = rounds;
  r.MaxToolCalls = calls;
  size_t history = prompt.size() + 64000;
  size_t messageChars = 0;
  for (const auto& m : msgs) {
    history += m.Role.size() + m.Content.size();
    messageChars += m.Content.size();
  }
  r.HistoryCharBudget = static_cast<int>(history);
  r.Thinking = llm::ThinkingOff;
  r.Source = src + ".coder";

  auto out = g->ChatWithTools(ctx, r);
  if (out.Err) return std::unexpected(*out.Err);
  agentloop::CompletionResponse resp;
  resp.Text = out.Response.Content;
  resp.Thinking = out.Response.Thinking;
  resp.Usage.Input = out.Response.InputTokens;
  resp.Usage.Output = out.Response.OutputTokens;
  resp.Meta = nlohmann::json::object();
  resp.Meta["effective_system_chars"] = prompt.size();
  resp.Meta["effective_message_chars"] = messageChars;
  if (out.Response.ToolCalls >= 0) resp.Meta["tool_calls"] = out.Response.ToolCalls;
  return resp;
}

base::Result<agentloop::CompletionResponse> guardianLoopLLM::completeResearcher(
    const base::Context& ctx, const std::string& model, const std::string& src,
    const std::string& system, const agentloop::CompletionRequest& req) {
  const std::string run = runAnnotation(req.Meta);
  tools::Hub hub = loopHub(*this, run, "researcher");
  auto registry = llm::NewToolRegistry();
  const bool withWorkspace = !workdir.empty();
  if (withWorkspace) {
    // A researcher reads and runs but never changes the project: its commands run confined,
    // writable only in the run's scratch folder.
    std::vector<std::string> writable;
    if (!hub.TmpDir.empty() && base::MkdirAll(hub.TmpDir)) writable.push_back(hub.TmpDir);
    hub.StartProcess = tools::ConfinedStarter(std::move(writable));
    hub.RegisterInspectionTools(registry.get());
  }
  hub.RegisterWorkingMemoryTools(registry.get());
  hub.RegisterBrowserTools(registry.get());
  hub.RegisterWebTools(registry.get());

  const std::string prompt = researcherToolPrompt(system, withWorkspace);
  auto msgs = attachGoalImages(convertLoopMessages(req.Messages), model);
  auto r = loopRequest(*this, model, prompt, std::move(msgs), registry, req);
  r.MaxRounds = 10;
  r.MaxToolCalls = 24;
  r.Source = src + ".researcher";

  auto out = g->ChatWithTools(ctx, r);
  if (out.Err) return std::unexpected(*out.Err);
  agentloop::CompletionResponse resp;
  resp.Text = out.Response.Content;
  resp.Thinking = out.Response.Thinking;
  resp.Usage.Input = out.Response.InputTokens;
  resp.Usage.Output = out.Response.OutputTokens;
  resp.Meta = nlohmann::json::object();
  return resp;
}

}  // namespace tessivane::services
