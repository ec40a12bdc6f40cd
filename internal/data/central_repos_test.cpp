#include "internal/data/central_repos.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/base/json.h"
#include "internal/data/projects.h"
#include "internal/data/settings.h"
#include "internal/data/test_util.h"

namespace tessivane::data {
namespace {

using testing::queryText;

class CentralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Open(dir_.path() + "/tessivane.db");
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }
  void TearDown() override { (void)store_.Close(); }
  base::TempDir dir_;
  Store store_;
};

// ---- projects ----

TEST_F(CentralTest, ProjectsCreateUpdateAndList) {
  ProjectsRepo repo(store_.DB);
  EXPECT_EQ(repo.Create({}).error().message(), "project name required");
  ProjectInput in;
  in.Name = "Alpha";
  in.DefaultBranch = "";
  in.Description = "first";
  auto a = repo.Create(in);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ID.starts_with("proj_"));
  EXPECT_EQ(a->ID.size(), 25u);
  EXPECT_EQ(a->DefaultBranch, "main");
  EXPECT_TRUE(a->ConnectorIDs.empty());
  EXPECT_EQ(*repo.Get(a->ID), *a);
  EXPECT_TRUE(base::Is(repo.Get("nope").error(), base::ErrNoRows()));

  ProjectInput change;
  change.DefaultBranch = "";
  change.Description = "";
  change.ConnectorIDs = std::vector<std::string>{"c1", "<c2>"};
  change.RepoURL = "https://example.invalid/r";
  auto u = repo.Update(a->ID, change);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->DefaultBranch, "main");
  EXPECT_EQ(u->Description, "");
  EXPECT_EQ(u->Name, "Alpha");
  EXPECT_EQ(queryText(*store_.DB, "SELECT connector_ids FROM projects"),
            R"(["c1","\u003cc2\u003e"])");
  EXPECT_EQ(repo.Get(a->ID)->ConnectorIDs, (std::vector<std::string>{"c1", "<c2>"}));

  in.Name = "Beta";
  auto b = repo.Create(in);
  ASSERT_TRUE(b);
  // Same update time: by name.
  ASSERT_TRUE(store_.DB->Exec("UPDATE projects SET updated_at = '2024-01-01T00:00:00Z'"));
  auto list = repo.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "Alpha");
  ASSERT_TRUE(store_.DB->Exec(
      "UPDATE projects SET updated_at = '2025-01-01T00:00:00Z' WHERE id = ?", b->ID));
  EXPECT_EQ(repo.List()->front().Name, "Beta");
  EXPECT_EQ(repo.EnsureDefault()->Name, "Beta");

  for (const char* stored : {"", "null"}) {
    ASSERT_TRUE(
        store_.DB->Exec("UPDATE projects SET connector_ids = ? WHERE id = ?", stored, a->ID));
    EXPECT_TRUE(repo.Get(a->ID)->ConnectorIDs.empty());
  }
  ASSERT_TRUE(store_.DB->Exec("UPDATE projects SET connector_ids = '{}' WHERE id = ?", a->ID));
  auto bad = repo.List();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse connectorIds: ")) << bad.error().message();

  ASSERT_TRUE(repo.Delete(a->ID));
  ASSERT_TRUE(repo.Delete(a->ID));
  EXPECT_TRUE(repo.Touch("nope"));
}

TEST_F(CentralTest, ProjectsDefaultAndMostRecentRoot) {
  ProjectsRepo repo(store_.DB);
  auto d = repo.EnsureDefault();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Name, "Default");
  EXPECT_EQ(d->Description, "Default project for all swarms");
  EXPECT_EQ(repo.EnsureDefault()->ID, d->ID);
  EXPECT_FALSE(repo.MostRecentLocalRoot());

  std::string live = dir_.path() + "/live";
  ASSERT_TRUE(base::MkdirAll(live));
  ProjectInput gone{.Name = "gone", .LocalPath = dir_.path() + "/gone"};
  ProjectInput here{.Name = "here", .LocalPath = live};
  ASSERT_TRUE(repo.Create(here));
  auto g = repo.Create(gone);
  ASSERT_TRUE(g);
  ASSERT_TRUE(store_.DB->Exec(
      "UPDATE projects SET updated_at = '2999-01-01T00:00:00Z' WHERE id = ?", g->ID));
  EXPECT_EQ(repo.MostRecentLocalRoot(), live);
  EXPECT_FALSE(repo.MostRecentLocalRootExcluding([&](std::string_view p) { return p == live; }));
}

