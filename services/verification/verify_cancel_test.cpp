#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/process.h"
#include "internal/data/contract_checks_repo.h"
#include "services/verification/orchestrator_test_support.h"
#include "services/verification/verify_orchestrator.h"
#include "services/verification/verify_pass_test_support.h"

namespace tessivane::services {
namespace {

using testing::waitUntil;

class CancelTest : public testing::ScriptedOrchestratorFixture {};

// A rule on symbol "a.go:F" stored as "running".
data::ContractCheck runningRule(const std::string& root, std::string id, std::string source) {
  data::ContractCheck c;
  c.ID = std::move(id);
  c.ProjectRoot = root;
  c.ScopeType = "symbol";
  c.ScopeID = "a.go:F";
  c.FilePath = "a.go";
  c.Kind = "rule";
  c.Text = "holds";
  c.Status = "running";
  c.Enabled = true;
  c.Source = std::move(source);
  return c;
}

TEST_F(CancelTest, CancelRootMidPassLeavesTheStoredRunInterrupted) {
  auto o = make();
  pass_.hold();
  base::Status result = base::Ok();
  std::thread t([&] { result = o->Run(base::Context::Background(), root_); });
  pass_.waitEntered(1);
  EXPECT_EQ(stored().Status, "running");
  o->CancelRoot(root_);
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::ContextCanceled()));
  EXPECT_EQ(stored().Status, "interrupted");
  EXPECT_EQ(stored().Phase, "interrupted");
  EXPECT_EQ(o->activeRuns(), 0u);
  // The root takes new requests at once.
  pass_.release();
  ASSERT_TRUE(o->Run(base::Context::Background(), root_));
  EXPECT_EQ(stored().Status, "complete");
}

TEST_F(CancelTest, CancelRootOnAnIdleCompleteRootOnlyEmitsStats) {
  auto o = make();
  ASSERT_TRUE(o->Run(base::Context::Background(), root_));
  const auto before = stored();
  const size_t emitted = events().size();
  o->CancelRoot(root_);
  o->CancelRoot("  ");
  EXPECT_EQ(events().size(), emitted + 1);
  EXPECT_EQ(stored().Status, "complete");
  EXPECT_EQ(stored().RunID, before.RunID);
  EXPECT_EQ(o->progressDetails(root_).first.phase, "complete");
}

TEST_F(CancelTest, CancelRootDropsQueuedFilesAndReplays) {
  auto o = make();
  pass_.hold();
  std::thread t([&] { (void)o->Run(base::Context::Background(), root_); });
  pass_.waitEntered(1);
  ASSERT_TRUE(o->ScheduleFile(root_, "a.go", "x"));
  ASSERT_TRUE(o->Ensure(base::Context::Background(), root_));
  o->CancelRoot(root_);
  t.join();
  EXPECT_TRUE(o->queuedFilesOf(root_).empty());
  EXPECT_FALSE(o->coalescedEnsureOf(root_));
  EXPECT_FALSE(o->IsRunning(root_));
  EXPECT_EQ(pass_.calls().size(), 1u);
  EXPECT_EQ(stored().Status, "interrupted");
}

TEST_F(CancelTest, CancelWhileAScheduledPassBeginsItsRunLetsThatPassGoOn) {
  auto o = make();
  // Another connection holds the write lock: the scheduled pass waits in its run's beginning.
  auto db = pool_->For(root_);
  ASSERT_TRUE(db);
  auto conn = db->DB->Acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->ExecScript("BEGIN IMMEDIATE"));
  base::Status scheduled = base::Fail("not yet");
  std::thread s([&] { scheduled = o->Schedule(root_); });
  waitUntil([&] { return o->progressDetails(root_).first.phase == "queued"; });
  std::thread c([&] { o->CancelRoot(root_); });
  waitUntil([&] { return o->progressDetails(root_).first.phase == "interrupted"; });
  ASSERT_TRUE((*conn)->ExecScript("COMMIT"));
  conn = base::Fail("released");
  s.join();
  c.join();
  ASSERT_TRUE(scheduled) << scheduled.error().message();
  pass_.waitEntered(1);
  waitUntil([&] { return o->backgroundTasks() == 0 && !o->IsRunning(root_); });
  EXPECT_EQ(pass_.calls().size(), 1u);
  EXPECT_EQ(stored().Status, "complete");
}

