#include "internal/llm/swarm/tools/hub.h"

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/guardian/guardian.h"

namespace tessivane::llm::swarm::tools {
namespace {

constexpr std::string_view kEmptySchema = R"({"type":"object","properties":{}})";

// The element-query properties shared by the locating browser tools.
constexpr std::string_view kLocatorProperties =
    R"("query":{"type":"string","description":"visible name/text/id/test-id to match"},)"
    R"("role":{"type":"string"},"text":{"type":"string"},"id":{"type":"string"},)"
    R"("testid":{"type":"string"},"placeholder":{"type":"string"},"css":{"type":"string"},)"
    R"("exact":{"type":"boolean"})";

const std::string& locatorSchema() {
  static const std::string s =
      R"({"type":"object","properties":{)" + std::string(kLocatorProperties) + "}}";
  return s;
}

const std::string& typeSchema() {
  static const std::string s = R"({"type":"object","properties":{)" +
                               std::string(kLocatorProperties) +
                               R"(,"value":{"type":"string"},"clearFirst":{"type":"boolean"}},)"
                               R"("required":["value"]})";
  return s;
}

const std::vector<ToolDef>& catalogue() {
  static const std::vector<ToolDef> defs = {
      {"list_directory", "List immediate children of a workspace-relative directory.",
       R"J({"type":"object","properties":{"path":{"type":"string","description":"Workspace-relative directory; empty for the root"}}})J",
       "The immediate children of one directory — a quick peek; for anything recursive use "
       "file_tree instead."},
      {"file_tree",
       "Walk the workspace file tree recursively (like find). Returns relative paths; optional "
       "glob filter, depth and entry caps.",
       R"J({"type":"object","properties":{"path":{"type":"string"},"glob":{"type":"string"},"maxDepth":{"type":"integer"},"maxEntries":{"type":"integer"}}})J",
       "Orient in an unfamiliar workspace or find files BY NAME/GLOB; for finding files by their "
       "CONTENT use grep_search."},
      {"grep_search",
       "Regex search over file CONTENTS under a workspace path (like grep -r). Returns matching "
       "path:line snippets.",
       R"J({"type":"object","properties":{"pattern":{"type":"string"},"path":{"type":"string"},"glob":{"type":"string"}},"required":["pattern"]})J",
       "Find code by CONTENT (where a symbol is defined/used, a string, a route) — the default "
       "code-search; file_tree finds by filename, find_in_codebase queries the semantic index."},
      {"read_file",
       "Read a UTF-8 workspace file; optional 1-based lineStart/lineEnd slice for large files.",
       R"J({"type":"object","properties":{"path":{"type":"string"},"lineStart":{"type":"integer"},"lineEnd":{"type":"integer"}},"required":["path"]})J",
       "Read the REAL current content before editing or asserting anything about a file — never "
       "rely on memory of it."},
      {"write_file",
       "Write UTF-8 content to a workspace-relative path. Parent directories are created "
       "automatically.",
       R"J({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"]})J",
       "Persist a complete new file, or fully replace one you mean to rewrite end-to-end; for "
       "changing part of a file use edit_file."},
      {"edit_file",
       "Apply exact-match replacements to one workspace file. Each edit's old_string must occur "
       "EXACTLY once — zero matches means the content was guessed, multiple means it is "
       "ambiguous; both are reported so you can re-read the exact lines and retry.",
       R"J({"type":"object","properties":{"path":{"type":"string"},"edits":{"type":"array","items":{"type":"object","properties":{"old_string":{"type":"string"},"new_string":{"type":"string"}},"required":["old_string","new_string"]}}},"required":["path","edits"]})J",
       "Change part of an existing file without rewriting it whole — the standard "
       "search/replace edit."},
      {"move_file",
       "Rename a workspace-relative path to another workspace-relative path (parent directories "
       "created). The destination must not already exist.",
       R"J({"type":"object","properties":{"source":{"type":"string"},"destination":{"type":"string"}},"required":["source","destination"]})J",
       "Rename or relocate a file or directory inside the workspace."},
      {"delete_file", "Delete one workspace file. Locked or seeded paths are denied.",
       R"J({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})J",
       "Remove a file the task explicitly wants gone (never use it to clear a compiler error)."},
      {"edit_active_file",
       "Edit the ONE file the user has open right now (its path is fixed by the app — you "
       "cannot pick a different file). Exact-string replacement: `find` must match the current "
       "file content exactly (including whitespace) and exactly once, unless `replace_all` is "
       "true. Keep edits small and reviewable; describe what you changed in your reply.",
       R"J({"type":"object","properties":{"find":{"type":"string"},"replace":{"type":"string"},"replace_all":{"type":"boolean"}},"required":["find","replace"]})J",
       "The user asks you to change, refactor, or fix something IN THE FILE THEY ARE LOOKING AT "
       "during a Follow-Me co-coding session. Anything spanning other files still needs a "
       "swarm."},
      {"run_command",
       "Run an allowlisted shell command in the workspace or the injected TMP_DIR scratch jail "
       "(go test, pnpm build, pnpm install, python3 -m http.server, git diff, etc.). Use cwd for "
       "subdirectories or TMP_DIR. No cd, pipes, chaining, or backgrounding.",
       R"J({"type":"object","properties":{"command":{"type":"string"},"cwd":{"type":"string","description":"Optional workspace-relative directory, or the exact injected absolute TMP_DIR scratch path, to run in instead of using cd."},"timeoutSeconds":{"type":"integer"}},"required":["command"]})J",
       "Build/test/inspect via the native commands of the project (go test, pnpm build, git "
       "diff) — the ground truth for whether it works."},
      {"python_execution",
       "Write and run Python 3 in the swarm workspace. Provide inline code and/or a workspace "
       "script path. Returns exitCode, stdout, stderr as JSON.",
       R"J({"type":"object","properties":{"code":{"type":"string","description":"Inline Python source to execute"},"path":{"type":"string","description":"Workspace-relative path to a .py script"},"args":{"type":"array","items":{"type":"string"},"description":"CLI args passed to the script"},"timeoutSeconds":{"type":"integer","description":"Max runtime (default 60, max 120)"}}})J",
       "Quick computation, data munging, or a scripted check where a one-off script beats shell "
       "plumbing."},
      {"todo_write",
       "Record and update your step-by-step checklist for THIS task. Send the full list each "
       "time with each step's status. Decompose the task into small concrete steps first, then "
       "mark each in_progress/completed as you go. Do not finish the task until every step is "
       "completed.",
       R"J({"type":"object","properties":{"todos":{"type":"array","items":{"type":"object","properties":{"content":{"type":"string","description":"a small concrete step"},"status":{"type":"string","enum":["pending","in_progress","completed"]}},"required":["content","status"]}}},"required":["todos"]})J",
       "First call of any multi-step task: decompose into concrete steps, then keep statuses "
       "honest as you work."},
      {"get_index_status",
       "Return Tessivane index stats (symbol/module/contract counts, status) for the project.",
       std::string(kEmptySchema),
       "Check whether the architecture index exists/is fresh before trusting the architecture "
       "tools."},
      {"verify_status",
       "Ask the Tessivane verification engine whether the code CURRENTLY passes: per-function "
       "verified/failing/unproven counts and the failing functions. This is a snapshot, NOT a "
       "regression report — a listed failure may predate your changes, so do not assume you "
       "caused it. Optionally scope to specific workspace paths.",
       R"J({"type":"object","properties":{"paths":{"type":"array","items":{"type":"string"},"description":"Workspace-relative paths to scope the check to. Omit for the whole project."}}})J",
       "Before claiming a task is complete, and after any change you believe fixes something — "
       "this is how you know you are done rather than guessing."},
      {"get_architecture_overview",
       "Load top-level systems/modules from the Tessivane architecture diagram for this "
       "project.",
       std::string(kEmptySchema),
       "The 30,000-ft map: start here to see the top-level modules of the system before "
       "drilling anywhere."},
      {"get_architecture_subgraph",
       "Drill into architecture diagram children of a parent node id (from overview).",
       R"J({"type":"object","properties":{"parentId":{"type":"string"}},"required":["parentId"]})J",
       "Expand ONE region of the map: children of a node id you got from the overview or a "
       "search."},
      {"get_architecture_node",
       "Inspect one architecture node by id: its own fields, parent, direct children, and the "
       "edges (relationships) it participates in. Use to navigate the graph without reading "
       "files.",
       R"J({"type":"object","properties":{"id":{"type":"string"}},"required":["id"]})J",
       "Inspect one known node id in depth (fields, parent, children, edges) — cheaper than "
       "reading its files."},
      {"search_architecture",
       "Search the architecture graph by name: returns nodes whose label/path/summary/id/kind "
       "match the query. The entry point for finding a node id to then inspect with "
       "get_architecture_node.",
       R"J({"type":"object","properties":{"query":{"type":"string"},"limit":{"type":"integer"}},"required":["query"]})J",
       "Find WHERE something lives in the system by name/summary — the entry point when you "
       "have a concept, not a path; grep_search when you have literal code text."},
      {"find_in_codebase", "Search indexed symbols and file paths in the Tessivane project index.",
       R"J({"type":"object","properties":{"query":{"type":"string"},"limit":{"type":"integer"}},"required":["query"]})J",
       "Query the indexed symbols/paths for a named symbol or file — precise when the index is "
       "fresh; fall back to grep_search when unsure."},
      {"recollo_search", "Semantic search shared Recollo memories for this project.",
       R"J({"type":"object","properties":{"query":{"type":"string"}},"required":["query"]})J",
       "Recall what prior swarms/agents learned about this project BEFORE re-discovering it "
       "yourself."},
      {"recollo_remember", "Save a markdown note to Recollo for other agents and future swarms.",
       R"J({"type":"object","properties":{"content":{"type":"string"}},"required":["content"]})J",
       "Leave durable knowledge for future agents at task end: decisions, gotchas, invariants — "
       "not transcripts."},
      {"load_resource",
       "Fetch the content behind a tessivane:// resource reference (a chip the user inserted). "
       "Supported: tessivane://document/<id>, tessivane://file/<path>, "
       "tessivane://fileline/<path>#L<start>-<end>, tessivane://selection/<path>#S<start>-<end>, "
       "tessivane://symbol/<path>#<name>, tessivane://rule/<checkId>, "
       "tessivane://component/<nodeId>, tessivane://skill/<name>, tessivane://mcp/<tool>, "
       "tessivane://swarm/<id>, tessivane://changes/<WORKTREE|sha>[#<path>]. Returns the "
       "document body, the file contents, the line slice, the file a selection or symbol lives "
       "in, the rule's identity, the architecture node with its parent/children/edges, the "
       "skill's full instructions, the swarm's live status, or a change set (the working tree "
       "or one commit, optionally one file): its files and a diff excerpt.",
       R"J({"type":"object","properties":{"uri":{"type":"string"}},"required":["uri"]})J",
       "When a message contains a tessivane:// reference and you need its actual content — "
       "prefer this over guessing."},
      {"find_skills",
       "Search enabled Tessivane playbooks by app framework, language, platform, or task. "
       "Returns compact catalog rows (name, framework, role, when-to-use) — never full "
       "instruction bodies. After a match, call get_skill with that exact name.",
       R"J({"type":"object","properties":{"query":{"type":"string"},"limit":{"type":"integer"},"framework":{"type":"string"},"role":{"type":"string"}}})J",
       "When the task involves an app framework, language, platform, or toolchain whose "
       "playbook is not already in the bound project instructions. Search first, then "
       "get_skill for exactly one match. Do not load a foreign framework for this project."},
      {"get_skill",
       "Load the full instruction body for ONE enabled playbook by exact name or id. Use after "
       "find_skills (or the AVAILABLE SKILLS catalog) names the playbook. Do not call this to "
       "dump every playbook.",
       R"J({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})J",
       "After find_skills or the AVAILABLE SKILLS catalog named the exact playbook you need. "
       "Load one body. Never load a second unless the task truly spans two toolchains."},
      {"web_fetch",
       "HTTP GET a public URL and return status, content-type, and body text (truncated for "
       "very large pages). For JS-heavy pages that need rendering, use the browser tools "
       "instead.",
       R"J({"type":"object","properties":{"url":{"type":"string"}},"required":["url"]})J",
       "Read a SPECIFIC page you already have the URL for (docs, changelogs, API refs) — "
       "usually right after web_search."},
      {"web_search",
       "Search the web (Brave) and return the top results: title, url, and snippet. Use to find "
       "current docs, APIs, library versions, error messages, or facts not in the codebase; "
       "then web_fetch a result url to read the page.",
       R"J({"type":"object","properties":{"query":{"type":"string"},"count":{"type":"integer"}},"required":["query"]})J",
       "Find current information you do NOT have a URL for (framework docs, versions, error "
       "messages); then web_fetch the best result."},
      {"browser_navigate",
       "Load a URL in the in-app browser (the session persists across calls). Use first and on "
       "every page change. Returns title + final URL.",
       R"J({"type":"object","properties":{"url":{"type":"string"}},"required":["url"]})J",
       "First browser call and every page change; the session persists, so navigate once and "
       "then act."},
      {"browser_snapshot",
       "List the page's interactive + structural elements (role, name, id, test-id, enabled) — "
       "an accessibility tree. Use to orient on a page and confirm expected elements exist.",
       std::string(kEmptySchema),
       "Orient on an unfamiliar page or verify expected structure exists — your "
       "accessibility-tree eyes."},
      {"browser_find",
       "Find elements by accessible NAME/ROLE/id/test-id/text. Returns matches ranked "
       "best-first. count=0 means it isn't there (often a real defect).",
       locatorSchema(),
       "Locate a specific element before acting on it; count=0 is evidence of absence, often "
       "the defect itself."},
      {"browser_click",
       "Click the best-matching control (button/link/checkbox…) located by name/role/id/text. "
       "VERIFY the result afterward with read/snapshot.",
       locatorSchema(),
       "Press the located control — then ALWAYS verify the effect with browser_read or "
       "browser_snapshot."},
      {"browser_type",
       "Type `value` into a field located by label/placeholder/role/id. React-compatible (fires "
       "input/change). Set clearFirst to replace existing text.",
       typeSchema(),
       "Fill a located field (React-safe); clearFirst to replace. Verify the value landed with "
       "browser_read."},
      {"browser_read",
       "Read an element's text/value to ASSERT an outcome (error appeared, total updated, list "
       "has N items).",
       locatorSchema(),
       "Assert an outcome by reading actual text/values — the browser equivalent of a test "
       "assertion."},
      {"browser_screenshot",
       "Capture a PNG of the current page for the evidence trail at the moment that proves a "
       "criterion (or its failure).",
       std::string(kEmptySchema),
       "Capture visual evidence at the exact moment a criterion passes or fails — the proof "
       "artifact."},
      {"memory_set",
       "Write a value to the SHARED swarm working memory at a dot-keypath (overwrites). Use for "
       "state other nodes need — e.g. `corrective_directive`, `tasks.<id>.status`, "
       "`nodes.<your_node_id>.<field>`.",
       R"J({"type":"object","properties":{"key":{"type":"string","description":"dot-keypath, e.g. corrective_directive or tasks.t1.status"},"value":{"type":"string"}},"required":["key","value"]})J",
       "Publish structured status/state a LATER node (or a retry of this one) must see. NOT the "
       "durable knowledge base — this is fast, in-run, and shared."},
      {"memory_append",
       "Append an item to a LIST in the shared working memory (de-duplicated). Use for "
       "`failed_approaches` — record what you TRIED and why it FAILED so no later lap repeats "
       "it.",
       R"J({"type":"object","properties":{"key":{"type":"string","description":"list keypath, e.g. failed_approaches"},"item":{"type":"string"}},"required":["key","item"]})J",
       "Accumulate a learning across recovery laps (a failed approach, a discovered "
       "constraint)."},
      {"memory_get",
       "Read from the shared working memory: a single key's value, or ALL keys under a prefix "
       "(pass a prefix like `tasks` or `` for everything).",
       R"J({"type":"object","properties":{"key":{"type":"string","description":"exact key, or a prefix to list a subtree, or empty for all"}}})J",
       "Check the current shared state/learnings before acting (e.g. read `failed_approaches` "
       "and `corrective_directive`)."},
  };
  return defs;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& roleSets() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> sets = {
      {"coder",
       {"todo_write",
        "get_index_status",
        "verify_status",
        "list_directory",
        "file_tree",
        "grep_search",
        "read_file",
        "load_resource",
        "write_file",
        "python_execution",
        "run_command",
        "web_search",
        "get_architecture_overview",
        "get_architecture_subgraph",
        "get_architecture_node",
        "search_architecture",
        "find_in_codebase",
        "recollo_search",
        "recollo_remember",
        "find_skills",
        "get_skill"}},
      {"tester",
       {"todo_write", "read_file", "list_directory", "file_tree", "grep_search", "python_execution",
        "run_command", "web_fetch", "web_search", "browser_navigate", "browser_snapshot",
        "browser_find", "browser_click", "browser_type", "browser_read", "browser_screenshot",
        "get_architecture_overview", "recollo_search"}},
      {"worker",
       {"todo_write",
        "list_directory",
        "file_tree",
        "grep_search",
        "read_file",
        "write_file",
        "run_command",
        "web_fetch",
        "web_search",
        "find_in_codebase",
        "get_architecture_overview",
        "get_architecture_subgraph",
        "get_architecture_node",
        "search_architecture",
        "get_index_status",
        "verify_status",
        "recollo_search",
        "recollo_remember",
        "find_skills",
        "get_skill"}},
      {"reviewer",
       {"todo_write", "read_file", "grep_search", "list_directory", "file_tree", "run_command",
        "find_in_codebase", "get_architecture_overview", "get_architecture_subgraph",
        "get_architecture_node", "search_architecture", "get_index_status", "verify_status",
        "recollo_search", "find_skills", "get_skill"}},
      {"architect",
       {"todo_write", "get_index_status", "verify_status", "get_architecture_overview",
        "get_architecture_subgraph", "get_architecture_node", "search_architecture",
        "recollo_search", "find_in_codebase", "list_directory", "read_file", "web_search",
        "find_skills", "get_skill"}},
      {"researcher",
       {"todo_write", "get_index_status", "verify_status", "list_directory", "file_tree",
        "grep_search", "read_file", "load_resource", "web_fetch", "web_search",
        "get_architecture_overview", "get_architecture_subgraph", "get_architecture_node",
        "search_architecture", "find_in_codebase", "recollo_search", "recollo_remember",
        "find_skills", "get_skill"}},
  };
  return sets;
}

