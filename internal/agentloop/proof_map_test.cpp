#include "internal/agentloop/proof_map.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/base/json.h"

namespace tessivane::agentloop {
namespace {

SealedTaskContract Seal() {
  auto seal = SealTaskContract(
      "run-1", "t1",
      {{.ID = "c1", .Text = "Keep it fast", .Category = "behavior", .Sources = {{"a.go", "ha"}}},
       {.ID = "c2", .Text = "Stay small", .Category = "behavior", .Sources = {{"b.go", "hb"}}}},
      {});
  EXPECT_TRUE(seal.has_value());
  return *seal;
}

struct Inputs {
  std::vector<SourceSnapshot> sources = {{"b.go", "hb"}, {"a.go", "ha"}};
  std::vector<AffectedSymbol> symbols = {{.ID = "sym/Fast",
                                          .Path = "a.go",
                                          .SHA256 = "s1",
                                          .Callers = {{"sym/Main", "main.go", "m1"}}}};
  std::vector<RuleBinding> rules = {{.ID = "r1", .SHA256 = "rh", .Span = {.Path = "rules.md"}}};
  std::vector<ClauseProof> proofs = {
      {.ID = "p2",
       .ClauseID = "c2",
       .RuleIDs = {"r1"},
       .SymbolIDs = {"sym/Fast"},
       .Kind = "unit_test",
       .Status = "passed",
       .Evidence = {{"e1", "a_test.go", "eh", "passed", std::nullopt}}},
      {.ID = "p1",
       .ClauseID = "c1",
       .RuleIDs = {"r1"},
       .SymbolIDs = {"sym/Fast"},
       .Kind = "unit_test",
       .Status = "passed",
       .Evidence = {{"e1", "a_test.go", "eh", "passed", std::nullopt}}}};
  VerifierProfile verifier = {"verifier", "1.0", ""};
  AttestationRef attestation = {"att.json", "ah", "", ""};

  base::Result<ProofMap> Build(const SealedTaskContract& seal) const {
    return NewProofMap(seal, sources, symbols, rules, proofs, verifier, attestation);
  }
};

std::string Outcome(const base::Status& st) {
  if (st) return "ok";
  return ProofMapValidationDisposition(st.error()) + ": " + st.error().message();
}

TEST(ProofMap, BuildAndValidate) {
  auto seal = Seal();
  Inputs in;
  auto map = in.Build(seal);
  ASSERT_TRUE(map.has_value()) << map.error().message();
  ProofMapValidationOptions fresh{.FreshSources = {{"a.go", "ha"}, {"b.go", "hb"}},
                                  .RequireRuleBindings = true};
  EXPECT_EQ(Outcome(ValidateProofMap(seal, *map, fresh)), "ok");

  // Stored and read back, the map still validates.
  auto read = ProofMapFromJson(*base::DecodeStrict(*base::Marshal(ToJson(*map))));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, *map);

  auto stale = fresh;
  stale.FreshSources[1].SHA256 = "hb2";
  EXPECT_EQ(Outcome(ValidateProofMap(seal, *map, stale)),
            "stale_source: proof map validation (stale_source): fresh snapshot \"b.go\" changed "
            "(hb2 != hb)");
  auto missing = fresh;
  missing.FreshSources.pop_back();
  EXPECT_EQ(Outcome(ValidateProofMap(seal, *map, missing)),
            "missing_source: proof map validation (missing_source): fresh snapshot missing "
            "\"b.go\"");
  EXPECT_EQ(Outcome(ValidateProofMap(seal, *map, {.RequireRuleBindings = true})),
            "missing_source: proof map validation (missing_source): fresh source snapshot set is "
            "empty");

  auto unbound = *map;
  unbound.ContractSealSHA256 = "sha256:other";
  unbound.ProofMapSHA256 = "";
  EXPECT_EQ(Outcome(ValidateProofMap(seal, unbound, fresh)),
            "tampered: proof map validation (tampered): proof map is not bound to this sealed "
            "task contract");
  auto edited = *map;
  edited.Proofs[0].Evidence[0].SHA256 = "eh2";
  EXPECT_EQ(ProofMapValidationDisposition(ValidateProofMap(seal, edited, fresh).error()),
            "tampered");

  Inputs no_rules;
  for (auto& p : no_rules.proofs) p.RuleIDs.clear();
  auto loose = no_rules.Build(seal);
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(Outcome(ValidateProofMap(seal, *loose, fresh)),
            "coverage_gap: proof map validation (coverage_gap): proof \"p1\" has no bound rule");
}

TEST(ProofMap, DigestIgnoresOrderAndPadding) {
  auto seal = Seal();
  Inputs in;
  auto base_map = in.Build(seal);
  ASSERT_TRUE(base_map.has_value());

  Inputs shuffled = in;
  std::reverse(shuffled.sources.begin(), shuffled.sources.end());
  std::reverse(shuffled.proofs.begin(), shuffled.proofs.end());
  shuffled.proofs[0].ID = " p1\t";
  shuffled.proofs[0].SymbolIDs = {" sym/Fast", "sym/Fast "};
  shuffled.symbols[0].ID = " sym/Fast ";
  auto again = shuffled.Build(seal);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ProofMapSHA256, base_map->ProofMapSHA256);

