#include "services/contractchecks/contract_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/analytics/analytics.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/http_server.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/core/vocabulary.h"
#include "internal/data/test_util.h"
#include "internal/guardian/testing.h"
#include "services/contractchecks/judge_model_fake_test.h"

namespace tessivane::services {
namespace {

constexpr std::string_view kL1 = "tessivane-verifier-level-1";
constexpr std::string_view kL2 = "tessivane-verifier-level-2";
constexpr std::string_view kL3 = "tessivane-verifier-level-3";

// An OpenAI-compatible model provider on 127.0.0.1 that answers by model name: for each rule
// listed in the prompt it passes or fails the rule as the test set it up, or replies with text
// that holds no verdict.
class VerifierModels {
 public:
  struct Call {
    std::string model;
    std::vector<std::string> rules;
    int maxTokens = 0;
    size_t messages = 0;
    std::string user;
  };

  std::string url() const { return server_.url(); }
  void fail(std::string_view model, std::string_view id) {
    std::lock_guard lk(mu_);
    failing_.insert(std::string(model) + "\n" + std::string(id));
  }
  void failWith(std::string_view model, std::string_view id, std::string why) {
    std::lock_guard lk(mu_);
    failing_.insert(std::string(model) + "\n" + std::string(id));
    reasons_[std::string(model) + "\n" + std::string(id)] = std::move(why);
  }
  void pass(std::string_view model, std::string_view id) {
    std::lock_guard lk(mu_);
    failing_.erase(std::string(model) + "\n" + std::string(id));
  }
  void garbage(std::string_view model, bool on) {
    std::lock_guard lk(mu_);
    if (on)
      garbage_.insert(std::string(model));
    else
      garbage_.erase(std::string(model));
  }
  void onCall(std::function<void(const Call&)> hook) {
    std::lock_guard lk(mu_);
    onCall_ = std::move(hook);
  }
  void status(std::string_view model, int code) {
    std::lock_guard lk(mu_);
    status_[std::string(model)] = code;
  }
  void introduced(std::string ruleText, bool value) {
    std::lock_guard lk(mu_);
    introduced_[std::move(ruleText)] = value;
  }
  std::vector<std::string> generated() {
    std::lock_guard lk(mu_);
    return generated_;
  }
  int anchorCalls() {
    std::lock_guard lk(mu_);
    return anchorCalls_;
  }
  void correctionPasses(bool on) {
    std::lock_guard lk(mu_);
    correctionPasses_ = on;
  }
  std::vector<Call> takeCalls() {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }

 private:
  base::ServerResponse answer(const testing::ModelCall& in) {
    Call call;
    call.model = in.model;
    call.maxTokens = in.maxTokens;
    call.messages = in.messages;
    call.user = in.firstUser;
    call.rules = testing::judgedRuleIDs(call.user);
    const std::string& user = call.user;
    std::function<void(const Call&)> hook;
    {
      std::lock_guard lk(mu_);
      hook = onCall_;
    }
    if (hook) hook(call);
    int status = 200;
    {
      std::lock_guard lk(mu_);
      if (auto it = status_.find(call.model); it != status_.end()) status = it->second;
    }
    if (status != 200) {
      std::lock_guard lk(mu_);
      calls_.push_back(call);
      return base::ServerResponse{status, {}, R"({"error":{"message":"model overloaded"}})"};
    }
    std::string content;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(call);
      if (base::HasPrefix(user, "Propose ")) {
        auto file = user.substr(0, user.find('\n'));
        file = file.substr(file.rfind(' ') + 1);
        if (!file.empty() && file.back() == '.') file.pop_back();
        generated_.push_back(file);
        content = "{\"items\": [\"" + file + " returns a value.\", \"  \"]}";
      } else if (base::HasPrefix(user, "You verify whether a code change INTRODUCED")) {
        ++anchorCalls_;
        bool introduced = true;
        for (const auto& [text, value] : introduced_)
          if (user.find("Rule: " + text + "\n") != std::string::npos) introduced = value;
        content = std::string("The change is judged. {\"introduced\": ") +
                  (introduced ? "true" : "false") + ", \"reason\": \"ok\"}";
      } else if (garbage_.count(call.model)) {
        content = "I looked at it and it seems fine overall.";
      } else {
        content = "<results>";
        for (const auto& id : call.rules) {
          bool pass = !failing_.count(call.model + "\n" + id) ||
                      (correctionPasses_ && call.messages == 3);
          std::string why = pass ? "The code does what the rule states."
                                 : "The handler writes without closing the file.";
          if (auto it = reasons_.find(call.model + "\n" + id); it != reasons_.end())
            why = it->second;
          content += "<item id=\"" + id + "\" pass=\"" + (pass ? "true" : "false") +
                     "\"><facts>- checked the body</facts><why>" + why + "</why>" +
                     (pass ? "" : "<evidence line=\"2\">return 1</evidence>") + "</item>";
        }
        content += "</results>";
      }
    }
    return testing::completionResponse(content);
  }

  std::mutex mu_;
  std::set<std::string> failing_;
  std::set<std::string> garbage_;
  std::map<std::string, std::string> reasons_;
  std::map<std::string, int> status_;
  std::function<void(const Call&)> onCall_;
  bool correctionPasses_ = false;
  std::map<std::string, bool> introduced_;
  int anchorCalls_ = 0;
  std::vector<std::string> generated_;
  std::vector<Call> calls_;
  testing::LoopbackModel server_{[this](const testing::ModelCall& call) { return answer(call); }};
};

void git(const std::string& dir, std::vector<std::string> args) {
  base::Command c;
  c.path = "git";
  c.args = {"-c", "user.name=t", "-c", "user.email=t@e", "-c", "init.defaultBranch=main"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.dir = dir;
  auto r = base::Run(base::Context::Background(), c);
  ASSERT_TRUE(r && r->Success()) << (r ? r->err : r.error().message());
}

class ServiceTest : public testing::ContractChecksServiceTest {
 protected:
  void SetUp() override {
    ContractChecksServiceTest::SetUp();
    if (HasFatalFailure()) return;
    analytics_ = analytics::New("phc_key", intake_.url(), "1.2.3", "b42", "anon-1",
                                std::chrono::milliseconds(0), std::nullopt, false);
    analytics::SetDefault(analytics_);
  }
  void TearDown() override {
    svc_.reset();
    analytics::SetDefault(nullptr);
    setEvalHoldClock(nullptr);
    ContractChecksServiceTest::TearDown();
  }
  std::string modelURL() override { return models_.url(); }
  std::vector<std::string> verifierModels() override {
    return {std::string(kL1), std::string(kL2), std::string(kL3)};
  }
  void prepareRoot() override {
    ASSERT_TRUE(base::WriteFile(root_ + "/src/a.go", "package a\n\nfunc A() int { return 1 }\n"));
    git(root_, {"init", "-q"});
    git(root_, {"add", "."});
    git(root_, {"commit", "-q", "-m", "first"});
  }
  // Sends every queued analytics event to the intake.
  void flushEvents() {
    analytics::SetDefault(nullptr);
    ASSERT_TRUE(analytics_->Close());
  }

  ContractCheck rule(std::string id, std::string text, std::string file = "src/a.go") {
    return put(std::move(id), "rule", std::move(text), std::move(file));
  }
  void judgeFile(const std::vector<std::string>& ids, std::string prev = "not_run") {
    std::vector<ruleRunJob> jobs;
    for (const auto& id : ids) jobs.push_back({id, prev, ""});
    svc_->runRuleValidationsWithEvidenceGated(root_, "file", "src/a.go", "src/a.go", jobs, nullptr);
  }

  VerifierModels models_;
  testing::Intake intake_;
  std::shared_ptr<analytics::Client> analytics_;
};

std::string longText(int n) {
  std::string t = "Rule " + std::to_string(n) + ": ";
  while (t.size() < 1100) t += "the function returns a stable value and never panics. ";
  return t.substr(0, 1100);
}

TEST_F(ServiceTest, JudgeIdentityNamesTheThreeLanes) {
  EXPECT_EQ(svc_->ruleJudgeIdentity(),
            "rule-judge/r1/v3/e2|l1=tessivane-verifier-level-1@65536|l2=tessivane-verifier-level-2@"
            "65536|l3=tessivane-verifier-level-3@65536");
  // Without the two stronger verifiers (and no architect), the primary model confirms itself
  // and there is no tie-break lane.
  auto cfg = g_->GetConfig();
  cfg.LLMModels.resize(1);
  ASSERT_TRUE(g_->SaveConfig(base::Context::Background(), &cfg));
  EXPECT_EQ(svc_->escalationModelID(), kL1);
  EXPECT_EQ(svc_->tiebreakModelID(kL1, kL1), "");
  EXPECT_EQ(svc_->ruleJudgeIdentity(),
            "rule-judge/r1/v3/e2|l1=tessivane-verifier-level-1@65536|l2=tessivane-verifier-level-1@"
            "65536|l3=@" +
                std::to_string(llm::InferContextWindow("")));
}

TEST_F(ServiceTest, LongRulesGoToTheJudgeInChunksOfThree) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 7; ++i) {
    ids.push_back("r" + std::to_string(i));
    rule(ids.back(), longText(i));
  }
  judgeFile(ids);
  auto calls = models_.takeCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].rules, (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(calls[1].rules, (std::vector<std::string>{"r4", "r5", "r6"}));
  EXPECT_EQ(calls[2].rules, (std::vector<std::string>{"r7"}));
  for (const auto& id : ids) EXPECT_EQ(row(id).Status, "passing") << id;
  EXPECT_TRUE(base::HasSuffix(row("r1").Detail, "_Passed on a single evaluation._"));
}

TEST_F(ServiceTest, ShortRulesShareOneCallWithAdaptiveOutputBudget) {
  std::vector<std::string> ids = {"s1", "s2", "s3", "s4"};
  for (const auto& id : ids) rule(id, "The function " + id + " returns an int.");
  judgeFile(ids);
  auto calls = models_.takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].model, kL1);
  EXPECT_EQ(calls[0].rules.size(), 4u);
  EXPECT_EQ(calls[0].maxTokens, 1152);
  EXPECT_EQ(calls[0].messages, 2u);
}

