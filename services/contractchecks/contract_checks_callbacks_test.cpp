// The small callbacks the service hands to sorters, guards, the evidence fit and the prompt
// writer: orders, tie-breaks, messages and which evidence goes first.
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/data/test_util.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

std::vector<ContractCheck> oneRule() {
  ContractCheck c;
  c.ID = "r1";
  c.Text = "returns one";
  return {c};
}

TEST(JudgeEvidenceFit, ShedsCalleeContractsThenTypeSpecsAndKeepsTheRest) {
  // A 46 KB source fits; with either of the 8 KB callee contracts and type specs it does not,
  // so the fit must drop both and nothing else.
  judgeEvidence ev;
  ev.ChangeContext = "CHANGE";
  ev.StaticFacts = "FACTS";
  ev.TypeSpecs = std::string(8000, 't');
  ev.CalleeContracts = std::string(8000, 'c');
  ev.CalleeIntents = "- f: returns a sum";
  ev.UsedBindings = "- x: local lexical";
  ev.Changes = {"line 3 changed"};
  std::string source(46000, 's');
  auto full = contractJudgeMessagesWithCorrection("tessivane-verifier-level-1", oneRule(), source,
                                                  "go", "a.go", "", 1, ev);
  ASSERT_FALSE(full);
  auto [fitted, ok] =
      fitJudgeEvidence("tessivane-verifier-level-1", oneRule(), source, "go", "a.go", 1, ev);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(fitted.CalleeContracts.empty());
  EXPECT_TRUE(fitted.TypeSpecs.empty());
  EXPECT_TRUE(fitted.Changes.empty());
  EXPECT_EQ(fitted.ChangeContext, "CHANGE");
  EXPECT_EQ(fitted.StaticFacts, "FACTS");
  EXPECT_EQ(fitted.CalleeIntents, "- f: returns a sum");
  EXPECT_EQ(fitted.UsedBindings, "- x: local lexical");

  // A source too large on its own fails after the last step.
  auto [none, fits] = fitJudgeEvidence("tessivane-verifier-level-1", oneRule(),
                                       std::string(60000, 's'), "go", "a.go", 1, ev);
  EXPECT_FALSE(fits);
}

TEST(JudgePromptSections, BlankSectionsAddNothingAndTrailingBreaksCollapse) {
  auto prompt = [](judgeEvidence ev) {
    return judgeUserPromptWithEvidence(oneRule(), "go", "a.go", "   1| x\n", ev);
  };
  std::string bare = prompt({});
  judgeEvidence blank;
  blank.ChangeContext = " \n\t\n";
  blank.StaticFacts = "";
  EXPECT_EQ(prompt(blank), bare);

  judgeEvidence word;
  word.StaticFacts = "word\n\n";
  std::string withWord = prompt(word);
  auto at = bare.find("\nFile: a.go");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(withWord, bare.substr(0, at) + "\nword\n" + bare.substr(at));

  // A section that starts on its own line gets no second break.
  judgeEvidence leading;
  leading.StaticFacts = "\nword";
  EXPECT_EQ(prompt(leading), withWord);
}

class LockGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = data::NewProjectPool(std::nullopt, data::testing::tempStateDirs(dir_));
    root_ = dir_.Join("proj");
    ASSERT_TRUE(base::MkdirAll(root_));
    repo_ = std::make_shared<data::ContractChecksRepo>(pool_);
    ServiceDeps deps;
    deps.Repo = repo_;
    svc_ = std::make_unique<ContractChecksService>(deps);
    ContractCheck lock;
    lock.ID = lockRuleID(root_, "README.md");
    lock.ProjectRoot = root_;
    lock.ScopeType = "file";
    lock.ScopeID = "README.md";
    lock.FilePath = "README.md";
    lock.Kind = "rule";
    lock.Text = "LOCKED: README.md";
    lock.Status = "passing";
    lock.Enabled = true;
    lock.Source = "lock";
    ASSERT_TRUE(repo_->Put(lock));
  }
  void TearDown() override {
    svc_.reset();
    pool_->CloseAll();
  }
  base::TempDir dir_{"lock-guards-"};
  data::ProjectPoolPtr pool_;
  std::string root_;
  std::shared_ptr<data::ContractChecksRepo> repo_;
  std::unique_ptr<ContractChecksService> svc_;
};

