#include "services/verification/verify_ledger.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/base/test_data.h"
#include "internal/data/project_pool.h"
#include "internal/data/test_util.h"
#include "services/verification/verify_fixture_test_support.h"

namespace tessivane::services {
namespace {

using Paths = std::vector<std::string>;
const std::string kHeader =
    "verify-input/v3|oracle=true|model=m1|extractor=17|verifier=3|epoch=2\n";

indexer::core::SymbolRecord sym(std::string id, std::string file, int64_t start = 1) {
  indexer::core::SymbolRecord s;
  s.SymbolID = std::move(id);
  s.FilePath = std::move(file);
  s.Language = "typescript";
  s.SourceFingerprint = "src:abc";
  s.Signature = "f()";
  s.LineStart = start;
  s.LineEnd = start + 2;
  s.Name = "ignored";
  return s;
}

TEST(VerifyFingerprint, EmptyIndexHashesTheHeaderAlone) {
  indexer::Snapshot empty;
  std::string want = base::Sha256Hex(kHeader);
  EXPECT_EQ(verifyInputFingerprint("m1", true, empty), want);
  EXPECT_EQ(verifyLedgerLeaves("m1", true, empty), (ledgerLeaves{{"", want}}));
}

TEST(VerifyFingerprint, ExactLinesAndOrderIndependence) {
  indexer::Snapshot a;
  a.Symbols = {sym("s2", "b.ts"), sym("s1", "a.ts", 4), sym("s1", "0.ts")};
  a.Imports = {{"a.ts", {"./z", "./b"}}, {"c.ts", {"./a"}}};
  a.Aliases = {{"example.com/m", "."}};
  std::string text = kHeader +
                     "symbol|s1|typescript|0.ts|src:abc|f()|1-3\n"
                     "symbol|s1|typescript|a.ts|src:abc|f()|4-6\n"
                     "symbol|s2|typescript|b.ts|src:abc|f()|1-3\n"
                     "imports|a.ts|./b,./z\n"
                     "imports|c.ts|./a\n"
                     "alias|example.com/m|.\n";
  EXPECT_EQ(verifyInputFingerprint("m1", true, a), base::Sha256Hex(text));

  indexer::Snapshot b = a;
  std::reverse(b.Symbols.begin(), b.Symbols.end());
  b.Imports["a.ts"] = {"./b", "./z"};
  b.Symbols[0].Name = "renamed";  // not an input
  b.Symbols[0].ColumnStart = 9;
  EXPECT_EQ(verifyInputFingerprint("m1", true, b), verifyInputFingerprint("m1", true, a));
  EXPECT_EQ(verifyLedgerLeaves("m1", true, b), verifyLedgerLeaves("m1", true, a));
  // Two records of one id and file that differ in their lines: their order does not count.
  indexer::Snapshot c = a, d = b;
  c.Symbols.push_back(sym("s1", "a.ts", 40));
  d.Symbols.insert(d.Symbols.begin(), sym("s1", "a.ts", 40));
  EXPECT_EQ(verifyInputFingerprint("m1", true, c), verifyInputFingerprint("m1", true, d));
  EXPECT_EQ(verifyLedgerLeaves("m1", true, c), verifyLedgerLeaves("m1", true, d));

  auto leaves = verifyLedgerLeaves("m1", true, a);
  // A file with imports but no symbols has a leaf; the global leaf holds the header and aliases.
  EXPECT_EQ(leaves.at("c.ts"), base::Sha256Hex("imports|c.ts|./a\n"));
  EXPECT_EQ(leaves.at("a.ts"),
            base::Sha256Hex("symbol|s1|typescript|a.ts|src:abc|f()|4-6\nimports|a.ts|./b,./z\n"));
  EXPECT_EQ(leaves.at(""), base::Sha256Hex(kHeader + "alias|example.com/m|.\n"));
  EXPECT_EQ(leaves.size(), 5u);

  // The model and the oracle flag change the fingerprint and the global leaf only.
  for (auto [model, oracle] : {std::pair{"m2", true}, std::pair{"m1", false}}) {
    auto other = verifyLedgerLeaves(model, oracle, a);
    EXPECT_NE(verifyInputFingerprint(model, oracle, a), verifyInputFingerprint("m1", true, a));
    EXPECT_NE(other.at(""), leaves.at(""));
    other.erase("");
    auto same = leaves;
    same.erase("");
    EXPECT_EQ(other, same);
  }
}

TEST(VerifyFingerprint, PlanFromLedger) {
  ledgerLeaves cur = {{"", "g"}, {"a", "1"}, {"b", "2"}};
  struct Case {
    ledgerLeaves stored;
    ledgerPlanKind kind;
    Paths changed, removed;
  } cases[] = {
      {{}, ledgerPlanKind::ledgerNoBasis, {}, {}},
      {{{"a", "1"}, {"b", "2"}}, ledgerPlanKind::ledgerNoBasis, {}, {}},
      {{{"", "h"}, {"a", "1"}, {"b", "2"}}, ledgerPlanKind::ledgerInputsChanged, {}, {}},
      {cur, ledgerPlanKind::ledgerUnchanged, {}, {}},
      {{{"", "g"}, {"a", "0"}, {"c", "3"}}, ledgerPlanKind::ledgerFilesChanged, {"a", "b"}, {"c"}},
  };
  for (const auto& c : cases) {
    auto p = planFromLedger(c.stored, cur);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.changed, c.changed);
    EXPECT_EQ(p.removed, c.removed);
  }
  EXPECT_EQ(relVerifyPaths("/r", {"/r/a/../b.ts", "/x/c.ts", " ./d.ts", "."}),
            (Paths{"b.ts", "d.ts"}));
}

// The fixture repository indexed, with a real project database and a ledger over it.
class VerifyLedgerStore : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.Join("repo");
    testing::writeFixtureRepo(root);
    pool = data::NewProjectPool(std::nullopt, data::testing::tempStateDirs(dir));
    functions = std::make_shared<data::VerifyFunctionsRepo>(pool);
    reindex();
    verifyLedgerHost host;
    host.functions = functions.get();
    host.persistMu = &persistMu;
    host.isRunning = [this](std::string_view) { return passRunning; };
    host.noteStamped = [this](std::string_view, const data::VerifyRunState& s) {
      stamped.push_back(s.InputFingerprint);
    };
    host.snapshotForRoot = [this](const base::Context&, std::string_view) {
      return base::Result<indexer::SnapshotPtr>(snap);
    };
    host.oracleConfig = [] { return std::pair<std::string, bool>{"m1", true}; };
    host.ensureChanged = [this](const base::Context&, std::string_view, const Paths& paths,
                                const std::function<base::Status()>&) {
      ensured.push_back(paths);
      return base::Ok();
    };
    ledger = std::make_unique<verifyLedger>(std::move(host));
  }
  void TearDown() override { pool->CloseAll(); }
  void reindex() {
    auto s = indexer::BuildSnapshot(base::Context::Background(), root);
    ASSERT_TRUE(s) << s.error().message();
    snap = *s;
  }
  // Stores a complete run with the given fingerprint.
  void completeRun(const std::string& fingerprint) {
    data::VerifyRunState st = data::IdleVerifyRunState(root);
    st.Status = "complete";
    st.Phase = "complete";
    st.InputFingerprint = fingerprint;
    ASSERT_TRUE(functions->SaveRunState(root, st));
  }
  std::string storedFingerprint() {
    auto s = functions->Snapshot(root);
    EXPECT_TRUE(s);
    return s ? s->Run.InputFingerprint : "";
  }
  ledgerLeaves stored() {
    auto l = functions->FileLedger().Load(root);
    EXPECT_TRUE(l);
    return l ? *l : ledgerLeaves{};
  }
  ledgerLeaves leaves() { return verifyLedgerLeaves("m1", true, *snap); }
  std::string fingerprint() { return verifyInputFingerprint("m1", true, *snap); }

  base::TempDir dir{"verify-ledger-"};
  std::string root;
  data::ProjectPoolPtr pool;
  std::shared_ptr<data::VerifyFunctionsRepo> functions;
  indexer::SnapshotPtr snap;
  std::mutex persistMu;
  bool passRunning = false;
  std::vector<std::string> stamped;
  std::vector<Paths> ensured;
  std::unique_ptr<verifyLedger> ledger;
};

