// Authoring single rules and tests: creating, editing, re-running and deleting them, placing the
// tutorial rule, judging one rule for a swarm run that waits for the verdict, and keeping a rule
// a swarm run repaired as one of the user's own. Every operation stores first and leaves the
// judging to a background task whose outcome ends in the record's status and detail.
#include "services/contractchecks/contract_checks_authoring.h"

#include <nlohmann/json.hpp>

#include "internal/base/hash.h"
#include "internal/base/sqlite.h"
#include "internal/base/strings.h"
#include "internal/core/vocabulary.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {

bool hasRuleText(const std::vector<ContractCheck>& rows, std::string_view text) {
  auto want = base::TrimSpace(text);
  for (const auto& r : rows)
    if (r.Kind == "rule" && base::TrimSpace(r.Text) == want) return true;
  return false;
}

void ContractChecksService::rerunInBackground(std::string root, std::string id, std::string prior,
                                              bool isTest) {
  background.Go(
      [this, root = std::move(root), id = std::move(id), prior = std::move(prior), isTest] {
        if (isTest)
          runFileTests(root, id);
        else
          runValidation(root, id, prior);
      });
}

base::Result<CheckResponse> ContractChecksService::Create(
    const base::Context& ctx, std::string_view scopeType, std::string_view scopeID,
    std::string_view filePath, std::string_view kindIn, std::string_view textIn) {
  setActiveRoot(ctx);
  std::string text(base::TrimSpace(textIn));
  if (text.empty()) return base::Fail("text required");
  if (!repo_) return base::Fail("contract checks service unavailable");
  std::string root = projectRoot();
  std::string kind = kindIn == "test" ? "test" : "rule";
  ContractCheck c;
  c.Enabled = true;
  c.ID = base::NewUUID();
  c.ProjectRoot = root;
  c.ScopeType = std::string(scopeType);
  c.ScopeID = std::string(scopeID);
  c.FilePath = owningFileAt(scopeType, scopeID, filePath, root);
  c.Kind = kind;
  c.Text = text;
  c.Status = kind == "test" ? "not_run" : "running";
  c.Position = repo_->NextPosition(root, scopeType, scopeID, kind);
  c.CreatedAt = nowRFC();
  TRY_STATUS(saveAndSync(c));
  trackEvent("contract_check_created",
             base::Json{{"check_id", c.ID}, {"scope_type", c.ScopeType}, {"kind", c.Kind}});
  refreshSidecar(scopeType, scopeID, filePath);
  if (kind == "rule") {
    std::string id = c.ID;
    background.Go([this, root, id] { runValidation(root, id, "not_run"); });
  }
  return CheckResponse{std::move(c)};
}

base::Result<CheckResponse> ContractChecksService::SeedTutorialRule(const base::Context& ctx) {
  setActiveRoot(ctx);
  std::string root = projectRoot();
  if (root.empty()) return base::Fail("no active project");
  if (!repo_) return base::Fail("contract checks service unavailable");
  if (auto read = readScopeSourceAt("file", kTutorialRulePath, "", root); !read)
    return base::Fail(base::Wrap(read.error(), "tutorial file " + std::string(kTutorialRulePath) +
                                                   " not found in this project"));
  if (auto listed = repo_->List(root, "file", kTutorialRulePath)) {
    for (auto& r : *listed) {
      if (r.Kind != "rule" || base::TrimSpace(r.Text) != kTutorialRuleText) continue;
      if (r.Status != "failing" && r.Status != "running") {
        r.Status = "running";
        (void)saveAndSync(r);
        std::string id = r.ID;
        background.Go([this, root, id] { runValidation(root, id, "not_run"); });
      }
      return CheckResponse{r};
    }
  }
  ContractCheck c;
  c.Kind = "rule";
  c.Text = std::string(kTutorialRuleText);
  c.Status = "running";
  c.Enabled = true;
  c.ID = base::NewUUID();
  c.ProjectRoot = root;
  c.ScopeType = "file";
  c.ScopeID = std::string(kTutorialRulePath);
  c.FilePath = owningFileAt("file", kTutorialRulePath, "", root);
  c.Position = repo_->NextPosition(root, "file", kTutorialRulePath, "rule");
  c.CreatedAt = nowRFC();
  TRY_STATUS(saveAndSync(c));
  refreshSidecar("file", kTutorialRulePath, "");
  std::string id = c.ID;
  background.Go([this, root, id] { runValidation(root, id, "not_run"); });
  return CheckResponse{std::move(c)};
}

base::Result<CheckResponse> ContractChecksService::Update(const base::Context& ctx,
                                                          std::string_view id,
                                                          std::string_view text) {
  setActiveRoot(ctx);
  if (!repo_) return base::Fail("contract checks service unavailable");
  std::string active = projectRoot();
  ASSIGN_OR_RETURN(auto row, repo_->Get(active, id));
  if (isExtractedIntentSpec(row)) {
    ASSIGN_OR_RETURN(auto updated, updateExtractedIntentPurpose(text, row));
    return CheckResponse{std::move(updated)};
  }
  std::string prior = row.Status;
  row.Text = std::string(base::TrimSpace(text));
  row.Status = "running";
  TRY_STATUS(saveAndSync(row));
  refreshSidecar(row.ScopeType, row.ScopeID, row.FilePath);
  rerunInBackground(row.ProjectRoot.empty() ? active : row.ProjectRoot, row.ID, prior,
                    row.Kind == "test");
  return CheckResponse{std::move(row)};
}

