#include "services/contractchecks/contract_checks_authoring.h"

#include "internal/base/hash.h"
#include "internal/core/vocabulary.h"
#include "services/contractchecks/authoring_fixture_test.h"

namespace tessivane::services {
namespace {

using testing::AuthoringTest;

constexpr std::string_view kAPI = "export function getUser(id: string) {\n  return { id };\n}\n";

TEST_F(AuthoringTest, CreatedRuleIsJudgedAndGoesStaleWhenItsFileChanges) {
  write("src/api.ts", kAPI);
  auto created = svc_->Create(base::Context::Background(), "file", "src/api.ts", "", "auto",
                              "  getUser returns the user.  ");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->Check.Status, "running");
  EXPECT_EQ(created->Check.Kind, "rule");
  EXPECT_EQ(created->Check.Text, "getUser returns the user.");
  EXPECT_EQ(created->Check.FilePath, "src/api.ts");
  EXPECT_TRUE(created->Check.Enabled);
  svc_->WaitBackground();

  auto judged = row(created->Check.ID);
  EXPECT_EQ(judged.Status, "passing") << judged.Detail;
  EXPECT_TRUE(base::HasPrefix(judged.SourceFingerprint, "sha256:"));
  EXPECT_EQ(judged.SourceFingerprint, ruleSourceFingerprint(kAPI, "getUser returns the user."));

  auto fresh = svc_->ListForFile(base::Context::Background(), {"/src/api.ts"});
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->Checks.size(), 1u);
  EXPECT_FALSE(fresh->Checks[0].Stale);
  EXPECT_EQ(fresh->Checks[0].ScopeName, "api.ts");

  std::string edited(kAPI);
  edited[edited.find("{ id }")] = '[';
  write("src/api.ts", edited);
  auto stale = svc_->ListForFile(base::Context::Background(), {"src/api.ts"});
  ASSERT_TRUE(stale);
  ASSERT_EQ(stale->Checks.size(), 1u);
  EXPECT_TRUE(stale->Checks[0].Stale);
  EXPECT_EQ(stale->Checks[0].Status, "passing");

  auto scoped = svc_->List(base::Context::Background(), {{"file", "src/api.ts", ""}});
  ASSERT_TRUE(scoped);
  ASSERT_EQ(scoped->Checks.size(), 1u);
  EXPECT_TRUE(scoped->Checks[0].Stale);
  EXPECT_EQ(scoped->Checks[0].ScopeName, "");

  auto all = svc_->ListAll(base::Context::Background());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->Checks.size(), 1u);
  EXPECT_FALSE(all->Checks[0].Stale);
  EXPECT_EQ(all->Checks[0].ScopeName, "api.ts");

  auto bad = svc_->ListForFile(base::Context::Background(), {"/"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path required");
}

TEST_F(AuthoringTest, CreateValidatesTextAndLeavesNewTestsUnrun) {
  write("src/api.ts", kAPI);
  auto blank = svc_->Create(base::Context::Background(), "file", "src/api.ts", "", "rule", " \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "text required");

  auto test = svc_->Create(base::Context::Background(), "file", "src/api.ts", "", "test",
                           "getUser returns an object with the id");
  ASSERT_TRUE(test);
  EXPECT_EQ(test->Check.Status, "not_run");
  EXPECT_EQ(test->Check.Kind, "test");
  auto rule = svc_->Create(base::Context::Background(), "file", "src/api.ts", "", "", "Returns.");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->Check.Kind, "rule");
  EXPECT_EQ(rule->Check.Position, 0);
  svc_->WaitBackground();
  EXPECT_EQ(row(test->Check.ID).Status, "not_run");
  EXPECT_EQ(models_.count("Source file: "), 0u);
  EXPECT_EQ(row(rule->Check.ID).Status, "passing");

  auto all = svc_->ListAll(base::Context::Background());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Checks.size(), 2u);
}

