#include "services/verification/verify_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "services/verification/orchestrator_test_support.h"

namespace tessivane::services {
namespace {

using VerifyServiceTest = testing::OrchestratorFixture;

TEST_F(VerifyServiceTest, AnswersForTheActiveProject) {
  auto o = make();
  VerifyService unwired(o, repo_, nullptr);
  auto err = unwired.Stats(base::Context::Background());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "project resolver not wired");

  data::VerifyFunction f;
  f.SymbolID = "s1";
  f.FilePath = "a.go";
  f.Name = "Run";
  f.QualifiedName = "Server.Run";
  f.LineStart = 12;
  f.State = "failed";
  f.Reason = "Rule evaluation unavailable: timeout";
  ASSERT_TRUE(repo_->Upsert(root_, f));
  VerifyService svc(o, repo_,
                    [this](const base::Context&) -> base::Result<std::string> { return root_; });
  auto states = svc.FunctionStates(base::Context::Background());
  ASSERT_TRUE(states);
  FunctionState want{"a.go", "Server.Run", 12, "failed", "Rule evaluation unavailable: timeout"};
  want.SymbolID = "s1";
  want.Name = "Run";
  EXPECT_EQ(*states, std::vector<FunctionState>{want});
  auto stats = svc.Stats(base::Context::Background());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Failed, 1);
  EXPECT_EQ(stats->Phase, "idle");

  // The agents' status tool reads the same answers through the service.
  auto status = NewVerifyStatusService(std::make_shared<VerifyService>(svc));
  auto answer = VerifyStatusForAgent(base::Context::Background(), status.get(), root_, {});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["failing"], 1);
  EXPECT_EQ((*answer)["phase"], "idle");
  EXPECT_EQ((*answer)["failingFunctions"][0]["name"], "Server.Run");
  EXPECT_EQ(stats->ScopeKind, "project");
}

// A worktree verification service whose passes are all gone.
class deadPasses : public WorkspaceVerifyControl {
 public:
  int cancels = 0;
  base::Status scheduleWorkspaceRetry(std::string_view, std::string_view,
                                      std::string_view) override {
    return base::Ok();
  }
  base::Status cancelWorkspaceVerification(std::string_view, std::string_view) override {
    ++cancels;
    return base::Ok();
  }
  bool workspacePassLive(std::string_view, std::string_view) override { return false; }
};

class VerifyServiceWorkspaceTest : public testing::OrchestratorFixture {
 protected:
  void SetUp() override {
    OrchestratorFixture::SetUp();
    workspaces_ = std::make_shared<data::VerifyWorkspaceRepo>(pool_);
    ws_.Workspace = WorkspaceContext{
        .ProjectRoot = root_, .AgentRunID = "run-1", .WorktreePath = dir_.Join("wt")};
    ws_.RootPath = root_;
  }
  VerifyService service(std::shared_ptr<WorkspaceVerifyControl> control) {
    return VerifyService(nullptr, repo_, workspaces_, std::move(control),
                         [this](std::string_view) -> base::Result<ActiveProject> { return ws_; });
  }
  void seed(bool running, int symbols) {
    data::VerifyWorkspace w;
    w.ProjectRoot = root_;
    w.WorkspaceID = "ws-1";
    w.AgentRunID = "run-1";
    w.State = "verifying";
    w.Phase = "affected-closure";
    w.Running = running;
    ASSERT_TRUE(workspaces_->UpsertWorkspace(root_, w));
    std::vector<data::VerifyWorkspaceSymbol> rows;
    std::vector<std::string> files;
    for (int i = 0; i < symbols; ++i) {
      data::VerifyWorkspaceSymbol s;
      s.SymbolID = "s" + std::to_string(1000 + i);
      s.FilePath = "f" + std::to_string(i % 7) + ".go";
      s.Name = "Fn" + std::to_string(i);
      s.QualifiedName = s.Name;
      s.LineStart = i + 1;
      s.State = i % 3 == 0 ? "unknown" : (i % 3 == 1 ? "warning" : "clean");
      s.PrimaryCategory = i % 3 == 1 ? "data_loss" : "";
      rows.push_back(s);
      files.push_back(s.FilePath);
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    auto replaced = workspaces_->ReplaceWorkspaceFileSymbols(root_, "ws-1", files, rows);
    ASSERT_TRUE(replaced) << replaced.error().message();
  }

  std::shared_ptr<data::VerifyWorkspaceRepo> workspaces_;
  ActiveProject ws_;
};

TEST_F(VerifyServiceWorkspaceTest, RunningRowWithoutLivePassIsInterrupted) {
  seed(true, 3);
  auto control = std::make_shared<deadPasses>();
  auto svc = service(control);
  auto s = svc.Stats(base::Context::Background());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->Running);
  EXPECT_EQ(s->Status, "incomplete");
  EXPECT_EQ(s->Phase, "interrupted");
  EXPECT_EQ(s->PhaseLabel, "interrupted");
  EXPECT_EQ(s->ScopeKind, "agent");
  EXPECT_EQ(s->ScopeLabel, "Agent: Agent");
  EXPECT_EQ(s->Total, 3);
  EXPECT_EQ(s->Security, 1);