TEST_F(VerifyLedgerStore, FullPassLedgerHoldsOneRowPerIndexedFileWithInputs) {
  auto noted = ledger->noteLedgerBasis(root, "m1", true, *snap);
  EXPECT_EQ(noted.fingerprint, fingerprint());
  ASSERT_TRUE(ledger->basis(root));
  ledger->recordFullPassLedger(root, noted.leaves);

  std::set<std::string> want = {""};
  for (const auto& s : snap->Symbols) want.insert(s.FilePath);
  for (const auto& [file, imports] : snap->Imports) want.insert(file);
  auto rows = stored();
  std::set<std::string> got;
  for (const auto& [path, leaf] : rows) {
    got.insert(path);
    EXPECT_EQ(leaf.size(), 64u);
  }
  EXPECT_EQ(got, want);
  // Indexed files outside the corpus keep a row; unindexed ones have none.
  EXPECT_TRUE(got.count("web/big.ts"));
  EXPECT_TRUE(got.count("main.go"));
  EXPECT_FALSE(got.count("node_modules/left-pad/index.js"));
  EXPECT_FALSE(got.count("NOTES.txt"));
}

TEST_F(VerifyLedgerStore, PythonReproducesTheStoredFingerprint) {
  completeRun("");
  ASSERT_TRUE(ledger->stampInputFingerprint(root, fingerprint()));
  std::string storedFP = storedFingerprint();
  ASSERT_EQ(storedFP, fingerprint());
  EXPECT_EQ(stamped, Paths{storedFP});

  base::OrderedJson symbols = base::OrderedJson::array();
  for (const auto& s : snap->Symbols)
    symbols.push_back(base::Obj()
                          .Field("symbolId", s.SymbolID)
                          .Field("language", s.Language)
                          .Field("filePath", s.FilePath)
                          .Field("sourceFingerprint", s.SourceFingerprint)
                          .Field("signature", s.Signature)
                          .Field("lineStart", s.LineStart)
                          .Field("lineEnd", s.LineEnd)
                          .Build());
  base::OrderedJson imports = base::OrderedJson::object();
  for (const auto& [file, list] : snap->Imports) imports[file] = list;
  base::OrderedJson aliases = base::OrderedJson::object();
  for (const auto& [alias, target] : snap->Aliases) aliases[alias] = target;
  auto dump = base::Marshal(base::OrderedJson(base::Obj()
                                                  .Field("model", "m1")
                                                  .Field("oracle", true)
                                                  .Field("symbols", symbols)
                                                  .Field("imports", imports)
                                                  .Field("aliases", aliases)));
  ASSERT_TRUE(dump);
  ASSERT_GT(snap->Symbols.size(), 5u);
  ASSERT_FALSE(snap->Imports.empty());
  ASSERT_FALSE(snap->Aliases.empty());
  std::string dumpPath = dir.Join("snapshot.json");
  ASSERT_TRUE(base::WriteFile(dumpPath, *dump));

  base::Command cmd;
  cmd.path = "python3";
  cmd.args = {base::testing::TestDataDir() + "/verify_input_fingerprint.py", dumpPath};
  auto run = base::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->Success()) << run->err;
  EXPECT_EQ(base::TrimSpace(run->out), storedFP);
}

