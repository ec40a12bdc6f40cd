// The model client: every model call of the program ends in Chat or ChatWithTools.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/llm/wire.h"

namespace tessivane::llm {

// ---- Thinking ----------------------------------------------------------------------------------

enum class ThinkingMode : int {
  ThinkingDefault = 0,
  ThinkingOff = 1,
  ThinkingOn = 2,
  ThinkingLow = 3
};
inline constexpr ThinkingMode ThinkingDefault = ThinkingMode::ThinkingDefault;
inline constexpr ThinkingMode ThinkingOff = ThinkingMode::ThinkingOff;
inline constexpr ThinkingMode ThinkingOn = ThinkingMode::ThinkingOn;
inline constexpr ThinkingMode ThinkingLow = ThinkingMode::ThinkingLow;

using ThinkingTask = std::string;
using ReasoningEffort = std::string;
using ContextMode = std::string;

struct ThinkingProfile {
  ThinkingMode Mode = ThinkingDefault;
  ReasoningEffort Effort;
  int Budget = 0;
};

// Splits reasoning blocks written inline between reasoning tags off a text: returns
// {thinking, answer}.
std::pair<std::string, std::string> SplitThinking(std::string_view text);

using TextCallback = std::function<void(std::string_view)>;

// ---- Chat --------------------------------------------------------------------------------------

struct ChatParams {
  llm::Provider Provider;
  llm::Model Model;
  std::vector<Message> Messages;
  double Temperature = 0;
  bool TemperatureSet = false;
  int MaxTokens = 0;
  std::chrono::milliseconds Timeout{0};
  std::string DebugLabel;
  bool DisableTransportRetries = false;
  ThinkingMode Thinking = ThinkingDefault;
  ThinkingTask Task;
  int ThinkingBudget = 0;
  llm::ContextMode ContextMode;
  bool NoCache = false;
  std::map<std::string, std::string> ExtraHeaders;
  TextCallback OnThinkingDelta;
  TextCallback OnContentDelta;
};

struct ChatResult {
  std::string Content;
  std::string Thinking;
  std::string ProviderID;
  std::string Model;
  int64_t ElapsedMs = 0;
  int InputTokens = 0;
  int OutputTokens = 0;
  int CachedTokens = 0;
};

base::Result<ChatResult> Chat(const base::Context& ctx, const ChatParams& p);

// ---- Tools -------------------------------------------------------------------------------------

using ToolExecute =
    std::function<base::Result<std::string>(const base::Context&, std::string_view args)>;

struct Tool {
  std::string Name;
  std::string Description;
  std::string Parameters;  // JSON schema as raw JSON text; may be empty
  ToolExecute Execute;
};

class ToolRegistry {
 public:
  base::Status Register(std::string name, std::string description, std::string parameters,
                        ToolExecute execute);
  int Len() const { return static_cast<int>(order_.size()); }
  std::optional<Tool> Get(std::string_view name) const;
  const Tool* Find(std::string_view name) const;
  std::vector<std::string> Names() const { return order_; }

