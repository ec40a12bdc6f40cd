#include "internal/agentloop/step_io.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/engine.h"
#include "internal/agentloop/flow_run.h"
#include "internal/agentloop/published_json.h"
#include "internal/agentloop/recorder.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

using ojson = nlohmann::ordered_json;

// ---- records ----

std::string textOf(const nlohmann::json& v) {
  return v.is_string() ? v.get<std::string>() : "";
}

bool stepHasRun(Engine& e, const std::string& id) {
  auto n = e.Graph ? e.Graph->Node(id) : nullptr;
  if (!n) return false;
  return n->Status == StatusPassed || n->Status == StatusFailed || n->Status == StatusSkipped ||
         n->Status == StatusGivenUp;
}

std::vector<RequiredInputCheck> checkRequiredInputs(Engine& e, const Node& n,
                                                    const nlohmann::json& bb) {
  std::vector<RequiredInputCheck> out;
  for (const auto& req : n.Requires) {
    RequiredInputCheck c{.From = req.From, .Key = req.Key, .Type = req.Type};
    auto out_it = bb.find("out:" + req.From);
    const bool has_out = out_it != bb.end();
    const bool ran = stepHasRun(e, req.From);
    if (req.Key.empty()) {
      if (!has_out && !ran) {
        c.Reason = "not_run";
      } else if (has_out && out_it->is_string() &&
                 !base::TrimSpace(out_it->get<std::string>()).empty()) {
        c.OK = true;
      } else {
        c.Reason = "empty_text";
      }
      out.push_back(std::move(c));
      continue;
    }
    auto pub_it = bb.find("pub:" + req.From);
    const std::string pub = pub_it == bb.end() ? "" : textOf(*pub_it);
    if (base::TrimSpace(pub).empty()) {
      c.Reason = (has_out || ran) ? "not_published" : "not_run";
    } else if (auto raw = publishedValue(pub, req.Key); !raw) {
      c.Reason = "missing_key";
    } else if (jsonValueKind(*raw) == "null") {
      c.Reason = "null";
    } else if (auto st = checkJSONValueType(*raw, req.Type); !st) {
      c.Reason = "type_mismatch";
      c.Detail = st.error().message();
    } else {
      c.OK = true;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string configText(const Node& n) {
  if (n.Spec.is_null()) return "";
  return n.Spec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<StepIOValue> stepInputValues(const Node& n, const nlohmann::json& bb) {
  struct Ref {
    std::string from, key;
  };
  std::vector<Ref> refs;
  const std::string text = configText(n);
  re2::StringPiece in(text);
  std::string lead, id, hash, trail;
  while (RE2::FindAndConsume(&in, outTokenPattern(), &lead, &id, &hash, &trail)) {
    if (hash.empty()) {
      refs.push_back({id, ""});
    } else {
      const std::string key = hash.substr(1);
      if (validPublishedKey(key)) refs.push_back({id, key});
    }
  }
  for (const auto& r : n.Requires) refs.push_back({r.From, r.Key});
  std::vector<StepIOValue> out;
  std::set<std::string> seen;
  for (const auto& r : refs) {
    StepIOValue v{
        .Name = "out:" + r.from + (r.key.empty() ? "" : "#" + r.key), .From = r.from, .Key = r.key};
    if (!seen.insert(v.Name).second) continue;
    std::string value;
    if (!r.key.empty()) {
      v.Format = "json";
      auto it = bb.find("pub:" + r.from);
      if (it != bb.end())
        if (auto raw = publishedValue(textOf(*it), r.key)) {
          v.Present = true;
          value = *raw;
        }
    } else {
      v.Format = "text";
      auto it = bb.find("out:" + r.from);
      if (it != bb.end()) {
        v.Present = true;
        value = it->is_string()
                    ? it->get<std::string>()
                    : it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
    }
    out.push_back(recordedValue(std::move(v), value));
  }
  return out;
}

void publishDeclaredOutput(Engine& e, Node& n) {
  if (!n.Output || n.Output->Format != "json" || n.Status != StatusPassed) return;
  auto fail = [&](const std::string& msg) {
    n.Status = StatusFailed;
    n.ErrClass = "output_protocol";
    n.RetryAfterMS = 0;
    markOutputContractFailure(n, base::Error(msg));
  };
  const std::string capture = nodeCaptureKey(n);
  if (!capture.empty() && capture != "out:" + n.ID) {
    fail("the step captures its output at " + base::Quote(capture) +
         "; a JSON output is read from out:" + n.ID + ", so capture_key must be empty");
    return;
  }
  const auto out = e.BlackboardValue("out:" + n.ID);
  // An absent or non-text output reads as an empty reply.
  auto parsed = ParsePublishedJSON(out.is_string() ? out.get<std::string>() : "", &*n.Output);
  if (!parsed) {
    fail(parsed.error().message());
    return;
  }
  e.SetBlackboard("pub:" + n.ID, parsed->Canonical);
  n.SetOutput("published", parsed->Canonical);
}

base::Result<std::string> encodeRecord(const ojson& j) {
  return base::Marshal(j, {.escape_html = false});
}

int parseVisitNumber(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return -1;
  return v;
}

const RE2& stepIOFileRe() {
  static const RE2 re(R"(^(\d{4,})-(in|out)\.json$)");
  return re;
}

std::string formatVisitFile(int visit, const char* which) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%s.json", visit, which);
  return buf;
}

void writeStepIO(const std::string& run_dir, const std::string& node_id, int visit,
                 const char* which, const ojson& record) {
  const std::string dir = stepIODir(run_dir, node_id);
  if (dir.empty()) return;
  auto data = encodeRecord(record);
  if (!data) return;
  const std::string text = IndentJSONWithin(*data, kStepIORecordMaxBytes);
  if (!base::MkdirAll(dir, 0755)) return;
  (void)base::WriteFile(base::filepath::Join(dir, formatVisitFile(visit, which)), text, 0644);
}

void readValue(const nlohmann::json& j, StepIOValue& v) {
  detail::FieldReader r(j);
  r.Str("name", v.Name);
  r.Str("from", v.From);
  r.Str("key", v.Key);
  r.Str("format", v.Format);
  r.Bool("present", v.Present);
  r.Str("value", v.Value);
  r.Int("bytes", v.Bytes);
  r.Bool("truncated", v.Truncated);
}

}  // namespace

// ---- JSON forms ----

ojson ToJSON(const StepIOValue& v) {
  return base::Obj()
      .Field("name", v.Name)
      .FieldOmitEmpty("from", v.From)
      .FieldOmitEmpty("key", v.Key)
      .Field("format", v.Format)
      .Field("present", v.Present)
      .FieldOmitEmpty("value", v.Value)
      .Field("bytes", v.Bytes)
      .FieldOmitEmpty("truncated", v.Truncated)
      .Build();
}

ojson ToJSON(const RequiredInputCheck& c) {
  return base::Obj()
      .Field("from", c.From)
      .FieldOmitEmpty("key", c.Key)
      .FieldOmitEmpty("type", c.Type)
      .Field("ok", c.OK)
      .FieldOmitEmpty("reason", c.Reason)
      .FieldOmitEmpty("detail", c.Detail)
      .Build();
}

ojson ToJSON(const StepIOInputRecord& r) {
  ojson inputs = ojson::array(), req = ojson::array();
  for (const auto& v : r.Inputs) inputs.push_back(ToJSON(v));
  for (const auto& c : r.Required) req.push_back(ToJSON(c));
  return base::Obj()
      .Field("node", r.Node)
      .Field("visit", r.Visit)
      .Field("attempt", r.Attempt)
      .Field("started_at", detail::FormatTime(r.StartedAt))
      .Field("inputs", std::move(inputs))
      .Field("required", std::move(req))
      .Field("ok", r.OK)
      .FieldOmitEmpty("omitted", r.Omitted)
      .Build();
}

ojson ToJSON(const StepIOOutputRecord& r) {
  base::Obj o;
  o.Field("node", r.Node)
      .Field("visit", r.Visit)
      .Field("status", r.Status)
      .FieldOmitEmpty("err_class", r.ErrClass)
      .FieldOmitEmpty("error", r.Error)
      .Field("format", r.Format)
      .Field("text", ToJSON(r.Text));
  if (!r.Published.empty()) {
    auto pub = ojson::parse(r.Published, nullptr, false);
    if (pub.is_object() && !pub.empty()) o.Field("published", std::move(pub));
  }
  o.FieldOmitEmpty("llm_seq", r.LLMSeq)
      .Field("ended_at", detail::FormatTime(r.EndedAt))
      .Field("duration_ms", r.DurationMS);
  return std::move(o).Build();
}

base::Status FromJSON(const nlohmann::json& j, StepIOInputRecord& out) {
  if (!j.is_object()) return base::Fail("agentloop: step input record is not an object");
  detail::FieldReader r(j);
  r.Str("node", out.Node);
  r.Int("visit", out.Visit);
  r.Int("attempt", out.Attempt);
  r.TimeVal("started_at", out.StartedAt);
  r.Bool("ok", out.OK);
  r.Int("omitted", out.Omitted);
  if (auto* a = r.Raw("inputs"); a && a->is_array())
    for (const auto& v : *a) readValue(v, out.Inputs.emplace_back());
  if (auto* a = r.Raw("required"); a && a->is_array())
    for (const auto& v : *a) {
      detail::FieldReader cr(v);
      auto& c = out.Required.emplace_back();
      cr.Str("from", c.From);
      cr.Str("key", c.Key);
      cr.Str("type", c.Type);
      cr.Bool("ok", c.OK);
      cr.Str("reason", c.Reason);
      cr.Str("detail", c.Detail);
    }
  if (r.err()) return std::unexpected(*r.err());
  return base::Ok();
}

base::Status FromJSON(const nlohmann::json& j, StepIOOutputRecord& out) {
  if (!j.is_object()) return base::Fail("agentloop: step output record is not an object");
  detail::FieldReader r(j);
  r.Str("node", out.Node);
  r.Int("visit", out.Visit);
  r.Str("status", out.Status);
  r.Str("err_class", out.ErrClass);
  r.Str("error", out.Error);
  r.Str("format", out.Format);
  if (auto* t = r.Raw("text")) readValue(*t, out.Text);
  if (auto* p = r.Raw("published"); p && p->is_object()) out.Published = p->dump();
  if (auto* a = r.Raw("llm_seq"); a && a->is_array())
    for (const auto& v : *a)
      if (v.is_number_integer()) out.LLMSeq.push_back(v.get<int>());
  r.TimeVal("ended_at", out.EndedAt);
  r.Int("duration_ms", out.DurationMS);
  if (r.err()) return std::unexpected(*r.err());
  return base::Ok();
}

// ---- helpers ----

std::string stepIODir(const std::string& run_dir, const std::string& node_id) {
  if (base::TrimSpace(run_dir).empty()) return "";
  const std::string safe = detail::sanitize(node_id);
  if (safe.empty() || safe == "." || safe == "..") return "";
  return base::filepath::Join(run_dir, "artifacts", safe, "io");
}

int lastRecordedStepIOVisit(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries) return 0;
  int last = 0;
  for (const auto& e : *entries) {
    std::string num, which;
    if (!RE2::FullMatch(e.name, stepIOFileRe(), &num, &which)) continue;
    last = std::max(last, parseVisitNumber(num));
  }
  return last;
}

bool nodeHasStepData(const Node& n) {
  if (n.Output || !n.Requires.empty()) return true;
  const std::string text = configText(n);
  return !text.empty() && RE2::PartialMatch(text, outTokenPattern());
}

std::string nodeCaptureKey(const Node& n) {
  if (!n.Spec.is_object()) return "";
  auto it = n.Spec.find("capture_key");
  if (it == n.Spec.end() || !it->is_string()) return "";
  return std::string(base::TrimSpace(it->get<std::string>()));
}

std::string inputContractFailure(const std::string& node_id,
                                 const std::vector<RequiredInputCheck>& checks) {
  std::vector<std::string> lines;
  for (const auto& c : checks) {
    if (c.OK) continue;
    const std::string what = c.From + (c.Key.empty() ? "" : "#" + c.Key);
    const std::string type = c.Key.empty() ? "text" : (c.Type.empty() ? "any" : c.Type);
    std::string line =
        "INPUT CONTRACT: " + node_id + " requires " + what + " (" + type + "): " + c.Reason;
    if (!c.Detail.empty()) line += " — " + c.Detail;
    lines.push_back(std::move(line));
  }
  return base::Join(std::span<const std::string>(lines), "\n");
}

StepIOValue recordedValue(StepIOValue v, std::string_view value) {
  v.Bytes = static_cast<int64_t>(value.size());
  v.Value = clampHeadTail(value, kStepIOValueMaxBytes);
  if (v.Value.size() != value.size()) v.Truncated = true;
  return v;
}

StepIOInputRecord boundStepInputRecord(StepIOInputRecord r) {
  auto size = [&] {
    auto data = base::Marshal(ToJSON(r), {.indent = true, .escape_html = false});
    return data ? data->size() : 0;
  };
  for (size_t i = r.Inputs.size(); i > 0 && size() > kStepIORecordMaxBytes; --i) {
    auto& v = r.Inputs[i - 1];
    if (v.Value.empty()) continue;
    v.Value.clear();
    v.Truncated = true;
    ++r.Omitted;
  }
  return r;
}

StepIOOutputRecord boundStepOutputRecord(StepIOOutputRecord r) {
  r.Error = clampHeadTail(r.Error, kStepIOValueMaxBytes);
  auto data = encodeRecord(ToJSON(r));
  if (data && data->size() > kStepIORecordMaxBytes) {
    r.Text.Value.clear();
    r.Text.Truncated = true;
  }
  return r;
}

std::string stepIOPreview(std::string_view text) {
  std::string out;
  for (auto f : base::Fields(text)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  // Count code points and cut to 119 followed by an ellipsis past 120.
  size_t count = 0, cut = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    if (count == 119) cut = i;
    ++count;
  }
  if (count > 120) out = out.substr(0, cut) + "…";
  return out;
}

namespace {
void addEntry(StepIOSummary& s, StepIOEntry e) {
  if (s.Entries.size() < 16)
    s.Entries.push_back(std::move(e));
  else
    ++s.More;
}
}  // namespace

StepIOSummary stepInputSummary(const StepIOInputRecord& r) {
  StepIOSummary s{.Visit = r.Visit, .OK = r.OK};
  std::map<std::string, std::string> failed;
  for (const auto& c : r.Required)
    if (!c.OK) failed.emplace("out:" + c.From + (c.Key.empty() ? "" : "#" + c.Key), c.Reason);
  for (const auto& v : r.Inputs) {
    auto it = failed.find(v.Name);
    addEntry(s, {.Name = v.Name,
                 .Preview = stepIOPreview(v.Value),
                 .Reason = it == failed.end() ? "" : it->second});
  }
  return s;
}

StepIOSummary stepOutputSummary(const StepIOOutputRecord& r, const Node& n) {
  StepIOSummary s{.Visit = r.Visit,
                  .OK = r.Status == StatusPassed,
                  .Status = r.Status,
                  .Format = r.Format,
                  .Error = stepIOPreview(r.Error)};
  if (r.Format == "json" && !r.Published.empty()) {
    if (auto p = ParsePublishedJSON(r.Published, nullptr))
      for (const auto& k : p->Keys)
        addEntry(s, {.Name = k, .Preview = stepIOPreview(p->Values[k])});
    return s;
  }
  if (n.Output && n.Output->Format == "json") s.OK = false;
  if (r.Text.Present) addEntry(s, {.Name = "text", .Preview = stepIOPreview(r.Text.Value)});
  return s;
}

void markOutputContractFailure(Node& n, const base::Error& err) {
  n.LastErr = "OUTPUT CONTRACT: " + err.message();
  n.SetOutput("evidence", n.LastErr);
  n.SetOutput("output_contract", err.message());
}

size_t indentedJSONSize(std::string_view data, size_t limit) {
  size_t n = 0, level = 0;
  bool in_str = false, esc = false;
  for (char c : data) {
    if (n > limit) break;
    if (in_str) {
      ++n;
      if (esc)
        esc = false;
      else if (c == '\\')
        esc = true;
      else if (c == '"')
        in_str = false;
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"':
        in_str = true;
        ++n;
        break;
      case ',':
        n += 2 + 2 * level;
        break;
      case ':':
        n += 2;
        break;
      case '{':
      case '[':
        ++level;
        n += 2 + 2 * level;
        break;
      case '}':
      case ']':
        if (level > 0) --level;
        n += 2 + 2 * level;
        break;
      default:
        ++n;
    }
  }
  return n;
}

std::string IndentJSONWithin(std::string_view data, size_t limit) {
  if (!nlohmann::json::accept(data)) return std::string(data);
  if (indentedJSONSize(data, limit) > limit) return std::string(data);
  try {
    auto j = ojson::parse(data);
    auto out = base::Marshal(j, {.indent = true, .escape_html = false});
    if (!out) return std::string(data);
    return *out;
  } catch (...) {
    return std::string(data);
  }
}

base::Result<std::vector<StepIOVisit>> ReadStepIO(const std::string& run_dir,
                                                  const std::string& node_id) {
  std::vector<StepIOVisit> out;
  const std::string dir = stepIODir(run_dir, node_id);
  if (dir.empty()) return out;
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (base::IsNotExist(entries.error())) return out;
    return std::unexpected(entries.error());
  }
  std::map<int, StepIOVisit> visits;
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    std::string num, which;
    if (!RE2::FullMatch(e.name, stepIOFileRe(), &num, &which)) continue;
    const int visit = parseVisitNumber(num);
    if (visit < 0) continue;
    auto data = base::ReadFile(base::filepath::Join(dir, e.name));
    if (!data) continue;
    auto j = nlohmann::json::parse(*data, nullptr, false);
    if (j.is_discarded()) continue;
    if (which == "in") {
      StepIOInputRecord r;
      if (!FromJSON(j, r) || r.Node != node_id) continue;
      visits[visit].Visit = visit;
      visits[visit].In = std::move(r);
    } else {
      StepIOOutputRecord r;
      if (!FromJSON(j, r) || r.Node != node_id) continue;
      // The published object keeps its member order.
      auto oj = ojson::parse(*data, nullptr, false);
      if (oj.is_object() && oj.contains("published") && oj["published"].is_object())
        r.Published = oj["published"].dump(-1, ' ', false, ojson::error_handler_t::replace);
      visits[visit].Visit = visit;
      visits[visit].Out = std::move(r);
    }
  }
  for (auto& [_, v] : visits) out.push_back(std::move(v));
  return out;
}

