// Operations on a whole scope: running its rules and tests, generating new rules or test cases
// for it, installing a project's Node dependencies, and the background validation of one rule.
#include "services/contractchecks/contract_checks_generate.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/llm/llm.h"
#include "internal/testrunner/deps.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

constexpr auto kGenerateLimit = std::chrono::seconds(240);
constexpr auto kInstallLimit = std::chrono::seconds(600);
constexpr size_t kInstallOutputTail = 4000;

}  // namespace

int generationCount(int count) {
  return count >= 1 && count <= 8 ? count : 4;
}

int generationOutputAllowance(const std::vector<llm::Message>& msgs) {
  int64_t used = 0;
  for (const auto& m : msgs) used += static_cast<int64_t>(m.Content.size());
  return static_cast<int>(std::min<int64_t>(kGenerationContextBytes - used, 4096));
}

std::string bulletList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& t : items) out += "- " + t + "\n";
  return out;
}

base::OrderedJson InstallDepsResponse::ToJSON() const {
  base::OrderedJson j;
  j["ok"] = OK;
  j["command"] = Command;
  j["output"] = Output;
  j["error"] = Error;
  return j;
}

base::Result<std::vector<ContractCheck>> ContractChecksService::RunScope(
    const base::Context& ctx, std::string_view scopeType, std::string_view scopeID,
    std::string_view filePath, std::string_view kind) {
  setActiveRoot(ctx);
  if (!repo_) return base::Fail("contract checks: service storage unavailable");
  std::string root = projectRoot();
  ASSIGN_OR_RETURN(auto rows, repo_->List(root, scopeType, scopeID));
  bool withRules = kind.empty() || kind == "rule";
  bool withTests = kind.empty() || kind == "test";
  std::vector<ruleRunJob> jobs;
  int tests = 0;
  std::string firstTest;
  for (auto& r : rows) {
    if (!r.Enabled) continue;
    if (r.Kind == "rule" && withRules) {
      if (!isExtractedIntentSpec(r)) {
        std::string prior = r.Status;
        r.Status = "running";
        (void)saveAndSync(r);
        jobs.push_back({r.ID, prior, ""});
      } else if (r.Status != "asserted" || !base::TrimSpace(r.TestName).empty()) {
        r.Status = "asserted";
        r.Detail.clear();
        r.TestName.clear();
        r.LastRunAt = nowRFC();
        (void)saveAndSync(r);
      }
    } else if (r.Kind == "test" && withTests) {
      r.Status = "running";
      (void)saveAndSync(r);
      if (tests++ == 0) firstTest = r.ID;
    }
  }
  if (!jobs.empty() || tests > 0) {
    refreshSidecar(scopeType, scopeID, filePath);
    background.Go([this, root, typ = std::string(scopeType), id = std::string(scopeID),
                   file = std::string(filePath), jobs, tests, firstTest, withRules, withTests] {
      if (!jobs.empty())
        runRuleValidationsWithEvidenceGated(root, typ, id, file, jobs,
                                            std::make_shared<fileEvidenceCache>(root));
      llm::CloseCloudflareIdleConnections();
      if (tests > 0) runFileTests(root, firstTest);
      int64_t passing = 0, failing = 0;
      if (auto listed = repo_->List(root, typ, id))
        for (const auto& r : *listed) {
          if ((r.Kind == "rule" && !withRules) || (r.Kind == "test" && !withTests)) continue;
          if (r.Status == "passing") ++passing;
          if (r.Status == "failing") ++failing;
        }
      trackEvent("contracts_scope_evaluated_batch",
                 base::Json{{"scope_type", typ},
                            {"rule_count", static_cast<int64_t>(jobs.size())},
                            {"test_count", tests},
                            {"success_count", passing},
                            {"fail_count", failing}});
    });
  }
  std::vector<ContractCheck> out;
  for (auto& r : rows)
    if (!r.Hidden()) out.push_back(std::move(r));
  return out;
}

