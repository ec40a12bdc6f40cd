#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/agentloop/attempt_snapshot.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

using base::ConfinedRoot;
using K = workspaceEntryKind;
using OpK = workspaceRestoreOperationKind;

int operationRank(OpK k) {
  switch (k) {
    case OpK::restoreCreateDirectory:
      return 0;
    case OpK::restoreRemovePath:
      return 1;
    case OpK::restoreRemoveDirectory:
      return 2;
    case OpK::restoreShadowEntry:
      return 3;
    default:
      return 4;
  }
}

long pathDepth(const std::string& p) {
  return std::count(p.begin(), p.end(), '/');
}

// Writes the blob of a file entry into a new file at rel, streamed from the shadow repository.
base::Status writeShadowFile(const ConfinedRoot& root, std::string_view shadowDir,
                             std::string_view workdir, const std::string& rel,
                             const shadowTreeEntry& entry, mode_t mode) {
  ASSIGN_OR_RETURN(auto fd, root.OpenAt(rel, O_WRONLY | O_CREAT | O_EXCL, mode & 0777));
  auto write = [&]() -> base::Status {
    std::vector<std::string> args = {"cat-file", "blob", entry.oid};
    base::Command cmd = shadowGitCommand(shadowDir, workdir, args);
    cmd.stdout_output = base::Output::Fd(fd.get());
    cmd.stderr_output = base::Output::Capture();
    auto res = base::Run(base::Context::Background(), cmd);
    if (!res) return base::Fail(shadowGitError(args, res.error(), ""));
    if (auto st = res->ExitStatus(); !st)
      return base::Fail(shadowGitError(args, st.error(), res->err));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", rel, errno));
    if (st.st_size != entry.size) return base::Fail("short write");
    if (::fchmod(fd.get(), mode & 07777) != 0)
      return base::Fail(base::PathError("chmod", rel, errno));
    return fd.Close();
  };
  auto st = write();
  if (!st) {
    fd.Reset();
    (void)root.Remove(rel);
  }
  return st;
}

}  // namespace

void sortWorkspaceRestoreOperations(std::vector<workspaceRestoreOperation>& ops) {
  std::stable_sort(ops.begin(), ops.end(), [](const auto& a, const auto& b) {
    int ra = operationRank(a.kind), rb = operationRank(b.kind);
    if (ra != rb) return ra < rb;
    long da = pathDepth(a.path), db = pathDepth(b.path);
    if (da != db) {
      bool shallowFirst =
          a.kind == OpK::restoreCreateDirectory || a.kind == OpK::restoreShadowEntry;
      return shallowFirst ? da < db : da > db;
    }
    return a.path < b.path;
  });
}

base::Status ensureWorkspaceParents(const ConfinedRoot& root, std::string_view path) {
  ASSIGN_OR_RETURN(std::string rel, rootedWorkspacePath(path));
  std::string parent = base::filepath::Dir(rel);
  if (parent == ".") return base::Ok();
  std::vector<std::string> chain;
  for (size_t i = parent.find('/'); i != std::string::npos; i = parent.find('/', i + 1))
    chain.push_back(parent.substr(0, i));
  chain.push_back(parent);
  for (const auto& a : chain) {
    auto st = root.Lstat(a);
    if (!st) {
      if (!base::IsNotExist(st.error())) return base::Fail(st.error());
      if (auto m = root.Mkdir(a, 0755); !m && !base::IsExist(m.error())) return m;
      st = root.Lstat(a);
      if (!st) return base::Fail(st.error());
    }
    if (S_ISLNK(st->st_mode))
      return base::Fail("unsafe substituted intermediate symlink at " + base::Quote(a));
    if (!S_ISDIR(st->st_mode))
      return base::Fail("intermediate workspace path " + base::Quote(a) + " is not a directory");
  }
  return base::Ok();
}

