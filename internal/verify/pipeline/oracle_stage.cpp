// The oracle stage: selects the symbols to judge, builds their oracle inputs, asks the judge once
// per distinct question, reuses cached judgments, merges judgments into outcomes and delivers
// settled outcomes while the stage runs.
#include "internal/verify/pipeline/oracle_stage.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <random>
#include <set>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/sync.h"
#include "internal/verify/libcontracts/libcontracts.h"
#include "internal/verify/oracle/prompt_parts.h"
#include "internal/verify/pipeline/engine.h"
#include "internal/verify/pipeline/siblings.h"
#include "internal/verify/spec/spec.h"
#include "internal/workbudget/workbudget.h"

namespace tessivane::verify::pipeline {
namespace {

bool identByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

// Lines longer than 200 bytes keep their first 200 bytes, backed off to a character boundary
// so that the prompt section stays valid UTF-8.
std::string shorten200(std::string_view s) {
  if (s.size() <= 200) return std::string(s);
  return std::string(base::TruncateBytes(s, 200)) + "…";
}

bool outcomeOK(const std::vector<SymbolOutcome>& outcomes, int i) {
  return i >= 0 && static_cast<size_t>(i) < outcomes.size() && !outcomes[i].Err;
}

}  // namespace

// ---- Input assembly
// --------------------------------------------------------------------------------

std::string bodyLine(std::string_view body, int64_t line) {
  if (line < 1) return "";
  auto lines = base::Split(body, "\n");
  if (static_cast<size_t>(line) > lines.size()) return "";
  return shorten200(base::TrimSpace(lines[line - 1]));
}

bool callsByName(std::string_view line, std::string_view needle) {
  for (size_t at = line.find(needle); at != std::string_view::npos;
       at = line.find(needle, at + 1)) {
    if (at == 0) return true;
    unsigned char before = static_cast<unsigned char>(line[at - 1]);
    if (!identByte(before) && before < 0x80 && before != '.') return true;
    if (before == '.' && at >= 2) {
      unsigned char b2 = static_cast<unsigned char>(line[at - 2]);
      if (identByte(b2) || b2 >= 0x80) return true;
    }
  }
  return false;
}

std::string findCallLine(std::string_view body, std::string_view name) {
  std::string needle = std::string(name) + "(";
  for (std::string_view l : base::Split(body, "\n"))
    if (callsByName(l, needle)) return shorten200(base::TrimSpace(l));
  return "";
}

std::string renderUsageFact(std::string_view kind, std::string_view operand, std::string_view) {
  std::string_view k = base::TrimSpace(kind), o = base::TrimSpace(operand);
  if (k.empty() || k == "plain") return "";
  if (o.empty()) return std::string(k);
  return std::string(k) + ":" + std::string(o);
}

std::string renderUsageFacts(const std::vector<UsageFact>& facts) {
  std::vector<std::string> out;
  for (const UsageFact& f : facts) {
    std::string t = renderUsageFact(f.Kind, f.Operand, f.Detail);
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return base::Join(out, ", ");
}

std::string renderUsageDetails(const std::vector<UsageFact>& facts) {
  std::vector<std::string> seen, out;
  for (const UsageFact& f : facts) {
    if (f.Kind != "plain") continue;
    std::string d(base::TrimSpace(f.Detail));
    if (d.empty() || std::find(seen.begin(), seen.end(), d) != seen.end()) continue;
    seen.push_back(d);
    out.push_back("use:" + d);
  }
  return base::Join(out, ", ");
}

std::string callerUsageFor(const graph::Graph& g, const std::vector<SymbolOutcome>& outcomes,
                           int caller, int target) {
  if (!outcomeOK(outcomes, caller)) return "";
  std::vector<std::string> out;
  for (const CallFact& call : outcomes[caller].Extraction.Calls) {
    auto [t, ok] = g.Resolve(caller, call.Callee);
    if (!ok || t != target) continue;
    for (const UsageFact& u : call.Usage) {
      std::string s = renderUsageFact(u.Kind, u.Operand, u.Detail);
      if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  return base::Join(out, ", ");
}

std::optional<double> parseCmpLiteral(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  bool found = false;
  for (std::string_view op : {"==", "!=", ">=", "<=", ">", "<"}) {
    if (base::HasPrefix(t, op)) {
      t.remove_prefix(op.size());
      found = true;
      break;
    }
  }
  if (!found || t.empty() || t.front() == ' ' || t.front() == '+') return std::nullopt;
  std::optional<double> v = base::ParseFloat(t);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::string callerConsensusSummary(const graph::Graph& g, const graph::SymbolList& symbols,
                                   const std::vector<SymbolOutcome>& outcomes, int target) {
  struct cmpFact {
    std::string caller, operand;
    double value;
  };
  std::set<std::string> nullCheckers;
  std::vector<cmpFact> cmps;
  if (target < 0 || static_cast<size_t>(target) >= g.Callers.size()) return "";
  for (int c : g.Callers[target]) {
    if (!outcomeOK(outcomes, c)) continue;
    for (const CallFact& call : outcomes[c].Extraction.Calls) {
      auto [t, ok] = g.Resolve(c, call.Callee);
      if (!ok || t != target) continue;
      for (const UsageFact& u : call.Usage) {
        if (u.Kind == "null_check") nullCheckers.insert(symbols[c]->QualifiedName);
        if (u.Kind == "cmp")
          if (auto v = parseCmpLiteral(u.Operand))
            cmps.push_back({symbols[c]->QualifiedName, u.Operand, *v});
      }
    }
  }
  std::set<std::string> callers;
  for (const cmpFact& f : cmps) callers.insert(f.caller);
  int k = static_cast<int>(callers.size());
  if (k < 2) return "";
  bool allUnit = true, allInt = true;
  double largest = 0;
  std::vector<std::string> ops;
  for (const cmpFact& f : cmps) {
    if (!(f.value > 0 && f.value <= 1)) allUnit = false;
    if (f.value != std::floor(f.value)) allInt = false;
    largest = std::max(largest, f.value);
    if (std::find(ops.begin(), ops.end(), f.operand) == ops.end()) ops.push_back(f.operand);
  }
  std::string list = base::Join(ops, ", ");
  if (allUnit)
    return std::to_string(k) +
           " callers compare/scale this result against unit-interval literals (" + list +
           ") — they treat it as a normalized 0..1 ratio; a contract whose output is a raw count, "
           "points, or percent is a divergence.";
  if (allInt && largest >= 2)
    return std::to_string(k) + " callers compare this result against integer literals >= 2 (" +
           list + ") — they treat it as a count/index, not a normalized ratio or boolean flag.";
  if (nullCheckers.empty()) return "";
  return std::to_string(nullCheckers.size()) + " callers null-check this result (" +
         std::to_string(k) +
         " compare to literals) — they expect a nullable result; a contract of non-null is unsafe "
         "here.";
}

std::shared_ptr<spec::CallerContext> optionalCallerContext(
    bool on, const graph::Graph& g, const graph::SymbolList& symbols,
    const std::vector<std::string>& bodies, const std::vector<SymbolOutcome>& outcomes, int caller,
    int target, const CallSite* site) {
  if (!on) return nullptr;
  auto ctx = std::make_shared<spec::CallerContext>();
  ctx->Signature = spec::BoundedContext(symbols[caller]->SignatureText, 1200);
  if (site) ctx->Expression = spec::BoundedContext(site->Expression, 1200);
  if (static_cast<size_t>(caller) < g.Callers.size())
    for (int u : g.Callers[caller]) {
      if (u == caller || u == target || !outcomeOK(outcomes, u)) continue;
      for (const CallSite& s : outcomes[u].Extraction.CallSites) {
        auto [t, ok] = g.ResolveSite(u, s.Callee, s.Receiver.has_value());
        if (!ok || t != caller) continue;
        ++ctx->UpstreamRecorded;
        if (ctx->Upstream.size() >= 2) continue;
        spec::UpstreamCall up;
        up.Caller = symbols[u]->QualifiedName;
        up.Signature = spec::BoundedContext(symbols[u]->SignatureText, 1200);
        std::string expr = s.Expression;
        if (expr.empty())
          expr = "[call line; exact expression unavailable]\n" +
                 (static_cast<size_t>(u) < bodies.size() ? bodyLine(bodies[u], s.Line) : "");
        up.Expression = spec::BoundedContext(expr, 1200);
        up.Line = s.Line;
        up.Guard = s.Guard.empty() ? "none recorded" : s.Guard;
        ctx->Upstream.push_back(std::move(up));
      }
    }
  return ctx;
}

std::vector<oracle::CallerSnippet> callerSnippets(const graph::Graph& g,
                                                  const graph::SymbolList& symbols,
                                                  const std::vector<std::string>& bodies,
                                                  const std::vector<SymbolOutcome>& outcomes,
                                                  int target, int limit, bool callerContext) {
  std::vector<oracle::CallerSnippet> out;
  if (target < 0 || static_cast<size_t>(target) >= g.Callers.size()) return out;
  for (int c : g.Callers[target]) {
    bool found = false;
    const std::string body = static_cast<size_t>(c) < bodies.size() ? bodies[c] : "";
    if (outcomeOK(outcomes, c)) {
      for (const CallSite& s : outcomes[c].Extraction.CallSites) {
        auto [t, ok] = g.ResolveSite(c, s.Callee, s.Receiver.has_value());
        if (!ok || t != target) continue;
        found = true;
        oracle::CallerSnippet sn;
        sn.Context =
            optionalCallerContext(callerContext, g, symbols, bodies, outcomes, c, target, &s);
        sn.Caller = symbols[c]->QualifiedName;
        sn.Snippet = bodyLine(body, s.Line);
        sn.Usage = renderUsageFacts(s.Usage);
        sn.UsageDetail = renderUsageDetails(s.Usage);
        auto facts = std::make_shared<oracle::CallSiteFacts>();
        facts->FileRole = outcomes[c].FileRole;
        facts->Line = s.Line;
        facts->Args = s.Args;
        facts->Guard = s.Guard;
        facts->Awaited = s.Awaited;
        facts->Checked = s.Checked;
        facts->Analyzed = true;
        sn.Site = std::move(facts);
        out.push_back(std::move(sn));
      }
    }
    if (found) continue;
    std::string line = findCallLine(body, symbols[target]->Name);
    std::string usage = callerUsageFor(g, outcomes, c, target);
    if (line.empty() && usage.empty()) continue;
    oracle::CallerSnippet sn;
    sn.Context =
        optionalCallerContext(callerContext, g, symbols, bodies, outcomes, c, target, nullptr);
    sn.Caller = symbols[c]->QualifiedName;
    sn.Snippet = line;
    sn.Usage = usage;
    auto facts = std::make_shared<oracle::CallSiteFacts>();
    facts->FileRole = static_cast<size_t>(c) < outcomes.size() ? outcomes[c].FileRole : "";
    facts->Guard = "unknown";
    facts->Awaited = "unknown";
    sn.Site = std::move(facts);
    out.push_back(std::move(sn));
  }
  std::stable_sort(out.begin(), out.end(), oracle::callSiteLess);
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

libraryEnvResult libraryEnv(const std::vector<core::FunctionDependency>& deps,
                            bool scopeAvailable) {
  libraryEnvResult r;
  r.scopeAvailable = scopeAvailable;
  for (const auto& d : deps) {
    std::string name(base::TrimSpace(d.LocalName));
    if (name.empty() || d.Origin == "builtin") continue;
    r.names.insert(name);
    std::string key(base::TrimSpace(d.Declaration.TargetKey));
    if (d.Origin == "import" && d.Resolution == "import_declared" &&
        base::HasPrefix(key, "module:")) {
      std::string rest = key.substr(7);
      libcontracts::Binding b;
      size_t hash = rest.rfind('#');
      if (hash == std::string::npos) {
        b.Module = rest;
      } else {
        b.Module = rest.substr(0, hash);
        b.Member = rest.substr(hash + 1);
      }
      r.imports[name] = std::move(b);
    }
  }
  return r;
}

oracle::Input Engine::oracleInput(const oracleTables& t, int i) {
  const graph::Graph& g = *t.g;
  const graph::SymbolList& symbols = *t.symbols;
  const std::vector<SymbolOutcome>& outcomes = *t.outcomes;
  const parse::Symbol& sym = *symbols[i];
  const SymbolOutcome& o = outcomes[i];
  oracle::Input in;

  // Callee specs and bodies.
  std::vector<std::string> names;
  for (const CallFact& c : o.Extraction.Calls) names.push_back(c.Callee);
  for (const std::string& n : sym.CalleeNames) names.push_back(n);
  const std::vector<int>& edges = g.Callees[i];
  for (const std::string& n : names) {
    if (n.empty() || in.CalleeSpecs.contains(n)) continue;
    auto [c, ok] = g.Resolve(i, n);
    if (!ok || !outcomeOK(outcomes, c) || !std::binary_search(edges.begin(), edges.end(), c))
      continue;
    if (t.specs && static_cast<size_t>(c) < t.specs->size()) in.CalleeSpecs[n] = (*t.specs)[c];
    if (Opts.ContextVersion >= 26 && static_cast<size_t>(c) < t.bodies->size())
      in.CalleeBodies[n] = (*t.bodies)[c];
  }
  in.Callers = callerSnippets(g, symbols, *t.bodies, outcomes, i, 24, Opts.ContextVersion > 25);
  in.Siblings = siblingsOf(&g, *t.bodies, i);
  in.FieldFlows = fieldFlowsOf(&g, *t.bodies, i, o.Extraction.Spec.Fields);
  if (auto tm = typeModulesOf(g, outcomes, i)) in.TypeModules = std::move(*tm);
  in.LineStart = sym.Span.StartLine;
  in.Name = sym.Name;
  in.QualifiedName = sym.QualifiedName;
  in.File = sym.File;
  in.Lang = sym.Lang;
  in.Doc = sym.Doc;
  in.SignatureText = sym.SignatureText;
  in.BodyText = (*t.bodies)[i];
  in.FileRole = o.FileRole;
  in.Static = o.Extraction.Spec;
  in.CallerConsensus = callerConsensusSummary(g, symbols, outcomes, i);
  declarationTexts* texts = &declTexts();
  in.DeclarationText = [texts](const core::DeclarationRef& ref) { return texts->lookup(ref); };
  for (const CallSite& s : o.Extraction.CallSites) {
    std::string_view c = base::TrimSpace(s.Callee);
    if (!c.empty()) in.CallSpellings.emplace_back(c);
  }
  if (Opts.ExistingRules) in.ExistingRules = Opts.ExistingRules(sym);
  if (t.captures && static_cast<size_t>(i) < t.captures->size())
    in.ClosureCaptures = (*t.captures)[i];
  if (t.envs && static_cast<size_t>(i) < t.envs->size()) {
    in.Environment = (*t.envs)[i].Dependencies;
    in.EnvironmentHash = (*t.envs)[i].EnvironmentHash;
  }
  if (t.scopeUnavailable && static_cast<size_t>(i) < t.scopeUnavailable->size())
    in.ScopeAnalysisUnavailable = (*t.scopeUnavailable)[i] != 0;

  std::map<std::string, std::string> returnTypes;
  for (const auto& [name, s] : in.CalleeSpecs)
    if (!s.Output.Type.empty() && s.Output.Type != "unknown") returnTypes[name] = s.Output.Type;
  libraryEnvResult env = libraryEnv(in.Environment, !in.ScopeAnalysisUnavailable);
  std::set<std::string> declared(env.names.begin(), env.names.end());
  in.LibraryContracts = libcontracts::ResolveWith(
      sym.Lang, o.Extraction.CallSites, in.Static.Inputs ? *in.Static.Inputs : std::vector<Param>{},
      in.Static.Locals, in.Static.Fields, returnTypes, declared, env.imports);
  return in;
}

// ---- Settlement ---------------------------------------------------------------------------------

void mergeJudgment(SymbolOutcome& o, const oracle::Judgment& j) {
  o.OracleUsed = true;
  Spec& s = o.Extraction.Spec;
  if (!j.Intent.empty()) s.Intent = j.Intent;
  if (!j.OutputSemantics.empty()) s.Output.Semantics = j.OutputSemantics;
  if (j.OutputNullable) s.Output.Nullable = *j.OutputNullable;
  if (j.ErrorModel && s.ErrorModel.Kind == "none") s.ErrorModel = *j.ErrorModel;
  if (!j.Contracts.empty()) {
    std::vector<Contract> cs = s.Contracts ? *s.Contracts : std::vector<Contract>{};
    cs.insert(cs.end(), j.Contracts.begin(), j.Contracts.end());
    s.Contracts = std::move(cs);
  }
  if (j.Confidence > s.Confidence) s.Confidence = j.Confidence;
  if (!j.Findings.empty()) {
    std::vector<RuleResult> rules = o.Verdict.Rules;
    bool fails = false;
    for (const RuleResult& f : j.Findings) {
      rules.push_back(f);
      if (f.Status == "fail" && f.Confidence >= 0.7) fails = true;
    }
    o.Verdict.Rules = std::move(rules);
    if (fails) o.Verdict.Status = "failed";
  }
}

void oracleProgressState::emit() {
  int t, c;
  {
    std::lock_guard lock(mu);
    t = total;
    c = completed;
  }
  if (progress) progress({t, c});
}

void oracleProgressState::advance(int n) {
  if (n <= 0) return;
  int t, c;
  {
    std::lock_guard lock(mu);
    completed = std::min(completed + n, total);
    t = total;
    c = completed;
  }
  if (progress) progress({t, c});
}

settleQueue::settleQueue(std::function<base::Status(const std::vector<settleItem>&, int)> settle,
                         oracleProgressState* progress, std::function<void()> onFailure)
    : settle_(std::move(settle)), progress_(progress), onFailure_(std::move(onFailure)) {
  for (int w = 0; w < 4; ++w) workers_.emplace_back([this] { work(); });
}

settleQueue::~settleQueue() {
  (void)finish();
}

void settleQueue::enqueue(std::vector<settleItem> items) {
  if (items.empty()) return;
  int sum = 0;
  for (const settleItem& it : items) sum += static_cast<int>(it.group.size());
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queuedSlots_ < 4096 || closed_ || failed(); });
    for (settleItem& it : items) queue_.push_back(std::move(it));
    queuedSlots_ += sum;
  }
  cv_.notify_all();
}

bool settleQueue::failed() const {
  std::lock_guard lock(errMu_);
  return err_.has_value();
}

std::optional<base::Error> settleQueue::finish() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  std::lock_guard lock(errMu_);
  return err_;
}

void settleQueue::work() {
  for (;;) {
    std::vector<settleItem> chunk;
    int slots = 0;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return;
      while (!queue_.empty()) {
        int n = static_cast<int>(queue_.front().group.size());
        if (!chunk.empty() && slots + n > 256) break;
        slots += n;
        chunk.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    if (!failed()) {
      base::Status st = settle_(chunk, slots);
      bool newlyFailed = false;
      {
        std::lock_guard lock(errMu_);
        if (!st && !err_) {
          err_ = st.error();
          newlyFailed = true;
        }
      }
      if (newlyFailed) {
        if (onFailure_) onFailure_();
        cv_.notify_all();
      } else if (st && !failed() && progress_) {
        progress_->advance(slots);
      }
    }
    {
      std::lock_guard lock(mu_);
      queuedSlots_ -= slots;
    }
    cv_.notify_all();
  }
}

void shuffleOracleSlots(std::vector<oracleSlot>& slots, int64_t seed) {
  std::mt19937_64 rng(static_cast<uint64_t>(seed));
  for (size_t i = slots.size(); i-- > 1;) {
    std::uniform_int_distribution<size_t> pick(0, i);
    std::swap(slots[i], slots[pick(rng)]);
  }
}

// ---- Stream -------------------------------------------------------------------------------------

namespace {

struct oracleKeyState {
  Hash key;
  std::shared_ptr<const oracle::Input> in;
  std::vector<oracleSlot> slots;
  oracle::Judgment j;
  bool judged = false;
};
using keyStatePtr = std::shared_ptr<oracleKeyState>;
using judgmentMap = oracleJudgments;

}  // namespace

void persistOracleJudgments(const base::Context& ctx, store::Store* st,
                            const oracleJudgments& judgments) {
  if (judgments.empty() || st == nullptr) return;
  store::Blobs blobs;
  for (const auto& [key, j] : judgments) {
    oracle::Judgment copy = j;
    copy.Raw.clear();
    auto text = base::Marshal(oracle::ToJson(copy));
    if (text) blobs.emplace(key, std::move(*text));
  }
  if (!blobs.empty()) (void)st->PutBlobs(ctx, "oracle", blobs);
}

bool buildOracleBatch(std::vector<oracleSlot>& batch, const base::Context& stop,
                      const std::function<void(oracleSlot&)>& build) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};
  size_t builders = std::min<size_t>(batch.size(), 4);
  {
    std::vector<std::jthread> pool;
    for (size_t b = 0; b < builders; ++b)
      pool.emplace_back([&] {
        for (;;) {
          size_t k = next.fetch_add(1);
          if (k >= batch.size()) return;
          if (stop.Done()) {
            stopped = true;
            return;
          }
          safely(k, [&](size_t idx) { build(batch[idx]); });
        }
      });
  }
  return !stopped;
}

std::function<void()> startOracleReclaim() {
  auto [stopCtx, stop] = base::Context::WithCancel(base::Context::Background());
  auto thread = std::make_shared<std::jthread>([c = stopCtx] {
    uint64_t mark = 0;
    bool released = false;
    while (!c.WaitFor(std::chrono::seconds(1))) reclaimIfGrew(mark, released);
  });
  return [stop, thread]() mutable {
    stop();
    if (thread->joinable()) thread->join();
  };
}

base::Status Engine::runOracle(const base::Context& ctx, Metrics& m, const oracleTables& t) {
  std::vector<SymbolOutcome>& outcomes = *t.outcomes;
  std::vector<oracleSlot> slots;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].Err) continue;
    if (Opts.OracleInclude && !Opts.OracleInclude(*outcomes[i].Sym)) continue;
    slots.push_back({static_cast<int>(i), Hash{}, nullptr});
  }
  std::stable_sort(slots.begin(), slots.end(), [&](const oracleSlot& a, const oracleSlot& b) {
    return outcomes[a.i].Verdict.BlastRadius > outcomes[b.i].Verdict.BlastRadius;
  });
  if (Opts.OracleSampleSeed != 0) shuffleOracleSlots(slots, Opts.OracleSampleSeed);
  if (Opts.OracleLimit > 0 && static_cast<size_t>(Opts.OracleLimit) < slots.size())
    slots.resize(static_cast<size_t>(Opts.OracleLimit));
  if (slots.empty()) return base::Ok();
  if (Opts.OracleWindow) TRY_STATUS(Opts.OracleWindow(static_cast<int>(slots.size())));

  oracleProgressState progress;
  progress.total = static_cast<int>(slots.size());
  progress.progress = Opts.OracleProgress;
  return runOracleStream(ctx, m, t, std::move(slots), progress);
}

