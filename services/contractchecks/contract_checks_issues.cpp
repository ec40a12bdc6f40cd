// Extracted intent specs (the stated purpose a function's functionality rule is judged
// against) and the issues view of the user interface.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "internal/verify/rulegen/rulegen.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

constexpr std::string_view kFunctionalityPrefix =
    "No major logic, type, or behavioral defects relative to: ";

bool settledIntent(const ContractCheck& r) {
  return r.Status == "asserted" && base::TrimSpace(r.TestName).empty();
}

void settleIntent(ContractCheck& r) {
  r.Status = "asserted";
  r.Detail.clear();
  r.TestName.clear();
  r.LastRunAt = nowRFC();
}

}  // namespace

std::string RuleHashFor(std::string_view name, std::string_view claim, std::string_view category) {
  return rulegen::RuleHashFor(name, claim, category);
}

bool isExtractedIntentSpec(const ContractCheck& row) {
  return row.Source == "extracted" && base::EqualFold(base::TrimSpace(row.Category), "intent");
}

std::string extractedIntentClaim(const std::vector<ContractCheck>& rows) {
  for (const auto& r : rows)
    if (isExtractedIntentSpec(r) && !base::TrimSpace(r.Text).empty())
      return std::string(base::TrimSpace(r.Text));
  return "";
}

std::vector<ContractCheck> dropExtractedIntentSpecs(const std::vector<ContractCheck>& rows) {
  std::vector<ContractCheck> out;
  for (const auto& r : rows)
    if (!isExtractedIntentSpec(r)) out.push_back(r);
  return out;
}

std::vector<ContractCheck> ContractChecksService::settleExtractedIntentSpecs(
    const std::vector<ContractCheck>& rows) {
  std::vector<ContractCheck> out;
  for (const auto& r : rows) {
    if (!isExtractedIntentSpec(r)) {
      out.push_back(r);
      continue;
    }
    if (settledIntent(r)) continue;
    ContractCheck c = r;
    settleIntent(c);
    (void)saveRuleVerdictAndSync(c);
  }
  return out;
}

std::string ContractChecksService::functionNameForCheck(const ContractCheck& row) const {
  if (verifyFns_) {
    if (auto fn = verifyFns_->Get(row.ProjectRoot, row.ScopeID); fn && fn->Found) {
      if (auto n = base::TrimSpace(fn->Function.Name); !n.empty()) return std::string(n);
    }
  }
  if (auto [live, ok] = liveSymbolIdentity(row.ProjectRoot, row.ScopeID); ok) {
    if (auto n = base::TrimSpace(live.Name); !n.empty()) return std::string(n);
  }
  return std::string(base::TrimSpace(row.ScopeName));
}

base::Result<ContractCheck> ContractChecksService::updateExtractedIntentPurpose(
    std::string_view intentIn, ContractCheck row) {
  std::string intent(base::TrimSpace(intentIn));
  if (intent.empty()) return base::Fail("intent cannot be empty");
  if (intent == base::TrimSpace(row.Text)) {
    if (!settledIntent(row)) {
      settleIntent(row);
      TRY_STATUS(saveAndSync(row));
    }
    return row;
  }
  std::string name = functionNameForCheck(row);
  row.Text = intent;
  settleIntent(row);
  if (!name.empty()) row.RuleHash = RuleHashFor(name, intent, "intent");
  TRY_STATUS(saveAndSync(row));
  if (!repo_) return row;
  ASSIGN_OR_RETURN(auto scope, repo_->List(row.ProjectRoot, row.ScopeType, row.ScopeID));
  std::string claim = std::string(kFunctionalityPrefix) + intent;
  for (auto other : scope) {
    if (other.ID == row.ID || !other.Enabled || other.Source != "extracted" ||
        !base::EqualFold(base::TrimSpace(other.Category), "functionality") || other.Text == claim)
      continue;
    other.Text = claim;
    other.Status = "running";
    other.Detail.clear();
    other.TestName.clear();
    other.SourceFingerprint.clear();
    other.LastRunAt.clear();
    if (!name.empty()) other.RuleHash = RuleHashFor(name, claim, "functionality");
    TRY_STATUS(saveAndSync(other));
    std::string root = other.ProjectRoot.empty() ? projectRoot() : other.ProjectRoot;
    std::string id = other.ID;
    background.Go([this, root, id] { runValidation(root, id, "asserted"); });
  }
  refreshSidecar(row.ScopeType, row.ScopeID, row.FilePath);
  return row;
}

std::vector<std::string> normalizedFileKeys(const std::vector<std::string>& keys) {
  std::set<std::string> set;
  for (const auto& k : keys)
    if (auto t = base::TrimSpace(k); !t.empty()) set.insert(std::string(t));
  return {set.begin(), set.end()};
}

base::Result<IssuesViewResponse> ContractChecksService::IssuesView(const base::Context& ctx,
                                                                   const IssuesViewRequest& req) {
  std::string root = projectRoot();
  if (req.Hydrate) TRY_STATUS(hydrateRules(ctx, root));
  auto include = normalizedFileKeys(req.IncludeFiles);
  auto attention = normalizedFileKeys(req.AttentionFiles);
  std::string key = root;
  key.push_back('\0');
  key += base::Join(include, std::string_view("\0", 1));
  key.push_back('\x01');
  key += base::Join(attention, std::string_view("\0", 1));
  return issuesViewFlight.Do(
      key, [this, root, include, attention] { return buildIssuesView(root, include, attention); });
}

