// The worktree verification service's session lifecycle, forced passes and retries, the edge
// cases of a pass and the materialisation of an analysis.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <latch>
#include <mutex>
#include <thread>

#include "internal/cloudsync/verify_sync.h"
#include "internal/indexwatch/index_watcher.h"
#include "services/verification/workspace_verify_paths.h"
#include "services/verification/workspace_verify_service.h"
#include "services/verification/workspace_verify_test_support.h"

namespace tessivane::services {
namespace {

using testing::git;
using testing::waitUntil;

// The inotify instances the process holds open: one per running file watcher.
int inotifyInstances() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(e.path(), lec);
    if (!lec && target.string() == "anon_inode:inotify") ++n;
  }
  return n;
}

class WorkspaceVerifyLifecycleTest : public testing::WorkspaceVerifyFixture {
 protected:
  void TearDown() override {
    indexed_.reset();
    WorkspaceVerifyFixture::TearDown();
  }
  // A service with an indexer pool whose analysis step is scripted: each existing analysed file
  // gives one function in state `symbolState`, or the step fails with `analyzeError`.
  std::shared_ptr<WorkspaceVerifyService> indexedService(
      std::shared_ptr<indexer::Pool> pool = std::make_shared<indexer::Pool>()) {
    indexed_ = std::make_shared<WorkspaceVerifyService>(workspaces_, std::move(pool));
    record(*indexed_);
    indexed_->analyze =
        [this](const base::Context&, const PluginRun& run, indexer::Indexer*,
               const std::vector<std::string>& paths) -> base::Result<workspaceVerifyAnalysis> {
      std::lock_guard lock(analyzedMu_);
      analyzed_.push_back(paths);
      if (!analyzeError.empty()) return std::unexpected(base::Error(analyzeError));
      workspaceVerifyAnalysis out;
      for (const auto& p : paths) {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::path(run.WorkDir) / p, ec)) continue;
        data::VerifyWorkspaceSymbol s;
        s.SymbolID = "sym:" + p;
        s.FilePath = p;
        s.CodeHash = "code:" + p;
        s.State = symbolState;
        s.RulesTotal = 2;
        s.RulesFailing = symbolState == "failed" ? 1 : 0;
        out.symbols.push_back(s);
      }
      return out;
    };
    return indexed_;
  }
  std::vector<std::vector<std::string>> analyzed() {
    std::lock_guard lock(analyzedMu_);
    return analyzed_;
  }
  // util.go committed in the worktree, recorded as a hashed file of the run with its current
  // content and one function in `state`.
  void hashedUtil(const PluginRun& run, std::string state) {
    dir_.Write("wt/util.go", "package main\n\nfunc B() {}\n");
    ASSERT_TRUE(git(run.WorkDir, {"add", "util.go"}));
    ASSERT_TRUE(git(run.WorkDir, {"commit", "-q", "--allow-empty", "-m", "util"}));
    ASSERT_TRUE(
        workspaces_->ApplyFileDelta(root_, run.ID, hashWorkspacePaths(run.WorkDir, {"util.go"})));
    data::VerifyWorkspaceSymbol s;
    s.SymbolID = "sym:util.go";
    s.FilePath = "util.go";
    s.CodeHash = "code:util.go";
    s.State = std::move(state);
    s.RulesTotal = 2;
    ASSERT_TRUE(workspaces_->ReplaceWorkspaceFileSymbols(root_, run.ID, {"util.go"}, {s}));
  }

  std::string symbolState = "clean";
  std::string analyzeError;
  std::shared_ptr<WorkspaceVerifyService> indexed_;

 private:
  std::mutex analyzedMu_;
  std::vector<std::vector<std::string>> analyzed_;
};

