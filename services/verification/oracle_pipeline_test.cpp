// The oracle stage of a pipeline run against a chat-completions model on 127.0.0.1, through the
// verifier model client and the guardian, with the SQLite verification store as cache.
#include <gtest/gtest.h>

#include "internal/base/hash.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/data/store.h"
#include "internal/verify/oracle/oracle.h"
#include "internal/verify/pipeline/engine.h"
#include "internal/verify/pipeline/pipeline_support_test.h"
#include "internal/verify/store/store.h"
#include "services/verification/verification_test_support.h"

namespace tessivane::services {
namespace {

using testing::VerifierFixture;
namespace pipeline = verify::pipeline;

std::string judgmentReply(const std::string& intent, const std::string& findings = "[]") {
  return "{\"intent\":\"" + intent + "\",\"confidence\":0.8,\"findings\":" + findings + "}";
}

class OraclePipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = data::DB::Open(dir_.path() + "/project.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    auto s = verify::store::OpenSQLite(db_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    oracle_ = NewPassOracle(model_.client, std::string(testing::kVerifierModel));
  }
  void TearDown() override { db_->Close(); }

  void setup(pipeline::Engine& e) {
    e.Store = store_.get();
    e.Extractor = std::make_shared<pipeline::fixtures::AnalyzeExtractor>();
    e.Verifier = std::make_shared<pipeline::fixtures::StatusVerifier>();
    e.Opts.Composer = std::make_shared<pipeline::fixtures::NotingComposer>();
    e.Opts.ExtractorVersion = 17;
    e.Opts.VerifierVersion = 3;
    e.Opts.Oracle = std::make_shared<pipeline::FunctionOracleJudge>(oracle_);
    e.Opts.OracleConcurrency = 1;
  }

  pipeline::RunResult run(pipeline::Engine& e, const std::vector<parse::FileSource>& files) {
    pipeline::RunReturn r = e.Run(base::Context::Background(), files);
    EXPECT_FALSE(r.Err) << r.Err->message();
    return r.Result ? std::move(*r.Result) : pipeline::RunResult{};
  }

  const pipeline::SymbolOutcome* outcome(const pipeline::RunResult& r, std::string_view name) {
    for (const auto& o : r.Outcomes)
      if (o.Sym && o.Sym->Name == name) return &o;
    return nullptr;
  }

  static std::string userOf(const nlohmann::json& body) {
    return VerifierFixture::message(body, "user");
  }

  base::TempDir dir_;
  data::DBHandle db_;
  std::unique_ptr<verify::store::Store> store_;
  VerifierFixture model_;
  std::shared_ptr<verify::oracle::Oracle> oracle_;
};

const char* kSum =
    "package calc\n\n// Sum adds two numbers.\nfunc Sum(a int, b int) int {\n\treturn a + b\n}\n";

TEST_F(OraclePipelineTest, FirstRunJudgesAndSecondRunReadsTheCache) {
  // Two files whose functions give equal prompts: one question, one call.
  std::vector<parse::FileSource> files = {{"a/calc.go", kSum}, {"b/calc.go", kSum}};
  model_.reply("{\"intent\":\"Adds two numbers.\",\"confidence\":0.9");  // cut off
  model_.reply(judgmentReply("Adds two numbers and returns the sum."));
  pipeline::Engine e;
  setup(e);
  pipeline::RunResult r = run(e, files);
  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string system = VerifierFixture::message(reqs[0], "system");
  std::string user = userOf(reqs[0]);
  EXPECT_EQ(system.size(), 3051u);
  EXPECT_EQ(VerifierFixture::maxTokens(reqs[0]), 512);
  EXPECT_EQ(VerifierFixture::maxTokens(reqs[1]), 2048);
  EXPECT_TRUE(base::HasPrefix(VerifierFixture::message(reqs[1], "system"),
                              "Your previous reply was UNUSABLE"));
  size_t header = user.find("FUNCTION "), fn = user.find("\nFUNCTION\n"),
         doc = user.find("\nDOC\n"), body = user.find("\nBODY\n");
  EXPECT_EQ(header, 0u) << user;
  EXPECT_LT(header, fn);
  EXPECT_LT(fn, doc);
  EXPECT_LT(doc, body);
  EXPECT_EQ(r.Metrics.OracleCalls, 2);
  for (const char* file : {"a/calc.go", "b/calc.go"}) {
    const pipeline::SymbolOutcome* o = nullptr;
    for (const auto& x : r.Outcomes)
      if (x.Sym->File == file) o = &x;
    ASSERT_NE(o, nullptr) << file;
    EXPECT_TRUE(o->OracleUsed) << file;
    EXPECT_EQ(o->Extraction.Spec.Intent, "Adds two numbers and returns the sum.") << file;
  }

  // The cache key is the content hash of the two prompts under the model tag.
  std::string data = "tessivane/oracle/v1";
  data += '\0';
  data += "e2/v45/r6";
  data += '\0';
  data += std::string(testing::kVerifierModel);
  data += '\0';
  data += system;
  data += '\0';
  data += user;
  verify::Hash key;
  key.bytes = base::Sha256(data);
  auto blobs = store_->GetBlobs(base::Context::Background(), "oracle", {key});
  ASSERT_TRUE(blobs) << blobs.error().message();
  ASSERT_EQ(blobs->Found.size(), 1u);
  auto cached = verify::oracle::JudgmentFromJson(blobs->Found.begin()->second);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Raw, "");

