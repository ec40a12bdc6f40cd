// Mirrors a project's contract rules and tests to the back end's rules service: upserts, single
// and batched deletes (with back-off on rate limits and a fallback to single deletes where the
// back end has no batch delete), and listing by project root or project identifier. Writes
// report nothing to the caller: failures are logged and the next synchronisation pass repairs
// the difference. A client holds no mutable state and may be shared between threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/system.h"
#include "internal/connect/connect.h"
#include "internal/data/contract_check.h"

namespace tessivane::rules::v1 {
class Rule;
}
namespace tessivane::rulesv1connect {
class RulesServiceClient;
}

namespace tessivane::rulesync {

// The current bearer token of the signed-in user (possibly empty).
using TokenFunc = std::function<std::string()>;

// Installs a process-wide transport that every rule-sync request uses from the next request on;
// null removes it. May be called before or after Dial, from any thread.
void UseSharedTransport(std::shared_ptr<connect::HTTPClient> transport);

class Client {
 public:
  // The absent client: writes do nothing, listing returns nothing.
  Client() = default;

  bool Enabled() const { return rpc_ != nullptr; }

  // Sends all checks as rules of the project in one request.
  void SyncUpsert(const base::Context& ctx, const std::vector<data::ContractCheck>& checks,
                  std::string_view project_id) const;
  void SyncDelete(const base::Context& ctx, std::string_view id) const;
  // Deletes in batches of 200 with back-off on rate limits; falls back to single deletes when
  // the back end does not implement batch deletion.
  void SyncDeleteBatch(const base::Context& ctx, const std::vector<std::string>& ids) const;

  base::Result<std::vector<data::ContractCheck>> ListRules(const base::Context& ctx,
                                                           std::string_view project_root) const;
  base::Result<std::vector<data::ContractCheck>> ListRulesByProjectID(
      const base::Context& ctx, std::string_view project_id) const;

  // Tests wait through their own sleeper.
  void SetSleeper(base::Sleeper* sleeper) { sleeper_ = sleeper; }

 private:
  friend std::shared_ptr<Client> Dial(std::string_view, TokenFunc, std::optional<base::Logger>);
  base::HttpHeaders authHeaders() const;
  void singleDeletes(const base::Context& ctx, const std::vector<std::string>& ids) const;

  std::shared_ptr<rulesv1connect::RulesServiceClient> rpc_;
  TokenFunc token_;
  base::Logger log_{""};
  std::chrono::milliseconds timeout_{10000};
  base::Sleeper* sleeper_ = &base::RealSleeper::Get();
};

// A client of the rules service at `base_url`, or null when the address is blank.
std::shared_ptr<Client> Dial(std::string_view base_url, TokenFunc token,
                             std::optional<base::Logger> log = {});

// The rule message for a check of the project.
rules::v1::Rule ToRule(std::string_view project_id, const data::ContractCheck& check);
// The check for a rule; the project identifier is not kept.
data::ContractCheck FromRule(const rules::v1::Rule& rule);

}  // namespace tessivane::rulesync
