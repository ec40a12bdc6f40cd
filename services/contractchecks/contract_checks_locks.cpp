// File locks and private files: stored as rules of their own source, evaluated with git against
// the last commit, and enforced through guards that agents' tool hubs ask before a write.
#include <shared_mutex>

#include "internal/base/filepath.h"
#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

std::string ruleIDFor(std::string_view kind, std::string_view root, std::string_view path) {
  std::string in(kind);
  in.push_back('\0');
  in += root;
  in.push_back('\0');
  in += path;
  auto d = base::Sha256(in);
  return std::string(kind) + "_" + base::HexEncode(std::span<const uint8_t>(d.data(), 12));
}

std::string lockedMessage(std::string_view path) {
  return "file " + std::string(path) +
         " is LOCKED by the user and must not be modified \u2014 do not attempt to change it by "
         "other means; work within the files you are allowed to touch";
}

// The guard's form of a path: absolute paths beneath `root` become relative to it; any other
// path loses one leading "./" and one leading "/" and is cleaned lexically; empty when unusable
// or climbing out of the root.
std::string guardPath(std::string_view root, std::string_view path) {
  std::string p = base::ReplaceAll(path, "\\", "/");
  p = std::string(base::Trim(p, " "));
  if (!root.empty() && base::filepath::IsAbs(p)) {
    auto rel =
        base::filepath::Rel(base::filepath::Clean(std::string(root)), base::filepath::Clean(p));
    if (rel && *rel != ".." && !base::HasPrefix(*rel, "../")) p = *rel;
  }
  return lockGuardPath(p);
}

std::shared_mutex& loopLockMu() {
  static std::shared_mutex mu;
  return mu;
}
std::function<std::vector<std::string>(std::string_view)>& loopLockLookup() {
  static std::function<std::vector<std::string>(std::string_view)> fn;
  return fn;
}

std::pair<std::string, std::string> contextOutcome(const base::Context& ctx,
                                                   std::string_view prefix) {
  return {"error",
          std::string(prefix) + ctx.Err().value_or(base::Error("context canceled")).message()};
}

}  // namespace

std::string normalizeLockPath(std::string_view path) {
  std::string p = base::ReplaceAll(path, "\\", "/");
  std::string_view v = base::Trim(p, " ");
  v = base::TrimPrefix(v, "./");
  v = base::TrimPrefix(v, "/");
  if (v.empty() || v == "." || base::Contains(v, "..")) return "";
  return base::filepath::Clean(std::string(v));
}

std::string normalizePrivatePath(std::string_view path) {
  std::string p = normalizeLockPath(path);
  if (p == ".git" || base::HasPrefix(p, ".git/")) return "";
  return p;
}

std::string lockGuardPath(std::string_view path) {
  std::string p = base::ReplaceAll(path, "\\", "/");
  std::string_view v = base::Trim(p, " ");
  v = base::TrimPrefix(v, "./");
  v = base::TrimPrefix(v, "/");
  if (v.empty()) return "";
  std::string c = base::filepath::Clean(std::string(v));
  if (c == "." || c == ".." || base::HasPrefix(c, "../")) return "";
  return c;
}

std::string lockRuleID(std::string_view root, std::string_view path) {
  return ruleIDFor("lock", root, path);
}
std::string privateRuleID(std::string_view root, std::string_view path) {
  return ruleIDFor("private", root, path);
}

std::pair<std::string, std::string> evaluateLockRuleAtContext(const base::Context& ctx,
                                                              std::string_view folder,
                                                              const ContractCheck& row) {
  std::string path = normalizeLockPath(row.ScopeID);
  if (base::TrimSpace(folder).empty() || path.empty())
    return {"error", "lock: project root or path unresolved"};
  if (ctx.Done()) return contextOutcome(ctx, "lock evaluation context: ");
  if (!runGitOut(ctx, folder, {"rev-parse", "--git-dir"}, row.ProjectRoot)) {
    if (ctx.Done()) return contextOutcome(ctx, "lock evaluation context: ");
    return {"error", "lock checks need a git repository (no baseline to diff against)"};
  }
  auto out = runGitOut(ctx, folder, {"status", "--porcelain", "--untracked-files=all", "--", path},
                       row.ProjectRoot);
  if (!out) {
    if (ctx.Done()) return contextOutcome(ctx, "lock evaluation context: ");
    return {"error", "lock: git status failed: " + out.error().message()};
  }
  auto trimmed = base::TrimSpace(*out);
  if (trimmed.empty()) return {"passing", "File is unchanged vs the last commit."};
  return {"failing", "Locked file was modified:\n```\n" + std::string(trimmed) +
                         "\n```\nRevert the change or unlock the file."};
}

