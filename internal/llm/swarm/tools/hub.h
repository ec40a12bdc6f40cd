// The tool hub: the working context of one model-driven agent and the tools it may call over that
// context (workspace files, allowlisted commands, project context, skills, the web, the in-app
// browser, a to-do list and the run's working memory). A hub is a plain value; every registered
// tool keeps its own copy. With a guardian present, every call is authorised and audited by it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/base/process.h"
#include "internal/llm/llm.h"

namespace tessivane::guardian {
class Guardian;
}

namespace tessivane::llm::swarm::tools {

// One tool definition: name, description and argument schema sent to the model, and the one-line
// hint of the tool guide.
struct ToolDef {
  std::string Name;
  std::string Description;
  std::string Parameters;  // raw JSON schema
  std::string When;
};

// One enabled skill as listed to agents.
struct SkillCatalogEntry {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Framework;
  std::string Family;
  std::string Role;
  std::string Platforms;
  std::string Source;
};

// The client of the shared memory service.
class RecolloClient {
 public:
  virtual ~RecolloClient() = default;
  virtual base::Status Remember(const base::Context& ctx, std::string_view project_id,
                                std::string_view content, std::string_view source) = 0;
  virtual base::Result<std::string> Search(const base::Context& ctx, std::string_view project_id,
                                           std::string_view query) = 0;
};

// Turns repeated denials by one rule into a policy conflict that ends the agent's tool loop.
class PolicyGuard {
 public:
  int Threshold = 0;  // zero or less means 3
  std::vector<std::string> Overrides;

  // Passes a tool call's error through the guard; returns the error to report.
  std::optional<base::Error> observe(std::optional<base::Error> err);

 private:
  std::mutex mu_;
  std::string lastRule_;
  int streak_ = 0;
};

// The working memory shared by the nodes of one run: dot-separated keys, text values.
class WorkingMemory {
 public:
  void Set(std::string_view key, std::string value);
  // Adds "- item" as a line of the key's list value unless an equal item is there already.
  void Append(std::string_view key, std::string_view item);
  std::optional<std::string> Get(std::string_view key) const;
  // The entries whose key equals the prefix or begins with the prefix and "." (all for "").
  std::map<std::string, std::string> List(std::string_view prefix) const;
  std::map<std::string, std::string> Snapshot() const { return List(""); }
  std::string Render() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> entries_;
};

// Trimmed, dots removed at both ends.
std::string normalizeMemoryKey(std::string_view key);
// The value with its trailing line feeds removed and four spaces before each line.
std::string indentMemoryValue(std::string_view value);

struct TodoItem {
  std::string Content;
  std::string Status;  // "pending", "in_progress" or "completed"
  bool operator==(const TodoItem&) const = default;
};

// One agent's checklist for its task.
class TodoStore {
 public:
  void Seed(const std::vector<TodoItem>& items);
  void Set(const std::vector<TodoItem>& items);
  std::vector<TodoItem> Items() const;

 private:
  mutable std::mutex mu_;
  std::vector<TodoItem> items_;
};
std::vector<TodoItem> normalizeTodos(const std::vector<TodoItem>& items);
std::string renderTodos(const std::vector<TodoItem>& items);

// The working context of one agent.
// Starts a tool's child process; a role that may not change the workspace gets one that confines
// the child (see ConfinedStarter).
using ProcessStarter =
    std::function<base::Result<base::Process>(const base::Context&, base::Command)>;

// A starter that confines children to writing below `writable` (no network); it fails closed
// where this machine cannot confine.
ProcessStarter ConfinedStarter(std::vector<std::string> writable);

struct Hub {
  std::string WorkDir;
  std::string ProjectRoot;
  std::string TmpDir;
  std::string SwarmID;
  std::string TaskID;
  std::string AgentType;
  std::shared_ptr<guardian::Guardian> Guardian;
  std::shared_ptr<PolicyGuard> Policy;
  std::shared_ptr<RecolloClient> Recollo;
  std::string RecolloProjectID;
  std::function<std::map<std::string, base::Json>()> IndexStatusFn;
  std::function<base::Result<std::map<std::string, base::Json>>(const std::vector<std::string>&)>
      VerifyStatusFn;
  std::function<base::Result<std::string>(std::string_view query, int limit)> FindFn;
  std::function<std::tuple<std::string, std::string, bool>(std::string_view id)> DocumentFetchFn;
  std::function<std::pair<std::string, bool>(std::string_view id)> SwarmStatusFn;
  std::function<std::pair<std::string, bool>(std::string_view name)> SkillFetchFn;
  std::function<std::pair<std::string, bool>(std::string_view ref, std::string_view path)>
      ChangeSetFetchFn;
  std::function<std::vector<SkillCatalogEntry>()> SkillCatalogFn;
  std::shared_ptr<TodoStore> Todos;
  std::shared_ptr<tools::WorkingMemory> WorkingMemory;
  std::string CoEditFile;
  std::function<void(const std::string&, const std::string&, const std::string&)> OnCoEdit;
  std::function<base::Status(std::string_view path)> DenyWrite;
  std::vector<std::string> LockedPaths;
  // How run_command and python_execution start their child; unset, unconfined.
  ProcessStarter StartProcess;

