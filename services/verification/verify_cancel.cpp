// Stopping the verification work of one root: CancelRoot (drop and cancel, never wait),
// suspendRoot (cancel, refuse and wait, answering a resume callback), resetRootState after a
// forced re-index, and the start-of-process repair of rules left "running".
#include <set>

#include "internal/base/strings.h"
#include "internal/data/contract_checks_repo.h"
#include "services/verification/verify_orchestrator.h"

namespace tessivane::services {
namespace {

// When this process started verifying: rules marked "running" before it belong to an earlier
// process.
const base::Time kProcessStart = std::chrono::system_clock::now();

std::mutex resetRootsMu;
std::set<std::string>& resetRoots() {
  static std::set<std::string> roots;
  return roots;
}

}  // namespace

Orchestrator::droppedRootWork Orchestrator::dropQueuedLocked(const std::string& root) {
  droppedRootWork out;
  if (auto it = deferredEnsures.find(root); it != deferredEnsures.end()) {
    if (it->second) it->second->Stop();
    deferredEnsures.erase(it);
  }
  queuedFiles.erase(root);
  queuedDispatch.erase(root);
  if (auto it = queuedMirrors.find(root); it != queuedMirrors.end()) {
    out.mirrorRun = it->second.run;
    active.erase(out.mirrorRun);
    queuedMirrors.erase(it);
  }
  for (const auto& r : active)
    if (r->root == root) out.runs.push_back(r);
  return out;
}

void Orchestrator::endDropped(const droppedRootWork& work) {
  finishRun(work.mirrorRun);
  for (const auto& r : work.runs)
    if (r->cancel) r->cancel();
}

void Orchestrator::CancelRoot(std::string_view rootIn) {
  const std::string root(base::TrimSpace(rootIn));
  if (root.empty()) return;
  droppedRootWork dropped;
  base::CancelFunc leftoverCancel;
  {
    std::lock_guard lk(mu);
    dropped = dropQueuedLocked(root);
    coalescedEnsures.erase(root);
    if (auto it = leftoverCancels.find(root); it != leftoverCancels.end())
      leftoverCancel = it->second;
    bool orphaned = false;
    if (running.contains(root) && dropped.runs.empty() && !starting.contains(root)) {
      running.erase(root);
      ++claimSeq[root];
      orphaned = true;
    }
    const bool passWillEnd = (!dropped.runs.empty() || dropped.mirrorRun) && !orphaned;
    if (!passWillEnd && !leftoverCancel) {
      verifyProgress& p = progress[root];
      if (p.status == "running" || p.phase == "queued" || p.phase == "extracting" ||
          p.phase == "judging") {
        p.phase = "interrupted";
        p.status = "interrupted";
        p.passKind.clear();
        p.liveItems.clear();
      }
    }
  }
  endDropped(dropped);
  if (leftoverCancel) leftoverCancel();
  emitStats(root);
}

base::Result<std::function<void()>> Orchestrator::suspendRoot(const base::Context& ctx,
                                                               std::string_view rootIn) {
  const std::string root(base::TrimSpace(rootIn));
  if (root.empty()) return base::Fail("verification suspension root is required");
  std::shared_ptr<oneShot> start;
  droppedRootWork dropped;
  {
    std::lock_guard lk(mu);
    if (stopped) return base::Fail(base::ContextCanceled());
    ++suspended[root];
    if (auto it = starting.find(root); it != starting.end()) start = it->second;
    dropped = dropQueuedLocked(root);
  }
  endDropped(dropped);

  auto released = std::make_shared<std::once_flag>();
  std::weak_ptr<Orchestrator> weak = weak_from_this();
  std::function<void()> resume = [weak, root, released] {
    std::call_once(*released, [&] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lk(self->mu);
      auto it = self->suspended.find(root);
      if (it == self->suspended.end()) return;
      if (it->second <= 1) {
        self->suspended.erase(it);
      } else {
        --it->second;
      }
    });
  };
  // Waits for a signal or the caller, whichever ends first.
  auto waitFor = [&ctx](const oneShot& signal) {
    auto [either, stop] = base::Context::WithCancel(signal.context());
    base::ContextCallback onCaller(ctx, stop);
    either.Wait();
    return signal.closed();
  };
  for (const auto& r : dropped.runs) {
    if (!waitFor(r->done)) {
      resume();
      return base::Fail(*ctx.Err());
    }
  }
  if (start && !waitFor(*start)) {
    resume();
    return base::Fail(*ctx.Err());
  }
  return resume;
}

base::Status Orchestrator::resetRootState(std::string_view rootIn) {
  const std::string root(rootIn);
  {
    std::lock_guard lk(mu);
    verifyProgress& old = progress[root];
    verifyProgress fresh;
    fresh.phase = "idle";
    fresh.status = "idle";
    fresh.runID = old.runID + 1;
    fresh.generation = old.generation + 1;
    old = std::move(fresh);
  }
  auto repo = functionsRepo();
  if (!repo) return base::Ok();
  auto snap = repo->Snapshot(root);
  if (!snap) return base::Fail(base::Wrap(snap.error(), "read reset verification state"));
  emitCommittedVerifySnapshot(root, *snap);
  return base::Ok();
}

void Orchestrator::resetInterruptedRunningRulesOnce(const data::DBHandle& db,
                                                    std::string_view rootIn) {
  const std::string root(rootIn);
  if (!db || root.empty()) return;
  {
    std::lock_guard lk(resetRootsMu);
    if (!resetRoots().insert(root).second) return;
  }
  auto n = data::ResetInterruptedRunningRules(db, root, kProcessStart);
  if (!n) {
    {
      std::lock_guard lk(resetRootsMu);
      resetRoots().erase(root);
    }
    logLine("verify: could not reset interrupted running rules for " + root + ": " +
            n.error().message());
    return;
  }
  if (*n > 0)
    logLine("verify: reset " + std::to_string(*n) + " rules left running by an interrupted pass for " +
            root);
}

}  // namespace tessivane::services
