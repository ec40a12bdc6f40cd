#include "services/agentloop/ui_test_gate.h"

#include <algorithm>

#include "internal/agentloop/task_identity.h"
#include "internal/base/strings.h"
#include "internal/guardian/guardian.h"
#include "internal/llm/llm.h"
#include "internal/llm/swarm/tools/hub.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/proof_topology.h"
#include "services/agentloop/ui_proof.h"
#include "services/agentloop/web_loops.h"
#include "services/agentloop/web_verify.h"

namespace tessivane::services {

namespace tools = llm::swarm::tools;

namespace {

constexpr std::string_view kSealedProofSentence =
    "\nUI VERIFY: this sealed task contract requires its approved ui_test proof; unavailable or "
    "skipped verification cannot be recorded as passing.";

constexpr std::string_view kCorrection =
    "Your previous reply did not end with the required verdict line, and any tool call it "
    "described was not executed. The tool phase is over for this verification. Do not describe, "
    "narrate, or emit another tool call. Using only what you already observed, reply with your "
    "findings followed by EXACTLY one of these on its own final line:\nVERDICT: PASS\nVERDICT: "
    "FAIL\nVERDICT: SKIP — <reason the feature could not be reached>";

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

// The first `limit` bytes and "…" when the text is longer.
std::string clip(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "…";
}

std::string firstMessage(const std::string& address, const std::string& objective) {
  return "The app is running at " + address +
         " — navigate there first. You are the browser-proof agent: verify only requirements "
         "that can be observed in the running UI (routes, rendered content, interactions, links "
         "and visible layout), and capture a screenshot as evidence.\n\n"
         "Do not fail because a source-only requirement (a file's existence, imports, a "
         "component's implementation, a test file or a test command) cannot be inspected in a "
         "browser: those are verified by the separate visible source and test cards. Do not "
         "claim them passed either; leave them out. FAIL only for an observed rendered defect, a "
         "missing browser-verifiable requirement, or a route or interaction that cannot be "
         "reached.\n\nBROWSER PROOF OBJECTIVE:\n" +
         objective +
         "\n\nEnd your reply with exactly \"VERDICT: PASS\" or \"VERDICT: FAIL\" (or \"VERDICT: "
         "SKIP — <reason>\" if the feature cannot be reached) on its own line.";
}

}  // namespace

bool uiTestRequiresSealedProof(const agentloop::ValidateContext* vc) {
  if (!vc || !vc->Graph || !vc->Node || !vc->Blackboard) return false;
  auto scope = contractRulesScopeFor(vc);
  if (!scope) return false;
  if (!vc->Blackboard->is_object() ||
      !vc->Blackboard->contains("contract_rules/sealed_contract/" + scope->Scope))
    return false;
  const agentloop::Graph* g = vc->Graph.get();
  if (scope->Aggregate) {
    if (!compiledAggregateDynamicEvidencePath(g)) return false;
    auto clauses = compiledGraphUIProofClauses(g);
    if (clauses && clauses->empty()) return false;
  } else {
    auto clauses = compiledTaskUIProofClauses(g, scope->TaskID);
    if (clauses && clauses->empty()) return false;
  }
  auto card = resolveVisibleUIEvidenceCard(g, scope->Scope, scope->TaskID, scope->Aggregate);
  if (card) return (*card)->ID == vc->Node->ID;
  return validatorTypeForCompiledNode(vc->Node.get()) == "ui_test" &&
         compiledNodeMatchesProofScope(vc->Node.get(), scope->Aggregate ? "" : scope->TaskID);
}

agentloop::ValidationResult uiTestDisclosedSkip(const agentloop::ValidateContext* vc,
                                                agentloop::ValidationResult result,
                                                std::string_view text) {
  result.Evidence += text;
  if (!uiTestRequiresSealedProof(vc)) return result;
  result.Passed = false;
  result.Disposition = "verification_unavailable";
  result.Evidence += kSealedProofSentence;
  return result;
}

agentloop::ValidationResult uiTestVerifierUnavailableFailure(const agentloop::ValidateContext* vc,
                                                             agentloop::ValidationResult result) {
  if (!uiTestRequiresSealedProof(vc)) return result;
  result.Passed = false;
  result.Disposition = "verification_unavailable";
  result.Evidence += kSealedProofSentence;
  return result;
}

std::string browserVerificationObjective(const agentloop::ValidateContext* vc,
                                         const std::string& goal) {
  const std::string fallback =
      agentloop::VisualObjectiveForNode(goal, vc ? vc->Node.get() : nullptr);
  if (!vc || !vc->Graph) return fallback;
  auto scope = contractRulesScopeFor(vc);
  if (!scope) return fallback;
  base::Result<std::vector<std::string>> clauses;
  std::string title;
  if (scope->Aggregate) {
    clauses = compiledGraphUIProofClauses(vc->Graph.get());
    title = "Aggregate rendered behavior";
  } else {
    clauses = compiledTaskUIProofClauses(vc->Graph.get(), scope->TaskID);
    title = vc->Node ? trim(vc->Node->OutputText("task.title")) : "";
  }
  if (!clauses || clauses->empty()) return fallback;
  std::string out =
      "BROWSER-VERIFIABLE UI PROOF CONTRACT (authoritative)\nVerify the following rendered "
      "requirements only. Source, import, and test evidence is owned by other visible cards.\n\n";
  if (!title.empty()) out += "Current UI proof: " + title + "\n";
  out += "Browser-verifiable clauses:";
  for (const auto& c : *clauses) out += "\n- " + c;
  return out;
}

base::Result<browserVerifyReply> browserVerifyChatTurns(
    const base::Context& ctx, const std::shared_ptr<guardian::Guardian>& g,
    const std::string& context_mode, const std::string& run_id, const std::string& address,
    const std::string& objective, const std::string& previous, const std::string& correction) {
  if (!g) return base::Fail("ui_test: no guardian for the browser verification");
  tools::Hub hub;
  hub.SwarmID = run_id;
  hub.AgentType = "tester";
  hub.Guardian = g;
  auto registry = llm::NewToolRegistry();
  hub.RegisterBrowserTools(registry.get());
  std::vector<llm::Message> msgs;
  msgs.push_back({.Role = "user", .Content = firstMessage(address, objective)});
  if (!base::TrimSpace(correction).empty()) {
    if (!base::TrimSpace(previous).empty())
      msgs.push_back({.Role = "assistant", .Content = previous});
    msgs.push_back({.Role = "user", .Content = correction});
  }
  guardian::ChatWithToolsRequest r;
  r.SystemPrompt = webTestPrompt();
  r.Messages = std::move(msgs);
  r.Tools = std::move(registry);
  r.MaxRounds = 12;
  r.MaxToolCalls = 20;
  r.Source = "agentloop.ui_test";
  r.DisableTransportRetries = true;
  r.ContextMode = context_mode;
  auto out = g->ChatWithTools(ctx, r);
  if (out.Err) return std::unexpected(*out.Err);
  return browserVerifyReply{out.Response.Content, out.Response.ToolCalls};
}

base::Result<browserVerifyReply> browserVerifyChatWithContextMode(
    const base::Context& ctx, const std::shared_ptr<guardian::Guardian>& g,
    const std::string& context_mode, const std::string& run_id, const std::string& address,
    const std::string& objective) {
  return browserVerifyChatTurns(ctx, g, context_mode, run_id, address, objective, "", "");
}

base::Result<browserVerifyReply> browserVerifyChatCorrection(
    const base::Context& ctx, const std::shared_ptr<guardian::Guardian>& g,
    const std::string& context_mode, const std::string& run_id, const std::string& address,
    const std::string& objective, const std::string& previous) {
  return browserVerifyChatTurns(ctx, g, context_mode, run_id, address, objective, previous,
                                std::string(kCorrection));
}

base::Result<browserVerdict> runBrowserGoalVerifyWithContextMode(
    const base::Context& ctx, const std::shared_ptr<guardian::Guardian>& g,
    const std::string& context_mode, const std::string& run_id, const std::string& address,
    const std::string& objective) {
  auto first = browserVerifyChatWithContextMode(ctx, g, context_mode, run_id, address, objective);
  if (!first) return std::unexpected(first.error());
  std::string reply = first->reply;
  int64_t calls = first->toolCalls;
  std::string verdict = uiVerdict(reply);
  if (verdict.empty()) {
    auto second =
        browserVerifyChatCorrection(ctx, g, context_mode, run_id, address, objective, first->reply);
    if (second && !uiVerdict(second->reply).empty()) {
      reply = second->reply;
      calls += second->toolCalls;
      verdict = uiVerdict(reply);
    } else {
      return browserVerdict{
          "FAIL",
          "browser verification produced no VERDICT line after a corrective turn; this is a "
          "verifier protocol failure, not an observed UI defect. Last reply:\n" +
              clip(base::TrimSpace(first->reply), 1200)};
    }
  }
  if (verdict == "PASS" && calls <= 0)
    return browserVerdict{
        "FAIL",
        "browser verification reported PASS but made no browser tool calls — nothing was "
        "navigated to and nothing was observed, so this is a verifier protocol failure, not "
        "evidence that the UI works. A sealed UI clause cannot be proven by an assertion alone."};
  if (verdict == "PASS") return browserVerdict{"PASS", ""};
  if (verdict == "SKIP") return browserVerdict{"SKIP", uiVerdictReason(reply)};
  return browserVerdict{"FAIL", clip(base::TrimSpace(reply), 1500)};
}

std::string trimUIVerdictFormatting(std::string_view line) {
  std::string_view s = base::TrimSpace(line);
  const size_t start = s.find_first_not_of("*_`#>- \t");
  return start == std::string_view::npos ? "" : std::string(s.substr(start));
}

std::vector<std::string> reverseLines(std::string_view text) {
  std::vector<std::string> lines;
  for (auto part : base::Split(text, "\n")) lines.emplace_back(part);
  std::reverse(lines.begin(), lines.end());
  return lines;
}

std::string uiVerdict(std::string_view reply) {
  for (const auto& raw : reverseLines(reply)) {
    const std::string line = base::ToUpper(trimUIVerdictFormatting(raw));
    if (line.size() <= 7 || !line.starts_with("VERDICT:")) continue;
    std::string_view rest = base::TrimSpace(std::string_view(line).substr(8));
    const size_t start = rest.find_first_not_of("*_` ");
    rest = start == std::string_view::npos ? "" : rest.substr(start);
    for (const char* word : {"PASS", "SKIP", "FAIL"})
      if (rest.starts_with(word)) return word;
  }
  return "";
}

std::string uiVerdictReason(std::string_view reply) {
  for (const auto& raw : reverseLines(reply)) {
    const std::string trimmed = trimUIVerdictFormatting(raw);
    const std::string upper = base::ToUpper(trimmed);
    if (upper.size() <= 12 || !upper.starts_with("VERDICT: SKIP")) continue;
    std::string_view reason = trimmed;
    if (const size_t dash = trimmed.find("—"); dash != std::string::npos)
      reason = std::string_view(trimmed).substr(dash + std::string_view("—").size());
    reason = base::TrimSpace(reason);
    const size_t b = reason.find_first_not_of("*_`");
    if (b == std::string_view::npos) return "";
    reason = reason.substr(b);
    reason = reason.substr(0, reason.find_last_not_of("*_`") + 1);
    return trim(reason);
  }
  return "";
}

base::Result<agentloop::ValidationResult> uiTestValidator::Validate(
    const base::Context& ctx, const agentloop::ValidateContext& vc) {
  agentloop::ValidationResult fresh{.Passed = true, .Name = "ui_test"};
  if (base::TrimSpace(vc.Workdir).empty()) {
    fresh.Evidence = "SKIPPED — no workspace; UI verification skipped";
    return uiTestDisclosedSkip(&vc, fresh, "");
  }
  auto verifier = newWebVerifierWithContextMode(g, contextMode);
  return verifier.apply(ctx, &vc, fresh);
}

agentloop::ValidatorRegistry::Factory newUITestFactory(std::shared_ptr<guardian::Guardian> g,
                                                       std::string context_mode) {
  return [g, context_mode](
             const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    return std::shared_ptr<agentloop::Validator>(
        std::make_shared<uiTestValidator>(g, context_mode));
  };
}

}  // namespace tessivane::services
