// The candidate-workspace rule gate: judges the rules a change reaches inside an agent's copy of
// the project and reports new failures apart from those that were already there. It stores no
// rule statuses; verdicts live in the report and in the shared verdict cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <list>
#include <nlohmann/json.hpp>
#include <tuple>

#include "internal/base/confined_root.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "internal/core/vocabulary.h"
#include "internal/indexer/core/core.h"
#include "services/contractchecks/contract_checks.h"
#include "services/contractchecks/contract_checks_rule_gate.h"
#include "services/contractchecks/target_rule_fix_binding.h"
#include "services/verification/verifier_llm.h"
#include "services/verification/verify_progress.h"

namespace tessivane::services {
namespace {

constexpr size_t kGateIndexCacheWorkspaces = 32;
constexpr size_t kVerdictCacheEntries = 4096;

const std::set<std::string, std::less<>>& ruleGateIgnoredDirs() {
  static const std::set<std::string, std::less<>> names = {
      ".git",       "node_modules", ".next",       "dist",          "build",    "vendor",
      ".venv",      "venv",         "__pycache__", ".pytest_cache", "target",   ".turbo",
      ".cache",     ".tessivane",   ".idea",       ".vscode",       "coverage", ".gradle",
      ".terraform", "bin",          "Pods",        ".pnpm-store",   ".yarn"};
  return names;
}

std::string scopeKeyOf(const ContractCheck& r) {
  std::string k = r.ScopeType;
  k.push_back('\0');
  k += r.ScopeID;
  k.push_back('\0');
  k += r.FilePath;
  return k;
}

bool isExtractedSymbolRule(const ContractCheck& r) {
  return r.Source == "extracted" && r.ScopeType == "symbol";
}

std::string contextDetail(const base::Context& ctx) {
  return "contract evaluation context: " +
         ctx.Err().value_or(base::Error("context canceled")).message();
}

void reportError(RuleRegressionReport& rep, std::string_view message) {
  ++rep.Summary.RulesError;
  appendWorkspaceContractError(&rep, message);
}

}  // namespace

const std::set<std::string, std::less<>>& ruleGateConfigFiles() {
  static const std::set<std::string, std::less<>> names = {
      "tsconfig.json",  "jsconfig.json", "package.json", "go.mod",    "go.sum",
      "pyproject.toml", "cargo.toml",    "deno.json",    "deno.jsonc"};
  return names;
}

// ---- Inventory ----------------------------------------------------------------------------------

bool ruleGateInventoryTracks(std::string_view rel, std::string_view name) {
  return indexer::core::IsStaticAnalysisPath(rel) ||
         ruleGateConfigFiles().count(base::ToLower(name)) > 0;
}

std::string ruleGateFileMode(mode_t mode) {
  std::string out;
  if (S_ISDIR(mode)) out += 'd';
  if (S_ISLNK(mode)) out += 'L';
  if (S_ISBLK(mode) || S_ISCHR(mode)) out += 'D';
  if (S_ISFIFO(mode)) out += 'p';
  if (S_ISSOCK(mode)) out += 'S';
  if (S_ISCHR(mode)) out += 'c';
  if (out.empty()) out += '?';
  return out + "---------";
}

std::string ruleGateFileHash(const base::ConfinedRoot& dir, const std::string& rel,
                             const struct stat* info) {
  if (info && S_ISLNK(info->st_mode)) {
    auto target = dir.Readlink(rel);
    return target ? "symlink:" + *target : "symlink:?";
  }
  if (!info) return "unreadable";
  if (!S_ISREG(info->st_mode)) return "special:" + ruleGateFileMode(info->st_mode);
  if (static_cast<uint64_t>(info->st_size) > kMaxScopeFileBytes)
    return "oversized:" + std::to_string(info->st_size);
  auto fd = dir.OpenAt(rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return "unreadable";
  base::Sha256Hasher h;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "unreadable";
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  return h.FinalHex();
}

base::Result<ruleGateInventory> captureRuleGateInventory(std::string_view workspaceIn) {
  std::string ws(base::TrimSpace(workspaceIn));
  if (!ws.empty()) ws = base::filepath::Clean(ws);
  if (ws.empty() || ws == ".") return base::Fail("rule-gate inventory requires a workspace");
  struct stat st;
  if (::stat(ws.c_str(), &st) != 0)
    return base::Fail(base::Wrap(base::PathError("stat", ws, errno), "stat rule-gate workspace"));
  if (!S_ISDIR(st.st_mode))
    return base::Fail("rule-gate workspace " + base::Quote(ws) + " is not a directory");
  ASSIGN_OR_RETURN(auto dir, base::ConfinedRoot::Open(ws));
  ruleGateInventory inv;
  // Depth first in lexical order; folders that cannot be listed are passed over with their
  // contents.
  std::vector<std::pair<std::string, std::vector<base::ConfinedDirEntry>>> stack;
  if (auto top = dir.ReadDir("")) stack.emplace_back("", std::move(*top));
  std::vector<size_t> next(stack.size(), 0);
  while (!stack.empty()) {
    auto& [folder, entries] = stack.back();
    size_t& at = next.back();
    if (at >= entries.size()) {
      stack.pop_back();
      next.pop_back();
      continue;
    }
    const auto e = entries[at++];
    std::string rel = folder.empty() ? e.name : folder + "/" + e.name;
    auto info = dir.Lstat(rel);
    if (!info) continue;
    if (S_ISDIR(info->st_mode)) {
      if (ruleGateIgnoredDirs().count(e.name) || base::HasPrefix(e.name, ".")) continue;
      if (auto sub = dir.ReadDir(rel)) {
        stack.emplace_back(rel, std::move(*sub));
        next.push_back(0);
      }
      continue;
    }
    if (!ruleGateInventoryTracks(rel, e.name)) continue;
    inv[rel] = ruleGateFileHash(dir, rel, &*info);
  }
  if (inv.empty())
    return base::Fail("rule-gate inventory found no source files under " + base::Quote(ws));
  return inv;
}

std::pair<std::vector<std::string>, bool> ruleGateChangedPaths(const ruleGateInventory& before,
                                                               const ruleGateInventory& after) {
  std::set<std::string> changed;
  for (const auto& [path, fp] : after)
    if (auto it = before.find(path); it == before.end() || it->second != fp) changed.insert(path);
  for (const auto& [path, fp] : before)
    if (!after.count(path)) changed.insert(path);
  bool config = false;
  for (const auto& p : changed)
    if (ruleGateConfigFiles().count(base::ToLower(base::filepath::Base(p)))) config = true;
  return {{changed.begin(), changed.end()}, config};
}

// ---- Candidate index cache ----------------------------------------------------------------------

struct ruleGateIndexCache::entry {
  std::mutex mu;
  std::shared_ptr<indexer::Indexer> index;
  ruleGateInventory hashes;
  bool built = false;
};

base::Result<std::pair<std::string, IndexSnapshotPtr>> ruleGateIndexCache::Snapshot(
    const base::Context& ctx, std::string_view workspaceIn, const ruleGateInventory& inventory) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::string workspace = base::filepath::Clean(std::string(workspaceIn));
  std::shared_ptr<entry> e;
  {
    // Entries are kept in insertion order; beyond 32 workspaces the oldest is forgotten (a caller
    // that already holds it keeps using it).
    std::lock_guard lk(mu_);
    auto it = std::find_if(order_.begin(), order_.end(),
                           [&](const auto& p) { return p.first == workspace; });
    if (it != order_.end()) {
      e = it->second;
    } else {
      e = std::make_shared<entry>();
      e->index = std::make_shared<indexer::Indexer>(workspace);
      order_.emplace_back(workspace, e);
      while (order_.size() > kGateIndexCacheWorkspaces) order_.pop_front();
    }
  }
  std::lock_guard lk(e->mu);
  auto current = [&] {
    auto snap = e->index->Current();
    return snap ? snap : std::make_shared<const indexer::Snapshot>();
  };
  std::string mode = "full";
  std::vector<std::string> changed;
  if (e->built) {
    bool config = false;
    std::tie(changed, config) = ruleGateChangedPaths(e->hashes, inventory);
    if (changed.empty()) {
      e->hashes = inventory;
      return std::make_pair(std::string("hit"), current());
    }
    if (!config) mode = "delta";
  }
  // A failed rebuild keeps the previous fingerprints: the next call sees the same changes again.
  auto st = mode == "delta" ? e->index->RebuildPaths(changed) : e->index->RebuildContext(ctx);
  if (!st) return std::unexpected(st.error());
  e->hashes = inventory;
  e->built = true;
  return std::make_pair(mode, current());
}

ruleGateIndexCache& sharedRuleGateIndexCache() {
  static ruleGateIndexCache cache;
  return cache;
}

base::Result<std::pair<std::optional<ruleGateInventory>, IndexSnapshotPtr>>
workspaceContractIndexSnapshot(const base::Context& ctx, std::string_view workspace) {
  if (auto inv = captureRuleGateInventory(workspace)) {
    if (auto snap = sharedRuleGateIndexCache().Snapshot(ctx, workspace, *inv); snap)
      return std::make_pair(std::optional<ruleGateInventory>(std::move(*inv)), snap->second);
  }
  auto idx = std::make_shared<indexer::Indexer>(std::string(workspace));
  if (auto st = idx->RebuildContext(ctx); !st) return std::unexpected(st.error());
  return std::make_pair(std::optional<ruleGateInventory>(), idx->Current());
}

// ---- Closure hashes and the verdict cache -------------------------------------------------------

std::string normalizeRuleGatePath(std::string_view path) {
  std::string t(base::TrimSpace(path));
  if (t.empty()) return t;
  t = base::filepath::Clean(base::ReplaceAll(t, "\\", "/"));
  while (base::HasPrefix(t, "./")) t = t.substr(2);
  return t;
}

ruleClosureHasher::ruleClosureHasher(ruleGateInventory inventory,
                                     std::map<std::string, std::vector<std::string>> edges) {
  for (auto& [p, fp] : inventory) inventory_[normalizeRuleGatePath(p)] = std::move(fp);
  for (auto& [p, deps] : edges) {
    auto& to = edges_[normalizeRuleGatePath(p)];
    to.insert(to.end(), deps.begin(), deps.end());
  }
}

std::string ruleClosureHasher::ClosureHash(std::string_view fileIn) {
  std::string file = normalizeRuleGatePath(fileIn);
  if (file.empty()) return "";
  if (auto it = memo_.find(file); it != memo_.end()) return it->second;
  auto own = inventory_.find(file);
  if (own == inventory_.end()) return memo_[file] = "";
  std::set<std::string> collected;
  std::vector<std::string> stack{file};
  while (!stack.empty()) {
    std::string cur = std::move(stack.back());
    stack.pop_back();
    auto it = edges_.find(cur);
    if (it == edges_.end()) continue;
    for (auto dep = it->second.rbegin(); dep != it->second.rend(); ++dep) {
      std::string d = normalizeRuleGatePath(*dep);
      if (d.empty() || d == file || !collected.insert(d).second) continue;
      stack.push_back(d);
    }
  }
  std::vector<std::string> lines;
  for (const auto& d : collected) {
    auto fp = inventory_.find(d);
    lines.push_back(fp == inventory_.end() ? d + ":?" : d + ":" + fp->second);
  }
  std::sort(lines.begin(), lines.end());
  std::string material = "tessivane.rule.closure.v1";
  material.push_back('\0');
  material += file;
  material.push_back('\0');
  material += own->second;
  material.push_back('\0');
  material += base::Join(lines, "\n");
  return memo_[file] = base::Sha256Hex(material);
}

std::string ruleTextHash(std::string_view text) {
  return base::Sha256Hex(base::TrimSpace(text));
}

ruleVerdictCacheKey workspaceRuleVerdictKey(ruleClosureHasher* hasher, std::string_view model,
                                            const ContractCheck& rule) {
  if (!hasher || rule.ScopeType == "directory") return {};
  std::string file = rule.FilePath;
  if (file.empty() && rule.ScopeType == "file") file = rule.ScopeID;
  std::string closure = hasher->ClosureHash(file);
  if (closure.empty()) return {};
  return {rule.ID, ruleTextHash(rule.Text), closure, std::string(model)};
}

std::optional<std::pair<std::string, std::string>> ruleVerdictCache::Get(
    const ruleVerdictCacheKey& key) {
  if (key.CheckID.empty() || key.ClosureHash.empty()) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = entries_.find(key.str());
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ruleVerdictCache::Put(const ruleVerdictCacheKey& key, std::string_view status,
                           std::string_view detail) {
  if (key.CheckID.empty() || key.ClosureHash.empty()) return;
  if (status != "passing" && status != "warning" && status != "failing") return;
  std::lock_guard lk(mu_);
  auto k = key.str();
  if (!entries_.count(k)) {
    order_.push_back(k);
    while (order_.size() > kVerdictCacheEntries) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }
  entries_[k] = std::make_pair(std::string(status), std::string(detail));
}

std::string ruleVerdictCacheKey::str() const {
  std::string k = CheckID;
  for (const auto* part : {&TextHash, &ClosureHash, &ModelID}) {
    k.push_back('\0');
    k += *part;
  }
  return k;
}

ruleVerdictCache& sharedRuleVerdictCache() {
  static ruleVerdictCache cache;
  return cache;
}

// ---- Reach
// ----------------------------------------------------------------------------------------

std::unordered_set<std::string> affectedFilesForChange(bool withOwner,
                                                       const std::vector<std::string>& changed,
                                                       const IndexSnapshot* candidate,
                                                       const IndexSnapshot* owner) {
  std::unordered_set<std::string> out;
  std::vector<std::string> paths;
  for (const auto& f : changed) {
    auto n = normRel(f);
    if (n.empty()) continue;
    out.insert(n);
    paths.push_back(n);
  }
  if (candidate)
    for (const auto& p : indexer::DependentFilesFromSnapshot(paths, *candidate))
      out.insert(normRel(p));
  if (withOwner && owner)
    for (const auto& p : indexer::DependentFilesFromSnapshot(paths, *owner)) out.insert(normRel(p));
  return out;
}

bool ruleReachedByChange(const std::unordered_set<std::string>& affected,
                         const std::unordered_set<std::string>& baseline,
                         const ContractCheck& rule) {
  if (rule.Source == "lock" || rule.Source == "private") return true;
  if (baseline.count(rule.ID)) return true;
  return checkTouchesFiles(affected, rule);
}

std::vector<ContractCheck> partitionRulesReachedByChange(
    RuleRegressionReport* report, const std::vector<ContractCheck>& rules,
    const std::unordered_set<std::string>& affected,
    const std::unordered_set<std::string>& baseline) {
  std::unordered_set<std::string> marked;
  for (const auto& r : rules)
    if (!isExtractedIntentSpec(r) && ruleReachedByChange(affected, baseline, r))
      marked.insert(scopeKeyOf(r));
  std::vector<ContractCheck> out;
  for (const auto& r : rules) {
    bool reached = ruleReachedByChange(affected, baseline, r);
    if (isExtractedIntentSpec(r)) {
      if (reached || marked.count(scopeKeyOf(r))) out.push_back(r);
      continue;
    }
    if (reached) {
      out.push_back(r);
    } else if (report) {
      ++report->Summary.RulesUnaffected;
      report->UnaffectedRuleIDs.push_back(r.ID);
    }
  }
  return out;
}

std::vector<std::string> normalizeTargetCheckIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& id : ids) {
    std::string t(base::TrimSpace(id));
    if (!t.empty() && seen.insert(t).second) out.push_back(t);
  }
  return out;
}

