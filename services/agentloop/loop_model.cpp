#include "services/agentloop/loop_model.h"

#include <cstdlib>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/watchdog.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/guardian/guardian.h"
#include "internal/llm/llm.h"
#include "services/agentloop/test_evidence.h"
#include "services/agentloop/tool_loops.h"

namespace tessivane::services {
namespace {

constexpr std::string_view kProtocolSuffix =
    "\n\nReturn only the required machine-readable protocol. Do not expose analysis, reasoning, "
    "Markdown fences, or explanatory prose.";
constexpr std::string_view kReasoningSuffix =
    "\n\nReason concisely in your thinking — cover the key decisions, don't ramble — then ALWAYS "
    "produce the COMPLETE final answer. Never stop while still thinking; the answer "
    "(code/JSON/verdict) is required and must not be truncated.";
constexpr std::string_view kCoderSuffix =
    "\n\nDo not expose analysis or chain-of-thought in a coder response. Your final response must "
    "begin immediately with COMPLETE <<<FILE path>>> … <<<END>>> blocks and contain no prose, "
    "markdown fences, or partial snippets.";

int inputEstimate(const std::vector<llm::Message>& msgs) {
  size_t s = 0;
  for (const auto& m : msgs) s += m.Content.size();
  return static_cast<int>(s / 3 + 500);
}

std::string thinkingTaskFor(const std::string& role, const agentloop::CompletionRequest& req) {
  if (req.ProtocolOnly || req.ConciseAnswer || role == "coder") return "protocol";
  if (role == "reviewer" || role == "tester") return "review";
  if (role == "architect") return "architect";
  if (role == "verification") return "judge";
  return "coder";
}

std::shared_ptr<agentloop::LLM> watched(std::shared_ptr<agentloop::LLM> inner,
                                        std::chrono::nanoseconds limit) {
  auto w = std::make_shared<agentloop::WatchdogLLM>();
  w->Inner = std::move(inner);
  w->Timeout = std::chrono::seconds(90);
  w->ReasoningFloor = std::chrono::seconds(240);
  if (limit > std::chrono::nanoseconds::zero()) {
    w->Timeout = limit;
    w->ReasoningFloor = limit;
  } else if (limit == std::chrono::nanoseconds::zero()) {
    w->Timeout = w->ReasoningFloor = std::chrono::nanoseconds::zero();
  }
  return w;
}

}  // namespace

std::string_view loopReasoningSuffix() {
  return kReasoningSuffix;
}

bool loopRuleValidatorCall(const agentloop::CompletionRequest& req) {
  return base::EqualFold(base::TrimSpace(agentloop::MetaString(req.Meta, "kind")), "rule");
}

std::string loopContextMode(const agentloop::CompletionRequest& req) {
  return loopRuleValidatorCall(req) ? "isolated" : "";
}

int thinkingOutputBudget(const std::vector<llm::Message>& msgs, int requested, int window) {
  int c = requested > 0 ? requested : 8192;
  if (c <= 8192) c += 4096;
  return llm::OutputTokenBudget(window, inputEstimate(msgs), c);
}

int coderOutputBudget(const std::vector<llm::Message>& msgs, int requested, int window) {
  const int r = (requested >= 1 && requested <= 16384) ? requested : 16384;
  return std::min(thinkingOutputBudget(msgs, r, window), 16384);
}

int protocolOnlyOutputBudget(const std::vector<llm::Message>& msgs, int requested, int window) {
  return llm::OutputTokenBudget(window, inputEstimate(msgs), requested);
}

std::chrono::nanoseconds loopWatchdogTimeout() {
  const char* raw = std::getenv("TESSIVANE_LOOP_WATCHDOG");
  const std::string v(base::TrimSpace(raw ? raw : ""));
  const auto def = std::chrono::seconds(900);
  if (v.empty()) return def;
  if (v == "0" || base::ToLower(v) == "off") return std::chrono::nanoseconds::zero();
  if (auto d = base::ParseDuration(v); d && *d > std::chrono::nanoseconds::zero()) return *d;
  char* end = nullptr;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  if (end && *end == '\0' && n > 0) return std::chrono::seconds(n);
  return def;
}

base::Result<agentloop::CompletionResponse> guardianLoopLLM::Complete(
    const base::Context& ctx, const agentloop::CompletionRequest& req) {
  if (!g) return base::Fail("agentloop: guardian not configured");
  const std::string role = agentloop::MetaString(req.Meta, "role");
  std::string system = req.System;
  const bool workingRole = role == "coder" || role == "tester" || role == "reviewer" ||
                           role == "architect" || role == "researcher";
  if (!(req.ProtocolOnly && req.ReceiptBoundProtocol) && wm && workingRole)
    system = workingMemoryBlock(role, req.Meta, wm.get(), role == "coder" || role == "researcher") +
             "\n\n" + std::string(base::TrimSpace(system));
  if (!(req.ProtocolOnly && req.ReceiptBoundProtocol) && workingRole &&
      !base::TrimSpace(workdir).empty())
    if (auto block = acceptanceTestsBlockForMeta(workdir, req.Meta); !block.empty())
      system = block + "\n\n" + std::string(base::TrimSpace(system));
  std::string_view suffix = req.ProtocolOnly ? kProtocolSuffix : kReasoningSuffix;
  if (role == "coder") suffix = kCoderSuffix;

  std::vector<llm::Message> msgs;
  if (!base::TrimSpace(system).empty())
    msgs.push_back({.Role = "system", .Content = system + std::string(suffix)});
  for (const auto& m : req.Messages) {
    llm::Message out;
    out.Role = (m.Role == "system" || m.Role == "assistant") ? m.Role : "user";
    out.Content = (m.Role == "tool" && !m.Name.empty())
                      ? "[tool " + m.Name + " result]\n" + m.Content
                      : m.Content;
    msgs.push_back(std::move(out));
  }
  const std::string model = req.Model.empty() ? modelID : req.Model;
  std::string resolved;
  if (auto r = g->ResolveModel(model)) resolved = r->first.ModelName;
  msgs = attachGoalImages(std::move(msgs), model);
  // Coder, researcher and the two web roles become tool loops; their outcome is final.
  const std::string src = source.empty() ? "agentloop" : source;
  std::optional<base::Result<agentloop::CompletionResponse>> looped;
  if (role == "browser-tester")
    looped = completeWebTest(ctx, model, src, system, req);
  else if (role == "web-agent")
    looped = completeWebAutomation(ctx, model, src, system, req);
  else if (role == "coder" && !req.ProtocolOnly && !workdir.empty() && !loopCoderToolsDisabled())
    looped = completeCoderWithTools(ctx, model, src, system, req);
  else if (role == "researcher" && !loopResearchToolsDisabled())
    looped = completeResearcher(ctx, model, src, system, req);
  if (looped) {
    if (*looped && !resolved.empty() && (*looped)->Meta.is_object() &&
        !(*looped)->Meta.contains("model"))
      (*looped)->Meta["model"] = resolved;
    return std::move(*looped);
  }

  const int window = llm::InferContextWindow(resolved);
  int budget;
  if (req.ProtocolOnly) {
    int requested = req.MaxTokens;
    if (role == "coder" && !(requested >= 1 && requested <= 16384)) requested = 16384;
    budget = protocolOnlyOutputBudget(msgs, requested, window);
  } else if (role == "coder") {
    budget = coderOutputBudget(msgs, req.MaxTokens, window);
  } else {
    budget = thinkingOutputBudget(msgs, req.MaxTokens, window);
  }

  guardian::ChatRequest cr;
  cr.ModelID = model;
  cr.Messages = msgs;
  cr.Temperature = req.Temperature;
  cr.MaxTokens = budget;
  cr.Source = source.empty() ? "agentloop" : source;
  cr.Context = req.Meta.is_object() ? req.Meta : nlohmann::json::object();
  cr.Task = thinkingTaskFor(role, req);
  cr.ContextMode = contextMode == "isolated" ? "isolated" : loopContextMode(req);
  cr.NoCache = req.Meta.is_object() && (req.Meta.contains("structured_output_repair") ||
                                        req.Meta.contains("certificate_repair"));
  cr.DisableTransportRetries = true;
  cr.OnContentDelta = [](std::string_view) {};
  auto chat = g->Chat(ctx, cr);
  if (!chat && loopRuleValidatorCall(req)) {
    // A rule-validator call gets one more try after a transient failure.
    auto [cls, wait] = agentloop::ClassifyError(chat.error());
    if (cls == "transient") {
      const auto pause = std::chrono::milliseconds(wait >= 1 && wait <= 9999 ? wait : 1500);
      if (ctx.WaitFor(pause)) return std::unexpected(ctx.Err().value_or(chat.error()));
      chat = g->Chat(ctx, cr);
    }
  }
  if (!chat) return std::unexpected(chat.error());
  auto& resp = *chat;

  agentloop::CompletionResponse out;
  out.Text = resp.Content;
  out.Thinking = resp.Thinking;
  out.Usage.Input = resp.InputTokens;
  out.Usage.Output = resp.OutputTokens;
  int64_t sys = 0, other = 0;
  for (const auto& m : msgs) (m.Role == "system" ? sys : other) += m.Content.size();
  out.Meta = nlohmann::json::object();
  out.Meta["effective_system_chars"] = sys;
  out.Meta["effective_message_chars"] = other;
  if (!resolved.empty()) out.Meta["model"] = resolved;
  return out;
}

std::vector<llm::Message> guardianLoopLLM::attachGoalImages(std::vector<llm::Message> msgs,
                                                            const std::string& model) const {
  if (goalImages.empty() || !g) return msgs;
  auto r = g->ResolveModel(model);
  if (!r || !r->first.SupportsVision) return msgs;
  for (auto& m : msgs)
    if (m.Role == "user") {
      m.Images.insert(m.Images.end(), goalImages.begin(), goalImages.end());
      break;
    }
  return msgs;
}

std::shared_ptr<agentloop::LLMRouter> newLoopRouterWithContextMode(
    std::shared_ptr<guardian::Guardian> g, const std::string& default_model,
    const std::map<std::string, std::string>& role_models, const std::string& workdir,
    std::function<std::vector<std::string>()> overrides, const std::string& context_mode,
    const std::vector<llm::ImageData>& goal_images,
    decltype(guardianLoopLLM::verifyStatusFn) verify_status) {
  const auto limit = loopWatchdogTimeout();
  // One working memory shared by every client of the run.
  auto wm = std::make_shared<WorkingMemory>();
  auto client = [&](const std::string& model) {
    auto c = std::make_shared<guardianLoopLLM>();
    c->g = g;
    c->modelID = model;
    c->workdir = workdir;
    c->contextMode = context_mode;
    c->overridesFn = overrides;
    c->goalImages = goal_images;
    c->wm = wm;
    c->verifyStatusFn = verify_status;
    return watched(c, limit);
  };
  auto router = std::make_shared<agentloop::StaticRouter>();
  router->Default = client(default_model);
  for (const auto& [r, m] : role_models) {
    const std::string role(base::TrimSpace(r)), model(base::TrimSpace(m));
    if (role.empty() || model.empty()) continue;
    router->ByRole[role] = client(model);
  }
  return router;
}

}  // namespace tessivane::services
