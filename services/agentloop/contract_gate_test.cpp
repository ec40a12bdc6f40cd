#include "services/agentloop/contract_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/data/test_util.h"
#include "internal/guardian/guardian.h"
#include "internal/guardian/testing.h"
#include "services/contractchecks/contract_regressions.h"
#include "services/contractchecks/judge_model_fake_test.h"

namespace tessivane::services {
namespace {

void git(const std::string& dir, std::vector<std::string> args) {
  base::Command c;
  c.path = "git";
  c.args = {"-c", "user.name=t", "-c", "user.email=t@e", "-c", "init.defaultBranch=main"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.dir = dir;
  auto r = base::Run(base::Context::Background(), c);
  ASSERT_TRUE(r && r->Success()) << (r ? r->err : r.error().message());
}

RuleFailure failure(std::string id, std::string file, std::string text, std::string detail = "") {
  RuleFailure f;
  f.ID = std::move(id);
  f.FilePath = std::move(file);
  f.Text = std::move(text);
  f.Detail = std::move(detail);
  return f;
}

TEST(ContractGateMessage, SectionsAndLimits) {
  RuleRegressionReport only;
  only.Preexisting = {failure("p", "a.go", "old")};
  only.Summary.RulesUnaffected = 3;
  EXPECT_EQ(contractGateFailureMessage(only), "");

  RuleRegressionReport r;
  for (int i = 0; i < 10; ++i)
    r.TargetFailures.push_back(failure("t" + std::to_string(i), "a.go", "rule text\nsecond"));
  r.TargetFailures[0].Detail = "  still writes without closing  ";
  r.NewFailures = {failure("n1", "b.go", "no panics")};
  r.TargetUnchecked = {failure("u1", "", "", "judge unavailable.")};
  r.Summary.RulesError = 1;
  r.Summary.ErrorDetails = {"model overloaded\nretry"};
  r.Preexisting = {failure("p", "a.go", "old")};
  const std::string msg = contractGateFailureMessage(r);
  auto lines = base::Split(msg, "\n");
  size_t still = 0;
  for (auto l : lines) still += l.starts_with("TARGET STILL FAILING:");
  EXPECT_EQ(still, 8u);
  EXPECT_EQ(lines[0], "TARGET STILL FAILING: [a.go] rule text — still writes without closing");
  EXPECT_EQ(lines[1],
            "TARGET STILL FAILING: [a.go] rule text — the rule judge found it still failing on "
            "the candidate.");
  EXPECT_EQ(lines[8], "… and 2 more rule(s) this run must fix still fail");
  EXPECT_EQ(lines[9], "CONTRACT RULES: 1 rule(s) newly failing after this run's changes:");
  EXPECT_EQ(lines[10], "- [b.go] no panics");
  EXPECT_EQ(lines[11],
            "TARGET NOT RE-CHECKED: rule u1 — couldn't re-check it: judge unavailable. Retry "
            "verification; this is not evidence of a source-code violation.");
  EXPECT_TRUE(lines[12].starts_with("CONTRACT VERIFICATION INCOMPLETE: 1 impacted rule"));
  EXPECT_EQ(lines[13], "- model overloaded");
  EXPECT_EQ(lines[14], "(1 pre-existing failure(s) tolerated)");
  EXPECT_EQ(contractGateDisposition(msg), "rule_violation");

  EXPECT_EQ(targetRuleLabel(failure("r1", "a/b.go", " ")), "[a/b.go] rule r1");
  EXPECT_EQ(firstLine(" ééééé \nx", 3), "ééé…");
}

TEST(ContractGateMessage, Dispositions) {
  RuleRegressionReport errors;
  errors.Summary.RulesError = 1;
  errors.Summary.ErrorDetails = {"bad verdict"};
  RuleRegressionReport skipped;
  skipped.Summary.RulesSkipped = 2;
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {contractGateFailureMessage(errors), "stale_index"},
      {contractGateFailureMessage(skipped), "verification_unavailable"},
      {loopContractGateContextEvidence(base::ContextDeadlineExceeded()),
       "verification_unavailable"},
      {"  TARGET NOT RE-CHECKED: x", "verification_unavailable"},
      {"something odd", "rule_violation"},
      {"CONTRACT VERIFICATION INCOMPLETE: candidate change set is invalid: unsafe changed path "
       "\"../x\"",
       "stale_index"},
  };
  for (const auto& c : cases) EXPECT_EQ(contractGateDisposition(c.text), c.want) << c.text;
}

TEST(ContractGateBlackboard, BaselinesAndTargets) {
  nlohmann::json bb{{"contract_rules:baseline_failing_rule_ids", nlohmann::json::array()},
                    {"contract_rules:baseline_orphaned_rule_ids", {" b ", 3, "a", " "}}};
  EXPECT_FALSE(loopContractBaselineRuleIDs(bb));
  EXPECT_EQ(loopContractBaselineOrphanedRuleIDs(bb), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(sortedLoopContractBaseline(std::set<std::string>{"b", "a"}),
            (std::vector<std::string>{"a", "b"}));

  EXPECT_TRUE(loopContractTargetRules(bb).has_value());
  bb["contract_rules:target_rules"] = "{}";
  EXPECT_EQ(loopContractTargetRules(bb).error().message(), "the binding names no rule");
  bb["contract_rules:target_rules"] = 3;
  EXPECT_EQ(loopContractTargetRules(bb).error().message(), "unexpected float64");

  core::TargetRuleFixBinding b{.CheckIDs = {" r1 ", "r1", "r2"}, .Fingerprint = "f"};
  const std::string enc = encodeLoopContractTargetRules(b);
  EXPECT_EQ(enc, R"({"checkIds":[" r1 ","r1","r2"],"fingerprint":"f"})");
  bb["contract_rules:target_rules"] = enc;
  auto back = loopContractTargetRules(bb);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, b);
  EXPECT_EQ(encodeLoopContractTargetRules(core::TargetRuleFixBinding{.CheckIDs = {" "}}), "");
  // Keys in declaration order.
  EXPECT_EQ(encodeLoopContractTargetRules(core::TargetRuleFixBinding{
                .CheckIDs = {"r1"},
                .ExtractedCheckIDs = {"x"},
                .Contracts = {core::TargetRuleFixContract{.CheckID = "r1", .Severity = 2}},
                .Fingerprint = "f"}),
            R"({"checkIds":["r1"],"extractedCheckIds":["x"],"contracts":[{"checkId":"r1",)"
            R"("projectRoot":"","scopeType":"","scopeId":"","filePath":"","kind":"","text":"",)"
            R"("enabled":false,"source":"","severity":2,"blocking":false}],"fingerprint":"f"})");
  EXPECT_EQ(normalizeTargetCheckIDs({" b", "a", "b", ""}), (std::vector<std::string>{"b", "a"}));
}

class GateRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Join("proj");
    ASSERT_TRUE(base::MkdirAll(root_ + "/src"));
    ASSERT_TRUE(base::WriteFile(root_ + "/src/a.go", "package a\n\nfunc A() int { return 1 }\n"));
    ASSERT_TRUE(base::WriteFile(root_ + "/src/b.go", "package a\n\nfunc B() int { return 2 }\n"));
    git(root_, {"init", "-q"});
    git(root_, {"add", "."});
    git(root_, {"commit", "-q", "-m", "first"});
    wt_ = dir_.Join("wt");
    git(root_, {"worktree", "add", "-q", "-b", "agent", wt_});
    bb_ = std::make_shared<nlohmann::json>(
        nlohmann::json{{"contract_rules:project_root", root_}, {"touched:n1", {"src/a.go"}}});
    vc_ = {.RunID = "r1", .Workdir = wt_, .Blackboard = bb_};
  }
  LoopContractGate recording() {
    return [this](const base::Context&, const LoopContractGateRequest& req) {
      calls_++;
      seen_ = req;
      return answer_;
    };
  }
  base::TempDir dir_{"contract-gate-"};
  std::string root_, wt_;
  std::shared_ptr<nlohmann::json> bb_;
  agentloop::ValidateContext vc_;
  std::atomic<int> calls_{0};
  LoopContractGateRequest seen_;
  std::string answer_;
};

