#include "internal/data/project_repos.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/data/test_util.h"
#include "internal/data/verify_stats.h"

namespace tessivane::data {
namespace {

using testing::queryInt;
using testing::queryText;

class ProjectReposTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = NewProjectPool(std::nullopt, testing::tempStateDirs(dir_));
    root_ = dir_.path() + "/proj";
    auto s = pool_->For(root_);
    ASSERT_TRUE(s) << s.error().message();
    db_ = s->DB;
  }
  void TearDown() override { pool_->CloseAll(); }

  base::TempDir dir_;
  ProjectPoolPtr pool_;
  std::string root_;
  DBHandle db_;
};

TEST_F(ProjectReposTest, DocumentsKeepCreationTimeAndNormaliseVersionAndTags) {
  DocumentsRepo repo(pool_);
  DocumentRow d;
  d.ID = "d1";
  d.Title = "Title";
  d.Position = 2;
  ASSERT_TRUE(repo.Save(root_, d));
  EXPECT_EQ(queryText(*db_, "SELECT tags FROM documents"), "[]");
  auto first = repo.Load(root_, "d1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Version, 1);
  EXPECT_EQ(first->ProjectRoot, root_);
  ASSERT_TRUE(
      db_->Exec("UPDATE documents SET created_at = '2000-01-01T00:00:00Z', updated_at = 'old', "
                "version = 0, tags = 'not json'"));
  auto odd = repo.Load(root_, "d1");
  EXPECT_EQ(odd->Version, 1);
  EXPECT_TRUE(odd->Tags.empty());

  d.Tags = {"a", "b"};
  d.Title = "New";
  ASSERT_TRUE(repo.Save(root_, d));
  auto second = repo.Load(root_, "d1");
  EXPECT_EQ(second->CreatedAt, "2000-01-01T00:00:00Z");
  EXPECT_NE(second->UpdatedAt, "old");
  EXPECT_EQ(second->Title, "New");
  EXPECT_EQ(second->Tags, (std::vector<std::string>{"a", "b"}));

  DocumentRow d0;
  d0.ID = "d0";
  d0.Title = "zero";
  ASSERT_TRUE(repo.Save(root_, d0));
  auto list = repo.List(root_);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "d0");
  ASSERT_TRUE(repo.Delete(root_, "d1"));
  EXPECT_TRUE(base::Is(repo.Load(root_, "d1").error(), base::ErrNoRows()));
}

TEST_F(ProjectReposTest, ArtifactsWithProvenance) {
  ArchArtifactsRepo repo(pool_);
  auto bad = repo.PutWithProvenance(root_, "nodes", "{}", 1, "File", "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "arch artifacts: unknown origin \"File\"");
  EXPECT_EQ(repo.PutWithProvenance("", "nodes", "{}", 1, "file", "", "").error().message(),
            "arch artifacts: project root and name required");

  std::string payload = R"({"generatedAt":"2024-05-01","architectureSource":"llm","x":"é"})";
  ASSERT_TRUE(repo.PutWithProvenance(root_, "nodes", payload, 3, "pipeline", "g", "s"));
  auto meta = repo.Meta(root_, "nodes");
  ASSERT_TRUE(meta && meta->Found);
  EXPECT_EQ(meta->Meta.PayloadBytes, static_cast<int64_t>(payload.size()));
  EXPECT_EQ(meta->Meta.SchemaVersion, 3);
  EXPECT_EQ(meta->Meta.Provenance, (ArchArtifactProvenance{"pipeline", "g", "s"}));
  auto got = repo.Get(root_, "nodes");
  EXPECT_EQ(got->Payload, payload);
  EXPECT_EQ(got->Meta.PayloadBytes, static_cast<int64_t>(payload.size()));
  EXPECT_EQ(got->Meta.Provenance, ArchArtifactProvenance{});
  auto prov = repo.PayloadProvenance(root_, "nodes");
  EXPECT_EQ(prov->GeneratedAt, "2024-05-01");
  EXPECT_EQ(prov->ArchitectureSource, "llm");

  ASSERT_TRUE(db_->Exec("UPDATE arch_artifacts SET payload = 'plain text'"));
  EXPECT_EQ(repo.Meta(root_, "nodes")->Meta.Provenance, ArchArtifactProvenance{});
  prov = repo.PayloadProvenance(root_, "nodes");
  EXPECT_TRUE(prov->Found);
  EXPECT_EQ(prov->GeneratedAt, "");
  EXPECT_FALSE(repo.Get(root_, "missing")->Found);

  ASSERT_TRUE(repo.DeleteAll(root_));
  EXPECT_FALSE(repo.Meta(root_, "nodes")->Found);
}

