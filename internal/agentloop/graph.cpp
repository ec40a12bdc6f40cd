#include "internal/agentloop/graph.h"

#include <re2/re2.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/published_json.h"
#include "internal/agentloop/secret_params.h"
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

base::Status RequireObject(const nlohmann::json& j, const char* type) {
  if (j.is_object()) return base::Ok();
  return base::Fail(std::string("json: cannot unmarshal ") + j.type_name() +
                    " into Go value of type " + type);
}

void PutStr(ojson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

template <typename T, typename F>
void ReadList(detail::FieldReader& r, const char* key, std::vector<T>& out, F decode) {
  const auto* v = r.Raw(key);
  if (!v) return;
  if (!v->is_array()) {
    r.Fail(std::string("cannot unmarshal into field ") + key);
    return;
  }
  std::vector<T> list;
  for (const auto& e : *v) {
    T item{};
    if (!e.is_null()) {
      if (auto st = decode(e, item); !st) r.Fail(st.error().message());
    }
    list.push_back(std::move(item));
  }
  out = std::move(list);
}

base::Status DecodeFileMod(const nlohmann::json& j, FileMod& out) {
  TRY_STATUS(RequireObject(j, "agentloop.FileMod"));
  detail::FieldReader r(j);
  r.Str("path", out.Path);
  r.Str("op", out.Op);
  r.Str("anchor", out.Anchor);
  r.Str("spec", out.Spec);
  return Finish(r);
}

base::Status DecodeRung(const nlohmann::json& j, RecoveryRung& out) {
  TRY_STATUS(RequireObject(j, "agentloop.RecoveryRung"));
  detail::FieldReader r(j);
  r.Str("strategy", out.Strategy);
  r.Str("agent", out.Agent);
  r.Int("attempts", out.Attempts);
  r.Str("hint", out.Hint);
  r.Bool("replan", out.Replan);
  return Finish(r);
}

base::Status DecodeKeySpec(const nlohmann::json& j, OutputKeySpec& out) {
  TRY_STATUS(RequireObject(j, "agentloop.OutputKeySpec"));
  detail::FieldReader r(j);
  r.Str("name", out.Name);
  r.Str("type", out.Type);
  r.Str("description", out.Description);
  r.Str("example", out.Example);
  r.Bool("optional", out.Optional);
  return Finish(r);
}

bool Settled(std::string_view status) {
  return status == StatusPassed || status == StatusFailed || status == StatusSkipped;
}

}  // namespace

bool IsTerminal(std::string_view kind) {
  return kind == KindEnd || kind == KindFail;
}

bool IsControl(std::string_view kind) {
  return kind == KindEnd || kind == KindFail || kind == KindStart || kind == "subflow" ||
         kind == "for_each" || kind == "task_breakdown";
}

bool Terminal(std::string_view status) {
  return status == StatusPassed || status == StatusSkipped || status == StatusGivenUp;
}

NodePermission Node::EffectivePermission() const {
  if (!Permission.empty()) return Permission;
  if (Kind == KindAction && (Agent == "coder" || Agent == "tester"))
    return std::string(PermReadWrite);
  if (Kind == "script") return std::string(PermFull);
  if (Kind == "git_rebase" || Kind == "pi_agent") return std::string(PermReadWrite);
  return std::string(PermReadOnly);
}

bool Node::CanWrite() const {
  auto p = EffectivePermission();
  return p == PermReadWrite || p == PermFull;
}

const nlohmann::json& Node::Out(const std::string& key) const {
  static const nlohmann::json kNull;
  if (!Outputs.is_object()) return kNull;
  auto it = Outputs.find(key);
  return it == Outputs.end() ? kNull : *it;
}

