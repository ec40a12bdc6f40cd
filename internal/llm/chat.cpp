// The single-request path of every model call: Chat, chatCompletion and its streaming variant.
#include <optional>

#include "internal/appinfo/appinfo.h"
#include "internal/llm/internal.h"

namespace tessivane::llm {

namespace detail {

namespace {
constexpr size_t kMaxReplyBytes = 16777216;
constexpr size_t kMaxLineBytes = 1 << 20;

// Reads a whole body up to the limit.
struct bodyCollector {
  std::string body;
  bool OnBody(std::string_view piece) {
    size_t room = kMaxReplyBytes - body.size();
    if (piece.size() >= room) {
      body.append(piece.substr(0, room));
      return false;
    }
    body.append(piece);
    return true;
  }
};

base::Error llmWrap(const base::Error& cause, std::string_view prefix) {
  return base::Wrap(cause, prefix);
}

// One chat-completions exchange: a JSON body answered either by one JSON document (sent with the
// program's User-Agent) or by an event stream (sent with the library's).
HttpRequest chatHTTPRequest(const std::string& url, const std::string& payload,
                            std::chrono::milliseconds timeout, bool stream,
                            const chatCompletionRequest& req, const Provider& p) {
  HttpRequest r;
  r.URL = url;
  r.Body = payload;
  r.Timeout = timeout;
  r.SetUserAgent = !stream;
  setHeader(r.Headers, "Content-Type", "application/json");
  setHeader(r.Headers, "Accept", stream ? "text/event-stream" : "application/json");
  if (!stream) setHeader(r.Headers, "User-Agent", userAgent());
  applyContextModeHeader(r.Headers, req.ContextMode);
  applyExtraHeaders(r.Headers, req.ExtraHeaders);
  if (!p.APIKey.empty()) setHeader(r.Headers, "Authorization", "Bearer " + p.APIKey);
  return r;
}

}  // namespace

std::string redactSecret(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  size_t pos = 0;
  while ((pos = out.find(secret, pos)) != std::string::npos) {
    out.replace(pos, secret.size(), "[REDACTED]");
    pos += 10;
  }
  return out;
}

std::string userAgent() {
  return appinfo::UserAgent();
}

void applyContextModeHeader(HeaderList& h, std::string_view mode) {
  if (mode == "isolated") setHeader(h, "X-Tessivane-Context-Mode", "isolated");
}

bool streamForManagedGuardian(const Provider& p) {
  if (!getenv("TESSIVANE_LLM_DISABLE_MANAGED_STREAM").empty()) return false;
  std::string gw = ToLower(TrimSpace(GetHostedEndpoints().GatewayHost));
  if (gw.empty()) return false;
  return Contains(ToLower(p.BaseURL), gw);
}

std::vector<wireToolSpec> openAISpecs(const ToolRegistry* r) {
  std::vector<wireToolSpec> specs;
  if (!r || r->Len() == 0) return specs;
  for (const auto& name : r->Names()) {
    const Tool* t = r->Find(name);
    if (!t) continue;
    specs.push_back({"function", t->Name, t->Description, t->Parameters});
  }
  return specs;
}

base::Result<completion> chatCompletion(const base::Context& ctx, const Provider& p,
                                        const chatCompletionRequest& req) {
  std::vector<wireToolSpec> specs = openAISpecs(req.Tools);
  int estimate = estimateWirePromptTokens(req.Messages, specs, req.DisableTransportRetries);
  int measured = estimateWireMeasuredPromptTokens(req.Messages, specs);
  ASSIGN_OR_RETURN(int maxTokens, resolveWireMaxTokensWithFallback(p, req.Model, estimate, measured,
                                                                   req.MaxTokens));

  wireChatBody body;
  body.Model = req.Model;
  body.Messages = req.Messages;
  body.Tools = specs;
  if (!specs.empty()) body.ToolChoice = req.ToolChoice;
  if (req.TemperatureSet || req.Temperature != 0) body.Temperature = req.Temperature;
  if (maxTokens > 0) body.MaxTokens = maxTokens;
  body.NoCache = req.NoCache;
  ThinkingProfile prof = resolveThinkingProfile(req.Thinking, req.Task, req.ThinkingBudget);
  applyThinkingProfile(body, p.Kind, prof.Mode, prof.Effort, prof.Budget);

  std::chrono::milliseconds timeout =
      req.Timeout.count() > 0 ? req.Timeout : std::chrono::milliseconds(60000);

  if (req.Stream || streamForManagedGuardian(p)) {
    body.Stream = true;
    body.StreamIncludeUsage = true;
    return chatCompletionStream(ctx, p, timeout, req, body, estimate);
  }

  auto encoded = EncodeBody(body);
  if (!encoded) return std::unexpected(llmWrap(encoded.error(), "llm: marshal"));
  std::string payload = std::move(*encoded);
  std::string url = chatCompletionsURL(p);
  int attempts = req.DisableTransportRetries ? 1 : 3;
  int64_t floorMs = 0;
  bool corrected = false;
  std::optional<base::Error> last;

  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      auto st = sleepBackoff(ctx, retryBackoff(attempt, floorMs));
      if (!st) return std::unexpected(st.error());
    }
    for (;;) {  // repeats once for the corrected max_tokens
      floorMs = 0;
      chatCompletionTrace trace(p, url, timeout, payload, req.DebugLabel, req.Model);
      if (auto bad = requestURLError(url)) {
        trace.finish(0, {}, &*bad);
        return std::unexpected(llmWrap(*bad, "llm: request"));
      }
      HttpRequest hreq = chatHTTPRequest(url, payload, timeout, false, req, p);
      reqTraceState st;
      observeRequest(hostOf(url), st, payload, req.DebugLabel, req.Model);
      bodyCollector col;
      HttpResponseHead head;
      HttpSink sink{[&](const HttpResponseHead& h) { head = h; },
                    [&](std::string_view piece) { return col.OnBody(piece); }};
      HttpOutcome out = RoundTrip(ctx, hreq, sink, &st);
      if (out.Err && !out.HeadReceived) {
        observeHTTPResult(&hreq, 0, {}, st);
        trace.finish(0, {}, &*out.Err);
        last = llmWrap(*out.Err, "llm");
        if (req.DisableTransportRetries) return std::unexpected(*last);
        floorMs = goawayRetryFloorMS(*out.Err);
        if (floorMs > 0) CloseCloudflareIdleConnections();
        break;
      }
      std::string respBody = redactSecret(col.body, p.APIKey);
      observeHTTPResult(&hreq, head.Status, respBody, st);
      if (out.Err) {
        trace.finish(head.Status, respBody, &*out.Err);
        last = llmWrap(*out.Err, "llm: read body");
        if (req.DisableTransportRetries) return std::unexpected(*last);
        floorMs = goawayRetryFloorMS(*out.Err);
        if (floorMs > 0) CloseCloudflareIdleConnections();
        break;
      }
      if (head.Status >= 200 && head.Status <= 299) {
        auto resp = DecodeChatResp(col.body);
        if (!resp) {
          trace.finish(head.Status, respBody, &resp.error());
          return std::unexpected(llmWrap(resp.error(), "llm: parse"));
        }
        trace.finish(head.Status, respBody, nullptr);
        return completion{std::move(resp->Choices), resp->Usage};
      }
      base::Error httpErr("http " + std::to_string(head.Status));
      trace.finish(head.Status, respBody, &httpErr);
      floorMs = parseRetryAfterHeader(head.Header("Retry-After"), std::chrono::system_clock::now());
      last = transportHTTPError(head.Status, respBody, floorMs);
      if (head.Status == 429 || head.Status >= 500) {
        if (req.DisableTransportRetries) return std::unexpected(*last);
        break;
      }
      OverflowCorrection corr =
          correctOverflowMaxTokens(col.body, estimate, body.MaxTokens.value_or(0));
      if (corr.window < 1) return std::unexpected(*last);
      RegisterContextWindow(p, req.Model, corr.window);
      if (req.DisableTransportRetries || corrected || !corr.usable) return std::unexpected(*last);
      corrected = true;
      body.MaxTokens = corr.maxTokens;
      auto again = EncodeBody(body);
      if (!again) return std::unexpected(*last);
      payload = std::move(*again);
      if (attempt > 0) {
        auto s = sleepBackoff(ctx, retryBackoff(attempt, floorMs));
        if (!s) return std::unexpected(s.error());
      }
    }
  }
  return std::unexpected(*last);
}

