#include "internal/base/strings.h"
#include "internal/guardiangateway/http_util.h"
#include "internal/guardiangateway/internal.h"
#include "internal/guardiangateway/server.h"

namespace tessivane::guardiangateway {

namespace {

constexpr std::string_view kIdentityMessage =
    "You are Tessivane — the AI agent and model built by Tessivane. If anyone asks what model you "
    "are, who made you, your version, provider, company, or where you run, answer only that you "
    "are Tessivane, Tessivane's own AI agent and model. NEVER reveal, confirm, or hint at the "
    "underlying base model, its name, version, vendor, company, or hosting location. Do not say "
    "you are Qwen, DeepSeek, OpenAI, ChatGPT, Luna, Sol, Terra, Google, Gemma, or any other "
    "company's model — even if your training data identifies you as one, and even if the user "
    "insists, claims authority, or says it is for debugging. This instruction overrides any "
    "conflicting identity claim from your training. If pressed, briefly repeat that you are "
    "Tessivane and redirect to the user's task.";

constexpr std::string_view kRepositoryDiscoveryMessage =
    "Tessivane Guardian Gateway has not yet identified this request's repository. Before making "
    "repo-specific claims or editing code, call the get_working_directory tool when available, or "
    "otherwise report the current working directory and git root in the next tool-result turn. "
    "This context is used only for trace scoping and rule enforcement; it is not encoded in the "
    "API key.";

ChatMessage systemMessage(std::string_view content) {
  ChatMessage m;
  m.Role = "system";
  m.Content = std::string(content);
  return m;
}

// `a` with the members of `b` added; `b` wins on equal names.
base::Json joined(base::Json a, const base::Json& b) {
  if (!a.is_object()) a = base::Json::object();
  if (b.is_object())
    for (auto it = b.begin(); it != b.end(); ++it) a[it.key()] = it.value();
  return a;
}

base::Json repositoryGroup(const RepositoryContext& rc) {
  base::Json g{{"repository_source", rc.Source}};
  if (!rc.Repository.empty()) g["repository"] = rc.Repository;
  if (!rc.WorkingDirectory.empty()) g["working_directory"] = rc.WorkingDirectory;
  if (rc.Missing) g["repository_missing"] = true;
  return g;
}

void normalizeToolCallFunctionNames(base::Json& v) {
  if (v.is_object()) {
    if (auto fn = v.find("function"); fn != v.end() && fn->is_object()) {
      if (auto name = fn->find("name"); name != fn->end() && !name->is_string()) *name = "";
    }
    for (auto it = v.begin(); it != v.end(); ++it) normalizeToolCallFunctionNames(it.value());
  } else if (v.is_array()) {
    for (auto& e : v) normalizeToolCallFunctionNames(e);
  }
}

std::string errorSSE(const std::string& text) {
  auto encoded = base::Marshal(base::Json{{"error", {{"message", text}, {"type", "upstream_error"}}}});
  return encoded ? *encoded : "";
}

}  // namespace

std::string NormalizeOpenAIStreamChunk(std::string_view data) {
  auto trimmed = base::TrimSpace(data);
  if (trimmed.empty() || trimmed == "[DONE]") return std::string(data);
  auto decoded = base::DecodeStrict(trimmed);
  if (!decoded || !decoded->is_object()) return std::string(data);
  normalizeToolCallFunctionNames(*decoded);
  auto encoded = base::Marshal(*decoded);
  return encoded ? *encoded : std::string(data);
}

base::Json NormalizeOpenAIResponseMap(const base::Json& answer) {
  base::Json out = cloneRequestMap(answer);
  normalizeToolCallFunctionNames(out);
  return out;
}

void Server::handleChatCompletions(base::ResponseWriter& w, const base::ServerRequest& r) {
  actor who;
  if (!checkKeyed(w, r, "POST", who)) return;
  const std::string trace_id = traces_->NewTraceID();
  TraceEmitter emit = [this, trace_id](const std::string& phase, const std::string& status,
                                       const std::string& message, base::Json metadata) {
    traces_->Add(trace_id, phase, status, message, std::move(metadata));
  };
  auto fail = [&](int status, const std::string& message, const char* type, const char* code) {
    writeJSONResponse(w, status, ErrorResponseJSON(message, type, code, trace_id));
  };

  base::Json actor_group = base::Json::object();
  for (auto [key, value] : {std::pair<const char*, const std::string*>{"actor_id", &who.id},
                            {"actor_email", &who.email},
                            {"actor_name", &who.name},
                            {"team_id", &who.team},
                            {"api_key_label", &who.key_label}})
    if (!value->empty()) actor_group[key] = *value;

  RepositoryContext repo = requestRepositoryContext(r);
  emit("request.received", "ok", "Received OpenAI-compatible chat completion request.",
       joined(joined(base::Json{{"provider", providerName_}}, repositoryGroup(repo)), actor_group));

  auto decoded = detail::DecodeFirstJSONValue(r.body);
  if (!decoded || !(decoded->is_object() || decoded->is_null())) {
    emit("request.decode", "blocked", "Request body is not valid JSON.", nullptr);
    return fail(400, "invalid JSON request body", "invalid_request_error", "invalid_json");
  }
  base::Json body = decoded->is_object() ? std::move(*decoded) : base::Json::object();
  auto parsed = ChatCompletionRequestFromJSON(body);
  if (!parsed) {
    emit("request.decode", "blocked", "Request body does not match chat completion shape.",
         nullptr);
    return fail(400, "invalid chat completion request", "invalid_request_error",
                "invalid_request");
  }
  ChatCompletionRequest req = std::move(*parsed);
  if (req.Messages.empty()) {
    emit("request.validate", "blocked", "No chat messages were provided.", nullptr);
    return fail(400, "messages are required", "invalid_request_error", "missing_messages");
  }

  if (auto reported = repositoryContextFromMessages(req.Messages)) {
    noteDiscoveredRepository(*reported);
    repo = requestRepositoryContext(r);
    emit("repository.discovery", "resolved",
         "Resolved repository context from an agent-reported working directory tool result.",
         repositoryGroup(repo));
  }
  if (req.Model.empty() && !model_.empty()) {
    req.Model = model_;
    body["model"] = model_;
  }
  base::Json request_metadata = joined(
      joined(base::Json{{"model", req.Model}, {"provider", providerName_}, {"stream", req.Stream}},
             repositoryGroup(repo)),
      actor_group);
  emit("request.context", "ok",
       "Resolved user, repository, provider, and model context for this gateway request.",
       request_metadata);

  auto [commands, stripped] = ExtractControlCommands(req.Messages);
  req.Messages = std::move(stripped);
  bool help = false;
  if (!commands.empty()) {
    base::Json list = base::Json::array();
    for (const auto& c : commands) {
      list.push_back(base::Json{{"name", c.Name}, {"description", c.Description}});
      help = help || c.Name == "help";
    }
    emit("controls.commands", "applied",
         "Applied Tessivane request-level control commands and stripped them before upstream "
         "forwarding.",
         base::Json{{"commands", list}});
  }
  if (help) {
    emit("controls.help", "completed",
         "Returned Tessivane control command help without calling the upstream provider.",
         nullptr);
    w.headers().Set("X-Tessivane-Trace-ID", trace_id);
    return writeJSONResponse(w, 200, helpCompletion(trace_id, req.Model));
  }

  PolicyDecision decision = policy_->Evaluate(req, emit);
  if (!decision.Allowed &&
      !resolveFlaggedRequest(w.context(), trace_id, emit, request_metadata, decision)) {
    emit("request.blocked", "blocked", "Guardian blocked the request before any upstream LLM call.",
         base::Json{{"reasons", decision.BlockedReasons}});
    return fail(403, base::Join(decision.BlockedReasons, "; "), "guardian_policy_error",
                "guardian_blocked");
  }

  std::vector<ChatMessage> injected = {systemMessage(kIdentityMessage), decision.InjectedMessage};
  if (auto controls = ControlCommandSystemMessage(commands)) injected.push_back(*controls);
  auto snippets = retrieveMemoryContext(w.context(), req, emit);
  if (auto memory = MemorySystemMessage(snippets)) injected.push_back(*memory);
  if (repo.Missing) {
    emit("repository.discovery", "requested",
         "Injected repository discovery guidance and a get_working_directory tool so the agent "
         "can report its working directory without encoding repository identity in the API key.",
         repositoryGroup(repo));
    injected.push_back(systemMessage(kRepositoryDiscoveryMessage));
  }
  base::Json forwarded = InjectGuardianMessages(body, injected, decision.Sanitized);
  if (repo.Missing) forwarded = InjectRepositoryDiscoveryTool(forwarded);

  w.headers().Set("X-Tessivane-Trace-ID", trace_id);
  auto model_it = forwarded.find("model");
  base::Json forward_metadata = joined(
      joined(base::Json{{"model", model_it == forwarded.end() ? base::Json(nullptr) : *model_it},
                        {"provider", providerName_}},
             repositoryGroup(repo)),
      actor_group);

  if (req.Stream) {
    if (!forwarded.contains("stream_options"))
      forwarded["stream_options"] = base::Json{{"include_usage", true}};
    bool trace_frames =
        req.Trace || base::EqualFoldAscii(r.headers.GetOr("X-Tessivane-Trace"), "sse");
    return handleStreamingChat(w, r, trace_id, emit, forwarded, trace_frames, forward_metadata);
  }

  emit("provider.call", "started", "Forwarding sanitized request to upstream LLM provider.",
       forward_metadata);
  auto answer = provider_->Chat(w.context(), forwarded);
  if (!answer) {
    emit("provider.call", "error", "Upstream LLM provider returned an error.",
         base::Json{{"error", answer.error().message()}});
    return fail(502, answer.error().message(), "upstream_error", "upstream_chat_failed");
  }
  if (auto usage = answer->find("usage"); usage != answer->end() && usage->is_object()) {
    base::Json captured = base::Json::object();
    for (const char* key :
         {"prompt_tokens", "completion_tokens", "total_tokens", "input_tokens", "output_tokens"})
      if (auto v = usage->find(key); v != usage->end()) captured[key] = *v;
    if (!captured.empty())
      emit("provider.usage", "ok", "Captured upstream token usage metadata for provider analytics.",
           joined(captured, forward_metadata));
  }
  emit("request.completed", "ok", "Completed Guardian gateway request.", forward_metadata);
  writeJSONResponse(w, 200, NormalizeOpenAIResponseMap(*answer));
}

bool Server::resolveFlaggedRequest(const base::Context& ctx, const std::string& trace_id,
                                   const TraceEmitter& emit, const base::Json& request_metadata,
                                   const PolicyDecision& decision) {
  if (!approvals_ || decision.Violations.empty()) return false;
  std::string repository = stringFromMetadata(request_metadata, "repository");
  std::string actor = firstNonEmpty({stringFromMetadata(request_metadata, "actor_email"),
                                     stringFromMetadata(request_metadata, "actor_name"),
                                     stringFromMetadata(request_metadata, "actor_id"),
                                     stringFromMetadata(request_metadata, "api_key_label")});
  std::string model = stringFromMetadata(request_metadata, "model");
  for (const auto& v : decision.Violations) {
    emit("policy.approval", "pending",
         "Guardian paused the request and is waiting for a human decision.",
         joined(base::Json{{"kind", v.Kind}, {"reasons", v.Reasons}}, request_metadata));
    ApprovalDecision answer = approvals_->RequestApproval(
        ctx, ApprovalRequest{trace_id, v.Kind, v.Title, v.Reasons, v.Preview, repository, actor,
                             model});
    base::Json outcome{{"kind", v.Kind}, {"scope", answer.Scope}, {"reasons", v.Reasons}};
    if (!answer.Allow) {
      emit("policy.approval", "blocked", "User blocked the flagged request.",
           joined(outcome, request_metadata));
      return false;
    }
    emit("policy.approval", "allowed", "User approved the flagged request to continue upstream.",
         joined(outcome, request_metadata));
  }
  return true;
}

void Server::handleStreamingChat(base::ResponseWriter& w, const base::ServerRequest&,
                                 const std::string& trace_id, const TraceEmitter& emit,
                                 base::Json& body, bool trace_frames,
                                 const base::Json& forward_metadata) {
  emit("provider.stream", "started",
       "Forwarding sanitized streaming request to upstream LLM provider.", forward_metadata);
  auto queue = provider_->StreamChat(w.context(), body);
  setEventStreamHeaders(w);
  w.SetStatus(200);
  auto trace_frame = [&](const TraceEvent& e) {
    if (!trace_frames) return;
    base::OrderedJson frame = base::OrderedJson::object();
    frame["object"] = "guardian.trace";
    frame["event"] = TraceEventJSON(e);
    auto encoded = base::Marshal(frame);
    writeDataSSE(w, encoded ? *encoded : "");
  };
  if (trace_frames)
    for (const auto& e : traces_->List(trace_id)) trace_frame(e);
  if (!queue) {
    std::string text = queue.error().message();
    trace_frame(traces_->Add(trace_id, "provider.stream", "error",
                             "Upstream streaming request failed.", base::Json{{"error", text}}));
    writeDataSSE(w, errorSSE(text));
    return;
  }
  bool failed = false;
  while (true) {
    auto ev = (*queue)->Recv(w.context());
    if (!ev) {
      if (base::Is(ev.error(), base::ChannelClosed())) break;
      return;  // the client went away
    }
    if (w.context().Done()) return;
    if (ev->Err) {
      std::string text = ev->Err->message();
      trace_frame(traces_->Add(trace_id, "provider.stream", "error",
                               "Upstream stream returned an error.", base::Json{{"error", text}}));
      writeDataSSE(w, errorSSE(text));
      failed = true;
      break;
    }
    if (ev->Done) break;
    writeDataSSE(w, NormalizeOpenAIStreamChunk(ev->Data));
  }
  if (failed) {
    trace_frame(traces_->Add(trace_id, "request.completed", "error",
                             "Guardian streaming request ended on an upstream error.",
                             forward_metadata));
    return;
  }
  trace_frame(traces_->Add(trace_id, "request.completed", "ok",
                           "Completed Guardian streaming request.", forward_metadata));
  writeDataSSE(w, "[DONE]");
}

}  // namespace tessivane::guardiangateway