TEST_F(CancelTest, AScheduledPassWithAnOutdatedClaimIsRefused) {
  auto o = make();
  auto st = o->runInternal(withVerifyClaim(base::Context::Background(), 7), root_, std::nullopt,
                           {}, true, false, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ContextCanceled()));
  EXPECT_TRUE(pass_.calls().empty());
  ASSERT_TRUE(o->runInternal(withVerifyClaim(base::Context::Background(), 0), root_, std::nullopt,
                             {}, true, false, true));
  EXPECT_EQ(pass_.calls().size(), 1u);
}

TEST_F(CancelTest, NestedSuspensionsNeedEveryResume) {
  auto o = make();
  auto r1 = o->suspendRoot(base::Context::Background(), root_);
  auto r2 = o->suspendRoot(base::Context::Background(), root_);
  ASSERT_TRUE(r1);
  ASSERT_TRUE(r2);
  EXPECT_EQ(o->suspendedCount(root_), 2);
  (*r1)();
  (*r1)();  // counts once
  EXPECT_EQ(o->suspendedCount(root_), 1);
  auto refused = o->Run(base::Context::Background(), root_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(base::ContextCanceled()));
  (*r2)();
  EXPECT_EQ(o->suspendedCount(root_), 0);
  ASSERT_TRUE(o->Run(base::Context::Background(), root_));
  EXPECT_EQ(pass_.calls().size(), 1u);

  auto blank = o->suspendRoot(base::Context::Background(), " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "verification suspension root is required");
}

TEST_F(CancelTest, SuspendWaitsForTheRunningPassToEnd) {
  auto o = make();
  pass_.hold();
  std::thread t([&] { (void)o->Run(base::Context::Background(), root_); });
  pass_.waitEntered(1);
  auto resume = o->suspendRoot(base::Context::Background(), root_);
  ASSERT_TRUE(resume);
  // The pass has published its end before the suspension answered.
  EXPECT_EQ(stored().Status, "interrupted");
  EXPECT_EQ(o->activeRuns(), 0u);
  t.join();
  (*resume)();
}

TEST_F(CancelTest, ASuspensionWhoseCallerGivesUpIsReleased) {
  auto o = make();
  pass_.hold();
  pass_.ignoreCancel(true);
  std::thread t([&] { (void)o->Run(base::Context::Background(), root_); });
  pass_.waitEntered(1);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Result<std::function<void()>> answer = base::Fail("not yet");
  std::thread s([&, ctx = ctx] { answer = o->suspendRoot(ctx, root_); });
  waitUntil([&] { return o->suspendedCount(root_) == 1; });
  cancel();
  s.join();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(base::ContextCanceled()));
  EXPECT_EQ(o->suspendedCount(root_), 0);
  pass_.release();
  t.join();
}

TEST_F(CancelTest, ResetRootStateStartsAFreshIdleRecord) {
  auto o = make();
  ASSERT_TRUE(o->Run(base::Context::Background(), root_));
  const auto before = o->progressDetails(root_).first;
  ASSERT_TRUE(o->resetRootState(root_));
  const auto after = o->progressDetails(root_).first;
  EXPECT_EQ(after.phase, "idle");
  EXPECT_EQ(after.status, "idle");
  EXPECT_EQ(after.runID, before.runID + 1);
  EXPECT_EQ(after.generation, before.generation + 1);
  EXPECT_TRUE(after.inputFingerprint.empty());
}

TEST_F(CancelTest, RulesLeftRunningByAnEarlierProcessGoBackAtTheFirstEnsure) {
  auto o = make();
  auto workspaces = std::make_shared<data::VerifyWorkspaceRepo>(pool_);
  o->SetWorkspaceRepo(workspaces);
  data::ContractChecksRepo checks(pool_);
  auto rule = [&](std::string id, std::string source) {
    ASSERT_TRUE(checks.Save(runningRule(root_, std::move(id), std::move(source))));
  };
  rule("ext_0123456789abcdef01234567", "extracted");
  rule("authored-1", "authored");
  rule("authored-2", "authored");
  auto db = workspaces->DB(root_);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("UPDATE contract_checks SET updated_at = ? WHERE id <> ?",
                       "2000-01-01T00:00:00Z", "authored-2"));
  // authored-2 was marked running by this process: it is left alone.
  ASSERT_TRUE(db->Exec("UPDATE contract_checks SET updated_at = ? WHERE id = ?",
                       "2999-01-01T00:00:00Z", "authored-2"));

  ASSERT_TRUE(o->Ensure(base::Context::Background(), root_));
  EXPECT_EQ(checks.Get(root_, "ext_0123456789abcdef01234567")->Status, "asserted");
  EXPECT_EQ(checks.Get(root_, "authored-1")->Status, "not_run");
  EXPECT_EQ(checks.Get(root_, "authored-2")->Status, "running");
  const auto l = logs();
  EXPECT_NE(std::find(l.begin(), l.end(),
                      "verify: reset 2 rules left running by an interrupted pass for " + root_),
            l.end());

  // Once per root and process.
  ASSERT_TRUE(db->Exec("UPDATE contract_checks SET status = 'running', updated_at = ? WHERE id = ?",
                       "2000-01-01T00:00:00Z", "authored-1"));
  ASSERT_TRUE(o->Ensure(base::Context::Background(), root_));
  EXPECT_EQ(checks.Get(root_, "authored-1")->Status, "running");
}