std::optional<std::unordered_set<std::string>> workspaceGateTargetIDs(
    const core::TargetRuleFixBinding* targets) {
  if (!targets) return std::nullopt;
  auto ids = normalizeTargetCheckIDs(targets->CheckIDs);
  return std::unordered_set<std::string>(ids.begin(), ids.end());
}

// ---- The before/after anchor --------------------------------------------------------------------

bool ContractChecksService::ruleViolationPredatesRun(const base::Context& ctx,
                                                     std::string_view candidateSource,
                                                     std::string_view language,
                                                     std::string_view projectRoot, bool ownerReady,
                                                     const ContractCheck& rule,
                                                     const IndexSnapshot* owner) {
  if (!ownerReady || rule.Source == "lock" || rule.Source == "private") return false;
  auto base = readScopeSourceFromSnapshotWith(rule.ScopeType, rule.ScopeID, rule.FilePath,
                                              projectRoot, nullptr, owner);
  if (!base || base::TrimSpace(base->source).empty()) return false;
  std::string lang = base->language.empty() ? std::string(language) : base->language;
  if (auto introduced = judgeViolationIntroduced(ctx, base->source, candidateSource, lang, rule))
    return !*introduced;
  auto [status, detail] = evaluateRuleFreshContext(ctx, rule.Status, base->source, lang, rule);
  return status == "failing";
}

