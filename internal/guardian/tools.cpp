// Tool-calling chat and the authorization of each tool call a model asks for.
#include <mutex>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/guardian/adapters.h"
#include "internal/guardian/guardian.h"

namespace tessivane::guardian {
namespace {

// Whether the caller's "policy_overrides" list names `rule`.
bool overridden(const CallContext& ctx, const std::string& rule) {
  if (!ctx.is_object() || rule.empty()) return false;
  auto it = ctx.find("policy_overrides");
  if (it == ctx.end() || !it->is_array()) return false;
  for (const auto& v : *it)
    if (v.is_string() && v.get_ref<const std::string&>() == rule) return true;
  return false;
}

}  // namespace

std::string PolicyDenied::Text() const {
  return "guardian: blocked by " + Rule + ": " + Reason;
}

base::Error PolicyDenied::ToError() const {
  return base::Error::WithDetail(Text(), std::make_shared<PolicyDenied>(*this));
}

base::OrderedJson ToJSON(const ChatWithToolsRequest& r) {
  return base::Obj()
      .FieldOmitEmpty("modelId", r.ModelID)
      .FieldOmitEmpty("systemPrompt", r.SystemPrompt)
      .FieldOmitEmpty("userPrompt", r.UserPrompt)
      .FieldOmitEmpty("messages", detail::messagesJSON(r.Messages))
      .FieldOmitEmpty("maxRounds", r.MaxRounds)
      .FieldOmitEmpty("maxToolCalls", r.MaxToolCalls)
      .FieldOmitEmpty("historyCharBudget", r.HistoryCharBudget)
      .FieldOmitEmpty("temperature", r.Temperature)
      .FieldOmitEmpty("maxTokens", r.MaxTokens)
      .FieldOmitEmpty("source", r.Source)
      .FieldOmitEmpty("context", r.Context.is_object() ? r.Context : base::Json())
      .Build();
}

base::OrderedJson ToJSON(const ChatWithToolsResponse& r) {
  return base::Obj()
      .Field("content", r.Content)
      .FieldOmitEmpty("thinking", r.Thinking)
      .Field("model", r.Model)
      .Field("elapsedMs", r.ElapsedMs)
      .Field("inputTokens", r.InputTokens)
      .Field("outputTokens", r.OutputTokens)
      .Field("toolCalls", r.ToolCalls)
      .Field("finishReason", r.FinishReason)
      .FieldOmitEmpty("messages", detail::messagesJSON(r.Messages))
      .Build();
}

namespace detail {

std::string canonicalShellToolName(std::string_view tool) {
  static constexpr std::string_view kShellTools[] = {
      "bash", "exec", "shell", "command", "terminal", "shell.exec", "run_command", "terminal.run"};
  std::string name = base::ToLower(base::TrimSpace(tool));
  for (auto s : kShellTools)
    if (name == s) return name;
  return {};
}

std::vector<llm::Message> normalizedToolMessages(const ChatWithToolsRequest& req) {
  std::vector<llm::Message> out;
  out.reserve(req.Messages.size() + 2);
  if (auto s = base::TrimSpace(req.SystemPrompt); !s.empty())
    out.push_back(llm::Message{"system", std::string(s), {}});
  if (auto u = base::TrimSpace(req.UserPrompt); !u.empty())
    out.push_back(llm::Message{"user", std::string(u), {}});
  out.insert(out.end(), req.Messages.begin(), req.Messages.end());
  return out;
}

}  // namespace detail

std::string Guardian::toolArgsAuditPreview(std::string_view tool, std::string_view args) const {
  if (auto shell = detail::canonicalShellToolName(tool); !shell.empty())
    return "[" + shell + " arguments redacted]";
  if (args.empty()) return {};
  return auditText(args);
}

ChatWithToolsOutcome Guardian::ChatWithTools(const base::Context& ctx,
                                             const ChatWithToolsRequest& req) {
  ChatWithToolsOutcome out;
  if (req.Messages.empty() && req.SystemPrompt.empty() && req.UserPrompt.empty()) {
    out.Err = base::Error("guardian: messages or prompts required");
    return out;
  }
  auto resolved = ResolveModel(req.ModelID);
  if (!resolved) {
    out.Err = std::move(resolved).error();
    return out;
  }
  const auto& [model, provider] = *resolved;

  auto [msgs, redactions] = detail::scrubMessages([this](std::string_view t) { return scrub(t); },
                                                  detail::normalizedToolMessages(req));

  auditEvent(ctx, "llm.request",
             base::Obj()
                 .Field("kind", "chat_with_tools")
                 .Field("source", req.Source)
                 .Field("modelId", model.ID)
                 .Field("model", model.ModelName)
                 .Field("messageCount", static_cast<int64_t>(msgs.size()))
                 .Field("toolCount", static_cast<int64_t>(req.Tools ? req.Tools->Len() : 0))
                 .Field("context", req.Context)
                 .Field("piiRedactions", redactions)
                 .Field("contextMode", req.ContextMode)
                 .Field("promptPreview", auditText(detail::messagePreview(msgs)))
                 .Field("systemPrompt", auditText(detail::rolePreview(msgs, "system")))
                 .Field("userPrompt", auditText(detail::rolePreview(msgs, "user")))
                 .Field("messagesPreview", auditText(detail::messagesPreview(msgs)))
                 .Build());

  llm::ToolChatParams p;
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
  p.Tools = req.Tools;
  p.MaxRounds = req.MaxRounds;
  p.MaxToolCalls = req.MaxToolCalls;
  p.HistoryCharBudget = req.HistoryCharBudget;
  p.OnToolCall = req.OnToolCall;

  llm::ToolChatOutcome r = llm::ChatWithTools(ctx, p);
  ChatWithToolsResponse& resp = out.Response;
  resp.Content = r.Result.Content;
  resp.Thinking = r.Result.Thinking;
  resp.Model = r.Result.Model;
  resp.ElapsedMs = r.Result.ElapsedMs;
  resp.InputTokens = r.Result.InputTokens;
  resp.OutputTokens = r.Result.OutputTokens;
  resp.ToolCalls = r.Result.ToolCalls;
  resp.FinishReason = r.Result.FinishReason;
  resp.Messages = std::move(r.Result.Messages);

  LLMCall call;
  call.Source = req.Source;
  call.Kind = "chat_with_tools";
  call.ModelID = model.ID;
  call.Model = model.ModelName;
  call.InputTokens = resp.InputTokens;
  call.OutputTokens = resp.OutputTokens;
  call.ElapsedMs = resp.ElapsedMs;
  call.ToolCalls = resp.ToolCalls;

  if (r.Err) {
    const std::string& text = r.Err->message();
    auditEvent(ctx, "llm.error",
               base::Obj()
                   .Field("kind", "chat_with_tools")
                   .Field("source", req.Source)
                   .Field("modelId", model.ID)
                   .Field("error", auditError(text))
                   .Field("context", req.Context)
                   .Field("toolCalls", resp.ToolCalls)
                   .Field("finishReason", resp.FinishReason)
                   .Build());
    call.Err = text;
    call.TimedOut = detail::looksTimedOut(text);
    emitLLMCall(std::move(call));
    out.Err = std::move(r.Err);
    return out;
  }

  auditEvent(ctx, "llm.response",
             base::Obj()
                 .Field("kind", "chat_with_tools")
                 .Field("source", req.Source)
                 .Field("modelId", model.ID)
                 .Field("model", model.ModelName)
                 .Field("inputTokens", resp.InputTokens)
                 .Field("outputTokens", resp.OutputTokens)
                 .Field("elapsedMs", resp.ElapsedMs)
                 .Field("toolCalls", resp.ToolCalls)
                 .Field("finishReason", resp.FinishReason)
                 .Field("responsePreview", auditText(resp.Content))
                 .Field("content", auditText(resp.Content))
                 .Field("thinkingPreview", auditText(resp.Thinking))
                 .Field("context", req.Context)
                 .Build());
  emitLLMCall(std::move(call));
  if (resp.InputTokens > 0 || resp.OutputTokens > 0)
    recordUsage(req.Context, model, resp.InputTokens, resp.OutputTokens);
  return out;
}

base::Status Guardian::AuthorizeTool(const base::Context& ctx,
                                     const ToolAuthorizationRequest& req) {
  detail::PolicyDecision d = detail::decide(policy_.get(), req.Tool, req.Args, req.Context);
  bool override = !d.allow && overridden(req.Context, d.rule);
  auditEvent(ctx, "tool.preflight",
             base::Obj()
                 .Field("tool", req.Tool)
                 .Field("allow", d.allow || override)
                 .Field("rule", d.rule)
                 .Field("reason", d.reason)
                 .Field("override", override)
                 .Field("context", req.Context)
                 .Field("args", toolArgsAuditPreview(req.Tool, req.Args))
                 .Build());
  if (d.allow || override) return base::Ok();
  PolicyDenied denied;
  denied.Tool = req.Tool;
  denied.Rule = d.rule;
  denied.Reason = d.reason;
  return base::Fail(denied.ToError());
}

base::Result<std::string> Guardian::ExecuteTool(const base::Context& ctx,
                                                const ToolExecuteRequest& req) {
  if (!req.Run) return base::Fail("guardian: tool " + base::Quote(req.Tool) + " missing handler");
  TRY_STATUS(AuthorizeTool(ctx, {req.Tool, req.Args, req.Context}));
  auto result = req.Run(ctx, req.Args);
  base::Obj payload;
  payload.Field("tool", req.Tool)
      .Field("context", req.Context)
      .Field("args", toolArgsAuditPreview(req.Tool, req.Args))
      .Field("result", auditText(result ? *result : std::string()));
  if (!result) payload.Field("error", auditError(result.error().message()));
  auditEvent(ctx, "tool.execute", std::move(payload).Build());
  return result;
}

llm::Tool Guardian::WrapTool(const llm::Tool& tool, const CallContext& context) {
  llm::Tool out = tool;
  if (!tool.Execute) return out;
  out.Execute = [this, name = tool.Name, context, run = tool.Execute](const base::Context& ctx,
                                                                      std::string_view args) {
    return ExecuteTool(ctx, {name, std::string(args), context, run});
  };
  return out;
}

base::Result<std::shared_ptr<llm::ToolRegistry>> Guardian::WrapRegistry(
    const std::shared_ptr<const llm::ToolRegistry>& registry, const CallContext& context) {
  if (!registry) return std::shared_ptr<llm::ToolRegistry>();
  auto out = llm::NewToolRegistry();
  for (const auto& name : registry->Names()) {
    auto tool = registry->Get(name);
    if (!tool) continue;
    llm::Tool wrapped = WrapTool(*tool, context);
    TRY_STATUS(
        out->Register(name, wrapped.Description, wrapped.Parameters, std::move(wrapped.Execute)));
  }
  return out;
}

}  // namespace tessivane::guardian
