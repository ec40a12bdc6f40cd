#include "internal/agentloop/proof_carriers.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/base/json.h"

namespace tessivane::agentloop {
namespace {

ResolvedProofCarrierComponent Component() {
  return {.ProofKind = "unit_test",
          .RunnerID = "go",
          .RunnerRoot = "",
          .Command = {"go", "test", "./pkg", "-run", "^TestParse$", "-v"},
          .Target = "TestParse",
          .TestCaseID = "pkg.TestParse",
          .TestName = "TestParse",
          .TestSource = "func TestParse(t *testing.T) {}",
          .TestSpan = {.Path = "pkg/parse_test.go",
                       .StartLine = 3,
                       .StartColumn = 1,
                       .EndLine = 9,
                       .EndColumn = 2},
          .CalleeRefs = {"pkg.Parse", "pkg.lex"},
          .ReachedSymbolIDs = {"sym/Parse"},
          .EvidencePath = "pkg/parse_test.go",
          .EvidenceSHA256 = "eh",
          .ExpectedResult = "PASS",
          .RequireGreen = true};
}

std::string Outcome(const base::Status& st) {
  if (st) return "ok";
  return ProofMapValidationDisposition(st.error()) + ": " + st.error().message();
}

TEST(ProofCarriers, CandidateIdentity) {
  auto a = NewProofCarrierCandidate(Component());
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->RunnerRoot, ".");
  EXPECT_TRUE(a->CandidateID.starts_with("candidate/"));
  EXPECT_EQ(a->CandidateID.size(), 10u + 64u);
  EXPECT_EQ(Outcome(ValidateProofCarrierCandidate(*a)), "ok");

  auto padded = Component();
  padded.Target = " TestParse ";
  padded.EvidenceSHA256 = "eh\n";
  padded.CalleeRefs = {"pkg.lex", " pkg.Parse", "pkg.lex"};
  EXPECT_EQ(NewProofCarrierCandidate(padded)->CandidateID, a->CandidateID);

  auto spaced = Component();
  spaced.Command[4] = "^TestParse$ ";
  EXPECT_NE(NewProofCarrierCandidate(spaced)->CandidateID, a->CandidateID);

