#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

std::string words(int n, std::string_view word = "word") {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(word) + " ";
  return out;
}

TEST(VerdictCoherence, OnlyTheAnalysisTailCounts) {
  struct Case {
    std::string name, analysis;
    bool pass;
    std::string reason;
    bool coherent;
  } cases[] = {
      {"tail contradicts a pass", words(60) + "so it fails", true, "Fine.", false},
      {"head of a long analysis is not read", "so it fails " + words(100), true, "Fine.", true},
      {"short analysis is read whole", "so it fails", true, "Fine.", false},
      {"pass phrase on a failure", "", false, "This passes.", false},
      {"one question mark", "", false, "Is the file closed? It is not.", true},
      {"deliberation", "", false, "Wait, the key differs.", false},
      {"plain failure", "the file stays open", false, "The file stays open.", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checkVerdictCoherence(c.analysis, c.pass, c.reason).has_value(), c.coherent)
        << c.name;
}

TEST(VerdictCoherence, HTTPMethodsNamedByRequirementsOnly) {
  struct Case {
    std::string reason;
    bool want;
  } cases[] = {
      {"The endpoint requires using the POST verb.", true},
      {"The POST route was missing.", true},
      {"POST body missing.", false},
      {"A handler for GET is absent.", false},
      {"Requires http delete.", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inferredHTTPMethodRequirement("Lists posts.", false, c.reason, ""), c.want)
        << c.reason;
}

TEST(VerdictCoherence, ErrorDetailsAndIndeterminateVerdicts) {
  EXPECT_EQ(contractVerdictErrorDetail(base::Wrap(errVerdictParse(), "judge rules")),
            "could not parse validation result");
  EXPECT_EQ(contractVerdictErrorDetail(base::Error("model overloaded")), "model overloaded");
  EXPECT_TRUE(isIndeterminateRuleVerdict("x: could not parse validation result"));
  EXPECT_TRUE(isIndeterminateRuleVerdict(kNotConfirmedDetail));
  EXPECT_TRUE(isIndeterminateRuleVerdict("ambiguous verdict (pass/reason disagree)"));
  EXPECT_FALSE(isIndeterminateRuleVerdict("The file stays open."));
  EXPECT_EQ(sanitizeForDetail(" caf\xC3\xA9\tok\x01 \xFF "), "caf\tok");
}

}  // namespace
}  // namespace tessivane::services
