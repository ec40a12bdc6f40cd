// The guardian: the one broker through which every model call of the program passes. It holds
// the model configuration (with the makers' managed provider merged into every copy handed out),
// resolves models and providers, scrubs personal data from what is sent, decides on the tool calls
// of models with the policy decision point, keeps an audit trail, reports each call to an
// observer and adds up token usage per swarm.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"  // caller facts are JSON values held by value
#include "internal/base/time.h"
#include "internal/core/vocabulary.h"
#include "internal/guardian/store/store.h"
#include "internal/guardian/text.h"
#include "internal/guardian/usage.h"
#include "internal/llm/llm.h"

namespace tessivane::data {
class DB;
}

namespace tessivane::guardian {

namespace audit {
class Logger;
struct Event;
}  // namespace audit
namespace pdp {
class Policy;
}
namespace pii {
class Scrubber;
}

using Config = store::Config;
using ConfigModel = store::ConfigModel;

// The identifier of the managed provider.
inline constexpr std::string_view kManagedProviderID = store::kManagedProviderID;
// The makers' hosted model gateway, used when no gateway address is given (a deployment setting).
inline constexpr std::string_view kHostedGatewayURL = "https://api.tessivane.com/v1";

// Facts about a caller (run, swarm and task ids, locked paths, policy overrides): a JSON object,
// copied into audit payloads. Null counts as absent.
using CallContext = base::Json;

// ---- Plug-ins ----------------------------------------------------------------------------------

// Receives every audit event after it was written.
class ActivityRecorder {
 public:
  virtual ~ActivityRecorder() = default;
  virtual void RecordGuardianActivity(std::string_view type, const base::OrderedJson& payload) = 0;
};

// Receives status changes for the user interface.
class StatusEmitter {
 public:
  virtual ~StatusEmitter() = default;
  virtual void EmitStatus(std::string_view source, std::string_view phase, std::string_view message,
                          bool thinking, base::Time at) = 0;
};

// One status change as a record.
struct StatusUpdate {
  std::string Source;
  std::string Phase;
  std::string Message;
  bool Thinking = false;
  base::Time At{};
};
base::OrderedJson ToJSON(const StatusUpdate& u);

// ---- Chat --------------------------------------------------------------------------------------

struct ChatRequest {
  std::string ModelID;  // empty: the default model
  std::vector<llm::Message> Messages;
  double Temperature = 0;
  bool TemperatureSet = false;
  int MaxTokens = 0;
  std::chrono::milliseconds Timeout{0};  // 0 or less: the default time-out
  std::string Source;
  CallContext Context;
  bool DisableTransportRetries = false;
  llm::ThinkingMode Thinking = llm::ThinkingDefault;
  llm::ThinkingTask Task;
  int ThinkingBudget = 0;
  llm::ContextMode ContextMode;
  bool SkipChecks = false;  // send the messages as they are: no scrubbing, no identity
  bool NoCache = false;
  llm::TextCallback OnThinkingDelta;
  llm::TextCallback OnContentDelta;
};
base::OrderedJson ToJSON(const ChatRequest& r);

struct ChatResponse {
  std::string Content;
  std::string Thinking;
  std::string Model;
  int64_t ElapsedMs = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
};
base::OrderedJson ToJSON(const ChatResponse& r);

// One finished model call, handed to the observer.
struct LLMCall {
  std::string Source;
  std::string Kind;  // "chat", "chat_with_tools" or "gateway"
  std::string ModelID;
  std::string Model;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t ElapsedMs = 0;
  int64_t ToolCalls = 0;
  std::string Err;
  bool TimedOut = false;
  std::string At;  // RFC 3339 with seconds and the zone offset
};
base::OrderedJson ToJSON(const LLMCall& c);

// Told when a chat call starts and ends; a caller puts one into the call's context.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  virtual void CallStarted() = 0;
  virtual void CallFinished() = 0;
};

// A context whose chat calls report to `observer`.
base::Context WithCallObserver(const base::Context& ctx, std::shared_ptr<CallObserver> observer);

// The identity instruction put in front of every checked chat.
std::string_view IdentityInstruction();

// ---- Tools -------------------------------------------------------------------------------------