TEST_F(ProjectReposTest, CodeHealthRulesAndAudits) {
  CodeHealthRepo repo(pool_);
  auto none = repo.LoadRules(root_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Found);
  EXPECT_EQ(none->State.ProjectRoot, root_);

  CodeHealthRulesState state;
  state.GuidancePath = "AGENTS.md";
  state.UpdatedAt = "t1";
  state.Rules = {{"a", "A", "da", "", true, "", 0, "", ""},
                 {"b", "B", "db", "", false, "", 0, "", ""},
                 {"c", "C", "dc", "", true, "", 7, "", ""}};
  ASSERT_TRUE(
      db_->Exec("INSERT INTO code_health_rules (project_root, id) VALUES (?, 'stale')", root_));
  ASSERT_TRUE(repo.SaveRules(root_, state));
  auto loaded = repo.LoadRules(root_);
  ASSERT_TRUE(loaded && loaded->Found);
  ASSERT_EQ(loaded->State.Rules.size(), 3u);
  EXPECT_EQ(loaded->State.Rules[1].Position, 1);
  EXPECT_EQ(loaded->State.Rules[2].Position, 7);
  EXPECT_FALSE(loaded->State.Rules[1].Enabled);
  EXPECT_EQ(loaded->State.GuidancePath, "AGENTS.md");

  EXPECT_FALSE(repo.LoadAudit(root_, "k")->Found);
  ASSERT_TRUE(repo.SaveAudit(root_, "k", "{}", "t"));
  ASSERT_TRUE(repo.SaveAudit(root_, "k", "{\"v\":2}", "t2"));
  EXPECT_EQ(repo.LoadAudit(root_, "k")->AuditJSON, "{\"v\":2}");

  // An encrypted title fails to read without the cipher and reads with it.
  auto aead = cryptobox::NewAEAD(std::string(32, 'k'));
  cryptobox::FieldCipher cipher(*aead);
  ASSERT_TRUE(db_->Exec("UPDATE code_health_rules SET title = ? WHERE id = 'a'",
                        *cipher.EncryptField("Secret")));
  EXPECT_TRUE(base::Is(repo.LoadRules(root_).error(), cryptobox::ErrEncryptedButNoCipher()));
  CodeHealthRepo keyed(pool_);
  keyed.WithLegacyCipher(cipher);
  EXPECT_EQ(keyed.LoadRules(root_)->State.Rules[0].Title, "Secret");
  auto converted = keyed.DecryptLegacyFields(base::Context::Background(), root_);
  EXPECT_TRUE(converted.Status);
  EXPECT_EQ(converted.Converted, 1);
  EXPECT_EQ(repo.LoadRules(root_)->State.Rules[0].Title, "Secret");
}

TEST_F(ProjectReposTest, FixturesSummariesOverrides) {
  ComponentFixturesRepo fixtures(pool_);
  EXPECT_EQ(fixtures.Put(root_, "", "{}").error().message(),
            "component fixtures: project root and symbol id required");
  ASSERT_TRUE(fixtures.Put(root_, "b", ""));
  ASSERT_TRUE(fixtures.Put(root_, "a", "{\"x\":1}"));
  auto list = fixtures.List(root_);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].SymbolID, "a");
  EXPECT_EQ((*list)[1].Data, "{}");
  ASSERT_TRUE(fixtures.Delete(root_, "a"));
  EXPECT_FALSE(fixtures.Get(root_, "a")->Found);

  SourceSummariesRepo sums(pool_);
  EXPECT_EQ(sums.Put(root_, "", "", "", "", "").error().message(),
            "source summaries: project root and file path required");
  ASSERT_TRUE(sums.Put(root_, "a.go", "fp", "sum", "", ""));
  auto s = sums.Get(root_, "a.go");
  ASSERT_TRUE(s->Found);
  EXPECT_EQ(s->Row.SymbolsJSON, "[]");
  EXPECT_FALSE(s->Row.GeneratedAt.empty());

  FrameworkOverridesRepo over(pool_);
  EXPECT_EQ(over.Put("", "{}").error().message(), "framework overrides: project root required");
  EXPECT_FALSE(over.Get(root_)->Found);
  ASSERT_TRUE(over.Put(root_, ""));
  EXPECT_EQ(over.Get(root_)->Overrides, "{}");
}

