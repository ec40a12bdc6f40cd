// The "verify_self_check" gate as the run's validator registry builds it: the baseline taken at
// the run's start excuses old failures, a function that fails only now blocks the task.
#include <gtest/gtest.h>

#include <mutex>

#include "services/agentloop/guard.h"
#include "services/verification/verify_self_check.h"

namespace tessivane::services {
namespace {

TEST(VerifySelfCheckGate, BlocksANewFailureAndPassesOneInTheBaseline) {
  std::mutex mu;
  nlohmann::json failing = nlohmann::json::array(
      {{{"file", "src/old.ts"}, {"name", "Old.parse"}, {"line", 4}, {"reason", "throws"}}});
  std::vector<std::vector<std::string>> asked;
  loopValidatorOptions opts;
  opts.VerifyStatus = [&](const base::Context&, const std::string& root,
                          const std::vector<std::string>& paths) -> base::Result<nlohmann::json> {
    std::lock_guard lk(mu);
    EXPECT_EQ(root, "/ws");
    asked.push_back(paths);
    return nlohmann::json{
        {"available", true}, {"failing", failing.size()}, {"failingFunctions", failing}};
  };
  auto reg = newLoopValidators(nullptr, {}, nullptr, {opts});

  auto graph = std::make_shared<agentloop::Graph>();
  agentloop::Node code{.ID = "t1.code"};
  code.SetOutput("task.id", "t1");
  ASSERT_TRUE(graph->AddNode(code));
  auto node = std::make_shared<agentloop::Node>(agentloop::Node{.ID = "t1.check"});
  node->SetOutput("task.id", "t1");
  agentloop::ValidateContext vc{.RunID = "r1",
                                .Workdir = "/ws",
                                .Node = node,
                                .Graph = graph,
                                .Blackboard = std::make_shared<nlohmann::json>(nlohmann::json{
                                    {"touched:t1.code", {"src/old.ts", "src/new.ts"}}})};

  captureVerificationBaseline(base::Context::Background(), opts.VerifyStatus, &vc);
  EXPECT_EQ((*vc.Blackboard)["baseline:failing_verify"], nlohmann::json({"src/old.ts::Old.parse"}));

  auto gate = reg->Build("verify_self_check", nlohmann::json{{"ignored", true}});
  ASSERT_TRUE(gate && *gate);
  auto pass = (*gate)->Validate(base::Context::Background(), vc);
  ASSERT_TRUE(pass);
  EXPECT_TRUE(pass->Passed) << pass->Evidence;
  EXPECT_EQ(pass->Evidence,
            "verification engine reports no NEW failing functions across 2 changed file(s) "
            "(pre-existing failures are excluded)");

  {
    std::lock_guard lk(mu);
    failing.push_back(
        {{"file", "src/new.ts"}, {"name", "New.sum"}, {"line", 9}, {"reason", "adds one twice"}});
  }
  auto blocked = (*gate)->Validate(base::Context::Background(), vc);
  ASSERT_TRUE(blocked);
  EXPECT_FALSE(blocked->Passed);
  EXPECT_EQ(blocked->Disposition, "rule_violation");
  EXPECT_NE(blocked->Evidence.find("\n  - New.sum (src/new.ts): adds one twice\n"),
            std::string::npos)
      << blocked->Evidence;
  EXPECT_EQ(blocked->Evidence.find("Old.parse"), std::string::npos);

  std::lock_guard lk(mu);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_TRUE(asked[0].empty());
  EXPECT_EQ(asked[1], (std::vector<std::string>{"src/new.ts", "src/old.ts"}));
}

}  // namespace
}  // namespace tessivane::services
