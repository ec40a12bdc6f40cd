#include "internal/guardian/guardian.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"
#include "internal/cryptobox/cryptobox.h"
#include "internal/guardian/audit/audit.h"
#include "internal/llm/fake_provider.h"

namespace tessivane::guardian {
namespace {

using namespace std::chrono_literals;

cryptobox::FieldCipher testCipher() {
  return cryptobox::FieldCipher(*cryptobox::NewAEAD(std::string(cryptobox::kKeySize, 'k')));
}

// A YAML file store in a fresh folder.
struct FileStoreFixture {
  base::TempDir dir;
  std::string path = dir.Join("guardian/config.yaml");
  std::shared_ptr<store::FileStore> store =
      std::make_shared<store::FileStore>(path, store::FileFormat::YAML, testCipher());
  Config Stored() { return *store->Load(base::Context::Background()); }
};

core::LLMProvider provider(std::string id, std::string name, std::string url = "https://x/v1",
                           std::string key = "") {
  core::LLMProvider p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.BaseURL = std::move(url);
  p.APIKey = std::move(key);
  return p;
}

ConfigModel model(std::string id, std::string providerID, bool managed = false) {
  ConfigModel m;
  m.ID = id;
  m.ProviderID = std::move(providerID);
  m.ModelName = std::move(id);
  m.Managed = managed;
  return m;
}

Config userConfig() {
  Config cfg;
  cfg.SchemaVersion = 2;
  auto gw = provider("gw", "Other managed");
  gw.Managed = true;
  cfg.LLMProviders = {provider("openai", "OpenAI"), provider("tessivane", "stale managed copy"),
                      gw};
  cfg.LLMModels = {model("gpt", "openai"), model("tessivane-coder-level-1", "tessivane"),
                   model("flagged", "openai", true)};
  return cfg;
}

std::vector<std::string> ids(const std::vector<core::LLMProvider>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.ID);
  return out;
}
std::vector<std::string> ids(const std::vector<ConfigModel>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.ID);
  return out;
}

TEST(Config, SaveDropsManagedEntriesButGetConfigStillMergesThem) {
  FileStoreFixture fs;
  Guardian g(fs.store);
  auto ctx = base::Context::Background();
  EXPECT_TRUE(g.HasStore());
  EXPECT_EQ(g.GetConfig().SchemaVersion, 2);
  EXPECT_TRUE(g.GetConfig().LLMProviders.empty());
  EXPECT_EQ(g.SaveConfig(ctx, nullptr).error().message(), "guardian: cannot save nil config");

  Config cfg = userConfig();
  ASSERT_TRUE(g.SaveConfig(ctx, &cfg));
  EXPECT_EQ(ids(fs.Stored().LLMProviders), std::vector<std::string>{"openai"});
  EXPECT_EQ(ids(fs.Stored().LLMModels), std::vector<std::string>{"gpt"});

  g.SetManagedProvider("https://gw.example/v1", "tok");
  Config merged = g.GetConfig();
  EXPECT_EQ(ids(merged.LLMProviders), (std::vector<std::string>{"tessivane", "openai"}));
  EXPECT_EQ(merged.LLMModels.size(), 11u);
  EXPECT_EQ(merged.LLMModels.front().ID, "tessivane-architect-level-1");
  EXPECT_EQ(merged.LLMModels.back().ID, "gpt");
  EXPECT_EQ(merged.DefaultModelID, "tessivane-architect-level-1");
  EXPECT_EQ(merged.AppIntelligenceModelID, "tessivane-architect-level-1");

  // A second broker over the same file loads what the first stored.
  Guardian loaded(fs.store);
  ASSERT_TRUE(loaded.LoadConfig(ctx));
  EXPECT_EQ(ids(loaded.GetConfig().LLMProviders), std::vector<std::string>{"openai"});
}

TEST(Config, FailedSaveKeepsTheActiveConfiguration) {
  base::TempDir dir;
  dir.Write("blocked", "a file where the folder should be");
  auto blocked = std::make_shared<store::FileStore>(dir.Join("blocked/config.yaml"),
                                                    store::FileFormat::YAML, testCipher());
  Guardian g(blocked);
  Config cfg = userConfig();
  auto st = g.SaveConfig(base::Context::Background(), &cfg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("guardian: save config: guardian/file-store: "))
      << st.error().message();
  EXPECT_TRUE(g.GetConfig().LLMProviders.empty());
}

