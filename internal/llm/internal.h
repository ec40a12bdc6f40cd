// Package-private parts of the model client, shared between its files and its tests.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/llm/json_go.h"
#include "internal/llm/llm.h"

namespace tessivane::llm::detail {

// ---- wire forms --------------------------------------------------------------------------------

struct wireFunctionCall {
  std::string Name;
  std::string Arguments;
};
struct wireToolCall {
  std::string ID;
  std::string Type;
  wireFunctionCall Function;
};
struct wireContentPart {
  std::string Type;
  std::string Text;
  std::optional<std::string> ImageURL;
};
struct wireMessage {
  std::string Role;
  std::optional<std::string> Content;  // null when absent
  std::vector<wireContentPart> Parts;  // sent in place of Content when not empty
  std::vector<wireToolCall> ToolCalls;
  std::string ToolCallID;
  std::string Name;
};
struct wireToolSpec {
  std::string Type;  // "function"
  std::string Name;
  std::string Description;
  std::string Parameters;  // raw JSON
};

struct wireChatBody {
  std::string Model;
  std::vector<wireMessage> Messages;
  std::vector<wireToolSpec> Tools;
  std::optional<nlohmann::json> ToolChoice;
  std::optional<double> Temperature;
  std::optional<int> MaxTokens;
  bool Stream = false;
  bool StreamIncludeUsage = false;
  std::optional<nlohmann::json> ChatTemplateKwargs;  // object
  std::optional<std::string> ReasoningEffort;
  int ThinkingTokenBudget = 0;
  std::optional<nlohmann::ordered_json> Reasoning;
  std::optional<nlohmann::ordered_json> Thinking;
  bool NoCache = false;
};

struct wireRespMessage {
  std::string Role;
  std::optional<std::string> Content;
  std::optional<std::string> ReasoningContent;
  std::optional<std::string> Reasoning;
  std::vector<wireToolCall> ToolCalls;
};
struct wireChoice {
  wireRespMessage Message;
  std::string FinishReason;
};
struct wireUsage {
  int PromptTokens = 0;
  int CompletionTokens = 0;
  int TotalTokens = 0;
  std::optional<int> CachedTokens;  // prompt_tokens_details.cached_tokens
  int cached() const { return CachedTokens.value_or(0); }
};
struct wireChatResp {
  std::vector<wireChoice> Choices;
  wireUsage Usage;
};

ojson ToJSONValue(const wireToolCall& c);
ojson ToJSONValue(const wireMessage& m);
// A tool spec as it stands in a request body.
base::Result<std::string> encodeToolSpec(const wireToolSpec& s);
base::Result<std::string> EncodeBody(const wireChatBody& b);
std::string EncodeMessage(const wireMessage& m);
ojson ToJSONValue(const wireChatResp& r);
base::Result<wireChatResp> DecodeChatResp(std::string_view body);
base::Result<wireToolCall> DecodeToolCall(const nlohmann::json& j);

wireMessage toWireMessage(const Message& m);
std::string imageDataURL(const ImageData& img);
std::string chatCompletionsURL(const Provider& p);
std::string ensureV1(std::string_view url);
std::string joinDebugLabel(std::string_view a, std::string_view b);
using HeaderList = std::vector<std::pair<std::string, std::string>>;
void setHeader(HeaderList& h, std::string_view name, std::string_view value);
void applyExtraHeaders(HeaderList& h, const std::map<std::string, std::string>& extra);
void captureRequest(std::string_view body, std::string_view label, std::string_view model);
// Why a request to `url` cannot be built (a control character in it, no scheme before its
// first ":"), or nothing when it can.
std::optional<base::Error> requestURLError(std::string_view url);
// Why a header list cannot be sent (a name that is not a token, a value with a control
// character other than a tab), or nothing when it can.
std::optional<std::string> invalidHeaderReason(const HeaderList& h);
std::vector<Message> wireMessagesToPublic(const std::vector<wireMessage>& msgs);

// ---- text helpers ------------------------------------------------------------------------------

std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
bool Contains(std::string_view s, std::string_view p);
std::string GoQuote(std::string_view s);                 // Go's %q
std::string FormatDuration(std::chrono::nanoseconds d);  // Go's Duration.String
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
std::string Itoa(int64_t v);

// ---- thinking ----------------------------------------------------------------------------------

extern const std::vector<std::string_view> kReasoningTags;
std::optional<ThinkingProfile> thinkingProfileFor(std::string_view task);
ThinkingProfile resolveThinkingProfile(ThinkingMode mode, std::string_view task, int budget);
void applyThinkingProfile(wireChatBody& body, std::string_view kind, ThinkingMode mode,
                          std::string_view effort, int budget);
std::pair<int, int> openTag(std::string_view text, std::string_view name);
std::pair<int, int> closeTag(std::string_view text, std::string_view name);
std::pair<std::string, std::string> resolveMessageParts(
    const std::optional<std::string>& content, const std::optional<std::string>& reasoning);
std::optional<std::string> pickReasoning(const std::optional<std::string>& reasoningContent,
                                         const std::optional<std::string>& reasoning);

// ---- streaming ---------------------------------------------------------------------------------

struct TagMatch {
  int start = -1;
  int end = -1;
};
TagMatch earliestOpenTag(std::string_view text);
std::string_view openTagNameAt(std::string_view text, size_t pos);
TagMatch earliestCloseTag(std::string_view text);
// The tags a held text is checked against: either kind, or only opening or closing tags.
enum class TagForm { any, opening, closing };
std::pair<std::string_view, std::string_view> splitEmittable(std::string_view text,
                                                             TagForm form = TagForm::any);
bool couldBeReasoningTagPrefix(std::string_view text, TagForm form = TagForm::any);

class inlineThinkStreamer {
 public:
  inlineThinkStreamer(TextCallback onThinking, TextCallback onContent)
      : onThinking_(std::move(onThinking)), onContent_(std::move(onContent)) {}
  void feed(std::string_view piece);
  void flush() { process(true); }
  void emitThinkingDirect(std::string_view piece) { emitThinking(piece); }
  const std::string& answer() const { return answer_; }
  const std::string& thinking() const { return thinking_; }

