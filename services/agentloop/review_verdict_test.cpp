#include "services/agentloop/review_verdict.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/temp_dir.h"
#include "services/agentloop/guard.h"

namespace tessivane::services {
namespace {

class ReviewVerdictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_->SetOutput("task.title", "Greeting endpoint");
    node_->SetOutput("task.acceptance", "GET /hello answers \"hello, world\" with status 200.");
    node_->SetOutput("task.contract", {"The handler never writes to the shared cache."});
  }
  agentloop::ValidationResult run(const std::string& review, nlohmann::json params) {
    (*bb_)["out:t1.review"] = review;
    (*bb_)["out:t1.code"] = "func hello() string { return \"hello, world\" }";
    auto v = newLoopValidators(nullptr, {}, nullptr)->Build("review_verdict", params);
    EXPECT_TRUE(v && *v);
    agentloop::ValidateContext vc{
        .RunID = "r1", .Workdir = dir_.path(), .Node = node_, .Blackboard = bb_};
    auto r = (*v)->Validate(base::Context::Background(), vc);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->Name, "review_verdict");
    EXPECT_EQ(r->Disposition, "");
    return *r;
  }
  base::TempDir dir_{"review-"};
  agentloop::NodePtr node_ = std::make_shared<agentloop::Node>(agentloop::Node{.ID = "t1.gate"});
  std::shared_ptr<nlohmann::json> bb_ =
      std::make_shared<nlohmann::json>(nlohmann::json{{"agentloop/goal", "greet"}});
};

TEST_F(ReviewVerdictTest, VerdictWords) {
  struct Case {
    std::string review;
    bool passed;
    std::string prefix;
  } cases[] = {
      {R"({"verdict":"LGTM"})", false,
       "review JSON has no unambiguous approve/block verdict; retry through visible recovery: "},
      {R"({"verdict":"Approved","block":false})", true, ""},
      {R"({"verdict":"approve","block":true})", false, "review JSON has no unambiguous"},
      {R"({"block":true,"findings":["a","b"]})", false, "review BLOCKED the change:\na\n- b"},
      {R"({"verdict":" None ","findings":"x"})", false, "review JSON has no unambiguous"},
      {R"({"findings":"x"} {"block":false})", true, ""},
      {"no json here", false,
       "review returned a malformed or missing JSON verdict; retry through visible recovery: "},
      {"  ", false, "review produced no structured verdict; retry through visible recovery"},
  };
  for (const auto& c : cases) {
    auto r = run(c.review, nullptr);
    EXPECT_EQ(r.Passed, c.passed) << c.review;
    EXPECT_TRUE(r.Evidence.starts_with(c.prefix)) << c.review << " -> " << r.Evidence;
  }
  // A long finding is clipped.
  auto r = run(nlohmann::json{{"verdict", "block"}, {"findings", std::string(5000, 'x')}}.dump(),
               nullptr);
  EXPECT_EQ(r.Evidence,
            "review BLOCKED the change:\n" + std::string(2000, 'x') + "\n…(review truncated)");
}

TEST_F(ReviewVerdictTest, GroundedBlocksStandUngroundedAreDismissed) {
  const nlohmann::json params{{"require_grounded", true}};
  // The acceptance quoted with curly quotes and the code: the block stands.
  auto both = nlohmann::json{
      {"verdict", "block"},
      {"findings", "the endpoint answers the wrong text"},
      {"citations",
       {{{"source", "acceptance"}, {"quote", "answers \u201chello, world\u201d with status 200"}},
        {{"source", "code (src/h.go)"}, {"quote", "return \"hello, world\""}}}}};
  auto r = run("Review:\n" + both.dump(), params);
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Evidence, "review BLOCKED the change:\nthe endpoint answers the wrong text");

  auto codeOnly = both;
  codeOnly["citations"].erase(0);
  r = run(codeOnly.dump(), params);
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.Evidence,
            "ignored ungrounded reviewer BLOCK so later canvas tasks can execute: no exact "
            "citation matched the user goal or approved task acceptance\nReviewer finding: the "
            "endpoint answers the wrong text");

  // A bare string citation grounds nothing.
  auto bare = both;
  bare["citations"] = {"answers \u201chello, world\u201d with status 200"};
  r = run(bare.dump(), params);
  EXPECT_TRUE(r.Evidence.find("no exact citation matched the user goal/task acceptance or code") !=
              std::string::npos);

  // Without the flag every block stands.
  r = run(codeOnly.dump(), nullptr);
  EXPECT_FALSE(r.Passed);
}

TEST_F(ReviewVerdictTest, OwnershipDemandsAndEnvironmentClaims) {
  const nlohmann::json grounded{{"require_grounded", true}};
  auto ownership =
      nlohmann::json{{"verdict", "block"}, {"findings", {"Ownership evidence is missing"}}};
  auto r = run(ownership.dump(), grounded);
  EXPECT_TRUE(r.Passed);
  EXPECT_TRUE(
      r.Evidence.starts_with("ignored reviewer BLOCK demanding ownership/mutation "
                             "evidence not required by the locked task contract"));
  ownership["findings"] = {"Ownership evidence is missing for the route"};
  r = run(ownership.dump(), grounded);
  EXPECT_TRUE(r.Evidence.starts_with("ignored ungrounded reviewer BLOCK")) << r.Evidence;

  auto env = nlohmann::json{{"verdict", "block"},
                            {"finding_kind", "runtime"},
                            {"findings", {"vitest is not installed, tests will fail"}},
                            {"citations", {{{"source", "test"}, {"quote", "vitest: not found"}}}}};
  r = run(env.dump(), {{"require_execution_evidence", true}});
  EXPECT_TRUE(r.Passed);
  EXPECT_TRUE(r.Evidence.starts_with(
      "ignored unproved execution-environment reviewer BLOCK; downstream deterministic "
      "build/test remains authoritative: "))
      << r.Evidence;
  env["finding_kind"] = "api";
  r = run(env.dump(), {{"require_execution_evidence", true}});
  EXPECT_FALSE(r.Passed);

  auto bad = newLoopValidators(nullptr, {}, nullptr)
                 ->Build("review_verdict", {{"require_grounded", "yes"}});
  EXPECT_FALSE(bad);
}

TEST(ReviewQuotes, Normalisation) {
  EXPECT_EQ(normalizeEvidenceQuote("  a\r\nb\rc\u00a0d \u2018e\u2019 \u201cf\u201d g\u2014h  "),
            "a b c d 'e' \"f\" g-h");
  EXPECT_TRUE(evidenceContainsQuote("x  = 1\n y", "x = 1 y"));
  EXPECT_FALSE(evidenceContainsQuote("abc", "  "));
  EXPECT_EQ(normalizedReviewCitationSource(" Code (src/a.go) "), "code");
  EXPECT_EQ(normalizedReviewCitationSource("Task Contract"), "requirement");
  EXPECT_EQ(normalizedReviewCitationSource("build/test"), "execution");
  EXPECT_EQ(normalizedReviewCitationSource("Other"), "other");
}

}  // namespace
}  // namespace tessivane::services
