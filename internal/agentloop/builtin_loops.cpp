#include "internal/agentloop/builtin_loops.h"

#include <set>

#include "internal/agentloop/builtin_flows.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

using namespace builtin;
using json = nlohmann::json;

LoopSpec loop(const std::string& id, const std::string& name, const std::string& access,
              const std::string& summary, const std::string& description) {
  LoopSpec s;
  s.ID = id;
  s.Name = name;
  s.Summary = summary;
  s.Description = description;
  s.Version = 1;
  s.Builtin = true;
  s.Mode = "flow";
  s.Access = access;
  return s;
}

NodeYAML guardianPreflight() {
  return validatorCard("guardian-safety-preflight", "rule", "Guardian safety preflight", "",
                       "guardian_workspace_preflight",
                       "Refuse a goal that requires deleting protected run-start files or "
                       "violating an unworkable Guardian workspace policy before any model or tool "
                       "can modify the workspace.");
}

NodeYAML captureBaseline() {
  return validatorCard("capture-baseline", "test", "Capture build/test baseline", "tester",
                       "baseline_capture",
                       "Capture the current build and test state before coding. Supporting checks "
                       "later fail only regressions introduced by this run.");
}

NodeYAML breakdownCard() {
  return agentCard("breakdown", "task_breakdown", "Attest task breakdown", "architect",
                   "Validate and publish the precompiled task-plan hash, task count, dependency "
                   "graph, and planner audit before entering For Each Task. The audit records "
                   "every planning round, including the ones the host rejected and the architect "
                   "corrected.");
}

NodeYAML tasksCard(const std::string& title) {
  return card("tasks", "for_each", title,
              "Call the task flow once per approved task in dependency order. Success returns for "
              "the next task; all complete continues to final verification; failure exits "
              "honestly.");
}

const char* kClosing =
    "Tessivane verifies your change after you finish: its Verify step checks it against the "
    "project's rules, and asks the user to review and approve the merge. So do not wait for "
    "Tessivane verification and do not merge. You may install dependencies and run tests in your "
    "workspace when they help you get the change right; they are not required. Once your change "
    "is made, finish.";

std::string implementPrompt() {
  return lines(
      {"You are working in this project's repository. Make the change below with the smallest "
       "correct edit.",
       "",
       "- Read the relevant code and its callers before editing. Keep unrelated behavior, public "
       "APIs and existing tests intact, and never weaken a test or a project rule to make "
       "something pass.",
       "- The task is complete as written: a rule it quotes is the whole rule, with no other "
       "definition to look up. Search only inside /workspace.",
       "- Build and run the relevant tests yourself when the project has them, and fix what they "
       "report.",
       "- Tessivane's MCP tools (names start with tessivane_) are available for project status "
       "and messages.",
       "- Keep working toward the goal, but do not go round in circles. If you are repeating "
       "steps that do not change the outcome, or you conclude the task cannot be done as asked, "
       "stop and end your reply with a line that begins `CANNOT COMPLETE:` and what blocks you. "
       "If the task gives you its own way to report a problem with the task, use that instead.",
       "- When you are done, reply with a short summary of what you changed and how you checked "
       "it.",
       "", "Task:", "{{goal}}", "", kClosing});
}

std::string repairPrompt() {
  return lines(
      {"The previous attempt at this task did not succeed. Continue from the current state of the "
       "workspace and fix what the report below describes, with the smallest correct edit; keep "
       "the parts of the change that were right. If an action was blocked by policy, do not "
       "repeat it: choose a compliant alternative. If the same approach keeps failing, or you "
       "conclude the task cannot be done as asked, stop and end your reply with a line that "
       "begins `CANNOT COMPLETE:` and what blocks you. If the task gives you its own way to "
       "report a problem with the task, use that instead. The task is complete as written: a rule "
       "it quotes is the whole rule, with no other definition to look up. Search only inside "
       "/workspace.",
       "", "Task:", "{{goal}}", "", "Report:", "{{flow:last_failure}}", "", kClosing, "",
       "Reply with a short summary of what you changed."});
}

const char* kRuleDisputed =
    "End the run when the coding agent reported that the rule it was asked to fix is wrong and "
    "nothing in the workspace changed: there is no change to certify, and Tessivane re-checks the "
    "rule after the run and reports the dispute. Otherwise certify the coding agent's change.";

