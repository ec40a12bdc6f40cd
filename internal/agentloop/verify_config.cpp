#include "internal/agentloop/verify_config.h"

#include <algorithm>

#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

const std::vector<std::pair<std::string, std::vector<std::string>>>& verifySettings() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"scope", {"task", "run"}},
      {"executed.tests", {"detected", "green", "off"}},
      {"executed.build", {}},
      {"executed.public_api", {}},
      {"judged.mode", {"impacted", "off"}},
      {"judged.closure", {"changed"}},
      {"judged.baseline", {"run-start"}},
      {"budget.max_files", {}},
      {"budget.max_judges", {}},
  };
  return table;
}

std::string joined(const std::vector<std::string>& v) {
  return base::Join(std::span<const std::string>(v), ", ");
}

}  // namespace

std::map<std::string, std::vector<std::string>> VerifyConfigSchema() {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, v] : verifySettings()) out[k] = v;
  return out;
}

std::vector<std::string> sortedExtraPaths(const nlohmann::json& extra) {
  std::vector<std::string> out;
  if (!extra.is_object()) return out;
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (it->is_object()) {
      if (it->empty()) out.push_back(it.key());
      for (auto in = it->begin(); in != it->end(); ++in) out.push_back(it.key() + "." + in.key());
    } else {
      out.push_back(it.key());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<nlohmann::json> extraPathValue(const nlohmann::json& extra, std::string_view path) {
  if (!extra.is_object()) return std::nullopt;
  auto cut = base::Cut(path, ".");
  if (!cut) {
    auto it = extra.find(std::string(path));
    if (it == extra.end()) return std::nullopt;
    return *it;
  }
  auto top = extra.find(std::string(cut->first));
  if (top == extra.end() || !top->is_object()) return std::nullopt;
  auto it = top->find(std::string(cut->second));
  if (it == top->end()) return std::nullopt;
  return *it;
}

base::Status validateVerifyNodeConfig(const NodeYAML& node) {
  if (node.Validator)
    return base::Fail("agentloop: verify node " + base::Quote(node.ID) +
                      " cannot carry its own validator; its configuration is the card's own data");
  auto schema = VerifyConfigSchema();
  std::vector<std::string> known;
  for (const auto& [k, _] : schema) known.push_back(k);
  for (const auto& path : sortedExtraPaths(node.Extra)) {
    auto it = schema.find(path);
    if (it == schema.end())
      return base::Fail("agentloop: verify node " + base::Quote(node.ID) + " has unknown setting " +
                        base::Quote(path) + " (known: " + joined(known) + ")");
    if (it->second.empty()) continue;
    std::string value;
    if (auto v = extraPathValue(node.Extra, path); v && v->is_string())
      value = v->get<std::string>();
    if (std::find(it->second.begin(), it->second.end(), value) == it->second.end())
      return base::Fail("agentloop: verify node " + base::Quote(node.ID) + " setting " +
                        base::Quote(path) + " is " + base::Quote(value) + ", not one of " +
                        joined(it->second));
  }
  return base::Ok();
}

base::Result<std::string> verifyNodeValidationSpec(const NodeYAML& node) {
  nlohmann::json params = nlohmann::json::object();
  if (node.Extra.is_object())
    for (auto it = node.Extra.begin(); it != node.Extra.end(); ++it) {
      if (it->is_object() && it->empty()) continue;
      params[it.key()] = *it;
    }
  auto encoded = base::Marshal(params);
  if (!encoded)
    return base::Fail(base::Wrap(encoded.error(), "agentloop: verify node " + node.ID + " config"));
  return R"({"validator":{"type":"verify","params":)" + *encoded + "}}";
}

bool IsProjectConfigArtifactPath(std::string_view path) {
  std::string p = base::filepath::Clean(base::TrimSpace(path));
  if (p == "." || p.starts_with("../") || p == ".." || p.find('/') != std::string::npos)
    return false;
  if (p == "package.json" || p == "tsconfig.json") return true;
  if (p.starts_with("tsconfig.") && p.ends_with(".json")) return true;
  if (p.find(".config.") != std::string::npos)
    for (const char* ext : {".js", ".cjs", ".mjs", ".ts", ".json"})
      if (p.ends_with(ext)) return true;
  return false;
}

}  // namespace tessivane::agentloop