// Runs a hook after recording each save, so a test can start a second save in the middle.
class HookedStore : public store::Store {
 public:
  store::Description Describe() const override { return {}; }
  base::Result<Config> Load(const base::Context&) const override { return store::NewConfig(); }
  base::Status Save(const base::Context&, Config* cfg) const override {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu);
      saved.push_back(*cfg);
      hook = std::exchange(after_save, nullptr);
    }
    if (hook) hook();
    return base::Ok();
  }
  Config last() {
    std::lock_guard lk(mu);
    return saved.back();
  }
  mutable std::mutex mu;
  mutable std::vector<Config> saved;
  mutable std::function<void()> after_save;
};

TEST(Config, OverlappingSavesLeaveStoredAndActiveAlike) {
  auto store = std::make_shared<HookedStore>();
  Guardian g(store);
  Config a, b;
  a.RecolloAPIKey = "a";
  b.RecolloAPIKey = "b";
  std::future<base::Status> second;
  // While the first save is in the store, a second one is started and given time to finish.
  store->after_save = [&] {
    second = std::async(std::launch::async,
                        [&] { return g.SaveConfig(base::Context::Background(), &b); });
    second.wait_for(std::chrono::milliseconds(300));
  };
  ASSERT_TRUE(g.SaveConfig(base::Context::Background(), &a));
  ASSERT_TRUE(second.get());
  EXPECT_EQ(g.GetConfig().RecolloAPIKey, store->last().RecolloAPIKey);
}

TEST(Config, StatusListsWhatIsMissing) {
  FileStoreFixture fs;
  Guardian g(fs.store);
  auto s = g.Status();
  EXPECT_FALSE(s.Ready);
  EXPECT_EQ(s.Missing, (std::vector<std::string>{"llm_provider", "llm_model", "default_model"}));
  EXPECT_EQ(s.Backend.Kind, "file-yaml");
  EXPECT_EQ(s.Backend.Location, fs.path);

  g.SetManagedProvider("", "tok");
  s = g.Status();
  EXPECT_TRUE(s.Ready);
  EXPECT_EQ(s.ProviderCount, 1);
  EXPECT_EQ(s.ModelCount, 10);
  EXPECT_FALSE(Guardian().Status().Ready);
}

TEST(Models, Resolve) {
  Guardian g;
  auto ctx = base::Context::Background();
  EXPECT_EQ(g.ResolveModel("").error().message(),
            "guardian: no model specified and no default configured");
  Config cfg = userConfig();
  cfg.DefaultModelID = "gpt";
  ASSERT_TRUE(g.SaveConfig(ctx, &cfg));

  auto def = g.ResolveModel("");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->first.ID, "gpt");
  EXPECT_EQ(def->second.ID, "openai");
  EXPECT_EQ(g.ResolveModel("mystery").error().message(),
            "guardian: model \"mystery\" not found or provider missing");

  g.SetManagedProvider("https://gw.example/v1/", "tok");
  auto routed = g.ResolveModel("mystery");
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->first.ID, "mystery");
  EXPECT_EQ(routed->first.Name, "mystery");
  EXPECT_EQ(routed->first.ModelName, "mystery");
  EXPECT_TRUE(routed->first.SupportsVision);
  EXPECT_EQ(routed->second.ID, "tessivane");
  EXPECT_EQ(routed->second.BaseURL, "https://gw.example/v1");
  auto alias = g.ResolveModel("swarm-coder");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->first.ID, "tessivane-coder-level-1");
}

