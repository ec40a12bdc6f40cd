// Model pricing in US dollars: a user-editable pricing file (model-pricing.yaml in the product
// home folder) that maps recorded model names to public model ids and may give explicit rates,
// and a live price list fetched from the outside model router's public model list.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/json_fwd.h"
#include "internal/base/system.h"

namespace tessivane::swarmstats {

inline constexpr std::string_view kDefaultPriceAPIURL = "https://openrouter.ai/api/v1/models";

// USD per token.
struct ModelPrice {
  double PromptUsdPerToken = 0;
  double CompletionUsdPerToken = 0;
  double CacheReadUsdPerToken = 0;
  double CacheWriteUsdPerToken = 0;
};

// Live prices by model id.
struct PriceTable {
  std::map<std::string, ModelPrice> Prices;

  // The entry for the id, else for its normal form, else the first entry whose key has the same
  // normal form.
  std::optional<ModelPrice> Price(std::string_view id) const;
};

struct ModelPriceEntry {
  std::string Alias;
  std::string ModelID;  // empty: the alias itself
  // USD per million tokens.
  std::optional<double> InputPerMTok;
  std::optional<double> OutputPerMTok;
  std::optional<double> CacheReadPerMTok;
  std::optional<double> CacheWritePerMTok;
};

// The pricing file.
struct ModelPricing {
  int SchemaVersion = 1;
  std::string PriceAPIURL;
  std::vector<ModelPriceEntry> Models;

  struct Resolution {
    std::string ID;                      // the id to price as
    std::optional<ModelPrice> Explicit;  // present when the entry gives any rate
  };
  // The first entry whose trimmed alias equals the trimmed name, ignoring case.
  Resolution Resolve(std::string_view name) const;
};

// One model's share of a run.
struct ModelCost {
  int64_t Input = 0;
  int64_t Output = 0;
  double CostUsd = 0;
  std::string PricedAs;
  double InputRate = 0;
  double OutputRate = 0;
  double CacheReadRate = 0;
};

base::OrderedJson ToJSON(const ModelCost& c);
base::Status FromJSON(const base::Json& j, ModelCost& out);

// Prices every entry in place and returns the total. Either source may be absent.
double ApplyPricing(std::map<std::string, ModelCost>& by_model, const PriceTable* table,
                    const ModelPricing* pricing);

base::Result<ModelPricing> ParseModelPricing(std::string_view yaml);
// model-pricing.yaml of the product home folder; the built-in pricing when it is missing.
base::Result<ModelPricing> LoadModelPricing();
base::Result<ModelPricing> LoadModelPricing(const base::System& sys);
ModelPricing DefaultModelPricing();
// The built-in pricing file's text.
std::string_view DefaultModelPricingYAML();

// Fetches the live price list; a null client means a new one with a 15-second time-out, an
// empty URL the default endpoint.
base::Result<PriceTable> FetchPricesFrom(const base::Context& ctx, base::HttpClient* client,
                                         std::string_view url);

// Installs the process-wide prices used by EstimateCostUSD.
void SetSharedPricing(std::shared_ptr<const PriceTable> table,
                      std::shared_ptr<const ModelPricing> pricing);
// The cost of one call; nullopt when no price table is installed or the model has no price.
std::optional<double> EstimateCostUSD(std::string_view model, int64_t input, int64_t output);

namespace detail {
std::string normalizeModelID(std::string_view id);
}  // namespace detail

}  // namespace tessivane::swarmstats
