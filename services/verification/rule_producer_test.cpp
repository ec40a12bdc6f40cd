// The rule producer: target filter, joining functions to index symbols, summaries, placeholder
// overrides, signing, the result store's life, and a pipeline run over real source files.
#include "services/verification/rule_producer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/temp_dir.h"
#include "internal/verify/attest/attest.h"
#include "services/verification/orchestrator_test_support.h"
#include "services/verification/verification_test_support.h"

namespace tessivane::services {
namespace {

indexer::core::SymbolRecord sym(std::string id, std::string name, int64_t line,
                                std::string file = "src/a.go") {
  indexer::core::SymbolRecord s;
  s.SymbolID = std::move(id);
  s.Name = std::move(name);
  s.LineStart = line;
  s.LineEnd = line + 5;
  s.FilePath = std::move(file);
  return s;
}

funcOutcome fn(std::string name, int line) {
  funcOutcome o;
  o.filePath = "src/a.go";
  o.name = std::move(name);
  o.start = line;
  o.end = line + 5;
  return o;
}

rulegen::ExtractedRule rule(std::string claim, std::string status, bool blocking, int level,
                            std::string category = "correctness") {
  rulegen::ExtractedRule r;
  r.FunctionName = "f";
  r.Claim = std::move(claim);
  r.Status = std::move(status);
  r.Blocking = blocking;
  r.SeverityLevel = level;
  r.Category = std::move(category);
  r.RuleHash = rulegen::RuleHashFor("f", r.Claim, r.Category);
  return r;
}

TEST(RuleProducer, TargetsCompareCleanedPaths) {
  RuleProducer p;
  EXPECT_TRUE(p.isTarget("anything.go"));  // no list: every file
  p.setTargets(std::vector<std::string>{});
  EXPECT_FALSE(p.isTarget("src/a.go"));  // an empty list: none
  p.setTargets(std::vector<std::string>{"/src/a.go"});
  EXPECT_TRUE(p.isTarget("src/./a.go"));
  EXPECT_TRUE(p.isTarget("/src/a.go"));
  EXPECT_FALSE(p.isTarget("src/b.go"));
  EXPECT_EQ(targetKey("/src//x/../a.go"), "src/a.go");
}

TEST(RuleProducer, JoinsByNameAndNearestLine) {
  struct Case {
    std::vector<indexer::core::SymbolRecord> symbols;
    std::string name;
    int64_t line;
    std::string want;  // "" for no match
  };
  const Case cases[] = {
      {{sym("f10", "f", 10), sym("f20", "f", 20)}, "f", 30, ""},  // nearest 10 lines away
      {{sym("f10", "f", 10), sym("f20", "f", 20)}, "f", 22, "f20"},
      {{sym("f90", "f", 90)}, "f", 1, "f90"},  // a single symbol of the name: any distance
      {{sym("g", "g", 1)}, "f", 1, ""},
      {{sym("a", "f", 10), sym("b", "f", 12)}, "f", 11, "a"},  // equally near: the first
  };
  for (const auto& c : cases) {
    auto j = joinSymbolAt(c.symbols, c.name, c.line);
    EXPECT_EQ(j.ok ? j.id : "", c.want) << c.name << "@" << c.line;
  }
}

TEST(RuleProducer, OwnersNeverShareASymbol) {
  using V = std::vector<std::string>;
  // Each function joins its nearest symbol.
  EXPECT_EQ(
      resolveSymbolOwners({sym("s11", "f", 11), sym("s39", "f", 39)}, {fn("f", 10), fn("f", 40)}),
      (V{"s11", "s39"}));
  // One symbol of the name: the nearer function owns it.
  EXPECT_EQ(resolveSymbolOwners({sym("s90", "f", 90)}, {fn("f", 10), fn("f", 40)}), (V{"", "s90"}));
  EXPECT_EQ(resolveSymbolOwners({sym("s90", "f", 90)}, {fn("f", 80), fn("f", 40)}), (V{"s90", ""}));
  // At equal distance nobody owns it, for the rest of the file too.
  EXPECT_EQ(resolveSymbolOwners({sym("s90", "f", 90)}, {fn("f", 80), fn("f", 100), fn("f", 95)}),
            (V{"", "", ""}));
}

TEST(RuleProducer, SummaryStatesAndReason) {
  funcOutcome o = fn("f", 10);
  o.rules = {rule("f returns a value.", "passing", false, 0),
             rule("f checks its input.", "failing", false, 2)};
  auto s = summaryWithEnforcedRules(o, "sym", "src/a.go", false, o.rules);
  EXPECT_EQ(s.State, "warning");
  EXPECT_EQ(s.RulesFailing, 0);
  EXPECT_EQ(s.RulesWarnings, 1);
  EXPECT_EQ(s.RulesTotal, 2);
  EXPECT_EQ(s.Reason, "f checks its input.");
  EXPECT_EQ(s.SymbolID, "sym");
  EXPECT_TRUE(s.ProjectRoot.empty());

  o.rules.push_back(rule("f never panics.", "failing", true, 4));
  o.rules.back().Detail = "f panics on an empty list.";
  s = summaryWithEnforcedRules(o, "sym", "src/a.go", true, o.rules);
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.RulesFailing, 1);
  EXPECT_EQ(s.RulesBlocking, 1);
  EXPECT_EQ(s.Severity, 4);
  EXPECT_EQ(s.Reason, "f panics on an empty list.");