std::pair<std::string, std::string> ContractChecksService::settleAmbiguousRuleOutcome(
    const base::Context& ctx, std::string_view candidateSource, std::string_view language,
    std::string_view projectRoot, bool ownerReady, std::string_view detail,
    const ContractCheck& rule, const IndexSnapshot* owner) {
  std::pair<std::string, std::string> unchanged{"error", std::string(detail)};
  if (!ownerReady) return unchanged;
  auto base = readScopeSourceFromSnapshotWith(rule.ScopeType, rule.ScopeID, rule.FilePath,
                                              projectRoot, nullptr, owner);
  if (!base || base::TrimSpace(base->source).empty()) return unchanged;
  std::string lang = base->language.empty() ? std::string(language) : base->language;
  auto introduced = judgeViolationIntroduced(ctx, base->source, candidateSource, lang, rule);
  if (!introduced) return unchanged;
  bool notConfirmed = detail == kNotConfirmedDetail;
  if (*introduced)
    return {"failing",
            notConfirmed ? "The confirming evaluation returned no verdict, but the before/after "
                           "anchor judges this change to have introduced a violation of this rule."
                         : std::string(detail) +
                               " \u2014 the before/after anchor judges the change to have "
                               "introduced this violation."};
  return {
      "warning",
      notConfirmed
          ? "Not confirmed: the confirming evaluation returned no verdict, and the before/after "
            "anchor found no violation introduced by this run, so it is tolerated."
          : std::string(detail) +
                " \u2014 the absolute verdict stayed incoherent through every retry; the "
                "before/after anchor found no violation introduced by this run, so it is "
                "tolerated as pre-existing indeterminacy."};
}