base::Result<bool> chmodWorkspaceEntry(const ConfinedRoot& root, std::string_view path, mode_t mode,
                                       workspaceEntryKind expectedKind) {
  ASSIGN_OR_RETURN(std::string rel, rootedWorkspacePath(path));
  ASSIGN_OR_RETURN(struct stat st, root.Lstat(rel));
  if (S_ISLNK(st.st_mode)) return base::Fail("refusing to chmod symlink");
  ASSIGN_OR_RETURN(auto fd, root.OpenAt(rel, O_RDONLY | O_NONBLOCK));
  struct stat fst {};
  if (::fstat(fd.get(), &fst) != 0) return base::Fail(base::PathError("stat", rel, errno));
  if (!sameFileIdentity(fst, st))
    return base::Fail("concurrent workspace substitution before chmod");
  if ((expectedKind == K::workspaceEntryFile && !S_ISREG(fst.st_mode)) ||
      (expectedKind == K::workspaceEntryDirectory && !S_ISDIR(fst.st_mode)))
    return base::Fail("workspace entry changed type before chmod");
  if ((fst.st_mode & 07777) == (mode & 07777)) return false;
  if (::fchmod(fd.get(), mode & 07777) != 0)
    return base::Fail(base::PathError("chmod", rel, errno));
  return true;
}

base::Result<bool> applyWorkspaceRestoreOperation(const ConfinedRoot& root,
                                                  std::string_view shadowDir,
                                                  std::string_view workdir,
                                                  const workspaceRestoreOperation& op) {
  ASSIGN_OR_RETURN(std::string rel, rootedWorkspacePath(op.path));
  K expected = op.expected.kind;
  switch (op.kind) {
    case OpK::restoreCreateDirectory: {
      bool changed = false;
      if (expected != K::workspaceEntryMissing && expected != K::workspaceEntryDirectory) {
        TRY_STATUS(root.Remove(rel));
        changed = true;
      }
      if (expected != K::workspaceEntryDirectory) {
        TRY_STATUS(ensureWorkspaceParents(root, rel));
        TRY_STATUS(root.Mkdir(rel, op.mode & 0777));
        changed = true;
      }
      ASSIGN_OR_RETURN(bool moded,
                       chmodWorkspaceEntry(root, rel, op.mode, K::workspaceEntryDirectory));
      return changed || moded;
    }
    case OpK::restoreRemovePath:
    case OpK::restoreRemoveDirectory:
      if (expected == K::workspaceEntryMissing) return false;
      TRY_STATUS(root.Remove(rel));
      return true;
    case OpK::restoreShadowEntry: {
      if (!op.entry || !op.entry->loaded)
        return base::Fail("shadow entry content was not prepared");
      if (expected != K::workspaceEntryMissing) TRY_STATUS(root.Remove(rel));
      TRY_STATUS(ensureWorkspaceParents(root, rel));
      if (op.entry->kind == shadowTreeEntryKind::shadowTreeFile) {
        TRY_STATUS(writeShadowFile(root, shadowDir, workdir, rel, *op.entry, op.mode));
      } else if (op.entry->kind == shadowTreeEntryKind::shadowTreeSymlink) {
        TRY_STATUS(root.Symlink(op.entry->linkTarget, rel));
      } else {
        return base::Fail("unsupported shadow entry type");
      }
      return true;
    }
    case OpK::restoreMode:
      return chmodWorkspaceEntry(root, rel, op.mode, expected);
  }
  return base::Fail("unknown workspace restore operation");
}

