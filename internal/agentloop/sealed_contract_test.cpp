#include "internal/agentloop/sealed_contract.h"

#include <gtest/gtest.h>

#include "internal/base/test_data.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/agentloop/proof_map.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

std::string TestData() { return base::testing::TestDataDir(); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<ContractClause> FixtureClauses() {
  return {
      {.ID = "c3",
       .Text = "Workers stop on cancel",
       .Category = "concurrency",
       .Sources = {{"src/c.go", "sha-c"}}},
      {.ID = "  c2 ",
       .Text = " Render <b> & more\u2028footer\t",
       .Category = " ui ",
       .Sources = {{" src/b.go ", " sha-b "}, {"src/a.go", "sha-a"}}},
      {.ID = "c1",
       .Text = " Tab\there, bell\x07, quote \", backslash \\ and \xff ",
       .Category = "behavior",
       .Sources = {{"src/a.go", "sha-a"}},
       .Span = SourceSpan{.Path = "docs/spec.md", .StartLine = 3, .EndLine = 4}},
  };
}

std::vector<SealedValidationBinding> FixtureBindings() {
  return {
      {.ValidationID = "v2",
       .Target = "TestWorkers",
       .EvidencePath = "src/main.go",
       .Command = "go test ./pool -run TestWorkers -race -v",
       .ExpectedResult = "PASS",
       .RequireGreen = true,
       .ClauseID = "c3",
       .ProofKind = "race_test"},
      {.ValidationID = " v1 ",
       .Target = "TestRender",
       .EvidencePath = "./web/render_test.go",
       .Command = " go test ./web -run TestRender -v ",
       .ExpectedResult = "PASS",
       .RequireGreen = true,
       .ClauseID = "c1",
       .ProofKind = "unit_test"},
  };
}

// The first word of `sh -c script` run in `dir`.
std::string Shell(const std::string& dir, const std::string& script) {
  base::Command cmd{.path = "/bin/sh", .args = {"-c", script}, .dir = dir};
  auto r = base::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(r.has_value() && r->Success()) << script;
  if (!r) return "";
  auto fields = base::Fields(r->out);
  return fields.empty() ? "" : std::string(fields[0]);
}

TEST(SealedContract, GoldenPayloadAndDigest) {
  auto seal = SealTaskContract(" run-7 ", "t1 ", FixtureClauses(), FixtureBindings());
  ASSERT_TRUE(seal.has_value()) << seal.error().message();
  auto payload = CanonicalJSON(*seal);
  ASSERT_TRUE(payload.has_value());
  std::string golden_path = TestData() + "/sealed_contract_payload.json";
  EXPECT_EQ(*payload, ReadFile(golden_path));

  // The digest is SHA-256 over the schema identifier, one NUL byte and the payload.
  std::string sum = Shell(TestData(),
                          "printf 'tessivane/sealed-task-contract/v1\\0' | cat - "
                          "sealed_contract_payload.json | sha256sum");
  EXPECT_EQ(seal->SealSHA256, "sha256:" + sum);
  EXPECT_EQ(seal->SealSHA256.size(), 71u);
  EXPECT_TRUE(ValidateSealedTaskContract(*seal).has_value());

  // The same clauses in another order and without padding seal to the same bytes.
  auto clauses = FixtureClauses();
  std::reverse(clauses.begin(), clauses.end());
  clauses[1].ID = "c2";
  auto again = SealTaskContract("run-7", "t1", clauses, FixtureBindings());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->SealSHA256, seal->SealSHA256);
}