  pipeline::Engine again;
  setup(again);
  pipeline::RunResult r2 = run(again, files);
  EXPECT_EQ(model_.requests().size(), 2u);
  EXPECT_EQ(r2.Metrics.OracleCacheHits, 1);
  EXPECT_EQ(r2.Metrics.OracleCalls, 0);
  EXPECT_EQ(outcome(r2, "Sum")->Extraction.Spec.Intent, "Adds two numbers and returns the sum.");
}

TEST_F(OraclePipelineTest, LimitKeepsTheLargestBlastRadiiInOrder) {
  // A, B, C and D have 5, 9, 9 and 1 transitive callers.
  std::string src =
      "package p\n\nfunc A() int { return 1 }\n\nfunc B() int { return 2 }\n\n"
      "func C() int { return 3 }\n\nfunc D() int { return 4 }\n";
  for (int i = 1; i <= 9; ++i) {
    std::string calls = "B() + C()";
    if (i <= 5) calls += " + A()";
    if (i == 1) calls += " + D()";
    src += "\nfunc caller" + std::to_string(i) + "() int { return " + calls + " }\n";
  }
  for (int i = 0; i < 3; ++i) model_.reply(judgmentReply("Returns a constant."));
  pipeline::Engine e;
  setup(e);
  e.Opts.OracleLimit = 3;
  e.Opts.OracleInclude = [](const parse::Symbol& s) { return s.Name.size() == 1; };
  pipeline::RunResult r = run(e, {{"p/p.go", src}});
  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<std::string> order;
  for (const auto& q : reqs) {
    std::string u = userOf(q);
    std::string first(u.substr(0, u.find('\n')));
    order.push_back(first.substr(first.size() - 1));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_FALSE(outcome(r, "D")->OracleUsed);
}

const char* kTotal =
    "package p\n\nfunc helper() int { return 0 }\n\nfunc Total(xs []int) int {\n\tsum := helper()\n"
    "\tfor _, x := range xs {\n\t\tsum -= x\n\t}\n\treturn sum\n}\n";

std::string finding(const std::string& claim, const std::string& reason) {
  return "[{\"claim\":\"" + claim + "\",\"reason\":\"" + reason +
         "\",\"category\":\"correctness\",\"severity\":\"high\",\"confidence\":0.9}]";
}

TEST_F(OraclePipelineTest, ConfidentFindingIsConfirmedAgainstTheBody) {
  model_.reply(judgmentReply("Sums the numbers.",
                             finding("Returns the sum of xs", "It subtracts each element")));
  model_.reply(
      "{\"results\":[{\"id\":\"finding-0\",\"confirmed\":true,\"reason\":\"subtracts\","
      "\"evidence\":\"for _, x := range xs { sum -= x }\"}]}");
  pipeline::Engine e;
  setup(e);
  e.Opts.OracleInclude = [](const parse::Symbol& s) { return s.Name == "Total"; };
  pipeline::RunResult r = run(e, {{"p/t.go", kTotal}});
  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(VerifierFixture::maxTokens(reqs[1]), 2048);
  EXPECT_NE(userOf(reqs[1]).find("\nBODY\n   1| func Total(xs []int) int {\n"), std::string::npos)
      << userOf(reqs[1]);
  const pipeline::SymbolOutcome* o = outcome(r, "Total");
  EXPECT_EQ(o->Verdict.Status, "failed");
  EXPECT_EQ(r.Metrics.OracleCalls, 2);
}

TEST_F(OraclePipelineTest, NumberedEvidenceFailsTheConfirmation) {
  model_.reply(judgmentReply("Sums the numbers.",
                             finding("Returns the sum of xs", "It subtracts each element")));
  model_.reply(
      "{\"results\":[{\"id\":\"finding-0\",\"confirmed\":true,\"reason\":\"subtracts\","
      "\"evidence\":\"   8| \\t\\tsum -= x\"}]}");
  pipeline::Engine e;
  setup(e);
  e.Opts.OracleInclude = [](const parse::Symbol& s) { return s.Name == "Total"; };
  base::LogCapture logs;
  pipeline::RunResult r = run(e, {{"p/t.go", kTotal}});
  EXPECT_EQ(r.Metrics.OracleErrors, 1);
  const pipeline::SymbolOutcome* o = outcome(r, "Total");
  EXPECT_EQ(o->Verdict.Status, "verified");
  EXPECT_FALSE(o->OracleUsed);
  EXPECT_NE(logs.Text().find("oracle confirmation: " + o->Sym->QualifiedName +
                             ": invalid finding confirmation response"),
            std::string::npos)
      << logs.Text();
}

TEST_F(OraclePipelineTest, ScopeFindingAboutAKnownNameNeedsNoConfirmation) {
  model_.reply(
      judgmentReply("Sums the numbers.",
                    finding("helper must be defined", "ReferenceError: 'helper' is not defined")));
  pipeline::Engine e;
  setup(e);
  e.Opts.OracleInclude = [](const parse::Symbol& s) { return s.Name == "Total"; };
  pipeline::RunResult r = run(e, {{"p/t.go", kTotal}});
  EXPECT_EQ(model_.requests().size(), 1u);
  EXPECT_EQ(outcome(r, "Total")->Verdict.Status, "verified");
  EXPECT_TRUE(outcome(r, "Total")->OracleUsed);
}

TEST_F(OraclePipelineTest, FailingCompletionSinkEndsTheRun) {
  std::string src = "package p\n";
  for (int i = 0; i < 6; ++i)
    src += "\nfunc F" + std::to_string(i) + "() int { return " + std::to_string(i) + " }\n";
  for (int i = 0; i < 6; ++i) model_.reply(judgmentReply("Returns a constant."));
  pipeline::Engine e;
  setup(e);
  std::atomic<int> sinkCalls{0};
  e.Opts.OracleCompletion = [&](const pipeline::OracleCompletion&) -> base::Status {
    ++sinkCalls;
    return base::Fail("disk full");
  };
  pipeline::RunReturn r = e.Run(base::Context::Background(), {{"p/f.go", src}});
  ASSERT_TRUE(r.Err);
  EXPECT_FALSE(r.Result);
  EXPECT_EQ(r.Err->message(), "pipeline: persist oracle completion: disk full");
  EXPECT_EQ(sinkCalls.load(), 1);
  // The key judged when the sink failed, and at most the one already taken by the worker.
  EXPECT_LE(model_.requests().size(), 2u);
}

TEST_F(OraclePipelineTest, FailedCacheReadJudgesAsMisses) {
  model_.reply(judgmentReply("Adds two numbers."));
  db_->Close();  // every store call now fails; the run goes on without the caches
  pipeline::Engine e;
  setup(e);
  pipeline::RunResult r = run(e, {{"a/calc.go", kSum}});
  EXPECT_EQ(r.Metrics.OracleErrors, 1);
  EXPECT_EQ(model_.requests().size(), 1u);
  EXPECT_TRUE(outcome(r, "Sum")->OracleUsed);
  EXPECT_EQ(outcome(r, "Sum")->Extraction.Spec.Intent, "Adds two numbers.");
}

TEST_F(OraclePipelineTest, SkippedJudgmentIsCachedAndForceComputeAsksAgain) {
  model_.reply("I think it adds.");
  model_.reply("Still no JSON.");
  pipeline::Engine e;
  setup(e);
  pipeline::RunResult r = run(e, {{"a/calc.go", kSum}});
  EXPECT_EQ(r.Metrics.OracleCalls, 2);
  EXPECT_EQ(r.Metrics.OracleSkipped, 1);
  EXPECT_FALSE(outcome(r, "Sum")->OracleUsed);

  model_.reply(judgmentReply("Adds two numbers."));
  pipeline::Engine forced;
  setup(forced);
  forced.Opts.ForceCompute = true;
  pipeline::RunResult f = run(forced, {{"a/calc.go", kSum}});
  EXPECT_EQ(f.Metrics.OracleCacheHits, 0);
  EXPECT_EQ(model_.requests().size(), 3u);
  EXPECT_EQ(outcome(f, "Sum")->Extraction.Spec.Intent, "Adds two numbers.");

  // The skipped judgment was cached first; a later write of the same key does not replace it.
  pipeline::Engine cached;
  setup(cached);
  pipeline::RunResult c = run(cached, {{"a/calc.go", kSum}});
  EXPECT_EQ(c.Metrics.OracleCacheHits, 1);
  EXPECT_EQ(model_.requests().size(), 3u);
  EXPECT_FALSE(outcome(c, "Sum")->OracleUsed);
}

TEST_F(OraclePipelineTest, RuleOracleReadsTheRuleItem) {
  verify::oracle::RuleInput in;
  in.Claim = "Never subtracts";
  in.QualifiedName = "p.Total";
  in.BodyText = kTotal;
  model_.reply(
      "<results><item id=\"rule-0\" pass=\"false\"><why>It subtracts.</why>"
      "<evidence line=\"0\">sum -= x</evidence></item></results>");
  model_.reply("<results><item id=\"rule-1\" pass=\"false\"><why>x</why></item></results>");
  auto v = oracle_->JudgeRule(base::Context::Background(), in);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Skipped);
  EXPECT_FALSE(v->Pass);
  EXPECT_EQ(v->Violation, "sum -= x");
  auto skipped = oracle_->JudgeRule(base::Context::Background(), in);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->Skipped);
  EXPECT_EQ(VerifierFixture::message(model_.requests()[0], "system").size(), 3455u);
}

}  // namespace
}  // namespace tessivane::services
