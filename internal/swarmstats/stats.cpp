#include "internal/swarmstats/stats.h"

#include <algorithm>
#include <set>

#include "internal/base/json.h"
#include "internal/base/saturating.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace tessivane::swarmstats {
namespace {

bool IsZero(Time t) {
  return agentloop::IsZero(t);
}

// a − b; times read from a run's events may lie centuries apart, so the difference stops at the
// limits of a duration instead of overflowing.
std::chrono::nanoseconds since(Time a, Time b) {
  return std::chrono::nanoseconds(
      base::SaturatingSub(a.time_since_epoch().count(), b.time_since_epoch().count()));
}

std::string FormatStoredTime(Time t) {
  if (IsZero(t)) return "";
  return base::FormatRFC3339Nano(t);
}

Time parseTime(const std::string& text) {
  if (text.empty()) return Time{};
  auto t = base::ParseRFC3339(text);
  if (!t) return Time{};
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(*t);
}

template <typename M>
std::string orEmpty(const M& m) {
  base::Json j = base::Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return base::Marshal(j).value_or("{}");
}

std::string orEmptyModel(const std::map<std::string, ModelCost>& m) {
  base::OrderedJson j = base::OrderedJson::object();
  for (const auto& [k, v] : m) j[k] = ToJSON(v);  // keys already sorted
  return base::Marshal(j).value_or("{}");
}

template <typename V>
std::map<std::string, V> DecodeIntMap(const std::string& text) {
  std::map<std::string, V> out;
  auto j = base::DecodeStrict(text);
  if (!j || !j->is_object()) return out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (!it.value().is_number_integer()) return {};
    out[it.key()] = it.value().get<V>();
  }
  return out;
}

std::map<std::string, ModelCost> DecodeModelMap(const std::string& text) {
  std::map<std::string, ModelCost> out;
  auto j = base::DecodeStrict(text);
  if (!j || !j->is_object()) return out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    ModelCost c;
    if (!it.value().is_null() && !FromJSON(it.value(), c)) return {};
    out[it.key()] = c;
  }
  return out;
}

constexpr std::string_view kColumns =
    "id, goal, loop_id, outcome, started_at, ended_at, duration_ms, total_input, total_output, "
    "cost_usd, by_model, phase_ms, failure_count, failure_types, task_count, loop_version, "
    "created_at";

}  // namespace

base::OrderedJson ToJSON(const RunStat& s) {
  base::OrderedJson by_model = base::OrderedJson::object();
  for (const auto& [k, v] : s.ByModel) by_model[k] = ToJSON(v);
  base::OrderedJson phases = base::OrderedJson::object();
  for (const auto& [k, v] : s.PhaseMs) phases[k] = v;
  base::OrderedJson failures = base::OrderedJson::object();
  for (const auto& [k, v] : s.FailureTypes) failures[k] = v;
  auto time = [](Time t) {
    return IsZero(t) ? std::string("0001-01-01T00:00:00Z") : base::FormatRFC3339Nano(t);
  };
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = s.ID;
  j["goal"] = s.Goal;
  j["loopId"] = s.LoopID;
  j["outcome"] = s.Outcome;
  j["startedAt"] = time(s.StartedAt);
  j["endedAt"] = time(s.EndedAt);
  j["durationMs"] = s.DurationMs;
  j["totalInput"] = s.TotalInput;
  j["totalOutput"] = s.TotalOutput;
  j["costUsd"] = s.CostUsd;
  j["byModel"] = s.ByModel.empty() ? base::OrderedJson(nullptr) : by_model;
  j["phaseMs"] = s.PhaseMs.empty() ? base::OrderedJson(nullptr) : phases;
  j["failureCount"] = s.FailureCount;
  j["failureTypes"] = s.FailureTypes.empty() ? base::OrderedJson(nullptr) : failures;
  j["taskCount"] = s.TaskCount;
  j["recoveryCycles"] = s.RecoveryCycles;
  j["loopVersion"] = s.LoopVersion;
  j["createdAt"] = time(s.CreatedAt);
  return j;
}

Repo NewRepo(data::DBHandle db) {
  return Repo(std::move(db));
}

