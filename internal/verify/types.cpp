#include "internal/verify/types.h"

#include <algorithm>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::verify {

using base::Obj;
using base::OrderedJson;

bool Hash::IsZero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::string Hash::Hex() const {
  return base::HexEncode(std::span<const uint8_t>(bytes));
}

std::string Hash::Short() const {
  return Hex().substr(0, 12);
}

bool Effect::Has(std::string_view word) const {
  std::string_view rest = value;
  for (;;) {
    size_t comma = rest.find(',');
    if (base::TrimSpace(rest.substr(0, comma)) == word) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

namespace {

template <typename T>
OrderedJson List(const std::vector<T>& items) {
  OrderedJson a = OrderedJson::array();
  for (const auto& it : items) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, OrderedJson>)
      a.push_back(it);
    else
      a.push_back(ToJson(it));
  }
  return a;
}

template <typename T>
OrderedJson List(const std::optional<std::vector<T>>& items) {
  return items ? List(*items) : OrderedJson(nullptr);
}

// Go's omitempty on a list: left out when empty.
void PutList(Obj& o, std::string_view key, const OrderedJson& list) {
  if (!list.empty()) o.Field(key, list);
}

}  // namespace

OrderedJson ToJson(const LoopFact& v) {
  return Obj().Field("bound", v.Bound).Field("depth", v.Depth);
}
OrderedJson ToJson(const FieldFact& v) {
  return Obj()
      .Field("owner", v.Owner)
      .Field("name", v.Name)
      .Field("access", v.Access)
      .FieldOmitEmpty("type", v.Type)
      .FieldOmitEmpty("nullable", v.Nullable)
      .FieldOmitEmpty("sync", v.Sync);
}
OrderedJson ToJson(const GlobalFact& v) {
  return Obj()
      .Field("name", v.Name)
      .Field("access", v.Access)
      .FieldOmitEmpty("sync", v.Sync)
      .FieldOmitEmpty("value", v.Value);
}
OrderedJson ToJson(const LocalFact& v) {
  return Obj().Field("name", v.Name).Field("type", v.Type).FieldOmitEmpty("nullable", v.Nullable);
}
OrderedJson ToJson(const UsageFact& v) {
  return Obj()
      .Field("kind", v.Kind)
      .FieldOmitEmpty("operand", v.Operand)
      .FieldOmitEmpty("detail", v.Detail);
}
OrderedJson ToJson(const ArgFact& v) {
  return Obj().Field("key", v.Key).Field("origin", v.Origin).FieldOmitEmpty("detail", v.Detail);
}
OrderedJson ToJson(const ReceiverFact& v) {
  return Obj()
      .Field("origin", v.Origin)
      .FieldOmitEmpty("detail", v.Detail)
      .FieldOmitEmpty("awaited", v.Awaited)
      .FieldOmitEmpty("member", v.Member);
}
OrderedJson ToJson(const TestImportBinding& v) {
  return Obj()
      .Field("localName", v.LocalName)
      .Field("importedName", v.ImportedName)
      .Field("module", v.Module);
}

OrderedJson ToJson(const Hash& h) {
  OrderedJson a = OrderedJson::array();
  for (uint8_t b : h.bytes) a.push_back(b);
  return a;
}

OrderedJson ToJson(const Span& v) {
  return Obj()
      .Field("startLine", v.StartLine)
      .Field("startCol", v.StartCol)
      .Field("endLine", v.EndLine)
      .Field("endCol", v.EndCol);
}

OrderedJson ToJson(const Param& v) {
  return Obj()
      .Field("name", v.Name)
      .Field("type", v.Type)
      .FieldOmitEmpty("raw", v.Raw)
      .Field("sizeVar", v.SizeVar)
      .Field("nullable", v.Nullable)
      .Field("constraints", List(v.Constraints))
      .FieldOmitEmpty("by", v.By)
      .FieldOmitEmpty("writable", v.Writable)
      .FieldOmitEmpty("mutated", v.Mutated)
      .FieldOmitEmpty("escapes", v.Escapes)
      .FieldOmitEmpty("kind", v.Kind)
      .FieldOmitEmpty("optional", v.Optional)
      .FieldOmitEmpty("default", v.Default);
}