std::string Node::OutputText(const std::string& key) const {
  const auto& v = Out(key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

void Node::SetOutput(const std::string& key, nlohmann::json value) {
  if (!Outputs.is_object()) Outputs = nlohmann::json::object();
  Outputs[key] = std::move(value);
}

void Node::EraseOutput(const std::string& key) {
  if (Outputs.is_object()) Outputs.erase(key);
}

// ---- JSON forms ----

ojson ToJSON(const RecoveryPolicy& p) {
  ojson j = ojson::object();
  if (!p.Rungs.empty()) {
    ojson rungs = ojson::array();
    for (const auto& r : p.Rungs) {
      ojson o = ojson::object();
      o["strategy"] = r.Strategy;
      PutStr(o, "agent", r.Agent);
      o["attempts"] = r.Attempts;
      PutStr(o, "hint", r.Hint);
      if (r.Replan) o["replan"] = true;
      rungs.push_back(std::move(o));
    }
    j["rungs"] = std::move(rungs);
  }
  if (p.BackoffBaseMS != 0) j["backoff_base_ms"] = p.BackoffBaseMS;
  if (p.BackoffMaxMS != 0) j["backoff_max_ms"] = p.BackoffMaxMS;
  if (p.MaxAttempts != 0) j["max_attempts"] = p.MaxAttempts;
  return j;
}

ojson ToJSON(const OutputContract& c) {
  ojson j = ojson::object();
  j["format"] = c.Format;
  PutStr(j, "description", c.Description);
  if (!c.Keys.empty()) {
    ojson keys = ojson::array();
    for (const auto& k : c.Keys) {
      ojson o = ojson::object();
      o["name"] = k.Name;
      PutStr(o, "type", k.Type);
      PutStr(o, "description", k.Description);
      PutStr(o, "example", k.Example);
      if (k.Optional) o["optional"] = true;
      keys.push_back(std::move(o));
    }
    j["keys"] = std::move(keys);
  }
  return j;
}

ojson ToJSON(const RouteEvaluator& r) {
  ojson j = ojson::object();
  j["kind"] = r.Kind;
  if (r.Order != 0) j["order"] = r.Order;
  PutStr(j, "function", r.Function);
  if (r.Script) {
    ojson s = ojson::object();
    s["cmd"] = r.Script->Cmd;
    if (!r.Script->Args.empty()) s["args"] = r.Script->Args;
    PutStr(s, "dir", r.Script->Dir);
    if (r.Script->TimeoutS != 0) s["timeout_s"] = r.Script->TimeoutS;
    j["script"] = std::move(s);
  }
  return j;
}

ojson ToJSON(const Node& n) {
  ojson j = ojson::object();
  j["id"] = n.ID;
  j["kind"] = n.Kind;
  PutStr(j, "title", n.Title);
  PutStr(j, "parent_id", n.ParentID);
  PutStr(j, "agent", n.Agent);
  PutStr(j, "model", n.Model);
  PutStr(j, "permission", n.Permission);
  if (n.Subflow) j["subflow"] = ojson{{"flow_id", n.Subflow->FlowID}};
  if (n.Locked) j["locked"] = true;
  if (!n.Spec.is_null()) j["spec"] = redactSecretParams(n.Spec);
  if (!n.FileMods.empty()) {
    ojson mods = ojson::array();
    for (const auto& m : n.FileMods) {
      ojson o = ojson::object();
      o["path"] = m.Path;
      o["op"] = m.Op;
      PutStr(o, "anchor", m.Anchor);
      PutStr(o, "spec", m.Spec);
      mods.push_back(std::move(o));
    }
    j["file_mods"] = std::move(mods);
  }
  j["recovery"] = ToJSON(n.Recovery);
  if (n.Output) j["output"] = ToJSON(*n.Output);
  if (!n.Requires.empty()) {
    ojson reqs = ojson::array();
    for (const auto& r : n.Requires) {
      ojson o = ojson::object();
      o["from"] = r.From;
      PutStr(o, "key", r.Key);
      PutStr(o, "type", r.Type);
      reqs.push_back(std::move(o));
    }
    j["requires"] = std::move(reqs);
  }
  j["status"] = n.Status;
  j["attempts"] = n.Attempts;
  j["cycle"] = n.Cycle;
  if (n.RecoveryAttempts != 0) j["recovery_attempts"] = n.RecoveryAttempts;
  if (n.Outputs.is_object() && !n.Outputs.empty()) j["outputs"] = n.Outputs;
  PutStr(j, "last_err", n.LastErr);
  PutStr(j, "err_class", n.ErrClass);
  if (n.RetryAfterMS != 0) j["retry_after_ms"] = n.RetryAfterMS;
  return j;
}

ojson ToJSON(const Edge& e) {
  ojson j = ojson::object();
  j["from"] = e.From;
  j["to"] = e.To;
  j["type"] = e.Type;
  PutStr(j, "from_port", e.FromPort);
  PutStr(j, "to_port", e.ToPort);
  PutStr(j, "condition", e.Condition);
  if (e.Route) j["route"] = ToJSON(*e.Route);
  return j;
}

base::Status FromJSON(const nlohmann::json& j, RecoveryPolicy& out) {
  TRY_STATUS(RequireObject(j, "agentloop.RecoveryPolicy"));
  detail::FieldReader r(j);
  ReadList(r, "rungs", out.Rungs, DecodeRung);
  r.Int("backoff_base_ms", out.BackoffBaseMS);
  r.Int("backoff_max_ms", out.BackoffMaxMS);
  r.Int("max_attempts", out.MaxAttempts);
  return Finish(r);
}

base::Status FromJSON(const nlohmann::json& j, OutputContract& out) {
  TRY_STATUS(RequireObject(j, "agentloop.OutputContract"));
  detail::FieldReader r(j);
  r.Str("format", out.Format);
  r.Str("description", out.Description);
  ReadList(r, "keys", out.Keys, DecodeKeySpec);
  return Finish(r);
}

base::Status FromJSON(const nlohmann::json& j, InputRequirement& out) {
  TRY_STATUS(RequireObject(j, "agentloop.InputRequirement"));
  detail::FieldReader r(j);
  r.Str("from", out.From);
  r.Str("key", out.Key);
  r.Str("type", out.Type);
  return Finish(r);
}

base::Status FromJSON(const nlohmann::json& j, RouteEvaluator& out) {
  TRY_STATUS(RequireObject(j, "agentloop.RouteEvaluator"));
  detail::FieldReader r(j);
  r.Str("kind", out.Kind);
  r.Int("order", out.Order);
  r.Str("function", out.Function);
  if (const auto* s = r.Raw("script")) {
    if (!s->is_object()) {
      r.Fail("cannot unmarshal into field script");
    } else {
      auto spec = std::make_shared<RouteScriptSpec>();
      detail::FieldReader sr(*s);
      sr.Str("cmd", spec->Cmd);
      sr.StrList("args", spec->Args);
      sr.Str("dir", spec->Dir);
      sr.Int("timeout_s", spec->TimeoutS);
      if (sr.err()) r.Fail(sr.err()->message());
      out.Script = std::move(spec);
    }
  }
  return Finish(r);
}

base::Status FromJSON(const nlohmann::json& j, Node& out) {
  TRY_STATUS(RequireObject(j, "agentloop.Node"));
  detail::FieldReader r(j);
  r.Str("id", out.ID);
  r.Str("kind", out.Kind);
  r.Str("title", out.Title);
  r.Str("parent_id", out.ParentID);
  r.Str("agent", out.Agent);
  r.Str("model", out.Model);
  r.Str("permission", out.Permission);
  if (const auto* s = r.Raw("subflow")) {
    SubflowRef ref;
    if (s->is_object()) {
      detail::FieldReader sr(*s);
      sr.Str("flow_id", ref.FlowID);
      if (sr.err()) r.Fail(sr.err()->message());
      out.Subflow = ref;
    } else {
      r.Fail("cannot unmarshal into field subflow");
    }
  }
  r.Bool("locked", out.Locked);
  if (const auto* s = r.Raw("spec")) out.Spec = *s;
  ReadList(r, "file_mods", out.FileMods, DecodeFileMod);
  if (const auto* rec = r.Raw("recovery")) {
    if (auto st = FromJSON(*rec, out.Recovery); !st) r.Fail(st.error().message());
  }
  if (const auto* o = r.Raw("output")) {
    OutputContract c;
    if (auto st = FromJSON(*o, c); !st) r.Fail(st.error().message());
    out.Output = std::move(c);
  }
  ReadList(r, "requires", out.Requires,
           [](const nlohmann::json& e, InputRequirement& x) { return FromJSON(e, x); });
  r.Str("status", out.Status);
  r.Int("attempts", out.Attempts);
  r.Int("cycle", out.Cycle);
  r.Int("recovery_attempts", out.RecoveryAttempts);
  r.Object("outputs", out.Outputs);
  r.Str("last_err", out.LastErr);
  r.Str("err_class", out.ErrClass);
  r.Int("retry_after_ms", out.RetryAfterMS);
  return Finish(r);
}

base::Status FromJSON(const nlohmann::json& j, Edge& out) {
  TRY_STATUS(RequireObject(j, "agentloop.Edge"));
  detail::FieldReader r(j);
  r.Str("from", out.From);
  r.Str("to", out.To);
  r.Str("type", out.Type);
  r.Str("from_port", out.FromPort);
  r.Str("to_port", out.ToPort);
  r.Str("condition", out.Condition);
  if (const auto* rt = r.Raw("route")) {
    auto route = std::make_shared<RouteEvaluator>();
    if (auto st = FromJSON(*rt, *route); !st) r.Fail(st.error().message());
    out.Route = std::move(route);
  }
  return Finish(r);
}

std::string snapshotNodeJSON(const Node& n) {
  return base::Marshal(ToJSON(n)).value_or("");
}

std::shared_ptr<RouteEvaluator> CloneRoute(const RouteEvaluator& r) {
  auto c = std::make_shared<RouteEvaluator>(r);
  if (r.Script) c->Script = std::make_shared<RouteScriptSpec>(*r.Script);
  return c;
}

// ---- graph operations ----

base::Status Graph::AddNode(NodePtr n) {
  if (!n || n->ID.empty()) return base::Fail("agentloop: node missing ID");
  std::unique_lock lock(mu_);
  if (Nodes.count(n->ID)) return base::Fail("agentloop: duplicate node id " + base::Quote(n->ID));
  if (n->Status.empty()) n->Status = StatusPending;
  Nodes.emplace(n->ID, std::move(n));
  return base::Ok();
}

base::Result<NodePtr> Graph::AddNode(agentloop::Node n) {
  auto p = std::make_shared<agentloop::Node>(std::move(n));
  TRY_STATUS(AddNode(p));
  return p;
}

base::Status Graph::AddFlowEdge(const std::string& from, const std::string& to,
                                const EdgeType& type, const std::string& from_port,
                                const std::string& to_port, const std::string& condition,
                                const RouteEvaluator* route) {
  std::unique_lock lock(mu_);
  if (!Nodes.count(from))
    return base::Fail("agentloop: edge from unknown node " + base::Quote(from));
  if (!Nodes.count(to)) return base::Fail("agentloop: edge to unknown node " + base::Quote(to));
  Edge e{from, to, type, from_port, to_port, condition, nullptr};
  if (route) e.Route = CloneRoute(*route);
  Edges.push_back(std::move(e));
  return base::Ok();
}

base::Status Graph::AddEdge(const std::string& from, const std::string& to, const EdgeType& type) {
  return AddFlowEdge(from, to, type, "", "", "", nullptr);
}

base::Status Graph::AddEdgePort(const std::string& from, const std::string& to,
                                const EdgeType& type, const std::string& from_port,
                                const std::string& to_port) {
  return AddFlowEdge(from, to, type, from_port, to_port, "", nullptr);
}

base::Status Graph::AddEdgeCond(const std::string& from, const std::string& to,
                                const EdgeType& type, const std::string& condition) {
  return AddFlowEdge(from, to, type, "", "", condition, nullptr);
}

base::Status Graph::AddEdgeCondPort(const std::string& from, const std::string& to,
                                    const EdgeType& type, const std::string& condition,
                                    const std::string& from_port, const std::string& to_port) {
  return AddFlowEdge(from, to, type, from_port, to_port, condition, nullptr);
}

void Graph::RemoveNode(const std::string& id) {
  std::unique_lock lock(mu_);
  Nodes.erase(id);
  std::erase_if(Edges, [&](const Edge& e) { return e.From == id || e.To == id; });
}

NodePtr Graph::Node(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = Nodes.find(id);
  return it == Nodes.end() ? nullptr : it->second;
}

void Graph::Range(const std::function<void(const NodePtr&)>& fn) const {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, _] : Nodes) ids.push_back(id);
  }
  for (const auto& id : ids)
    if (auto n = Node(id)) fn(n);
}