TEST_F(ServiceTest, ConfirmationLadderStoresAndReconfirms) {
  auto source = base::ReadFile(root_ + "/src/a.go");
  ASSERT_TRUE(source);
  rule("confirmed", "A closes every file it opens.");
  rule("disputed", "A never writes to a file.");
  models_.fail(kL1, "confirmed");
  models_.fail(kL2, "confirmed");
  models_.fail(kL1, "disputed");

  judgeFile({"confirmed", "disputed"});
  auto c = row("confirmed");
  EXPECT_EQ(c.Status, "failing");
  EXPECT_EQ(c.SourceFingerprint, ruleSourceFingerprint(*source, c.Text));
  EXPECT_TRUE(base::HasPrefix(c.SourceFingerprint, "sha256:"));
  EXPECT_TRUE(
      base::HasSuffix(c.Detail, "_Confirmed by 2 independent evaluations of the same evidence._"))
      << c.Detail;
  EXPECT_NE(c.Detail.find("- L2: `return 1`"), std::string::npos) << c.Detail;
  auto d = row("disputed");
  EXPECT_EQ(d.Status, "passing");
  EXPECT_TRUE(base::HasSuffix(d.Detail,
                              "_Two evaluations disagreed; a third, independent evaluation judged "
                              "this rule passing._"))
      << d.Detail;
  auto calls = models_.takeCalls();
  std::map<std::string, int> perModel;
  for (const auto& call : calls) perModel[call.model]++;
  EXPECT_EQ(perModel[std::string(kL1)], 1);
  EXPECT_EQ(perModel[std::string(kL2)], 2);
  EXPECT_EQ(perModel[std::string(kL3)], 1);

  // The unchanged failing rule is re-confirmed by the primary lane alone.
  judgeFile({"confirmed"}, "failing");
  calls = models_.takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].model, kL1);
  c = row("confirmed");
  EXPECT_EQ(c.Status, "failing");
  EXPECT_TRUE(base::HasSuffix(
      c.Detail, "_Re-confirmed by a fresh evaluation of an already-confirmed failure._"))
      << c.Detail;

  flushEvents();
  auto tiebreak = intake_.events("rule_verdict_tiebreak");
  ASSERT_EQ(tiebreak.size(), 1u);
  EXPECT_EQ(tiebreak[0]["properties"]["resolved"], "passing");
  EXPECT_EQ(tiebreak[0]["properties"]["tiebreak_model"], kL3);
  EXPECT_EQ(tiebreak[0]["properties"]["check_id"], "disputed");
  EXPECT_EQ(tiebreak[0]["properties"]["file_ext"], ".go");
  EXPECT_EQ(intake_.events("rule_verdict_unstable").size(), 1u);
}

TEST_F(ServiceTest, UnparseableRepliesAreHeldWithGrowingBackOff) {
  base::Time now = base::ParseRFC3339("2026-05-01T10:00:00Z").value();
  setEvalHoldClock([&now] { return now; });
  rule("p1", "A returns one.");
  models_.garbage(kL1, true);

  auto retry = [&] {
    auto h = repo_->GetEvalHold(root_, "p1");
    EXPECT_TRUE(h && h->Found);
    return h && h->Found ? h->Hold.RetryAfter : std::string();
  };
  judgeFile({"p1"});
  auto r = row("p1");
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Detail, "could not parse validation result");
  EXPECT_EQ(retry(), "2026-05-01T11:00:00Z");
  auto held = svc_->rulesNeedingVerifyEvalIn(root_, nullptr);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->empty());
  // A change that reaches the rule selects it anyway.
  std::unordered_set<std::string> changed = {"src/a.go"};
  auto touched = svc_->rulesNeedingVerifyEvalIn(root_, &changed);
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->size(), 1u);

  judgeFile({"p1"}, "error");
  EXPECT_EQ(retry(), "2026-05-02T10:00:00Z");
  judgeFile({"p1"}, "error");
  EXPECT_EQ(retry(), "9999-12-31T23:59:59Z");

  // A changed source starts again at the first attempt.
  ASSERT_TRUE(base::WriteFile(root_ + "/src/a.go", "package a\n\nfunc A() int { return 2 }\n"));
  judgeFile({"p1"}, "error");
  EXPECT_EQ(retry(), "2026-05-01T11:00:00Z");
  EXPECT_EQ(repo_->GetEvalHold(root_, "p1")->Hold.Attempts, 1);

  // A new judge identity makes the hold ineffective.
  auto cfg = g_->GetConfig();
  cfg.LLMModels.pop_back();
  ASSERT_TRUE(g_->SaveConfig(base::Context::Background(), &cfg));
  held = svc_->rulesNeedingVerifyEvalIn(root_, nullptr);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->size(), 1u);

  // A passing verdict clears the hold.
  models_.garbage(kL1, false);
  judgeFile({"p1"}, "error");
  EXPECT_EQ(row("p1").Status, "passing");
  auto gone = repo_->GetEvalHold(root_, "p1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->Found);
}

TEST_F(ServiceTest, LockedFileFailsWhenEditedAndGuardsWrites) {
  auto resp = svc_->LockFile(base::Context::Background(), "./src/a.go");
  ASSERT_TRUE(resp) << resp.error().message();
  std::string in = "lock";
  in.push_back('\0');
  in += root_;
  in.push_back('\0');
  in += "src/a.go";
  auto digest = base::Sha256(in);
  std::string want = "lock_" + base::HexEncode(std::span<const uint8_t>(digest.data(), 12));
  EXPECT_EQ(resp->Check.ID, want);
  EXPECT_EQ(resp->Check.Status, "passing");
  EXPECT_EQ(resp->Check.Source, "lock");
  EXPECT_EQ(svc_->LockedFilesForRoot(root_), std::vector<std::string>{"src/a.go"});

  ASSERT_TRUE(base::WriteFile(root_ + "/src/a.go", "package a\n// edited\n"));
  svc_->runValidation(root_, want, "passing");
  auto r = row(want);
  EXPECT_EQ(r.Status, "failing");
  EXPECT_EQ(
      r.Detail,
      "Locked file was modified:\n```\nM src/a.go\n```\nRevert the change or unlock the file.");
  EXPECT_TRUE(models_.takeCalls().empty());

  auto guard = svc_->LockWriteGuard(root_);
  for (std::string_view p : {"src/a.go", "src/../src/a.go", "./src//a.go", "src\\a.go"}) {
    auto st = guard(p);
    ASSERT_FALSE(st) << p;
    EXPECT_EQ(st.error().message(),
              "file src/a.go is LOCKED by the user and must not be modified \u2014 do not attempt "
              "to change it by other means; work within the files you are allowed to touch");
  }
  EXPECT_FALSE(guard(root_ + "/src/a.go"));
  EXPECT_TRUE(guard("src/b.go"));
  EXPECT_TRUE(guard("../proj/src/a.go"));

  ASSERT_TRUE(svc_->UnlockFile(base::Context::Background(), "src/a.go"));
  EXPECT_TRUE(guard("src/a.go"));
  EXPECT_TRUE(svc_->UnlockFile(base::Context::Background(), "src/a.go"));
}

TEST_F(ServiceTest, LocksAreEvaluatedInAgentWorktreesOfTheProjectOnly) {
  auto lock = svc_->LockFile(base::Context::Background(), "src/a.go");
  ASSERT_TRUE(lock);
  std::string wt = dir_.Join("agent-wt");
  git(root_, {"worktree", "add", "-q", wt});
  ASSERT_TRUE(base::WriteFile(wt + "/src/a.go", "package a\n// agent edit\n"));
  auto [status, detail] = evaluateLockRuleAtContext(base::Context::Background(), wt, lock->Check);
  EXPECT_EQ(status, "failing") << detail;

  // A folder whose .git file leads to a repository outside the project is not inspected.
  std::string other = dir_.Join("other");
  ASSERT_TRUE(base::MkdirAll(other));
  git(other, {"init", "-q"});
  std::string rogue = dir_.Join("rogue");
  ASSERT_TRUE(base::MkdirAll(rogue));
  ASSERT_TRUE(base::WriteFile(rogue + "/.git", "gitdir: " + other + "/.git\n"));
  std::tie(status, detail) =
      evaluateLockRuleAtContext(base::Context::Background(), rogue, lock->Check);
  EXPECT_EQ(status, "error");
}

TEST_F(ServiceTest, HiddenVerdictAdvancesItsClockAndLeavesTheIssuesView) {
  rule("h1", "A returns one.");
  ASSERT_TRUE(repo_->Put([&] {
    auto c = row("h1");
    c.Status = "failing";
    return c;
  }()));
  auto view = svc_->IssuesView(base::Context::Background(), {{"src/a.go"}, {}, false});
  ASSERT_TRUE(view) << view.error().message();
  ASSERT_EQ(view->Checks.size(), 1u);
  EXPECT_EQ(view->Files.at(0).Failing, 1);

  EXPECT_FALSE(svc_->HideCheck(base::Context::Background(), "h1", "fix_dispute"));
  auto first = svc_->HideCheck(base::Context::Background(), "h1", "false_positive");
  ASSERT_TRUE(first) << first.error().message();
  auto second = svc_->HideCheck(base::Context::Background(), "h1", "false_negative");
  ASSERT_TRUE(second);
  auto t1 = parseDismissalClock(first->Check.DismissedAt);
  auto t2 = parseDismissalClock(second->Check.DismissedAt);
  ASSERT_TRUE(t1.second && t2.second);
  EXPECT_GE(t2.first - t1.first, std::chrono::milliseconds(1));
  auto stored = row("h1");
  EXPECT_EQ(stored.Dismissal, "false_negative");
  EXPECT_FALSE(stored.Enabled);

  view = svc_->IssuesView(base::Context::Background(), {{"src/a.go"}, {}, false});
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->Checks.empty());
  auto hidden = svc_->ListHidden(base::Context::Background());
  ASSERT_TRUE(hidden);
  ASSERT_EQ(hidden->size(), 1u);

  // Restoring brings it back and judges it again.
  auto restored = svc_->RestoreCheck(base::Context::Background(), "h1");
  ASSERT_TRUE(restored);
  svc_->WaitBackground();
  EXPECT_EQ(row("h1").Status, "passing");
  EXPECT_TRUE(row("h1").Enabled);
  flushEvents();
  EXPECT_EQ(intake_.events("verification_finding_hidden").size(), 2u);
  EXPECT_EQ(intake_.events("verification_finding_restored").size(), 1u);
}

TEST_F(ServiceTest, SymbolScopesJudgeTheirWindowAndTheHostOverturnsUndefinedNames) {
  ASSERT_TRUE(base::WriteFile(root_ + "/src/b.ts",
                              "const LIMIT = 3;\n"
                              "function helper(x) {\n"
                              "  return x + LIMIT;\n"
                              "}\n"
                              "\n"
                              "export function run(n) {\n"
                              "  return helper(n);\n"
                              "}\n"));
  indexer_ = indexer::Indexer::New(root_);
  ASSERT_TRUE(indexer_->RebuildContext(base::Context::Background()));
  auto snap = indexer_->Current();
  std::string runID;
  for (const auto& s : snap->SymbolsByFile.at("src/b.ts"))
    if (s.Name == "run") runID = s.SymbolID;
  ASSERT_FALSE(runID.empty());

  ContractCheck c = rule("sym", "run returns helper's result.", "src/b.ts");
  c.ScopeType = "symbol";
  c.ScopeID = runID;
  ASSERT_TRUE(repo_->Put(c));
  models_.failWith(kL1, "sym", "helper is undefined in this scope.");
  svc_->runRuleValidationsWithEvidenceGated(root_, "symbol", runID, "src/b.ts",
                                            {{"sym", "not_run", "run"}}, nullptr);
  auto calls = models_.takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].user.find("   2| function helper(x) {\n"), std::string::npos) << calls[0].user;
  EXPECT_NE(calls[0].user.find("   8| }\n</source>"), std::string::npos) << calls[0].user;
  EXPECT_NE(calls[0].user.find("USED BINDINGS"), std::string::npos);
  EXPECT_NE(calls[0].user.find("- helper: "), std::string::npos);
  auto r = row("sym");
  EXPECT_EQ(r.Status, "passing");
  EXPECT_TRUE(base::HasPrefix(
      r.Detail,
      "Host rejected an undefined-name failure: the named binding is statically in scope."))
      << r.Detail;
}