void registerNames(const Hub& hub, llm::ToolRegistry* registry,
                   const std::vector<std::string>& names) {
  for (const auto& def : ToolDefsFor(names)) {
    llm::Tool t = hub.bind(def);
    // A refusal (a second tool of the same name) keeps the first registration.
    (void)llm::Register(registry, t.Name, t.Description, t.Parameters, std::move(t.Execute));
  }
}

using Method = base::Result<std::string> (Hub::*)(const base::Context&, std::string_view) const;

const std::map<std::string, Method, std::less<>>& methods() {
  static const std::map<std::string, Method, std::less<>> m = {
      {"list_directory", &Hub::listDirectory},
      {"file_tree", &Hub::fileTree},
      {"grep_search", &Hub::grepSearch},
      {"read_file", &Hub::readFile},
      {"write_file", &Hub::writeFile},
      {"edit_file", &Hub::editFile},
      {"move_file", &Hub::moveFile},
      {"delete_file", &Hub::deleteFile},
      {"edit_active_file", &Hub::editActiveFile},
      {"run_command", &Hub::runCommand},
      {"todo_write", &Hub::todoWrite},
      {"get_index_status", &Hub::getIndexStatus},
      {"verify_status", &Hub::verifyStatus},
      {"get_architecture_overview", &Hub::getArchitectureOverview},
      {"get_architecture_subgraph", &Hub::getArchitectureSubgraph},
      {"get_architecture_node", &Hub::getArchitectureNode},
      {"search_architecture", &Hub::searchArchitecture},
      {"find_in_codebase", &Hub::findInCodebase},
      {"recollo_search", &Hub::recolloSearch},
      {"recollo_remember", &Hub::recolloRemember},
      {"find_skills", &Hub::findSkills},
      {"get_skill", &Hub::getSkill},
      {"web_fetch", &Hub::webFetch},
      {"web_search", &Hub::webSearch},
      {"browser_navigate", &Hub::browserNavigate},
      {"browser_snapshot", &Hub::browserSnapshot},
      {"browser_find", &Hub::browserFind},
      {"browser_click", &Hub::browserClick},
      {"browser_type", &Hub::browserType},
      {"browser_read", &Hub::browserRead},
      {"browser_screenshot", &Hub::browserScreenshot},
      {"memory_set", &Hub::memorySet},
      {"memory_append", &Hub::memoryAppend},
      {"memory_get", &Hub::memoryGet},
  };
  return m;
}

}  // namespace

