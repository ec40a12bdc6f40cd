#include "internal/verify/store/records_json.h"

#include <optional>
#include <vector>

#include "internal/base/json.h"

namespace tessivane::verify::store::detail {

using base::Json;

namespace {

// Decodes one object field by field; the first type mismatch is kept as the error. Missing keys
// and nulls leave the zero value, as Go's decoder does.
class Reader {
 public:
  explicit Reader(const Json& obj) : obj_(obj) {
    if (!obj.is_object() && !obj.is_null()) fail("json: cannot unmarshal non-object into struct");
  }
  const std::optional<base::Error>& error() const { return err_; }

  template <typename T>
  Reader& operator()(std::string_view key, T& out) {
    if (err_ || !obj_.is_object()) return *this;
    auto it = obj_.find(std::string(key));
    if (it == obj_.end() || it->is_null()) return *this;
    read(*it, out);
    return *this;
  }

  void read(const Json& j, std::string& out) {
    if (!j.is_string()) return fail("json: cannot unmarshal into string");
    out = j.get<std::string>();
  }
  void read(const Json& j, bool& out) {
    if (!j.is_boolean()) return fail("json: cannot unmarshal into bool");
    out = j.get<bool>();
  }
  void read(const Json& j, int64_t& out) {
    if (!j.is_number_integer()) return fail("json: cannot unmarshal into int64");
    out = j.get<int64_t>();
  }
  void read(const Json& j, uint32_t& out) {
    if (!j.is_number_unsigned() || j.get<uint64_t>() > UINT32_MAX) {
      return fail("json: cannot unmarshal into uint32");
    }
    out = static_cast<uint32_t>(j.get<uint64_t>());
  }
  void read(const Json& j, double& out) {
    if (!j.is_number()) return fail("json: cannot unmarshal into float64");
    out = j.get<double>();
  }
  void read(const Json& j, base::OrderedJson& out) { out = base::OrderedJson::parse(j.dump()); }
  void read(const Json& j, Hash& out) {
    if (!j.is_array() || j.size() != 32) return fail("json: cannot unmarshal into Hash");
    for (size_t i = 0; i < 32; ++i) {
      if (!j[i].is_number_unsigned() || j[i].get<uint64_t>() > 255) {
        return fail("json: cannot unmarshal into Hash");
      }
      out.bytes[i] = static_cast<uint8_t>(j[i].get<uint64_t>());
    }
  }
  void read(const Json& j, Effect& out) { read(j, out.value); }
  template <typename T>
  void read(const Json& j, std::optional<T>& out) {
    if (j.is_null()) return;
    T v{};
    read(j, v);
    out = std::move(v);
  }
  template <typename T>
  void read(const Json& j, std::vector<T>& out) {
    if (!j.is_array()) return fail("json: cannot unmarshal into slice");
    out.clear();
    for (const auto& e : j) {
      T v{};
      read(e, v);
      if (err_) return;
      out.push_back(std::move(v));
    }
  }
  template <typename T>
  requires requires(Reader& r, const Json& j, T& v) { fields(r, v); }
  void read(const Json& j, T& out) {
    Reader sub(j);
    fields(sub, out);
    if (sub.err_) err_ = sub.err_;
  }

