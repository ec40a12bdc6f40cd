#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/agentloop/contract_categories.h"
#include "internal/agentloop/contract_records.h"
#include "internal/agentloop/contract_wording.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

using namespace detail;

std::string B(bool b) {
  return b ? "true" : "false";
}
std::string Lower(std::string_view s) {
  return base::ToLower(s);
}

struct ClauseCase {
  const char* what;
  std::string text;
  std::function<std::string(const std::string&)> check;
  std::string want;
};

const auto kCategory = [](const std::string& c) { return ClassifyContractClauseCategory(c); };
const auto kSourceShape = [](const std::string& c) { return B(isContractSourceShape(c)); };
const auto kTool = [](const std::string& c) { return B(contractToolSelectionDirective(c)); };
const auto kESM = [](const std::string& c) { return B(contractExplicitESMImportRequirement(c)); };
const auto kBare = [](const std::string& c) { return B(contractBareArtifactClause(c)); };
const auto kNamed = [](const std::string& c) {
  return B(contractExplicitNamedArtifactAction(c, Lower(c)));
};
const auto kPageRoute = [](const std::string& c) {
  return B(contractExplicitPageRoutePlacement(c, Lower(c)));
};
const auto kDynamic = [](const std::string& c) {
  return B(contractClauseHasDynamicBehavior(Lower(c)));
};
auto Term(std::string term) {
  return [term](const std::string& c) {
    return B(containsContractProofTerm(Lower(c), {std::string_view(term)}));
  };
}

// The worked examples of clause wording, categories and their predicates.
TEST(ContractClauses, ExamplesTable) {
  const std::vector<ClauseCase> cases = {
      {"possessive author", "The author's name is shown", Term("auth"), "false"},
      {"authorization", "Check authorization headers", Term("auth"), "true"},
      {"add inside address", "store the address", Term("add"), "true"},
      {"write not inside rewrite", "rewrite the loop", Term("write"), "false"},
      {"if needs spaces", "iffy clause", Term(" if "), "false"},
      {"if with spaces", "fail if empty", Term(" if "), "true"},
      {"race without right bound", "no races here", Term("race"), "true"},
      {"named artifact", "Create src/app/page.tsx", kNamed, "true"},
      {"page at literal route", "Create a page at /about", kPageRoute, "true"},
      {"page route with api", "Create a page for /api/users", kPageRoute, "false"},
      {"page search ended by to", "Add a link to the page at /about", kPageRoute, "false"},
      {"bare with dash", "- README.md", kBare, "true"},
      {"bare with bullet", "\xE2\x80\xA2 README.md (seeded)", kBare, "true"},
      {"bare without extension", "README", kBare, "false"},
      {"esm imports", "import { a } from './a.js';\nimport b from 'b'", kESM, "true"},
      {"esm with prose", "import { a } from './a.js';\nimport b from 'b'\nThen render the list",
       kESM, "false"},
      {"tool directive", "Use `ripgrep` for searches", kTool, "true"},
      {"tool with condition", "Use `jq` when the input is empty", kTool, "false"},
      {"literal return", "The function Version() returns '1.2.3' as a literal", kSourceShape,
       "true"},
      {"plain return", "Version returns 1.2.3", kSourceShape, "false"},
      {"path word is not parse", "Fix src/parse.go", kDynamic, "false"},
      {"parse word", "Fix the parse step", kDynamic, "true"},
      {"target rule marker", "  TESSIVANE Target-Rule Recheck: keep the linter green", kCategory,
       "target_rule"},
      {"target rule marker late", "Please: TESSIVANE Target-Rule Recheck: keep the linter green",
       kCategory, "behavior"},
      {"concurrency before security", "Keep thread-safe access to the token cache", kCategory,
       "concurrency"},
      {"negated ui", "The CLI has no UI.", kCategory, "behavior"},
      {"repository layout", "Document the repository layout", kCategory, "behavior"},
      {"faq accordion", "Show the FAQ as an accordion on the help page", kCategory, "ui"},
      {"api faq", "The API returns the FAQ list", kCategory, "api"},
      {"semver", "Reject malformed semver strings", kCategory, "grammar"},
      {"parsed is no grammar token", "The value is parsed twice", kCategory, "behavior"},
      {"route", "Add a route for health checks", kCategory, "api"},
      {"source shape", "Create src/app/page.tsx", kCategory, "source_shape"},
      {"tool is source shape", "Use `ripgrep` for searches", kCategory, "source_shape"},
      {"ownership", "Merging must not alias the input maps", kCategory, "ownership"},
      {"author is not security", "Show the author's name", kCategory, "behavior"},
      {"security", "Validate the session token before use", kCategory, "security"},
      {"api abi", "Keep the exported signature of Version", kCategory, "api_abi"},
      {"empty", "", kCategory, "behavior"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.text), c.want) << c.what << ": " << c.text;
}

TEST(ContractClauses, MinimumProofKinds) {
  struct {
    std::string category;
    std::vector<ProofKind> want;
  } cases[] = {
      {" UI ", {"static_rule", "ui_test"}}, {"api", {"static_rule", "unit_test"}},
      {"", {"static_rule", "unit_test"}},   {"grammar", {"static_rule", "property_test"}},
      {"run_governance", {"static_rule"}},  {"Ownership", {"static_rule", "mutation_probe"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MinimumProofKindsForCategory(c.category), c.want) << c.category;
  EXPECT_EQ(taskProofKindOrder("static_rule"), 0);
  EXPECT_EQ(taskProofKindOrder("api_abi_probe"), 8);
  EXPECT_EQ(taskProofKindOrder("Unit_Test"), 9);
  EXPECT_TRUE(TaskContractRequiresOwnershipMutationEvidence(
      {"Add a route for health checks", "Results never alias the inputs"}));
  EXPECT_FALSE(TaskContractRequiresOwnershipMutationEvidence({"Add a route for health checks"}));
}

TEST(ContractClauses, ProofErrors) {
  auto tampered = NewProofMapValidationError("tampered", "hash differs");
  EXPECT_EQ(tampered.message(), "proof map validation (tampered): hash differs");
  EXPECT_EQ(ProofMapValidationDisposition(base::Wrap(tampered, "seal")), "tampered");
  EXPECT_EQ(ProofMapValidationDisposition(base::Error("plain")), "invalid");
  EXPECT_EQ(NewProofMapValidationError("coverage_gap", "").message(),
            "proof map validation: coverage_gap");

  ContractClause clause{.ID = "c1", .Text = "t", .Category = "behavior", .Sources = {}};
  EXPECT_EQ(*base::Marshal(ToJson(clause)),
            R"({"id":"c1","text":"t","category":"behavior","sources":null})");
  clause.Sources = {{"s", "h"}};
  clause.Span = SourceSpan{.Path = "a.go", .StartLine = 3};
  auto text = *base::Marshal(ToJson(clause));
  EXPECT_EQ(text,
            R"({"id":"c1","text":"t","category":"behavior","sources":[{"id":"s","sha256":"h"}],)"
            R"("span":{"path":"a.go","startLine":3}})");
  EXPECT_EQ(*ContractClauseFromJson(*base::DecodeStrict(text)), clause);
}

}  // namespace
}  // namespace tessivane::agentloop
