// The tool registry and the tool-calling loop.
#include "internal/llm/internal.h"

namespace tessivane::llm {

std::string PolicyConflictError::Text() const {
  std::string s = "policy conflict: blocked by " + Rule;
  if (!Reason.empty()) s += ": " + Reason;
  return s;
}

base::Error PolicyConflictError::ToError() const {
  return base::Error::WithDetail(Text(), std::make_shared<PolicyConflictError>(*this));
}

std::shared_ptr<ToolRegistry> NewToolRegistry() {
  return std::make_shared<ToolRegistry>();
}

base::Status Register(ToolRegistry* r, std::string name, std::string description,
                      std::string parameters, ToolExecute execute) {
  if (!r) return base::Fail("llm: nil ToolRegistry");
  return r->Register(std::move(name), std::move(description), std::move(parameters),
                     std::move(execute));
}

base::Status ToolRegistry::Register(std::string name, std::string description,
                                    std::string parameters, ToolExecute execute) {
  if (name.empty()) return base::Fail("llm: tool name required");
  if (!execute) return base::Fail("llm: tool " + detail::GoQuote(name) + " missing Execute");
  if (tools_.contains(name))
    return base::Fail("llm: tool " + detail::GoQuote(name) + " already registered");
  order_.push_back(name);
  tools_.emplace(name,
                 Tool{name, std::move(description), std::move(parameters), std::move(execute)});
  return base::Ok();
}

const Tool* ToolRegistry::Find(std::string_view name) const {
  if (auto it = tools_.find(name); it != tools_.end()) return &it->second;
  std::string want = detail::canonicalToolName(name);
  for (const auto& n : order_) {
    if (detail::canonicalToolName(n) == want) return &tools_.find(n)->second;
  }
  return nullptr;
}

std::optional<Tool> ToolRegistry::Get(std::string_view name) const {
  if (const Tool* t = Find(name)) return *t;
  return std::nullopt;
}

namespace detail {

std::string canonicalToolName(std::string_view name) {
  std::string out;
  for (char c : ToLower(TrimSpace(name)))
    if (c != '_' && c != '-') out += c;
  return out;
}

namespace {
// Length of the first JSON value at the start of `text` (after blanks), or 0 when none reads.
size_t firstJSONValueLength(std::string_view text) {
  size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  if (i >= text.size()) return 0;
  char c = text[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool inStr = false;
    for (size_t j = i; j < text.size(); ++j) {
      char ch = text[j];
      if (inStr) {
        if (ch == '\\')
          ++j;
        else if (ch == '"')
          inStr = false;
        continue;
      }
      if (ch == '"')
        inStr = true;
      else if (ch == '{' || ch == '[')
        ++depth;
      else if (ch == '}' || ch == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return 0;
  }
  if (c == '"') {
    for (size_t j = i + 1; j < text.size(); ++j) {
      if (text[j] == '\\')
        ++j;
      else if (text[j] == '"')
        return j + 1;
    }
    return 0;
  }
  size_t j = i;
  while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\n' &&
         text[j] != '\r' && text[j] != '{' && text[j] != '[' && text[j] != '"' && text[j] != ',')
    ++j;
  return j;
}
}  // namespace

std::vector<wireToolCall> sanitizeToolCallArgs(const std::vector<wireToolCall>& calls) {
  std::vector<wireToolCall> out = calls;
  for (auto& c : out) {
    std::string_view t = TrimSpace(c.Function.Arguments);
    if (t.empty()) {
      c.Function.Arguments = "{}";
      continue;
    }
    if (ValidJSON(t)) continue;  // kept as it was, untrimmed
    size_t n = firstJSONValueLength(t);
    if (n > 0 && ValidJSON(t.substr(0, n))) {
      c.Function.Arguments = std::string(TrimSpace(t.substr(0, n)));
      continue;
    }
    c.Function.Arguments = "{}";
  }
  return out;
}

std::string clipToolResult(std::string_view result) {
  if (result.size() <= 8000) return std::string(result);
  return std::string(result.substr(0, 4000)) + "\n\xE2\x80\xA6[" +
         std::to_string(result.size() - 8000) + " chars elided]\xE2\x80\xA6\n" +
         std::string(result.substr(result.size() - 4000));
}

std::vector<wireMessage> compactToolHistory(const std::vector<wireMessage>& history, int budget) {
  int64_t size = 0;
  for (const auto& m : history) size += wireMsgChars(m);
  if (size <= budget || history.size() < 4) return history;
  std::vector<wireMessage> out = history;
  auto elideArgs = [&](wireMessage& m) {
    for (auto& c : m.ToolCalls) {
      if (c.Function.Arguments.size() > 200) {
        size_t before = c.Function.Arguments.size();
        c.Function.Arguments = "{\"_elided\":\"" + std::to_string(before) +
                               " chars \xE2\x80\x94 already applied to the workspace; re-read with "
                               "a read tool if needed\"}";
        size += static_cast<int64_t>(c.Function.Arguments.size()) - static_cast<int64_t>(before);
      }
    }
  };
  for (size_t i = 2; i < out.size() && size > budget; ++i) {
    auto& m = out[i];
    elideArgs(m);
    if (m.Content && m.Content->size() > 1500) {
      const std::string& c = *m.Content;
      std::string repl = c.substr(0, 600) +
                         "\n[\xE2\x80\xA6"
                         "elided " +
                         std::to_string(c.size() - 1200) + " chars of an earlier " + m.Role +
                         " result to fit the context window\xE2\x80\xA6]\n" +
                         c.substr(c.size() - 600);
      if (static_cast<int64_t>(repl.size()) <= budget / 2) {
        size += static_cast<int64_t>(repl.size()) - static_cast<int64_t>(c.size());
        m.Content = std::move(repl);
      }
    }
  }
  for (size_t i = 2; i < out.size() && size > budget; ++i) {
    auto& m = out[i];
    elideArgs(m);
    if (m.Content && m.Content->size() > 200) {
      std::string repl = "[elided " + std::to_string(m.Content->size()) + " chars of an earlier " +
                         m.Role + " result to fit the context window]";
      size += static_cast<int64_t>(repl.size()) - static_cast<int64_t>(m.Content->size());
      m.Content = std::move(repl);
    }
  }
  return out;
}

namespace {

struct loopState {
  const base::Context* ctx;
  const ToolChatParams* p;
  int roundLimit;
  int callLimit;
  int budget;
  std::chrono::steady_clock::time_point start;
  int rounds = 0;
  int calls = 0;
  int inTokens = 0;
  int outTokens = 0;
  std::vector<wireMessage> history;