base::Result<InstallDepsResponse> ContractChecksService::InstallDependencies(
    const base::Context& ctx) {
  setActiveRoot(ctx);
  std::string root = projectRoot();
  if (root.empty()) return base::Fail("no active project");
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kInstallLimit);
  auto res = testrunner::InstallNodeDeps(limited, root);
  cancel();
  InstallDepsResponse out;
  out.OK = res.ok;
  out.Command = res.command;
  out.Output = res.output.size() > kInstallOutputTail
                   ? res.output.substr(res.output.size() - kInstallOutputTail)
                   : res.output;
  out.Error = res.err;
  return out;
}

std::pair<bool, base::Result<std::vector<ContractCheck>>>
ContractChecksService::generateRulesViaPipeline(const base::Context& ctx,
                                                std::string_view scopeType,
                                                std::string_view scopeID,
                                                std::string_view filePath) {
  std::shared_ptr<VerifyOrchestrator> o;
  {
    std::shared_lock lk(verifyOrchMu);
    o = verifyOrch;
  }
  if (!o) return {false, std::vector<ContractCheck>{}};
  std::string root = projectRoot();
  std::string owner = owningFileAt(scopeType, scopeID, filePath, root);
  if (owner.empty()) return {false, std::vector<ContractCheck>{}};
  VerifyOrchestrator::RunCause cause{"rules_requested", "user", {owner}, 1};
  if (auto st = o->RunFile(ctx, root, owner, cause); !st)
    return {true, std::unexpected(st.error())};
  refreshSidecar(scopeType, scopeID, filePath);
  return {true, listWithStale(scopeType, scopeID, filePath)};
}

base::Result<std::vector<std::string>> ContractChecksService::generateWithLLM(
    std::string_view kind, int count, std::string_view source, std::string_view language,
    std::string_view scopeType, std::string_view scopeID, std::string_view filePath) const {
  if (!g_) return base::Fail("guardian not configured");
  ASSIGN_OR_RETURN(auto msgs, contractGenerationMessages(kind, count, source, language, scopeType,
                                                         scopeID, filePath));
  int allowance = generationOutputAllowance(msgs);
  if (allowance <= 0)
    return base::Fail(
        base::WrapAs(errContractEvidenceTooLarge(),
                     errContractEvidenceTooLarge().message() + ": no output tokens remain"));
  guardian::ChatRequest req;
  req.ModelID = modelID();
  req.Messages = std::move(msgs);
  req.Temperature = 0;
  req.TemperatureSet = true;
  req.MaxTokens = allowance;
  req.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kGenerateLimit);
  req.Source = "contract_check_generate";
  req.Thinking = llm::ThinkingOff;
  req.ContextMode = "isolated";
  req.SkipChecks = true;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kGenerateLimit);
  auto reply = verifierChat(ctx, req);
  cancel();
  if (!reply) return std::unexpected(reply.error());
  std::vector<std::string> items;
  auto st = llm::ExtractJSON(reply->Content, [&](const nlohmann::json& v) -> base::Status {
    if (!v.is_object()) return base::Fail("not an object");
    std::vector<std::string> got;
    if (auto it = v.find("items"); it != v.end() && !it->is_null()) {
      if (!it->is_array()) return base::Fail("items is not a list");
      for (const auto& item : *it) {
        if (!item.is_string()) return base::Fail("an item is not a text");
        got.push_back(item.get<std::string>());
      }
    }
    items = std::move(got);
    return base::Ok();
  });
  if (!st) return base::Fail("could not parse generated checks");
  return items;
}

