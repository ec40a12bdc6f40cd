// Client of the back end's rules service "tessivane.rules.v1.RulesService" (Connect, unary,
// protocol-buffers codec).
#pragma once

#include <memory>
#include <string_view>

#include "internal/connect/connect.h"
#include "tessivane/rules/v1/rules.pb.h"

namespace tessivane::rulesv1connect {

namespace rulesv1 = ::tessivane::rules::v1;

inline constexpr std::string_view kRulesServiceUpsertRulesProcedure =
    "/tessivane.rules.v1.RulesService/UpsertRules";
inline constexpr std::string_view kRulesServiceListRulesProcedure =
    "/tessivane.rules.v1.RulesService/ListRules";
inline constexpr std::string_view kRulesServiceDeleteRuleProcedure =
    "/tessivane.rules.v1.RulesService/DeleteRule";
inline constexpr std::string_view kRulesServiceDeleteRulesProcedure =
    "/tessivane.rules.v1.RulesService/DeleteRules";

template <typename M>
using Req = connect::Request<M>;
template <typename M>
using Resp = base::Result<connect::Response<M>>;

class RulesServiceClient {
 public:
  virtual ~RulesServiceClient() = default;
  virtual Resp<rulesv1::UpsertRulesResponse> UpsertRules(
      const base::Context& ctx, const Req<rulesv1::UpsertRulesRequest>& req) = 0;
  virtual Resp<rulesv1::ListRulesResponse> ListRules(const base::Context& ctx,
                                                     const Req<rulesv1::ListRulesRequest>& req) = 0;
  virtual Resp<rulesv1::DeleteRuleResponse> DeleteRule(
      const base::Context& ctx, const Req<rulesv1::DeleteRuleRequest>& req) = 0;
  virtual Resp<rulesv1::DeleteRulesResponse> DeleteRules(
      const base::Context& ctx, const Req<rulesv1::DeleteRulesRequest>& req) = 0;
};

// A client of the procedures at `base_url` (trailing slashes removed) over `http`.
std::unique_ptr<RulesServiceClient> NewRulesServiceClient(std::shared_ptr<connect::HTTPClient> http,
                                                          std::string_view base_url,
                                                          connect::ClientOptions options = {});

}  // namespace tessivane::rulesv1connect