TEST_F(WorkspaceVerifyLifecycleTest, AttachWithoutPublishingLeavesTheRowAndForgetEndsTheSession) {
  auto svc = indexedService();
  auto ctx = base::Context::Background();
  const int watchers = inotifyInstances();
  ASSERT_TRUE(svc->seedPluginWorkspace(ctx, run_));
  const auto seeded = row();

  ASSERT_TRUE(svc->attachSession(ctx, false, run_));
  auto s = svc->session("run-1");
  ASSERT_TRUE(s);
  EXPECT_EQ(inotifyInstances(), watchers + 1);
  EXPECT_EQ(row(), seeded);  // still "indexing"/"inheriting", same generation
  EXPECT_TRUE(emitted().empty());
  // A second attach finds the session and leaves the row alone, publishing or not.
  ASSERT_TRUE(svc->AttachPluginWorkspace(ctx, run_));
  EXPECT_EQ(svc->session("run-1"), s);
  EXPECT_EQ(row(), seeded);
  EXPECT_TRUE(emitted().empty());

  // Forgetting the worktree ends the session: watcher, context and pooled indexer.
  ASSERT_TRUE(svc->ForgetPluginWorkspace(ctx, run_));
  EXPECT_FALSE(svc->session("run-1"));
  EXPECT_TRUE(s->ctx.Done());
  EXPECT_EQ(inotifyInstances(), watchers);
  EXPECT_FALSE(*svc->HasTrackedPluginWorkspace(ctx, run_));
  ASSERT_EQ(emitted().size(), 1u);
  EXPECT_EQ(emitted()[0].WorkspaceID, "run-1");
  EXPECT_EQ(emitted()[0].LocalGeneration, 0);
}

// Two lifecycle calls for one run at once leave one session with one running watcher, the
// indexer the pool keeps for the worktree, and a published row.
TEST_F(WorkspaceVerifyLifecycleTest, RacingAttachesAndTracksLeaveOneSession) {
  mainFunction("s-main", "clean", 1, 0);
  auto pool = std::make_shared<indexer::Pool>();
  auto svc = indexedService(pool);
  auto ctx = base::Context::Background();
  const int watchers = inotifyInstances();
  for (bool track : {false, true}) {
    for (int round = 0; round < 8; ++round) {
      PluginRun run = run_;
      run.ID = (track ? "track-" : "attach-") + std::to_string(round);
      SCOPED_TRACE(run.ID);
      if (!track) {
        ASSERT_TRUE(svc->seedPluginWorkspace(ctx, run));
      }
      std::latch start(2);
      std::array<base::Status, 2> results;
      {
        std::array<std::jthread, 2> callers;
        for (size_t i = 0; i < callers.size(); ++i) {
          callers[i] = std::jthread([&, i] {
            start.arrive_and_wait();
            results[i] =
                track ? svc->TrackPluginWorkspace(ctx, run) : svc->AttachPluginWorkspace(ctx, run);
          });
        }
      }
      for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().message();
      }
      auto s = svc->session(run.ID);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->ix, pool->ForRoot(run.WorkDir));
      EXPECT_FALSE(s->ctx.Done());
      EXPECT_EQ(inotifyInstances(), watchers + 1);
      auto w = row(run.ID);
      EXPECT_EQ(w.State, "verified");
      EXPECT_EQ(w.Phase, "watching");
      EXPECT_FALSE(w.Running);
      auto symbols = workspaces_->ListSymbols(root_, run.ID);
      ASSERT_TRUE(symbols);
      EXPECT_EQ(symbols->size(), 1u);  // the inherited function, once

      svc->stopSession(run.ID);
      EXPECT_TRUE(s->ctx.Done());
      EXPECT_EQ(inotifyInstances(), watchers);
      EXPECT_NE(pool->ForRoot(run.WorkDir), s->ix);
    }
  }
}