TEST_F(AuthoringTest, RuleChangesRemoveLegacySidecarsBesideTheirScope) {
  write("src/api.ts", kAPI);
  write("src/api.ts_AGENT_REQUIRED_RULES.md", "old\n");
  ASSERT_TRUE(base::MkdirAll(root_ + "/lib"));
  write("lib/AGENT_REQUIRED_RULES.md", "old\n");
  write("AGENT_REQUIRED_RULES.md", "kept\n");
  ASSERT_TRUE(svc_->Create(base::Context::Background(), "file", "src/api.ts", "", "test", "T."));
  ASSERT_TRUE(svc_->Create(base::Context::Background(), "directory", "/lib/", "", "test", "T."));
  EXPECT_FALSE(base::Exists(root_ + "/src/api.ts_AGENT_REQUIRED_RULES.md"));
  EXPECT_FALSE(base::Exists(root_ + "/lib/AGENT_REQUIRED_RULES.md"));
  EXPECT_TRUE(base::Exists(root_ + "/AGENT_REQUIRED_RULES.md"));
}

TEST_F(AuthoringTest, RuleScopedOutsideTheProjectEndsInErrorUnread) {
  ASSERT_TRUE(base::WriteFile(dir_.Join("secret.txt"), "TOPSECRET value\n"));
  ASSERT_TRUE(base::Symlink(dir_.Join("secret.txt"), root_ + "/src/leak.ts"));
  for (const std::string& scope : std::vector<std::string>{
           "../secret.txt", "src/leak.ts", "src/../../secret.txt", dir_.Join("secret.txt")}) {
    SCOPED_TRACE(scope);
    auto created = svc_->Create(base::Context::Background(), "file", scope, "", "rule",
                                "The secret is never logged.");
    ASSERT_TRUE(created);
    svc_->WaitBackground();
    auto r = row(created->Check.ID);
    EXPECT_EQ(r.Status, "error");
    EXPECT_TRUE(base::HasPrefix(r.Detail, "could not read source: ")) << r.Detail;
    // Listing reads nothing outside either.
    auto listed = svc_->List(base::Context::Background(), {{"file", scope, ""}});
    ASSERT_TRUE(listed);
    EXPECT_FALSE(listed->Checks.empty());
  }
  for (const auto& c : models_.calls()) {
    EXPECT_EQ(c.user.find("TOPSECRET"), std::string::npos);
    EXPECT_EQ(c.system.find("TOPSECRET"), std::string::npos);
  }
  EXPECT_EQ(models_.calls().size(), 0u);
}

TEST_F(AuthoringTest, StoredStaleAndDismissedChecksInTheThreeLists) {
  write("src/api.ts", kAPI);
  ASSERT_TRUE(base::MkdirAll(root_ + "/lib"));
  auto put = [&](std::string id, std::string scopeType, std::string scope, std::string status,
                 std::string dismissal, std::string fingerprint = "") {
    ContractCheck c;
    c.ID = std::move(id);
    c.ProjectRoot = root_;
    c.ScopeType = std::move(scopeType);
    c.ScopeID = scope;
    c.FilePath = c.ScopeType == "file" ? scope : "";
    c.Kind = "rule";
    c.Text = "Rule " + c.ID;
    c.Status = std::move(status);
    c.Enabled = dismissal.empty();
    c.Dismissal = std::move(dismissal);
    c.SourceFingerprint = std::move(fingerprint);
    ASSERT_TRUE(repo_->Put(c));
  };
  put("dir-stale", "directory", "lib/", "stale", "");
  put("file-stale", "file", "src/api.ts", "stale", "");
  put("hidden", "file", "src/api.ts", "failing", "false_positive");
  put("errored", "file", "src/api.ts", "error", "", "sha256:old");
  put("unjudged", "file", "src/api.ts", "not_run", "", "sha256:old");
  put("no-fingerprint", "file", "src/api.ts", "failing", "");

  auto dir = svc_->List(base::Context::Background(), {{"directory", "lib/", ""}});
  ASSERT_TRUE(dir);
  ASSERT_EQ(dir->Checks.size(), 1u);
  EXPECT_EQ(dir->Checks[0].Status, "not_run");
  EXPECT_TRUE(dir->Checks[0].Stale);

  auto file = svc_->ListForFile(base::Context::Background(), {"src/api.ts"});
  ASSERT_TRUE(file);
  std::map<std::string, ContractCheck> byID;
  for (const auto& c : file->Checks) byID[c.ID] = c;
  EXPECT_EQ(byID.count("hidden"), 0u);
  ASSERT_EQ(byID.size(), 4u);
  EXPECT_EQ(byID["file-stale"].Status, "not_run");
  EXPECT_TRUE(byID["file-stale"].Stale);
  for (std::string id : {"errored", "unjudged", "no-fingerprint"})
    EXPECT_FALSE(byID[id].Stale) << id;

  auto all = svc_->ListAll(base::Context::Background());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->Checks.size(), 5u);
  for (const auto& c : all->Checks) {
    EXPECT_NE(c.ID, "hidden");
    EXPECT_FALSE(c.Stale) << c.ID;
    if (c.ID == "dir-stale") {
      EXPECT_EQ(c.Status, "stale");
      EXPECT_EQ(c.ScopeName, "lib");
    }
  }
}