base::Result<std::vector<ContractCheck>> ContractChecksService::Generate(
    const base::Context& ctx, std::string_view scopeType, std::string_view scopeID,
    std::string_view filePath, std::string_view kindIn, int count) {
  setActiveRoot(ctx);
  if (!repo_) return base::Fail("contract checks: service storage unavailable");
  std::string root = projectRoot();
  std::string kind = kindIn == "test" ? "test" : "rule";
  if (kind == "rule") {
    auto [handled, res] = generateRulesViaPipeline(ctx, scopeType, scopeID, filePath);
    if (handled) return res;
  }
  ASSIGN_OR_RETURN(auto src,
                   readScopeSourceForValidationAtWith(scopeType, scopeID, filePath, root, nullptr));
  ASSIGN_OR_RETURN(auto texts, generateWithLLM(kind, generationCount(count), src.source,
                                               src.language, scopeType, scopeID, filePath));
  ASSIGN_OR_RETURN(auto existing, repo_->List(root, scopeType, scopeID));
  std::set<std::string> seen;
  for (const auto& r : existing)
    if (r.Kind == kind) seen.insert(std::string(base::TrimSpace(r.Text)));
  std::string owner = owningFileAt(scopeType, scopeID, filePath, root);
  for (const auto& raw : texts) {
    std::string text(base::TrimSpace(raw));
    if (text.empty() || !seen.insert(text).second) continue;
    ContractCheck c;
    c.Status = "not_run";
    c.Enabled = true;
    c.ID = base::NewUUID();
    c.ProjectRoot = root;
    c.ScopeType = std::string(scopeType);
    c.ScopeID = std::string(scopeID);
    c.FilePath = owner;
    c.Kind = kind;
    c.Text = text;
    c.Position = repo_->NextPosition(root, scopeType, scopeID, kind);
    c.CreatedAt = nowRFC();
    (void)saveAndSync(c);
  }
  if (kind == "test") {
    std::string first;
    if (auto listed = repo_->List(root, scopeType, scopeID))
      for (auto r : *listed) {
        if (!r.Enabled || r.Kind != "test") continue;
        r.Status = "running";
        (void)saveAndSync(r);
        if (first.empty()) first = r.ID;
      }
    refreshSidecar(scopeType, scopeID, filePath);
    if (!first.empty()) background.Go([this, root, first] { runFileTests(root, first); });
  } else {
    refreshSidecar(scopeType, scopeID, filePath);
  }
  return listWithStale(scopeType, scopeID, filePath);
}

void ContractChecksService::runValidation(std::string_view rootIn, std::string_view id,
                                          std::string_view prev) {
  auto started = std::chrono::steady_clock::now();
  if (!repo_) return;
  std::string root(rootIn);
  if (root.empty()) root = projectRoot();
  auto found = repo_->Get(root, id);
  if (!found) return;
  const ContractCheck& row = *found;
  if (row.Kind == "test") {
    runFileTests(root, id);
    return;
  }
  std::string status = "error";
  bool hasSource = false;
  struct tracked {
    std::function<void()> fn;
    ~tracked() { fn(); }
  } report{[&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    trackEvent("contract_rule_evaluated", base::Json{{"check_id", row.ID},
                                                     {"status", status},
                                                     {"duration_ms", ms},
                                                     {"has_source_file", hasSource}});
  }};
  std::string evalRoot = row.ProjectRoot.empty() ? projectRoot() : row.ProjectRoot;
  auto src = readScopeSourceForValidationAtWith(row.ScopeType, row.ScopeID, row.FilePath, evalRoot,
                                                nullptr);
  if (!src) {
    ContractCheck c = row;
    c.LastRunAt = nowRFC();
    c.Status = "error";
    c.Detail = "could not read source: " + src.error().message();
    if (auto st = saveRuleVerdictAndSync(c); !st) {
      base::Log("contract checks")
          .Warn("contract checks: persist source-read rule error",
                {{"check_id", c.ID}, {"err", st.error().message()}});
      return;
    }
    noteRuleEvalOutcome(prev, "error", "", c);
    refreshSidecar(c.ScopeType, c.ScopeID, c.FilePath);
    return;
  }
  hasSource = true;
  auto [judged, detail] =
      evaluateRuleFreshContext(base::Context::Background(), prev, src->source, src->language, row);
  std::string fp = ruleSourceFingerprint(src->source, row.Text);
  if (auto st = persistRuleVerdict(prev, judged, detail, fp, row); !st) {
    base::Log("contract checks")
        .Warn("contract checks: persist rule verdict",
              {{"check_id", row.ID}, {"err", st.error().message()}});
    return;
  }
  status = judged;
  refreshSidecar(row.ScopeType, row.ScopeID, row.FilePath);
}

}  // namespace tessivane::services
