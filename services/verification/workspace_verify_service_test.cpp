#include "services/verification/workspace_verify_service.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "internal/base/base64.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/cloudsync/verify_sync.h"
#include "services/app_neighbours.h"
#include "services/verification/verification_test_support.h"
#include "services/verification/workspace_verify_paths.h"
#include "services/verification/workspace_verify_test_support.h"

namespace tessivane::services {
namespace {

using testing::git;

class WorkspaceVerifyServiceTest : public testing::WorkspaceVerifyFixture {};

TEST(WorkspaceRuleLedgerTest, CountsAndSettledState) {
  data::VerifyWorkspaceSymbol unknown;
  unknown.State = "unknown";
  data::VerifyWorkspaceSymbol failed;
  failed.State = "failed";
  failed.RulesTotal = 5;
  failed.RulesFailing = 2;
  failed.RulesWarnings = 1;
  EXPECT_EQ(ruleLedgerFromSymbols({unknown}), (WorkspaceRuleLedger{.Unchecked = 1}));
  EXPECT_EQ(ruleLedgerFromSymbols({failed}),
            (WorkspaceRuleLedger{.Verified = 2, .Failing = 2, .Warnings = 1, .Tracked = 5}));

  data::VerifyWorkspace w;
  EXPECT_EQ(settledWorkspaceState(w, {}), "verified");
  EXPECT_EQ(settledWorkspaceState(w, {.Unchecked = 1}), "incomplete");
  EXPECT_EQ(settledWorkspaceState(w, {.Failing = 1}), "issues");
  w.Warnings = 3;
  w.BaseWarnings = 2;
  EXPECT_EQ(settledWorkspaceState(w, {}), "issues");

  EXPECT_EQ(workspaceErrorText(" " + std::string(700, 'x') + "\n"), std::string(700, 'x'));
  EXPECT_EQ(workspaceErrorText(std::string(701, 'x')), std::string(700, 'x') + "…");
}

TEST_F(WorkspaceVerifyServiceTest, PassRegistryEndsEachPassOnce) {
  auto a = service_->beginPass(base::Context::Background(), "run-1");
  auto b = service_->beginPass(base::Context::Background(), "run-1");
  EXPECT_TRUE(service_->workspacePassLive(root_, " run-1 "));
  EXPECT_FALSE(service_->workspacePassLive("run-2"));
  a.done();
  a.done();
  EXPECT_TRUE(a.ctx.Done());
  EXPECT_FALSE(b.ctx.Done());
  EXPECT_TRUE(service_->workspacePassLive("run-1"));
  service_->cancelAllPasses();
  EXPECT_TRUE(b.ctx.Done());
  EXPECT_TRUE(service_->workspacePassLive("run-1"));  // cancelling leaves the entry to done
  b.done();
  EXPECT_FALSE(service_->workspacePassLive("run-1"));
}

TEST_F(WorkspaceVerifyServiceTest, SeedsInheritedRowAndCancelInterruptsIt) {
  mainFunction("s1", "failed", 3, 1);
  auto ctx = base::Context::Background();
  auto tracked = service_->HasTrackedPluginWorkspace(ctx, run_);
  ASSERT_TRUE(tracked);
  EXPECT_FALSE(*tracked);
  ASSERT_TRUE(service_->seedPluginWorkspace(ctx, run_));
  EXPECT_TRUE(*service_->HasTrackedPluginWorkspace(ctx, run_));
  auto w = row();
  EXPECT_EQ(w.WorkspaceID, "run-1");
  EXPECT_EQ(w.WorktreePath, run_.WorkDir);
  EXPECT_EQ(w.State, "indexing");
  EXPECT_EQ(w.Phase, "inheriting");
  EXPECT_TRUE(w.Running);
  EXPECT_EQ(w.SyncState, "pending");
  EXPECT_EQ(w.BaseRevision, *git(root_, {"rev-parse", "HEAD"}));
  auto symbols = workspaces_->ListSymbols(root_, "run-1");
  ASSERT_TRUE(symbols);
  ASSERT_EQ(symbols->size(), 1u);
  EXPECT_EQ((*symbols)[0].State, "failed");

  // A retry's pass is running: cancelling ends it and interrupts the row.
  ASSERT_TRUE(service_->markWorkspaceVerifying(run_));
  EXPECT_EQ(row().Phase, "verifying");
  auto pass = service_->beginPass(ctx, "run-1");
  ASSERT_TRUE(service_->cancelWorkspaceVerification(root_, "run-1"));
  EXPECT_TRUE(pass.ctx.Done());
  w = row();
  EXPECT_EQ(w.State, "incomplete");
  EXPECT_EQ(w.Phase, "interrupted");
  EXPECT_FALSE(w.Running);
  EXPECT_EQ(w.Error, "Verification was cancelled.");
  ASSERT_FALSE(emitted().empty());
  EXPECT_EQ(emitted().back().Error, "Verification was cancelled.");
  EXPECT_EQ(emitted().back().LocalGeneration, w.LocalGeneration);
  pass.done();
  EXPECT_FALSE(service_->workspacePassLive("run-1"));

  // A row that is not running is left as it is.
  auto before = emitted().size();
  ASSERT_TRUE(service_->cancelWorkspaceVerification(root_, "run-1"));
  EXPECT_EQ(row().LocalGeneration, w.LocalGeneration);
  EXPECT_EQ(emitted().size(), before);
  auto none = service_->cancelWorkspaceVerification(root_, "run-9");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "this agent has no isolated worktree to verify");
}

TEST_F(WorkspaceVerifyServiceTest, RecordsErrorsAsErrorOrInterrupted) {
  ASSERT_TRUE(service_->seedPluginWorkspace(base::Context::Background(), run_));
  service_->recordError(base::Wrap(base::ContextDeadlineExceeded(), "verify"), run_);
  EXPECT_EQ(row().Phase, "interrupted");
  service_->recordError(base::Error("  parse failed\n"), run_);
  auto w = row();
  EXPECT_EQ(w.State, "incomplete");
  EXPECT_EQ(w.Phase, "error");
  EXPECT_FALSE(w.Running);
  EXPECT_EQ(w.Error, "parse failed");
}

TEST_F(WorkspaceVerifyServiceTest, RebaselineAfterMergeClearsTheOverlay) {
  mainFunction("s1", "clean", 2, 0);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(service_->seedPluginWorkspace(ctx, run_));
  dir_.Write("wt/main.go", "package main\n\nfunc A() { panic(1) }\n");
  ASSERT_TRUE(git(run_.WorkDir, {"commit", "-qam", "agent change"}));
  auto head = *git(run_.WorkDir, {"rev-parse", "HEAD"});
  // The pass's outcome: the changed file and its failing function.
  ASSERT_TRUE(
      workspaces_->ApplyFileDelta(root_, "run-1", {{.FilePath = "main.go", .ContentHash = "ab"}}));
  data::VerifyWorkspaceSymbol s;
  s.SymbolID = "s1";
  s.FilePath = "main.go";
  s.CodeHash = "c1";
  s.State = "failed";
  s.RulesTotal = 2;
  s.RulesFailing = 1;
  ASSERT_TRUE(workspaces_->ReplaceWorkspaceFileSymbols(root_, "run-1", {"main.go"}, {s}));
  EXPECT_EQ(service_->ruleLedgerForWorkspace(root_, "run-1").Failing, 1);
  EXPECT_EQ(service_->settledState(row()), "issues");

  // Not merged yet at that head, or the worktree has uncommitted work: nothing changes.
  auto before = row();
  ASSERT_TRUE(service_->rebaselineMergedWorkspace(ctx, "0123456789", run_));
  dir_.Write("wt/scratch.go", "package main\n");
  ASSERT_TRUE(service_->rebaselineMergedWorkspace(ctx, head, run_));
  EXPECT_EQ(row(), before);
  std::filesystem::remove(dir_.Join("wt/scratch.go"));

  ASSERT_TRUE(git(root_, {"merge", "-q", "--ff-only", "agent"}));
  ASSERT_TRUE(service_->rebaselineMergedWorkspace(ctx, head + "\n", run_));
  auto w = row();
  EXPECT_EQ(w.State, "verified");
  EXPECT_EQ(w.Phase, "watching");
  EXPECT_FALSE(w.Running);
  EXPECT_EQ(w.BaseRevision, head);
  EXPECT_GT(w.LocalGeneration, before.LocalGeneration);
  auto files = workspaces_->ListFiles(root_, "run-1");
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  EXPECT_EQ(service_->ruleLedgerForWorkspace(root_, "run-1"), WorkspaceRuleLedger{});
  EXPECT_EQ(emitted().back().State, "verified");
}

TEST_F(WorkspaceVerifyServiceTest, CancelScanDuringARetryInterruptsTheRow) {
  auto indexes = std::make_shared<indexer::Pool>();
  auto service = std::make_shared<WorkspaceVerifyService>(workspaces_, indexes);
  std::promise<void> entered;
  std::atomic<bool> signalled{false};
  service->analyze = [&](const base::Context& ctx, const PluginRun&, indexer::Indexer*,
                         const std::vector<std::string>&) -> base::Result<workspaceVerifyAnalysis> {
    if (!signalled.exchange(true)) entered.set_value();
    ctx.Wait();
    return std::unexpected(*ctx.Err());
  };
  ASSERT_TRUE(service->seedPluginWorkspace(base::Context::Background(), run_));
  dir_.Write("wt/util.go", "package main\n\nfunc B() {}\n");
  ASSERT_TRUE(
      workspaces_->ApplyFileDelta(root_, "run-1", {{.FilePath = "util.go", .ContentHash = "old"}}));
  ActiveProject ws;
  ws.Workspace =
      WorkspaceContext{.ProjectRoot = root_, .AgentRunID = "run-1", .WorktreePath = run_.WorkDir};
  ws.RootPath = root_;
  VerifyService project(nullptr, repo_, workspaces_, service,
                        [&](std::string_view) -> base::Result<ActiveProject> { return ws; });
  auto ctx = base::Context::Background();

  // The seeded row says running, but no pass is alive.
  auto stale = project.Stats(ctx);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->Running);
  EXPECT_EQ(stale->Status, "incomplete");
  EXPECT_EQ(stale->Phase, "interrupted");