// ---- rules left running by a killed process -----------------------------------------------------
// The test runs two helper processes from this binary: the first marks rules running and is
// killed with SIGKILL; the second, a fresh process, makes its first Ensure of the root.

namespace {

constexpr const char* kHelperDirEnv = "TESSIVANE_VERIFY_HELPER_DIR";

data::ProjectPoolPtr helperPool(const std::string& dir) {
  return data::NewProjectPool(std::nullopt,
                              [dir](std::string_view root) -> base::Result<std::string> {
                                std::string path =
                                    dir + "/state/" + base::Sha256Hex(root).substr(0, 16);
                                if (auto st = base::MkdirAll(path, 0700); !st)
                                  return base::Fail(st.error());
                                return path;
                              });
}

base::Result<base::ProcessResult> runHelper(const std::string& test, const std::string& dir) {
  base::Command cmd;
  cmd.path = "/proc/self/exe";
  cmd.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=" + test};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kHelperDirEnv) + "=" + dir);
  cmd.env = env;
  cmd.stderr_output = base::Output::ToStdout();
  return base::Run(base::Context::Background(), cmd);
}

}  // namespace

TEST(KilledProcessHelper, DISABLED_MarkRulesRunningThenDie) {
  const char* dir = std::getenv(kHelperDirEnv);
  if (!dir) GTEST_SKIP();
  auto pool = helperPool(dir);
  const std::string root = std::string(dir) + "/proj";
  data::ContractChecksRepo checks(pool);
  for (auto [id, source] : std::vector<std::pair<std::string, std::string>>{
           {"ext_00000000000000000000000a", "extracted"}, {"authored-1", "authored"}})
    ASSERT_TRUE(checks.Save(runningRule(root, id, source)));
  std::raise(SIGKILL);
}

TEST(KilledProcessHelper, DISABLED_FirstEnsureOfTheNextProcess) {
  const char* dir = std::getenv(kHelperDirEnv);
  if (!dir) GTEST_SKIP();
  auto pool = helperPool(dir);
  const std::string root = std::string(dir) + "/proj";
  auto repo = std::make_shared<data::VerifyFunctionsRepo>(pool);
  auto svc = std::make_shared<testing::FakeContractChecks>(repo);
  auto o = NewVerifyOrchestrator(svc);
  o->SetWorkspaceRepo(std::make_shared<data::VerifyWorkspaceRepo>(pool));
  ASSERT_TRUE(o->Ensure(base::Context::Background(), root));
  o->Shutdown();
  pool->CloseAll();
}

TEST_F(CancelTest, RulesLeftRunningByAKilledProcessGoBackInTheNextProcess) {
  const std::string dir = dir_.path();
  auto died = runHelper("KilledProcessHelper.DISABLED_MarkRulesRunningThenDie", dir);
  ASSERT_TRUE(died) << died.error().message();
  EXPECT_EQ(died->signal, SIGKILL) << died->out;
  data::ContractChecksRepo checks(pool_);
  ASSERT_EQ(checks.Get(root_, "authored-1")->Status, "running");
  // Stored times have whole seconds: the next process starts in a later second.
  const auto written = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  while (std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) <= written)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto next = runHelper("KilledProcessHelper.DISABLED_FirstEnsureOfTheNextProcess", dir);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->exit_code, 0) << next->out;
  EXPECT_EQ(checks.Get(root_, "ext_00000000000000000000000a")->Status, "asserted");
  EXPECT_EQ(checks.Get(root_, "authored-1")->Status, "not_run");
}

}  // namespace
}  // namespace tessivane::services