TEST_F(ServiceTest, TransientBatchFailureStoresErrorForItsChunkOnly) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 4; ++i) {
    ids.push_back("t" + std::to_string(i));
    rule(ids.back(), longText(i));
  }
  // The first chunk's call fails; every later call succeeds.
  models_.onCall([&](const VerifierModels::Call& c) {
    models_.status(kL1, c.rules.front() == "t1" ? 400 : 200);
  });
  judgeFile(ids);
  models_.onCall(nullptr);
  std::string detail = row("t1").Detail;
  EXPECT_NE(detail.find("model overloaded"), std::string::npos) << detail;
  for (auto id : {"t1", "t2", "t3"}) {
    EXPECT_EQ(row(id).Status, "error") << id;
    EXPECT_EQ(row(id).Detail, detail) << id;
  }
  EXPECT_EQ(row("t4").Status, "passing");
  auto hold = repo_->GetEvalHold(root_, "t1");
  ASSERT_TRUE(hold && hold->Found);
  EXPECT_EQ(hold->Hold.Class, "transient");
}

TEST_F(ServiceTest, VerdictOfChangedCodeIsDropped) {
  rule("st", "A returns one.");
  models_.onCall([&](const VerifierModels::Call&) {
    ASSERT_TRUE(base::WriteFile(root_ + "/src/a.go", "package a\n\nfunc A() int { return 7 }\n"));
  });
  judgeFile({"st"});
  models_.onCall(nullptr);
  auto r = row("st");
  EXPECT_EQ(r.Status, "not_run");
  EXPECT_EQ(r.SourceFingerprint, "");
}

TEST_F(ServiceTest, InventedHTTPMethodIsCorrectedOnceOrMadeUnavailable) {
  rule("blog", "Blog posts are listed newest first.");
  models_.failWith(kL1, "blog", "The handler must use POST.");
  models_.correctionPasses(true);
  judgeFile({"blog"});
  auto calls = models_.takeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].messages, 3u);
  EXPECT_EQ(row("blog").Status, "passing");

  models_.correctionPasses(false);
  judgeFile({"blog"}, "passing");
  auto r = row("blog");
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Detail, kHTTPMethodUnavailable);
  EXPECT_EQ(repo_->GetEvalHold(root_, "blog")->Hold.RetryAfter, "9999-12-31T23:59:59Z");
}

TEST_F(ServiceTest, WriteQueueReportsCommittedVerdictsOncePerScope) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 4; ++i) {
    ids.push_back("q" + std::to_string(i));
    rule(ids.back(), longText(i));
  }
  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, int>> done;
  int starts = 0;
  verifyRuleEvalObserver obs;
  obs.OnJudgeStart = [&] {
    std::lock_guard lk(mu);
    ++starts;
  };
  obs.OnRulesDone = [&](const std::string& label, const std::string& file, const std::string&,
                        int n) {
    std::lock_guard lk(mu);
    done.emplace_back(label, file, n);
  };
  svc_->SetPersistedRuleEvalObserver(obs);
  std::vector<ruleRunJob> jobs;
  for (const auto& id : ids) jobs.push_back({id, "not_run", ""});
  auto prepared = svc_->prepareRuleScope(root_, "file", "src/a.go", "src/a.go", jobs, nullptr);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->chunkSize, 3);
  auto queue = newVerifyWriteQueue(svc_.get());
  svc_->judgePreparedRuleScope(base::Context::Background(), &*prepared, queue.get());
  queue->Flush();
  queue->Close();
  std::lock_guard lk(mu);
  EXPECT_EQ(starts, 2);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(std::get<1>(done[0]), "src/a.go");
  EXPECT_EQ(std::get<2>(done[0]), 4);
  for (const auto& id : ids) EXPECT_EQ(row(id).Status, "passing") << id;

  // Without the queue each chunk with judged verdicts reports its own count.
  done.clear();
  mu.unlock();
  judgeFile(ids, "passing");
  mu.lock();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(std::get<2>(done[0]), 3);
  EXPECT_EQ(std::get<2>(done[1]), 1);
}

TEST_F(ServiceTest, VerdictFlipOnUnchangedCodeIsReported) {
  rule("f1", "A returns one.");
  judgeFile({"f1"});
  ASSERT_EQ(row("f1").Status, "passing");
  models_.fail(kL1, "f1");
  models_.fail(kL2, "f1");
  judgeFile({"f1"}, "passing");
  ASSERT_EQ(row("f1").Status, "failing");
  flushEvents();
  auto flips = intake_.events("rule_verdict_flip");
  ASSERT_EQ(flips.size(), 1u);
  EXPECT_EQ(flips[0]["properties"]["from"], "passing");
  EXPECT_EQ(flips[0]["properties"]["to"], "failing");
}

TEST_F(ServiceTest, PrivateFilesPassInTheProjectAndFailWhenExposed) {
  auto hidden = svc_->HideFileFromAgents(base::Context::Background(), "secrets/key.pem");
  ASSERT_TRUE(hidden) << hidden.error().message();
  EXPECT_TRUE(base::HasPrefix(hidden->Check.ID, "private_"));
  EXPECT_EQ(svc_->PrivateFilesForRoot(root_), std::vector<std::string>{"secrets/key.pem"});
  EXPECT_FALSE(svc_->HideFileFromAgents(base::Context::Background(), ".git/config"));

  // An agent folder: the private path is ignored there but present on disk.
  std::string ws = dir_.Join("agent");
  ASSERT_TRUE(base::MkdirAll(ws));
  ASSERT_TRUE(base::WriteFile(ws + "/.gitignore", "secrets/\n"));
  git(ws, {"init", "-q"});
  git(ws, {"add", "."});
  git(ws, {"commit", "-q", "-m", "base"});
  auto [status, detail] =
      evaluatePrivateRuleAtContext(base::Context::Background(), ws, hidden->Check);
  EXPECT_EQ(status, "passing") << detail;
  ASSERT_TRUE(base::MkdirAll(ws + "/secrets"));
  ASSERT_TRUE(base::WriteFile(ws + "/secrets/key.pem", "k"));
  std::tie(status, detail) =
      evaluatePrivateRuleAtContext(base::Context::Background(), ws, hidden->Check);
  EXPECT_EQ(status, "failing");
  EXPECT_EQ(detail,
            "Private path secrets/key.pem was created inside the Agent sandbox and cannot "
            "be handed back to the project.");

  // A private rule whose path is unusable settles without a model.
  ContractCheck bad = rule("private_bad", "PRIVATE: ../x");
  bad.Source = "private";
  bad.ScopeID = "../x";
  ASSERT_TRUE(repo_->Put(bad));
  svc_->runRuleValidationsWithEvidenceGated(root_, "file", "../x", "../x",
                                            {{"private_bad", "not_run", ""}}, nullptr);
  EXPECT_EQ(row("private_bad").Status, "error");
  EXPECT_EQ(row("private_bad").Detail, "private-file policy path is invalid");
  EXPECT_TRUE(models_.takeCalls().empty());
  ASSERT_TRUE(svc_->ExposeFileToAgents(base::Context::Background(), "secrets/key.pem"));
  EXPECT_EQ(svc_->PrivateFilesForRoot(root_), std::vector<std::string>{"../x"});
}