// ---- the engine's side ----

Time Engine::now() const {
  return clock ? clock() : detail::NowUTC();
}

Engine::stepVisit Engine::beginStepVisit(ExecContext& ec) {
  auto& n = *ec.Node;
  stepVisit v;
  v.started = now();
  v.announce = nodeHasStepData(n);
  DeleteBlackboard("pub:" + n.ID);
  if (n.Outputs.is_object()) {
    n.EraseOutput("published");
    for (const char* k : {"input_contract", "output_contract"})
      if (n.Outputs.contains(k)) {
        n.EraseOutput(k);
        n.EraseOutput("evidence");
      }
  }
  const auto bb = BlackboardCopy();
  auto checks = checkRequiredInputs(*this, n, bb);
  auto values = stepInputValues(n, bb);
  const bool ok = std::all_of(checks.begin(), checks.end(), [](const auto& c) { return c.OK; });
  if (!ok) {
    const std::string text = inputContractFailure(n.ID, checks);
    v.blocked = true;
    n.Status = StatusFailed;
    n.ErrClass = "deterministic";
    n.RetryAfterMS = 0;
    n.LastErr = text;
    ojson list = ojson::array();
    for (const auto& c : checks) list.push_back(ToJSON(c));
    n.SetOutput("input_contract", nlohmann::json::parse(list.dump()));
    n.SetOutput("evidence", text);
  }
  {
    std::lock_guard lock(mu);
    const std::string key = detail::sanitize(n.ID);
    auto it = stepIOVisits.find(key);
    int last =
        it != stepIOVisits.end() ? it->second : lastRecordedStepIOVisit(stepIODir(runDir, n.ID));
    v.index = stepIOVisits[key] = last + 1;
  }
  StepIOInputRecord rec{.Node = n.ID,
                        .Visit = v.index,
                        .Attempt = n.Attempts,
                        .StartedAt = v.started,
                        .Inputs = std::move(values),
                        .Required = std::move(checks),
                        .OK = ok};
  rec = boundStepInputRecord(std::move(rec));
  writeStepIO(runDir, n.ID, v.index, "in", ToJSON(rec));
  if (v.announce) emit({.Type = "step_inputs", .NodeID = n.ID, .IO = stepInputSummary(rec)});
  return v;
}

