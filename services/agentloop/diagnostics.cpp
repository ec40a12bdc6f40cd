// Run diagnostics: the runs kept in the runs folder, a run's bundle and flight log as Markdown,
// their export to files of the user's choice, and opening an exported ".swarm" bundle.
#include <algorithm>

#include "internal/agentloop/codec.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "services/agentloop/service.h"

namespace tessivane::services {

nlohmann::ordered_json ToJSON(const SwarmRunSummary& s) {
  return base::Obj()
      .Field("runId", s.RunID)
      .Field("goal", s.Goal)
      .Field("status", s.Status)
      .Field("createdAt", s.CreatedAt)
      .Field("llmCalls", s.LLMCalls)
      .Build();
}

base::Result<std::string> AgentLoopService::safeRunDir(const std::string& run_id) {
  const std::string elem = base::filepath::Base(std::string(base::TrimSpace(run_id)));
  const bool trimmedEmpty = base::TrimSpace(run_id).empty();
  if (trimmedEmpty || elem == "." || elem == ".." ||
      run_id.find_first_of("/\\") != std::string::npos)
    return base::Fail("invalid run id " + base::Quote(run_id));
  auto dir = base::filepath::Join(runsDir_, elem);
  if (!base::Exists(dir)) return base::Fail("run " + base::Quote(elem) + " not found");
  return dir;
}

base::Result<std::vector<SwarmRunSummary>> AgentLoopService::ListSwarmRuns() {
  std::vector<SwarmRunSummary> out;
  auto entries = base::ReadDir(runsDir_);
  if (!entries) {
    if (base::IsNotExist(entries.error())) return out;
    return base::Fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    auto [meta, st] = agentloop::ReadMeta(base::filepath::Join(runsDir_, e.name));
    if (!st) continue;
    SwarmRunSummary s;
    s.RunID = meta.RunID.empty() ? e.name : meta.RunID;
    s.Goal = meta.Goal;
    s.Status = meta.Status;
    s.LLMCalls = meta.LLMCalls;
    if (!agentloop::IsZero(meta.CreatedAt)) s.CreatedAt = base::FormatRFC3339(meta.CreatedAt);
    out.push_back(std::move(s));
  }
  auto key = [](const SwarmRunSummary& s) {
    return base::TrimSpace(s.CreatedAt).empty() ? s.RunID : s.CreatedAt;
  };
  std::stable_sort(out.begin(), out.end(), [&](const SwarmRunSummary& a, const SwarmRunSummary& b) {
    return key(a) > key(b);
  });
  return out;
}

base::Result<AgentLoopService::BundleView> AgentLoopService::GetSwarmBundle(
    const std::string& run_id) {
  ASSIGN_OR_RETURN(auto dir, safeRunDir(run_id));
  ASSIGN_OR_RETURN(auto bundle, agentloop::LoadBundle(dir));
  return BundleView{bundle.RunID, bundle.Markdown(), bundle};
}

base::Result<AgentLoopService::FlightLogView> AgentLoopService::GetSwarmFlightLog(
    const std::string& run_id) {
  ASSIGN_OR_RETURN(auto dir, safeRunDir(run_id));
  ASSIGN_OR_RETURN(auto log, agentloop::BuildFlightLog(dir));
  return FlightLogView{log.RunID, log.Markdown(), log};
}

base::Result<std::pair<std::string, std::string>> AgentLoopService::SwarmBundleBytes(
    const std::string& run_id) {
  ASSIGN_OR_RETURN(auto dir, safeRunDir(run_id));
  ASSIGN_OR_RETURN(auto bundle, agentloop::LoadBundle(dir));
  ASSIGN_OR_RETURN(auto bytes, base::Marshal(agentloop::ToJSON(bundle), {.indent = true}));
  return std::pair{bytes, run_id + ".swarm"};
}

base::Status AgentLoopService::ExportSwarmBundle(const std::string& run_id,
                                                 const std::string& destination) {
  ASSIGN_OR_RETURN(auto bytes, SwarmBundleBytes(run_id));
  return base::WriteFile(destination, bytes.first, 0644);
}

base::Status AgentLoopService::ExportSwarmFlightLog(const std::string& run_id,
                                                    const std::string& destination) {
  ASSIGN_OR_RETURN(auto view, GetSwarmFlightLog(run_id));
  const std::string dest(base::TrimSpace(destination));
  if (dest.empty()) return base::Fail("destination path required");
  return base::WriteFile(base::filepath::Clean(dest), view.Markdown, 0644);
}

base::Result<AgentLoopService::BundleView> AgentLoopService::ReadSwarmBundleFile(
    const std::string& path) {
  const auto name = base::filepath::Base(path);
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(base::Wrap(data.error(), "read " + name));
  auto invalid = [&](const base::Error& cause) {
    return base::Fail(base::Wrap(cause, name + " is not a valid .swarm bundle"));
  };
  auto j = agentloop::detail::ParseJSON(*data);
  if (!j) return invalid(base::Error("invalid character in JSON document"));
  if (!j->is_object())
    return invalid(base::Error(std::string("json: cannot unmarshal ") +
                               (j->is_array() ? "array" : "value") +
                               " into Go value of type agentloop.Bundle"));
  agentloop::Bundle bundle;
  if (auto st = agentloop::FromJSON(*j, bundle); !st) return invalid(st.error());
  return BundleView{bundle.RunID, bundle.Markdown(), bundle};
}

}  // namespace tessivane::services
