#include "internal/agentloop/task_identity.h"

#include <gtest/gtest.h>

#include "internal/agentloop/workspace_context.h"

namespace tessivane::agentloop {
namespace {

Node Card(bool with_contract) {
  Node n{.ID = "t1", .Kind = "task", .Title = "Node title"};
  n.SetOutput("task.id", " T1 ");
  n.SetOutput("task.title", "Parser");
  n.SetOutput("task.instructions", "Write the parser in src/p.ts");
  n.SetOutput("task.acceptance", "- parses a\n- parses b\nrejects c");
  n.SetOutput("task.files", nlohmann::json::array({" ./src/a.ts", "src/a.ts", ".", "", 7}));
  if (with_contract) n.SetOutput("task.contract", std::vector<std::string>{"parse(x) is pure"});
  return n;
}

TEST(TaskIdentityTest, FilesAndIdentifier) {
  Node n = Card(false);
  EXPECT_EQ(visualTaskID(&n), "T1");
  EXPECT_TRUE(hasVisualTaskContract(&n));
  EXPECT_EQ(taskApprovedFiles(&n), std::vector<std::string>{"src/a.ts"});
  EXPECT_TRUE(taskUpstreamFiles(&n).empty());
  Node bare{.ID = "x"};
  EXPECT_FALSE(hasVisualTaskContract(&bare));
  EXPECT_EQ(VisualObjectiveForNode("run goal", &bare), "run goal");
  EXPECT_EQ(VisualObjectiveForNode("run goal", nullptr), "run goal");
}

TEST(TaskIdentityTest, ObjectiveWithAndWithoutContract) {
  Node plain = Card(false);
  const std::string o = VisualObjectiveForNode("goal", &plain);
  EXPECT_NE(o.find("Current card: Parser\nInstructions:\nWrite the parser in src/p.ts\n"),
            std::string::npos);
  EXPECT_NE(o.find("Acceptance criteria:\n- parses a\n- parses b\n- rejects c\n"),
            std::string::npos);
  EXPECT_NE(o.find("Approved writable files:\n- src/a.ts\nDo not create"), std::string::npos);
  EXPECT_EQ(sanitizeTaskActionInstructions(&plain, "Do: Write the parser in src/p.ts"),
            "Do: Write the parser in src/p.ts");

  Node locked = Card(true);
  locked.SetOutput("task.advisory_instructions", "Write the parser in src/p.ts");
  const std::string lo = VisualObjectiveForNode("goal", &locked);
  EXPECT_NE(lo.find(std::string("Execution guidance (host-derived):\n") +
                    std::string(kHostExecutionGuidance)),
            std::string::npos);
  EXPECT_EQ(lo.find("Write the parser"), std::string::npos);
  EXPECT_NE(lo.find("Behavioral contract (locked):\n- parse(x) is pure\n"), std::string::npos);
  EXPECT_EQ(sanitizeTaskActionInstructions(&locked, "A Write the parser in src/p.ts B"),
            "A " + std::string(kHostExecutionGuidance) + " B");
  locked.SetOutput("task.advisory_instructions", "  " + std::string(kHostExecutionGuidance));
  EXPECT_EQ(sanitizeTaskActionInstructions(&locked, "keep"), "keep");

  const std::string auth = taskAuthoritativeText(&locked);
  EXPECT_EQ(auth, "Parser\n" + std::string(kHostExecutionGuidance) +
                      "\n- parses a\n- parses b\nrejects c\nparse(x) is pure");
}

TEST(TaskIdentityTest, LaunchContractOnce) {
  const std::string o =
      visualTaskObjective("t", "", "", {}, {".vscode/launch.json", " .vscode/launch.json "});
  size_t first = o.find("VS Code launch proof contract");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(o.find("VS Code launch proof contract", first + 1), std::string::npos);
  EXPECT_NE(visualTaskObjective("", "", "", {}, {}).find("Writable scope: this card has no"),
            std::string::npos);
  PlannedTask p{.Title = "T", .Instructions = "do it", .Acceptance = {"a", "b"},
                .FilesToEdit = {"x.go"}};
  EXPECT_NE(plannedTaskObjective(p).find("Acceptance criteria:\n- a\n- b\n"), std::string::npos);
}

}  // namespace
}  // namespace tessivane::agentloop
