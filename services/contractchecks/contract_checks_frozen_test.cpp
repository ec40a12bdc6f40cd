#include "services/contractchecks/contract_checks_frozen.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/core/vocabulary.h"
#include "services/contractchecks/judge_model_fake_test.h"
#include "services/contractchecks/target_rule_fix_binding.h"

namespace tessivane::services {
namespace {

constexpr std::string_view kUserTS =
    "export function getUser(id: string): string {\n  return id.trim();\n}\n";

class FrozenTargets : public testing::FakeJudgeService {
 protected:
  void SetUp() override {
    FakeJudgeService::SetUp();
    copy_ = dir_.Join("copy");
    ASSERT_TRUE(base::MkdirAll(copy_ + "/src"));
    ASSERT_TRUE(base::WriteFile(copy_ + "/src/user.ts", kUserTS));
  }
  std::string symbolID(std::string_view text, std::string_view name) {
    auto snap = singleFileSnapshot(copy_, "src/user.ts", text);
    for (const auto& s : snap->Symbols)
      if (s.Name == name) return s.SymbolID;
    ADD_FAILURE() << "no symbol " << name;
    return "";
  }
  core::TargetRuleFixContract contract(std::string scopeType = "file") {
    core::TargetRuleFixContract c;
    c.CheckID = "r1";
    c.ProjectRoot = root_;
    c.ScopeType = std::move(scopeType);
    c.ScopeID = "src/user.ts";
    c.FilePath = "src/user.ts";
    c.Kind = "rule";
    c.Text = "getUser returns the trimmed id.";
    c.Enabled = true;
    c.Source = "authored";
    return c;
  }
  bool modelSaw(std::string_view text) {
    for (const auto& u : model_.users())
      if (u.find(text) != std::string::npos) return true;
    return false;
  }
  void link(const std::string& target, const std::string& at) {
    ASSERT_TRUE(base::RemoveAll(at));
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }

  std::string copy_;
};

TEST_F(FrozenTargets, SymbolRuleFollowsLinksOnlyInsideTheCopy) {
  auto c = contract("symbol");
  c.ScopeID = symbolID(kUserTS, "getUser");
  auto judged = svc_->evaluateFrozenTargetRuleInWorkspace(base::Context::Background(), copy_, c);
  ASSERT_TRUE(judged) << judged.error().message();
  EXPECT_EQ(judged->first, "passing");
  EXPECT_TRUE(modelSaw("return id.trim();"));

  // The file became a link to another file of the copy: that file is judged.
  ASSERT_TRUE(base::WriteFile(copy_ + "/src/real.ts", kUserTS));
  link("real.ts", copy_ + "/src/user.ts");
  judged = svc_->evaluateFrozenTargetRuleInWorkspace(base::Context::Background(), copy_, c);
  ASSERT_TRUE(judged) << judged.error().message();
  EXPECT_EQ(judged->first, "passing");

  // A link out of the copy, absolute or climbing, or a chain of 33 links, is not followed
  // (user.ts -> c2.ts -> ... -> c33.ts -> real.ts).
  std::string outside = dir_.Join("outside.ts");
  ASSERT_TRUE(base::WriteFile(outside, "export function getUser() { return 'SECRET-OUTSIDE'; }\n"));
  std::vector<std::string> targets = {outside, "../../outside.ts"};
  for (int i = 0; i < 33; ++i) {
    std::string at = copy_ + "/src/c" + std::to_string(i) + ".ts";
    ASSERT_EQ(::symlink(("c" + std::to_string(i + 1) + ".ts").c_str(), at.c_str()), 0);
  }
  ASSERT_EQ(::symlink("real.ts", (copy_ + "/src/c33.ts").c_str()), 0);
  targets.push_back("c2.ts");
  for (const auto& target : targets) {
    link(target, copy_ + "/src/user.ts");
    judged = svc_->evaluateFrozenTargetRuleInWorkspace(base::Context::Background(), copy_, c);
    ASSERT_FALSE(judged) << target;
    EXPECT_EQ(judged.error().message(),
              "src/user.ts is a link this copy of the project cannot follow")
        << target;
  }
  EXPECT_FALSE(modelSaw("SECRET-OUTSIDE"));
  // A chain of 32 links is followed.
  link("c3.ts", copy_ + "/src/user.ts");
  EXPECT_TRUE(svc_->evaluateFrozenTargetRuleInWorkspace(base::Context::Background(), copy_, c));

  // Renamed in the candidate: the function is missing.
  std::string renamed = base::ReplaceAll(kUserTS, "getUser", "fetchUser");
  link("real.ts", copy_ + "/src/user.ts");
  ASSERT_TRUE(base::WriteFile(copy_ + "/src/real.ts", renamed));
  judged = svc_->evaluateFrozenTargetRuleInWorkspace(base::Context::Background(), copy_, c);
  ASSERT_FALSE(judged);
  EXPECT_TRUE(judged.error().Is(errTargetFunctionMissing())) << judged.error().message();
  EXPECT_EQ(judged.error().message(),
            "the rule's function is not in this copy of the project with its original name and "
            "signature");
}

TEST_F(FrozenTargets, CopyReadsRefuseWhatIsNotASmallRegularFile) {
  auto missing = readFileInRoot(copy_, "src/none.ts");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(errTargetFileMissing()));
  EXPECT_EQ(missing.error().message(),
            "the rule's file is not in this copy of the project (src/none.ts)");