  auto blank = service->scheduleWorkspaceRetry(root_, "run-9", " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "this agent has no isolated worktree to verify");
  ASSERT_TRUE(service->scheduleWorkspaceRetry(root_, " run-1 ", ""));
  EXPECT_TRUE(service->workspacePassLive("run-1"));
  entered.get_future().wait();
  EXPECT_TRUE(project.Stats(ctx)->Running);

  ASSERT_TRUE(project.CancelScan(ctx));
  service.reset();  // waits for the retry task
  auto got = workspaces_->GetByAgentRun(root_, "run-1");
  ASSERT_TRUE(got && got->second);
  EXPECT_EQ(got->first.State, "incomplete");
  EXPECT_EQ(got->first.Phase, "interrupted");
  EXPECT_FALSE(got->first.Running);
  EXPECT_EQ(got->first.Error, "Verification was cancelled.");
}

TEST_F(WorkspaceVerifyServiceTest, TrackedWorktreeIsReverifiedWhenAFunctionChanges) {
  struct OracleOff {
    OracleOff() { setenv("TESSIVANE_VERIFY_ORACLE", "0", 1); }
    ~OracleOff() { unsetenv("TESSIVANE_VERIFY_ORACLE"); }
  } oracleOff;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Json> updates;
  SetAppEvents(std::make_shared<FuncEventEmitter>(
      [&](std::string_view name, const std::vector<base::Json>& data) {
        std::lock_guard lock(mu);
        if (name == "verify:workspace-updated" && data.size() == 1) updates.push_back(data[0]);
        cv.notify_all();
      }));
  struct ResetEvents {
    ~ResetEvents() { SetAppEvents(nullptr); }
  } resetEvents;
  dir_.Write("wt/util.go", "package main\n\nfunc B(x int) int {\n\treturn x + 1\n}\n");
  ASSERT_TRUE(git(run_.WorkDir, {"add", "."}));
  ASSERT_TRUE(git(run_.WorkDir, {"commit", "-qm", "util"}));
  auto indexes = std::make_shared<indexer::Pool>();
  ASSERT_TRUE(indexes->ForRoot(root_)->RebuildContext(base::Context::Background()));
  mainFunction("s-main", "clean", 1, 0);  // inherited, untouched by the agent
  std::array<uint8_t, 32> seed{};
  seed.fill(9);
  auto projectKey = verify::attest::NewSignerFromSeed(seed);
  ASSERT_TRUE(projectKey);
  auto opts = options();
  opts.SignerForRoot = [&](std::string_view) -> std::optional<verify::attest::Signer> {
    return *projectKey;
  };
  auto svc = std::make_shared<WorkspaceVerifyService>(
      workspaces_, indexes, NewVerifyOrchestrator(OrchestratorFixture::svc_, opts));
  svc->SetSigner(opts.SignerForRoot);
  std::vector<data::VerifyWorkspace> seen;
  svc->SetEmitted([&](const data::VerifyWorkspace& w) {
    std::lock_guard lock(mu);
    seen.push_back(w);
    cv.notify_all();
  });
  ASSERT_TRUE(svc->TrackPluginWorkspace(base::Context::Background(), run_));
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().State, "verified");
    EXPECT_EQ(seen.front().Phase, "watching");
    EXPECT_EQ(seen.front().AgentRunID, "run-1");
    seen.clear();
    updates.clear();
  }
  dir_.Write("wt/util.go",
             "package main\n\nfunc B(x int) int {\n\tif x > 3 {\n\t\treturn 0\n\t}\n"
             "\treturn x + 2\n}\n");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] {
      return !seen.empty() && seen.back().Exact && seen.back().Phase == "watching" &&
             updates.size() >= seen.size();
    }));
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().State, "verifying");
    EXPECT_EQ(seen.front().Phase, "affected-closure");
    EXPECT_TRUE(seen.front().Running);
    for (size_t i = 1; i < seen.size(); ++i)
      EXPECT_GT(seen[i].LocalGeneration, seen[i - 1].LocalGeneration);
    EXPECT_FALSE(seen.back().Running);
    EXPECT_EQ(seen.back().FilesChanged, 1);
    // Every announced row reached the user interface with its generation.
    ASSERT_GE(updates.size(), seen.size());
    const auto& last = updates.back();
    EXPECT_EQ(last["projectRoot"], root_);
    EXPECT_EQ(last["agentRunId"], "run-1");
    EXPECT_EQ(last["workspaceId"], "run-1");
    EXPECT_EQ(last["generation"].get<int64_t>(), seen.back().LocalGeneration);
  }
  auto symbols = workspaces_->ListChangedSymbols(root_, "run-1");
  ASSERT_TRUE(symbols);
  ASSERT_EQ(symbols->size(), 1u);
  EXPECT_EQ((*symbols)[0].FilePath, "util.go");
  EXPECT_EQ((*symbols)[0].Name, "B");
  // The row carries the function's own hashes: code, contract input, contract and node.
  const std::array hashes{(*symbols)[0].CodeHash, (*symbols)[0].ContractInputHash,
                          (*symbols)[0].ContractHash, (*symbols)[0].NodeHash};
  for (const auto& h : hashes) EXPECT_EQ(h.size(), 64u) << h;
  EXPECT_NE(hashes[0], hashes[3]);
  EXPECT_NE(hashes[2], hashes[3]);

  // The user interface's view: the function is marked changed and its attestation verifies.
  auto ctx = base::Context::Background();
  EXPECT_EQ(svc->FunctionStatesForAgentRun(ctx, "run-1").error().message(),
            "project resolver not wired");
  svc->SetResolver([this](const base::Context&) -> base::Result<std::string> { return root_; });
  auto states = svc->FunctionStatesForAgentRun(ctx, " run-1 ");
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 2u);
  const auto& b = (*states)[1];
  EXPECT_EQ(b.File, "util.go");
  EXPECT_TRUE(b.Changed);
  EXPECT_FALSE((*states)[0].Changed);
  const auto& sym = (*symbols)[0];
  ASSERT_FALSE(sym.Signature.empty());
  EXPECT_EQ(sym.Signer, projectKey->PublicHex());
  const auto digest = cloudsync::WorkspaceSymbolDigest("run-1", sym);
  dir_.Write("attest/digest.bin", std::string(digest.begin(), digest.end()));
  dir_.Write("attest/sig.bin", *base::Base64Decode(sym.Signature));
  dir_.Write("attest/pub.der", *base::HexDecode("302a300506032b6570032100" + sym.Signer));
  base::Command verify{.path = "openssl",
                       .args = {"pkeyutl", "-verify", "-pubin", "-inkey", "pub.der", "-keyform",
                                "DER", "-rawin", "-in", "digest.bin", "-sigfile", "sig.bin"},
                       .dir = dir_.Join("attest")};
  auto verified = base::Run(ctx, verify);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->Success()) << verified->err;
  auto snap = svc->GetForAgentRun(ctx, "run-1");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Workspace.Phase, "watching");
  EXPECT_EQ(snap->Rules.Tracked, sym.RulesTotal);
  EXPECT_EQ(ToJson(*snap)["rules"].size(), 6u);

  ASSERT_TRUE(svc->FinalizePluginWorkspace(base::Context::Background(), run_));
  EXPECT_FALSE(svc->session("run-1"));
  ASSERT_TRUE(svc->ForgetPluginWorkspace(base::Context::Background(), run_));
  EXPECT_FALSE(*svc->HasTrackedPluginWorkspace(base::Context::Background(), run_));
}

