#include "internal/verify/pipeline/engine.h"

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/base/temp_dir.h"
#include "internal/base/test_data.h"
#include "internal/data/store.h"
#include "internal/verify/pipeline/pipeline_support_test.h"

namespace tessivane::verify::pipeline {
namespace {

using fixtures::AnalyzeExtractor;
using fixtures::StatusVerifier;

std::vector<parse::FileSource> generated(int count) {
  std::vector<parse::FileSource> files;
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    switch (i % 3) {
      case 0:
        files.push_back({"gen/p" + n + "/f.go", "package p" + n + "\n\n// F" + n +
                                                    " adds a constant.\nfunc F" + n +
                                                    "(a int) int {\n\treturn a + " + n + "\n}\n"});
        break;
      case 1:
        files.push_back({"gen/f" + n + ".py", "def f" + n +
                                                  "(a):\n    \"\"\"Adds a constant.\"\"\"\n"
                                                  "    return a + " +
                                                  n + "\n"});
        break;
      default:
        files.push_back(
            {"gen/f" + n + ".ts",
             "export function f" + n + "(a: number): number {\n  return a + " + n + ";\n}\n"});
    }
  }
  return files;
}

class EngineCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = data::DB::Open(dir_.path() + "/project.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    auto s = store::OpenSQLite(db_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override { db_->Close(); }

  struct Observed {
    RunResult result;
    std::vector<size_t> chunkSizes;
    int persistMarks = 0;
    int extractCalls = 0;
    int verifyCalls = 0;
  };

  Observed run(const std::vector<parse::FileSource>& files, uint32_t verifierVersion = 3,
               bool force = false) {
    Observed o;
    auto extractor = std::make_shared<AnalyzeExtractor>();
    auto verifier = std::make_shared<StatusVerifier>();
    Engine e;
    e.Store = store_.get();
    e.Extractor = extractor;
    e.Verifier = verifier;
    e.Opts.Concurrency = 4;
    e.Opts.ExtractorVersion = 17;
    e.Opts.VerifierVersion = verifierVersion;
    e.Opts.ForceCompute = force;
    e.Opts.ChunkExtracted = [&](const base::Context&, const std::vector<SymbolOutcome>& chunk) {
      o.chunkSizes.push_back(chunk.size());
      return base::Ok();
    };
    e.Opts.StageObserver = [&](const StageSample& s) { o.persistMarks += s.Stage == "persist"; };
    auto r = e.Run(ctx_, files);
    EXPECT_FALSE(r.Err);
    EXPECT_TRUE(r.Result);
    if (r.Result) o.result = std::move(*r.Result);
    o.extractCalls = extractor->calls;
    o.verifyCalls = verifier->calls;
    return o;
  }

  base::TempDir dir_;
  data::DBHandle db_;
  std::unique_ptr<store::Store> store_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(EngineCacheTest, ChunksCachesStalenessAndEpochKeys) {
  auto files = generated(257);
  Observed first = run(files);
  EXPECT_EQ(first.chunkSizes, (std::vector<size_t>{256, 1}));
  EXPECT_EQ(first.persistMarks, 2);
  const Metrics& m1 = first.result.Metrics;
  ASSERT_EQ(m1.SymbolsTotal, 257);
  EXPECT_EQ(m1.FilesParsed, 257);
  EXPECT_EQ(m1.PersistCalls, 2);
  EXPECT_EQ(m1.ExtractRuns, 257);
  EXPECT_EQ(m1.VerifyRuns, 257);
  EXPECT_EQ(first.extractCalls, 257);
  for (const auto& o : first.result.Outcomes) {
    ASSERT_FALSE(o.Err) << o.Err->message();
    EXPECT_EQ(o.Verdict.Status, "verified");
    EXPECT_EQ(o.Extraction.Extractor, 17u);
  }
  EXPECT_EQ(first.result.Outcomes[1].Extraction.Spec.Intent, "Adds a constant.");

  Observed second = run(files);
  const Metrics& m2 = second.result.Metrics;
  EXPECT_EQ(m2.ExtractCacheHits, 257);
  EXPECT_EQ(m2.CacheHits, 257);
  EXPECT_EQ(m2.ExtractRuns, 0);
  EXPECT_EQ(m2.VerifyRuns, 0);
  EXPECT_EQ(m2.CacheHitRate, 1.0);
  EXPECT_EQ(m2.StaleServed, 0);
  EXPECT_EQ(second.extractCalls + second.verifyCalls, 0);
  EXPECT_TRUE(second.result.Outcomes[0].ExtractionFromCache);
  EXPECT_TRUE(second.result.Outcomes[0].VerdictFromCache);

  Observed raised = run(files, 4);
  const Metrics& m3 = raised.result.Metrics;
  EXPECT_EQ(m3.VerifyRuns, 257);
  EXPECT_EQ(m3.StaleServed, 257);
  EXPECT_EQ(m3.CacheHits, 0);
  EXPECT_EQ(m3.CacheMisses, 257);
  EXPECT_EQ(m3.ExtractCacheHits, 257);

  Observed forced = run(files, 4, true);
  EXPECT_EQ(forced.extractCalls, 257);
  EXPECT_EQ(forced.verifyCalls, 257);
  EXPECT_EQ(forced.result.Metrics.ExtractCacheHits, 0);
  EXPECT_TRUE(forced.result.Metrics.ForceCompute);

  auto python = base::LookPath("python3");
  ASSERT_TRUE(python) << "python3 is needed";
  base::Command cmd;
  cmd.path = *python;
  cmd.args = {base::testing::TestDataDir() + "/find_extractions.py", dir_.path() + "/project.db"};
  for (const auto& o : first.result.Outcomes) cmd.args.push_back(o.Record.CodeHash.Hex());
  auto out = base::Run(ctx_, cmd);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->Success()) << out->out << out->err;
  EXPECT_NE(out->out.find("checked 257 missing 0"), std::string::npos) << out->out;
}

TEST(Engine, EmptyInputAndUnknownLanguages) {
  Engine e;
  e.Extractor = std::make_shared<AnalyzeExtractor>();
  e.Verifier = std::make_shared<StatusVerifier>();
  int marks = 0;
  e.Opts.StageObserver = [&](const StageSample&) { ++marks; };
  auto r = e.Run(base::Context::Background(), {{"notes.unknownext", "hello"}});
  ASSERT_TRUE(r.Result);
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(r.Result->Outcomes.empty());
  EXPECT_TRUE(r.Result->TestCases.empty());
  const Metrics& m = r.Result->Metrics;
  EXPECT_EQ(m.FilesParsed, 0);
  EXPECT_TRUE(m.LangMix.empty());
  EXPECT_EQ(m.CacheHitRate, 0);
  EXPECT_EQ(m.ReverifiedFrac, 0);
  EXPECT_EQ(m.FunctionsPerSec, 0);
  EXPECT_EQ(marks, 7);  // parse, extract, graph, lookup, verify, oracle, total
}

}  // namespace
}  // namespace tessivane::verify::pipeline

