#include "internal/agentloop/task_proof_requirements.h"

#include <gtest/gtest.h>

namespace tessivane::agentloop {
namespace {

using Reqs = std::vector<TaskProofRequirement>;

TEST(TaskProofRequirements, Derivation) {
  auto got = DeriveTaskProofRequirementsWithStaticClauses(
      {"  Check authorization headers ", "Check authorization headers", "   ",
       "Validate the session token before use"},
      {" Validate the session token before use"});
  EXPECT_EQ(got,
            (Reqs{{"Check authorization headers", "security", {"static_rule", "integration_test"}},
                  {"Validate the session token before use", "source_shape", {"static_rule"}}}));
  EXPECT_TRUE(DeriveTaskProofRequirementsWithStaticClauses({" ", ""}, {}).empty());

  auto canon =
      CanonicalTaskProofRequirements({{" c ", "ui", {" ui_test", "static_rule ", "ui_test"}},
                                      {"c", "behavior", {"unit_test"}},
                                      {"c", "ui", {"static_rule", "ui_test"}},
                                      {"", "", {" "}}});
  EXPECT_EQ(canon,
            (Reqs{{"c", "behavior", {"unit_test"}}, {"c", "ui", {"static_rule", "ui_test"}}}));
  EXPECT_EQ(detail::canonicalTaskProofKindStrings({"zeta", "ui_test", "alpha", "static_rule"}),
            (std::vector<std::string>{"static_rule", "ui_test", "alpha", "zeta"}));
}

TEST(TaskProofRequirements, SealValidation) {
  std::vector<ContractClause> sealed = {
      {.ID = "c1", .Text = "Check authorization headers", .Category = "security"},
      {.ID = "c2", .Text = "Show the FAQ as an accordion on the help page", .Category = "ui"}};
  Reqs supplied = {
      {"Show the FAQ as an accordion on the help page",
       "ui",
       {" ui_test", "static_rule", "ui_test "}},
      {"Check authorization headers", "security", {"integration_test", "static_rule"}}};
  struct {
    const char* what;
    std::vector<ContractClause> clauses;
    Reqs supplied;
    std::string want;  // empty: no error
  } cases[] = {
      {"agrees", sealed, supplied, ""},
      {"nothing at all", {}, {}, ""},
      {"requirements without clauses",
       {{.ID = "c", .Text = " "}},
       supplied,
       "proof map validation (coverage_gap): task proof requirements have no sealed contract "
       "clauses"},
      {"clauses without requirements",
       sealed,
       {},
       "proof map validation (coverage_gap): sealed task contract is missing "
       "task.proof_requirements"},
      {"category changed",
       {{.ID = "c1", .Text = "Check authorization headers", .Category = "behavior"}, sealed[1]},
       supplied,
       "proof map validation (tampered): sealed clause \"Check authorization headers\" category "
       "\"behavior\" does not match host category \"security\""},
      {"requirements changed",
       sealed,
       {supplied[0], {"Check authorization headers", "security", {"static_rule"}}},
       "proof map validation (tampered): task.proof_requirements do not match the host-derived "
       "sealed clause policy"},
  };
  for (const auto& c : cases) {
    auto st = ValidateTaskProofRequirementsForSealedClauses(c.clauses, {}, c.supplied);
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace tessivane::agentloop