 private:
  void process(bool final);
  void emitThinking(std::string_view piece);
  void emitContent(std::string_view piece);
  TextCallback onThinking_, onContent_;
  std::string buf_;
  bool inside_ = false;
  // What the held text waits for: the ">" of an opening tag at its start, or the ">" (after
  // blanks) of a closing tag whose name is complete.
  enum class waitFor { nothing, openEnd, closeEnd } wait_ = waitFor::nothing;
  std::string answer_, thinking_;
};

struct wireChunkDelta {
  std::optional<std::string> Content, ReasoningContent, Reasoning, Thinking;
  struct ToolCallFragment {
    int Index = 0;
    std::string ID, Type, Name, Arguments;
  };
  std::vector<ToolCallFragment> ToolCalls;
};
struct wireChatChunk {
  bool HasChoice = false;
  wireChunkDelta Delta;
  std::string FinishReason;
  std::optional<wireUsage> Usage;
  std::optional<std::string> reasoningDelta() const;
};
base::Result<wireChatChunk> DecodeChunk(std::string_view payload);

class streamAccumulator {
 public:
  explicit streamAccumulator(inlineThinkStreamer* s) : streamer_(s) {}
  void add(const wireChatChunk& c);
  void addToolCall(const wireChunkDelta::ToolCallFragment& f);
  wireChatResp result();
  // Bytes of text (and per-call overhead) gathered so far: what the attempt holds in memory.
  size_t heldBytes() const { return held_; }