TEST_F(CentralTest, ProjectUIDsAreAssignedOnceEvenUnderRace) {
  ProjectsRepo repo(store_.DB);
  ASSERT_TRUE(repo.Create({.Name = "p", .LocalPath = "/work/p"}));
  EXPECT_TRUE(base::Is(repo.EnsureProjectUID("/elsewhere").error(), base::ErrNoRows()));

  constexpr int kCallers = 8;
  std::vector<std::string> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      auto uid = repo.EnsureProjectUID("/work/p", [i] {
        return std::pair<std::string, bool>("git:" + std::to_string(i), true);
      });
      got[i] = uid ? *uid : "error: " + uid.error().message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u) << got[0];
  EXPECT_TRUE(got[0].starts_with("git:"));
  EXPECT_EQ(queryText(*store_.DB, "SELECT project_uid FROM projects"), got[0]);

  // An existing identifier is kept without asking the source.
  bool asked = false;
  EXPECT_EQ(*repo.EnsureProjectUID("/work/p",
                                   [&] {
                                     asked = true;
                                     return std::pair<std::string, bool>("other", false);
                                   }),
            got[0]);
  EXPECT_FALSE(asked);

  // The demo identifier replaces a "dir:" one and is then kept.
  ASSERT_TRUE(repo.Create({.Name = "demo", .LocalPath = "/demo"}));
  auto dirUID = repo.EnsureProjectUID("/demo");
  ASSERT_TRUE(dirUID);
  EXPECT_TRUE(dirUID->starts_with("dir:"));
  EXPECT_EQ(dirUID->size(), 4u + 16u);
  auto demo = repo.EnsureDemoUID("/demo");
  ASSERT_TRUE(demo);
  EXPECT_TRUE(demo->starts_with("demo:"));
  EXPECT_EQ(*repo.EnsureDemoUID("/demo"), *demo);
}

// ---- settings ----

TEST(SettingsTest, DefaultsAndMerge) {
  AppSettings d = DefaultSettings();
  EXPECT_EQ(d.Theme, "light");
  EXPECT_EQ(d.Language, "system");
  EXPECT_EQ(d.MaxActiveSwarms, 4);
  EXPECT_TRUE(d.FollowMeActivationShortcuts && d.FollowMeActivationShortcuts->empty());
  EXPECT_EQ(d.FollowMeDefaultBehaviorVersion, 2);
  EXPECT_TRUE(d.FollowMeCursorFollows());
  EXPECT_TRUE(*d.HostDeveloperTools.ContainerAgentsEnabled);

  AppSettings s;
  s.FollowMePushToTalkShortcuts =
      std::vector<std::string>{"  OPTION-HOLD ", "space", "control-hold"};
  s.FollowMeActivationShortcuts =
      std::vector<std::string>{"space", "control-double-tap", "f5", "F5"};
  s.FollowMeDefaultBehaviorVersion = 2;
  s.FollowMeFixedPosition = FollowMeFixedPosition{-0.2, 1.7};
  s.MaxActiveSwarms = -1;
  auto m = detail::mergeWithDefaults(s);
  EXPECT_EQ(*m.FollowMePushToTalkShortcuts, (std::vector<std::string>{"control-hold"}));
  EXPECT_EQ(m.MaxActiveSwarms, -1);
  EXPECT_EQ(*m.FollowMeFixedPosition, (FollowMeFixedPosition{0, 1}));
  s.FollowMeDefaultBehaviorVersion = 1;
  s.FollowMeSTTEnabled = true;
  s.FollowMeFixedPosition = FollowMeFixedPosition{std::nan(""), 0.25};
  m = detail::mergeWithDefaults(s);
  EXPECT_TRUE(m.FollowMePushToTalkShortcuts->empty());
  EXPECT_EQ(*m.FollowMeActivationShortcuts, (std::vector<std::string>{"f5"}));
  EXPECT_FALSE(*m.FollowMeSTTEnabled);
  EXPECT_EQ(m.FollowMeDefaultBehaviorVersion, 2);
  EXPECT_EQ(*m.FollowMeFixedPosition, (FollowMeFixedPosition{0.5, 0.25}));

  HostDeveloperToolsSettings tools;
  tools.DisabledBuiltins = std::vector<std::string>{" simctl", "xcodebuild", "simctl", "git"};
  tools.CustomTools = std::vector<HostDeveloperTool>{
      {"My Tool!", "  ", "/opt/bin/mytool", true},
      {"mytool", "dup", "/opt/bin/other", false},
      {"rel", "", "bin/rel", true},
      {"sh2", "", "/usr/bin/bash", true},
      {"py", "", "/usr/bin/Python3", true},
      {"simctl", "", "/usr/bin/x", true},
      {"ok-2", " Label ", "/usr/bin/ok", false},
  };
  auto n = detail::normalizeHostDeveloperTools(tools);
  EXPECT_EQ(*n.DisabledBuiltins, (std::vector<std::string>{"simctl", "xcodebuild"}));
  EXPECT_EQ(*n.CustomTools,
            (std::vector<HostDeveloperTool>{{"mytool", "mytool", "/opt/bin/mytool", true},
                                            {"ok-2", "Label", "/usr/bin/ok", false}}));

  AppSettings voice;
  voice.VoiceEnabled = false;
  voice.VoiceSpeakReplies = true;
  EXPECT_FALSE(voice.VoiceSpeaksReplies());
  EXPECT_TRUE(AppSettings().VoiceSpeaksReplies());
}

