#include "internal/agentloop/probe_requirements.h"

#include <gtest/gtest.h>

#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

std::vector<std::string> Ids(const std::vector<ContractProbeRequirement>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(r.ID);
  return out;
}

TEST(ProbeRequirements, Generation) {
  struct {
    const char* text;
    const char* category;
    const char* kind;
    std::vector<std::string> want;
  } cases[] = {
      {"The prefix must be 2-4 letters",
       " Grammar ",
       "property_test",
       {"grammar-prefix-duplicate-marker", "grammar-prefix-empty-or-missing",
        "grammar-prefix-invalid-character", "grammar-prefix-numeric-or-length-boundary",
        "grammar-valid-representative"}},
      {"The prefix must be 2-4 letters", "grammar", "Property_Test", {}},
      {"The CLI must be thread-safe under parallel workers",
       "",
       "race_test",
       {"concurrency-bounded-overlap", "concurrency-shared-state-race"}},
      {"Requests run one after another", "concurrency", "race_test", {}},
      {"Merge the base and override maps without aliasing",
       "ownership",
       "mutation_probe",
       {"ownership-first-input-only-roundtrip", "ownership-overlapping-roundtrip",
        "ownership-second-input-only-roundtrip"}},
      {"Clone returns an independent copy",
       "ownership",
       "mutation_probe",
       {"ownership-single-input-roundtrip"}},
      {"Keep the method on Server as a receiver",
       "api_abi",
       "api_abi_probe",
       {"api-exact-public-signature", "api-external-consumer-compile",
        "api-receiver-method-shape"}},
      {"Reject malformed input",
       "grammar",
       "property_test",
       {"grammar-empty-or-missing", "grammar-invalid-character", "grammar-valid-representative"}},
      {"Keep the exported names", "api_abi", "unit_test", {}},
  };
  for (const auto& c : cases) {
    ContractClause clause{.ID = "c", .Text = c.text, .Category = c.category};
    auto got = ContractProbeRequirementsForClause(clause, c.kind);
    EXPECT_EQ(Ids(got), c.want) << c.text << " / " << c.kind;
    EXPECT_TRUE(ValidateContractProbeRequirements(clause, c.kind, got).has_value()) << c.text;
  }
  ContractClause prefix{.ID = "c", .Text = "The prefix must be 2-4 letters", .Category = "grammar"};
  auto reqs = ContractProbeRequirementsForClause(prefix, "property_test");
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].Component, "prefix");
  EXPECT_EQ(reqs[0].Description,
            "exercise a duplicated marker, prefix, or suffix on the prefix component");
  EXPECT_EQ(reqs[4].Component, "");
}

TEST(ProbeRequirements, GrammarComponents) {
  auto comps = detail::contractGrammarComponents("the release tag and the patch segment");
  ASSERT_EQ(comps.size(), 3u);
  EXPECT_EQ(comps[0].Phrase, "patch segment");
  EXPECT_EQ(comps[1].Phrase, "release");
  EXPECT_EQ(comps[2].Phrase, "tag");
  EXPECT_EQ(comps[1].Window, "release tag");
  EXPECT_EQ(detail::contractGrammarComponentSlug(comps[0].Phrase), "patch-segment");
  EXPECT_EQ(detail::contractGrammarComponents("the version string prefix")[0].Phrase, "prefix");

  auto five =
      detail::contractGrammarComponents("each tag, label, field, section and token must be valid");
  ASSERT_EQ(five.size(), 4u);
  EXPECT_EQ(five[0].Phrase, "field");
  EXPECT_EQ(five[3].Phrase, "tag");

  EXPECT_TRUE(detail::contractGrammarHasNumericBoundary("at most 3 dots"));
  EXPECT_FALSE(detail::contractGrammarHasNumericBoundary("1. dots only\n2) no more"));
  EXPECT_EQ(ContractProbeComponentHead(" patch segment "), "segment");
  EXPECT_EQ(ContractProbeComponentDiscriminator("build metadata field"), "build metadata");
  EXPECT_TRUE(ContractProbeAbstractRoleComponent(" prefix "));
  EXPECT_FALSE(ContractProbeAbstractRoleComponent("version prefix"));
}

TEST(ProbeRequirements, Validation) {
  ContractClause prefix{.ID = "c", .Text = "The prefix must be 2-4 letters", .Category = "grammar"};
  auto reqs = ContractProbeRequirementsForClause(prefix, "property_test");
  auto shuffled = reqs;
  std::reverse(shuffled.begin(), shuffled.end());
  for (auto& r : shuffled) r.ID = "  " + r.ID + " ", r.Description += "\t";
  EXPECT_TRUE(ValidateContractProbeRequirements(prefix, "property_test", shuffled).has_value());

  auto cased = reqs;
  cased[0].Component = "Prefix";
  auto err = ValidateContractProbeRequirements(prefix, "property_test", cased);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(),
            "generated probe requirement 0 = {ID:grammar-prefix-duplicate-marker "
            "Description:exercise a duplicated marker, prefix, or suffix on the prefix component "
            "Component:Prefix}, want {ID:grammar-prefix-duplicate-marker Description:exercise a "
            "duplicated marker, prefix, or suffix on the prefix component Component:prefix}");
  reqs.pop_back();
  err = ValidateContractProbeRequirements(prefix, "property_test", reqs);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "has 4 generated probe requirements, want 5");

  // Entries equal in id and description are ordered by their component as well.
  std::vector<ContractProbeRequirement> twins = {{"x", "d", "b"}, {"x", "d", "a"}};
  auto canon = CanonicalContractProbeRequirements(twins);
  EXPECT_EQ(canon[0].Component, "a");
  EXPECT_EQ(CanonicalContractProbeRequirements({twins[1], twins[0]}), canon);
}

}  // namespace
}  // namespace tessivane::agentloop
