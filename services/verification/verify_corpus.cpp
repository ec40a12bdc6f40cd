#include "services/verification/verify_corpus.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/base/confined_root.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/data/contract_checks_repo.h"
#include "internal/indexer/imports.h"
#include "internal/verify/parse/parse.h"
#include "services/contractchecks/contract_checks.h"
#include "services/verification/verify_orchestrator.h"

namespace tessivane::services {

bool verifySkipDir(std::string_view name) {
  static const std::set<std::string_view> names = {"node_modules",
                                                   ".git",
                                                   "dist",
                                                   "build",
                                                   "out",
                                                   "vendor",
                                                   ".next",
                                                   "coverage",
                                                   ".venv",
                                                   "venv",
                                                   "__pycache__",
                                                   ".cache",
                                                   "bin",
                                                   ".vite",
                                                   "testdata",
                                                   ".tessivane-architecture",
                                                   "tessivane-architecture"};
  return names.count(name) > 0;
}

namespace {

bool verifyTestDir(std::string_view name) {
  static const std::set<std::string, std::less<>> names = {"__tests__", "test", "tests", "spec",
                                                           "specs"};
  return names.count(base::ToLower(name)) > 0;
}

bool hiddenDir(std::string_view name) {
  return base::HasPrefix(name, ".") && name != ".";
}

bool minified(std::string_view p) {
  return p.size() >= 7 && base::HasSuffix(p, ".min.js");
}

std::vector<std::string_view> components(std::string_view rel) {
  return base::Split(rel, "/");
}

// Whether a directory component (all but the last) is excluded, a test folder (when `tests`) or
// hidden.
bool excludedFolder(std::string_view rel, bool tests) {
  auto parts = components(rel);
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (verifySkipDir(parts[i]) || (tests && verifyTestDir(parts[i])) || hiddenDir(parts[i]))
      return true;
  return false;
}

bool hasLanguage(std::string_view p) {
  return !parse::LangForPath(p).empty();
}

std::string dirOf(std::string_view p) {
  std::string d = base::filepath::Dir(std::string(p));
  return d == "." ? "" : d;
}

bool hasImportEdges(const indexer::Snapshot* snapshot) {
  if (!snapshot) return false;
  for (const auto& [file, imports] : snapshot->Imports)
    if (!imports.empty()) return true;
  return false;
}

std::string joinRoot(std::string_view root, std::string_view rel) {
  return base::filepath::Join(std::string(root), std::string(rel));
}

// The whole file, or an error once it holds more than `limit` bytes.
base::Result<std::string> readBounded(const std::string& path, int64_t limit) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  return base::ReadFdBounded(fd.get(), path, static_cast<uint64_t>(std::max<int64_t>(limit, 0)),
                             base::PathError("read", path, EFBIG));
}

}  // namespace

const base::Error& errVerifyFileExcluded() {
  static const base::Error e =
      base::Error::Sentinel("verify: file is excluded from the verification corpus");
  return e;
}

bool verifyRelEligible(std::string_view root, std::string_view rel) {
  if (rel.empty() || minified(rel) || !hasLanguage(rel) || isVerifyExcludedTestFile(rel))
    return false;
  if (excludedFolder(rel, true)) return false;
  auto info = base::Stat(joinRoot(root, rel));
  return info && info->is_regular && info->size <= kVerifyMaxFileBytes;
}