// ---- Target rules -------------------------------------------------------------------------------

const base::Error& errTargetFunctionMissing() {
  static const base::Error e = base::Error::Sentinel(
      "the rule's function is not in this copy of the project with its original name and "
      "signature");
  return e;
}
const base::Error& errTargetFileMissing() {
  static const base::Error e =
      base::Error::Sentinel("the rule's file is not in this copy of the project");
  return e;
}

std::tuple<std::string, std::string, std::optional<base::Error>>
ContractChecksService::judgeWorkspaceTargetRow(const base::Context& ctx, std::string_view workspace,
                                               const IndexSnapshot* candidate,
                                               const ContractCheck& rule) {
  if (rule.Source == "lock") {
    auto [s, d] = evaluateLockRuleAtContext(ctx, workspace, rule);
    return {s, d, std::nullopt};
  }
  if (rule.Source == "private") {
    auto [s, d] = evaluatePrivateRuleAtContext(ctx, workspace, rule);
    return {s, d, std::nullopt};
  }
  if (rule.ScopeType == "file" || rule.ScopeType == "symbol") {
    auto judged = judgeTargetRuleInCopy(ctx, workspace, rule);
    if (!judged) return {"", "", judged.error()};
    return {judged->first, judged->second, std::nullopt};
  }
  auto src = readScopeSourceFromSnapshotWith(rule.ScopeType, rule.ScopeID, rule.FilePath, workspace,
                                             nullptr, candidate);
  if (!src) return {"", "", base::Wrap(src.error(), "read the candidate's source for this rule")};
  if (ctx.Done()) return {"error", contextDetail(ctx), std::nullopt};
  auto [s, d] = evaluateRuleFreshContext(ctx, "", src->source, src->language, rule);
  return {s, d, std::nullopt};
}