TEST_F(ServiceTest, IssuesViewShowsProblemRowsOfAttentionFiles) {
  auto put = [&](std::string id, std::string file, std::string status) {
    ContractCheck c = rule(id, "rule " + id, file);
    c.Status = status;
    ASSERT_TRUE(repo_->Put(c));
  };
  put("a1", "src/a.go", "failing");
  put("a2", "src/a.go", "passing");
  put("b1", "src/b.go", "passing");
  put("c1", "src/c.go", "error");
  auto ids = [](const IssuesViewResponse& v) {
    std::vector<std::string> out;
    for (const auto& c : v.Checks) out.push_back(c.ID);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto v = svc_->IssuesView(base::Context::Background(), {{}, {"src/a.go"}, false});
  ASSERT_TRUE(v);
  EXPECT_EQ(ids(*v), (std::vector<std::string>{"a1", "c1"}));
  EXPECT_EQ(v->TotalChecks, 4);
  EXPECT_EQ(v->EvaluationErrors, 1);
  EXPECT_EQ(v->Files.size(), 3u);
  v = svc_->IssuesView(base::Context::Background(), {{"src/a.go"}, {"src/a.go"}, false});
  ASSERT_TRUE(v);
  EXPECT_EQ(ids(*v), (std::vector<std::string>{"a1", "a2", "c1"}));
  v = svc_->IssuesView(base::Context::Background(), {{}, {"src/none.go"}, false});
  ASSERT_TRUE(v);
  EXPECT_EQ(ids(*v), (std::vector<std::string>{"a1", "c1"}));
}

TEST_F(ServiceTest, RewritingAnIntentRejudgesTheEnabledFunctionalityRule) {
  auto make = [&](std::string id, std::string category, bool enabled) {
    ContractCheck c = rule(id, "old", "src/a.go");
    c.ScopeType = "symbol";
    c.ScopeID = "sym:src/a.go:A";
    c.ScopeName = "A";
    c.Source = "extracted";
    c.Category = category;
    c.Enabled = enabled;
    c.Status = category == "intent" ? "asserted" : "passing";
    EXPECT_TRUE(repo_->Put(c));
    return c;
  };
  auto intent = make("ext_intent", "intent", true);
  make("ext_fn_on", "functionality", true);
  make("ext_fn_off", "functionality", false);
  EXPECT_FALSE(svc_->updateExtractedIntentPurpose("  ", intent));
  auto updated = svc_->updateExtractedIntentPurpose(" Returns one. ", intent);
  ASSERT_TRUE(updated) << updated.error().message();
  svc_->WaitBackground();
  EXPECT_EQ(row("ext_intent").Text, "Returns one.");
  EXPECT_EQ(row("ext_intent").RuleHash, RuleHashFor("A", "Returns one.", "intent"));
  EXPECT_EQ(row("ext_fn_on").Text,
            "No major logic, type, or behavioral defects relative to: Returns one.");
  EXPECT_EQ(row("ext_fn_off").Text, "old");
}

TEST_F(ServiceTest, FileTestsStayBoundToASourceInsideTheProject) {
  // A test whose source lies outside the project is never generated or run.
  ASSERT_TRUE(base::WriteFile(dir_.Join("elsewhere.go"), "package elsewhere\n"));
  ContractCheck t = rule("test1", "A returns one", "../elsewhere.go");
  t.Kind = "test";
  ASSERT_TRUE(repo_->Put(t));
  models_.takeCalls();
  svc_->runFileTests(root_, "test1");
  auto r = row("test1");
  EXPECT_EQ(r.Status, "error");
  EXPECT_TRUE(base::HasPrefix(r.Detail, "Could not read source: ")) << r.Detail;
  EXPECT_TRUE(models_.takeCalls().empty());

  ContractCheck unbound = rule("test2", "B returns two", "");
  unbound.Kind = "test";
  unbound.ScopeID = "src/b.go";
  ASSERT_TRUE(repo_->Put(unbound));
  svc_->runFileTests(root_, "test2");
  EXPECT_EQ(row("test2").Detail, "Tests must be bound to a source file.");
}

TEST_F(ServiceTest, HidingAnExtractedRuleRederivesItsFunctionSummary) {
  data::VerifyFunction fn;
  fn.ProjectRoot = root_;
  fn.SymbolID = "sym:src/a.go:A";
  fn.FilePath = "src/a.go";
  fn.Name = "A";
  fn.State = "verified";
  fn.RulesTotal = 1;
  fn.RulesFailing = 1;
  ASSERT_TRUE(fns_->Upsert(root_, fn));
  ContractCheck c = rule("ext_0123456789abcdef01", "A never panics.");
  c.ScopeType = "symbol";
  c.ScopeID = fn.SymbolID;
  c.Source = "extracted";
  c.Category = "panic";
  c.Status = "failing";
  ASSERT_TRUE(repo_->Put(c));
  ASSERT_TRUE(svc_->HideCheck(base::Context::Background(), c.ID, "false_positive"));
  auto stored = fns_->Get(root_, fn.SymbolID);
  ASSERT_TRUE(stored && stored->Found);
  EXPECT_EQ(stored->Function.RulesTotal, 0);
  EXPECT_EQ(stored->Function.RulesFailing, 0);
  EXPECT_EQ(row(c.ID).Dismissal, "false_positive");
  EXPECT_EQ(svc_->decidedAmong(root_, {stored->Function}), std::vector<std::string>{fn.SymbolID});
  svc_->settleDecidedSummaries(root_, {stored->Function});
  EXPECT_TRUE(svc_->decidedAmong(root_, {stored->Function}).empty());
}

TEST_F(ServiceTest, PostPassEvaluationAdmitsScopesAndSettlesThroughTheQueue) {
  ASSERT_TRUE(base::WriteFile(root_ + "/src/b.go", "package a\n\nfunc B() int { return 2 }\n"));
  rule("a1", "A returns one.");
  rule("a2", "A never panics.");
  rule("b1", "B returns two.", "src/b.go");
  // Admission alone marks the scope's rules running, through the queue or in one batch.
  {
    auto queue = newVerifyWriteQueue(svc_.get());
    svc_->admitPersistedScopeRules(root_, "src/a.go", {{"a1", "not_run", ""}}, queue.get());
    queue->Flush();
    queue->Close();
    EXPECT_EQ(row("a1").Status, "running");
    svc_->admitPersistedScopeRules(root_, "src/b.go", {{"b1", "not_run", ""}}, nullptr);
    EXPECT_EQ(row("b1").Status, "running");
  }
  std::mutex mu;
  std::vector<std::pair<std::string, int>> admitted, done;
  verifyRuleEvalObserver obs;
  obs.OnAdmit = [&](const std::string&, const std::string& file, const std::string&, int n) {
    std::lock_guard lk(mu);
    admitted.emplace_back(file, n);
  };
  obs.OnRulesDone = [&](const std::string&, const std::string& file, const std::string&, int n) {
    std::lock_guard lk(mu);
    done.emplace_back(file, n);
  };
  svc_->SetPersistedRuleEvalObserver(obs);
  svc_->SetPersistedRuleEvalConcurrency(2);
  EXPECT_EQ(svc_->countRulesNeedingEval(root_), 3);
  svc_->evaluatePersistedRulesIn(base::Context::Background(), root_, nullptr);
  for (auto id : {"a1", "a2", "b1"}) EXPECT_EQ(row(id).Status, "passing") << id;
  {
    std::lock_guard lk(mu);
    std::sort(admitted.begin(), admitted.end());
    std::sort(done.begin(), done.end());
    using V = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(admitted, (V{{"src/a.go", 2}, {"src/b.go", 1}}));
    EXPECT_EQ(done, (V{{"src/a.go", 2}, {"src/b.go", 1}}));
  }
  EXPECT_EQ(models_.takeCalls().size(), 2u);

  // Everything passes on unchanged sources: nothing is selected and no model is asked.
  EXPECT_EQ(svc_->countRulesNeedingEval(root_), 0);
  svc_->evaluatePersistedRulesIn(base::Context::Background(), root_, nullptr);
  EXPECT_TRUE(models_.takeCalls().empty());

  flushEvents();
  std::string in = "tessivane/project-key/v1";
  in.push_back('\0');
  in += root_;
  std::string key = base::Sha256Hex(in).substr(0, 16);
  auto started = intake_.events("verify_rule_eval_started");
  auto completed = intake_.events("verify_rule_eval_completed");
  ASSERT_EQ(started.size(), 2u);
  ASSERT_EQ(completed.size(), 2u);
  for (const auto& e : started) EXPECT_EQ(e["properties"]["root_key"], key);
  for (const auto& e : completed) EXPECT_EQ(e["properties"]["root_key"], key);
  EXPECT_EQ(started[0]["properties"]["rules"], 3);
  EXPECT_EQ(started[0]["properties"]["scopes"], 2);
  EXPECT_EQ(started[0]["properties"]["llm_width"], 2);
  EXPECT_EQ(started[1]["properties"]["rules"], 0);
  EXPECT_TRUE(completed[0]["properties"].contains("duration_ms"));
}

TEST_F(ServiceTest, CancelledPassFinishesAdmittedScopesOnly) {
  std::vector<std::string> files = {"src/c1.go", "src/c2.go", "src/c3.go"};
  for (const auto& f : files) {
    ASSERT_TRUE(base::WriteFile(root_ + "/" + f, "package a\n\nfunc X() int { return 1 }\n"));
    rule("r-" + f, "X returns one.", f);
  }
  auto [pass, cancel] = base::Context::WithCancel(base::Context::Background());
  std::mutex mu;
  std::vector<std::string> admitted;
  verifyRuleEvalObserver obs;
  obs.OnAdmit = [&, cancel = cancel](const std::string&, const std::string& file,
                                     const std::string&, int) {
    std::lock_guard lk(mu);
    admitted.push_back(file);
    cancel();
  };
  svc_->SetPersistedRuleEvalObserver(obs);
  svc_->SetPersistedRuleEvalConcurrency(1);
  svc_->evaluatePersistedRulesIn(pass, root_, nullptr);
  std::lock_guard lk(mu);
  ASSERT_EQ(admitted.size(), 1u);
  int passing = 0, untouched = 0;
  for (const auto& f : files) {
    auto st = row("r-" + f).Status;
    passing += st == "passing";
    untouched += st == "not_run";
  }
  EXPECT_EQ(passing, 1);
  EXPECT_EQ(untouched, 2);
}

TEST_F(ServiceTest, PostPassEvaluationResetsLeftoverIntentsInsideTheFileSet) {
  ContractCheck intent = rule("intent", "A returns its input.");
  intent.Source = "extracted";
  intent.Category = "intent";
  intent.ScopeType = "symbol";
  intent.ScopeID = "sym-a";
  intent.Status = "failing";
  intent.TestName = "oracle";
  ASSERT_TRUE(repo_->Put(intent));
  ASSERT_TRUE(isExtractedIntentSpec(row("intent")));
  // A file set that touches nothing leaves the intent alone and selects nothing.
  std::unordered_set<std::string> other{"src/zzz.go"};
  EXPECT_EQ(svc_->countRulesNeedingEvalIn(root_, &other), 0);
  svc_->evaluatePersistedRulesIn(base::Context::Background(), root_, &other);
  EXPECT_EQ(row("intent").Status, "failing");
  svc_->evaluatePersistedRulesIn(base::Context::Background(), root_, nullptr);
  EXPECT_EQ(row("intent").Status, "asserted");
  EXPECT_EQ(row("intent").TestName, "");
  EXPECT_TRUE(models_.takeCalls().empty());
}

TEST_F(ServiceTest, StabilityAuditSpendsFortyFreshJudgements) {
  std::vector<ContractCheck> rows;
  for (int i = 0; i < 100; ++i) {
    auto r = rule("audit" + std::to_string(100 + i), "A returns one (" + std::to_string(i) + ").");
    r.Status = "passing";
    r.SourceFingerprint = "sha256:old";
    ASSERT_TRUE(repo_->Put(r));
    rows.push_back(r);
  }
  auto sum = svc_->evaluateRuleChecks(base::Context::Background(), rows);
  EXPECT_EQ(sum.RulesTotal, 100);
  EXPECT_EQ(sum.RulesPassing, 40);
  EXPECT_EQ(sum.RulesSkipped, 60);
  EXPECT_EQ(sum.ToJSON()["rulesSkipped"], 60);
  EXPECT_EQ(models_.takeCalls().size(), 40u);
  // The judged rules are now reused; the rest are judged in the next call.
  auto again = svc_->EvaluateAll(base::Context::Background());
  EXPECT_EQ(again.RulesCached, 40);
  EXPECT_EQ(again.RulesSkipped, 20);
  EXPECT_EQ(again.RulesPassing, 80);
}

TEST_F(ServiceTest, VerifierLaneTimeoutIsRememberedUntilTheCatalogueChanges) {
  setVerifierLaneWait(std::chrono::milliseconds(20));
  auto cfg = g_->GetConfig();
  cfg.LLMModels.clear();
  cfg.DefaultModelID.clear();
  cfg.LLMProviders.clear();
  ASSERT_TRUE(g_->SaveConfig(base::Context::Background(), &cfg));
  EXPECT_FALSE(svc_->awaitVerifierLane(base::Context::Background()));
  // The second call returns at once: the same catalogue generation.
  auto signal = g_->CatalogChanged();
  EXPECT_FALSE(signal.Done());
  EXPECT_FALSE(svc_->awaitVerifierLane(base::Context::Background()));
  setVerifierLaneWait(std::chrono::seconds(10));
}

TEST(RegressionReport, RecordingSortingAndRepairCredit) {
  auto mk = [](std::string id, std::string file, std::string source = "authored") {
    ContractCheck c;
    c.ID = std::move(id);
    c.ScopeType = "file";
    c.ScopeID = file;
    c.FilePath = file;
    c.Kind = "rule";
    c.Source = std::move(source);
    c.Enabled = true;
    return c;
  };
  std::unordered_set<std::string> baseline{"lock1", "old", "fixed"};
  RuleRegressionReport rep;
  recordWorkspaceRuleOutcome(&rep, "failing", "edited", baseline, mk("lock1", "a.go", "lock"));
  recordWorkspaceRuleOutcome(&rep, "failing", "still", baseline, mk("old", "a.go"));
  recordWorkspaceRuleOutcome(&rep, "passing", "ok", baseline, mk("fixed", "b.go"));
  for (int i = 11; i >= 0; --i)
    recordWorkspaceRuleOutcome(&rep, "failing", "x", baseline,
                               mk("n" + std::to_string(10 + i), "c.go"));
  for (int i = 0; i < 9; ++i)
    recordWorkspaceRuleOutcome(&rep, i % 2 ? "error" : "running", "", baseline,
                               mk("e" + std::to_string(i), "d.go"));
  RuleFailure target;
  target.ID = "t1";
  target.Detail = "original";
  recordWorkspaceTargetOutcome(&rep, target, "passing", "");
  target.ID = "t2";
  recordWorkspaceTargetOutcome(&rep, target, "error", "  ");
  sortWorkspaceReport(&rep);

  ASSERT_EQ(rep.NewFailures.size(), 13u);
  EXPECT_EQ(rep.NewFailures[0].ID, "lock1");
  ASSERT_EQ(rep.Preexisting.size(), 1u);
  EXPECT_EQ(rep.Preexisting[0].ID, "old");
  ASSERT_EQ(rep.Summary.Failures.size(), 8u);
  EXPECT_EQ(rep.Summary.Failures[7].ID, "n16");
  EXPECT_EQ(rep.Summary.RulesError, 9);
  EXPECT_EQ(rep.Summary.ErrorDetails.size(), 8u);
  EXPECT_EQ(rep.Summary.ErrorDetails[0], "e0: unresolved rule status \"running\"");
  EXPECT_EQ(rep.Summary.ErrorDetails[1], "e1: rule evaluator did not return a verdict");
  ASSERT_EQ(rep.TargetUnchecked.size(), 1u);
  EXPECT_EQ(rep.TargetUnchecked[0].Detail, "the rule evaluator did not return a verdict");
  EXPECT_EQ(rep.RepairedIn({"./b.go"}), (std::vector<std::string>{"t1", "fixed"}));
  EXPECT_EQ(rep.RepairedIn({"z.go"}), (std::vector<std::string>{"t1"}));
  auto j = rep.ToJSON();
  EXPECT_EQ(j["preexisting"][0]["id"], "old");
  EXPECT_EQ(j.size(), 3u);
}

TEST_F(ServiceTest, ImpactedRegressionsSplitBaselineFromNewFailures) {
  ASSERT_TRUE(base::WriteFile(root_ + "/src/b.go", "package a\n\nfunc B() int { return 2 }\n"));
  rule("known", "A closes its files.");
  rule("fresh", "A never writes.");
  rule("elsewhere", "B returns two.", "src/b.go");
  auto k = row("known");
  k.Status = "failing";
  ASSERT_TRUE(repo_->Put(k));
  auto e = row("elsewhere");
  e.Status = "error";
  ASSERT_TRUE(repo_->Put(e));
  EXPECT_EQ(svc_->FailingRuleIDs(), (std::unordered_set<std::string>{"known"}));
  auto baseline = svc_->RegressionBaselineRuleIDs();
  EXPECT_EQ(baseline, (std::unordered_set<std::string>{"known", "elsewhere"}));
  models_.fail(kL1, "known");
  models_.fail(kL2, "known");
  models_.fail(kL1, "fresh");
  models_.fail(kL2, "fresh");
  auto rep = svc_->EvaluateImpactedRegressions(base::Context::Background(), {"src/a.go"}, baseline);
  EXPECT_EQ(rep.Summary.RulesTotal, 2);
  ASSERT_EQ(rep.NewFailures.size(), 1u);
  EXPECT_EQ(rep.NewFailures[0].ID, "fresh");
  ASSERT_EQ(rep.Preexisting.size(), 1u);
  EXPECT_EQ(rep.Preexisting[0].ID, "known");
  EXPECT_EQ(row("elsewhere").Status, "error");
}

TEST(Anchor, ParsesTheIntroducedVerdict) {
  struct Case {
    std::string reply;
    std::optional<bool> want;
    std::string err;
  };
  std::vector<Case> cases = {
      {"Looking at both: {\"introduced\": false, \"reason\": \"both\"}", false, ""},
      {"{\"introduced\": true, \"reason\": \"new\"} that is all", true, ""},
      {"{\"outer\": {\"introduced\": true}}", std::nullopt,
       "no introduced verdict in anchor response"},
      {"{\"introduced\": true} and {\"reason\": \"x\"}", std::nullopt,
       "no introduced verdict in anchor response"},
      {"{\"introduced\": null}", std::nullopt, "no introduced verdict in anchor response"},
      {"no object", std::nullopt, "no JSON object in anchor verdict"},
  };
  for (const auto& c : cases) {
    auto got = parseIntroducedVerdict(c.reply);
    if (c.want) {
      ASSERT_TRUE(got) << c.reply;
      EXPECT_EQ(*got, *c.want) << c.reply;
    } else {
      ASSERT_FALSE(got) << c.reply;
      EXPECT_EQ(got.error().message(), c.err) << c.reply;
    }
  }
}

TEST_F(ServiceTest, WorkspaceGateSeparatesNewFromPreexistingFailures) {
  ASSERT_TRUE(
      base::WriteFile(root_ + "/src/b.go",
                      "package a\n\nfunc B() int {\n\treturn 2\n}\n\nfunc C() int {\n\treturn "
                      "3\n}\n"));
  ASSERT_TRUE(base::WriteFile(root_ + "/src/c.go", "package a\n\nfunc D() int { return 4 }\n"));
  git(root_, {"add", "."});
  git(root_, {"commit", "-q", "-m", "more"});
  indexer_ = indexer::Indexer::New(root_);
  ASSERT_TRUE(indexer_->RebuildContext(base::Context::Background()));
  std::string symB;
  for (const auto& s : indexer_->Current()->Symbols)
    if (s.Name == "B") symB = s.SymbolID;
  ASSERT_FALSE(symB.empty());

  rule("broken", "A returns one.");
  rule("base", "A closes its files.");
  rule("owner", "A logs every call.");
  auto removed = rule("removed", "B returns two.", "src/b.go");
  removed.Source = "extracted";
  removed.Category = "functionality";
  removed.ScopeType = "symbol";
  removed.ScopeID = symB;
  ASSERT_TRUE(repo_->Put(removed));
  auto lock = svc_->LockFile(base::Context::Background(), "src/c.go");
  ASSERT_TRUE(lock);
  for (auto id : {"broken", "base", "owner"}) {
    models_.fail(kL1, id);
    models_.fail(kL2, id);
  }
  models_.introduced("A returns one.", true);
  models_.introduced("A logs every call.", false);

  std::string wt = dir_.Join("agent-gate");
  git(root_, {"worktree", "add", "-q", wt});
  ASSERT_TRUE(base::WriteFile(wt + "/src/a.go", "package a\n\nfunc A() int { return 7 }\n"));
  ASSERT_TRUE(base::WriteFile(wt + "/src/b.go", "package a\n\nfunc C() int {\n\treturn 3\n}\n"));
  ASSERT_TRUE(base::WriteFile(wt + "/src/c.go", "package a\n\nfunc D() int { return 5 }\n"));
  std::unordered_set<std::string> baseline{"base", lock->Check.ID};
  std::vector<std::string> changed{"src/a.go", "src/b.go", "src/c.go"};
  auto ids = [](const std::vector<RuleFailure>& v) {
    std::vector<std::string> out;
    for (const auto& f : v) out.push_back(f.ID);
    return out;
  };
  auto rep = svc_->EvaluateImpactedRegressionsInWorkspace(base::Context::Background(), root_, wt,
                                                          changed, baseline);
  EXPECT_EQ(ids(rep.NewFailures), (std::vector<std::string>{"broken", lock->Check.ID}));
  EXPECT_EQ(ids(rep.Preexisting), (std::vector<std::string>{"base", "owner"}));
  EXPECT_TRUE(rep.Summary.ErrorDetails.empty()) << rep.Summary.ErrorDetails[0];
  EXPECT_EQ(rep.Summary.RulesCached, 0);
  EXPECT_EQ(models_.anchorCalls(), 2);
  bool removalNote = false;
  for (const auto& c : models_.takeCalls())
    if (c.rules == std::vector<std::string>{"removed"} &&
        c.user.find("The rule's declaration \"B\" was removed from the candidate") !=
            std::string::npos &&
        c.user.find("func C()") != std::string::npos)
      removalNote = true;
  EXPECT_TRUE(removalNote);
  // Nothing is stored for the candidate.
  EXPECT_EQ(row("broken").Status, "not_run");

  auto again = svc_->EvaluateImpactedRegressionsInWorkspace(base::Context::Background(), root_, wt,
                                                            changed, baseline);
  EXPECT_EQ(ids(again.NewFailures), ids(rep.NewFailures));
  EXPECT_EQ(ids(again.Preexisting), ids(rep.Preexisting));
  EXPECT_EQ(again.Summary.RulesCached, 4);
  EXPECT_EQ(models_.anchorCalls(), 4);
  for (const auto& c : models_.takeCalls()) EXPECT_TRUE(c.rules.empty()) << c.model;
  auto j = again.ToJSON();
  EXPECT_EQ(j["summary"]["rulesCached"], 4);
}

TEST_F(ServiceTest, WorkspaceGateDoesNotFollowPlantedLinksAndJudgesTargetsFirst) {
  ASSERT_TRUE(base::WriteFile(root_ + "/src/t.go", "package a\n\nfunc T() int { return 9 }\n"));
  git(root_, {"add", "."});
  git(root_, {"commit", "-q", "-m", "target"});
  rule("linked", "A returns one.");
  rule("target", "T returns nine.", "src/t.go");
  std::string secret = dir_.Join("secret.go");
  ASSERT_TRUE(base::WriteFile(secret, "package secret\n\nfunc S() string { return \"key\" }\n"));
  std::string wt = dir_.Join("agent-link");
  git(root_, {"worktree", "add", "-q", wt});
  ASSERT_TRUE(base::RemoveAll(wt + "/src/a.go"));
  ASSERT_EQ(::symlink(secret.c_str(), (wt + "/src/a.go").c_str()), 0);
  ASSERT_TRUE(base::WriteFile(wt + "/src/t.go", "package a\n\nfunc T() int { return 9 } // ok\n"));

  core::TargetRuleFixBinding targets;
  targets.CheckIDs = {" target ", "gone", "target"};
  auto rep = svc_->evaluateImpactedRegressionsInWorkspaceWithTargets(
      base::Context::Background(), root_, wt, {"src/a.go", "src/t.go"}, {}, nullptr, &targets, -1);
  ASSERT_EQ(rep.IncompleteRuleIDs, (std::vector<std::string>{"gone", "linked"}));
  EXPECT_EQ(rep.Summary.RulesError, 1);
  ASSERT_EQ(rep.Summary.ErrorDetails.size(), 1u);
  EXPECT_TRUE(
      base::HasPrefix(rep.Summary.ErrorDetails[0], "linked: could not read candidate source: "))
      << rep.Summary.ErrorDetails[0];
  for (const auto& c : models_.takeCalls())
    EXPECT_EQ(c.user.find("return \"key\""), std::string::npos);
  ASSERT_EQ(rep.TargetUnchecked.size(), 1u);
  EXPECT_EQ(rep.TargetUnchecked[0].Detail, "the rule is no longer available to re-check");
  EXPECT_EQ(rep.EvaluatedRuleIDs, (std::vector<std::string>{"target"}));
  EXPECT_EQ(rep.RepairedRuleIDs, (std::vector<std::string>{"target"}));
  EXPECT_EQ(rep.Summary.RulesPassing, 1);
}

TEST_F(ServiceTest, ChangedFilesMapTheirRulesOntoTheDiff) {
  ASSERT_TRUE(
      base::WriteFile(root_ + "/src/f.go",
                      "package a\n\nfunc F() int {\n\treturn 1\n}\n\nfunc G() int {\n\treturn "
                      "2\n}\n"));
  ASSERT_TRUE(base::WriteFile(root_ + "/src/r.go", "package a\n\nfunc R() int { return 3 }\n"));
  git(root_, {"add", "."});
  git(root_, {"commit", "-q", "-m", "base"});
  ASSERT_TRUE(
      base::WriteFile(root_ + "/src/f.go",
                      "package a\n\nfunc F() int {\n\treturn 10\n}\n\nfunc G() int {\n\treturn "
                      "2\n}\n"));
  git(root_, {"mv", "src/r.go", "src/s.go"});
  indexer_ = indexer::Indexer::New(root_);
  ASSERT_TRUE(indexer_->RebuildContext(base::Context::Background()));
  std::map<std::string, std::string> ids;
  for (const auto& s : indexer_->Current()->Symbols) ids[s.Name] = s.SymbolID;
  auto symbolRule = [&](std::string id, std::string fn, std::string status) {
    auto r = rule(id, fn + " keeps its result.", "src/f.go");
    r.ScopeType = "symbol";
    r.ScopeID = ids[fn];
    r.Status = std::move(status);
    ASSERT_TRUE(repo_->Put(r));
  };
  auto fileRule = rule("whole", "The file has no globals.", "src/f.go");
  fileRule.Status = "passing";
  ASSERT_TRUE(repo_->Put(fileRule));
  symbolRule("onF", "F", "failing");
  symbolRule("onG", "G", "passing");
  rule("moved", "R returns three.", "src/r.go");

  base::Command c;
  c.path = "git";
  c.args = {"diff", "HEAD", "-M"};
  c.dir = root_;
  auto diff = base::Run(base::Context::Background(), c);
  ASSERT_TRUE(diff && diff->Success());
  auto [inputs, omitted] = changedFileInputs(base::Context::Background(), root_, diff->out);
  EXPECT_EQ(omitted, 0);
  auto res = svc_->verifyChangedFiles(base::Context::Background(), root_, inputs);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->first, "ok");
  ASSERT_EQ(res->second.size(), 2u);
  const auto& f = res->second[0];
  EXPECT_EQ(f.Path, "src/f.go");
  EXPECT_EQ(f.Mapping, "exact");
  ASSERT_EQ(f.Functions.size(), 2u);
  EXPECT_EQ(f.Functions[0].Name, "F");
  EXPECT_TRUE(f.Functions[0].Changed);
  EXPECT_EQ(f.Functions[1].Name, "G");
  EXPECT_FALSE(f.Functions[1].Changed);
  EXPECT_EQ(f.OnChangedCode.Total, 2);
  EXPECT_EQ(f.OnChangedCode.Failing, 1);
  EXPECT_EQ(f.OnChangedCode.Passing, 1);
  EXPECT_EQ(f.Elsewhere.Total, 1);
  EXPECT_EQ(f.Elsewhere.Passing, 1);
  const auto& r = res->second[1];
  EXPECT_EQ(r.Path, "src/s.go");
  EXPECT_EQ(r.OldPath, "src/r.go");
  EXPECT_EQ(r.Change, "renamed");
  ASSERT_EQ(r.Rules.size(), 1u);
  EXPECT_TRUE(r.Rules[0].Orphaned);
  EXPECT_EQ(r.Rules[0].Touch, "unknown");
  EXPECT_EQ(r.Elsewhere.Orphaned, 1);
  auto j = f.ToJSON();
  EXPECT_EQ(j["onChangedCode"]["failing"], 1);
  EXPECT_FALSE(j.contains("excluded"));

  // The diff no longer matches after another edit: file rules stay on changed code.
  ASSERT_TRUE(base::WriteFile(root_ + "/src/f.go", "package a\n\nfunc F() int { return 11 }\n"));
  auto later = svc_->verifyChangedFiles(base::Context::Background(), root_, inputs);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->second[0].Mapping, "file_only");
  EXPECT_EQ(later->second[0].MappingReason, "diff_not_on_disk");
  EXPECT_EQ(later->second[0].OnChangedCode.Total, 1);
}

