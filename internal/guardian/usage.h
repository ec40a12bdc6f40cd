// Token usage per swarm or run, added up from the broker's chat calls.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/core/vocabulary.h"

namespace tessivane::guardian {

// Where the broker adds the tokens of its calls. Keys are swarm ids or run ids.
class UsageTracker {
 public:
  virtual ~UsageTracker() = default;
  virtual void Record(std::string_view key, std::string_view model, int64_t input,
                      int64_t output) = 0;
  virtual void Reset(std::string_view key) = 0;
  virtual core::TokenUsage Usage(std::string_view key) = 0;
};

// The in-memory tracker the broker starts with.
std::shared_ptr<UsageTracker> NewMemUsageTracker();

namespace detail {

class memUsageTracker : public UsageTracker {
 public:
  // Nothing for an empty key or when both counts are 0.
  void Record(std::string_view key, std::string_view model, int64_t input, int64_t output) override;
  void Reset(std::string_view key) override;
  // A copy; a key never recorded gives zero totals and no per-model map.
  core::TokenUsage Usage(std::string_view key) override;

 private:
  std::mutex mu_;
  std::map<std::string, core::TokenUsage, std::less<>> byKey_;
};

}  // namespace detail
}  // namespace tessivane::guardian
