// Saving the engine's state into the run's store and rebuilding an engine from it.
#include <algorithm>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/engine.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

using ojson = nlohmann::ordered_json;

base::Status Finish(const detail::FieldReader& r) {
  if (r.err()) return base::Fail(*r.err());
  return base::Ok();
}

base::Result<Snapshot> DecodeSnapshot(std::string_view bytes) {
  auto j = detail::ParseJSON(bytes);
  if (!j) return base::Fail("invalid character in snapshot JSON");
  Snapshot s;
  TRY_STATUS(FromJSON(*j, s));
  return s;
}

// The newest copy in the run folder's snapshots/ that decodes and belongs to the run, with the
// file's path.
std::optional<std::pair<Snapshot, std::string>> NewestIntactCopy(const std::string& run_dir,
                                                                 const std::string& run_id) {
  if (run_dir.empty()) return std::nullopt;
  const std::string dir = base::filepath::Join(run_dir, "snapshots");
  auto entries = base::ReadDir(dir);
  if (!entries) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& e : *entries)
    if (!e.is_dir && e.name.ends_with(".json")) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const std::string path = base::filepath::Join(dir, *it);
    auto data = base::ReadFile(path);
    if (!data) continue;
    auto snap = DecodeSnapshot(*data);
    if (!snap || snap->RunID != run_id || snap->Graph.is_null()) continue;
    return std::make_pair(std::move(*snap), path);
  }
  return std::nullopt;
}

}  // namespace

ojson ToJSON(const Snapshot& s) {
  ojson j = ojson::object();
  j["run_id"] = s.RunID;
  j["goal"] = s.Goal;
  j["workdir"] = s.Workdir;
  j["confirmed"] = s.Confirmed;
  j["graph"] = s.Graph;
  j["blackboard"] = s.Blackboard.is_null() ? nlohmann::json::object() : s.Blackboard;
  j["rec_hints"] = s.RecHints;
  ojson evid = ojson::object();
  for (const auto& [k, v] : s.RecEvid) evid[k] = v;
  j["rec_evid"] = std::move(evid);
  j["event_seq"] = s.EventSeq;
  if (s.Events.empty()) {
    j["events"] = nullptr;
  } else {
    ojson evs = ojson::array();
    for (const auto& e : s.Events) evs.push_back(ToJSON(e));
    j["events"] = std::move(evs);
  }
  if (!s.FlowPC.empty()) j["flow_pc"] = s.FlowPC;
  if (!s.FlowCtx.is_null()) j["flow_ctx"] = s.FlowCtx;
  if (!s.FailedNode.empty()) j["failed_node"] = s.FailedNode;
  j["saved_at"] = detail::FormatTime(s.SavedAt);
  return j;
}

base::Status FromJSON(const nlohmann::json& j, Snapshot& out) {
  if (!j.is_object())
    return base::Fail(std::string("json: cannot unmarshal ") + j.type_name() +
                      " into Go value of type agentloop.Snapshot");
  detail::FieldReader r(j);
  r.Str("run_id", out.RunID);
  r.Str("goal", out.Goal);
  r.Str("workdir", out.Workdir);
  r.Bool("confirmed", out.Confirmed);
  if (const auto* g = r.Raw("graph")) out.Graph = *g;
  r.Object("blackboard", out.Blackboard);
  r.StrMap("rec_hints", out.RecHints);
  if (const auto* ev = r.Raw("rec_evid")) {
    if (!ev->is_object()) {
      r.Fail("cannot unmarshal into field rec_evid");
    } else {
      for (auto it = ev->begin(); it != ev->end(); ++it) {
        std::vector<std::string> lines;
        if (it->is_array()) {
          for (const auto& l : *it)
            if (l.is_string()) lines.push_back(l.get<std::string>());
        } else if (!it->is_null()) {
          r.Fail("cannot unmarshal into field rec_evid");
        }
        out.RecEvid[it.key()] = std::move(lines);
      }
    }
  }
  r.Int("event_seq", out.EventSeq);
  if (const auto* evs = r.Raw("events")) {
    if (!evs->is_array()) {
      r.Fail("cannot unmarshal into field events");
    } else {
      for (const auto& e : *evs) {
        Event ev;
        if (auto st = FromJSON(e, ev); !st) r.Fail(st.error().message());
        out.Events.push_back(std::move(ev));
      }
    }
  }
  r.Str("flow_pc", out.FlowPC);
  if (const auto* fc = r.Raw("flow_ctx")) out.FlowCtx = *fc;
  r.Str("failed_node", out.FailedNode);
  r.TimeVal("saved_at", out.SavedAt);
  return Finish(r);
}