std::vector<NodePtr> Graph::NodesSorted() const {
  std::shared_lock lock(mu_);
  std::vector<NodePtr> out;
  for (const auto& [_, n] : Nodes) out.push_back(n);
  return out;
}

std::vector<NodePtr> Graph::Children(const std::string& id) const {
  std::shared_lock lock(mu_);
  std::vector<NodePtr> out;
  for (const auto& [_, n] : Nodes)
    if (n->ParentID == id) out.push_back(n);
  return out;
}

NodePtr Graph::GateOf(const std::string& task_id) const {
  for (const auto& c : Children(task_id))
    if (c->Kind == KindGate) return c;
  return nullptr;
}

std::vector<Edge> Graph::in(const std::string& to, std::string_view type) const {
  std::shared_lock lock(mu_);
  std::vector<Edge> out;
  for (const auto& e : Edges)
    if (e.To == to && e.Type == type) out.push_back(e);
  return out;
}

std::vector<Edge> Graph::EdgesCopy() const {
  std::shared_lock lock(mu_);
  return Edges;
}

std::vector<NodePtr> Graph::Validators(const std::string& gate_id) const {
  std::set<std::string> ids;
  for (const auto& e : in(gate_id, EdgeValidates)) ids.insert(e.From);
  std::vector<NodePtr> out;
  for (const auto& id : ids)
    if (auto n = Node(id)) out.push_back(n);
  return out;
}