TEST_F(GateRunTest, LinkedWorktreeDiffJoinsTheTouchedLedger) {
  ASSERT_TRUE(base::WriteFile(wt_ + "/src/a.go", "package a\n\nfunc A() int { return 3 }\n"));
  ASSERT_TRUE(base::WriteFile(wt_ + "/src/b.go", "package a\n\nfunc B() int { return 4 }\n"));
  (*bb_)["contract_rules:baseline_failing_rule_ids"] = {"old"};
  auto [text, ran] = runLoopContractGateFor(base::Context::Background(), recording(), &vc_, false);
  EXPECT_TRUE(ran);
  EXPECT_EQ(text, "");
  EXPECT_EQ(seen_.Changed, (std::vector<std::string>{"src/a.go", "src/b.go"}));
  EXPECT_EQ(seen_.ProjectRoot, root_);
  EXPECT_EQ(seen_.Workdir, wt_);
  EXPECT_EQ(seen_.Baseline, (std::set<std::string>{"old"}));
  EXPECT_FALSE(seen_.PreexistingOrphans);
  EXPECT_TRUE(seen_.observe);

  // The project root itself is not a linked worktree: only the ledger counts.
  vc_.Workdir = root_;
  bb_->erase("touched:n1");
  std::tie(text, ran) =
      runLoopContractGateFor(base::Context::Background(), recording(), &vc_, false);
  EXPECT_EQ(text, kContractGateNoChanges);
}