// Replaces every " || " of text with `with`.
std::string replaceOr(const std::string& text, const std::string& with) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(" || ", pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos);
    out += with;
    pos = at + 4;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

LoopSpec askSpec() {
  LoopSpec s =
      loop("chat", "Ask", "read-only", "Ask a question, inspect context, and get a direct answer.",
           "Ask questions about your project and get answers without changing files.");
  s.Nodes = {terminal("start"),
             actionCard("answer", "Answer the request", "researcher", "read-only",
                        lines({"Answer directly and concisely. Inspect project context when "
                               "useful. Do not claim file changes or completed verification.",
                               "", "Request:", "{{goal}}"})),
             terminal("end"), terminal("fail")};
  s.Edges = {dep("start", "answer"), dep("answer", "end"), fail("answer", "fail")};
  return s;
}

LoopSpec codingLoopSpec(const std::string& id, const std::string& name, const std::string& summary,
                        const std::string& task_flow, const std::string& final_flow) {
  bool browserTask = task_flow == "browser-verified-task";
  LoopSpec s = loop(id, name, "read-write", summary,
                    browserTask ? "Plan and build a code change, then test it in the running web "
                                  "app. Browser checks are skipped when the app cannot be launched."
                                : "Break a coding goal into tasks, make the changes, and check the "
                                  "results. Try to fix problems found along the way.");
  auto& n = s.Nodes;
  n.push_back(terminal("start"));
  n.push_back(guardianPreflight());
  n.push_back(captureBaseline());
  NodeYAML recall = card("recall", "memory_read", "Recall what earlier runs learned");
  recall.Extra = json{{"provider", "recollo"}, {"query", "{{goal}}"}};
  n.push_back(std::move(recall));
  n.push_back(actionCard(
      "research", "Research the codebase and prior work", "architect", "read-only",
      lines({"Establish what already exists before anything is planned or written. Read the "
             "repository around the goal and the recalled memory below, then answer in at most "
             "150 words, no code fences:",
             "EXISTING: the files, components, APIs and conventions this goal must reuse.",
             "GAPS: what genuinely does not exist yet.",
             "PITFALLS: what an earlier run got wrong here, if the recall names any.", "",
             "Goal: {{goal}}", "", "Recalled project memory:", "{{out:recall}}"}),
      json{{"concise", true}}));
  n.push_back(breakdownCard());
  NodeYAML triage = card("preflight-triage", "triage", "Classify preflight failure",
                         "Classify baseline or breakdown failure. Guardian policy refusal remains "
                         "terminal; recoverable environment, provider, context, or planning "
                         "failures require an explicit new human-owned attempt.");
  n.push_back(std::move(triage));
  NodeYAML guidance = card("preflight-guidance", "guidance", "Request preflight correction",
                           "Ask the user to repair the recorded provider, context, workspace, "
                           "tool, or planning problem before starting a new run. The architect has "
                           "already had its bounded correction rounds by this point; this card "
                           "asks a human rather than planning again.");
  guidance.Extra = json{{"question",
                         "Preflight could not produce a safe executable run. Repair the recorded "
                         "issue and start a new attempt, or abort."},
                        {"max_asks", 1},
                        {"headless_default", "abort"}};
  n.push_back(std::move(guidance));
  NodeYAML failureSummary =
      card("preflight-failure-summary", "salvage", "Record preflight failure",
           "Record the unresolved preflight evidence before Failed. Never convert a "
           "policy refusal or invalid plan into a coding workaround.");
  failureSummary.Extra = json{{"summary_mode", "deterministic"}};
  n.push_back(std::move(failureSummary));
  n.push_back(tasksCard("Task graph"));
  n.push_back(
      subflowCard(task_flow, task_flow,
                  browserTask ? "Implement and Browser-Verify Task" : "Implement and Verify Task"));
  n.push_back(subflowCard(final_flow, final_flow,
                          final_flow == "final-browser-verification" ? "Final Browser Verification"
                                                                     : "Final Verification"));
  n.push_back(subflowCard("final-recovery", "final-recovery", "Final Recovery"));
  NodeYAML remember =
      card("remember-verified-outcome", "memory_write", "Remember verified outcome");
  remember.Extra = json{
      {"provider", "recollo"},
      {"best_effort", true},
      {"content",
       lines({"## Verified coding outcome", "Goal: {{goal}}", "",
              "What this project already had, before the work:", "{{out:research}}", "",
              "What the certification proved:", "{{verify:summary:run}}", "",
              "Executed proof and judged proof are separate claims; see the run recording for the "
              "exact receipts."})}};
  n.push_back(std::move(remember));
  n.push_back(terminal("end"));
  n.push_back(terminal("fail"));
  const std::string& T = task_flow;
  const std::string& F = final_flow;
  s.Edges = {
      dep("start", "guardian-safety-preflight"),
      dep("guardian-safety-preflight", "capture-baseline"),
      dep("capture-baseline", "recall"),
      dep("recall", "research"),
      dep("research", "breakdown"),
      dep("breakdown", "tasks", "", "", "input"),
      dep("tasks", T, "", "each", "input"),
      dep(T, "tasks", "", "success", "return"),
      fail(T, "tasks", "", "failure"),
      dep("tasks", F, "", "done", "input"),
      [] {
        Edge e = fail("tasks", "fail");
        e.FromPort = "fail";
        return e;
      }(),
      dep(F, "remember-verified-outcome", "", "success"),
      fail(F, "final-recovery", "", "input"),
      dep("final-recovery", F, "", "success", "input"),
      fail("final-recovery", "fail"),
      dep("remember-verified-outcome", "end"),
      fail("remember-verified-outcome", "fail"),
      fail("guardian-safety-preflight", "fail"),
      fail("capture-baseline", "preflight-triage"),
      fail("recall", "preflight-triage"),
      fail("research", "preflight-triage"),
      fail("breakdown", "preflight-triage"),
      dep("preflight-triage", "preflight-failure-summary",
          "class == rule_violation || class == invalid_attestation"),
      dep("preflight-triage", "preflight-guidance",
          "class != rule_violation && class != invalid_attestation"),
      dep("preflight-guidance", "preflight-failure-summary", "always"),
      dep("preflight-failure-summary", "fail", "always"),
  };
  return s;
}