TEST(SealedContract, StoredSealTampering) {
  auto seal = SealTaskContract("run-7", "t1", FixtureClauses(), FixtureBindings());
  ASSERT_TRUE(seal.has_value());
  std::string stored = *base::Marshal(ToJson(*seal));
  auto read = SealedTaskContractFromJson(*base::DecodeStrict(stored));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(ValidateSealedTaskContract(*read).has_value());

  std::string edited = stored;
  size_t at = edited.find("Workers");
  ASSERT_NE(at, std::string::npos);
  edited[at + 6] = 'z';
  auto tampered = SealedTaskContractFromJson(*base::DecodeStrict(edited));
  ASSERT_TRUE(tampered.has_value());
  auto st = ValidateSealedTaskContract(*tampered);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "proof map validation (tampered): sealed contract hash does not match its canonical "
            "payload");
  EXPECT_EQ(ProofMapValidationDisposition(st.error()), "tampered");

  auto blank = *read;
  blank.SealSHA256 = " ";
  EXPECT_EQ(ProofMapValidationDisposition(ValidateSealedTaskContract(blank).error()), "tampered");

  // A proof map over the read-back seal: fresh sources equal to its own validate; one changed
  // fresh digest makes it stale.
  std::vector<SourceSnapshot> sources = {{"src/a.go", "sha-a"}, {"src/c.go", "sha-c"}};
  std::vector<ClauseProof> proofs;
  for (const char* clause : {"c1", "c2", "c3"})
    proofs.push_back({.ID = std::string("p-") + clause,
                      .ClauseID = clause,
                      .RuleIDs = {"r"},
                      .SymbolIDs = {"s"},
                      .Kind = "unit_test",
                      .Status = "passed",
                      .Evidence = {{"e", "web/render_test.go", "eh", "passed", std::nullopt}}});
  auto map = NewProofMap(*read, sources, {{.ID = "s", .Path = "src/a.go", .SHA256 = "h"}},
                         {{.ID = "r", .SHA256 = "rh", .Span = {.Path = "rules.md"}}}, proofs,
                         {"verifier", "1"}, {"att", "ah", "", ""});
  ASSERT_TRUE(map.has_value()) << map.error().message();
  ProofMapValidationOptions options{.FreshSources = sources, .RequireRuleBindings = true};
  EXPECT_TRUE(ValidateProofMap(*read, *map, options).has_value());
  options.FreshSources[1].SHA256 = "sha-c2";
  auto stale = ValidateProofMap(*read, *map, options);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(),
            "proof map validation (stale_source): fresh snapshot \"src/c.go\" changed (sha-c2 != "
            "sha-c)");
  EXPECT_EQ(ProofMapValidationDisposition(ValidateProofMap(*tampered, *map, options).error()),
            "tampered");
}

