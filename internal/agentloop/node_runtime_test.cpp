#include "internal/agentloop/node_runtime.h"

#include <gtest/gtest.h>

#include "internal/agentloop/engine_util_test.h"

namespace tessivane::agentloop {
namespace {

using testing::EngineFixture;

TEST(NodeRuntimeTest, Prefixes) {
  EXPECT_EQ(taskNodePrefix("t3.code"), "t3");
  EXPECT_EQ(taskNodePrefix("a.b.c"), "a");
  EXPECT_EQ(taskNodePrefix("review"), "");
  EXPECT_EQ(taskNodePrefix(".hidden"), "");
  EXPECT_EQ(TaskInstancePrefix("t12.code"), "t12");
  for (const char* id : {"t.code", "tx1.code", "t12", "task1.code", "t12."})
    EXPECT_EQ(TaskInstancePrefix(id), "") << id;
}

TEST(NodeRuntimeTest, Interpolation) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  e->Graph = std::make_shared<Graph>();
  e->SetBlackboard("flow:last_failure", "t1 broke");
  e->SetBlackboard("flow:last_failed_node", "t1.test");
  e->SetBlackboard("out:plan", "the plan");
  e->SetBlackboard("pub:plan", R"({"steps":{"first":"edit a.go"}})");
  auto t2 = std::make_shared<Node>(Node{.ID = "t2.code"});
  auto t1 = std::make_shared<Node>(Node{.ID = "t1.code"});
  EXPECT_EQ(interpolateRuntimeForNode(*e, "Fix {{evidence}}", t2), "Fix ");
  EXPECT_EQ(interpolateRuntimeForNode(*e, "Fix {{ evidence }}", t1), "Fix t1 broke");
  EXPECT_EQ(interpolateRuntimeForNode(*e, "{{ goal }}|{{goal}}|{{run.goal}}", t1),
            "test goal|test goal|test goal");
  EXPECT_EQ(interpolateRuntimeForNode(*e, "{{out:plan}} / {{ out:plan#steps.first }} / {{x}}", t1),
            "the plan / edit a.go / ");
  EXPECT_EQ(interpolateRuntimeForNode(*e, "no placeholders", t1), "no placeholders");
  e->SetBlackboard("pub:big",
                   nlohmann::json{{"v", std::string(9000, 'h') + std::string(9000, 't')}});
  const std::string big = ResolveTemplateToken(e->BlackboardCopy(), " out:big#v ");
  EXPECT_LE(big.size(), 16384u);
  EXPECT_TRUE(big.starts_with("hhh"));
  EXPECT_TRUE(big.ends_with("ttt"));
  EXPECT_EQ(ResolveTemplateToken(e->BlackboardCopy(), "out:b ig#v"), "");

  t1->SetOutput("task.id", "T1");
  t1->SetOutput("task.title", "Card one");
  EXPECT_TRUE(interpolateRuntimeForNode(*e, "{{goal}}", t1).starts_with("VISUAL TASK"));
  EXPECT_EQ(interpolateRuntimeForNode(*e, "{{run.goal}}", t1), "test goal");
}

TEST(NodeRuntimeTest, LedgerAndClamps) {
  const std::string ledger =
      "--- attempt 1 \u00b7 t1.test ---\nboom one\n--- attempt 2 \u00b7 t2.test ---\nboom two";
  EXPECT_EQ(failureLedgerForNode(ledger, "t1.code"), "--- attempt 1 \u00b7 t1.test ---\nboom one");
  EXPECT_EQ(failureLedgerForNode(ledger, "review"), ledger);
  EXPECT_EQ(failureLedgerForNode(ledger, "t9.code"), "");

  EXPECT_EQ(clampDiagnosisInterpolation("out:diagnose", std::string(10256, 'x')).size(), 10256u);
  const std::string clamped =
      clampDiagnosisInterpolation("out:t1.diagnose", std::string(10257, 'x'));
  EXPECT_TRUE(clamped.starts_with(std::string(8000, 'x') + "\n\n[\u2026diagnosis truncated"));
  EXPECT_TRUE(clamped.ends_with("\u2026]\n\n" + std::string(2000, 'x')));
  EXPECT_EQ(clampDiagnosisInterpolation("out:plan", std::string(20000, 'x')).size(), 20000u);

  Node concise{.ID = "n", .Spec = {{"concise", true}}};
  const std::string answer(4001, 'a');
  EXPECT_EQ(clampConciseNodeOutput(concise, answer),
            std::string(4000, 'a') +
                "\n\n[truncated by the host: this card's contract is a short answer, and only "
                "the first 4000 characters are carried to the next card]");
  concise.Output = OutputContract{.Format = "json"};
  EXPECT_EQ(clampConciseNodeOutput(concise, answer), answer);
}

TEST(NodeRuntimeTest, MemoriesTouchedAndInts) {
  std::vector<MemoryRecord> recs = {{.ID = "a", .RunID = "r1", .NodeID = "t1.code"},
                                    {.ID = "b", .RunID = "r0", .NodeID = "t2.code"}};
  auto ids = [](const std::vector<MemoryRecord>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.ID);
    return out;
  };
  EXPECT_EQ(ids(scopedRecalledMemories(recs, "r1", "t2.code")), std::vector<std::string>{"b"});
  EXPECT_EQ(ids(scopedRecalledMemories(recs, "r1", "t1.review")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(scopedRecalledMemories(recs, "r1", "review")), std::vector<std::string>{"b"});

  nlohmann::json bb = {{"touched:a", {"src/./b.go", "a.go", 3, "."}},
                       {"touched:b", {"a.go"}},
                       {"other", {"z.go"}},
                       {"n", 2.9},
                       {"s", "7"}};
  EXPECT_EQ(touchedPathsFromBlackboard(bb), (std::vector<std::string>{"a.go", "src/b.go"}));
  EXPECT_EQ(blackboardInt(bb, "n"), 2);
  EXPECT_EQ(blackboardInt(bb, "s"), 0);
  EXPECT_EQ(blackboardInt(bb, "missing"), 0);
}

}  // namespace
}  // namespace tessivane::agentloop