  ASSERT_TRUE(base::WriteFile(copy_ + "/src/big.ts", std::string(5u << 20, 'x')));
  EXPECT_EQ(readFileInRoot(copy_, "src/big.ts").error().message(),
            "src/big.ts is too large to judge (5242880 bytes)");
  ASSERT_TRUE(base::WriteFile(copy_ + "/src/edge.ts", std::string(kMaxCopyFileBytes, 'x')));
  EXPECT_EQ(readFileInRoot(copy_, "src/edge.ts")->size(), kMaxCopyFileBytes);

  // A named pipe neither blocks the open nor is read.
  ASSERT_EQ(::mkfifo((copy_ + "/src/pipe.ts").c_str(), 0600), 0);
  EXPECT_EQ(readFileInRoot(copy_, "src/pipe.ts").error().message(),
            "src/pipe.ts is not a regular file");
  EXPECT_EQ(readFileInRoot(copy_, "src").error().message(), "src is not a regular file");

  for (std::string bad : {"../proj/src/a.ts", "/etc/passwd", "  "}) {
    auto w = readTargetScopeWindow(copy_, "file", bad, "");
    ASSERT_FALSE(w) << bad;
    EXPECT_TRUE(base::HasPrefix(w.error().message(), "the rule names no file inside the project ("))
        << w.error().message();
  }
  auto dirRule = readTargetScopeWindow(copy_, "directory", "src", "");
  ASSERT_FALSE(dirRule);
  EXPECT_TRUE(dirRule.error().Is(errTargetScopeUnreadable()));

  auto w = readTargetScopeWindow(copy_, "file", "src/user.ts", "");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->language, "typescript");
  EXPECT_EQ(w->judgeFirstLine, 1);
  EXPECT_EQ(w->window, (lineRange{1, 3}));
  EXPECT_EQ(w->judgeText, kUserTS);
}

TEST_F(FrozenTargets, ContractsAreCheckedBeforeAnySourceIsRead) {
  int reads = 0;
  ContractChecksService::frozenSourceFn source =
      [&](const base::Context&,
          const ContractCheck& r) -> base::Result<std::pair<std::string, std::string>> {
    ++reads;
    EXPECT_EQ(r.ID, "r1");
    return std::make_pair(std::string("function listed() { return 'FROM-THE-READER'; }"),
                          std::string("typescript"));
  };
  struct Case {
    std::string name;
    std::function<void(core::TargetRuleFixContract&)> edit;
    std::string root;
    std::string want;
  } cases[] = {
      {"test kind", [](auto& c) { c.Kind = "test"; }, "",
       "frozen target rule contract is incomplete"},
      {"disabled", [](auto& c) { c.Enabled = false; }, "",
       "frozen target rule contract is incomplete"},
      {"blank scope id", [](auto& c) { c.ScopeID = " "; }, "",
       "frozen target rule contract is incomplete"},
      {"other root", [](auto&) {}, "/elsewhere",
       "frozen target rule belongs to a different project root"},
      {"scope", [](auto& c) { c.ScopeType = "module"; }, "",
       "unsupported frozen target scope \"module\""},
  };
  for (const auto& c : cases) {
    auto k = contract();
    c.edit(k);
    auto got = svc_->evaluateFrozenTargetRuleFrom(base::Context::Background(), c.root, source, k);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(reads, 0);

  // A directory rule is judged from the reader; the root may carry a trailing slash.
  auto dir = contract("directory");
  dir.ScopeID = "src";
  dir.FilePath = "";
  auto got =
      svc_->evaluateFrozenTargetRuleFrom(base::Context::Background(), root_ + "/", source, dir);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first, "passing");
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(modelSaw("FROM-THE-READER"));
  // ...but it cannot be read from a copy, and neither can a lock rule.
  auto fromCopy =
      svc_->evaluateFrozenTargetRuleInWorkspace(base::Context::Background(), copy_, dir);
  ASSERT_FALSE(fromCopy);
  EXPECT_TRUE(fromCopy.error().Is(errTargetScopeUnreadable()));
  auto lock = contract();
  lock.Source = "lock";
  EXPECT_TRUE(svc_->frozenTargetCopyCheck(base::Context::Background(), copy_, lock)
                  .error()
                  .Is(errTargetScopeUnreadable()));
  EXPECT_EQ(
      svc_->frozenTargetCopyCheck(base::Context::Background(), " ", contract()).error().message(),
      "no workspace to judge");
}

