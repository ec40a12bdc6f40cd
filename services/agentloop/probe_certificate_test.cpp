#include "services/agentloop/probe_certificate.h"

#include <gtest/gtest.h>

#include "internal/base/strings.h"

namespace tessivane::services {
namespace {

using Req = agentloop::ContractProbeRequirement;

const char* kTable =
    "package p\n"                                          // 1
    "\n"                                                   // 2
    "func TestParse(t *testing.T) {\n"                     // 3
    "\tcases := []struct{ in string }{\n"                  // 4
    "\t\t{\"\"},\n"                                        // 5
    "\t\t{\"a::b\"},\n"                                    // 6
    "\t\t{in: strconv.Itoa(9)},\n"                         // 7
    "\t\t{x},\n"                                           // 8
    "\t}\n"                                                // 9
    "\t_ = cases\n"                                        // 10
    "}\n"                                                  // 11
    "\n"                                                   // 12
    "func TestOther(t *testing.T) {\n"                     // 13
    "\tcheck(\"empty input\", \"a-b\", \"x\", \"a/b\")\n"  // 14
    "}\n";                                                 // 15

TEST(ProbeCandidates, FunctionsRowsAndLabels) {
  const auto c = enumerateProbeCandidates({{.Path = "p_test.go", .Text = kTable}});
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].ID, "c1");
  EXPECT_EQ(c[0].Start, 3);
  EXPECT_EQ(c[0].End, 11);
  EXPECT_EQ(c[0].Label, "func TestParse(t *testing.T) {");
  EXPECT_EQ(c[1].Start, 5);
  EXPECT_EQ(c[2].Label, "{\"a::b\"},");
  EXPECT_EQ(c[3].Start, 7);  // the record without any literal (line 8) is no row
  EXPECT_EQ(c[4].ID, "c5");
  EXPECT_EQ(c[4].Label, "func TestOther(t *testing.T) {  \u22ef empty input, a-b");
  EXPECT_EQ(renderProbeCandidates({c[0], c[1]}),
            "c1  p_test.go:3-11  func TestParse(t *testing.T) {\nc2  p_test.go:5  {\"\"},\n");

  // No braces: a declaration spans 40 lines and swallows the next one.
  std::string py = "def test_one():\n    assert f('') is None\n";
  for (int i = 0; i < 10; ++i) py += "    pass\n";
  py += "def test_two():\n    pass\n";
  for (int i = 0; i < 40; ++i) py += "x = 1\n";
  const auto pc = enumerateProbeCandidates({{.Path = "t.py", .Text = py}});
  ASSERT_EQ(pc.size(), 1u);
  EXPECT_EQ(pc[0].End, 40);
  const auto tail = enumerateProbeCandidates({{.Path = "t.py", .Text = "def test_x():\n  pass"}});
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].End, 2);

  std::string long_label(200, 'a');
  EXPECT_EQ(
      renderProbeCandidates({{.ID = "c9", .Path = "x", .Start = 1, .End = 1, .Label = long_label}}),
      "c9  x:1  " + std::string(110, 'a') + "\u2026\n");
}

TEST(ProbeCandidates, WitnessResolutionAndHints) {
  const std::vector<probeCandidate> cands = {
      {.ID = "c1", .Path = "a_test.go", .Start = 3, .End = 20, .Label = "func TestRoundtrip("},
      {.ID = "c2", .Path = "a_test.go", .Start = 5, .End = 5, .Label = "{\"roundtrip\"},"},
      {.ID = "c3", .Path = "a_test.go", .Start = 7, .End = 7, .Label = "{\"dup dup\"},"},
      {.ID = "c10", .Path = "a_test.go", .Start = 8, .End = 8, .Label = "{\"dup again\"},"},
  };
  auto w = resolveCandidateWitnesses(
      {{.requirementId = "grammar-duplicate-marker", .candidateId = "c3"},
       {.requirementId = " grammar-duplicate-marker", .candidateId = "c1"},
       {.requirementId = "x", .candidateId = "c99", .quote = "q"}},
      cands);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].evidencePath, "a_test.go");
  EXPECT_EQ(w[0].startLine, 7);
  EXPECT_EQ(w[0].endLine, 7);
  EXPECT_EQ(w[1].evidencePath, "");

  EXPECT_EQ(probeHintTerms("ownership-single-input-roundtrip", "Mutate the returned value", ""),
            (std::vector<std::string>{"ownership", "single", "input", "roundtrip", "mutate",
                                      "returned", "value"}));
  const std::string hints = candidateSaliencyHints(
      {{.ID = "grammar-duplicate-marker", .Description = "a duplicated marker"},
       {.ID = "ownership-single-input-roundtrip", .Description = "roundtrip"},
       {.ID = "concurrency-cancel-while-pending", .Description = "zzz"}},
      cands);
  EXPECT_EQ(hints,
            "\n\nLIKELY MATCHES (host-computed keyword hints; verify the case body before citing "
            "\u2014 a hint is never proof):\n- grammar-duplicate-marker \u2192 c10, c3\n"
            "- ownership-single-input-roundtrip \u2192 c1\n");
  EXPECT_EQ(candidateSaliencyHints({}, cands), "");
}

