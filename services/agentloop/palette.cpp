// The built-in templates of the graph editor's node palette.
#include "services/agentloop/dto.h"

namespace tessivane::services {
namespace {

constexpr const char* kResearchInstructions =
    "Research everything needed to complete this task well:\n"
    "\n"
    "{{task.instructions}}\n"
    "\n"
    "Investigate the existing code, conventions and constraints that apply to it. Produce a "
    "structured brief: the relevant files and symbols with their paths, the patterns to follow, "
    "the pitfalls to avoid, and a recommended approach. Cite a concrete file path for every claim. "
    "Do not write implementation code.";

constexpr const char* kCoderInstructions =
    "Implement this task completely:\n"
    "\n"
    "{{task.instructions}}\n"
    "\n"
    "Acceptance criteria:\n"
    "- {{task.acceptance}}\n"
    "\n"
    "Follow the existing style and conventions exactly. Stay strictly within the declared file "
    "scope. Write production-quality code with no placeholders or TODOs, and handle errors the "
    "way the surrounding code does.";

constexpr const char* kReviewerInstructions =
    "Adversarially review the work produced for task {{task.id}} ({{task.title}}).\n"
    "\n"
    "Hunt for correctness bugs (edge cases, error paths, race conditions), security issues, files "
    "touched outside the declared scope, and style drift. List each defect with its file "
    "reference and the concrete fix. When the work is sound, say so explicitly and name the "
    "evidence you checked.";

constexpr const char* kTesterInstructions =
    "Write deterministic, isolated tests that prove this task's acceptance criteria:\n"
    "- {{task.acceptance}}\n"
    "\n"
    "Cover the happy path, boundary conditions and at least one negative case per criterion. "
    "Match the project's existing test framework and naming. Output test files only.";

constexpr const char* kBrowserInstructions =
    "Verify the implemented UI for task {{task.id}} ({{task.title}}) against each acceptance "
    "criterion:\n"
    "- {{task.acceptance}}\n"
    "\n"
    "Reason adversarially about routes, component states, empty, loading and error states, and "
    "accessibility. The first line of your reply must be PASS or FAIL, followed by evidence for "
    "each criterion.";

constexpr const char* kFailureInstructions =
    "A step of this task just failed.\n"
    "\n"
    "Analyse the failure evidence and the prior attempts, identify the most likely root cause, "
    "and give concrete guidance for the next attempt: what to change, what not to repeat, and the "
    "smallest fix likely to pass validation. Your whole output is injected as recovery guidance "
    "for this task's next attempts.";

}  // namespace

std::vector<LoopPaletteEntry> builtinNodePalette() {
  std::vector<LoopPaletteEntry> out;
  out.reserve(39);
  {
    LoopPaletteEntry e;
    e.ID = "git-rebase";
    e.Category = "tools";
    e.Kind = "git_rebase";
    e.Title = "Rebase worktree";
    e.Description =
        "Brings the isolated worktree onto the current project branch before verification. "
        "Conflicts return to the coding agent; this step never merges.";
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "agent-research";
    e.Category = "agents";
    e.Kind = "action";
    e.Title = "Research";
    e.Description =
        "Investigates the codebase/domain and produces a factual brief. Never writes code.";
    e.Agent = "researcher";
    e.Instructions = kResearchInstructions;
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "agent-coder";
    e.Category = "agents";
    e.Kind = "action";
    e.Title = "Coder";
    e.Description = "Implements changes strictly within the declared file scope.";
    e.Agent = "coder";
    e.Instructions = kCoderInstructions;
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "agent-reviewer";
    e.Category = "agents";
    e.Kind = "action";
    e.Title = "Code Reviewer";
    e.Description = "Adversarial review for correctness, security, and scope creep.";
    e.Agent = "reviewer";
    e.Instructions = kReviewerInstructions;
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "agent-tester";
    e.Category = "agents";
    e.Kind = "action";
    e.Title = "Tester";
    e.Description = "Writes deterministic tests encoding the acceptance criteria.";
    e.Agent = "tester";
    e.Instructions = kTesterInstructions;
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "agent-browser-tester";
    e.Category = "agents";
    e.Kind = "action";
    e.Title = "Browser Tester";
    e.Description = "Verifies UI work against acceptance criteria; first line PASS/FAIL.";
    e.Agent = "browser-tester";
    e.Instructions = kBrowserInstructions;
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "agent-failure-analyst";
    e.Category = "agents";
    e.Kind = "action";
    e.Title = "Failure Handler";
    e.Description =
        "Wire with a red on-failure edge from any node. Runs when that node fails; its output "
        "steers the recovery strategy. Without one, the architect's default recovery ladder "
        "applies.";
    e.Agent = "reviewer";
    e.Instructions = kFailureInstructions;
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "agent-custom";
    e.Category = "agents";
    e.Kind = "action";
    e.Title = "Custom Agent";
    e.Description =
        "An agent step you define: choose its classification, or add your own under Custom roles "
        "in Graph settings, then write its instructions.";
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "validate-baseline";
    e.Category = "validation";
    e.Kind = "test";
    e.Title = "Capture Test/Build Baseline";
    e.Description =
        "Records the current suite and build state so later visible checks can distinguish new "
        "regressions from pre-existing failures.";
    e.Validator = LoopValidatorDTO{"baseline_capture", nullptr};
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "validate-build";
    e.Category = "validation";
    e.Kind = "test";
    e.Title = "Build / Typecheck";
    e.Description =
        "Runs the detected deterministic build or typecheck and fails only a newly introduced "
        "build break.";
    e.Validator = LoopValidatorDTO{"build_check", nullptr};
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "validate-exact-public-api";
    e.Category = "validation";
    e.Kind = "rule";
    e.Title = "Exact Public API";
    e.Description =
        "Checks literal public names, paths, and Go receiver-method shape the goal explicitly "
        "states; renamed or reshaped APIs take the visible failure path.";
    e.Validator = LoopValidatorDTO{"spec_surface", nullptr};
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "validate-required-test-evidence";
    e.Category = "validation";
    e.Kind = "rule";
    e.Title = "Verify Required Test Evidence";
    e.Description =
        "Checks exact test literals attached to this visible task card, scanning only its declared "
        "authored test files.";
    e.Validator = LoopValidatorDTO{"required_test_evidence", nullptr};
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "validate-unit-tests";
    e.Category = "validation";
    e.Kind = "test";
    e.Title = "Unit Tests";
    e.Description =
        "Runs the detected project test suite and reports only new failures relative to the "
        "visible baseline.";
    e.Validator = LoopValidatorDTO{"unit_test", nullptr};
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "validate-ui-test";
    e.Category = "validation";
    e.Kind = "test";
    e.Title = "Verify in Running App";
    e.Description =
        "Launches the web app when available and checks the visible goal criteria with the browser "
        "tester; skips explicitly when no web target can run.";
    e.Validator = LoopValidatorDTO{"ui_test", nullptr};
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "validate-verify-task";
    e.Category = "validation";
    e.Kind = "verify";
    e.Title = "Verify Task";
    e.Description =
        "Certifies this task's change set: build, tests, and every project rule the change "
        "impacts.";
    e.Extra = nlohmann::json::parse(R"j({"scope":"task"})j");
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "validate-verify-run";
    e.Category = "validation";
    e.Kind = "verify";
    e.Title = "Verify Run";
    e.Description =
        "Certifies the whole run's change set, including the public API the goal names.";
    e.Extra = nlohmann::json::parse(R"j({"scope":"run","executed":{"public_api":true}})j");
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "validate-rules";
    e.Category = "validation";
    e.Kind = "rule";
    e.Title = "Rules Validation";
    e.Description = "Scope, governance, and contract rules check at this exact point in the flow.";
    e.Validator = LoopValidatorDTO{"tessivane_rules", nullptr};
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "validate-llm-judge";
    e.Category = "validation";
    e.Kind = "test";
    e.Title = "LLM Judge";
    e.Description = "The model judges an output against stated criteria (PASS/FAIL).";
    e.Validator = LoopValidatorDTO{
        "llm_judge",
        nlohmann::json::parse(
            R"j({"criteria": "The output fully satisfies the task's acceptance criteria, names the files it changed, and reports no unresolved errors.", "subject_key": "out:NODE_ID"})j")};
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "validate-diff-scope";
    e.Category = "validation";
    e.Kind = "rule";
    e.Title = "Diff Scope";
    e.Description = "Files actually touched must stay within a node's declared file mods.";
    e.Validator = LoopValidatorDTO{
        "diff_scope",
        nlohmann::json::parse(R"j({"touched_key": "touched:NODE_ID", "node_id": "NODE_ID"})j")};
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "validate-screenshot";
    e.Category = "validation";
    e.Kind = "test";
    e.Title = "Screenshot Overlap";
    e.Description = "Pixel-compare a captured screenshot against an expected mock.";
    e.Validator = LoopValidatorDTO{
        "screenshot_overlap",
        nlohmann::json::parse(
            R"j({"expected_path": "expected.png", "actual_path": "actual.png", "threshold": 0.97, "tolerance": 8})j")};
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "action-script";
    e.Category = "actions";
    e.Kind = "script";
    e.Title = "Script (CLI tool)";
    e.Description =
        "Invoke an allowlisted CLI tool with interpolated context on stdin; stdout lands on the "
        "blackboard for later nodes.";
    e.Extra = nlohmann::json::parse(
        R"j({"cmd":"go","args":["vet","./..."],"stdin":"","timeout_s":120,"pass_exit":0,"capture_key":""})j");
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "action-memory";
    e.Category = "actions";
    e.Kind = "memory_write";
    e.Title = "Memory Write";
    e.Description =
        "Write a summary into a memory system at this visible point in the flow. Use Recollo, "
        "mem0, or webhook; a best-effort write records an error without stopping the flow.";
    e.Extra = nlohmann::json::parse(
        R"j({"provider":"recollo","content":"## {{goal}}\nProgress update: {{out:NODE_ID}}"})j");
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "flow-decision";
    e.Category = "flow";
    e.Kind = "decision";
    e.Title = "Decision";
    e.Description =
        "Route on one project fact — whether the sealed contract asks for UI proof, whether "
        "certification passed, whether prior memory was recalled. Wire both outcomes: `decision == "
        "match` and `decision == default`.";
    e.Extra = nlohmann::json::parse(R"j({"when":"contract.ui_required"})j");
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "action-memory-recall";
    e.Category = "actions";
    e.Kind = "memory_read";
    e.Title = "Memory Recall";
    e.Description =
        "Read what earlier runs on this project remembered, before anything is planned. Best "
        "effort: an unavailable or empty store records that and the run continues.";
    e.Extra = nlohmann::json::parse(R"j({"provider":"recollo","query":"{{goal}}"})j");
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "action-mcp-tool";
    e.Category = "actions";
    e.Kind = "mcp_tool";
    e.Title = "MCP Tool";
    e.Description =
        "Call one explicitly declared tool on an enabled MCP server configured in Settings. The "
        "server and tool are fixed by this node; only declared argument values may use {{goal}} or "
        "{{out:NODE_ID}}. Its factual result is captured for downstream nodes.";
    e.Extra = nlohmann::json::parse(
        R"j({"server":"","tool":"","arguments":{},"timeout_s":45,"capture_key":""})j");
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "action-pi-agent";
    e.Category = "actions";
    e.Kind = "pi_agent";
    e.Title = "Coding Agent";
    e.Description =
        "Run the headless Pi CLI agent with one prompt in the Tessivane agent container on this "
        "run's worktree. Its model calls go through Guardian and it can use Tessivane's MCP tools. "
        "The final answer lands on the blackboard for later nodes.";
    e.Extra = nlohmann::json::parse(
        R"j({"prompt":"{{goal}}","model":"","thinking":"","timeout_s":1200,"capture_key":""})j");
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "flow-start";
    e.Category = "flow";
    e.Kind = "start";
    e.Title = "Start";
    e.Description = "The one visible entry point for a flow.";
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "flow-done";
    e.Category = "flow";
    e.Kind = "end";
    e.Title = "Done";
    e.Description = "Successful terminal. Connect only proven success paths here.";
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "flow-failed";
    e.Category = "flow";
    e.Kind = "fail";
    e.Title = "Failed";
    e.Description =
        "Failure terminal. Red failure paths and exhausted recovery must end here, never at Done.";
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "flow-breakdown";
    e.Category = "flow";
    e.Kind = "task_breakdown";
    e.Title = "Task Breakdown";
    e.Description =
        "Guardian's visible, test-first decomposition gate. Connect its output to Task graph.";
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "flow-for-each";
    e.Category = "flow";
    e.Kind = "for_each";
    e.Title = "Task graph";
    e.Description =
        "Has named ports: blue each task → Subflow → blue return; neutral all complete continues "
        "afterward; red fail exits honestly. One iteration runs at a time.";
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "recovery-triage";
    e.Category = "recovery";
    e.Kind = "triage";
    e.Title = "Error Triage";
    e.Description =
        "Routes failures by error class (transient/overflow/deterministic/default) via class == "
        "guards on its outgoing edges. Free — no model call.";
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "recovery-wait";
    e.Category = "recovery";
    e.Kind = "wait";
    e.Title = "Backoff Wait";
    e.Description =
        "Free exponential backoff for transient provider failures; honors Retry-After, then "
        "retries. Bound its back-edge with visits < N.";
    e.Extra = nlohmann::json::parse(R"j({"base_ms":2000,"max_ms":60000})j");
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "recovery-stuck";
    e.Category = "recovery";
    e.Kind = "stuck_check";
    e.Title = "Stuck Detector";
    e.Description =
        "Passes on new failures; redirects (on_failure edge) when the same failure repeats 3×. "
        "Never terminal.";
    e.Extra = nlohmann::json::parse(R"j({"threshold":3})j");
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "recovery-guidance";
    e.Category = "recovery";
    e.Kind = "guidance";
    e.Title = "Human Guidance";
    e.Description =
        "Parks for a one-sentence human steer (Continue/Give up). Headless runs take "
        "headless_default so nothing hangs.";
    e.Extra = nlohmann::json::parse(R"j({"headless_default":"continue","max_asks":2})j");
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "recovery-compact";
    e.Category = "recovery";
    e.Kind = "compact";
    e.Title = "Compact Context";
    e.Description =
        "Bounds recovery ledger/evidence and selected prompt outputs with head+tail projections "
        "(use * for every task-scoped output). Canonical artifacts stay intact; fails onward when "
        "context is already tight.";
    e.Extra =
        nlohmann::json::parse(R"j({"head_chars":1000,"tail_chars":3000,"prompt_outputs":["*"]})j");
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "recovery-model-swap";
    e.Category = "recovery";
    e.Kind = "model_swap";
    e.Title = "Model Fallback";
    e.Description =
        "Switches the failing role down a model chain (Guardian-configured ids), one step per "
        "visit; primary restores on the next green pass.";
    e.Extra = nlohmann::json::parse(R"j({"chain":[]})j");
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "recovery-rollback";
    e.Category = "recovery";
    e.Kind = "rollback";
    e.Title = "Rollback to Checkpoint";
    e.Description =
        "Restores workspace FILES to an upstream checkpoint's shadow snapshot; keeps the "
        "blackboard/failure history intact. Needs a Checkpoint node upstream.";
    out.push_back(std::move(e));
  }
  {
    LoopPaletteEntry e;
    e.ID = "recovery-salvage";
    e.Category = "recovery";
    e.Kind = "salvage";
    e.Title = "Salvage Summary";
    e.Description =
        "Pre-fail terminal step: stamps the typed exit status, then summarizes what landed, what "
        "failed, and the smallest next human step. Choose deterministic mode for a fast "
        "host-evidence summary with no model call.";
    e.Extra = nlohmann::json::parse(R"j({"summary_mode":"llm"})j");
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tessivane::services