TEST_F(FrozenTargets, ExtractedFindingsAreJudgedAsResolutions) {
  auto c = contract();
  c.Source = "extracted";
  c.Text = "  getUser returns an untrimmed id.  ";
  auto judged = svc_->evaluateFrozenTargetRuleInWorkspace(base::Context::Background(), copy_, c);
  ASSERT_TRUE(judged) << judged.error().message();
  EXPECT_TRUE(modelSaw("Original finding: getUser returns an untrimmed id."));
  EXPECT_FALSE(modelSaw("Original failing observation"));

  auto rule = frozenExtractedFindingResolutionRule("x", " saw a space ");
  EXPECT_TRUE(base::HasSuffix(rule,
                              "Original finding: x\nOriginal failing observation selected for "
                              "this Fix (immutable context, not a new rule): saw a space"));
}

TEST_F(FrozenTargets, AReplyWithoutTheRulesVerdictIsAnError) {
  model_.reply([](const std::string&) { return std::string("<results></results>"); });
  auto judged =
      svc_->evaluateFrozenTargetRuleInWorkspace(base::Context::Background(), copy_, contract());
  ASSERT_TRUE(judged) << judged.error().message();
  EXPECT_EQ(judged->first, "error");
  EXPECT_EQ(judged->second, "could not parse validation result");
}

TEST_F(FrozenTargets, TheGateReportsATargetWhoseFileLeftTheCopyAsMissing) {
  ASSERT_TRUE(base::WriteFile(root_ + "/src/user.ts", kUserTS));
  put("t", "rule", "getUser returns the trimmed id.", "src/user.ts");
  put("kept", "rule", "other returns one.", "src/other.ts");
  ASSERT_TRUE(base::Remove(copy_ + "/src/user.ts"));
  ASSERT_TRUE(base::WriteFile(copy_ + "/src/other.ts", "export function other() { return 1; }\n"));
  core::TargetRuleFixBinding targets;
  targets.CheckIDs = {"t"};
  auto rep = svc_->evaluateImpactedRegressionsInWorkspaceWithTargets(
      base::Context::Background(), root_, copy_, {"src/other.ts"}, {}, nullptr, &targets, -1);
  ASSERT_EQ(rep.TargetMissing.size(), 1u);
  EXPECT_EQ(rep.TargetMissing[0].ID, "t");
  EXPECT_EQ(rep.TargetMissing[0].Detail,
            "the rule's file is not in this copy of the project (src/user.ts)");
  EXPECT_EQ(rep.IncompleteRuleIDs, std::vector<std::string>{"t"});
  EXPECT_TRUE(rep.TargetUnchecked.empty());
  EXPECT_EQ(rep.Summary.RulesPassing, 1);
}

TEST_F(FrozenTargets, TheCurrentSourceRefreshesASymbolsFileFirst) {
  ASSERT_TRUE(base::WriteFile(root_ + "/src/user.ts", kUserTS));
  ContractCheck rule;
  rule.ID = "r1";
  rule.ProjectRoot = root_;
  rule.ScopeType = "symbol";
  rule.ScopeID = symbolID(kUserTS, "getUser");
  EXPECT_EQ(svc_->currentFrozenTargetSource(base::Context::Background(), rule).error().message(),
            "refresh frozen symbol source: rule r1 has no owning file");
  rule.FilePath = "src/user.ts";
  EXPECT_EQ(svc_->currentFrozenTargetSource(base::Context::Background(), rule).error().message(),
            "refresh frozen symbol source: project indexer unavailable");
  // The live index is brought up to date before the symbol is read.
  indexer_ = indexer::Indexer::New(root_);
  auto src = svc_->currentFrozenTargetSource(base::Context::Background(), rule);
  ASSERT_TRUE(src) << src.error().message();
  EXPECT_NE(src->first.find("return id.trim();"), std::string::npos);
  EXPECT_EQ(src->second, "typescript");

  rule.ScopeType = "file";
  rule.ScopeID = "src/none.ts";
  rule.FilePath = "src/none.ts";
  auto missing = svc_->currentFrozenTargetSource(base::Context::Background(), rule);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      base::HasPrefix(missing.error().message(), "read current source for frozen target rule: "));
}

