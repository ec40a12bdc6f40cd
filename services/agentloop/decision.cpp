#include "services/agentloop/decision.h"

#include <re2/re2.h>

#include <set>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/flow_run.h"
#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::services {

std::string verifyReportScopeKey(const agentloop::Node& node) {
  const std::string_view parent = base::TrimSpace(node.ParentID);
  if (!parent.empty()) return std::string(parent);
  static const RE2 task(R"(^(t\d+)\..+)");
  std::string prefix;
  if (RE2::FullMatch(node.ID, task, &prefix)) return prefix;
  return "run";
}

std::vector<std::string> workspaceTouchedFiles(const nlohmann::json& bb) {
  std::set<std::string> out;
  if (!bb.is_object()) return {};
  for (auto it = bb.begin(); it != bb.end(); ++it) {
    if (!it.key().starts_with("touched:") || !it->is_array()) continue;
    for (const auto& v : *it) {
      if (!v.is_string()) continue;
      const std::string clean = base::filepath::Clean(base::TrimSpace(v.get<std::string>()));
      if (clean.empty() || clean == "." || clean == ".." || base::filepath::IsAbs(clean) ||
          clean.starts_with("../"))
        continue;
      out.insert(clean);
    }
  }
  return {out.begin(), out.end()};
}

std::pair<bool, std::string> decisionFactValue(const decisionExecutor& ex, agentloop::Engine& e,
                                               const agentloop::Node& node,
                                               const std::string& fact) {
  if (fact == "verify.clean") {
    const auto v = e.BlackboardValue("verify:report:" + verifyReportScopeKey(node));
    const std::string text = v.is_string() ? v.get<std::string>() : "";
    if (base::TrimSpace(text).empty()) return {false, "no certification receipt in this scope yet"};
    auto report = base::DecodeStrict(text);
    if (!report || !report->is_object())
      return {false, "the certification receipt could not be read"};
    auto passed = base::GetBool(*report, "passed");
    if (!passed) return {false, "the certification receipt could not be read"};
    if (passed->value_or(false)) return {true, "the scope's certification passed"};
    return {false, "the scope's certification did not pass"};
  }
  if (fact == "memory.recalled") {
    const auto v = e.BlackboardValue("agentloop/recalled-memory");
    if (v.is_string() && !base::TrimSpace(v.get<std::string>()).empty())
      return {true,
              std::to_string(v.get<std::string>().size()) + " characters of prior project memory"};
    return {false, "no prior project memory was recalled"};
  }
  if (fact == "agent.rule_disputed") {
    const auto touched = workspaceTouchedFiles(e.BlackboardCopy());
    if (!touched.empty())
      return {false, "the workspace has " + std::to_string(touched.size()) +
                         " changed file(s) to certify"};
    auto [card, disputed] = ex.ruleDispute ? ex.ruleDispute(e) : std::pair{std::string(), false};
    if (!disputed) return {false, "no coding-agent card reported that the rule is wrong"};
    return {true, card + " reported that the rule is wrong and nothing in the workspace changed"};
  }
  if (fact == "contract.ui_required") {
    const auto& task_v = node.Out("task.id");
    const std::string task =
        task_v.is_string() ? std::string(base::TrimSpace(task_v.get<std::string>())) : "";
    if (ex.uiProofClauses) {
      if (!task.empty()) {
        auto n = ex.uiProofClauses(e, task);
        if (n && *n > 0) return {true, std::to_string(*n) + " sealed UI clause(s) in this scope"};
      } else {
        auto n = ex.uiProofClauses(e, "");
        if (n && *n > 0) return {true, std::to_string(*n) + " sealed UI clause(s) in this run"};
      }
    }
    return {false, "no sealed UI clause in this scope"};
  }
  return {false, ""};
}

base::Status decisionExecutor::Execute(const base::Context&, agentloop::ExecContext& ec) {
  agentloop::Node& node = *ec.Node;
  std::string when;
  if (!node.Spec.is_null()) {
    auto bad = [&](const base::Error& err) {
      return base::Fail(base::Wrap(err, "decision node " + node.ID + ": invalid spec"));
    };
    if (!node.Spec.is_object())
      return bad(base::Error("json: cannot unmarshal " + std::string(node.Spec.type_name()) +
                             " into Go value of type services.decisionNodeSpec"));
    auto w = base::GetString(node.Spec, "when");
    if (!w) return bad(w.error());
    when = std::string(base::TrimSpace(w->value_or("")));
  }
  const bool negated = when.starts_with("!");
  const std::string fact = negated ? when.substr(1) : when;
  if (!agentloop::DecisionFacts().contains(fact))
    return base::Fail("decision node " + node.ID + " branches on " + base::Quote(when) +
                      ", which nothing produces");
  auto [value, evidence] = decisionFactValue(*this, *ec.Engine, node, fact);
  const std::string outcome = value != negated ? "match" : "default";
  node.SetOutput("decision", outcome);
  node.SetOutput("evidence", when + ": " + evidence + " \u2192 " + outcome);
  node.Status = agentloop::StatusPassed;
  return base::Ok();
}

}  // namespace tessivane::services
