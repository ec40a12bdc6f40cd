// Sample rules seeded into the starter projects: each row of the catalogue is added once to a
// project that holds its file, and handed to the judge.
#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "services/contractchecks/contract_checks.h"
#include "services/contractchecks/contract_checks_authoring.h"

namespace tessivane::services {
namespace {

// One lock for the whole program: seedings of one or several roots run one after another.
std::mutex& seedingMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void ContractChecksService::SetSeedJudge(
    std::function<void(std::string_view root, std::string_view id)> judge) {
  std::lock_guard lk(hooksMu);
  seedJudge = std::move(judge);
}

base::Result<int> ContractChecksService::SeedSampleRules(const base::Context& ctx) {
  setActiveRoot(ctx);
  return SeedSampleRulesForRoot(projectRoot());
}

base::Result<int> ContractChecksService::SeedSampleRulesForRoot(std::string_view rootIn) {
  std::string root(rootIn);
  if (!repo_ || base::TrimSpace(root).empty()) return 0;
  std::vector<std::string> created;
  {
    std::lock_guard lk(seedingMu());
    for (const auto& sample : sampleRuleCatalog()) {
      auto read = readScopeSourceAt("file", sample.ScopeID, "", root);
      if (!read) continue;
      auto listed = repo_->List(root, "file", sample.ScopeID);
      if (!listed || hasRuleText(*listed, sample.Text)) continue;
      ContractCheck c;
      c.Kind = "rule";
      c.Status = "not_run";
      c.Enabled = true;
      c.ID = base::NewUUID();
      c.ProjectRoot = root;
      c.ScopeType = "file";
      c.ScopeID = std::string(sample.ScopeID);
      c.FilePath = owningFileAt("file", sample.ScopeID, "", root);
      c.Text = std::string(sample.Text);
      c.SourceFingerprint = ruleSourceFingerprint(read->source, c.Text);
      c.Position = repo_->NextPosition(root, "file", sample.ScopeID, "rule");
      c.CreatedAt = nowRFC();
      if (!repo_->Save(c)) continue;
      created.push_back(c.ID);
    }
  }
  for (const auto& id : created) judgeSeededRule(root, id);
  if (!created.empty()) emitCheckUpdated(root);
  return static_cast<int>(created.size());
}

void ContractChecksService::judgeSeededRule(std::string_view root, std::string_view id) {
  std::function<void(std::string_view, std::string_view)> judge;
  {
    std::lock_guard lk(hooksMu);
    judge = seedJudge;
  }
  if (judge) return judge(root, id);
  if (!g_ || !repo_) return;
  auto row = repo_->Get(root, id);
  if (!row) return;
  row->Status = "running";
  if (!repo_->Save(*row)) return;
  std::string r(root), rid(id);
  background.Go([this, r, rid] { runValidation(r, rid, "not_run"); });
}

}  // namespace tessivane::services