std::vector<std::string> Graph::deps(const std::string& id) const {
  std::set<std::string> out;
  std::set<std::string> seen;  // guards against a ParentID cycle
  std::string cur = id;
  while (!cur.empty() && seen.insert(cur).second) {
    for (const auto& e : in(cur, EdgeDependency)) out.insert(e.From);
    for (const auto& e : in(cur, EdgeData)) out.insert(e.From);
    auto n = Node(cur);
    if (!n || n->ParentID.empty() || !Node(n->ParentID)) break;
    cur = n->ParentID;
  }
  return {out.begin(), out.end()};
}

bool Graph::depSatisfied(const std::string& id) const {
  auto n = Node(id);
  return n && (n->Status == StatusPassed || n->Status == StatusSkipped);
}

std::vector<NodePtr> Graph::Ready() const {
  std::vector<NodePtr> out;
  for (const auto& n : NodesSorted()) {
    if (n->Status != StatusPending || n->Kind == KindTask) continue;
    bool ok = true;
    for (const auto& d : deps(n->ID)) {
      if (!depSatisfied(d)) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    auto guards = in(n->ID, EdgeOnFailure);
    if (!guards.empty()) {
      bool armed = false;
      for (const auto& e : guards) {
        auto src = Node(e.From);
        if (src && src->Status == StatusFailed) armed = true;
      }
      if (!armed) continue;
    }
    if (n->Kind == KindGate) {
      for (const auto& v : Validators(n->ID))
        if (!Settled(v->Status)) ok = false;
      if (!ok) continue;
    }
    out.push_back(n);
  }
  return out;
}

base::Status ValidateEdgePortSemantics(const std::string& from, const std::string& to,
                                       const EdgeType& type, const std::string& from_port,
                                       const std::string& to_port, const std::string&,
                                       const RouteEvaluator*, std::string_view from_kind,
                                       std::string_view) {
  const std::string fp(base::TrimSpace(from_port));
  const std::string tp(base::TrimSpace(to_port));
  const std::string t = type.empty() ? std::string(EdgeDependency) : type;
  auto is_fail = [](const std::string& p) { return p == "failure" || p == "fail"; };
  auto is_success_only = [](const std::string& p) {
    return p == "each" || p == "done" || p == "return";
  };
  const bool failure = is_fail(fp) || is_fail(tp);
  const bool success_only = is_success_only(fp) || is_success_only(tp) ||
                            (fp == "success" && from_kind != "test" && from_kind != "rule");
  const std::string where = "agentloop: edge " + from + "[" + fp + "]→" + to + "[" + tp + "] ";
  if (failure && (success_only || fp == "success"))
    return base::Fail(where + "connects a failure port to a success-only port");
  if (failure && t != EdgeOnFailure)
    return base::Fail(where + "must use " + base::Quote(EdgeOnFailure) +
                      " to match its named port, got " + base::Quote(t));
  if (!failure && success_only && t != EdgeDependency)
    return base::Fail(where + "must use " + base::Quote(EdgeDependency) +
                      " to match its named port, got " + base::Quote(t));
  if (!failure && !success_only && fp == "success" && t == EdgeOnFailure)
    return base::Fail(where + "cannot use " + base::Quote(EdgeOnFailure) + " from a success port");
  return base::Ok();
}

base::Status Graph::CheckEdgePortSemantics() const {
  std::shared_lock lock(mu_);
  for (const auto& e : Edges) {
    auto from = Nodes.find(e.From);
    if (from == Nodes.end())
      return base::Fail("agentloop: edge from unknown node " + base::Quote(e.From));
    auto to = Nodes.find(e.To);
    if (to == Nodes.end())
      return base::Fail("agentloop: edge to unknown node " + base::Quote(e.To));
    TRY_STATUS(ValidateEdgePortSemantics(e.From, e.To, e.Type, e.FromPort, e.ToPort, e.Condition,
                                         e.Route.get(), from->second->Kind, to->second->Kind));
  }
  return base::Ok();
}

base::Status Graph::CheckDAG() const {
  TRY_STATUS(CheckEdgePortSemantics());
  std::shared_lock lock(mu_);
  for (const auto& e : Edges)
    if (e.Route)
      return base::Fail("agentloop: route on edge " + e.From + " -> " + e.To +
                        ": route evaluators run only in flow graphs (a graph with Start and Done)");
  // Kahn's method over the ordering edges.
  std::map<std::string, int> indeg;
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [id, _] : Nodes) indeg[id];
  for (const auto& e : Edges) {
    if (e.Type != EdgeDependency && e.Type != EdgeData && e.Type != EdgeOnFailure) continue;
    indeg[e.To]++;
    indeg[e.From];
    out[e.From].push_back(e.To);
  }
  std::deque<std::string> queue;
  for (const auto& [id, d] : indeg)
    if (d == 0) queue.push_back(id);
  size_t removed = 0;
  while (!queue.empty()) {
    auto id = queue.front();
    queue.pop_front();
    ++removed;
    for (const auto& t : out[id])
      if (--indeg[t] == 0) queue.push_back(t);
  }
  if (removed < indeg.size()) return base::Fail("agentloop: graph contains a dependency cycle");
  for (const auto& e : Edges) {
    if (e.Type != EdgeOnFailure) continue;
    auto t = Nodes.find(e.To);
    if (t == Nodes.end())
      return base::Fail("agentloop: on_failure edge targets unknown node " + base::Quote(e.To));
    const auto& k = t->second->Kind;
    if (k == KindGate || k == KindTask || k == KindCheckpoint || k == KindHumanGate)
      return base::Fail("agentloop: on_failure edge " + e.From + "->" + e.To +
                        " must target an executable node, not a " + k);
  }
  for (const auto& [id, n] : Nodes) {
    if (n->Kind != KindTask) continue;
    int gates = 0;
    for (const auto& [_, c] : Nodes)
      if (c->ParentID == id && c->Kind == KindGate) ++gates;
    if (gates != 1)
      return base::Fail("agentloop: task " + base::Quote(id) + " must have exactly 1 gate, has " +
                        std::to_string(gates));
  }
  return base::Ok();
}

