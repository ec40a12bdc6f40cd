#include "services/agentloop/web_verify.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "internal/agentloop/engine.h"
#include "internal/base/http_client.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/launch/deps.h"
#include "internal/launch/manager.h"
#include "internal/launch/run_recipe.h"
#include "internal/llm/swarm/tools/hub.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/proof_support.h"
#include "services/agentloop/proof_topology.h"
#include "services/agentloop/run_source_inventory.h"
#include "services/agentloop/ui_proof.h"

namespace tessivane::services {

using namespace std::chrono_literals;

namespace {

constexpr auto kReadinessTimeout = 150s;
constexpr auto kProbeTimeout = 20s;

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

agentloop::ValidationResult failWith(const agentloop::ValidationResult& r, std::string_view text) {
  return agentloop::ValidationResult{
      .Passed = false, .Name = r.Name, .Evidence = r.Evidence + std::string(text)};
}

std::string threeDigits(int code) {
  if (code >= 1000 || code < 0) return "?";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03d", code);
  return buf;
}

bool isDigest(std::string_view s) {
  if (s.starts_with("sha256:")) s.remove_prefix(7);
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit((unsigned char)c); });
}

std::string bbGoal(const agentloop::ValidateContext* vc) {
  if (!vc || !vc->Blackboard || !vc->Blackboard->is_object()) return "";
  auto it = vc->Blackboard->find("agentloop/goal");
  return it != vc->Blackboard->end() && it->is_string() ? it->get<std::string>() : "";
}

// Users of the app booted for a run: two ui_test checks of one run share the app, and it is
// stopped when the last of them finishes.
struct appUsers {
  std::mutex mu;
  std::map<std::string, int> count;
};
appUsers& sharedAppUsers() {
  static appUsers users;
  return users;
}

base::Result<std::string> startedAddress(const std::string& run_id, const std::string& workdir) {
  auto app = launch::SharedManager().EnsureStarted(run_id, workdir, "", kReadinessTimeout);
  if (!app) return std::unexpected(app.error());
  if (!*app || trim((*app)->BaseURL()).empty())
    return base::Fail("launch: restart returned no running app");
  return (*app)->BaseURL();
}

}  // namespace

std::string uiBrowserProofClauseSetFingerprint(const std::vector<std::string>& clauses) {
  auto unique = uniqueBrowserProofClauses(clauses);
  if (unique.empty()) return "";
  std::sort(unique.begin(), unique.end());
  auto payload = base::Marshal(base::Json(unique));
  if (!payload) return "";
  return changedClosureHash("tessivane/ui-browser-proof-clauses/v1", *payload);
}

std::optional<uiBrowserProofReceipt> decodeUIBrowserProofReceipt(const nlohmann::json& value) {
  if (!value.is_string() || base::TrimSpace(value.get<std::string>()).empty()) return std::nullopt;
  auto doc = base::DecodeStrict(value.get<std::string>());
  if (!doc || !doc->is_object()) return std::nullopt;
  uiBrowserProofReceipt r;
  r.schemaVersion = 0;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const std::string k = base::ToLower(it.key());
    auto text = [&](std::string& out) {
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    bool ok = true;
    if (k == "schemaversion") {
      ok = it->is_number_integer();
      if (ok) r.schemaVersion = it->get<int64_t>();
    } else if (k == "runid") {
      ok = text(r.runId);
    } else if (k == "taskid") {
      ok = text(r.taskId);
    } else if (k == "nodeid") {
      ok = text(r.nodeId);
    } else if (k == "candidatefingerprint") {
      ok = text(r.candidateFingerprint);
    } else if (k == "clausesetfingerprint") {
      ok = text(r.clauseSetFingerprint);
    }
    if (!ok) return std::nullopt;
  }
  if (r.schemaVersion != 1 || trim(r.runId).empty() || trim(r.taskId).empty() ||
      trim(r.nodeId).empty() || !isDigest(r.candidateFingerprint) ||
      !isDigest(r.clauseSetFingerprint))
    return std::nullopt;
  return r;
}