OrderedJson ToJson(const Output& v) {
  return Obj()
      .Field("type", v.Type)
      .FieldOmitEmpty("raw", v.Raw)
      .Field("semantics", v.Semantics)
      .Field("nullable", v.Nullable)
      .FieldOmitEmpty("returnsSharedRef", v.ReturnsSharedRef)
      .FieldOmitEmpty("returnsParam", v.ReturnsParam)
      .FieldOmitEmpty("returnsField", v.ReturnsField);
}

OrderedJson ToJson(const ErrorModel& v) {
  Obj o;
  o.Field("kind", v.Kind).Field("sentinel", v.Sentinel).FieldOmitEmpty("origin", v.Origin);
  o.FieldOmitEmpty("hops", v.Hops);
  PutList(o, "raises", List(v.Raises));
  return std::move(o).Build();
}

OrderedJson ToJson(const IOSample& v) {
  return Obj()
      .Field("id", v.ID)
      .Field("inputs", List(v.Inputs))
      .Field("expectedOutput", v.ExpectedOutput ? *v.ExpectedOutput : OrderedJson(nullptr))
      .Field("source", v.Source);
}

OrderedJson ToJson(const Contract& v) {
  Obj o;
  o.Field("id", v.ID).Field("category", v.Category).Field("claim", v.Claim);
  o.Field("severity", v.Severity);
  PutList(o, "ioSamples", List(v.IOSamples));
  return std::move(o).Build();
}

OrderedJson ToJson(const TypeSpec& v) {
  return Obj().Field("name", v.Name).Field("kind", v.Kind).Field("body", v.Body);
}

OrderedJson ToJson(const PerfSummary& v) {
  return Obj()
      .Field("time", v.Time)
      .Field("space", v.Space)
      .Field("loops", List(v.Loops))
      .Field("recursion", v.Recursion)
      .Field("termination", v.Termination)
      .Field("chainDepth", v.ChainDepth);
}

OrderedJson ToJson(const Spec& v) {
  Obj o;
  o.Field("intent", v.Intent)
      .Field("inputs", List(v.Inputs))
      .Field("output", ToJson(v.Output))
      .Field("errorModel", ToJson(v.ErrorModel))
      .Field("effects", v.Effects.value)
      .Field("contracts", List(v.Contracts));
  if (v.Types && !v.Types->empty()) o.Field("types", List(*v.Types));
  o.Field("perf", ToJson(v.Perf)).Field("confidence", v.Confidence);
  PutList(o, "fields", List(v.Fields));
  PutList(o, "globals", List(v.Globals));
  PutList(o, "locals", List(v.Locals));
  Obj conc;
  conc.Field("applies", v.Concurrency.Applies);
  PutList(conc, "sync", List(v.Concurrency.Sync));
  PutList(conc, "spawns", List(v.Concurrency.Spawns));
  conc.FieldOmitEmpty("awaits", v.Concurrency.Awaits);
  o.Field("concurrency", std::move(conc).Build());
  o.Field("arity", Obj()
                       .Field("known", v.Arity.Known)
                       .Field("min", v.Arity.Min)
                       .Field("max", v.Arity.Max)
                       .FieldOmitEmpty("unbounded", v.Arity.Unbounded)
                       .Build());
  return std::move(o).Build();
}

OrderedJson ToJson(const AllocFacts& v) {
  return Obj()
      .FieldOmitEmpty("escapesHeap", v.EscapesHeap)
      .FieldOmitEmpty("aliasesParams", v.AliasesParams)
      .FieldOmitEmpty("mutatesParams", v.MutatesParams)
      .FieldOmitEmpty("returnsSharedRef", v.ReturnsSharedRef)
      .FieldOmitEmpty("retainsParamRefs", v.RetainsParamRefs)
      .FieldOmitEmpty("freshObject", v.FreshObject)
      .FieldOmitEmpty("pointsTo", v.PointsTo);
}