const char* kGrammarSrc =
    "package semver\n"                                      // 1
    "\n"                                                    // 2
    "func TestBuildMetadata(t *testing.T) {\n"              // 3
    "\tif _, err := Parse(\"1.0.0+\"); err == nil {\n"      // 4
    "\t\tt.Fatal(\"empty metadata accepted\")\n"            // 5
    "\t}\n"                                                 // 6
    "\tif _, err := Parse(\"1.0.0+a..b\"); err == nil {\n"  // 7
    "\t\tt.Fatal(\"repeated dot accepted\")\n"              // 8
    "\t}\n"                                                 // 9
    "}\n"                                                   // 10
    "\n"                                                    // 11
    "func TestVersion(t *testing.T) {\n"                    // 12
    "\tif _, err := Parse(\"1.0.0\"); err != nil {\n"       // 13
    "\t\tt.Fatal(\"valid version refused\")\n"              // 14
    "\t}\n"                                                 // 15
    "}\n";                                                  // 16

TEST(ProbeWitnesses, Grounding) {
  const std::vector<supervisorTestSource> src = {{.Path = "semver_test.go", .Text = kGrammarSrc}};
  const std::string joined = "FILE: semver_test.go\n" + std::string(kGrammarSrc);
  const std::vector<Req> reqs = {
      {.ID = "grammar-build-metadata-empty-or-missing",
       .Description = "empty",
       .Component = "build metadata"},
      {.ID = "grammar-build-metadata-repeated-delimiter",
       .Description = "repeated",
       .Component = "build metadata"},
      {.ID = "grammar-valid-representative", .Description = "a valid version"},
  };
  auto at = [](std::string id, int s, int e) {
    return supervisorProbeWitness{.requirementId = std::move(id),
                                  .evidencePath = "semver_test.go",
                                  .startLine = s,
                                  .endLine = e};
  };
  struct Case {
    std::vector<supervisorProbeWitness> w;
    std::string reason;
  } cases[] = {
      // Overlap allowed: same component head, the range shows both dimensions' words.
      {{at("grammar-build-metadata-empty-or-missing", 4, 9),
        at("grammar-build\u2013metadata-repeated-delimiter", 4, 9),
        at("grammar-valid-representative", 12, 16)},
       ""},
      {{at("grammar-build-metadata-empty-or-missing", 4, 6),
        at("grammar-valid-representative", 5, 8)},
       "probe witness \"grammar-valid-representative\" overlaps the executable case "
       "already used for \"grammar-build-metadata-empty-or-missing\""},
      // The enclosing test's name binds the component.
      {{at("grammar-build-metadata-empty-or-missing", 13, 15)},
       "probe witness \"grammar-build-metadata-empty-or-missing\" does not exercise the \"build "
       "metadata\" component (its cited case names no \"build\" evidence)"},
      {{at("grammar-build-metadata-empty-or-missing", 0, 0)},
       "probe witness \"grammar-build-metadata-empty-or-missing\" has an invalid source range "
       "semver_test.go:0-0"},
      {{{.requirementId = "grammar-build-metadata-empty-or-missing",
         .evidencePath = "a.go",
         .startLine = 1,
         .endLine = 2}},
       "probe witness \"grammar-build-metadata-empty-or-missing\" names a non-task-owned "
       "evidencePath \"a.go\""},
      {{{.requirementId = "grammar-build-metadata-empty-or-missing",
         .quote = "TestBuildMetadata(t *testing.T) {\n\tif _, err := Parse(\"1.0.0+\")"},
        at("grammar-build-metadata-repeated-delimiter", 7, 9),
        at("grammar-valid-representative", 12, 16)},
       ""},
      {{{.requirementId = "grammar-build-metadata-empty-or-missing",
         .quote = "Parse(\"9.9.9+\"); err == nil"}},
       "probe witness \"grammar-build-metadata-empty-or-missing\" does not quote the current "
       "test/probe source"},
      {{at("grammar-build-metadata-empty-or-missing", 3, 6), at("nope", 3, 6)},
       "unexpected probe witness requirementId \"nope\""},
      {{at("grammar-build-metadata-empty-or-missing", 3, 6),
        at("grammar-build-metadata-empty-or-missing", 7, 9)},
       "duplicate probe witness for \"grammar-build-metadata-empty-or-missing\""},
      {{at("grammar-build-metadata-empty-or-missing", 3, 6)},
       "missing probe witness(es): grammar-build-metadata-repeated-delimiter, "
       "grammar-valid-representative"},
  };
  for (const auto& k : cases) {
    auto [ok, reason] = groundedSupervisorProbeWitnesses(k.w, reqs, joined, src);
    EXPECT_EQ(ok, k.reason.empty()) << reason;
    EXPECT_EQ(reason, k.reason);
  }
}