  // Registration groups; registry refusals (a second tool of one name) are ignored.
  void Register(llm::ToolRegistry* registry, std::string_view role) const;
  void RegisterInspectionTools(llm::ToolRegistry* registry) const;
  void RegisterCoderTools(llm::ToolRegistry* registry) const;
  void RegisterWebTools(llm::ToolRegistry* registry) const;
  void RegisterCoEditTool(llm::ToolRegistry* registry) const;
  void RegisterRunCommandTool(llm::ToolRegistry* registry) const;
  void RegisterWorkingMemoryTools(llm::ToolRegistry* registry) const;
  void RegisterBrowserTools(llm::ToolRegistry* registry) const;

  // The registry entry of one definition, its handler guarded when a guardian is present.
  llm::Tool bind(const ToolDef& def) const;
  // The handler of a tool name over a copy of this hub.
  llm::ToolExecute handler(std::string_view name) const;
  // The context sent to the guardian with each call.
  base::Json toolContext() const;

  // Paths (workspace_paths.cpp).
  base::Result<std::string> safePath(std::string_view path) const;
  // The resolved path and true when `path` lies in the scratch folder.
  std::pair<base::Result<std::string>, bool> tmpDirPath(std::string_view path) const;
  base::Result<std::pair<std::string, bool>> projectRelativePath(std::string_view path) const;
  base::Result<std::string> workspaceRelPath(std::string_view path) const;

  // Handlers.
  base::Result<std::string> listDirectory(const base::Context&, std::string_view args) const;
  base::Result<std::string> fileTree(const base::Context&, std::string_view args) const;
  base::Result<std::string> grepSearch(const base::Context&, std::string_view args) const;
  base::Result<std::string> readFile(const base::Context&, std::string_view args) const;
  base::Result<std::string> writeFile(const base::Context&, std::string_view args) const;
  base::Result<std::string> editFile(const base::Context&, std::string_view args) const;
  base::Result<std::string> moveFile(const base::Context&, std::string_view args) const;
  base::Result<std::string> deleteFile(const base::Context&, std::string_view args) const;
  base::Result<std::string> editActiveFile(const base::Context&, std::string_view args) const;
  base::Result<std::string> runCommand(const base::Context&, std::string_view args) const;
  base::Result<std::string> commandWorkDir(std::string_view cwd) const;
  base::Result<std::string> getIndexStatus(const base::Context&, std::string_view args) const;
  base::Result<std::string> verifyStatus(const base::Context&, std::string_view args) const;
  base::Result<std::string> getArchitectureOverview(const base::Context&,
                                                    std::string_view args) const;
  base::Result<std::string> getArchitectureSubgraph(const base::Context&,
                                                    std::string_view args) const;
  base::Result<std::string> getArchitectureNode(const base::Context&, std::string_view args) const;
  base::Result<std::string> searchArchitecture(const base::Context&, std::string_view args) const;
  base::Result<std::string> findInCodebase(const base::Context&, std::string_view args) const;
  base::Result<std::string> recolloSearch(const base::Context&, std::string_view args) const;
  base::Result<std::string> recolloRemember(const base::Context&, std::string_view args) const;
  base::Result<std::string> memorySet(const base::Context&, std::string_view args) const;
  base::Result<std::string> memoryAppend(const base::Context&, std::string_view args) const;
  base::Result<std::string> memoryGet(const base::Context&, std::string_view args) const;
  base::Result<std::string> todoWrite(const base::Context&, std::string_view args) const;
  base::Result<std::string> webFetch(const base::Context&, std::string_view args) const;
  base::Result<std::string> webSearch(const base::Context&, std::string_view args) const;
  base::Result<std::string> findSkills(const base::Context&, std::string_view args) const;
  base::Result<std::string> getSkill(const base::Context&, std::string_view args) const;
  base::Result<std::string> browserNavigate(const base::Context&, std::string_view args) const;
  base::Result<std::string> browserSnapshot(const base::Context&, std::string_view args) const;
  base::Result<std::string> browserFind(const base::Context&, std::string_view args) const;
  base::Result<std::string> browserClick(const base::Context&, std::string_view args) const;
  base::Result<std::string> browserType(const base::Context&, std::string_view args) const;
  base::Result<std::string> browserRead(const base::Context&, std::string_view args) const;
  base::Result<std::string> browserScreenshot(const base::Context&, std::string_view args) const;

