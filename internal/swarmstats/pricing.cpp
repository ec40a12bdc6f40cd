#include "internal/swarmstats/pricing.h"

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <shared_mutex>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/paths/folders.h"

namespace tessivane::swarmstats {
namespace {

constexpr std::string_view kBuiltinPricing = R"(# Model pricing for swarm run statistics.
#
# Token usage is recorded under each call's upstream model name. Local gateway
# aliases (such as swarm-architect) have no public price, so they are mapped
# here to published model ids.
#
# Prices are fetched live from priceApiUrl and snapshotted onto each run, so
# historical costs stay fixed when list prices change later.
#
# Explicit per-million-token rates on an entry override the live price, or
# supply one for a model the price list does not carry.
#
# Copy this file to model-pricing.yaml in your home folder's .tessivane folder
# to customise it.
schemaVersion: 1
# Can be swapped for another pricing back end that serves the same model list.
priceApiUrl: https://openrouter.ai/api/v1/models
models:
  # The gateway backs both swarm aliases with this model.
  - alias: swarm-architect
    modelId: qwen/qwen3.6-35b-a3b
  - alias: swarm-coder
    modelId: qwen/qwen3.6-35b-a3b
  # An entry with explicit rates (USD per million tokens):
  # - alias: my-local-model
  #   modelId: my-local-model
  #   inputPerMTok: 0.5
  #   outputPerMTok: 1.5
  #   cacheReadPerMTok: 0.05
  #   cacheWritePerMTok: 0.6
)";

double perMTok(const std::optional<double>& v) {
  return v ? *v / 1000000.0 : 0;
}

constexpr size_t kMaxPriceBody = 8388608;  // 8 MiB

struct Shared {
  std::shared_mutex mu;
  std::shared_ptr<const PriceTable> prices;
  std::shared_ptr<const ModelPricing> cfg;
};

Shared& SharedState() {
  static Shared* s = new Shared();
  return *s;
}

double ParseFloatOrZero(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return 0;
  const std::string s = it->get<std::string>();
  if (s.empty()) return 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return 0;
  // "NaN", "Inf" or an out-of-range value is no price: it would poison every cost and the
  // stored statistics row.
  if (!std::isfinite(v)) return 0;
  return v;
}

}  // namespace

