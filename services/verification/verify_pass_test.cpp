// The verification pass end to end over the fixture repository: a real project database, the
// indexer's snapshots, the corpus, the rule producer with its staging, the ledger and the stored
// run state, with the model oracle off.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <map>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/data/contract_checks_repo.h"
#include "services/verification/orchestrator_test_support.h"
#include "services/verification/rule_producer.h"
#include "services/verification/verification_test_support.h"
#include "services/verification/verify_corpus.h"
#include "services/verification/verify_fixture_test_support.h"
#include "services/verification/verify_ledger.h"

namespace tessivane::services {
namespace {

using Paths = std::vector<std::string>;

class VerifyPassTest : public testing::OrchestratorFixture {
 protected:
  void SetUp() override {
    setenv("TESSIVANE_VERIFY_ORACLE", "0", 1);
    OrchestratorFixture::SetUp();
    testing::writeFixtureRepo(root_);
    rules_ = std::make_shared<data::ContractChecksRepo>(pool_);
    svc_->rules = rules_;
    reindex();
    orch_ = make();
  }
  void TearDown() override {
    if (orch_) orch_->Shutdown();
    OrchestratorFixture::TearDown();
    unsetenv("TESSIVANE_VERIFY_ORACLE");
  }
  void reindex() {
    auto s = indexer::BuildSnapshot(base::Context::Background(), root_);
    ASSERT_TRUE(s) << s.error().message();
    svc_->snapshot = *s;
  }
  data::VerifySnapshot stored() {
    auto s = repo_->Snapshot(root_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : data::VerifySnapshot{};
  }
  std::set<std::string> functionFiles() {
    std::set<std::string> out;
    auto rows = repo_->ListForRoot(root_);
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows)
      for (const auto& r : *rows) out.insert(r.FilePath);
    return out;
  }
  std::vector<data::ContractCheck> extractedRules() {
    std::vector<data::ContractCheck> out;
    auto rows = rules_->ListByProjectRoot(root_);
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows)
      for (const auto& r : *rows)
        if (r.Source == "extracted") out.push_back(r);
    return out;
  }
  std::map<std::string, std::string> ledger() {
    auto l = repo_->FileLedger().Load(root_);
    EXPECT_TRUE(l) << l.error().message();
    return l ? *l : std::map<std::string, std::string>{};
  }
  std::map<std::string, std::string> ledgerTimes() {
    std::map<std::string, std::string> out;
    auto rows = repo_->DB(root_)->Query(
        "SELECT file_path, updated_at FROM verify_file_ledger WHERE project_root = ?", root_);
    EXPECT_TRUE(rows);
    if (!rows) return out;
    while (true) {
      auto has = rows->Next();
      if (!has || !*has) break;
      out[rows->Text(0)] = rows->Text(1);
    }
    return out;
  }
  void ensure() {
    auto st = orch_->Ensure(base::Context::Background(), root_);
    ASSERT_TRUE(st) << st.error().message();
  }

