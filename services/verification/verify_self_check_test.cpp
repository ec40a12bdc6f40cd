#include "services/verification/verify_self_check.h"

#include <gtest/gtest.h>

namespace tessivane::services {
namespace {

nlohmann::json answerWith(nlohmann::json failing) {
  return {
      {"available", true}, {"failing", failing.size()}, {"failingFunctions", std::move(failing)}};
}

nlohmann::json entry(std::string file, std::string name, std::string reason) {
  return {{"file", std::move(file)},
          {"name", std::move(name)},
          {"line", 3},
          {"reason", std::move(reason)}};
}

agentloop::ValidateContext validation(nlohmann::json board = nlohmann::json::object()) {
  return agentloop::ValidateContext{
      .RunID = "r1",
      .Workdir = "/w",
      .Blackboard = std::make_shared<nlohmann::json>(std::move(board))};
}

TEST(VerifySelfCheck, BlockingFindingsSkipBaselineSuspectedAndPlaceholders) {
  auto suspected = entry("a.ts", "A.sus", "odd");
  suspected["state"] = "SusPected";
  auto answer = answerWith({entry("b.ts", "B.load", "throws on empty input"),
                            entry("a.ts", "A.old", "a new reason for an old failure"),
                            suspected,
                            entry("a.ts", "A.stub", "body is a Placeholder"),
                            entry("", "lonely", "no path"),
                            entry("c.ts", "C.quiet", ""),
                            {{"file", "d.ts"}, {"name", "D.nil"}},
                            "not an entry"});
  std::set<std::string> baseline = {"a.ts::A.old"};
  EXPECT_EQ(
      blockingVerifyFindings(answer, baseline),
      (std::vector<std::string>{"  - B.load (b.ts): throws on empty input", "  - C.quiet (c.ts)",
                                "  - D.nil (d.ts)", "  - lonely: no path"}));
  // The literal "failing" list is not read: the status answer carries a count there.
  EXPECT_TRUE(blockingVerifyFindings({{"failing", {entry("x", "y", "z")}}}, {}).empty());
}

TEST(VerifySelfCheck, BaselineIsCapturedAndReadInOneKeyForm) {
  VerifyCheckFunc check =
      [](const base::Context&, const std::string& root,
         const std::vector<std::string>& paths) -> base::Result<nlohmann::json> {
    EXPECT_EQ(root, "/w");
    EXPECT_TRUE(paths.empty());
    return answerWith(
        {entry(" b.ts ", "B.f", "x"), entry("a.ts", "A.f ", "y"), {{"reason", "no names"}}});
  };
  auto vc = validation();
  captureVerificationBaseline(base::Context::Background(), check, &vc);
  // An entry without a name and a path gives no key.
  EXPECT_EQ((*vc.Blackboard)["baseline:failing_verify"],
            nlohmann::json({"a.ts::A.f", "b.ts::B.f"}));
  EXPECT_EQ(baselineFailingVerify(&vc), (std::set<std::string>{"a.ts::A.f", "b.ts::B.f"}));

  // A failing check or none stores an empty list.
  VerifyCheckFunc down = [](const base::Context&, const std::string&,
                            const std::vector<std::string>&) -> base::Result<nlohmann::json> {
    return base::Fail("engine down");
  };
  captureVerificationBaseline(base::Context::Background(), down, &vc);
  EXPECT_EQ((*vc.Blackboard)["baseline:failing_verify"], nlohmann::json::array());
  captureVerificationBaseline(base::Context::Background(), nullptr, &vc);
  EXPECT_EQ((*vc.Blackboard)["baseline:failing_verify"], nlohmann::json::array());
  captureVerificationBaseline(base::Context::Background(), check, nullptr);

  // A stored list of mixed values is matched on the printed, trimmed form of each item.
  auto mixed = validation({{"baseline:failing_verify", {" a.ts::A.f ", 42, true, nullptr}}});
  EXPECT_EQ(baselineFailingVerify(&mixed),
            (std::set<std::string>{"42", "<nil>", "a.ts::A.f", "true"}));
  EXPECT_TRUE(baselineFailingVerify(nullptr).empty());
  EXPECT_EQ(verifyFindingKey(" p ", " q "), "p::q");
}

TEST(VerifySelfCheck, PassesWithAReasonWheneverTheEngineCannotBeAsked) {
  auto files = [](const agentloop::ValidateContext&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"a.ts", "b.ts"};
  };
  auto answering = [](nlohmann::json answer) -> VerifyCheckFunc {
    return [answer](const base::Context&, const std::string&,
                    const std::vector<std::string>&) -> base::Result<nlohmann::json> {
      return answer;
    };
  };
  auto run = [](VerifyCheckFunc check, TaskChangedFilesFunc changed) {
    auto v = newVerifySelfCheckValidator(std::move(check), std::move(changed));
    EXPECT_EQ(v->Name(), "verify_self_check");
    auto vc = validation();
    auto r = v->Validate(base::Context::Background(), vc);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->Name, "verify_self_check");
    return *r;
  };
  struct Case {
    VerifyCheckFunc check;
    TaskChangedFilesFunc changed;
    std::string evidence;
  } cases[] = {
      {nullptr, files,
       "verification engine is not wired into this run; the self-check could not be performed "
       "(this is not a pass of the code)"},
      {answering({}),
       [](const agentloop::ValidateContext&) -> base::Result<std::vector<std::string>> {
         return base::Fail("contract/rules validation requires a run id");
       },
       "could not resolve this task's changed files, so the self-check was not performed: "
       "contract/rules validation requires a run id"},
      {[](const base::Context&, const std::string&, const std::vector<std::string>&)
           -> base::Result<nlohmann::json> { return base::Fail("connection refused"); },
       files,
       "the verification engine could not be reached, so the self-check was not performed: "
       "connection refused"},
      {answering({{"available", false}, {"note", "watching another checkout "}}), files,
       "the verification engine is unavailable for this workspace, so the self-check was not "
       "performed. watching another checkout"},
      {answering({{"available", false}, {"note", 7}}), files,
       "the verification engine is unavailable for this workspace, so the self-check was not "
       "performed."},
      {answering({{"available", "false"}, {"failingFunctions", nlohmann::json::array()}}), files,
       "verification engine reports no NEW failing functions across 2 changed file(s) "
       "(pre-existing failures are excluded)"},
  };
  for (const auto& c : cases) {
    auto r = run(c.check, c.changed);
    EXPECT_TRUE(r.Passed) << c.evidence;
    EXPECT_EQ(r.Evidence, c.evidence);
    EXPECT_EQ(r.Disposition, "");
  }

  auto blocked = run(answering(answerWith({entry("b.ts", "B.f", "drops the last item"),
                                           entry("a.ts", "A.f", "returns null")})),
                     files);
  EXPECT_FALSE(blocked.Passed);
  EXPECT_EQ(blocked.Disposition, "rule_violation");
  EXPECT_EQ(blocked.Evidence,
            "The verification engine \u2014 the same one that gates the merge \u2014 rejects "
            "changes THIS TASK introduced:\n  - A.f (a.ts): returns null\n  - B.f (b.ts): drops "
            "the last item\nFix these before review. Each names the exact function and why the "
            "engine refused it. Failures that predate this run are excluded and are not yours to "
            "fix.");
}

}  // namespace
}  // namespace tessivane::services