  std::string projectRootOrWorkDir() const { return ProjectRoot.empty() ? WorkDir : ProjectRoot; }
  std::string browserKey() const { return SwarmID.empty() ? "default" : SwarmID; }
};

// The catalogue entry of a tool name (nullopt for names outside the catalogue).
std::optional<ToolDef> ToolDefFor(std::string_view name);
// The tool set of a role (matched exactly); empty for an unknown role.
std::vector<ToolDef> ToolsForRole(std::string_view role);
std::string ToolGuideForRole(std::string_view role);
// The guide text of the given definitions (heading alone for none).
std::string ToolGuide(const std::vector<ToolDef>& defs);
// The names of the registration groups.
const std::vector<std::string>& InspectionToolNames();
const std::vector<std::string>& CoderToolNames();
const std::vector<std::string>& WebToolNames();
const std::vector<std::string>& WorkingMemoryToolNames();
const std::vector<std::string>& BrowserToolNames();
std::vector<ToolDef> ToolDefsFor(const std::vector<std::string>& names);

// The text without file-block marker lines, and how many were removed.
std::pair<std::string, int> stripProtocolMarkerLines(std::string_view text);

// ---- Workspace path safety (workspace_paths.cpp) ------------------------------------------------

base::Result<std::string> SafePath(std::string_view root, std::string_view path);
base::Result<std::string> resolveExistingPath(std::string_view path);
bool pathWithin(std::string_view root, std::string_view path);
bool isSensitiveWorkspaceName(std::string_view name);
bool isSensitiveWorkspacePath(std::string_view path);
std::string sensitiveWorkspacePathFromText(std::string_view text);
bool ShouldSkipName(std::string_view name, bool is_dir);
bool ShouldSkipRelPath(std::string_view rel);
// Files below `start` (resolved inside `root`) whose base names match `glob`, relative to root.
base::Result<std::vector<std::string>> WalkMatch(std::string_view root, std::string_view start,
                                                 std::string_view glob, int max_depth,
                                                 int max_entries);

// ---- Commands (command_tools.cpp)
// -----------------------------------------------------------------

// The command with the diagnostic -timeout of `go test`, and that time-out (zero: unchanged).
std::pair<std::string, std::chrono::seconds> goTestCommandWithDiagnosticTimeout(
    std::string_view command, std::chrono::nanoseconds remaining);
std::string commandSuggestion(std::string_view command);
// Who a command's time-out belongs to ("go test", "host" or "") and its seconds: the go test
// time-out when one was put into the command and its panic is in the output, else the host limit
// when the command's deadline passed.
std::pair<std::string, int64_t> commandTimeoutAttribution(bool deadline_exceeded,
                                                          std::string_view output,
                                                          std::chrono::seconds limit,
                                                          std::chrono::seconds diagnostic);

struct PythonRun {
  int ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  std::string Script;
};
base::Result<PythonRun> RunPython(const base::Context& ctx, std::string_view workdir,
                                  std::string_view code, std::string_view path,
                                  const std::vector<std::string>& args, int timeout_seconds,
                                  const ProcessStarter& start = nullptr);

// ---- Web search target (web_skill_tools.cpp)
// ------------------------------------------------------

// The scheme and host of the web-search service (path /res/v1/web/search is appended). Settable
// for tests and deployments.
void SetBraveSearchBaseURL(std::string url);
std::string BraveSearchBaseURL();
// The hosted search target of a hub: endpoint and bearer token, or nullopt.
extern std::function<std::optional<std::pair<std::string, std::string>>(const Hub&)>
    hostedSearchTarget;

// ---- Browser artifacts (browser_tools.cpp)
// --------------------------------------------------------

std::string agentloopRunsDir();
// Saves a screenshot of the existing session of `key` ("default" when empty); "" when there is
// none or it fails.
std::string CaptureBrowserScreenshot(const base::Context& ctx, std::string_view key);
base::Result<std::string> ReadRunArtifact(std::string_view key, std::string_view path);

// ---- Argument helpers (tool_args.cpp)
// -------------------------------------------------------------

namespace detail {
// Parses the argument text as a JSON object; an error for anything else.
base::Result<base::Json> decodeArgs(std::string_view args);
// Outside JSON with a nesting cap; a discarded value when it does not decode.
base::Json parseOrDiscard(std::string_view text);
// The member of `obj` whose key equals `key` without regard to case (null when absent).
const base::Json* field(const base::Json& obj, std::string_view key);
// Typed reads matching keys without regard to case; a wrong type is an error.
base::Result<std::string> str(const base::Json& obj, std::string_view key);
base::Result<int64_t> integer(const base::Json& obj, std::string_view key);
base::Result<bool> boolean(const base::Json& obj, std::string_view key);
// Go-style JSON text (sorted keys for maps, <>& escaped).
std::string marshal(const base::Json& v);
std::string marshal(const base::OrderedJson& v);
std::string notFound(std::string_view tool, std::string_view path, std::string_view reason,
                     std::string_view suggestion);
}  // namespace detail

}  // namespace tessivane::llm::swarm::tools
