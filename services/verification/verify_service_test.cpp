#include "services/verification/verify_service.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "services/verification/orchestrator_test_support.h"

namespace tessivane::services {
namespace {

using VerifyServiceTest = testing::OrchestratorFixture;

TEST_F(VerifyServiceTest, AnswersForTheActiveProject) {
  auto o = make();
  VerifyService unwired(o, repo_, nullptr);
  auto err = unwired.Stats(base::Context::Background());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "project resolver not wired");

  data::VerifyFunction f;
  f.SymbolID = "s1";
  f.FilePath = "a.go";
  f.Name = "Run";
  f.QualifiedName = "Server.Run";
  f.LineStart = 12;
  f.State = "failed";
  f.Reason = "Rule evaluation unavailable: timeout";
  ASSERT_TRUE(repo_->Upsert(root_, f));
  VerifyService svc(o, repo_,
                    [this](const base::Context&) -> base::Result<std::string> { return root_; });
  auto states = svc.FunctionStates(base::Context::Background());
  ASSERT_TRUE(states);
  EXPECT_EQ(*states, (std::vector<FunctionState>{{"a.go", "Server.Run", 12, "failed",
                                                  "Rule evaluation unavailable: timeout"}}));
  auto stats = svc.Stats(base::Context::Background());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Failed, 1);
  EXPECT_EQ(stats->Phase, "idle");

  // The agents' status tool reads the same answers through the service.
  auto status = NewVerifyStatusService(std::make_shared<VerifyService>(svc));
  auto answer = VerifyStatusForAgent(base::Context::Background(), status.get(), root_, {});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["failing"], 1);
  EXPECT_EQ((*answer)["phase"], "idle");
  EXPECT_EQ((*answer)["failingFunctions"][0]["name"], "Server.Run");
}

}  // namespace
}  // namespace tessivane::services
