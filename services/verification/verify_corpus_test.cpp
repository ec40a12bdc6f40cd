#include "services/verification/verify_corpus.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/data/contract_checks_repo.h"
#include "internal/data/project_pool.h"
#include "internal/data/test_util.h"
#include "internal/indexer/indexer.h"
#include "services/verification/verify_fixture_test_support.h"

namespace tessivane::services {
namespace {

using Paths = std::vector<std::string>;
using testing::writeProjectFile;

bool has(const Paths& list, const std::string& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

class VerifyCorpus : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.Join("repo");
    testing::writeFixtureRepo(root);
    auto s = indexer::BuildSnapshot(base::Context::Background(), root);
    ASSERT_TRUE(s) << s.error().message();
    snap = *s;
  }
  base::TempDir dir{"verify-corpus-"};
  std::string root;
  indexer::SnapshotPtr snap;
};

TEST_F(VerifyCorpus, CollectsOnlyEligibleSourceFiles) {
  EXPECT_EQ(collectVerifyFiles(root), testing::fixtureCorpus());
  for (const auto& p : snap->IndexedPaths) {
    bool inCorpus = has(testing::fixtureCorpus(), p);
    EXPECT_EQ(verifyRelEligible(root, p), inCorpus) << p;
  }
}

TEST_F(VerifyCorpus, FolderAndNameRules) {
  const std::string r = dir.Join("rules");
  struct Case {
    std::string path;
    bool in;
  } cases[] = {
      {"a/x.MIN.JS", true},     {"a/x.min.js", false},
      {"Build/b.ts", true},     {"build/b.ts", false},
      {"TeSt/c.ts", false},     {"Specs/d.ts", false},
      {".hidden/e.ts", false},  {"a/.dot.ts", true},
      {"testdata/f.go", false}, {"a/g_test.go", false},
      {"a/h.test.tsx", false},  {"a/test_i.py", false},
      {"a/j.py", true},         {"a/k.d.ts", false},
      {"a/notes.txt", false},   {"tessivane-architecture/l.ts", false},
  };
  for (const auto& c : cases) writeProjectFile(r, c.path, "export const x = 1;\n");
  auto corpus = collectVerifyFiles(r);
  for (const auto& c : cases) {
    EXPECT_EQ(has(corpus, c.path), c.in) << c.path;
    EXPECT_EQ(verifyRelEligible(r, c.path), c.in) << c.path;
  }
  // A folder reached through a link is never walked; the eligibility test follows links.
  ASSERT_TRUE(base::Symlink(base::filepath::Join(r, "a"), base::filepath::Join(r, "linked")));
  EXPECT_FALSE(has(collectVerifyFiles(r), "linked/j.py"));
  EXPECT_TRUE(verifyRelEligible(r, "linked/j.py"));
  EXPECT_FALSE(verifyRelEligible(r, "a"));
  EXPECT_FALSE(verifyRelEligible(r, "a/missing.ts"));
}

TEST_F(VerifyCorpus, SingleFilePassFollowsImportsOrFolder) {
  EXPECT_EQ(surgicalVerifyFiles(root, " web/one.ts ", snap.get()),
            (Paths{"web/app.ts", "web/lib/sum.ts", "web/one.ts"}));
  EXPECT_EQ(surgicalVerifyFiles(root, "web/one.ts", nullptr),
            (Paths{"web/app.ts", "web/edge.ts", "web/one.ts"}));
  indexer::Snapshot noEdges;
  EXPECT_EQ(surgicalVerifyFiles(root, "main.go", &noEdges), Paths{"main.go"});
  // The kept path is taken even when it is not eligible.
  EXPECT_EQ(filterVerifyRelPaths(root, {" web/one.ts", "web/one.ts", "", "web/big.ts"},
                                 "node_modules/left-pad/index.js"),
            (Paths{"node_modules/left-pad/index.js", "web/one.ts"}));
}

TEST_F(VerifyCorpus, ScopedPassOverChangedAndDeletedFiles) {
  // A changed Go file brings its package and its importers.
  auto [targets, context] = scopedVerifyFiles(root, {"store/price.go"}, snap.get());
  EXPECT_EQ(targets, (Paths{"main.go", "store/price.go", "store/total.go"}));
  EXPECT_TRUE(context.empty());

  auto [t2, c2] = scopedVerifyFiles(root, {"web/lib/sum.ts"}, snap.get());
  EXPECT_EQ(t2, (Paths{"web/app.ts", "web/lib/sum.ts"}));
  EXPECT_EQ(c2, Paths{"web/one.ts"});

  // A deleted file alone: its importers with edges, its folder without.
  ASSERT_TRUE(base::Remove(base::filepath::Join(root, "web/one.ts")));
  auto [t3, c3] = scopedVerifyFiles(root, {"web/one.ts", "NOTES.txt", " "}, snap.get());
  EXPECT_EQ(t3, (Paths{"web/app.ts", "web/lib/sum.ts"}));
  EXPECT_TRUE(c3.empty());
  indexer::Snapshot noEdges;
  auto [t4, c4] = scopedVerifyFiles(root, {"web/one.ts"}, &noEdges);
  EXPECT_EQ(t4, (Paths{"web/app.ts", "web/edge.ts"}));

  ASSERT_TRUE(base::Remove(base::filepath::Join(root, "lone/lone.go")));
  auto [t5, c5] = scopedVerifyFiles(root, {"lone/lone.go"}, snap.get());
  EXPECT_TRUE(t5.empty());
  EXPECT_TRUE(c5.empty());
}

TEST_F(VerifyCorpus, ScopeCoversMostOfTheCorpusFromSixteenFiles) {
  struct Case {
    int inScope, elsewhere;
    bool want;
  } cases[] = {{15, 0, false}, {16, 10, true}, {16, 11, false}};
  int n = 0;
  for (const auto& c : cases) {
    std::string r = dir.Join("scope" + std::to_string(n++));
    for (int i = 0; i < c.inScope; ++i)
      writeProjectFile(r, "a/f" + std::to_string(i) + ".ts", "export const a = 1;\n");
    for (int i = 0; i < c.elsewhere; ++i)
      writeProjectFile(r, "b/g" + std::to_string(i) + ".ts", "export const b = 1;\n");
    indexer::Snapshot noEdges;
    EXPECT_EQ(scopeCoversMostOfCorpus(r, {"a/f0.ts"}, &noEdges), c.want) << c.inScope;
    EXPECT_FALSE(scopeCoversMostOfCorpus(r, {"a/f0.ts"}, nullptr));
  }
}

TEST_F(VerifyCorpus, PrepareVerifyFileRefusals) {
  ASSERT_TRUE(base::Symlink("/etc/hostname", base::filepath::Join(root, "web/leak.ts")));
  ASSERT_TRUE(base::MkdirAll(base::filepath::Join(root, "web/dir.ts")));
  struct Case {
    std::string root, path, err;
  } cases[] = {
      {" ", "a.go", "verify file: project root is empty"},
      {root, "  ", "verify file: path is required"},
      {root, "/etc/x.go", "verify file: path must be project-relative: \"/etc/x.go\""},
      {root, "web/../../x.go", "verify file: path escapes project: \"web/../../x.go\""},
      {root, "NOTES.txt", "verify file: unsupported source file: \"NOTES.txt\""},
      {root, "web/vendor.min.js", "verify file: unsupported source file: \"web/vendor.min.js\""},
      {root, "node_modules/left-pad/index.js",
       "verify file: path is excluded from verification: \"node_modules/left-pad/index.js\""},
      {root, ".git/x.go", "verify file: path is excluded from verification: \".git/x.go\""},
      {root, "web/__tests__/app.test.ts",
       "verify: file is excluded from the verification corpus: \"web/__tests__/app.test.ts\""},
      {root, "web/leak.ts", "verify file: symlink escapes project: \"web/leak.ts\""},
      {root, "web/dir.ts", "verify file: path is not a regular file: \"web/dir.ts\""},
      {root, "web/big.ts", "verify file: file is too large (1048577 bytes): \"web/big.ts\""},
  };
  for (const auto& c : cases) {
    auto got = prepareVerifyFile(c.root, c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), c.err);
  }
  auto test = prepareVerifyFile(root, "web/__tests__/app.test.ts");
  EXPECT_TRUE(base::Is(test.error(), errVerifyFileExcluded()));
  auto missing = prepareVerifyFile(root, "web/gone.ts");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().message();
  EXPECT_TRUE(base::HasPrefix(missing.error().message(), "verify file: resolve \"web/gone.ts\": "));

