#include "internal/guardian/usage.h"

namespace tessivane::guardian {

std::shared_ptr<UsageTracker> NewMemUsageTracker() {
  return std::make_shared<detail::memUsageTracker>();
}

namespace detail {

void memUsageTracker::Record(std::string_view key, std::string_view model, int64_t input,
                             int64_t output) {
  if (key.empty() || (input == 0 && output == 0)) return;
  std::lock_guard lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) it = byKey_.emplace(std::string(key), core::TokenUsage{}).first;
  it->second.Add(model, input, output);
}

void memUsageTracker::Reset(std::string_view key) {
  std::lock_guard lk(mu_);
  if (auto it = byKey_.find(key); it != byKey_.end()) byKey_.erase(it);
}

core::TokenUsage memUsageTracker::Usage(std::string_view key) {
  std::lock_guard lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return {};
  return it->second.Clone();
}

}  // namespace detail
}  // namespace tessivane::guardian