std::optional<ToolDef> ToolDefFor(std::string_view name) {
  for (const auto& d : catalogue())
    if (d.Name == name) return d;
  return std::nullopt;
}

std::vector<ToolDef> ToolDefsFor(const std::vector<std::string>& names) {
  std::vector<ToolDef> out;
  for (const auto& n : names)
    if (auto d = ToolDefFor(n)) out.push_back(std::move(*d));
  return out;
}

std::vector<ToolDef> ToolsForRole(std::string_view role) {
  auto it = roleSets().find(role);
  if (it == roleSets().end()) return {};
  return ToolDefsFor(it->second);
}

std::string ToolGuide(const std::vector<ToolDef>& defs) {
  std::string out = "\n\nTOOL GUIDE — which tool for which intent:\n";
  for (const auto& d : defs)
    if (!d.When.empty()) out += "- " + d.Name + ": " + d.When + "\n";
  return out;
}

std::string ToolGuideForRole(std::string_view role) {
  return ToolGuide(ToolsForRole(role));
}

const std::vector<std::string>& InspectionToolNames() {
  static const std::vector<std::string> v = {"list_directory",
                                             "file_tree",
                                             "grep_search",
                                             "read_file",
                                             "run_command",
                                             "python_execution",
                                             "get_index_status",
                                             "get_architecture_overview",
                                             "search_architecture",
                                             "get_architecture_node",
                                             "get_architecture_subgraph",
                                             "find_skills",
                                             "get_skill"};
  return v;
}

