#include "internal/agentloop/action_executor.h"

#include <algorithm>
#include <set>

#include "internal/agentloop/api_inventory.h"
#include "internal/agentloop/attempt_snapshot.h"
#include "internal/agentloop/engine.h"
#include "internal/agentloop/failure_evidence.h"
#include "internal/agentloop/file_blocks.h"
#include "internal/agentloop/go_symbols.h"
#include "internal/agentloop/guidance_blocks.h"
#include "internal/agentloop/no_change.h"
#include "internal/agentloop/node_runtime.h"
#include "internal/agentloop/patch_compile.h"
#include "internal/agentloop/plan_scope.h"
#include "internal/agentloop/policy_refusal.h"
#include "internal/agentloop/protected_files.h"
#include "internal/agentloop/public_surface.h"
#include "internal/agentloop/published_json.h"
#include "internal/agentloop/side_effects.h"
#include "internal/agentloop/source_guards.h"
#include "internal/agentloop/step_io.h"
#include "internal/agentloop/task_identity.h"
#include "internal/agentloop/validators.h"
#include "internal/agentloop/workspace_context.h"
#include "internal/agentloop/workspace_lease.h"
#include "internal/agentloop/write_evidence.h"
#include "internal/agentloop/write_policy.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/llm/llm.h"

