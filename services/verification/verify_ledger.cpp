#include "services/verification/verify_ledger.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/hash.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/indexer/imports.h"
#include "services/verification/verify_corpus.h"

namespace tessivane::services {
namespace {

using indexer::core::SymbolRecord;

std::string headerLine(std::string_view model, bool oracle) {
  return fmt::format("verify-input/v3|oracle={}|model={}|extractor={}|verifier={}|epoch={}\n",
                     oracle ? "true" : "false", model, kVerifyExtractorVersion,
                     kVerifyVerifierVersion, kVerifyCacheEpoch);
}

std::string symbolLine(const SymbolRecord& s) {
  return fmt::format("symbol|{}|{}|{}|{}|{}|{}-{}\n", s.SymbolID, s.Language, s.FilePath,
                     s.SourceFingerprint, s.Signature, s.LineStart, s.LineEnd);
}

std::string importsLine(const std::string& file, std::vector<std::string> imports) {
  std::sort(imports.begin(), imports.end());
  return "imports|" + file + "|" + base::Join(imports, ",") + "\n";
}

std::string aliasLine(const std::string& alias, const std::string& target) {
  return "alias|" + alias + "|" + target + "\n";
}

// Symbols ordered by id, ties by file path, without copying the records. Records equal in both
// are ordered by their whole line, so that the order of the index never shows in a hash.
std::vector<const SymbolRecord*> sortedSymbols(const std::vector<const SymbolRecord*>& in) {
  std::vector<const SymbolRecord*> out = in;
  std::sort(out.begin(), out.end(), [](const SymbolRecord* a, const SymbolRecord* b) {
    if (a->SymbolID != b->SymbolID) return a->SymbolID < b->SymbolID;
    if (a->FilePath != b->FilePath) return a->FilePath < b->FilePath;
    return symbolLine(*a) < symbolLine(*b);
  });
  return out;
}

}  // namespace

std::string verifyInputFingerprint(std::string_view model, bool oracle,
                                   const indexer::Snapshot& snapshot) {
  base::Sha256Hasher h;
  h.Update(headerLine(model, oracle));
  std::vector<const SymbolRecord*> all;
  all.reserve(snapshot.Symbols.size());
  for (const auto& s : snapshot.Symbols) all.push_back(&s);
  for (const auto* s : sortedSymbols(all)) h.Update(symbolLine(*s));
  for (const auto& [file, imports] : snapshot.Imports) h.Update(importsLine(file, imports));
  for (const auto& [alias, target] : snapshot.Aliases) h.Update(aliasLine(alias, target));
  return h.FinalHex();
}

ledgerLeaves verifyLedgerLeaves(std::string_view model, bool oracle,
                                const indexer::Snapshot& snapshot) {
  std::map<std::string, std::vector<const SymbolRecord*>> byFile;
  for (const auto& s : snapshot.Symbols) byFile[s.FilePath].push_back(&s);
  std::set<std::string> paths;
  for (const auto& [file, _] : byFile) paths.insert(file);
  for (const auto& [file, _] : snapshot.Imports) paths.insert(file);
  ledgerLeaves out;
  for (const auto& path : paths) {
    base::Sha256Hasher h;
    if (auto it = byFile.find(path); it != byFile.end())
      for (const auto* s : sortedSymbols(it->second)) h.Update(symbolLine(*s));
    if (auto it = snapshot.Imports.find(path); it != snapshot.Imports.end())
      h.Update(importsLine(path, it->second));
    out[path] = h.FinalHex();
  }
  base::Sha256Hasher global;
  global.Update(headerLine(model, oracle));
  for (const auto& [alias, target] : snapshot.Aliases) global.Update(aliasLine(alias, target));
  out[""] = global.FinalHex();
  return out;
}

ledgerPlan planFromLedger(const ledgerLeaves& stored, const ledgerLeaves& current) {
  ledgerPlan plan;
  auto storedGlobal = stored.find("");
  if (stored.empty() || storedGlobal == stored.end()) return plan;
  auto currentGlobal = current.find("");
  if (currentGlobal == current.end() || currentGlobal->second != storedGlobal->second) {
    plan.kind = ledgerPlanKind::ledgerInputsChanged;
    return plan;
  }
  for (const auto& [path, leaf] : current) {
    if (path.empty()) continue;
    auto it = stored.find(path);
    if (it == stored.end() || it->second != leaf) plan.changed.push_back(path);
  }
  for (const auto& [path, leaf] : stored)
    if (!path.empty() && !current.count(path)) plan.removed.push_back(path);
  plan.kind = plan.changed.empty() && plan.removed.empty() ? ledgerPlanKind::ledgerUnchanged
                                                           : ledgerPlanKind::ledgerFilesChanged;
  return plan;
}

std::vector<std::string> relVerifyPaths(std::string_view root,
                                        const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths)
    if (auto [rel, ok] = scopedRelPath(root, p); ok) out.push_back(std::move(rel));
  return out;
}