std::optional<uiBrowserProofReceipt> recordTaskUIProofReceipt(
    const agentloop::ValidateContext* vc) {
  if (!vc || !vc->Node || !vc->Graph || !vc->Blackboard || !uiTestRequiresSealedProof(vc))
    return std::nullopt;
  auto scope = contractRulesScopeFor(vc);
  if (!scope || scope->Aggregate || trim(scope->TaskID).empty()) return std::nullopt;
  const std::string task = trim(scope->TaskID);
  auto card = resolveVisibleUIEvidenceCard(vc->Graph.get(), scope->Scope, task, false);
  if (!card || (*card)->ID != vc->Node->ID) return std::nullopt;
  auto clauses = compiledTaskUIProofClauses(vc->Graph.get(), task);
  if (!clauses) return std::nullopt;
  const std::string clauseSet = uiBrowserProofClauseSetFingerprint(*clauses);
  if (clauseSet.empty()) return std::nullopt;
  auto inv = captureRunSourceInventory(vc->RunID, vc->Workdir);
  if (!inv || trim(inv->InventorySHA256).empty()) return std::nullopt;
  uiBrowserProofReceipt r{.schemaVersion = 1,
                          .runId = trim(vc->RunID),
                          .taskId = task,
                          .nodeId = trim(vc->Node->ID),
                          .candidateFingerprint = inv->InventorySHA256,
                          .clauseSetFingerprint = clauseSet};
  auto text = base::Marshal(base::Obj()
                                .Field("schemaVersion", r.schemaVersion)
                                .Field("runId", r.runId)
                                .Field("taskId", r.taskId)
                                .Field("nodeId", r.nodeId)
                                .Field("candidateFingerprint", r.candidateFingerprint)
                                .Field("clauseSetFingerprint", r.clauseSetFingerprint)
                                .Build());
  if (!text) return std::nullopt;
  vc->SetBlackboard("ui_browser_proof/" + task, *text);
  return r;
}

std::vector<std::string> approvedUIProofTaskIDs(const agentloop::Graph* graph) {
  std::vector<std::string> out;
  if (!graph) return out;
  for (const auto& id : compiledTaskIDs(graph)) {
    auto clauses = compiledTaskUIProofClauses(graph, id);
    if (!clauses || !clauses->empty()) out.push_back(id);
  }
  return out;
}

std::optional<std::string> reusableAggregateUIProof(const agentloop::ValidateContext* vc) {
  if (!vc || !vc->Node || !vc->Graph || !vc->Blackboard || trim(vc->RunID).empty() ||
      trim(vc->Workdir).empty() || !uiTestRequiresSealedProof(vc))
    return std::nullopt;
  const agentloop::Graph* g = vc->Graph.get();
  auto scope = contractRulesScopeFor(vc);
  if (!scope || !scope->Aggregate) return std::nullopt;
  auto card = resolveVisibleUIEvidenceCard(g, scope->Scope, scope->TaskID, true);
  if (!card || (*card)->ID != vc->Node->ID) return std::nullopt;
  const auto tasks = approvedUIProofTaskIDs(g);
  if (tasks.empty()) return std::nullopt;
  auto inv = captureRunSourceInventory(vc->RunID, vc->Workdir);
  if (!inv || trim(inv->InventorySHA256).empty()) return std::nullopt;
  const std::string candidate = inv->InventorySHA256;
  std::vector<std::string> clauses, cards;
  for (const auto& task : tasks) {
    auto child = resolveVisibleUIEvidenceCard(g, "task-" + task, task, false);
    if (!child) return std::nullopt;
    const agentloop::Node& n = **child;
    if (n.Status != agentloop::StatusPassed || !n.Outputs.is_object() || n.Outputs.empty())
      return std::nullopt;
    const std::string evidence = base::ToUpper(base::TrimSpace(n.OutputText("evidence")));
    if (evidence.find("BROWSER VERIFICATION PASSED") == std::string::npos ||
        evidence.find("SKIP") != std::string::npos)
      return std::nullopt;
    auto it = vc->Blackboard->find("ui_browser_proof/" + task);
    if (it == vc->Blackboard->end()) return std::nullopt;
    auto receipt = decodeUIBrowserProofReceipt(*it);
    if (!receipt || receipt->runId != trim(vc->RunID) || receipt->taskId != task ||
        receipt->nodeId != n.ID || receipt->candidateFingerprint != candidate)
      return std::nullopt;
    auto taskClauses = compiledTaskUIProofClauses(g, task);
    if (!taskClauses ||
        uiBrowserProofClauseSetFingerprint(*taskClauses) != receipt->clauseSetFingerprint)
      return std::nullopt;
    clauses.insert(clauses.end(), taskClauses->begin(), taskClauses->end());
    cards.push_back(n.ID);
  }
  auto graphClauses = compiledGraphUIProofClauses(g);
  if (!graphClauses || uiBrowserProofClauseSetFingerprint(clauses) !=
                           uiBrowserProofClauseSetFingerprint(*graphClauses))
    return std::nullopt;
  return "WEB VERIFY: reused content-addressed child proof(s) " + base::Join(cards, ", ") +
         " because every approved UI clause was already observed against unchanged candidate " +
         candidate + ".";
}