base::Status ValidateNodeKinds(const std::vector<NodeYAML>& nodes,
                               const std::vector<std::string>& kinds) {
  if (kinds.empty()) return base::Ok();
  std::set<std::string> known(kinds.begin(), kinds.end());
  for (const auto& n : nodes)
    if (!known.count(n.Kind))
      return base::Fail("agentloop: node " + base::Quote(n.ID) + " uses unregistered node kind " +
                        base::Quote(n.Kind) +
                        " — install or enable its executor/plugin before saving or running this "
                        "loop");
  return base::Ok();
}

bool Graph::IsFlow() const {
  std::shared_lock lock(mu_);
  for (const auto& [_, n] : Nodes)
    if (n->Kind == KindStart) return true;
  return false;
}

bool Graph::Done() const {
  std::shared_lock lock(mu_);
  for (const auto& [_, n] : Nodes)
    if (!Terminal(n->Status)) return false;
  return true;
}

int Graph::SettleFailureHandlers() {
  std::map<std::string, std::vector<std::string>> by_target;
  for (const auto& e : EdgesCopy())
    if (e.Type == EdgeOnFailure) by_target[e.To].push_back(e.From);
  int settled = 0;
  for (const auto& [target, sources] : by_target) {
    auto t = Node(target);
    if (!t || (t->Status != StatusPending && t->Status != StatusFailed)) continue;
    bool all = true;
    for (const auto& s : sources) {
      auto src = Node(s);
      if (!src || (src->Status != StatusPassed && src->Status != StatusSkipped)) all = false;
    }
    if (!all) continue;
    t->Status = StatusSkipped;
    ++settled;
  }
  return settled;
}

