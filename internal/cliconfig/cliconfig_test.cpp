#include "internal/cliconfig/cliconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/temp_dir.h"
#include "internal/guardian/guardian.h"
#include "internal/recollo/recollo.h"

namespace tessivane::cliconfig {
namespace {

class CliConfig : public ::testing::Test {
 protected:
  CliConfig() { sys_.env.Set("HOME", home_.path()); }
  std::string configPath() { return home_.Join(".tessivane-cli/config.json"); }

  base::TempDir home_;
  base::FakeSystem sys_;
  std::ostringstream notices_;
};

TEST_F(CliConfig, NoFilesGivesDefaultsAndWritesNothing) {
  auto c = Load(sys_, notices_);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c, Default());
  EXPECT_FALSE(base::Exists(home_.Join(".tessivane-cli")));
  // Changing a loaded configuration leaves the defaults alone.
  c->Models["architect"] = "x";
  EXPECT_EQ(Default().Models.at("architect"), "tessivane-architect-level-1");
}

TEST_F(CliConfig, LegacyMigrationOnce) {
  home_.Write(".tessivane/cli.env",
              "# comment\nTESSIVANE_LLM_PROVIDER = https://gw.local/v1\nTESSIVANE_LLM_API_KEY=k1\n"
              "TESSIVANE_LLM_MODEL=swarm-coder\nnoequals\n");
  auto c = Load(sys_, notices_);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Provider.BaseURL, "https://gw.local/v1");
  EXPECT_EQ(c->Provider.APIKey, "k1");
  EXPECT_EQ(c->IndexingModel, "coder");
  EXPECT_EQ(c->AppIntelligenceModel, "coder");
  EXPECT_EQ(
      notices_.str(),
      "cliconfig: migrated legacy ~/.tessivane/cli.env \u2192 ~/.tessivane-cli/config.json\n");
  auto info = base::Stat(configPath());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->perm(), 0600u);
  EXPECT_TRUE(base::Exists(home_.Join(".tessivane/cli.env")));

  auto again = Load(sys_, notices_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
  EXPECT_EQ(notices_.str().size(), std::string("cliconfig: migrated legacy ~/.tessivane/cli.env "
                                               "\u2192 ~/.tessivane-cli/config.json\n")
                                       .size());
}

TEST_F(CliConfig, FileMergesOverDefaultsAndSavesItsLayout) {
  home_.Write(".tessivane-cli/config.json", R"({"agentModels":{"coder":"architect"}})");
  auto c = Load(sys_, notices_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AgentModels.size(), 6u);
  EXPECT_EQ(c->AgentModels.at("coder"), "architect");
  EXPECT_EQ(c->AgentModels.at("reviewer"), "coder");

  home_.Write(".tessivane-cli/config.json", "{broken");
  auto bad = Load(sys_, notices_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("cliconfig: parse " + configPath() + ": "));
  // A syntax error next to a key does not carry the key into the message.
  for (const char* broken : {"{\"provider\":{\"apiKey\":\"sk-SECRET1234\n\"}}",
                             "{\"provider\":{\"apiKey\":sk-SECRET1234}}"}) {
    home_.Write(".tessivane-cli/config.json", broken);
    auto leaked = Load(sys_, notices_);
    ASSERT_FALSE(leaked);
    EXPECT_EQ(leaked.error().message().find("SECRET"), std::string::npos)
        << leaked.error().message();
    EXPECT_EQ(leaked.error().message().find("sk-"), std::string::npos) << leaked.error().message();
  }

  Config s;
  s.Recollo.APIKey = "rk";
  ASSERT_TRUE(Save(sys_, s));
  auto text = base::ReadFile(configPath());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"provider\": {\n    \"baseUrl\": \"https://"));
  EXPECT_TRUE(text->ends_with("}\n"));
  EXPECT_NE(text->find("\"recollo\": {\n    \"apiKey\": \"rk\"\n  },"), std::string::npos) << *text;
}