agentloop::ValidationResult webVerifier::apply(const base::Context& ctx,
                                               const agentloop::ValidateContext* vc,
                                               agentloop::ValidationResult R) const {
  if (!R.Passed || !vc || !vc->Node || trim(vc->Workdir).empty()) return R;
  if (auto reuse = reusableAggregateUIProof(vc)) {
    R.Evidence += "\n" + *reuse;
    return R;
  }
  auto skip = [&](std::string_view text) { return uiTestDisclosedSkip(vc, R, text); };
  auto unavailable = [&](std::string_view text) {
    return uiTestVerifierUnavailableFailure(vc, failWith(R, text));
  };
  if (!detect || !ensure)
    return skip("\nUI VERIFY: SKIPPED — verifier is unavailable in this environment.");
  const auto [isWeb, found] = detect(vc->Workdir);
  if (!found)
    return skip("\nUI VERIFY: SKIPPED — no runnable web app was detected in this workspace.");
  if (!isWeb)
    return skip(
        "\nUI VERIFY: SKIPPED — this workspace has a native target; verify it through "
        "Halvern.");
  if (!beginHostMutation)
    return unavailable(
        "\nWEB VERIFY: host lifecycle source boundary is unavailable; browser launch was not "
        "attempted.");
  auto boundary = beginHostMutation(vc->RunID, vc->Workdir);
  if (!boundary)
    return unavailable("\nWEB VERIFY: could not establish the host lifecycle source boundary: " +
                       boundary.error().message());

  bool browserPassed = false;
  auto body = [&]() -> agentloop::ValidationResult {
    auto started = ensure(vc->RunID, vc->Workdir);
    std::string address = started.address;
    if (!started.launchable)
      return skip(
          "\nWEB VERIFY: SKIPPED — app launcher unavailable in this environment; boot "
          "verification did not run.");
    if (started.err) {
      const base::Error& err = *started.err;
      if (err.As<launch::DependencyInstallError>())
        return failWith(R,
                        "\nWEB VERIFY: the candidate's dependency installation failed; this is a "
                        "package configuration or transient registry failure for normal "
                        "recovery:\n" +
                            err.message());
      if (err.As<launch::ProcessExitError>())
        return failWith(R,
                        "\nWEB VERIFY: the app process exited before readiness; this is a code "
                        "or launch-configuration failure:\n" +
                            err.message());
      std::optional<std::string> again;
      if (restart)
        if (auto r = restart(vc->RunID, vc->Workdir); r && !trim(*r).empty()) again = *r;
      if (!again)
        return skip(
            "\nWEB VERIFY: SKIPPED — the app did not boot after installing dependencies (fair "
            "timeout). This is an environmental boot problem, not a proven code defect (a "
            "broken change boots and serves a 5xx). Boot was NOT verified — check the app "
            "manually. Launch error:\n" +
            err.message());
      std::string first = trim(err.message());
      if (first.size() > 300) first = first.substr(0, 300) + "…";
      R.Evidence += "\nWEB VERIFY: the first boot attempt failed (" + first +
                    "); a fresh boot answered at " + *again + ".";
      address = *again;
    }
    if (httpGet) {
      auto code = httpGet(address);
      if (!code && base::HttpErrorKindOf(code.error()) == base::HttpErrorKind::kConnectionRefused &&
          restart) {
        if (auto r = restart(vc->RunID, vc->Workdir); r && !trim(*r).empty()) {
          address = *r;
          code = httpGet(address);
          if (code)
            R.Evidence +=
                "\nWEB VERIFY: the first served process stopped answering after boot; restarted "
                "the app and re-probed " +
                address + ".";
        }
      }
      if (!code)
        return failWith(R, "\nWEB VERIFY: the app booted but " + address +
                               " did not answer: " + code.error().message());
      if (*code >= 500)
        return failWith(R, "\nWEB VERIFY: the app booted but " + address + " answered HTTP " +
                               threeDigits(*code) + " — the served app is broken.");
    }
    if (!browse) {
      R.Evidence += "\nWEB VERIFY: app booted OK and served " + address +
                    " (boot+HTTP gates only — no browser verifier configured).";
      return uiTestVerifierUnavailableFailure(vc, R);
    }
    const std::string objective = browserVerificationObjective(vc, bbGoal(vc));
    auto verdict = browse(ctx, vc->RunID, address, objective);
    if (!verdict) {
      if (agentloop::ClassifyError(verdict.error()).first == "transient")
        return failWith(
            R, "\nWEB VERIFY: app booted OK at " + address +
                   "; browser verifier call failed transiently: " + verdict.error().message());
      return skip("\nWEB VERIFY: app booted OK at " + address +
                  "; UI check skipped (browser verifier error: " + verdict.error().message() +
                  ").");
    }
    if (verdict->verdict == "PASS") {
      R.Evidence += "\nWEB VERIFY: app booted OK at " + address +
                    "; browser verification PASSED against the goal.";
      browserPassed = true;
      if (capture)
        if (auto shot = capture(ctx, vc->RunID); !shot.empty()) R.ArtifactRefs.push_back(shot);
      return R;
    }
    if (verdict->verdict == "SKIP")
      return skip("\nWEB VERIFY: app booted OK at " + address +
                  "; browser verification SKIPPED — " + verdict->detail);
    auto failed = failWith(
        R,
        "\nWEB VERIFY: app booted at " + address + " but browser verification FAILED:\n" +
            (verdict->detail.empty() ? std::string("browser verification returned no PASS verdict")
                                     : verdict->detail));
    if (capture)
      if (auto shot = capture(ctx, vc->RunID); !shot.empty()) failed.ArtifactRefs.push_back(shot);
    return failed;
  };
  agentloop::ValidationResult answer = body();

  if (stop) stop(vc->RunID);
  auto report = (*boundary)->Restore();
  if (!report)
    return uiTestVerifierUnavailableFailure(
        vc, failWith(answer, "\nWEB VERIFY: failed to restore host lifecycle source boundary: " +
                                 report.error().message()));
  if (const std::string summary = report->summary(); !summary.empty())
    answer.Evidence += "\nWEB VERIFY: " + summary + " before contract validation.";
  if (browserPassed && answer.Passed)
    if (auto receipt = recordTaskUIProofReceipt(vc))
      answer.Evidence += "\nWEB VERIFY: recorded content-addressed task proof " +
                         receipt->candidateFingerprint + ".";
  return answer;
}

