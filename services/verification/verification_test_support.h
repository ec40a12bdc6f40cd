// Test support: the verifier model client over a real guardian talking to a scripted
// chat-completions provider on 127.0.0.1, with every request kept.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/guardian/guardian.h"
#include "internal/guardian/testing.h"
#include "internal/llm/fake_provider.h"
#include "services/verification/verifier_llm.h"

namespace tessivane::services::testing {

inline constexpr std::string_view kVerifierModel = "tessivane-verifier";

// Saves a guardian config with one provider at `providerURL` (its "/v1" API) serving `model`, the
// default model.
inline base::Status saveOneModelConfig(guardian::Guardian& g, const std::string& providerURL,
                                       const std::string& model) {
  auto cfg = guardian::testing::NamedModelsConfig(providerURL, {model});
  return g.SaveConfig(base::Context::Background(), &cfg);
}

class VerifierFixture {
 public:
  VerifierFixture() {
    guardian::testing::TraceCapture::Get();
    EXPECT_TRUE(saveOneModelConfig(*g, provider.URL(), std::string(kVerifierModel)));
    client = std::make_shared<guardianVerifyLLM>(GuardianChatDoor(g), std::string(kVerifierModel));
  }

  // Queues one reply with the given content (usage reported unless `noUsage`).
  void reply(const std::string& content, bool noUsage = false, const std::string& model = "") {
    nlohmann::json r = {{"choices",
                         {{{"message", {{"role", "assistant"}, {"content", content}}},
                           {"finish_reason", "stop"}}}}};
    if (!noUsage)
      r["usage"] = {{"prompt_tokens", 11}, {"completion_tokens", 7}, {"total_tokens", 18}};
    if (!model.empty()) r["model"] = model;
    provider.PushJSON(200, r.dump());
  }

  // The JSON bodies of the requests received so far.
  std::vector<nlohmann::json> requests() {
    std::vector<nlohmann::json> out;
    for (const auto& r : provider.Requests()) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  static std::string message(const nlohmann::json& body, std::string_view role) {
    for (const auto& m : body["messages"])
      if (m.value("role", "") == role) return m["content"].get<std::string>();
    return "";
  }
  static int maxTokens(const nlohmann::json& body) {
    return body.value("max_tokens", body.value("max_completion_tokens", 0));
  }

  llm::testing::FakeProvider provider;
  std::shared_ptr<guardian::Guardian> g = std::make_shared<guardian::Guardian>();
  std::shared_ptr<guardianVerifyLLM> client;
};

}  // namespace tessivane::services::testing