TEST_F(CliConfig, ModelResolution) {
  Config c = Default();
  EXPECT_EQ(c.ResolveAgentModel("  Reviewer "), "tessivane-coder-level-1");
  EXPECT_EQ(c.ResolveAgentModel("nobody"), "tessivane-architect-level-1");
  EXPECT_EQ(c.ResolveIndexingModel(), "tessivane-architect-level-1");

  c.Models["architect"] = "swarm-coder";
  EXPECT_EQ(c.ResolveAgentModel("architect"), "tessivane-coder-level-1");

  c.Models["mine"] = "vendor/unknown-model";
  c.AgentModels["worker"] = "mine";
  auto r = c.Resolve(sys_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Models.at("mine"), "tessivane-architect-level-1");
  EXPECT_EQ(r->AgentModels.at("worker"), "vendor/unknown-model");
  EXPECT_EQ(r->RecolloAPIURL, recollo::kDefaultBaseURL);
  EXPECT_EQ(r->ConfigPath, configPath());
}

TEST(CliConfigRedact, MasksKeys) {
  Resolved r;
  r.ProviderAPIKey = "abcd";
  r.RecolloAPIKey = "sk-123456789";
  auto red = r.Redact();
  EXPECT_EQ(red.ProviderAPIKey, "***");
  EXPECT_EQ(red.RecolloAPIKey, "***6789");
  EXPECT_EQ(Resolved{}.Redact().ProviderAPIKey, "");
  EXPECT_EQ(red.ToJSON().find("sk-"), std::string::npos);
}

class CountingStore : public guardian::store::Store {
 public:
  guardian::store::Description Describe() const override { return {}; }
  base::Result<guardian::Config> Load(const base::Context&) const override { return initial; }
  base::Status Save(const base::Context&, guardian::Config* c) const override {
    saved.push_back(*c);
    return base::Ok();
  }
  guardian::Config initial;
  mutable std::vector<guardian::Config> saved;
};

// A broker whose store starts out holding `initial`.
std::unique_ptr<guardian::Guardian> loaded(std::shared_ptr<CountingStore> store,
                                           guardian::Config initial) {
  store->initial = std::move(initial);
  auto g = std::make_unique<guardian::Guardian>(store);
  EXPECT_TRUE(g->LoadConfig(base::Context::Background()));
  store->initial = {};
  return g;
}

TEST_F(CliConfig, SyncToGuardian) {
  auto ctx = base::Context::Background();
  EXPECT_TRUE(SyncToGuardian(ctx, nullptr, sys_, notices_));

  auto store = std::make_shared<CountingStore>();
  guardian::Config full;
  full.RecolloAPIKey = "gk";
  full.RecolloAPIURL = "https://r";
  auto complete = loaded(store, full);
  ASSERT_TRUE(SyncToGuardian(ctx, complete.get(), sys_, notices_));
  EXPECT_TRUE(store->saved.empty());

  guardian::Config keyOnly;
  keyOnly.RecolloAPIKey = "gk";
  auto g = loaded(store, keyOnly);
  ASSERT_TRUE(SyncToGuardian(ctx, g.get(), sys_, notices_));
  ASSERT_EQ(store->saved.size(), 1u);
  EXPECT_EQ(store->saved[0].RecolloAPIKey, "gk");
  EXPECT_EQ(store->saved[0].RecolloAPIURL, recollo::kDefaultBaseURL);
  EXPECT_EQ(store->saved[0].SchemaVersion, 2);
  EXPECT_NE(store->saved[0].CreatedAt, base::Time{});

  Config file;
  file.Recollo.APIKey = "fk";
  file.Recollo.APIURL = "https://mem.local";
  ASSERT_TRUE(Save(sys_, file));
  guardian::Guardian empty(store);
  ASSERT_TRUE(SyncToGuardian(ctx, &empty, sys_, notices_));
  EXPECT_EQ(empty.GetConfig().RecolloAPIKey, "fk");
  EXPECT_EQ(empty.GetConfig().RecolloAPIURL, "https://mem.local");

  home_.Write(".tessivane-cli/config.json", "[");
  guardian::Guardian other(store);
  EXPECT_FALSE(SyncToGuardian(ctx, &other, sys_, notices_));
  EXPECT_EQ(other.GetConfig().RecolloAPIKey, "");
}

}  // namespace
}  // namespace tessivane::cliconfig