TEST(ChangesView, ExclusionsAndIntentLikeRows) {
  std::string diff =
      "diff --git a/x_test.go b/x_test.go\n--- a/x_test.go\n+++ b/x_test.go\n@@ -1 +1 @@\n-a\n+b\n"
      "diff --git a/gone.go b/gone.go\ndeleted file mode 100644\n--- a/gone.go\n+++ /dev/null\n"
      "@@ -1 +0,0 @@\n-x\n"
      "diff --git a/img.png b/img.png\nBinary files a/img.png and b/img.png differ\n"
      "diff --git a/../out.go b/../out.go\n--- a/../out.go\n+++ b/../out.go\n@@ -1 +1 @@\n-a\n+b\n"
      "diff --cc m.go\n@@@ -1,1 -1,1 +1,1 @@@\n";
  auto [inputs, omitted] = changedFileInputs(base::Context::Background(), "/p", diff);
  std::vector<std::string> reasons;
  for (const auto& in : inputs) reasons.push_back(in.excluded);
  EXPECT_EQ(reasons, (std::vector<std::string>{"test_file", "deleted", "binary", "outside_project",
                                               "combined"}));
  ContractCheck row;
  row.ID = "ext_0123456789ABCDEF";
  row.Category = " Intent ";
  EXPECT_TRUE(isIntentSpecLike(row));
  row.ID = "ext_0123";
  EXPECT_FALSE(isIntentSpecLike(row));
}

