#include "internal/agentloop/action_executor.h"

#include <algorithm>
#include <set>

#include "internal/agentloop/attempt_snapshot.h"
#include "internal/agentloop/engine.h"
#include "internal/agentloop/guidance_blocks.h"
#include "internal/agentloop/no_change.h"
#include "internal/agentloop/node_runtime.h"
#include "internal/agentloop/patch_compile.h"
#include "internal/agentloop/protected_files.h"
#include "internal/agentloop/side_effects.h"
#include "internal/agentloop/task_identity.h"
#include "internal/agentloop/workspace_lease.h"
#include "internal/agentloop/write_evidence.h"
#include "internal/agentloop/write_policy.h"
#include "internal/base/filepath.h"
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
  bool compileExtensionUsed = false;
  bool lastNoBlocks = false;
  std::optional<AgentOutput> last;
  std::vector<patchValidationEvidence> evidence;
  std::optional<patchValidationEvidence> failingEvidence;
  acceptedCoderWriteLedger ledger;
};

// The recovery note of attempts after the first.
std::string recoveryNote(const attemptState& st, bool writesFiles) {
  if (!st.interruptionNote.empty()) return "\n\nACTION ATTEMPT RECOVERY:\n" + st.interruptionNote;
  if (!st.compileRejection.empty())
    return "\n\nPATCH COMPILER rejected your previous on-disk patch:\n" + st.compileRejection +
           "\nThe previous patch is CURRENT ON DISK. Preserve its intended task repair and every "
           "unrelated existing API/field/behavior; make only the smallest correction required by "
           "this diagnostic. Re-read the current file below, then return the COMPLETE corrected "
           "file(s) using the required <<<FILE path>>> … <<<END>>> protocol.";
  if (!st.missingProtocolNote.empty())
    return "\n\nACTION ATTEMPT RECOVERY:\n" + st.missingProtocolNote +
           "\nOutput the COMPLETE file(s) using EXACTLY this protocol:\n" +
           std::string(kFileProtocolText);
  if (!st.violationMessage.empty())
    return "\n\nNODE PERMISSION rejected your last response:\n" + st.violationMessage +
           "\nThis visible card is read-only. Do not emit file or delete protocol blocks; return "
           "only the requested analysis.";
  if (st.guardNote.empty()) {
    if (!writesFiles) return "";
    return "\n\nYour previous reply produced NO file changes. Output the COMPLETE file(s) NOW "
           "using EXACTLY this protocol — no prose, no markdown fences, no placeholders:\n" +
           std::string(kFileProtocolText);
  }
  return "\n\nWORKSPACE GUARD rejected part of your last change:\n" + st.guardNote +
         "\nRe-produce your COMPLETE solution within this card's approved scope. Preserve "
         "existing layout; rewrite seeded files in place when the task owns them. Do not "
         "create, edit, or delete files outside the visible card.";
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
  for (const char* k :
       {"reused_prior_write", "engine_patch_validation_evidence", "engine_source_api_inventory"}) {
    node->EraseOutput(k);
    e.SetBlackboard(std::string(k) + ":" + node->ID, "");
  }
  auto recovery = [&](const std::string& detail) {
    ec.Emit({.Type = "recovery_attempt", .NodeID = node->ID, .Detail = detail});
  };

  const std::string workdir(base::TrimSpace(e.Workdir));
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

  const NodePtr task = e.owningTask(node);
  std::vector<std::string> approved;
  if (task && hasVisualTaskContract(task.get())) approved = taskApprovedFiles(task.get());
  if (approved.empty())
    for (const auto& m : node->FileMods)
      appendUnique(approved, std::string(base::TrimSpace(m.Path)));
  const bool writesFiles = actionWritesFiles(*node);
  const int budget = writesFiles ? 2 : (canWrite ? 1 : 2);

  const auto bb = e.BlackboardCopy();
  const auto seeded = seededPaths(bb);
  std::function<bool(const std::string&)> deny;
  std::optional<WriteRequest> coderRequest;
  if (node->Agent == "coder") {
    WriteRequest wr;
    wr.Workdir = workdir;
    wr.ApprovedFiles = approved;
    for (const auto& a : approved) {
      std::string dir = base::filepath::Dir(a);
      wr.ApprovedDirs.insert(dir);
    }
    wr.Seeded = seeded;
    wr.Locked = e.lockedPath;
    coderRequest = wr;
    deny = DenyWriteFor(std::move(wr));
  } else if (e.lockedPath) {
    auto locked = e.lockedPath;
    deny = [locked](const std::string& p) { return locked(base::filepath::Clean(p)); };
  }
  PathPredicate keepDeletion = [&](const std::string& rel) {
    if (seeded.count(rel)) return true;
    return e.lockedPath && e.lockedPath(base::filepath::Clean(rel));
  };

  const std::string instructions = interpolateRuntimeForNode(e, specInstructionsOf(*node), node);
  const std::string baseHint = e.recoveryHint(node);
  const std::vector<std::string> evidence = e.recoveryEvidence(node);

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
  const std::set<std::string> scopeSet = taskScopePathSet(approved);
  while (idx < bound) {
    st.touched.clear();
    coderWriteAuthorityTable authorities;
    auto accept = [&](const std::string& p) {
      appendUnique(st.touched, p);
      recordAcceptedCoderWriteAuthority(authorities, p,
                                        coderWriteAuthorityForPath(workdir, p, scopeSet, ""));
    };
    AgentInput in;
    in.RunID = e.RunID;
    in.Attempt = idx + 1;
    in.MaxAttempts = budget;
    in.Goal = e.Goal;
    in.Node = node;
    in.Task = task;
    if (task && hasVisualTaskContract(task.get())) in.TaskMeta = task;
    in.Instructions = instructions;
    in.Hint = baseHint;
    if (idx > 0) {
      in.Hint = std::string(base::TrimSpace(in.Hint + recoveryNote(st, writesFiles)));
      st.interruptionNote.clear();
      st.compileRejection.clear();
    }
    in.Evidence = evidence;
    in.ProtocolOnly = writesFiles && idx > 0 && st.lastNoBlocks;
    in.Blackboard = e.PromptBlackboardCopy();
    in.SharedContext = e.sharedContext();

    const std::set<std::string> existedBefore =
        workdir.empty() ? std::set<std::string>{} : snapshotExistingPathSet(workdir, approved);
    const ExistingFileSnapshot preContents =
        workdir.empty() ? ExistingFileSnapshot{} : SnapshotExistingFiles(workdir, approved);
    snapshotHolder snapshot;
    if (!workdir.empty() && (deny || writesFiles)) {
      auto s =
          beginAttemptWorkspaceSnapshotOwned(e.shadowDir, workdir, defaultShadowExcludes(), lease);
      if (!s)
        return base::Fail(
            base::Wrap(s.error(), "agentloop: capture visible-task workspace boundary"));
      snapshot.snap = std::move(*s);
    }

    emitActionAttempt(ec, "action_attempt_started", idx + 1, budget, "started", "", "");
    auto out = agent->Run(ctx, in);

    // Tool side effects the policy denies are undone before anything else looks at the folder;
    // a failed restore ends the execution, never leaving the workspace in an unknown state.
    restoreResult sideEffects;
    if (snapshot.snap) {
      auto rr = restoreDeniedSideEffects(snapshot.snap.get(), workdir, deny, {});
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
    st.missingProtocolNote.clear();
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
    st.lastNoBlocks = writesFiles && blocks.empty();
    const bool last = idx >= budget - 1;

    if (writesFiles && !sideEffects.allowed.empty()) {
      // Approved tool writes never stand on their own: without file blocks they are undone and
      // the coder is asked again; with blocks, the blocks write them again under the guards.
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
            "coder terminal response omitted valid <<<FILE path>>> … <<<END>>> blocks; restored "
            "in-scope tool side effects: " +
            joinComma(*all);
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

    if (const auto restored = reportableRestoredPaths(sideEffects, seeded); !restored.empty()) {
      st.guardNote =
          "- RESTORED tool side effects outside this visible task's approved file scope: " +
          joinComma(restored) + "\n";
      recovery("restored tool side effects outside visible task scope: " + joinComma(restored));
      st.guardDenied = true;
    }

    if (canWrite && !workdir.empty()) {
      // The Go symbols the patch would declare are checked before anything is written: a
      // duplicate package-level identifier ends the loop with the folder untouched.
      if (auto [inv, ran] = inspectGoPatchSymbols(workdir, replyText); ran) {
        patchValidationEvidence rec{.Stage = "symbol_inventory",
                                    .Status = "passed",
                                    .Detail = "symbol inventory completed before patch application",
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
          ApplyFileBlocksGuardedScopedContent(workdir, replyText, keepDeletion, deny, nullptr);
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
      if (!app.Skipped.empty()) {
        st.guardNote += "- DENIED writes outside this visible task's approved file scope: " +
                        joinComma(app.Skipped) + "\n";
        recovery("denied writes outside visible task scope: " + joinComma(app.Skipped));
        st.guardDenied = true;
      }
    }

    // A rewrite that removed most of an existing source is put back, unless the file was
    // created during this run (it is not among the seeded files), where nothing is lost.
    if (canWrite && !workdir.empty() && !blocks.empty()) {
      std::vector<std::string> revert;
      for (const auto& p : destructiveSourceRewritePaths(workdir, preContents)) {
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
        for (const auto& p : ChangedProtectedTestPaths(workdir, prot)) appendUnique(st.touched, p);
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
        const auto pr = RevertProtectedChangesScoped(workdir, prot, st.touched, {}, allow);
        if (auto err = pr.Err(); !err) return std::unexpected(err.error());
        if (!pr.Reverted.empty()) {
          st.touched = removePaths(st.touched, pr.Reverted);
          st.guardNote +=
              "- REVERTED edits to protected files (their on-disk content is the ORIGINAL): " +
              joinComma(pr.Reverted) + "\n" + revertedProtectedTestGuidance(pr.Reverted);
          recovery("reverted protected files (coder must not edit spec/manifest): " +
                   joinComma(pr.Reverted));
        }
      }
    }

    // The accepted writes join the execution's ledger, the source of its write evidence.
    if (node->Agent == "coder" && !st.touched.empty())
      if (auto rec = recordAcceptedCoderWrites(e, st.ledger, st.touched, authorities); !rec)
        return base::Fail(base::Wrap(rec.error(), "agentloop: record accepted coder write"));

    // The compile check of the accepted patch against the node's baseline.
    if (canWrite && !workdir.empty() && !st.touched.empty()) {
      if (auto fixed = runGoimportsOnTouchedGoFiles(ctx, workdir, st.touched); !fixed.empty())
        recovery("applied goimports to mechanically correct patch imports before compile: " +
                 joinComma(fixed));
      patchValidationEvidence rec{.Stage = "compile",
                                  .Baseline = compileBaseline,
                                  .Approved = approved,
                                  .Touched = st.touched};
      if (shouldRunPatchCompile(st.touched)) {
        patchCompileResult res = runPatchCompile(ctx, workdir);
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
          emitActionAttempt(ec, "action_attempt_retry", idx + 1, bound, "retry", "", rec.Detail);
          ++idx;
          continue;
        }
        st.failingEvidence = rec;
        break;
      }
    }

    // Retry decision.
    if (st.guardNote.empty() || (!st.guardDenied && !st.touched.empty()) || last) {
      if (!writesFiles || !st.touched.empty()) break;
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
  if (!st.touched.empty()) {
    node->SetOutput("touched", st.touched);
    e.SetBlackboard("touched:" + node->ID, st.touched);
  }
  if (const std::string enc = encodePatchValidationEvidence(st.evidence); !enc.empty()) {
    node->SetOutput("engine_patch_validation_evidence", enc);
    e.SetBlackboard("engine_patch_validation_evidence:" + node->ID, enc);
  }
  if (!st.violationMessage.empty()) {
    node->SetOutput("writes_denied", st.violationPaths);
    e.SetBlackboard("writes_denied:" + node->ID, st.violationPaths);
    node->Status = StatusFailed;
    node->LastErr = st.violationMessage;
    return base::Ok();
  }
  const Node& evidenceTask = task ? *task : *node;
  if (st.failingEvidence) {
    node->Status = StatusFailed;
    node->ErrClass = "deterministic";
    node->LastErr = st.failingEvidence->Detail;
    if (auto [handled, att] =
            attachCoderWriteEvidence(&e, *node, evidenceTask, approved, st.ledger);
        !att)
      node->LastErr += "\nengine write evidence integrity failure: " + att.error().message();
    return base::Ok();
  }
  for (const auto& [k, v] : lastOut.Artifacts)
    if (!isHostReservedBlackboardKey(k)) e.SetBlackboard(k, v);
  e.SetBlackboard("reused_prior_write:" + node->ID, "");
  if (e.Memory)
    for (auto rec : lastOut.Memories) {
      rec.RunID = e.RunID;
      (void)e.Memory->Remember(ctx, std::move(rec));
    }
  if (auto [handled, att] = attachCoderWriteEvidence(&e, *node, evidenceTask, approved, st.ledger);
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
  if (!workdir.empty() && canWrite && st.touched.empty() &&
      (!node->FileMods.empty() || node->Agent == "coder")) {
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
  node->Status = StatusPassed;
  node->LastErr.clear();
  return base::Ok();
}

}  // namespace tessivane::agentloop
