#include "internal/agentloop/learnings.h"

#include <gtest/gtest.h>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/engine_util_test.h"

namespace tessivane::agentloop {
namespace {

using testing::EngineFixture;

NodePtr Card(const std::string& id, const std::string& kind, const std::string& agent,
             const std::string& task) {
  auto n = std::make_shared<Node>(Node{.ID = id, .Kind = kind, .Agent = agent});
  if (!task.empty()) n->SetOutput("task.id", task);
  return n;
}

TEST(Learnings, RecordVoidAndRender) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  e->recordTaskNodeFailure(Card("loose", "action", "coder", ""), "boom");
  EXPECT_TRUE(TaskLearnings(e->BlackboardCopy(), "").empty());

  e->recordTaskNodeFailure(Card("t1.code", "action", "coder", "t1"), std::string(2000, 'x'));
  e->recordTaskNodeFailure(Card("t1.review", "action", "Reviewer", "t1"), "wrong\n  approach");
  auto learn = Card("t1.learn", "action", "architect", "t1");
  learn->Spec = {{"learn", true}};
  learn->SetOutput("text",
                   "ROOT CAUSE: off by one\nroot cause: ignored\nROOT CAUSE: second\n"
                   "DO_NOT_RETRY: the loop rewrite\nPATH_FORWARD: fix the bound");
  e->foldLearnCardOutput(learn);
  e->recordTaskNodeFailure(Card("t1.test", "test", "", "t1"), "tests still red");

  auto list = TaskLearnings(e->BlackboardCopy(), "t1");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Attempt, 1);
  EXPECT_EQ(list[0].Failure, std::string(1197, 'x') + "…");
  EXPECT_EQ(list[1].Source, "reviewed");
  EXPECT_EQ(list[1].Reason, "off by one");
  EXPECT_EQ(list[1].VoidedBecause,
            "superseded by attempt 3 — the candidate it judged has been replaced");
  EXPECT_EQ(list[2].Source, "executed");
  const std::string block = RenderTaskLearnings(list);
  EXPECT_EQ(block,
            "PAST FAILED ATTEMPTS at this task (each is spent — do not repeat its approach):\n"
            "1. t1.code failed: " +
                std::string(1197, 'x') +
                "…\n"
                "2. t1.review failed: wrong approach\n"
                "   (a reviewer concern recorded here was withdrawn: superseded by attempt 3 — the "
                "candidate it judged has been replaced)\n"
                "3. t1.test failed: tests still red");
  // Restored from a snapshot's generic JSON, the block is the same.
  auto again = taskLearningsFromValue(
      nlohmann::json::parse(e->BlackboardValue("agentloop/learnings:t1").dump()));
  EXPECT_EQ(RenderTaskLearnings(again), block);
}

TEST(Learnings, AdviceLinesAndPathForward) {
  std::vector<TaskLearning> list = {
      {.Attempt = 1, .Node = "a", .Failure = "f1", .PathForward = "older way"},
      {.Attempt = 2, .Node = "b", .Failure = "f2", .DoNotRetry = "x", .Reason = "y"},
      {.Attempt = 3,
       .Node = "c",
       .Failure = "f3",
       .Source = "reviewed",
       .DoNotRetry = "z",
       .PathForward = "newer\nway"},
  };
  EXPECT_EQ(RenderTaskLearnings(list),
            "PAST FAILED ATTEMPTS at this task (each is spent — do not repeat its approach):\n"
            "1. a failed: f1\n"
            "2. b failed: f2\n   DO NOT retry: x — premise: y\n"
            "3. c failed: f3\n   REVIEWER CONCERN (one reviewer's reading of the code, NOT an "
            "executed build/test/verification receipt — weigh it, and if the code is actually "
            "correct keep it and say why): z\n\n"
            "PATH FORWARD (latest architect guidance — follow it unless newer evidence "
            "contradicts it): newer\nway");
  EXPECT_EQ(RenderTaskLearnings({}), "");
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  AttachLatestTaskLearningAdvice(e.get(), "t9", "r", "d", "p");
  EXPECT_TRUE(e->BlackboardValue("agentloop/learnings:t9").is_null());
  EXPECT_EQ(ParseLearningsAdvice("nothing useful"), std::make_tuple("", "", ""));
}

}  // namespace
}  // namespace tessivane::agentloop