TEST_F(VerifyLedgerStore, StampingNeedsACompleteSettledIdleRun) {
  EXPECT_TRUE(ledger->stampInputFingerprint(root, "fp1"));
  EXPECT_EQ(storedFingerprint(), "");  // idle
  completeRun("old");
  passRunning = true;
  EXPECT_TRUE(ledger->stampInputFingerprint(root, "fp1"));
  EXPECT_EQ(storedFingerprint(), "old");
  passRunning = false;
  EXPECT_TRUE(ledger->stampInputFingerprint(root, "fp1"));
  EXPECT_EQ(storedFingerprint(), "fp1");
  EXPECT_TRUE(ledger->stampInputFingerprint(root, "fp1"));
  EXPECT_EQ(stamped, Paths{"fp1"});
}

TEST_F(VerifyLedgerStore, VerifyByLedger) {
  auto noBasis =
      ledger->verifyByLedger(base::Context::Background(), root, "m1", true, nullptr, *snap);
  EXPECT_FALSE(noBasis.first);
  // A ledger without its global row counts as none, and bootstrapping replaces it.
  ASSERT_TRUE(functions->FileLedger().Replace(root, {{"main.go", "x"}}));
  EXPECT_FALSE(
      ledger->verifyByLedger(base::Context::Background(), root, "m1", true, nullptr, *snap).first);
  ledger->bootstrapLedger(root, leaves());
  EXPECT_EQ(stored(), leaves());
  ledger->bootstrapLedger(root, {{"", "other"}});  // a ledger exists now
  EXPECT_EQ(stored(), leaves());

  completeRun("old");
  auto unchanged =
      ledger->verifyByLedger(base::Context::Background(), root, "m1", true, nullptr, *snap);
  EXPECT_TRUE(unchanged.first);
  EXPECT_TRUE(unchanged.second);
  EXPECT_EQ(storedFingerprint(), fingerprint());

  // Another model: the global leaf differs, a full pass is due.
  EXPECT_FALSE(
      ledger->verifyByLedger(base::Context::Background(), root, "m2", true, nullptr, *snap).first);

  // Only a minified script changed: its leaf is recorded, nothing is verified.
  auto before = stored();
  testing::writeProjectFile(root, "web/vendor.min.js", "function v(){return 2}\nfunction w(){}\n");
  reindex();
  ASSERT_NE(leaves().at("web/vendor.min.js"), before.at("web/vendor.min.js"));
  auto minOnly =
      ledger->verifyByLedger(base::Context::Background(), root, "m1", true, nullptr, *snap);
  EXPECT_TRUE(minOnly.first);
  EXPECT_TRUE(ensured.empty());
  EXPECT_EQ(stored(), leaves());
  EXPECT_EQ(storedFingerprint(), fingerprint());

  // An edited source and a deleted one are handed on; the basis is the current snapshot.
  testing::writeProjectFile(root, "web/one.ts",
                            "export function one(): number {\n  return 2 - 1;\n}\n");
  ASSERT_TRUE(base::Remove(base::filepath::Join(root, "lone/lone.go")));
  reindex();
  auto changed =
      ledger->verifyByLedger(base::Context::Background(), root, "m1", true, nullptr, *snap);
  EXPECT_TRUE(changed.first);
  ASSERT_EQ(ensured.size(), 1u);
  EXPECT_EQ(ensured[0], (Paths{"web/one.ts", "lone/lone.go"}));
  EXPECT_EQ(ledger->basis(root)->fingerprint, fingerprint());

  EXPECT_EQ(ledger->unchangedSinceVerified(base::Context::Background(), root,
                                           {"web/one.ts", "web/app.ts", "web/new.ts"}),
            (Paths{"web/one.ts", "web/new.ts"}));
}