 private:
  std::map<std::string, Tool, std::less<>> tools_;
  std::vector<std::string> order_;
};
std::shared_ptr<ToolRegistry> NewToolRegistry();

// Register on an absent registry fails with "llm: nil ToolRegistry".
base::Status Register(ToolRegistry* r, std::string name, std::string description,
                      std::string parameters, ToolExecute execute);

struct ToolCallEvent {
  std::string Name;
  std::string Arguments;
  std::string Result;
  std::optional<base::Error> Err;
};

// A tool refused by policy. Carried by a base::Error (find it with err.As<PolicyConflictError>()).
struct PolicyConflictError : base::ErrorDetail {
  std::string Rule;
  std::string Reason;
  std::string Action;
  bool Terminal = false;
  std::string Text() const;
  base::Error ToError() const;
};

struct ToolChatParams {
  llm::Provider Provider;
  llm::Model Model;
  std::vector<Message> Messages;
  double Temperature = 0;
  bool TemperatureSet = false;
  int MaxTokens = 0;
  std::chrono::milliseconds Timeout{0};
  std::string DebugLabel;
  bool DisableTransportRetries = false;
  ThinkingMode Thinking = ThinkingDefault;
  ThinkingTask Task;
  int ThinkingBudget = 0;
  llm::ContextMode ContextMode;
  bool NoCache = false;
  std::map<std::string, std::string> ExtraHeaders;
  TextCallback OnThinkingDelta;
  TextCallback OnContentDelta;
  std::string SystemPrompt;
  std::string UserPrompt;
  std::shared_ptr<const ToolRegistry> Tools;
  int MaxRounds = 0;
  int MaxToolCalls = 0;
  int HistoryCharBudget = 0;
  std::function<void(const ToolCallEvent&)> OnToolCall;
};

struct ToolChatResult {
  std::string Content;
  std::string Thinking;
  std::string ProviderID;
  std::string Model;
  int64_t ElapsedMs = 0;
  int InputTokens = 0;
  int OutputTokens = 0;
  int CachedTokens = 0;
  std::vector<Message> Messages;
  int ToolCalls = 0;
  std::string FinishReason;
};

// On a request failure and on a policy conflict both a partial result and the error come back.
struct ToolChatOutcome {
  ToolChatResult Result;
  std::optional<base::Error> Err;
  bool ok() const { return !Err.has_value(); }
};
ToolChatOutcome ChatWithTools(const base::Context& ctx, const ToolChatParams& p);

// ---- Model listing and provider validation ----------------------------------------------------

struct TestResult {
  bool OK = false;
  std::string Error;
  int64_t ElapsedMs = 0;
  std::vector<std::string> Models;
};
struct ValidateResult {
  bool OK = false;
  std::string BaseURL;
  bool Patched = false;
  std::vector<std::string> Models;
  std::string Error;
};
std::string ToJSON(const TestResult& r);
std::string ToJSON(const ValidateResult& r);

base::Result<std::vector<std::string>> ListModels(const base::Context& ctx, std::string_view id,
                                                  std::string_view name, std::string_view kind,
                                                  std::string_view baseURL,
                                                  std::string_view apiKey);
TestResult TestProvider(const base::Context& ctx, std::string_view id, std::string_view name,
                        std::string_view kind, std::string_view baseURL, std::string_view apiKey);
base::Result<TestResult> TestModel(const base::Context& ctx, std::string_view id,
                                   std::string_view name, std::string_view kind,
                                   std::string_view baseURL, std::string_view apiKey,
                                   std::string_view modelID);
ValidateResult ValidateProvider(const base::Context& ctx, std::string_view id,
                                std::string_view name, std::string_view kind,
                                std::string_view baseURL, std::string_view apiKey, bool allowPatch,
                                bool verifyInference);

// ---- Context windows and token budgets ---------------------------------------------------------

const base::Error& ErrContextBudgetExhausted();  // "llm: context window budget exhausted"

int InferContextWindow(std::string_view model);
int InferProviderContextWindow(const Provider& p, std::string_view model);
void RegisterContextWindow(const Provider& p, std::string_view model, int window);
int EffectiveContextSafetyMargin(int window);
int ContextPromptCeiling(std::string_view model);
int OutputTokenBudget(int window, int promptTokens, int requested);
int PromptByteBudget(std::string_view model, int reservedOutputTokens);
int ToolHistoryCharBudget(const Provider& p, std::string_view model);
int EstimatePromptTokens(const std::vector<Message>& msgs);
double ContextUtilization(const std::vector<Message>& msgs, std::string_view model);
int DefaultOutputForAgentRole(std::string_view role);
std::string WithoutConversationContext(std::string_view prompt);
std::string CompactUTF8Section(std::string_view text, int budget);
std::string UTF8OmissionMarker(std::string_view omitted);

// ---- Retry -------------------------------------------------------------------------------------

struct GOAWAYInfo {
  uint32_t LastStreamID = 0;
  std::string ErrCode;
  int RequestsOnConn = 0;
  bool IsGOAWAY = false;
};
GOAWAYInfo ParseGOAWAY(const base::Error* err);
void ReportGOAWAY(const base::Error* err, std::string_view host, std::string_view model);
nlohmann::json GOAWAYProperties(const GOAWAYInfo& g, std::string_view host, std::string_view model);

// Product analytics sink for GOAWAY reports; the analytics package installs its Track here.
using TrackFunc = std::function<void(std::string_view event, const nlohmann::json& props)>;
void SetTrackFunc(TrackFunc fn);

// ---- Reply extraction --------------------------------------------------------------------------

const base::Error& ErrNoJSONValue();  // "llm: no JSON value found in response"

// Decodes the first usable JSON value of a reply into `target` through `decode` (which receives
// the parsed value with object keys as given and returns an error for a value of the wrong shape).
using JSONDecodeFunc = std::function<base::Status(const nlohmann::json&)>;
base::Status ExtractJSON(std::string_view reply, const JSONDecodeFunc& decode);
// Decodes into a type that nlohmann can convert to, as Go's decoder would: object keys match the
// target's field names without regard to case, unknown keys are ignored, and fields the value
// lacks keep their defaults. Field names and defaults come from the JSON form of a default
// target where it has one; a decoder that asks for a key by name is also answered from a key
// that differs only in case.
template <typename T,
          typename = std::enable_if_t<!std::is_same_v<std::remove_cv_t<T>, JSONDecodeFunc>>>
base::Status ExtractJSON(std::string_view reply, T& target);
std::string ExtractJSONValue(std::string_view reply);
std::string RepairJSON(std::string_view text);

struct JudgeEvidence {
  int Line = 0;
  std::string Quote;
};
struct JudgeResult {
  std::string ID;
  std::string Analysis;
  bool Pass = false;
  std::string Reason;
  std::string Facts;
  std::string Why;
  std::string Severity;
  std::vector<JudgeEvidence> Evidence;
};
base::Result<std::vector<JudgeResult>> ExtractJudgeResults(std::string_view reply);

// ---- Transports --------------------------------------------------------------------------------

// Sends a request through the process's shared model transport (the two routed connection pools
// with their connection attribution), for model traffic that does not go through Chat: the local
// model gateway's upstream client and the services layer. The exchange runs on the calling thread.
base::Result<base::HttpResponse> SharedTransportDo(const base::Context& ctx,
                                                   const base::HttpRequest& req);
base::Status SharedTransportStream(const base::Context& ctx, const base::HttpRequest& req,
                                   base::HttpHeadersCallback onHeaders,
                                   base::HttpChunkCallback onChunk);

// Closes the idle connections of the short-idle pool now.
void CloseCloudflareIdleConnections();

// Requests sent on this thread while the scope lives are attributed to this label and model.
class WithConnAttribution {
 public:
  WithConnAttribution(std::string label, std::string model);
  ~WithConnAttribution();
  WithConnAttribution(const WithConnAttribution&) = delete;
  WithConnAttribution& operator=(const WithConnAttribution&) = delete;