OrderedJson ToJson(const CallFact& v) {
  Obj o;
  // Empty bound and argument lists are written as null, as the extractor's readers expect.
  auto orNull = [](const std::vector<std::string>& l) {
    return l.empty() ? OrderedJson(nullptr) : List(l);
  };
  o.Field("callee", v.Callee).Field("bounds", orNull(v.Bounds)).Field("args", orNull(v.Args));
  PutList(o, "usage", List(v.Usage));
  return std::move(o).Build();
}

OrderedJson ToJson(const BodyHazard& v) {
  Obj o;
  o.Field("kind", v.Kind).Field("detail", v.Detail);
  if (v.Span) o.Field("span", ToJson(*v.Span));
  return std::move(o).Build();
}

OrderedJson ToJson(const CallSite& v) {
  Obj o;
  o.FieldOmitEmpty("expression", v.Expression).Field("callee", v.Callee).Field("line", v.Line);
  PutList(o, "args", List(v.Args));
  o.FieldOmitEmpty("guard", v.Guard).Field("awaited", v.Awaited);
  PutList(o, "checked", List(v.Checked));
  PutList(o, "usage", List(v.Usage));
  if (v.Receiver) o.Field("receiver", ToJson(*v.Receiver));
  return std::move(o).Build();
}

OrderedJson ToJson(const Extraction& v) {
  Obj o;
  o.Field("codeHash", ToJson(v.CodeHash))
      .Field("spec", ToJson(v.Spec))
      .Field("alloc", ToJson(v.Alloc));
  PutList(o, "calls", List(v.Calls));
  PutList(o, "hazards", List(v.Hazards));
  PutList(o, "callSites", List(v.CallSites));
  PutList(o, "returnsCalls", List(v.ReturnsCalls));
  o.FieldOmitEmpty("async", v.Async).Field("extractor", v.Extractor);
  return std::move(o).Build();
}

OrderedJson ToJson(const RuleRef& v) {
  return Obj()
      .Field("claim", v.Claim)
      .FieldOmitEmpty("category", v.Category)
      .FieldOmitEmpty("status", v.Status)
      .FieldOmitEmpty("source", v.Source);
}

OrderedJson ToJson(const RuleResult& v) {
  Obj o;
  o.Field("ruleId", v.RuleID)
      .Field("category", v.Category)
      .Field("status", v.Status)
      .FieldOmitEmpty("claim", v.Claim)
      .Field("reason", v.Reason)
      .Field("severity", v.Severity)
      .Field("confidence", v.Confidence)
      .Field("distance", v.Distance);
  if (v.SpanHint) o.Field("spanHint", ToJson(*v.SpanHint));
  return std::move(o).Build();
}

OrderedJson ToJson(const Verdict& v) {
  return Obj()
      .Field("nodeHash", ToJson(v.NodeHash))
      .Field("status", v.Status)
      .Field("rules", List(v.Rules))
      .Field("blastRadius", v.BlastRadius)
      .Field("extractor", v.Extractor)
      .Field("verifier", v.Verifier)
      .Field("updatedAt", v.UpdatedAt);
}

OrderedJson ToJson(const SymbolRecord& v) {
  return Obj()
      .Field("symbolId", v.SymbolID)
      .Field("lang", v.Lang)
      .Field("repoId", v.RepoID)
      .Field("file", v.File)
      .Field("span", ToJson(v.Span))
      .Field("codeHash", ToJson(v.CodeHash))
      .Field("specHash", ToJson(v.SpecHash))
      .Field("nodeHash", ToJson(v.NodeHash))
      .FieldOmitEmpty("environmentHash", v.EnvironmentHash)
      .Field("callees", List(v.Callees))
      .Field("opaqueDeps", List(v.OpaqueDeps));
}

OrderedJson ToJson(const TestCaseRecord& v) {
  Obj o;
  o.Field("id", v.ID)
      .Field("name", v.Name)
      .Field("qualifiedName", v.QualifiedName)
      .Field("sourceText", v.SourceText)
      .Field("path", v.Path)
      .Field("language", v.Language)
      .Field("span", ToJson(v.Span));
  PutList(o, "calleeRefs", List(v.CalleeRefs));
  PutList(o, "importBindings", List(v.ImportBindings));
  o.FieldOmitEmpty("disabled", v.Disabled).FieldOmitEmpty("focused", v.Focused);
  return std::move(o).Build();
}