std::vector<std::string> collectVerifyFiles(std::string_view root) {
  std::vector<std::string> out;
  auto dir = base::ConfinedRoot::Open(root);
  if (!dir) return out;
  std::vector<std::string> stack = {""};
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    auto entries = dir->ReadDir(folder.empty() ? "." : folder);
    if (!entries) continue;
    // Pushed in reverse so that folders are walked in lexical order.
    std::vector<std::string> subdirs;
    for (const auto& e : *entries) {
      std::string rel = folder.empty() ? e.name : folder + "/" + e.name;
      if (e.type == S_IFDIR) {
        if (verifySkipDir(e.name) || verifyTestDir(e.name) || base::HasPrefix(e.name, "."))
          continue;
        subdirs.push_back(std::move(rel));
        continue;
      }
      if (minified(rel) || !hasLanguage(rel)) continue;
      auto st = dir->Lstat(rel);
      if (!st || st->st_size > kVerifyMaxFileBytes) continue;
      if (isVerifyExcludedTestFile(rel)) continue;
      out.push_back(std::move(rel));
    }
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sameDirVerifyFiles(std::string_view root, std::string_view rel) {
  std::string dir = dirOf(base::TrimSpace(rel));
  std::vector<std::string> out;
  for (auto& p : collectVerifyFiles(root))
    if (dirOf(p) == dir) out.push_back(std::move(p));
  return out;
}

std::vector<std::string> filterVerifyRelPaths(std::string_view root,
                                              const std::vector<std::string>& candidates,
                                              std::string_view kept) {
  std::set<std::string> taken;
  auto consider = [&](std::string_view raw) {
    std::string p(base::TrimSpace(raw));
    if (p.empty() || taken.count(p)) return;
    if (p == kept || verifyRelEligible(root, p)) taken.insert(std::move(p));
  };
  consider(kept);
  for (const auto& c : candidates) consider(c);
  return {taken.begin(), taken.end()};
}

std::vector<std::string> surgicalVerifyFiles(std::string_view root, std::string_view rel,
                                             const indexer::Snapshot* snapshot) {
  std::string path(base::TrimSpace(rel));
  std::vector<std::string> candidates;
  if (hasImportEdges(snapshot))
    candidates = indexer::RelatedFilesFromSnapshot({path}, *snapshot);
  else
    candidates = sameDirVerifyFiles(root, path);
  return filterVerifyRelPaths(root, candidates, path);
}

std::vector<std::string> goPackageSiblings(const std::vector<std::string>& paths,
                                           const indexer::Snapshot* snapshot) {
  std::set<std::string> dirs;
  for (const auto& p : paths)
    if (base::HasSuffix(p, ".go")) dirs.insert(dirOf(p));
  if (dirs.empty() || !snapshot) return {};
  std::vector<std::string> out;
  for (const auto& p : snapshot->IndexedPaths)
    if (base::HasSuffix(p, ".go") && dirs.count(dirOf(p))) out.push_back(p);
  return out;
}

std::vector<std::string> sortedEligible(std::string_view root, const std::set<std::string>& set) {
  std::vector<std::string> out;
  for (const auto& p : set)
    if (verifyRelEligible(root, p)) out.push_back(p);
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> scopedVerifyFiles(
    std::string_view root, const std::vector<std::string>& requested,
    const indexer::Snapshot* snapshot) {
  std::vector<std::string> changed, deleted;
  for (const auto& raw : requested) {
    std::string p(base::TrimSpace(raw));
    if (p.empty()) continue;
    if (verifyRelEligible(root, p))
      changed.push_back(std::move(p));
    else if (verifySourceMissing(root, p))
      deleted.push_back(std::move(p));
  }
  if (hasImportEdges(snapshot)) {
    std::vector<std::string> seeds = changed;
    if (!deleted.empty())
      for (auto& p : indexer::ImportersOf(deleted, *snapshot)) seeds.push_back(std::move(p));
    for (auto& p : goPackageSiblings(changed, snapshot)) seeds.push_back(std::move(p));
    if (seeds.empty()) return {};
    std::set<std::string> targets(seeds.begin(), seeds.end());
    for (auto& p : indexer::DependentFilesFromSnapshot(seeds, *snapshot)) targets.insert(p);
    std::set<std::string> context;
    for (auto& p : indexer::RelatedFilesFromSnapshot(seeds, *snapshot))
      if (!targets.count(p)) context.insert(p);
    return {sortedEligible(root, targets), sortedEligible(root, context)};
  }
  std::set<std::string> set(changed.begin(), changed.end());
  for (const auto* list : {&changed, &deleted})
    for (const auto& p : *list)
      for (auto& q : sameDirVerifyFiles(root, p)) set.insert(std::move(q));
  return {sortedEligible(root, set), {}};
}

bool scopeCoversMostOfCorpus(std::string_view root, const std::vector<std::string>& paths,
                             const indexer::Snapshot* snapshot) {
  if (!snapshot) return false;
  auto [targets, context] = scopedVerifyFiles(root, paths, snapshot);
  size_t n = targets.size() + context.size();
  if (n < kVerifyScopeCorpusMinFiles) return false;
  auto corpus = collectVerifyFiles(root);
  if (corpus.empty()) return false;
  return 0.6 * static_cast<double>(corpus.size()) <= static_cast<double>(n);
}

std::pair<std::string, bool> scopedRelPath(std::string_view root, std::string_view path) {
  std::string p(base::TrimSpace(path));
  if (p.empty()) return {"", false};
  if (base::HasPrefix(p, "/")) {
    auto rel = base::filepath::Rel(std::string(root), base::filepath::Clean(p));
    if (!rel) return {"", false};
    p = *rel;
  }
  p = base::filepath::Clean(p);
  if (p == "." || p == ".." || base::HasPrefix(p, "../")) return {"", false};
  return {p, true};
}

bool verifyPathWithin(std::string_view base, std::string_view target) {
  auto rel = base::filepath::Rel(base, target);
  if (!rel || *rel == ".." || base::HasPrefix(*rel, "../")) return false;
  return rel->empty() || !base::HasPrefix(*rel, "/");
}

base::Result<preparedVerifyFile> prepareVerifyFile(std::string_view root, std::string_view rel) {
  const std::string q = base::Quote(rel);
  if (base::TrimSpace(root).empty()) return base::Fail("verify file: project root is empty");
  std::string trimmed(base::TrimSpace(rel));
  if (trimmed.empty()) return base::Fail("verify file: path is required");
  if (base::HasPrefix(trimmed, "/"))
    return base::Fail("verify file: path must be project-relative: " + q);
  std::string clean = base::filepath::Clean(trimmed);
  if (clean == "." || clean == ".." || base::HasPrefix(clean, "../"))
    return base::Fail("verify file: path escapes project: " + q);
  if (!hasLanguage(clean) || minified(clean))
    return base::Fail("verify file: unsupported source file: " + q);
  if (excludedFolder(clean, false))
    return base::Fail("verify file: path is excluded from verification: " + q);
  if (isVerifyExcludedTestFile(clean))
    return base::Fail(
        base::WrapAs(errVerifyFileExcluded(), errVerifyFileExcluded().message() + ": " + q));
  auto absRoot = base::filepath::Abs(root);
  if (!absRoot) return base::Fail(base::Wrap(absRoot.error(), "verify file: resolve project root"));
  std::string r = base::filepath::Clean(*absRoot);
  std::string full = base::filepath::Join(r, clean);
  if (!verifyPathWithin(r, full)) return base::Fail("verify file: path escapes project: " + q);
  auto realRoot = base::filepath::EvalSymlinks(r);
  if (!realRoot)
    return base::Fail(base::Wrap(realRoot.error(), "verify file: resolve project root"));
  auto realFull = base::filepath::EvalSymlinks(full);
  if (!realFull) return base::Fail(base::Wrap(realFull.error(), "verify file: resolve " + q));
  if (!verifyPathWithin(*realRoot, *realFull))
    return base::Fail("verify file: symlink escapes project: " + q);
  auto info = base::Stat(*realFull);
  if (!info) return base::Fail(base::Wrap(info.error(), "verify file: stat " + q));
  if (!info->is_regular) return base::Fail("verify file: path is not a regular file: " + q);
  if (info->size > kVerifyMaxFileBytes)
    return base::Fail("verify file: file is too large (" + std::to_string(info->size) +
                      " bytes): " + q);
  auto bytes = readBounded(*realFull, kVerifyMaxFileBytes);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "verify file: read " + q));
  return preparedVerifyFile{clean, std::move(*bytes)};
}

