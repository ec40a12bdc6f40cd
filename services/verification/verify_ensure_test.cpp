#include <gtest/gtest.h>

#include <thread>

#include "internal/base/json.h"
#include "services/verification/orchestrator_test_support.h"
#include "services/verification/verify_orchestrator.h"
#include "services/verification/verify_pass_test_support.h"

namespace tessivane::services {
namespace {

using testing::waitUntil;

class EnsureTest : public testing::ScriptedOrchestratorFixture {
 protected:
  // An orchestrator without the scripted pass.
  std::shared_ptr<Orchestrator> bare() {
    auto o = OrchestratorFixture::make();
    made_.push_back(o);
    return o;
  }
  // The orchestrator with standard output collected.
  std::shared_ptr<Orchestrator> makeCollecting() { return make(collectingOptions()); }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.value("phase", std::string()));
    return out;
  }
};

TEST_F(EnsureTest, SecondEnsureStartsNoPass) {
  auto o = make();
  ASSERT_TRUE(o->Ensure(base::Context::Background(), root_));
  ASSERT_EQ(pass_.calls().size(), 1u);
  EXPECT_TRUE(pass_.calls()[0].mirrorAfter);
  EXPECT_EQ(pass_.calls()[0].file, "");
  const auto first = stored();
  EXPECT_EQ(first.Status, "complete");
  EXPECT_EQ(first.Phase, "complete");
  EXPECT_EQ(first.InputFingerprint, "fp-1");

  ASSERT_TRUE(o->Ensure(base::Context::Background(), root_));
  EXPECT_EQ(pass_.calls().size(), 1u);
  EXPECT_EQ(stored().RunID, first.RunID);

  // A new fingerprint (without a ledger to settle it) is a full pass again.
  pass_.setFingerprint("fp-2");
  ASSERT_TRUE(o->Ensure(base::Context::Background(), root_));
  EXPECT_EQ(pass_.calls().size(), 2u);
  EXPECT_GT(stored().RunID, first.RunID);
  EXPECT_EQ(stored().InputFingerprint, "fp-2");
}

TEST_F(EnsureTest, ForceComputeRunsAFullPassWhenUpToDate) {
  auto o = make();
  ASSERT_TRUE(o->Ensure(base::Context::Background(), root_));
  o->ArmForceCompute(root_);
  ASSERT_TRUE(o->Ensure(base::Context::Background(), root_));
  EXPECT_EQ(pass_.calls().size(), 2u);
}

TEST_F(EnsureTest, ALedgerThatHandlesTheRequestReplacesThePass) {
  auto o = make();
  ASSERT_TRUE(o->Ensure(base::Context::Background(), root_));
  int asked = 0;
  verifyPassHooks withLedger;
  withLedger.inputFingerprint = [](std::string_view, bool, const indexer::Snapshot&) {
    return std::string("fp-2");
  };
  withLedger.verifyByLedger = [&](const base::Context&, std::string_view, std::string_view, bool,
                                  const std::function<base::Status()>&,
                                  const indexer::Snapshot&) -> std::pair<bool, base::Status> {
    ++asked;
    return {true, base::Ok()};
  };
  o->SetPassHooks(withLedger);
  ASSERT_TRUE(o->Ensure(base::Context::Background(), root_));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(pass_.calls().size(), 1u);
}