LoopSpec targetRuleFixSpec() {
  LoopSpec s = loop("target-rule-fix", "Fix Contract Rule", "read-write",
                    "Fix code that does not meet a selected contract rule.",
                    "Make a focused code change to address a selected contract rule, then check "
                    "that the fix works.");
  s.Nodes = {terminal("start"),
             guardianPreflight(),
             breakdownCard(),
             tasksCard("Rule graph"),
             subflowCard("repair-target-rule", "repair-target-rule", "Repair Target Rule"),
             terminal("end"),
             terminal("fail")};
  Edge tasksFail = fail("tasks", "fail");
  tasksFail.FromPort = "fail";
  s.Edges = {
      dep("start", "guardian-safety-preflight"),
      dep("guardian-safety-preflight", "breakdown"),
      fail("guardian-safety-preflight", "fail"),
      dep("breakdown", "tasks"),
      fail("breakdown", "fail"),
      dep("tasks", "repair-target-rule", "", "each", "input"),
      dep("repair-target-rule", "tasks", "", "success", "return"),
      fail("repair-target-rule", "tasks", "", "failure"),
      dep("tasks", "end", "", "done"),
      tasksFail,
  };
  return s;
}

LoopSpec webAutomationSpec() {
  LoopSpec s = loop("web-automation", "Web Automation", "read-only",
                    "Browse websites and collect the information you need.",
                    "Visit websites, find information, and return results with links. Leaves your "
                    "project files unchanged.");
  s.Nodes = {
      terminal("start"),
      actionCard("browse", "Browse and extract", "web-agent", "read-only",
                 lines({"Complete this web task by driving the browser: navigate to the site, "
                        "search or follow links to reach the target content, and READ the actual "
                        "page. Report only what the pages actually showed.",
                        "", "Task:", "{{goal}}"})),
      validatorCard("verify-extraction", "test", "Verify the extraction is real", "",
                    "web_extraction",
                    "Prove the reported result is grounded: a non-empty item list whose every url "
                    "is an absolute http(s) link, meeting any count the task stated."),
      actionCard("refine", "Collect what is missing", "web-agent", "read-only",
                 lines({"The extraction gate rejected the last result. Fix exactly what it names "
                        "\u2014 go back to the page and read the real values instead of restating "
                        "them.",
                        "", "Gate finding:", "{{evidence}}"}),
                 json{{"learn", true}, {"concise", true}}),
      terminal("end"),
      terminal("fail"),
  };
  // The failure edge of refine also takes a second passing refinement to Failed, as the guidance
  // and final-recovery cards do, rather than leaving the run with no edge to take.
  s.Edges = {
      dep("start", "browse"),
      dep("browse", "verify-extraction"),
      fail("browse", "fail"),
      dep("verify-extraction", "end"),
      fail("verify-extraction", "refine"),
      dep("refine", "browse", "passed && visits < 2", "success"),
      fail("refine", "fail", "failed || passed && visits >= 2"),
  };
  return s;
}