std::vector<NodePtr> Graph::FailureHandlers(
    const std::string& task_id, const std::function<NodePtr(const NodePtr&)>& owner) const {
  std::set<std::string> ids;
  for (const auto& e : EdgesCopy()) {
    if (e.Type != EdgeOnFailure) continue;
    auto src = Node(e.From);
    if (!src) continue;
    auto task = owner(src);
    if (!task || task->ID != task_id) continue;
    if (Node(e.To)) ids.insert(e.To);
  }
  std::vector<NodePtr> out;
  for (const auto& id : ids)
    if (auto n = Node(id)) out.push_back(n);
  return out;
}

void Graph::ResetSubtree(const std::string& id) {
  // Iterative, with a guard against ParentID cycles.
  std::set<std::string> seen;
  std::vector<std::string> stack{id};
  while (!stack.empty()) {
    auto cur = stack.back();
    stack.pop_back();
    if (!seen.insert(cur).second) continue;
    if (auto n = Node(cur)) {
      n->Status = StatusPending;
      n->LastErr.clear();
    }
    auto kids = Children(cur);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back((*it)->ID);
  }
}

nlohmann::ordered_json Graph::ToJSONValue() const {
  std::shared_lock lock(mu_);
  ojson nodes = ojson::object();
  for (const auto& [id, n] : Nodes) nodes[id] = ToJSON(*n);
  ojson edges = nullptr;
  if (!Edges.empty()) {
    edges = ojson::array();
    for (const auto& e : Edges) edges.push_back(ToJSON(e));
  }
  ojson j = ojson::object();
  j["nodes"] = std::move(nodes);
  j["edges"] = std::move(edges);
  return j;
}