TEST_F(EnsureTest, EnsureOnABusyRootIsMergedAndRunsAgainOnlyAfterAnInterruption) {
  auto o = make();
  pass_.hold();
  std::thread first([&] { (void)o->Run(base::Context::Background(), root_); });
  pass_.waitEntered(1);

  auto [c1, cancel1] = base::Context::WithCancel(base::Context::Background());
  auto [c2, cancel2] = base::Context::WithCancel(base::Context::Background());
  ASSERT_TRUE(o->Ensure(c1, root_));
  ASSERT_TRUE(o->Ensure(c2, root_));
  auto merged = o->coalescedEnsureOf(root_);
  ASSERT_TRUE(merged);
  cancel2();
  EXPECT_TRUE(merged->ctx.Done());  // the entry holds the second call's context
  EXPECT_FALSE(merged->owed);
  // The second request's context is gone: replace it with a live one.
  ASSERT_TRUE(o->Ensure(base::Context::Background(), root_));

  pass_.release();
  first.join();
  // A normally completed pass stands for the merged request.
  EXPECT_FALSE(o->coalescedEnsureOf(root_));
  EXPECT_EQ(pass_.calls().size(), 1u);

  // An interrupted pass runs the merged request again once the root is idle.
  pass_.hold();
  std::thread second([&] { (void)o->Run(base::Context::Background(), root_); });
  pass_.waitEntered(2);
  ASSERT_TRUE(o->Ensure(base::Context::Background(), root_));
  o->CancelRoot(root_);  // drops the merged request: nothing runs again
  second.join();
  EXPECT_EQ(pass_.calls().size(), 2u);

  std::thread third([&] { (void)o->Run(base::Context::Background(), root_); });
  pass_.waitEntered(3);
  ASSERT_TRUE(o->Ensure(base::Context::Background(), root_));
  // A pass that ends interrupted runs the merged request again.
  pass_.failFor("", base::Wrap(base::ContextCanceled(), "pass stopped"));
  pass_.release();
  third.join();
  pass_.waitEntered(4);
  ASSERT_GE(pass_.calls().size(), 4u);
  EXPECT_EQ(pass_.calls()[3].file, "");
  waitUntil([&] { return !o->IsRunning(root_); });
  cancel1();
}

TEST_F(EnsureTest, EnsureIfStaleActsOnlyForAVerifiedIdleRoot) {
  auto o = make();
  ASSERT_TRUE(o->EnsureIfStale(base::Context::Background(), root_));
  EXPECT_TRUE(pass_.calls().empty());  // never verified

  ASSERT_TRUE(o->Ensure(base::Context::Background(), root_));
  ASSERT_TRUE(o->EnsureIfStale(base::Context::Background(), root_));
  EXPECT_EQ(pass_.calls().size(), 1u);  // current

  pass_.setFingerprint("fp-2");
  ASSERT_TRUE(o->EnsureIfStale(base::Context::Background(), root_));
  ASSERT_EQ(pass_.calls().size(), 2u);
  EXPECT_EQ(pass_.calls()[1].cause.Trigger, "index_moved");

  pass_.setFingerprint("fp-3");
  auto caused = withVerifyCause(base::Context::Background(),
                                ActivityCause{.Trigger = "files_changed", .Actor = "agent"});
  ASSERT_TRUE(o->EnsureIfStale(caused, root_));
  ASSERT_EQ(pass_.calls().size(), 3u);
  EXPECT_EQ(pass_.calls()[2].cause.Trigger, "files_changed");

  // A busy root is left alone: nothing is merged for it.
  pass_.hold();
  std::thread busy([&] { (void)o->Run(base::Context::Background(), root_); });
  pass_.waitEntered(4);
  pass_.setFingerprint("fp-4");
  ASSERT_TRUE(o->EnsureIfStale(base::Context::Background(), root_));
  EXPECT_FALSE(o->coalescedEnsureOf(root_));
  pass_.release();
  busy.join();
  EXPECT_EQ(pass_.calls().size(), 4u);
}

TEST_F(EnsureTest, ADeferredEnsureRetriesEveryFiveSecondsAndRunsOnceWaived) {
  auto o = makeCollecting();
  std::atomic<int> asked{0};
  o->SetVerifyLaneSettling([&] {
    ++asked;
    return true;
  });
  auto caused = withVerifyCause(base::Context::Background(),
                                ActivityCause{.Trigger = "requested"});
  ASSERT_TRUE(o->Ensure(caused, root_));
  ASSERT_TRUE(o->Ensure(base::Context::Background(), root_));  // absorbed by the deferral
  EXPECT_TRUE(o->hasDeferredEnsure(root_));
  EXPECT_EQ(asked.load(), 2);
  for (int i = 1; i < 24; ++i) {
    clock_->Advance(std::chrono::seconds(5));
    EXPECT_TRUE(o->hasDeferredEnsure(root_)) << i;
  }
  EXPECT_TRUE(pass_.calls().empty());
  clock_->Advance(std::chrono::seconds(5));
  EXPECT_FALSE(o->hasDeferredEnsure(root_));
  ASSERT_EQ(pass_.calls().size(), 1u);
  EXPECT_EQ(pass_.calls()[0].cause.Trigger, "requested");
  const auto lines = out();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[verify] deferred ensure " + root_ +
                          ": lane still settling after 24 retries; running once with the gate "
                          "waived so the result is visible\n");
  // The waiver was used up: the next Ensure is deferred again.
  pass_.setFingerprint("fp-2");
  ASSERT_TRUE(o->Ensure(base::Context::Background(), root_));
  EXPECT_TRUE(o->hasDeferredEnsure(root_));
  o->CancelRoot(root_);
  EXPECT_FALSE(o->hasDeferredEnsure(root_));
}