  auto cancelled = svc.CancelScan(base::Context::Background());
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(control->cancels, 1);

  // Without the worktree service a running row is taken at its word.
  auto plain = service(nullptr).Stats(base::Context::Background());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->Running);
  EXPECT_EQ(plain->PassKind, "functions");
  EXPECT_FALSE(service(nullptr).Scan(base::Context::Background()));
}

TEST_F(VerifyServiceWorkspaceTest, PagesFiltersAndMissingRows) {
  auto svc = service(nullptr);
  // No row: removed while the worktree is gone, untracked while it exists.
  auto gone = svc.Stats(base::Context::Background());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Status, "removed");
  ASSERT_TRUE(base::MkdirAll(dir_.Join("wt")));
  EXPECT_EQ(svc.Stats(base::Context::Background())->Status, "untracked");

  seed(false, 120);
  auto ctx = base::Context::Background();
  struct Case {
    std::string filter, query;
    int64_t page, size;
    size_t want;
    int64_t total;
  } cases[] = {
      {"", "", 1, 0, 50, 120},         {"all", "", 0, 1000, 120, 120},
      {"all", "", 3, 50, 20, 120},     {"all", "", 9, 50, 0, 120},
      {"pending", "", 1, 500, 40, 40}, {"security", "", 1, 500, 40, 40},
      {"clean", "FN11", 1, 50, 5, 5},  {" clean", "", 1, 50, 0, 0},
  };
  for (const auto& c : cases) {
    auto page = svc.FunctionStatesPaged(ctx, c.filter, c.query, c.page, c.size);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->States.size(), c.want) << c.filter << "/" << c.query << "/" << c.page;
    EXPECT_EQ(page->Total, c.total) << c.filter << "/" << c.query << "/" << c.page;
  }
  EXPECT_FALSE(svc.FileStates(ctx, "f1.go")->empty());
  EXPECT_TRUE(svc.FileStates(ctx, "./f1.go")->empty());
}

class overridesChecks : public testing::FakeContractChecks {
 public:
  using FakeContractChecks::FakeContractChecks;
  std::shared_ptr<data::VerifyPlaceholderOverridesRepo> overrides;
  std::shared_ptr<data::VerifyPlaceholderOverridesRepo> placeholderOverridesRepo() const override {
    return overrides;
  }
};

TEST_F(VerifyServiceTest, PlaceholderVerdictsAndConfinedReRead) {
  auto checks = std::make_shared<overridesChecks>(repo_);
  checks->overrides = std::make_shared<data::VerifyPlaceholderOverridesRepo>(pool_);
  svc_ = checks;
  auto o = make();
  VerifyService svc(o, repo_,
                    [this](const base::Context&) -> base::Result<std::string> { return root_; });
  auto ctx = base::Context::Background();
  EXPECT_EQ(svc.SetPlaceholderOverride(ctx, " ", "a.go", "A", "placeholder", "").error().message(),
            "verify: symbol id required");
  EXPECT_EQ(svc.SetPlaceholderOverride(ctx, "s1", "a.go", "A", "Placeholder", "").error().message(),
            "verify: invalid placeholder verdict \"Placeholder\"");
  // A path climbing out of the project is not read, and the verdict is still stored.
  ASSERT_TRUE(svc.SetPlaceholderOverride(ctx, "s1", "../outside.go", "A", " placeholder ", "n"));
  auto got = checks->overrides->Get(root_, "s1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Found);
  EXPECT_EQ(got->Override.Verdict, "placeholder");
  ASSERT_TRUE(svc.ClearPlaceholderOverride(ctx, "s1", "../outside.go"));
  EXPECT_FALSE(checks->overrides->Get(root_, "s1")->Found);

  VerifyService bare(nullptr, repo_,
                     [this](const base::Context&) -> base::Result<std::string> { return root_; });
  EXPECT_EQ(bare.ClearPlaceholderOverride(ctx, "s1", "a.go").error().message(),
            "verify: rules service not wired");
}

TEST(ConfinedProjectFileTest, ReadsOnlyInsideTheRoot) {
  base::TempDir dir{"confined-"};
  dir.Write("proj/a.go", "package a\n");
  dir.Write("outside.go", "secret\n");
  const std::string root = dir.Join("proj");
  ASSERT_EQ(::symlink(dir.Join("outside.go").c_str(), (root + "/out.go").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/a.go").c_str(), (root + "/in.go").c_str()), 0);
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {{"a.go", true},
               {"./a.go", true},
               {"in.go", true},
               {"../outside.go", false},
               {"sub/../../outside.go", false},
               {dir.Join("outside.go"), false},
               {"out.go", false},
               {"", false}};
  for (const auto& c : cases) {
    auto got = readConfinedProjectFile(root, c.path);
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.path;
    if (got) {
      EXPECT_EQ(*got, "package a\n") << c.path;
    }
  }
}

}  // namespace
}  // namespace tessivane::services