TEST(Models, WaitersWakeOnSaveAndOnPinning) {
  auto ctx = base::Context::Background();
  {
    Guardian g;
    EXPECT_FALSE(g.WaitForModel(ctx, "gpt", 0s));
    EXPECT_FALSE(g.WaitForModel(ctx, "", 1h));
    auto waiter = std::async(std::launch::async, [&] { return g.WaitForModel(ctx, "gpt", 60s); });
    Config cfg = userConfig();
    // Saves that do not yet make the model resolvable wake the waiter without satisfying it.
    Config empty;
    ASSERT_TRUE(g.SaveConfig(ctx, &empty));
    ASSERT_TRUE(g.SaveConfig(ctx, &cfg));
    EXPECT_TRUE(waiter.get());
  }
  {
    Guardian g;
    auto waiter = std::async(std::launch::async,
                             [&] { return g.WaitForModel(ctx, "tessivane-coder-level-2", 60s); });
    ASSERT_TRUE(g.SetManagedProviderPinnedIfEpoch("https://gw.example/v1", "tok", 0));
    EXPECT_TRUE(waiter.get());
  }
  {
    Guardian g;
    auto [c, cancel] = base::Context::WithCancel(ctx);
    auto waiter = std::async(std::launch::async, [&] { return g.WaitForModel(c, "gpt", 1h); });
    cancel();
    EXPECT_FALSE(waiter.get());
  }
}

TEST(Models, CatalogueChanges) {
  auto ctx = base::Context::Background();
  Guardian g;
  Config cfg = userConfig();
  struct Case {
    std::string name;
    std::function<void()> change;
    bool fires;
  } cases[] = {
      {"save", [&] { ASSERT_TRUE(g.SaveConfig(ctx, &cfg)); }, true},
      {"load", [&] { ASSERT_TRUE(g.LoadConfig(ctx)); }, false},
      {"set", [&] { g.SetManagedProvider("", "tok"); }, true},
      {"pin against the epoch", [&] { g.SetManagedProviderPinnedIfEpoch("", "t", 0); }, true},
      {"ignored unpinned set", [&] { g.SetManagedProvider("", "tok"); }, false},
      {"unpin", [&] { g.UnpinManagedProvider(); }, true},
      {"stale pin", [&] { g.SetManagedProviderPinnedIfEpoch("", "t", 0); }, false},
  };
  for (const auto& c : cases) {
    base::Context signal = g.CatalogChanged();
    c.change();
    EXPECT_EQ(signal.Done(), c.fires) << c.name;
  }
}

TEST(Managed, SettingPinningAndUnpinning) {
  Guardian g;
  g.SetManagedProvider("  ", "  ");
  auto cfg = g.GetConfig();
  ASSERT_FALSE(cfg.LLMProviders.empty());
  EXPECT_EQ(cfg.LLMProviders[0].BaseURL, std::string(kHostedGatewayURL));
  EXPECT_FALSE(g.ManagedProviderConfigured());
  EXPECT_FALSE(std::get<2>(g.ManagedEndpoint()));

  g.SetManagedProviderPinned(" https://gw.example/v1// ", " tok ");
  EXPECT_TRUE(g.ManagedProviderPinned());
  EXPECT_TRUE(g.ManagedProviderConfigured());
  EXPECT_EQ(g.ManagedEndpoint(),
            std::make_tuple(std::string("https://gw.example/v1"), std::string("tok"), true));
  // An unpinned set cannot replace a pinned provider; a pinned one can.
  g.SetManagedProvider("https://other/v1", "other");
  EXPECT_EQ(std::get<1>(g.ManagedEndpoint()), "tok");
  g.SetManagedProviderPinned("https://gw.example/v1", "tok2");
  EXPECT_EQ(std::get<1>(g.ManagedEndpoint()), "tok2");

  uint64_t epoch = g.ManagedEpoch();
  g.UnpinManagedProvider();
  EXPECT_EQ(g.ManagedEpoch(), epoch + 1);
  EXPECT_FALSE(g.ManagedProviderPinned());
  EXPECT_TRUE(g.GetConfig().LLMProviders.empty());
  // A pin prepared before the sign-out has no effect.
  EXPECT_FALSE(g.SetManagedProviderPinnedIfEpoch("https://gw.example/v1", "tok", epoch));
  EXPECT_TRUE(g.GetConfig().LLMProviders.empty());
  EXPECT_TRUE(g.SetManagedProviderPinnedIfEpoch("https://gw.example/v1", "tok", epoch + 1));
  EXPECT_TRUE(g.ManagedProviderPinned());
}