TEST_F(EnsureTest, ADeferredEnsureRunsWhenTheLaneSettles) {
  auto o = make();
  std::atomic<bool> settling{true};
  o->SetVerifyLaneSettling([&] { return settling.load(); });
  ASSERT_TRUE(o->Ensure(base::Context::Background(), root_));
  clock_->Advance(std::chrono::seconds(5));
  EXPECT_TRUE(pass_.calls().empty());
  settling = false;
  clock_->Advance(std::chrono::seconds(5));
  EXPECT_EQ(pass_.calls().size(), 1u);
  EXPECT_FALSE(o->hasDeferredEnsure(root_));
}

TEST_F(EnsureTest, SchedulingQueuesSavesBehindARunningPass) {
  auto o = make();
  pass_.hold();
  std::thread first([&] { (void)o->Run(base::Context::Background(), root_); });
  pass_.waitEntered(1);

  ASSERT_TRUE(o->ScheduleFile(root_, "src/a.ts", "v1"));
  ASSERT_TRUE(o->ScheduleFile(root_, "src/a.ts", "v2"));
  ASSERT_TRUE(o->Schedule(root_));  // dropped
  auto queued = o->queuedFilesOf(root_);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued.at("src/a.ts").source.Src, "v2");
  EXPECT_EQ(queued.at("src/a.ts").cause.Trigger, "file_saved");
  EXPECT_FALSE(queued.at("src/a.ts").scoped);

  const size_t before = events().size();
  // The replayed pass is held as well, so the root can be seen waiting for it.
  pass_.release();
  pass_.hold();
  first.join();
  pass_.waitEntered(2);
  auto seen = phases();
  std::vector<std::string> between(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end());
  EXPECT_NE(std::find(between.begin(), between.end(), "queued"), between.end());
  EXPECT_EQ(std::find(between.begin(), between.end(), "complete"), between.end());
  EXPECT_TRUE(o->IsRunning(root_));
  pass_.release();
  waitUntil([&] { return !o->IsRunning(root_); });

  const auto calls = pass_.calls();
  ASSERT_EQ(calls.size(), 2u);  // the two saves were replayed once
  EXPECT_EQ(calls[1].file, "src/a.ts");
  EXPECT_EQ(calls[1].content, "v2");
  EXPECT_FALSE(calls[1].mirrorAfter);
  EXPECT_EQ(calls[1].cause.Trigger, "file_saved");
  EXPECT_EQ(calls[1].cause.Actor, "user");
  waitUntil([&] { return o->progressDetails(root_).first.phase == "complete"; });
  EXPECT_EQ(stored().Status, "complete");
}

TEST_F(EnsureTest, UnchangedSavesSkipTheirPassButAnsweredRulesDoNot) {
  auto o = bare();
  std::atomic<int> passes{0};
  verifyPassHooks hooks;
  hooks.pass = [&](const base::Context&, std::string_view,
                   const std::optional<parse::FileSource>& f, const std::vector<parse::FileSource>&,
                   bool) -> base::Status {
    if (f && f->Path == "a.go") ++passes;
    return base::Ok();
  };
  hooks.canSkipUnchangedFile = [](std::string_view, std::string_view, std::string_view bytes) {
    return bytes == "same";
  };
  o->SetPassHooks(hooks);
  const size_t emitted = events().size();
  ASSERT_TRUE(o->ScheduleFile(root_, "a.go", "same"));
  EXPECT_GT(events().size(), emitted);
  EXPECT_FALSE(o->IsRunning(root_));
  ASSERT_TRUE(o->ReverifyFile(root_, "a.go", "same"));
  waitUntil([&] { return passes.load() == 1 && !o->IsRunning(root_); });
  EXPECT_EQ(passes.load(), 1);
}