TEST_F(GateRunTest, FailsClosed) {
  // Cancelled before the call: the gate is not asked.
  auto [cctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto [text, ran] = runLoopContractGateFor(cctx, recording(), &vc_, false);
  EXPECT_TRUE(
      text.starts_with("CONTRACT VERIFICATION INCOMPLETE: final project contract "
                       "evaluation was cancelled before every impacted rule could be "
                       "evaluated (fail-closed): context canceled"))
      << text;
  EXPECT_EQ(contractGateDisposition(text), "verification_unavailable");
  EXPECT_EQ(calls_, 0);

  std::tie(text, ran) = runLoopContractGateOverFiles(base::Context::Background(), recording(), &vc_,
                                                     {"src/a.go", "../x.go"}, false);
  EXPECT_EQ(text,
            "CONTRACT VERIFICATION INCOMPLETE: candidate change set is invalid: unsafe changed "
            "path \"../x.go\"");
  std::tie(text, ran) =
      runLoopContractGateOverFiles(base::Context::Background(), recording(), nullptr, {}, false);
  EXPECT_EQ(text, kContractGateNeedsWorkspace);

  (*bb_)["contract_rules:target_rules"] = "{}";
  std::tie(text, ran) =
      runLoopContractGateFor(base::Context::Background(), recording(), &vc_, true);
  EXPECT_TRUE(
      text.starts_with("TARGET NOT RE-CHECKED: the rules this run exists to fix could not "
                       "be read (the binding names no rule), so"))
      << text;
  EXPECT_EQ(calls_, 0);

  // A gate whose answer arrives after the context ended never passes.
  auto [late, cancelLate] = base::Context::WithCancel(base::Context::Background());
  LoopContractGate cancelling = [&](const base::Context&, const LoopContractGateRequest&) {
    cancelLate();
    return std::string();
  };
  bb_->erase("contract_rules:target_rules");
  std::tie(text, ran) = runLoopContractGateFor(late, cancelling, &vc_, false);
  EXPECT_TRUE(text.starts_with("CONTRACT VERIFICATION INCOMPLETE:")) << text;

  // The validator.
  contractRulesRegressionValidator none;
  auto r = none.Validate(base::Context::Background(), vc_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Evidence,
            "CONTRACT VERIFICATION INCOMPLETE: contract gate is not configured (fail-closed).");
  EXPECT_EQ(r->Disposition, "verification_unavailable");
  answer_ = "CONTRACT RULES: 1 rule(s) newly failing after this run's changes:\n- [a] b";
  contractRulesRegressionValidator some;
  some.gate = recording();
  r = some.Validate(base::Context::Background(), vc_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Passed);
  EXPECT_EQ(r->Name, "contract_rules_regression");
  EXPECT_EQ(r->Disposition, "rule_violation");
  answer_ = "";
  r = some.Validate(base::Context::Background(), vc_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Passed);
  EXPECT_EQ(r->Evidence, "project contract rules passed against the exact candidate worktree");
}

TEST_F(GateRunTest, InstalledGateReportsANewlyFailingRule) {
  guardian::testing::TraceCapture::Get();
  testing::FakeJudgeModel judge;
  judge.reply([](const std::string& user) { return testing::judgeReply(user, false); });
  auto g = std::make_shared<guardian::Guardian>();
  auto cfg = guardian::testing::NamedModelsConfig(
      judge.url(),
      {"tessivane-verifier-level-1", "tessivane-verifier-level-2", "tessivane-verifier-level-3"});
  ASSERT_TRUE(g->SaveConfig(base::Context::Background(), &cfg));

  auto pool = data::NewProjectPool(std::nullopt, data::testing::tempStateDirs(dir_));
  auto repo = std::make_shared<data::ContractChecksRepo>(pool);
  data::ContractCheck rule;
  rule.ID = "r1";
  rule.ProjectRoot = root_;
  rule.ScopeType = "file";
  rule.ScopeID = "src/a.go";
  rule.FilePath = "src/a.go";
  rule.Kind = "rule";
  rule.Text = "A returns 1.";
  rule.Status = "passing";
  rule.Enabled = true;
  rule.Source = "authored";
  ASSERT_TRUE(repo->Put(rule));
  ServiceDeps deps;
  deps.Guardian = g;
  deps.Repo = repo;
  deps.VerifyFns = std::make_shared<data::VerifyFunctionsRepo>(pool);
  auto svc = std::make_shared<ContractChecksService>(deps);
  svc->SetActiveRoot(root_);

  ASSERT_TRUE(base::WriteFile(wt_ + "/src/a.go", "package a\n\nfunc A() int { return 3 }\n"));
  auto reg = newLoopValidators(nullptr, {}, g,
                               {loopValidatorOptions{.ContractGate = newLoopContractGate(svc)}});
  auto v = reg->Build("contract_rules_regression", nullptr);
  ASSERT_TRUE(v && *v);
  bb_->erase("touched:n1");  // the worktree diff alone names the change
  auto r = (*v)->Validate(base::Context::Background(), vc_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Passed);
  EXPECT_TRUE(r->Evidence.starts_with(
      "CONTRACT RULES: 1 rule(s) newly failing after this run's changes:\n- [src/a.go] A returns "
      "1."))
      << r->Evidence;
  EXPECT_EQ(r->Disposition, "rule_violation");
  // The merge statistics saw the report.
  EXPECT_NE((*bb_)["services/agentloop/merge-stats"].get<std::string>().find("\"r1\""),
            std::string::npos);

  // Cancelled: the fail-closed text, never a pass.
  auto [cctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  r = (*v)->Validate(cctx, vc_);
  ASSERT_TRUE(r);
  EXPECT_NE(r->Evidence.find("was cancelled"), std::string::npos);
  EXPECT_EQ(r->Disposition, "verification_unavailable");
  svc.reset();
  pool->CloseAll();
}

// A deadline that passes while the rules are evaluated fails closed even though the report the
// evaluation produced is clean; the observer still saw that report once.
TEST_F(GateRunTest, DeadlineDuringEvaluationFailsClosedOnACleanReport) {
  auto pool = data::NewProjectPool(std::nullopt, data::testing::tempStateDirs(dir_));
  ServiceDeps deps;
  deps.Guardian = std::make_shared<guardian::Guardian>();
  deps.Repo = std::make_shared<data::ContractChecksRepo>(pool);
  deps.VerifyFns = std::make_shared<data::VerifyFunctionsRepo>(pool);
  auto svc = std::make_shared<ContractChecksService>(deps);
  svc->SetActiveRoot(root_);
  // Long enough for the evaluation of a project without rules to finish first.
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  int observed = 0;
  std::string reportText = "unset";
  auto gate = newLoopContractGate(
      svc, [&, ctx = ctx](const LoopContractGateRequest&, const RuleRegressionReport& report) {
        ++observed;
        reportText = contractGateFailureMessage(report);
        // The evaluation outlives the deadline.
        while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      });
  const std::string text =
      gate(ctx, LoopContractGateRequest{.ProjectRoot = " . ", .Workdir = wt_, .Changed = {"src/a.go"}});
  cancel();
  EXPECT_EQ(text,
            "CONTRACT VERIFICATION INCOMPLETE: final project contract evaluation timed out before "
            "every impacted rule could be evaluated (fail-closed).");
  EXPECT_EQ(observed, 1);
  EXPECT_EQ(reportText, "");
  svc.reset();
  pool->CloseAll();
}

}  // namespace
}  // namespace tessivane::services