bool verifyRunCompleteAndSettled(const data::VerifySnapshot& snap) {
  return snap.Run.Status == "complete" && snap.Counts.PendingExtraction <= 0 &&
         snap.Counts.PendingEval <= 0;
}

// ---- verifyLedger -------------------------------------------------------------------------------

data::VerifyFileLedgerRepo verifyLedger::repo() const {
  if (!host_.functions) return data::VerifyFileLedgerRepo(nullptr);
  return host_.functions->FileLedger();
}

std::pair<std::string, bool> verifyLedger::oracleConfig() const {
  if (host_.oracleConfig) return host_.oracleConfig();
  return {"", false};
}

void verifyLedger::setBasis(std::string_view root, verifyLedgerBasis basis) {
  std::lock_guard lk(mu_);
  ledgerBasis_[std::string(root)] = std::move(basis);
}

verifyLedgerBasis verifyLedger::noteLedgerBasis(std::string_view root, std::string_view model,
                                                bool oracle, const indexer::Snapshot& snapshot) {
  verifyLedgerBasis b{verifyInputFingerprint(model, oracle, snapshot),
                      verifyLedgerLeaves(model, oracle, snapshot)};
  setBasis(root, b);
  return b;
}

std::optional<verifyLedgerBasis> verifyLedger::basis(std::string_view root) const {
  std::lock_guard lk(mu_);
  auto it = ledgerBasis_.find(std::string(root));
  if (it == ledgerBasis_.end()) return std::nullopt;
  return it->second;
}

void verifyLedger::recordFullPassLedger(std::string_view root, const ledgerLeaves& leaves) const {
  auto r = repo();
  if (!r || leaves.empty()) return;
  if (auto st = r.Replace(root, leaves); !st)
    base::Logf("verify", "ledger not recorded for {}: {}", root, st.error().message());
}

void verifyLedger::recordScopedLedger(std::string_view root, const ledgerLeaves& leaves,
                                      const std::vector<std::string>& verified,
                                      const std::vector<std::string>& removed) const {
  auto r = repo();
  if (!r) return;
  ledgerLeaves upserts;
  for (const auto& p : verified)
    if (auto it = leaves.find(p); !p.empty() && it != leaves.end()) upserts[p] = it->second;
  if (auto st = r.Upsert(root, upserts); !st)
    base::Logf("verify", "ledger not recorded for {}: {}", root, st.error().message());
  if (!removed.empty())
    if (auto st = r.Delete(root, removed); !st)
      base::Logf("verify", "ledger deletions not recorded for {}: {}", root, st.error().message());
}

void verifyLedger::bootstrapLedger(std::string_view root, const ledgerLeaves& leaves) const {
  auto r = repo();
  if (!r || leaves.empty()) return;
  auto stored = r.Load(root);
  if (!stored || planFromLedger(*stored, leaves).kind != ledgerPlanKind::ledgerNoBasis) return;
  if (auto st = r.Replace(root, leaves); !st)
    base::Logf("verify", "ledger not bootstrapped for {}: {}", root, st.error().message());
}

