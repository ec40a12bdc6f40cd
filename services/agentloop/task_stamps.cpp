#include "services/agentloop/task_stamps.h"

#include <set>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {

std::vector<std::string> contractRulesStrings(const nlohmann::json& value) {
  std::vector<std::string> raw;
  if (value.is_array()) {
    for (const auto& e : value)
      if (e.is_string()) raw.emplace_back(base::TrimSpace(e.get<std::string>()));
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    for (auto piece : base::Split(text, "\n-")) {
      std::string_view t = base::TrimSpace(piece);
      if (t.starts_with("-")) t = base::TrimSpace(t.substr(1));
      raw.emplace_back(t);
    }
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& r : raw)
    if (!r.empty() && seen.insert(r).second) out.push_back(std::move(r));
  return out;
}

base::Result<std::vector<agentloop::TaskProofRequirement>> contractRulesTaskProofRequirements(
    const nlohmann::json& value) {
  if (value.is_null()) return std::vector<agentloop::TaskProofRequirement>{};
  auto bytes = base::Marshal(value);
  if (!bytes) return base::Fail(bytes.error());
  auto doc = base::DecodeStrict(*bytes);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_array())
    return base::Fail("json: cannot unmarshal " + std::string(doc->type_name()) +
                      " into Go value of type []TaskProofRequirement");
  std::vector<agentloop::TaskProofRequirement> list;
  for (const auto& e : *doc) {
    agentloop::TaskProofRequirement r;
    if (e.is_null()) {
      list.push_back(r);
      continue;
    }
    if (!e.is_object())
      return base::Fail("json: cannot unmarshal " + std::string(e.type_name()) +
                        " into Go value of type TaskProofRequirement");
    for (auto it = e.begin(); it != e.end(); ++it) {
      const auto& v = it.value();
      if (base::EqualFold(it.key(), "clause") || base::EqualFold(it.key(), "category")) {
        if (v.is_null()) continue;
        if (!v.is_string())
          return base::Fail("json: cannot unmarshal " + std::string(v.type_name()) +
                            " into Go struct field TaskProofRequirement." + it.key() +
                            " of type string");
        (base::EqualFold(it.key(), "clause") ? r.Clause : r.Category) = v.get<std::string>();
      } else if (base::EqualFold(it.key(), "proofKinds")) {
        if (v.is_null()) continue;
        if (!v.is_array())
          return base::Fail("json: cannot unmarshal " + std::string(v.type_name()) +
                            " into Go struct field TaskProofRequirement.proofKinds of type "
                            "[]string");
        r.ProofKinds.clear();
        for (const auto& k : v) {
          if (!k.is_string())
            return base::Fail("json: cannot unmarshal " + std::string(k.type_name()) +
                              " into Go struct field TaskProofRequirement.proofKinds of type "
                              "string");
          r.ProofKinds.push_back(k.get<std::string>());
        }
      }
    }
    list.push_back(std::move(r));
  }
  return agentloop::CanonicalTaskProofRequirements(list);
}

base::Status contractRulesValidateStaticTaskContract(const std::string& task_id,
                                                     const std::vector<std::string>& contract,
                                                     const std::vector<std::string>& statics) {
  const std::set<std::string> owned(contract.begin(), contract.end());
  for (const auto& s : statics)
    if (!owned.contains(s))
      return base::Fail("task " + base::Quote(task_id) + " host-static task.contract clause " +
                        base::Quote(s) + " is not an exact immutable clause owned by that card");
  return base::Ok();
}

}  // namespace tessivane::services
