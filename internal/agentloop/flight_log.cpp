#include "internal/agentloop/flight_log.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>

#include "internal/agentloop/completion.h"
#include "internal/agentloop/file_blocks.h"
#include "internal/agentloop/graph.h"
#include "internal/agentloop/recorder.h"
#include "internal/agentloop/text_util.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {

using detail::ojson;

namespace {

// The parts of a model-call record the flight log reads.
struct FlightLLMRecord {
  int64_t Seq = 0;
  std::string Role;
  std::string LLM;
  int64_t DurationMS = 0;
  CompletionRequest Request;
  std::optional<CompletionResponse> Response;
  std::string Error;
};

// The members of an object that the flight log reads; any other member, whatever its value, is
// ignored. A value that is not an object is returned as it is, so that its decoding still fails.
nlohmann::json Pick(const nlohmann::json& v, std::initializer_list<const char*> keys) {
  if (!v.is_object()) return v;
  nlohmann::json out = nlohmann::json::object();
  for (const char* k : keys)
    if (auto it = v.find(k); it != v.end()) out[k] = *it;
  return out;
}

std::optional<FlightLLMRecord> DecodeLLMRecord(std::string_view data) {
  auto parsed = detail::ParseJSON(data);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  nlohmann::json j =
      Pick(*parsed, {"seq", "role", "llm", "duration_ms", "request", "response", "error"});
  if (auto req = j.find("request"); req != j.end()) {
    *req = Pick(*req, {"system", "messages", "model", "meta"});
    if (auto msgs = req->find("messages");
        req->is_object() && msgs != req->end() && msgs->is_array()) {
      for (auto& m : *msgs) m = Pick(m, {"role", "content"});
    }
  }
  if (auto resp = j.find("response"); resp != j.end())
    *resp = Pick(*resp, {"text", "thinking", "usage"});
  FlightLLMRecord r;
  detail::FieldReader fr(j);
  fr.Int("seq", r.Seq);
  fr.Str("role", r.Role);
  fr.Str("llm", r.LLM);
  fr.Int("duration_ms", r.DurationMS);
  if (const auto* req = fr.Raw("request")) {
    if (auto st = FromJSON(*req, r.Request); !st) fr.Fail(st.error().message());
  }
  if (const auto* resp = fr.Raw("response")) {
    CompletionResponse cr;
    if (auto st = FromJSON(*resp, cr); !st) fr.Fail(st.error().message());
    r.Response = std::move(cr);
  }
  fr.Str("error", r.Error);
  if (fr.err()) return std::nullopt;
  return r;
}

std::vector<FlightLLMRecord> readLLMRecords(const std::string& llm_dir) {
  std::vector<FlightLLMRecord> out;
  auto entries = base::ReadDir(llm_dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.is_dir || !e.name.ends_with(".json")) continue;
    auto data = base::ReadFile(base::filepath::Join(llm_dir, e.name));
    if (!data) continue;
    if (auto r = DecodeLLMRecord(*data)) out.push_back(std::move(*r));
  }
  std::stable_sort(out.begin(), out.end(), [](const FlightLLMRecord& a, const FlightLLMRecord& b) {
    return a.Seq < b.Seq;
  });
  return out;
}

std::vector<Event> readEventsForFlight(const std::string& run_dir) {
  auto data = base::ReadFile(base::filepath::Join(run_dir, "events.jsonl"));
  if (!data) return {};
  std::vector<Event> out;
  for (std::string_view piece : SplitLines(*data)) {
    piece = TrimSpace(piece);
    if (piece.empty()) continue;
    auto j = detail::ParseJSON(piece);
    if (!j) continue;
    Event e;
    if (FromJSON(Pick(*j, {"seq", "type", "node_id", "task_id", "detail", "at", "route", "io"}), e))
      out.push_back(std::move(e));
  }
  return out;
}

std::string Instruction(const CompletionRequest& req) {
  for (auto it = req.Messages.rbegin(); it != req.Messages.rend(); ++it)
    if (it->Role == "user") return it->Content;
  if (!req.Messages.empty()) return req.Messages.back().Content;
  return "";
}

// Whole milliseconds from `from` to `to`, truncated. Recorded times may lie up to 584 years
// apart, more than a nanosecond difference holds, so the difference is taken in 128 bits.
int64_t MillisBetween(Time from, Time to) {
  const __int128 ns = static_cast<__int128>(to.time_since_epoch().count()) -
                      static_cast<__int128>(from.time_since_epoch().count());
  return static_cast<int64_t>(ns / 1000000);
}

bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

// Index of the newest step of `node` matching `pred`, or -1.
template <typename Pred>
int FindNewest(std::vector<FlightStep>& steps, const std::string& node, Pred pred) {
  for (int i = static_cast<int>(steps.size()) - 1; i >= 0; --i)
    if (steps[i].Node == node && pred(steps[i])) return i;
  return -1;
}

std::string GateKind(std::string_view node) {
  if (Contains(node, "verdict")) return "verdict";
  if (Contains(node, "supervise")) return "supervise";
  if (Contains(node, "browser")) return "browser";
  if (Contains(node, "spec")) return "surface";
  if (Contains(node, "rules")) return "rules";
  if (Contains(node, "test")) return "test";
  return "";
}

}  // namespace

// ---- JSON ----

ojson ToJSON(const FlightStep& s) {
  ojson j = ojson::object();
  j["seq"] = s.Seq;
  j["deltaMs"] = s.DeltaMS;
  j["node"] = s.Node;
  if (!s.Task.empty()) j["task"] = s.Task;
  if (!s.Kind.empty()) j["kind"] = s.Kind;
  if (!s.Role.empty()) j["role"] = s.Role;
  j["attempt"] = s.Attempt;
  j["status"] = s.Status;
  if (s.DurationMS != 0) j["durationMs"] = s.DurationMS;
  if (s.LLMSeq != 0) j["llmSeq"] = s.LLMSeq;
  if (!s.Model.empty()) j["model"] = s.Model;
  if (s.InputTokens != 0) j["inputTokens"] = s.InputTokens;
  if (s.OutputTokens != 0) j["outputTokens"] = s.OutputTokens;
  if (!s.Instruction.empty()) j["instruction"] = s.Instruction;
  if (!s.Thinking.empty()) j["thinking"] = s.Thinking;
  if (!s.Output.empty()) j["output"] = s.Output;
  if (!s.Verdict.empty()) j["verdict"] = s.Verdict;
  if (!s.Detail.empty()) j["detail"] = s.Detail;
  if (!s.EdgeTaken.empty()) j["edgeTaken"] = s.EdgeTaken;
  if (!s.Routes.empty()) {
    ojson routes = ojson::array();
    for (const auto& r : s.Routes) routes.push_back(ToJSON(r));
    j["routes"] = std::move(routes);
  }
  if (s.Inputs) j["inputs"] = ToJSON(*s.Inputs);
  if (s.Outputs) j["outputs"] = ToJSON(*s.Outputs);
  return j;
}

ojson ToJSON(const FlightLog& f) {
  ojson j = ojson::object();
  j["runId"] = f.RunID;
  j["goal"] = f.Goal;
  j["status"] = f.Status;
  j["startedAt"] = detail::FormatTime(f.StartedAt);
  j["endedAt"] = detail::FormatTime(f.EndedAt);
  j["durationMs"] = f.DurationMS;
  j["loopMode"] = f.LoopMode;
  if (!f.Workdir.empty()) j["workdir"] = f.Workdir;
  if (!f.DefaultModel.empty()) j["defaultModel"] = f.DefaultModel;
  if (!f.RoleModels.empty()) j["roleModels"] = f.RoleModels;
  j["llmCalls"] = f.LLMCalls;
  j["inputTokens"] = f.InputTokens;
  j["outputTokens"] = f.OutputTokens;
  if (f.Steps.empty()) {
    j["steps"] = nullptr;
  } else {
    ojson steps = ojson::array();
    for (const auto& s : f.Steps) steps.push_back(ToJSON(s));
    j["steps"] = std::move(steps);
  }
  if (!f.Recovery.empty()) {
    ojson list = ojson::array();
    for (const auto& r : f.Recovery) {
      ojson o = ojson::object();
      if (!r.Task.empty()) o["task"] = r.Task;
      if (!r.Node.empty()) o["node"] = r.Node;
      o["attempt"] = r.Attempt;
      if (!r.Failure.empty()) o["failure"] = r.Failure;
      if (!r.Fingerprint.empty()) o["fingerprint"] = r.Fingerprint;
      if (r.Repeat) o["repeat"] = true;
      if (!r.Diagnosis.empty()) o["diagnosis"] = r.Diagnosis;
      list.push_back(std::move(o));
    }
    j["recovery"] = std::move(list);
  }
  if (!f.ChangedFiles.empty()) j["changedFiles"] = f.ChangedFiles;
  if (!f.Gates.empty()) {
    ojson list = ojson::array();
    for (const auto& g : f.Gates) {
      ojson o = ojson::object();
      o["node"] = g.Node;
      o["kind"] = g.Kind;
      o["status"] = g.Status;
      if (!g.Evidence.empty()) o["evidence"] = g.Evidence;
      list.push_back(std::move(o));
    }
    j["gates"] = std::move(list);
  }
  if (!f.Warnings.empty()) j["warnings"] = f.Warnings;
  return j;
}