TEST_F(LockGuardTest, EveryGuardRefusesTheLockedRootFileUnderAnySpelling) {
  const std::string message =
      " is LOCKED by the user and must not be modified \u2014 do not attempt to change it by "
      "other means; work within the files you are allowed to touch";
  auto guard = svc_->LockWriteGuard(root_);
  auto hub = hubDenyWriteForFiles(svc_->LockedFilesForRoot(root_), root_);
  auto hubNoRoot = hubDenyWriteForFiles({"README.md"});
  auto locked = loopLockedPathForFiles({"README.md"}, root_);
  ASSERT_TRUE(hub);
  ASSERT_TRUE(hubNoRoot);
  ASSERT_TRUE(locked);
  for (const std::string& path : std::vector<std::string>{
           "README.md", "./README.md", "/README.md", "docs/../README.md", root_ + "/README.md"}) {
    auto st = guard(path);
    ASSERT_FALSE(st) << path;
    EXPECT_EQ(st.error().message(), "file README.md" + message) << path;
    auto h = hub(path);
    ASSERT_FALSE(h) << path;
    EXPECT_EQ(h.error().message(), "file " + path + message);
    EXPECT_TRUE(locked(path)) << path;
  }
  for (std::string_view path : {"./README.md", "/README.md", "docs/../README.md"})
    EXPECT_FALSE(hubNoRoot(path)) << path;
  for (std::string_view path : {"", ".", "docs/README.md", "../README.md", "README.md.bak"}) {
    EXPECT_TRUE(guard(path)) << path;
    EXPECT_TRUE(hub(path)) << path;
    EXPECT_FALSE(locked(path)) << path;
  }
  // The write guard reads the locks afresh on every call.
  ASSERT_TRUE(repo_->Delete(root_, lockRuleID(root_, "README.md")));
  EXPECT_TRUE(guard("README.md"));
  EXPECT_FALSE(hub("README.md"));
  EXPECT_FALSE(hubDenyWriteForFiles({}, root_));
  EXPECT_FALSE(loopLockedPathForFiles({}, root_));
}

TEST_F(LockGuardTest, IssueFilesAreOrderedByPathBytes) {
  for (std::string file : std::vector<std::string>{"b.go", "a.go", "B.go", "_x.go"}) {
    ContractCheck c;
    c.ID = "rule-" + file;
    c.ProjectRoot = root_;
    c.ScopeType = "file";
    c.ScopeID = file;
    c.FilePath = file;
    c.Kind = "rule";
    c.Text = "holds";
    c.Status = "failing";
    c.Enabled = true;
    c.Source = "authored";
    ASSERT_TRUE(repo_->Put(c));
  }
  auto view = svc_->buildIssuesView(root_, {}, {});
  ASSERT_TRUE(view) << view.error().message();
  std::vector<std::string> files;
  for (const auto& f : view->Files) files.push_back(f.FilePath);
  EXPECT_EQ(files, (std::vector<std::string>{"B.go", "README.md", "_x.go", "a.go", "b.go"}));
}

TEST(CallbackOrders, RecommendedFilesAndChangedFunctions) {
  auto sym = [](std::string id, std::string file, int64_t line) {
    indexer::core::SymbolRecord s;
    s.SymbolID = std::move(id);
    s.Name = s.SymbolID;
    s.Kind = "function";
    s.FilePath = std::move(file);
    s.LineStart = line;
    s.LineEnd = line + 1;
    return s;
  };
  std::map<std::string, std::vector<indexer::core::SymbolRecord>> byFile;
  byFile["src/b.go"] = {sym("b1", "src/b.go", 1), sym("b2", "src/b.go", 5)};
  byFile["src/a.go"] = {sym("a1", "src/a.go", 1), sym("a2", "src/a.go", 5)};
  byFile["src/c.go"] = {sym("c1", "src/c.go", 1), sym("c2", "src/c.go", 3),
                        sym("c3", "src/c.go", 9)};
  byFile["src/d.go"] = {};
  std::vector<std::string> paths = {"src/d.go", "src/b.go", "src/a.go", "src/c.go",
                                    "src/a_test.go"};
  EXPECT_EQ(rankRecommendFiles(paths, byFile, 3),
            (std::vector<std::string>{"src/c.go", "src/a.go", "src/b.go"}));
  EXPECT_EQ(rankRecommendFiles(paths, byFile, 10),
            (std::vector<std::string>{"src/c.go", "src/a.go", "src/b.go", "src/d.go"}));

  std::vector<indexer::core::SymbolRecord> symbols = {
      sym("late", "f.go", 30), sym("early", "f.go", 2), sym("middle", "f.go", 12)};
  auto fns = changedFunctions(symbols, {"late", "early", "middle"}, {}, {});
  std::vector<std::string> order;
  for (const auto& f : fns) order.push_back(f.SymbolID);
  EXPECT_EQ(order, (std::vector<std::string>{"early", "middle", "late"}));
}

}  // namespace
}  // namespace tessivane::services