LoopSpec tessivaneGraphV1Spec() {
  LoopSpec s = loop("tessivane-graph-v1", "Code with Prompt", "read-write",
                    "Build features and fix bugs from a prompt with Tessivane's default coding "
                    "graph.",
                    "The default graph for Tessivane Agent coding requests and bug fixes. A "
                    "headless Pi CLI agent implements your prompt in the agent container, then "
                    "Tessivane checks the build and affected project rules. Duplicate this "
                    "built-in graph to customize its steps.");
  auto piAgent = [](const std::string& id, const std::string& title, int timeout,
                    const std::string& prompt) {
    NodeYAML n = card(id, "pi_agent", title);
    n.Extra = json{{"timeout_s", timeout}, {"session", "pi"}, {"prompt", prompt}};
    return n;
  };
  auto decision = [](const std::string& id, const std::string& title) {
    NodeYAML n = card(id, "decision", title, kRuleDisputed);
    n.Extra = json{{"when", "agent.rule_disputed"}};
    return n;
  };
  NodeYAML verify = agentCard(
      "verify", "verify", "Verify the change set", "tester",
      "Certify the coding agent's change: run the project build against the run's baseline and "
      "judge every project rule the change impacts with the Verification Engine. New breaks and "
      "newly failing rules block; an evaluation that could not finish reports itself as "
      "incomplete rather than as a defect.");
  verify.Extra = json{{"scope", "run"}, {"executed", json{{"tests", "off"}}}};
  s.Nodes = {terminal("start"),
             guardianPreflight(),
             captureBaseline(),
             piAgent("implement", "Implement the change", 1800, implementPrompt()),
             decision("rule-disputed", "Rule disputed?"),
             card("rebase", "git_rebase", "Bring the worktree up to date"),
             verify,
             card("verify-triage", "triage", "Classify verification failure"),
             card("repair-budget", "checkpoint", "Repair budget"),
             piAgent("repair", "Repair the change", 1200, repairPrompt()),
             decision("repair-rule-disputed", "Rule disputed in the repair?"),
             card("reverify", "checkpoint", "Re-certify the repair"),
             card("rule-dispute", "checkpoint", "Rule disputed: nothing to certify"),
             terminal("end"),
             terminal("fail")};
  const std::string L =
      "class == stale_index || class == unsupported_language || class == "
      "verification_unavailable || class == oracle_error || class == transient || class == "
      "overflow";
  const std::string other =
      "class != stale_index && class != unsupported_language && class != verification_unavailable "
      "&& class != oracle_error && class != transient && class != overflow && class != "
      "environment && class != out_of_credits && class != invalid_attestation";
  const std::string R = replaceOr(L, " && class_visits < 3 || ") + " && class_visits < 3";
  const std::string X = replaceOr(L, " && class_visits >= 3 || ") + " && class_visits >= 3" +
                        " || class == environment || class == out_of_credits || class == "
                        "invalid_attestation || " +
                        other + " && class_visits >= 4";
  s.Edges = {
      dep("start", "guardian-safety-preflight"),
      dep("guardian-safety-preflight", "capture-baseline"),
      fail("guardian-safety-preflight", "fail"),
      dep("capture-baseline", "implement"),
      fail("capture-baseline", "fail"),
      dep("implement", "rule-disputed"),
      dep("rule-disputed", "rule-dispute", "decision == match"),
      dep("rule-disputed", "rebase", "decision == default"),
      dep("rebase", "verify"),
      fail("rebase", "repair-budget", "failed && visits < 4"),
      fail("rebase", "fail", "failed && visits >= 4"),
      fail("rule-disputed", "fail"),
      fail("implement", "repair-budget"),
      dep("verify", "end"),
      fail("verify", "verify-triage"),
      dep("verify-triage", "verify", R),
      dep("verify-triage", "repair-budget", other + " && class_visits < 4"),
      dep("verify-triage", "fail", X),
      dep("repair-budget", "repair", "visits < 3"),
      dep("repair-budget", "fail", "visits >= 3"),
      dep("repair", "repair-rule-disputed"),
      dep("repair-rule-disputed", "rule-dispute", "decision == match"),
      dep("repair-rule-disputed", "reverify", "decision == default"),
      fail("repair-rule-disputed", "fail"),
      fail("repair", "fail"),
      dep("reverify", "rebase", "visits < 3"),
      dep("reverify", "fail", "visits >= 3"),
      dep("rule-dispute", "end"),
      fail("rule-dispute", "fail"),
  };
  return s;
}