// A worktree's analysis asks the project's verifier model when the oracle is on, and runs the
// static pipeline only when it is switched off.
TEST_F(WorkspaceVerifyServiceTest, WorktreeAnalysisAsksTheVerifierModelOnlyWithTheOracleOn) {
  unsetenv("TESSIVANE_VERIFY_ORACLE");
  testing::VerifierFixture model;
  for (int i = 0; i < 8; ++i)
    model.reply("{\"intent\":\"Returns a number.\",\"confidence\":0.9,\"findings\":[]}");
  svc_->guardian = model.g;
  svc_->setModel(std::string(testing::kVerifierModel));
  dir_.Write("wt/util.go", "package main\n\nfunc B(x int) int {\n\treturn x + 1\n}\n");
  auto indexes = std::make_shared<indexer::Pool>();
  auto ix = indexes->ForRoot(run_.WorkDir);
  ASSERT_TRUE(ix->RebuildContext(base::Context::Background()));
  auto orch = NewVerifyOrchestrator(svc_, options());
  WorkspaceVerifyService svc(workspaces_, indexes, orch);

  auto judged = svc.analyzeAffected(base::Context::Background(), run_, ix.get(), {"util.go"});
  ASSERT_TRUE(judged) << judged.error().message();
  ASSERT_EQ(judged->symbols.size(), 1u);
  EXPECT_EQ(judged->symbols[0].Name, "B");
  const size_t asked = model.requests().size();
  EXPECT_GT(asked, 0u);

  setenv("TESSIVANE_VERIFY_ORACLE", "off", 1);
  dir_.Write("wt/util.go", "package main\n\nfunc B(x int) int {\n\treturn x + 2\n}\n");
  auto plain = svc.analyzeAffected(base::Context::Background(), run_, ix.get(), {"util.go"});
  unsetenv("TESSIVANE_VERIFY_ORACLE");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->symbols.size(), 1u);
  EXPECT_EQ(model.requests().size(), asked);
  orch->Shutdown();
}

}  // namespace
}  // namespace tessivane::services