  Inputs config = in;
  config.verifier.ConfigSHA256 = " cfg";
  auto other = config.Build(seal);
  config.verifier.ConfigSHA256 = "cfg";
  auto trimmed = config.Build(seal);
  ASSERT_TRUE(other.has_value() && trimmed.has_value());
  EXPECT_NE(other->ProofMapSHA256, trimmed->ProofMapSHA256);

  // Evidence entries with equal ids and paths are ordered by their other members too.
  Inputs twins = in;
  twins.proofs[0].Evidence = {{"e", "a_test.go", "h2", "passed", std::nullopt},
                              {"e", "a_test.go", "h1", "passed", std::nullopt}};
  auto first = twins.Build(seal);
  std::swap(twins.proofs[0].Evidence[0], twins.proofs[0].Evidence[1]);
  auto second = twins.Build(seal);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->ProofMapSHA256, second->ProofMapSHA256);
  EXPECT_EQ(*CanonicalJSON(*first), *CanonicalJSON(*second));
}

TEST(ProofMap, StructureFailures) {
  auto seal = Seal();
  struct {
    const char* what;
    std::function<void(Inputs&)> change;
    std::string want;
  } cases[] = {
      {"empty verifier version", [](Inputs& in) { in.verifier.Version = " "; },
       "unsupported_verifier: proof map validation (unsupported_verifier): proof map omitted "
       "verifier profile id or version"},
      {"empty signature", [](Inputs& in) { in.attestation.Signature = ""; }, "ok"},
      {"no attestation hash", [](Inputs& in) { in.attestation.SHA256 = ""; },
       "invalid: proof map validation (invalid): proof map omitted attestation artifact or hash"},
      {"no sources", [](Inputs& in) { in.sources.clear(); },
       "invalid: proof map validation (invalid): proof map source snapshots is empty"},
      {"sealed clause without spec",
       [](Inputs& in) {
         in.rules[0].Origin = "sealed_clause";
         in.rules[0].SymbolID = in.rules[0].NodeHash = in.rules[0].RuleHash = "x";
         in.rules[0].ClauseID = in.rules[0].SourceSHA256 = "x";
       },
       "invalid: proof map validation (invalid): sealed-clause binding \"r1\" requires clause, "
       "symbol, node/spec, rule, and source identities"},
      {"unknown origin", [](Inputs& in) { in.rules[0].Origin = "guessed"; },
       "unsupported_verifier: proof map validation (unsupported_verifier): rule binding \"r1\" "
       "has unsupported origin \"guessed\""},
      {"failed proof", [](Inputs& in) { in.proofs[0].Status = "failed"; },
       "coverage_gap: proof map validation (coverage_gap): proof \"p2\" status is \"failed\", "
       "not passed"},
      {"failed evidence", [](Inputs& in) { in.proofs[1].Evidence[0].Status = "skipped"; },
       "coverage_gap: proof map validation (coverage_gap): proof \"p1\" has "
       "incomplete/non-passing evidence"},
      {"uncovered clause", [](Inputs& in) { in.proofs.pop_back(); },
       "coverage_gap: proof map validation (coverage_gap): sealed clause \"c1\" has no proof "
       "obligation"},
      {"unknown symbol", [](Inputs& in) { in.proofs[0].SymbolIDs = {"sym/Gone"}; },
       "coverage_gap: proof map validation (coverage_gap): proof \"p2\" references unknown "
       "affected symbol \"sym/Gone\""},
      {"no symbols", [](Inputs& in) { in.symbols.clear(); },
       "coverage_gap: proof map validation (coverage_gap): proof map has no affected symbols"},
      {"duplicate caller",
       [](Inputs& in) { in.symbols[0].Callers.push_back(in.symbols[0].Callers[0]); },
       "invalid: proof map validation (invalid): caller context for sym/Fast has duplicate "
       "symbol reference \"sym/Main\""},
  };
  for (const auto& c : cases) {
    Inputs in;
    c.change(in);
    auto map = in.Build(seal);
    EXPECT_EQ(Outcome(map ? base::Status() : base::Status(std::unexpected(map.error()))), c.want)
        << c.what;
  }
  auto broken = seal;
  broken.Clauses[0].Text = "Keep it slow";
  EXPECT_EQ(ProofMapValidationDisposition(Inputs().Build(broken).error()), "tampered");
}

}  // namespace
}  // namespace tessivane::agentloop
