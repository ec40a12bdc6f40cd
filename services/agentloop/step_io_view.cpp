#include "services/agentloop/step_io_view.h"

#include <algorithm>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/graph.h"
#include "internal/agentloop/loop_spec.h"
#include "internal/agentloop/published_json.h"
#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/authored_flows.h"
#include "services/agentloop/service.h"

namespace tessivane::services {

namespace {

std::string indentForDisplay(std::string_view raw) {
  const size_t limit = std::max<size_t>(2 * raw.size(), 262144);
  return agentloop::IndentJSONWithin(raw, limit);
}

}  // namespace

nlohmann::ordered_json ToJSON(const LoopStepIOValueDTO& v) {
  return base::Obj()
      .Field("name", v.Name)
      .FieldOmitEmpty("from", v.From)
      .FieldOmitEmpty("key", v.Key)
      .Field("format", v.Format)
      .Field("present", v.Present)
      .Field("value", v.Value)
      .Field("bytes", v.Bytes)
      .FieldOmitEmpty("truncated", v.Truncated)
      .Build();
}

nlohmann::ordered_json ToJSON(const LoopRequiredInputDTO& r) {
  return base::Obj()
      .Field("from", r.From)
      .FieldOmitEmpty("key", r.Key)
      .FieldOmitEmpty("type", r.Type)
      .Field("ok", r.OK)
      .FieldOmitEmpty("reason", r.Reason)
      .FieldOmitEmpty("detail", r.Detail)
      .Build();
}

nlohmann::ordered_json ToJSON(const LoopStepIOVisitDTO& v) {
  auto list = [](const auto& items) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& i : items) a.push_back(ToJSON(i));
    return a;
  };
  base::Obj o;
  o.Field("nodeId", v.NodeID)
      .Field("visit", v.Visit)
      .Field("attempt", v.Attempt)
      .Field("startedAt", agentloop::detail::FormatTime(v.StartedAt))
      .Field("endedAt", agentloop::detail::FormatTime(v.EndedAt))
      .Field("durationMs", v.DurationMS)
      .Field("finished", v.Finished)
      .FieldOmitEmpty("status", v.Status)
      .FieldOmitEmpty("errClass", v.ErrClass)
      .FieldOmitEmpty("error", v.Error)
      .FieldOmitEmpty("format", v.Format)
      .Field("inputsOk", v.InputsOK)
      .Field("inputs", list(v.Inputs))
      .Field("required", list(v.Required))
      .FieldOmitEmpty("omittedInputs", v.OmittedInputs);
  if (v.Text) o.Field("text", ToJSON(*v.Text));
  o.Field("published", list(v.Published))
      .FieldOmitEmpty("publishedJson", v.PublishedJSON)
      .FieldOmitEmpty("llmSeq", v.LLMSeq);
  return std::move(o).Build();
}

LoopStepIOValueDTO loopStepIOValueDTO(const agentloop::StepIOValue& v) {
  LoopStepIOValueDTO d{v.Name, v.From, v.Key, v.Format, v.Present, v.Value, v.Bytes, v.Truncated};
  if (d.Format == "json" && !d.Truncated) d.Value = indentForDisplay(d.Value);
  return d;
}

LoopStepIOVisitDTO loopStepIOVisitDTO(const std::string& node_id, int visit,
                                      const std::optional<agentloop::StepIOInputRecord>& in,
                                      const std::optional<agentloop::StepIOOutputRecord>& out) {
  LoopStepIOVisitDTO d;
  d.NodeID = node_id;
  d.Visit = visit;
  if (in) {
    d.Attempt = in->Attempt;
    d.StartedAt = in->StartedAt;
    d.InputsOK = in->OK;
    d.OmittedInputs = in->Omitted;
    for (const auto& v : in->Inputs) d.Inputs.push_back(loopStepIOValueDTO(v));
    for (const auto& c : in->Required)
      d.Required.push_back({c.From, c.Key, c.Type, c.OK, c.Reason, c.Detail});
  }
  if (out) {
    d.Finished = true;
    d.EndedAt = out->EndedAt;
    d.DurationMS = out->DurationMS;
    d.Status = out->Status;
    d.ErrClass = out->ErrClass;
    d.Error = out->Error;
    d.Format = out->Format;
    d.Text = loopStepIOValueDTO(out->Text);
    d.LLMSeq = out->LLMSeq;
    if (!out->Published.empty()) {
      d.PublishedJSON = out->Published;
      if (auto parsed = agentloop::ParsePublishedJSON(out->Published, nullptr)) {
        for (const auto& key : parsed->Keys) {
          const std::string& raw = parsed->Values[key];
          d.Published.push_back({key, "", key, "json", true, indentForDisplay(raw),
                                 static_cast<int64_t>(raw.size()), false});
        }
      }
    }
  }
  return d;
}

std::vector<std::string> stepIORuntimeIDs(const std::string& run_dir, const std::string& step) {
  if (auto own = agentloop::ReadStepIO(run_dir, step); own && !own->empty()) return {step};
  auto prov = loadAuthoredRuntimeProvenance(run_dir);
  std::vector<std::string> out;
  if (!prov || prov->empty()) {
    auto graph = agentloop::loadLatestSnapshotGraph(run_dir);
    if (!graph) return {};
    for (const auto& [id, _] : graph->Nodes)
      if (id == step || base::HasSuffix(id, "." + step)) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string root;
  if (auto spec = agentloop::LoadLoopSpec(base::filepath::Join(run_dir, "authored-loop.yaml")))
    root = spec->ID;
  std::vector<std::string> root_matches, nested;
  for (const auto& [runtime, refs] : *prov) {
    if (refs.empty()) continue;
    const auto& inner = refs.back();
    if (inner.NodeID != step) continue;
    (inner.FlowID == root ? root_matches : nested).push_back(runtime);
  }
  out = root_matches.empty() ? nested : root_matches;
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::vector<LoopStepIOVisitDTO>> GetLoopStepIO(AgentLoopService& service,
                                                            const std::string& run_id,
                                                            const std::string& step_id) {
  ASSIGN_OR_RETURN(auto dir, service.safeRunDir(run_id));
  const std::string step(base::TrimSpace(step_id));
  std::vector<LoopStepIOVisitDTO> out;
  if (step.empty()) return out;
  for (const auto& id : stepIORuntimeIDs(dir, step)) {
    ASSIGN_OR_RETURN(auto visits, agentloop::ReadStepIO(dir, id));
    for (const auto& v : visits) out.push_back(loopStepIOVisitDTO(id, v.Visit, v.In, v.Out));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.StartedAt != b.StartedAt) return a.StartedAt < b.StartedAt;
    if (a.NodeID == b.NodeID) return a.Visit < b.Visit;
    return a.NodeID < b.NodeID;
  });
  return out;
}

}  // namespace tessivane::services
