#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/cloudsync/verify_sync.h"
#include "services/verification/orchestrator_test_support.h"
#include "services/verification/verify_sync_test_support.h"
#include "services/verification/workspace_verify_paths.h"
#include "services/verification/workspace_verify_service.h"

namespace tessivane::services {
namespace {

namespace attest = verify::attest;

using testing::RecordingEngine;

class WorkspaceVerifyPersistTest : public testing::OrchestratorFixture {
 protected:
  void SetUp() override {
    OrchestratorFixture::SetUp();
    workspaces_ = std::make_shared<data::VerifyWorkspaceRepo>(pool_);
    run_ = PluginRun{.ID = "run-1", .Kind = "agent", .ProjectRoot = root_, .WorkDir = root_};
    service_ = std::make_shared<WorkspaceVerifyService>(workspaces_);
    engine_ = std::make_shared<RecordingEngine>();
    service_->SetResultSync(
        {.engine = engine_, .projectUIDForRoot = [](std::string_view) { return "uid-1"; }});

    data::VerifyWorkspace w;
    w.WorkspaceID = w.AgentRunID = "run-1";
    w.ProjectRoot = root_;
    w.WorktreePath = root_;
    ASSERT_TRUE(workspaces_->UpsertWorkspace(root_, w));
    ASSERT_TRUE(workspaces_->ApplyFileDelta(root_, "run-1",
                                            {{.FilePath = "a.go", .ContentHash = "aa"},
                                             {.FilePath = "b.go", .ContentHash = "bb"},
                                             {.FilePath = "c.go", .ContentHash = "cc"}}));
    // One intact proof by the project key; one by another key; two whose signed fields changed
    // after signing.
    symbols_ = {symbol("a.F", "a.go", own_), symbol("b.G", "b.go", stranger_),
                symbol("b.J", "b.go", own_), symbol("c.H", "c.go", own_)};
    symbols_[2].State = symbols_[3].State = "failed";
    ASSERT_TRUE(workspaces_->ReplaceWorkspaceFileSymbols(root_, "run-1", {"a.go", "b.go", "c.go"},
                                                         symbols_));
    data::VerifyCacheRecord pending;
    pending.Kind = "verdict";
    pending.ContentHash = "h1";
    pending.Payload = "p";
    pending.PayloadHash = base::Sha256Hex(pending.Payload);
    ASSERT_TRUE(workspaces_->PutCacheRecords(root_, {pending}));
  }

  static data::VerifyWorkspaceSymbol symbol(std::string id, std::string file,
                                            const attest::Signer& by) {
    data::VerifyWorkspaceSymbol s;
    s.SymbolID = std::move(id);
    s.FilePath = std::move(file);
    s.CodeHash = "c0de";
    s.State = "clean";
    s.Name = s.SymbolID;
    s.LineStart = 3;
    signWorkspaceSymbol("run-1", s, by);
    return s;
  }

  data::VerifyWorkspace row() {
    auto got = workspaces_->GetByAgentRun(root_, run_.ID);
    EXPECT_TRUE(got && got->second);
    return got ? got->first : data::VerifyWorkspace{};
  }

  // The verify-watch events of that name among the logged lines.
  static std::vector<base::Json> watchEvents(const base::LogCapture& log, std::string_view name) {
    std::vector<base::Json> out;
    for (const auto& line : log.Lines()) {
      auto at = line.find("[verify-watch] ");
      if (at == std::string::npos) continue;
      auto ev = base::Json::parse(line.substr(at + 15), nullptr, false);
      if (ev.is_object() && ev.value("event", "") == name) out.push_back(std::move(ev));
    }
    return out;
  }

