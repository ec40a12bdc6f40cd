// The run's memory as the engine uses it: records remembered during a run and recalled by query.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/agentloop/codec.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

struct MemoryRecord {
  std::string ID;
  std::string Kind;  // memory kind word
  std::string RunID;
  std::string NodeID;
  std::string TaskID;
  std::string Text;
  std::vector<std::string> Tags;
  nlohmann::json Data;  // object; left out when empty
  Time CreatedAt{};
};

nlohmann::ordered_json ToJSON(const MemoryRecord& r);
base::Status FromJSON(const nlohmann::json& j, MemoryRecord& out);

class Memory {
 public:
  virtual ~Memory() = default;
  virtual base::Status Remember(const base::Context& ctx, MemoryRecord rec) = 0;
  // Matching records, best first; at most `limit` when limit > 0.
  virtual base::Result<std::vector<MemoryRecord>> Recall(
      const base::Context& ctx, std::string_view query, int limit,
      const std::vector<std::string>& required_tags) = 0;
};

}  // namespace tessivane::agentloop
