#include "services/agentloop/dto.h"

#include <algorithm>
#include <set>

#include "internal/agentloop/codec.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/managed_prompts.h"

namespace tessivane::services {

using agentloop::detail::FieldReader;
using ojson = nlohmann::ordered_json;

namespace {

bool blank(std::string_view s) {
  return base::TrimSpace(s).empty();
}
std::string trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

base::Status finish(const FieldReader& r) {
  if (r.err()) return base::Fail(*r.err());
  return base::Ok();
}

// Reads a list of records; a non-list or a bad member is an error.
template <typename T>
void readList(FieldReader& r, const char* key, std::vector<T>& out,
              base::Status (*decode)(const nlohmann::json&, T&)) {
  const auto* raw = r.Raw(key);
  if (!raw) return;
  if (!raw->is_array()) {
    r.Fail(std::string("json: cannot unmarshal into field ") + key);
    return;
  }
  out.clear();
  for (const auto& item : *raw) {
    T v{};
    if (!item.is_null()) {
      if (auto st = decode(item, v); !st) {
        r.Fail(st.error().message());
        return;
      }
    }
    out.push_back(std::move(v));
  }
}

template <typename T>
void readOpt(FieldReader& r, const char* key, std::optional<T>& out,
             base::Status (*decode)(const nlohmann::json&, T&)) {
  const auto* raw = r.Raw(key);
  if (!raw) return;
  T v{};
  if (auto st = decode(*raw, v); !st) {
    r.Fail(st.error().message());
    return;
  }
  out = std::move(v);
}

base::Status requireObject(const nlohmann::json& j, const char* what) {
  if (!j.is_object()) return base::Fail(std::string("json: cannot unmarshal into ") + what);
  return base::Ok();
}

// A JSON object value (or null) for a table of string to any; copies keep key order of input.
ojson anyJSON(const nlohmann::json& v) {
  return ojson::parse(v.dump());
}

// ---- leaf records ----

ojson toJSON(const LoopRouteScriptDTO& s) {
  return base::Obj()
      .Field("cmd", s.Cmd)
      .FieldOmitEmpty("args", s.Args)
      .FieldOmitEmpty("dir", s.Dir)
      .FieldOmitEmpty("timeoutS", s.TimeoutS)
      .Build();
}
base::Status fromJSON(const nlohmann::json& j, LoopRouteScriptDTO& out) {
  TRY_STATUS(requireObject(j, "LoopRouteScriptDTO"));
  FieldReader r(j);
  r.Str("cmd", out.Cmd);
  r.StrList("args", out.Args);
  r.Str("dir", out.Dir);
  r.Int("timeoutS", out.TimeoutS);
  return finish(r);
}

ojson toJSON(const LoopRouteDTO& d) {
  base::Obj o;
  o.Field("kind", d.Kind).FieldOmitEmpty("order", d.Order).FieldOmitEmpty("function", d.Function);
  if (d.Script) o.Field("script", toJSON(*d.Script));
  return std::move(o).Build();
}
base::Status fromJSON(const nlohmann::json& j, LoopRouteDTO& out) {
  TRY_STATUS(requireObject(j, "LoopRouteDTO"));
  FieldReader r(j);
  r.Str("kind", out.Kind);
  r.Int("order", out.Order);
  r.Str("function", out.Function);
  readOpt<LoopRouteScriptDTO>(r, "script", out.Script, fromJSON);
  return finish(r);
}

ojson toJSON(const LoopSubflowDTO& s) {
  return base::Obj().Field("flowId", s.FlowID).Build();
}
base::Status fromJSON(const nlohmann::json& j, LoopSubflowDTO& out) {
  TRY_STATUS(requireObject(j, "LoopSubflowDTO"));
  FieldReader r(j);
  r.Str("flowId", out.FlowID);
  return finish(r);
}

ojson toJSON(const LoopValidatorDTO& v) {
  base::Obj o;
  o.Field("type", v.Type);
  if (v.Params.is_object() && !v.Params.empty()) o.Field("params", anyJSON(v.Params));
  return std::move(o).Build();
}
base::Status fromJSON(const nlohmann::json& j, LoopValidatorDTO& out) {
  TRY_STATUS(requireObject(j, "LoopValidatorDTO"));
  FieldReader r(j);
  r.Str("type", out.Type);
  r.Object("params", out.Params);
  return finish(r);
}

ojson toJSON(const LoopFileModDTO& f) {
  return base::Obj()
      .Field("path", f.Path)
      .Field("op", f.Op)
      .FieldOmitEmpty("anchor", f.Anchor)
      .FieldOmitEmpty("spec", f.Spec)
      .Build();
}
base::Status fromJSON(const nlohmann::json& j, LoopFileModDTO& out) {
  TRY_STATUS(requireObject(j, "LoopFileModDTO"));
  FieldReader r(j);
  r.Str("path", out.Path);
  r.Str("op", out.Op);
  r.Str("anchor", out.Anchor);
  r.Str("spec", out.Spec);
  return finish(r);
}

ojson toJSON(const LoopRungDTO& g) {
  return base::Obj()
      .Field("strategy", g.Strategy)
      .FieldOmitEmpty("agent", g.Agent)
      .FieldOmitEmpty("attempts", g.Attempts)
      .FieldOmitEmpty("hint", g.Hint)
      .FieldOmitEmpty("replan", g.Replan)
      .Build();
}
base::Status fromJSON(const nlohmann::json& j, LoopRungDTO& out) {
  TRY_STATUS(requireObject(j, "LoopRungDTO"));
  FieldReader r(j);
  r.Str("strategy", out.Strategy);
  r.Str("agent", out.Agent);
  r.Int("attempts", out.Attempts);
  r.Str("hint", out.Hint);
  r.Bool("replan", out.Replan);
  return finish(r);
}

ojson toJSON(const LoopRecoveryDTO& d) {
  ojson rungs = ojson::array();
  for (const auto& g : d.Rungs) rungs.push_back(toJSON(g));
  base::Obj o;
  if (!d.Rungs.empty()) o.Field("rungs", rungs);
  o.FieldOmitEmpty("backoffBaseMs", d.BackoffBaseMs)
      .FieldOmitEmpty("backoffMaxMs", d.BackoffMaxMs)
      .FieldOmitEmpty("maxAttempts", d.MaxAttempts);
  return std::move(o).Build();
}
base::Status fromJSON(const nlohmann::json& j, LoopRecoveryDTO& out) {
  TRY_STATUS(requireObject(j, "LoopRecoveryDTO"));
  FieldReader r(j);
  readList<LoopRungDTO>(r, "rungs", out.Rungs, fromJSON);
  r.Int("backoffBaseMs", out.BackoffBaseMs);
  r.Int("backoffMaxMs", out.BackoffMaxMs);
  r.Int("maxAttempts", out.MaxAttempts);
  return finish(r);
}

ojson toJSON(const LoopPositionDTO& p) {
  return base::Obj().Field("x", p.X).Field("y", p.Y).Build();
}
base::Status fromJSON(const nlohmann::json& j, LoopPositionDTO& out) {
  TRY_STATUS(requireObject(j, "LoopPositionDTO"));
  FieldReader r(j);
  r.Float("x", out.X);
  r.Float("y", out.Y);
  return finish(r);
}

ojson toJSON(const LoopOutputKeyDTO& k) {
  return base::Obj()
      .Field("name", k.Name)
      .FieldOmitEmpty("type", k.Type)
      .FieldOmitEmpty("description", k.Description)
      .FieldOmitEmpty("example", k.Example)
      .FieldOmitEmpty("optional", k.Optional)
      .Build();
}
base::Status fromJSON(const nlohmann::json& j, LoopOutputKeyDTO& out) {
  TRY_STATUS(requireObject(j, "LoopOutputKeyDTO"));
  FieldReader r(j);
  r.Str("name", out.Name);
  r.Str("type", out.Type);
  r.Str("description", out.Description);
  r.Str("example", out.Example);
  r.Bool("optional", out.Optional);
  return finish(r);
}

ojson toJSON(const LoopOutputContractDTO& c) {
  base::Obj o;
  o.Field("format", c.Format).FieldOmitEmpty("description", c.Description);
  if (!c.Keys.empty()) {
    ojson keys = ojson::array();
    for (const auto& k : c.Keys) keys.push_back(toJSON(k));
    o.Field("keys", keys);
  }
  return std::move(o).Build();
}
base::Status fromJSON(const nlohmann::json& j, LoopOutputContractDTO& out) {
  TRY_STATUS(requireObject(j, "LoopOutputContractDTO"));
  FieldReader r(j);
  r.Str("format", out.Format);
  r.Str("description", out.Description);
  readList<LoopOutputKeyDTO>(r, "keys", out.Keys, fromJSON);
  return finish(r);
}

ojson toJSON(const LoopInputRequirementDTO& q) {
  return base::Obj()
      .Field("from", q.From)
      .FieldOmitEmpty("key", q.Key)
      .FieldOmitEmpty("type", q.Type)
      .Build();
}
base::Status fromJSON(const nlohmann::json& j, LoopInputRequirementDTO& out) {
  TRY_STATUS(requireObject(j, "LoopInputRequirementDTO"));
  FieldReader r(j);
  r.Str("from", out.From);
  r.Str("key", out.Key);
  r.Str("type", out.Type);
  return finish(r);
}

ojson toJSON(const LoopVerifyStageDTO& s) {
  return base::Obj()
      .Field("ran", s.Ran)
      .Field("passed", s.Passed)
      .FieldOmitEmpty("complete", s.Complete)
      .FieldOmitEmpty("stages", s.Stages)
      .FieldOmitEmpty("evidence", s.Evidence)
      .Build();
}
base::Status fromJSON(const nlohmann::json& j, LoopVerifyStageDTO& out) {
  TRY_STATUS(requireObject(j, "LoopVerifyStageDTO"));
  FieldReader r(j);
  r.Bool("ran", out.Ran);
  r.Bool("passed", out.Passed);
  r.Bool("complete", out.Complete);
  r.StrList("stages", out.Stages);
  r.Str("evidence", out.Evidence);
  return finish(r);
}

ojson toJSON(const LoopNodeDTO& n) {
  return ToJSON(n);
}
ojson toJSON(const LoopEdgeDTO& e) {
  return ToJSON(e);
}

template <typename T>
ojson listJSON(const std::vector<T>& items) {
  ojson out = ojson::array();
  for (const auto& i : items) out.push_back(toJSON(i));
  return out;
}

base::Status nodeFromJSON(const nlohmann::json& j, LoopNodeDTO& out) {
  return FromJSON(j, out);
}
base::Status edgeFromJSON(const nlohmann::json& j, LoopEdgeDTO& out) {
  return FromJSON(j, out);
}
base::Status agentFromJSON(const nlohmann::json& j, LoopAgentDefDTO& out) {
  return FromJSON(j, out);
}

// ---- conversions of the shared sub-records ----

LoopRecoveryDTO recoveryDTO(const agentloop::RecoveryPolicy& p) {
  LoopRecoveryDTO d;
  for (const auto& g : p.Rungs)
    d.Rungs.push_back({g.Strategy, g.Agent, g.Attempts, g.Hint, g.Replan});
  d.BackoffBaseMs = p.BackoffBaseMS;
  d.BackoffMaxMs = p.BackoffMaxMS;
  d.MaxAttempts = p.MaxAttempts;
  return d;
}
agentloop::RecoveryPolicy recoveryFromDTO(const LoopRecoveryDTO& d) {
  agentloop::RecoveryPolicy p;
  for (const auto& g : d.Rungs)
    p.Rungs.push_back({g.Strategy, g.Agent, g.Attempts, g.Hint, g.Replan});
  p.BackoffBaseMS = d.BackoffBaseMs;
  p.BackoffMaxMS = d.BackoffMaxMs;
  p.MaxAttempts = d.MaxAttempts;
  return p;
}
bool recoverySet(const agentloop::RecoveryPolicy& p) {
  return !p.Rungs.empty() || p.BackoffBaseMS != 0 || p.BackoffMaxMS != 0 || p.MaxAttempts != 0;
}

LoopOutputContractDTO outputDTO(const agentloop::OutputContract& c) {
  LoopOutputContractDTO d{c.Format, c.Description, {}};
  for (const auto& k : c.Keys)
    d.Keys.push_back({k.Name, k.Type, k.Description, k.Example, k.Optional});
  return d;
}
agentloop::OutputContract outputFromDTO(const LoopOutputContractDTO& d) {
  agentloop::OutputContract c{d.Format, d.Description, {}};
  for (const auto& k : d.Keys)
    c.Keys.push_back({k.Name, k.Type, k.Description, k.Example, k.Optional});
  return c;
}

std::vector<LoopInputRequirementDTO> requiresDTO(
    const std::vector<agentloop::InputRequirement>& in) {
  std::vector<LoopInputRequirementDTO> out;
  for (const auto& q : in) out.push_back({q.From, q.Key, q.Type});
  return out;
}
std::vector<agentloop::InputRequirement> requiresFromDTO(
    const std::vector<LoopInputRequirementDTO>& in) {
  std::vector<agentloop::InputRequirement> out;
  for (const auto& q : in) out.push_back({q.From, q.Key, q.Type});
  return out;
}

std::vector<LoopFileModDTO> fileModsDTO(const std::vector<agentloop::FileMod>& in) {
  std::vector<LoopFileModDTO> out;
  for (const auto& f : in) out.push_back({f.Path, f.Op, f.Anchor, f.Spec});
  return out;
}
std::vector<agentloop::FileMod> fileModsFromDTO(const std::vector<LoopFileModDTO>& in) {
  std::vector<agentloop::FileMod> out;
  for (const auto& f : in) out.push_back({f.Path, f.Op, f.Anchor, f.Spec});
  return out;
}

std::optional<LoopSubflowDTO> subflowDTO(const std::optional<agentloop::SubflowRef>& s) {
  if (!s) return std::nullopt;
  return LoopSubflowDTO{s->FlowID};
}
std::optional<agentloop::SubflowRef> subflowFromDTO(const std::optional<LoopSubflowDTO>& s) {
  if (!s) return std::nullopt;
  return agentloop::SubflowRef{s->FlowID};
}

nlohmann::json plainObject(const nlohmann::json& v) {
  return v;
}

}  // namespace

// ---- JSON forms ----

ojson ToJSON(const LoopEdgeDTO& e) {
  base::Obj o;
  o.Field("from", e.From).Field("to", e.To).Field("type", e.Type);
  o.FieldOmitEmpty("fromPort", e.FromPort)
      .FieldOmitEmpty("toPort", e.ToPort)
      .FieldOmitEmpty("condition", e.Condition);
  if (e.Route) o.Field("route", toJSON(*e.Route));
  return std::move(o).Build();
}

base::Status FromJSON(const nlohmann::json& j, LoopEdgeDTO& out) {
  TRY_STATUS(requireObject(j, "LoopEdgeDTO"));
  FieldReader r(j);
  r.Str("from", out.From);
  r.Str("to", out.To);
  r.Str("type", out.Type);
  r.Str("fromPort", out.FromPort);
  r.Str("toPort", out.ToPort);
  r.Str("condition", out.Condition);
  readOpt<LoopRouteDTO>(r, "route", out.Route, fromJSON);
  return finish(r);
}

ojson ToJSON(const LoopVerifyReportDTO& v) {
  return base::Obj()
      .FieldOmitEmpty("scope", v.Scope)
      .Field("executed", toJSON(v.Executed))
      .Field("judged", toJSON(v.Judged))
      .FieldOmitEmpty("disposition", v.Disposition)
      .Field("passed", v.Passed)
      .Build();
}

base::Status FromJSON(const nlohmann::json& j, LoopVerifyReportDTO& out) {
  TRY_STATUS(requireObject(j, "LoopVerifyReportDTO"));
  FieldReader r(j);
  r.Str("scope", out.Scope);
  if (const auto* e = r.Raw("executed")) {
    if (auto st = fromJSON(*e, out.Executed); !st) r.Fail(st.error().message());
  }
  if (const auto* e = r.Raw("judged")) {
    if (auto st = fromJSON(*e, out.Judged); !st) r.Fail(st.error().message());
  }
  r.Str("disposition", out.Disposition);
  r.Bool("passed", out.Passed);
  return finish(r);
}

ojson ToJSON(const LoopNodeDTO& n) {
  base::Obj o;
  o.Field("id", n.ID).Field("kind", n.Kind);
  o.FieldOmitEmpty("title", n.Title)
      .FieldOmitEmpty("parentId", n.ParentID)
      .FieldOmitEmpty("agent", n.Agent)
      .FieldOmitEmpty("model", n.Model)
      .FieldOmitEmpty("permission", n.Permission);
  if (n.Subflow) o.Field("subflow", toJSON(*n.Subflow));
  o.FieldOmitEmpty("locked", n.Locked).FieldOmitEmpty("instructions", n.Instructions);
  if (n.Validator) o.Field("validator", toJSON(*n.Validator));
  if (n.Extra.is_object() && !n.Extra.empty()) o.Field("extra", anyJSON(n.Extra));
  if (!n.FileMods.empty()) o.Field("fileMods", listJSON(n.FileMods));
  if (n.Recovery) o.Field("recovery", toJSON(*n.Recovery));
  if (n.Position) o.Field("position", toJSON(*n.Position));
  o.FieldOmitEmpty("managedPrompt", n.ManagedPrompt);
  if (n.OutputContract) o.Field("outputContract", toJSON(*n.OutputContract));
  if (!n.Requires.empty()) o.Field("requires", listJSON(n.Requires));
  o.FieldOmitEmpty("publishedJson", n.PublishedJSON).FieldOmitEmpty("output", n.Output);
  o.Field("status", n.Status).Field("attempts", n.Attempts).Field("cycle", n.Cycle);
  o.FieldOmitEmpty("lastErr", n.LastErr)
      .FieldOmitEmpty("errClass", n.ErrClass)
      .FieldOmitEmpty("retryAfterMs", n.RetryAfterMs)
      .FieldOmitEmpty("validationDisposition", n.ValidationDisposition)
      .FieldOmitEmpty("artifactRefs", n.ArtifactRefs);
  if (n.VerifyReport) o.Field("verifyReport", ToJSON(*n.VerifyReport));
  return std::move(o).Build();
}

base::Status FromJSON(const nlohmann::json& j, LoopNodeDTO& out) {
  TRY_STATUS(requireObject(j, "LoopNodeDTO"));
  FieldReader r(j);
  r.Str("id", out.ID);
  r.Str("kind", out.Kind);
  r.Str("title", out.Title);
  r.Str("parentId", out.ParentID);
  r.Str("agent", out.Agent);
  r.Str("model", out.Model);
  r.Str("permission", out.Permission);
  readOpt<LoopSubflowDTO>(r, "subflow", out.Subflow, fromJSON);
  r.Bool("locked", out.Locked);
  r.Str("instructions", out.Instructions);
  readOpt<LoopValidatorDTO>(r, "validator", out.Validator, fromJSON);
  r.Object("extra", out.Extra);
  readList<LoopFileModDTO>(r, "fileMods", out.FileMods, fromJSON);
  readOpt<LoopRecoveryDTO>(r, "recovery", out.Recovery, fromJSON);
  readOpt<LoopPositionDTO>(r, "position", out.Position, fromJSON);
  r.Str("managedPrompt", out.ManagedPrompt);
  readOpt<LoopOutputContractDTO>(r, "outputContract", out.OutputContract, fromJSON);
  readList<LoopInputRequirementDTO>(r, "requires", out.Requires, fromJSON);
  r.Str("publishedJson", out.PublishedJSON);
  r.Str("output", out.Output);
  r.Str("status", out.Status);
  r.Int("attempts", out.Attempts);
  r.Int("cycle", out.Cycle);
  r.Str("lastErr", out.LastErr);
  r.Str("errClass", out.ErrClass);
  r.Int("retryAfterMs", out.RetryAfterMs);
  r.Str("validationDisposition", out.ValidationDisposition);
  r.StrList("artifactRefs", out.ArtifactRefs);
  readOpt<LoopVerifyReportDTO>(r, "verifyReport", out.VerifyReport, FromJSON);
  return finish(r);
}

ojson ToJSON(const LoopGraphDTO& g) {
  return base::Obj().Field("nodes", listJSON(g.Nodes)).Field("edges", listJSON(g.Edges)).Build();
}

base::Status FromJSON(const nlohmann::json& j, LoopGraphDTO& out) {
  TRY_STATUS(requireObject(j, "LoopGraphDTO"));
  FieldReader r(j);
  readList<LoopNodeDTO>(r, "nodes", out.Nodes, nodeFromJSON);
  readList<LoopEdgeDTO>(r, "edges", out.Edges, edgeFromJSON);
  return finish(r);
}

ojson ToJSON(const LoopGraphEdit& e) {
  base::Obj o;
  o.FieldOmitEmpty("removeNodes", e.RemoveNodes);
  if (!e.RemoveEdges.empty()) o.Field("removeEdges", listJSON(e.RemoveEdges));
  if (!e.UpsertNodes.empty()) o.Field("upsertNodes", listJSON(e.UpsertNodes));
  if (!e.AddEdges.empty()) o.Field("addEdges", listJSON(e.AddEdges));
  return std::move(o).Build();
}

base::Status FromJSON(const nlohmann::json& j, LoopGraphEdit& out) {
  TRY_STATUS(requireObject(j, "LoopGraphEdit"));
  FieldReader r(j);
  r.StrList("removeNodes", out.RemoveNodes);
  readList<LoopEdgeDTO>(r, "removeEdges", out.RemoveEdges, edgeFromJSON);
  readList<LoopNodeDTO>(r, "upsertNodes", out.UpsertNodes, nodeFromJSON);
  readList<LoopEdgeDTO>(r, "addEdges", out.AddEdges, edgeFromJSON);
  return finish(r);
}

ojson ToJSON(const LoopAgentDefDTO& a) {
  return base::Obj()
      .Field("role", a.Role)
      .FieldOmitEmpty("system", a.System)
      .FieldOmitEmpty("model", a.Model)
      .FieldOmitEmpty("temperature", a.Temperature)
      .FieldOmitEmpty("maxTokens", a.MaxTokens)
      .Build();
}

base::Status FromJSON(const nlohmann::json& j, LoopAgentDefDTO& out) {
  TRY_STATUS(requireObject(j, "LoopAgentDefDTO"));
  FieldReader r(j);
  r.Str("role", out.Role);
  r.Str("system", out.System);
  r.Str("model", out.Model);
  r.Float("temperature", out.Temperature);
  r.Int("maxTokens", out.MaxTokens);
  return finish(r);
}

ojson ToJSON(const LoopSpecDTO& s) {
  base::Obj o;
  o.FieldOmitEmpty("publishedUrl", s.PublishedURL).Field("id", s.ID).Field("name", s.Name);
  o.FieldOmitEmpty("summary", s.Summary).FieldOmitEmpty("description", s.Description);
  o.Field("mode", s.Mode).FieldOmitEmpty("access", s.Access);
  o.Field("builtin", s.Builtin).Field("version", s.Version);
  o.FieldOmitEmpty("testCommand", s.TestCommand);
  if (!s.Agents.empty()) {
    ojson agents = ojson::array();
    for (const auto& a : s.Agents) agents.push_back(ToJSON(a));
    o.Field("agents", agents);
  }
  o.FieldOmitEmpty("pipeline", s.Pipeline);
  if (s.Recovery) o.Field("recovery", toJSON(*s.Recovery));
  o.Field("graph", ToJSON(s.Graph));
  o.FieldOmitEmpty("warnings", s.Warnings);
  return std::move(o).Build();
}

base::Status FromJSON(const nlohmann::json& j, LoopSpecDTO& out) {
  TRY_STATUS(requireObject(j, "LoopSpecDTO"));
  FieldReader r(j);
  r.Str("publishedUrl", out.PublishedURL);
  r.Str("id", out.ID);
  r.Str("name", out.Name);
  r.Str("summary", out.Summary);
  r.Str("description", out.Description);
  r.Str("mode", out.Mode);
  r.Str("access", out.Access);
  r.Bool("builtin", out.Builtin);
  r.Int("version", out.Version);
  r.StrList("testCommand", out.TestCommand);
  readList<LoopAgentDefDTO>(r, "agents", out.Agents, agentFromJSON);
  r.StrList("pipeline", out.Pipeline);
  readOpt<LoopRecoveryDTO>(r, "recovery", out.Recovery, fromJSON);
  if (const auto* g = r.Raw("graph")) {
    if (auto st = FromJSON(*g, out.Graph); !st) r.Fail(st.error().message());
  }
  r.StrList("warnings", out.Warnings);
  return finish(r);
}

ojson ToJSON(const LoopPaletteEntry& p) {
  base::Obj o;
  o.Field("id", p.ID)
      .Field("category", p.Category)
      .Field("kind", p.Kind)
      .Field("title", p.Title)
      .Field("description", p.Description);
  o.FieldOmitEmpty("agent", p.Agent)
      .FieldOmitEmpty("model", p.Model)
      .FieldOmitEmpty("permission", p.Permission)
      .FieldOmitEmpty("instructions", p.Instructions);
  if (p.Validator) o.Field("validator", toJSON(*p.Validator));
  if (p.Extra.is_object() && !p.Extra.empty()) o.Field("extra", anyJSON(p.Extra));
  if (!p.FileMods.empty()) o.Field("fileMods", listJSON(p.FileMods));
  if (p.Recovery) o.Field("recovery", toJSON(*p.Recovery));
  if (p.Subflow) o.Field("subflow", toJSON(*p.Subflow));
  if (p.OutputContract) o.Field("outputContract", toJSON(*p.OutputContract));
  if (!p.Requires.empty()) o.Field("requires", listJSON(p.Requires));
  if (p.AgentDef) o.Field("agentDef", ToJSON(*p.AgentDef));
  o.FieldOmitEmpty("userCreated", p.UserCreated);
  o.Field("createdAt", agentloop::detail::FormatTime(p.CreatedAt));
  o.FieldOmitEmpty("managedPrompt", p.ManagedPrompt);
  return std::move(o).Build();
}

base::Status FromJSON(const nlohmann::json& j, LoopPaletteEntry& out) {
  TRY_STATUS(requireObject(j, "LoopPaletteEntry"));
  FieldReader r(j);
  r.Str("id", out.ID);
  r.Str("category", out.Category);
  r.Str("kind", out.Kind);
  r.Str("title", out.Title);
  r.Str("description", out.Description);
  r.Str("agent", out.Agent);
  r.Str("model", out.Model);
  r.Str("permission", out.Permission);
  r.Str("instructions", out.Instructions);
  readOpt<LoopValidatorDTO>(r, "validator", out.Validator, fromJSON);
  r.Object("extra", out.Extra);
  readList<LoopFileModDTO>(r, "fileMods", out.FileMods, fromJSON);
  readOpt<LoopRecoveryDTO>(r, "recovery", out.Recovery, fromJSON);
  readOpt<LoopSubflowDTO>(r, "subflow", out.Subflow, fromJSON);
  readOpt<LoopOutputContractDTO>(r, "outputContract", out.OutputContract, fromJSON);
  readList<LoopInputRequirementDTO>(r, "requires", out.Requires, fromJSON);
  readOpt<LoopAgentDefDTO>(r, "agentDef", out.AgentDef, agentFromJSON);
  r.Bool("userCreated", out.UserCreated);
  r.TimeVal("createdAt", out.CreatedAt);
  r.Str("managedPrompt", out.ManagedPrompt);
  return finish(r);
}

// ---- runtime graphs ----

LoopGraphDTO loopGraphDTO(const agentloop::Graph& g) {
  LoopGraphDTO out;
  g.Range([&](const agentloop::NodePtr& n) { out.Nodes.push_back(loopNodeDTO(*n)); });
  std::sort(out.Nodes.begin(), out.Nodes.end(),
            [](const LoopNodeDTO& a, const LoopNodeDTO& b) { return a.ID < b.ID; });
  const auto j = g.ToJSONValue();
  if (j.contains("edges") && j["edges"].is_array()) {
    for (const auto& ej : j["edges"]) {
      agentloop::Edge e;
      if (!agentloop::FromJSON(nlohmann::json::parse(ej.dump()), e)) continue;
      out.Edges.push_back(loopEdgeDTO(e));
    }
  }
  return out;
}

std::optional<LoopVerifyReportDTO> verifyReportDTO(const nlohmann::json& outputs) {
  if (!outputs.is_object()) return std::nullopt;
  auto it = outputs.find("verify_report");
  if (it == outputs.end() || !it->is_string()) return std::nullopt;
  const std::string text = it->get<std::string>();
  if (blank(text)) return std::nullopt;
  auto parsed = agentloop::detail::ParseJSON(text);
  if (!parsed) return std::nullopt;
  LoopVerifyReportDTO d;
  if (!FromJSON(*parsed, d)) return std::nullopt;
  return d;
}

LoopNodeDTO loopNodeDTO(const agentloop::Node& n) {
  LoopNodeDTO d;
  d.ID = n.ID;
  d.Kind = n.Kind;
  d.Title = n.Title;
  d.ParentID = n.ParentID;
  d.Agent = n.Agent;
  d.Model = n.Model;
  d.Permission = n.Permission;
  d.Locked = n.Locked;
  d.Status = n.Status;
  d.Attempts = n.Attempts;
  d.Cycle = n.Cycle;
  d.LastErr = n.LastErr;
  d.ErrClass = n.ErrClass;
  d.RetryAfterMs = n.RetryAfterMS;
  const auto& outs = n.Outputs;
  auto str = [&](const char* key) -> std::optional<std::string> {
    if (!outs.is_object()) return std::nullopt;
    auto it = outs.find(key);
    if (it == outs.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto t = str("text")) {
    d.Output = *t;
  } else if (auto s = str("stdout")) {
    d.Output = *s;
  }
  if (n.Output) d.OutputContract = outputDTO(*n.Output);
  d.Requires = requiresDTO(n.Requires);
  if (auto p = str("published")) d.PublishedJSON = *p;
  if (outs.is_object() && !outs.empty()) {
    if (auto v = str("validation_disposition")) d.ValidationDisposition = *v;
    auto it = outs.find("artifact_refs");
    if (it != outs.end() && it->is_array())
      for (const auto& ref : *it)
        if (ref.is_string()) d.ArtifactRefs.push_back(ref.get<std::string>());
  }
  d.VerifyReport = verifyReportDTO(outs);
  d.Subflow = subflowDTO(n.Subflow);
  if (recoverySet(n.Recovery)) d.Recovery = recoveryDTO(n.Recovery);
  d.FileMods = fileModsDTO(n.FileMods);
  const auto& spec = n.Spec;
  if (n.Kind == "rule" || n.Kind == "test") {
    if (spec.is_object()) {
      auto v = spec.find("validator");
      if (v != spec.end() && v->is_object()) {
        auto t = v->find("type");
        if (t != v->end() && (t->is_string() || t->is_null())) {
          LoopValidatorDTO vd;
          if (t->is_string()) vd.Type = t->get<std::string>();
          auto p = v->find("params");
          if (p != v->end() && p->is_object()) vd.Params = plainObject(*p);
          d.Validator = vd;
        }
      }
    }
  } else if (n.Kind == "action") {
    if (spec.is_object()) {
      auto i = spec.find("instructions");
      if (i != spec.end() && i->is_string()) d.Instructions = i->get<std::string>();
    }
  } else if (spec.is_object() && !spec.empty()) {
    d.Extra = plainObject(spec);
  }
  return d;
}

LoopEdgeDTO loopEdgeDTO(const agentloop::Edge& e) {
  LoopEdgeDTO d{e.From, e.To, e.Type, e.FromPort, e.ToPort, e.Condition, std::nullopt};
  if (e.Route) {
    LoopRouteDTO r{e.Route->Kind, e.Route->Order, e.Route->Function, std::nullopt};
    if (e.Route->Script)
      r.Script = LoopRouteScriptDTO{e.Route->Script->Cmd, e.Route->Script->Args,
                                    e.Route->Script->Dir, e.Route->Script->TimeoutS};
    d.Route = r;
  }
  return d;
}

agentloop::Edge edgeFromLoopEdgeDTO(const LoopEdgeDTO& d) {
  agentloop::Edge e{d.From, d.To, d.Type, d.FromPort, d.ToPort, d.Condition, nullptr};
  if (e.Type.empty()) e.Type = std::string(agentloop::EdgeDependency);
  if (d.Route) {
    auto r = std::make_shared<agentloop::RouteEvaluator>();
    r->Kind = d.Route->Kind;
    r->Order = d.Route->Order;
    r->Function = d.Route->Function;
    if (d.Route->Script) {
      r->Script = std::make_shared<agentloop::RouteScriptSpec>(
          agentloop::RouteScriptSpec{d.Route->Script->Cmd, d.Route->Script->Args,
                                     d.Route->Script->Dir, d.Route->Script->TimeoutS});
    }
    e.Route = r;
  }
  return e;
}

base::Result<nlohmann::json> nodeSpecFromDTO(const LoopNodeDTO& d) {
  const auto& k = d.Kind;
  if (k == "task" || k == "gate" || k == "checkpoint" || k == "human_gate")
    return nlohmann::json(nullptr);
  if (k == "test" || k == "rule") {
    if (!d.Validator || blank(d.Validator->Type))
      return base::Fail("node " + d.ID + " (" + k + ") requires a validator");
    nlohmann::json params =
        d.Validator->Params.is_null() ? nlohmann::json(nullptr) : plainObject(d.Validator->Params);
    return nlohmann::json{{"validator", {{"type", d.Validator->Type}, {"params", params}}}};
  }
  if (k == "action") {
    ASSIGN_OR_RETURN(auto text, restoreManagedInstructions(d.ID, d.Instructions, d.ManagedPrompt));
    return nlohmann::json{{"instructions", text}};
  }
  ASSIGN_OR_RETURN(auto extra, restorePiAgentPrompt(k, d.ID, d.Extra, d.ManagedPrompt));
  if (extra.is_null()) return nlohmann::json(nullptr);
  return plainObject(extra);
}

base::Result<agentloop::Node> nodeFromDTO(const LoopNodeDTO& d) {
  if (blank(d.ID)) return base::Fail("node missing id");
  if (blank(d.Kind)) return base::Fail("node " + d.ID + " missing kind");
  agentloop::Node n;
  n.ID = d.ID;
  n.Kind = d.Kind;
  n.Title = d.Title;
  n.ParentID = d.ParentID;
  n.Agent = d.Agent;
  n.Model = d.Model;
  n.Permission = d.Permission;
  n.Locked = d.Locked;
  n.Status = std::string(agentloop::StatusPending);
  if (d.OutputContract) n.Output = outputFromDTO(*d.OutputContract);
  n.Requires = requiresFromDTO(d.Requires);
  n.Subflow = subflowFromDTO(d.Subflow);
  if (d.Recovery) n.Recovery = recoveryFromDTO(*d.Recovery);
  n.FileMods = fileModsFromDTO(d.FileMods);
  ASSIGN_OR_RETURN(n.Spec, nodeSpecFromDTO(d));
  return n;
}

base::Status updateNodeFromDTO(agentloop::Node& n, const LoopNodeDTO& d) {
  if (!d.Kind.empty() && d.Kind != n.Kind)
    return base::Fail("node " + n.ID + ": kind is immutable (remove and re-add to change " +
                      n.Kind + " → " + d.Kind + ")");
  n.Title = d.Title;
  n.ParentID = d.ParentID;
  n.Agent = d.Agent;
  n.Model = d.Model;
  n.Permission = d.Permission;
  n.Locked = d.Locked;
  n.Output = d.OutputContract ? std::optional(outputFromDTO(*d.OutputContract)) : std::nullopt;
  n.Requires = requiresFromDTO(d.Requires);
  n.Subflow = subflowFromDTO(d.Subflow);
  n.Recovery = d.Recovery ? recoveryFromDTO(*d.Recovery) : agentloop::RecoveryPolicy{};
  n.FileMods = fileModsFromDTO(d.FileMods);
  LoopNodeDTO withKind = d;
  withKind.Kind = n.Kind;
  ASSIGN_OR_RETURN(n.Spec, nodeSpecFromDTO(withKind));
  n.Status = std::string(agentloop::StatusPending);
  n.LastErr.clear();
  return base::Ok();
}

base::Status applyLoopGraphEdit(agentloop::Graph& g, const LoopGraphEdit& edit) {
  for (const auto& id : edit.RemoveNodes) g.RemoveNode(id);
  if (!edit.RemoveEdges.empty()) TRY_STATUS(removeLoopEdges(g, edit.RemoveEdges));
  for (const auto& d : edit.UpsertNodes) {
    if (auto existing = g.Node(d.ID)) {
      TRY_STATUS(updateNodeFromDTO(*existing, d));
      continue;
    }
    ASSIGN_OR_RETURN(auto n, nodeFromDTO(d));
    TRY_STATUS(g.AddNode(std::make_shared<agentloop::Node>(std::move(n))));
  }
  for (const auto& d : edit.AddEdges) {
    auto e = edgeFromLoopEdgeDTO(d);
    TRY_STATUS(
        g.AddFlowEdge(e.From, e.To, e.Type, e.FromPort, e.ToPort, e.Condition, e.Route.get()));
  }
  return base::Ok();
}

base::Status removeLoopEdges(agentloop::Graph& g, const std::vector<LoopEdgeDTO>& edges) {
  auto key = [](const std::string& from, const std::string& to, const std::string& type) {
    std::string k = from;
    k += '\0';
    k += to;
    k += '\0';
    k += type;
    return k;
  };
  std::set<std::string> keys;
  for (const auto& e : edges) {
    keys.insert(key(e.From, e.To, e.Type));
    if (e.Type.empty()) keys.insert(key(e.From, e.To, "*"));
  }
  ASSIGN_OR_RETURN(auto text, g.MarshalJSON());
  auto j = agentloop::detail::ParseJSON(text);
  if (!j || !j->is_object()) return base::Fail("agentloop: decode graph: invalid JSON");
  nlohmann::json kept = nlohmann::json::array();
  if ((*j)["edges"].is_array()) {
    for (const auto& e : (*j)["edges"]) {
      const std::string from = e.value("from", ""), to = e.value("to", ""),
                        type = e.value("type", "");
      if (keys.count(key(from, to, type)) || keys.count(key(from, to, "*"))) continue;
      kept.push_back(e);
    }
  }
  (*j)["edges"] = kept.empty() ? nlohmann::json(nullptr) : kept;
  return g.FromJSONValue(*j);
}

base::Result<agentloop::GraphPtr> cloneLoopGraph(const agentloop::Graph& g) {
  ASSIGN_OR_RETURN(auto text, g.MarshalJSON());
  auto out = std::make_shared<agentloop::Graph>();
  TRY_STATUS(out->UnmarshalJSON(text));
  return out;
}

// ---- authored loops ----

std::string normalizeLoopAccess(const std::string& access) {
  if (access == "read-only" || access == "read-write" || access == "starts-swarm") return access;
  return "starts-swarm";
}

LoopAgentDefDTO agentDefDTO(const agentloop::AgentDef& a) {
  return {a.Role, a.System, a.Model, a.Temperature, a.MaxTokens};
}
agentloop::AgentDef agentDefFromDTO(const LoopAgentDefDTO& a) {
  return {a.Role, a.System, a.Model, a.Temperature, a.MaxTokens};
}

LoopSpecDTO loopSpecToDTO(const agentloop::LoopSpec& spec) {
  LoopSpecDTO d;
  d.PublishedURL = spec.PublishedURL;
  d.ID = spec.ID;
  d.Name = spec.Name;
  d.Summary = spec.Summary;
  d.Description = spec.Description;
  d.Mode = spec.Mode;
  d.Access = normalizeLoopAccess(spec.Access);
  d.Builtin = spec.Builtin;
  d.Version = spec.Version;
  d.TestCommand = spec.TestCommand;
  d.Pipeline = spec.Pipeline;
  for (const auto& a : spec.Agents) d.Agents.push_back(agentDefDTO(a));
  if (spec.Recovery) d.Recovery = recoveryDTO(*spec.Recovery);
  for (const auto& n : spec.Nodes) d.Graph.Nodes.push_back(userGraphNodeDTO(spec.Builtin, n));
  for (const auto& e : spec.Edges) d.Graph.Edges.push_back(loopEdgeDTO(e));
  return d;
}

LoopNodeDTO userGraphNodeDTO(bool builtin, const agentloop::NodeYAML& n) {
  auto d = loopSpecNodeToDTO(n);
  if (!builtin && n.Kind != "start" && n.Kind != "end" && n.Kind != "fail") d.Locked = false;
  return d;
}

LoopNodeDTO loopSpecNodeToDTO(const agentloop::NodeYAML& n) {
  auto [visible, id] = redactManagedInstructions(n.Instructions);
  LoopNodeDTO d;
  d.Status = std::string(agentloop::StatusPending);
  d.ID = n.ID;
  d.Kind = n.Kind;
  d.Title = n.Title;
  d.ParentID = n.Parent;
  d.Agent = n.Agent;
  d.Model = n.Model;
  d.Permission = n.Permission;
  d.Locked = n.Locked;
  d.Instructions = visible;
  d.ManagedPrompt = id;
  if (n.Extra.is_object()) d.Extra = plainObject(n.Extra);
  if (n.Output) d.OutputContract = outputDTO(*n.Output);
  d.Requires = requiresDTO(n.Requires);
  redactPiAgentPrompt(d);
  d.Subflow = subflowDTO(n.Subflow);
  if (n.Recovery) d.Recovery = recoveryDTO(*n.Recovery);
  if (n.Position) d.Position = LoopPositionDTO{n.Position->X, n.Position->Y};
  if (n.Validator) {
    LoopValidatorDTO v{n.Validator->Type, nullptr};
    if (n.Validator->Params.is_object()) v.Params = plainObject(n.Validator->Params);
    d.Validator = v;
  }
  d.FileMods = fileModsDTO(n.FileMods);
  return d;
}

base::Result<agentloop::NodeYAML> nodeYAMLFromDTO(const LoopNodeDTO& in) {
  LoopNodeDTO d = in;
  if (d.Kind == "pi_agent") {
    ASSIGN_OR_RETURN(d.Extra, restorePiAgentPrompt(d.Kind, d.ID, d.Extra, d.ManagedPrompt));
    d.ManagedPrompt.clear();
  }
  ASSIGN_OR_RETURN(auto instructions,
                   restoreManagedInstructions(d.ID, d.Instructions, d.ManagedPrompt));
  agentloop::NodeYAML n;
  n.ID = d.ID;
  n.Kind = d.Kind;
  n.Title = d.Title;
  n.Parent = d.ParentID;
  n.Agent = d.Agent;
  n.Model = d.Model;
  n.Permission = d.Permission;
  n.Locked = d.Locked;
  n.Instructions = instructions;
  if (d.Extra.is_object()) n.Extra = plainObject(d.Extra);
  if (d.OutputContract) n.Output = outputFromDTO(*d.OutputContract);
  n.Requires = requiresFromDTO(d.Requires);
  n.Subflow = subflowFromDTO(d.Subflow);
  if (d.Recovery) n.Recovery = recoveryFromDTO(*d.Recovery);
  if (d.Position) n.Position = agentloop::NodePositionYAML{d.Position->X, d.Position->Y};
  if (d.Validator) {
    agentloop::ValidatorYAML v{d.Validator->Type, nullptr};
    if (d.Validator->Params.is_object()) v.Params = plainObject(d.Validator->Params);
    n.Validator = v;
  }
  n.FileMods = fileModsFromDTO(d.FileMods);
  return n;
}

base::Result<agentloop::LoopSpec> loopSpecFromDTO(const LoopSpecDTO& d) {
  agentloop::LoopSpec s;
  s.ID = trimmed(d.ID);
  s.Name = trimmed(d.Name);
  s.Summary = trimmed(d.Summary);
  s.Description = d.Description;
  s.Mode = d.Mode;
  s.Version = d.Version;
  s.TestCommand = d.TestCommand;
  s.Pipeline = d.Pipeline;
  s.Access = normalizeLoopAccess(d.Access);
  for (const auto& a : d.Agents) {
    if (blank(a.Role)) return base::Fail("agent definition missing role");
    s.Agents.push_back(agentDefFromDTO(a));
  }
  if (d.Recovery) s.Recovery = recoveryFromDTO(*d.Recovery);
  bool hasStart = false;
  for (const auto& nd : d.Graph.Nodes) {
    ASSIGN_OR_RETURN(auto n, nodeYAMLFromDTO(nd));
    if (n.Kind == "start") hasStart = true;
    s.Nodes.push_back(std::move(n));
  }
  for (const auto& e : d.Graph.Edges) s.Edges.push_back(edgeFromLoopEdgeDTO(e));
  if (s.Mode == "flow" || hasStart) {
    s.Mode = "flow";
  } else if (s.Mode.empty()) {
    s.Mode = "single";
  }
  return s;
}

}  // namespace tessivane::services