bool verifySourceMissing(std::string_view root, std::string_view rel) {
  std::string p(base::TrimSpace(rel));
  if (p.empty() || base::TrimSpace(root).empty()) return false;
  auto info = base::Stat(joinRoot(root, p));
  return !info && base::IsNotExist(info.error());
}

std::pair<std::string, bool> deletedVerifyRelPath(std::string_view root, std::string_view path) {
  std::string p(base::TrimSpace(path));
  if (p.empty() || base::TrimSpace(root).empty()) return {"", false};
  if (base::HasPrefix(p, "/")) {
    auto rel = base::filepath::Rel(std::string(root), base::filepath::Clean(p));
    if (!rel) return {"", false};
    p = *rel;
  }
  p = base::filepath::Clean(p);
  if (p == "." || p == ".." || base::HasPrefix(p, "../") || !hasLanguage(p) || minified(p) ||
      isVerifyExcludedTestFile(p) || excludedFolder(p, false))
    return {"", false};
  if (!verifySourceMissing(root, p)) return {"", false};
  return {p, true};
}

bool staleVerifyCorpusPath(std::string_view root, std::string_view rel) {
  std::string p(base::TrimSpace(rel));
  if (p.empty()) return false;
  if (isVerifyExcludedTestFile(p)) return true;
  return verifySourceMissing(root, p);
}