TEST_F(ServiceTest, RecommendRulesTakesTheLargestOrdinarySources) {
  auto fns = [](int n) {
    std::string t = "package a\n";
    for (int i = 0; i < n; ++i) t += "\nfunc F" + std::to_string(i) + "() int { return 1 }\n";
    return t;
  };
  auto jsFns = [](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += "function f" + std::to_string(i) + "() { return 1; }\n";
    return t;
  };
  ASSERT_TRUE(base::WriteFile(root_ + "/src/five.go", fns(5)));
  ASSERT_TRUE(base::WriteFile(root_ + "/src/four.go", fns(4)));
  ASSERT_TRUE(base::WriteFile(root_ + "/src/three_b.go", fns(3)));
  ASSERT_TRUE(base::WriteFile(root_ + "/src/three_a.go", fns(3)));
  ASSERT_TRUE(base::WriteFile(root_ + "/src/two.go", fns(2)));
  ASSERT_TRUE(base::WriteFile(root_ + "/src/many_test.go", fns(9)));
  ASSERT_TRUE(base::MkdirAll(root_ + "/web"));
  ASSERT_TRUE(base::WriteFile(root_ + "/web/app.min.js", jsFns(9)));
  ASSERT_TRUE(base::WriteFile(root_ + "/web/types.d.ts",
                              "export declare function a(): void;\nexport declare function b(): "
                              "void;\nexport declare function c(): void;\nexport declare function "
                              "d(): void;\nexport declare function e(): void;\nexport declare "
                              "function f(): void;\n"));
  indexer_ = indexer::Indexer::New(root_);
  ASSERT_TRUE(indexer_->RebuildContext(base::Context::Background()));
  auto recs = svc_->RecommendRules(base::Context::Background());
  ASSERT_TRUE(recs);
  std::vector<std::string> files;
  for (const auto& r : *recs) {
    files.push_back(r.FilePath);
    ASSERT_EQ(r.Rules.size(), 1u);
    EXPECT_EQ(r.Rules[0].Text, r.FilePath + " returns a value.");
  }
  EXPECT_EQ(files, (std::vector<std::string>{"src/five.go", "src/four.go", "src/three_a.go",
                                             "src/three_b.go"}));
  EXPECT_EQ(models_.generated(), files);
  EXPECT_TRUE(repo_->ListByProjectRoot(root_)->empty());
}

TEST_F(ServiceTest, GeneratedRulesLandUnderTheirRootAndLeaveTheActiveRootAlone) {
  for (std::string bad : {"../x.go", "/etc/x.go", "..hidden/x.go", "src/../../x.go"}) {
    auto r = svc_->GenerateRuleDetailsForRoot(base::Context::Background(), root_, bad, 2);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "file path must be project-relative") << bad;
  }
  EXPECT_EQ(svc_->GenerateRuleDetailsForRoot(base::Context::Background(), " ", "a.go", 2)
                .error()
                .message(),
            "project root and file path are required");
  std::string other = dir_.Join("other");
  ASSERT_TRUE(base::MkdirAll(other + "/src"));
  ASSERT_TRUE(base::WriteFile(other + "/src/o.go", "package o\n\nfunc O() int { return 0 }\n"));
  auto rules = svc_->GenerateRuleDetailsForRoot(base::Context::Background(), other, "src/o.go", 2);
  ASSERT_TRUE(rules) << rules.error().message();
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].Text, "src/o.go returns a value.");
  EXPECT_EQ(svc_->projectRoot(), root_);
  auto stored = repo_->Get(other, (*rules)[0].ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ProjectRoot, other);
  EXPECT_TRUE(repo_->ListByProjectRoot(root_)->empty());

  auto [n, msgs] =
      svc_->UpdateRulesForWorkspaceFiles(base::Context::Background(), root_, root_, {});
  EXPECT_EQ(n, 0);
  EXPECT_EQ(msgs, std::vector<std::string>{"verification pipeline is unavailable"});
  EXPECT_EQ(setupCommandAllowlist().size(), 11u);
}

TEST_F(ServiceTest, AmbiguousOutcomesAreSettledByTheAnchor) {
  indexer_ = indexer::Indexer::New(root_);
  ASSERT_TRUE(indexer_->RebuildContext(base::Context::Background()));
  auto owner = indexer_->Current();
  auto r = rule("amb", "A returns one.");
  models_.introduced("A returns one.", false);
  std::string cand = "package a\n\nfunc A() int { return 2 }\n";
  auto [st, d] = svc_->settleAmbiguousRuleOutcome(base::Context::Background(), cand, "go", root_,
                                                  true, kNotConfirmedDetail, r, owner.get());
  EXPECT_EQ(st, "warning");
  EXPECT_EQ(d,
            "Not confirmed: the confirming evaluation returned no verdict, and the before/after "
            "anchor found no violation introduced by this run, so it is tolerated.");
  models_.introduced("A returns one.", true);
  std::tie(st, d) = svc_->settleAmbiguousRuleOutcome(base::Context::Background(), cand, "go", root_,
                                                     true, "ambiguous verdict", r, owner.get());
  EXPECT_EQ(st, "failing");
  EXPECT_EQ(d,
            "ambiguous verdict \u2014 the before/after anchor judges the change to have introduced "
            "this violation.");
  // Without a ready owner snapshot the outcome stays an error and no model is asked.
  int asked = models_.anchorCalls();
  std::tie(st, d) = svc_->settleAmbiguousRuleOutcome(base::Context::Background(), cand, "go", root_,
                                                     false, "ambiguous verdict", r, nullptr);
  EXPECT_EQ(st, "error");
  EXPECT_EQ(d, "ambiguous verdict");
  EXPECT_FALSE(svc_->ruleViolationPredatesRun(base::Context::Background(), cand, "go", root_, false,
                                              r, nullptr));
  EXPECT_EQ(models_.anchorCalls(), asked);
}