namespace tessivane::verify::pipeline {
namespace {

// Fails or throws for chosen function names; otherwise the static extraction.
class PickyExtractor : public fixtures::AnalyzeExtractor {
 public:
  base::Result<Extraction> Extract(const base::Context& ctx, const ExtractInput& in) override {
    if (in.Sym->Name == "Broken") return base::Fail("extract: broken on purpose");
    if (in.Sym->Name == "Throws") throw std::runtime_error("extractor fault");
    return AnalyzeExtractor::Extract(ctx, in);
  }
};

class PickyVerifier : public Verifier {
 public:
  base::Result<Verdict> Verify(const base::Context&, const VerifyInput& in) override {
    calls++;
    if (in.Sym->Name == "VThrows") throw std::runtime_error("verifier fault");
    Verdict v;
    if (in.Sym->Name == "Bad") {
      v.Status = "failed";
      v.Rules = {{.RuleID = "a", .Status = "pass", .Reason = "fine"},
                 {.RuleID = "b", .Status = "fail", .Reason = "off by one"}};
    } else if (in.Sym->Name == "Maybe") {
      v.Status = "provisional";
    } else if (in.Sym->Name == "Odd") {
      v.Status = "weird";
    } else {
      v.Status = "verified";
    }
    return v;
  }
  std::atomic<int> calls = 0;
};

std::string goFile(std::string pkg, std::string doc, std::string fn, std::string body) {
  return "package " + pkg + "\n\n// " + doc + "\nfunc " + fn + "(a int) int {\n\t" + body + "\n}\n";
}

TEST(Engine, FailuresProgressAndSharedKeys) {
  std::vector<parse::FileSource> files = {
      {"a/f.go", goFile("a", "F doubles.", "F", "return a * 2")},
      {"b/f.go", goFile("b", "F twice.", "F", "return a * 2")},
      {"c/c.go", goFile("c", "Caller calls.", "Caller", "return Broken(a)") +
                     goFile("c", "Broken fails.", "Broken", "return a").substr(10)},
      {"d/d.go", goFile("d", "Throws throws.", "Throws", "return a + 4")},
      {"e/e.go", goFile("e", "Bad is bad.", "Bad", "return a + 5") +
                     goFile("e", "Maybe.", "Maybe", "return a + 6").substr(10) +
                     goFile("e", "Odd.", "Odd", "return a + 7").substr(10) +
                     goFile("e", "VThrows.", "VThrows", "return a + 8").substr(10)},
  };
  auto extractor = std::make_shared<PickyExtractor>();
  auto verifier = std::make_shared<PickyVerifier>();
  Engine e;
  e.Extractor = extractor;
  e.Verifier = verifier;
  e.Opts.Concurrency = 3;
  e.Opts.ExtractorVersion = 17;
  e.Opts.VerifierVersion = 3;
  std::map<std::string, std::vector<std::string>> progress;
  e.Opts.Progress = [&](const parse::Symbol& s, std::string_view stage, std::string_view detail) {
    progress[s.File + ":" + s.Name].push_back(std::string(stage) +
                                              (detail.empty() ? "" : "=" + std::string(detail)));
  };
  base::LogCapture logs;
  auto r = e.Run(base::Context::Background(), files);
  ASSERT_TRUE(r.Result);
  std::map<std::string, const SymbolOutcome*> by;
  for (const auto& o : r.Result->Outcomes) by[o.Sym->File + ":" + o.Sym->Name] = &o;
  ASSERT_EQ(by.size(), 9u);

  // Equal code: one extraction and one verification, each with its own intent.
  EXPECT_EQ(by["a/f.go:F"]->Extraction.Spec.Intent, "F doubles.");
  EXPECT_EQ(by["b/f.go:F"]->Extraction.Spec.Intent, "F twice.");
  EXPECT_EQ(by["a/f.go:F"]->Record.CodeHash, by["b/f.go:F"]->Record.CodeHash);
  EXPECT_EQ(extractor->calls, 6);  // eight keys for nine functions; Broken and Throws fail first

  EXPECT_EQ(by["c/c.go:Broken"]->Err->message(), "extract: broken on purpose");
  EXPECT_EQ(by["c/c.go:Caller"]->Err->message(),
            "pipeline: callee of " + by["c/c.go:Caller"]->Sym->ID + " has no spec");
  EXPECT_EQ(by["c/c.go:Caller"]->Verdict.Status, "unknown");
  ASSERT_TRUE(by["d/d.go:Throws"]->Err);
  EXPECT_EQ(by["d/d.go:Throws"]->Err->message(),
            "pipeline: extraction of " + by["d/d.go:Throws"]->Sym->ID + " failed abnormally");
  EXPECT_NE(logs.Text().find("[verify] analyzer panicked on item"), std::string::npos);
  EXPECT_FALSE(by["e/e.go:VThrows"]->Err);
  EXPECT_EQ(by["e/e.go:VThrows"]->Verdict.Status, "unknown");

  EXPECT_EQ(progress["a/f.go:F"], (std::vector<std::string>{"extracted", "discovered", "clean"}));
  EXPECT_EQ(progress["c/c.go:Broken"], (std::vector<std::string>{"discovered", "unknown"}));
  EXPECT_EQ(progress["e/e.go:Bad"].back(), "failed=off by one");
  EXPECT_EQ(progress["e/e.go:Maybe"].back(), "clean");
  EXPECT_EQ(progress["e/e.go:Odd"].back(), "unknown");

  const Metrics& m = r.Result->Metrics;
  EXPECT_EQ(m.VerifyRuns, 5);     // F (shared), Bad, Maybe, Odd; VThrows recorded nothing
  EXPECT_EQ(verifier->calls, 6);  // VThrows was asked too
  EXPECT_EQ(m.CacheMisses, 6);    // both F, Bad, Maybe, Odd, VThrows
  EXPECT_EQ(m.CacheHits, 0);
}

TEST(Engine, ChunkCallbackFailureEndsTheRun) {
  Engine e;
  e.Extractor = std::make_shared<fixtures::AnalyzeExtractor>();
  e.Verifier = std::make_shared<fixtures::StatusVerifier>();
  e.Opts.ChunkExtracted = [](const base::Context&, const std::vector<SymbolOutcome>&) {
    return base::Status(base::Fail("disk full"));
  };
  auto r = e.Run(base::Context::Background(), {{"a.py", "def f():\n    return 1\n"}});
  EXPECT_FALSE(r.Result);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(), "pipeline: chunk extracted: disk full");
}

TEST(Engine, StaleExtractionsAreRecomputed) {
  base::TempDir dir;
  auto db = data::DB::Open(dir.path() + "/project.db");
  ASSERT_TRUE(db);
  auto st = store::OpenSQLite(*db);
  ASSERT_TRUE(st);
  std::vector<parse::FileSource> files = {{"a.py", "def f(a):\n    return a + 1\n"}};
  auto run = [&](uint32_t extractorVersion) {
    Engine e;
    e.Store = st->get();
    e.Extractor = std::make_shared<fixtures::AnalyzeExtractor>();
    e.Verifier = std::make_shared<fixtures::StatusVerifier>();
    e.Opts.ExtractorVersion = extractorVersion;
    e.Opts.VerifierVersion = 3;
    return e.Run(base::Context::Background(), files).Result->Metrics;
  };
  run(16);
  Metrics m = run(17);
  EXPECT_EQ(m.ExtractRuns, 1);
  EXPECT_EQ(m.ExtractCacheHits, 0);
  EXPECT_EQ(m.StaleServed, 2);  // the extraction and the verdict
  EXPECT_EQ(m.VerifyRuns, 1);
  Metrics again = run(17);
  EXPECT_EQ(again.ExtractCacheHits, 1);
  EXPECT_EQ(again.StaleServed, 0);
  (*db)->Close();
}

}  // namespace
}  // namespace tessivane::verify::pipeline