const std::vector<std::string>& CoderToolNames() {
  static const std::vector<std::string> v = [] {
    auto out = InspectionToolNames();
    for (const char* n : {"write_file", "edit_file", "move_file", "delete_file"}) out.push_back(n);
    return out;
  }();
  return v;
}

const std::vector<std::string>& WebToolNames() {
  static const std::vector<std::string> v = {"web_fetch", "web_search"};
  return v;
}

const std::vector<std::string>& WorkingMemoryToolNames() {
  static const std::vector<std::string> v = {"memory_set", "memory_append", "memory_get"};
  return v;
}

const std::vector<std::string>& BrowserToolNames() {
  static const std::vector<std::string> v = {
      "browser_navigate", "browser_snapshot", "browser_find",      "browser_click",
      "browser_type",     "browser_read",     "browser_screenshot"};
  return v;
}

void Hub::Register(llm::ToolRegistry* registry, std::string_view role) const {
  auto it = roleSets().find(role);
  if (it == roleSets().end()) return;
  registerNames(*this, registry, it->second);
}

void Hub::RegisterInspectionTools(llm::ToolRegistry* registry) const {
  registerNames(*this, registry, InspectionToolNames());
}

void Hub::RegisterCoderTools(llm::ToolRegistry* registry) const {
  registerNames(*this, registry, CoderToolNames());
}