base::Status verifyLedger::stampLocked(std::string_view root, std::string_view fingerprint) const {
  auto snap = host_.functions->Snapshot(root);
  if (!snap) return base::Fail(base::Wrap(snap.error(), "read verification lifecycle"));
  if (!verifyRunCompleteAndSettled(*snap) || snap->Run.InputFingerprint == fingerprint)
    return base::Ok();
  data::VerifyRunState state = snap->Run;
  state.InputFingerprint = std::string(fingerprint);
  ASSIGN_OR_RETURN(auto written, host_.functions->SaveRunState(root, state));
  if (host_.noteStamped) host_.noteStamped(root, written.Run);
  return base::Ok();
}

base::Status verifyLedger::stampInputFingerprint(std::string_view root,
                                                 std::string_view fingerprint) const {
  if (!host_.functions || running(root)) return base::Ok();
  std::unique_lock<std::mutex> lk;
  if (host_.persistMu) lk = std::unique_lock(*host_.persistMu);
  return stampLocked(root, fingerprint);
}

std::pair<bool, base::Status> verifyLedger::verifyByLedger(
    const base::Context& ctx, std::string_view root, std::string_view model, bool oracle,
    const std::function<base::Status()>& fallback, const indexer::Snapshot& snapshot) {
  auto r = repo();
  if (!r) return {false, base::Ok()};
  auto stored = r.Load(root);
  if (!stored) return {false, base::Ok()};
  verifyLedgerBasis current{verifyInputFingerprint(model, oracle, snapshot),
                            verifyLedgerLeaves(model, oracle, snapshot)};
  auto plan = planFromLedger(*stored, current.leaves);
  switch (plan.kind) {
    case ledgerPlanKind::ledgerUnchanged:
      return {true, stampInputFingerprint(root, current.fingerprint)};
    case ledgerPlanKind::ledgerNoBasis:
    case ledgerPlanKind::ledgerInputsChanged:
      return {false, base::Ok()};
    case ledgerPlanKind::ledgerFilesChanged:
      break;
  }
  auto absRoot = base::filepath::Abs(root);
  if (!absRoot) return {false, base::Ok()};
  std::vector<std::string> toVerify, toDelete;
  ledgerLeaves toRecord;
  for (const auto& p : plan.changed) {
    if (verifyRelEligible(*absRoot, p))
      toVerify.push_back(p);
    else
      toRecord[p] = current.leaves.at(p);
  }
  for (const auto& p : plan.removed) {
    if (deletedVerifyRelPath(*absRoot, p).second)
      toVerify.push_back(p);
    else
      toDelete.push_back(p);
  }
  if (!toRecord.empty())
    if (auto st = r.Upsert(root, toRecord); !st) return {true, st};
  if (!toDelete.empty())
    if (auto st = r.Delete(root, toDelete); !st) return {true, st};
  if (toVerify.empty()) return {true, stampInputFingerprint(root, current.fingerprint)};
  setBasis(root, std::move(current));
  if (!host_.ensureChanged) return {true, base::Ok()};
  return {true, host_.ensureChanged(ctx, root, toVerify, fallback)};
}

std::vector<std::string> verifyLedger::unchangedSinceVerified(
    const base::Context& ctx, std::string_view root, const std::vector<std::string>& paths) const {
  auto r = repo();
  if (!r || paths.empty() || !host_.snapshotForRoot) return paths;
  auto stored = r.Load(root);
  if (!stored) return paths;
  auto snap = host_.snapshotForRoot(ctx, root);
  if (!snap || !*snap) return paths;
  auto [model, oracle] = oracleConfig();
  auto current = verifyLedgerLeaves(model, oracle, **snap);
  auto sg = stored->find("");
  if (sg == stored->end() || sg->second != current.at("")) return paths;
  std::vector<std::string> out;
  for (const auto& p : paths) {
    auto c = current.find(p);
    auto s = stored->find(p);
    if (c == current.end() || s == stored->end() || c->second != s->second) out.push_back(p);
  }
  return out;
}

