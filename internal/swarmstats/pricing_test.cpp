#include "internal/swarmstats/pricing.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/http_server.h"
#include "internal/base/temp_dir.h"

namespace tessivane::swarmstats {
namespace {

TEST(PricingTest, ResolveAndPrice) {
  ModelPricing p = DefaultModelPricing();
  EXPECT_EQ(p.SchemaVersion, 1);
  EXPECT_EQ(p.PriceAPIURL, kDefaultPriceAPIURL);
  ASSERT_EQ(p.Models.size(), 2u);
  auto r = p.Resolve(" Swarm-Architect ");
  EXPECT_EQ(r.ID, "qwen/qwen3.6-35b-a3b");
  EXPECT_FALSE(r.Explicit);
  EXPECT_EQ(p.Resolve("gpt-x").ID, "gpt-x");

  PriceTable t;
  t.Prices["qwen/qwen3.6-35b-a3b"] = {1, 2, 0, 0};
  t.Prices["mistral-large"] = {3, 4, 0, 0};
  EXPECT_EQ(t.Price("qwen/qwen3.6-35b-a3b")->PromptUsdPerToken, 1);
  EXPECT_EQ(t.Price(" Vendor/MISTRAL-LARGE")->PromptUsdPerToken, 3);  // normal form
  EXPECT_EQ(t.Price("qwen3.6-35b-a3b")->PromptUsdPerToken, 1);        // walk over the keys
  EXPECT_FALSE(t.Price("unknown"));
}

TEST(PricingTest, ApplyPricing) {
  auto parsed = ParseModelPricing(
      "models:\n  - alias: local\n    inputPerMTok: 2.0\n  - alias: swarm-coder\n    modelId: "
      "qwen/qwen3.6-35b-a3b\n");
  ASSERT_TRUE(parsed);
  PriceTable table;
  table.Prices["qwen/qwen3.6-35b-a3b"] = {0.000001, 0.000002, 0.0000005, 0};

  std::map<std::string, ModelCost> by_model = {
      {"local", {.Input = 1000, .Output = 500}},
      {"Swarm-Coder", {.Input = 1000, .Output = 500}},
      {"mystery", {.Input = 7, .Output = 1, .CostUsd = 9, .PricedAs = "earlier"}},
  };
  const double total = ApplyPricing(by_model, &table, &*parsed);
  EXPECT_DOUBLE_EQ(by_model["local"].CostUsd, 0.002);
  EXPECT_DOUBLE_EQ(by_model["local"].InputRate, 0.000002);
  EXPECT_EQ(by_model["local"].OutputRate, 0);
  EXPECT_EQ(by_model["local"].PricedAs, "local");
  EXPECT_DOUBLE_EQ(by_model["Swarm-Coder"].CostUsd, 0.002);
  EXPECT_EQ(by_model["Swarm-Coder"].PricedAs, "qwen/qwen3.6-35b-a3b");
  EXPECT_DOUBLE_EQ(by_model["Swarm-Coder"].CacheReadRate, 0.0000005);
  EXPECT_EQ(by_model["mystery"].CostUsd, 0);
  EXPECT_EQ(by_model["mystery"].PricedAs, "earlier");
  EXPECT_DOUBLE_EQ(total, 0.004);

  // Without a pricing file the name itself is looked up.
  std::map<std::string, ModelCost> plain = {{"qwen3.6-35b-a3b", {.Input = 1}}};
  EXPECT_DOUBLE_EQ(ApplyPricing(plain, &table, nullptr), 0.000001);
}

TEST(PricingTest, SharedPricingEstimates) {
  auto pricing = std::make_shared<ModelPricing>(
      *ParseModelPricing("models:\n  - alias: local\n    inputPerMTok: 1\n    outputPerMTok: 2\n"));
  // Nothing installed yet: not ok even with explicit rates.
  SetSharedPricing(nullptr, pricing);
  EXPECT_FALSE(EstimateCostUSD("local", 1000, 500));

  auto table = std::make_shared<PriceTable>();
  table->Prices["vendor/m"] = {0.000001, 0.000002, 0, 0};
  SetSharedPricing(table, pricing);
  EXPECT_DOUBLE_EQ(*EstimateCostUSD("local", 1000, 500), 0.002);
  EXPECT_DOUBLE_EQ(*EstimateCostUSD("M", 1000, 500), 0.002);
  EXPECT_FALSE(EstimateCostUSD("other", 1, 1));
  SetSharedPricing(nullptr, nullptr);
}

TEST(PricingTest, ParseAndLoad) {
  auto p = ParseModelPricing("schemaVersion: 0\npriceApiUrl: '  '\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->SchemaVersion, 1);
  EXPECT_EQ(p->PriceAPIURL, kDefaultPriceAPIURL);
  auto bad = ParseModelPricing("models: [unclosed");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("swarmstats: parse model-pricing.yaml: "));
  EXPECT_FALSE(ParseModelPricing("schemaVersion: many\n"));
  EXPECT_TRUE(DefaultModelPricingYAML().starts_with("#"));

  base::TempDir tmp;
  base::FakeSystem sys;
  sys.env.Set("TESSIVANE_HOME", tmp.path());
  auto dflt = LoadModelPricing(sys);
  ASSERT_TRUE(dflt);
  EXPECT_EQ(dflt->Models.size(), 2u);

  tmp.Write("model-pricing.yaml", "priceApiUrl: http://127.0.0.1:1/models\nmodels: []\n");
  auto own = LoadModelPricing(sys);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->PriceAPIURL, "http://127.0.0.1:1/models");
  EXPECT_TRUE(own->Models.empty());