base::Status Engine::runOracleStream(const base::Context& ctx, Metrics& m, const oracleTables& t,
                                     std::vector<oracleSlot> slots, oracleProgressState& progress) {
  std::vector<SymbolOutcome>& outcomes = *t.outcomes;
  OracleJudge& judge = *Opts.Oracle;
  auto* confirmer = dynamic_cast<oracleFindingConfirmer*>(Opts.Oracle.get());
  const int n = Opts.OracleConcurrency > 0 ? Opts.OracleConcurrency
                                           : std::max(1, workbudget::NetworkWorkers());
  const size_t D = 4 * n < 128 ? 128 : static_cast<size_t>(std::min(4 * n, std::max(256, 2 * n)));
  const size_t E = static_cast<size_t>(std::clamp(n, 32, 64));
  const size_t batchSize = std::max<size_t>(500, E);

  // Stream state, guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  std::map<Hash, keyStatePtr, HashLess> active;
  size_t judgedCount = 0;
  std::vector<Hash> pending;
  auto wake = [&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  };

  auto stopReclaim = startOracleReclaim();

  const int total = progress.total;
  settleQueue settle(
      [&](const std::vector<settleItem>& chunk, int count) -> base::Status {
        std::vector<SymbolOutcome> list;
        list.reserve(static_cast<size_t>(count));
        for (const settleItem& item : chunk) {
          if (item.judgment && !item.judgment->Skipped && item.in) {
            oracle::Judgment j = *item.judgment;
            j = oracle::FilterKnownScopeFindings(std::move(j), *item.in);
            j = oracle::FilterDocumentedSentinelFindings(std::move(j), *item.in);
            for (const oracleSlot& s : item.group) mergeJudgment(outcomes[s.i], j);
          }
          for (const oracleSlot& s : item.group) list.push_back(outcomes[s.i]);
        }
        if (Opts.OracleCompletion) return Opts.OracleCompletion({total, std::move(list)});
        return base::Ok();
      },
      &progress, wake);

  base::Channel<keyStatePtr> work(D);
  base::Channel<judgmentMap> writes(64);

  std::vector<std::jthread> judges;
  for (int w = 0; w < n; ++w)
    judges.emplace_back([&] {
      for (;;) {
        auto got = work.Recv(base::Context::Background());
        if (!got) return;
        keyStatePtr ks = std::move(*got);
        if (settle.failed()) {
          std::vector<oracleSlot> group;
          {
            std::lock_guard lock(mu);
            active.erase(ks->key);
            group = ks->slots;
            cv.notify_all();
          }
          settle.enqueue({{std::move(group), std::nullopt, ks->in}});
          continue;
        }
        base::Result<oracle::Judgment> res = judge.Judge(ctx, *ks->in);
        int calls = 1;
        std::optional<base::Error> failure;
        oracle::Judgment j;
        if (!res) {
          failure = res.error();
        } else {
          j = std::move(*res);
          calls = std::max(1, j.Calls);
          if (!j.Skipped) {
            j = oracle::FilterKnownScopeFindings(std::move(j), *ks->in);
            j = oracle::FilterDocumentedSentinelFindings(std::move(j), *ks->in);
            std::erase_if(j.Findings, [](const RuleResult& f) {
              return f.Status != "fail" || f.Confidence < 0.7;
            });
            if (!j.Findings.empty()) {
              if (confirmer) {
                auto confirmed = confirmer->ConfirmFindings(ctx, *ks->in, j.Findings);
                ++calls;
                if (confirmed) {
                  j.Findings = std::move(*confirmed);
                } else {
                  failure = confirmed.error();
                }
              } else {
                j.Findings.clear();
              }
            }
          }
        }
        std::vector<oracleSlot> group;
        {
          std::lock_guard lock(mu);
          if (failure) {
            m.OracleErrors++;
            active.erase(ks->key);
            base::Logf("verify", "oracle: {}", failure->message());
          } else {
            m.OracleCalls += calls;
            if (j.Skipped) m.OracleSkipped++;
            m.noteServingModel(j.Model);
            ks->j = j;
            ks->judged = true;
            ++judgedCount;
            pending.push_back(ks->key);
          }
          group = ks->slots;
          cv.notify_all();
        }
        settle.enqueue(
            {{std::move(group),
              failure ? std::nullopt : std::optional<oracle::Judgment>(std::move(j)), ks->in}});
      }
    });

  std::jthread persister([&] {
    for (;;) {
      auto got = writes.Recv(base::Context::Background());
      if (!got) return;
      persistOracleJudgments(ctx, Store, *got);
      std::lock_guard lock(mu);
      for (const auto& [key, j] : *got)
        if (active.erase(key)) --judgedCount;
      cv.notify_all();
    }
  });

  progress.emit();

  base::Channel<std::vector<oracleSlot>> batches(0);
  auto [stopCtx, stopProducer] = base::Context::WithCancel(base::Context::Background());
  std::jthread producer([&, stop = stopCtx] {
    for (size_t from = 0; from < slots.size(); from += batchSize) {
      std::vector<oracleSlot> batch(
          slots.begin() + static_cast<long>(from),
          slots.begin() + static_cast<long>(std::min(slots.size(), from + batchSize)));
      bool ok = buildOracleBatch(batch, stop, [&](oracleSlot& s) {
        auto in = std::make_shared<oracle::Input>(oracleInput(t, s.i));
        s.key = judge.Key(*in);
        s.in = std::move(in);
      });
      if (!ok) break;
      if (!batches.Send(stop, std::move(batch))) break;
    }
    batches.Close();
  });

  auto formFlush = [&]() -> judgmentMap {  // under mu
    judgmentMap out;
    for (const Hash& k : pending)
      if (auto it = active.find(k); it != active.end()) out.emplace(k, it->second->j);
    pending.clear();
    return out;
  };

  std::deque<keyStatePtr> ready;
  bool batchesDone = false;
  base::ContextCallback ctxWake(ctx, wake);
  for (;;) {
    if (batchesDone && ready.empty()) break;
    if (ctx.Done() || settle.failed()) break;
    {
      std::unique_lock lock(mu);
      auto saturated = [&] { return active.size() - judgedCount >= D || judgedCount >= 2 * D; };
      cv.wait(lock,
              [&] { return !saturated() || !pending.empty() || settle.failed() || ctx.Done(); });
      if (pending.size() >= 32 || (!pending.empty() && saturated())) {
        judgmentMap flush = formFlush();
        lock.unlock();
        (void)writes.Send(base::Context::Background(), std::move(flush));
        continue;
      }
    }
    if (!ready.empty()) {
      size_t k = std::min(ready.size(), E);
      {
        std::lock_guard lock(mu);
        for (size_t x = 0; x < k; ++x) active[ready[x]->key] = ready[x];
      }
      for (size_t x = 0; x < k; ++x) (void)work.Send(base::Context::Background(), ready[x]);
      ready.erase(ready.begin(), ready.begin() + static_cast<long>(k));
      continue;
    }
    auto got = batches.Recv(base::Context::Background());
    if (!got) {
      batchesDone = true;
      continue;
    }
    std::vector<oracleSlot>& batch = *got;
    std::map<Hash, keyStatePtr, HashLess> fresh;
    std::vector<Hash> newKeys;
    std::vector<settleItem> items;
    {
      std::lock_guard lock(mu);
      for (oracleSlot& s : batch) {
        if (auto it = active.find(s.key); it != active.end()) {
          s.in.reset();
          it->second->slots.push_back(s);
          if (it->second->judged) items.push_back({{s}, it->second->j, it->second->in});
        } else if (auto ft = fresh.find(s.key); ft != fresh.end()) {
          s.in.reset();
          ft->second->slots.push_back(s);
        } else {
          auto ks = std::make_shared<oracleKeyState>();
          ks->key = s.key;
          ks->in = s.in;
          s.in.reset();
          ks->slots.push_back(s);
          fresh.emplace(s.key, ks);
          newKeys.push_back(s.key);
        }
      }
    }
    settle.enqueue(std::move(items));
    if (newKeys.empty()) continue;
    store::Lookup<std::string> found;
    if (Opts.ForceCompute || Store == nullptr) {
      found.Missing = newKeys;
    } else {
      auto got2 = Store->GetBlobs(ctx, "oracle", newKeys);
      if (!got2) {
        // The batch's questions are judged as misses; the stream goes on.
        base::Logf("verify", "oracle cache read failed, judging without it: {}",
                   got2.error().message());
        {
          std::lock_guard lock(mu);
          m.OracleErrors++;
        }
        found.Missing = newKeys;
      } else {
        found = std::move(*got2);
      }
    }
    std::vector<settleItem> hits;
    {
      std::lock_guard lock(mu);
      for (const Hash& k : newKeys) {
        auto blob = found.Found.find(k);
        if (blob == found.Found.end()) continue;
        auto j = oracle::JudgmentFromJson(blob->second);
        if (!j) {
          if (std::find(found.Missing.begin(), found.Missing.end(), k) == found.Missing.end())
            found.Missing.push_back(k);
          continue;
        }
        m.OracleCacheHits++;
        m.noteServingModel(j->Model);
        keyStatePtr ks = fresh[k];
        hits.push_back({ks->slots, std::move(*j), ks->in});
        fresh.erase(k);
      }
    }
    settle.enqueue(std::move(hits));
    for (const Hash& k : found.Missing)
      if (auto it = fresh.find(k); it != fresh.end()) ready.push_back(it->second);
  }

  // Shutdown.
  stopProducer();
  // The producer may wait to hand over a batch; take it so that it can end.
  while (batches.Recv(base::Context::Background())) {
  }
  producer.join();
  work.Close();
  for (auto& j : judges) j.join();
  {
    std::unique_lock lock(mu);
    judgmentMap last = formFlush();
    lock.unlock();
    if (!last.empty()) (void)writes.Send(base::Context::Background(), std::move(last));
  }
  writes.Close();
  persister.join();
  std::optional<base::Error> err = settle.finish();
  stopReclaim();
  if (err) return base::Fail(*err);
  return base::Ok();
}

}  // namespace tessivane::verify::pipeline
