#include "internal/agentloop/compact.h"

#include <gtest/gtest.h>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/engine_util_test.h"

namespace tessivane::agentloop {
namespace {

using testing::EngineFixture;
using testing::kBg;
using testing::ScriptedLLM;

std::string Block(int n, const std::string& node, const std::string& evidence) {
  return "--- attempt " + std::to_string(n) + " · " + node + " ---\n" + evidence + "\n";
}

TEST(Compact, HeadTailClamp) {
  const std::string text(10000, 'a');
  EXPECT_EQ(
      headTailClamp(text, 1000, 3000),
      std::string(1000, 'a') + "\n…(compacted: 6000 chars elided)…\n" + std::string(3000, 'a'));
  std::string mb = std::string(999, 'a') + "é" + std::string(8999, 'b');
  const auto c = headTailClamp(mb, 1000, 3000);
  EXPECT_TRUE(c.starts_with(std::string(999, 'a') + "é\n…(compacted: 5999 chars elided)"))
      << c.substr(0, 1100);
  EXPECT_EQ(headTailClamp("short", 1000, 3000), "short");
}

TEST(Compact, ProjectionsAndCanonicalWrites) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  e->setCanonicalOutput("n", "full output");
  e->SetBlackboard(promptProjectionKey("out:n"), "short");
  e->SetBlackboard("flow:failures", "ledger");
  e->SetBlackboard(promptProjectionKey("flow:failures"), "digest");
  auto p = e->PromptBlackboardCopy();
  EXPECT_EQ(p["out:n"], "short");
  EXPECT_EQ(p["flow:failures"], "digest");
  EXPECT_EQ(e->BlackboardValue("out:n"), "full output");
  e->setCanonicalOutput("n", "newer output");
  EXPECT_EQ(e->PromptBlackboardCopy()["out:n"], "newer output");
}

TEST(Compact, DigestGroupsRepeatsAndNamesFiles) {
  std::string ledger = "preamble ignored\n";
  ledger += Block(1, "t1.test", "FAIL at pkg/x/parser.go:10: want 3 got 4");
  ledger += Block(2, "t1.test",
                  "REPEAT FAILURE (seen 2×): same again\nFAIL at pkg/x/parser.go:12: want 5 got 6");
  ledger += Block(3, "t1.lint", "unused import in src/a.ts");
  ledger += Block(4, "t1.test", "FAIL at pkg/x/parser.go:99: want 1 got 2");
  ledger += Block(5, "t1.empty", "");
  auto d = BuildContextDigest(ledger);
  ASSERT_EQ(d.Failures.size(), 2u);
  EXPECT_EQ(d.Failures[0].Count, 3);
  EXPECT_TRUE(d.Failures[0].Repeat);
  EXPECT_EQ(d.Failures[0].Evidence, "FAIL at pkg/x/parser.go:99: want 1 got 2");
  EXPECT_EQ(d.Files, (std::vector<std::string>{"pkg/x/parser.go", "src/a.ts"}));
  EXPECT_EQ(d.Gates, (std::vector<std::string>{"t1.test", "t1.lint"}));
  EXPECT_EQ(d.Newest, "");
  EXPECT_EQ(
      d.Render(),
      "## FAILURES (4 attempt(s), 2 distinct)\n"
      "- 3× t1.test: FAIL at pkg/x/parser.go:99: want 1 got 2  [REPEAT]\n"
      "- 1× t1.lint: unused import in src/a.ts\n"
      "\n## CODE CONTEXT\n- Files: pkg/x/parser.go, src/a.ts\n- Gates seen: t1.test, t1.lint\n");
  EXPECT_EQ(BuildContextDigest("no headers here").Render(), "");
}

TEST(Compact, Distillation) {
  auto model = std::make_shared<ScriptedLLM>("architect");
  std::string learned;
  for (int i = 1; i <= 7; ++i)
    learned += std::string(i == 2 ? "\"  \"," : "") + "\"l" + std::to_string(i) + "\",";
  learned.pop_back();
  model->Reply(
      {.Text = "Sure! {\"learned\":[" + learned + "],\"forward\":[\"do x\"]} hope it helps"});
  auto d = DistillContextDigest(kBg, model, BuildContextDigest(Block(1, "a", "boom")));
  EXPECT_EQ(d.Learned, (std::vector<std::string>{"l1", "l2", "l3", "l4", "l5"}));
  EXPECT_EQ(d.Forward, std::vector<std::string>{"do x"});
  model->Reply({.Text = "not json"});
  d = DistillContextDigest(kBg, model, BuildContextDigest(Block(1, "a", "boom")));
  EXPECT_TRUE(d.Learned.empty());
}

TEST(Compact, UnderPressureThreshold) {
  struct Case {
    size_t bytes;
    bool compacts;
  };
  for (const auto& c : std::vector<Case>{{22500, true}, {22497, false}, {30000, true}}) {
    EngineFixture fx;
    auto cfg = fx.MakeConfig();
    std::string ledger;
    for (int i = 1; ledger.size() < 2000; ++i) ledger += Block(i, "t1.test", "same failure");
    cfg.SharedContext = std::string(c.bytes - ledger.size(), 's');
    auto e = *New(cfg);
    e->promptCeiling = [](std::string_view) { return 10000; };
    e->SetBlackboard("flow:failures", ledger);
    EXPECT_EQ(e->CompactUnderPressure(kBg, "t1.code", "m"), c.compacts) << c.bytes;
    if (c.compacts) {
      EXPECT_FALSE(
          e->BlackboardValue(promptProjectionKey("flow:failures")).get<std::string>().empty());
      EXPECT_EQ(e->EventLog().back().Type, "context_compacted");
      // Nothing new since: no second compaction.
      EXPECT_FALSE(e->CompactUnderPressure(kBg, "t1.code", "m"));
    }
  }
}

TEST(Compact, CompactNode) {
  struct Case {
    std::string name;
    nlohmann::json spec;
    std::string status, err;
  };
  const std::vector<Case> cases = {
      {"task outputs", {{"prompt_outputs", {"*"}}}, "passed", ""},
      {"nothing to save",
       {{"prompt_output", "small"}},
       "failed",
       "compaction saved 0 of 5 chars (< 20%) — context is already tight; a retry would "
       "overflow again"},
      {"nothing to save, noop allowed",
       {{"prompt_output", "small"}, {"allow_noop", true}},
       "passed",
       ""},
  };
  for (const auto& c : cases) {
    EngineFixture fx;
    auto e = *New(fx.MakeConfig());
    e->setCanonicalOutput("t1.a", std::string(20000, 'a'));
    e->setCanonicalOutput("t2.b", std::string(20000, 'b'));
    e->setCanonicalOutput("plain", std::string(20000, 'p'));
    e->setCanonicalOutput("t1.small", "small");
    auto n = *e->Graph->AddNode(Node{.ID = "t1.compact", .Kind = "compact"});
    n->Spec = c.spec;
    ExecContext ec;
    ec.Engine = e.get();
    ec.Node = n;
    ASSERT_TRUE(execCompact(kBg, ec));
    EXPECT_EQ(n->Status, c.status) << c.name;
    EXPECT_EQ(n->LastErr, c.err) << c.name;
    if (c.name == "task outputs") {
      EXPECT_EQ(n->Out("prompt_outputs"),
                (nlohmann::json{"out:plain", "out:t1.a", "out:t1.small"}));
      auto p = e->PromptBlackboardCopy();
      EXPECT_TRUE(p["out:t1.a"].get<std::string>().find("chars elided") != std::string::npos);
      EXPECT_EQ(p["out:t2.b"], std::string(20000, 'b'));
      EXPECT_EQ(e->BlackboardValue("out:t1.a"), std::string(20000, 'a'));
    }
    if (c.name == "nothing to save, noop allowed") {
      EXPECT_EQ(n->Out("no_op"), true);
    }
  }
}

}  // namespace
}  // namespace tessivane::agentloop
