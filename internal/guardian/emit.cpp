// Audit emission: every event goes to the audit log, the swarm trace and the activity recorder.
#include <functional>
#include <mutex>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/guardian/adapters.h"
#include "internal/guardian/audit/audit.h"
#include "internal/guardian/guardian.h"
#include "internal/guardian/trace.h"

namespace tessivane::guardian {
namespace detail {

void scrubJSONStrings(base::OrderedJson& root,
                      const std::function<std::string(std::string_view)>& scrub) {
  constexpr size_t kMaxDepth = 64;
  std::vector<std::pair<base::OrderedJson*, size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      *v = scrub(v->get_ref<const std::string&>());
    } else if (v->is_structured()) {
      if (depth >= kMaxDepth) {
        *v = "[nested too deep]";
        continue;
      }
      for (auto& child : *v) todo.emplace_back(&child, depth + 1);
    }
  }
}

}  // namespace detail

base::Status Guardian::WireAudit(std::shared_ptr<data::DB> db) {
  auto log = detail::newAuditLogger(std::move(db));
  if (!log) return std::unexpected(std::move(log).error());
  audit_ = std::move(*log);
  return base::Ok();
}

base::Result<std::vector<audit::Event>> Guardian::ListAudit(const base::Context& ctx, int limit) {
  if (!audit_) return std::vector<audit::Event>{};
  return detail::listAudit(*audit_, ctx, limit);
}

void Guardian::auditEvent(const base::Context& ctx, std::string_view type,
                          base::OrderedJson payload) {
  // Whatever the event carries (the caller's facts included) is scrubbed before it is kept
  // anywhere, so no credential reaches the audit table, the trace file or the recorder.
  detail::scrubJSONStrings(payload, [this](std::string_view t) { return scrub(t).first; });
  if (audit_) detail::appendAudit(*audit_, ctx, type, payload);
  detail::emitAuditTrace(ctx, type, payload);
  std::shared_ptr<ActivityRecorder> recorder;
  {
    std::shared_lock lk(mu_);
    recorder = activity_;
  }
  if (recorder) recorder->RecordGuardianActivity(type, payload);
}

std::pair<std::string, std::vector<std::string>> Guardian::scrub(std::string_view text) const {
  return detail::scrubText(scrubber_.get(), text);
}

std::string Guardian::auditText(std::string_view text) const {
  // Scrubbed before the cut, so no secret is split where the scrubber could no longer see it.
  return detail::cutBytes(base::TrimSpace(scrub(text).first));
}

std::string Guardian::auditError(std::string_view text) const {
  return detail::cutBytes(scrub(text).first);
}

}  // namespace tessivane::guardian
