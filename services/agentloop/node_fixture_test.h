// Helpers of the service node tests: an engine over a real file store whose workspace is a temp
// folder, and one execution of one node through an executor.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/engine_util_test.h"
#include "internal/base/temp_dir.h"

namespace tessivane::services::testing {

inline const base::Context kBg = base::Context::Background();

struct NodeFixture {
  agentloop::testing::EngineFixture base;
  base::TempDir workspace{"agentloop-ws-"};
  std::unique_ptr<agentloop::Engine> engine;

  explicit NodeFixture(std::string goal = "test goal") {
    auto cfg = base.MakeConfig();
    cfg.Goal = std::move(goal);
    cfg.Workdir = workspace.path();
    engine = *agentloop::New(std::move(cfg));
  }

  // Adds the node to the graph and runs one execution of it.
  base::Status Run(agentloop::Executor& ex, agentloop::Node node) {
    auto added = engine->Graph->AddNode(std::move(node));
    if (!added) return base::Fail(added.error());
    last = *added;
    agentloop::ExecContext ec;
    ec.Engine = engine.get();
    ec.Node = last;
    return ex.Execute(kBg, ec);
  }
  agentloop::NodePtr last;
};

}  // namespace tessivane::services::testing
