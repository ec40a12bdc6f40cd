#include "services/agentloop/gate_commands.h"

#include "internal/base/json.h"
#include "internal/guardian/guardian.h"

namespace tessivane::services {

CommandPolicyCheck guardianCommandPolicyCheck(std::shared_ptr<guardian::Guardian> g) {
  return [g](const std::string& line, const std::string& run_id,
             const std::string& workspace) -> base::Result<PolicyRefusal> {
    if (!g) return PolicyRefusal{};
    auto args = base::Marshal(base::Json{{"command", line}});
    if (!args) return std::unexpected(args.error());
    guardian::ToolAuthorizationRequest req;
    req.Tool = "run_command";
    req.Args = *args;
    req.Context = base::Json{{"source", "agentloop"}, {"run_id", run_id}, {"workdir", workspace}};
    auto st = g->AuthorizeTool(base::Context::Background(), req);
    if (st) return PolicyRefusal{};
    if (const auto* d = st.error().As<guardian::PolicyDenied>())
      return PolicyRefusal{.Reason = d->Reason, .Rule = d->Rule};
    return PolicyRefusal{.Reason = st.error().message(), .Rule = "policy"};
  };
}

ResolvedCommandCheck guardianResolvedScriptCheck(std::shared_ptr<guardian::Guardian> g) {
  return [g](const std::string& payload,
             const nlohmann::json& context) -> base::Result<PolicyRefusal> {
    if (!g) return PolicyRefusal{};
    guardian::ToolAuthorizationRequest req;
    req.Tool = "run_command";
    req.Args = payload;
    req.Context = context;
    auto st = g->AuthorizeTool(base::Context::Background(), req);
    if (st) return PolicyRefusal{};
    if (const auto* d = st.error().As<guardian::PolicyDenied>())
      return PolicyRefusal{.Reason = d->Reason, .Rule = d->Rule};
    return PolicyRefusal{.Reason = st.error().message(), .Rule = "policy"};
  };
}

agentloop::CommandAuthorizer gateCommandAuthorizer(commandPolicy policy) {
  return [policy = std::move(policy)](const base::Context&,
                                      const agentloop::GateCommand& c) -> base::Status {
    const std::string reason =
        policy.blockedReason(c.Program, c.Args, c.Dir, c.Env, c.RunID, c.Workdir);
    if (!reason.empty()) return base::Fail(reason);
    return base::Ok();
  };
}

}  // namespace tessivane::services