// ---- building ----

std::string oneLineFlight(std::string_view s, size_t n) {
  std::string t(s);
  for (auto& c : t)
    if (c == '\n' || c == '\r') c = ' ';
  t = std::string(TrimSpace(t));
  while (t.find("  ") != std::string::npos) t = detail::ReplaceAll(t, "  ", " ");
  if (t.size() <= n) return t;
  return std::string(base::TruncateBytes(t, n)) + "…";
}

namespace detail {

std::string compactSeqs(const std::vector<int64_t>& seqs) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < seqs.size() && i < 12; ++i) parts.push_back(std::to_string(seqs[i]));
  std::string out = Join(parts, ",");
  if (seqs.size() > 12) out += ",…";
  return out;
}

std::string extractVerdict(std::string_view reply) {
  const std::string up = ToUpper(reply);
  if (Contains(up, "VERDICT: SKIP") || Contains(up, "VERDICT:SKIP")) return "SKIP";
  if (Contains(up, "VERDICT: FAIL") || Contains(up, "VERDICT:FAIL")) return "FAIL";
  if (Contains(up, "VERDICT: PASS") || Contains(up, "VERDICT:PASS")) return "PASS";
  if (Contains(reply, "\"block\": true") || Contains(reply, "\"block\":true")) return "BLOCK";
  if (Contains(reply, "\"block\": false") || Contains(reply, "\"block\":false")) return "OK";
  return "";
}

std::string failureFingerprint(std::string_view text) {
  std::string s = ToLower(TrimSpace(text));
  if (s.empty()) return "";
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  std::vector<std::string> words;
  for (std::string_view w : Fields(s)) {
    if (Contains(w, "/") || Contains(w, "\\"))
      words.emplace_back("<path>");
    else
      words.emplace_back(w);
  }
  const std::string joined = Join(words, " ");
  std::string out;
  for (size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] >= '0' && joined[i] <= '9') {
      out += '#';
      while (i + 1 < joined.size() && joined[i + 1] >= '0' && joined[i + 1] <= '9') ++i;
    } else {
      out += joined[i];
    }
  }
  if (out.size() > 120) out.resize(120);
  return out;
}

