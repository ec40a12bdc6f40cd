#include "internal/guardian/trace.h"

#include <memory>

#include "internal/base/json.h"
#include "internal/base/time.h"

namespace tessivane::guardian::detail {
namespace {

std::string textAt(const base::OrderedJson& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

const bool kTransportHandlerInstalled = [] {
  llm::SetTransportEventHandler(emitLLMTransportTrace);
  return true;
}();

}  // namespace

std::string auditTraceMessage(std::string_view type, const base::OrderedJson& payload) {
  std::string t(type);
  if (auto tool = textAt(payload, "tool"); !tool.empty()) return t + " " + tool;
  if (auto err = textAt(payload, "error"); !err.empty()) return t + ": " + err;
  std::string kind = textAt(payload, "kind");
  if (kind.empty()) return t;
  std::string model = textAt(payload, "modelId");
  if (model.empty()) model = textAt(payload, "model");
  if (!model.empty()) return t + " " + kind + " " + model;
  return t + " " + kind;
}

void emitAuditTrace(const swarmtrace::TraceContext& ctx, std::string_view type,
                    const base::OrderedJson& payload) {
  bool failed = type.find("error") != std::string_view::npos;
  if (!failed && payload.is_object()) {
    auto it = payload.find("error");
    failed = it != payload.end() && !it->is_null();
  }
  std::string swarm, task;
  if (payload.is_object()) {
    if (auto it = payload.find("context"); it != payload.end() && it->is_object()) {
      swarm = textAt(*it, "swarmId");
      task = textAt(*it, "taskId");
    }
  }
  auto fields = std::make_shared<base::Json>(payload);
  swarmtrace::Span(ctx, "guardian", type, failed ? "error" : "info",
                   auditTraceMessage(type, payload), swarm, task, swarmtrace::FromContext(ctx),
                   std::move(fields));
}

void emitLLMTransportTrace(const llm::TransportEvent& ev) {
  auto fields = std::make_shared<base::Json>(base::Json{
      {"class", ev.Class},
      {"status", ev.Status},
      {"host", ev.Host},
      {"path", ev.Path},
      {"model", ev.Model},
      {"label", ev.Label},
      {"body", ev.BodySnippet},
      {"peek", ev.Peek},
      {"alpn", ev.ALPN},
      {"reused", ev.Reused},
      {"remote", ev.Remote},
      {"inflight", ev.InFlight},
      {"lastStatus", ev.LastStatus},
      {"lastEndedAgo", base::FormatDuration(ev.LastEndedAgo)},
      {"headerless", ev.Headerless},
      {"count", ev.Count},
      {"conn", ev.ConnID},
      {"conns", ev.Conns},
      {"connRequests", ev.ConnRequests},
      {"connAge", base::FormatDuration(ev.ConnAge)},
      {"idleFor", base::FormatDuration(ev.IdleFor)},
      {"peekBytes", ev.PeekBytes},
      {"candidates", ev.Candidates},
  });
  swarmtrace::Span(base::Context::Background(), "llm", ev.Kind,
                   ev.Kind == "request_http_error" ? "error" : "warn", ev.Note, "", "", "",
                   std::move(fields));
}

}  // namespace tessivane::guardian::detail