base::Result<std::pair<std::string, std::string>> ContractChecksService::judgeFrozenWorkspaceTarget(
    const base::Context& ctx, std::string_view projectRoot, std::string_view workspace,
    const frozenSourceFn& source, const core::TargetRuleFixContract& contract) {
  if (contract.Source != "lock" && contract.Source != "private" &&
      (contract.ScopeType == "file" || contract.ScopeType == "symbol")) {
    auto clean = [](std::string_view p) { return base::filepath::Clean(base::TrimSpace(p)); };
    if (clean(contract.ProjectRoot) != clean(projectRoot))
      return base::Fail("frozen target rule belongs to a different project root");
    return evaluateFrozenTargetRuleInWorkspace(ctx, workspace, contract);
  }
  return evaluateFrozenTargetRuleFrom(ctx, projectRoot, source, contract);
}

namespace {

RuleFailure ruleFailureFromContract(const core::TargetRuleFixContract& c) {
  RuleFailure f;
  f.ID = c.CheckID;
  f.FilePath = c.FilePath;
  f.Text = c.Text;
  f.Detail = c.FailureDetail;
  f.Category = c.Category;
  f.Severity = c.Severity;
  f.Blocking = c.Blocking;
  return f;
}

}  // namespace

std::optional<base::Error> ContractChecksService::evaluateWorkspaceTargets(
    const base::Context& ctx, RuleRegressionReport* report, std::string_view projectRoot,
    std::string_view workspace, const core::TargetRuleFixBinding& targets,
    const std::map<std::string, ContractCheck>& liveRows, const IndexSnapshot* candidate) {
  std::map<std::string, const core::TargetRuleFixContract*> frozen;
  if (targetRuleFixBindingHasFrozenContracts(projectRoot, &targets))
    for (const auto& c : targets.Contracts) frozen.emplace(base::TrimSpace(c.CheckID), &c);
  const std::string ws(workspace);
  frozenSourceFn source = [ws, candidate](const base::Context&, const ContractCheck& rule)
      -> base::Result<std::pair<std::string, std::string>> {
    auto src = readScopeSourceFromSnapshotWith(rule.ScopeType, rule.ScopeID, rule.FilePath, ws,
                                               nullptr, candidate);
    if (!src)
      return base::Fail(base::Wrap(src.error(), "read the candidate's source for this rule"));
    return std::pair{src->source, src->language};
  };
  auto judgeFrozen = [&](const core::TargetRuleFixContract& c)
      -> std::tuple<std::string, std::string, std::optional<base::Error>> {
    auto judged = judgeFrozenWorkspaceTarget(ctx, projectRoot, workspace, source, c);
    if (!judged) return {"", "", judged.error()};
    return {judged->first, judged->second, std::nullopt};
  };
  for (const auto& id : normalizeTargetCheckIDs(targets.CheckIDs)) {
    if (auto err = ctx.Err()) return err;
    RuleFailure failure;
    failure.ID = id;
    std::string status, detail;
    std::optional<base::Error> err;
    auto fc = frozen.find(id);
    auto row = liveRows.find(id);
    if (fc != frozen.end() && fc->second->Source == "extracted") {
      failure = ruleFailureFromContract(*fc->second);
      std::tie(status, detail, err) = judgeFrozen(*fc->second);
    } else if (row != liveRows.end()) {
      failure = ruleFailureFromRow(row->second);
      std::tie(status, detail, err) =
          judgeWorkspaceTargetRow(ctx, workspace, candidate, row->second);
    } else if (fc != frozen.end()) {
      failure = ruleFailureFromContract(*fc->second);
      std::tie(status, detail, err) = judgeFrozen(*fc->second);
    } else {
      err = base::Error("the rule is no longer available to re-check");
    }
    if (auto cerr = ctx.Err()) return cerr;
    if (err) {
      if (err->Is(errTargetFunctionMissing()) || err->Is(errTargetFileMissing())) {
        failure.Detail = err->message();
        appendWorkspaceRuleID(report->IncompleteRuleIDs, id);
        report->TargetMissing.push_back(failure);
        continue;
      }
      status = "error";
      detail = err->message();
    }
    recordWorkspaceTargetOutcome(report, failure, status, detail);
  }
  return std::nullopt;
}

// ---- The gate -----------------------------------------------------------------------------------

void ContractChecksService::SetWorkspaceGateWidth(int n) {
  std::unique_lock lk(ruleEvalMu);
  gateWidth = n;
}

void ContractChecksService::SetWorkspaceGateWidthFunc(std::function<int()> fn) {
  std::unique_lock lk(ruleEvalMu);
  gateWidthFn = std::move(fn);
}

int ContractChecksService::workspaceGateWidth() const {
  int width = 0;
  std::function<int()> fn;
  {
    std::shared_lock lk(ruleEvalMu);
    width = gateWidth;
    fn = gateWidthFn;
  }
  if (fn) width = fn();
  if (width <= 0) width = resolvedOracleConcurrency();
  return std::min(width, 128);
}

RuleRegressionReport ContractChecksService::EvaluateImpactedRegressionsInWorkspace(
    const base::Context& ctx, std::string_view projectRoot, std::string_view workspace,
    const std::vector<std::string>& changedFiles, const std::unordered_set<std::string>& baseline) {
  return evaluateImpactedRegressionsInWorkspaceWithTargets(
      ctx, projectRoot, workspace, changedFiles, baseline, nullptr, nullptr, -1);
}