TEST_F(ProjectReposTest, LegacyConversionInChunks) {
  auto aead = cryptobox::NewAEAD(std::string(32, 'k'));
  cryptobox::FieldCipher cipher(*aead);
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  for (int i = 0; i < 600; ++i) {
    std::string title = i % 2 ? *cipher.EncryptField("t" + std::to_string(i)) : "plain";
    ASSERT_TRUE(tx->Exec(
        "INSERT INTO code_health_rules (project_root, id, title, description) "
        "VALUES (?, ?, ?, ?)",
        root_, "r" + std::to_string(i), title, *cipher.EncryptField("d" + std::to_string(i))));
  }
  ASSERT_TRUE(tx->Commit());
  // A tampered second column keeps the whole row encrypted.
  // (A symbol inside the text: the last one before "=" may carry only padding bits.)
  std::string tampered = *cipher.EncryptField("x");
  const std::size_t at = cryptobox::kFieldPrefix.size() + 2;
  tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(db_->Exec("UPDATE code_health_rules SET description = ? WHERE id = 'r1'", tampered));

  auto first = detail::decryptLegacyColumns(base::Context::Background(), db_, &cipher,
                                            "code_health_rules", {"title", "description"});
  EXPECT_EQ(first.Converted, 599);
  ASSERT_FALSE(first.Status);
  EXPECT_EQ(first.Status.error().message(),
            "1 row(s) of code_health_rules hold values this machine's key cannot decrypt; left as "
            "they are");
  EXPECT_EQ(queryText(*db_, "SELECT title FROM code_health_rules WHERE id = 'r3'"), "t3");
  EXPECT_EQ(queryText(*db_, "SELECT description FROM code_health_rules WHERE id = 'r0'"), "d0");
  EXPECT_TRUE(queryText(*db_, "SELECT title FROM code_health_rules WHERE id = 'r1'")
                  .starts_with("kx.enc.v1:"));

  ASSERT_TRUE(db_->Exec("DELETE FROM code_health_rules WHERE id = 'r1'"));
  auto none = detail::decryptLegacyColumns(base::Context::Background(), db_, &cipher,
                                           "code_health_rules", {"title", "description"});
  EXPECT_TRUE(none.Status);
  EXPECT_EQ(none.Converted, 0);
  EXPECT_EQ(detail::decryptLegacyColumns(base::Context::Background(), db_, nullptr,
                                         "code_health_rules", {"title"})
                .Converted,
            0);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = detail::decryptLegacyColumns(ctx, db_, &cipher, "code_health_rules", {"title"});
  ASSERT_FALSE(cancelled.Status);
  EXPECT_TRUE(base::Is(cancelled.Status.error(), base::ContextCanceled()));
}

// ---- the verification statistics ledger ----

class LedgerTest : public ProjectReposTest {
 protected:
  VerifyStatsCounts ledger(const std::string& root) {
    auto row =
        db_->QueryRow("SELECT COUNT(*) FROM verify_stats_ledger WHERE project_root = ?", root);
    EXPECT_EQ(row->Int64(0), 1) << "no ledger row for " << root;
    auto c = detail::loadVerifyStatsCounts(*db_, root);
    EXPECT_TRUE(c);
    return c ? *c : VerifyStatsCounts{};
  }
  void expectExact(const std::string& root) {
    auto recount = detail::scanVerifyStatsCounts(*db_, root);
    ASSERT_TRUE(recount);
    EXPECT_EQ(ledger(root), *recount) << root;
  }
  void fn(const std::string& id, const std::string& state, const std::string& category = "",
          int rules = 0) {
    ASSERT_TRUE(
        db_->Exec("INSERT INTO verify_functions (project_root, symbol_id, state, "
                  "primary_category, rules_total, rules_failing) VALUES (?, ?, ?, ?, ?, ?)",
                  root_, id, state, category, rules, rules / 2));
  }
  void check(const std::string& id, const std::string& kind, const std::string& status,
             const std::string& source = "authored", const std::string& category = "") {
    ASSERT_TRUE(
        db_->Exec("INSERT INTO contract_checks (id, project_root, scope_type, scope_id, kind, "
                  "text, status, source, category, created_at, updated_at) VALUES (?, ?, "
                  "'file', 'f', ?, 't', ?, ?, ?, 'x', 'x')",
                  id, root_, kind, status, source, category));
  }
};