base::Status Repo::Record(const RunStat& s) {
  if (!db_) return base::Ok();
  const Time created = IsZero(s.CreatedAt) ? s.EndedAt : s.CreatedAt;
  const std::string sql =
      "INSERT INTO swarm_run_stats (" + std::string(kColumns) +
      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
      " ON CONFLICT(id) DO UPDATE SET goal = excluded.goal, loop_id = excluded.loop_id,"
      " outcome = excluded.outcome, started_at = excluded.started_at,"
      " ended_at = excluded.ended_at, duration_ms = excluded.duration_ms,"
      " total_input = excluded.total_input, total_output = excluded.total_output,"
      " cost_usd = excluded.cost_usd, by_model = excluded.by_model,"
      " phase_ms = excluded.phase_ms, failure_count = excluded.failure_count,"
      " failure_types = excluded.failure_types, task_count = excluded.task_count,"
      " loop_version = excluded.loop_version";
  auto r =
      db_->Exec(sql, s.ID, s.Goal, s.LoopID, s.Outcome, FormatStoredTime(s.StartedAt),
                FormatStoredTime(s.EndedAt), s.DurationMs, s.TotalInput, s.TotalOutput, s.CostUsd,
                orEmptyModel(s.ByModel), orEmpty(s.PhaseMs), s.FailureCount,
                orEmpty(s.FailureTypes), s.TaskCount, s.LoopVersion, FormatStoredTime(created));
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<std::vector<RunStat>> Repo::List(int limit) {
  std::vector<RunStat> out;
  if (!db_) return out;
  base::Result<data::Rows> rows =
      limit > 0 ? db_->Query("SELECT " + std::string(kColumns) +
                                 " FROM swarm_run_stats ORDER BY created_at DESC LIMIT ?",
                             limit)
                : db_->Query("SELECT " + std::string(kColumns) +
                             " FROM swarm_run_stats ORDER BY created_at ASC");
  if (!rows) return base::Fail(rows.error());
  for (;;) {
    ASSIGN_OR_RETURN(bool more, rows->Next());
    if (!more) break;
    RunStat s;
    s.ID = rows->Text(0);
    s.Goal = rows->Text(1);
    s.LoopID = rows->Text(2);
    s.Outcome = rows->Text(3);
    s.StartedAt = parseTime(rows->Text(4));
    s.EndedAt = parseTime(rows->Text(5));
    s.DurationMs = rows->Int64(6);
    s.TotalInput = rows->Int64(7);
    s.TotalOutput = rows->Int64(8);
    s.CostUsd = rows->Double(9);
    s.ByModel = DecodeModelMap(rows->Text(10));
    s.PhaseMs = DecodeIntMap<int64_t>(rows->Text(11));
    s.FailureCount = static_cast<int>(rows->Int64(12));
    s.FailureTypes = DecodeIntMap<int>(rows->Text(13));
    s.TaskCount = static_cast<int>(rows->Int64(14));
    s.LoopVersion = static_cast<int>(rows->Int64(15));
    s.CreatedAt = parseTime(rows->Text(16));
    out.push_back(std::move(s));
  }
  if (limit > 0) std::reverse(out.begin(), out.end());
  return out;
}

base::Result<int> Repo::RepriceAll(const PriceTable* table, const ModelPricing* pricing) {
  ASSIGN_OR_RETURN(auto rows, List(0));
  int n = 0;
  for (auto& s : rows) {
    if (s.ByModel.empty()) continue;
    s.CostUsd = ApplyPricing(s.ByModel, table, pricing);
    if (auto st = Record(s); !st) return base::Fail(st.error());
    ++n;
  }
  return n;
}

base::Result<int> Repo::MaxLoopVersion() {
  if (!db_) return 0;
  ASSIGN_OR_RETURN(auto row,
                   db_->QueryRow("SELECT COALESCE(MAX(loop_version), 0) FROM swarm_run_stats"));
  return static_cast<int>(row.Int64(0));
}

namespace detail {

std::string_view taskPrefix(std::string_view id) {
  if (id.size() < 3 || id[0] != 't') return {};
  size_t i = 1;
  while (i < id.size() && id[i] >= '0' && id[i] <= '9') ++i;
  if (i == 1 || i >= id.size() || id[i] != '.') return {};
  return id.substr(0, i + 1);
}

std::string classifyFailure(std::string_view node_id, std::string_view detail) {
  const std::string d = base::ToLower(detail);
  const std::string phase = PhaseOf(node_id);
  auto has = [&](std::string_view s) { return d.find(s) != std::string::npos; };
  if (has("no file changes") || has("produced no file")) return "coder_no_write";
  if (has("visits >=") || has("budget") || phase == "diagnose") return "recovery_exhausted";
  if (phase == "test") return "test_failure";
  if (phase == "rules") return "rules_violation";
  if (phase == "review") return "review_blocker";
  if (phase == "code") return "code_failure";
  if (has("compile") || has("build")) return "compile_error";
  if (!phase.empty()) return phase + "_failure";
  return "other";
}

}  // namespace detail

std::string PhaseOf(std::string_view node_id) {
  std::string_view p = node_id.substr(detail::taskPrefix(node_id).size());
  if (p.empty() || p == "end" || p == "fail" || p == "start" || p == "tasks" || p == "breakdown")
    return "";
  return std::string(p);
}

CaptureResult Capture(const std::vector<agentloop::Event>& events) {
  CaptureResult c;
  Time earliest{}, latest{};
  std::set<std::string> tasks;
  std::map<std::string, Time> starts;
  for (const auto& e : events) {
    if (!IsZero(e.At)) {
      if (IsZero(earliest) || e.At < earliest) earliest = e.At;
      if (IsZero(latest) || e.At > latest) latest = e.At;
    }
    if (auto prefix = detail::taskPrefix(e.NodeID); !prefix.empty()) tasks.emplace(prefix);
    const std::string phase = PhaseOf(e.NodeID);
    if (e.Type == "node_started") {
      starts[e.NodeID] = e.At;
      if (phase.find("diagnose") != std::string::npos) ++c.RecoveryCycles;
    } else if (e.Type == "node_passed" || e.Type == "node_failed") {
      auto it = starts.find(e.NodeID);
      if (!phase.empty() && it != starts.end() && !IsZero(it->second) && !IsZero(e.At)) {
        int64_t& total = c.PhaseMs[phase];
        total = base::SaturatingAdd(
            total,
            std::chrono::duration_cast<std::chrono::milliseconds>(since(e.At, it->second)).count());
      }
      if (e.Type == "node_failed") {
        ++c.FailureCount;
        ++c.FailureTypes[detail::classifyFailure(e.NodeID, e.Detail)];
      }
    }
  }
  c.TaskCount = static_cast<int>(tasks.size());
  if (!IsZero(earliest) && !IsZero(latest) && latest > earliest) c.Span = since(latest, earliest);
  return c;
}

}  // namespace tessivane::swarmstats
