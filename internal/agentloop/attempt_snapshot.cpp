#include "internal/agentloop/attempt_snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

using base::ConfinedRoot;
using K = workspaceEntryKind;

mode_t modeBits(mode_t m) {
  return m & 07777;
}

bool isMissing(const base::Error& err) {
  if (base::IsNotExist(err)) return true;
  const auto* d = err.As<base::PathErrorDetail>();
  return d && d->errnum == ENOTDIR;
}

std::vector<std::string> ancestorsOf(const std::string& path) {
  std::vector<std::string> out;
  for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1))
    out.push_back(path.substr(0, i));
  return out;
}

base::Error changedWhileInspected(std::string_view what, std::string_view path) {
  return base::Error(std::string(what) + " " + base::Quote(path) +
                     " changed while it was inspected");
}

// Reads an open file to its end through a streaming SHA-256.
base::Status hashStream(int fd, std::string_view path, int64_t& size, base::Sha256Digest& digest) {
  base::Sha256Hasher h;
  std::vector<char> buf(64 * 1024);
  size = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    h.Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()),
                                      static_cast<size_t>(n)));
    size += n;
  }
  digest = h.Final();
  return base::Ok();
}

base::Result<std::string> readWorkspaceFileText(const ConfinedRoot& root, const std::string& path) {
  ASSIGN_OR_RETURN(auto fd, root.OpenAt(path, O_RDONLY | O_NONBLOCK));
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

bool workspaceSnapshotPathExcluded(std::string_view path,
                                   const std::vector<std::string>& excludes) {
  for (std::string_view comp : base::Split(path, "/")) {
    for (const auto& x : excludes)
      if (comp == x) return true;
  }
  return false;
}

base::Status snapshotWorkspaceModesAt(const ConfinedRoot& root,
                                      const std::vector<std::string>& excludes, modeMap& dirModes,
                                      modeMap& fileModes) {
  dirModes.clear();
  fileModes.clear();
  return root.Walk("", [&](const std::string& path, const struct stat& st) -> base::Result<bool> {
    if (workspaceSnapshotPathExcluded(path, excludes)) return false;
    if (S_ISDIR(st.st_mode)) dirModes[path] = modeBits(st.st_mode);
    if (S_ISREG(st.st_mode)) fileModes[path] = modeBits(st.st_mode);
    return true;
  });
}

base::Status snapshotWorkspaceModes(std::string_view workdir,
                                    const std::vector<std::string>& excludes, modeMap& dirModes,
                                    modeMap& fileModes) {
  ASSIGN_OR_RETURN(auto root, ConfinedRoot::Open(workdir));
  return snapshotWorkspaceModesAt(root, excludes, dirModes, fileModes);
}

std::vector<std::string> splitNULPaths(std::string_view out) {
  std::vector<std::string> paths;
  for (std::string_view p : base::Split(out, std::string_view("\0", 1)))
    if (!p.empty()) paths.emplace_back(p);
  return paths;
}

base::Result<std::map<std::string, shadowTreeEntry>> readShadowTreeEntries(
    std::string_view shadowDir, std::string_view workdir, std::string_view tree) {
  std::string id = std::string(base::TrimSpace(tree));
  if (id.empty()) return base::Fail("agentloop: empty shadow tree");
  ASSIGN_OR_RETURN(std::string out,
                   shadowGit(shadowDir, workdir, {"ls-tree", "-r", "-z", "--full-tree", id}));
  std::map<std::string, shadowTreeEntry> entries;
  for (const std::string& record : splitNULPaths(out)) {
    auto cut = base::Cut(record, "\t");
    std::vector<std::string_view> head;
    if (cut) head = base::Fields(cut->first);
    if (!cut || head.size() != 3)
      return base::Fail("agentloop: malformed shadow tree entry " + base::Quote(record));
    std::string path(cut->second);
    if (path != base::filepath::Clean(path) || path == "." || path.starts_with("../") ||
        path == ".." || path.starts_with("/"))
      return base::Fail("agentloop: unsafe path in shadow tree: " + base::Quote(path));
    std::string modeText(head[0]);
    uint64_t mode = 0;
    bool ok = !modeText.empty() && modeText.size() <= 11;
    for (char c : modeText) {
      if (c < '0' || c > '7')
        ok = false;
      else
        mode = mode * 8 + static_cast<uint64_t>(c - '0');
    }
    if (!ok || mode > 0xffffffffu)
      return base::Fail(
          base::Wrap(base::Error("strconv.ParseUint: parsing " + base::Quote(modeText) +
                                 (ok ? ": value out of range" : ": invalid syntax")),
                     "agentloop: malformed mode for shadow path " + base::Quote(path)));
    shadowTreeEntry e;
    e.path = path;
    e.oid = std::string(head[2]);
    uint64_t type = (mode >> 12) & 0xf;
    if (head[1] == "blob" && type == 8) {
      e.kind = shadowTreeEntryKind::shadowTreeFile;
      e.mode = (mode & 0111) ? 0755 : 0644;
    } else if (head[1] == "blob" && type == 10) {
      e.kind = shadowTreeEntryKind::shadowTreeSymlink;
    } else {
      return base::Fail("agentloop: unsupported shadow tree entry for " + base::Quote(path) +
                        " (mode " + modeText + " type " + std::string(head[1]) + ")");
    }
    entries[path] = std::move(e);
  }
  return entries;
}

base::Status loadShadowTreeEntry(std::string_view shadowDir, std::string_view workdir,
                                 shadowTreeEntry* entry) {
  if (!entry || entry->loaded) return base::Ok();
  std::vector<std::string> args = {"cat-file", "blob", entry->oid};
  base::Command cmd = shadowGitCommand(shadowDir, workdir, args);
  cmd.stderr_output = base::Output::Capture();
  base::Sha256Hasher hasher;
  int64_t size = 0;
  std::string linkTarget;
  bool isLink = entry->kind == shadowTreeEntryKind::shadowTreeSymlink;
  cmd.stdout_output.keep = false;
  cmd.stdout_output.on_chunk = [&](std::string_view chunk) {
    size += static_cast<int64_t>(chunk.size());
    hasher.Update(chunk);
    // A link's target is short; more than a path's length is never a target.
    if (isLink && linkTarget.size() < 64 * 1024) linkTarget.append(chunk);
  };
  auto res = base::Run(base::Context::Background(), cmd);
  if (!res) {
    const base::ProcessResult* partial = base::PartialResult(res.error());
    return base::Fail(shadowGitError(args, res.error(), partial ? partial->err : ""));
  }
  if (auto st = res->ExitStatus(); !st)
    return base::Fail(shadowGitError(args, st.error(), res->err));
  entry->size = size;
  entry->digest = hasher.Final();
  entry->linkTarget = std::move(linkTarget);
  entry->loaded = true;
  return base::Ok();
}

base::Result<std::string> rootedWorkspacePath(std::string_view path) {
  std::string clean = base::filepath::Clean(path);
  if (clean == "." || clean.starts_with("/") || clean == ".." || clean.starts_with("../") ||
      clean.find('\0') != std::string::npos)
    return base::Fail("agentloop: unsafe workspace restore path " + base::Quote(path));
  return clean;
}

base::Status rejectSymlinkParents(const ConfinedRoot& root, std::string_view path,
                                  const std::set<std::string>& planned) {
  ASSIGN_OR_RETURN(std::string rel, rootedWorkspacePath(path));
  for (const std::string& ancestor : ancestorsOf(rel)) {
    auto st = root.Lstat(ancestor);
    if (!st) {
      if (isMissing(st.error())) return base::Ok();
      return base::Fail(st.error());
    }
    if (S_ISLNK(st->st_mode))
      return base::Fail("agentloop: unsafe substituted intermediate symlink at " +
                        base::Quote(ancestor) + " while restoring " + base::Quote(rel));
    if (S_ISDIR(st->st_mode)) continue;
    if (planned.contains(ancestor)) return base::Ok();
    return base::Fail("agentloop: non-directory intermediate workspace path " +
                      base::Quote(ancestor) + " while restoring " + base::Quote(rel));
  }
  return base::Ok();
}

base::Result<workspaceEntryFingerprint> fingerprintWorkspaceEntry(const ConfinedRoot& root,
                                                                  std::string_view path) {
  ASSIGN_OR_RETURN(std::string rel, rootedWorkspacePath(path));
  workspaceEntryFingerprint fp;
  auto st = root.Lstat(rel);
  if (!st) {
    if (isMissing(st.error())) return fp;
    return base::Fail(st.error());
  }
  fp.mode = modeBits(st->st_mode);
  fp.size = st->st_size;
  fp.identity = *st;
  if (S_ISDIR(st->st_mode)) {
    ASSIGN_OR_RETURN(auto fd, root.OpenAt(rel, O_RDONLY | O_DIRECTORY));
    struct stat fst {};
    if (::fstat(fd.get(), &fst) != 0) return base::Fail(base::PathError("stat", rel, errno));
    if (!S_ISDIR(fst.st_mode) || !sameFileIdentity(fst, *st))
      return base::Fail(changedWhileInspected("workspace directory", rel));
    fp.kind = K::workspaceEntryDirectory;
    return fp;
  }
  if (S_ISLNK(st->st_mode)) {
    ASSIGN_OR_RETURN(fp.linkTarget, root.Readlink(rel));
    fp.kind = K::workspaceEntrySymlink;
    return fp;
  }
  if (!S_ISREG(st->st_mode)) {
    fp.kind = K::workspaceEntryOther;
    return fp;
  }
  ASSIGN_OR_RETURN(auto fd, root.OpenAt(rel, O_RDONLY | O_NONBLOCK));
  struct stat fst {};
  if (::fstat(fd.get(), &fst) != 0) return base::Fail(base::PathError("stat", rel, errno));
  if (!S_ISREG(fst.st_mode) || !sameFileIdentity(fst, *st))
    return base::Fail(changedWhileInspected("workspace path", rel));
  TRY_STATUS(hashStream(fd.get(), rel, fp.size, fp.digest));
  TRY_STATUS(fd.Close());
  fp.kind = K::workspaceEntryFile;
  return fp;
}

bool sameWorkspaceFingerprint(const workspaceEntryFingerprint& a,
                              const workspaceEntryFingerprint& b) {
  if (a.kind != b.kind || a.mode != b.mode) return false;
  switch (a.kind) {
    case K::workspaceEntryFile:
      if (a.size != b.size || a.digest != b.digest) return false;
      break;
    case K::workspaceEntrySymlink:
      if (a.linkTarget != b.linkTarget) return false;
      break;
    case K::workspaceEntryOther:
      if (a.size != b.size) return false;
      break;
    default:
      break;
  }
  if (a.kind != K::workspaceEntryMissing && a.identity && b.identity &&
      !sameFileIdentity(*a.identity, *b.identity))
    return false;
  return true;
}

std::map<std::string, baselineWorkspaceDirectory> baselineWorkspaceDirectories(
    const std::map<std::string, shadowTreeEntry>& entries, const modeMap* dirModes) {
  std::map<std::string, baselineWorkspaceDirectory> out;
  for (const auto& [path, entry] : entries)
    for (const auto& a : ancestorsOf(path))
      out.try_emplace(a, baselineWorkspaceDirectory{0, false});
  if (dirModes)
    for (const auto& [path, mode] : *dirModes) out[path] = {mode, true};
  return out;
}

base::Result<bool> workspaceDirectoryContainsExcluded(const ConfinedRoot& root,
                                                      std::string_view dir,
                                                      const std::vector<std::string>& excludes) {
  ASSIGN_OR_RETURN(std::string rel, rootedWorkspacePath(dir));
  ASSIGN_OR_RETURN(auto sub, root.OpenRoot(rel));
  bool found = false;
  auto walked =
      sub.Walk("", [&](const std::string& path, const struct stat&) -> base::Result<bool> {
        if (found) return false;
        if (workspaceSnapshotPathExcluded(path, excludes)) {
          found = true;
          return false;
        }
        return true;
      });
  sub.Close();
  if (!walked) return base::Fail(walked.error());
  return found;
}

base::Error retainRestoreEvidence(attemptWorkspaceSnapshot* snapshot, base::Error err) {
  if (!snapshot || snapshot->persistent) return err;
  snapshot->preserveEvidence = true;
  std::string text = err.message() + "; shadow evidence retained at " + snapshot->dir;
  return base::WrapAs(std::move(err), std::move(text));
}

void closeAttemptSnapshot(attemptWorkspaceSnapshot* snapshot) {
  if (!snapshot || snapshot->dir.empty() || snapshot->persistent || snapshot->preserveEvidence)
    return;
  (void)base::RemoveAll(snapshot->dir);
}

base::Result<std::unique_ptr<attemptWorkspaceSnapshot>> beginAttemptWorkspaceSnapshotOwned(
    std::string_view shadowDir, std::string_view workdir, const std::vector<std::string>& excludes,
    WorkspaceLease lease) {
  if (base::TrimSpace(workdir).empty()) return std::unique_ptr<attemptWorkspaceSnapshot>();
  if (lease) {
    ASSIGN_OR_RETURN(std::string root, canonicalWorkspaceRoot(workdir));
    if (lease->closed || lease->root != root)
      return base::Fail("agentloop: attempt snapshot has no ownership lease for workspace " +
                        base::Quote(root));
  }
  std::string parent(shadowDir);
  if (!parent.empty()) {
    TRY_STATUS(base::MkdirAll(parent, 0755));
  } else {
    const char* tmp = ::getenv("TMPDIR");
    parent = tmp && *tmp ? tmp : "/tmp";
  }
  std::string templ = base::filepath::Join(parent, "scope-attempt-XXXXXX");
  if (!::mkdtemp(templ.data())) return base::Fail(base::PathError("mkdirtemp", templ, errno));
  std::string dir = templ;
  auto fail = [&](base::Error err) {
    (void)base::RemoveAll(dir);
    return base::Fail(std::move(err));
  };
  auto snap = std::make_unique<attemptWorkspaceSnapshot>();
  snap->dir = dir;
  struct stat st {};
  std::string wd(workdir);
  if (::stat(wd.c_str(), &st) != 0) return fail(base::PathError("stat", wd, errno));
  snap->rootIdentity = st;
  modeMap dirs, files;
  if (auto s = snapshotWorkspaceModes(workdir, excludes, dirs, files); !s) return fail(s.error());
  snap->dirModes = std::move(dirs);
  snap->fileModes = std::move(files);
  auto tree = shadowSnapshotWithExcludes(dir, workdir, excludes);
  if (!tree) return fail(tree.error());
  snap->tree = *tree;
  snap->excludes = excludes;
  snap->lease = lease;
  snap->generation = lease ? lease->generation : 0;
  return snap;
}

base::Result<std::unique_ptr<attemptWorkspaceRestorePlan>> prepareDeniedSideEffectRestore(
    attemptWorkspaceSnapshot* snapshot, std::string_view workdir, const pathDeniedFunc& pathDenied,
    const contentDeniedFunc& contentDenied) {
  auto plan = std::make_unique<attemptWorkspaceRestorePlan>();
  if (!snapshot) return plan;
  auto fail = [&](base::Error err) {
    plan->close();
    return base::Fail(retainRestoreEvidence(snapshot, std::move(err)));
  };
  if (snapshot->lease) {
    const auto& lease = snapshot->lease;
    if (lease->closed || lease->generation != snapshot->generation)
      return fail(
          base::Error("agentloop: concurrent workspace owner invalidated attempt restore "
                      "generation " +
                      std::to_string(snapshot->generation)));
    auto root = canonicalWorkspaceRoot(workdir);
    if (!root) return fail(root.error());
    if (*root != lease->root)
      return fail(base::Error("agentloop: workspace root changed during mutation ownership"));
  }
  auto root = ConfinedRoot::Open(workdir);
  if (!root) return fail(root.error());
  plan->snapshot = snapshot;
  plan->root = std::move(*root);
  plan->workdir = std::string(workdir);
  const ConfinedRoot& croot = plan->root;

  std::optional<struct stat> identity = snapshot->rootIdentity;
  if (!identity && snapshot->lease) identity = snapshot->lease->rootIdentity;
  if (identity) {
    auto top = croot.StatTop();
    if (!top) return fail(top.error());
    if (!sameFileIdentity(*top, *identity))
      return fail(base::Error("agentloop: workspace root changed after attempt snapshot"));
  }

  const std::string& sdir = snapshot->dir;
  if (auto r = shadowGit(sdir, workdir, {"read-tree", snapshot->tree}); !r) return fail(r.error());
  auto entriesR = readShadowTreeEntries(sdir, workdir, snapshot->tree);
  if (!entriesR) return fail(entriesR.error());
  auto& entries = *entriesR;
  const modeMap* snapDirs = snapshot->dirModes ? &*snapshot->dirModes : nullptr;
  auto baseline = baselineWorkspaceDirectories(entries, snapDirs);
  std::set<std::string> baselineSet;
  for (const auto& [p, b] : baseline) baselineSet.insert(p);
  for (const auto& [p, e] : entries)
    if (auto s = rejectSymlinkParents(croot, p, baselineSet); !s) return fail(s.error());

  auto diff = shadowGit(sdir, workdir, {"diff", "--no-ext-diff", "--name-only", "-z"});
  if (!diff) return fail(diff.error());
  std::vector<std::string> lsArgs = {"ls-files", "--others", "-z"};
  auto spec = shadowPathspec(snapshot->excludes);
  lsArgs.insert(lsArgs.end(), spec.begin(), spec.end());
  auto others = shadowGit(sdir, workdir, lsArgs);
  if (!others) return fail(others.error());
  std::vector<std::string> candidates = splitNULPaths(*diff);
  for (auto& p : splitNULPaths(*others)) candidates.push_back(std::move(p));

  modeMap presentDirs, presentFiles;
  if (auto s = snapshotWorkspaceModesAt(croot, snapshot->excludes, presentDirs, presentFiles); !s)
    return fail(s.error());

  std::map<std::string, workspaceEntryFingerprint> cache;
  auto fingerprint = [&](const std::string& path) -> base::Result<workspaceEntryFingerprint> {
    // Each path is read once per preparation: a memoised path is not checked again.
    if (auto it = cache.find(path); it != cache.end()) return it->second;
    TRY_STATUS(rejectSymlinkParents(croot, path, baselineSet));
    ASSIGN_OR_RETURN(auto fp, fingerprintWorkspaceEntry(croot, path));
    cache[path] = fp;
    return fp;
  };

  using OpK = workspaceRestoreOperationKind;
  std::set<std::string> seen, restoredSet;
  for (const std::string& candidate : candidates) {
    std::string clean = base::filepath::Clean(candidate);
    if (clean == "." || seen.contains(clean) ||
        workspaceSnapshotPathExcluded(clean, snapshot->excludes))
      continue;
    auto safe = rootedWorkspacePath(clean);
    if (!safe) return fail(safe.error());
    seen.insert(clean);
    if (baseline.contains(clean)) continue;
    auto present = fingerprint(clean);
    if (!present) return fail(present.error());
    auto entryIt = entries.find(clean);
    shadowTreeEntry* entry = entryIt == entries.end() ? nullptr : &entryIt->second;
    bool unchanged = false;
    if (entry) {
      if (auto s = loadShadowTreeEntry(sdir, workdir, entry); !s) return fail(s.error());
      if (entry->kind == shadowTreeEntryKind::shadowTreeFile &&
          present->kind == K::workspaceEntryFile)
        unchanged = present->size == entry->size && present->digest == entry->digest;
      if (entry->kind == shadowTreeEntryKind::shadowTreeSymlink &&
          present->kind == K::workspaceEntrySymlink)
        unchanged = present->linkTarget == entry->linkTarget;
    }
    if ((!entry && present->kind == K::workspaceEntryMissing) || unchanged) continue;
    bool denied = pathDenied ? pathDenied(clean) : false;
    bool byContent = false;
    if (!denied && contentDenied && present->kind == K::workspaceEntryFile) {
      auto text = readWorkspaceFileText(croot, clean);
      if (!text) return fail(text.error());
      byContent = denied = contentDenied(clean, *text);
    }
    if (!denied) {
      plan->allowed.push_back(clean);
      continue;
    }
    restoredSet.insert(clean);
    plan->restored.push_back(clean);
    if (byContent) plan->restoredByContent.push_back(clean);
    workspaceRestoreOperation op;
    op.path = clean;
    op.expected = *present;
    if (entry) {
      op.kind = OpK::restoreShadowEntry;
      op.entry = *entry;
      op.mode = entry->mode;
      if (snapshot->fileModes)
        if (auto m = snapshot->fileModes->find(clean); m != snapshot->fileModes->end())
          op.mode = m->second;
    } else {
      op.kind = OpK::restoreRemovePath;
    }
    plan->operations.push_back(std::move(op));
  }

  for (const auto& [path, entry] : entries) {
    if (entry.kind != shadowTreeEntryKind::shadowTreeFile || restoredSet.contains(path)) continue;
    mode_t want = entry.mode;
    if (snapshot->fileModes)
      if (auto m = snapshot->fileModes->find(path); m != snapshot->fileModes->end())
        want = m->second;
    auto cur = presentFiles.find(path);
    if (cur == presentFiles.end() || cur->second == want) continue;
    auto present = fingerprint(path);
    if (!present) return fail(present.error());
    plan->operations.push_back({OpK::restoreMode, path, *present, std::nullopt, want});
    plan->restored.push_back(path);
  }

  for (const auto& [path, b] : baseline) {
    auto cur = presentDirs.find(path);
    if (cur == presentDirs.end()) {
      auto present = fingerprint(path);
      if (!present) return fail(present.error());
      plan->operations.push_back({OpK::restoreCreateDirectory, path, *present, std::nullopt,
                                  b.exact ? b.mode : static_cast<mode_t>(0755)});
      if (b.exact) plan->restored.push_back(path);
    } else if (b.exact && cur->second != b.mode) {
      auto present = fingerprint(path);
      if (!present) return fail(present.error());
      plan->operations.push_back({OpK::restoreMode, path, *present, std::nullopt, b.mode});
      plan->restored.push_back(path);
    }
  }

  for (const auto& [path, mode] : presentDirs) {
    if (baseline.contains(path) || entries.contains(path)) continue;
    std::string prefix = std::string(base::TrimSuffix(path, "/")) + "/";
    bool keep = std::any_of(plan->allowed.begin(), plan->allowed.end(),
                            [&](const std::string& a) { return a.starts_with(prefix); });
    if (!keep) {
      auto ex = workspaceDirectoryContainsExcluded(croot, path, snapshot->excludes);
      if (!ex) return fail(ex.error());
      keep = *ex;
    }
    if (keep) continue;
    auto present = fingerprint(path);
    if (!present) return fail(present.error());
    plan->operations.push_back({OpK::restoreRemoveDirectory, path, *present, std::nullopt, 0});
    plan->restored.push_back(path);
  }

  auto sortUnique = [](std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  std::sort(plan->allowed.begin(), plan->allowed.end());
  sortUnique(plan->restored);
  sortUnique(plan->restoredByContent);
  sortWorkspaceRestoreOperations(plan->operations);
  return plan;
}

}  // namespace tessivane::agentloop