TEST(Managed, MergeReplacesStoredCopiesAndResolvesDefaults) {
  auto ctx = base::Context::Background();
  struct Case {
    std::string defaultModel;
    std::string wantDefault;
  } cases[] = {
      {"", "tessivane-architect-level-1"},
      {"swarm-coder", "tessivane-coder-level-1"},
      {" gpt ", "gpt"},
      {"gone", "tessivane-architect-level-1"},
  };
  for (const auto& c : cases) {
    Guardian g;
    Config cfg = userConfig();
    cfg.DefaultModelID = c.defaultModel;
    cfg.AgentModelIDs = {{"coder", " swarm-coder "}};
    ASSERT_TRUE(g.SaveConfig(ctx, &cfg));
    g.SetManagedProvider("https://gw.example/v1", "tok");
    Config merged = g.GetConfig();
    EXPECT_EQ(merged.DefaultModelID, c.wantDefault) << c.defaultModel;
    EXPECT_EQ(merged.AgentModelIDs.at("coder"), "tessivane-coder-level-1");
    EXPECT_EQ(std::count_if(merged.LLMModels.begin(), merged.LLMModels.end(),
                            [](const ConfigModel& m) { return m.ID == "tessivane-coder-level-1"; }),
              1);
    EXPECT_EQ(merged.LLMProviders[0].Name, "Tessivane");
  }
}

TEST(Managed, PurgeSeededLocalProvider) {
  FileStoreFixture fs;
  Guardian g(fs.store);
  auto ctx = base::Context::Background();
  EXPECT_FALSE(*g.PurgeSeededLocalProvider(ctx));

  Config cfg;
  cfg.LLMProviders = {provider("local", "My local"), provider("openai", "OpenAI")};
  cfg.LLMModels = {model("l1", "local")};
  ASSERT_TRUE(g.SaveConfig(ctx, &cfg));
  auto before = fs.Stored().UpdatedAt;
  EXPECT_FALSE(*g.PurgeSeededLocalProvider(ctx));
  EXPECT_EQ(fs.Stored().UpdatedAt, before);

  cfg.LLMProviders[0].Name = "Local LLM";
  cfg.LLMModels.push_back(model("l2", "local"));
  cfg.LLMModels.push_back(model("gpt", "openai"));
  ASSERT_TRUE(g.SaveConfig(ctx, &cfg));
  EXPECT_TRUE(*g.PurgeSeededLocalProvider(ctx));
  EXPECT_EQ(ids(fs.Stored().LLMProviders), std::vector<std::string>{"openai"});
  EXPECT_EQ(ids(fs.Stored().LLMModels), std::vector<std::string>{"gpt"});
}

TEST(Managed, ApplyProvisionedRecollo) {
  FileStoreFixture fs;
  Guardian g(fs.store);
  auto ctx = base::Context::Background();
  EXPECT_FALSE(*g.ApplyProvisionedRecollo(ctx, "https://r", "  "));
  g.SetManagedProvider("https://gw.example/v1", "tok");
  EXPECT_TRUE(*g.ApplyProvisionedRecollo(ctx, " https://r ", " key1 "));
  Config stored = fs.Stored();
  EXPECT_EQ(stored.RecolloAPIKey, "key1");
  EXPECT_EQ(stored.RecolloAPIURL, "https://r");
  // The default the merge filled in is written too; the managed entries are not.
  EXPECT_EQ(stored.DefaultModelID, "tessivane-architect-level-1");
  EXPECT_TRUE(stored.LLMProviders.empty());

  auto updated = stored.UpdatedAt;
  EXPECT_FALSE(*g.ApplyProvisionedRecollo(ctx, "", "key1"));
  EXPECT_FALSE(*g.ApplyProvisionedRecollo(ctx, "https://r", "key1"));
  EXPECT_EQ(fs.Stored().UpdatedAt, updated);
  EXPECT_TRUE(*g.ApplyProvisionedRecollo(ctx, "", "key2"));
  EXPECT_EQ(fs.Stored().RecolloAPIURL, "https://r");

  Guardian memoryOnly;
  memoryOnly.SetManagedProviderPinnedIfEpoch("https://gw", "t", 0);
  EXPECT_TRUE(*memoryOnly.ApplyProvisionedRecollo(ctx, "", "k"));
  EXPECT_EQ(memoryOnly.GetConfig().RecolloAPIKey, "k");
  EXPECT_EQ(memoryOnly.GetConfig().LLMProviders.size(), 1u);
}