  auto edited = *a;
  edited.TestName = "TestParse2";
  EXPECT_EQ(Outcome(ValidateProofCarrierCandidate(edited)),
            "tampered: proof map validation (tampered): proof carrier candidate hash does not "
            "match its canonical component");
}

TEST(ProofCarriers, ComponentChecks) {
  const std::string unsafe =
      "invalid: proof map validation (invalid): resolved proof carrier component has an unsafe "
      "runner root or evidence path";
  const std::string span =
      "invalid: proof map validation (invalid): resolved proof carrier component has an invalid "
      "exact source span";
  const std::string not_runnable =
      "coverage_gap: proof map validation (coverage_gap): resolved proof carrier component \"\" "
      "is disabled, non-green, non-reaching, or has no executable command";
  const std::string bad_argument =
      "invalid: proof map validation (invalid): resolved proof carrier component has an empty or "
      "invalid command argument";
  struct {
    const char* what;
    std::function<void(ResolvedProofCarrierComponent&)> change;
    std::string candidate;  // outcome of NewProofCarrierCandidate
    std::string resolved;   // outcome of NewResolvedProofCarrierComponent
  } cases[] = {
      {"runner root ..", [](auto& c) { c.RunnerRoot = ".."; }, unsafe, unsafe},
      {"runner root ../x", [](auto& c) { c.RunnerRoot = "../x"; }, unsafe, unsafe},
      {"absolute runner root", [](auto& c) { c.RunnerRoot = "/srv"; }, unsafe, unsafe},
      {"not an evidence file", [](auto& c) { c.EvidencePath = c.TestSpan.Path = "pkg/parse.go"; },
       "invalid: proof map validation (invalid): resolved proof carrier component \"\" is missing "
       "required field(s): evidencePath",
       "invalid: proof map validation (invalid): resolved proof carrier component \"\" is missing "
       "required field(s): evidencePath"},
      {"static kind and no name", [](auto& c) { c.ProofKind = "static_rule", c.TestName = " "; },
       "invalid: proof map validation (invalid): resolved proof carrier component \"\" is missing "
       "required field(s): proofKind(dynamic), testName",
       "invalid: proof map validation (invalid): resolved proof carrier component \"\" is missing "
       "required field(s): proofKind(dynamic), testName"},
      {"start line 0", [](auto& c) { c.TestSpan.StartLine = 0; }, span, span},
      {"span elsewhere", [](auto& c) { c.TestSpan.Path = "pkg/other_test.go"; }, span, span},
      {"no command", [](auto& c) { c.Command.clear(); }, "ok", not_runnable},
      {"no callees", [](auto& c) { c.CalleeRefs = {" "}; }, "ok", not_runnable},
      {"disabled", [](auto& c) { c.Disabled = true; }, "ok", not_runnable},
      {"empty argument", [](auto& c) { c.Command[1] = ""; }, bad_argument, bad_argument},
      {"evidence mode", [](auto& c) { c.EvidenceMode = "suite"; },
       "invalid: proof map validation (invalid): resolved proof carrier component has "
       "unsupported evidence mode \"suite\"",
       "invalid: proof map validation (invalid): resolved proof carrier component has "
       "unsupported evidence mode \"suite\""},
  };
  for (const auto& c : cases) {
    auto comp = Component();
    c.change(comp);
    auto candidate = NewProofCarrierCandidate(comp);
    auto resolved = NewResolvedProofCarrierComponent(comp);
    EXPECT_EQ(Outcome(candidate ? base::Status() : std::unexpected(candidate.error())), c.candidate)
        << c.what;
    EXPECT_EQ(Outcome(resolved ? base::Status() : std::unexpected(resolved.error())), c.resolved)
        << c.what;
  }
}

TEST(ProofCarriers, Sets) {
  auto comp = *NewResolvedProofCarrierComponent(Component());
  auto other = Component();
  other.Target = "TestParseAll";
  auto comp2 = *NewResolvedProofCarrierComponent(other);
  std::vector<ResolvedProofCarrier> carriers = {{"c2", "unit_test", {comp2, comp}},
                                                {" c1 ", "unit_test", {comp}}};
  auto set = NewResolvedProofCarrierSet("run", "task", "t1", "sha256:seal", "sha256:snap",
                                        "sha256:audit", carriers);
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(set->Carriers[0].ClauseID, "c1");
  EXPECT_EQ(Outcome(ValidateResolvedProofCarrierSet(" run", "task", "t1", "sha256:seal",
                                                    "sha256:snap", "sha256:audit", *set)),
            "ok");
  EXPECT_EQ(Outcome(ValidateResolvedProofCarrierSet("run", "task", "t1", "sha256:seal",
                                                    "sha256:other", "sha256:audit", *set)),
            "tampered: proof map validation (tampered): resolved proof carrier set is not bound "
            "to this run, scope, task, seal, snapshot, and Guardian audit");
  auto old = *set;
  old.SchemaVersion = 1;
  EXPECT_EQ(Outcome(ValidateResolvedProofCarrierSet("run", "task", "t1", "sha256:seal",
                                                    "sha256:snap", "sha256:audit", old)),
            "invalid: proof map validation (invalid): resolved proof carrier schema version 1, "
            "want 2");
  auto edited = *set;
  edited.Carriers[1].Components[0].Focused = true;
  EXPECT_EQ(ProofMapValidationDisposition(
                ValidateResolvedProofCarrierSet("run", "task", "t1", "sha256:seal", "sha256:snap",
                                                "sha256:audit", edited)
                    .error()),
            "tampered");

  auto empty = NewResolvedProofCarrierSet("run", "task", "t1", "s", "n", "a", {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*CanonicalJSON(*empty),
            R"({"schemaVersion":2,"runId":"run","scope":"task","taskId":"t1",)"
            R"("contractSealSha256":"s","snapshotSha256":"n","guardianAuditSha256":"a",)"
            R"("carriers":null,"payloadSha256":""})");

  struct {
    const char* what;
    std::vector<ResolvedProofCarrier> carriers;
    std::string want;
  } failures[] = {
      {"two carriers for one clause and kind",
       {{"c1", "unit_test", {comp}}, {"c1", "unit_test", {comp2}}},
       "coverage_gap: proof map validation (coverage_gap): more than one logical carrier exists "
       "for clause \"c1\" and proof kind \"unit_test\""},
      {"repeated candidate",
       {{"c1", "unit_test", {comp, comp}}},
       "coverage_gap: proof map validation (coverage_gap): resolved proof carrier repeats "
       "candidate \"" +
           comp.CandidateID + "\""},
      {"no components",
       {{"c1", "unit_test", {}}},
       "coverage_gap: proof map validation (coverage_gap): resolved proof carrier for clause "
       "\"c1\" and proof kind \"unit_test\" has no focused test components"},
      {"kind mismatch",
       {{"c1", "race_test", {comp}}},
       "coverage_gap: proof map validation (coverage_gap): resolved proof carrier candidate \"" +
           comp.CandidateID + "\" is for proof kind \"unit_test\", not \"race_test\""},
  };
  for (const auto& f : failures) {
    auto got = NewResolvedProofCarrierSet("run", "task", "t1", "s", "n", "a", f.carriers);
    EXPECT_EQ(Outcome(got ? base::Status() : std::unexpected(got.error())), f.want) << f.what;
  }
}

}  // namespace
}  // namespace tessivane::agentloop