  base::TempDir blocked;
  ASSERT_TRUE(base::MkdirAll(blocked.Join("model-pricing.yaml")));
  sys.env.Set("TESSIVANE_HOME", blocked.path());
  auto err = LoadModelPricing(sys);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("swarmstats: read \"" + blocked.path()))
      << err.error().message();
}

TEST(PricingTest, FetchPrices) {
  base::HttpServer server;
  server.Handle("GET", "/api/v1/models", [](const base::ServerRequest&) {
    return base::ServerResponse{
        200,
        {},
        R"({"data":[{"id":"Vendor/Model-A","pricing":{"prompt":"0.000001","completion":"0.000002","input_cache_read":"x"}},)"
        R"({"id":"model-a","pricing":{"prompt":"0.5"}},{"id":"","pricing":{"prompt":"9"}},{"id":"free"},)"
        R"({"id":"odd","pricing":{"prompt":"NaN","completion":"1e400","input_cache_read":"-Inf"}}]})"};
  });
  server.Handle("GET", "/limited", [](const base::ServerRequest&) {
    return base::ServerResponse{429, {}, "slow down"};
  });
  server.Handle("GET", "/garbage", [](const base::ServerRequest&) {
    return base::ServerResponse{200, {}, "<html>"};
  });
  server.Handle("GET", "/huge", [](const base::ServerRequest&) {
    return base::ServerResponse{200, {}, "{\"data\":[" + std::string(9 << 20, ' ') + "]}"};
  });
  ASSERT_TRUE(server.Start());
  const base::Context ctx = base::Context::Background();
  base::HttpClient client;

  auto table = FetchPricesFrom(ctx, &client, server.url() + "/api/v1/models");
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->Prices.size(), 4u);
  EXPECT_EQ(table->Prices.at("Vendor/Model-A").CompletionUsdPerToken, 0.000002);
  EXPECT_EQ(table->Prices.at("Vendor/Model-A").CacheReadUsdPerToken, 0);
  EXPECT_EQ(table->Prices.at("model-a").PromptUsdPerToken, 0.5);  // the listed id overwrites
  EXPECT_EQ(table->Prices.at("free").PromptUsdPerToken, 0);
  // Values that are no finite number count 0.
  const ModelPrice odd = table->Prices.at("odd");
  EXPECT_EQ(odd.PromptUsdPerToken, 0);
  EXPECT_EQ(odd.CompletionUsdPerToken, 0);
  EXPECT_EQ(odd.CacheReadUsdPerToken, 0);

  auto limited = FetchPricesFrom(ctx, nullptr, server.url() + "/limited");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "openrouter models: HTTP 429");
  auto garbage = FetchPricesFrom(ctx, &client, server.url() + "/garbage");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("parse openrouter models: "));
  auto huge = FetchPricesFrom(ctx, &client, server.url() + "/huge");
  ASSERT_FALSE(huge);  // cut at 8 MiB, so the document is incomplete
  EXPECT_TRUE(huge.error().message().starts_with("parse openrouter models: "));
  server.Stop();
}

}  // namespace
}  // namespace tessivane::swarmstats
