// Extracted-rule reconciliation and enforcement state: the rules verification derives from the
// code are stored together with their functions' summary rows in one transaction, then pushed to
// the back end and announced; enabling and disabling a check; and how a function's summary
// follows from the verdicts of its symbol's rules.
#include <map>
#include <set>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "services/app_neighbours.h"
#include "services/contractchecks/contract_checks.h"
#include "services/contractchecks/contract_checks_sync.h"
#include "services/verification/verify_result_sync.h"

namespace tessivane::services {
namespace {

base::Logger logger() {
  return base::Log("contract checks");
}

const char* kNeedsStorage =
    "contract checks: static materialization requires contract and verification storage";

bool pendingState(std::string_view state) {
  return state == "pending_eval" || state == "pending_extraction";
}

bool extractedSymbol(const ContractCheck& c) {
  return c.Source == "extracted" && c.ScopeType == "symbol";
}

}  // namespace

// ---- Summaries ----------------------------------------------------------------------------------

verify::FindingSeverity persistedFindingSeverity(const ContractCheck& check) {
  verify::FindingSeverity f;
  f.Category = check.Category;
  if (check.Severity >= 1 && check.Severity <= 5)
    f.Level = static_cast<verify::SeverityLevel>(check.Severity);
  else
    f.Level = verify::ClassifyFinding(check.Category, "low", check.Detail).Level;
  f.Blocking = check.Blocking || f.Level > 2;
  if (f.Blocking && f.Level < 3) f.Level = 3;
  return f;
}

void applyLiveSymbolIdentity(data::VerifyFunction& f, const indexer::core::SymbolRecord& live) {
  f.LineStart = live.LineStart;
  f.LineEnd = live.LineEnd;
  if (!live.FilePath.empty()) f.FilePath = live.FilePath;
  if (!live.Name.empty()) f.Name = live.Name;
}

data::VerifyFunction summarizeExtractedChecks(const std::vector<ContractCheck>& rows,
                                              const data::VerifyFunction& stored) {
  data::VerifyFunction f = stored;
  int64_t total = 0;
  std::vector<verify::FindingSeverity> findings;
  std::string reason;
  int reasonLevel = 0;
  bool evalError = false;
  std::string errorReason;
  for (const auto& r : rows) {
    if (r.Source != "extracted" || !r.Dismissal.empty()) continue;
    ++total;
    if (isExtractedIntentSpec(r) || !r.Enabled) continue;
    if (r.Status == "failing" || r.Status == "warning") {
      auto sev = persistedFindingSeverity(r);
      findings.push_back(sev);
      if (sev.Blocking &&
          (sev.Level > reasonLevel || (sev.Level == reasonLevel && reason.empty()))) {
        reason = r.Detail.empty() ? r.Text : r.Detail;
        reasonLevel = sev.Level;
      }
    } else if (r.Status == "error") {
      evalError = true;
      if (errorReason.empty()) errorReason = r.Detail.empty() ? r.Text : r.Detail;
    }
  }
  auto agg = verify::AggregateClassifications(findings);
  f.RulesTotal = total;
  f.RulesFailing = agg.BlockingCount;
  f.RulesBlocking = agg.BlockingCount;
  f.RulesWarnings = agg.AdvisoryCount;
  f.Severity = agg.MaxLevel;
  f.RiskScore = agg.Level;
  f.PrimaryCategory = agg.PrimaryCategory;
  f.Reason = reason;
  f.UpdatedAt.clear();
  f.Signature.clear();
  f.Signer.clear();
  if (agg.BlockingCount > 0) {
    f.State = "failed";
  } else if (evalError) {
    f.State = "unknown";
    f.Reason = "Rule evaluation unavailable: " + errorReason;
  } else if (agg.AdvisoryCount > 0) {
    f.State = "warning";
  } else {
    f.State = "clean";
  }
  return f;
}

bool hasPendingExtractedRule(const std::vector<ContractCheck>& rules) {
  for (const auto& r : rules)
    if (r.Source == "extracted" && r.Enabled && !isExtractedIntentSpec(r) &&
        (r.Status == "stale" || r.Status == "not_run" || r.Status == "running"))
      return true;
  return false;
}

data::VerifyFunction summarizeDirectExtractedVerdict(const std::vector<ContractCheck>& rules,
                                                     const data::VerifyFunction& row) {
  if (pendingState(row.State)) return row;
  auto f = summarizeExtractedChecks(rules, row);
  if (f.State == "clean" && hasPendingExtractedRule(rules)) {
    f.State = "pending_eval";
    f.Reason.clear();
    f.UpdatedAt.clear();
    f.Signature.clear();
    f.Signer.clear();
  }
  return f;
}

base::Status ContractChecksService::refreshExtractedFunctionSummary(std::string_view root,
                                                                    const ContractCheck& check) {
  if (!repo_ || !verifyFns_ || !extractedSymbol(check)) return base::Ok();
  ASSIGN_OR_RETURN(auto fn, verifyFns_->Get(root, check.ScopeID));
  if (!fn.Found || pendingState(fn.Function.State)) return base::Ok();
  ASSIGN_OR_RETURN(auto rows, repo_->List(root, "symbol", check.ScopeID));
  auto row = summarizeExtractedChecks(rows, fn.Function);
  if (auto [live, ok] = liveSymbolIdentity(root, check.ScopeID); ok)
    applyLiveSymbolIdentity(row, live);
  TRY_STATUS(verifyFns_->Upsert(root, row));
  enqueueVerifyFunctionSync(root, {row}, {});
  emitVerifyStatsChanged(root);
  return base::Ok();
}

// ---- Reconciliation -----------------------------------------------------------------------------

base::Result<ContractChecksService::preparedReconcile>
ContractChecksService::prepareExtractedReconcile(std::string_view root,
                                                 const std::vector<ContractCheck>& upserts,
                                                 const std::vector<std::string>& deleted) const {
  preparedReconcile out;
  if (upserts.empty() && deleted.empty()) return out;
  std::string now = nowRFC();
  std::set<std::string> seen;
  for (auto r : upserts) {
    if (r.ID.empty())
      return base::Fail("contract checks: extracted reconciliation requires check id");
    if (!seen.insert(r.ID).second) continue;
    if (r.ProjectRoot.empty()) r.ProjectRoot = std::string(root);
    if (r.ProjectRoot != root)
      return base::Fail("contract checks: extracted reconciliation cannot span project roots");
    if (r.CreatedAt.empty()) r.CreatedAt = now;
    r.UpdatedAt = now;
    out.upserts.push_back(std::move(r));
  }
  std::set<std::string> kept;
  for (const auto& id : deleted)
    if (!id.empty() && !seen.contains(id) && kept.insert(id).second) out.deletes.push_back(id);
  return out;
}

void ContractChecksService::finishExtractedReconcile(
    std::string_view root, const std::vector<ContractCheck>& upserts,
    const std::vector<std::string>& deleted) const {
  if (upserts.empty() && deleted.empty()) return;
  if (auto q = rules()) {
    if (auto st = q->EnqueueRules(projectUIDForRoot(root).first, upserts, deleted, false); !st)
      logRuleEnqueueFailure(root, upserts, deleted, st.error());
  } else {
    pushRuleMutations(upserts, {}, false);
    pushDeletes(deleted);
  }
  emitCheckUpdated(root);
}

base::Status ContractChecksService::reconcileExtractedRules(
    std::string_view root, const std::vector<ContractCheck>& upserts,
    const std::vector<std::string>& deleted) {
  if (!repo_) return base::Fail("contract checks: service storage unavailable");
  ASSIGN_OR_RETURN(auto prepared, prepareExtractedReconcile(root, upserts, deleted));
  if (prepared.upserts.empty() && prepared.deletes.empty()) return base::Ok();
  for (size_t i = 0; i < prepared.upserts.size(); ++i) {
    if (auto st = repo_->Put(prepared.upserts[i]); !st) {
      finishExtractedReconcile(
          root, {prepared.upserts.begin(), prepared.upserts.begin() + static_cast<long>(i)}, {});
      return st;
    }
  }
  for (size_t i = 0; i < prepared.deletes.size(); ++i) {
    if (auto st = repo_->Delete(root, prepared.deletes[i]); !st) {
      finishExtractedReconcile(
          root, prepared.upserts,
          {prepared.deletes.begin(), prepared.deletes.begin() + static_cast<long>(i)});
      return st;
    }
  }
  finishExtractedReconcile(root, prepared.upserts, prepared.deletes);
  return base::Ok();
}

base::Result<data::VerifySnapshot> ContractChecksService::commitExtractedMaterialization(
    std::string_view root, const std::vector<ContractCheck>& upserts,
    const std::vector<std::string>& deleted, const std::vector<data::VerifyFunction>& functions,
    const std::vector<std::string>& deletedSymbols) {
  if (!repo_ || !verifyFns_) return base::Fail(kNeedsStorage);
  ASSIGN_OR_RETURN(auto prepared, prepareExtractedReconcile(root, upserts, deleted));
  if (prepared.upserts.empty() && prepared.deletes.empty() && functions.empty() &&
      deletedSymbols.empty())
    return data::IdleVerifySnapshot(root);
  ASSIGN_OR_RETURN(auto snap, repo_->CommitExtractedMaterialization(
                                  root, verifyFns_.get(), prepared.upserts, prepared.deletes,
                                  functions, deletedSymbols));
  finishExtractedReconcile(root, prepared.upserts, prepared.deletes);
  enqueueVerifyFunctionSync(root, functions, deletedSymbols);
  emitVerifySnapshotCommitted(root, snap);
  settleDecidedSummaries(root, functions);
  return snap;
}

base::Result<data::VerifySnapshot> ContractChecksService::commitExtractedMaterializationBatch(
    std::string_view root, const std::vector<data::ExtractedFileMutation>& mutations) {
  if (!repo_ || !verifyFns_) return base::Fail(kNeedsStorage);
  std::vector<data::ExtractedFileMutation> retained;
  for (const auto& m : mutations) {
    ASSIGN_OR_RETURN(auto prepared, prepareExtractedReconcile(root, m.Upserts, m.DeleteIDs));
    data::ExtractedFileMutation p{std::move(prepared.upserts), std::move(prepared.deletes),
                                  m.Functions, m.DeleteSymbolIDs};
    if (!p.Empty()) retained.push_back(std::move(p));
  }
  if (retained.empty()) return data::IdleVerifySnapshot(root);
  ASSIGN_OR_RETURN(auto snap,
                   repo_->CommitExtractedMaterializationBatch(root, verifyFns_.get(), retained));
  auto merged = mergeBatchSync(retained);
  finishExtractedReconcile(root, merged.Upserts, merged.DeletedIDs);
  enqueueVerifyFunctionSync(root, merged.Functions, merged.DeletedSymbolIDs);
  emitVerifySnapshotCommitted(root, snap);
  for (const auto& m : retained) settleDecidedSummaries(root, m.Functions);
  return snap;
}

// ---- Enabling and disabling ---------------------------------------------------------------------

base::Result<CheckResponse> ContractChecksService::SetEnabled(const base::Context& ctx,
                                                              std::string_view id, bool enabled) {
  setActiveRoot(ctx);
  ASSIGN_OR_RETURN(auto check, setEnabledIn(projectRoot(), id, enabled));
  return CheckResponse{check};
}

base::Result<ContractCheck> ContractChecksService::setEnabledIn(std::string_view root,
                                                                std::string_view id, bool enabled) {
  if (!repo_) return base::Fail("contract checks service unavailable");
  ASSIGN_OR_RETURN(auto check, repo_->Get(root, id));
  if (enabled && !check.Dismissal.empty()) return restoreCheckIn(root, id);
  std::string r = check.ProjectRoot.empty() ? projectRoot() : check.ProjectRoot;
  auto toggled = [&](const ContractCheck& c) {
    trackEvent("contract_check_enabled_toggled",
               base::Json{{"check_id", c.ID}, {"enabled", enabled}, {"kind", c.Kind}});
  };
  if (extractedSymbol(check) && verifyFns_) {
    ContractCheck next = check;
    next.Enabled = enabled;
    next.UpdatedAt = nowRFC();
    ASSIGN_OR_RETURN(bool committed, commitExtractedEnforcement(r, next));
    if (committed) {
      toggled(next);
      return next;
    }
  }
  TRY_STATUS(repo_->SetEnabled(r, id, enabled));
  check.Enabled = enabled;
  if (auto st = refreshExtractedFunctionSummary(r, check); !st)
    logger().Warn("contract checks: refresh verification summary after toggle",
                  {{"check_id", check.ID}, {"err", st.error()}});
  pushRuleMutations({check}, {}, true);
  emitCheckUpdated(check.ProjectRoot);
  refreshSidecar(check.ScopeType, check.ScopeID, check.FilePath);
  toggled(check);
  return check;
}

}  // namespace tessivane::services