  int64_t elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  }
  ToolChatResult partial(std::string finish) const {
    ToolChatResult r;
    r.ProviderID = p->Provider.ID;
    r.Model = p->Model.ModelID;
    r.ElapsedMs = elapsed();
    r.InputTokens = inTokens;
    r.OutputTokens = outTokens;
    r.ToolCalls = calls;
    r.FinishReason = std::move(finish);
    return r;
  }
  chatCompletionRequest request(std::string label, bool withTools) const {
    chatCompletionRequest req;
    req.Model = p->Model.ModelID;
    req.Messages = history;
    if (withTools) {
      req.Tools = p->Tools.get();
      req.ToolChoice = "auto";
    }
    req.Temperature = p->Temperature;
    req.TemperatureSet = p->TemperatureSet;
    req.MaxTokens = p->MaxTokens;
    req.Timeout = p->Timeout;
    req.DebugLabel = std::move(label);
    req.Thinking = p->Thinking;
    req.Task = p->Task;
    req.ThinkingBudget = p->ThinkingBudget;
    req.ContextMode = p->ContextMode;
    req.ExtraHeaders = p->ExtraHeaders;
    req.DisableTransportRetries = p->DisableTransportRetries;
    req.NoCache = p->NoCache;
    req.Stream = static_cast<bool>(p->OnThinkingDelta) || static_cast<bool>(p->OnContentDelta);
    req.OnThinkingDelta = p->OnThinkingDelta;
    req.OnContentDelta = p->OnContentDelta;
    return req;
  }
};

struct execOutcome {
  std::vector<wireMessage> toolMessages;
  std::optional<base::Error> conflict;
};

wireMessage toolMessage(const wireToolCall& c, std::string content) {
  wireMessage m;
  m.Role = "tool";
  m.Content = std::move(content);
  m.ToolCallID = c.ID;
  m.Name = c.Function.Name;
  return m;
}

execOutcome executeCalls(loopState& s, const std::vector<wireToolCall>& calls) {
  execOutcome out;
  const ToolRegistry* reg = s.p->Tools.get();
  auto report = [&](const wireToolCall& c, const std::string& result,
                    std::optional<base::Error> err) {
    if (s.p->OnToolCall)
      s.p->OnToolCall(ToolCallEvent{c.Function.Name, c.Function.Arguments, result, std::move(err)});
  };
  for (const auto& c : calls) {
    if (s.calls < s.callLimit) {
      s.calls++;
      const Tool* t = reg ? reg->Find(c.Function.Name) : nullptr;
      if (t) {
        auto res = t->Execute(*s.ctx, c.Function.Arguments);
        std::string text = res ? *res : std::string();
        std::optional<base::Error> err;
        if (!res) err = res.error();
        report(c, text, err);
        if (err && err->As<PolicyConflictError>()) {
          out.conflict = *err;
          return out;
        }
        if (err) {
          out.toolMessages.push_back(
              toolMessage(c, "{\"ok\":false,\"error\":" + GoQuote(err->message()) +
                                 ",\"suggestion\":\"The tool call failed. Read the error, fix your "
                                 "arguments (e.g. provide a real "
                                 "filename, not a directory), and try again.\"}"));
        } else {
          out.toolMessages.push_back(toolMessage(c, clipToolResult(text)));
        }
      } else {
        std::string names;
        if (reg) {
          auto ns = reg->Names();
          for (size_t i = 0; i < ns.size(); ++i) names += (i ? ", " : "") + ns[i];
        }
        // The error value is written as a proper JSON string so the message stays valid JSON.
        std::string errText;
        AppendJSONString(errText, "unknown tool " + GoQuote(c.Function.Name));
        std::string text = "{\"ok\":false,\"error\":" + errText +
                           ",\"available_tools\":" + GoQuote(names) +
                           ",\"suggestion\":\"That tool is not available to you. Call one of the "
                           "available tools by "
                           "its exact name, or stop calling tools and return your final answer "
                           "following the output "
                           "protocol.\"}";
        report(c, text, std::nullopt);
        out.toolMessages.push_back(toolMessage(c, text));
      }
    } else {
      std::string text =
          "{\"blocked\":true,\"ok\":false,\"reason\":\"tool budget "
          "exhausted\",\"suggestion\":\"Produce the final "
          "answer now from the evidence already gathered. Max tool calls: " +
          std::to_string(s.callLimit) + ".\"}";
      report(c, text, std::nullopt);
      out.toolMessages.push_back(toolMessage(c, text));
    }
  }
  return out;
}

bool finalResponseAttemptsTool(const wireChoice& ch, const std::string& answer,
                               const ToolRegistry* reg) {
  if (!ch.Message.ToolCalls.empty() || ch.FinishReason == "tool_calls") return true;
  if (!parsePseudoToolCalls(answer, reg).empty()) return true;
  std::string l = ToLower(stripTagSentinels(answer));
  return Contains(l, "<tool_call") && (Contains(l, "</tool_call>") || Contains(l, "<function"));
}

ToolChatOutcome finalizeToolLoop(loopState& s, const std::string& reason,
                                 const std::string& instruction) {
  s.history = compactToolHistory(s.history, s.budget);
  wireMessage u;
  u.Role = "user";
  u.Content = instruction +
              "\n\nThe tool phase is permanently over for this final response. Tool definitions "
              "are unavailable. Do "
              "not emit a native tool call, <tool_call> block, function-call syntax, or a request "
              "to run a command; "
              "directly return the required final answer.";
  s.history.push_back(std::move(u));
  std::string finalText, thinking;
  for (int ask = 1; ask <= 2; ++ask) {
    auto c = chatCompletion(*s.ctx, s.p->Provider,
                            s.request(joinDebugLabel(s.p->DebugLabel, "finalize"), false));
    if (!c) return {s.partial("error"), c.error()};
    if (c->Choices.empty()) return {ToolChatResult{}, base::Error("llm: empty choices")};
    s.inTokens += c->Usage.PromptTokens;
    s.outTokens += c->Usage.CompletionTokens;
    const wireChoice& ch = c->Choices.front();
    auto reasoning = pickReasoning(ch.Message.ReasoningContent, ch.Message.Reasoning);
    auto [answer, th] = resolveMessageParts(ch.Message.Content, reasoning);
    bool attempts = finalResponseAttemptsTool(ch, answer, s.p->Tools.get());
    if (!attempts) {
      finalText = TrimSpace(answer).empty() ? "Stopped after reaching the " + reason +
                                                  " limit. No final answer was returned."
                                            : answer;
      thinking = th;
      break;
    }
    if (ask == 2) {
      finalText = "Stopped after reaching the " + reason +
                  " limit: the model attempted an unavailable tool instead of a final answer.";
      thinking.clear();
      break;
    }
    if (!TrimSpace(answer).empty()) {
      wireMessage a;
      a.Role = "assistant";
      a.Content = answer;
      s.history.push_back(std::move(a));
    }
    s.history = compactToolHistory(s.history, s.budget);
    wireMessage again;
    again.Role = "user";
    again.Content =
        "Your prior final response attempted an unavailable tool and was not executed. Do not call "
        "or describe any "
        "tool. Return the required final answer immediately, following the output protocol in the "
        "system "
        "instructions.";
    s.history.push_back(std::move(again));
  }
  ToolChatResult r = s.partial(reason);
  r.Content = finalText;
  r.Thinking = thinking;
  r.Messages = wireMessagesToPublic(s.history);
  return {std::move(r), std::nullopt};
}

}  // namespace
}  // namespace detail

ToolChatOutcome ChatWithTools(const base::Context& ctx, const ToolChatParams& p) {
  using namespace detail;
  if (p.Provider.BaseURL.empty()) return {{}, base::Error("llm: provider baseUrl required")};
  if (p.Model.ModelID.empty()) return {{}, base::Error("llm: model id required")};
  std::string sys(TrimSpace(p.SystemPrompt));
  std::string user(TrimSpace(p.UserPrompt));
  if (p.Messages.empty() && sys.empty() && user.empty())
    return {{}, base::Error("llm: system/user prompt or messages required")};

  loopState s{&ctx,
              &p,
              p.MaxRounds > 0 ? p.MaxRounds : 8,
              p.MaxToolCalls > 0 ? p.MaxToolCalls : 20,
              0,
              std::chrono::steady_clock::now()};
  s.budget = ToolHistoryCharBudget(p.Provider, p.Model.ModelID);
  if (p.HistoryCharBudget > 0 && p.HistoryCharBudget < s.budget) s.budget = p.HistoryCharBudget;

  std::vector<Message> conversation;
  if (!sys.empty()) conversation.push_back({"system", sys, {}});
  if (!user.empty()) conversation.push_back({"user", user, {}});
  conversation.insert(conversation.end(), p.Messages.begin(), p.Messages.end());
  for (const auto& m : conversation) s.history.push_back(toWireMessage(m));

  if (!p.Tools || p.Tools->Len() == 0) {
    ChatParams cp;
    cp.Provider = p.Provider;
    cp.Model = p.Model;
    cp.Messages = conversation;
    cp.Temperature = p.Temperature;
    cp.TemperatureSet = p.TemperatureSet;
    cp.MaxTokens = p.MaxTokens;
    cp.Timeout = p.Timeout;
    cp.DebugLabel = p.DebugLabel;
    cp.DisableTransportRetries = p.DisableTransportRetries;
    cp.Thinking = p.Thinking;
    cp.Task = p.Task;
    cp.ThinkingBudget = p.ThinkingBudget;
    cp.ContextMode = p.ContextMode;
    cp.NoCache = p.NoCache;
    cp.ExtraHeaders = p.ExtraHeaders;
    cp.OnThinkingDelta = p.OnThinkingDelta;
    cp.OnContentDelta = p.OnContentDelta;
    auto r = Chat(ctx, cp);
    if (!r) return {{}, r.error()};
    ToolChatResult out;
    out.Content = r->Content;
    out.Thinking = r->Thinking;
    out.ProviderID = r->ProviderID;
    out.Model = r->Model;
    out.ElapsedMs = r->ElapsedMs;
    out.InputTokens = r->InputTokens;
    out.OutputTokens = r->OutputTokens;
    out.CachedTokens = r->CachedTokens;
    out.Messages = conversation;
    out.ToolCalls = 0;
    out.FinishReason = "stop";
    return {std::move(out), std::nullopt};
  }

  for (;;) {
    if (auto err = ctx.Err()) return {{}, base::Wrap(*err, "llm")};
    if (s.rounds >= s.roundLimit)
      return finalizeToolLoop(
          s, "max_rounds",
          "Round budget exhausted after " + std::to_string(s.rounds) + " rounds and " +
              std::to_string(s.calls) +
              " tool calls. Do not call any more tools. Produce your final answer now from the "
              "evidence already gathered.");
    if (s.calls >= s.callLimit)
      return finalizeToolLoop(
          s, "tool_budget",
          "Tool budget exhausted after " + std::to_string(s.calls) +
              " calls. Do not call any more tools. Produce your final answer now from the "
              "evidence already gathered.");
    s.history = compactToolHistory(s.history, s.budget);
    s.rounds++;
    std::vector<wireMessage> sent = s.history;
    auto c = chatCompletion(
        ctx, p.Provider,
        s.request(joinDebugLabel(p.DebugLabel, "tools_round_" + std::to_string(s.rounds)), true));
    if (!c) return {s.partial("error"), c.error()};
    if (c->Choices.empty()) return {{}, base::Error("llm: empty choices")};
    const wireChoice& ch = c->Choices.front();
    s.inTokens += c->Usage.PromptTokens;
    s.outTokens += c->Usage.CompletionTokens;

    std::vector<wireToolCall> calls;
    wireMessage assistant;
    assistant.Role = "assistant";
    if (!ch.Message.ToolCalls.empty() || ch.FinishReason == "tool_calls") {
      calls = sanitizeToolCallArgs(ch.Message.ToolCalls);
      assistant.Content = ch.Message.Content;
    } else {
      auto reasoning = pickReasoning(ch.Message.ReasoningContent, ch.Message.Reasoning);
      auto [answer, thinking] = resolveMessageParts(ch.Message.Content, reasoning);
      calls = parsePseudoToolCalls(answer, p.Tools.get());
      if (calls.empty()) {
        if (!TrimSpace(answer).empty()) {
          ToolChatResult r = s.partial(ch.FinishReason);
          r.Content = answer;
          r.Thinking = thinking;
          r.Messages = wireMessagesToPublic(sent);
          return {std::move(r), std::nullopt};
        }
        return {{},
                base::Error("llm: empty response (finish_reason=" +
                            (ch.FinishReason.empty() ? std::string("unknown") : ch.FinishReason) +
                            ")")};
      }
      assistant.Content = answer;
    }
    assistant.ToolCalls = calls;
    s.history.push_back(std::move(assistant));
    execOutcome ex = executeCalls(s, calls);
    if (ex.conflict) {
      ToolChatResult r = s.partial("tool_error");
      r.Messages = wireMessagesToPublic(s.history);
      return {std::move(r), ex.conflict};
    }
    for (auto& m : ex.toolMessages) s.history.push_back(std::move(m));
  }
}

}  // namespace tessivane::llm