  std::shared_ptr<data::ContractChecksRepo> rules_;
  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(VerifyPassTest, EnsureVerifiesTheCorpusOnceAndStoresItsLedger) {
  ensure();
  data::VerifySnapshot first = stored();
  EXPECT_EQ(first.Run.Phase, "complete");
  EXPECT_EQ(first.Run.Status, "complete");
  EXPECT_NE(first.Run.RunID, 0);
  EXPECT_EQ(first.Run.InputFingerprint, verifyInputFingerprint("", false, *svc_->snapshot));

  // Function and extracted rule rows exist for corpus files only.
  const Paths corpus = testing::fixtureCorpus();
  const std::set<std::string> corpusSet(corpus.begin(), corpus.end());
  std::set<std::string> files = functionFiles();
  EXPECT_FALSE(files.empty());
  for (const auto& f : files) EXPECT_TRUE(corpusSet.contains(f)) << f;
  for (const char* f : {"main.go", "store/total.go", "web/lib/sum.ts"})
    EXPECT_TRUE(files.contains(f)) << f;
  auto extracted = extractedRules();
  ASSERT_FALSE(extracted.empty());
  for (const auto& r : extracted) {
    EXPECT_TRUE(base::HasPrefix(r.ID, "ext_")) << r.ID;
    EXPECT_EQ(r.ID.size(), 28u) << r.ID;
    EXPECT_TRUE(corpusSet.contains(r.FilePath)) << r.FilePath;
  }

  // One ledger row per indexed file with symbols or imports, plus the global row.
  auto leaves = verifyLedgerLeaves("", false, *svc_->snapshot);
  EXPECT_EQ(ledger(), leaves);
  EXPECT_TRUE(leaves.contains(""));

  // Nothing changed: a second Ensure starts no pass.
  ensure();
  EXPECT_EQ(stored().Run.RunID, first.Run.RunID);
  EXPECT_EQ(stored().Run.Phase, "complete");
}

TEST_F(VerifyPassTest, EnsureChangedVerifiesAnEditedFileAndItsImportersOnly) {
  ensure();
  const int64_t firstRun = stored().Run.RunID;
  ASSERT_TRUE(repo_->DB(root_)->Exec("UPDATE verify_file_ledger SET updated_at = 'before'"));
  testing::writeProjectFile(root_, "web/one.ts",
                            "export function one(): number {\n  return 2 - 1;\n}\n");
  reindex();
  auto st = orch_->EnsureChanged(base::Context::Background(), root_, {"web/one.ts"});
  ASSERT_TRUE(st) << st.error().message();

  data::VerifySnapshot after = stored();
  EXPECT_NE(after.Run.RunID, firstRun);
  EXPECT_EQ(after.Run.Phase, "complete");
  EXPECT_EQ(after.Run.InputFingerprint, verifyInputFingerprint("", false, *svc_->snapshot));
  // The edited file and the files importing it (sum.ts directly, app.ts through sum.ts) were
  // verified; no other ledger row was touched.
  std::set<std::string> touched;
  for (const auto& [path, at] : ledgerTimes())
    if (at != "before") touched.insert(path);
  EXPECT_EQ(touched, (std::set<std::string>{"web/app.ts", "web/lib/sum.ts", "web/one.ts"}));
  EXPECT_EQ(after.Run.TotalFiles, 3);
  EXPECT_EQ(ledger(), verifyLedgerLeaves("", false, *svc_->snapshot));
}

TEST_F(VerifyPassTest, DeletingALoneUnimportedGoFileSettlesWithoutAPass) {
  ensure();
  const data::VerifySnapshot first = stored();
  ASSERT_TRUE(functionFiles().contains("lone/lone.go"));
  ASSERT_TRUE(ledger().contains("lone/lone.go"));
  std::filesystem::remove(base::filepath::Join(root_, "lone/lone.go"));
  reindex();
  auto st = orch_->EnsureChanged(base::Context::Background(), root_, {"lone/lone.go"});
  ASSERT_TRUE(st) << st.error().message();

  const data::VerifySnapshot after = stored();
  EXPECT_EQ(after.Run.RunID, first.Run.RunID);  // no pass
  EXPECT_EQ(after.Run.Status, "complete");
  EXPECT_EQ(after.Run.InputFingerprint, verifyInputFingerprint("", false, *svc_->snapshot));
  EXPECT_NE(after.Run.InputFingerprint, first.Run.InputFingerprint);
  EXPECT_FALSE(functionFiles().contains("lone/lone.go"));
  EXPECT_FALSE(ledger().contains("lone/lone.go"));
  for (const auto& r : extractedRules()) EXPECT_NE(r.FilePath, "lone/lone.go");
}

TEST_F(VerifyPassTest, WorkspaceFilesAreReadConfinedToTheWorkspace) {
  const std::string ws = dir_.Join("candidate");
  testing::writeProjectFile(ws, "calc/sum.go",
                            "package calc\n\n// Sum adds two numbers.\nfunc Sum(a int, b int) int "
                            "{\n\treturn a + b\n}\n");
  testing::writeProjectFile(dir_.path(), "private/secret.go",
                            "package secret\n\nfunc Key() string {\n\treturn \"k\"\n}\n");
  ASSERT_TRUE(base::MkdirAll(base::filepath::Join(ws, "leak")));
  std::filesystem::create_symlink(dir_.Join("private/secret.go"),
                                  base::filepath::Join(ws, "leak/key.go"));

  auto [n, problems] = orch_->UpdateRulesForWorkspaceFiles(
      base::Context::Background(), root_, ws,
      {"calc/sum.go", " leak/key.go ", "../x.go", "/etc/passwd", "calc/sum_test.go", ""});
  EXPECT_GT(n, 0);
  ASSERT_EQ(problems.size(), 1u) << base::Join(problems, "\n");
  EXPECT_TRUE(base::HasPrefix(problems[0], "leak/key.go: ")) << problems[0];
  // The linked file never reached the producer.
  std::set<std::string> files = functionFiles();
  EXPECT_TRUE(files.contains("calc/sum.go"));
  EXPECT_FALSE(files.contains("leak/key.go"));
  for (const auto& r : extractedRules()) EXPECT_NE(r.FilePath, "leak/key.go");

  auto [none, why] =
      orch_->UpdateRulesForWorkspaceFiles(base::Context::Background(), root_, " . ", {"a.go"});
  EXPECT_EQ(none, 0);
  EXPECT_EQ(why, Paths{"workspace rules update requires the project root and candidate workspace"});
}

// With the loopback model as verifier, judged outcomes are committed with the run state as they
// arrive and the pass still ends complete.
TEST_F(VerifyPassTest, OracleVerdictsAreCommittedDuringAFullPass) {
  orch_->Shutdown();
  unsetenv("TESSIVANE_VERIFY_ORACLE");
  testing::VerifierFixture model;
  for (int i = 0; i < 16; ++i)
    model.reply("{\"intent\":\"Returns a number.\",\"confidence\":0.9,\"findings\":[]}");
  svc_->guardian = model.g;
  svc_->setModel(std::string(testing::kVerifierModel));
  orch_ = make();
  ensure();
  const data::VerifySnapshot after = stored();
  EXPECT_EQ(after.Run.Status, "complete");
  EXPECT_EQ(after.Run.Phase, "complete");
  EXPECT_FALSE(model.requests().empty());
  EXPECT_GT(after.Run.RunJudgmentTotal, 0);
  EXPECT_EQ(after.Run.RunJudgmentCompleted, after.Run.RunJudgmentTotal);
  EXPECT_EQ(after.Run.InputFingerprint,
            verifyInputFingerprint(testing::kVerifierModel, true, *svc_->snapshot));
  EXPECT_FALSE(extractedRules().empty());
}

TEST_F(VerifyPassTest, JudgedRowsNeedRuleStorage) {
  svc_->rules = nullptr;
  auto st = orch_->commitOracleOutcomes(root_, 1, 1, [] {
    oracleReconciliation r;
    data::ContractCheck c;
    c.ID = "ext_0123456789abcdef01234567";
    r.upserts.push_back(c);
    return base::Result<oracleReconciliation>(r);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "verify: incremental oracle persistence requires contract-checks storage");
  EXPECT_EQ(stored().Run.RunID, 0);
}

// The system-activity recorder hears the start of a pass with its run id and the changed file,
// and a final record that is not running.
TEST_F(VerifyPassTest, ActivityRecorderHearsStartAndEnd) {
  orch_->Shutdown();
  struct started {
    std::string root;
    int64_t runID;
    std::string change;
  };
  std::mutex mu;
  std::vector<started> starts;
  std::vector<services::Stats> ends;
  auto opts = options();
  opts.SystemActivityStarted = [&](const base::Context&, std::string_view root, int64_t runID,
                                   std::string_view change) {
    std::lock_guard lk(mu);
    starts.push_back({std::string(root), runID, std::string(change)});
  };
  opts.SystemActivityStats = [&](const services::Stats& s) {
    std::lock_guard lk(mu);
    ends.push_back(s);
  };
  orch_ = NewVerifyOrchestrator(svc_, opts);
  auto st = orch_->RunFile(base::Context::Background(), root_, "web/one.ts");
  ASSERT_TRUE(st) << st.error().message();
  std::lock_guard lk(mu);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].root, root_);
  EXPECT_EQ(starts[0].change, "web/one.ts");
  EXPECT_EQ(starts[0].runID, stored().Run.RunID);
  bool finalSeen = false;
  for (const auto& e : ends)
    if (!e.Running && e.Status == "complete" && e.Phase == "complete") finalSeen = true;
  EXPECT_TRUE(finalSeen);
  EXPECT_EQ(stored().Run.Phase, "complete");
}

// Two saves of one file while a real pass runs are replayed once, as a single-file pass over the
// latest bytes, after the root showed "queued".
TEST_F(VerifyPassTest, SavesDuringAPassAreReplayedOnceAsASingleFilePass) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::pair<std::string, std::string>> passes;  // file, bytes
  int returned = 0;
  verifyPassHooks h = orch_->defaultPassHooks();
  auto inner = h.pass;
  h.pass = [&, inner](const base::Context& ctx, std::string_view root,
                      const std::optional<parse::FileSource>& file,
                      const std::vector<parse::FileSource>& sources, bool mirrorAfter) {
    {
      std::unique_lock lk(mu);
      passes.emplace_back(file ? file->Path : "", file ? file->Src.value_or("") : "");
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
    }
    auto st = inner(ctx, root, file, sources, mirrorAfter);
    std::lock_guard lk(mu);
    ++returned;
    cv.notify_all();
    return st;
  };
  orch_->SetPassHooks(h);