namespace detail {

std::string normalizeModelID(std::string_view id) {
  std::string s = base::ToLower(base::TrimSpace(id));
  if (auto slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  return s;
}

}  // namespace detail

std::optional<ModelPrice> PriceTable::Price(std::string_view id) const {
  if (auto it = Prices.find(std::string(id)); it != Prices.end()) return it->second;
  const std::string norm = detail::normalizeModelID(id);
  if (auto it = Prices.find(norm); it != Prices.end()) return it->second;
  for (const auto& [key, price] : Prices)
    if (detail::normalizeModelID(key) == norm) return price;
  return std::nullopt;
}

ModelPricing::Resolution ModelPricing::Resolve(std::string_view name) const {
  const std::string_view want = base::TrimSpace(name);
  for (const auto& e : Models) {
    if (!base::EqualFold(base::TrimSpace(e.Alias), want)) continue;
    Resolution r;
    r.ID = !e.ModelID.empty() ? e.ModelID : std::string(name);
    if (e.InputPerMTok || e.OutputPerMTok || e.CacheReadPerMTok || e.CacheWritePerMTok) {
      r.Explicit = ModelPrice{perMTok(e.InputPerMTok), perMTok(e.OutputPerMTok),
                              perMTok(e.CacheReadPerMTok), perMTok(e.CacheWritePerMTok)};
    }
    return r;
  }
  return {std::string(name), std::nullopt};
}

base::OrderedJson ToJSON(const ModelCost& c) {
  base::OrderedJson j = base::OrderedJson::object();
  j["input"] = c.Input;
  j["output"] = c.Output;
  j["costUsd"] = c.CostUsd;
  if (!c.PricedAs.empty()) j["pricedAs"] = c.PricedAs;
  if (c.InputRate != 0) j["inputRate"] = c.InputRate;
  if (c.OutputRate != 0) j["outputRate"] = c.OutputRate;
  if (c.CacheReadRate != 0) j["cacheReadRate"] = c.CacheReadRate;
  return j;
}

base::Status FromJSON(const base::Json& j, ModelCost& out) {
  if (!j.is_object()) return base::Fail("json: cannot unmarshal into swarmstats.ModelCost");
  auto i64 = [&](const char* k, int64_t& dst) -> base::Status {
    ASSIGN_OR_RETURN(auto v, base::GetInt(j, k));
    if (v) dst = *v;
    return base::Ok();
  };
  auto num = [&](const char* k, double& dst) -> base::Status {
    ASSIGN_OR_RETURN(auto v, base::GetNumber(j, k));
    if (v) dst = *v;
    return base::Ok();
  };
  TRY_STATUS(i64("input", out.Input));
  TRY_STATUS(i64("output", out.Output));
  TRY_STATUS(num("costUsd", out.CostUsd));
  ASSIGN_OR_RETURN(auto priced, base::GetString(j, "pricedAs"));
  if (priced) out.PricedAs = *priced;
  TRY_STATUS(num("inputRate", out.InputRate));
  TRY_STATUS(num("outputRate", out.OutputRate));
  TRY_STATUS(num("cacheReadRate", out.CacheReadRate));
  return base::Ok();
}

double ApplyPricing(std::map<std::string, ModelCost>& by_model, const PriceTable* table,
                    const ModelPricing* pricing) {
  double total = 0;
  for (auto& [name, cost] : by_model) {
    ModelPricing::Resolution r =
        pricing ? pricing->Resolve(name) : ModelPricing::Resolution{name, std::nullopt};
    std::optional<ModelPrice> price = r.Explicit;
    if (!price && table) price = table->Price(r.ID);
    if (price) {
      cost.CostUsd = static_cast<double>(cost.Input) * price->PromptUsdPerToken +
                     static_cast<double>(cost.Output) * price->CompletionUsdPerToken;
      cost.PricedAs = r.ID;
      cost.InputRate = price->PromptUsdPerToken;
      cost.OutputRate = price->CompletionUsdPerToken;
      cost.CacheReadRate = price->CacheReadUsdPerToken;
    } else {
      cost.CostUsd = 0;
    }
    total += cost.CostUsd;
  }
  return total;
}

base::Result<ModelPricing> ParseModelPricing(std::string_view text) {
  auto fail = [](const std::string& why) {
    return base::Fail("swarmstats: parse model-pricing.yaml: " + why);
  };
  ModelPricing p;
  p.SchemaVersion = 0;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (root && !root.IsNull()) {
      if (!root.IsMap()) return fail("document is not a mapping");
      if (auto v = root["schemaVersion"]; v && !v.IsNull()) p.SchemaVersion = v.as<int>();
      if (auto v = root["priceApiUrl"]; v && !v.IsNull()) p.PriceAPIURL = v.as<std::string>();
      if (auto models = root["models"]; models && !models.IsNull()) {
        if (!models.IsSequence()) return fail("models is not a list");
        for (const auto& m : models) {
          if (m.IsNull()) {
            p.Models.emplace_back();
            continue;
          }
          if (!m.IsMap()) return fail("a models entry is not a mapping");
          ModelPriceEntry e;
          if (auto v = m["alias"]; v && !v.IsNull()) e.Alias = v.as<std::string>();
          if (auto v = m["modelId"]; v && !v.IsNull()) e.ModelID = v.as<std::string>();
          auto rate = [&](const char* key, std::optional<double>& out) {
            if (auto v = m[key]; v && !v.IsNull()) out = v.as<double>();
          };
          rate("inputPerMTok", e.InputPerMTok);
          rate("outputPerMTok", e.OutputPerMTok);
          rate("cacheReadPerMTok", e.CacheReadPerMTok);
          rate("cacheWritePerMTok", e.CacheWritePerMTok);
          p.Models.push_back(std::move(e));
        }
      }
    }
  } catch (const YAML::Exception& ex) {
    return fail(ex.what());
  }
  if (p.SchemaVersion == 0) p.SchemaVersion = 1;
  if (base::TrimSpace(p.PriceAPIURL).empty()) p.PriceAPIURL = std::string(kDefaultPriceAPIURL);
  return p;
}

std::string_view DefaultModelPricingYAML() {
  return kBuiltinPricing;
}

ModelPricing DefaultModelPricing() {
  if (auto p = ParseModelPricing(kBuiltinPricing)) return *p;
  ModelPricing p;
  p.SchemaVersion = 1;
  p.PriceAPIURL = std::string(kDefaultPriceAPIURL);
  return p;
}