std::pair<std::string, std::string> evaluatePrivateRuleAtContext(const base::Context& ctx,
                                                                 std::string_view folder,
                                                                 const ContractCheck& row) {
  std::string path = normalizePrivatePath(row.ScopeID);
  if (base::TrimSpace(folder).empty() || path.empty())
    return {"error", "private-file policy root or path is invalid"};
  if (ctx.Done()) return contextOutcome(ctx, "private-file policy context: ");
  auto tree =
      runGitOut(ctx, folder, {"ls-tree", "-r", "--name-only", "HEAD", "--", path}, row.ProjectRoot);
  if (!tree) return {"error", "inspect private-file baseline: " + tree.error().message()};
  if (!base::TrimSpace(*tree).empty())
    return {"failing", "Private path " + path + " was exposed in the Agent sandbox Git baseline."};
  auto st = runGitOut(
      ctx, folder,
      {"status", "--porcelain=v1", "--untracked-files=all", "--ignored=matching", "--", path},
      row.ProjectRoot);
  if (!st) return {"error", "inspect private-file workspace path: " + st.error().message()};
  if (base::TrimSpace(*st).empty())
    return {"passing", "Private path is absent from the Agent sandbox baseline and working tree."};
  return {"failing", "Private path " + path +
                         " was created inside the Agent sandbox and cannot be handed back to the "
                         "project."};
}

std::pair<std::string, std::string> ContractChecksService::evaluateLockRule(
    const ContractCheck& row) const {
  std::string root = row.ProjectRoot.empty() ? projectRoot() : row.ProjectRoot;
  return evaluateLockRuleAtContext(base::Context::Background(), root, row);
}

