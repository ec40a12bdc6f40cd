#include "internal/gen/rulesv1connect/rules_client.h"

#include <string>
#include <utility>

namespace tessivane::rulesv1connect {
namespace {

class rulesServiceClient : public RulesServiceClient {
 public:
  rulesServiceClient(const std::shared_ptr<connect::HTTPClient>& http, std::string_view base_url,
                     const connect::ClientOptions& options)
      : upsertRules_(http, std::string(base_url), std::string(kRulesServiceUpsertRulesProcedure),
                     options),
        listRules_(http, std::string(base_url), std::string(kRulesServiceListRulesProcedure),
                   options),
        deleteRule_(http, std::string(base_url), std::string(kRulesServiceDeleteRuleProcedure),
                    options),
        deleteRules_(http, std::string(base_url), std::string(kRulesServiceDeleteRulesProcedure),
                     options) {}

  Resp<rulesv1::UpsertRulesResponse> UpsertRules(
      const base::Context& ctx, const Req<rulesv1::UpsertRulesRequest>& req) override {
    return upsertRules_.CallUnary<rulesv1::UpsertRulesRequest, rulesv1::UpsertRulesResponse>(ctx,
                                                                                             req);
  }
  Resp<rulesv1::ListRulesResponse> ListRules(const base::Context& ctx,
                                             const Req<rulesv1::ListRulesRequest>& req) override {
    return listRules_.CallUnary<rulesv1::ListRulesRequest, rulesv1::ListRulesResponse>(ctx, req);
  }
  Resp<rulesv1::DeleteRuleResponse> DeleteRule(
      const base::Context& ctx, const Req<rulesv1::DeleteRuleRequest>& req) override {
    return deleteRule_.CallUnary<rulesv1::DeleteRuleRequest, rulesv1::DeleteRuleResponse>(ctx, req);
  }
  Resp<rulesv1::DeleteRulesResponse> DeleteRules(
      const base::Context& ctx, const Req<rulesv1::DeleteRulesRequest>& req) override {
    return deleteRules_.CallUnary<rulesv1::DeleteRulesRequest, rulesv1::DeleteRulesResponse>(ctx,
                                                                                             req);
  }

 private:
  connect::UnaryCaller upsertRules_;
  connect::UnaryCaller listRules_;
  connect::UnaryCaller deleteRule_;
  connect::UnaryCaller deleteRules_;
};

}  // namespace

std::unique_ptr<RulesServiceClient> NewRulesServiceClient(std::shared_ptr<connect::HTTPClient> http,
                                                          std::string_view base_url,
                                                          connect::ClientOptions options) {
  return std::make_unique<rulesServiceClient>(http, base_url, options);
}

}  // namespace tessivane::rulesv1connect
