// Rule recommendation, rule generation for a file, and the queries the agent bus makes of the
// contract-checks service.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/filepath.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/indexer/core/core.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

constexpr int kRecommendFiles = 4;
constexpr int kRecommendRulesPerFile = 2;

std::mutex& contractChecksGenerateMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

const std::set<std::string>& setupCommandAllowlist() {
  static const std::set<std::string> cmds = {"go mod tidy",
                                             "go mod download",
                                             "pnpm install",
                                             "pnpm i",
                                             "npm install",
                                             "npm ci",
                                             "yarn install",
                                             "yarn",
                                             "pip install -r requirements.txt",
                                             "python -m pip install -r requirements.txt",
                                             "python3 -m pip install -r requirements.txt"};
  return cmds;
}

bool isRecommendableSource(std::string_view pathIn) {
  std::string p = base::ToLower(base::ReplaceAll(pathIn, "\\", "/"));
  if (base::HasPrefix(p, ".") || p.find("/.") != std::string::npos) return false;
  for (auto seg : base::Split(p, "/"))
    if (seg == "node_modules" || seg == "dist" || seg == "build" || seg == "vendor" ||
        seg == "out" || seg == ".git")
      return false;
  for (std::string_view marker :
       {".test.", ".spec.", "_test.", ".d.ts", ".config.", ".min.", "generated", "mock"})
    if (p.find(marker) != std::string::npos) return false;
  return indexer::core::IsStaticAnalysisPath(p);
}

