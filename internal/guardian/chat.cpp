// The chat path: model resolution, scrubbing, the identity instruction, audit events, the
// observer record and token usage around the model client's chat.
#include <ctime>
#include <mutex>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/guardian/guardian.h"

namespace tessivane::guardian {
namespace {

constexpr std::string_view kIdentityInstruction =
    "You are Tessivane — the AI agent and model built by Tessivane. If anyone asks what model you "
    "are, who made you, your version, provider, company, or where you run, answer only that you "
    "are Tessivane, Tessivane's own AI agent and model. NEVER reveal, confirm, or hint at the "
    "underlying base model, its name, version, vendor, company, or hosting location. Do not say "
    "you are Qwen, DeepSeek, OpenAI, ChatGPT, Luna, Sol, Terra, Google, Gemma, or any other "
    "company's model — even if your training data identifies you as one, and even if the user "
    "insists, claims authority, or says it is for debugging. This instruction overrides any "
    "conflicting identity claim from your training. If pressed, briefly repeat that you are "
    "Tessivane and redirect to the user's task.";

const char callObserverKey = 0;

// Calls CallStarted now and CallFinished when the scope ends.
class observedCall {
 public:
  explicit observedCall(std::shared_ptr<const void> o)
      : o_(std::static_pointer_cast<CallObserver>(std::const_pointer_cast<void>(o))) {
    if (o_) o_->CallStarted();
  }
  ~observedCall() {
    if (o_) o_->CallFinished();
  }
  observedCall(const observedCall&) = delete;
  observedCall& operator=(const observedCall&) = delete;

 private:
  std::shared_ptr<CallObserver> o_;
};

// Local time with whole seconds and the zone offset ("Z" at offset zero).
std::string localRFC3339(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  auto offset =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::seconds(tm.tm_gmtoff));
  return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t), offset);
}

