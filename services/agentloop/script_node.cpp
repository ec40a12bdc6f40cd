#include "services/agentloop/script_node.h"

#include "internal/agentloop/engine.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/llm/llm.h"
#include "services/agentloop/confined_script.h"
#include "services/agentloop/service_nodes.h"

namespace tessivane::services {

namespace {

constexpr int kDefaultScriptTimeoutS = 120;

base::Status notAnObject(const nlohmann::json& spec, std::string_view type) {
  return base::Fail("json: cannot unmarshal " + std::string(spec.type_name()) +
                    " into Go value of type services." + std::string(type));
}

}  // namespace

base::Result<scriptNodeSpec> decodeScriptNodeSpec(const nlohmann::json& spec) {
  scriptNodeSpec out;
  if (spec.is_null()) return out;
  if (!spec.is_object()) return std::unexpected(notAnObject(spec, "scriptNodeSpec").error());
  ASSIGN_OR_RETURN(auto cmd, base::GetString(spec, "cmd"));
  ASSIGN_OR_RETURN(auto args, base::GetStringList(spec, "args"));
  ASSIGN_OR_RETURN(auto in, base::GetString(spec, "stdin"));
  ASSIGN_OR_RETURN(auto dir, base::GetString(spec, "dir"));
  ASSIGN_OR_RETURN(auto timeout, base::GetInt(spec, "timeout_s"));
  ASSIGN_OR_RETURN(auto pass, base::GetInt(spec, "pass_exit"));
  ASSIGN_OR_RETURN(auto capture, base::GetString(spec, "capture_key"));
  out.cmd = cmd.value_or("");
  out.args = std::move(args);
  out.stdin_text = in.value_or("");
  out.dir = dir.value_or("");
  out.timeout_s = static_cast<int>(timeout.value_or(0));
  out.pass_exit = static_cast<int>(pass.value_or(0));
  out.capture_key = capture.value_or("");
  return out;
}

nlohmann::ordered_json encodeScriptNodeSpec(const scriptNodeSpec& s) {
  return base::Obj()
      .Field("cmd", s.cmd)
      .FieldOmitEmpty("args", s.args)
      .FieldOmitEmpty("stdin", s.stdin_text)
      .FieldOmitEmpty("dir", s.dir)
      .FieldOmitEmpty("timeout_s", s.timeout_s)
      .FieldOmitEmpty("pass_exit", s.pass_exit)
      .FieldOmitEmpty("capture_key", s.capture_key)
      .Build();
}

base::Error failReadOnlyScript(agentloop::Node& node, const std::string& command,
                               const std::vector<std::string>& attempted,
                               const std::string& evidence) {
  node.SetOutput("permission", std::string(agentloop::PermReadOnly));
  node.SetOutput("writes_denied", true);
  node.SetOutput("attempted_write_paths", attempted);
  node.SetOutput("evidence", evidence);
  llm::PolicyConflictError pc;
  pc.Rule = "agentloop.node.permission.read-only";
  pc.Reason = evidence;
  pc.Action = command;
  node.Status = agentloop::StatusFailed;
  node.LastErr = pc.Text();
  return pc.ToError();
}

base::Status scriptExecutor::Execute(const base::Context& ctx, agentloop::ExecContext& ec) {
  agentloop::Engine& e = *ec.Engine;
  agentloop::Node& node = *ec.Node;
  auto spec = decodeScriptNodeSpec(node.Spec);
  if (!spec)
    return base::Fail(base::Wrap(spec.error(), "script node " + node.ID + ": invalid spec"));
  // The answer may not overwrite what the host keeps on the blackboard.
  if (!spec->capture_key.empty() && captureKeyReserved(spec->capture_key, node.ID))
    return base::Fail("script node " + node.ID + ": invalid spec: capture_key " +
                      base::Quote(spec->capture_key) + " is reserved by the host");

  confinedScriptRequest req;
  req.Command = interpolateRuntime(spec->cmd, e, &node);
  req.DisplayCommand = spec->cmd;
  for (const auto& a : spec->args) req.Args.push_back(interpolateRuntime(a, e, &node));
  req.Stdin = interpolateRuntime(spec->stdin_text, e, &node);
  req.Dir = interpolateRuntime(spec->dir, e, &node);
  req.TimeoutS = spec->timeout_s > 0 ? spec->timeout_s : kDefaultScriptTimeoutS;
  req.InspectStdin = true;
  const bool read_only = node.EffectivePermission() == agentloop::PermReadOnly;

  auto res = pol.runConfinedScript(ctx, e, read_only, req);
  using K = confinedFailureKind;
  if (!res.Failure || res.Failure->Ran) {
    node.SetOutput("stdout", truncateStoredOutput(res.Stdout, 16000));
    node.SetOutput("stderr", truncateStoredOutput(res.Stderr, 4000));
    node.SetOutput("exit", res.Exit);
    if (res.Failure && res.Failure->Kind == K::confinedFailureDeltaCheck)
      return base::Fail(failReadOnlyScript(
          node, res.Failure->Command, res.Failure->Attempted,
          "could not verify the isolated read-only script delta: " + res.Failure->Reason));
    if (res.Failure && res.Failure->Kind == K::confinedFailureWrites)
      return base::Fail(failReadOnlyScript(
          node, res.Failure->Command, res.Failure->Attempted,
          "read-only script attempted to modify " + std::to_string(res.Failure->Attempted.size()) +
              " workspace path(s); its isolated changes were discarded"));
    const std::string key =
        spec->capture_key.empty() ? "out:" + node.ID : std::string(spec->capture_key);
    e.SetCanonicalBlackboard(key, truncateStoredOutput(res.Stdout, storedAnswerLimit(node)));
    if (res.Exit == spec->pass_exit) {
      node.Status = agentloop::StatusPassed;
    } else {
      node.Status = agentloop::StatusFailed;
      node.LastErr = "script exit=" + std::to_string(res.Exit) + " (want " +
                     std::to_string(spec->pass_exit) + ")\n" +
                     truncateStoredOutput(res.Stderr, 2000);
    }
    return base::Ok();
  }
  switch (res.Failure->Kind) {
    case K::confinedFailureBlocked:
      node.Status = agentloop::StatusFailed;
      node.LastErr = "guardian blocked script: " + res.Failure->Reason;
      return base::Ok();
    case K::confinedFailureStart:
      node.Status = agentloop::StatusFailed;
      node.LastErr = "script failed to start: " + res.Failure->Reason;
      return base::Ok();
    default:
      return base::Fail(failReadOnlyScript(node, res.Failure->Command, {}, res.Failure->Reason));
  }
}

}  // namespace tessivane::services
