// Memory write nodes: a text filled from the run's blackboard handed to long-term memory (the
// memory service, a mem0 endpoint or any webhook). Keys in a node's settings are references to
// secrets ("env:NAME"), and a key travels only over TLS or to a loopback address.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/agentloop/executor.h"
#include "internal/base/http_client.h"

namespace tessivane::guardian {
class Guardian;
}

namespace tessivane::services {

struct memoryWriteSpec {
  std::string provider;
  std::string project;
  std::string content;
  std::string api_url;
  std::string api_key;
  bool best_effort = false;
};

base::Result<memoryWriteSpec> decodeMemoryWriteSpec(const nlohmann::json& spec);

class memoryWriteExecutor : public agentloop::Executor {
 public:
  base::Status Execute(const base::Context& ctx, agentloop::ExecContext& ec) override;
  base::Status write(const base::Context& ctx, const memoryWriteSpec& spec,
                     const std::string& content, const std::string& run_id) const;

  std::shared_ptr<guardian::Guardian> g;
  std::string defaultProject;
  std::shared_ptr<base::HttpClient> httpClient;
  bool disabled = false;
};

// TESSIVANE_MEMORY_WRITE is "0", "off" or "false" (trimmed, any letter case).
bool memoryWriteDisabled();

// The key a node's "api_key" refers to: "" for none, the value of NAME for "env:NAME"; a literal
// key or an unset variable is refused.
base::Result<std::string> resolveMemoryKeyReference(std::string_view ref);

}  // namespace tessivane::services
