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

}  // namespace tessivane::agentloop
