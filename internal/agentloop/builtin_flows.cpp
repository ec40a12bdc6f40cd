#include "internal/agentloop/builtin_flows.h"

#include <set>
#include <tuple>

#include "internal/agentloop/contract_categories.h"
#include "internal/agentloop/contract_records.h"
#include "internal/agentloop/probe_requirements.h"

namespace tessivane::agentloop {

namespace builtin {

NodeYAML terminal(const std::string& kind) {
  NodeYAML n;
  n.ID = kind;
  n.Kind = kind;
  n.Title = kind == "start" ? "Start" : kind == "end" ? "Done" : "Failed";
  n.Locked = true;
  return n;
}

NodeYAML card(const std::string& id, const std::string& kind, const std::string& title,
              const std::string& instructions) {
  NodeYAML n;
  n.ID = id;
  n.Kind = kind;
  n.Title = title;
  n.Instructions = instructions;
  n.Locked = kind != "action";
  return n;
}

NodeYAML agentCard(const std::string& id, const std::string& kind, const std::string& title,
                   const std::string& agent, const std::string& instructions) {
  NodeYAML n = card(id, kind, title, instructions);
  n.Agent = agent;
  return n;
}

NodeYAML validatorCard(const std::string& id, const std::string& kind, const std::string& title,
                       const std::string& agent, const std::string& validator,
                       const std::string& instructions, nlohmann::json params) {
  NodeYAML n = agentCard(id, kind, title, agent, instructions);
  n.Validator = ValidatorYAML{validator, std::move(params)};
  return n;
}

NodeYAML actionCard(const std::string& id, const std::string& title, const std::string& agent,
                    const std::string& permission, const std::string& instructions,
                    nlohmann::json extra) {
  NodeYAML n = agentCard(id, "action", title, agent, instructions);
  n.Permission = permission;
  n.Extra = std::move(extra);
  return n;
}

NodeYAML subflowCard(const std::string& id, const std::string& flow, const std::string& title) {
  NodeYAML n = card(id, "subflow", title);
  n.Subflow = SubflowRef{flow};
  return n;
}

Edge dep(const std::string& from, const std::string& to, const std::string& when,
         const std::string& from_port, const std::string& to_port) {
  Edge e;
  e.From = from;
  e.To = to;
  e.Type = std::string(EdgeDependency);
  e.FromPort = from_port;
  e.ToPort = to_port;
  e.Condition = when;
  return e;
}

Edge fail(const std::string& from, const std::string& to, const std::string& when,
          const std::string& to_port) {
  Edge e = dep(from, to, when, "failure", to_port);
  e.Type = std::string(EdgeOnFailure);
  return e;
}

std::string lines(std::initializer_list<std::string_view> ls) {
  std::string out;
  bool first = true;
  for (auto l : ls) {
    if (!first) out += "\n";
    first = false;
    out += l;
  }
  return out;
}

}  // namespace builtin

namespace {

using namespace builtin;
using json = nlohmann::json;

FlowSpec flow(const std::string& id, const std::string& name, const std::string& description) {
  FlowSpec f;
  f.ID = id;
  f.Name = name;
  f.Description = description;
  f.Version = 1;
  f.Builtin = true;
  return f;
}

const char* kFigmaBrief =
    "VERIFIED FIGMA MCP DESIGN BRIEF (empty when this run has no design source):";

std::string codingPrompt() {
  std::string rules =
      "Implement only the locked task contract. Follow the ordered work steps below: first write "
      "every new or changed function/type as a stub with a comment describing its intended "
      "behavior, inputs, outputs, and error cases plus a TODO marker; then implement each stub "
      "with the smallest correct code; finally make the task verification pass. Keep "
      "intended-behavior comments accurate because the Verification Engine extracts rules from "
      "them. Reuse repository conventions and preserve unrelated behavior, APIs, tests, and "
      "rules. Tests present when the run began are LOCKED and no edit to one is ever kept, "
      "however small: to add coverage, CREATE A NEW test file beside the code you own "
      "(lib/thing.mjs -> lib/thing.search.test.mjs), never edit or replace an existing test "
      "file. A test created by this visual card stays part of its candidate on every recovery "
      "visit; correct its setup, measurement, or assertions when it does not actually test the "
      "locked contract. Never delete or weaken tests or rules. On recovery, the current "
      "workspace and LATEST HOST VALIDATION RECEIPT are the only implementation truth; preserve "
      "green behavior and correct that receipt with a materially different "
      "strategy.{{task.contract_probe_guidance}}";
  return rules + "\n\n" +
         "WHAT THIS PROJECT ALREADY HAS (reuse it; do not rediscover it):\n{{out:research}}\n\n"
         "Before editing, write the ordered work steps for THIS task: for each new or changed "
         "function or type, name the file, state its intended behavior, inputs, outputs and error "
         "cases, then implement the smallest correct code for each. When failed attempts are "
         "listed, choose a materially different technique and never repeat a spent approach.\n\n"
         "LATEST HOST VALIDATION RECEIPT:\n{{evidence}}\n\n"
         "{{task.learnings}}\n\n"
         "Human guidance:\n{{guidance}}\n\n"
         "Use the current Coding action's terminal file protocol exactly.\n\n"
         "BEFORE WRITING, RE-CHECK WHETHER THIS TASK IS STILL NEEDED. The plan was made before any "
         "task ran, and an earlier task may already have satisfied yours. Judge the CURRENT "
         "workspace, not the plan. If the sealed acceptance criteria are already met, do not "
         "invent a change: emit NO CHANGE REQUIRED and one line per criterion reading "
         "SATISFIED-BY: <path>:<line> \u2014 <the criterion and the existing code that meets it>. "
         "Every citation is resolved against the workspace, so an unresolvable one counts as "
         "producing no work.\n\n" +
         kFigmaBrief + "\n{{out:figma-design}}";
}

std::string reviewPrompt() {
  return std::string(
             "Critically review the locked task contract against the complete current workspace "
             "and fresh build/test receipt. A CHANGE IS NOT REQUIRED FOR APPROVAL: when the coder "
             "returns NO CHANGE REQUIRED, judge its SATISFIED-BY citations against the workspace "
             "and APPROVE if the existing code truly meets the criteria. Never block work for "
             "being absent, and never block on a file being missing from a listing when the "
             "workspace shows otherwise. Check correctness, error paths, integration, public API "
             "compatibility, scope, security, and whether tests falsify subtle violations. Map "
             "specialized falsification requirements when present.") +
         "{{task.contract_probe_guidance}}" +
         " Return only one compact JSON object. APPROVE: "
         "{\"verdict\":\"APPROVE\",\"findings\":[],\"citations\":[]}. BLOCK: "
         "{\"verdict\":\"BLOCK\",\"findings\":[\"specific defect\"],\"citations\":[{\"source\":"
         "\"requirement|workspace|code|execution\",\"quote\":\"exact supplied substring\"}]}.\n\n"
         "Coder delta:\n{{out:code}}\n\n"
         "Execution evidence:\n{{execution_evidence}}\n\n"
         "{{task.learnings}}\n\n" +
         kFigmaBrief + "\n{{out:figma-design}}";
}

const char* kNotRecoveryClasses =
    "class != transient && class != overflow && class != stale_index && class != "
    "unsupported_language && class != verification_unavailable && class != oracle_error && class "
    "!= invalid_attestation && class != environment && class != out_of_credits";

json compactSettings(bool allow_noop) {
  return json{{"head_chars", 1000},
              {"tail_chars", 3000},
              {"min_savings_frac", 0.2},
              {"allow_noop", allow_noop},
              {"prompt_outputs", json::array({"*"})}};
}

// The recovery edges every task flow shares (13 to 56 of the plain variant).
std::vector<Edge> taskRecoveryEdges() {
  const std::string other = kNotRecoveryClasses;
  return {
      fail("seal-task-contract", "salvage"),
      fail("code", "triage"),
      fail("checkpoint-task-start", "triage"),
      fail("checkpoint-green", "triage"),
      fail("precheck", "triage", "failed && visits < 12"),
      fail("precheck", "salvage", "failed && visits >= 12"),
      fail("review", "triage", "failed && visits < 12"),
      fail("review", "salvage", "failed && visits >= 12"),
      fail("review-verdict", "triage", "failed && visits < 12"),
      fail("review-verdict", "salvage", "failed && visits >= 12"),
      fail("verify", "triage", "failed && visits < 12"),
      fail("verify", "salvage", "failed && visits >= 12"),
      dep("triage", "backoff-wait", "class == transient || class == oracle_error"),
      dep("triage", "compact-context", "class == overflow"),
      dep("triage", "retry-failed-step",
          "class == stale_index && class_visits < 3 || class == unsupported_language && "
          "class_visits < 2 || class == verification_unavailable && class_visits < 2"),
      dep("triage", "recovery-guidance",
          "class == environment || class == out_of_credits || class == stale_index && "
          "class_visits >= 3 || class == unsupported_language && class_visits >= 2 || class == "
          "verification_unavailable && class_visits >= 2 || " +
              other + " && class_visits >= 10"),
      dep("triage", "salvage", "class == invalid_attestation"),
      dep("triage", "stuck-check", other + " && class_visits < 10"),
      dep("stuck-check", "learn"),
      fail("stuck-check", "rollback-to-green"),
      dep("rollback-to-green", "code", "passed && visits < 3"),
      dep("rollback-to-green", "recovery-guidance", "passed && visits >= 3"),
      fail("rollback-to-green", "learn"),
      dep("learn", "escalate-coder-model", "passed && visits == 3 || passed && visits == 6"),
      dep("learn", "code", "passed && visits != 3 && visits != 6 && visits < 11"),
      dep("learn", "recovery-guidance", "passed && visits >= 11"),
      fail("learn", "triage", "failed && visits < 11"),
      fail("learn", "salvage", "failed && visits >= 11"),
      dep("escalate-coder-model", "code", "passed && visits < 3"),
      dep("escalate-coder-model", "recovery-guidance", "passed && visits >= 3"),
      fail("escalate-coder-model", "triage", "failed && visits < 3"),
      fail("escalate-coder-model", "salvage", "failed && visits >= 3"),
      dep("backoff-wait", "retry-failed-step", "passed && visits < 8"),
      dep("retry-failed-step", "code", "visits < 8"),
      dep("retry-failed-step", "recovery-guidance", "visits >= 8"),
      dep("backoff-wait", "recovery-guidance", "passed && visits >= 8"),
      fail("backoff-wait", "salvage"),
      dep("compact-context", "retry-failed-step", "passed && visits < 3"),
      dep("compact-context", "recovery-guidance", "passed && visits >= 3"),
      fail("compact-context", "triage", "failed && visits < 3"),
      fail("compact-context", "salvage", "failed && visits >= 3"),
      dep("recovery-guidance", "code", "passed && visits < 3"),
      fail("recovery-guidance", "salvage", "failed || passed && visits >= 3"),
      dep("salvage", "fail", "always"),
  };
}

}  // namespace

FlowSpec codeSingleTaskFlowSpec(const std::string& id, const std::string& name, bool browser) {
  FlowSpec f = flow(
      id, name,
      browser
          ? "Implement one approved task, take an executed receipt, review it, then prove it in "
            "the running app before certifying the change set once. The running-app check is "
            "unconditional: there is no branch around it."
          : "Implement one approved task, take an executed receipt, review it, check the "
            "running UI when the sealed contract asks for one, then certify the change set "
            "once.");
  auto& n = f.Nodes;
  n.push_back(terminal("start"));
  n.push_back(validatorCard("seal-task-contract", "rule", "Seal task contract", "architect",
                            "seal_task_contract",
                            "Seal the immutable approved task contract with the attested breakdown "
                            "and goal before any source change."));
  n.push_back(card("checkpoint-task-start", "checkpoint", "Checkpoint the task's starting tree",
                   "Snapshot the workspace as this task begins, so a repeating failure can restart "
                   "from known state instead of inheriting every failed attempt's edits."));
  n.push_back(actionCard("code", "Implement task", "coder", "read-write", codingPrompt()));
  NodeYAML precheck = agentCard(
      "precheck", "verify", "Build and test this candidate", "tester",
      "Run the project build and the detected test suite against this candidate. Pass only when it "
      "introduces no new break and no new failing test over the run's baseline. This card judges "
      "no rules; it exists so a broken candidate never reaches a reviewer.");
  precheck.Extra = json{{"scope", "task"}, {"judged", json{{"mode", "off"}}}};
  n.push_back(std::move(precheck));
  NodeYAML verify = agentCard(
      "verify", "verify", "Verify this task", "tester",
      "Certify this task's change set: run the project build and the detected test suite, then "
      "judge every project rule the changed closure impacts. Pass only when this task introduces "
      "no "
      "new break, no new failing test and no newly failing rule over the run's baseline. An "
      "evaluation that could not finish reports itself as incomplete, never as a defect in the "
      "code.");
  verify.Extra = json{{"scope", "task"}};
  n.push_back(std::move(verify));
  n.push_back(
      actionCard("review", "Review implementation", "reviewer", "read-only", reviewPrompt()));
  n.push_back(validatorCard(
      "review-verdict", "rule", "Enforce review verdict", "reviewer", "review_verdict",
      "A grounded correctness, integration, scope, or security finding fails the task and enters "
      "recovery.",
      json{{"require_grounded", true}, {"require_execution_evidence", true}}));
  if (!browser) {
    NodeYAML decision = card("ui-decision", "decision", "UI testing applicable?",
                             "Route to the running-app check when this task's sealed contract "
                             "carries a UI proof clause, and past it when it does not.");
    decision.Extra = json{{"when", "contract.ui_required"}};
    n.push_back(std::move(decision));
    n.push_back(validatorCard(
        "browser-check", "test", "Verify in the running app", "browser-tester", "ui_test",
        lines({"Drive the running application and verify this task's visible acceptance criteria, "
               "including routes, loading/empty/error states, responsive behavior, and "
               "accessibility when applicable.",
               "", "Task: {{task.title}}", "Acceptance:", "- {{task.acceptance}}", "", kFigmaBrief,
               "{{out:figma-design}}"})));
  } else {
    n.push_back(subflowCard("browser-gate", "browser-ui-check", "Browser UI Check"));
  }
  n.push_back(card("triage", "triage", "Classify failure",
                   "Route provider faults to backoff, overflow to compaction, stale evidence back "
                   "to verification, unsupported verification to human guidance, invalid "
                   "attestations to failure, and every repairable implementation failure through "
                   "the learning ledger."));
  n.push_back(actionCard(
      "learn", "Learn and choose a new approach", "architect", "read-only",
      lines({"The newest task attempt failed. Identify the exact mechanism, forbid the spent "
             "approach, and choose a materially different path using a different API, algorithm, "
             "technique, or simpler structure. Never restate the receipt or repeat an earlier "
             "approach. At most 120 words; exactly these lines:",
             "ROOT CAUSE: <one sentence>", "DO_NOT_RETRY: <spent approach>",
             "PATH_FORWARD: <materially different next approach>", "", "Task: {{task.title}}",
             "Locked contract:", "- {{task.contract}}", "", "{{task.learnings}}", "",
             "Latest receipt:", "{{evidence}}", "", "Prior failures for this task:", "{{errors}}"}),
      json{{"learn", true}, {"concise", true}}));
  n.push_back(card("checkpoint-green", "checkpoint", "Checkpoint last green tree"));
  NodeYAML stuck =
      card("stuck-check", "stuck_check", "Detect a repeating failure",
           "Compare this failure with the run's normalized failure history. A new or "
           "under-threshold failure continues to the learning ledger; the same failure "
           "repeating means another diagnosis lap cannot help and the run changes lane "
           "instead.");
  stuck.Extra = json{{"threshold", 3}};
  n.push_back(std::move(stuck));
  NodeYAML rollback = card("rollback-to-green", "rollback", "Revert to the last green tree",
                           "Restore the workspace to the last tree whose build and tests were "
                           "green, so the next attempt starts from working code instead of "
                           "inheriting every failed attempt's edits.");
  rollback.Extra = json{{"checkpoint", "checkpoint-green"},
                        {"fallback_checkpoints", json::array({"checkpoint-task-start"})}};
  n.push_back(std::move(rollback));
  NodeYAML escalate = card("escalate-coder-model", "model_swap", "Escalate coder model",
                           "After repeated materially different attempts, move the next coding "
                           "pass to the stronger configured coder lane. Continue on the current "
                           "lane when no fallback resolves.");
  escalate.Extra =
      json{{"chain", json::array({"tessivane-coder-level-2", "tessivane-coder-level-3"})},
           {"role", "coder"},
           {"stick", true},
           {"restore_on", "verification_pass"}};
  n.push_back(std::move(escalate));
  NodeYAML wait = card("backoff-wait", "wait", "Back off provider outage");
  wait.Extra = json{{"base_ms", 2000}, {"max_ms", 90000}};
  n.push_back(std::move(wait));
  n.push_back(card("retry-failed-step", "checkpoint", "Retry the failed step"));
  NodeYAML compact = card("compact-context", "compact", "Compact task context");
  compact.Extra = compactSettings(false);
  n.push_back(std::move(compact));
  NodeYAML guidance = card("recovery-guidance", "guidance", "Request a new recovery direction",
                           "Automated recovery has exhausted ten materially different attempts or "
                           "needs unavailable verification support. Ask for one concrete new "
                           "direction or abort.");
  guidance.Extra = json{{"question",
                         "This task remains blocked after adaptive recovery. Give one concrete "
                         "materially different path forward or abort."},
                        {"max_asks", 1},
                        {"headless_default", "abort"}};
  n.push_back(std::move(guidance));
  NodeYAML salvage = card("salvage", "salvage", "Summarize unresolved task");
  salvage.Extra = json{{"summary_mode", "deterministic"}};
  n.push_back(std::move(salvage));
  n.push_back(terminal("end"));
  n.push_back(terminal("fail"));

  auto& e = f.Edges;
  e = {dep("start", "seal-task-contract"),   dep("seal-task-contract", "checkpoint-task-start"),
       dep("checkpoint-task-start", "code"), dep("code", "precheck"),
       dep("precheck", "checkpoint-green"),  dep("checkpoint-green", "review"),
       dep("review", "review-verdict")};
  if (!browser) {
    e.push_back(dep("review-verdict", "ui-decision"));
    e.push_back(dep("ui-decision", "browser-check", "decision == match"));
    e.push_back(dep("ui-decision", "verify", "decision == default"));
    e.push_back(dep("browser-check", "verify"));
  } else {
    e.push_back(dep("review-verdict", "browser-gate", "", "", "input"));
    e.push_back(dep("browser-gate", "verify", "", "success"));
  }
  e.push_back(dep("verify", "end"));
  for (auto& x : taskRecoveryEdges()) e.push_back(std::move(x));
  if (!browser) {
    e.push_back(fail("browser-check", "triage", "failed && visits < 12"));
    e.push_back(fail("browser-check", "salvage", "failed && visits >= 12"));
    e.push_back(fail("ui-decision", "triage"));
  } else {
    e.push_back(fail("browser-gate", "triage", "failed && visits < 12"));
    e.push_back(fail("browser-gate", "salvage", "failed && visits >= 12"));
  }
  return f;
}

FlowSpec repairTargetRuleFlow() {
  FlowSpec f = flow("repair-target-rule", "Repair Target Rule",
                    "Seal the host-bound rule contract, make one focused source repair, then "
                    "certify it with the same card the coding graph uses.");
  auto& n = f.Nodes;
  n.push_back(terminal("start"));
  n.push_back(validatorCard(
      "seal-task-contract", "rule", "Seal target rule contract", "architect", "seal_task_contract",
      "Seal the immutable host-bound target rule, semantic fingerprint, exact "
      "writable source scope, goal, and deterministic breakdown before any "
      "source change."));
  n.push_back(actionCard(
      "code", "Apply smallest rule repair", "coder", "read-write",
      lines({"Repair only the current host-bound contract rule with the smallest correct source "
             "change. Inspect the actual file and its callers before editing. Preserve unrelated "
             "behavior, public APIs, identifiers, paths, comments, formatting, rules, and existing "
             "tests. Never weaken or remove the selected rule. Output complete changed files only "
             "using <<<FILE relative/path>>> ... <<<END>>> blocks; no prose or markdown fences.",
             "",
             "Target: {{task.title}}",
             "",
             "Selected rule and current failure:",
             "{{run.goal}}",
             "",
             "Host-derived execution guidance:",
             "{{task.execution_instructions}}",
             "",
             "Acceptance:",
             "- {{task.acceptance}}",
             "",
             "Locked behavioral contract:",
             "- {{task.contract}}",
             "",
             "Verdict on your previous attempt (empty on the first pass):",
             "{{evidence}}",
             "",
             "{{task.learnings}}"})));
  NodeYAML verify = agentCard("verify", "verify", "Verify the repair", "tester",
                              "Certify this repair: run the project build and detected suite "
                              "against the run's baseline, then judge every project rule the "
                              "change impacts \u2014 including the rule this run exists to clear. "
                              "Pass only when nothing newly fails.");
  verify.Extra = json{{"scope", "task"}};
  n.push_back(std::move(verify));
  n.push_back(card("triage", "triage", "Classify repair failure",
                   "Route context overflow to compaction, and send a policy or verification "
                   "refusal back to the coder with the verdict attached. A repair that the "
                   "verification engine still rejects is the ordinary case for this flow, not a "
                   "terminal one."));
  NodeYAML compact = card("compact-context", "compact", "Compact repair context");
  compact.Extra = compactSettings(false);
  n.push_back(std::move(compact));
  n.push_back(card("retry-failed-step", "checkpoint", "Retry the failed step"));
  n.push_back(terminal("end"));
  n.push_back(terminal("fail"));
  f.Edges = {
      dep("start", "seal-task-contract"),
      dep("seal-task-contract", "code"),
      dep("code", "verify"),
      dep("verify", "end"),
      fail("seal-task-contract", "fail"),
      fail("code", "triage"),
      fail("verify", "triage"),
      dep("triage", "compact-context", "class == overflow && class_visits < 3"),
      dep("triage", "code",
          "class != overflow && class != environment && class != out_of_credits && class_visits "
          "< 4"),
      dep("triage", "fail",
          "class == environment || class == out_of_credits || class == overflow && class_visits "
          ">= 3 || class != overflow && class != environment && class != out_of_credits && "
          "class_visits >= 4"),
      dep("compact-context", "retry-failed-step", "passed && visits < 3"),
      dep("compact-context", "fail", "passed && visits >= 3 || failed && visits >= 3"),
      fail("compact-context", "triage", "failed && visits < 3"),
      dep("retry-failed-step", "code", "visits < 3"),
      dep("retry-failed-step", "fail", "visits >= 3"),
  };
  return f;
}

FlowSpec validateContractRulesFlow() {
  FlowSpec f = flow("validate-contract-rules", "Verification Engine",
                    "Refresh the exact candidate, audit sealed requirements, run only selected "
                    "dynamic evidence, materialize the proof map, and certify the changed "
                    "closure.");
  auto& n = f.Nodes;
  n.push_back(terminal("start"));
  n.push_back(validatorCard("refresh-contract-rules", "rule", "Refresh contracts and rules",
                            "tester", "refresh_contract_rules",
                            "Rebuild the exact run-worktree index, extract and combine applicable "
                            "rules, and record the impacted bidirectional caller/callee closure."));
  n.push_back(validatorCard("guardian-proof-audit", "rule", "Audit requirement proof map",
                            "architect", "guardian_proof_audit",
                            "Audit every sealed requirement against fresh rule and symbol "
                            "identities. Select only host-enumerated proof candidates; "
                            "deterministic validators remain the completion authority."));
  n.push_back(validatorCard("evaluate-changed-closure", "rule", "Revalidate changed closure",
                            "tester", "evaluate_changed_closure",
                            "Revalidate the audited changed and impacted closure against the exact "
                            "current worktree. Any post-audit change is stale evidence and must "
                            "restart at refresh."));
  n.push_back(validatorCard("run-required-dynamic-evidence", "test",
                            "Run required dynamic evidence", "tester", "record_dynamic_evidence",
                            "Run only the dynamic evidence selected for audited requirements. "
                            "Generic green tests never substitute for required property, mutation, "
                            "race, integration, API, or UI evidence."));
  n.push_back(validatorCard("materialize-proof-map", "rule", "Materialize proof map", "tester",
                            "materialize_proof_map",
                            "Bind each sealed requirement to fresh symbols, rules, selected proof "
                            "kinds, exact evidence receipts, and the unchanged candidate "
                            "worktree."));
  n.push_back(validatorCard(
      "certify-changed-closure", "rule", "Certify changed closure", "tester", "workspace_trust",
      "Independently re-read the seal, proof map, evidence, and exact changed closure, then issue "
      "the run-private completion certificate.",
      json{{"profile", "changed_closure"}, {"restore_model_roles", json::array({"coder"})}}));
  n.push_back(terminal("end"));
  n.push_back(terminal("fail"));
  const std::vector<std::string> chain = {"start",
                                          "refresh-contract-rules",
                                          "guardian-proof-audit",
                                          "evaluate-changed-closure",
                                          "run-required-dynamic-evidence",
                                          "materialize-proof-map",
                                          "certify-changed-closure",
                                          "end"};
  for (size_t i = 0; i + 1 < chain.size(); ++i) f.Edges.push_back(dep(chain[i], chain[i + 1]));
  for (size_t i = 1; i + 1 < chain.size(); ++i) f.Edges.push_back(fail(chain[i], "fail"));
  return f;
}

FlowSpec finalVerificationFlow(const std::string& id, const std::string& name, bool browser) {
  FlowSpec f = flow(
      id, name,
      std::string(browser ? "Prove the whole run's change set in the running app, then certify it "
                            "once: executed build and tests against the baseline, plus the "
                            "Verification Engine over every impacted rule."
                          : "Certify the whole run's change set once: executed build and tests "
                            "against the baseline, plus the Verification Engine over every "
                            "impacted rule.") +
          " Any failure returns to the caller's final recovery flow.");
  auto& n = f.Nodes;
  n.push_back(terminal("start"));
  n.push_back(validatorCard("finalize-seal-task-contract", "rule", "Seal aggregate contract",
                            "architect", "seal_task_contract",
                            "Seal the immutable aggregate of every approved task contract with the "
                            "attested breakdown and goal before final verification."));
  NodeYAML verify = agentCard(
      "finalize-verify", "verify", "Verify the whole change set", "tester",
      "Certify every accumulated change: run the project build and full test suite against the "
      "run's baseline, check the public API the goal names, and judge every impacted project rule. "
      "New breaks and newly failing rules block; an evaluation that could not finish reports "
      "itself as incomplete rather than as a defect.");
  verify.Extra = json{{"scope", "run"}, {"executed", json{{"public_api", true}}}};
  n.push_back(std::move(verify));
  if (!browser) {
    NodeYAML decision = card("finalize-ui-decision", "decision", "UI testing applicable?",
                             "Route to the running-app check when this run's sealed contracts "
                             "carry a UI proof clause, and past it when they do not.");
    decision.Extra = json{{"when", "contract.ui_required"}};
    n.push_back(std::move(decision));
    n.push_back(validatorCard("finalize-ui-test", "test", "Verify the running UI", "browser-tester",
                              "ui_test",
                              "Drive the running application and verify the completed UI against "
                              "the goal's visible acceptance criteria."));
  } else {
    n.push_back(subflowCard("finalize-browser-gate", "browser-ui-check", "Browser UI Check"));
  }
  n.push_back(terminal("end"));
  n.push_back(terminal("fail"));
  if (!browser) {
    f.Edges = {dep("start", "finalize-seal-task-contract"),
               dep("finalize-seal-task-contract", "finalize-ui-decision"),
               dep("finalize-ui-decision", "finalize-ui-test", "decision == match"),
               dep("finalize-ui-decision", "finalize-verify", "decision == default"),
               dep("finalize-ui-test", "finalize-verify"),
               fail("finalize-ui-test", "fail"),
               fail("finalize-ui-decision", "fail"),
               dep("finalize-verify", "end"),
               fail("finalize-seal-task-contract", "fail"),
               fail("finalize-verify", "fail")};
  } else {
    f.Edges = {dep("start", "finalize-seal-task-contract"),
               dep("finalize-seal-task-contract", "finalize-browser-gate", "", "", "input"),
               dep("finalize-browser-gate", "finalize-verify", "", "success"),
               fail("finalize-browser-gate", "fail"),
               dep("finalize-verify", "end"),
               fail("finalize-seal-task-contract", "fail"),
               fail("finalize-verify", "fail")};
  }
  return f;
}

FlowSpec finalRecoveryFlow() {
  FlowSpec f = flow("final-recovery", "Final Recovery",
                    "Classify one failed final-verification pass, apply one evidence-grounded "
                    "correction or typed wait/compaction, then return for a bounded full "
                    "re-verification.");
  auto& n = f.Nodes;
  n.push_back(terminal("start"));
  n.push_back(card("final-triage", "triage", "Classify final failure"));
  NodeYAML wait = card("final-backoff-wait", "wait", "Back off provider outage");
  wait.Extra = json{{"base_ms", 2000}, {"max_ms", 90000}};
  n.push_back(std::move(wait));
  NodeYAML compact = card("final-compact-context", "compact", "Compact final context");
  compact.Extra = compactSettings(true);
  n.push_back(std::move(compact));
  n.push_back(actionCard(
      "final-diagnose", "Diagnose final failure", "architect", "read-only",
      lines({"Identify the exact root cause of the latest final-verification failure and the "
             "smallest safe correction. Preserve green work and never weaken tests or rules. "
             "Return at most 120 words with ROOT CAUSE, DO_NOT_RETRY, and PATH_FORWARD lines.",
             "", "Latest receipt:", "{{evidence}}", "", "Prior failures:", "{{errors}}"})));
  NodeYAML escalate =
      card("final-escalate-coder-model", "model_swap", "Escalate final coder model");
  escalate.Extra = json{{"chain", json::array({"tessivane-coder-level-2"})},
                        {"role", "coder"},
                        {"stick", true},
                        {"restore_on", "verification_pass"}};
  n.push_back(std::move(escalate));
  n.push_back(actionCard(
      "final-recode", "Apply final correction", "coder", "read-write",
      lines({"Apply the smallest correct change from the diagnosis. Inspect the current workspace, "
             "preserve passing work, and output complete changed files using <<<FILE path>>> ... "
             "<<<END>>> only.",
             "", "Diagnosis:", "{{out:final-diagnose}}", "", "Latest receipt:", "{{evidence}}"})));
  NodeYAML guidance = card("final-guidance", "guidance", "Request final recovery guidance",
                           "Automated final recovery cannot make another materially different safe "
                           "attempt. Ask for one concrete path forward or abort.");
  guidance.Extra = json{{"question",
                         "Final verification is still blocked. Give one concrete materially "
                         "different correction or abort."},
                        {"max_asks", 1},
                        {"headless_default", "abort"}};
  n.push_back(std::move(guidance));
  n.push_back(card("retry-final-verification", "checkpoint", "Retry final verification"));
  NodeYAML salvage = card("final-salvage", "salvage", "Summarize unresolved final failure");
  salvage.Extra = json{{"summary_mode", "deterministic"}};
  n.push_back(std::move(salvage));
  n.push_back(terminal("end"));
  n.push_back(terminal("fail"));
  const std::string other = kNotRecoveryClasses;
  f.Edges = {
      dep("start", "final-triage"),
      dep("final-triage", "final-backoff-wait", "class == transient || class == oracle_error"),
      dep("final-triage", "final-compact-context", "class == overflow"),
      dep("final-triage", "retry-final-verification",
          "class == stale_index && class_visits < 3 || class == unsupported_language && "
          "class_visits < 2 || class == verification_unavailable && class_visits < 2"),
      dep("final-triage", "final-guidance",
          "class == environment || class == out_of_credits || class == stale_index && "
          "class_visits >= 3 || class == unsupported_language && class_visits >= 2 || class == "
          "verification_unavailable && class_visits >= 2 || " +
              other + " && class_visits >= 3"),
      dep("final-triage", "final-salvage", "class == invalid_attestation"),
      dep("final-triage", "final-diagnose", other + " && class_visits < 3"),
      dep("final-backoff-wait", "retry-final-verification", "passed && visits < 6"),
      dep("final-backoff-wait", "final-guidance", "passed && visits >= 6"),
      fail("final-backoff-wait", "final-salvage"),
      dep("final-compact-context", "retry-final-verification", "passed && visits < 3"),
      dep("final-compact-context", "final-guidance", "passed && visits >= 3"),
      fail("final-compact-context", "final-salvage"),
      dep("final-diagnose", "final-escalate-coder-model", "passed && visits == 2"),
      dep("final-diagnose", "final-recode", "passed && visits != 2 && visits < 4"),
      dep("final-diagnose", "final-guidance", "passed && visits >= 4"),
      fail("final-diagnose", "final-triage", "failed && visits < 4"),
      fail("final-diagnose", "final-salvage", "failed && visits >= 4"),
      dep("final-escalate-coder-model", "final-recode", "passed && visits < 2"),
      dep("final-escalate-coder-model", "final-guidance", "passed && visits >= 2"),
      fail("final-escalate-coder-model", "final-salvage"),
      dep("final-recode", "retry-final-verification"),
      fail("final-recode", "final-triage", "failed && visits < 4"),
      fail("final-recode", "final-salvage", "failed && visits >= 4"),
      dep("final-guidance", "retry-final-verification", "passed && visits < 3"),
      fail("final-guidance", "final-salvage", "failed || passed && visits >= 3"),
      dep("retry-final-verification", "end", "passed && visits < 4"),
      fail("retry-final-verification", "final-salvage", "failed || passed && visits >= 4"),
      dep("final-salvage", "fail", "always"),
  };
  return f;
}

FlowSpec browserUICheckFlow() {
  FlowSpec f = flow("browser-ui-check", "Browser UI Check",
                    "Drive the running application in the in-app browser and verify the scope's "
                    "sealed UI clauses. Its failure port carries the browser receipt to the "
                    "caller's repair lane.");
  f.Nodes = {terminal("start"),
             validatorCard("browser-check", "test", "Verify in the running app", "browser-tester",
                           "ui_test",
                           "Drives the running application in the in-app browser and checks this "
                           "scope's sealed UI clauses: that the change is visible, that the "
                           "affected routes render, and that a screenshot is captured as evidence. "
                           "Passes only on an observed PASS with real browser tool calls behind "
                           "it."),
             terminal("end"), terminal("fail")};
  f.Edges = {dep("start", "browser-check"), dep("browser-check", "end"),
             fail("browser-check", "fail")};
  return f;
}

std::vector<FlowSpec> BuiltinTaskFlowSpecs() {
  return {codeSingleTaskFlowSpec("code-single-task", "Code Single Task", false),
          codeSingleTaskFlowSpec("browser-verified-task", "Browser Verified Task", true)};
}

std::vector<FlowSpec> BuiltinFlowSpecs() {
  auto out = BuiltinTaskFlowSpecs();
  out.push_back(repairTargetRuleFlow());
  out.push_back(validateContractRulesFlow());
  out.push_back(finalVerificationFlow("final-verification", "Final Verification", false));
  out.push_back(finalRecoveryFlow());
  out.push_back(browserUICheckFlow());
  out.push_back(
      finalVerificationFlow("final-browser-verification", "Final Browser Verification", true));
  return out;
}

std::string taskContractProbeGuidance(const PlannedTask& t) {
  std::vector<std::string> out;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const auto& text : t.TaskContract) {
    ContractClause clause;
    clause.Text = text;
    clause.Category = ClassifyContractClauseCategory(text);
    for (const auto& kind : MinimumProofKindsForCategory(clause.Category))
      for (const auto& r : ContractProbeRequirementsForClause(clause, kind)) {
        if (!seen.insert({kind, r.ID, r.Description}).second) continue;
        out.push_back("- " + kind + "/" + r.ID + ": " + r.Description);
      }
  }
  if (out.empty()) return "";
  std::string s =
      "\n\nLOCKED CONTRACT PROBE REQUIREMENTS (host-derived falsification cases, not a second "
      "plan):\n";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) s += "\n";
    s += out[i];
  }
  return s;
}

}  // namespace tessivane::agentloop