TEST(WorkspaceMaterializeTest, JoinsOutcomesAndListsUnjoinedFunctions) {
  indexer::Snapshot snap;
  auto record = [&](std::string id, std::string file, std::string name, std::string kind,
                    int64_t line) {
    indexer::core::SymbolRecord r;
    r.SymbolID = std::move(id);
    r.FilePath = std::move(file);
    r.Name = std::move(name);
    r.Kind = std::move(kind);
    r.LineStart = line;
    r.LineEnd = line + 2;
    snap.Symbols.push_back(r);
  };
  record("a#F", "a.go", "F", "function", 3);
  record("a#K", "a.go", "K", "constant", 10);
  record("a#T", "a.go", "T", "type", 12);
  record("a#G", "a.go", "G", "function", 20);
  record("b#H", "b.go", "H", "function", 3);  // b.go was not prepared
  snap.Reindex();
  auto outcome = [](std::string name, int start, std::string code, bool contractHit,
                    bool verdictHit) {
    funcOutcome o;
    o.filePath = "a.go";
    o.name = o.qualifiedName = std::move(name);
    o.start = start;
    o.end = start + 2;
    o.codeHash = std::move(code);
    o.contractInput = "in:" + o.codeHash;
    o.contractHash = "contract:" + o.codeHash;
    o.nodeHash = "node:" + o.codeHash;
    o.contractHit = contractHit;
    o.verdictHit = verdictHit;
    return o;
  };
  // Two outcomes join F: the later one's values stay, both count. The unjoined one counts not.
  const std::vector<funcOutcome> outcomes{outcome("F", 3, "first", true, true),
                                          outcome("F", 4, "second", true, false),
                                          outcome("Gone", 30, "gone", true, true)};
  std::array<uint8_t, 32> seed{};
  seed.fill(7);
  auto key = verify::attest::NewSignerFromSeed(seed);
  ASSERT_TRUE(key);
  for (const verify::attest::Signer* signer :
       {static_cast<verify::attest::Signer*>(nullptr), &*key}) {
    SCOPED_TRACE(signer ? "signed" : "unsigned");
    auto got =
        materializeWorkspaceAnalysis("run-1", {"a.go", "b.go"}, {"a.go"}, outcomes, signer, &snap);
    EXPECT_EQ(got.contractHits, 2);
    EXPECT_EQ(got.verdictHits, 1);
    struct Want {
      std::string id, state, code, reason;
      int64_t line;
    };
    const std::vector<Want> want{
        {"a#F", "clean", "second", "", 4},
        {"a#G", "unknown", "", "verification result could not be joined to the indexed function",
         20},
    };
    ASSERT_EQ(got.symbols.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const auto& s = got.symbols[i];
      SCOPED_TRACE(want[i].id);
      EXPECT_EQ(s.SymbolID, want[i].id);
      EXPECT_EQ(s.FilePath, "a.go");
      EXPECT_EQ(s.State, want[i].state);
      EXPECT_EQ(s.CodeHash, want[i].code);
      EXPECT_EQ(s.Reason, want[i].reason);
      EXPECT_EQ(s.LineStart, want[i].line);
      if (signer) {
        EXPECT_EQ(s.Signer, signer->PublicHex());
        EXPECT_EQ(s.Signature,
                  signer->SignBase64(cloudsync::WorkspaceSymbolDigest("run-1", s)).first);
      } else {
        EXPECT_EQ(s.Signature, "");
        EXPECT_EQ(s.Signer, "");
      }
    }
  }
}