base::Result<completion> chatCompletionStream(const base::Context& ctx, const Provider& p,
                                              std::chrono::milliseconds timeout,
                                              const chatCompletionRequest& req, wireChatBody& body,
                                              int /*promptEstimate*/) {
  auto encoded = EncodeBody(body);
  if (!encoded) return std::unexpected(llmWrap(encoded.error(), "llm: marshal"));
  std::string payload = std::move(*encoded);
  std::string url = chatCompletionsURL(p);
  int attempts = req.DisableTransportRetries ? 1 : 3;
  int64_t floorMs = 0;
  bool corrected = false;
  std::optional<base::Error> last;

  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      auto st = sleepBackoff(ctx, retryBackoff(attempt, floorMs));
      if (!st) return std::unexpected(llmWrap(st.error(), "llm"));
    }
    for (;;) {
      floorMs = 0;
      chatCompletionTrace trace(p, url, timeout, payload, req.DebugLabel, req.Model);
      if (auto bad = requestURLError(url)) {
        trace.finish(0, {}, &*bad);
        return std::unexpected(llmWrap(*bad, "llm: request"));
      }
      HttpRequest hreq = chatHTTPRequest(url, payload, timeout, true, req, p);
      reqTraceState st;
      observeRequest(hostOf(url), st, payload, req.DebugLabel, req.Model);

      bool emitted = false;
      TextCallback onThinking, onContent;
      if (req.OnThinkingDelta)
        onThinking = [&](std::string_view s) {
          emitted = true;
          req.OnThinkingDelta(s);
        };
      if (req.OnContentDelta)
        onContent = [&](std::string_view s) {
          emitted = true;
          req.OnContentDelta(s);
        };
      inlineThinkStreamer streamer(onThinking, onContent);
      streamAccumulator acc(&streamer);

      HttpResponseHead head;
      bool isStream = false;
      bool done = false;
      std::optional<base::Error> lineErr;
      std::string line;
      bodyCollector col;
      auto handleLine = [&](std::string_view raw) {
        std::string_view l = TrimSpace(raw);
        if (l.empty() || l.front() == ':' || !l.starts_with("data:")) return;
        std::string_view payloadText = TrimSpace(l.substr(5));
        if (payloadText == "[DONE]") {
          done = true;
          return;
        }
        auto chunk = DecodeChunk(payloadText);
        if (!chunk) return;
        acc.add(*chunk);
        // A reply is held to the size of a plain one, however it is cut into events.
        if (acc.heldBytes() > kMaxReplyBytes)
          lineErr = base::Error("reply exceeds " + std::to_string(kMaxReplyBytes) + " bytes");
      };
      HttpSink sink;
      sink.OnHead = [&](const HttpResponseHead& h) {
        head = h;
        isStream = h.Status >= 200 && h.Status <= 299 &&
                   Contains(h.Header("Content-Type"), "text/event-stream");
      };
      sink.OnBody = [&](std::string_view piece) {
        if (!isStream) return col.OnBody(piece);
        size_t start = 0;
        while (start < piece.size()) {
          size_t nl = piece.find('\n', start);
          if (nl == std::string_view::npos) {
            line.append(piece.substr(start));
            if (line.size() > kMaxLineBytes) {
              lineErr = base::Error("bufio.Scanner: token too long");
              return false;
            }
            break;
          }
          line.append(piece.substr(start, nl - start));
          start = nl + 1;
          if (line.size() > kMaxLineBytes) {
            lineErr = base::Error("bufio.Scanner: token too long");
            return false;
          }
          handleLine(line);
          line.clear();
          if (done || lineErr) return false;
        }
        return true;
      };
      HttpOutcome out = RoundTrip(ctx, hreq, sink, &st);

      if (out.Err && !out.HeadReceived) {
        observeHTTPResult(&hreq, 0, {}, st);
        trace.finish(0, {}, &*out.Err);
        last = llmWrap(*out.Err, "llm");
        if (req.DisableTransportRetries) return std::unexpected(*last);
        floorMs = goawayRetryFloorMS(*out.Err);
        if (floorMs > 0) CloseCloudflareIdleConnections();
        break;
      }
      if (head.Status >= 200 && head.Status <= 299) {
        observeHTTPResult(&hreq, head.Status, {}, st);
        if (!isStream) {
          std::string respBody = redactSecret(col.body, p.APIKey);
          if (out.Err) {
            trace.finish(head.Status, respBody, &*out.Err);
            return std::unexpected(llmWrap(*out.Err, "llm: read body"));
          }
          auto resp = DecodeChatResp(col.body);
          if (!resp) {
            trace.finish(head.Status, respBody, &resp.error());
            return std::unexpected(llmWrap(resp.error(), "llm: parse"));
          }
          trace.finish(head.Status, respBody, nullptr);
          return completion{std::move(resp->Choices), resp->Usage};
        }
        if (!lineErr && !(out.Err && !done) && !done && !line.empty()) handleLine(line);
        std::optional<base::Error> readErr = lineErr;
        if (!readErr && out.Err && !done) readErr = out.Err;
        if (!readErr) {
          wireChatResp resp = acc.result();
          if (trace.enabled()) trace.finish(head.Status, EncodeJSON(ToJSONValue(resp)), nullptr);
          return completion{std::move(resp.Choices), resp.Usage};
        }
        trace.finish(head.Status, {}, &*readErr);
        last = llmWrap(*readErr, "llm: stream read");
        if (ctx.Done() || req.DisableTransportRetries || emitted) return std::unexpected(*last);
        floorMs = goawayRetryFloorMS(*readErr);
        if (floorMs > 0) {
          ReportGOAWAY(&*readErr, hostOf(url), req.Model);
          CloseCloudflareIdleConnections();
        }
        break;
      }
      std::string respBody = redactSecret(col.body, p.APIKey);
      observeHTTPResult(&hreq, head.Status, respBody, st);
      base::Error httpErr("http " + std::to_string(head.Status));
      trace.finish(head.Status, respBody, &httpErr);
      floorMs = parseRetryAfterHeader(head.Header("Retry-After"), std::chrono::system_clock::now());
      last = transportHTTPError(head.Status, respBody, floorMs);
      if (head.Status == 429 || head.Status >= 500) {
        if (req.DisableTransportRetries) return std::unexpected(*last);
        break;
      }
      std::vector<wireToolSpec> specs = body.Tools;
      int estimate = estimateWirePromptTokens(req.Messages, specs, req.DisableTransportRetries);
      OverflowCorrection corr =
          correctOverflowMaxTokens(col.body, estimate, body.MaxTokens.value_or(0));
      if (corr.window < 1) return std::unexpected(*last);
      RegisterContextWindow(p, req.Model, corr.window);
      if (req.DisableTransportRetries || corrected || !corr.usable) return std::unexpected(*last);
      corrected = true;
      body.MaxTokens = corr.maxTokens;
      auto again = EncodeBody(body);
      if (!again) return std::unexpected(*last);
      payload = std::move(*again);
      if (attempt > 0) {
        auto s = sleepBackoff(ctx, retryBackoff(attempt, floorMs));
        if (!s) return std::unexpected(llmWrap(s.error(), "llm"));
      }
    }
  }
  return std::unexpected(*last);
}

}  // namespace detail