base::Result<std::string> Graph::MarshalJSON() const {
  return base::Marshal(ToJSONValue());
}

base::Status Graph::FromJSONValue(const nlohmann::json& j) {
  TRY_STATUS(RequireObject(j, "agentloop.Graph"));
  std::map<std::string, NodePtr> nodes;
  std::vector<Edge> edges;
  detail::FieldReader r(j);
  if (const auto* ns = r.Raw("nodes")) {
    if (!ns->is_object()) {
      r.Fail("cannot unmarshal into field nodes");
    } else {
      for (auto it = ns->begin(); it != ns->end(); ++it) {
        auto n = std::make_shared<agentloop::Node>();
        if (!it.value().is_null()) {
          if (auto st = FromJSON(it.value(), *n); !st) r.Fail(st.error().message());
        }
        nodes[it.key()] = std::move(n);
      }
    }
  }
  ReadList(r, "edges", edges, [](const nlohmann::json& e, Edge& x) { return FromJSON(e, x); });
  TRY_STATUS(Finish(r));
  std::unique_lock lock(mu_);
  Nodes = std::move(nodes);
  Edges = std::move(edges);
  return base::Ok();
}

base::Status Graph::UnmarshalJSON(std::string_view text) {
  auto j = detail::ParseJSON(text);
  if (!j) return base::Fail("agentloop: decode graph: invalid JSON");
  return FromJSONValue(*j);
}

// ---- reference renaming ----