TEST(SealedContract, SealFailures) {
  ContractClause c1{
      .ID = "c1", .Text = "Keep it fast", .Category = "behavior", .Sources = {{"a", "h"}}};
  SealedValidationBinding b{.ValidationID = "v",
                            .Target = "TestFast",
                            .Command = "go test -run TestFast",
                            .ExpectedResult = "PASS",
                            .RequireGreen = true,
                            .ClauseID = "c1",
                            .ProofKind = "unit_test"};
  auto with = [&](auto change) {
    auto copy = b;
    change(copy);
    return copy;
  };
  ContractClause c2 = c1;
  c2.ID = "c2";
  ContractClause grammar{.ID = "g",
                         .Text = "The prefix must be 2-4 letters",
                         .Category = "grammar",
                         .Sources = {{"a", "h"}}};
  struct {
    const char* what;
    std::vector<ContractClause> clauses;
    std::vector<SealedValidationBinding> bindings;
    std::string disposition;  // empty: seals
    std::string detail;
  } cases[] = {
      {"no bindings", {c1}, {}, "", ""},
      {"no clauses", {}, {}, "coverage_gap", "sealed contract has no clauses"},
      {"empty sources",
       {{.ID = "c1", .Text = "t", .Category = "behavior"}},
       {},
       "invalid",
       "contract clause c1 is empty"},
      {"blank source hash",
       {{.ID = "c1", .Text = "t", .Category = "x", .Sources = {{"a", " "}}}},
       {},
       "invalid",
       "contract clause c1 has an empty source id/hash"},
      {"duplicate clause", {c1, c1}, {}, "invalid", "duplicate contract clause \"c1\""},
      {"not green",
       {c1},
       {with([](auto& x) { x.RequireGreen = false; })},
       "invalid",
       "sealed validation bindings require validation id, target, command, expected result, "
       "clause id, and requireGreen"},
      {"static rule kind",
       {c1},
       {with([](auto& x) { x.ProofKind = "static_rule"; })},
       "invalid",
       "sealed validation binding \"v\" uses unsupported dynamic proof kind \"static_rule\""},
      {"ui test kind",
       {c1},
       {with([](auto& x) { x.ProofKind = "ui_test"; })},
       "invalid",
       "sealed validation binding \"v\" uses unsupported dynamic proof kind \"ui_test\""},
      {"unknown clause",
       {c1},
       {with([](auto& x) { x.ClauseID = "c9"; })},
       "invalid",
       "sealed validation binding \"v\" references unknown clause \"c9\""},
      {"unknown mode",
       {c1},
       {with([](auto& x) { x.EvidenceMode = "suite"; })},
       "invalid",
       "sealed validation binding \"v\" has unsupported evidence mode \"suite\""},
      {"one id on two clauses", {c1, c2}, {b, with([](auto& x) { x.ClauseID = "c2"; })}, "", ""},
      {"one id, two commands",
       {c1, c2},
       {b, with([](auto& x) { x.ClauseID = "c2", x.Command = "go test ./..."; })},
       "invalid",
       "sealed validation id \"v\" has conflicting target/command/result definitions"},
      {"same binding twice",
       {c1},
       {b, b},
       "invalid",
       "duplicate sealed validation binding \"v\\x00c1\\x00unit_test\""},
      {"probe requirements that differ",
       {grammar},
       {with([](auto& x) {
         x.ClauseID = "g", x.ProofKind = "property_test";
         x.ProbeRequirements = {{"grammar-valid-representative", "anything"}};
       })},
       "coverage_gap",
       "sealed validation binding \"v\" probe requirements: has 1 generated probe requirements, "
       "want 5"},
  };
  for (const auto& c : cases) {
    auto seal = SealTaskContract("r", "t", c.clauses, c.bindings);
    if (c.disposition.empty()) {
      EXPECT_TRUE(seal.has_value()) << c.what << ": " << seal.error().message();
      continue;
    }
    ASSERT_FALSE(seal.has_value()) << c.what;
    EXPECT_EQ(ProofMapValidationDisposition(seal.error()), c.disposition) << c.what;
    EXPECT_EQ(seal.error().message(), "proof map validation (" + c.disposition + "): " + c.detail)
        << c.what;
  }
}

TEST(SealedContract, DocumentShape) {
  ContractClause c1{
      .ID = "c1", .Text = "Keep it fast", .Category = "behavior", .Sources = {{"a", "h"}}};
  auto seal = SealTaskContract("r", "t", {c1}, {});
  ASSERT_TRUE(seal.has_value());
  EXPECT_EQ(*CanonicalJSON(*seal),
            R"({"schemaVersion":1,"runId":"r","taskId":"t","clauses":[{"id":"c1",)"
            R"("text":"Keep it fast","category":"behavior","sources":[{"id":"a","sha256":"h"}]}],)"
            R"("sealSha256":""})");
  auto stored = *seal;
  stored.SchemaVersion = 2;
  EXPECT_EQ(ValidateSealedTaskContract(stored).error().message(),
            "proof map validation (invalid): sealed contract schema version 2, want 1");

  EXPECT_NE(detail::proofMapHash("tessivane/proof-map/v1", "{}"),
            detail::proofMapHash("tessivane/sealed-task-contract/v1", "{}"));
  EXPECT_EQ(detail::canonicalStrings({" b", "a ", "", "b", "  "}),
            (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tessivane::agentloop