TEST(Providers, ValidateUsesTheStoredKeyForMaskedOnes) {
  llm::testing::FakeProvider fake;
  Guardian g;
  auto ctx = base::Context::Background();
  Config cfg;
  cfg.LLMProviders = {provider("p1", "P1", fake.URL() + "/v1", "sk-stored")};
  ASSERT_TRUE(g.SaveConfig(ctx, &cfg));

  struct Case {
    std::string key;
    std::string wantBearer;
  } cases[] = {{"***ored", "Bearer sk-stored"}, {"", "Bearer sk-stored"}, {"**", "Bearer **"}};
  for (const auto& c : cases) {
    fake.PushJSON(200, R"({"data":[{"id":"m1"}]})");
    ValidateProviderRequest req;
    req.ProviderID = "p1";
    req.BaseURL = fake.URL() + "/v1";
    req.APIKey = c.key;
    auto r = g.ValidateProvider(ctx, req);
    auto reqs = fake.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().headers.Get("Authorization").value_or(""), c.wantBearer) << c.key;
    EXPECT_TRUE(r.OK) << r.Error;
  }

  // Tests and validations are audited with the normalised kind and never with a key.
  std::vector<std::pair<std::string, std::string>> events;
  class Keep : public ActivityRecorder {
   public:
    explicit Keep(std::vector<std::pair<std::string, std::string>>* out) : out_(out) {}
    void RecordGuardianActivity(std::string_view type, const base::OrderedJson& p) override {
      out_->emplace_back(std::string(type), p.dump());
    }
    std::vector<std::pair<std::string, std::string>>* out_;
  };
  g.SetActivityRecorder(std::make_shared<Keep>(&events));
  fake.PushJSON(200, R"({"data":[{"id":"m1"},{"id":"m2"}]})");
  auto tested = g.TestProvider(ctx, "p1");
  ASSERT_TRUE(tested);
  EXPECT_TRUE(tested->OK) << tested->Error;
  ValidateProviderRequest masked;
  masked.ProviderID = "p1";
  masked.Kind = " OpenAI ";
  masked.BaseURL = fake.URL() + "/v1";
  masked.APIKey = "***ored";
  fake.PushJSON(200, R"({"data":[{"id":"m1"}]})");
  g.ValidateProvider(ctx, masked);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].first, "llm.test_provider.request");
  EXPECT_NE(events[0].second.find(R"("providerKind":"openai_compatible")"), std::string::npos);
  EXPECT_EQ(events[1].first, "llm.test_provider.response");
  EXPECT_NE(events[1].second.find(R"("modelCount":2)"), std::string::npos) << events[1].second;
  EXPECT_EQ(events[2].first, "llm.validate_provider.request");
  EXPECT_NE(events[2].second.find(R"("providerKind":" OpenAI ")"), std::string::npos);
  for (const auto& [type, payload] : events)
    EXPECT_EQ(payload.find("sk-stored"), std::string::npos) << type;

  EXPECT_EQ(g.TestProvider(ctx, "none").error().message(), "guardian: provider \"none\" not found");
  EXPECT_EQ(g.TestProviderModel(ctx, "p1", "").error().message(), "guardian: modelName required");
}

TEST(Audit, ListBeforeWiringIsEmpty) {
  Guardian g;
  auto events = g.ListAudit(base::Context::Background(), 10);
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
}

class RecordingEmitter : public StatusEmitter {
 public:
  void EmitStatus(std::string_view source, std::string_view phase, std::string_view message,
                  bool thinking, base::Time at) override {
    updates.push_back(
        {std::string(source), std::string(phase), std::string(message), thinking, at});
  }
  std::vector<StatusUpdate> updates;
};

TEST(Status, EmitterGetsStampedChanges) {
  Guardian g;
  g.StatusStep("planner", "plan", "no emitter yet");
  auto emitter = std::make_shared<RecordingEmitter>();
  g.SetStatusEmitter(emitter);
  const base::Time at = base::Time{} + std::chrono::hours(24 * 365 * 50);
  g.EmitStatus("s", "p", "m", false, at);
  g.StatusThinking("s", "pondering");
  ASSERT_EQ(emitter->updates.size(), 2u);
  EXPECT_EQ(emitter->updates[0].At, at);
  EXPECT_EQ(emitter->updates[1].Phase, "thinking");
  EXPECT_TRUE(emitter->updates[1].Thinking);
  EXPECT_NE(emitter->updates[1].At, base::Time{});
}

}  // namespace
}  // namespace tessivane::guardian