// One pass over util.go after it was recorded with its current content.
TEST_F(WorkspaceVerifyLifecycleTest, PassRunsOnlyWhenSomethingIsNewOrForced) {
  struct Case {
    std::string name;
    std::string recordedState;  // of util.go's function before the pass
    bool deleteFile, force;
    bool analyses;
    int64_t filesChanged;
  };
  const std::vector<Case> cases{
      {"unchanged", "clean", false, false, false, 0},
      {"unchanged with an unsettled function", "unknown", false, false, true, 0},
      {"unchanged and forced", "clean", false, true, true, 0},
      {"deleted", "clean", true, false, true, 1},
  };
  auto svc = indexedService();
  auto ctx = base::Context::Background();
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    PluginRun run = run_;
    run.ID = "run-" + std::to_string(i);
    ASSERT_TRUE(svc->seedPluginWorkspace(ctx, run));
    hashedUtil(run, c.recordedState);
    if (c.deleteFile) std::filesystem::remove(dir_.Join("wt/util.go"));
    auto s = std::make_shared<workspaceVerifySession>();
    s->run = run;
    s->ix = indexer::Indexer::New(run.WorkDir);
    const auto before = row(run.ID);
    const auto passes = analyzed().size();
    clearEmitted();

    ASSERT_TRUE(svc->verifyIndexedWorkspace(ctx, s, {"./util.go"}, c.force));
    auto files = workspaces_->ListFiles(root_, run.ID);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0].Deleted, c.deleteFile);
    auto w = row(run.ID);
    if (!c.analyses) {
      EXPECT_EQ(analyzed().size(), passes);
      EXPECT_TRUE(emitted().empty());
      EXPECT_EQ(w, before);
      continue;
    }
    ASSERT_EQ(analyzed().size(), passes + 1);
    EXPECT_EQ(analyzed().back(), std::vector<std::string>{"util.go"});
    auto seen = emitted();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Phase, "affected-closure");
    EXPECT_TRUE(seen[0].Running);
    EXPECT_EQ(w, seen[1]);
    EXPECT_EQ(w.State, "verified");
    EXPECT_EQ(w.Phase, "watching");
    EXPECT_FALSE(w.Running);
    EXPECT_TRUE(w.Exact);
    EXPECT_EQ(w.FilesChanged, c.filesChanged);
    EXPECT_EQ(w.FunctionsAffected, c.deleteFile ? 0 : 1);
    if (c.deleteFile) {
      dir_.Write("wt/util.go", "package main\n\nfunc B() {}\n");
    }
  }
}