TEST_F(LedgerTest, TriggersKeepTheRowEqualToTheRecount) {
  fn("f1", "unknown");
  auto c = ledger(root_);
  EXPECT_EQ(c.Total, 1);
  EXPECT_EQ(c.Unknown, 1);
  fn("f2", "failed", "injection", 4);
  c = ledger(root_);
  EXPECT_EQ(c.Failed, 1);
  EXPECT_EQ(c.Security, 1);
  EXPECT_EQ(c.RulesTotal, 4);
  EXPECT_EQ(c.RulesFailing, 2);
  fn("f3", "pending_eval");
  ASSERT_TRUE(db_->Exec(
      "UPDATE verify_functions SET reason = 'r', updated_at = 'u' WHERE symbol_id = 'f3'"));
  ASSERT_TRUE(db_->Exec("UPDATE verify_functions SET state = 'clean' WHERE symbol_id = 'f3'"));
  c = ledger(root_);
  EXPECT_EQ(c.PendingEval, 0);
  EXPECT_EQ(c.Clean, 1);
  expectExact(root_);

  // Moving a row to another project.
  std::string other = root_ + "-other";
  ASSERT_TRUE(
      db_->Exec("UPDATE verify_functions SET project_root = ? WHERE symbol_id = 'f2'", other));
  EXPECT_EQ(ledger(other).Failed, 1);
  EXPECT_EQ(ledger(root_).Failed, 0);
  expectExact(root_);
  expectExact(other);
  ASSERT_TRUE(db_->Exec("DELETE FROM verify_functions WHERE project_root = ?", other));
  EXPECT_EQ(ledger(other), VerifyStatsCounts{});

  check("t1", "test", "passing");
  EXPECT_EQ(ledger(root_).RulesPassing, 0);
  check("r1", "rule", "passing");
  check("r2", "rule", "error");
  check("r3", "rule", "passing", "extracted", " Intent ");
  c = ledger(root_);
  EXPECT_EQ(c.RulesPassing, 1);
  EXPECT_EQ(c.RulesPending, 1);
  EXPECT_EQ(c.RulesUnavailable, 1);
  ASSERT_TRUE(db_->Exec("UPDATE contract_checks SET dismissal = 'hidden' WHERE id = 'r1'"));
  EXPECT_EQ(ledger(root_).RulesPassing, 0);
  ASSERT_TRUE(db_->Exec("UPDATE contract_checks SET dismissal = '' WHERE id = 'r1'"));
  EXPECT_EQ(ledger(root_).RulesPassing, 1);
  ASSERT_TRUE(db_->Exec("UPDATE contract_checks SET project_root = ? WHERE id = 'r2'", other));
  EXPECT_EQ(ledger(other).RulesUnavailable, 1);
  EXPECT_EQ(ledger(root_).RulesUnavailable, 0);
  ASSERT_TRUE(db_->Exec("DELETE FROM contract_checks WHERE id = 'r1'"));
  EXPECT_EQ(ledger(root_).RulesPassing, 0);
  expectExact(other);
  // An outer INSERT OR REPLACE must not reset the project's counters.
  ASSERT_TRUE(
      db_->Exec("INSERT OR REPLACE INTO verify_functions (project_root, symbol_id, state) "
                "VALUES (?, 'f9', 'clean')",
                root_));
  expectExact(root_);
  // A new project's first non-rule check creates its row without counting.
  ASSERT_TRUE(
      db_->Exec("INSERT INTO contract_checks (id, project_root, scope_type, scope_id, kind, "
                "text, created_at, updated_at) VALUES ('x', '/new', 'file', 'f', 'test', 't', "
                "'x', 'x')"));
  EXPECT_EQ(ledger("/new"), VerifyStatsCounts{});
}

TEST_F(LedgerTest, InstallIsIdempotentAndRetiresOldTriggers) {
  fn("f1", "clean");
  ASSERT_TRUE(db_->ExecScript(
      "CREATE TRIGGER trg_verify_stats_ledger_v2_fn_ins AFTER INSERT ON verify_functions BEGIN "
      "SELECT 1; END;"
      "UPDATE verify_stats_ledger SET fn_total = 42;"));
  auto conn = db_->Acquire();
  ASSERT_TRUE(conn);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE((*conn)->ExecScript("BEGIN IMMEDIATE"));
    auto st = detail::installVerifyStatsLedger(base::Context::Background(), **conn);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE((*conn)->ExecScript("COMMIT"));
  }
  auto names = testing::schemaObjects(**conn, "trigger");
  EXPECT_FALSE(names.contains("trg_verify_stats_ledger_v2_fn_ins"));
  EXPECT_EQ(std::count_if(
                names.begin(), names.end(),
                [](const std::string& n) { return n.starts_with("trg_verify_stats_ledger_v3_"); }),
            8);
  // The reseed repaired the counter.
  EXPECT_EQ(ledger(root_).Total, 1);
  EXPECT_EQ(detail::sqlQuotedList({"a", "it's"}), "'a','it''s'");
  EXPECT_EQ(detail::ledgerChangedClause({"a", "b"}), "OLD.a IS NOT NEW.a OR OLD.b IS NOT NEW.b");
  auto json = ledger(root_).ToJSON();
  EXPECT_EQ(json.begin().key(), "pendingExtraction");
}

}  // namespace
}  // namespace tessivane::data