 private:
  inlineThinkStreamer* streamer_;
  size_t held_ = 0;
  std::string reasoning_;
  std::map<int, wireToolCall> calls_;
  std::vector<int> order_;
  std::string finish_;
  wireUsage usage_;
};

// ---- budgets -----------------------------------------------------------------------------------

int wireMsgChars(const wireMessage& m);
int wireMessageJSONBytes(const wireMessage& m);
int wireToolSpecsJSONBytes(const std::vector<wireToolSpec>& specs);
int estimateWirePromptTokens(const std::vector<wireMessage>& msgs,
                             const std::vector<wireToolSpec>& specs, bool conservative);
int estimateWireMeasuredPromptTokens(const std::vector<wireMessage>& msgs,
                                     const std::vector<wireToolSpec>& specs);
base::Result<int> resolveWireMaxTokensWithFallback(const Provider& p, std::string_view model,
                                                   int estimate, int measured, int requested);
bool isContextOverflowMessage(std::string_view text);
struct OverflowCorrection {
  int maxTokens = 0;
  int window = 0;
  bool usable = false;
};
OverflowCorrection correctOverflowMaxTokens(std::string_view body, int promptEstimate,
                                            int currentMax);
int promptCeiling(int window);
void resetContextWindowsForTest();

// ---- retry -------------------------------------------------------------------------------------

std::chrono::nanoseconds retryBackoff(int attempt, int64_t floorMs);
int64_t goawayRetryFloorMS(const base::Error& err);
int64_t parseRetryAfterHeader(std::string_view value, std::chrono::system_clock::time_point now);
base::Error transportHTTPError(int status, std::string_view body, int64_t retryAfterMs);
std::string hostOf(std::string_view url);

// The sleeper used for back-off waits; replaceable by tests. Returns the context's error when it
// ends first.
using Sleeper = std::function<base::Status(const base::Context&, std::chrono::nanoseconds)>;
Sleeper SetSleeperForTest(Sleeper s);
base::Status sleepBackoff(const base::Context& ctx, std::chrono::nanoseconds d);

// ---- traces ------------------------------------------------------------------------------------

std::string currentDebugTraceDir();
std::string sanitizeLabel(std::string_view label);
std::string traceID(std::chrono::system_clock::time_point now);

class chatCompletionTrace {
 public:
  chatCompletionTrace() = default;
  chatCompletionTrace(const Provider& p, std::string_view endpoint,
                      std::chrono::milliseconds timeout, std::string_view body,
                      std::string_view label, std::string_view model);
  void finish(int status, std::string_view respBody, const base::Error* err);
  bool enabled() const { return !dir_.empty(); }