std::vector<std::string> rankRecommendFiles(
    const std::vector<std::string>& paths,
    const std::map<std::string, std::vector<indexer::core::SymbolRecord>>& byFile, int limit) {
  std::vector<std::pair<std::string, size_t>> ranked;
  for (const auto& p : paths) {
    if (!isRecommendableSource(p)) continue;
    auto it = byFile.find(p);
    ranked.emplace_back(p, it == byFile.end() ? 0 : it->second.size());
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::vector<std::string> out;
  for (const auto& [p, n] : ranked) {
    if (static_cast<int>(out.size()) >= limit) break;
    out.push_back(p);
  }
  return out;
}

base::OrderedJson FileRecommendations::ToJSON() const {
  base::OrderedJson j;
  j["filePath"] = FilePath;
  j["language"] = Language;
  auto rules = base::OrderedJson::array();
  for (const auto& r : Rules) rules.push_back(base::OrderedJson{{"text", r.Text}});
  j["rules"] = std::move(rules);
  return j;
}

base::Result<std::vector<ContractCheck>> ContractChecksService::generateIn(
    const base::Context& ctx, std::string_view root, std::string_view scopeType,
    std::string_view scopeID, std::string_view kind, int count) {
  if (!repo_) return base::Fail("contract checks: service storage unavailable");
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::string r(root);
  auto src = readScopeSourceForValidationAtWith(scopeType, scopeID, scopeID, r, nullptr);
  if (!src) return base::Fail(base::Wrap(src.error(), "read source for generation"));
  ASSIGN_OR_RETURN(auto texts, generateWithLLM(kind, count, src->source, src->language, scopeType,
                                               scopeID, scopeID));
  std::vector<ContractCheck> out;
  for (const auto& raw : texts) {
    std::string t(base::TrimSpace(raw));
    if (t.empty()) continue;
    ContractCheck c;
    c.ID = base::NewUUID();
    c.ProjectRoot = r;
    c.ScopeType = std::string(scopeType);
    c.ScopeID = std::string(scopeID);
    c.FilePath = std::string(scopeID);
    c.Kind = std::string(kind);
    c.Text = t;
    c.Status = "not_run";
    c.Enabled = true;
    c.Source = "generated";
    c.Position = repo_->NextPosition(r, scopeType, scopeID, kind);
    TRY_STATUS(saveAndSync(c));
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<std::vector<FileRecommendations>> ContractChecksService::RecommendRules(
    const base::Context&) {
  std::vector<FileRecommendations> out;
  std::string root = projectRoot();
  auto idx = indexerForRoot(root);
  auto snap = idx ? idx->Current() : nullptr;
  if (!snap || snap->IndexedPaths.empty()) return out;
  for (const auto& path :
       rankRecommendFiles(snap->IndexedPaths, snap->SymbolsByFile, kRecommendFiles)) {
    auto src = readScopeSourceForValidationAtWith("file", path, path, root, nullptr);
    if (!src || base::TrimSpace(src->source).empty()) continue;
    auto texts = generateWithLLM("rule", kRecommendRulesPerFile, src->source, src->language, "file",
                                 path, path);
    if (!texts) continue;
    FileRecommendations rec;
    rec.FilePath = path;
    rec.Language = src->language;
    for (const auto& t : *texts)
      if (auto tt = base::TrimSpace(t); !tt.empty()) rec.Rules.push_back({std::string(tt)});
    if (!rec.Rules.empty()) out.push_back(std::move(rec));
  }
  return out;
}

std::vector<RuleFailure> ContractChecksService::FailingRulesForRoot(std::string_view root) const {
  std::vector<RuleFailure> out;
  if (!repo_) return out;
  auto rows = repo_->ListEnabledRulesWithStatus(root, {"failing"});
  if (!rows) return out;
  for (const auto& r : *rows) out.push_back(ruleFailureFromRow(r));
  return out;
}

std::unordered_set<std::string> ContractChecksService::RegressionBaselineRuleIDsForRoot(
    std::string_view root) const {
  return regressionBaselineRuleIDsForRoot(root);
}

base::Result<std::vector<GeneratedRule>> ContractChecksService::GenerateRuleDetailsForRoot(
    const base::Context& ctx, std::string_view rootIn, std::string_view fileIn, int count) {
  std::string root(base::TrimSpace(rootIn));
  std::string file(base::TrimSpace(fileIn));
  if (root.empty() || file.empty()) return base::Fail("project root and file path are required");
  std::string clean = base::filepath::Clean(file);
  if (base::HasPrefix(file, "..") || base::HasPrefix(file, "/") || clean == ".." ||
      base::HasPrefix(clean, "../"))
    return base::Fail("file path must be project-relative");
  std::lock_guard lk(contractChecksGenerateMu());
  // The root goes to generation directly: the service's active root belongs to the window.
  ASSIGN_OR_RETURN(auto rows, generateIn(ctx, root, "file", clean, "rule", count));
  std::vector<GeneratedRule> out;
  for (const auto& r : rows) {
    auto t = base::TrimSpace(r.Text);
    if (r.Kind == "rule" && !t.empty()) out.push_back({r.ID, std::string(t)});
  }
  return out;
}

base::Result<std::vector<std::string>> ContractChecksService::GenerateRulesForRoot(
    const base::Context& ctx, std::string_view root, std::string_view file, int count) {
  ASSIGN_OR_RETURN(auto rules, GenerateRuleDetailsForRoot(ctx, root, file, count));
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.Text);
  return out;
}

void ContractChecksService::SetVerifyOrchestrator(std::shared_ptr<VerifyOrchestrator> o) {
  std::unique_lock lk(verifyOrchMu);
  verifyOrch = std::move(o);
}

std::pair<int, std::vector<std::string>> ContractChecksService::UpdateRulesForWorkspaceFiles(
    const base::Context& ctx, std::string_view root, std::string_view workspace,
    const std::vector<std::string>& files) {
  std::shared_ptr<VerifyOrchestrator> o;
  {
    std::shared_lock lk(verifyOrchMu);
    o = verifyOrch;
  }
  if (!o) return {0, {"verification pipeline is unavailable"}};
  return o->UpdateRulesForWorkspaceFiles(ctx, root, workspace, files);
}

}  // namespace tessivane::services
