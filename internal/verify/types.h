// The verification data model shared by parsing, extraction, the rules, the oracle, the pipeline
// and the stores: the extracted spec of a function, the extraction and verdict records, symbol
// and test records, library contracts, model-call records, the 32-byte Hash and the closed fact
// vocabularies.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"  // IOSample holds free JSON values

namespace tessivane::verify {

// A SHA-256 digest (code, spec or node hash); all zero means no hash. Written in JSON as an array
// of 32 integers.
struct Hash {
  std::array<uint8_t, 32> bytes{};

  bool IsZero() const;
  std::string Hex() const;    // 64 lower-case hex digits
  std::string Short() const;  // the first 12 of Hex
  auto operator<=>(const Hash&) const = default;
};

using Category = std::string;
using Severity = std::string;
using SeverityLevel = int;
using Status = std::string;
using Lang = std::string;
using IOSampleSource = std::string;
using LLMPurpose = std::string;

// A comma-separated set of effect words.
struct Effect {
  std::string value;
  // Whether one of the comma-separated parts, trimmed, equals `word` exactly.
  bool Has(std::string_view word) const;
};

struct Span {
  int64_t StartLine = 0, StartCol = 0, EndLine = 0, EndCol = 0;
};

struct Param {
  std::string Name, Type, Raw, SizeVar;
  bool Nullable = false;
  std::optional<std::vector<std::string>> Constraints;  // absent: written as null
  std::string By, Writable, Mutated, Escapes, Kind, Optional, Default;
};

struct Output {
  std::string Type, Raw, Semantics;
  bool Nullable = false;
  bool ReturnsSharedRef = false;
  std::string ReturnsParam, ReturnsField;
};

struct ErrorModel {
  std::string Kind, Sentinel, Origin;
  int64_t Hops = 0;
  std::vector<std::string> Raises;
};

struct IOSample {
  std::string ID;
  std::vector<base::OrderedJson> Inputs;
  std::optional<base::OrderedJson> ExpectedOutput;  // absent: null
  IOSampleSource Source;
};

struct Contract {
  std::string ID;
  verify::Category Category;
  std::string Claim;
  verify::Severity Severity;
  std::vector<IOSample> IOSamples;
};

struct TypeSpec {
  std::string Name, Kind, Body;
};

struct LoopFact {
  std::string Bound;
  int64_t Depth = 0;
};

struct PerfSummary {
  std::string Time, Space;
  std::optional<std::vector<LoopFact>> Loops;
  std::string Recursion, Termination;
  int64_t ChainDepth = 0;
};

struct FieldFact {
  std::string Owner, Name, Access, Type, Nullable, Sync;
};
struct GlobalFact {
  std::string Name, Access, Sync, Value;
};
struct LocalFact {
  std::string Name, Type, Nullable;
};
struct ConcurrencyFacts {
  bool Applies = false;
  std::vector<std::string> Sync, Spawns;
  int64_t Awaits = 0;
};
struct ArityFacts {
  bool Known = false;
  int64_t Min = 0, Max = 0;
  bool Unbounded = false;
};

struct Spec {
  std::string Intent;
  std::optional<std::vector<Param>> Inputs;
  verify::Output Output;
  verify::ErrorModel ErrorModel;
  Effect Effects;
  std::optional<std::vector<Contract>> Contracts;
  std::optional<std::vector<TypeSpec>> Types;
  PerfSummary Perf;
  double Confidence = 0;
  std::vector<FieldFact> Fields;
  std::vector<GlobalFact> Globals;
  std::vector<LocalFact> Locals;
  ConcurrencyFacts Concurrency;
  ArityFacts Arity;
};

struct AllocFacts {
  std::optional<bool> EscapesHeap, AliasesParams, MutatesParams, ReturnsSharedRef,
      RetainsParamRefs, FreshObject;
  std::string PointsTo;
};

struct UsageFact {
  std::string Kind, Operand, Detail;
};
struct CallFact {
  std::string Callee;
  std::vector<std::string> Bounds, Args;
  std::vector<UsageFact> Usage;
};
struct BodyHazard {
  std::string Kind, Detail;
  std::optional<verify::Span> Span;
};
struct ArgFact {
  std::string Key, Origin, Detail;
};
struct ReceiverFact {
  std::string Origin, Detail;
  bool Awaited = false;
  std::string Member;
};
struct CallSite {
  std::string Expression, Callee;
  int64_t Line = 0;
  std::vector<ArgFact> Args;
  std::string Guard, Awaited;
  std::vector<std::string> Checked;
  std::vector<UsageFact> Usage;
  std::optional<ReceiverFact> Receiver;
};

struct Extraction {
  Hash CodeHash;
  verify::Spec Spec;
  AllocFacts Alloc;
  std::vector<CallFact> Calls;
  std::vector<BodyHazard> Hazards;
  std::vector<CallSite> CallSites;
  std::vector<std::string> ReturnsCalls;
  bool Async = false;
  uint32_t Extractor = 0;
};

struct RuleRef {
  std::string Claim, Category, Status, Source;
};

struct RuleResult {
  std::string RuleID;
  verify::Category Category;
  std::string Status, Claim, Reason;
  verify::Severity Severity;
  double Confidence = 0;
  int64_t Distance = 0;
  std::optional<Span> SpanHint;
};

struct Verdict {
  Hash NodeHash;
  verify::Status Status;
  std::vector<RuleResult> Rules;
  int64_t BlastRadius = 0;
  uint32_t Extractor = 0;
  uint32_t Verifier = 0;
  int64_t UpdatedAt = 0;
};

struct SymbolRecord {
  std::string SymbolID;
  verify::Lang Lang;
  std::string RepoID, File;
  verify::Span Span;
  Hash CodeHash, SpecHash, NodeHash;
  std::string EnvironmentHash;
  std::vector<Hash> Callees;
  std::vector<std::string> OpaqueDeps;
};

struct TestImportBinding {
  std::string LocalName, ImportedName, Module;
};
struct TestCaseRecord {
  std::string ID, Name, QualifiedName, SourceText, Path;
  Lang Language;
  verify::Span Span;
  std::vector<std::string> CalleeRefs;
  std::vector<TestImportBinding> ImportBindings;
  bool Disabled = false, Focused = false;
};

struct LibraryContract {
  std::string Callee, Library, Returns, Nullable;
  std::vector<std::string> Raises, Effects;
  std::string Space, Semantics;
};

// JSON of the records, keys in declaration order with the omit rules of each record. Lists
// without the omit mark are written as [] when empty (readers accept null as well).
base::OrderedJson ToJson(const Hash& h);
base::OrderedJson ToJson(const Span& v);
base::OrderedJson ToJson(const Param& v);
base::OrderedJson ToJson(const Output& v);
base::OrderedJson ToJson(const ErrorModel& v);
base::OrderedJson ToJson(const IOSample& v);
base::OrderedJson ToJson(const Contract& v);
base::OrderedJson ToJson(const TypeSpec& v);
base::OrderedJson ToJson(const LoopFact& v);
base::OrderedJson ToJson(const PerfSummary& v);
base::OrderedJson ToJson(const FieldFact& v);
base::OrderedJson ToJson(const GlobalFact& v);
base::OrderedJson ToJson(const LocalFact& v);
base::OrderedJson ToJson(const UsageFact& v);
base::OrderedJson ToJson(const ArgFact& v);
base::OrderedJson ToJson(const ReceiverFact& v);
base::OrderedJson ToJson(const TestImportBinding& v);
base::OrderedJson ToJson(const Spec& v);
base::OrderedJson ToJson(const AllocFacts& v);
base::OrderedJson ToJson(const CallFact& v);
base::OrderedJson ToJson(const BodyHazard& v);
base::OrderedJson ToJson(const CallSite& v);
base::OrderedJson ToJson(const Extraction& v);
base::OrderedJson ToJson(const RuleRef& v);
base::OrderedJson ToJson(const RuleResult& v);
base::OrderedJson ToJson(const Verdict& v);
base::OrderedJson ToJson(const SymbolRecord& v);
base::OrderedJson ToJson(const TestCaseRecord& v);
base::OrderedJson ToJson(const LibraryContract& v);

// Model calls (in memory only).
struct LLMRequest {
  std::string File;
  int64_t LineStart = 0;
  std::string Name;
  LLMPurpose Purpose;
  std::string Symbol, System, Prompt;
  int64_t MaxTokens = 0;
};
struct LLMResponse {
  std::string Text, Thinking;
  int64_t TokensIn = 0, TokensOut = 0;
  std::string Model;
};
struct LLMCall {
  LLMPurpose Purpose;
  std::string Symbol;
};

class LLMClient {
 public:
  virtual ~LLMClient() = default;
  virtual base::Result<LLMResponse> Complete(const base::Context& ctx, const LLMRequest& req) = 0;
};

// Counts the calls made through it to an inner client, for pipeline telemetry. Shared by the tasks
// of one run.
class LLMSpy : public LLMClient {
 public:
  explicit LLMSpy(LLMClient* inner) : inner_(inner) {}
  // Forwards to the inner client; a call that returns a response is recorded with its tokens.
  base::Result<LLMResponse> Complete(const base::Context& ctx, const LLMRequest& req) override;
  // Recorded calls with this purpose; an empty purpose counts all of them.
  int64_t CallCount(std::string_view purpose) const;
  // The input and output token totals.
  std::pair<int64_t, int64_t> Tokens() const;

 private:
  LLMClient* inner_;
  mutable std::mutex mu_;
  std::vector<LLMCall> calls_;
  int64_t tokens_in_ = 0;
  int64_t tokens_out_ = 0;
};

// The value set of every fact written as a word, keyed by fact name, each in canonical order.
const std::map<std::string, std::vector<std::string>>& FactVocabulary();
// The facts whose value is a set of words: "effects", "sync_used", "spawns", "checked".
const std::vector<std::string>& FactSetKeys();
// A set-valued fact written canonically: the members in `key`'s vocabulary, in vocabulary
// order, joined by ",".
std::string CanonicalFactSet(std::string_view key, const std::vector<std::string>& members);

}  // namespace tessivane::verify