void Hub::RegisterWebTools(llm::ToolRegistry* registry) const {
  registerNames(*this, registry, WebToolNames());
}

void Hub::RegisterCoEditTool(llm::ToolRegistry* registry) const {
  if (base::TrimSpace(CoEditFile).empty() || isSensitiveWorkspacePath(CoEditFile)) return;
  registerNames(*this, registry, {"edit_active_file"});
}

void Hub::RegisterRunCommandTool(llm::ToolRegistry* registry) const {
  registerNames(*this, registry, {"run_command"});
}

void Hub::RegisterWorkingMemoryTools(llm::ToolRegistry* registry) const {
  if (!WorkingMemory) return;
  registerNames(*this, registry, WorkingMemoryToolNames());
}

void Hub::RegisterBrowserTools(llm::ToolRegistry* registry) const {
  registerNames(*this, registry, BrowserToolNames());
}

llm::ToolExecute Hub::handler(std::string_view name) const {
  const Hub copy = *this;
  if (name == "python_execution") {
    return [workdir = copy.WorkDir, start = copy.StartProcess](
               const base::Context& ctx, std::string_view args) -> base::Result<std::string> {
      if (base::TrimSpace(args).empty())
        return base::Fail("python_execution: code or path required");
      auto obj = detail::decodeArgs(args);
      if (!obj) return std::unexpected(obj.error());
      auto code = detail::str(*obj, "code");
      if (!code) return std::unexpected(code.error());
      auto path = detail::str(*obj, "path");
      if (!path) return std::unexpected(path.error());
      std::vector<std::string> list;
      if (const base::Json* a = detail::field(*obj, "args"); a && !a->is_null()) {
        if (!a->is_array()) return base::Fail("json: cannot unmarshal args into []string");
        for (const auto& v : *a) {
          if (!v.is_string()) return base::Fail("json: cannot unmarshal args into []string");
          list.push_back(v.get<std::string>());
        }
      }
      auto secs = detail::integer(*obj, "timeoutSeconds");
      if (!secs) return std::unexpected(secs.error());
      auto run = RunPython(ctx, workdir, *code, *path, list, static_cast<int>(*secs), start);
      if (!run) return std::unexpected(run.error());
      base::OrderedJson out = base::Obj()
                                  .Field("exitCode", run->ExitCode)
                                  .Field("stdout", run->Stdout)
                                  .Field("stderr", run->Stderr)
                                  .FieldOmitEmpty("script", run->Script)
                                  .Build();
      return detail::marshal(out);
    };
  }
  auto it = methods().find(name);
  if (it == methods().end())
    return [](const base::Context&, std::string_view) -> base::Result<std::string> {
      return std::string();
    };
  Method m = it->second;
  return
      [copy, m](const base::Context& ctx, std::string_view args) { return (copy.*m)(ctx, args); };
}