void Engine::finishStepVisit(ExecContext& ec, const stepVisit& v) {
  auto& n = *ec.Node;
  if (v.index <= 0) return;
  if (n.Status != StatusPassed && n.Status != StatusFailed && n.Status != StatusSkipped) return;
  publishDeclaredOutput(*this, n);
  const Time ended = now();
  const auto out = BlackboardValue("out:" + n.ID);
  StepIOValue text{.Name = "text", .Format = "text"};
  std::string value;
  if (!out.is_null()) {
    text.Present = true;
    value = out.is_string() ? out.get<std::string>()
                            : out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  StepIOOutputRecord rec{
      .Node = n.ID,
      .Visit = v.index,
      .Status = std::string(n.Status),
      .ErrClass = n.ErrClass,
      .Error = n.Status == StatusFailed ? n.LastErr : "",
      .Format = n.Output && !n.Output->Format.empty() ? n.Output->Format : "text",
      .Text = recordedValue(std::move(text), value),
      .Published = n.OutputText("published"),
      .LLMSeq = ec.LLMSeq(),
      .EndedAt = ended,
      .DurationMS =
          std::chrono::duration_cast<std::chrono::milliseconds>(ended - v.started).count()};
  rec = boundStepOutputRecord(std::move(rec));
  writeStepIO(runDir, n.ID, v.index, "out", ToJSON(rec));
  if (v.announce) emit({.Type = "step_outputs", .NodeID = n.ID, .IO = stepOutputSummary(rec, n)});
}

}  // namespace tessivane::agentloop
