#include "services/verification/rule_producer.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "internal/base/filepath.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/verify/parsedefect/parsedefect.h"
#include "internal/verify/rules/rules.h"
#include "services/verification/verifier_llm.h"
#include "services/verification/verify_oracle_lane.h"

namespace tessivane::services {

namespace {

std::string trimLeadingSlash(std::string_view p) {
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

}  // namespace

// ---- Outcomes -----------------------------------------------------------------------------------

std::optional<funcOutcome> funcOutcomeFromPipeline(const verify::pipeline::SymbolOutcome& r) {
  if (r.Err || !r.Sym) return std::nullopt;
  const parse::Symbol& sym = *r.Sym;
  // The pipeline's outcome carries no return-shape facts, so no proof-only checker runs.
  std::vector<rulegen::ExtractedRule> rules =
      rulegen::RulesForFunctionChecked(sym.Name, r.Record.NodeHash, r.Extraction.Spec, nullptr);
  funcOutcome o;
  if (sym.Defect) {
    auto d = verify::parsedefect::Detect(sym.Name, sym.Defect, r.Record.NodeHash);
    if (d.Produced)
      rules.push_back(d.Rule);
    else
      o.withheldParseDefects = 1;
  }
  for (auto& rule : rules) {
    if (rule.LineStart <= 0) rule.LineStart = sym.Span.StartLine;
    if (rule.LineEnd <= 0) rule.LineEnd = sym.Span.EndLine;
  }
  o.filePath = sym.File;
  o.name = sym.Name;
  o.qualifiedName = sym.QualifiedName;
  o.start = sym.Span.StartLine;
  o.end = sym.Span.EndLine;
  o.nodeHash = r.Record.NodeHash.Hex();
  o.codeHash = r.Record.CodeHash.Hex();
  if (!r.Extraction.CodeHash.IsZero()) o.contractInput = r.Extraction.CodeHash.Hex();
  o.contractHash = r.Record.SpecHash.Hex();
  o.contractHit = r.ExtractionFromCache;
  o.verdictHit = r.VerdictFromCache;
  o.complexity = r.Extraction.Spec.Perf.Time;
  o.rules = std::move(rules);
  return o;
}

std::string targetKey(std::string_view path) {
  return trimLeadingSlash(base::filepath::Clean(path));
}

data::VerifyFunction summaryWithEnforcedRules(const funcOutcome& o, std::string_view symbolID,
                                              std::string_view filePath, bool pendingEval,
                                              const std::vector<rulegen::ExtractedRule>& enforced) {
  std::string reason;
  int bestLevel = -1;
  bool haveReason = false;
  for (const auto& r : enforced) {
    if (r.Status != "failing") continue;
    std::string text = r.Detail.empty() ? r.Claim : r.Detail;
    if (r.SeverityLevel > bestLevel) {
      bestLevel = r.SeverityLevel;
      reason = text;
      haveReason = !text.empty();
    } else if (r.SeverityLevel == bestLevel && !haveReason && !text.empty()) {
      reason = text;
      haveReason = true;
    }
  }
  verify::ClassificationSummary agg = rulegen::AggregateSeverity(enforced);
  data::VerifyFunction f;
  f.SymbolID = std::string(symbolID);
  f.FilePath = std::string(filePath);
  f.Name = o.name;
  f.QualifiedName = o.qualifiedName;
  f.LineStart = o.start;
  f.LineEnd = o.end;
  f.Complexity = o.complexity;
  f.NodeHash = o.nodeHash;
  f.PlaceholderClass = o.placeholder.class_;
  f.PlaceholderSignal = o.placeholder.signal;
  f.PlaceholderEvidence = o.placeholder.evidence;
  f.PlaceholderOverride = o.placeholder.override_;
  f.RulesTotal = static_cast<int64_t>(o.rules.size());
  f.RulesFailing = agg.BlockingCount;
  f.RulesBlocking = agg.BlockingCount;
  f.RulesWarnings = agg.AdvisoryCount;
  f.Severity = agg.MaxLevel;
  f.RiskScore = agg.Level;
  f.PrimaryCategory = agg.PrimaryCategory;
  f.Reason = reason;
  if (agg.BlockingCount > 0)
    f.State = "failed";
  else if (agg.AdvisoryCount > 0)
    f.State = "warning";
  else if (pendingEval)
    f.State = "pending_eval";
  else
    f.State = "clean";
  return f;
}

// ---- Joining functions to index symbols ---------------------------------------------------------

std::vector<indexer::core::SymbolRecord> symbolsInFile(std::string_view path,
                                                       const indexer::Snapshot* snapshot) {
  std::string key = trimLeadingSlash(path);
  if (!snapshot) return {};
  if (auto it = snapshot->SymbolsByFile.find(key); it != snapshot->SymbolsByFile.end())
    return it->second;
  std::vector<indexer::core::SymbolRecord> out;
  for (const auto& s : snapshot->Symbols)
    if (trimLeadingSlash(s.FilePath) == key) out.push_back(s);
  return out;
}

symbolJoin joinSymbolAt(const std::vector<indexer::core::SymbolRecord>& symbols,
                        std::string_view name, int64_t line) {
  symbolJoin best;
  best.distance = int64_t{1} << 30;
  int named = 0;
  bool found = false;
  for (const auto& s : symbols) {
    if (s.Name != name) continue;
    ++named;
    int64_t d = s.LineStart > line ? s.LineStart - line : line - s.LineStart;
    if (d < best.distance) {
      best.distance = d;
      best.id = s.SymbolID;
      found = true;
    }
  }
  if (!found) return {};
  if (named >= 2 && best.distance > 3) return {};
  best.ok = true;
  return best;
}

std::pair<std::string, bool> joinSymbol(const std::vector<indexer::core::SymbolRecord>& symbols,
                                        std::string_view name, int64_t line) {
  auto j = joinSymbolAt(symbols, name, line);
  return {j.id, j.ok};
}

std::vector<std::string> resolveSymbolOwners(
    const std::vector<indexer::core::SymbolRecord>& symbols,
    const std::vector<funcOutcome>& outcomes) {
  std::vector<std::string> owners(outcomes.size());
  struct claim {
    size_t owner = 0;
    int64_t distance = 0;
  };
  std::map<std::string, claim> claims;
  std::set<std::string> ambiguous;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    auto j = joinSymbolAt(symbols, outcomes[i].name, outcomes[i].start);
    if (!j.ok || ambiguous.contains(j.id)) continue;
    auto it = claims.find(j.id);
    if (it == claims.end()) {
      claims[j.id] = {i, j.distance};
      owners[i] = j.id;
    } else if (it->second.distance > j.distance) {
      owners[it->second.owner].clear();
      it->second = {i, j.distance};
      owners[i] = j.id;
    } else if (it->second.distance == j.distance) {
      owners[it->second.owner].clear();
      claims.erase(it);
      ambiguous.insert(j.id);
    }
  }
  return owners;
}

funcOutcome withPlaceholderOverride(funcOutcome o, const data::PlaceholderOverride& override_) {
  auto [effective, applied] = data::EffectivePlaceholder(o.placeholder.class_, override_.Verdict);
  if (applied) o.placeholder.override_ = override_.Verdict;
  if (effective == "declared")
    o.rules = rulegen::DropFunctionalityForPlaceholder(o.rules, effective);
  return o;
}

int judgeReplyTokens() {
  const char* raw = std::getenv("TESSIVANE_VERIFY_JUDGE_MAX_TOKENS");
  if (!raw) return 512;
  std::string text(base::TrimSpace(raw));
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 512;
  int n = std::stoi(text);
  return n < 1 ? 512 : n;
}

// ---- The producer -------------------------------------------------------------------------------

RuleProducer::~RuleProducer() {
  (void)Close();
}

void RuleProducer::setTargets(const std::optional<std::vector<std::string>>& paths) {
  if (!paths) {
    targets.reset();
    return;
  }
  std::set<std::string> keys;
  for (const auto& p : *paths) keys.insert(targetKey(p));
  targets = std::move(keys);
}

bool RuleProducer::isTarget(std::string_view path) const {
  if (!targets) return true;
  return targets->contains(targetKey(path));
}

indexer::SnapshotPtr RuleProducer::currentSnapshot() const {
  if (snapshot) return snapshot;
  if (svc) {
    if (auto s = svc->indexSnapshot()) return s;
  }
  return std::make_shared<const indexer::Snapshot>();
}

base::Result<std::map<std::string, data::PlaceholderOverride>> RuleProducer::placeholderOverrides(
    std::string_view root, std::string_view file) const {
  auto repo = svc ? svc->placeholderOverridesRepo() : nullptr;
  if (!repo) return std::map<std::string, data::PlaceholderOverride>{};
  return repo->ForFile(root, file);
}

void RuleProducer::sign(data::VerifyFunction& summary,
                        const std::vector<rulegen::ExtractedRule>& rules) const {
  if (!signer) return;
  std::vector<std::string> hashes;
  hashes.reserve(rules.size());
  for (const auto& r : rules) hashes.push_back(r.RuleHash);
  auto digest = verify::attest::Canonical(summary.NodeHash, summary.State, hashes);
  auto [signature, publicHex] = signer->SignBase64(digest);
  summary.Signature = signature;
  summary.Signer = publicHex;
}

base::Result<RuleProducer::openedStore> RuleProducer::openStore() {
  if (sqliteDB) {
    std::lock_guard lk(storeMu);
    if (persistentClosed) return base::Fail("verify producer: store already closed");
    if (!persistentStore) {
      if (!dbPath.empty()) {
        if (auto n = verify::store::ImportBoltCache(base::Context::Background(), sqliteDB, dbPath);
            !n)
          return base::Fail(base::Wrap(n.error(), "verify producer: import legacy cache"));
      }
      ASSIGN_OR_RETURN(persistentStore, verify::store::OpenSQLite(sqliteDB));
    }
    return openedStore{persistentStore.get(), nullptr};
  }
  if (!dbPath.empty()) {
    std::lock_guard lk(storeMu);
    if (persistentClosed) return base::Fail("verify producer: store already closed");
    if (!persistentStore) {
      ASSIGN_OR_RETURN(persistentStore, verify::store::Open(dbPath));
    }
    return openedStore{persistentStore.get(), nullptr};
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "verify-rules-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return base::Fail("verify producer: create temporary store folder");
  std::string dir(buf.data());
  auto opened = verify::store::Open(dir + "/verify.db");
  if (!opened) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return base::Fail(opened.error());
  }
  auto shared = std::shared_ptr<verify::store::Store>(std::move(*opened));
  openedStore out;
  out.store = shared.get();
  out.release = [shared, dir] {
    (void)shared->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  return out;
}

base::Status RuleProducer::Close() {
  std::lock_guard lk(storeMu);
  if (persistentClosed) return base::Ok();
  persistentClosed = true;
  if (!persistentStore) return base::Ok();
  auto st = persistentStore->Close();
  persistentStore.reset();
  return st;
}

std::function<std::vector<verify::RuleRef>(const parse::Symbol&)> RuleProducer::existingRulesForRun(
    std::string_view rootIn) const {
  auto repo = svc ? svc->contractChecksRepo() : nullptr;
  std::string root(base::TrimSpace(rootIn));
  if (!repo || root.empty()) return nullptr;
  struct runCache {
    std::mutex mu;
    std::map<std::string, std::map<std::string, std::vector<verify::RuleRef>>> byFile;
    std::set<std::string> failed;
  };
  auto cache = std::make_shared<runCache>();
  indexer::SnapshotPtr snap = currentSnapshot();
  return [repo, root, cache, snap](const parse::Symbol& sym) -> std::vector<verify::RuleRef> {
    std::string file = trimLeadingSlash(sym.File);
    {
      std::lock_guard lk(cache->mu);
      if (!cache->byFile.contains(file)) {
        if (cache->failed.contains(file)) return {};
        auto rows = repo->ListByFile(root, file);
        if (!rows) {
          cache->failed.insert(file);
          return {};
        }
        auto& bySymbol = cache->byFile[file];
        for (const auto& c : *rows) {
          if (c.ScopeType != "symbol" || c.Kind != "rule" || !c.Enabled) continue;
          if (c.Source != "lock" && c.Source != "authored" && c.Source != "extracted") continue;
          bySymbol[c.ScopeID].push_back({c.Text, c.Category, c.Status, c.Source});
        }
      }
    }
    auto symbols = symbolsInFile(file, snap.get());
    auto [id, ok] = joinSymbol(symbols, sym.Name, sym.Span.StartLine);
    if (!ok) return {};
    std::lock_guard lk(cache->mu);
    const auto& bySymbol = cache->byFile[file];
    auto it = bySymbol.find(id);
    return it == bySymbol.end() ? std::vector<verify::RuleRef>{} : it->second;
  };
}

void RuleProducer::noteProgressiveFailure(std::string_view file,
                                          const std::optional<base::Error>& err) {
  if (!err) return;
  std::lock_guard lk(progressiveMu);
  progressiveFailures.emplace(std::string(file), *err);
}

void RuleProducer::resetProgressive() {
  std::lock_guard lk(progressiveMu);
  progressiveFailures.clear();
}

std::map<std::string, base::Error> RuleProducer::progressiveFailuresCopy() const {
  std::lock_guard lk(progressiveMu);
  return progressiveFailures;
}

void RuleProducer::observePersistDrain(std::chrono::nanoseconds drain,
                                       const verify::pipeline::Metrics& m) const {
  if (!stageObserver || drain <= std::chrono::nanoseconds::zero()) return;
  verify::pipeline::StageSample s;
  s.Stage = "persist";
  s.StageMs = std::chrono::duration_cast<std::chrono::milliseconds>(drain).count();
  s.ElapsedMs = m.TotalMs;
  s.FilesParsed = m.FilesParsed;
  s.SymbolsTotal = m.SymbolsTotal;
  s.ParseMs = m.ParseMs;
  s.PersistMs = m.PersistMs;
  s.GraphMs = m.GraphMs;
  s.LookupMs = m.LookupMs;
  s.ExtractMs = m.ExtractMs;
  s.VerifyMs = m.VerifyMs;
  s.OracleMs = m.OracleMs;
  stageObserver(s);
}

void RuleProducer::logWithheldParseDefects(std::string_view file,
                                           const std::vector<funcOutcome>& outcomes) {
  int sum = 0;
  for (const auto& o : outcomes) sum += o.withheldParseDefects;
  if (sum == 0) return;
  base::LogLine(fmt::format(
      "verify: {} — {} unparseable region(s) withheld: not a merge conflict, and the vendored "
      "grammars produce ERROR nodes on valid source (see internal/verify/parsedefect)",
      file, sum));
}

// ---- The one-time repair of unchecked extracted rules -------------------------------------------

base::Result<int64_t> relabelUncheckedExtractedRules(const data::DBHandle& db,
                                                     std::string_view root) {
  if (!db || root.empty()) return int64_t{0};
  auto changed = db->Exec(
      "UPDATE contract_checks SET status = 'asserted', last_run_at = '' "
      "WHERE project_root = ? AND source = 'extracted' AND kind = 'rule' AND status = 'passing' "
      "AND TRIM(COALESCE(test_name, '')) = ''",
      std::string(root));
  if (!changed) return base::Fail(base::Wrap(changed.error(), "relabel unchecked extracted rules"));
  return *changed;
}

namespace {
std::mutex repairMu;
std::set<std::string>& repairedRoots() {
  static std::set<std::string> roots;
  return roots;
}
}  // namespace

void repairUncheckedExtractedRulesOnce(const data::DBHandle& db, std::string_view rootIn) {
  std::string root(rootIn);
  // Without a database nothing can be relabelled; a later sweep with one still repairs.
  if (!db || root.empty()) return;
  {
    std::lock_guard lk(repairMu);
    if (!repairedRoots().insert(root).second) return;
  }
  auto n = relabelUncheckedExtractedRules(db, root);
  if (!n) {
    {
      std::lock_guard lk(repairMu);
      repairedRoots().erase(root);
    }
    base::LogLine(fmt::format("verify: could not relabel unchecked extracted rules for {}: {}",
                              root, n.error().message()));
    return;
  }
  if (*n > 0)
    base::LogLine(fmt::format(
        "verify: relabelled {} extracted rules from passing to asserted (model-authored contracts "
        "that were never checked against a body) for {}",
        *n, root));
}

// ---- The pipeline run ---------------------------------------------------------------------------

base::Result<std::vector<funcOutcome>> RuleProducer::runPipelineSources(
    const base::Context& ctx, std::string_view rootIn,
    const std::vector<parse::FileSource>& sources) {
  std::string root(rootIn);
  ASSIGN_OR_RETURN(openedStore opened, openStore());

  verify::pipeline::Engine engine;
  engine.Store = opened.store;
  engine.Extractor = std::make_shared<verify::rules::StaticExtractor>();
  engine.Verifier = std::make_shared<verify::rules::StaticVerifier>();
  auto& opts = engine.Opts;
  opts.ExtractorVersion = 17;
  opts.VerifierVersion = 3;
  opts.Composer = std::make_shared<verify::rules::Composer>();
  opts.ForceCompute = forceCompute;
  opts.SourceRoot = root;
  opts.OracleLimit = oracleLimit;
  opts.OracleSampleSeed = oracleSampleSeed;
  opts.StageObserver = stageObserver;
  if (onFileProgress) {
    auto last = std::make_shared<std::string>();
    auto note = onFileProgress;
    opts.Progress = [last, note](const parse::Symbol& sym, std::string_view stage,
                                 std::string_view) {
      if (stage != "extracted" || sym.File == *last) return;
      *last = sym.File;
      note(sym.File, sym.Name);
    };
  }

  if (progressivePersist && chunkPersist) {
    auto persist = chunkPersist;
    opts.ChunkExtracted = [persist, root](
                              const base::Context& c,
                              const std::vector<verify::pipeline::SymbolOutcome>& chunk) {
      return persist(c, root, chunk);
    };
  }
  if (progressivePersist) {
    resetProgressive();
    progressiveWriter = persistWriterFactory ? persistWriterFactory(ctx, svc, root)
                                             : newVerifyPersistWriter(ctx, svc, root);
  }

  std::shared_ptr<oracleCompletionLane> lane;
  if (llm) {
    opts.Oracle =
        std::make_shared<verify::pipeline::FunctionOracleJudge>(NewPassOracle(llm, modelID));
    opts.OracleConcurrency = oracleConcurrency;
    auto snap = currentSnapshot();
    auto seen = std::make_shared<std::set<std::string>>();
    auto targetSet = targets;
    opts.OracleInclude = [snap, seen, targetSet](const parse::Symbol& sym) {
      if (targetSet && !targetSet->contains(targetKey(sym.File))) return false;
      auto [id, ok] = joinSymbol(symbolsInFile(sym.File, snap.get()), sym.Name, sym.Span.StartLine);
      if (!ok || seen->contains(id)) return false;
      seen->insert(id);
      return true;
    };
    if (auto existing = existingRulesForRun(root)) opts.ExistingRules = existing;
    if (oracleCommit) {
      lane = newOracleCompletionLaneWithPrepare(ctx, oraclePrepare, oracleCommit);
      opts.OracleWindow = oracleWindow;
      opts.OracleCompletion = [lane](const verify::pipeline::OracleCompletion& c) {
        return lane->Commit(c);
      };
    } else if (oracleProgress) {
      auto progress = oracleProgress;
      opts.OracleProgress = [progress](const verify::pipeline::OracleProgress& p) {
        progress(p.Total, p.Completed);
      };
    }
  }

  verify::pipeline::RunReturn ret = engine.Run(ctx, sources);
  std::optional<base::Error> failure = ret.Err;
  if (!ret.Result && !failure) failure = base::Error("verify: pipeline produced no result");

  if (lane) {
    auto closed = lane->Close();
    if (!closed && !failure) failure = base::Wrap(closed.error(), "close oracle completion lane");
  }
  if (auto writer = progressiveWriter) {
    auto drain = writer->close();
    progressiveWriter.reset();
    for (const auto& [file, err] : writer->failures()) noteProgressiveFailure(file, err);
    if (!failure && ret.Result) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(drain).count();
      ret.Result->Metrics.PersistMs += ms;
      observePersistDrain(drain, ret.Result->Metrics);
    }
  }
  if (failure) {
    if (opened.release) opened.release();
    return base::Fail(*failure);
  }
  if (onRunMetrics) onRunMetrics(ret.Result->Metrics);
  std::vector<funcOutcome> out;
  for (const auto& r : ret.Result->Outcomes)
    if (auto o = funcOutcomeFromPipeline(r)) out.push_back(std::move(*o));
  if (opened.release) opened.release();
  return out;
}

}  // namespace tessivane::services