namespace tessivane::verify::pipeline {
namespace {

TEST(ParallelOver, HandsOutEveryIndexOnceAndContainsFaults) {
  for (int concurrency : {1, 4}) {
    Engine e;
    e.Opts.Concurrency = concurrency;
    std::mutex mu;
    std::vector<size_t> seen;
    base::LogCapture logs;
    e.parallelOver(10, [&](size_t i) {
      if (i == 3) throw std::runtime_error("boom");
      std::lock_guard lock(mu);
      seen.push_back(i);
    });
    if (concurrency == 1) {
      EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2, 4, 5, 6, 7, 8, 9}));
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2, 4, 5, 6, 7, 8, 9}));
    EXPECT_NE(
        logs.Text().find("[verify] analyzer panicked on item 3, skipping it and continuing: boom"),
        std::string::npos)
        << logs.Text();
  }
  Engine idle;
  idle.parallelOver(0, [](size_t) { FAIL() << "no work expected"; });
}

TEST(Engine, CancellationAfterParsingStillGivesTheResult) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  Engine e;
  e.Extractor = std::make_shared<fixtures::AnalyzeExtractor>();
  e.Verifier = std::make_shared<fixtures::StatusVerifier>();
  e.Opts.ChunkExtracted = [&](const base::Context&, const std::vector<SymbolOutcome>&) {
    cancel();
    return base::Ok();
  };
  auto r = e.Run(ctx, {{"a.py", "def f(a):\n    return a\n"}});
  ASSERT_TRUE(r.Result);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(), "context canceled");
  ASSERT_EQ(r.Result->Outcomes.size(), 1u);
}

}  // namespace
}  // namespace tessivane::verify::pipeline

