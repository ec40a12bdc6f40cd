#include "internal/guardian/guardian.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>

namespace tessivane::guardian {
namespace {

class MemoryStore : public ConfigStore {
 public:
  base::Status Save(const base::Context&, const Config& cfg) override {
    if (fail) return base::Fail("disk full");
    saved.push_back(cfg);
    return base::Ok();
  }
  bool fail = false;
  std::vector<Config> saved;
};

Config userConfig() {
  Config cfg;
  cfg.SchemaVersion = 2;
  cfg.Providers = {{.ID = "openai", .Name = "OpenAI", .BaseURL = "https://x/v1"},
                   {.ID = "tessivane", .Name = "stale managed copy"},
                   {.ID = "gw", .Name = "Other managed", .Managed = true}};
  cfg.Models = {{.ID = "gpt", .ProviderID = "openai"},
                {.ID = "old", .ProviderID = "tessivane"},
                {.ID = "gwm", .ProviderID = "gw"},
                {.ID = "flagged", .ProviderID = "openai", .Managed = true}};
  return cfg;
}

TEST(Guardian, SaveDropsManagedEntriesAndStoreFailureKeepsActive) {
  auto store = std::make_shared<MemoryStore>();
  Guardian g(store);
  EXPECT_EQ(g.GetConfig().SchemaVersion, 2);
  EXPECT_EQ(g.SaveConfig(base::Context::Background(), nullptr).error().message(),
            "guardian: cannot save nil config");

  Config cfg = userConfig();
  uint64_t gen = g.CatalogGeneration();
  ASSERT_TRUE(g.SaveConfig(base::Context::Background(), &cfg));
  EXPECT_GT(g.CatalogGeneration(), gen);
  ASSERT_EQ(store->saved.size(), 1u);
  ASSERT_EQ(store->saved[0].Providers.size(), 1u);
  EXPECT_EQ(store->saved[0].Providers[0].ID, "openai");
  ASSERT_EQ(store->saved[0].Models.size(), 1u);
  EXPECT_EQ(store->saved[0].Models[0].ID, "gpt");
  EXPECT_EQ(g.GetConfig(), store->saved[0]);

  store->fail = true;
  Config other;
  other.RecolloAPIKey = "k";
  auto st = g.SaveConfig(base::Context::Background(), &other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "guardian: save config: disk full");
  EXPECT_EQ(g.GetConfig().RecolloAPIKey, "");
}

// Runs a hook after recording each save, so a test can start a second save in the middle.
class HookedStore : public ConfigStore {
 public:
  base::Status Save(const base::Context&, const Config& cfg) override {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu);
      saved.push_back(cfg);
      hook = std::exchange(after_save, nullptr);
    }
    if (hook) hook();
    return base::Ok();
  }
  Config last() {
    std::lock_guard lk(mu);
    return saved.back();
  }
  std::mutex mu;
  std::vector<Config> saved;
  std::function<void()> after_save;
};

TEST(Guardian, OverlappingSavesLeaveStoredAndActiveAlike) {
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

TEST(Guardian, PinAgainstEpochAndUnpin) {
  Guardian g;
  Config cfg = userConfig();
  ASSERT_TRUE(g.SaveConfig(base::Context::Background(), &cfg));

  uint64_t epoch = g.ManagedEpoch();
  EXPECT_TRUE(g.SetManagedProviderPinnedIfEpoch(" https://gw.example/v1// ", " tok ", epoch));
  Config merged = g.GetConfig();
  ASSERT_GE(merged.Providers.size(), 2u);
  EXPECT_EQ(merged.Providers[0].ID, "tessivane");
  EXPECT_EQ(merged.Providers[0].BaseURL, "https://gw.example/v1");
  EXPECT_EQ(merged.Providers[0].APIKey, "tok");
  EXPECT_TRUE(merged.Providers[0].Managed);
  EXPECT_EQ(merged.Providers[1].ID, "openai");
  ASSERT_EQ(merged.Models.size(), 11u);
  EXPECT_EQ(merged.Models[0].ID, "tessivane-architect-level-1");
  EXPECT_EQ(merged.Models.back().ID, "gpt");

  g.UnpinManagedProvider();
  EXPECT_EQ(g.ManagedEpoch(), epoch + 1);
  EXPECT_EQ(g.GetConfig().Providers.size(), 1u);
  // A pin prepared before the sign-out has no effect.
  EXPECT_FALSE(g.SetManagedProviderPinnedIfEpoch("https://gw.example/v1", "tok", epoch));
  EXPECT_EQ(g.GetConfig().Providers.size(), 1u);
}

TEST(Guardian, ApplyProvisionedRecollo) {
  auto store = std::make_shared<MemoryStore>();
  Guardian g(store);
  auto ctx = base::Context::Background();
  EXPECT_FALSE(*g.ApplyProvisionedRecollo(ctx, "https://r", "  "));
  EXPECT_TRUE(*g.ApplyProvisionedRecollo(ctx, " https://r ", " key1 "));
  EXPECT_EQ(g.GetConfig().RecolloAPIKey, "key1");
  EXPECT_EQ(g.GetConfig().RecolloAPIURL, "https://r");
  EXPECT_FALSE(*g.ApplyProvisionedRecollo(ctx, "", "key1"));
  EXPECT_FALSE(*g.ApplyProvisionedRecollo(ctx, "https://r", "key1"));
  EXPECT_TRUE(*g.ApplyProvisionedRecollo(ctx, "", "key2"));
  EXPECT_EQ(g.GetConfig().RecolloAPIURL, "https://r");
  EXPECT_EQ(store->saved.size(), 2u);

  store->fail = true;
  EXPECT_FALSE(g.ApplyProvisionedRecollo(ctx, "", "key3"));

  Guardian memoryOnly;
  memoryOnly.SetManagedProviderPinnedIfEpoch("https://gw", "t", 0);
  EXPECT_TRUE(*memoryOnly.ApplyProvisionedRecollo(ctx, "", "k"));
  EXPECT_EQ(memoryOnly.GetConfig().RecolloAPIKey, "k");
  // The managed provider stays out of the stored configuration but is still merged in.
  EXPECT_EQ(memoryOnly.GetConfig().Providers.size(), 1u);
}

}  // namespace
}  // namespace tessivane::guardian