OrderedJson ToJson(const LibraryContract& v) {
  Obj o;
  o.Field("callee", v.Callee)
      .Field("library", v.Library)
      .FieldOmitEmpty("returns", v.Returns)
      .FieldOmitEmpty("nullable", v.Nullable);
  PutList(o, "raises", List(v.Raises));
  PutList(o, "effects", List(v.Effects));
  o.FieldOmitEmpty("space", v.Space).FieldOmitEmpty("semantics", v.Semantics);
  return std::move(o).Build();
}

base::Result<LLMResponse> LLMSpy::Complete(const base::Context& ctx, const LLMRequest& req) {
  auto resp = inner_->Complete(ctx, req);
  if (resp) {
    std::lock_guard lock(mu_);
    calls_.push_back({req.Purpose, req.Symbol});
    tokens_in_ += resp->TokensIn;
    tokens_out_ += resp->TokensOut;
  }
  return resp;
}

int64_t LLMSpy::CallCount(std::string_view purpose) const {
  std::lock_guard lock(mu_);
  if (purpose.empty()) return static_cast<int64_t>(calls_.size());
  return std::count_if(calls_.begin(), calls_.end(),
                       [&](const LLMCall& c) { return c.Purpose == purpose; });
}

std::pair<int64_t, int64_t> LLMSpy::Tokens() const {
  std::lock_guard lock(mu_);
  return {tokens_in_, tokens_out_};
}

const std::map<std::string, std::vector<std::string>>& FactVocabulary() {
  static const auto* v = new std::map<std::string, std::vector<std::string>>{
      {"alloc", {"bounded", "unbounded", "unknown"}},
      {"by", {"value", "pointer", "reference", "shared_ref", "mutable_ref", "receiver", "unknown"}},
      {"writable", {"true", "false", "unknown"}},
      {"kind",
       {"positional", "positional_only", "keyword_only", "variadic", "keyword_variadic",
        "destructured", "receiver", "unknown"}},
      {"optional", {"true", "false", "unknown"}},
      {"mutated", {"true", "false", "unknown"}},
      {"escapes", {"true", "false", "unknown"}},
      {"nullable", {"true", "false", "unknown"}},
      {"access", {"read", "write", "readwrite"}},
      {"sync", {"locked", "unlocked", "mixed", "none"}},
      {"context",
       {"none_seen", "goroutine", "thread", "task", "handler", "callback", "async", "unknown"}},
      {"effects",
       {"pure", "reads_params", "writes_params", "writes_fields", "writes_globals", "io",
        "calls_unknown"}},
      {"sync_used",
       {"mutex", "rwmutex", "atomic", "channel", "lock", "async_lock", "semaphore", "waitgroup",
        "synchronized", "none"}},
      {"spawns", {"goroutine", "thread", "task", "timer", "promise", "process", "none"}},
      {"model", {"shared_memory", "event_loop", "unknown"}},
      {"termination", {"proven", "unknown", "possible_nontermination", "bounded", "unbounded"}},
      {"file_role", {"source", "test", "fixture", "bench", "generated", "example", "unknown"}},
      {"origin", {"literal", "param", "local", "field", "global", "call", "func", "unknown"}},
      {"awaited", {"true", "false", "n/a", "unknown"}},
      {"checked", {"error", "null", "truthy", "try", "ignored", "discarded", "none", "unknown"}},
  };
  return *v;
}

const std::vector<std::string>& FactSetKeys() {
  static const auto* v = new std::vector<std::string>{"effects", "sync_used", "spawns", "checked"};
  return *v;
}

std::string CanonicalFactSet(std::string_view key, const std::vector<std::string>& members) {
  const auto& vocab = FactVocabulary();
  auto it = vocab.find(std::string(key));
  if (it == vocab.end()) return "";
  std::string out;
  for (const auto& word : it->second) {
    if (std::find(members.begin(), members.end(), word) == members.end()) continue;
    if (!out.empty()) out += ",";
    out += word;
  }
  return out;
}

}  // namespace tessivane::verify
