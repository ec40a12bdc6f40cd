#include "internal/guardian/adapters.h"

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/guardian/audit/audit.h"
#include "internal/guardian/pdp/pdp.h"
#include "internal/guardian/pii/pii.h"

namespace tessivane::guardian::detail {

std::unique_ptr<pdp::Policy> newPolicy() {
  return std::make_unique<pdp::Policy>();
}

std::unique_ptr<pii::Scrubber> newScrubber() {
  return std::make_unique<pii::Scrubber>();
}

PolicyDecision decide(const pdp::Policy* policy, std::string_view tool, std::string_view args,
                      const CallContext& ctx) {
  if (policy == nullptr) return {true, "default-allow", ""};
  pdp::Decision d = policy->Decide(tool, args, ctx);
  return {d.Allow, std::move(d.Rule), std::move(d.Reason)};
}

std::pair<std::string, std::vector<std::string>> scrubText(const pii::Scrubber* scrubber,
                                                           std::string_view text) {
  if (scrubber == nullptr) return {std::string(text), {}};
  return scrubber->Scrub(text);
}

base::Result<std::unique_ptr<audit::Logger>> newAuditLogger(std::shared_ptr<data::DB> db) {
  auto log = std::make_unique<audit::Logger>(std::move(db));
  TRY_STATUS(log->EnsureSchema());
  return log;
}

void appendAudit(audit::Logger& log, const base::Context& ctx, std::string_view type,
                 const base::OrderedJson& payload) {
  // A failed write must not fail the operation that is being audited; it is only logged.
  if (auto st = log.Append(ctx, type, base::Json(payload)); !st)
    base::Logf("guardian", "audit: {} not recorded: {}", type, st.error().message());
}

base::Result<std::vector<audit::Event>> listAudit(audit::Logger& log, const base::Context& ctx,
                                                  int limit) {
  return log.List(ctx, limit);
}

}  // namespace tessivane::guardian::detail
