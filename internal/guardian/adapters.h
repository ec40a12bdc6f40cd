// The broker's narrow view of the policy decision point, the scrubber and the audit log.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/guardian/guardian.h"

namespace tessivane::guardian::detail {

std::unique_ptr<pdp::Policy> newPolicy();
std::unique_ptr<pii::Scrubber> newScrubber();

struct PolicyDecision {
  bool allow = true;
  std::string rule;
  std::string reason;
};
// The policy's decision; with no policy a permission by "default-allow".
PolicyDecision decide(const pdp::Policy* policy, std::string_view tool, std::string_view args,
                      const CallContext& ctx);

// The scrubbed text and the kinds replaced; the text unchanged with no scrubber.
std::pair<std::string, std::vector<std::string>> scrubText(const pii::Scrubber* scrubber,
                                                           std::string_view text);

// A logger over `db` whose schema is in place, or the schema error.
base::Result<std::unique_ptr<audit::Logger>> newAuditLogger(std::shared_ptr<data::DB> db);
void appendAudit(audit::Logger& log, const base::Context& ctx, std::string_view type,
                 const base::OrderedJson& payload);
base::Result<std::vector<audit::Event>> listAudit(audit::Logger& log, const base::Context& ctx,
                                                  int limit);

}  // namespace tessivane::guardian::detail