  std::shared_ptr<data::VerifyWorkspaceRepo> workspaces_;
  std::shared_ptr<WorkspaceVerifyService> service_;
  std::shared_ptr<RecordingEngine> engine_;
  PluginRun run_;
  attest::Signer own_ = testing::signerOf(1);
  attest::Signer stranger_ = testing::signerOf(2);
  std::vector<data::VerifyWorkspaceSymbol> symbols_;
};

TEST_F(WorkspaceVerifyPersistTest, SignerPublishesOnlyProvenSymbolsAndQueuesTheSnapshot) {
  service_->SetSigner([this](std::string_view root) -> std::optional<attest::Signer> {
    EXPECT_EQ(root, root_);
    return own_;
  });
  auto before = row();
  before.State = "verified";
  base::LogCapture log;
  auto stored = service_->persistAndEnqueue(run_, before);
  ASSERT_TRUE(stored) << stored.error().message();

  // The row is stored with hashes over the publishable symbol only.
  auto files = workspaces_->ListFiles(root_, "run-1").value();
  const auto [patch, inventory] = data::ComputeVerifyWorkspaceHashes(files, {symbols_[0]});
  EXPECT_EQ(row(), *stored);
  EXPECT_EQ(stored->State, "verified");
  EXPECT_EQ(stored->SyncState, "pending");
  EXPECT_EQ(stored->PatchHash, patch);
  EXPECT_EQ(stored->InventoryHash, inventory);
  EXPECT_GT(stored->LocalGeneration, before.LocalGeneration);

  // The withheld ones are reported once, with their files.
  auto withheld = watchEvents(log, "worktree.sync.withheld");
  ASSERT_EQ(withheld.size(), 1u) << log.Text();
  EXPECT_EQ(withheld[0]["runId"], "run-1");
  EXPECT_EQ(withheld[0]["paths"], base::Json::array({"b.go", "c.go"}));
  EXPECT_EQ(withheld[0]["fields"]["symbols"], 3);
  EXPECT_EQ(withheld[0]["fields"]["generation"], stored->LocalGeneration);

  // The queued snapshot carries the publishable symbol and passes the receiving side's check.
  std::lock_guard lk(engine_->mu);
  ASSERT_EQ(engine_->single.size(), 1u);
  const auto& item = engine_->single[0];
  EXPECT_EQ(item.ProjectUID, "uid-1");
  EXPECT_EQ(item.Collection, "verify_workspaces");
  EXPECT_EQ(item.Key, "run-1");
  EXPECT_EQ(item.Op, "upsert");
  auto snapshot = data::DecodeVerifyWorkspaceSyncSnapshot(item.Payload);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  ASSERT_EQ(snapshot->Symbols.size(), 1u);
  EXPECT_EQ(snapshot->Symbols[0].SymbolID, "a.F");
  EXPECT_EQ(snapshot->Workspace.LocalGeneration, stored->LocalGeneration);
  EXPECT_TRUE(snapshot->Workspace.ProjectRoot.empty());
  auto checked = cloudsync::CheckVerifyWorkspaceSnapshot("run-1", *snapshot, {own_.PublicHex()});
  EXPECT_TRUE(checked) << checked.error().message();

  // The project's pending cache records went along.
  ASSERT_EQ(engine_->batches.size(), 1u);
  ASSERT_EQ(engine_->batches[0].size(), 1u);
  EXPECT_EQ(engine_->batches[0][0].Domain, "verify_cache");
  EXPECT_EQ(engine_->batches[0][0].ProjectUID, "uid-1");
}

TEST_F(WorkspaceVerifyPersistTest, WithoutSignerTheRowIsStoredButNothingQueued) {
  service_->SetSigner([](std::string_view) { return std::nullopt; });
  base::LogCapture log;
  auto stored = service_->persistAndEnqueue(run_, row());
  ASSERT_TRUE(stored) << stored.error().message();

  auto files = workspaces_->ListFiles(root_, "run-1").value();
  auto changed = workspaces_->ListChangedSymbols(root_, "run-1").value();
  ASSERT_EQ(changed.size(), symbols_.size());
  const auto [patch, inventory] = data::ComputeVerifyWorkspaceHashes(files, changed);
  EXPECT_EQ(row(), *stored);
  EXPECT_EQ(stored->SyncState, "pending");
  EXPECT_EQ(stored->PatchHash, patch);
  EXPECT_EQ(stored->InventoryHash, inventory);
  EXPECT_TRUE(watchEvents(log, "worktree.sync.withheld").empty());
  std::lock_guard lk(engine_->mu);
  EXPECT_TRUE(engine_->single.empty());
  EXPECT_TRUE(engine_->batches.empty());
}

}  // namespace
}  // namespace tessivane::services