std::string fileSourceHash(std::string_view, std::string_view bytes) {
  if (bytes.empty()) return "";
  return base::Sha256Hex(bytes);
}

std::set<std::string> verifyFileSet(const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const auto& p : paths)
    if (auto n = normRel(p); !n.empty()) out.insert(std::move(n));
  return out;
}

void verifiedFileHashes::remember(std::string_view root, std::string_view path,
                                  std::string_view bytes) {
  if (path.empty() || bytes.empty()) return;
  std::string h = fileSourceHash(path, bytes);
  std::lock_guard lk(mu_);
  lastFileHash_[std::string(root)][std::string(path)] = std::move(h);
}

std::string verifiedFileHashes::lookup(std::string_view root, std::string_view path) const {
  std::lock_guard lk(mu_);
  auto r = lastFileHash_.find(std::string(root));
  if (r == lastFileHash_.end()) return "";
  auto p = r->second.find(std::string(path));
  return p == r->second.end() ? "" : p->second;
}

bool canSkipUnchangedFile(const verifiedFileHashes& hashes, bool passRunning,
                          const data::VerifyFunctionsRepo* functions, std::string_view root,
                          std::string_view path, std::string_view bytes) {
  if (path.empty()) return false;
  std::string h = fileSourceHash(path, bytes);
  if (h.empty() || passRunning) return false;
  std::string last = hashes.lookup(root, path);
  if (last.empty() || last != h) return false;
  if (!functions) return false;
  auto rows = functions->ListForFile(root, path);
  if (!rows || rows->empty()) return false;
  for (const auto& r : *rows)
    if (r.State == "unknown" || r.State == "pending_eval" || r.State == "pending_extraction")
      return false;
  return true;
}

base::Status sweepStaleCorpusRows(const verifyCorpusStore& store, std::string_view root) {
  if (!store.functions || !store.checks) return base::Ok();
  staleVerifyRows stale;
  ASSIGN_OR_RETURN(auto fns, store.functions->ListForRoot(root));
  for (const auto& f : fns)
    if (staleVerifyCorpusPath(root, f.FilePath)) stale[f.FilePath].push_back(f.SymbolID);
  ASSIGN_OR_RETURN(auto files, store.checks->ListExtractedSymbolRuleFiles(root));
  for (const auto& f : files)
    if (!f.empty() && staleVerifyCorpusPath(root, f) && !stale.count(f)) stale[f] = {};
  return forgetVerifyFiles(store, root, stale);
}

base::Status forgetVerifyFiles(const verifyCorpusStore& store, std::string_view root,
                               const staleVerifyRows& stale) {
  if (stale.empty() || !store.checks) return base::Ok();
  std::vector<std::string> ruleIDs, symbolIDs;
  for (const auto& [path, ids] : stale) {
    ASSIGN_OR_RETURN(auto rows, store.checks->ListByFile(root, path));
    for (const auto& r : rows)
      if (r.Source == "extracted" && r.ScopeType == "symbol") ruleIDs.push_back(r.ID);
    symbolIDs.insert(symbolIDs.end(), ids.begin(), ids.end());
  }
  if (ruleIDs.empty() && symbolIDs.empty()) return base::Ok();
  if (store.commit) {
    TRY_STATUS(store.commit(root, ruleIDs, symbolIDs));
  } else {
    auto done = store.checks->CommitExtractedMaterialization(root, store.functions, {}, ruleIDs, {},
                                                             symbolIDs);
    if (!done) return base::Fail(done.error());
  }
  base::LogLine(
      fmt::format("verify: swept {} stale function row(s) and {} extracted rule(s) for {}",
                  symbolIDs.size(), ruleIDs.size(), root));
  return base::Ok();
}

base::Status forgetVerifyFilePaths(const verifyCorpusStore& store, std::string_view root,
                                   const std::vector<std::string>& paths) {
  if (!store.functions || paths.empty()) return base::Ok();
  staleVerifyRows stale;
  for (const auto& raw : paths) {
    std::string p(base::TrimSpace(raw));
    if (p.empty()) continue;
    ASSIGN_OR_RETURN(auto ids, store.functions->SymbolIDsForFile(root, p));
    auto& list = stale[p];
    list.insert(list.end(), ids.begin(), ids.end());
  }
  return forgetVerifyFiles(store, root, stale);
}

}  // namespace tessivane::services