base::Status Engine::saveSnapshotToWithGraph(const base::Context& ctx, const std::string& key,
                                             const std::string& graph_json) {
  nlohmann::json graph;
  if (!graph_json.empty()) {
    auto g = detail::ParseJSON(graph_json);
    if (!g) return base::Fail("agentloop: snapshot graph: invalid JSON");
    graph = std::move(*g);
  } else {
    graph = Graph->ToJSONValue();
  }
  Snapshot s;
  s.RunID = RunID;
  s.Goal = Goal;
  s.Workdir = Workdir;
  s.Graph = std::move(graph);
  {
    std::lock_guard lock(mu);
    s.Confirmed = confirmed.load();
    s.Blackboard = blackboard;
    s.RecHints = recHints;
    s.RecEvid = recEvid;
    s.EventSeq = evSeq.load();
    s.Events.assign(evLog.begin(), evLog.end());
    s.FlowCtx = flowCtx ? nlohmann::json(ToJSON(*flowCtx)) : nlohmann::json();
    s.FlowPC = flowPC;
    s.FailedNode = failedNodeID;
    s.SavedAt = detail::NowUTC();
  }
  ASSIGN_OR_RETURN(auto bytes, base::Marshal(ToJSON(s)));
  TRY_STATUS(Store->Set(ctx, key, bytes));
  if (key != mainSnapshotKey()) emit({.Type = "checkpoint", .Detail = key});
  return base::Ok();
}

