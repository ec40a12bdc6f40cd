#include "internal/verify/pipeline/engine.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <unordered_map>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/semantic/semantic.h"
#include "internal/verify/cacheepoch/cacheepoch.h"
#include "internal/verify/canon/canon.h"
#include "internal/verify/extract/extract.h"
#include "internal/verify/file_role.h"
#include "internal/verify/pipeline/catalog.h"
#include "internal/verify/pipeline/receivers.h"
#include "internal/workbudget/workbudget.h"

namespace tessivane::verify::pipeline {
namespace {

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

constexpr size_t kChunkFiles = 256;

struct HashLess {
  bool operator()(const Hash& a, const Hash& b) const { return a.bytes < b.bytes; }
};

}  // namespace

void safely(size_t index, const std::function<void(size_t)>& work) {
  try {
    work(index);
  } catch (const std::exception& e) {
    base::Logf("verify", "analyzer panicked on item {}, skipping it and continuing: {}", index,
               e.what());
  } catch (...) {
    base::Logf("verify", "analyzer panicked on item {}, skipping it and continuing: {}", index,
               "unknown exception");
  }
}

void Engine::parallelOver(size_t count, const std::function<void(size_t)>& work) const {
  if (count == 0) return;
  size_t workers = Opts.Concurrency > 0 ? static_cast<size_t>(Opts.Concurrency)
                                        : static_cast<size_t>(workbudget::CPUWorkers());
  size_t n = std::min(count, workers);
  if (n <= 1) {
    for (size_t i = 0; i < count; ++i) safely(i, work);
    return;
  }
  // Indices are handed out in ascending order; each worker takes the next one when it is free.
  std::atomic<size_t> next{0};
  std::vector<std::jthread> pool;
  pool.reserve(n);
  for (size_t w = 0; w < n; ++w) {
    pool.emplace_back([&] {
      for (;;) {
        size_t i = next.fetch_add(1);
        if (i >= count) return;
        safely(i, work);
      }
    });
  }
}

declarationTexts& Engine::declTexts() {
  std::call_once(declOnce_, [this] { decl_ = std::make_unique<declarationTexts>(); });
  return *decl_;
}

void Engine::freeOSMemoryIfGrew() {
  reclaimIfGrew(lastSystemHeap_, released_);
}

void reclaimIfGrew(uint64_t& mark, bool& released) {
  uint64_t now = heapFromSystem();
  if (released && now < mark + (uint64_t{1} << 30)) return;
  released = true;
  mark = now;
  malloc_trim(0);
}

struct Engine::runState {
  Metrics metrics;
  peakTracker peak;
  graph::SymbolList symbols;
  std::vector<SymbolOutcome> outcomes;
  std::vector<std::string> bodies;
  std::vector<std::unique_ptr<astmirror::Node>> mirrors;
  std::vector<std::vector<std::string>> captures;
  std::vector<char> scopeUnavailable;
  std::vector<char> analysed;  // pre-analysis reached the code hash (or recorded an error)
  std::vector<Spec> bound;
  std::unordered_map<std::string, std::string> pathBytes;
  // Source fingerprints of the files parsed without error, for declaration-text recovery.
  std::unordered_map<std::string, std::string> fingerprints;
  std::map<std::string, int64_t> parsedByLang;
  typeCatalog catalog;
  constIndex consts;
};

void Engine::preAnalyseFile(runState& st, const parse::FileResult& file,
                            const std::vector<int>& indices) {
  std::string_view src = file.Src;
  std::string role = FileRole(file.File, src);
  for (int i : indices) st.outcomes[i].FileRole = role;
  // Without the oracle no whole-file mirror, closure captures or semantic environment are built,
  // so scope analysis is unavailable for every function.
  for (int i : indices) {
    const parse::Symbol& sym = *st.symbols[i];
    if (detail::preAnalysisProbe) detail::preAnalysisProbe(sym);
    st.bodies[i] = parse::NodeText(sym.HashNode, src);
    st.mirrors[i] = astmirror::Build(sym.HashNode);
    st.captures[i].clear();
    st.scopeUnavailable[i] = 1;
    auto canonical = canon::CanonicalASTFromMirror(sym.Lang, src, st.mirrors[i].get(), sym.Params);
    if (!canonical) {
      st.outcomes[i].Err = canonical.error();
    } else {
      st.outcomes[i].Record.CodeHash = canon::CodeHash(sym.Lang, *canonical);
    }
    st.analysed[i] = 1;
  }
}

void Engine::extractSymbols(const base::Context& ctx, runState& st, const std::vector<int>& chunk) {
  Metrics& m = st.metrics;
  auto lookupStart = Clock::now();
  std::map<Hash, int, HashLess> representative;
  std::vector<Hash> keys;
  std::vector<Hash> symKey(st.symbols.size());
  for (int i : chunk) {
    if (st.outcomes[i].Err) continue;
    Hash k = cacheepoch::MixWith(runCacheEpoch, st.outcomes[i].Record.CodeHash);
    symKey[i] = k;
    if (representative.emplace(k, i).second) keys.push_back(k);
  }
  std::map<Hash, Extraction, HashLess> hits;
  std::vector<Hash> misses;
  if (Opts.ForceCompute || Store == nullptr) {
    misses = keys;
  } else {
    auto got = Store->GetExtractions(ctx, keys);
    if (!got) {
      base::Logf("verify", "extraction cache lookup failed, recomputing: {}",
                 got.error().message());
      m.CacheErrors++;
      misses = keys;
    } else {
      for (const Hash& k : keys) {
        auto it = got->Found.find(k);
        if (it != got->Found.end())
          hits.emplace(k, it->second);
        else
          misses.push_back(k);
      }
      for (const Hash& k : keys) {
        auto it = hits.find(k);
        if (it == hits.end() || it->second.Extractor >= Opts.ExtractorVersion) continue;
        hits.erase(it);
        misses.push_back(k);
        m.StaleServed++;
      }
    }
  }
  m.LookupMs += msSince(lookupStart);

  auto extractStart = Clock::now();
  std::mutex mu;
  std::map<Hash, Extraction, HashLess> computed;
  std::map<Hash, base::Error, HashLess> errors;
  parallelOver(misses.size(), [&](size_t mi) {
    const Hash& k = misses[mi];
    int e = representative.at(k);
    ExtractInput in;
    in.Sym = st.symbols[e];
    in.BodyText = st.bodies[e];
    in.Mirror = st.mirrors[e].get();
    if (auto it = st.pathBytes.find(st.symbols[e]->File); it != st.pathBytes.end())
      in.Src = it->second;
    in.CodeHash = k;
    auto x = Extractor
                 ? Extractor->Extract(ctx, in)
                 : base::Result<Extraction>(std::unexpected(base::Error("pipeline: no extractor")));
    st.mirrors[e].reset();
    std::lock_guard lock(mu);
    if (!x) {
      errors.emplace(k, x.error());
      return;
    }
    x->CodeHash = k;
    x->Extractor = Opts.ExtractorVersion;
    computed.emplace(k, std::move(*x));
  });
  m.ExtractRuns += static_cast<int64_t>(computed.size());
  for (int i : chunk) st.mirrors[i].reset();
  if (!computed.empty() && Store != nullptr) {
    std::vector<Extraction> list;
    for (const Hash& k : misses)
      if (auto it = computed.find(k); it != computed.end()) list.push_back(it->second);
    if (auto put = Store->PutExtractions(ctx, list); !put) {
      base::Logf("verify", "extraction cache put failed, results still used: {}",
                 put.error().message());
      m.CacheErrors++;
    }
  }
  m.ExtractMs += msSince(extractStart);

  for (int i : chunk) {
    SymbolOutcome& o = st.outcomes[i];
    if (o.Err) continue;
    const Hash& k = symKey[i];
    if (auto it = hits.find(k); it != hits.end()) {
      o.Extraction = it->second;
      o.ExtractionFromCache = true;
      m.ExtractCacheHits++;
    } else if (auto ct = computed.find(k); ct != computed.end()) {
      o.Extraction = ct->second;
    } else {
      if (auto et = errors.find(k); et != errors.end()) {
        o.Err = et->second;
      } else {
        // The extraction work failed abnormally: without an error the function would travel on
        // with an empty extraction and be verified against nothing.
        o.Err = base::Error("pipeline: extraction of " + o.Sym->ID + " failed abnormally");
      }
      continue;
    }
    o.Extraction.Spec.Intent = extract::IntentForDoc(o.Sym->Doc);
    st.bound[i] = o.Extraction.Spec;
    if (Opts.Progress) Opts.Progress(*o.Sym, "extracted", "");
  }
}

RunReturn Engine::Run(const base::Context& ctx, const std::vector<parse::FileSource>& files) {
  const auto start = Clock::now();
  runState st;
  Metrics& m = st.metrics;
  m.ForceCompute = Opts.ForceCompute;
  st.peak.sample();
  stageClock clock(start, Opts.StageObserver, &m);
  const auto parseStart = Clock::now();
  int64_t persistDeducted = 0;
  std::vector<TestCaseRecord> testCases;
  int64_t fileResults = 0;
  std::map<std::string, std::vector<int>> byFile;

  for (size_t from = 0; from < files.size(); from += kChunkFiles) {
    std::vector<parse::FileSource> chunkFiles(
        files.begin() + from, files.begin() + std::min(files.size(), from + kChunkFiles));
    parse::ParseFilesResult parsed =
        parse::ParseFiles(ctx, chunkFiles, {Opts.Concurrency, Opts.SourceRoot});
    if (parsed.Err) return {std::nullopt, parsed.Err};
    auto& results = parsed.Result.Files;
    for (const auto& f : results) {
      st.pathBytes[f->File] = f->Src;
      if (!f->Err) {
        st.fingerprints[f->File] = semantic::SourceFingerprint(f->Src);
        st.parsedByLang[f->Lang]++;
      } else {
        m.ParseErrors++;
      }
    }
    fileResults += static_cast<int64_t>(results.size());
    for (const auto& f : results)
      for (const auto& tc : f->Tests) testCases.push_back(tc);
    for (const auto& f : results) {
      st.catalog.add(f->Types);
      st.catalog.addImports(f->Imports);
      st.catalog.addReExports(f->ReExports);
      st.catalog.addPackageImports(f->PackageImports);
      st.catalog.addInstances(f->Instances);
      for (const auto& c : f->Consts) st.consts.add(c);
    }
    std::vector<int> chunkIdx;
    std::vector<std::vector<int>> fileIdx(results.size());
    for (size_t fi = 0; fi < results.size(); ++fi) {
      for (const auto& sym : results[fi]->Symbols) {
        int idx = static_cast<int>(st.symbols.size());
        st.symbols.push_back(sym);
        byFile[sym->File].push_back(idx);
        fileIdx[fi].push_back(idx);
        chunkIdx.push_back(idx);
        SymbolOutcome o;
        o.Sym = sym;
        o.Record.SymbolID = sym->ID;
        o.Record.Lang = sym->Lang;
        o.Record.File = sym->File;
        o.Record.Span = {sym->Span.StartLine, sym->Span.StartCol, sym->Span.EndLine,
                         sym->Span.EndCol};
        st.outcomes.push_back(std::move(o));
        st.bodies.emplace_back();
        st.mirrors.emplace_back();
        st.captures.emplace_back();
        st.scopeUnavailable.push_back(1);
        st.analysed.push_back(0);
        st.bound.emplace_back();
      }
    }
    parallelOver(results.size(), [&](size_t fi) { preAnalyseFile(st, *results[fi], fileIdx[fi]); });
    for (int i : chunkIdx) {
      if (st.analysed[i] || st.outcomes[i].Err) continue;
      // The file's pre-analysis failed abnormally before this function's code hash was set; all
      // such functions would otherwise share the all-zero hash and each other's extraction.
      st.outcomes[i].Err =
          base::Error("pipeline: pre-analysis of " + st.symbols[i]->ID + " failed abnormally");
    }
    for (int i : chunkIdx) {
      st.symbols[i]->Node = {};
      st.symbols[i]->HashNode = {};
    }
    parsed.Result.Close();
    std::sort(chunkIdx.begin(), chunkIdx.end());
    extractSymbols(ctx, st, chunkIdx);

    if (Opts.ChunkExtracted) {
      m.FilesParsed = fileResults;
      m.SymbolsTotal = static_cast<int64_t>(st.symbols.size());
      std::vector<SymbolOutcome> copies;
      copies.reserve(chunkIdx.size());
      for (int i : chunkIdx) copies.push_back(st.outcomes[i]);
      auto callStart = Clock::now();
      base::Status s = Opts.ChunkExtracted(ctx, copies);
      int64_t ms = msSince(callStart);
      m.PersistMs += ms;
      persistDeducted += ms;
      m.PersistCalls++;
      clock.mark("persist", ms);
      if (!s) return {std::nullopt, base::Wrap(s.error(), "pipeline: chunk extracted")};
    }
    for (const auto& f : results) {
      st.pathBytes.erase(f->File);
      f->Src.clear();
      f->Src.shrink_to_fit();
    }
    freeOSMemoryIfGrew();
  }

  // Binding of project types and constant values.
  for (size_t i = 0; i < st.outcomes.size(); ++i) {
    SymbolOutcome& o = st.outcomes[i];
    if (o.Err || !o.Sym) continue;
    auto [bound, typeFiles] = bindTypeSpecsWithFiles(o.Sym->Lang, o.Sym->File, o.Sym->QualifiedName,
                                                     &st.catalog, o.Extraction.Spec);
    o.TypeFiles = std::move(typeFiles);
    Spec spec = bindConstValues(o.Sym->File, st.consts, std::move(bound));
    o.Extraction.Spec = spec;
    st.bound[i] = std::move(spec);
  }

  // Parse accounting.
  m.ParseMs = std::max<int64_t>(0, msSince(parseStart) - persistDeducted);
  m.SymbolsTotal = static_cast<int64_t>(st.symbols.size());
  m.SymbolsParsed = m.SymbolsTotal;
  m.FilesParsed = fileResults;
  for (size_t i = 0; i < st.outcomes.size(); ++i) {
    m.CodeBytes += static_cast<int64_t>(st.bodies[i].size());
    const Spec& spec = st.outcomes[i].Err ? Spec{} : st.bound[i];
    if (auto text = base::Marshal(ToJson(spec))) m.SpecBytes += static_cast<int64_t>(text->size());
    if (!st.outcomes[i].Err &&
        (!base::TrimSpace(spec.Intent).empty() || (spec.Inputs && !spec.Inputs->empty()) ||
         !spec.Output.Type.empty()))
      m.RulesCreated += 2;
  }
  m.HashMs = m.ParseMs;
  if (fileResults > 0) {
    for (const auto& [lang, count] : st.parsedByLang)
      m.LangMix[lang] = static_cast<double>(count) / static_cast<double>(fileResults);
  }
  st.peak.sample();
  clock.mark("parse", m.ParseMs);
  clock.mark("extract", m.ExtractMs);

  // Call graph.
  auto graphStart = Clock::now();
  std::vector<const Extraction*> extractions;
  extractions.reserve(st.outcomes.size());
  for (const auto& o : st.outcomes) extractions.push_back(&o.Extraction);
  graph::ReceiverFunc recv = receiverFacts(st.symbols, extractions, &st.catalog);
  RunResult result;
  result.Graph = graph::BuildWith(st.symbols, recv);
  result.Topo = result.Graph.TopoLevels();
  std::vector<int64_t> blast =
      result.Graph.BlastRadius(result.Topo.SCCID, result.Topo.Components, result.Topo.Levels);
  m.GraphMs = msSince(graphStart);
  clock.mark("graph", m.GraphMs);
  const graph::Graph& g = result.Graph;
  for (size_t i = 0; i < st.outcomes.size(); ++i) {
    st.outcomes[i].Record.OpaqueDeps = g.Opaque[i];
    if (Opts.Progress) Opts.Progress(*st.symbols[i], "discovered", "");
  }

  // Composition and spec hashes, callees before callers.
  const size_t n = st.outcomes.size();
  std::vector<Spec> composed(n);
  std::vector<Hash> specHash(n);
  auto hasEdge = [&](int from, int to) {
    const auto& row = g.Callees[from];
    return std::binary_search(row.begin(), row.end(), to);
  };
  for (const auto& level : result.Topo.Levels) {
    for (int c : level) {
      for (int member : result.Topo.Components[c]) {
        SymbolOutcome& o = st.outcomes[member];
        if (o.Err) continue;
        Spec spec;
        if (Opts.Composer) {
          CalleeLookup lookup = [&, member](std::string_view name) -> CalleeFound {
            auto [t, ok] = g.Resolve(member, name);
            if (!ok || st.outcomes[t].Err || !hasEdge(member, t)) return {};
            if (result.Topo.SCCID[t] != result.Topo.SCCID[member])
              return {composed[t], false, true};
            return {st.bound[t], true, true};
          };
          spec = Opts.Composer->Compose(o.Extraction, lookup);
        } else {
          spec = st.bound[member];
        }
        o.Extraction.Spec = spec;
        composed[member] = spec;
        auto h = canon::SpecHash(spec);
        if (!h) {
          o.Err = h.error();
          continue;
        }
        specHash[member] = *h;
        o.Record.SpecHash = *h;
      }
    }
  }

  // Node hashes.
  for (size_t i = 0; i < n; ++i) {
    SymbolOutcome& o = st.outcomes[i];
    if (o.Err) continue;
    std::vector<Hash> callees;
    bool stopped = false;
    for (int c : g.Callees[i]) {
      if (st.outcomes[c].Err || specHash[c].IsZero()) {
        stopped = true;
        break;
      }
      callees.push_back(specHash[c]);
    }
    if (stopped) {
      o.Err = base::Error("pipeline: callee of " + o.Record.SymbolID + " has no spec");
      continue;
    }
    std::sort(callees.begin(), callees.end(), HashLess{});
    o.Record.Callees = callees;
    o.Record.NodeHash = canon::NodeHash(o.Record.CodeHash, o.Record.SpecHash, callees);
  }
  freeOSMemoryIfGrew();

  // Verdict lookup.
  auto lookupStart = Clock::now();
  std::map<Hash, int, HashLess> representative;
  std::vector<Hash> keys;
  std::vector<Hash> symKey(n);
  for (size_t i = 0; i < n; ++i) {
    if (st.outcomes[i].Err) continue;
    Hash k = cacheepoch::MixWith(runCacheEpoch, st.outcomes[i].Record.NodeHash);
    symKey[i] = k;
    if (representative.emplace(k, static_cast<int>(i)).second) keys.push_back(k);
  }
  std::map<Hash, Verdict, HashLess> hits;
  std::vector<Hash> misses;
  if (Opts.ForceCompute || Store == nullptr) {
    misses = keys;
  } else {
    auto got = keys.empty() ? base::Result<store::Lookup<Verdict>>(store::Lookup<Verdict>{})
                            : Store->GetVerdicts(ctx, keys);
    if (!got) {
      base::Logf("verify", "verdict cache lookup failed, recomputing: {}", got.error().message());
      m.CacheErrors++;
      misses = keys;
    } else {
      for (const Hash& k : keys) {
        auto it = got->Found.find(k);
        if (it != got->Found.end())
          hits.emplace(k, it->second);
        else
          misses.push_back(k);
      }
      for (const Hash& k : keys) {
        auto it = hits.find(k);
        if (it == hits.end()) continue;
        if (it->second.Verifier >= Opts.VerifierVersion &&
            it->second.Extractor >= Opts.ExtractorVersion)
          continue;
        hits.erase(it);
        misses.push_back(k);
        m.StaleServed++;
      }
    }
  }
  m.LookupMs += msSince(lookupStart);
  clock.mark("lookup", m.LookupMs);

  // Verification of what the cache did not have.
  auto verifyStart = Clock::now();
  std::mutex mu;
  std::map<Hash, Verdict, HashLess> computed;
  std::map<Hash, base::Error, HashLess> verifyErrors;
  parallelOver(misses.size(), [&](size_t mi) {
    const Hash& k = misses[mi];
    int e = representative.at(k);
    const SymbolOutcome& o = st.outcomes[e];
    VerifyInput in;
    in.Sym = o.Sym;
    in.BodyText = st.bodies[e];
    in.Extraction = o.Extraction;
    in.OwnSpec = st.bound[e];
    for (int c : g.Callees[e]) in.CalleeSpecs.push_back(st.outcomes[c].Extraction.Spec);
    for (const CallFact& call : o.Extraction.Calls) {
      if (in.CalleeByName && in.CalleeByName->contains(call.Callee)) continue;
      auto [t, ok] = g.Resolve(e, call.Callee);
      if (!ok || st.outcomes[t].Err || !hasEdge(e, t)) continue;
      if (!in.CalleeByName) in.CalleeByName.emplace();
      in.CalleeByName->emplace(call.Callee, composed[t]);
    }
    in.OpaqueDeps = g.Opaque[e];
    in.NodeHash = k;
    in.BlastRadius = blast[e];
    auto v = Verifier
                 ? Verifier->Verify(ctx, in)
                 : base::Result<Verdict>(std::unexpected(base::Error("pipeline: no verifier")));
    std::lock_guard lock(mu);
    if (!v) {
      verifyErrors.emplace(k, v.error());
      return;
    }
    v->NodeHash = k;
    v->Extractor = Opts.ExtractorVersion;
    v->Verifier = Opts.VerifierVersion;
    v->BlastRadius = blast[e];
    v->UpdatedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    computed.emplace(k, std::move(*v));
  });
  m.VerifyRuns = static_cast<int64_t>(computed.size());
  if (!computed.empty() && Store != nullptr) {
    std::vector<Verdict> list;
    for (const Hash& k : misses)
      if (auto it = computed.find(k); it != computed.end()) list.push_back(it->second);
    if (auto put = Store->PutVerdicts(ctx, list); !put) {
      base::Logf("verify", "verdict cache put failed, results still used: {}",
                 put.error().message());
      m.CacheErrors++;
    }
  }
  m.VerifyMs = msSince(verifyStart);
  clock.mark("verify", m.VerifyMs);
  st.peak.sample();

  // Verdict assignment.
  Verdict unknown;
  unknown.Status = "unknown";
  for (size_t i = 0; i < n; ++i) {
    SymbolOutcome& o = st.outcomes[i];
    if (o.Err) {
      o.Verdict = unknown;
      continue;
    }
    const Hash& k = symKey[i];
    if (auto it = hits.find(k); it != hits.end()) {
      o.Verdict = it->second;
      o.VerdictFromCache = true;
      m.CacheHits++;
    } else if (auto ct = computed.find(k); ct != computed.end()) {
      o.Verdict = ct->second;
      m.CacheMisses++;
    } else {
      if (auto et = verifyErrors.find(k); et != verifyErrors.end()) o.Err = et->second;
      o.Verdict = unknown;
      m.CacheMisses++;
      continue;
    }
    o.Verdict.BlastRadius = blast[i];
  }

  // The oracle stage, only with a judge; its clock runs either way.
  auto oracleStart = Clock::now();
  if (Opts.Oracle) {
    // Semantic environments come with the oracle's pre-analysis; until it builds them every
    // function has none and scope analysis counts as unavailable.
    std::vector<core::FunctionEnvironment> envs;
    oracleTables t{&g,        &st.symbols,  &st.bodies, &st.outcomes,
                   &composed, &st.captures, &envs,      &st.scopeUnavailable};
    if (auto s = runOracle(ctx, m, t); !s)
      return {std::nullopt, base::Wrap(s.error(), "pipeline: persist oracle completion")};
  }
  m.OracleMs = msSince(oracleStart);
  clock.mark("oracle", m.OracleMs);
  freeOSMemoryIfGrew();

  if (Opts.Progress) {
    for (const auto& o : st.outcomes) {
      const std::string& status = o.Verdict.Status;
      if (status == "failed") {
        std::string reason;
        for (const RuleResult& r : o.Verdict.Rules)
          if (r.Status == "fail") {
            reason = r.Reason;
            break;
          }
        Opts.Progress(*o.Sym, "failed", reason);
      } else if (status == "verified" || status == "provisional") {
        Opts.Progress(*o.Sym, "clean", "");
      } else {
        Opts.Progress(*o.Sym, "unknown", "");
      }
    }
  }

  m.TotalMs = msSince(start);
  m.CacheHitRate =
      m.CacheHits + m.CacheMisses > 0
          ? static_cast<double>(m.CacheHits) / static_cast<double>(m.CacheHits + m.CacheMisses)
          : 0;
  m.ReverifiedFrac = m.SymbolsTotal > 0
                         ? static_cast<double>(m.VerifyRuns) / static_cast<double>(m.SymbolsTotal)
                         : 0;
  m.SymbolsPerSec = m.TotalMs > 0 ? static_cast<double>(m.SymbolsTotal) /
                                        (static_cast<double>(m.TotalMs) / 1000.0)
                                  : 0;
  m.FunctionsPerSec = m.SymbolsPerSec;
  if (Opts.Spy != nullptr) {
    m.LLMCalls = Opts.Spy->CallCount("");
    auto [in, out] = Opts.Spy->Tokens();
    m.LLMTokensIn = in;
    m.LLMTokensOut = out;
  }
  m.PeakMemMB = st.peak.peakMB();
  clock.mark("total", m.TotalMs);

  result.Outcomes = std::move(st.outcomes);
  result.TestCases = std::move(testCases);
  result.Metrics = m;
  return {std::move(result), ctx.Err()};
}

}  // namespace tessivane::verify::pipeline