  // No failing rule: pending evaluation only when asked for.
  o.rules = {rule("f returns a value.", "asserted", false, 0)};
  EXPECT_EQ(summaryWithEnforcedRules(o, "sym", "a", true, o.rules).State, "pending_eval");
  EXPECT_EQ(summaryWithEnforcedRules(o, "sym", "a", false, o.rules).State, "clean");
}

TEST(RuleProducer, PlaceholderVerdictsAndSigning) {
  funcOutcome o = fn("f", 1);
  o.placeholder.class_ = "suspected";
  o.rules = {rule("f does its job.", "asserted", false, 0, "functionality"),
             rule("f returns a value.", "asserted", false, 0, "intent")};
  data::PlaceholderOverride mark;
  mark.Verdict = "placeholder";
  auto marked = withPlaceholderOverride(o, mark);
  EXPECT_EQ(marked.placeholder.override_, "placeholder");
  EXPECT_EQ(marked.placeholder.class_, "suspected");  // the detected class stays
  ASSERT_EQ(marked.rules.size(), 1u);
  EXPECT_EQ(marked.rules[0].Category, "intent");
  data::PlaceholderOverride done;
  done.Verdict = "implemented";
  EXPECT_EQ(withPlaceholderOverride(o, done).rules.size(), 2u);

  RuleProducer p;
  auto summary = summaryWithEnforcedRules(o, "sym", "src/a.go", false, o.rules);
  summary.NodeHash = std::string(64, 'a');
  p.sign(summary, o.rules);
  EXPECT_TRUE(summary.Signature.empty());  // no signer
  auto seed = verify::attest::GenerateSeed();
  ASSERT_TRUE(seed);
  auto signer = verify::attest::NewSignerFromSeed(*seed);
  ASSERT_TRUE(signer);
  p.signer = *signer;
  p.sign(summary, o.rules);
  auto digest = verify::attest::Canonical(summary.NodeHash, summary.State,
                                          {o.rules[0].RuleHash, o.rules[1].RuleHash});
  EXPECT_EQ(summary.Signer, signer->PublicHex());
  EXPECT_TRUE(verify::attest::Verify(summary.Signer, summary.Signature, digest));
}

TEST(RuleProducer, JudgeReplyBudget) {
  struct Case {
    const char* value;
    int want;
  };
  for (const auto& c : {Case{nullptr, 512}, Case{"0", 512}, Case{"abc", 512}, Case{" 900 ", 900},
                        Case{"-4", 512}}) {
    if (c.value)
      setenv("TESSIVANE_VERIFY_JUDGE_MAX_TOKENS", c.value, 1);
    else
      unsetenv("TESSIVANE_VERIFY_JUDGE_MAX_TOKENS");
    EXPECT_EQ(judgeReplyTokens(), c.want) << (c.value ? c.value : "unset");
  }
  unsetenv("TESSIVANE_VERIFY_JUDGE_MAX_TOKENS");
}

const char* kGoSource =
    "package a\n"
    "\n"
    "// Sum adds the numbers.\n"
    "func Sum(xs []int) int {\n"
    "\ttotal := 0\n"
    "\tfor _, x := range xs {\n"
    "\t\ttotal += x\n"
    "\t}\n"
    "\treturn total\n"
    "}\n";

TEST(RuleProducer, PipelineRunWithTemporaryStoreLeavesNothingBehind) {
  base::TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  RuleProducer p;
  std::vector<std::string> progress;
  p.onFileProgress = [&](std::string_view file, std::string_view symbol) {
    progress.push_back(std::string(file) + ":" + std::string(symbol));
  };
  auto out = p.runPipelineSources(base::Context::Background(), tmp.path(),
                                  {{"src/a.go", std::string(kGoSource)}});
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  const funcOutcome& o = (*out)[0];
  EXPECT_EQ(o.name, "Sum");
  EXPECT_EQ(o.filePath, "src/a.go");
  EXPECT_EQ(o.start, 4);
  EXPECT_EQ(o.end, 10);
  EXPECT_EQ(o.nodeHash.size(), 64u);
  ASSERT_FALSE(o.rules.empty());
  for (const auto& r : o.rules) {
    EXPECT_GE(r.LineStart, 4) << r.Claim;
    EXPECT_GE(r.LineEnd, r.LineStart) << r.Claim;
  }
  EXPECT_EQ(progress, std::vector<std::string>{"src/a.go:Sum"});
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
    left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST(RuleProducer, PersistentStoreClosesForGood) {
  base::TempDir tmp;
  auto db = data::DB::Open(tmp.path() + "/project.db");
  ASSERT_TRUE(db) << db.error().message();
  RuleProducer p;
  p.sqliteDB = *db;
  auto out = p.runPipelineSources(base::Context::Background(), tmp.path(),
                                  {{"src/a.go", std::string(kGoSource)}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(p.Close());
  EXPECT_TRUE(p.Close());  // a second close does nothing
  out = p.runPipelineSources(base::Context::Background(), tmp.path(),
                             {{"src/a.go", std::string(kGoSource)}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "verify producer: store already closed");
  (*db)->Close();
}

class ProducerStorageTest : public testing::OrchestratorFixture {};

TEST_F(ProducerStorageTest, ProgressiveRunHandsItsWriterFailuresToTheProducer) {
  RuleProducer p;
  p.svc = svc_;
  p.progressivePersist = true;
  std::shared_ptr<verifyPersistWriter> made;
  p.persistWriterFactory = [&](const base::Context& ctx, std::shared_ptr<ContractChecksForVerify>,
                               std::string_view) {
    made = newVerifyPersistWriterWith(
        ctx, [](const std::vector<stagedFile>&) { return base::Status{}; },
        [](const stagedFile&) { return base::Status{}; });
    made->noteFailures({stagedFile{"src/a.go", {}, 0, false}}, base::Error("disk full"));
    return made;
  };
  auto out = p.runPipelineSources(base::Context::Background(), root_,
                                  {{"src/a.go", std::string(kGoSource)}});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(made);
  EXPECT_FALSE(p.progressiveWriter);
  auto failures = p.progressiveFailuresCopy();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures.at("src/a.go").message(), "disk full");
}

}  // namespace
}  // namespace tessivane::services

namespace tessivane::services {
namespace {

class RelabelTest : public testing::OrchestratorFixture {
 protected:
  data::ContractCheck check(std::string id, std::string status, std::string testName,
                            std::string source = "extracted") {
    data::ContractCheck c;
    c.ID = std::move(id);
    c.ProjectRoot = root_;
    c.ScopeType = "symbol";
    c.ScopeID = "sym";
    c.FilePath = "src/a.go";
    c.Kind = "rule";
    c.Text = "Rule " + c.ID + ".";
    c.Status = std::move(status);
    c.TestName = std::move(testName);
    c.Source = std::move(source);
    c.Enabled = true;
    c.LastRunAt = "2026-01-01T00:00:00Z";
    return c;
  }
  std::string status(data::ContractChecksRepo& repo, std::string_view id) {
    auto c = repo.Get(root_, id);
    return c ? c->Status : c.error().message();
  }
};

TEST_F(RelabelTest, UncheckedPassingExtractedRulesBecomeAssertedOncePerRoot) {
  data::ContractChecksRepo repo(pool_);
  ASSERT_TRUE(repo.Put(check("never", "passing", "")));
  ASSERT_TRUE(repo.Put(check("blank", "passing", "  ")));
  ASSERT_TRUE(repo.Put(check("judged", "passing", "judge:rule")));
  ASSERT_TRUE(repo.Put(check("mine", "passing", "", "authored")));
  ASSERT_TRUE(repo.Put(check("failing", "failing", "")));
  auto db = repo.DB(root_);
  ASSERT_TRUE(db);
  repairUncheckedExtractedRulesOnce(nullptr, root_);  // no database: the root is not spent
  repairUncheckedExtractedRulesOnce(db, root_);
  EXPECT_EQ(status(repo, "never"), "asserted");
  EXPECT_EQ(status(repo, "blank"), "asserted");
  EXPECT_EQ(repo.Get(root_, "never")->LastRunAt, "");
  EXPECT_EQ(status(repo, "judged"), "passing");
  EXPECT_EQ(status(repo, "mine"), "passing");
  EXPECT_EQ(status(repo, "failing"), "failing");
  // Once per root in this process.
  ASSERT_TRUE(repo.Put(check("later", "passing", "")));
  repairUncheckedExtractedRulesOnce(db, root_);
  EXPECT_EQ(status(repo, "later"), "passing");
  auto n = relabelUncheckedExtractedRules(db, root_);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
}

}  // namespace
}  // namespace tessivane::services

namespace tessivane::services {
namespace {

// A run with the loopback model as judge: only functions that join an index symbol are judged,
// and judged outcomes reach the commit through the completion lane, prepared first.
TEST(RuleProducerJudge, JudgedOutcomesReachTheCommitThroughTheLane) {
  testing::VerifierFixture model;
  model.reply(
      "{\"intent\":\"Adds two numbers and returns the sum.\",\"confidence\":0.9,\"findings\":[]}");
  base::TempDir tmp;
  auto db = data::DB::Open(tmp.path() + "/project.db");
  ASSERT_TRUE(db) << db.error().message();
  auto snap = std::make_shared<indexer::Snapshot>();
  snap->Symbols = {sym("sym-sum", "Sum", 4, "calc/a.go")};
  snap->Reindex();

  RuleProducer p;
  p.sqliteDB = *db;
  p.snapshot = snap;
  p.llm = model.client;
  p.modelID = std::string(testing::kVerifierModel);
  p.oracleConcurrency = 1;
  std::mutex mu;
  std::vector<std::string> prepared;
  std::vector<std::tuple<int, int, std::vector<std::string>>> commits;
  p.oraclePrepare = [&](std::vector<funcOutcome>& list) {
    std::lock_guard lk(mu);
    for (auto& o : list) {
      prepared.push_back(o.name);
      o.evalSourceReady = true;
    }
  };
  p.oracleCommit = [&](int total, int settled, const std::vector<funcOutcome>& list) {
    std::lock_guard lk(mu);
    std::vector<std::string> got;
    for (const auto& o : list) {
      EXPECT_TRUE(o.evalSourceReady) << o.name;
      got.push_back(o.name);
    }
    commits.emplace_back(total, settled, got);
    return base::Status{};
  };
  const std::string src =
      "package calc\n\n// Sum adds two numbers.\nfunc Sum(a int, b int) int {\n\treturn a + b\n}\n"
      "\nfunc Mul(a int, b int) int {\n\treturn a * b\n}\n";
  auto out = p.runPipelineSources(base::Context::Background(), tmp.path(), {{"calc/a.go", src}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->size(), 2u);
  EXPECT_EQ(model.requests().size(), 1u);
  std::lock_guard lk(mu);
  EXPECT_EQ(prepared, std::vector<std::string>{"Sum"});
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(std::get<0>(commits[0]), 1);
  EXPECT_EQ(std::get<1>(commits[0]), 1);
  EXPECT_EQ(std::get<2>(commits[0]), std::vector<std::string>{"Sum"});
  EXPECT_TRUE(p.Close());
  (*db)->Close();
}

}  // namespace
}  // namespace tessivane::services