 private:
  std::string prevLabel_, prevModel_;
  bool prevSet_;
};

// Host names of the hosted model endpoint and gateway (deployment settings). The gateway host
// also decides streamForManagedGuardian.
struct HostedEndpoints {
  std::string EndpointHost;
  std::string GatewayHost;
};
void SetHostedEndpoints(HostedEndpoints h);
HostedEndpoints GetHostedEndpoints();

// ---- Transport observation ---------------------------------------------------------------------

struct TransportEvent {
  std::string Kind;
  std::string Class;
  int Status = 0;
  std::string Host;
  std::string Path;
  std::string Method;
  std::string Model;
  std::string Label;
  std::string BodySnippet;
  std::string Peek;
  int PeekBytes = 0;
  std::string ALPN;
  bool Reused = false;
  std::string Remote;
  int64_t InFlight = 0;
  uint64_t ConnID = 0;
  int ConnRequests = 0;
  std::chrono::nanoseconds ConnAge{0};
  std::chrono::nanoseconds IdleFor{0};
  int LastStatus = 0;
  std::chrono::nanoseconds LastEndedAgo{0};
  int Conns = 0;
  std::string Candidates;
  bool Headerless = false;
  int Count = 0;
  std::string Note;
};
using TransportEventHandler = std::function<void(const TransportEvent&)>;
// Installs the process-wide handler and returns the previous one. An empty handler removes it.
TransportEventHandler SetTransportEventHandler(TransportEventHandler handler);

// A log output; the process log writes every record through one.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void Write(std::string_view chunk) = 0;
};
std::shared_ptr<LogWriter> WrapLogWriter(std::shared_ptr<LogWriter> w);
// The output the package writes its log lines to (enriched). Replaceable, for the program's
// start-up and for tests.
void SetLogOutput(std::shared_ptr<LogWriter> w);
std::shared_ptr<LogWriter> LogOutput();

void NoteHTTPClientCandidate(std::string_view name, std::string_view baseURL);
void NoteDevAssetProxyFromEnv(const std::function<std::string(std::string_view)>& lookup);

}  // namespace tessivane::llm

#include "internal/llm/extract_impl.h"