  auto ok = prepareVerifyFile(root, " ./web//one.ts");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->rel, "web/one.ts");
  EXPECT_EQ(ok->bytes, "export function one(): number {\n  return 1;\n}\n");
  auto edge = prepareVerifyFile(root, "web/edge.ts");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->bytes.size(), 1048576u);
}

TEST_F(VerifyCorpus, PathForms) {
  EXPECT_EQ(scopedRelPath(root, root + "/web/./one.ts"),
            std::make_pair(std::string("web/one.ts"), true));
  EXPECT_FALSE(scopedRelPath(root, root).second);
  EXPECT_FALSE(scopedRelPath(root, "../x.ts").second);
  EXPECT_FALSE(scopedRelPath(root, "  ").second);
  EXPECT_TRUE(verifyPathWithin("/a/b", "/a/b"));
  EXPECT_TRUE(verifyPathWithin("/a/b", "/a/b/c"));
  EXPECT_FALSE(verifyPathWithin("/a/b", "/a/bc"));
  EXPECT_FALSE(verifyPathWithin("/a/b", "/a"));

  ASSERT_TRUE(base::Remove(base::filepath::Join(root, "web/one.ts")));
  EXPECT_EQ(deletedVerifyRelPath(root, root + "/web/one.ts"),
            std::make_pair(std::string("web/one.ts"), true));
  EXPECT_FALSE(deletedVerifyRelPath(root, "web/app.ts").second);        // still there
  EXPECT_FALSE(deletedVerifyRelPath(root, "web/gone.test.ts").second);  // a test file
  EXPECT_FALSE(deletedVerifyRelPath(root, "dist/gone.ts").second);
  EXPECT_FALSE(deletedVerifyRelPath(root, "gone.txt").second);
  EXPECT_TRUE(staleVerifyCorpusPath(root, "web/one.ts"));
  EXPECT_TRUE(staleVerifyCorpusPath(root, "web/__tests__/app.test.ts"));
  EXPECT_FALSE(staleVerifyCorpusPath(root, "web/app.ts"));
  EXPECT_FALSE(staleVerifyCorpusPath(root, ""));

  EXPECT_EQ(fileSourceHash("x", ""), "");
  EXPECT_EQ(fileSourceHash("x", "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(verifyFileSet({"./a/b.ts", " ", "a/b.ts", "c//d.go"}),
            (std::set<std::string>{"a/b.ts", "c/d.go"}));
}

class VerifyCorpusStore : public VerifyCorpus {
 protected:
  void SetUp() override {
    VerifyCorpus::SetUp();
    pool = data::NewProjectPool(std::nullopt, data::testing::tempStateDirs(dir));
    functions = std::make_shared<data::VerifyFunctionsRepo>(pool);
    checks = std::make_shared<data::ContractChecksRepo>(pool);
  }
  void TearDown() override { pool->CloseAll(); }
  void addFunction(const std::string& symbol, const std::string& file, const std::string& state) {
    data::VerifyFunction f;
    f.SymbolID = symbol;
    f.FilePath = file;
    f.Name = symbol;
    f.State = state;
    ASSERT_TRUE(functions->Upsert(root, f));
  }
  void addRule(const std::string& id, const std::string& symbol, const std::string& file) {
    data::ContractCheck c;
    c.ID = id;
    c.ProjectRoot = root;
    c.ScopeType = "symbol";
    c.ScopeID = symbol;
    c.FilePath = file;
    c.Kind = "rule";
    c.Text = "returns one";
    c.Status = "asserted";
    c.Source = "extracted";
    c.Enabled = true;
    c.RuleHash = id;
    ASSERT_TRUE(checks->Save(c)) << id;
  }
  data::ProjectPoolPtr pool;
  std::shared_ptr<data::VerifyFunctionsRepo> functions;
  std::shared_ptr<data::ContractChecksRepo> checks;
};

TEST_F(VerifyCorpusStore, UnchangedSaveIsSkippedOnlyWhenSettled) {
  verifiedFileHashes hashes;
  const std::string bytes = "export function one(): number {\n  return 1;\n}\n";
  EXPECT_FALSE(canSkipUnchangedFile(hashes, false, functions.get(), root, "web/one.ts", bytes));
  hashes.remember(root, "web/one.ts", bytes);
  hashes.remember(root, "web/empty.ts", "");
  EXPECT_EQ(hashes.lookup(root, "web/empty.ts"), "");
  EXPECT_FALSE(canSkipUnchangedFile(hashes, false, functions.get(), root, "web/one.ts", bytes));
  addFunction("s1", "web/one.ts", "clean");
  EXPECT_TRUE(canSkipUnchangedFile(hashes, false, functions.get(), root, "web/one.ts", bytes));
  EXPECT_FALSE(canSkipUnchangedFile(hashes, true, functions.get(), root, "web/one.ts", bytes));
  EXPECT_FALSE(
      canSkipUnchangedFile(hashes, false, functions.get(), root, "web/one.ts", bytes + " "));
  EXPECT_FALSE(canSkipUnchangedFile(hashes, false, nullptr, root, "web/one.ts", bytes));
  addFunction("s2", "web/one.ts", "pending_eval");
  EXPECT_FALSE(canSkipUnchangedFile(hashes, false, functions.get(), root, "web/one.ts", bytes));
}

TEST_F(VerifyCorpusStore, SweepForgetsRowsOfDeletedAndTestFiles) {
  addFunction("keep", "web/app.ts", "clean");
  addFunction("gone", "web/one.ts", "clean");
  addFunction("spec", "web/app.spec.ts", "clean");
  addRule("ext_keep", "keep", "web/app.ts");
  addRule("ext_gone", "gone", "web/one.ts");
  addRule("ext_orphan", "orphan", "lone/lone.go");
  ASSERT_TRUE(base::Remove(base::filepath::Join(root, "web/one.ts")));
  ASSERT_TRUE(base::Remove(base::filepath::Join(root, "lone/lone.go")));

  verifyCorpusStore store{functions.get(), checks.get(), nullptr};
  ASSERT_TRUE(sweepStaleCorpusRows(store, root));
  auto fns = functions->ListForRoot(root);
  ASSERT_TRUE(fns);
  ASSERT_EQ(fns->size(), 1u);
  EXPECT_EQ(fns->front().SymbolID, "keep");
  auto rules = checks->ListByProjectRoot(root);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ(rules->front().ID, "ext_keep");

  // Named files go through the given commit.
  std::vector<std::string> committedRules, committedSymbols;
  store.commit = [&](std::string_view, const std::vector<std::string>& r,
                     const std::vector<std::string>& s) {
    committedRules = r;
    committedSymbols = s;
    return base::Ok();
  };
  ASSERT_TRUE(forgetVerifyFilePaths(store, root, {" web/app.ts", ""}));
  EXPECT_EQ(committedRules, Paths{"ext_keep"});
  EXPECT_EQ(committedSymbols, Paths{"keep"});
  EXPECT_TRUE(forgetVerifyFilePaths({nullptr, checks.get(), nullptr}, root, {"web/app.ts"}));
}

}  // namespace
}  // namespace tessivane::services