base::Result<restoreResult> applyRestorePlan(attemptWorkspaceRestorePlan* plan) {
  if (!plan || !plan->snapshot) return restoreResult{};
  attemptWorkspaceSnapshot* snap = plan->snapshot;
  auto result = [&] {
    return restoreResult{plan->allowed, plan->restored, plan->restoredByContent};
  };
  if (snap->lease && (snap->lease->closed || snap->lease->generation != snap->generation))
    return base::Fail(retainRestoreEvidence(
        snap, base::Error("agentloop: concurrent workspace owner invalidated prepared restore "
                          "generation " +
                          std::to_string(snap->generation))));
  std::set<std::string> planned;
  for (const auto& op : plan->operations)
    if (op.kind == OpK::restoreCreateDirectory) planned.insert(op.path);
  const ConfinedRoot& root = plan->root;
  auto check = [&](const workspaceRestoreOperation& op) -> base::Status {
    TRY_STATUS(rejectSymlinkParents(root, op.path, planned));
    ASSIGN_OR_RETURN(auto fresh, fingerprintWorkspaceEntry(root, op.path));
    if (!sameWorkspaceFingerprint(op.expected, fresh))
      return base::Fail("agentloop: concurrent workspace edit at " + base::Quote(op.path) +
                        "; current bytes were preserved");
    return base::Ok();
  };
  for (const auto& op : plan->operations)
    if (auto s = check(op); !s) return base::Fail(retainRestoreEvidence(snap, s.error()));

  bool changedAny = false;
  std::optional<base::Error> failure;
  for (const auto& op : plan->operations) {
    if (auto s = check(op); !s) {
      failure = s.error();
      break;
    }
    auto changed = applyWorkspaceRestoreOperation(root, snap->dir, plan->workdir, op);
    if (!changed) {
      // A failed removal or write-back may still have changed the path.
      if (op.kind == OpK::restoreShadowEntry || op.kind == OpK::restoreCreateDirectory) {
        auto now = fingerprintWorkspaceEntry(root, op.path);
        if (!now || !sameWorkspaceFingerprint(op.expected, *now)) changedAny = true;
      }
      failure = base::WrapAs(changed.error(), "agentloop: fail-closed restore at " +
                                                  base::Quote(op.path) + ": " +
                                                  changed.error().message());
      break;
    }
    changedAny = changedAny || *changed;
  }
  if (snap->lease) {
    if (changedAny && !snap->lease->closed) snap->lease->advanceGeneration();
    snap->generation = snap->lease->generation;
  }
  if (failure) return base::Fail(retainRestoreEvidence(snap, *failure));
  return result();
}

base::Result<restoreResult> restoreDeniedSideEffects(attemptWorkspaceSnapshot* snapshot,
                                                     std::string_view workdir,
                                                     const pathDeniedFunc& pathDenied,
                                                     const contentDeniedFunc& contentDenied) {
  if (!snapshot) return restoreResult{};
  ASSIGN_OR_RETURN(auto plan,
                   prepareDeniedSideEffectRestore(snapshot, workdir, pathDenied, contentDenied));
  auto res = applyRestorePlan(plan.get());
  plan->close();
  return res;
}

base::Result<std::vector<std::string>> restoreAllSideEffects(attemptWorkspaceSnapshot* snapshot,
                                                             std::string_view workdir) {
  ASSIGN_OR_RETURN(auto res, restoreDeniedSideEffects(snapshot, workdir,
                                                      [](const std::string&) { return true; }, {}));
  return std::move(res.restored);
}

base::Result<std::vector<std::string>> shadowRestore(std::string_view shadowDir,
                                                     std::string_view workdir,
                                                     std::string_view tree) {
  if (shadowDir.empty()) return base::Fail("agentloop: no shadow dir configured for this run");
  ASSIGN_OR_RETURN(auto lease, acquireWorkspaceMutation(base::Context::Background(), workdir));
  attemptWorkspaceSnapshot snap;
  snap.dir = std::string(shadowDir);
  snap.tree = std::string(tree);
  snap.excludes = defaultShadowExcludes();
  snap.lease = lease;
  snap.generation = lease->generation;
  snap.persistent = true;
  auto plan =
      prepareDeniedSideEffectRestore(&snap, workdir, [](const std::string&) { return true; }, {});
  if (!plan) {
    lease->close();
    return base::Fail(plan.error());
  }
  auto res = applyRestorePlan(plan->get());
  (*plan)->close();
  lease->close();
  if (!res) return base::Fail(res.error());
  return std::move(res->restored);
}

}  // namespace tessivane::agentloop