base::Result<ModelPricing> LoadModelPricing() {
  return LoadModelPricing(base::RealSystem::Get());
}

base::Result<ModelPricing> LoadModelPricing(const base::System& sys) {
  auto home = paths::TessivaneHomeDir(sys);
  if (!home) return DefaultModelPricing();
  const std::string path = base::filepath::Join(*home, "model-pricing.yaml");
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::IsNotExist(data.error())) return DefaultModelPricing();
    return base::Fail(base::Wrap(data.error(), "swarmstats: read " + base::Quote(path)));
  }
  return ParseModelPricing(*data);
}

base::Result<PriceTable> FetchPricesFrom(const base::Context& ctx, base::HttpClient* client,
                                         std::string_view url) {
  std::unique_ptr<base::HttpClient> own;
  base::HttpRequest req;
  if (client == nullptr) {
    own = std::make_unique<base::HttpClient>();
    client = own.get();
    req.timeout = std::chrono::seconds(15);
  }
  req.url = base::TrimSpace(url).empty() ? std::string(kDefaultPriceAPIURL) : std::string(url);
  int status = 0;
  std::string body;
  auto st = client->Stream(
      ctx, req,
      [&](int s, const base::HttpHeaders&) {
        status = s;
        return s == 200;
      },
      [&](std::string_view chunk) {
        const size_t room = kMaxPriceBody - body.size();
        body.append(chunk.substr(0, room));
        return body.size() < kMaxPriceBody;
      });
  if (!st) return base::Fail(st.error());
  if (status != 200) return base::Fail("openrouter models: HTTP " + std::to_string(status));

  auto doc = base::DecodeStrict(body);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "parse openrouter models"));
  PriceTable table;
  const base::Json& root = *doc;
  if (!root.is_object()) {
    if (root.is_null()) return table;
    return base::Fail("parse openrouter models: json: cannot unmarshal into the model list");
  }
  auto data = root.find("data");
  if (data == root.end() || data->is_null()) return table;
  if (!data->is_array())
    return base::Fail("parse openrouter models: json: cannot unmarshal data into a list");
  for (const auto& m : *data) {
    if (!m.is_object()) continue;
    auto id = m.find("id");
    if (id == m.end() || !id->is_string() || id->get<std::string>().empty()) continue;
    ModelPrice price;
    if (auto pr = m.find("pricing"); pr != m.end() && pr->is_object()) {
      price.PromptUsdPerToken = ParseFloatOrZero(*pr, "prompt");
      price.CompletionUsdPerToken = ParseFloatOrZero(*pr, "completion");
      price.CacheReadUsdPerToken = ParseFloatOrZero(*pr, "input_cache_read");
      price.CacheWriteUsdPerToken = ParseFloatOrZero(*pr, "input_cache_write");
    }
    const std::string key = id->get<std::string>();
    table.Prices[key] = price;
    const std::string norm = detail::normalizeModelID(key);
    if (!norm.empty() && !table.Prices.count(norm)) table.Prices[norm] = price;
  }
  return table;
}

void SetSharedPricing(std::shared_ptr<const PriceTable> table,
                      std::shared_ptr<const ModelPricing> pricing) {
  auto& s = SharedState();
  std::unique_lock lock(s.mu);
  s.prices = std::move(table);
  s.cfg = std::move(pricing);
}

std::optional<double> EstimateCostUSD(std::string_view model, int64_t input, int64_t output) {
  std::shared_ptr<const PriceTable> table;
  std::shared_ptr<const ModelPricing> pricing;
  {
    auto& s = SharedState();
    std::shared_lock lock(s.mu);
    table = s.prices;
    pricing = s.cfg;
  }
  if (!table) return std::nullopt;
  std::string id(model);
  if (pricing) {
    auto r = pricing->Resolve(model);
    if (r.Explicit)
      return static_cast<double>(input) * r.Explicit->PromptUsdPerToken +
             static_cast<double>(output) * r.Explicit->CompletionUsdPerToken;
    id = r.ID;
  }
  auto price = table->Price(id);
  if (!price) return std::nullopt;
  return static_cast<double>(input) * price->PromptUsdPerToken +
         static_cast<double>(output) * price->CompletionUsdPerToken;
}

}  // namespace tessivane::swarmstats
