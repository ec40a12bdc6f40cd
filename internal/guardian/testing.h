// Test support shared by the broker's tests: spans of the swarm trace captured in memory, and a
// configuration with one model behind a loopback provider.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/temp_dir.h"
#include "internal/guardian/store/store.h"
#include "internal/swarmtrace/swarmtrace.h"

namespace tessivane::guardian::testing {

// Points the swarm trace at a scratch file once per process (so tests never write into the
// user's logs folder) and keeps every span.
class TraceCapture {
 public:
  static TraceCapture& Get() {
    static TraceCapture c;
    return c;
  }
  // The spans of `op` recorded so far, oldest first.
  std::vector<swarmtrace::Entry> Spans(const std::string& op) {
    std::lock_guard lk(mu_);
    std::vector<swarmtrace::Entry> out;
    for (const auto& e : spans_)
      if (e.Op == op) out.push_back(e);
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    spans_.clear();
  }

 private:
  TraceCapture() {
    swarmtrace::detail::SetTraceFileForTesting(dir_.Join("trace.jsonl"));
    swarmtrace::detail::SetEnabledForTesting(true);
    swarmtrace::SetConsoleOutput({});
    swarmtrace::AddSink([this](swarmtrace::Entry e) {
      std::lock_guard lk(mu_);
      spans_.push_back(std::move(e));
    });
  }
  base::TempDir dir_;
  std::mutex mu_;
  std::vector<swarmtrace::Entry> spans_;
};

// One provider "p" at `url` + "/v1" (key "sk-test") with its one model "m", sent to the provider
// as "m-name" and chosen by default.
inline store::Config LoopbackModelConfig(const std::string& url) {
  store::Config cfg;
  core::LLMProvider p;
  p.ID = "p";
  p.Name = "P";
  p.BaseURL = url + "/v1";
  p.APIKey = "sk-test";
  cfg.LLMProviders = {p};
  store::ConfigModel m;
  m.ID = "m";
  m.ProviderID = "p";
  m.ModelName = "m-name";
  cfg.LLMModels = {m};
  cfg.DefaultModelID = "m";
  return cfg;
}

// One provider "p" at `url` + "/v1" (key "sk-test") serving the models `ids`, each sent to the
// provider under its own id; the first is chosen by default.
inline store::Config NamedModelsConfig(const std::string& url, const std::vector<std::string>& ids) {
  store::Config cfg = LoopbackModelConfig(url);
  cfg.LLMModels.clear();
  for (const auto& id : ids) {
    store::ConfigModel m;
    m.ID = id;
    m.ProviderID = "p";
    m.ModelName = id;
    cfg.LLMModels.push_back(m);
  }
  cfg.DefaultModelID = ids.empty() ? "" : ids.front();
  return cfg;
}

}  // namespace tessivane::guardian::testing
