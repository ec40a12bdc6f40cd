// Helpers of the engine tests: an engine over a real file store in a temp folder, and scripted
// executors for work and validator nodes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/file_kv.h"
#include "internal/agentloop/test_util_test.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop::testing {

inline const base::Context kBg = base::Context::Background();

// Work executor: passes its node after noting which nodes ran at the same time.
class TrackingExecutor : public Executor {
 public:
  base::Status Execute(const base::Context&, ExecContext& ec) override {
    {
      std::lock_guard lock(mu_);
      order.push_back(ec.Node->ID);
    }
    ec.Node->Status = StatusPassed;
    ec.Node->SetOutput("text", "done " + ec.Node->ID);
    return base::Ok();
  }
  std::vector<std::string> order;

 private:
  std::mutex mu_;
};

// Validator executor: fails the first `fails` executions of each node id, then passes.
// fails < 0 fails forever.
class FlakyValidator : public Executor {
 public:
  explicit FlakyValidator(int fails) : fails_(fails) {}
  base::Status Execute(const base::Context&, ExecContext& ec) override {
    int n;
    {
      std::lock_guard lock(mu_);
      n = ++runs_[ec.Node->ID];
    }
    if (fails_ < 0 || n <= fails_) {
      ec.Node->SetOutput("evidence", "check failed on run " + std::to_string(n));
      return base::Fail("check failed on run " + std::to_string(n));
    }
    ec.Node->Status = StatusPassed;
    return base::Ok();
  }
  int Runs(const std::string& id) {
    std::lock_guard lock(mu_);
    return runs_[id];
  }

 private:
  int fails_;
  std::mutex mu_;
  std::map<std::string, int> runs_;
};

struct EngineFixture {
  base::TempDir dir{"agentloop-engine-"};
  bool made = base::MkdirAll(dir.Join("kv")).has_value();
  std::shared_ptr<FileKV> store = std::make_shared<FileKV>(dir.Join("kv"));
  std::shared_ptr<Memory> memory = *NewNaiveMemory(kBg, store, "mem");
  std::shared_ptr<ExecutorRegistry> executors = NewExecutorRegistry();

  Config MakeConfig(std::string run_id = "r1") {
    Config c;
    c.RunID = std::move(run_id);
    c.Goal = "test goal";
    c.LLM = std::make_shared<ScriptedLLM>("m");
    c.Store = store;
    c.Memory = memory;
    c.Executors = executors;
    return c;
  }
  Deps MakeDeps() {
    Deps d;
    d.LLM = std::make_shared<ScriptedLLM>("m");
    d.Store = store;
    d.Memory = memory;
    d.Executors = executors;
    return d;
  }
};

// A task with `actions`, one validator "<task>.check" of kind "test" and the gate "<task>.gate".
inline void AddTask(Graph& g, const std::string& task, const std::vector<std::string>& actions) {
  ASSERT_TRUE(g.AddNode(Node{.ID = task, .Kind = "task", .Title = task}));
  ASSERT_TRUE(g.AddNode(Node{.ID = task + ".gate", .Kind = "gate", .ParentID = task}));
  ASSERT_TRUE(g.AddNode(Node{.ID = task + ".check", .Kind = "test", .ParentID = task}));
  for (const auto& a : actions) {
    ASSERT_TRUE(g.AddNode(Node{.ID = a, .Kind = "action", .ParentID = task, .Agent = "coder"}));
    ASSERT_TRUE(g.AddEdge(a, task + ".check", "dependency"));
  }
  ASSERT_TRUE(g.AddEdge(task + ".check", task + ".gate", "validates"));
}

inline std::vector<std::string> EventTypes(const std::vector<Event>& evs,
                                           const std::set<std::string>& only = {}) {
  std::vector<std::string> out;
  for (const auto& e : evs)
    if (only.empty() || only.count(e.Type)) out.push_back(e.Type);
  return out;
}

inline std::vector<std::string> Details(const std::vector<Event>& evs, const std::string& type) {
  std::vector<std::string> out;
  for (const auto& e : evs)
    if (e.Type == type) out.push_back(e.Detail);
  return out;
}

}  // namespace tessivane::agentloop::testing