namespace tessivane::agentloop {
namespace {

constexpr int kMaxTransientRetries = 3;

constexpr std::string_view kFileProtocolText =
    "When you create or modify files, output them with EXACTLY this protocol (no other "
    "formatting):\n<<<FILE relative/path/to/file.ext>>>\n(complete file content)\n<<<END>>>\nUse "
    "one block per file, always the COMPLETE file content. To delete: <<<DELETE relative/path>>>. "
    "Do not use markdown fences around the blocks.";

std::string joinComma(const std::vector<std::string>& v) {
  return base::Join(std::span<const std::string>(v), ", ");
}

std::string trimRightNewlines(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

void appendUnique(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

std::string specInstructionsOf(const Node& n) {
  if (!n.Spec.is_object()) return "";
  auto it = n.Spec.find("instructions");
  return it != n.Spec.end() && it->is_string() ? it->get<std::string>() : "";
}

bool isHostReservedBlackboardKey(const std::string& k) {
  for (std::string_view p : {"touched:", "pub:", "baseline:", "agentloop/patch-compile-baseline:",
                             "agentloop/execution-evidence:"})
    if (k.starts_with(p)) return true;
  return k == "agentloop/run-source-inventory" || k == "agentloop/protected/seeded-paths" ||
         k == "agentloop/run-global-task-contract" ||
         k == "agentloop/workspace-deliverable-manifest";
}

// What one execution carries from attempt to attempt.
struct attemptState {
  std::string guardNote;
  bool guardDenied = false;
  bool seededDeletion = false;
  std::vector<std::string> touched;
  std::vector<std::string> violationPaths;
  std::string violationMessage;
  std::string interruptionNote;
  std::string missingProtocolNote;
  std::string compileRejection;
  std::string postPatchSection;
  bool compileExtensionUsed = false;
  bool contractRepairMade = false;
  std::string contractRepairHint;
  std::optional<base::Error> contractError;
  bool verdictRepairPending = false;
  bool lastNoBlocks = false;
  std::optional<AgentOutput> last;
  std::vector<patchValidationEvidence> evidence;
  std::optional<patchValidationEvidence> failingEvidence;
  std::optional<reusedPriorWrite> reused;
  std::vector<std::string> authorizedTestEdits;
  acceptedCoderWriteLedger ledger;
};

constexpr std::string_view kVerdictRepairText =
    "REPAIR ONLY THE REVIEW VERDICT FORMAT. Your immediately previous reply did not contain a "
    "valid top-level structured JSON verdict. Do not inspect, modify, or write workspace files; do "
    "not call tools and do not add analysis, Markdown, or code fences. Based only on the "
    "already-supplied review material, return exactly one JSON object. For approval use "
    "{\"verdict\":\"APPROVE\",\"findings\":[],\"citations\":[]}. For a block, use verdict BLOCK "
    "with at most 3 short findings (each under 240 characters) and only the exact plan/code "
    "citations required by this card. Do not repeat findings or add keys.";

constexpr std::string_view kReceiptGoal =
    "Correct the current candidate against the exact host compiler/typecheck receipt.";
constexpr std::string_view kReceiptInstructions =
    "HOST-RECEIPT PATCH CORRECTION: the semantic implementation is complete and its rejected "
    "candidate is current on disk below. Correct ONLY the exact named compiler/typecheck "
    "diagnostics. Do not re-plan, redesign, broaden behavior, call tools, discuss alternatives, "
    "or change unrelated bytes. Return only the complete corrected file block(s); the host will "
    "compile them again immediately.";

// The recovery note of an attempt after the first: exactly one pending cause speaks, in order of
// precedence; the notes used are cleared.
std::string recoveryNote(attemptState& st, bool perCardPlan) {
  if (!st.interruptionNote.empty()) {
    std::string note = "\n\nACTION ATTEMPT RECOVERY:\n" + st.interruptionNote;
    if (!st.contractRepairHint.empty()) note += "\n\n" + st.contractRepairHint;
    st.interruptionNote.clear();
    return note;
  }
  if (!st.contractRepairHint.empty()) return "\n\n" + st.contractRepairHint;
  if (st.verdictRepairPending) {
    st.verdictRepairPending = false;
    return "\n\n" + std::string(kVerdictRepairText);
  }
  if (!st.compileRejection.empty()) {
    std::string note =
        "\n\nPATCH COMPILER rejected your previous on-disk patch:\n" + st.compileRejection +
        "\nThe previous patch is CURRENT ON DISK. Preserve its intended task repair and every "
        "unrelated existing API/field/behavior; make only the smallest correction required by "
        "this diagnostic. Re-read the current file below, then return the COMPLETE corrected "
        "file(s) using the required <<<FILE path>>> … <<<END>>> protocol." +
        st.postPatchSection;
    st.compileRejection.clear();
    st.postPatchSection.clear();
    return note;
  }
  if (!st.missingProtocolNote.empty()) {
    std::string note = "\n\nACTION ATTEMPT RECOVERY:\n" + st.missingProtocolNote +
                       "\nReturn the COMPLETE file(s) now using EXACTLY the required <<<FILE "
                       "path>>> … <<<END>>> protocol. Tool-side effects alone are not accepted "
                       "as implementation.";
    st.missingProtocolNote.clear();
    return note;
  }
  if (!st.violationMessage.empty())
    return "\n\nNODE PERMISSION rejected your last response:\n" + st.violationMessage +
           "\nThis visible card is read-only. Do not emit file or delete protocol blocks; return "
           "only the requested analysis.";
  if (perCardPlan || st.guardNote.empty()) {
    if (!st.guardNote.empty())
      return "\n\nVISUAL TASK SCOPE rejected your last plan:\n" + st.guardNote +
             "\nReturn a corrected plan for ONLY the exact files on the visual card. Do not add "
             "prior/later-card files; deterministic compiler/test/rules evidence is the only "
             "scope-widening authority.";
    return "\n\nYour previous reply produced NO file changes. Output the COMPLETE file(s) NOW "
           "using EXACTLY this protocol — no prose, no markdown fences, no placeholders:\n" +
           std::string(kFileProtocolText);
  }
  return "\n\nWORKSPACE GUARD rejected part of your last change:\n" + st.guardNote +
         "\nRe-produce your COMPLETE solution within this card's approved scope. Preserve "
         "existing layout; rewrite seeded files in place when the task owns them. Do not "
         "create, edit, or delete files outside the visible card.";
}

// The rule a moduleless Go root test must follow, for root package `pkg`.
std::string modulelessGoTopologyRule(const std::string& pkg) {
  return "moduleless Go root tests must use `package " + pkg +
         "` and call it directly; do not use `package " + pkg + "_test` or `import \"" + pkg +
         "\"` (there is no module/GOPATH mapping).";
}

// Appends "\n\n" + block to text when the block is not blank; the whole is trimmed.
void appendBlock(std::string& text, std::string_view block) {
  if (base::TrimSpace(block).empty()) return;
  text = std::string(base::TrimSpace(text + "\n\n" + std::string(block)));
}

std::string blackboardText(const nlohmann::json& bb, const std::string& key) {
  auto it = bb.is_object() ? bb.find(key) : bb.end();
  return bb.is_object() && it != bb.end() && it->is_string() ? it->get<std::string>() : "";
}

std::set<std::string> seededPaths(const nlohmann::json& bb) {
  std::set<std::string> out;
  auto it = bb.find("agentloop/protected/seeded-paths");
  if (it != bb.end() && it->is_object())
    for (const auto& [k, v] : it->items()) out.insert(k);
  return out;
}

// Closes an attempt snapshot once, on every way out of the attempt.
struct snapshotHolder {
  std::unique_ptr<attemptWorkspaceSnapshot> snap;
  ~snapshotHolder() { close(); }
  void close() {
    if (snap) closeAttemptSnapshot(snap.get());
    snap.reset();
  }
};

// The restored tool side effects that deserve a guard note: those not refused by content, not
// seeded test files and not tool caches.
std::vector<std::string> reportableRestoredPaths(const restoreResult& rr,
                                                 const std::set<std::string>& seeded) {
  std::vector<std::string> out = removePaths(rr.restored, rr.restoredByContent);
  out = removePaths(out, toolCacheSideEffectPaths(out));
  std::erase_if(out, [&](const std::string& p) {
    return seeded.count(base::filepath::Clean(p)) && IsTestShapedWorkspacePath(p);
  });
  return out;
}

}  // namespace

bool actionWritesFiles(const Node& node) {
  if (!node.CanWrite()) return false;
  return !node.FileMods.empty() || node.Agent == "coder";
}

std::pair<std::vector<std::string>, std::string> readOnlyFileProtocolViolation(
    const std::vector<FileBlock>& blocks) {
  std::vector<std::string> paths, labels;
  for (const auto& b : blocks) {
    const std::string p(base::TrimSpace(b.Path));
    if (p.empty()) continue;
    appendUnique(paths, p);
    appendUnique(labels, (b.Delete ? "DELETE " : "FILE ") + p);
  }
  return {paths, "read-only node emitted file mutation protocol (" + joinComma(labels) +
                     "); the proposed file blocks were not applied. Return only the requested "
                     "plan, review, or diagnosis in prose or ordinary code snippets."};
}

std::chrono::milliseconds actionTransientRetryDelay(const base::Error& err, int retry) {
  auto [cls, after] = ClassifyError(err);
  if (cls != "transient") return std::chrono::milliseconds(0);
  if (after >= 1) return std::chrono::milliseconds(std::min<int64_t>(after, 4000));
  if (retry <= 1) return std::chrono::milliseconds(1000);
  if (retry == 2) return std::chrono::milliseconds(2000);
  return std::chrono::milliseconds(4000);
}

void emitActionAttempt(ExecContext& ec, const std::string& type, int attempt, int max,
                       const std::string& result, const std::string& error,
                       const std::string& retry_reason) {
  std::string detail = "agent invocation " + std::to_string(attempt) + "/" + std::to_string(max);
  if (result == "started")
    detail += " started";
  else if (result == "response")
    detail += " returned a response";
  else if (result == "error")
    detail += ": " + error;
  else if (result == "retry")
    detail += " will retry: " + retry_reason;
  ActionAttemptTelemetry t{
      .Attempt = attempt,
      .MaxAttempts = max,
      .Result = result,
      .OccurredAt = std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now()),
      .Error = error,
      .RetryReason = retry_reason};
  ec.Emit({.Type = type, .NodeID = ec.Node->ID, .Detail = detail, .ActionAttempt = t});
}

base::Status execAction(const base::Context& ctx, ExecContext& ec) {
  Engine& e = *ec.Engine;
  const NodePtr node = ec.Node;
  auto agent = e.Agents ? e.Agents->Lookup(node->Agent) : nullptr;
  if (!agent)
    return base::Fail("agentloop: node " + node->ID + " references unregistered agent role " +
                      base::Quote(node->Agent));
  const std::string previousPatchEvidence = node->OutputText("engine_patch_validation_evidence");
  for (const char* k :
       {"reused_prior_write", "engine_patch_validation_evidence", "engine_source_api_inventory"}) {
    node->EraseOutput(k);
    e.SetBlackboard(std::string(k) + ":" + node->ID, "");
  }
  auto recovery = [&](const std::string& detail) {
    ec.Emit({.Type = "recovery_attempt", .NodeID = node->ID, .Detail = detail});
  };

  const std::string workdir(base::TrimSpace(e.Workdir));
  if (node->Agent == "browser-tester" && !webTestFeasible(workdir)) {
    const std::string text =
        "SKIP: no runnable web app (no dev/start/serve/preview script) — browser verification "
        "not applicable to this change.";
    node->SetOutput("text", text);
    e.setCanonicalOutput(node->ID, text);
    node->Status = StatusSkipped;
    return base::Ok();
  }
  const bool canWrite = node->CanWrite();
  WorkspaceLease lease;
  if (!workdir.empty() && canWrite) {
    auto l = acquireWorkspaceMutation(ctx, workdir);
    if (!l)
      return base::Fail(base::Wrap(l.error(), "agentloop: acquire workspace mutation ownership"));
    lease = *l;
  }
  struct leaseCloser {
    WorkspaceLease& l;
    ~leaseCloser() {
      if (!l) return;
      l->advanceGeneration();
      l->close();
    }
  } closer{lease};

  // The task the node works for, its files and the derived flags.
  const NodePtr task = e.owningTask(node);
  const Node* taskCtx = task ? task.get() : node.get();
  const bool visual = hasVisualTaskContract(taskCtx);
  std::vector<std::string> approved = taskApprovedFiles(taskCtx);
  if (approved.empty())
    for (const auto& m : node->FileMods)
      if (auto p = std::string(base::TrimSpace(m.Path)); !p.empty()) appendUnique(approved, p);
  const std::vector<std::string> upstream = taskUpstreamFiles(taskCtx);
  const std::vector<std::string> directed =
      visual ? taskDirectedLocalModuleFiles(workdir, taskAuthoritativeText(taskCtx), approved)
             : std::vector<std::string>{};
  const auto replacements =
      compilerBackedTaskOwnedSourceReplacements(e, *node, *taskCtx, approved, previousPatchEvidence);
  const bool isCoder = node->Agent == "coder";
  std::optional<sourceAPIInventory> apiInventory;
  std::string apiInventoryJSON;
  if (isCoder && canWrite) {
    apiInventory = buildSourceAPIInventory(workdir, approved, upstream, directed);
    apiInventoryJSON = encodeSourceAPIInventory(*apiInventory);
    if (apiInventoryJSON.empty()) apiInventory.reset();
  }
  std::string goal = scopedTaskObjective(taskCtx, approved);
  if (goal.empty()) goal = e.Goal;
  const std::optional<std::string> modulelessRoot =
      workdir.empty() ? std::nullopt : ModulelessGoPackage(workdir, e.Goal);

  const auto bb = e.BlackboardCopy();
  const auto seeded = seededPaths(bb);
  std::optional<ProtectedSnapshot> protectedSnapshot;
  if (auto it = bb.find("agentloop/protected/snapshot"); it != bb.end() && it->is_object()) {
    protectedSnapshot.emplace();
    for (const auto& [k, v] : it->items())
      if (v.is_string()) (*protectedSnapshot)[k] = v.get<std::string>();
  }

  // The instruction text, with the blocks each role relies on.
  const std::string rawInstructions = specInstructionsOf(*node);
  std::string instructions = interpolateRuntimeForNode(
      e, sanitizeTaskActionInstructions(taskCtx, rawInstructions), node);
  if (isCoder && canWrite) {
    std::string title(base::TrimSpace(taskCtx->OutputText("task.title")));
    if (title.empty()) title = taskCtx->Title;
    appendBlock(instructions,
                RequiredSurfaceHint({visual ? taskAuthoritativeText(taskCtx) : e.Goal, title,
                                     taskCtx->OutputText("task.acceptance")}));
    appendBlock(instructions, goSymbolInventoryPrompt(workdir, approved));
    if (apiInventory) appendBlock(instructions, sourceAPIInventoryPrompt(*apiInventory));
  }
  if (isCoder || node->Agent == "reviewer" || node->Agent == "architect") {
    std::vector<std::string> paths;
    for (const std::vector<std::string>* list :
         std::initializer_list<const std::vector<std::string>*>{&approved, &upstream, &directed})
      for (const auto& p : *list) appendUnique(paths, p);
    if (approved.empty())
      for (const auto& p : touchedPathsFromBlackboard(bb)) appendUnique(paths, p);
    for (const auto& p : hintPathsFor(taskCtx, instructions)) appendUnique(paths, p);
    appendBlock(instructions, BuildWorkspaceContext(workdir, goal, paths));
  }
  std::vector<MemoryRecord> recalled;
  if (e.Memory) {
    const std::string query(base::TrimSpace(node->Title + " " + instructions));
    if (auto r = e.Memory->Recall(ctx, query, 5, {}))
      recalled = scopedRecalledMemories(*r, e.RunID, node->ID);
  }
  std::vector<std::string> evidence = e.recoveryEvidence(node);
  if (evidence.empty() && !task) {
    const std::string lastFailed = blackboardText(bb, "flow:last_failed_node");
    if (!lastFailed.empty()) {
      const NodePtr failed = e.Graph ? e.Graph->Node(lastFailed) : nullptr;
      const std::string prefix = taskNodePrefix(node->ID);
      if ((!failed || failed->Status == StatusFailed) && !prefix.empty() &&
          prefix == taskNodePrefix(lastFailed))
        if (auto text = blackboardText(bb, "flow:last_failure"); !text.empty())
          evidence.push_back(text);
    }
  }
  std::vector<std::string> workingEvidence = evidence;
  if (auto ledger = failureLedgerForNode(blackboardText(bb, "flow:failures"), node->ID);
      !ledger.empty())
    workingEvidence.push_back(ledger);

  // Test edits the instructions authorise, or that assertion evidence proves necessary.
  std::vector<TestEditAuthorization> testEdits =
      ParseTestEditAuthorizations(instructions, e.Goal, workingEvidence);
  std::vector<TestEditAuthorization> exactTestEdits;
  if (testEdits.empty() && protectedSnapshot) {
    exactTestEdits =
        InferStaleCollectionTestAuthorizations(e.Goal, workingEvidence, *protectedSnapshot);
    if (exactTestEdits.size() == 1) {
      testEdits = exactTestEdits;
      const auto& a = exactTestEdits.front();
      nlohmann::json j = {{"path", a.Path}, {"old", a.Old}, {"new", a.New}, {"reason", a.Reason}};
      instructions = std::string(base::TrimSpace(
          instructions +
          "\n\nENGINE-VERIFIED STALE-TEST REPAIR: deterministic assertion evidence proves the "
          "pre-existing allowed-value collection is missing a literal explicitly required by the "
          "goal. Apply ONLY this exact replacement; the engine will enforce and audit it:\n"
          "TEST_EDIT_AUTHORIZATION: " +
          j.dump()));
    }
  }
  {
    SeededPaths seededTable;
    for (const auto& p : seeded) seededTable[p] = true;
    appendBlock(instructions, taskFileScopeInstructionsWithSeeded(node->Agent, approved,
                                                                  seeded.empty() ? nullptr
                                                                                 : &seededTable));
  }
  if (protectedSnapshot)
    appendBlock(instructions, generatedTaskTestRepairInstructions(node->Agent, approved,
                                                                  &*protectedSnapshot, evidence));
  appendBlock(instructions, taskUpstreamInstructions(upstream));
  appendBlock(instructions, OutputContractInstructions(node->Output ? &*node->Output : nullptr));

  const bool writesFiles = actionWritesFiles(*node);
  std::string lowerTitle = base::ToLower(node->Title);
  const bool perCardPlan = node->Agent == "architect" && !approved.empty() &&
                           (node->ID.ends_with(".plan") || lowerTitle.find("plan") != std::string::npos);
  const bool structuredVerdict = reviewActionRequiresStructuredVerdict(&e, node);
  const bool engineAttested =
      isCoder && ((task && visual && !taskApprovedFiles(task.get()).empty()) ||
                  node->ID == "final-recovery.final-recode");
  const bool jsonOutput = node->Output && node->Output->Format == "json";
  const int budget = (writesFiles || perCardPlan) ? 2 : (canWrite ? 1 : 2);
  const std::set<std::string> scopeSet = taskScopePathSet(approved);
  const bool evidenceInInstructions =
      visual && rawInstructions.find("{{evidence}}") != std::string::npos;

  PathPredicate keepDeletion = [&](const std::string& rel) {
    if (seeded.count(rel)) return true;
    return e.lockedPath && e.lockedPath(base::filepath::Clean(rel));
  };
  std::vector<std::string> topologyDenied;
  ContentPredicate contentDeny;
  if (modulelessRoot) {
    const std::string pkg = *modulelessRoot;
    contentDeny = [pkg, &topologyDenied](const std::string& rel, const std::string& content) {
      if (!modulelessGoTestTopologyViolation(rel, content, pkg)) return false;
      appendUnique(topologyDenied, base::filepath::Clean(rel));
      return true;
    };
  }

  attemptState st;
  int transientRetries = 0;
  int idx = 0;
  int bound = budget;
  std::optional<patchCompileResult> compileBaseline;
  if (!workdir.empty() && canWrite) {
    auto b = patchCompileBaselineForNode(ctx, &e, node->ID, ec.snapshotGraph);
    if (!b) return std::unexpected(b.error());
    compileBaseline = std::move(*b);
  }
  while (idx < bound) {
    st.touched.clear();
    topologyDenied.clear();
    coderWriteAuthorityTable authorities;

    // The attempt's write scope: approved files, plus seeded files that deterministic failure
    // evidence of this task names.
    const std::string detEvidence = sameTaskDeterministicFailureEvidence(&e, node->ID, bb);
    std::vector<std::string> allowedList = approved;
    for (const auto& p : seeded)
      if (deterministicEvidenceNamesWorkspacePath(workdir, detEvidence, p))
        appendUnique(allowedList, p);
    std::function<bool(const std::string&)> deny;
    std::optional<WriteRequest> coderRequest;
    if (isCoder) {
      WriteRequest wr;
      wr.Workdir = workdir;
      wr.ApprovedFiles = approved;
      for (const auto& a : approved) wr.ApprovedDirs.insert(base::filepath::Dir(a));
      wr.Seeded = seeded;
      wr.Locked = e.lockedPath;
      wr.DeterministicEvidence = detEvidence;
      coderRequest = wr;
      deny = DenyWriteFor(std::move(wr));
    } else if (e.lockedPath) {
      auto locked = e.lockedPath;
      deny = [locked](const std::string& p) { return locked(base::filepath::Clean(p)); };
    }
    if (modulelessRoot) {
      const std::string runGoal = e.Goal;
      deny = [inner = std::move(deny), runGoal](const std::string& p) {
        return (inner && inner(p)) || modulelessGoManifestTopologyViolation(p, runGoal);
      };
    }
    auto accept = [&](const std::string& p) {
      appendUnique(st.touched, p);
      recordAcceptedCoderWriteAuthority(
          authorities, p, coderWriteAuthorityForPath(workdir, p, scopeSet, detEvidence));
    };

    const std::set<std::string> existedBefore =
        workdir.empty() ? std::set<std::string>{} : snapshotExistingPathSet(workdir, allowedList);
    const ExistingFileSnapshot preContents =
        workdir.empty() ? ExistingFileSnapshot{} : SnapshotExistingFiles(workdir, allowedList);
    snapshotHolder snapshot;
    if (!workdir.empty() && (deny || contentDeny || writesFiles)) {
      auto s =
          beginAttemptWorkspaceSnapshotOwned(e.shadowDir, workdir, defaultShadowExcludes(), lease);
      if (!s)
        return base::Fail(
            base::Wrap(s.error(), "agentloop: capture visible-task workspace boundary"));
      snapshot.snap = std::move(*s);
    }
    const std::map<std::string, mode_t> filesBefore =
        snapshot.snap && snapshot.snap->fileModes ? *snapshot.snap->fileModes
                                                  : std::map<std::string, mode_t>{};

    e.CompactUnderPressure(ctx, node->ID, validationLLMModel(e, *node, node->Agent, bb));

    AgentInput in;
    in.RunID = e.RunID;
    in.Attempt = idx + 1;
    in.MaxAttempts = budget;
    in.Goal = goal;
    in.Node = node;
    in.Task = task;
    in.TaskMeta = task ? task : node;
    in.Instructions = instructions;
    in.Hint = e.recoveryHint(node);
    in.Evidence = evidenceInInstructions ? std::vector<std::string>{} : evidence;
    in.Recalled = recalled;
    const bool receiptBound =
        idx > 0 && !st.compileRejection.empty() && !st.postPatchSection.empty();
    in.ReceiptBoundProtocol = receiptBound;
    in.ProtocolOnly = structuredVerdict || receiptBound || !st.contractRepairHint.empty() ||
                      (writesFiles && idx > 0 && st.lastNoBlocks);
    if (!st.contractRepairHint.empty()) in.StructuredRepair = "output_contract";
    if (idx > 0) {
      const bool receiptNote = receiptBound && st.interruptionNote.empty() &&
                               st.contractRepairHint.empty() && !st.verdictRepairPending;
      in.Hint = std::string(base::TrimSpace(in.Hint + recoveryNote(st, perCardPlan)));
      if (receiptNote) {
        in.Goal = std::string(kReceiptGoal);
        in.Instructions = std::string(kReceiptInstructions);
        appendBlock(in.Instructions, taskFileScopeInstructions(node->Agent, approved));
        in.Evidence.clear();
        in.Recalled.clear();
      }
    }
    in.Blackboard = e.PromptBlackboardCopy();
    in.SharedContext = e.sharedContext();

    emitActionAttempt(ec, "action_attempt_started", idx + 1, budget, "started", "", "");
    auto out = agent->Run(ctx, in);

    // Tool side effects the policy denies are undone before anything else looks at the folder;
    // a failed restore ends the execution, never leaving the workspace in an unknown state.
    restoreResult sideEffects;
    if (snapshot.snap) {
      auto rr = restoreDeniedSideEffects(snapshot.snap.get(), workdir, deny, contentDeny);
      if (!rr) {
        snapshot.close();
        std::string text = "restore out-of-scope tool side effects: " + rr.error().message();
        if (!out) text += "; agent invocation also returned: " + out.error().message();
        emitActionAttempt(ec, "action_attempt_result", idx + 1, budget, "error", text, "");
        return base::Fail(
            base::Wrap(rr.error(), "agentloop: restore out-of-scope tool side effects"));
      }
      sideEffects = std::move(*rr);
    }

    if (!out) {
      if (writesFiles && !sideEffects.allowed.empty()) {
        auto all = restoreAllSideEffects(snapshot.snap.get(), workdir);
        if (!all) {
          snapshot.close();
          emitActionAttempt(ec, "action_attempt_result", idx + 1, budget, "error",
                            "restore tool side effects after interrupted agent invocation: " +
                                all.error().message(),
                            "");
          return base::Fail(base::Wrap(
              all.error(),
              "agentloop: restore tool side effects after interrupted agent invocation"));
        }
        recovery("restored tool side effects after interrupted agent invocation: " +
                 joinComma(*all));
      }
      snapshot.close();
      emitActionAttempt(ec, "action_attempt_result", idx + 1, budget, "error",
                        out.error().message(), "");
      auto [cls, _] = ClassifyError(out.error());
      if (cls != "transient" || transientRetries >= kMaxTransientRetries)
        return std::unexpected(out.error());
      ++transientRetries;
      emitActionAttempt(ec, "action_attempt_retry", idx + 1, budget, "retry", "",
                        "transient provider failure; retrying the same visible action card (" +
                            std::to_string(transientRetries) + "/" +
                            std::to_string(kMaxTransientRetries) + ")");
      const auto pause = actionTransientRetryDelay(out.error(), transientRetries);
      if (pause.count() > 0 && ctx.WaitFor(pause))
        return std::unexpected(ctx.Err().value_or(base::Error("context canceled")));
      st.interruptionNote =
          "The provider interrupted the previous invocation before it returned an "
          "authoritative response. Retry this same visible card from the unchanged workspace; "
          "do not re-plan or infer that any prior tool side effect survived.";
      continue;
    }
    emitActionAttempt(ec, "action_attempt_result", idx + 1, budget, "response", "", "");
    for (int s : out->LLMSeq) ec.AddLLMSeq(s);
    st.violationPaths.clear();
    st.violationMessage.clear();
    st.guardNote.clear();
    st.guardDenied = false;
    st.contractRepairHint.clear();
    st.last = *out;

    std::string replyText = out->Text;
    auto blocks = ParseFileBlocks(replyText);
    if (writesFiles && blocks.empty()) {
      if (auto salvaged = SalvageFencedFileBlock(replyText, approved)) {
        replyText = "<<<FILE " + salvaged->first + ">>>\n" + salvaged->second + "\n<<<END>>>\n";
        blocks = ParseFileBlocks(replyText);
        recovery("salvaged one fenced complete-file emission as " + salvaged->first +
                 " after the coder omitted the <<<FILE>>> protocol");
      }
    }
    // An engine-attested coder that wrote its approved files through tools gets those writes
    // turned into file blocks, which then pass the same guards as written ones.
    std::string materializeError;
    if (writesFiles && engineAttested && !sideEffects.allowed.empty() && blocks.empty()) {
      auto m = materializeWorkspaceFileProtocol(workdir, sideEffects.allowed, existedBefore);
      if (m) {
        replyText = *m;
        blocks = ParseFileBlocks(replyText);
        recovery("materialized approved tool writes as terminal file protocol: " +
                 joinComma(sideEffects.allowed));
      } else {
        materializeError = m.error().message();
      }
    }
    st.lastNoBlocks = writesFiles && blocks.empty();
    const bool last = idx >= budget - 1;

    if (writesFiles && !sideEffects.allowed.empty()) {
      // Approved tool writes never stand on their own: without file blocks they are undone and
      // the coder is asked again; with blocks, the blocks write them again under the guards.
      if (!blocks.empty() && protectedSnapshot) {
        std::map<std::string, std::string> current;
        for (const auto& p : ChangedProtectedTestPaths(workdir, *protectedSnapshot))
          if (auto text = base::ReadFile(base::filepath::Join(workdir, p))) current[p] = *text;
        for (auto& a : InferMissingPropertyFixtureAuthorizations(e.Goal, workingEvidence,
                                                                 *protectedSnapshot, current))
          if (std::find(exactTestEdits.begin(), exactTestEdits.end(), a) == exactTestEdits.end())
            exactTestEdits.push_back(std::move(a));
      }
      auto all = restoreAllSideEffects(snapshot.snap.get(), workdir);
      snapshot.close();
      if (blocks.empty()) {
        if (!all) {
          emitActionAttempt(ec, "action_attempt_result", idx + 1, budget, "error",
                            "restore tool side effects after missing terminal file protocol: " +
                                all.error().message(),
                            "");
          return base::Fail(base::Wrap(
              all.error(),
              "agentloop: restore tool side effects after missing terminal file protocol"));
        }
        st.missingProtocolNote =
            "coder terminal response omitted valid <<<FILE path>>> … <<<END>>> blocks";
        if (!materializeError.empty())
          st.missingProtocolNote +=
              "; host could not safely materialize the scoped tool delta: " + materializeError;
        st.missingProtocolNote += "; restored in-scope tool side effects: " + joinComma(*all);
        recovery(
            "restored tool side effects after coder terminal response omitted valid file "
            "protocol: " +
            joinComma(*all));
        if (last) break;
        emitActionAttempt(ec, "action_attempt_retry", idx + 1, budget, "retry", "",
                          st.missingProtocolNote);
        ++idx;
        continue;
      }
      if (!all) {
        emitActionAttempt(
            ec, "action_attempt_result", idx + 1, budget, "error",
            "restore tool side effects before terminal file protocol: " + all.error().message(),
            "");
        return base::Fail(base::Wrap(
            all.error(), "agentloop: restore tool side effects before terminal file protocol"));
      }
      recovery("restored tool side effects before applying coder terminal file protocol: " +
               joinComma(*all));
      if (all->empty())
        return base::Fail(
            "agentloop: expected to restore tool side effects before terminal file "
            "protocol");
      sideEffects.allowed.clear();
    }
    snapshot.close();
    for (const auto& p : sideEffects.allowed) accept(p);

    if (!canWrite && !blocks.empty()) {
      auto [paths, msg] = readOnlyFileProtocolViolation(blocks);
      recovery("denied file mutation protocol on read-only card: " + joinComma(paths));
      st.violationPaths = paths;
      st.violationMessage = msg;
      if (!last) {
        emitActionAttempt(ec, "action_attempt_retry", idx + 1, budget, "retry", "", msg);
        ++idx;
        continue;
      }
      break;
    }

    // The guard note starts from the tool side effects that were undone.
    {
      std::vector<std::string> manifest =
          modulelessRoot ? modulelessGoManifestTopologyViolations(sideEffects.restored, e.Goal)
                         : std::vector<std::string>{};
      std::vector<std::string> restored = removePaths(sideEffects.restored, manifest);
      restored = reportableRestoredPaths(
          restoreResult{.allowed = {}, .restored = restored,
                        .restoredByContent = sideEffects.restoredByContent},
          seeded);
      restored = removePaths(restored,
                             generatedNPMLockfileSideEffectPaths(restored, filesBefore, scopeSet));
      if (!restored.empty()) {
        st.guardNote +=
            "- RESTORED tool side effects outside this visible task's approved file scope: " +
            joinComma(restored) + "\n";
        recovery("restored tool side effects outside visible task scope: " + joinComma(restored));
        st.guardDenied = true;
      }
      if (!manifest.empty()) {
        st.guardNote += "- RESTORED forbidden moduleless-Go manifest tool side effects in: " +
                        joinComma(manifest) + "; " +
                        modulelessGoManifestTopologyGuidance(manifest.front()) + "\n";
        recovery("restored forbidden moduleless-Go manifest tool side effects: " +
                 joinComma(manifest));
        st.guardDenied = true;
      }
      if (!sideEffects.restoredByContent.empty() && modulelessRoot) {
        st.guardNote += "- RESTORED invalid moduleless-Go test topology tool side effects in: " +
                        joinComma(sideEffects.restoredByContent) + "; " +
                        modulelessGoTopologyRule(*modulelessRoot) + "\n";
        recovery("restored invalid moduleless-Go test topology tool side effects: " +
                 joinComma(sideEffects.restoredByContent));
        st.guardDenied = true;
      }
    }

    // A per-card plan may not widen the card's file scope.
    if (perCardPlan) {
      SeededPathTable seededTable;
      for (const auto& p : seeded) seededTable[p] = true;
      const auto widened =
          outOfScopePlanPathsForWorkspace(workdir, replyText, approved, &seededTable, detEvidence);
      if (!widened.empty()) {
        recovery("rejected per-card plan that widened visual file scope: " + joinComma(widened));
        if (last)
          return base::Fail("agentloop: per-card plan repeatedly widened visual file scope: " +
                            joinComma(widened));
        st.guardNote = planScopeDenialNote(widened, &seededTable);
        emitActionAttempt(ec, "action_attempt_retry", idx + 1, budget, "retry", "",
                          std::string(base::TrimSpace(st.guardNote)));
        ++idx;
        continue;
      }
    }

    if (canWrite && !workdir.empty()) {
      // The Go symbols the patch would declare are checked before anything is written: a
      // duplicate package-level identifier ends the loop with the folder untouched.
      if (auto [inv, ran] = inspectGoPatchSymbols(workdir, replyText); ran) {
        patchValidationEvidence rec{.Stage = "symbol_inventory",
                                    .Status = "passed",
                                    .Detail = "symbol inventory completed before patch application",
                                    .SourceAPI = apiInventory,
                                    .Approved = approved};
        if (!inv.Complete)
          rec.Detail +=
              "; one or more files were only partially parsed and the compiler check remains "
              "authoritative";
        const bool collided = !inv.Collisions.empty();
        if (collided) {
          rec.Status = "failed";
          rec.Detail = symbolInventoryFailureDetail(inv);
        }
        rec.Inventory = std::move(inv);
        st.evidence.push_back(rec);
        if (collided) {
          recovery(rec.Detail);
          st.failingEvidence = rec;
          break;
        }
      }
    }

    if (canWrite && !workdir.empty() && !blocks.empty()) {
      auto app =
          ApplyFileBlocksGuardedScopedContent(workdir, replyText, keepDeletion, deny, contentDeny);
      if (app.Err) return std::unexpected(*app.Err);
      for (const auto& p : app.Applied) {
        if (isToolCacheSideEffectPath(p)) continue;
        accept(p);
        if (authorities[base::filepath::Clean(p)] == "architect_override")
          recovery("architect override permitted write: " + p);
      }
      if (!app.KeptDeletions.empty()) {
        st.guardNote +=
            "- DENIED deletion of seeded files (they still exist; rewrite them "
            "instead): " +
            joinComma(app.KeptDeletions) + "\n";
        recovery("denied deletion of seeded files (rewrite them instead): " +
                 joinComma(app.KeptDeletions));
        st.seededDeletion = true;
        st.guardDenied = true;
      }
      if (!topologyDenied.empty()) {
        st.guardNote += "- DENIED invalid moduleless-Go test topology in: " +
                        joinComma(topologyDenied) + "; " +
                        modulelessGoTopologyRule(*modulelessRoot) + "\n";
        recovery("denied invalid moduleless-Go test topology: " + joinComma(topologyDenied));
        st.guardDenied = true;
      }
      std::vector<std::string> skipped = app.Skipped;
      for (const auto& p : app.Denied) appendUnique(skipped, p);
      std::vector<std::string> skippedClean;
      for (const auto& p : skipped) appendUnique(skippedClean, base::filepath::Clean(p));
      skippedClean = removePaths(skippedClean, topologyDenied);
      if (modulelessRoot) {
        const auto manifest = modulelessGoManifestTopologyViolations(skippedClean, e.Goal);
        if (!manifest.empty()) {
          st.guardNote += "- DENIED forbidden moduleless-Go manifest changes in: " +
                          joinComma(manifest) + "; " +
                          modulelessGoManifestTopologyGuidance(manifest.front()) + "\n";
          recovery("denied forbidden moduleless-Go manifest changes: " + joinComma(manifest));
          st.guardDenied = true;
          skippedClean = removePaths(skippedClean, manifest);
        }
      }
      if (!skippedClean.empty()) {
        st.guardNote += "- DENIED writes outside this visible task's approved file scope: " +
                        joinComma(skippedClean) + "\n";
        recovery("denied writes outside visible task scope: " + joinComma(skippedClean));
        st.guardDenied = true;
      }
    }

    // A rewrite that removed most of an existing source is put back, unless the file was
    // created during this run (it is not among the seeded files), where nothing is lost, or
    // the task may replace it whole and the compiler accepts the replacement.
    std::vector<std::string> replacementCandidates;
    if (canWrite && !workdir.empty() && !blocks.empty()) {
      std::vector<std::string> revert;
      auto rewrites = destructiveSourceRewritePaths(workdir, preContents);
      std::sort(rewrites.begin(), rewrites.end());
      for (const auto& p : rewrites) {
        if (replacements) {
          auto it = replacements->find(p);
          auto pre = preContents.find(p);
          if (it != replacements->end() && pre != preContents.end() &&
              engineWriteFileSHA256(pre->second) == it->second) {
            replacementCandidates.push_back(p);
            continue;
          }
        }
        if (bb.contains("agentloop/protected/seeded-paths") && !seeded.count(p)) {
          recovery(
              "retained rewrite of run-created source (no pre-existing content to preserve): " + p);
          continue;
        }
        revert.push_back(p);
      }
      if (!revert.empty()) {
        const auto restored = restoreSourceFiles(workdir, preContents, revert);
        st.touched = removePaths(st.touched, restored);
        st.guardNote +=
            "- REVERTED destructive source rewrites that removed most existing content: " +
            joinComma(restored) + "\n";
        recovery("reverted destructive source rewrites (preserve unrelated content): " +
                 joinComma(restored));
        st.guardDenied = true;
      }
    }

    // Protected files keep their baseline text unless the write policy admits the edit; a
    // protected test file changes only through an exact authorised edit.
    if (canWrite && !workdir.empty()) {
      const auto cur = e.BlackboardCopy();
      if (auto it = cur.find("agentloop/protected/snapshot"); it != cur.end() && it->is_object()) {
        ProtectedSnapshot prot;
        for (const auto& [k, v] : it->items())
          if (v.is_string()) prot[k] = v.get<std::string>();
        std::vector<TestEditAuthorization> auths = testEdits;
        {
          std::map<std::string, std::string> current;
          for (const auto& p : ChangedProtectedTestPaths(workdir, prot)) {
            appendUnique(st.touched, p);
            if (auto text = base::ReadFile(base::filepath::Join(workdir, p))) current[p] = *text;
          }
          for (auto& a :
               InferMissingPropertyFixtureAuthorizations(e.Goal, workingEvidence, prot, current))
            if (std::find(auths.begin(), auths.end(), a) == auths.end())
              auths.push_back(std::move(a));
        }
        auto allow = [&](const std::string& p) {
          if (!coderRequest) return !deny || !deny(p);
          WriteRequest r = *coderRequest;
          r.Path = p;
          const auto d = AuthorizeWrite(r);
          if (!approved.empty()) return d.Allowed;
          return d.Allowed &&
                 (d.Authority == "task_scope" || d.Authority == "deterministic_recovery" ||
                  d.Authority == "architect_override");
        };
        const auto pr = RevertProtectedChangesScoped(workdir, prot, st.touched, auths, allow);
        if (auto err = pr.Err(); !err) return std::unexpected(err.error());
        std::vector<std::string> newBaseline;
        if (!pr.Authorized.empty()) {
          for (const auto& p : pr.Authorized) {
            authorities[base::filepath::Clean(p)] = "authorized_test_edit";
            appendUnique(st.authorizedTestEdits, p);
            appendUnique(newBaseline, p);
          }
          recovery("accepted exact goal-grounded stale-test update: " + joinComma(pr.Authorized));
        }
        if (!pr.Reverted.empty()) {
          st.touched = removePaths(st.touched, pr.Reverted);
          st.guardNote +=
              "- REVERTED edits to protected files (their on-disk content is the ORIGINAL): " +
              joinComma(pr.Reverted) + "\n" + revertedProtectedTestGuidance(pr.Reverted);
          recovery("reverted protected files (coder must not edit spec/manifest): " +
                   joinComma(pr.Reverted));
        }
        if (!exactTestEdits.empty()) {
          const auto applied = ApplyExactTestEditAuthorizations(workdir, prot, exactTestEdits);
          for (const auto& p : applied) {
            appendUnique(st.touched, p);
            authorities[base::filepath::Clean(p)] = "authorized_test_edit";
            appendUnique(st.authorizedTestEdits, p);
            appendUnique(newBaseline, p);
          }
          if (!applied.empty())
            recovery("applied deterministic goal-grounded stale-test update: " +
                     joinComma(applied));
        }
        if (!newBaseline.empty()) {
          nlohmann::json table = *it;
          for (const auto& p : newBaseline)
            if (auto text = base::ReadFile(base::filepath::Join(workdir, p))) table[p] = *text;
          e.SetBlackboard("agentloop/protected/snapshot", table);
        }
      }
    }

    // Whole replacements of task-owned sources stand only when the project still compiles.
    std::optional<patchCompileResult> replacementCompile;
    if (!replacementCandidates.empty()) {
      patchCompileResult res = runPatchCompile(ctx, workdir);
      if (res.Ran && res.ExitCode == 0) {
        recovery("retained compiler-verified replacement of newly-created same-card source: " +
                 joinComma(replacementCandidates));
        replacementCompile = std::move(res);
      } else {
        const auto restored = restoreSourceFiles(workdir, preContents, replacementCandidates);
        if (restored.size() < replacementCandidates.size())
          return base::Fail("agentloop: restore compiler-unverified task-owned source rewrite");
        st.touched = removePaths(st.touched, restored);
        st.guardNote +=
            "- REVERTED full replacement of newly-created task source because its "
            "compiler/typecheck did not pass: " +
            joinComma(restored) + "\n";
        recovery("reverted compiler-unverified replacement of newly-created same-card source: " +
                 joinComma(restored));
        st.guardDenied = true;
      }
    }

    // The accepted writes join the execution's ledger, the source of its write evidence.
    if (engineAttested && !st.touched.empty())
      if (auto rec = recordAcceptedCoderWrites(e, st.ledger, st.touched, authorities); !rec)
        return base::Fail(base::Wrap(rec.error(), "agentloop: record accepted coder write"));

    // The compile check of the accepted patch against the node's baseline.
    if (canWrite && !workdir.empty() && !st.touched.empty()) {
      if (auto fixed = runGoimportsOnTouchedGoFiles(ctx, workdir, st.touched); !fixed.empty())
        recovery("applied goimports to mechanically correct patch imports before compile: " +
                 joinComma(fixed));
      patchValidationEvidence rec{.Stage = "compile",
                                  .SourceAPI = apiInventory,
                                  .Baseline = compileBaseline,
                                  .Approved = approved,
                                  .Touched = st.touched};
      if (shouldRunPatchCompile(st.touched)) {
        patchCompileResult res =
            replacementCompile ? *replacementCompile : runPatchCompile(ctx, workdir);
        rec.Compile = res;
        if (res.Ran && res.ExitCode != 0 && patchCompileIntroducedFailure(compileBaseline, res)) {
          rec.Status = "failed";
          rec.Detail = compileFailureDetail(workdir, res);
        } else if (res.Ran && res.ExitCode != 0) {
          rec.Status = "passed";
          rec.Detail =
              "compile/typecheck still reports the unchanged pre-patch diagnostic; no new "
              "compiler regression was introduced: " +
              res.Command;
        } else if (res.Ran) {
          rec.Status = "passed";
          rec.Detail = "compile/typecheck passed after accepted patch: " + res.Command;
        } else if (!res.Command.empty()) {
          rec.Status = "skipped";
          rec.Detail = "compile/typecheck skipped — command could not start: " + res.Command;
          if (!res.Output.empty()) rec.Detail += ": " + res.Output;
        } else {
          rec.Status = "skipped";
          rec.Detail = "compile/typecheck skipped — no supported project command detected";
        }
      } else {
        rec.Status = "skipped";
        rec.Detail =
            "compile/typecheck deferred for test-only patch; the explicit unit-test gate "
            "validates it with its implementation card";
      }
      st.evidence.push_back(rec);
      if (rec.Status == "failed") {
        recovery(rec.Detail);
        const bool onlyExisting =
            std::all_of(st.touched.begin(), st.touched.end(),
                        [&](const auto& p) { return existedBefore.count(p); });
        const bool within = idx < bound - 1;
        if (onlyExisting && (within || !st.compileExtensionUsed)) {
          if (!within) {
            ++bound;
            st.compileExtensionUsed = true;
          }
          st.compileRejection = rec.Detail;
          if (auto section = BuildWorkspaceContext(workdir, goal, st.touched); !section.empty())
            st.postPatchSection =
                "\n\n## CURRENT POST-PATCH WORKSPACE (ground truth for this correction)\n\n" +
                section;
          emitActionAttempt(ec, "action_attempt_retry", idx + 1, bound, "retry", "", rec.Detail);
          ++idx;
          continue;
        }
        st.failingEvidence = rec;
        break;
      }
    }

    // The reply must meet the node's JSON output contract; one text-only repair is allowed.
    if (jsonOutput && st.violationMessage.empty()) {
      auto parsed = ParsePublishedJSON(replyText, &*node->Output);
      if (!parsed) {
        if (!st.contractRepairMade) {
          st.contractRepairHint = outputContractRepairHint(parsed.error(), replyText);
          st.contractRepairMade = true;
          if (idx >= bound - 1) ++bound;
          emitActionAttempt(ec, "action_attempt_retry", idx + 1, bound, "retry", "",
                            "the reply did not satisfy the step's OUTPUT CONTRACT (" +
                                parsed.error().message() + "); perform one text-only format repair");
          ++idx;
          continue;
        }
        st.contractError = parsed.error();
      } else {
        st.contractError.reset();
      }
    }

    // A review that must end in a structured verdict gets one text-only verdict repair.
    if (structuredVerdict && !ExtractReviewVerdictJSON(replyText) && !last) {
      emitActionAttempt(ec, "action_attempt_retry", idx + 1, budget, "retry", "",
                        "review response omitted a valid structured JSON verdict; perform one "
                        "text-only verdict repair");
      st.verdictRepairPending = true;
      ++idx;
      continue;
    }

    // Retry decision.
    if (st.guardNote.empty() || (!st.guardDenied && !st.touched.empty()) || last) {
      if (!writesFiles || !st.touched.empty()) break;
      if (auto prior = reusablePriorCoderWrite(e, *node, *taskCtx, approved)) {
        st.reused = reusedPriorWrite{.Reason = "review_verdict_protocol_failure",
                                     .Paths = prior->second,
                                     .EvidenceSHA256 = prior->first.EvidenceSHA256};
        recovery("reused prior engine-attested write after review verdict protocol failure: " +
                 joinComma(prior->second));
        break;
      }
      if (!last)
        emitActionAttempt(ec, "action_attempt_retry", idx + 1, budget, "retry", "",
                          "agent produced no file changes");
      ++idx;
      continue;
    }
    emitActionAttempt(ec, "action_attempt_retry", idx + 1, budget, "retry", "",
                      std::string(base::TrimSpace(st.guardNote)));
    ++idx;
  }

  // Completion.
  const AgentOutput lastOut = st.last.value_or(AgentOutput{});
  std::string answer;
  if (!st.violationMessage.empty()) {
    answer = st.violationMessage;
  } else if (st.failingEvidence) {
    answer = st.failingEvidence->Detail;
  } else {
    answer = lastOut.Text;
    if (!st.guardNote.empty())
      answer += "\n\n[WORKSPACE GUARD — the following parts of this change did NOT take effect:\n" +
                trimRightNewlines(st.guardNote) + "]";
  }
  answer = clampConciseNodeOutput(*node, answer);
  node->SetOutput("text", answer);
  e.setCanonicalOutput(node->ID, answer);
  std::string reusedJSON;
  if (st.reused) {
    auto enc = encodeReusedPriorWrite(*st.reused);
    if (enc) {
      reusedJSON = *enc;
      node->SetOutput("reused_prior_write", reusedJSON);
    }
  }
  if (!st.touched.empty()) {
    node->SetOutput("touched", st.touched);
    e.SetBlackboard("touched:" + node->ID, st.touched);
  }
  if (!st.authorizedTestEdits.empty()) {
    node->SetOutput("authorized_test_edits", st.authorizedTestEdits);
    e.SetBlackboard("authorized_test_edits:" + node->ID, st.authorizedTestEdits);
  }
  const std::string encodedEvidence = encodePatchValidationEvidence(st.evidence);
  auto publishEvidence = [&] {
    if (!encodedEvidence.empty()) {
      node->SetOutput("engine_patch_validation_evidence", encodedEvidence);
      e.SetBlackboard("engine_patch_validation_evidence:" + node->ID, encodedEvidence);
    }
    if (!apiInventoryJSON.empty()) {
      node->SetOutput("engine_source_api_inventory", apiInventoryJSON);
      e.SetBlackboard("engine_source_api_inventory:" + node->ID, apiInventoryJSON);
    }
  };
  publishEvidence();
  if (!st.violationMessage.empty()) {
    node->SetOutput("writes_denied", st.violationPaths);
    e.SetBlackboard("writes_denied:" + node->ID, st.violationPaths);
    node->Status = StatusFailed;
    node->LastErr = st.violationMessage;
    return base::Ok();
  }
  if (st.failingEvidence) {
    node->Status = StatusFailed;
    node->ErrClass = "deterministic";
    node->LastErr = st.failingEvidence->Detail;
    if (auto [handled, att] = attachCoderWriteEvidence(&e, *node, *taskCtx, approved, st.ledger);
        !att)
      node->LastErr += "\nengine write evidence integrity failure: " + att.error().message();
    return base::Ok();
  }
  for (const auto& [k, v] : lastOut.Artifacts)
    if (!isHostReservedBlackboardKey(k)) e.SetBlackboard(k, v);
  e.SetBlackboard("reused_prior_write:" + node->ID, reusedJSON);
  publishEvidence();
  if (e.Memory)
    for (auto rec : lastOut.Memories) {
      rec.RunID = e.RunID;
      (void)e.Memory->Remember(ctx, std::move(rec));
    }
  if (auto [handled, att] = attachCoderWriteEvidence(&e, *node, *taskCtx, approved, st.ledger);
      !att) {
    node->Status = StatusFailed;
    node->ErrClass = "deterministic";
    node->LastErr = "engine write evidence integrity failure: " + att.error().message();
    return base::Ok();
  }
  if (!st.guardNote.empty() && !workdir.empty() && canWrite &&
      (st.guardDenied || st.touched.empty())) {
    if (st.seededDeletion) {
      const std::string key = "structural-guard-denials:" + node->ID;
      const int64_t n = blackboardInt(e.BlackboardCopy(), key) + 1;
      e.SetBlackboard(key, n);
      if (n >= 2) {
        llm::PolicyConflictError pc;
        pc.Rule = "workspace.protect.no-delete-seeded";
        pc.Reason =
            "the task requires deleting or destroying protected files, which is not permitted: " +
            trimRightNewlines(st.guardNote);
        pc.Action = "delete seeded files";
        return base::Fail(pc.ToError());
      }
    }
    node->Status = StatusFailed;
    node->LastErr =
        "workspace guard violations persisted after corrected retries:\n" +
        trimRightNewlines(st.guardNote) + "\n" +
        (st.seededDeletion
             ? "Seeded files must be REWRITTEN IN PLACE (never deleted or moved to a new "
               "directory); manifests (go.mod, package.json, …) and pre-existing test files are "
               "FIXED. Work WITH the existing layout."
             : "Keep all writes within this visible task's approved file scope. Do not pre-empt "
               "earlier or later cards; preserve existing layout.");
    return base::Ok();
  }
  if (!workdir.empty() && canWrite && st.touched.empty() && !st.reused &&
      (!node->FileMods.empty() || isCoder)) {
    auto att = parseNoChangeAttestation(lastOut.Text);
    if (att.OK) {
      auto v = verifyNoChangeAttestation(workdir, approved, att.Citations);
      if (!v) {
        node->Status = StatusFailed;
        node->ErrClass = "output_protocol";
        node->LastErr = "no-change attestation refused: " + v.error().message() +
                        " — cite existing code that resolves, or make the change";
        return base::Ok();
      }
      node->SetOutput("no_change_attested", att.Text);
      e.setCanonicalOutput(node->ID, att.Text);
      node->Status = StatusPassed;
      node->LastErr.clear();
      return base::Ok();
    }
    node->Status = StatusFailed;
    if (st.lastNoBlocks) node->ErrClass = "output_protocol";
    node->LastErr = !node->FileMods.empty()
                        ? "agent produced no file changes despite declared file_mods"
                        : "coder produced no file changes — it must output complete files "
                          "using the <<<FILE path>>> … <<<END>>> protocol, not prose or a "
                          "placeholder";
    return base::Ok();
  }
  if (node->Agent == "browser-tester") {
    auto [line, verdict] = webTestVerdict(lastOut.Text);
    if (verdict == webTestOutcome::kFail) {
      node->Status = StatusFailed;
      node->LastErr = "web-test verdict not PASS: " + line;
      return base::Ok();
    }
    if (verdict == webTestOutcome::kSkip) {
      node->Status = StatusSkipped;
      e.SetBlackboard("skipped:" + node->ID, line);
      return base::Ok();
    }
  }
  if (st.contractError) {
    node->Status = StatusFailed;
    node->ErrClass = "output_protocol";
    markOutputContractFailure(*node, *st.contractError);
    return base::Ok();
  }
  node->Status = StatusPassed;
  node->LastErr.clear();
  return base::Ok();
}

}  // namespace tessivane::agentloop