struct ChatWithToolsRequest {
  std::string ModelID;
  std::string SystemPrompt;
  std::string UserPrompt;
  std::vector<llm::Message> Messages;
  std::shared_ptr<const llm::ToolRegistry> Tools;
  int MaxRounds = 0;
  int MaxToolCalls = 0;
  int HistoryCharBudget = 0;
  double Temperature = 0;
  bool TemperatureSet = false;
  int MaxTokens = 0;
  std::chrono::milliseconds Timeout{0};
  std::string Source;
  CallContext Context;
  bool DisableTransportRetries = false;
  llm::ThinkingMode Thinking = llm::ThinkingDefault;
  llm::ThinkingTask Task;
  int ThinkingBudget = 0;
  llm::ContextMode ContextMode;
  bool NoCache = false;
  llm::TextCallback OnThinkingDelta;
  llm::TextCallback OnContentDelta;
  std::function<void(const llm::ToolCallEvent&)> OnToolCall;
};
base::OrderedJson ToJSON(const ChatWithToolsRequest& r);

struct ChatWithToolsResponse {
  std::string Content;
  std::string Thinking;
  std::string Model;
  int64_t ElapsedMs = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t ToolCalls = 0;
  std::string FinishReason;
  std::vector<llm::Message> Messages;
};
base::OrderedJson ToJSON(const ChatWithToolsResponse& r);

// A failed tool loop still carries what it produced before the failure.
struct ChatWithToolsOutcome {
  ChatWithToolsResponse Response;
  std::optional<base::Error> Err;
  bool ok() const { return !Err.has_value(); }
};

// Runs one tool call: the caller's context and the raw JSON arguments.
using ToolRun = llm::ToolExecute;

struct ToolAuthorizationRequest {
  std::string Tool;
  std::string Args;  // raw JSON
  CallContext Context;
};

struct ToolExecuteRequest {
  std::string Tool;
  std::string Args;
  CallContext Context;
  ToolRun Run;
};

// A tool call refused by policy. Carried by a base::Error: find it with err.As<PolicyDenied>().
struct PolicyDenied : base::ErrorDetail {
  std::string Tool;
  std::string Rule;
  std::string Reason;
  // "guardian: blocked by <rule>: <reason>"
  std::string Text() const;
  base::Error ToError() const;
};

// ---- Provider validation -----------------------------------------------------------------------

struct ValidateProviderRequest {
  std::string ProviderID;
  std::string Kind;
  std::string BaseURL;
  std::string APIKey;  // empty or masked ("***..."): the stored key of ProviderID
  bool AllowPatch = false;
  bool VerifyInference = false;
};

class Guardian;

// ---- Gateway accounting ------------------------------------------------------------------------

// The audit trail and observer record of one model call that another component forwards to the
// provider itself. Finish records the outcome once, however often and from however many threads
// it is called. The broker that began it must outlive it.
class GatewayAccounting {
 public:
  // A new map holding the extra headers for the upstream call (none of its own).
  std::map<std::string, std::string> Headers() const;
  // Writes "llm.response" or, with an error, "llm.error", and tells the observer. Effective on
  // the first call only; negative counts count as 0.
  void Finish(const base::Context& ctx, int64_t input_tokens, int64_t output_tokens,
              const std::optional<base::Error>& err);

 private:
  friend class Guardian;
  GatewayAccounting() = default;

  Guardian* g_ = nullptr;
  std::string source_;
  std::string modelID_;
  std::string model_;
  std::map<std::string, std::string> headers_;
  std::chrono::steady_clock::time_point started_;
  std::once_flag once_;
};

// ---- The broker --------------------------------------------------------------------------------

class Guardian {
 public:
  // A broker over `store` (may be null): built-in policy rules only, a scrubber, the in-memory
  // usage tracker; no configuration loaded, no audit log, no managed provider.
  explicit Guardian(std::shared_ptr<store::Store> store = nullptr);
  ~Guardian();
  Guardian(const Guardian&) = delete;
  Guardian& operator=(const Guardian&) = delete;

  // -- configuration
  bool HasStore() const { return store_ != nullptr; }
  // Reads the configuration through the store and makes it active. Without a store: nothing.
  base::Status LoadConfig(const base::Context& ctx);
  // A copy of the active configuration (SchemaVersion 2 when none is loaded) merged with the
  // managed provider and its models.
  Config GetConfig() const;
  // Stores `cfg` less every managed entry, makes it active and signals a catalogue change.
  // Without a store the configuration is kept in memory only.
  base::Status SaveConfig(const base::Context& ctx, const Config* cfg);
  store::Status Status() const;

  // -- models
  // The resolved model and its provider; the default model for an empty id; ids the
  // configuration does not know go to the managed provider when one is set.
  base::Result<std::pair<core::LLMModel, core::LLMProvider>> ResolveModel(
      std::string_view model_id) const;
  // The current catalogue-change signal: a context that ends at the next catalogue change.
  base::Context CatalogChanged();
  // True as soon as `model_id` resolves; false when `timeout` passes or `ctx` ends first.
  bool WaitForModel(const base::Context& ctx, std::string_view model_id,
                    std::chrono::nanoseconds timeout);