std::string renameOutReferences(const std::string& text, const RenameFunc& rename) {
  if (text.empty() || !rename) return text;
  std::string out;
  re2::StringPiece input(text);
  re2::StringPiece m[5];
  size_t pos = 0;
  while (pos <= text.size() &&
         outTokenPattern().Match(input, pos, text.size(), RE2::UNANCHORED, m, 5)) {
    const size_t start = m[0].data() - text.data();
    const size_t end = start + m[0].size();
    out.append(text, pos, start - pos);
    auto renamed = rename(std::string(m[2]));
    if (renamed) {
      out += "{{";
      out.append(m[1].data(), m[1].size());
      out += "out:" + *renamed;
      out.append(m[3].data(), m[3].size());
      out.append(m[4].data(), m[4].size());
      out += "}}";
    } else {
      out.append(m[0].data(), m[0].size());
    }
    pos = end;
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

nlohmann::json renameOutReferencesInValue(const nlohmann::json& value, const RenameFunc& rename) {
  if (value.is_string()) return renameOutReferences(value.get<std::string>(), rename);
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : value) out.push_back(renameOutReferencesInValue(e, rename));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[it.key()] = renameOutReferencesInValue(it.value(), rename);
    return out;
  }
  return value;
}

void renameNodeReferences(NodeYAML* node, const RenameFunc& rename) {
  if (!node || !rename) return;
  node->Instructions = renameOutReferences(node->Instructions, rename);
  if (!node->Extra.is_null()) node->Extra = renameOutReferencesInValue(node->Extra, rename);
  auto reqs = node->Requires;
  for (auto& r : reqs)
    if (auto n = rename(r.From)) r.From = *n;
  node->Requires = std::move(reqs);
}

std::vector<NodePtr> descendants(const Graph& g, const std::string& id) {
  std::vector<NodePtr> out;
  std::set<std::string> seen{id};
  std::vector<NodePtr> stack;
  auto kids = g.Children(id);
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  while (!stack.empty()) {
    auto n = stack.back();
    stack.pop_back();
    if (!seen.insert(n->ID).second) continue;
    out.push_back(n);
    auto ks = g.Children(n->ID);
    for (auto it = ks.rbegin(); it != ks.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

std::string taskNodePrefix(std::string_view id) {
  auto dot = id.find('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return std::string(id.substr(0, dot));
}

// ---- snapshot documents of the run records ----

base::Status FromJSON(const nlohmann::json& j, SnapshotGraph& out) {
  TRY_STATUS(RequireObject(j, "agentloop.Graph"));
  detail::FieldReader r(j);
  if (const auto* nodes = r.Raw("nodes")) {
    if (!nodes->is_object()) {
      r.Fail("cannot unmarshal into field nodes");
    } else {
      for (auto it = nodes->begin(); it != nodes->end(); ++it) {
        agentloop::Node n;
        if (!it.value().is_null()) {
          if (auto st = FromJSON(it.value(), n); !st) r.Fail(st.error().message());
        }
        out.Nodes[it.key()] = std::move(n);
      }
    }
  }
  ReadList(r, "edges", out.Edges, [](const nlohmann::json& e, Edge& x) { return FromJSON(e, x); });
  return Finish(r);
}

base::Status FromJSON(const nlohmann::json& j, SnapshotDocument& out) {
  TRY_STATUS(RequireObject(j, "agentloop.snapshotDoc"));
  detail::FieldReader r(j);
  r.Str("run_id", out.RunID);
  r.Str("goal", out.Goal);
  r.Str("workdir", out.Workdir);
  r.Bool("confirmed", out.Confirmed);
  if (const auto* g = r.Raw("graph")) out.Graph = *g;
  r.Object("blackboard", out.Blackboard);
  return Finish(r);
}

std::optional<SnapshotGraph> loadLatestSnapshotGraph(const std::string& run_dir) {
  const std::string dir = base::filepath::Join(run_dir, "snapshots");
  auto entries = base::ReadDir(dir);
  if (!entries) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& e : *entries)
    if (!e.is_dir && e.name.ends_with(".json")) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  // A copy torn by a crash while it was written must not hide the intact one before it.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    auto data = base::ReadFile(base::filepath::Join(dir, *it));
    if (!data) continue;
    auto doc_json = detail::ParseJSON(*data);
    if (!doc_json) continue;
    SnapshotDocument doc;
    if (!FromJSON(*doc_json, doc)) continue;
    SnapshotGraph g;
    if (!doc.Graph.is_null() && !FromJSON(doc.Graph, g)) continue;
    return g;
  }
  return std::nullopt;
}

}  // namespace tessivane::agentloop