namespace tessivane::verify::pipeline {
namespace {

TEST(Engine, AbnormalPreAnalysisFailureGivesAnError) {
  detail::preAnalysisProbe = [](const parse::Symbol& s) {
    if (s.Name == "g") throw std::runtime_error("analysis fault");
  };
  Engine e;
  auto extractor = std::make_shared<fixtures::AnalyzeExtractor>();
  e.Extractor = extractor;
  e.Verifier = std::make_shared<fixtures::StatusVerifier>();
  base::LogCapture logs;
  auto r = e.Run(base::Context::Background(),
                 {{"a.py",
                   "def f(a):\n    return a\n\n\ndef g(a):\n    return a\n\n\n"
                   "def h(a):\n    return a\n"},
                  {"b.py", "def k(a):\n    return a + 1\n"}});
  detail::preAnalysisProbe = nullptr;
  ASSERT_TRUE(r.Result);
  const auto& out = r.Result->Outcomes;
  ASSERT_EQ(out.size(), 4u);
  EXPECT_FALSE(out[0].Err);
  for (int i : {1, 2}) {
    ASSERT_TRUE(out[i].Err) << out[i].Sym->Name;
    EXPECT_EQ(out[i].Err->message(),
              "pipeline: pre-analysis of " + out[i].Sym->ID + " failed abnormally");
    EXPECT_EQ(out[i].Verdict.Status, "unknown");
  }
  EXPECT_FALSE(out[3].Err);
  EXPECT_EQ(extractor->calls, 2);
}

}  // namespace
}  // namespace tessivane::verify::pipeline