  // -- providers
  base::Result<llm::TestResult> TestProvider(const base::Context& ctx,
                                             std::string_view provider_id);
  base::Result<llm::TestResult> TestProviderModel(const base::Context& ctx,
                                                  std::string_view provider_id,
                                                  std::string_view model_name);
  llm::ValidateResult ValidateProvider(const base::Context& ctx,
                                       const ValidateProviderRequest& req);

  // -- status and plug-ins
  void SetActivityRecorder(std::shared_ptr<ActivityRecorder> r);
  void SetStatusEmitter(std::shared_ptr<StatusEmitter> e);
  // Passes one status change to the emitter; a zero time becomes the current time.
  void EmitStatus(std::string_view source, std::string_view phase, std::string_view message,
                  bool thinking, base::Time at = {});
  void StatusStep(std::string_view source, std::string_view phase, std::string_view message);
  void StatusThinking(std::string_view source, std::string_view message);
  void SetLLMObserver(std::function<void(const LLMCall&)> observer);

  // -- managed provider
  void SetManagedProvider(std::string_view base_url, std::string_view key);
  void SetManagedProviderPinned(std::string_view base_url, std::string_view key);
  // Raises the epoch, removes the managed provider and signals a catalogue change.
  void UnpinManagedProvider();
  uint64_t ManagedEpoch() const;
  // Installs and pins the managed provider only when the epoch is still `epoch`; returns
  // whether it did. A successful pin signals a catalogue change.
  bool SetManagedProviderPinnedIfEpoch(std::string_view base_url, std::string_view key,
                                       uint64_t epoch);
  // The base address, key and true of a pinned managed provider; empty and false otherwise.
  std::tuple<std::string, std::string, bool> ManagedEndpoint() const;
  bool ManagedProviderPinned() const;
  // A managed provider is present and its key is not blank.
  bool ManagedProviderConfigured() const;
  // Removes the seeded local provider and its models and saves; returns whether it did.
  base::Result<bool> PurgeSeededLocalProvider(const base::Context& ctx);
  // Stores provisioned memory-service settings when they differ; returns whether it did.
  base::Result<bool> ApplyProvisionedRecollo(const base::Context& ctx, std::string_view api_url,
                                             std::string_view api_key);

  // -- audit
  // Attaches the audit log over the central database and makes sure its table exists.
  base::Status WireAudit(std::shared_ptr<data::DB> db);
  base::Result<std::vector<audit::Event>> ListAudit(const base::Context& ctx, int limit);

  // -- workspace goals
  // The goal preflight without a manifest.
  base::Status PreflightWorkspaceGoal(const base::Context& ctx, std::string_view goal,
                                      const std::map<std::string, bool>& seeded,
                                      const base::Json& audit_context);
  // The goal decision as a conflict error (nothing when allowed), audited once as
  // "workspace.preflight" with a summary and digest of the manifest.
  base::Status PreflightWorkspaceGoalWithManifest(
      const base::Context& ctx, std::string_view goal, const std::map<std::string, bool>& seeded,
      const std::optional<core::WorkspaceDeliverableManifest>& manifest,
      const base::Json& audit_context);

