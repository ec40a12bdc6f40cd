#include "internal/agentloop/memory.h"

namespace tessivane::agentloop {

nlohmann::ordered_json ToJSON(const MemoryRecord& r) {
  detail::ojson j = detail::ojson::object();
  j["id"] = r.ID;
  j["kind"] = r.Kind;
  if (!r.RunID.empty()) j["run_id"] = r.RunID;
  if (!r.NodeID.empty()) j["node_id"] = r.NodeID;
  if (!r.TaskID.empty()) j["task_id"] = r.TaskID;
  j["text"] = r.Text;
  if (!r.Tags.empty()) j["tags"] = r.Tags;
  if (r.Data.is_object() && !r.Data.empty()) j["data"] = detail::ojson(r.Data);
  j["created_at"] = detail::FormatTime(r.CreatedAt);
  return j;
}

base::Status FromJSON(const nlohmann::json& j, MemoryRecord& out) {
  if (!j.is_object()) return base::Fail("json: cannot unmarshal into agentloop.MemoryRecord");
  detail::FieldReader r(j);
  r.Str("id", out.ID);
  r.Str("kind", out.Kind);
  r.Str("run_id", out.RunID);
  r.Str("node_id", out.NodeID);
  r.Str("task_id", out.TaskID);
  r.Str("text", out.Text);
  r.StrList("tags", out.Tags);
  r.Object("data", out.Data);
  r.TimeVal("created_at", out.CreatedAt);
  if (r.err()) return base::Fail(*r.err());
  return base::Ok();
}

}  // namespace tessivane::agentloop
