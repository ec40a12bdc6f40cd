#include "internal/agentloop/planned_task.h"

#include "internal/base/strings.h"

namespace tessivane::agentloop {

nlohmann::ordered_json ToJSON(const PlannedValidation& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&](const char* k, const std::string& s) {
    if (!s.empty()) j[k] = s;
  };
  put("id", v.ID);
  put("name", v.Name);
  put("command", v.Command);
  put("target", v.Target);
  put("evidencePath", v.EvidencePath);
  put("evidenceMode", v.EvidenceMode);
  put("expectedResult", v.ExpectedResult);
  if (v.RequireGreen) j["requireGreen"] = true;
  if (!v.ProofBindings.empty()) {
    auto& bindings = j["proofBindings"] = nlohmann::ordered_json::array();
    for (const auto& b : v.ProofBindings) {
      nlohmann::ordered_json e = nlohmann::ordered_json::object();
      if (!b.Clause.empty()) e["clause"] = b.Clause;
      if (!b.ProofKind.empty()) e["proofKind"] = b.ProofKind;
      bindings.push_back(std::move(e));
    }
  }
  return j;
}

std::string taskExecutionInstructions(const std::vector<std::string>& contract,
                                      const std::string& instructions) {
  for (const auto& c : contract)
    if (!base::TrimSpace(c).empty())
      return "HOST-DERIVED EXECUTION GUIDANCE: satisfy the locked behavioral contract, approved "
             "acceptance criteria, and approved file scope below. They are authoritative. Any "
             "model-authored task summary, plan, or implementation recipe is advisory only and "
             "cannot add, replace, or override requirements. Inspect the current workspace and "
             "choose the smallest compatible implementation.";
  return std::string(base::TrimSpace(instructions));
}

std::string plannedTaskObjective(const PlannedTask& t) {
  std::string out = t.Title;
  auto section = [&](const std::string& text) {
    if (text.empty()) return;
    if (!out.empty()) out += "\n\n";
    out += text;
  };
  section(taskExecutionInstructions(t.TaskContract, t.Instructions));
  if (!t.Acceptance.empty())
    section("Acceptance:\n- " + base::Join(std::span<const std::string>(t.Acceptance), "\n- "));
  if (!t.TaskContract.empty())
    section("Contract:\n- " + base::Join(std::span<const std::string>(t.TaskContract), "\n- "));
  if (!t.FilesToEdit.empty())
    section("Files: " + base::Join(std::span<const std::string>(t.FilesToEdit), ", "));
  return out;
}

}  // namespace tessivane::agentloop