base::Json Hub::toolContext() const {
  base::Json c = base::Json::object();
  c["swarmId"] = SwarmID;
  c["taskId"] = TaskID;
  c["workDir"] = WorkDir;
  c["projectRoot"] = ProjectRoot;
  c["recolloProjectId"] = RecolloProjectID.empty() ? "tessivane_v1" : RecolloProjectID;
  if (!AgentType.empty()) c["agentType"] = AgentType;
  if (Policy && !Policy->Overrides.empty()) c["policy_overrides"] = Policy->Overrides;
  if (!LockedPaths.empty()) {
    c["locked_paths"] = LockedPaths;
    if (!CoEditFile.empty()) c["co_edit_file"] = CoEditFile;
  }
  return c;
}

llm::Tool Hub::bind(const ToolDef& def) const {
  llm::Tool t;
  t.Name = def.Name;
  t.Description = def.Description;
  t.Parameters = def.Parameters;
  llm::ToolExecute inner = handler(def.Name);
  if (!Guardian) {
    t.Execute = std::move(inner);
    return t;
  }
  const Hub copy = *this;
  t.Execute = [copy, name = def.Name, inner](const base::Context& ctx,
                                             std::string_view args) -> base::Result<std::string> {
    guardian::ToolExecuteRequest req;
    req.Tool = name;
    req.Args = std::string(args);
    req.Context = copy.toolContext();
    req.Run = inner;
    auto r = copy.Guardian->ExecuteTool(ctx, req);
    std::optional<base::Error> err;
    if (!r) err = r.error();
    if (copy.Policy) err = copy.Policy->observe(std::move(err));
    if (err) return std::unexpected(*err);
    return r;
  };
  return t;
}