  // -- chat
  base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& req);
  ChatWithToolsOutcome ChatWithTools(const base::Context& ctx, const ChatWithToolsRequest& req);

  // -- tools
  // Nothing on permission; a PolicyDenied error on refusal. Every decision is audited.
  base::Status AuthorizeTool(const base::Context& ctx, const ToolAuthorizationRequest& req);
  // Runs the handler behind AuthorizeTool and audits its result.
  base::Result<std::string> ExecuteTool(const base::Context& ctx, const ToolExecuteRequest& req);
  // A copy of the tool whose handler runs through ExecuteTool with `context`.
  llm::Tool WrapTool(const llm::Tool& tool, const CallContext& context);
  // A new registry of wrapped tools in the same order; null for a null registry.
  base::Result<std::shared_ptr<llm::ToolRegistry>> WrapRegistry(
      const std::shared_ptr<const llm::ToolRegistry>& registry, const CallContext& context);

  // -- gateway accounting and usage
  base::Result<std::unique_ptr<GatewayAccounting>> BeginGatewayAccounting(const base::Context& ctx,
                                                                          std::string_view model_id,
                                                                          std::string_view source);
  // Replaces the usage tracker; null leaves the current one.
  void SetUsageTracker(std::shared_ptr<UsageTracker> tracker);
  core::TokenUsage SwarmUsage(std::string_view key) const;
  void ResetSwarmUsage(std::string_view key);

 private:
  friend class GatewayAccounting;

  // Stores `cfg` less every managed entry and makes it active; the caller holds saveMu_.
  base::Status saveLocked(const base::Context& ctx, const Config& cfg);
  void setManagedProvider(std::string_view base_url, std::string_view key, bool pinned);
  // Closes the catalogue-change signal and forgets it; the caller holds mu_ for writing.
  void fireCatalogLocked();
  // Writes one event to the audit log, the trace and the activity recorder. Never fails.
  void auditEvent(const base::Context& ctx, std::string_view type, base::OrderedJson payload);
  void emitLLMCall(LLMCall call);
  // The scrubbed text and the kinds replaced; the text itself without a scrubber.
  std::pair<std::string, std::vector<std::string>> scrub(std::string_view text) const;
  // A text fit for an audit payload: scrubbed, trimmed and cut.
  std::string auditText(std::string_view text) const;
  // An error text fit for an audit payload: scrubbed and cut.
  std::string auditError(std::string_view text) const;
  std::string toolArgsAuditPreview(std::string_view tool, std::string_view args) const;
  void recordUsage(const CallContext& ctx, const core::LLMModel& model, int64_t input,
                   int64_t output);

  const std::shared_ptr<store::Store> store_;
  // Serialises saves, so the stored and the active configuration are the same one.
  std::mutex saveMu_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Config> cfg_;
  std::unique_ptr<audit::Logger> audit_;
  const std::unique_ptr<pdp::Policy> policy_;
  const std::unique_ptr<pii::Scrubber> scrubber_;
  std::shared_ptr<ActivityRecorder> activity_;
  std::shared_ptr<StatusEmitter> status_;
  std::shared_ptr<const std::function<void(const LLMCall&)>> llmObserver_;
  std::shared_ptr<UsageTracker> usage_;
  std::optional<core::LLMProvider> managedProvider_;
  std::vector<ConfigModel> managedModels_;
  bool managedPinned_ = false;
  uint64_t managedEpoch_ = 0;
  std::optional<std::pair<base::Context, base::CancelFunc>> catalogCh_;
};

// Nothing when the goal may run on the workspace; else a terminal policy conflict naming the
// seeded files the goal would delete. Writes no audit event.
base::Status WorkspaceGoalPolicyConflictWithManifest(
    std::string_view goal, const std::map<std::string, bool>& seeded,
    const std::optional<core::WorkspaceDeliverableManifest>& manifest);

namespace detail {
// The managed provider for a gateway address and key, and a fresh copy of its model table.
std::pair<core::LLMProvider, std::vector<ConfigModel>> buildManagedProvider(
    std::string_view base_url, std::string_view key);
// `cfg` with the managed provider first among the providers, its models first among the models
// and the default model ids moved onto managed models where needed; unchanged without provider.
Config withManagedProvider(const std::optional<core::LLMProvider>& provider,
                           const std::vector<ConfigModel>& models, Config cfg);
// `cfg` without managed providers, providers "tessivane", managed models and their models.
Config withoutManagedEntries(Config cfg);
// The shell tool name of `tool` (trimmed, lower-cased), or empty text for other tools.
std::string canonicalShellToolName(std::string_view tool);
// The model client's forms of a provider (kind normalised) and of a resolved model.
llm::Provider clientProvider(const core::LLMProvider& p);
llm::Model clientModel(const core::LLMModel& m, const core::LLMProvider& p);
// Messages as JSON: role, content and, when present, images.
base::OrderedJson messagesJSON(const std::vector<llm::Message>& msgs);
// The messages with their contents passed through `scrub`, and the kinds it replaced in order.
std::pair<std::vector<llm::Message>, std::vector<std::string>> scrubMessages(
    const std::function<std::pair<std::string, std::vector<std::string>>(std::string_view)>& scrub,
    const std::vector<llm::Message>& msgs);
// Replaces every string of `root` by `scrub` of it; structures nested deeper than 64 levels
// are replaced by a note.
void scrubJSONStrings(base::OrderedJson& root,
                      const std::function<std::string(std::string_view)>& scrub);
// The system prompt, the user prompt (both trimmed, when not empty) and the messages.
std::vector<llm::Message> normalizedToolMessages(const ChatWithToolsRequest& req);
}  // namespace detail

}  // namespace tessivane::guardian