TEST_F(VerifyLedgerStore, UnchangedSinceVerifiedWithoutLedgerKeepsAll) {
  Paths in = {"web/app.ts", "web/one.ts"};
  EXPECT_EQ(ledger->unchangedSinceVerified(base::Context::Background(), root, in), in);
}

TEST_F(VerifyLedgerStore, SettleDeletionOfAnUnimportedGoFile) {
  ledger->recordFullPassLedger(root, leaves());
  completeRun(fingerprint());
  // A Python deletion is never settled here.
  ASSERT_TRUE(ledger->settleDeletion(base::Context::Background(), root, {"tools/x.py"}));
  EXPECT_EQ(storedFingerprint(), fingerprint());

  ASSERT_TRUE(base::Remove(base::filepath::Join(root, "lone/lone.go")));
  reindex();
  ASSERT_TRUE(ledger->settleDeletion(base::Context::Background(), root, {"lone/lone.go"}));
  EXPECT_FALSE(stored().count("lone/lone.go"));
  EXPECT_EQ(stored(), leaves());
  EXPECT_EQ(storedFingerprint(), fingerprint());
  EXPECT_TRUE(ensured.empty());

  // A deletion that comes with a new file is not settled.
  std::string fpBefore = storedFingerprint();
  ASSERT_TRUE(base::Remove(base::filepath::Join(root, "store/price.go")));
  testing::writeProjectFile(root, "store/cost.go",
                            "package store\n\nfunc price() int {\n\treturn 2\n}\n");
  reindex();
  ASSERT_TRUE(ledger->settleDeletion(base::Context::Background(), root, {"store/price.go"}));
  EXPECT_EQ(storedFingerprint(), fpBefore);
  EXPECT_TRUE(stored().count("store/price.go"));

  // A deletion that changes an importer's inputs is not settled.
  ASSERT_TRUE(base::Remove(base::filepath::Join(root, "web/one.ts")));
  testing::writeProjectFile(root, "web/app.ts",
                            "export function app(): number {\n  return 3;\n}\n");
  reindex();
  ASSERT_TRUE(ledger->settleDeletion(base::Context::Background(), root, {"web/one.ts"}));
  EXPECT_EQ(storedFingerprint(), fpBefore);
  EXPECT_TRUE(stored().count("web/one.ts"));
}

