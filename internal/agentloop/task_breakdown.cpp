#include "internal/agentloop/task_breakdown.h"

#include "internal/agentloop/codec.h"
#include "internal/agentloop/engine.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {

base::Status execTaskBreakdown(const base::Context&, ExecContext& ec) {
  Engine& e = *ec.Engine;
  Node& n = *ec.Node;
  auto fail = [&](const std::string& what) {
    return base::Fail("agentloop: task breakdown node " + n.ID + " " + what);
  };
  auto count = [&](const char* key) -> int64_t {
    const auto& v = n.Out(key);
    if (!v.is_number()) return 0;
    return detail::NumberValue(v).value_or(0);
  };
  if (!n.Outputs.is_object() || n.OutputText("plan_source") != "loop-builder-preflight")
    return fail("has no approved preflight plan");
  const std::string card = n.OutputText("preflight_node_id");
  if (base::TrimSpace(card).empty()) return fail("has no preflight card identity");
  if (card != n.ID) return fail("cannot use preflight that belongs to card " + card);
  const int64_t tasks = count("task_count");
  if (tasks <= 0) return fail("has no planned tasks");
  const std::string exec = n.OutputText("preflight_execution");
  if (exec != "precompile_attestation" && exec != "manual_plan_attestation")
    return fail("lacks a persisted precompile attestation");
  if (n.OutputText("preflight_status") != "attested") return fail("preflight is not attested");
  if (base::TrimSpace(n.OutputText("preflight_plan_artifact_sha256")).empty())
    return fail("has no attested plan artifact hash");
  const int64_t planned = count("preflight_plan_task_count");
  if (planned != tasks)
    return fail("preflight task count " + std::to_string(planned) +
                " does not match compiled count " + std::to_string(tasks));
  const std::string summary =
      "Attested precompiled task breakdown: " + std::to_string(tasks) + " task(s)";
  n.SetOutput("text", summary);
  e.SetCanonicalBlackboard("out:" + n.ID, summary);
  n.Status = StatusPassed;
  return base::Ok();
}

}  // namespace tessivane::agentloop