TEST_F(EnsureTest, ScheduleOnASuspendedRootIsRefused) {
  auto o = make();
  auto resume = o->suspendRoot(base::Context::Background(), root_);
  ASSERT_TRUE(resume);
  auto st = o->Schedule(root_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ContextCanceled()));
  EXPECT_FALSE(o->IsRunning(root_));
  (*resume)();
  ASSERT_TRUE(o->Schedule(root_));
  waitUntil([&] { return pass_.calls().size() == 1 && !o->IsRunning(root_); });
  EXPECT_EQ(pass_.calls()[0].cause.Trigger, "requested");
}

TEST_F(EnsureTest, EnsureChangedScopesTheChangedFilesOrSettlesDeletions) {
  auto o = make();
  std::vector<std::string> settled;
  std::vector<std::string> forgotten;
  verifyPassHooks h;
  std::vector<std::vector<std::string>> scoped;
  h.pass = [&](const base::Context& ctx, std::string_view, const std::optional<parse::FileSource>&,
               const std::vector<parse::FileSource>& sources, bool) -> base::Status {
    std::vector<std::string> paths;
    for (const auto& s : sources) paths.push_back(s.Path + (s.Src ? "" : " (deleted)"));
    scoped.push_back(paths);
    EXPECT_EQ(verifyCauseFrom(ctx).first.Trigger, "files_changed");
    return base::Ok();
  };
  h.changedSinceVerified = [](const base::Context&, std::string_view,
                              const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths)
      if (p != "same.ts") out.push_back(p);
    return out;
  };
  h.prepareFile = [](std::string_view, std::string_view rel) -> base::Result<parse::FileSource> {
    if (rel.starts_with("gone")) return base::Fail("no such file");
    return parse::FileSource{std::string(rel), std::string("x")};
  };
  h.deletedRelPath = [](std::string_view, std::string_view rel) {
    return std::pair<std::string, bool>(std::string(rel), rel.starts_with("gone"));
  };
  h.forgetFilePaths = [&](std::string_view, const std::vector<std::string>& d) {
    forgotten.insert(forgotten.end(), d.begin(), d.end());
    return base::Ok();
  };
  h.settleDeletion = [&](const base::Context&, std::string_view,
                         const std::vector<std::string>& d) {
    settled = d;
    return base::Ok();
  };
  o->SetPassHooks(h);

  ASSERT_TRUE(o->EnsureChanged(base::Context::Background(), root_, {"same.ts"}));
  EXPECT_TRUE(scoped.empty());

  ASSERT_TRUE(o->EnsureChanged(base::Context::Background(), root_, {"gone/a.go"}));
  EXPECT_TRUE(scoped.empty());
  EXPECT_EQ(settled, std::vector<std::string>{"gone/a.go"});
  EXPECT_EQ(forgotten, std::vector<std::string>{"gone/a.go"});

  ASSERT_TRUE(o->EnsureChanged(base::Context::Background(), root_,
                               {root_ + "/src/b.ts", " ", "gone/c.go", "same.ts"}));
  ASSERT_EQ(scoped.size(), 1u);
  EXPECT_EQ(scoped[0], (std::vector<std::string>{"src/b.ts", "gone/c.go (deleted)"}));

  int fellBack = 0;
  h.scopeCoversMostOfCorpus = [](const base::Context&, std::string_view,
                                 const std::vector<std::string>&) { return true; };
  o->SetPassHooks(h);
  ASSERT_TRUE(o->ensureChanged(base::Context::Background(), root_, {"src/b.ts"}, [&] {
    ++fellBack;
    return base::Ok();
  }));
  EXPECT_EQ(fellBack, 1);
  EXPECT_EQ(scoped.size(), 1u);
}

}  // namespace
}  // namespace tessivane::services