base::Result<IssuesViewResponse> ContractChecksService::buildIssuesView(
    std::string_view root, const std::vector<std::string>& include,
    const std::vector<std::string>& attention) {
  IssuesViewResponse resp;
  if (!repo_) return resp;
  ASSIGN_OR_RETURN(auto tallies, repo_->IssuesFileTallies(root));
  auto totals = data::IssuesTotalsFromTallies(tallies);
  resp.AssertedChecks = totals.Asserted;
  resp.ProvenChecks = totals.Proven;
  resp.LockedPaths = totals.LockedScopes;
  std::map<std::string, IssuesFileSummary> byKey;
  for (const auto& t : tallies) {
    IssuesFileSummary s;
    s.FilePath = t.FileKey;
    s.Checks = t.Checks;
    s.Rules = t.Rules;
    s.Tests = t.Tests;
    s.Failing = t.Failing;
    s.EvaluationErrors = t.Errors;
    s.Running = t.Running;
    s.IsLocked = t.Locked;
    resp.TotalChecks += s.Checks;
    resp.EvaluationErrors += s.EvaluationErrors;
    resp.HasRules = resp.HasRules || s.Rules > 0;
    resp.HasTests = resp.HasTests || s.Tests > 0;
    resp.AnyRunning = resp.AnyRunning || s.Running;
    byKey[s.FilePath] = s;
  }
  std::set<std::string> full(include.begin(), include.end());
  for (const auto& a : attention) {
    auto it = byKey.find(a);
    if (it == byKey.end() || (it->second.Failing == 0 && it->second.EvaluationErrors == 0))
      full.insert(a);
  }
  std::vector<std::string> problem;
  for (const auto& [k, s] : byKey)
    if ((s.Failing > 0 || s.EvaluationErrors > 0) && !full.count(k)) problem.push_back(k);
  for (auto& [k, s] : byKey) resp.Files.push_back(s);
  if (!full.empty()) {
    ASSIGN_OR_RETURN(auto rows, repo_->ListShownForFileKeys(
                                    root, std::vector<std::string>(full.begin(), full.end())));
    resp.Checks = std::move(rows);
  }
  if (!problem.empty()) {
    ASSIGN_OR_RETURN(auto rows,
                     repo_->ListShownForFileKeys(root, problem, {"failing", "error", "running"}));
    resp.Checks.insert(resp.Checks.end(), rows.begin(), rows.end());
  }
  resolveScopeNames(root, resp.Checks);
  return resp;
}

base::OrderedJson IssuesFileSummary::ToJSON() const {
  base::OrderedJson j;
  j["filePath"] = FilePath;
  j["checks"] = Checks;
  j["rules"] = Rules;
  j["tests"] = Tests;
  j["failing"] = Failing;
  j["evaluationErrors"] = EvaluationErrors;
  j["running"] = Running;
  j["isLocked"] = IsLocked;
  return j;
}

base::OrderedJson IssuesViewResponse::ToJSON() const {
  base::OrderedJson j;
  j["files"] = base::OrderedJson::array();
  for (const auto& f : Files) j["files"].push_back(f.ToJSON());
  j["checks"] = base::OrderedJson::array();
  for (const auto& c : Checks) j["checks"].push_back(c.ToJSON());
  j["totalChecks"] = TotalChecks;
  j["assertedChecks"] = AssertedChecks;
  j["provenChecks"] = ProvenChecks;
  j["evaluationErrors"] = EvaluationErrors;
  j["hasRules"] = HasRules;
  j["hasTests"] = HasTests;
  j["anyRunning"] = AnyRunning;
  j["lockedPaths"] = LockedPaths;
  return j;
}

base::OrderedJson RuleFailure::ToJSON() const {
  base::OrderedJson j;
  j["id"] = ID;
  j["filePath"] = FilePath;
  j["text"] = Text;
  j["detail"] = Detail;
  if (!Category.empty()) j["category"] = Category;
  if (Severity != 0) j["severity"] = Severity;
  j["blocking"] = Blocking;
  if (LineStart != 0) j["lineStart"] = LineStart;
  if (LineEnd != 0) j["lineEnd"] = LineEnd;
  return j;
}

RuleFailure ruleFailureFromRow(const ContractCheck& r) {
  return {r.ID,       r.FilePath, r.Text,      r.Detail, r.Category,
          r.Severity, r.Blocking, r.LineStart, r.LineEnd};
}

base::OrderedJson RuleEvalSummary::ToJSON() const {
  base::OrderedJson j;
  j["rulesTotal"] = RulesTotal;
  j["rulesPassing"] = RulesPassing;
  j["rulesWarnings"] = RulesWarnings;
  j["rulesFailing"] = RulesFailing;
  j["rulesError"] = RulesError;
  j["rulesSkipped"] = RulesSkipped;
  if (RulesUnjudged) j["rulesUnjudged"] = RulesUnjudged;
  if (RulesCached) j["rulesCached"] = RulesCached;
  if (RulesUnaffected) j["rulesUnaffected"] = RulesUnaffected;
  if (!Failures.empty()) {
    j["failures"] = base::OrderedJson::array();
    for (const auto& f : Failures) j["failures"].push_back(f.ToJSON());
  }
  if (!ErrorDetails.empty()) j["errorDetails"] = ErrorDetails;
  return j;
}

}  // namespace tessivane::services