base::Result<CheckResponse> ContractChecksService::Run(const base::Context& ctx,
                                                       std::string_view id) {
  setActiveRoot(ctx);
  if (!repo_) return base::Fail("contract checks service unavailable");
  std::string active = projectRoot();
  ASSIGN_OR_RETURN(auto row, repo_->Get(active, id));
  if (isExtractedIntentSpec(row)) {
    if (row.Status != "asserted" || !base::TrimSpace(row.TestName).empty()) {
      row.Status = "asserted";
      row.Detail.clear();
      row.TestName.clear();
      row.LastRunAt = nowRFC();
      TRY_STATUS(saveAndSync(row));
    }
    return CheckResponse{std::move(row)};
  }
  std::string prior = row.Status;
  row.Status = "running";
  TRY_STATUS(saveAndSync(row));
  rerunInBackground(row.ProjectRoot.empty() ? active : row.ProjectRoot, row.ID, prior,
                    row.Kind == "test");
  return CheckResponse{std::move(row)};
}

base::Status ContractChecksService::Delete(std::string_view id) {
  if (!repo_) return base::Fail("contract checks service unavailable");
  std::string active = projectRoot();
  auto row = repo_->Get(active, id);
  if (!row) return base::Ok();
  return Delete(row->ProjectRoot.empty() ? active : row->ProjectRoot, id);
}

base::Result<std::pair<std::string, std::string>> ContractChecksService::ReevaluateAndAwait(
    const base::Context&, std::string_view projectRootIn, std::string_view id) {
  if (!repo_) return base::Fail("contract checks service unavailable");
  std::string given(base::TrimSpace(projectRootIn));
  std::string active = projectRoot();
  auto row = repo_->Get(given, id);
  if (!row) {
    auto again = repo_->Get(active, id);
    if (!again) return std::unexpected(row.error());
    row = std::move(again);
  }
  std::string root = row->ProjectRoot.empty() ? active : row->ProjectRoot;
  if (row->Kind != "test" && row->ScopeType == "symbol") {
    std::string owner(base::TrimSpace(row->FilePath));
    if (owner.empty())
      return base::Fail("refresh symbol source for re-evaluation: check " + row->ID +
                        " has no owning file");
    auto idx = indexerForRoot(root);
    if (!idx)
      return base::Fail("refresh symbol source for re-evaluation: project indexer unavailable");
    if (auto st = idx->RebuildPaths({owner}); !st)
      return base::Fail(
          base::Wrap(st.error(), "refresh symbol source for re-evaluation (" + owner + ")"));
  }
  if (row->Kind == "test")
    runFileTests(root, row->ID);
  else
    runValidation(root, row->ID, row->Status);
  auto after = repo_->Get(root, id);
  if (!after) {
    after = repo_->Get(given, id);
    if (!after) return std::unexpected(after.error());
  }
  return std::pair{after->Status, after->Detail};
}

base::Status ContractChecksService::PersistSwarmFixedRuleAsAuthored(
    std::string_view rootIn, std::string_view status, std::string_view detail,
    const core::TargetRuleFixContract& contract) {
  if (!repo_) return base::Fail("contract checks service unavailable");
  std::string root(base::TrimSpace(rootIn));
  if (root.empty()) root = std::string(base::TrimSpace(contract.ProjectRoot));
  if (root.empty() || base::TrimSpace(contract.CheckID).empty() ||
      base::TrimSpace(contract.Text).empty())
    return base::Fail("swarm-fixed rule contract is incomplete");
  std::string now = nowRFC();
  auto found = repo_->Get(root, contract.CheckID);
  ContractCheck c;
  if (found) {
    c = std::move(*found);
    c.Source = "authored";
    c.Enabled = true;
    c.Status = std::string(status);
    c.Detail = std::string(base::TrimSpace(detail));
    c.Text = contract.Text;
    c.LastRunAt = now;
    if (base::TrimSpace(c.ProjectRoot).empty()) c.ProjectRoot = root;
  } else if (found.error().Is(base::ErrNoRows())) {
    c.Enabled = true;
    c.Source = "authored";
    c.ID = contract.CheckID;
    c.ProjectRoot = root;
    c.ScopeType = contract.ScopeType;
    c.ScopeID = contract.ScopeID;
    c.FilePath = contract.FilePath;
    c.Text = contract.Text;
    c.RuleHash = contract.RuleHash;
    c.Category = contract.Category;
    c.Severity = contract.Severity;
    c.Blocking = contract.Blocking;
    c.Kind = base::TrimSpace(contract.Kind).empty() ? "rule" : contract.Kind;
    c.Status = std::string(status);
    c.Detail = std::string(base::TrimSpace(detail));
    c.Position = repo_->NextPosition(root, c.ScopeType, c.ScopeID, c.Kind);
    c.CreatedAt = now;
    c.LastRunAt = now;
  } else {
    return std::unexpected(found.error());
  }
  return saveAndSync(std::move(c));
}

}  // namespace tessivane::services