base::Result<std::unique_ptr<Engine>> Load(const base::Context& ctx, const std::string& run_id,
                                           Deps deps) {
  if (!deps.Store) return base::Fail("agentloop: Deps.Store required");
  const std::string main_key = SnapshotKey(run_id);
  ASSIGN_OR_RETURN(auto raw, deps.Store->Get(ctx, main_key));
  Snapshot snap;
  std::string revived_from;  // the checkpoint key or copy the state came from
  bool main_missing = !raw.has_value();
  std::optional<base::Error> main_err;
  if (raw) {
    auto decoded = DecodeSnapshot(*raw);
    if (decoded) {
      snap = std::move(*decoded);
    } else {
      main_err = decoded.error();
      (void)deps.Store->Set(ctx, main_key + ".corrupt", *raw);
    }
  }
  if (main_missing || main_err) {
    // Fall back to the newer of the newest intact run-folder copy and the last named checkpoint.
    auto copy = NewestIntactCopy(deps.RunDir, run_id);
    std::optional<Snapshot> cp_snap;
    std::string cp_key;
    std::optional<base::Error> cp_fail;
    auto no_snapshot = base::Error("agentloop: no snapshot for run " + base::Quote(run_id));
    auto last = deps.Store->Get(ctx, LastCheckpointKey(run_id));
    if (!last || !last->has_value()) {
      cp_fail = main_missing
                    ? no_snapshot
                    : base::WrapAs(*main_err, "agentloop: snapshot for run " + base::Quote(run_id) +
                                                  " is corrupt (quarantined to " + main_key +
                                                  ".corrupt) and no checkpoint "
                                                  "exists: " +
                                                  main_err->message());
    } else {
      cp_key = **last;
      auto cp = deps.Store->Get(ctx, cp_key);
      if (!cp || !cp->has_value()) {
        cp_fail = main_missing ? no_snapshot
                               : base::WrapAs(*main_err,
                                              "agentloop: snapshot for run " + base::Quote(run_id) +
                                                  " is corrupt (quarantined) and its "
                                                  "checkpoint " +
                                                  base::Quote(cp_key) +
                                                  " is unreadable: " + main_err->message());
      } else if (auto decoded = DecodeSnapshot(**cp); !decoded) {
        cp_fail = main_missing ? no_snapshot
                               : base::WrapAs(decoded.error(),
                                              "agentloop: snapshot AND checkpoint for run " +
                                                  base::Quote(run_id) +
                                                  " are corrupt: " + decoded.error().message());
      } else {
        cp_snap = std::move(*decoded);
      }
    }
    if (copy && (!cp_snap || copy->first.SavedAt >= cp_snap->SavedAt)) {
      snap = std::move(copy->first);
      revived_from = copy->second;
    } else if (cp_snap) {
      snap = std::move(*cp_snap);
      revived_from = cp_key;
    } else {
      return base::Fail(*cp_fail);
    }
  }

  Config cfg;
  cfg.RunID = snap.RunID;
  cfg.Goal = snap.Goal;
  cfg.Workdir = snap.Workdir;
  cfg.LLM = deps.LLM;
  cfg.Router = deps.Router;
  cfg.Store = deps.Store;
  cfg.Memory = deps.Memory;
  cfg.Agents = deps.Agents;
  cfg.Executors = deps.Executors;
  cfg.Validators = deps.Validators;
  cfg.Planner = deps.Planner;
  cfg.MaxParallel = deps.MaxParallel;
  cfg.ShadowDir = deps.ShadowDir;
  cfg.ArtifactDir = deps.ArtifactDir;
  cfg.RouteScript = deps.RouteScript;
  cfg.RunDir = deps.RunDir;
  ASSIGN_OR_RETURN(auto e, New(std::move(cfg)));

  if (!snap.Graph.is_null()) TRY_STATUS(e->Graph->FromJSONValue(snap.Graph));
  if (auto st = e->Graph->IsFlow() ? e->Graph->CheckFlow() : e->Graph->CheckDAG(); !st)
    return base::Fail(base::Wrap(st.error(), "agentloop: restored snapshot has an invalid graph"));
  bool given_up = false;
  e->Graph->Range([&](const NodePtr& n) {
    if (n->Status == StatusRunning) n->Status = StatusPending;
    if (n->Status == StatusGivenUp) given_up = true;
  });
  if (given_up) e->abandoned.store(true);
  {
    std::lock_guard lock(e->mu);
    e->blackboard = snap.Blackboard.is_object() ? snap.Blackboard : nlohmann::json::object();
    e->recHints = snap.RecHints;
    e->recEvid = snap.RecEvid;
    e->flowPC = snap.FlowPC;
    e->flowCtx.reset();
    if (snap.FlowCtx.is_object()) {
      FlowContext fc;
      if (FromJSON(snap.FlowCtx, fc)) e->flowCtx = std::move(fc);
    }
    e->failedNodeID = snap.FailedNode;
    e->evLog.assign(snap.Events.begin(), snap.Events.end());
  }
  e->evSeq.store(snap.EventSeq);
  e->confirmed.store(snap.Confirmed);
  if (!revived_from.empty()) {
    const std::string why =
        main_missing ? "main snapshot was missing" : "main snapshot was corrupt (quarantined)";
    e->emit({.Type = "checkpoint",
             .Detail = why + "; revived from checkpoint " + revived_from +
                       " — progress after it was lost"});
  }
  return e;
}

std::string PeekSnapshotWorkdir(const base::Context& ctx, const std::shared_ptr<Store>& store,
                                const std::string& run_id) {
  if (!store) return "";
  auto raw = store->Get(ctx, SnapshotKey(run_id));
  if (!raw || !raw->has_value()) return "";
  auto j = detail::ParseJSON(**raw);
  if (!j || !j->is_object()) return "";
  auto it = j->find("workdir");
  if (it == j->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace tessivane::agentloop
