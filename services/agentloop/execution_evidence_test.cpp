#include "services/agentloop/execution_evidence.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/agentloop/protected_files.h"
#include "internal/base/temp_dir.h"
#include "services/agentloop/gate_test_util.h"

namespace tessivane::services {
namespace {

agentloop::ValidationResult verdict(bool passed, std::string evidence) {
  return {.Passed = passed, .Name = "g", .Evidence = std::move(evidence)};
}

TEST(ExecutionEvidence, KeysAndTaskIdentifiers) {
  const agentloop::Node t4{.ID = "t4.unit"}, review{.ID = "review.gate"},
      child{.ID = "x.y", .ParentID = " t7 "};
  EXPECT_EQ(executionEvidenceTaskID(&t4), "t4");
  EXPECT_EQ(agentloop::ExecutionEvidenceBlackboardKey(&t4), "agentloop/execution-evidence:t4");
  EXPECT_EQ(executionEvidenceTaskID(&review), "global");
  EXPECT_EQ(agentloop::ExecutionEvidenceBlackboardKey(&review),
            "agentloop/execution-evidence:review");
  EXPECT_EQ(executionEvidenceTaskID(&child), "t7");
  EXPECT_EQ(executionEvidenceTaskID(nullptr), "global");
}

TEST(ExecutionEvidence, RecordsObservedVerdictsUntilTheCandidateChanges) {
  base::TempDir dir;
  dir.Write("a.go", "package a\n");
  auto node = std::make_shared<agentloop::Node>(agentloop::Node{.ID = "t3.gate"});
  auto bb = std::make_shared<nlohmann::json>(nlohmann::json::object());
  agentloop::ValidateContext vc{
      .RunID = "runA", .Workdir = dir.path(), .Node = node, .Blackboard = bb};
  const std::string key = "agentloop/execution-evidence:t3";

  for (const char* skipped : {"NO TESTS EXECUTED \u2014 none", "guardian blocked test runner: x"}) {
    auto r = verdict(true, skipped);
    recordDeterministicExecutionEvidence(&vc, "test", &r);
  }
  auto skip_build = verdict(true, "SKIPPED \u2014 no supported build/typecheck command detected");
  recordDeterministicExecutionEvidence(&vc, "build", &skip_build);
  EXPECT_FALSE(bb->contains(key));

  auto failed = verdict(false, "unit tests: 1 failing\n" + std::string(2500, 'x'));
  recordDeterministicExecutionEvidence(&vc, "Test ", &failed);
  auto built = verdict(true, "Build/typecheck passed: go build ./...");
  recordDeterministicExecutionEvidence(&vc, "build", &built);
  auto ev = deterministicExecutionEvidenceFromBlackboard((*bb)[key], "runA", "t3");
  ASSERT_TRUE(ev) << ev.error().message();
  ASSERT_EQ(ev->Results.size(), 2u);
  EXPECT_TRUE(ev->Results["build"].Passed);
  EXPECT_EQ(ev->Results["test"].NodeID, "t3.gate");
  EXPECT_EQ(ev->Results["test"].Evidence,
            failed.Evidence.substr(0, 2000) + "\n\u2026(review truncated)");

  auto [fresh, reason] = freshFailedExecutionEvidence(&vc);
  ASSERT_EQ(fresh.size(), 1u) << reason;
  EXPECT_EQ(fresh[0].Kind, "test");
  dir.Write("a.go", "package a // edited\n");
  auto [stale, why] = freshFailedExecutionEvidence(&vc);
  EXPECT_TRUE(stale.empty());
  EXPECT_EQ(why, "no fresh failed deterministic build/test receipt matches the current candidate");

  EXPECT_EQ(
      deterministicExecutionEvidenceFromBlackboard((*bb)[key], "runB", "t3").error().message(),
      "execution evidence is not bound to this task/run");
  EXPECT_EQ(
      deterministicExecutionEvidenceFromBlackboard((*bb)[key], "runA", "t2").error().message(),
      "execution evidence is not bound to this task/run");
  agentloop::ValidateContext other = vc;
  other.RunID = "runB";
  recordDeterministicExecutionEvidence(&other, "build", &built);
  auto restarted = deterministicExecutionEvidenceFromBlackboard((*bb)[key], "runB", "t3");
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->Results.size(), 1u);
  EXPECT_EQ(executionEvidencePromptBlock(&vc), (*bb)[key].get<std::string>());
}

TEST(ExecutionEvidence, ParallelGatesOfOneTaskKeepBothVerdicts) {
  base::TempDir dir;
  dir.Write("ws/a.go", "package a\n");
  auto engine = testing::NewEngine(dir.Join("kv"), "r1", dir.Join("ws"));
  ASSERT_TRUE(engine);
  // Both gates start from the same blackboard copy, as ready nodes of one batch do.
  const nlohmann::json start = engine->BlackboardCopy();
  auto run_gate = [&](const std::string& id, const std::string& kind, std::string evidence) {
    auto node = std::make_shared<agentloop::Node>(agentloop::Node{.ID = id, .ParentID = "t1"});
    agentloop::ValidateContext vc{.RunID = "r1",
                                  .Workdir = dir.Join("ws"),
                                  .Node = node,
                                  .Engine = engine.get(),
                                  .Blackboard = std::make_shared<nlohmann::json>(start)};
    auto r = verdict(false, std::move(evidence));
    recordDeterministicExecutionEvidence(&vc, kind, &r);
  };
  std::thread a([&] { run_gate("t1.build", "build", "BUILD FAILED: x"); });
  std::thread b([&] { run_gate("t1.test", "test", "unit tests: 1 failing"); });
  a.join();
  b.join();
  auto ev = deterministicExecutionEvidenceFromBlackboard(
      engine->BlackboardValue("agentloop/execution-evidence:t1"), "r1", "t1");
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(ev->Results.size(), 2u);
}

}  // namespace
}  // namespace tessivane::services