 private:
  std::string dir_;
  std::chrono::steady_clock::time_point start_;
  ojson payload_;
};

// Environment lookup of the package (replaceable by tests).
using EnvLookup = std::function<std::string(std::string_view)>;
EnvLookup SetEnvLookupForTest(EnvLookup fn);
std::string getenv(std::string_view name);

// ---- HTTP transport ----------------------------------------------------------------------------

struct HttpRequest {
  std::string Method = "POST";
  std::string URL;
  HeaderList Headers;
  std::string Body;
  std::chrono::milliseconds Timeout{60000};
  bool SetUserAgent = true;  // false: the library's default User-Agent goes out
};

struct HttpResponseHead {
  int Status = 0;
  HeaderList Headers;                               // names as received
  std::string Header(std::string_view name) const;  // case-insensitive
};

// Receives a response: OnHead once (final status and headers), then OnBody with each piece of
// the body. OnBody returning false stops the transfer without an error.
struct HttpSink {
  std::function<void(const HttpResponseHead&)> OnHead;
  std::function<bool(std::string_view)> OnBody;
};

struct reqTraceState {
  std::string label;
  std::string model;
  std::string alpn;
  bool reused = false;
  std::string remote;
};

// Result of one exchange: an error means no complete response (transport failure or a failure
// while reading the body; HeadReceived tells which).
struct HttpOutcome {
  bool HeadReceived = false;
  std::optional<base::Error> Err;
};

// Sends one request through the shared transport, on the calling thread. Cancelling `ctx` ends the
// exchange at once with the context's error. `trace` receives the connection facts.
HttpOutcome RoundTrip(const base::Context& ctx, const HttpRequest& req, HttpSink& sink,
                      reqTraceState* trace);

void noteCloudflareRequestStart(std::string_view host);
void noteCloudflareRequestEnd(std::string_view host);
bool shortIdleHost(std::string_view host);
int cachedClientCount();
int openConnectionCount(std::string_view dialAddr);
void httpClientFor(std::chrono::milliseconds timeout);  // registers the time-out (log line)

struct connRequest {
  uint64_t token = 0;
  std::string method, host, path, label, model;
  int status = 0;
  std::chrono::steady_clock::time_point start{}, end{};
};
struct connSnapshot {
  uint64_t id = 0;
  std::string dialAddr;
  std::chrono::steady_clock::time_point dialTime{};
  std::string remote;
  std::string alpn;
  int requests = 0;
  std::optional<connRequest> last;
  std::optional<std::chrono::steady_clock::time_point> idleSince;
};

std::optional<connSnapshot> connForCurrentTask();
std::string redactSecret(std::string_view text, std::string_view secret);

// ---- observation -------------------------------------------------------------------------------

void ensureLogEnricher();
void logLine(std::string_view line);
void observeRequest(std::string_view host, reqTraceState& st, std::string_view body,
                    std::string_view label, std::string_view model);
void observeHTTPResult(const HttpRequest* req, int status, std::string_view body,
                       const reqTraceState& st);
void emitTransportEvent(const TransportEvent& e);
int64_t inFlightRequests();
std::string roundDur(std::chrono::nanoseconds d);
std::string formatRequestErrorLog(const TransportEvent& e);
std::string formatIdleLog(const TransportEvent& e);
std::string redactPeek(std::string_view p);
int parseStatusFromPeek(std::string_view p);
bool isHeaderlessHTTPResponse(std::string_view p);
std::optional<std::string> extractQuotedPeek(std::string_view chunk);
TransportEvent idleEvent(std::string_view peek, const connSnapshot* c,
                         std::chrono::steady_clock::time_point now);
void noteIdleUnsolicited(TransportEvent ev, std::string prefix, std::shared_ptr<LogWriter> out);
void flushIdleBurstsForTest();
std::string registeredHTTPClientCandidates();
void resetCandidatesForTest();
// Called by the transport when bytes sat unread on an idle pooled connection.
void reportIdleBytes(std::string_view peek, const connSnapshot& snap);

// ---- chat --------------------------------------------------------------------------------------

struct chatCompletionRequest {
  std::string Model;
  std::vector<wireMessage> Messages;
  const ToolRegistry* Tools = nullptr;
  std::optional<nlohmann::json> ToolChoice;
  double Temperature = 0;
  bool TemperatureSet = false;
  int MaxTokens = 0;
  std::chrono::milliseconds Timeout{0};
  std::string DebugLabel;
  ThinkingMode Thinking = ThinkingDefault;
  ThinkingTask Task;
  int ThinkingBudget = 0;
  llm::ContextMode ContextMode;
  std::map<std::string, std::string> ExtraHeaders;
  bool DisableTransportRetries = false;
  bool Stream = false;
  bool NoCache = false;
  TextCallback OnThinkingDelta;
  TextCallback OnContentDelta;
};

struct completion {
  std::vector<wireChoice> Choices;
  wireUsage Usage;
};

base::Result<completion> chatCompletion(const base::Context& ctx, const Provider& p,
                                        const chatCompletionRequest& req);
base::Result<completion> chatCompletionStream(const base::Context& ctx, const Provider& p,
                                              std::chrono::milliseconds timeout,
                                              const chatCompletionRequest& req, wireChatBody& body,
                                              int promptEstimate);
bool streamForManagedGuardian(const Provider& p);
std::vector<wireToolSpec> openAISpecs(const ToolRegistry* r);
std::string userAgent();
void applyContextModeHeader(HeaderList& h, std::string_view mode);

// ---- tools -------------------------------------------------------------------------------------

std::string canonicalToolName(std::string_view name);
std::vector<wireToolCall> sanitizeToolCallArgs(const std::vector<wireToolCall>& calls);
std::string clipToolResult(std::string_view result);
std::vector<wireMessage> compactToolHistory(const std::vector<wireMessage>& history, int budget);

std::vector<wireToolCall> parsePseudoToolCalls(std::string_view text, const ToolRegistry* reg);
std::string stripTagSentinels(std::string_view text);
std::pair<std::vector<wireToolCall>, bool> parseChatMLToolCalls(std::string_view text,
                                                                const ToolRegistry* reg);
std::optional<std::string> chatMLInvokeArguments(std::string_view body);
std::optional<std::string> chatMLParameterArguments(std::string_view body);
std::optional<std::string> kwargsToJSON(std::string_view text);
std::string jsonValueForKwarg(std::string_view value);
std::vector<wireToolCall> parseNamedCallSyntax(std::string_view text, const ToolRegistry* reg);

// ---- models ------------------------------------------------------------------------------------

std::vector<std::string> parseModelList(std::string_view body);
std::vector<std::string> candidateBaseURLs(std::string_view kind, std::string_view baseURL);

}  // namespace tessivane::llm::detail