std::vector<FlightRecovery> buildRecovery(const std::vector<FlightStep>& steps) {
  std::vector<FlightRecovery> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    if (s.Status != "failed") continue;
    FlightRecovery r;
    r.Task = s.Task;
    r.Node = s.Node;
    r.Attempt = s.Attempt;
    r.Fingerprint = failureFingerprint(s.Detail + " " + s.Output);
    r.Failure = !s.Detail.empty() ? s.Detail : oneLineFlight(s.Output, 200);
    if (!r.Fingerprint.empty()) {
      r.Repeat = seen.count(r.Fingerprint) > 0;
      seen.insert(r.Fingerprint);
    }
    for (size_t k = i + 1; k < steps.size(); ++k) {
      if (Contains(steps[k].Node, "diagnose")) {
        r.Diagnosis = oneLineFlight(steps[k].Output, 400);
        break;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<FlightGate> buildGates(const std::vector<FlightStep>& steps) {
  std::vector<std::string> order;
  std::map<std::string, const FlightStep*> last;
  for (const auto& s : steps) {
    if (GateKind(s.Node).empty()) continue;
    if (!last.count(s.Node)) order.push_back(s.Node);
    last[s.Node] = &s;
  }
  std::vector<FlightGate> out;
  for (const auto& node : order) {
    const FlightStep& s = *last[node];
    out.push_back({node, GateKind(node), s.Status,
                   oneLineFlight(!s.Detail.empty() ? s.Detail : s.Output, 240)});
  }
  return out;
}

std::vector<std::string> changedFilesFromSteps(const std::vector<FlightStep>& steps) {
  std::set<std::string> paths;
  for (const auto& s : steps) {
    if (!Contains(s.Node, "code") || s.Output.empty()) continue;
    for (const auto& b : ParseFileBlocks(s.Output)) paths.insert(b.Path);
  }
  return {paths.begin(), paths.end()};
}

std::vector<std::string> integrityWarnings(const std::vector<FlightStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) {
    if (s.Status == "skipped") {
      out.push_back(s.Node + " was SKIPPED (verification not performed): " +
                    oneLineFlight(!s.Detail.empty() ? s.Detail : s.Output, 160));
    }
    if (Contains(s.Output, "NO TESTS EXECUTED"))
      out.push_back(s.Node + ": NO TESTS EXECUTED — gated on rules only");
  }
  return out;
}

void applySnapshotStatuses(const std::string& run_dir, std::vector<FlightStep>& steps) {
  auto graph = loadLatestSnapshotGraph(run_dir);
  if (!graph) return;
  for (const auto& [id, node] : graph->Nodes) {
    if (node.Status != "skipped") continue;
    for (int i = static_cast<int>(steps.size()) - 1; i >= 0; --i) {
      if (steps[i].Node == id) {
        steps[i].Status = "skipped";
        break;
      }
    }
  }
}

}  // namespace detail

base::Result<FlightLog> BuildFlightLog(const std::string& run_dir) {
  FlightLog fl;
  fl.RunID = base::filepath::Base(run_dir);
  auto [meta, meta_err] = ReadMeta(run_dir);
  fl.Goal = meta.Goal;
  fl.Status = meta.Status;
  fl.StartedAt = meta.CreatedAt;
  fl.EndedAt = meta.UpdatedAt;
  if (!IsZero(fl.StartedAt) && fl.EndedAt > fl.StartedAt)
    fl.DurationMS = MillisBetween(fl.StartedAt, fl.EndedAt);
  fl.Workdir = meta.Workdir;
  fl.DefaultModel = meta.ModelID;
  for (const auto& [role, model] : meta.RoleModels) fl.RoleModels.push_back(role + " → " + model);
  std::sort(fl.RoleModels.begin(), fl.RoleModels.end());
  fl.LLMCalls = meta.LLMCalls;
  fl.InputTokens = meta.Tokens.Input;
  fl.OutputTokens = meta.Tokens.Output;

  const auto records = readLLMRecords(base::filepath::Join(run_dir, "llm"));
  std::map<std::string, std::vector<const FlightLLMRecord*>> by_node;
  for (const auto& r : records) {
    const std::string node = MetaString(r.Request.Meta, "node");
    if (!node.empty()) by_node[node].push_back(&r);
  }

  const auto events = readEventsForFlight(run_dir);
  if (events.empty()) return fl;

  fl.LoopMode = "dag";
  int64_t max_seq = 0;
  std::set<int64_t> seqs;
  for (const auto& e : events) {
    if (e.Type == "flow_edge_taken" || e.Type == "flow_resumed" || e.Type == "flow_halted")
      fl.LoopMode = "flow";
    max_seq = std::max(max_seq, e.Seq);
    seqs.insert(e.Seq);
  }
  // Walks the gaps between the numbers seen, so a stray huge number costs nothing; the list
  // keeps only what compactSeqs shows (twelve numbers and the sign that more follow).
  std::vector<int64_t> missing;
  int64_t missing_count = 0;
  int64_t next = 1;
  auto note_gap = [&](int64_t from, int64_t to) {  // the numbers from..to-1
    if (from >= to) return;
    missing_count += to - from;
    for (int64_t n = from; n < to && missing.size() < 13; ++n) missing.push_back(n);
  };
  for (int64_t s : seqs) {
    if (s < next) continue;
    note_gap(next, std::min(s, max_seq));
    if (s >= max_seq) break;
    next = s + 1;
  }
  if (missing_count > 0) {
    fl.Warnings.push_back("event log is LOSSY — " + std::to_string(missing_count) +
                          " transition(s) were dropped under load (seqs " +
                          detail::compactSeqs(missing) + "); this timeline is incomplete");
  }

  const Time t0 = events.front().At;
  std::map<std::string, int> starts;
  std::map<std::string, size_t> used;
  auto& steps = fl.Steps;
  for (const auto& e : events) {
    if (e.Type == "node_started") {
      FlightStep s;
      s.Seq = e.Seq;
      if (!IsZero(t0)) s.DeltaMS = MillisBetween(t0, e.At);
      s.Node = e.NodeID;
      s.Task = e.TaskID;
      s.Attempt = ++starts[e.NodeID];
      s.Status = "running";
      auto& list = by_node[e.NodeID];
      size_t& next = used[e.NodeID];
      if (next < list.size()) {
        const FlightLLMRecord& r = *list[next++];
        s.LLMSeq = static_cast<int>(r.Seq);
        s.Role = !r.Role.empty() ? r.Role : MetaString(r.Request.Meta, "role");
        s.Model = !r.Request.Model.empty() ? r.Request.Model : r.LLM;
        s.DurationMS = r.DurationMS;
        if (r.Response) {
          s.InputTokens = r.Response->Usage.Input;
          s.OutputTokens = r.Response->Usage.Output;
          s.Thinking = r.Response->Thinking;
          s.Output = r.Response->Text;
          s.Verdict = detail::extractVerdict(r.Response->Text);
        }
        s.Instruction = Instruction(r.Request);
        s.Kind = MetaString(r.Request.Meta, "kind");
      }
      steps.push_back(std::move(s));
    } else if (e.Type == "node_passed" || e.Type == "node_failed") {
      int i =
          FindNewest(steps, e.NodeID, [](const FlightStep& s) { return s.Status == "running"; });
      if (i >= 0) {
        steps[i].Status = e.Type == "node_passed" ? "passed" : "failed";
        if (!e.Detail.empty()) steps[i].Detail = e.Detail;
      }
    } else if (e.Type == "step_inputs" || e.Type == "step_outputs") {
      if (!e.IO) continue;
      int i =
          FindNewest(steps, e.NodeID, [](const FlightStep& s) { return s.Status == "running"; });
      if (i >= 0) (e.Type == "step_inputs" ? steps[i].Inputs : steps[i].Outputs) = *e.IO;
    } else if (e.Type == "flow_edge_taken") {
      int i = FindNewest(steps, e.NodeID, [](const FlightStep& s) { return s.EdgeTaken.empty(); });
      if (i >= 0) steps[i].EdgeTaken = e.Detail;
    } else if (e.Type == "flow_route_evaluated") {
      if (!e.Route) continue;
      int i = FindNewest(steps, e.NodeID, [](const FlightStep& s) { return s.EdgeTaken.empty(); });
      if (i >= 0) steps[i].Routes.push_back(*e.Route);
    }
  }

  detail::applySnapshotStatuses(run_dir, steps);
  fl.Recovery = detail::buildRecovery(steps);
  fl.Gates = detail::buildGates(steps);
  fl.ChangedFiles = detail::changedFilesFromSteps(steps);
  for (auto& w : detail::integrityWarnings(steps)) fl.Warnings.push_back(std::move(w));
  return fl;
}

std::vector<std::string> TouchedFilesFromSnapshots(const std::string& run_dir) {
  const std::string dir = base::filepath::Join(run_dir, "snapshots");
  std::set<std::string> paths;
  auto entries = base::ReadDir(dir);
  if (!entries) return {};
  for (const auto& e : *entries) {
    if (e.is_dir || !e.name.ends_with(".json")) continue;
    auto data = base::ReadFile(base::filepath::Join(dir, e.name));
    if (!data) continue;
    auto j = detail::ParseJSON(*data);
    if (!j || !j->is_object()) continue;
    auto bb = j->find("blackboard");
    if (bb == j->end() || !bb->is_object()) continue;
    for (auto it = bb->begin(); it != bb->end(); ++it) {
      if (!it.key().starts_with(kTouchedKeyPrefix)) continue;
      const auto& v = it.value();
      if (!v.is_array()) continue;
      // A null element reads as an empty path (dropped below); any other non-text element makes
      // the value no list of strings.
      if (!std::all_of(v.begin(), v.end(),
                       [](const nlohmann::json& x) { return x.is_string() || x.is_null(); }))
        continue;
      for (const auto& p : v) {
        if (p.is_null()) continue;
        std::string clean = base::filepath::Clean(TrimSpace(p.get<std::string>()));
        if (clean.empty() || clean == ".") continue;
        paths.insert(std::move(clean));
      }
    }
  }
  return {paths.begin(), paths.end()};
}

}  // namespace tessivane::agentloop
