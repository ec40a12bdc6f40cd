// Script nodes: one local program as a step of a loop, run through the confined script runner;
// its output goes on the blackboard and its exit code passes or fails the node. A read-only
// script runs in an isolated copy and any write it attempts fails the node as a policy conflict.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentloop/executor.h"
#include "services/agentloop/loop_helpers.h"

namespace tessivane::services {

struct scriptNodeSpec {
  std::string cmd;
  std::vector<std::string> args;
  std::string stdin_text;  // "stdin"
  std::string dir;
  int timeout_s = 0;
  int pass_exit = 0;
  std::string capture_key;
};

base::Result<scriptNodeSpec> decodeScriptNodeSpec(const nlohmann::json& spec);
// The stored form: every key but "cmd" left out when empty.
nlohmann::ordered_json encodeScriptNodeSpec(const scriptNodeSpec& spec);

class scriptExecutor : public agentloop::Executor {
 public:
  explicit scriptExecutor(commandPolicy pol) : pol(std::move(pol)) {}
  base::Status Execute(const base::Context& ctx, agentloop::ExecContext& ec) override;

  commandPolicy pol;
};

// Records a read-only violation on the node and returns the policy-conflict error.
base::Error failReadOnlyScript(agentloop::Node& node, const std::string& command,
                               const std::vector<std::string>& attempted,
                               const std::string& evidence);

}  // namespace tessivane::services