LoopSpec figmaMCPUIBuildSpec() {
  LoopSpec s = codingLoopSpec(
      "figma-mcp-ui-build", "Figma MCP UI Build",
      "Read a Figma design brief, implement it with repository conventions, and verify it in the "
      "running app.",
      "code-single-task", "final-verification");
  s.Description =
      "Guardian safety -> Figma MCP design brief -> baseline -> breakdown -> reusable UI task flow "
      "-> final semantic verification and recovery.";
  NodeYAML figma = card("figma-design", "mcp_tool", "Read Figma design via MCP");
  figma.Permission = "read-only";
  figma.Extra =
      json{{"server", "figma"},
           {"tool", "get_design_context"},
           {"timeout_s", 90},
           {"arguments", json{{"fileKey", "{{figma.file_key}}"}, {"nodeId", "{{figma.node_id}}"}}}};
  for (size_t i = 0; i < s.Nodes.size(); ++i)
    if (s.Nodes[i].ID == "guardian-safety-preflight") {
      s.Nodes.insert(s.Nodes.begin() + static_cast<long>(i) + 1, figma);
      break;
    }
  for (size_t i = 0; i < s.Edges.size(); ++i) {
    const auto& e = s.Edges[i];
    if (e.From == "guardian-safety-preflight" && e.To == "capture-baseline") {
      std::vector<Edge> repl = {dep("guardian-safety-preflight", "figma-design"),
                                dep("figma-design", "capture-baseline"),
                                fail("figma-design", "fail")};
      s.Edges.erase(s.Edges.begin() + static_cast<long>(i));
      s.Edges.insert(s.Edges.begin() + static_cast<long>(i), repl.begin(), repl.end());
      break;
    }
  }
  return s;
}

std::vector<LoopSpec> BuiltinLoopSpecs() {
  return {askSpec(),
          codingLoopSpec("coding-tasks", "Coding Task", "Plan, build, and test a code change.",
                         "code-single-task", "final-verification"),
          targetRuleFixSpec(),
          webAutomationSpec(),
          codingLoopSpec("code-ui-browser-test", "Code & Browser UI Test",
                         "Build a code change and check it in a browser when the app can be "
                         "launched.",
                         "browser-verified-task", "final-browser-verification"),
          tessivaneGraphV1Spec()};
}

std::vector<std::string> BuiltinInstructionTexts() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto take = [&](const NodeYAML& n) {
    std::string text = n.Instructions;
    if (n.Kind == "pi_agent") {
      text.clear();
      if (n.Extra.is_object())
        if (auto it = n.Extra.find("prompt"); it != n.Extra.end() && it->is_string()) text = *it;
    }
    if (base::TrimSpace(text).empty() || !seen.insert(text).second) return;
    out.push_back(text);
  };
  auto loops = BuiltinLoopSpecs();
  loops.push_back(figmaMCPUIBuildSpec());
  for (const auto& l : loops)
    for (const auto& n : l.Nodes) take(n);
  for (const auto& f : BuiltinFlowSpecs())
    for (const auto& n : f.Nodes) take(n);
  return out;
}

}  // namespace tessivane::agentloop
