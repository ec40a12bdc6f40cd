#include <gtest/gtest.h>

#include "internal/agentloop/engine_util_test.h"
#include "internal/agentloop/validators.h"

namespace tessivane::agentloop {
namespace {

using testing::EngineFixture;
using testing::kBg;

// A model that answers every call with a fixed text and keeps the requests.
class JudgeLLM : public LLM {
 public:
  std::string answer;
  std::vector<CompletionRequest> requests;
  base::Result<CompletionResponse> Complete(const base::Context&,
                                            const CompletionRequest& req) override {
    requests.push_back(req);
    return CompletionResponse{.Text = answer};
  }
  std::string Name() const override { return "judge"; }
};

// A validator whose verdict is given.
class FixedValidator : public Validator {
 public:
  ValidationResult verdict;
  std::string Name() const override { return "fixed"; }
  base::Result<ValidationResult> Validate(const base::Context&, const ValidateContext&) override {
    return verdict;
  }
};

TEST(ValidationExecutor, VerdictsBecomeNodeOutcomes) {
  struct Case {
    std::string name;
    nlohmann::json spec;
    ValidationResult verdict;  // for the "fixed" type
    std::string judge;         // the judge model's reply
    std::string err;           // executor error, empty when none
    std::string status, errClass;
    nlohmann::json refs;  // expected "artifact_refs" (null: removed)
  };
  const std::vector<Case> cases = {
      {"invalid spec",
       nullptr,
       {},
       "",
       "agentloop: node v has invalid ValidationSpec: unexpected end of JSON input",
       "",
       "",
       nullptr},
      {"unknown type",
       {{"validator", {{"type", "lint"}}}},
       {},
       "",
       "agentloop: unknown validator type \"lint\"",
       "",
       "",
       nullptr},
      {"refs and pass",
       {{"validator", {{"type", "fixed"}}}},
       {.Passed = true, .Evidence = "fine", .ArtifactRefs = {" b ", "a", "", "b"}},
       "",
       "",
       "passed",
       "old",
       {"a", "b"}},
      {"unsupported verifier",
       {{"validator", {{"type", "fixed"}}}},
       {.Passed = false, .Evidence = "no tool", .Disposition = "unsupported_verifier"},
       "",
       "",
       "failed",
       "verification_unavailable",
       nullptr},
      {"other disposition",
       {{"validator", {{"type", "fixed"}}}},
       {.Passed = false, .Evidence = "x", .Disposition = "weird"},
       "",
       "",
       "failed",
       "default",
       nullptr},
      {"judge passes",
       {{"validator",
         {{"type", "llm_judge"},
          {"params", {{"criteria", "is it done"}, {"subject_key", "out:a"}}}}}},
       {},
       "Pass: fine\nreasons",
       "",
       "passed",
       "old",
       nullptr},
      {"judge fails",
       {{"validator",
         {{"type", "llm_judge"}, {"params", {{"criteria", "c"}, {"subject_key", "out:a"}}}}}},
       {},
       "FAIL\nno",
       "",
       "failed",
       "default",
       nullptr},
  };
  for (const auto& c : cases) {
    EngineFixture fx;
    auto judge = std::make_shared<JudgeLLM>();
    judge->answer = c.judge;
    auto cfg = fx.MakeConfig();
    cfg.LLM = judge;
    auto e = *New(cfg);
    auto fixed = std::make_shared<FixedValidator>();
    fixed->verdict = c.verdict;
    e->Validators->Register(
        "fixed", [fixed](const nlohmann::json&) -> base::Result<std::shared_ptr<Validator>> {
          return std::shared_ptr<Validator>(fixed);
        });
    e->SetBlackboard("out:a", "the subject");
    auto n = *e->Graph->AddNode(Node{.ID = "v", .Kind = "test", .Agent = "  ", .Model = " m1 "});
    n->Spec = c.spec;
    n->ErrClass = "old";
    ExecContext ec;
    ec.Engine = e.get();
    ec.Node = n;
    auto st = execValidation(kBg, ec);
    if (!c.err.empty()) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.err) << c.name;
      EXPECT_EQ(n->Status, StatusPending) << c.name;
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(n->Status, c.status) << c.name;
    EXPECT_EQ(n->ErrClass, c.errClass) << c.name;
    EXPECT_EQ(n->Out("artifact_refs"), c.refs) << c.name;
    if (c.status == "passed") {
      EXPECT_EQ(n->LastErr, "") << c.name;
    }
    if (c.status == "failed") {
      EXPECT_EQ(n->LastErr, n->OutputText("evidence")) << c.name;
    }
    if (!c.judge.empty()) {
      ASSERT_EQ(judge->requests.size(), 1u) << c.name;
      EXPECT_EQ(judge->requests[0].Model, "m1");
      EXPECT_EQ(judge->requests[0].Meta.value("role", ""), "validator");
      EXPECT_NE(judge->requests[0].Messages[0].Content.find("Subject:\nthe subject"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tessivane::agentloop
