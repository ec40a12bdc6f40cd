#include "services/contractchecks/contract_regressions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/sourcelang/sourcelang.h"

namespace tessivane::services {

namespace {

// Candidate sources larger than this are not judged.
constexpr size_t kMaxCandidateSource = 4 << 20;

// The bytes of a regular file at rel inside workdir, read without following a final link.
base::Result<std::string> readCandidateSource(std::string_view workdir, std::string_view rel) {
  const std::string clean = base::filepath::Clean(rel);
  if (clean.empty() || clean == "." || base::filepath::IsAbs(clean) || clean == ".." ||
      clean.starts_with("../"))
    return base::Fail("the rule names no file inside the project (" + base::Quote(rel) + ")");
  const std::string path = base::filepath::Join(workdir, clean);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail("open " + clean + ": " + std::string(std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return base::Fail(clean + " is not a regular file");
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return base::Fail("read " + clean + ": " + std::string(std::strerror(errno)));
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > kMaxCandidateSource)
      return base::Fail("candidate source exceeds the safe limit: " + clean);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool missingFile(const base::Error& err) {
  return base::Contains(err.message(), std::strerror(ENOENT));
}

}  // namespace

std::set<std::string> failingRuleIDsForRoot(const ContractChecksService* svc,
                                            std::string_view root) {
  std::set<std::string> out;
  if (!svc || !svc->repo()) return out;
  auto rows = svc->repo()->ListByProjectRoot(root);
  if (!rows) return out;
  for (const auto& r : *rows)
    if (r.Enabled && r.Status == "failing") out.insert(r.ID);
  return out;
}

void evaluateImpactedRegressionsInWorkspaceWithTargets(
    const base::Context& ctx, ContractChecksService* svc, std::string_view root,
    std::string_view workdir, const std::vector<std::string>& changed,
    const std::optional<std::set<std::string>>& baseline,
    const std::optional<std::set<std::string>>& preexisting_orphans,
    const core::TargetRuleFixBinding* targets, int limit, RuleRegressionReport* report) {
  if (!report) return;
  auto& sum = report->Summary;
  if (preexisting_orphans)
    report->PreexistingOrphanedRuleIDs.assign(preexisting_orphans->begin(),
                                              preexisting_orphans->end());
  if (!svc || !svc->repo()) {
    sum.RulesError++;
    sum.ErrorDetails.push_back("contract checks service is unavailable");
    return;
  }
  auto rows = svc->repo()->ListByProjectRoot(root);
  if (!rows) {
    sum.RulesError++;
    sum.ErrorDetails.push_back("list contract rules: " + rows.error().message());
    return;
  }
  std::set<std::string> changedSet;
  for (const auto& f : changed) changedSet.insert(base::filepath::Clean(f));
  std::set<std::string> targetIDs;
  if (targets)
    for (const auto& id : targets->CheckIDs)
      if (auto t = base::TrimSpace(id); !t.empty()) targetIDs.emplace(t);

  int judged = 0;
  for (const auto& rule : *rows) {
    if (!rule.Enabled || rule.Kind == "test") continue;
    const bool target = targetIDs.contains(rule.ID);
    const bool impacted = changedSet.contains(base::filepath::Clean(rule.FilePath));
    if (!target && !impacted) {
      sum.RulesUnaffected++;
      report->UnaffectedRuleIDs.push_back(rule.ID);
      continue;
    }
    sum.RulesTotal++;
    RuleFailure failure = ruleFailureFromRow(rule);
    if (ctx.Done() || (limit >= 0 && judged >= limit)) {
      sum.RulesSkipped++;
      report->IncompleteRuleIDs.push_back(rule.ID);
      if (target) {
        failure.Detail = "the evaluation ended before this rule was judged";
        report->TargetUnchecked.push_back(failure);
      }
      continue;
    }
    ++judged;
    auto source = readCandidateSource(workdir, rule.FilePath);
    if (!source) {
      if (target && missingFile(source.error())) {
        failure.Detail = source.error().message();
        report->TargetMissing.push_back(failure);
        continue;
      }
      sum.RulesError++;
      sum.ErrorDetails.push_back(rule.ID + ": " + source.error().message());
      report->IncompleteRuleIDs.push_back(rule.ID);
      if (target) {
        failure.Detail = source.error().message();
        report->TargetUnchecked.push_back(failure);
      }
      continue;
    }
    const std::string language(sourcelang::LanguageFromPath(rule.FilePath));
    auto [status, detail] =
        svc->evaluateRuleFreshContext(ctx, rule.Status, *source, language, rule);
    report->EvaluatedRuleIDs.push_back(rule.ID);
    failure.Detail = detail;
    if (status == "failing") {
      sum.RulesFailing++;
      sum.Failures.push_back(failure);
      if (target)
        report->TargetFailures.push_back(failure);
      else if (baseline && baseline->contains(rule.ID))
        report->Preexisting.push_back(failure);
      else
        report->NewFailures.push_back(failure);
    } else if (status == "error") {
      sum.RulesError++;
      sum.ErrorDetails.push_back(rule.ID + ": " + detail);
      report->IncompleteRuleIDs.push_back(rule.ID);
      if (target) report->TargetUnchecked.push_back(failure);
    } else if (status == "warning") {
      sum.RulesWarnings++;
    } else {
      sum.RulesPassing++;
      if ((baseline && baseline->contains(rule.ID)) || target)
        report->RepairedRuleIDs.push_back(rule.ID);
    }
  }
}

}  // namespace tessivane::services