TEST(GateCaches, IndexModesAndVerdictCapacity) {
  base::TempDir dir("gate-cache-");
  std::string ws = dir.Join("ws");
  ASSERT_TRUE(base::MkdirAll(ws + "/.hidden"));
  ASSERT_TRUE(base::MkdirAll(ws + "/node_modules/x"));
  ASSERT_TRUE(base::WriteFile(ws + "/a.go", "package a\n\nfunc A() int { return 1 }\n"));
  ASSERT_TRUE(base::WriteFile(ws + "/.hidden/h.go", "package h\n"));
  ASSERT_TRUE(base::WriteFile(ws + "/node_modules/x/i.js", "function i() {}\n"));
  ruleGateIndexCache cache;
  auto mode = [&] {
    auto inv = captureRuleGateInventory(ws);
    EXPECT_TRUE(inv);
    if (!inv) return std::string();
    auto snap = cache.Snapshot(base::Context::Background(), ws, *inv);
    EXPECT_TRUE(snap && snap->second);
    return snap ? snap->first : std::string();
  };
  auto inv = captureRuleGateInventory(ws);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->size(), 1u);
  EXPECT_EQ(mode(), "full");
  EXPECT_EQ(mode(), "hit");
  ASSERT_TRUE(base::WriteFile(ws + "/a.go", "package a\n\nfunc A() int { return 2 }\n"));
  EXPECT_EQ(mode(), "delta");
  ASSERT_TRUE(base::WriteFile(ws + "/go.mod", "module a\n"));
  EXPECT_EQ(mode(), "full");
  EXPECT_EQ(captureRuleGateInventory(dir.Join("none"))
                .error()
                .message()
                .rfind("stat rule-gate workspace", 0),
            0u);

  ruleVerdictCache verdicts;
  ruleVerdictCacheKey k{"r", "t", "c", "m"};
  verdicts.Put(k, "error", "x");
  EXPECT_FALSE(verdicts.Get(k));
  verdicts.Put({"r", "t", "", "m"}, "passing", "");
  EXPECT_FALSE(verdicts.Get({"r", "t", "", "m"}));
  for (int i = 0; i <= 4096; ++i)
    verdicts.Put({"r" + std::to_string(i), "t", "c", "m"}, "passing", "");
  EXPECT_FALSE(verdicts.Get({"r0", "t", "c", "m"}));
  EXPECT_TRUE(verdicts.Get({"r1", "t", "c", "m"}));
  EXPECT_TRUE(verdicts.Get({"r4096", "t", "c", "m"}));
}

TEST(Locks, FolderWithoutRepositoryIsAnError) {
  base::TempDir dir("no-git-");
  ContractCheck lock;
  lock.ScopeID = "a.go";
  auto [status, detail] = evaluateLockRuleAtContext(base::Context::Background(), dir.path(), lock);
  EXPECT_EQ(status, "error");
  EXPECT_EQ(detail, "lock checks need a git repository (no baseline to diff against)");
  auto [s2, d2] = evaluateLockRuleAtContext(base::Context::Background(), "", lock);
  EXPECT_EQ(d2, "lock: project root or path unresolved");
}

TEST(Persistence, StampsExtractedJudgedVerdicts) {
  ContractCheck ext;
  ext.Source = "extracted";
  EXPECT_EQ(stampRuleVerdict("warning", "d", "fp", ext).TestName, "judge:rule");
  EXPECT_EQ(stampRuleVerdict("error", "d", "fp", ext).TestName, "");
  ContractCheck user;
  EXPECT_EQ(stampRuleVerdict("failing", "d", "fp", user).TestName, "");
  auto s = stampRuleVerdict("passing", "d", "fp", user);
  EXPECT_EQ(s.SourceFingerprint, "fp");
  EXPECT_FALSE(s.LastRunAt.empty());
}

TEST(Persistence, StaleListing) {
  ContractCheck c;
  c.Status = "stale";
  applyStale(c, "", false);
  EXPECT_EQ(c.Status, "not_run");
  EXPECT_TRUE(c.Stale);
  ContractCheck j;
  j.Status = "passing";
  j.Text = "t";
  j.SourceFingerprint = ruleSourceFingerprint("old", "t");
  applyStale(j, "old", true);
  EXPECT_FALSE(j.Stale);
  applyStale(j, "new", false);
  EXPECT_FALSE(j.Stale);
  applyStale(j, "new", true);
  EXPECT_TRUE(j.Stale);
}

TEST(RuleReach, ImpactedFilesFollowImports) {
  indexer::Snapshot snap;
  snap.DependsOn = {{"a.ts", {"b.ts"}}, {"b.ts", {"c.ts"}}, {"d.ts", {"e.ts"}}};
  auto set = impactedFileSetFromSnapshot({"./b.ts", "  "}, &snap);
  EXPECT_EQ(set, (std::unordered_set<std::string>{"a.ts", "b.ts", "c.ts"}));
  EXPECT_EQ(impactedFileSetFromSnapshot({"x/../b.ts"}, nullptr),
            std::unordered_set<std::string>{"b.ts"});
}

TEST(DismissalClock, WithinOneMillisecondMovesOneMillisecondOn) {
  auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  std::string prev = base::FormatRFC3339Nano(later);
  std::string next = nextDismissalClock(prev);
  EXPECT_EQ(parseDismissalClock(next).first - parseDismissalClock(prev).first,
            std::chrono::milliseconds(1));
  EXPECT_TRUE(dismissalClockNewer("2026-01-01T00:00:00Z", "garbage"));
  EXPECT_FALSE(dismissalClockNewer("garbage", "2026-01-01T00:00:00Z"));
  EXPECT_FALSE(dismissalClockOlder("garbage", "2026-01-01T00:00:00Z"));

  ContractCheck local, remote;
  local.DismissedAt = "2026-01-01T00:00:00Z";
  local.DismissalRunID = "run";
  local.Enabled = true;
  remote.Dismissal = "false_positive";
  remote.DismissedAt = "2026-01-02T00:00:00Z";
  remote.Enabled = true;
  auto merged = mergeHydratedDismissal(true, local, remote, local);
  EXPECT_EQ(merged.Dismissal, "false_positive");
  EXPECT_FALSE(merged.Enabled);
  EXPECT_EQ(merged.DismissalRunID, "");
}

TEST(JudgePrompts, NumberingAndLimits) {
  EXPECT_EQ(numberSourceLinesFrom("a\nb", 0), "   1| a\n   2| b\n");
  EXPECT_EQ(numberSourceLinesFrom("x\n", 120), " 120| x\n 121| \n");
  EXPECT_EQ(numberSourceLinesFrom("raw", -1), "raw");

  auto make = [](size_t n, size_t textBytes) {
    std::vector<ContractCheck> rules;
    for (size_t i = 0; i < n; ++i) {
      ContractCheck c;
      c.ID = "r" + std::to_string(i);
      c.Text = std::string(textBytes, 'x');
      rules.push_back(c);
    }
    return rules;
  };
  auto msgs = [&](const std::vector<ContractCheck>& rules, std::string_view source,
                  std::string_view path = "a.go") {
    return contractJudgeMessagesWithCorrection(kL1, rules, source, "go", path, "", 1, {});
  };
  EXPECT_TRUE(msgs(make(10, 10), "x"));
  auto eleven = msgs(make(11, 10000), std::string(60000, 'x'));
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(eleven.error().Is(errContractEvidenceTooLarge()));
  EXPECT_TRUE(base::HasSuffix(eleven.error().message(), ": 11 rules exceed batch limit 10"));
  auto total = msgs(make(1, 4096), "x");
  ASSERT_FALSE(total);
  EXPECT_TRUE(base::HasSuffix(total.error().message(), ": rules is 4106 bytes (limit 4096)"));
  auto big = msgs(make(1, 10), std::string(49153, 'x'));
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::HasSuffix(big.error().message(), ": source is 49153 bytes (limit 49152)"));
  auto utf = msgs(make(1, 10), "x", "a\xff.go");
  ASSERT_FALSE(utf);
  EXPECT_TRUE(base::HasSuffix(utf.error().message(), ": file path is not valid UTF-8"));
  auto withCorrection =
      contractJudgeMessagesWithCorrection(kL1, make(1, 10), "x", "go", "a.go", "fix", 1, {});
  ASSERT_TRUE(withCorrection);
  EXPECT_EQ(withCorrection->size(), 3u);

  // Static facts that overflow the prompt are fitted only after every trim.
  judgeEvidence ev;
  ev.ChangeContext = "change";
  ev.StaticFacts = std::string(60000, 'f');
  ev.CalleeIntents = "- x: y";
  auto [fitted, ok] = fitJudgeEvidence(kL1, make(1, 10), "x", "go", "a.go", 1, ev);
  ASSERT_TRUE(ok);
  EXPECT_EQ(fitted.ChangeContext, "change");
  EXPECT_TRUE(fitted.StaticFacts.empty());
  EXPECT_EQ(fitted.CalleeIntents, "");

  std::vector<judgeCalleeIntent> intents;
  for (int i = 0; i < 10; ++i) intents.push_back({i == 2 ? " " : "f" + std::to_string(i), "does"});
  auto section = formatJudgeCalleeIntents(intents);
  EXPECT_EQ(std::count(section.begin(), section.end(), '\n'), 7);
  EXPECT_EQ(section.find("f8"), std::string::npos);
}

TEST(RuleJudge, EvidenceAndHTTPMethods) {
  std::vector<llm::JudgeEvidence> in = {
      {3, std::string(250, 'q')}, {0, "  "}, {4, "a"}, {5, "b"}, {6, "c"}, {7, "d"}};
  auto out = sanitizeEvidence(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].Quote, std::string(200, 'q') + "\u2026");
  EXPECT_EQ(out[3].Line, 6);

  struct Case {
    std::string rule, reason;
    bool want;
  } cases[] = {
      {"Blog posts are listed newest first.", "The handler must use POST.", true},
      {"Accept only POST requests.", "The handler must use POST.", false},
      {"Blog posts are listed newest first.", "missing post request", false},
      {"Blog posts are listed newest first.", "The POST endpoint is missing", true},
      {"Blog posts are listed newest first.", "missing one two three four five six POST", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inferredHTTPMethodRequirement(c.rule, false, c.reason, ""), c.want) << c.reason;
  EXPECT_FALSE(inferredHTTPMethodRequirement("x", true, "must use POST", ""));

  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "word ";
  EXPECT_TRUE(checkVerdictCoherence("", false, fifty));
  EXPECT_FALSE(checkVerdictCoherence("", false, fifty + "more"));
  EXPECT_FALSE(checkVerdictCoherence("", false, "Is it? Or not?"));
  EXPECT_FALSE(checkVerdictCoherence("checked all, so it fails", true, "Fine."));
  EXPECT_EQ(sanitizeForDetail("\xF0\x9F\x98\x80"), "");
}