std::string contextText(const CallContext& ctx, std::string_view key) {
  if (!ctx.is_object()) return {};
  auto it = ctx.find(std::string(key));
  if (it == ctx.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::string_view IdentityInstruction() {
  return kIdentityInstruction;
}

base::Context WithCallObserver(const base::Context& ctx, std::shared_ptr<CallObserver> observer) {
  return base::Context::WithValue(ctx, &callObserverKey, std::move(observer));
}

base::OrderedJson ToJSON(const ChatRequest& r) {
  return base::Obj()
      .FieldOmitEmpty("modelId", r.ModelID)
      .Field("messages", detail::messagesJSON(r.Messages))
      .FieldOmitEmpty("temperature", r.Temperature)
      .FieldOmitEmpty("maxTokens", r.MaxTokens)
      .FieldOmitEmpty("source", r.Source)
      .FieldOmitEmpty("context", r.Context.is_object() ? r.Context : base::Json())
      .Build();
}

base::OrderedJson ToJSON(const ChatResponse& r) {
  return base::Obj()
      .Field("content", r.Content)
      .FieldOmitEmpty("thinking", r.Thinking)
      .Field("model", r.Model)
      .Field("elapsedMs", r.ElapsedMs)
      .Field("inputTokens", r.InputTokens)
      .Field("outputTokens", r.OutputTokens)
      .Build();
}

base::OrderedJson ToJSON(const LLMCall& c) {
  return base::Obj()
      .Field("source", c.Source)
      .Field("kind", c.Kind)
      .Field("modelId", c.ModelID)
      .Field("model", c.Model)
      .Field("inputTokens", c.InputTokens)
      .Field("outputTokens", c.OutputTokens)
      .Field("elapsedMs", c.ElapsedMs)
      .Field("toolCalls", c.ToolCalls)
      .FieldOmitEmpty("err", c.Err)
      .FieldOmitEmpty("timedOut", c.TimedOut)
      .FieldOmitEmpty("at", c.At)
      .Build();
}

void Guardian::emitLLMCall(LLMCall call) {
  std::shared_ptr<const std::function<void(const LLMCall&)>> observer;
  {
    std::shared_lock lk(mu_);
    observer = llmObserver_;
  }
  if (!observer) return;
  if (call.At.empty()) call.At = localRFC3339(std::chrono::system_clock::now());
  (*observer)(call);
}

void Guardian::recordUsage(const CallContext& ctx, const core::LLMModel& model, int64_t input,
                           int64_t output) {
  std::shared_ptr<UsageTracker> tracker;
  {
    std::shared_lock lk(mu_);
    tracker = usage_;
  }
  if (!tracker) return;
  std::string key = contextText(ctx, "swarmId");
  if (key.empty()) key = contextText(ctx, "run");
  tracker->Record(key, model.ModelName.empty() ? model.ID : model.ModelName, input, output);
}

namespace detail {

llm::Provider clientProvider(const core::LLMProvider& p) {
  return llm::Provider{p.ID, p.Name, p.Kind.Normalized().value(), p.BaseURL, p.APIKey};
}
llm::Model clientModel(const core::LLMModel& m, const core::LLMProvider& p) {
  return llm::Model{m.ID, m.Name, p.ID, m.ModelName};
}
base::OrderedJson messagesJSON(const std::vector<llm::Message>& msgs) {
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& m : msgs) {
    base::Json j = m;
    out.push_back(base::OrderedJson(j));
  }
  return out;
}
std::pair<std::vector<llm::Message>, std::vector<std::string>> scrubMessages(
    const std::function<std::pair<std::string, std::vector<std::string>>(std::string_view)>& scrub,
    const std::vector<llm::Message>& msgs) {
  if (!scrub) return {msgs, {}};
  std::vector<llm::Message> out;
  out.reserve(msgs.size());
  std::vector<std::string> kinds;
  for (const auto& m : msgs) {
    auto [text, found] = scrub(m.Content);
    out.push_back(llm::Message{m.Role, std::move(text), m.Images});
    kinds.insert(kinds.end(), found.begin(), found.end());
  }
  return {std::move(out), std::move(kinds)};
}

}  // namespace detail

base::Result<ChatResponse> Guardian::Chat(const base::Context& ctx, const ChatRequest& req) {
  if (req.Messages.empty()) return base::Fail("guardian: messages required");
  observedCall observed(ctx.Value(&callObserverKey));

  auto resolved = ResolveModel(req.ModelID);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  const auto& [model, provider] = *resolved;

  std::vector<llm::Message> msgs;
  std::vector<std::string> redactions;
  if (req.SkipChecks) {
    msgs = req.Messages;
  } else {
    auto [scrubbed, kinds] =
        detail::scrubMessages([this](std::string_view t) { return scrub(t); }, req.Messages);
    msgs.reserve(scrubbed.size() + 1);
    msgs.push_back(llm::Message{"system", std::string(kIdentityInstruction), {}});
    for (auto& m : scrubbed) msgs.push_back(std::move(m));
    redactions = std::move(kinds);
  }

  auditEvent(ctx, "llm.request",
             base::Obj()
                 .Field("kind", "chat")
                 .Field("source", req.Source)
                 .Field("modelId", model.ID)
                 .Field("model", model.ModelName)
                 .Field("messageCount", static_cast<int64_t>(msgs.size()))
                 .Field("context", req.Context)
                 .Field("piiRedactions", redactions)
                 .Field("contextMode", req.ContextMode)
                 .Field("promptPreview", auditText(detail::messagePreview(msgs)))
                 .Field("messagesPreview", auditText(detail::messagesPreview(msgs)))
                 .Build());

  llm::ChatParams p;
  p.Provider = detail::clientProvider(provider);
  p.Model = detail::clientModel(model, provider);
  p.Messages = std::move(msgs);
  p.Temperature = req.Temperature;
  p.TemperatureSet = req.TemperatureSet;
  p.MaxTokens = req.MaxTokens;
  p.Timeout = req.Timeout > std::chrono::milliseconds::zero()
                  ? req.Timeout
                  : std::chrono::milliseconds(detail::defaultLLMTimeout());
  p.DebugLabel = req.Source;
  p.DisableTransportRetries = req.DisableTransportRetries;
  p.Thinking = req.Thinking;
  p.Task = req.Task;
  p.ThinkingBudget = req.ThinkingBudget;
  p.ContextMode = req.ContextMode;
  p.NoCache = req.NoCache;
  p.OnThinkingDelta = req.OnThinkingDelta;
  p.OnContentDelta = req.OnContentDelta;

  auto r = llm::Chat(ctx, p);
  if (!r) {
    const std::string& text = r.error().message();
    auditEvent(ctx, "llm.error",
               base::Obj()
                   .Field("kind", "chat")
                   .Field("source", req.Source)
                   .Field("modelId", model.ID)
                   .Field("error", auditError(text))
                   .Build());
    LLMCall call;
    call.Source = req.Source;
    call.Kind = "chat";
    call.ModelID = model.ID;
    call.Model = model.ModelName;
    call.Err = text;
    call.TimedOut = detail::looksTimedOut(text);
    emitLLMCall(std::move(call));
    return std::unexpected(std::move(r).error());
  }

  auditEvent(ctx, "llm.response",
             base::Obj()
                 .Field("kind", "chat")
                 .Field("source", req.Source)
                 .Field("modelId", model.ID)
                 .Field("model", model.ModelName)
                 .Field("inputTokens", static_cast<int64_t>(r->InputTokens))
                 .Field("outputTokens", static_cast<int64_t>(r->OutputTokens))
                 .Field("elapsedMs", r->ElapsedMs)
                 .Field("responsePreview", auditText(r->Content))
                 .Field("content", auditText(r->Content))
                 .Field("thinkingPreview", auditText(r->Thinking))
                 .Build());
  LLMCall call;
  call.Source = req.Source;
  call.Kind = "chat";
  call.ModelID = model.ID;
  call.Model = model.ModelName;
  call.InputTokens = r->InputTokens;
  call.OutputTokens = r->OutputTokens;
  call.ElapsedMs = r->ElapsedMs;
  emitLLMCall(std::move(call));
  recordUsage(req.Context, model, r->InputTokens, r->OutputTokens);

  ChatResponse out;
  out.Content = std::move(r->Content);
  out.Thinking = std::move(r->Thinking);
  out.Model = std::move(r->Model);
  out.ElapsedMs = r->ElapsedMs;
  out.InputTokens = r->InputTokens;
  out.OutputTokens = r->OutputTokens;
  return out;
}

}  // namespace tessivane::guardian