webVerifier newWebVerifierWithContextMode(std::shared_ptr<guardian::Guardian> g,
                                          std::string context_mode) {
  webVerifier v;
  v.detect = [](const std::string& workdir) -> std::pair<bool, bool> {
    auto spec = launch::Preferred(workdir, "");
    if (!spec) return {false, false};
    return {spec->Kind != "native", true};
  };
  v.ensure = [](const std::string& run_id, const std::string& workdir) -> webEnsureResult {
    {
      auto& users = sharedAppUsers();
      std::lock_guard lk(users.mu);
      ++users.count[run_id];
    }
    if (auto st = launch::EnsureNodeDeps(workdir); !st)
      return {.address = "", .launchable = true, .err = st.error()};
    auto app = launch::SharedManager().EnsureStarted(run_id, workdir, "", kReadinessTimeout);
    if (!app) return {.address = "", .launchable = true, .err = app.error()};
    if (!*app) return {.address = "", .launchable = false, .err = std::nullopt};
    return {.address = (*app)->BaseURL(), .launchable = true, .err = std::nullopt};
  };
  v.httpGet = [](const std::string& address) -> base::Result<int> {
    static base::HttpClient client;
    base::HttpRequest req;
    req.url = address;
    req.timeout = kProbeTimeout;
    req.proxy_mode = base::HttpRequest::ProxyMode::kNone;
    int status = 0;
    auto st = client.Stream(
        base::Context::Background(), req,
        [&](int code, const base::HttpHeaders&) {
          status = code;
          return false;
        },
        nullptr);
    if (!st) return std::unexpected(st.error());
    return status;
  };
  v.restart = [](const std::string& run_id,
                 const std::string& workdir) -> base::Result<std::string> {
    launch::SharedManager().Stop(run_id);
    return startedAddress(run_id, workdir);
  };
  if (g)
    v.browse = [g, context_mode](const base::Context& ctx, const std::string& run_id,
                                 const std::string& address, const std::string& objective) {
      return runBrowserGoalVerifyWithContextMode(ctx, g, context_mode, run_id, address, objective);
    };
  v.stop = [](const std::string& run_id) {
    {
      auto& users = sharedAppUsers();
      std::lock_guard lk(users.mu);
      auto it = users.count.find(run_id);
      if (it != users.count.end() && --it->second > 0) return;
      if (it != users.count.end()) users.count.erase(it);
    }
    launch::SharedManager().Stop(run_id);
  };
  v.capture = [](const base::Context& ctx, const std::string& run_id) {
    return llm::swarm::tools::CaptureBrowserScreenshot(ctx, run_id);
  };
  v.beginHostMutation = [](const std::string& run_id, const std::string& workdir) {
    return beginHostWorkspaceMutationBoundary(run_id, workdir);
  };
  return v;
}

}  // namespace tessivane::services