TEST(Settlement, DetailsAndProvenance) {
  EXPECT_EQ(storedProvenance("x\n_Confirmed by 2 independent evaluations._  "),
            "Confirmed by 2 independent evaluations.");
  EXPECT_EQ(storedProvenance("x\n__"), "");
  EXPECT_EQ(storedProvenance("plain"), "");
  EXPECT_TRUE(isPreLadderFailureProvenance("Confirmed by 2 independent evaluations."));

  std::string analysis(3000, 'a');
  analysis[900] = '\n';
  auto r = rationaleForDetail("reason", analysis);
  EXPECT_EQ(r, std::string(900, 'a') + "\n- [rationale truncated]");
  analysis[900] = 'a';
  analysis[500] = '\n';
  r = rationaleForDetail("reason", analysis);
  EXPECT_EQ(r.size(), 1200 + std::string_view("\n- [rationale truncated]").size());

  ruleVerdict v;
  v.Reason = " Not closed. ";
  v.Analysis = "Not closed.";
  v.Evidence = {{2, "a `b`"}, {3, ""}, {0, "c"}};
  EXPECT_EQ(ruleDetailMarkdown(v, "Foot."),
            "Not closed.\n\n**Evidence:**\n- L2: `a 'b'`\n- L3\n- `c`\n\n_Foot._");

  ContractCheck ext;
  ext.Source = "extracted";
  ext.Severity = 2;
  EXPECT_EQ(ruleFailureStatus(ext), "warning");
  ext.Blocking = true;
  EXPECT_EQ(ruleFailureStatus(ext), "failing");

  ruleVerdict fail;
  fail.Reason = "MAX_RETRIES is undefined in this function.";
  auto [status, detail] = settleKnownScopeHallucination(fail, {"MAX_RETRIES"});
  EXPECT_EQ(status, "passing");
  EXPECT_EQ(detail,
            "Host rejected an undefined-name failure: the named binding is statically in scope.");
}

TEST(EvalHolds, FailureClasses) {
  struct Case {
    std::string detail, want;
  } cases[] = {
      {errContractEvidenceTooLarge().message() + ": no output tokens remain", "deterministic"},
      {std::string(kHTTPMethodUnavailable), "deterministic"},
      {"could not parse validation result", "ambiguous"},
      {std::string(kNotConfirmedDetail), "ambiguous"},
      {"provider said: ambiguous verdict (pass/reason disagree) upstream", "ambiguous"},
      {"context deadline exceeded", "transient"},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyRuleEvalFailure(c.detail), c.want) << c.detail;
}

TEST(RuleReach, TouchesAndSelection) {
  EXPECT_EQ(normRel(" ./a/b/../c.ts "), "a/c.ts");
  EXPECT_EQ(normRel("   "), "");
  ContractCheck wide;
  EXPECT_TRUE(checkTouchesFiles({"x.go"}, wide));
  EXPECT_FALSE(checkTouchesFiles({}, wide));
  ContractCheck dir;
  dir.ScopeType = "directory";
  dir.ScopeID = "src";
  EXPECT_TRUE(checkTouchesFiles({"src/a.ts"}, dir));
  EXPECT_TRUE(checkTouchesFiles({"src"}, dir));
  EXPECT_FALSE(checkTouchesFiles({"srcx/a.ts"}, dir));
  dir.ScopeID = "/";
  EXPECT_TRUE(checkTouchesFiles({"srcx/a.ts"}, dir));

  ContractCheck r;
  r.Kind = "rule";
  r.Enabled = true;
  r.Status = "failing";
  EXPECT_TRUE(ruleNeedsVerifyEval(r));
  r.TestName = "judge:rule";
  r.Detail = "x\n_Confirmed by 2 independent evaluations of the same evidence._";
  EXPECT_FALSE(ruleNeedsVerifyEval(r));
  EXPECT_TRUE(ruleNeedsVerifyEvalAfterChange(r));
  r.Detail = "x\n_Re-confirmed by a fresh evaluation._";
  EXPECT_TRUE(ruleNeedsVerifyEval(r));
  r.TestName = "discharge:static";
  EXPECT_FALSE(ruleNeedsVerifyEvalAfterChange(r));

  EXPECT_EQ(symbolIDHint("sym:src/a.ts:run"), "run");
  EXPECT_EQ(symbolIDHint("sym:0123abcd-ef"), "sym:0123abcd-ef");
  EXPECT_EQ(symbolIDHint("0123abcdef"), "");
  EXPECT_EQ(persistedRuleEvalLabel("", {}), "rules");
}

TEST(ScopeWindows, LinesAndRanges) {
  EXPECT_EQ(lineEndForWindow(10, "a\nb\n"), 11);
  EXPECT_EQ(lineEndForWindow(10, "a\nb"), 11);
  EXPECT_EQ(lineEndForWindow(0, ""), 1);
  auto merged = mergeNearbyLineRanges({{12, 15}, {1, 10}}, 2);
  EXPECT_EQ(merged, (std::vector<lineRange>{{1, 15}}));
  merged = mergeNearbyLineRanges({{13, 15}, {1, 10}}, 2);
  EXPECT_EQ(merged.size(), 2u);
  std::vector<std::string> lines = {"a", "b", "c", "d", "e"};
  auto joined = joinEvalRanges(lines, {{1, 1}, {4, 5}});
  EXPECT_EQ(joined.text, "a\nd\ne");
  EXPECT_EQ(joined.numbered, "   1| a\n   4| d\n   5| e\n");
  EXPECT_EQ(joined.startLine, -1);
  EXPECT_TRUE(lineDeclaresSymbol("export function run(a) {", "run"));
  EXPECT_FALSE(lineDeclaresSymbol("  runner()", "run"));
}

TEST(ScopeWindows, FileScopesStayInsideTheProject) {
  base::TempDir dir("scope-read-");
  ASSERT_TRUE(base::MkdirAll(dir.Join("proj")));
  ASSERT_TRUE(base::WriteFile(dir.Join("secret.txt"), "outside"));
  ASSERT_TRUE(base::WriteFile(dir.Join("proj/a.go"), "package a\n"));
  ASSERT_TRUE(base::MkdirAll(dir.Join("proj/sub")));
  ASSERT_TRUE(base::Symlink(dir.Join("secret.txt"), dir.Join("proj/link.go")));
  ASSERT_TRUE(base::Symlink("/dev/zero", dir.Join("proj/zero.go")));
  ASSERT_TRUE(base::Symlink("a.go", dir.Join("proj/inside.go")));
  ASSERT_TRUE(base::Symlink("../proj/a.go", dir.Join("proj/roundabout.go")));
  std::string root = dir.Join("proj");
  auto ok = readScopeSourceFromSnapshotWith("file", "a.go", "", root, nullptr, nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->language, "go");
  EXPECT_EQ(ok->sourceHash, indexer::core::SHA256Utf8("package a\n"));
  for (std::string_view good : {"inside.go", "roundabout.go", "sub/../a.go"}) {
    auto read = readScopeSourceFromSnapshotWith("file", good, "", root, nullptr, nullptr);
    ASSERT_TRUE(read) << good << ": " << read.error().message();
    EXPECT_EQ(read->source, "package a\n");
  }
  for (std::string_view bad : {"../secret.txt", "link.go", "zero.go", "/etc/hostname"})
    EXPECT_FALSE(readScopeSourceFromSnapshotWith("file", bad, "", root, nullptr, nullptr)) << bad;
  ASSERT_TRUE(base::WriteFile(dir.Join("proj/big.txt"), std::string(kMaxScopeFileBytes + 1, 'x')));
  EXPECT_FALSE(readScopeSourceFromSnapshotWith("file", "big.txt", "", root, nullptr, nullptr));
}

TEST(Locks, PathNormalisation) {
  for (std::string_view p : {"./src/a.go", "/src/a.go", "src\\a.go", " src/a.go "})
    EXPECT_EQ(normalizeLockPath(p), "src/a.go") << p;
  for (std::string_view p : {"", ".", "src/../a.go", "a..b.go"})
    EXPECT_EQ(normalizeLockPath(p), "") << p;
  EXPECT_EQ(normalizePrivatePath(".git/config"), "");
  EXPECT_EQ(normalizeLockPath(".git/config"), ".git/config");
  auto pred = loopLockedPathForFiles({"src/a.go"});
  ASSERT_TRUE(pred);
  EXPECT_TRUE(pred("src/../src/a.go"));
  EXPECT_FALSE(pred("src/b.go"));
  EXPECT_FALSE(loopLockedPathForFiles({}));
  auto deny = hubDenyWriteForFiles({"src/a.go"});
  ASSERT_TRUE(deny);
  EXPECT_FALSE(deny("./src/a.go"));
  SetLoopLockLookup([](std::string_view root) {
    return root == "/p" ? std::vector<std::string>{"src/a.go"} : std::vector<std::string>{};
  });
  auto hub = hubDenyWriteFn("/p");
  ASSERT_TRUE(hub);
  EXPECT_FALSE(hub("/p/src/a.go"));
  EXPECT_TRUE(hub("/q/src/a.go"));
  EXPECT_FALSE(hubDenyWriteFn("/q"));
  SetLoopLockLookup(nullptr);
}

TEST(Dismissals, Tokens) {
  EXPECT_EQ(dismissalFileExt("src/Makefile"), "none");
  EXPECT_EQ(dismissalFileExt("a.b/file"), "none");
  EXPECT_EQ(dismissalFileExt("x.GO"), ".go");
  EXPECT_EQ(dismissalFileExt("x.abcdefghijklm"), "other");
  EXPECT_EQ(dismissalToken("has space", "none"), "other");
  EXPECT_EQ(dismissalToken("", "none"), "none");
  EXPECT_EQ(dismissalToken("SECURITY", "none"), "security");
  EXPECT_EQ(dismissalToken(std::string(33, 'a'), "none"), "other");
  EXPECT_EQ(dismissalHash(" "), "");
  EXPECT_EQ(dismissalHash("x").size(), 16u);
}

TEST(ScopeTracker, ReportsOnceAfterTheLastCommit) {
  std::vector<int> reports;
  scopeVerdictTracker t([&](int n) { reports.push_back(n); });
  t.add();
  t.add();
  t.seal();
  t.done(true);
  EXPECT_TRUE(reports.empty());
  t.done(false);
  EXPECT_EQ(reports, std::vector<int>{1});
  t.seal();
  EXPECT_EQ(reports.size(), 1u);

  std::vector<int> none;
  scopeVerdictTracker quiet([&](int n) { none.push_back(n); });
  quiet.add();
  quiet.done(false);
  quiet.seal();
  EXPECT_TRUE(none.empty());
}

TEST(Intents, Predicate) {
  ContractCheck c;
  c.Source = "Extracted";
  c.Category = "intent";
  EXPECT_FALSE(isExtractedIntentSpec(c));
  c.Source = "extracted";
  c.Category = "  INTENT ";
  EXPECT_TRUE(isExtractedIntentSpec(c));
  EXPECT_EQ(normalizedFileKeys({" b", "a", "", "b"}), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tessivane::services