std::vector<ContractCheck> ContractChecksService::settleLockRules(
    const std::vector<ContractCheck>& rows) {
  std::vector<ContractCheck> out;
  for (const auto& r : rows) {
    if (r.Source == "private") {
      ContractCheck c = r;
      if (!normalizePrivatePath(c.ScopeID).empty()) {
        c.Status = "passing";
        c.Detail = "This path is hidden from newly created container Agent workspaces.";
      } else {
        c.Status = "error";
        c.Detail = "private-file policy path is invalid";
      }
      c.LastRunAt = nowRFC();
      (void)saveAndSync(c);
    } else if (r.Source == "lock") {
      ContractCheck c = r;
      std::tie(c.Status, c.Detail) = evaluateLockRule(c);
      c.LastRunAt = nowRFC();
      (void)saveAndSync(c);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

base::Result<CheckResponse> ContractChecksService::LockFile(const base::Context&,
                                                            std::string_view path) {
  std::string root = projectRoot();
  if (root.empty()) return base::Fail("lock: no active project");
  std::string p = normalizeLockPath(path);
  if (p.empty()) return base::Fail("lock: unusable path " + base::Quote(path));
  ContractCheck c;
  c.ID = lockRuleID(root, p);
  c.ProjectRoot = root;
  c.ScopeType = "file";
  c.ScopeID = p;
  c.FilePath = p;
  c.Kind = "rule";
  c.Text =
      "LOCKED: " + p + " must not be modified \u2014 any change to this file fails the rules gate.";
  c.Enabled = true;
  c.Source = "lock";
  std::tie(c.Status, c.Detail) = evaluateLockRule(c);
  TRY_STATUS(saveAndSync(c));
  if (auto stored = repo_->Get(root, c.ID); stored) return CheckResponse{*stored};
  return CheckResponse{c};
}

base::Status ContractChecksService::UnlockFile(const base::Context&, std::string_view path) {
  std::string root = projectRoot();
  if (root.empty()) return base::Fail("unlock: no active project");
  std::string p = normalizeLockPath(path);
  if (p.empty()) return base::Fail("unlock: unusable path " + base::Quote(path));
  return Delete(root, lockRuleID(root, p));
}

base::Result<CheckResponse> ContractChecksService::HideFileFromAgents(const base::Context&,
                                                                      std::string_view path) {
  std::string root = projectRoot();
  if (root.empty()) return base::Fail("hide from agents: no active project");
  std::string p = normalizePrivatePath(path);
  if (p.empty()) return base::Fail("hide from agents: unusable path " + base::Quote(path));
  ContractCheck c;
  c.ID = privateRuleID(root, p);
  c.ProjectRoot = root;
  c.ScopeType = "file";
  c.ScopeID = p;
  c.FilePath = p;
  c.Kind = "rule";
  c.Text = "PRIVATE: " + p + " must not be exposed to containerized Agents.";
  c.Status = "passing";
  c.Detail = "This path is omitted before a container Agent's isolated Git baseline is created.";
  c.Enabled = true;
  c.Source = "private";
  TRY_STATUS(saveAndSync(c));
  if (auto stored = repo_->Get(root, c.ID); stored) return CheckResponse{*stored};
  return CheckResponse{c};
}

base::Status ContractChecksService::ExposeFileToAgents(const base::Context&,
                                                       std::string_view path) {
  std::string root = projectRoot();
  if (root.empty()) return base::Fail("expose to agents: no active project");
  std::string p = normalizePrivatePath(path);
  if (p.empty()) return base::Fail("expose to agents: unusable path " + base::Quote(path));
  return Delete(root, privateRuleID(root, p));
}

std::vector<std::string> ContractChecksService::LockedFilesForRoot(std::string_view root) const {
  if (!repo_ || base::TrimSpace(root).empty()) return {};
  auto ids = repo_->ListLockedScopeIDs(root);
  if (!ids) return {};
  return *ids;
}

std::vector<std::string> ContractChecksService::PrivateFilesForRoot(std::string_view root) const {
  if (!repo_ || base::TrimSpace(root).empty()) return {};
  auto rows = repo_->ListByProjectRoot(root);
  if (!rows) return {};
  std::vector<std::string> out;
  for (const auto& r : *rows)
    if (r.Enabled && r.Source == "private") out.push_back(r.ScopeID);
  std::sort(out.begin(), out.end());
  return out;
}

std::function<base::Status(std::string_view)> ContractChecksService::LockWriteGuard(
    std::string_view root) const {
  std::string r(root);
  return [this, r](std::string_view path) -> base::Status {
    std::string p = guardPath(r, path);
    if (p.empty()) return base::Ok();
    for (const auto& locked : LockedFilesForRoot(r))
      if (lockGuardPath(locked) == p) return base::Fail(lockedMessage(p));
    return base::Ok();
  };
}

void SetLoopLockLookup(std::function<std::vector<std::string>(std::string_view)> fn) {
  std::unique_lock lk(loopLockMu());
  loopLockLookup() = std::move(fn);
}

std::vector<std::string> lockedFilesFor(std::string_view root) {
  std::shared_lock lk(loopLockMu());
  if (!loopLockLookup()) return {};
  return loopLockLookup()(root);
}

std::function<bool(std::string_view)> loopLockedPathForFiles(const std::vector<std::string>& paths,
                                                             std::string_view root) {
  std::set<std::string> set;
  for (const auto& p : paths)
    if (auto n = guardPath(root, p); !n.empty()) set.insert(n);
  if (set.empty()) return nullptr;
  return [set, r = std::string(root)](std::string_view path) {
    auto n = guardPath(r, path);
    return !n.empty() && set.count(n) > 0;
  };
}

std::function<base::Status(std::string_view)> hubDenyWriteForFiles(
    const std::vector<std::string>& paths, std::string_view root) {
  auto locked = loopLockedPathForFiles(paths, root);
  if (!locked) return nullptr;
  return [locked](std::string_view path) -> base::Status {
    if (locked(path)) return base::Fail(lockedMessage(path));
    return base::Ok();
  };
}

std::function<base::Status(std::string_view)> hubDenyWriteFn(std::string_view root) {
  return hubDenyWriteForFiles(lockedFilesFor(root), root);
}

}  // namespace tessivane::services
