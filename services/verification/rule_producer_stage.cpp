// Staging a pipeline run's outcomes file by file into change sets (extracted rule rows to write
// and delete, function summaries to write and delete), and handing them to the persist writer:
// the authoritative sweep after the run, and provisional staging of each chunk while it runs.
#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/log.h"
#include "services/verification/verify_rule_rows.h"
#include "services/verification/rule_producer.h"
#include "services/verification/verify_progress.h"

namespace tessivane::services {

namespace {

constexpr size_t kSweepBatchFiles = 256;

std::string noLeadingSlash(std::string_view p) {
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

bool isExtractedRow(const data::ContractCheck& c) {
  return c.Source == "extracted" || data::IsExtractedIntentSpec(c.ID, c.Source, c.Category);
}

}  // namespace

std::shared_ptr<verifyPersistWriter> RuleProducer::newPersistWriter(const base::Context& ctx,
                                                                    std::string_view root) {
  if (persistWriterFactory) return persistWriterFactory(ctx, svc, root);
  return newVerifyPersistWriter(ctx, svc, root);
}

base::Status RuleProducer::commitStaged(std::string_view root, const stagedFile& staged) {
  if (!svc) return base::Fail("verify: persist requires contract-checks storage");
  const auto& m = staged.mutation;
  auto snap = svc->commitExtractedMaterialization(root, m.Upserts, m.DeleteIDs, m.Functions,
                                                  m.DeleteSymbolIDs);
  if (!snap) return base::Fail(snap.error());
  return base::Ok();
}

base::Result<stagedFile> RuleProducer::stageOutcomesAs(std::string_view root,
                                                       std::string_view fileIn,
                                                       const std::vector<funcOutcome>& outcomes,
                                                       bool pendingEval, bool provisional) {
  std::string file = noLeadingSlash(fileIn);
  auto repo = svc ? svc->contractChecksRepo() : nullptr;
  if (!repo) return base::Fail("verify: staging requires contract-checks storage");
  indexer::SnapshotPtr snap = currentSnapshot();
  auto symbols = symbolsInFile(file, snap.get());
  ASSIGN_OR_RETURN(auto storedRows, repo->ListByFile(root, file));
  std::map<std::string, std::vector<data::ContractCheck>> bySymbol;
  for (const auto& c : storedRows)
    if (c.ScopeType == "symbol") bySymbol[c.ScopeID].push_back(c);
  std::set<std::string> live;
  for (const auto& s : symbols) live.insert(s.SymbolID);
  fileEvidenceCache* cache = evidence.get();
  logWithheldParseDefects(file, outcomes);
  auto owners = resolveSymbolOwners(symbols, outcomes);
  ASSIGN_OR_RETURN(auto overrides, placeholderOverrides(root, file));

  stagedFile out;
  out.relPath = file;
  std::set<std::string> kept, processed;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const std::string& id = owners[i];
    if (id.empty()) continue;
    data::PlaceholderOverride none;
    auto ov = overrides.find(id);
    funcOutcome o = withPlaceholderOverride(outcomes[i], ov == overrides.end() ? none : ov->second);
    const auto& stored = bySymbol[id];
    bool hasExtracted = std::any_of(stored.begin(), stored.end(),
                                    [](const auto& c) { return c.Source == "extracted"; });
    std::vector<data::ContractCheck> rows;
    if (!provisional || !hasExtracted) {
      std::string r(root);
      auto keep = snap;
      auto memo = std::make_shared<std::optional<std::string>>();
      extractedEvalSourceFunc evalSource = [memo, r, id, file, cache, keep] {
        if (!*memo) *memo = extractedEvalSource(r, id, file, cache, keep.get());
        return **memo;
      };
      rows = extractedRuleRowsLazy(root, id, file, o.rules, stored, evalSource);
      out.mutation.Upserts.insert(out.mutation.Upserts.end(), rows.begin(), rows.end());
    } else {
      for (const auto& c : stored)
        if (c.Source == "extracted") rows.push_back(c);
    }
    for (const auto& row : rows) kept.insert(row.ID);
    processed.insert(id);
    auto overlaid = overlayExtractedRowStatus(o.rules, rows);
    std::set<std::string> disabled, dismissed;
    for (const auto& row : rows) {
      if (row.Source == "extracted" && !row.Enabled && !row.RuleHash.empty())
        disabled.insert(row.RuleHash);
      if (!row.Dismissal.empty() && !row.RuleHash.empty()) dismissed.insert(row.RuleHash);
    }
    std::vector<rulegen::ExtractedRule> enforced;
    for (const auto& r : overlaid)
      if (!disabled.contains(r.RuleHash)) enforced.push_back(r);
    data::VerifyFunction fn = summaryWithEnforcedRules(o, id, file, pendingEval, enforced);
    for (const auto& r : o.rules)
      if (dismissed.contains(r.RuleHash)) --fn.RulesTotal;
    sign(fn, o.rules);
    out.mutation.Functions.push_back(std::move(fn));
    out.ruleCount += static_cast<int>(rows.size());
  }
  for (const auto& c : storedRows) {
    if (c.ScopeType != "symbol" || !isExtractedRow(c) || kept.contains(c.ID)) continue;
    if (processed.contains(c.ScopeID) || !live.contains(c.ScopeID))
      out.mutation.DeleteIDs.push_back(c.ID);
  }
  if (auto functions = svc->verifyFunctionsRepo()) {
    auto started = std::chrono::steady_clock::now();
    auto ids = functions->SymbolIDsForFile(root, file);
    noteSlowWrite("read-symbols", file, std::chrono::steady_clock::now() - started);
    if (!ids) return base::Fail(ids.error());
    for (const auto& sid : *ids)
      if (!processed.contains(sid)) out.mutation.DeleteSymbolIDs.push_back(sid);
    return out;
  }
  TRY_STATUS(svc->reconcileExtractedRules(root, out.mutation.Upserts, out.mutation.DeleteIDs));
  out.committed = true;
  return out;
}

base::Result<stagedFile> RuleProducer::stageOutcomesWithRetry(
    const base::Context& ctx, std::string_view root, std::string_view file,
    const std::vector<funcOutcome>& outcomes, bool pendingEval) {
  std::optional<base::Result<stagedFile>> res;
  auto st = withSQLiteBusyRetry(ctx, [&]() -> base::Status {
    res = stageOutcomesAs(root, file, outcomes, pendingEval, false);
    return *res ? base::Ok() : base::Fail(res->error());
  });
  if (!st) return base::Fail(st.error());
  return std::move(*res);
}

base::Result<stagedFile> RuleProducer::stageProvisionalWithRetry(
    const base::Context& ctx, std::string_view root, std::string_view file,
    const std::vector<funcOutcome>& outcomes) {
  std::optional<base::Result<stagedFile>> res;
  auto st = withSQLiteBusyRetry(ctx, [&]() -> base::Status {
    res = stageOutcomesAs(root, file, outcomes, true, true);
    return *res ? base::Ok() : base::Fail(res->error());
  });
  if (!st) return base::Fail(st.error());
  return std::move(*res);
}

base::Status RuleProducer::persistChunkProgressive(
    const base::Context& ctx, std::string_view root,
    const std::vector<verify::pipeline::SymbolOutcome>& chunk) {
  std::map<std::string, std::vector<funcOutcome>> byFile;
  for (const auto& r : chunk) {
    auto o = funcOutcomeFromPipeline(r);
    if (!o) continue;
    std::string file = noLeadingSlash(o->filePath);
    if (!isTarget(file)) continue;
    byFile[file].push_back(std::move(*o));
  }
  auto logFailure = [](std::string_view file, const base::Error& err) {
    base::LogLine(
        fmt::format("[verify] progressive persist {}: {} (authoritative sweep will retry)", file,
                    err.message()));
  };
  if (auto writer = progressiveWriter) {
    std::vector<stagedFile> collected;
    for (const auto& [file, outcomes] : byFile) {
      if (persistFault) {
        if (auto st = persistFault(file); !st) {
          logFailure(file, st.error());
          noteProgressiveFailure(file, st.error());
          continue;
        }
      }
      auto staged = stageProvisionalWithRetry(ctx, root, file, outcomes);
      if (!staged) {
        logFailure(file, staged.error());
        noteProgressiveFailure(file, staged.error());
        continue;
      }
      collected.push_back(std::move(*staged));
    }
    writer->enqueue(collected);
    return base::Ok();
  }
  for (const auto& [file, outcomes] : byFile) {
    auto st = withSQLiteBusyRetry(ctx, [&]() -> base::Status {
      ASSIGN_OR_RETURN(stagedFile staged, stageOutcomesAs(root, file, outcomes, true, true));
      if (staged.committed) return base::Ok();
      auto started = std::chrono::steady_clock::now();
      auto committed = commitStaged(root, staged);
      noteSlowWrite("commit", file, std::chrono::steady_clock::now() - started);
      return committed;
    });
    if (!st) {
      logFailure(file, st.error());
      noteProgressiveFailure(file, st.error());
    }
  }
  return base::Ok();
}

RuleProducer::materialized RuleProducer::MaterializeFilesWithState(
    const base::Context& ctx, std::string_view root,
    const std::vector<parse::FileSource>& sources) {
  materialized out;
  for (const auto& s : sources) out.functions[noLeadingSlash(s.Path)];
  if (sources.empty()) return out;
  repairUncheckedExtractedRulesOnce(sqliteDB, root);
  if (progressivePersist && !chunkPersist) {
    chunkPersist = [this](const base::Context& c, std::string_view r,
                          const std::vector<verify::pipeline::SymbolOutcome>& chunk) {
      return persistChunkProgressive(c, r, chunk);
    };
  }
  auto run = runPipelineSources(ctx, root, sources);
  if (!run) {
    out.err = run.error();
    return out;
  }
  std::map<std::string, std::vector<funcOutcome>> byFile;
  for (auto& o : *run) byFile[noLeadingSlash(o.filePath)].push_back(std::move(o));

  auto writer = newPersistWriter(ctx, root);
  std::vector<stagedFile> batch;
  std::optional<base::Error> stagingErr;
  for (const auto& s : sources) {
    std::string file = noLeadingSlash(s.Path);
    if (!isTarget(file)) continue;
    auto staged = stageOutcomesWithRetry(ctx, root, file, byFile[file], awaitEval);
    if (!staged) {
      stagingErr = staged.error();
      break;
    }
    out.functions[file] = staged->mutation.Functions;
    out.ruleCount += staged->ruleCount;
    batch.push_back(std::move(*staged));
    if (batch.size() >= kSweepBatchFiles) {
      writer->enqueue(batch);
      batch.clear();
    }
  }
  writer->enqueue(batch);
  writer->close();
  if (stagingErr) {
    out.err = stagingErr;
    return out;
  }
  auto failures = writer->failures();
  if (!failures.empty()) {
    const auto& [path, err] = *failures.begin();  // the map is sorted by path
    out.err = base::Wrap(err, "verify: persist " + path);
  }
  return out;
}

}  // namespace tessivane::services