// Keys are matched exactly or, failing that, regardless of case, in nested objects too; an
// exact key wins over another spelling.
TEST(SettingsTest, KeysMatchRegardlessOfCase) {
  struct Case {
    std::string doc;
    std::function<void(const AppSettings&)> check;
  } cases[] = {
      {R"({"Theme":"dark"})", [](const AppSettings& s) { EXPECT_EQ(s.Theme, "dark"); }},
      {R"({"MAXACTIVESWARMS":2,"theme":"dark","THEME":"light"})",
       [](const AppSettings& s) {
         EXPECT_EQ(s.MaxActiveSwarms, 2);
         EXPECT_EQ(s.Theme, "dark");
       }},
      {R"({"FollowMeFixedPosition":{"X":0.25,"y":0.5},"hostdevelopertools":{"DisabledBuiltins":["simctl"]}})",
       [](const AppSettings& s) {
         EXPECT_EQ(s.FollowMeFixedPosition, (FollowMeFixedPosition{0.25, 0.5}));
         EXPECT_EQ(s.HostDeveloperTools.DisabledBuiltins, (std::vector<std::string>{"simctl"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    AppSettings s;
    auto st = s.UnmarshalJSON(c.doc);
    ASSERT_TRUE(st) << st.error().message();
    c.check(s);
  }
}

TEST_F(CentralTest, SettingsKeepUnknownKeysAndOmitEmpty) {
  SettingsRepo repo(store_.DB);
  auto loaded = repo.Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->BrowserProfile, "default");
  EXPECT_EQ(loaded->PreferredTerminalID, "automatic");

  ASSERT_TRUE(store_.DB->Exec(
      "INSERT INTO settings (id, data) VALUES (1, ?)",
      R"({"theme":"dark","maxActiveSwarms":0,"futureKey":{"a":[1,2]},"appIntelligenceSummaryConcurrency":3,"marketplaceEndpoint":"https://m"})"));
  auto s = repo.Load();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Theme, "dark");
  EXPECT_EQ(s->MaxActiveSwarms, 4);
  EXPECT_EQ(s->Extra->size(), 1u);
  s->MarketplaceEndpoint.clear();
  s->Language.clear();
  ASSERT_TRUE(repo.Save(*s));
  auto doc = base::DecodeStrict(queryText(*store_.DB, "SELECT data FROM settings"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["futureKey"], base::Json::parse(R"({"a":[1,2]})"));
  EXPECT_FALSE(doc->contains("appIntelligenceSummaryConcurrency"));
  EXPECT_FALSE(doc->contains("marketplaceEndpoint"));
  EXPECT_FALSE(doc->contains("language"));
  EXPECT_TRUE(doc->contains("hostDeveloperTools"));
  EXPECT_TRUE((*doc)["defaultSwarmConfigId"].is_null());
  EXPECT_EQ(repo.Load()->Extra->at("futureKey"), base::Json::parse(R"({"a":[1,2]})"));

  ASSERT_TRUE(store_.DB->Exec("UPDATE settings SET data = '{\"maxActiveSwarms\":\"x\"}'"));
  EXPECT_TRUE(repo.Load().error().message().starts_with("unmarshal settings: "));
  ASSERT_TRUE(store_.DB->Exec("UPDATE settings SET data = ''"));
  EXPECT_EQ(repo.Load()->Theme, "light");
}

TEST_F(CentralTest, SettingsSealTheSessionToken) {
  auto aead = cryptobox::NewAEAD(std::string(32, 'k'));
  ASSERT_TRUE(aead);
  SettingsRepo sealed(store_.DB, cryptobox::FieldCipher(*aead));
  AppSettings s = DefaultSettings();
  s.AuthSession = AuthSession{"secret-token", "u1", "a@b.c", "i", "e"};
  ASSERT_TRUE(sealed.Save(s));
  std::string stored = queryText(*store_.DB, "SELECT data FROM settings");
  EXPECT_EQ(stored.find("secret-token"), std::string::npos);
  EXPECT_NE(stored.find("kx.enc.v1:"), std::string::npos);
  EXPECT_EQ(sealed.Load()->AuthSession->Token, "secret-token");
  EXPECT_EQ(sealed.Load()->AuthSession->Email, "a@b.c");

  // Without a key the token is not stored; a sealed one cannot be opened.
  SettingsRepo plain(store_.DB);
  EXPECT_EQ(plain.Load()->AuthSession->Token, "");
  ASSERT_TRUE(plain.Save(s));
  stored = queryText(*store_.DB, "SELECT data FROM settings");
  EXPECT_EQ(stored.find("secret-token"), std::string::npos);
  EXPECT_EQ(plain.Load()->AuthSession->UserID, "u1");
}

// ---- change analysis and window state ----

TEST_F(CentralTest, ChangeAnalysisAndWindowState) {
  ChangeAnalysisRepo ca(store_.DB);
  EXPECT_EQ(*ca.Get("k"), "");
  EXPECT_EQ(*ca.GetEntry("k"), ChangeAnalysisEntry{});
  ASSERT_TRUE(ca.Set("k", "main", "m1", R"({"a":1})"));
  ASSERT_TRUE(store_.DB->Exec("UPDATE change_analysis SET created_at = 'old'"));
  ASSERT_TRUE(ca.Set("k", "dev", "m2", R"({"a":2})"));
  auto e = ca.GetEntry("k");
  EXPECT_EQ(e->Result, R"({"a":2})");
  EXPECT_NE(e->AnalyzedAt, "old");
  EXPECT_EQ(testing::queryInt(*store_.DB, "SELECT COUNT(*) FROM change_analysis"), 1);
  ASSERT_TRUE(ca.Delete("k"));
  EXPECT_EQ(*ca.Get("k"), "");

  UIStateRepo ui(store_.DB);
  auto empty = ui.GetAll();
  EXPECT_TRUE(empty.status);
  EXPECT_TRUE(empty.values.empty());
  ASSERT_TRUE(ui.Set("a", "1"));
  ASSERT_TRUE(ui.Set("a", "2"));
  ASSERT_TRUE(ui.Set("b", "3"));
  EXPECT_EQ(*ui.Get("a"), "2");
  EXPECT_EQ(*ui.Get("zz"), "");
  EXPECT_EQ(ui.GetAll().values, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  ASSERT_TRUE(ui.Delete("a"));
  EXPECT_EQ(ui.GetAll().values.size(), 1u);

  UIStateRepo none(nullptr);
  EXPECT_TRUE(none.Set("a", "b"));
  EXPECT_TRUE(none.GetAll().values.empty());
}

}  // namespace
}  // namespace tessivane::data