TEST_F(VerifyLedgerStore, SettleDeletionFromTheMemoryBasis) {
  auto noted = ledger->noteLedgerBasis(root, "m1", true, *snap);
  completeRun(noted.fingerprint);
  ASSERT_TRUE(base::Remove(base::filepath::Join(root, "lone/lone.go")));
  reindex();
  ASSERT_TRUE(ledger->settleDeletion(base::Context::Background(), root, {"lone/lone.go"}));
  EXPECT_EQ(storedFingerprint(), fingerprint());
  EXPECT_EQ(ledger->basis(root)->fingerprint, fingerprint());
  EXPECT_EQ(stamped, Paths{fingerprint()});
}

TEST_F(VerifyLedgerStore, ImportersOfDeletedFilesJoinTheSources) {
  ASSERT_TRUE(base::Remove(base::filepath::Join(root, "web/one.ts")));
  std::vector<parse::FileSource> sources = {{"web/app.ts", std::string("x")}};
  auto out = ledger->withImportersOf(base::Context::Background(), root, {"web/one.ts"}, sources);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Src, "x");
  EXPECT_EQ(out[1].Path, "web/lib/sum.ts");
  ASSERT_TRUE(out[1].Src);
  EXPECT_TRUE(base::HasPrefix(*out[1].Src, "import { one }"));
}

TEST_F(VerifyLedgerStore, ScopedLedgerUpdatesVerifiedRowsOnly) {
  ledger->recordFullPassLedger(root, {{"", "g"}, {"a.ts", "1"}, {"b.ts", "2"}, {"c.ts", "3"}});
  ledger->recordScopedLedger(root, {{"", "G"}, {"a.ts", "10"}, {"b.ts", "20"}}, {"a.ts", "z.ts"},
                             {"c.ts"});
  EXPECT_EQ(stored(), (ledgerLeaves{{"", "g"}, {"a.ts", "10"}, {"b.ts", "2"}}));
}

}  // namespace
}  // namespace tessivane::services