base::Result<ChatResult> Chat(const base::Context& ctx, const ChatParams& p) {
  using namespace detail;
  if (p.Provider.BaseURL.empty()) return base::Fail("llm: provider baseUrl required");
  if (p.Model.ModelID.empty()) return base::Fail("llm: model id required");
  if (p.Messages.empty()) return base::Fail("llm: at least one message required");
  std::vector<wireMessage> msgs;
  msgs.reserve(p.Messages.size());
  for (const auto& m : p.Messages) msgs.push_back(toWireMessage(m));
  auto start = std::chrono::steady_clock::now();
  chatCompletionRequest req;
  req.Model = p.Model.ModelID;
  req.Messages = std::move(msgs);
  req.Temperature = p.Temperature;
  req.TemperatureSet = p.TemperatureSet;
  req.MaxTokens = p.MaxTokens;
  req.Timeout = p.Timeout;
  req.DebugLabel = joinDebugLabel(p.DebugLabel, "chat");
  req.Thinking = p.Thinking;
  req.Task = p.Task;
  req.ThinkingBudget = p.ThinkingBudget;
  req.ContextMode = p.ContextMode;
  req.ExtraHeaders = p.ExtraHeaders;
  req.DisableTransportRetries = p.DisableTransportRetries;
  req.Stream = static_cast<bool>(p.OnThinkingDelta) || static_cast<bool>(p.OnContentDelta);
  req.NoCache = p.NoCache;
  req.OnThinkingDelta = p.OnThinkingDelta;
  req.OnContentDelta = p.OnContentDelta;
  ASSIGN_OR_RETURN(completion c, chatCompletion(ctx, p.Provider, req));
  if (c.Choices.empty()) return base::Fail("llm: empty choices");
  const wireChoice& ch = c.Choices.front();
  auto reasoning = pickReasoning(ch.Message.ReasoningContent, ch.Message.Reasoning);
  auto [answer, thinking] = resolveMessageParts(ch.Message.Content, reasoning);
  if (TrimSpace(answer).empty())
    return base::Fail("llm: empty response (finish_reason=" +
                      (ch.FinishReason.empty() ? std::string("unknown") : ch.FinishReason) + ")");
  ChatResult r;
  r.Content = answer;
  r.Thinking = thinking;
  r.ProviderID = p.Provider.ID;
  r.Model = p.Model.ModelID;
  r.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  r.InputTokens = c.Usage.PromptTokens;
  r.OutputTokens = c.Usage.CompletionTokens;
  r.CachedTokens = c.Usage.cached();
  return r;
}

}  // namespace tessivane::llm