  std::thread full([&] { EXPECT_TRUE(orch_->Run(base::Context::Background(), root_)); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return passes.size() == 1; }));
  }
  const std::string v1 = "export function one(): number {\n  return 1 + 0;\n}\n";
  const std::string v2 = "export function one(): number {\n  return 0 + 1;\n}\n";
  ASSERT_TRUE(orch_->ScheduleFile(root_, "web/one.ts", v1));
  ASSERT_TRUE(orch_->ScheduleFile(root_, "web/one.ts", v2));
  {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  full.join();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return returned == 2; }));
  }
  for (int i = 0; i < 3000 && orch_->backgroundTasks() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard lk(mu);
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[0].first, "");
  EXPECT_EQ(passes[1], (std::pair<std::string, std::string>{"web/one.ts", v2}));
  bool queued = false;
  for (const auto& e : events()) queued = queued || e.value("phase", std::string()) == "queued";
  EXPECT_TRUE(queued);
  EXPECT_EQ(stored().Run.Phase, "complete");
}

// CancelRoot during a real pass leaves the stored run "interrupted".
TEST_F(VerifyPassTest, CancelRootMidPassLeavesTheRunInterrupted) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  verifyPassHooks h = orch_->defaultPassHooks();
  auto inner = h.pass;
  h.pass = [&, inner](const base::Context& ctx, std::string_view root,
                      const std::optional<parse::FileSource>& file,
                      const std::vector<parse::FileSource>& sources, bool mirrorAfter) {
    {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
    }
    return inner(ctx, root, file, sources, mirrorAfter);
  };
  orch_->SetPassHooks(h);
  base::Status result = base::Ok();
  std::thread full([&] { result = orch_->Run(base::Context::Background(), root_); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return entered; }));
  }
  orch_->CancelRoot(root_);
  {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  full.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::ContextCanceled())) << result.error().message();
  EXPECT_EQ(stored().Run.Status, "interrupted");
  EXPECT_EQ(stored().Run.Phase, "interrupted");
  EXPECT_TRUE(ledger().empty());
}

}  // namespace
}  // namespace tessivane::services