std::optional<base::Error> PolicyGuard::observe(std::optional<base::Error> err) {
  std::lock_guard lk(mu_);
  const guardian::PolicyDenied* denied = err ? err->As<guardian::PolicyDenied>() : nullptr;
  if (!denied) {
    lastRule_.clear();
    streak_ = 0;
    return err;
  }
  if (denied->Rule == lastRule_) {
    ++streak_;
  } else {
    lastRule_ = denied->Rule;
    streak_ = 1;
  }
  const int threshold = Threshold > 0 ? Threshold : 3;
  if (streak_ < threshold) return err;
  lastRule_.clear();
  streak_ = 0;
  llm::PolicyConflictError conflict;
  conflict.Rule = denied->Rule;
  conflict.Reason = denied->Reason;
  conflict.Action = denied->Tool;
  return conflict.ToError();
}

std::pair<std::string, int> stripProtocolMarkerLines(std::string_view text) {
  if (text.find("<<<") == std::string_view::npos) return {std::string(text), 0};
  std::vector<std::string_view> kept;
  int removed = 0;
  for (std::string_view line : base::Split(text, "\n")) {
    const std::string_view t = base::TrimSpace(line);
    const bool marker = t == "<<<END>>>" || (t.starts_with("<<<FILE") && t.ends_with(">>>")) ||
                        (t.starts_with("<<<DELETE") && t.ends_with(">>>"));
    if (marker)
      ++removed;
    else
      kept.push_back(line);
  }
  if (removed == 0) return {std::string(text), 0};
  return {base::Join(kept, "\n"), removed};
}

}  // namespace tessivane::llm::swarm::tools