 private:
  void fail(std::string msg) {
    if (!err_) err_ = base::Error(std::move(msg));
  }
  const Json& obj_;
  std::optional<base::Error> err_;
};

void fields(Reader& r, Span& v) {
  r("startLine", v.StartLine)("startCol", v.StartCol)("endLine", v.EndLine)("endCol", v.EndCol);
}
void fields(Reader& r, Param& v) {
  r("name", v.Name)("type", v.Type)("raw", v.Raw)("sizeVar", v.SizeVar)("nullable", v.Nullable)(
      "constraints", v.Constraints)("by", v.By)("writable", v.Writable)("mutated", v.Mutated)(
      "escapes", v.Escapes)("kind", v.Kind)("optional", v.Optional)("default", v.Default);
}
void fields(Reader& r, Output& v) {
  r("type", v.Type)("raw", v.Raw)("semantics", v.Semantics)("nullable", v.Nullable)(
      "returnsSharedRef", v.ReturnsSharedRef)("returnsParam", v.ReturnsParam)("returnsField",
                                                                              v.ReturnsField);
}
void fields(Reader& r, ErrorModel& v) {
  r("kind", v.Kind)("sentinel", v.Sentinel)("origin", v.Origin)("hops", v.Hops)("raises", v.Raises);
}
void fields(Reader& r, IOSample& v) {
  r("id", v.ID)("inputs", v.Inputs)("expectedOutput", v.ExpectedOutput)("source", v.Source);
}
void fields(Reader& r, Contract& v) {
  r("id", v.ID)("category", v.Category)("claim", v.Claim)("severity", v.Severity)("ioSamples",
                                                                                  v.IOSamples);
}
void fields(Reader& r, TypeSpec& v) {
  r("name", v.Name)("kind", v.Kind)("body", v.Body);
}
void fields(Reader& r, LoopFact& v) {
  r("bound", v.Bound)("depth", v.Depth);
}
void fields(Reader& r, PerfSummary& v) {
  r("time", v.Time)("space", v.Space)("loops", v.Loops)("recursion", v.Recursion)(
      "termination", v.Termination)("chainDepth", v.ChainDepth);
}
void fields(Reader& r, FieldFact& v) {
  r("owner", v.Owner)("name", v.Name)("access", v.Access)("type", v.Type)("nullable", v.Nullable)(
      "sync", v.Sync);
}
void fields(Reader& r, GlobalFact& v) {
  r("name", v.Name)("access", v.Access)("sync", v.Sync)("value", v.Value);
}
void fields(Reader& r, LocalFact& v) {
  r("name", v.Name)("type", v.Type)("nullable", v.Nullable);
}
void fields(Reader& r, ConcurrencyFacts& v) {
  r("applies", v.Applies)("sync", v.Sync)("spawns", v.Spawns)("awaits", v.Awaits);
}
void fields(Reader& r, ArityFacts& v) {
  r("known", v.Known)("min", v.Min)("max", v.Max)("unbounded", v.Unbounded);
}
void fields(Reader& r, Spec& v) {
  r("intent", v.Intent)("inputs", v.Inputs)("output", v.Output)("errorModel", v.ErrorModel)(
      "effects", v.Effects)("contracts", v.Contracts)("types", v.Types)("perf", v.Perf)(
      "confidence", v.Confidence)("fields", v.Fields)("globals", v.Globals)("locals", v.Locals)(
      "concurrency", v.Concurrency)("arity", v.Arity);
}
void fields(Reader& r, AllocFacts& v) {
  r("escapesHeap", v.EscapesHeap)("aliasesParams", v.AliasesParams)(
      "mutatesParams", v.MutatesParams)("returnsSharedRef", v.ReturnsSharedRef)(
      "retainsParamRefs", v.RetainsParamRefs)("freshObject", v.FreshObject)("pointsTo", v.PointsTo);
}
void fields(Reader& r, UsageFact& v) {
  r("kind", v.Kind)("operand", v.Operand)("detail", v.Detail);
}
void fields(Reader& r, CallFact& v) {
  r("callee", v.Callee)("bounds", v.Bounds)("args", v.Args)("usage", v.Usage);
}
void fields(Reader& r, BodyHazard& v) {
  r("kind", v.Kind)("detail", v.Detail)("span", v.Span);
}
void fields(Reader& r, ArgFact& v) {
  r("key", v.Key)("origin", v.Origin)("detail", v.Detail);
}
void fields(Reader& r, ReceiverFact& v) {
  r("origin", v.Origin)("detail", v.Detail)("awaited", v.Awaited)("member", v.Member);
}
void fields(Reader& r, CallSite& v) {
  r("expression", v.Expression)("callee", v.Callee)("line", v.Line)("args", v.Args)(
      "guard", v.Guard)("awaited", v.Awaited)("checked", v.Checked)("usage", v.Usage)("receiver",
                                                                                      v.Receiver);
}
void fields(Reader& r, Extraction& v) {
  r("codeHash", v.CodeHash)("spec", v.Spec)("alloc", v.Alloc)("calls", v.Calls)(
      "hazards", v.Hazards)("callSites", v.CallSites)("returnsCalls", v.ReturnsCalls)(
      "async", v.Async)("extractor", v.Extractor);
}
void fields(Reader& r, RuleResult& v) {
  r("ruleId", v.RuleID)("category", v.Category)("status", v.Status)("claim", v.Claim)(
      "reason", v.Reason)("severity", v.Severity)("confidence", v.Confidence)(
      "distance", v.Distance)("spanHint", v.SpanHint);
}
void fields(Reader& r, Verdict& v) {
  r("nodeHash", v.NodeHash)("status", v.Status)("rules", v.Rules)("blastRadius", v.BlastRadius)(
      "extractor", v.Extractor)("verifier", v.Verifier)("updatedAt", v.UpdatedAt);
}

template <typename T>
base::Status decode(std::string_view text, T& out) {
  ASSIGN_OR_RETURN(Json j, base::DecodeStrict(text));
  if (!j.is_object()) return base::Fail("json: cannot unmarshal non-object into record");
  T v{};
  Reader r(j);
  r.read(j, v);
  if (r.error()) return base::Fail(*r.error());
  out = std::move(v);
  return base::Ok();
}

}  // namespace

base::Result<std::string> encodeRecord(const Verdict& v) {
  return base::Marshal(ToJson(v));
}
base::Result<std::string> encodeRecord(const Extraction& e) {
  return base::Marshal(ToJson(e));
}

base::Status decodeRecord(std::string_view text, Verdict& out) {
  return decode(text, out);
}
base::Status decodeRecord(std::string_view text, Extraction& out) {
  return decode(text, out);
}
base::Status decodeRecord(std::string_view text, RuleResult& out) {
  return decode(text, out);
}

}  // namespace tessivane::verify::store::detail
