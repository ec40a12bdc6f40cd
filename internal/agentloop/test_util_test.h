// Helpers shared by the package's tests.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "internal/agentloop/llm_router.h"
#include "internal/base/files.h"

namespace tessivane::agentloop::testing {

// A model that answers from a script, one reply (or error) per call.
class ScriptedLLM : public LLM {
 public:
  explicit ScriptedLLM(std::string name) : name_(std::move(name)) {}

  void Reply(CompletionResponse r) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(r));
  }
  void Error(std::string text) {
    std::lock_guard lock(mu_);
    script_.push_back(base::Fail(std::move(text)));
  }

  base::Result<CompletionResponse> Complete(const base::Context&,
                                            const CompletionRequest&) override {
    std::lock_guard lock(mu_);
    if (script_.empty()) return base::Fail("script exhausted");
    auto next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::mutex mu_;
  std::deque<base::Result<CompletionResponse>> script_;
};

inline std::string ReadOrEmpty(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

}  // namespace tessivane::agentloop::testing