void workspaceGateJudge::judgeBatch(const base::Context& ctx, const workspaceRuleBatch& batch,
                                    const std::vector<ContractCheck>& checks) const {
  if (checks.empty()) return;
  std::string model = s->modelID();
  judgeEvidence ev;
  ev.ChangeContext = batch.changeContext;
  ev.UsedBindings = batch.usedBindings;
  if (auto [fitted, ok] = fitJudgeEvidence(model, {checks.front()}, batch.source, batch.language,
                                           batch.filePath, batch.lineStart, ev);
      ok)
    ev = fitted;
  judgeWindow window{batch.source, batch.lineStart, ev};
  size_t chunk =
      static_cast<size_t>(std::max(judgeChunkSizeFor(model, checks, batch.source, batch.language,
                                                     batch.filePath, batch.lineStart, ev),
                                   1));
  auto settleVerdict = [&](const ContractCheck& rule,
                           const ruleVerdict& v) -> std::pair<std::string, std::string> {
    if (v.Unavailable) return {"error", v.Reason};
    return s->settleRuleVerdictInWindow(ctx, rule.Status, v, rule, batch.language, window);
  };
  for (size_t begin = 0; begin < checks.size(); begin += chunk) {
    if (ctx.Done()) return;
    std::vector<ContractCheck> rows(
        checks.begin() + static_cast<ptrdiff_t>(begin),
        checks.begin() + static_cast<ptrdiff_t>(std::min(begin + chunk, checks.size())));
    auto res = s->judgeRulesNumberedContextExtra(ctx, model, rows, batch.source, batch.language,
                                                 batch.filePath, batch.lineStart, ev);
    if (ctx.Done()) return;
    for (const auto& rule : rows) {
      if (ctx.Done()) return;
      std::pair<std::string, std::string> out;
      if (res && res->count(rule.ID)) {
        out = settleVerdict(rule, res->at(rule.ID));
      } else {
        auto again = s->judgeRulesNumberedContextExtra(
            ctx, model, {rule}, batch.source, batch.language, batch.filePath, batch.lineStart, ev);
        if (!again)
          out = {std::string("error"),
                 "rule judgment unavailable after retry: " + again.error().message()};
        else if (auto it = again->find(rule.ID); it != again->end())
          out = settleVerdict(rule, it->second);
        else
          out = {std::string("error"), std::string("rule judgment unavailable after retry")};
      }
      if (auto it = cacheKeys.find(rule.ID); it != cacheKeys.end())
        sharedRuleVerdictCache().Put(it->second, out.first, out.second);
      settleOutcome(ctx, batch.source, batch.language, rule, out.first, out.second);
    }
  }
}

void workspaceGateJudge::settleOutcome(const base::Context& ctx, std::string_view source,
                                       std::string_view language, const ContractCheck& rule,
                                       const std::string& status, const std::string& detail) const {
  if (status == "failing") {
    if (!baseline.count(rule.ID) &&
        s->ruleViolationPredatesRun(ctx, source, language, projectRoot, ownerSnapshotReady, rule,
                                    ownerSnapshot.get())) {
      auto widened = baseline;
      widened.insert(rule.ID);
      settle(rule, status, detail, widened);
      return;
    }
    settle(rule, status, detail, baseline);
    return;
  }
  if (status == "error" && isIndeterminateRuleVerdict(detail)) {
    auto [st, d] = s->settleAmbiguousRuleOutcome(
        ctx, source, language, projectRoot, ownerSnapshotReady, detail, rule, ownerSnapshot.get());
    settle(rule, st, d, baseline);
    return;
  }
  settle(rule, status, detail, baseline);
}