base::Status verifyLedger::settleDeletion(const base::Context& ctx, std::string_view root,
                                          const std::vector<std::string>& deleted) {
  if (!host_.functions || deleted.empty() || running(root)) return base::Ok();
  for (const auto& p : deleted)
    if (!indexer::ImportGraphCoversDeletion(p)) return base::Ok();
  auto r = repo();
  std::optional<ledgerLeaves> storedBasis;
  if (r)
    if (auto stored = r.Load(root); stored && stored->count("")) storedBasis = std::move(*stored);
  std::optional<verifyLedgerBasis> memoryBasis;
  if (!storedBasis) {
    memoryBasis = basis(root);
    if (!memoryBasis) return base::Ok();
  }
  if (!host_.snapshotForRoot) return base::Ok();
  auto snap = host_.snapshotForRoot(ctx, root);
  if (!snap) return base::Fail(base::Wrap(snap.error(), "wait for project index"));
  if (!*snap) return base::Ok();
  auto [model, oracle] = oracleConfig();
  auto current = verifyLedgerLeaves(model, oracle, **snap);

  const ledgerLeaves& basisLeaves = storedBasis ? *storedBasis : memoryBasis->leaves;
  std::set<std::string> gone(deleted.begin(), deleted.end());
  for (const auto& p : gone)
    if (current.count(p)) return base::Ok();
  size_t kept = 0;
  for (const auto& [path, leaf] : basisLeaves) {
    if (gone.count(path)) continue;
    auto it = current.find(path);
    if (it == current.end() || it->second != leaf) return base::Ok();
    ++kept;
  }
  if (kept != current.size()) return base::Ok();

  std::string fingerprint = verifyInputFingerprint(model, oracle, **snap);
  if (storedBasis) {
    TRY_STATUS(r.Delete(root, deleted));
    return stampInputFingerprint(root, fingerprint);
  }
  std::unique_lock<std::mutex> lk;
  if (host_.persistMu) lk = std::unique_lock(*host_.persistMu);
  if (running(root)) return base::Ok();
  auto stored = host_.functions->Snapshot(root);
  if (!stored) return base::Fail(base::Wrap(stored.error(), "read verification lifecycle"));
  if (!verifyRunCompleteAndSettled(*stored) ||
      stored->Run.InputFingerprint != memoryBasis->fingerprint)
    return base::Ok();
  data::VerifyRunState state = stored->Run;
  state.InputFingerprint = fingerprint;
  ASSIGN_OR_RETURN(auto written, host_.functions->SaveRunState(root, state));
  if (r)
    if (auto st = r.Delete(root, deleted); !st)
      base::Logf("verify", "ledger deletions not recorded for {}: {}", root, st.error().message());
  setBasis(root, {fingerprint, std::move(current)});
  if (host_.noteStamped) host_.noteStamped(root, written.Run);
  return base::Ok();
}

std::vector<parse::FileSource> verifyLedger::withImportersOf(
    const base::Context& ctx, std::string_view root, const std::vector<std::string>& deleted,
    std::vector<parse::FileSource> sources) const {
  if (!host_.snapshotForRoot) return sources;
  auto snap = host_.snapshotForRoot(ctx, root);
  if (!snap || !*snap) return sources;
  std::set<std::string> have;
  for (const auto& s : sources) have.insert(s.Path);
  for (const auto& importer : indexer::ImportersOf(deleted, **snap)) {
    if (have.count(importer)) continue;
    auto prepared = prepareVerifyFile(root, importer);
    if (!prepared) continue;
    sources.push_back({prepared->rel, std::move(prepared->bytes)});
    have.insert(importer);
  }
  return sources;
}

}  // namespace tessivane::services
