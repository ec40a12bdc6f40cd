// The before/after anchor: whether a change introduced a rule violation or found it already there.
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

constexpr auto kAnchorTimeout = std::chrono::seconds(120);
// Opening braces tried when reading a reply; a model reply of a few hundred tokens holds far
// fewer, and the cap keeps a hostile reply from making the walk quadratic.
constexpr int kAnchorCandidateCap = 256;

}  // namespace

base::Result<bool> parseIntroducedVerdict(std::string_view text) {
  auto close = text.rfind('}');
  if (close == std::string_view::npos) return base::Fail("no JSON object in anchor verdict");
  int tried = 0;
  size_t pos = close;
  while (pos > 0 && tried < kAnchorCandidateCap) {
    auto open = text.rfind('{', pos - 1);
    if (open == std::string_view::npos) break;
    ++tried;
    pos = open;
    base::JsonDecodeOptions opts;
    opts.max_depth = 64;
    auto doc = base::DecodeStrict(text.substr(open, close - open + 1), opts);
    if (!doc || !doc->is_object()) continue;
    auto v = base::GetBool(*doc, "introduced");
    if (v && *v) return **v;
  }
  return base::Fail("no introduced verdict in anchor response");
}

base::Result<bool> ContractChecksService::judgeViolationIntroduced(
    const base::Context& ctx, std::string_view before, std::string_view after,
    std::string_view language, const ContractCheck& rule) const {
  if (!g_) return base::Fail("guardian not configured");
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto [callCtx, cancel] = base::Context::WithTimeout(ctx, kAnchorTimeout);
  std::string p =
      "You verify whether a code change INTRODUCED a new violation of a contract rule.\n\n";
  p += "Rule: " + std::string(base::TrimSpace(rule.Text)) + "\n";
  p += "File: " + std::string(base::TrimSpace(rule.FilePath));
  if (!language.empty()) p += " (" + std::string(language) + ")";
  p += "\n\n--- BEFORE the change ---\n" + std::string(before);
  p += "\n\n--- AFTER the change ---\n" + std::string(after) + "\n\n";
  p += "Decide ONLY: does the AFTER version violate the rule in a way the BEFORE version did not "
       "already?\n";
  p += "- If the violating pattern exists in BOTH versions, the violation is pre-existing: "
       "introduced = false.\n";
  p += "- If the violation exists only in the AFTER version: introduced = true.\n";
  p += "- If neither version violates the rule: introduced = false.\n";
  p += "Answer with exactly one JSON object: {\"introduced\": true|false, \"reason\": \"one "
       "sentence\"}";
  guardian::ChatRequest req;
  req.ModelID = modelID();
  req.Messages = {llm::Message{"user", p}};
  req.Temperature = 0;
  req.TemperatureSet = true;
  req.MaxTokens = 512;
  req.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAnchorTimeout);
  req.Source = "contract_regression_anchor";
  req.Thinking = llm::ThinkingOff;
  req.ContextMode = "isolated";
  req.SkipChecks = true;
  auto reply = verifierChat(callCtx, req);
  cancel();
  if (!reply) return std::unexpected(reply.error());
  return parseIntroducedVerdict(reply->Content);
}

}  // namespace tessivane::services