TEST_F(AuthoringTest, SampleRulesAreSeededOncePerFile) {
  write("src/api.ts", kAPI);
  auto none = svc_->SeedSampleRulesForRoot(root_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(events(), 0);

  ASSERT_TRUE(base::MkdirAll(root_ + "/lib"));
  write("lib/i18n.ts", "export const fr = { hello: 'Bonjour' }\n");
  write("lib/settings.ts", "export const defaults = { theme: 'system' }\n");
  write("lib/backup.ts", "export function writeBackup() {}\n");
  std::vector<std::string> handed;
  svc_->SetSeedJudge([&](std::string_view root, std::string_view id) {
    EXPECT_EQ(root, root_);
    handed.emplace_back(id);
  });
  auto seeded = svc_->SeedSampleRulesForRoot(root_);
  ASSERT_TRUE(seeded);
  EXPECT_EQ(*seeded, 3);
  EXPECT_EQ(events(), 1);
  ASSERT_EQ(handed.size(), 3u);
  const auto& catalog = sampleRuleCatalog();
  auto first = row(handed[0]);
  EXPECT_EQ(first.ScopeID, "lib/i18n.ts");
  EXPECT_EQ(first.Text, catalog[0].Text);
  EXPECT_EQ(first.Status, "not_run");
  EXPECT_EQ(first.SourceFingerprint,
            ruleSourceFingerprint("export const fr = { hello: 'Bonjour' }\n", catalog[0].Text));
  EXPECT_EQ(row(handed[2]).ScopeID, "lib/backup.ts");

  auto again = svc_->SeedSampleRulesForRoot(root_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(handed.size(), 3u);
  EXPECT_EQ(events(), 1);
}

TEST_F(AuthoringTest, SeededRulesGoToTheJudgeWithoutAHook) {
  ASSERT_TRUE(base::MkdirAll(root_ + "/lib"));
  write("lib/duplicates.ts", "export function duplicateTitles() {}\n");
  auto seeded = svc_->SeedSampleRulesForRoot(root_);
  ASSERT_TRUE(seeded);
  ASSERT_EQ(*seeded, 1);
  svc_->WaitBackground();
  auto rows = repo_->List(root_, "file", "lib/duplicates.ts");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Status, "passing");
  EXPECT_TRUE(hasRuleText(*rows, "  " + std::string(sampleRuleCatalog()[4].Text) + "\n"));
}

TEST_F(AuthoringTest, TutorialRuleIsPlacedOnceAndRejudged) {
  auto missing = svc_->SeedTutorialRule(base::Context::Background());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::HasPrefix(missing.error().message(),
                              "tutorial file app/api/todos/route.ts not found in this project: "))
      << missing.error().message();
  EXPECT_EQ(kTutorialRuleText.size(), 158u);

  ASSERT_TRUE(base::MkdirAll(root_ + "/app/api/todos"));
  write("app/api/todos/route.ts", "export async function POST(req: Request) {}\n");
  auto placed = svc_->SeedTutorialRule(base::Context::Background());
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(placed->Check.Status, "running");
  EXPECT_EQ(placed->Check.ScopeID, kTutorialRulePath);
  svc_->WaitBackground();
  EXPECT_EQ(row(placed->Check.ID).Status, "passing");

  // A passing tutorial rule is judged again; a failing one is returned as it is.
  auto again = svc_->SeedTutorialRule(base::Context::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Check.ID, placed->Check.ID);
  EXPECT_EQ(again->Check.Status, "running");
  svc_->WaitBackground();
  auto failing = row(placed->Check.ID);
  failing.Status = "failing";
  ASSERT_TRUE(repo_->Put(failing));
  auto kept = svc_->SeedTutorialRule(base::Context::Background());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Check.Status, "failing");
  auto rows = repo_->List(root_, "file", kTutorialRulePath);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(AuthoringTest, UpdateRunDeleteAndSwarmRepairs) {
  write("src/api.ts", kAPI);
  auto created = svc_->Create(base::Context::Background(), "file", "src/api.ts", "", "rule", "R.");
  ASSERT_TRUE(created);
  svc_->WaitBackground();
  std::string id = created->Check.ID;

  auto updated = svc_->Update(base::Context::Background(), id, "");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Check.Text, "");
  EXPECT_EQ(updated->Check.Status, "running");
  svc_->WaitBackground();
  EXPECT_NE(row(id).Status, "running");

  auto rerun = svc_->Run(base::Context::Background(), id);
  ASSERT_TRUE(rerun);
  EXPECT_EQ(rerun->Check.Status, "running");
  svc_->WaitBackground();

  // An extracted intent rule is asserted, never judged; once asserted it is left alone.
  ContractCheck intent = row(id);
  intent.ID = "ext_intent";
  intent.Source = "extracted";
  intent.Category = " Intent ";
  intent.Status = "failing";
  intent.TestName = "judge:rule";
  ASSERT_TRUE(repo_->Put(intent));
  auto asserted = svc_->Run(base::Context::Background(), "ext_intent");
  ASSERT_TRUE(asserted);
  EXPECT_EQ(asserted->Check.Status, "asserted");
  EXPECT_EQ(asserted->Check.TestName, "");
  auto stamp = row("ext_intent").UpdatedAt;
  auto unchanged = svc_->Run(base::Context::Background(), "ext_intent");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(row("ext_intent").UpdatedAt, stamp);

  EXPECT_TRUE(svc_->Delete("no-such-id"));
  auto await = svc_->ReevaluateAndAwait(base::Context::Background(), root_, id);
  ASSERT_TRUE(await) << await.error().message();
  EXPECT_EQ(await->first, row(id).Status);
  EXPECT_TRUE(svc_->Delete(id));
  EXPECT_FALSE(repo_->Get(root_, id));

  ContractCheck symbol = row("ext_intent");
  symbol.ID = "sym";
  symbol.Source = "authored";
  symbol.Category.clear();
  symbol.ScopeType = "symbol";
  symbol.FilePath = " ";
  ASSERT_TRUE(repo_->Put(symbol));
  auto noFile = svc_->ReevaluateAndAwait(base::Context::Background(), root_, "sym");
  ASSERT_FALSE(noFile);
  EXPECT_EQ(noFile.error().message(),
            "refresh symbol source for re-evaluation: check sym has no owning file");

  core::TargetRuleFixContract contract;
  contract.CheckID = "swarm-1";
  contract.ProjectRoot = root_;
  contract.ScopeType = "file";
  contract.ScopeID = "src/api.ts";
  contract.FilePath = "src/api.ts";
  contract.Text = "getUser never throws.";
  contract.Category = "safety";
  EXPECT_FALSE(svc_->PersistSwarmFixedRuleAsAuthored("", "passing", "ok", {}));
  ASSERT_TRUE(svc_->PersistSwarmFixedRuleAsAuthored("", "passing", "  fixed  ", contract));
  auto fixed = row("swarm-1");
  EXPECT_EQ(fixed.Source, "authored");
  EXPECT_EQ(fixed.Kind, "rule");
  EXPECT_EQ(fixed.Status, "passing");
  EXPECT_EQ(fixed.Detail, "fixed");
  EXPECT_EQ(fixed.Category, "safety");
  contract.Text = "getUser never throws on a blank id.";
  contract.ScopeID = "elsewhere.ts";
  ASSERT_TRUE(svc_->PersistSwarmFixedRuleAsAuthored(root_, "failing", "", contract));
  auto refixed = row("swarm-1");
  EXPECT_EQ(refixed.ScopeID, "src/api.ts");
  EXPECT_EQ(refixed.Position, fixed.Position);
  EXPECT_EQ(refixed.Text, contract.Text);
  EXPECT_EQ(refixed.Status, "failing");
}

}  // namespace
}  // namespace tessivane::services
