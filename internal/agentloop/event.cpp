#include "internal/agentloop/event.h"

#include <nlohmann/json.hpp>

#include "internal/agentloop/codec.h"

namespace tessivane::agentloop {
namespace {

using detail::FieldReader;
using detail::ojson;

base::Status Done(const FieldReader& r) {
  if (r.err()) return base::Fail(*r.err());
  return base::Ok();
}

base::Status NotObject(const nlohmann::json& j, const char* type) {
  if (j.is_object()) return base::Ok();
  return base::Fail(std::string("json: cannot unmarshal ") + j.type_name() +
                    " into Go value of type " + type);
}

// Decodes the optional sub-record under `key` into `out`.
template <typename T>
void Sub(FieldReader& r, const char* key, std::optional<T>& out) {
  if (const auto* v = r.Raw(key)) {
    T val;
    if (auto st = FromJSON(*v, val); !st) {
      r.Fail(st.error().message());
      if (!v->is_object()) return;
    }
    out = std::move(val);
  }
}

}  // namespace

ojson ToJSON(const ActionAttemptTelemetry& a) {
  ojson j = ojson::object();
  j["attempt"] = a.Attempt;
  j["max_attempts"] = a.MaxAttempts;
  j["result"] = a.Result;
  j["occurred_at"] = detail::FormatTime(a.OccurredAt);
  if (!a.Error.empty()) j["error"] = a.Error;
  if (!a.RetryReason.empty()) j["retry_reason"] = a.RetryReason;
  return j;
}

ojson ToJSON(const RouteEvaluation& r) {
  ojson j = ojson::object();
  j["from"] = r.From;
  j["to"] = r.To;
  j["guard"] = r.Guard;
  j["evaluator"] = r.Evaluator;
  j["result"] = r.Result;
  if (!r.Error.empty()) j["error"] = r.Error;
  j["duration_ms"] = r.DurationMS;
  if (r.ExitCode) j["exit_code"] = *r.ExitCode;
  if (!r.Stdout.empty()) j["stdout"] = r.Stdout;
  if (!r.Stderr.empty()) j["stderr"] = r.Stderr;
  if (!r.Logs.empty()) j["logs"] = r.Logs;
  if (!r.SourceSHA256.empty()) j["source_sha256"] = r.SourceSHA256;
  return j;
}

ojson ToJSON(const StepIOSummary& s) {
  ojson j = ojson::object();
  j["visit"] = s.Visit;
  j["ok"] = s.OK;
  if (!s.Status.empty()) j["status"] = s.Status;
  if (!s.Format.empty()) j["format"] = s.Format;
  if (!s.Error.empty()) j["error"] = s.Error;
  if (!s.Entries.empty()) {
    ojson list = ojson::array();
    for (const auto& e : s.Entries) {
      ojson o = ojson::object();
      o["name"] = e.Name;
      o["preview"] = e.Preview;
      if (!e.Reason.empty()) o["reason"] = e.Reason;
      list.push_back(std::move(o));
    }
    j["entries"] = std::move(list);
  }
  if (s.More != 0) j["more"] = s.More;
  return j;
}

ojson ToJSON(const Event& e) {
  ojson j = ojson::object();
  j["seq"] = e.Seq;
  j["type"] = e.Type;
  if (!e.NodeID.empty()) j["node_id"] = e.NodeID;
  if (!e.TaskID.empty()) j["task_id"] = e.TaskID;
  if (!e.Detail.empty()) j["detail"] = e.Detail;
  j["at"] = detail::FormatTime(e.At);
  if (e.ActionAttempt) j["action_attempt"] = ToJSON(*e.ActionAttempt);
  if (e.Route) j["route"] = ToJSON(*e.Route);
  if (e.IO) j["io"] = ToJSON(*e.IO);
  return j;
}

base::Status FromJSON(const nlohmann::json& j, ActionAttemptTelemetry& out) {
  TRY_STATUS(NotObject(j, "agentloop.ActionAttemptTelemetry"));
  FieldReader r(j);
  r.Int("attempt", out.Attempt);
  r.Int("max_attempts", out.MaxAttempts);
  r.Str("result", out.Result);
  r.TimeVal("occurred_at", out.OccurredAt);
  r.Str("error", out.Error);
  r.Str("retry_reason", out.RetryReason);
  return Done(r);
}

base::Status FromJSON(const nlohmann::json& j, RouteEvaluation& out) {
  TRY_STATUS(NotObject(j, "agentloop.RouteEvaluation"));
  FieldReader r(j);
  r.Str("from", out.From);
  r.Str("to", out.To);
  r.Str("guard", out.Guard);
  r.Str("evaluator", out.Evaluator);
  r.Str("result", out.Result);
  r.Str("error", out.Error);
  r.Int("duration_ms", out.DurationMS);
  if (const auto* v = r.Raw("exit_code")) {
    if (v->is_number_integer())
      out.ExitCode = v->get<int>();
    else
      r.Fail("cannot unmarshal into field exit_code of type int");
  }
  r.Str("stdout", out.Stdout);
  r.Str("stderr", out.Stderr);
  r.StrList("logs", out.Logs);
  r.Str("source_sha256", out.SourceSHA256);
  return Done(r);
}

base::Status FromJSON(const nlohmann::json& j, StepIOSummary& out) {
  TRY_STATUS(NotObject(j, "agentloop.StepIOSummary"));
  FieldReader r(j);
  r.Int("visit", out.Visit);
  r.Bool("ok", out.OK);
  r.Str("status", out.Status);
  r.Str("format", out.Format);
  r.Str("error", out.Error);
  if (const auto* v = r.Raw("entries")) {
    if (!v->is_array()) {
      r.Fail("cannot unmarshal into field entries of type []agentloop.StepIOEntry");
    } else {
      out.Entries.clear();
      for (const auto& item : *v) {
        StepIOEntry e;
        if (item.is_object()) {
          FieldReader er(item);
          er.Str("name", e.Name);
          er.Str("preview", e.Preview);
          er.Str("reason", e.Reason);
          if (er.err()) r.Fail(er.err()->message());
        } else if (!item.is_null()) {
          r.Fail("cannot unmarshal into agentloop.StepIOEntry");
        }
        out.Entries.push_back(std::move(e));
      }
    }
  }
  r.Int("more", out.More);
  return Done(r);
}

base::Status FromJSON(const nlohmann::json& j, Event& out) {
  TRY_STATUS(NotObject(j, "agentloop.Event"));
  FieldReader r(j);
  r.Int("seq", out.Seq);
  r.Str("type", out.Type);
  r.Str("node_id", out.NodeID);
  r.Str("task_id", out.TaskID);
  r.Str("detail", out.Detail);
  r.TimeVal("at", out.At);
  Sub(r, "action_attempt", out.ActionAttempt);
  Sub(r, "route", out.Route);
  Sub(r, "io", out.IO);
  return Done(r);
}

std::string EncodeEvent(const Event& e) {
  return detail::EncodeCompact(ToJSON(e));
}

base::Result<Event> DecodeEvent(std::string_view line) {
  auto j = detail::ParseJSON(line);
  if (!j) return base::Fail("json: invalid event line");
  Event e;
  TRY_STATUS(FromJSON(*j, e));
  return e;
}

}  // namespace tessivane::agentloop
