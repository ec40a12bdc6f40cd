// Verdict persistence: dropping verdicts whose code or rule changed while they were judged,
// stamping and storing outcomes at once or through the write queue, and the per-scope tracker
// that reports committed judged verdicts once.
#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {

bool isJudgedStatus(std::string_view status) {
  return status == "passing" || status == "warning" || status == "failing";
}

ContractCheck stampRuleVerdict(std::string_view status, std::string_view detail,
                               std::string_view fingerprint, const ContractCheck& row) {
  ContractCheck c = row;
  c.Status = std::string(status);
  c.Detail = std::string(detail);
  c.SourceFingerprint = std::string(fingerprint);
  c.LastRunAt = nowRFC();
  if (c.Source == "extracted" && base::TrimSpace(c.TestName).empty() && isJudgedStatus(status))
    c.TestName = "judge:rule";
  return c;
}

void applyStale(ContractCheck& row, std::string_view source, bool usable) {
  if (row.Status == "stale") {
    row.Status = "not_run";
    row.Stale = true;
    return;
  }
  if (usable && !row.SourceFingerprint.empty() && isJudgedStatus(row.Status) &&
      ruleSourceFingerprint(source, row.Text) != row.SourceFingerprint)
    row.Stale = true;
}

bool ContractChecksService::dropStaleRuleVerdict(std::string_view fingerprint,
                                                 const ContractCheck& row) const {
  if (base::TrimSpace(fingerprint).empty()) return false;
  std::string root = row.ProjectRoot.empty() ? projectRoot() : row.ProjectRoot;
  auto src =
      readScopeSourceForValidationAtWith(row.ScopeType, row.ScopeID, row.FilePath, root, nullptr);
  if (!src || base::TrimSpace(src->source).empty()) return false;
  return ruleSourceFingerprint(src->source, row.Text) != fingerprint;
}

void ContractChecksService::afterRuleVerdictPersisted(std::string_view prior,
                                                      std::string_view prevFingerprint,
                                                      std::string_view status,
                                                      std::string_view fingerprint,
                                                      const ContractCheck& row) const {
  noteRuleEvalOutcome(prior, status, fingerprint, row);
  if (!prevFingerprint.empty() && prevFingerprint == fingerprint && isJudgedStatus(prior) &&
      isJudgedStatus(status) && prior != status)
    trackEvent(
        "rule_verdict_flip",
        ruleVerdictEventProps({{"from", std::string(prior)}, {"to", std::string(status)}}, row));
}

base::Status ContractChecksService::persistRuleVerdict(std::string_view prior,
                                                       std::string_view status,
                                                       std::string_view detail,
                                                       std::string_view fingerprint,
                                                       const ContractCheck& row) {
  if (dropStaleRuleVerdict(fingerprint, row)) return base::Ok();
  std::string prev = row.SourceFingerprint;
  ContractCheck stamped = stampRuleVerdict(status, detail, fingerprint, row);
  TRY_STATUS(saveRuleVerdictAndSync(stamped));
  afterRuleVerdictPersisted(prior, prev, status, fingerprint, stamped);
  return base::Ok();
}

void ContractChecksService::queueRuleVerdict(verifyWriteQueue* queue,
                                             std::shared_ptr<scopeVerdictTracker> tracker,
                                             std::string_view prior, std::string_view status,
                                             std::string_view detail, std::string_view fingerprint,
                                             const ContractCheck& row) {
  if (dropStaleRuleVerdict(fingerprint, row)) return;
  std::string prev = row.SourceFingerprint;
  auto prepared = prepareDirectVerdictRow(stampRuleVerdict(status, detail, fingerprint, row));
  if (!prepared) {
    base::Log("contract checks")
        .Warn("contract checks: queue rule verdict",
              {{"check_id", row.ID}, {"err", prepared.error().message()}});
    return;
  }
  bool counted = isJudgedStatus(status);
  if (tracker) tracker->add();
  queuedVerdict v;
  v.row = prepared->row;
  v.live = prepared->live;
  v.liveOK = prepared->liveOK;
  ContractCheck stored = prepared->row;
  std::string pr(prior), st(status), fp(fingerprint);
  v.committed = [this, tracker, stored, pr, st, fp, prev, counted](std::optional<base::Error> err) {
    if (!err) {
      // The queue has pushed the committed rows already.
      afterRuleVerdictPersisted(pr, prev, st, fp, stored);
      if (tracker) tracker->done(counted);
      return;
    }
    base::Log("contract checks")
        .Warn("contract checks: persist batched rule verdict",
              {{"check_id", stored.ID}, {"err", err->message()}});
    if (tracker) tracker->done(false);
  };
  if (!queue) {
    v.committed(base::Error("verify write queue: no writer for verdict"));
    return;
  }
  queue->PutVerdict(std::move(v));
}

void scopeVerdictTracker::add() {
  std::lock_guard lk(mu);
  ++pending;
}

void scopeVerdictTracker::done(bool counted) {
  {
    std::lock_guard lk(mu);
    --pending;
    if (counted) ++settled;
  }
  maybeReport();
}

void scopeVerdictTracker::seal() {
  {
    std::lock_guard lk(mu);
    sealed = true;
  }
  maybeReport();
}

void scopeVerdictTracker::maybeReport() {
  int n = 0;
  {
    std::lock_guard lk(mu);
    if (!sealed || pending > 0 || fired) return;
    fired = true;
    n = settled;
  }
  if (n > 0 && report) report(n);
}

}  // namespace tessivane::services
