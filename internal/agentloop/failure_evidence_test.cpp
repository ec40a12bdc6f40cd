#include "internal/agentloop/failure_evidence.h"

#include <gtest/gtest.h>

#include "internal/agentloop/engine_util_test.h"

namespace tessivane::agentloop {
namespace {

using testing::EngineFixture;

struct FailureFixture : EngineFixture {
  std::unique_ptr<Engine> e;
  FailureFixture() {
    e = *New(MakeConfig());
    e->Graph = std::make_shared<Graph>();
  }
  NodePtr Failed(const std::string& id, const std::string& kind, const std::string& evidence,
                 const std::string& err_class = "deterministic") {
    NodePtr n = *e->Graph->AddNode(Node{.ID = id, .Kind = kind});
    n->Status = StatusFailed;
    n->LastErr = evidence + "\n";
    n->ErrClass = err_class;
    n->SetOutput("evidence", evidence);
    e->emit(Event{.Type = "node_failed", .NodeID = id, .Detail = " " + evidence});
    e->SetBlackboard("flow:last_failed_node", id);
    e->SetBlackboard("flow:last_failure", evidence);
    return n;
  }
};

TEST(FailureEvidenceTest, DeterministicEvidenceOfTheSameTask) {
  FailureFixture f;
  auto n = f.Failed("t1.test", "test", "FAIL src/app.test.ts");
  auto bb = f.e->BlackboardCopy();
  EXPECT_EQ(sameTaskDeterministicFailureEvidence(f.e.get(), "t1.code", bb), "FAIL src/app.test.ts");
  EXPECT_EQ(sameTaskDeterministicFailureEvidence(f.e.get(), "t2.code", bb), "");
  EXPECT_EQ(sameTaskDeterministicFailureEvidence(f.e.get(), "code", bb), "");
  n->LastErr = "something else";
  EXPECT_EQ(sameTaskDeterministicFailureEvidence(f.e.get(), "t1.code", bb), "");

  FailureFixture g;
  g.Failed("t1.rules", "rule", "x");
  EXPECT_EQ(sameTaskDeterministicFailureEvidence(g.e.get(), "t1.code", g.e->BlackboardCopy()), "");
}

TEST(FailureEvidenceTest, NonCodeAndReviewProtocolFailures) {
  FailureFixture f;
  f.Failed("t1.check", "test", "boom", " unsupported_verifier ");
  auto bb = f.e->BlackboardCopy();
  EXPECT_TRUE(sameTaskNonCodeFailure(f.e.get(), "t1.code", bb));
  EXPECT_FALSE(sameTaskNonCodeFailure(f.e.get(), "t2.code", bb));
  EXPECT_FALSE(sameTaskNonCodeFailure(f.e.get(), "code", bb));

  FailureFixture r;
  r.Failed("t1.review-verdict", "rule", "Review produced no structured verdict; try again");
  EXPECT_TRUE(sameTaskReviewProtocolFailure(r.e.get(), "t1.code", r.e->BlackboardCopy()));
  r.e->emit(Event{.Type = "node_failed", .NodeID = "t2.test", .Detail = "x"});
  EXPECT_FALSE(sameTaskReviewProtocolFailure(r.e.get(), "t1.code", r.e->BlackboardCopy()));
}

TEST(FailureEvidenceTest, StructuredVerdictRequired) {
  FailureFixture f;
  NodePtr rev =
      *f.e->Graph->AddNode(Node{.ID = "t3.review", .Kind = "action", .Agent = "reviewer"});
  ASSERT_TRUE(f.e->Graph->AddNode(Node{.ID = "t3.review-verdict",
                                       .Kind = "rule",
                                       .Spec = {{"validator", {{"type", " review_verdict "}}}}}));
  EXPECT_TRUE(reviewActionRequiresStructuredVerdict(f.e.get(), rev));
  rev->Permission = "read-write";
  EXPECT_FALSE(reviewActionRequiresStructuredVerdict(f.e.get(), rev));
}

TEST(FailureEvidenceTest, EvidenceNamesPath) {
  struct {
    const char* evidence;
    const char* path;
    bool want;
  } cases[] = {
      {"FAIL src/app.test.ts", "src/app.test.ts", true},
      {"FAIL src/app.test.ts", "app.test.ts", false},
      {"FAIL src/app.test.ts", "src/app.test.tsx", false},
      {"FAIL src/app.test.tsx", "src/app.test.ts", false},
      {"see src/a.ts.", "src/a.ts", true},
      {"at file:///w/src/a.ts:3", "src/a.ts", true},
      {"at /w/src/a.ts:3", "./src/a.ts", true},
      {"cannot find module './src/lib/util'", "src/lib/util.ts", true},
      {"../x failed", "../x", false},
      {"/etc/passwd", "/etc/passwd", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(deterministicEvidenceNamesWorkspacePath("/w", c.evidence, c.path), c.want)
        << c.evidence << " / " << c.path;
  auto aliases = deterministicEvidencePathAliases("/w", "src/a.ts");
  ASSERT_FALSE(aliases.empty());
  EXPECT_EQ(aliases.front(), "file://localhost/w/src/a.ts");
}

}  // namespace
}  // namespace tessivane::agentloop