TEST_F(WorkspaceVerifyLifecycleTest, ReindexRefusesWhatItCannotReindex) {
  auto ctx = base::Context::Background();
  ASSERT_TRUE(service_->seedPluginWorkspace(ctx, run_));
  data::VerifyWorkspace bare;
  bare.WorkspaceID = bare.AgentRunID = "run-bare";
  ASSERT_TRUE(workspaces_->UpsertWorkspace(root_, bare));
  WorkspaceVerifyService noRepo(nullptr);
  auto atRoot = [this](const base::Context&) -> base::Result<std::string> { return root_; };
  struct Case {
    WorkspaceVerifyService* svc;
    bool resolver;
    std::string runID, err;
  };
  const std::vector<Case> cases{
      {&noRepo, true, "run-1", "workspace verify service is unavailable"},
      {service_.get(), true, " \t", "run id is required"},
      {service_.get(), false, "run-1", "project resolver not wired"},
      {service_.get(), true, "run-9", "this agent has no isolated worktree to re-index"},
      {service_.get(), true, "run-bare", "this agent has no isolated worktree to re-index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err + " / " + c.runID);
    c.svc->SetResolver(c.resolver ? WorkspaceVerifyService::RootResolver(atRoot) : nullptr);
    auto got = c.svc->ReindexAgentWorkspace(ctx, c.runID);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
}

// A forced pass re-verifies every hashed file though nothing changed, and returns the settled
// snapshot; the window's project comes from a live session when the resolver fails.
TEST_F(WorkspaceVerifyLifecycleTest, ReindexReverifiesHashedFilesAndReturnsTheSettledSnapshot) {
  auto svc = indexedService();
  svc->SetResolver([](const base::Context&) -> base::Result<std::string> {
    return std::unexpected(base::Error("no window"));
  });
  auto ctx = base::Context::Background();
  ASSERT_TRUE(svc->seedPluginWorkspace(ctx, run_));
  hashedUtil(run_, "clean");
  ASSERT_TRUE(svc->attachSession(ctx, false, run_));
  clearEmitted();

  auto snap = svc->ReindexAgentWorkspace(ctx, "run-1");
  ASSERT_TRUE(snap) << snap.error().message();
  ASSERT_EQ(analyzed().size(), 1u);
  EXPECT_EQ(analyzed()[0], std::vector<std::string>{"util.go"});
  EXPECT_EQ(snap->Workspace.State, "verified");
  EXPECT_EQ(snap->Workspace.Phase, "watching");
  EXPECT_FALSE(snap->Workspace.Running);
  EXPECT_TRUE(snap->Workspace.Exact);
  EXPECT_EQ(snap->Workspace, row());
  EXPECT_EQ(snap->Rules, (WorkspaceRuleLedger{.Verified = 2, .Tracked = 2}));
  auto seen = emitted();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().State, "verifying");
  EXPECT_EQ(seen.front().Phase, "verifying");

  // A failing pass: its error is returned and stays on the row.
  analyzeError = "pipeline down";
  auto failed = svc->ReindexAgentWorkspace(ctx, "run-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "pipeline down");
  auto w = row();
  EXPECT_EQ(w.State, "incomplete");
  EXPECT_EQ(w.Phase, "error");
  EXPECT_EQ(w.Error, "pipeline down");
}

// Without hashed or changed files a re-index runs no pass: the row goes to "verifying" and
// settles from the rows as they are.
TEST_F(WorkspaceVerifyLifecycleTest, ReindexWithNothingToVerifySettlesWithoutAPass) {
  auto svc = indexedService();
  svc->SetResolver([this](const base::Context&) -> base::Result<std::string> { return root_; });
  auto ctx = base::Context::Background();
  ASSERT_TRUE(svc->seedPluginWorkspace(ctx, run_));

  auto snap = svc->ReindexAgentWorkspace(ctx, " run-1 ");
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_TRUE(analyzed().empty());
  EXPECT_EQ(snap->Workspace.State, "verified");
  EXPECT_EQ(snap->Workspace.Phase, "watching");
  EXPECT_FALSE(snap->Workspace.Running);
  auto seen = emitted();
  auto verifying = std::find_if(seen.begin(), seen.end(), [](const auto& w) {
    return w.State == "verifying" && w.Phase == "verifying" && w.Running;
  });
  ASSERT_NE(verifying, seen.end());
  EXPECT_EQ(seen.back(), row());
  EXPECT_EQ(seen.back().State, "verified");
}

// A background retry that is not cancelled settles the row when its task ends. Its session is
// attached without publishing, so the first row announced is the forced pass's "verifying".
TEST_F(WorkspaceVerifyLifecycleTest, RetryRunsToTheEndAndSettlesTheRow) {
  struct Case {
    std::string name;
    bool hashed;
    std::string symbolState, analyzeError;
    std::string state, phase, error;
  };
  const std::vector<Case> cases{
      {"clean", true, "clean", "", "verified", "watching", ""},
      {"failing", true, "failed", "", "issues", "watching", ""},
      {"nothing to verify", false, "clean", "", "verified", "watching", ""},
      {"analysis fails", true, "clean", "pipeline down", "incomplete", "error", "pipeline down"},
  };
  auto svc = indexedService();
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    PluginRun run = run_;
    run.ID = "retry-" + std::to_string(i);
    ASSERT_TRUE(svc->seedPluginWorkspace(base::Context::Background(), run));
    if (c.hashed) hashedUtil(run, "clean");
    symbolState = c.symbolState;
    analyzeError = c.analyzeError;
    const auto passes = analyzed().size();
    clearEmitted();

    ASSERT_TRUE(svc->scheduleWorkspaceRetry(root_, run.ID, ""));
    waitUntil([&] { return !svc->workspacePassLive(run.ID); });
    EXPECT_EQ(analyzed().size(), passes + (c.hashed ? 1 : 0));
    auto w = row(run.ID);
    EXPECT_EQ(w.State, c.state);
    EXPECT_EQ(w.Phase, c.phase);
    EXPECT_FALSE(w.Running);
    EXPECT_EQ(w.Error, c.error);
    auto seen = emitted();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().Phase, "verifying");
    EXPECT_EQ(seen.back(), w);
    svc->stopSession(run.ID);
  }
}

}  // namespace
}  // namespace tessivane::services