RuleRegressionReport ContractChecksService::evaluateImpactedRegressionsInWorkspaceWithTargets(
    const base::Context& ctx, std::string_view projectRootIn, std::string_view workspaceIn,
    const std::vector<std::string>& changedFiles, const std::unordered_set<std::string>& baseline,
    const std::unordered_set<std::string>* preexistingOrphans,
    const core::TargetRuleFixBinding* targets, int budget) {
  RuleRegressionReport rep;
  if (!repo_) {
    reportError(rep, "contract checks storage is unavailable");
    return rep;
  }
  if (!g_) {
    reportError(rep, "contract rule evaluator is unavailable");
    return rep;
  }
  auto clean = [](std::string_view p) {
    std::string t(base::TrimSpace(p));
    return t.empty() ? t : base::filepath::Clean(t);
  };
  std::string projectRoot = clean(projectRootIn);
  std::string workspace = clean(workspaceIn);
  if (projectRoot.empty() || projectRoot == ".") {
    reportError(rep, "contract project root is required");
    return rep;
  }
  if (workspace.empty() || workspace == ".") {
    reportError(rep, "candidate workspace is required");
    return rep;
  }
  if (ctx.Done()) {
    reportError(rep, contextDetail(ctx));
    return rep;
  }
  auto indexed = workspaceContractIndexSnapshot(ctx, workspace);
  if (!indexed || !indexed->second) {
    reportError(rep, "index candidate workspace: " +
                         (indexed ? std::string("no snapshot") : indexed.error().message()));
    return rep;
  }
  auto& [inventory, candidate] = *indexed;
  auto impacted = impactedFileSetFromSnapshot(changedFiles, candidate.get());
  std::optional<ruleClosureHasher> hasher;
  if (inventory) hasher.emplace(*inventory, indexer::DependencyEdgesFromSnapshot(*candidate));
  std::string model = modelID();
  if (impacted.empty()) {
    reportError(rep, "candidate contract gate has no changed files to evaluate");
    return rep;
  }
  auto rows = repo_->ListByProjectRoot(projectRoot);
  if (!rows) {
    reportError(rep, "load project contract rules: " + rows.error().message());
    return rep;
  }
  IndexSnapshotPtr owner;
  bool ownerReady = false;
  if (workspace != projectRoot)
    if (auto idx = indexerForRoot(projectRoot))
      if (auto snap = idx->WaitForReady(ctx); snap && *snap) {
        owner = *snap;
        ownerReady = true;
      }
  auto affected = affectedFilesForChange(ownerReady, changedFiles, candidate.get(), owner.get());
  impacted.insert(affected.begin(), affected.end());
  auto targetIDs = workspaceGateTargetIDs(targets);

  std::map<std::string, ContractCheck> liveTargets;
  std::vector<ContractCheck> candidates;
  for (const auto& r : *rows) {
    if (targetIDs && targetIDs->count(r.ID)) {
      if (r.Enabled && r.Kind == "rule") liveTargets[r.ID] = r;
      continue;
    }
    if (!r.Enabled || r.Kind != "rule" || !checkTouchesFiles(impacted, r)) continue;
    if (isExtractedSymbolRule(r) && preexistingOrphans && preexistingOrphans->count(r.ID)) {
      rep.PreexistingOrphanedRuleIDs.push_back(r.ID);
      continue;
    }
    if (isExtractedSymbolRule(r) && ownerReady && !owner->SymbolByID.count(r.ScopeID)) {
      rep.PreexistingOrphanedRuleIDs.push_back(r.ID);
      continue;
    }
    candidates.push_back(r);
  }
  auto reached = partitionRulesReachedByChange(&rep, candidates, affected, baseline);
  emitScopedRuleBatch(projectRoot, reached, static_cast<int64_t>(impacted.size()),
                      rep.Summary.RulesUnaffected);
  std::stable_sort(reached.begin(), reached.end(),
                   [](const ContractCheck& a, const ContractCheck& b) { return a.ID < b.ID; });
  for (const auto& r : reached)
    if (!isExtractedIntentSpec(r)) ++rep.Summary.RulesTotal;

  if (targetIDs && targets) {
    if (auto err = evaluateWorkspaceTargets(ctx, &rep, projectRoot, workspace, *targets,
                                            liveTargets, candidate.get())) {
      reportError(rep, "contract evaluation context: " + err->message());
      return rep;
    }
  }

  std::map<std::string, workspaceRuleBatch> batches;
  std::map<std::string, ruleVerdictCacheKey> cacheKeys;
  workspaceGateJudge judge;
  judge.s = this;
  judge.baseline = baseline;
  judge.projectRoot = projectRoot;
  judge.ownerSnapshot = owner;
  judge.ownerSnapshotReady = ownerReady;
  std::mutex settleMu;
  std::set<std::string> pending;
  int64_t pendingTotal = 0;
  judge.settle = [&](const ContractCheck& rule, const std::string& status,
                     const std::string& detail, const std::unordered_set<std::string>& base) {
    std::lock_guard lk(settleMu);
    recordWorkspaceRuleOutcome(&rep, status, detail, base, rule);
    // Outcomes settled before judging starts (cached verdicts) are not part of the progress.
    if (pending.erase(rule.ID) > 0)
      noteVerifyRuleProgress(ctx, pendingTotal - static_cast<int64_t>(pending.size()),
                             pendingTotal);
  };
  size_t walked = 0;
  for (const auto& rule : reached) {
    if (ctx.Done()) {
      reportError(rep, contextDetail(ctx));
      return rep;
    }
    // A verification job watching this context sees the walk alive every 64 rules.
    if (walked++ % 64 == 0) noteVerifyActivity(ctx);
    if (rule.Source == "lock" || rule.Source == "private") {
      auto [status, detail] = rule.Source == "lock"
                                  ? evaluateLockRuleAtContext(ctx, workspace, rule)
                                  : evaluatePrivateRuleAtContext(ctx, workspace, rule);
      recordWorkspaceRuleOutcome(&rep, status, detail, baseline, rule);
      if (ctx.Done()) {
        reportError(rep, contextDetail(ctx));
        return rep;
      }
      continue;
    }
    std::string changeContext;
    auto src = readScopeSourceFromSnapshotWith(rule.ScopeType, rule.ScopeID, rule.FilePath,
                                               workspace, nullptr, candidate.get());
    std::string source, language;
    if (src) {
      source = src->source;
      language = src->language;
    } else {
      base::Error last = src.error();
      bool resolved = false;
      if (ownerReady && isExtractedSymbolRule(rule)) {
        auto os = owner->SymbolByID.find(rule.ScopeID);
        if (os != owner->SymbolByID.end() && os->second.FilePath == rule.FilePath &&
            !candidate->SymbolByID.count(rule.ScopeID)) {
          auto before = readScopeSourceFromSnapshotWith(rule.ScopeType, rule.ScopeID, rule.FilePath,
                                                        projectRoot, nullptr, owner.get());
          auto file = readScopeSourceFromSnapshotWith("file", rule.FilePath, rule.FilePath,
                                                      workspace, nullptr, candidate.get());
          if (before && file) {
            source = file->source;
            language = file->language;
            changeContext =
                "The rule's declaration " + base::Quote(os->second.Name) +
                " was removed from the candidate. The source to judge is the remaining candidate "
                "file. This baseline declaration is historical context, not current code:\n" +
                before->source +
                "\nJudge whether the candidate preserves or safely replaces the rule's required "
                "behavior. Removal alone is not a pass; a required behavior or public API that "
                "disappeared is a failure.";
            resolved = true;
          } else {
            last = before ? file.error() : before.error();
          }
        }
      }
      if (!resolved) {
        recordWorkspaceRuleOutcome(
            &rep, "error", "could not read candidate source: " + last.message(), baseline, rule);
        continue;
      }
    }
    int lineStart = 1;
    std::string usedBindings;
    if (changeContext.empty() && rule.ScopeType == "symbol") {
      if (auto it = candidate->SymbolByID.find(rule.ScopeID); it != candidate->SymbolByID.end()) {
        auto ev = symbolEvalSourceWith(workspace, nullptr, it->second, candidate.get());
        if (ev.ok) {
          usedBindings = formatUsedBindings(ev.environment);
          if (ev.startLine < 0) {
            source = ev.numbered;
            lineStart = -1;
          } else {
            source = ev.text;
            lineStart = static_cast<int>(ev.startLine);
          }
        } else if (auto w = symbolSourceWindowWith(workspace, nullptr, it->second); w.ok) {
          lineStart = static_cast<int>(w.startLine);
        }
      }
    }
    ContractCheck keyed = rule;
    if (!changeContext.empty()) keyed.Text += "\n" + changeContext;
    auto key = workspaceRuleVerdictKey(hasher ? &*hasher : nullptr, model, keyed);
    if (auto hit = sharedRuleVerdictCache().Get(key)) {
      ++rep.Summary.RulesCached;
      // A cached failure outside the baseline asks the anchor again: whether the owner already
      // had the violation is not part of the cached verdict.
      judge.settleOutcome(ctx, source, language, rule, hit->first, hit->second);
      continue;
    }
    cacheKeys[rule.ID] = key;
    std::string bkey = rule.ScopeType;
    for (const std::string* part :
         std::initializer_list<const std::string*>{&rule.ScopeID, &rule.FilePath, &language}) {
      bkey.push_back('\0');
      bkey += *part;
    }
    auto [it, fresh] = batches.try_emplace(bkey);
    if (fresh) {
      it->second.changeContext = changeContext;
      it->second.source = source;
      it->second.language = language;
      it->second.filePath = rule.FilePath;
      it->second.lineStart = lineStart;
      it->second.usedBindings = usedBindings;
    }
    it->second.checks.push_back(rule);
  }

  std::vector<workspaceGateWork> work;
  int64_t sent = 0;
  bool cut = false;
  for (auto& [key, batch] : batches) {
    workspaceGateWork item{&batch, {}};
    for (const auto& r : batch.checks) {
      if (!cut && (budget < 0 || sent < budget)) {
        item.checks.push_back(r);
        pending.insert(r.ID);
        ++sent;
        continue;
      }
      cut = true;
      if (!isExtractedIntentSpec(r)) appendWorkspaceRuleID(rep.IncompleteRuleIDs, r.ID);
      ++rep.Summary.RulesSkipped;
    }
    if (!item.checks.empty()) work.push_back(std::move(item));
  }
  judge.cacheKeys = std::move(cacheKeys);
  {
    std::lock_guard lk(settleMu);
    pendingTotal = static_cast<int64_t>(pending.size());
  }
  noteVerifyRuleProgress(ctx, 0, pendingTotal);

  // W workers take the work items in order.
  int width = workspaceGateWidth();
  std::atomic<size_t> next{0};
  {
    std::vector<std::jthread> workers;
    int n = std::min<int>(width, static_cast<int>(work.size()));
    for (int i = 0; i < n; ++i)
      workers.emplace_back([&, judge] {
        for (;;) {
          if (ctx.Done()) return;
          size_t at = next.fetch_add(1);
          if (at >= work.size()) return;
          judge.judgeBatch(ctx, *work[at].batch, work[at].checks);
        }
      });
  }
  if (ctx.Done()) {
    std::lock_guard lk(settleMu);
    for (const auto& id : pending) {
      ++rep.Summary.RulesSkipped;
      appendWorkspaceRuleID(rep.IncompleteRuleIDs, id);
    }
    sortWorkspaceReport(&rep);
    reportError(rep, contextDetail(ctx));
    return rep;
  }
  sortWorkspaceReport(&rep);
  rep.RepairedRuleIDs = rep.RepairedIn(changedFiles);
  return rep;
}

}  // namespace tessivane::services