TEST_F(FrozenTargets, TheGateJudgesAnIntactBindingFromItsFrozenContracts) {
  ASSERT_TRUE(base::WriteFile(root_ + "/src/user.ts", kUserTS));
  ASSERT_TRUE(base::WriteFile(copy_ + "/src/other.ts", "export function other() { return 1; }\n"));
  auto live = put("t", "rule", "LIVE: getUser returns the trimmed id.", "src/user.ts");
  live.Source = "extracted";
  ASSERT_TRUE(repo_->Put(live));
  auto frozen = targetRuleFixContractFromCheck(live);
  frozen.Text = "FROZEN: getUser returns the trimmed id.";
  frozen.FailureDetail = "it returned the raw id";
  core::TargetRuleFixBinding targets;
  targets.CheckIDs = {"t"};
  targets.ExtractedCheckIDs = {"t"};
  targets.Contracts = {frozen};
  targets.Fingerprint = targetRuleFixContractFingerprintVersion(
      root_, targets.Contracts, targetRuleFixFingerprintForm::current);
  ASSERT_TRUE(targetRuleFixBindingHasFrozenContracts(root_, &targets));

  auto gate = [&] {
    return svc_->evaluateImpactedRegressionsInWorkspaceWithTargets(
        base::Context::Background(), root_, copy_, {"src/other.ts"}, {}, nullptr, &targets, -1);
  };
  auto rep = gate();
  EXPECT_TRUE(modelSaw("Original finding: FROZEN: getUser returns the trimmed id."));
  EXPECT_FALSE(modelSaw("LIVE: getUser"));
  EXPECT_EQ(rep.EvaluatedRuleIDs, std::vector<std::string>{"t"});
  EXPECT_TRUE(rep.TargetUnchecked.empty());

  // A fingerprint that no longer matches the contracts: the live row decides.
  targets.Fingerprint = std::string(64, '0');
  rep = gate();
  EXPECT_TRUE(modelSaw("LIVE: getUser returns the trimmed id."));
  EXPECT_EQ(rep.EvaluatedRuleIDs, std::vector<std::string>{"t"});
}

TEST_F(FrozenTargets, FrozenTargetsOfAnotherSourceYieldToTheLiveRowOrStandAlone) {
  ASSERT_TRUE(base::WriteFile(root_ + "/src/user.ts", kUserTS));
  ASSERT_TRUE(base::WriteFile(copy_ + "/src/other.ts", "export function other() { return 1; }\n"));
  put("kept", "rule", "LIVE-KEPT: getUser trims.", "src/user.ts");
  auto kept = contract();
  kept.CheckID = "kept";
  kept.Text = "FROZEN-KEPT: getUser trims.";
  auto gone = contract();
  gone.CheckID = "gone";
  gone.Text = "FROZEN-GONE: getUser trims.";
  core::TargetRuleFixBinding targets;
  targets.CheckIDs = {"kept", "gone", "unknown"};
  targets.Contracts = {kept, gone};
  auto rep = svc_->evaluateImpactedRegressionsInWorkspaceWithTargets(
      base::Context::Background(), root_, copy_, {"src/other.ts"}, {}, nullptr, &targets, -1);
  // Three ids for two contracts: the binding is not frozen, so only the live row is judged.
  EXPECT_TRUE(modelSaw("LIVE-KEPT"));
  EXPECT_FALSE(modelSaw("FROZEN-GONE"));
  ASSERT_EQ(rep.TargetUnchecked.size(), 2u);
  EXPECT_EQ(rep.TargetUnchecked[0].Detail, "the rule is no longer available to re-check");

  targets.CheckIDs = {"kept", "gone"};
  targets.Fingerprint = targetRuleFixContractFingerprintVersion(
      root_, targets.Contracts, targetRuleFixFingerprintForm::current);
  rep = svc_->evaluateImpactedRegressionsInWorkspaceWithTargets(
      base::Context::Background(), root_, copy_, {"src/other.ts"}, {}, nullptr, &targets, -1);
  EXPECT_FALSE(modelSaw("FROZEN-KEPT"));
  EXPECT_TRUE(modelSaw("FROZEN-GONE"));
  EXPECT_EQ(rep.EvaluatedRuleIDs, (std::vector<std::string>{"gone", "kept"}));
  EXPECT_EQ(rep.Summary.RulesError, 0);
}

TEST_F(FrozenTargets, AFrozenFileTargetOfAnotherRootIsRefused) {
  auto c = contract();
  c.ProjectRoot = dir_.Join("elsewhere");
  auto judged =
      svc_->judgeFrozenWorkspaceTarget(base::Context::Background(), root_ + "/", copy_, {}, c);
  ASSERT_FALSE(judged);
  EXPECT_EQ(judged.error().message(), "frozen target rule belongs to a different project root");
  c.ProjectRoot = root_ + "/";
  EXPECT_TRUE(svc_->judgeFrozenWorkspaceTarget(base::Context::Background(), root_, copy_, {}, c));
}

}  // namespace
}  // namespace tessivane::services