TEST(ProbeWitnesses, BreadthFragmentsAndConsumers) {
  std::string text;
  for (int i = 1; i <= 140; ++i) text += "\tcheck(value" + std::to_string(i) + ")\n";
  const std::vector<supervisorTestSource> src = {{.Path = "big_test.go", .Text = text}};
  const std::vector<Req> reqs = {{.ID = "ownership-single-input-roundtrip"}};
  auto w = [](int s, int e) {
    return std::vector<supervisorProbeWitness>{{.requirementId = "ownership-single-input-roundtrip",
                                                .evidencePath = "big_test.go",
                                                .startLine = s,
                                                .endLine = e}};
  };
  EXPECT_EQ(groundedSupervisorProbeWitnesses(w(10, 131), reqs, "", src).second,
            "probe witness \"ownership-single-input-roundtrip\" source range is too broad to be a "
            "specific executable witness");
  EXPECT_TRUE(groundedSupervisorProbeWitnesses(w(10, 129), reqs, "", src).first);

  const std::vector<supervisorTestSource> frag = {
      {.Path = "o_test.go", .Text = "in := []int{1}\n// mutate\nout := Clone(in)\nout[0] = 2\n"}};
  auto fw = w(1, 4);
  fw[0].evidencePath = "o_test.go";
  EXPECT_EQ(groundedSupervisorProbeWitnesses(fw, reqs, "", frag).second,
            "probe witness \"ownership-single-input-roundtrip\" must cite one complete "
            "end-to-end executable case, not a setup/mutation/assertion fragment");

  EXPECT_TRUE(apiConsumerCallsExported("import { parse } from './semver'\n"));
  EXPECT_FALSE(
      apiConsumerCallsExported("func TestX(t *testing.T) {\n\tt.Errorf(\"x\")\n"
                               "\tt.Fatalf(\"y\")\n}\n"));
  EXPECT_TRUE(apiConsumerCallsExported("\tv := semver.Parse(\"1\")\n"));
  const std::vector<Req> api = {{.ID = "api-exact-public-signature"},
                                {.ID = "api-external-consumer-compile"}};
  EXPECT_TRUE(groundedSupervisorProbeWitnesses(
                  {}, api, "", {{.Path = "c.test.ts", .Text = "import {p} from \"./p\""}})
                  .first);
  EXPECT_EQ(canonicalProbeRequirementID(" grammar\u2014x\u00a0y\u2026 "), "grammar-x y...");
  EXPECT_EQ(probeWitnessDelimiterGlyph("comma-separated list"), ",");
  EXPECT_EQ(probeWitnessDelimiterGlyph("key=value"), "=");
  EXPECT_EQ(probeWitnessDelimiterGlyph("build"), "");
}

}  // namespace
}  // namespace tessivane::services
