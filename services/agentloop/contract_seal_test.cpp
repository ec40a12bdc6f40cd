#include "services/agentloop/contract_seal.h"
#include "services/agentloop/workspace_changed_closure_facade.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "services/agentloop/gate_test_util.h"
#include "services/agentloop/guard.h"

namespace tessivane::services {
namespace {

using agentloop::ContractClause;

const std::string kPlanHash = "sha256:" + std::string(64, 'a');
const std::string kParseClause = "Parse returns an error for empty input";
const std::string kFormatClause = "Format writes the name in lower case";

nlohmann::json validation(const std::string& id, const std::string& clause,
                          const std::string& kind = "unit_test") {
  return {{"id", id},
          {"command", "go test -v . -run ^TestParse$"},
          {"target", "TestParse"},
          {"evidencePath", "parse_test.go"},
          {"expectedResult", "PASS"},
          {"requireGreen", true},
          {"proofBindings", {{{"clause", clause}, {"proofKind", kind}}}}};
}

// A compiled graph with a task-breakdown node and one card per task.
struct Fixture {
  std::shared_ptr<agentloop::Graph> graph = std::make_shared<agentloop::Graph>();
  nlohmann::json bb = {{"agentloop/goal", "Make Parse and Format robust."},
                       {"agentloop/hypothesis", "Both functions need guards."}};

  Fixture() {
    agentloop::Node plan{.ID = "plan", .Kind = "task_breakdown"};
    plan.SetOutput("preflight_plan_artifact_sha256", kPlanHash);
    EXPECT_TRUE(graph->AddNode(plan));
  }
  agentloop::NodePtr card(const std::string& node_id, const std::string& task,
                          nlohmann::json contract, nlohmann::json files,
                          nlohmann::json tests = nullptr) {
    agentloop::Node n{.ID = node_id, .Kind = "task"};
    n.SetOutput("task.id", task);
    n.SetOutput("task.title", "Task " + task);
    n.SetOutput("task.contract", std::move(contract));
    n.SetOutput("task.files", std::move(files));
    n.SetOutput("task.validation_tests", std::move(tests));
    auto added = graph->AddNode(n);
    EXPECT_TRUE(added);
    return added ? *added : nullptr;
  }
  agentloop::ValidateContext context(const std::string& task, const std::string& artifacts) {
    auto node = std::make_shared<agentloop::Node>(agentloop::Node{.ID = "seal"});
    if (!task.empty()) node->SetOutput("task.id", task);
    return agentloop::ValidateContext{.RunID = "run-1",
                                      .Workdir = artifacts,
                                      .ArtifactDir = artifacts,
                                      .Node = node,
                                      .Graph = graph,
                                      .Blackboard = std::make_shared<nlohmann::json>(bb)};
  }
};

TEST(SealBindings, ClauseTextNormalisation) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  - * \u2022 `Parse` returns   an error.  ", "Parse returns an error"},
      {"\u201CQuoted\u201D \u2018x\u2019 \u2014 \u2026y", "\"Quoted\" 'x' - ...y"},
      {"Rule: keep order", "keep order"},
      {"two words: keep label", "two words: keep label"},
      {"a\u00A0b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeProofBindingClauseText(c.in), c.want) << c.in;

  std::map<std::string, ContractClause> clauses{
      {"Parse returns an error for empty input", {.ID = "t1/clause-01-x"}},
      {"Parse returns an error for invalid input", {.ID = "t1/clause-02-y"}},
      {"Format keeps `names` lower case", {.ID = "t1/clause-03-z"}}};
  struct Lookup {
    std::string text, want;  // "" when nothing resolves
  } lookups[] = {
      {"- Parse returns an error for empty input.", "t1/clause-01-x"},
      {"Format keeps \u2018names\u2019 lower case", ""},  // quotes are kept, backquotes dropped
      {"Format keeps names lower case", "t1/clause-03-z"},
      {"Behaviour: Format keeps names lower case", "t1/clause-03-z"},
      {"returns an error for empty", "t1/clause-01-x"},
      {"Parse returns an error", ""},  // inside two clauses
      {"keeps names", ""},             // too short to match by containment
  };
  for (const auto& l : lookups) {
    auto got = resolveProofBindingClause(clauses, l.text);
    EXPECT_EQ(got ? got->ID : "", l.want) << l.text;
  }
}

TEST(SealBindings, ChecksEveryValidation) {
  const std::string goal = "Fix parse.go.";
  struct Case {
    std::string name;
    nlohmann::json tests;
    nlohmann::json statics;
    std::string want;  // error text; "" for success
  } cases[] = {
      {"bound", {validation("v1", "- " + kParseClause + ".")}, nullptr, ""},
      {"static only adds nothing", {validation("v1", kParseClause, "static_rule")}, nullptr, ""},
      {"ui only adds nothing", {validation("v1", kParseClause, "ui_test")}, nullptr, ""},
      {"unknown kind",
       {validation("v1", kParseClause, "smoke_test")},
       nullptr,
       "rule-bound validation \"v1\" has unknown proof kind \"smoke_test\""},
      {"foreign clause",
       {validation("v1", "Something else entirely here")},
       nullptr,
       "rule-bound validation \"v1\" clause is not an exact immutable task.contract clause owned "
       "by \"t1\""},
      {"host static",
       {validation("v1", kParseClause)},
       {kParseClause},
       "host-static task-contract clause \"" + kParseClause +
           "\" on task \"t1\" permits only static_rule proof bindings"},
      {"no id",
       {validation(" ", kParseClause)},
       nullptr,
       "rule-bound validation on task \"t1\" requires id"},
      {"not green",
       {[&] {
         auto v = validation("v1", kParseClause);
         v["requireGreen"] = false;
         return v;
       }()},
       nullptr,
       "dynamic rule-bound validation on task \"t1\" requires id, target, command, expected "
       "result, and requireGreen"},
      {"foreign evidence",
       {[&] {
         auto v = validation("v1", kParseClause);
         v["evidencePath"] = "other_test.go";
         return v;
       }()},
       nullptr,
       "dynamic rule-bound validation \"v1\" on task \"t1\" evidencePath \"other_test.go\" is "
       "neither owned by that visible task card nor a host-declared read-only seeded test/probe "
       "fixture"},
      {"shell command",
       {[&] {
         auto v = validation("v1", kParseClause);
         v["command"] = "go test -v . -run ^TestParse$ && rm -rf /";
         return v;
       }()},
       nullptr,
       "dynamic rule-bound validation \"v1\" on task \"t1\" has an unsafe or unsupported "
       "command: "},
      {"not selecting target",
       {[&] {
         auto v = validation("v1", kParseClause);
         v["target"] = "TestFormat";
         return v;
       }()},
       nullptr,
       "dynamic rule-bound validation \"v1\" on task \"t1\" is not a runnable must-pass dynamic "
       "test command"},
      {"seeded suite lower-case pass",
       {[&] {
         auto v = validation("v1", kParseClause);
         v["evidenceMode"] = "host_seeded_go_suite";
         v["command"] = "go test -v ./...";
         v["expectedResult"] = "pass";
         return v;
       }()},
       nullptr,
       "dynamic rule-bound validation \"v1\" on task \"t1\" is not uniquely derived from the "
       "immutable goal and read-only seeded Go grader"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto n = f.card("t1.code", "t1", {kParseClause}, {"parse.go", "parse_test.go"}, c.tests);
    if (!c.statics.is_null()) n->SetOutput("task.static_contract", c.statics);
    const std::vector<ContractClause> clauses{
        {.ID = "t1/clause-01-abc", .Text = kParseClause, .Category = "behavior"}};
    auto got = contractRulesSealValidationBindingsWithEvidenceAndGoal(f.graph.get(), clauses,
                                                                      std::nullopt, goal);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      if (c.name == "bound") {
        ASSERT_EQ(got->size(), 1u);
        EXPECT_EQ((*got)[0].ClauseID, "t1/clause-01-abc");
        EXPECT_EQ((*got)[0].Command, "go test -v . -run ^TestParse$");
        EXPECT_EQ((*got)[0].EvidencePath, "parse_test.go");
      } else {
        EXPECT_TRUE(got->empty()) << c.name;
      }
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().message().starts_with(c.want))
          << c.name << ": " << got.error().message();
    }
  }
}

TEST(SealBindings, IdentifiersAndEvidenceOwnership) {
  const std::vector<ContractClause> clauses{
      {.ID = "t1/clause-01-a", .Text = kParseClause, .Category = "behavior"},
      {.ID = "t2/clause-01-b", .Text = kParseClause, .Category = "behavior"}};
  {
    Fixture f;  // the same identifier on two tasks fails even for identical validations
    f.card("t1.code", "t1", {kParseClause}, {"parse_test.go"}, {validation("v1", kParseClause)});
    f.card("t2.code", "t2", {kParseClause}, {"parse_test.go"}, {validation("v1", kParseClause)});
    auto got = contractRulesSealValidationBindingsWithEvidenceAndGoal(f.graph.get(), clauses,
                                                                      std::nullopt, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "rule-bound validation id \"v1\" is reused by tasks \"t1\" and \"t2\"");
  }
  {
    Fixture f;  // twice within one task is allowed
    auto v = validation("v1", kParseClause);
    f.card("t1.code", "t1", {kParseClause}, {"parse_test.go"}, {v, v});
    auto got = contractRulesSealValidationBindingsWithEvidenceAndGoal(f.graph.get(), {clauses[0]},
                                                                      std::nullopt, "");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), 2u);
  }
  {
    Fixture f;  // a folder holding another owned file is not approved through ownership
    f.card("t1.code", "t1", {kParseClause}, {"probe", "probe/x_test.go"});
    EXPECT_FALSE(contractRulesApprovedEvidenceArtifact(f.graph.get(), "t1", "probe", std::nullopt));
    EXPECT_TRUE(contractRulesApprovedEvidenceArtifact(f.graph.get(), "t1", "probe/x_test.go",
                                                      std::nullopt));
    core::WorkspaceDeliverableManifest m{
        .SchemaVersion = 2,
        .Files = {
            {.Path = "grader/seed_test.go", .Disposition = "read_only_seeded", .Seeded = true},
            {.Path = "grader/other_test.go", .Disposition = "read_only_seeded"}}};
    EXPECT_TRUE(
        contractRulesApprovedEvidenceArtifact(f.graph.get(), "t1", "./grader/seed_test.go", m));
    EXPECT_FALSE(
        contractRulesApprovedEvidenceArtifact(f.graph.get(), "t1", "grader/other_test.go", m));
    EXPECT_EQ(contractRulesUniqueReadOnlySeededGoTestArtifact(m), "grader/seed_test.go");
  }
  {
    Fixture f;  // two cards of one task must carry the same validation stamp
    f.card("t1.a", "t1", {kParseClause}, {"parse_test.go"}, {validation("v1", kParseClause)});
    f.card("t1.b", "t1", {kParseClause}, {"parse_test.go"}, nullptr);
    auto got = contractRulesTaskValidations(f.graph.get(), "t1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "task \"t1\" has missing or divergent approved validation-test stamps");
  }
}

TEST(SealBindings, RunFinalizationClauses) {
  Fixture f;
  auto n = f.card("final", "run-finalization", nullptr, nullptr,
                  {validation("g1", "No file outside the workspace changes")});
  (void)n;
  const ContractClause global{.ID = "run-finalization/clause-01-x",
                              .Text = "No file outside the workspace changes",
                              .Category = "run_governance"};
  auto got = contractRulesSealValidationBindingsWithEvidenceAndGoal(f.graph.get(), {global},
                                                                    std::nullopt, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "run-finalization global clause \"No file outside the workspace changes\" must not "
            "declare a dynamic unit_test validation binding");
  ContractClause other = global;
  other.Category = "behavior";
  got = contractRulesSealValidationBindingsWithEvidenceAndGoal(f.graph.get(), {other}, std::nullopt,
                                                               "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "run-finalization clause \"run-finalization/clause-01-x\" has non-governance category "
            "\"behavior\"");
}

TEST(SealTaskContract, StampsAndClauseIdentifiers) {
  Fixture f;
  f.card("t1.code", "t1", "- " + kParseClause + "\n- " + kFormatClause, {"parse.go"});
  base::TempDir dir("seal-");
  auto vc = f.context("t1", dir.path());
  auto seal = sealApprovedTaskContract(&vc, "task-t1", "t1", false);
  ASSERT_TRUE(seal) << seal.error().message();
  ASSERT_EQ(seal->Clauses.size(), 2u);
  std::set<std::string> prefixes;
  for (const auto& c : seal->Clauses) {
    prefixes.insert(c.ID.substr(0, std::string("t1/clause-01-").size()));
    EXPECT_EQ(c.ID.size(), std::string("t1/clause-01-").size() + 12);
    ASSERT_EQ(c.Sources.size(), 4u);
    EXPECT_EQ(c.Sources[2].SHA256, kPlanHash);
  }
  EXPECT_EQ(prefixes, (std::set<std::string>{"t1/clause-01-", "t1/clause-02-"}));

  // Two nodes of one task with different titles.
  auto other =
      f.card("t1.review", "t1", "- " + kParseClause + "\n- " + kFormatClause, {"parse.go"});
  other->SetOutput("task.title", "Another title");
  seal = sealApprovedTaskContract(&vc, "task-t1", "t1", false);
  ASSERT_FALSE(seal);
  EXPECT_EQ(seal.error().message(),
            "task \"t1\" has divergent immutable contract stamps in the compiled visual graph");

  // Plan, goal and hypothesis are required.
  Fixture g;
  g.card("t1.code", "t1", {kParseClause}, {"parse.go"});
  g.bb.erase("agentloop/hypothesis");
  auto vc2 = g.context("t1", dir.path());
  seal = sealApprovedTaskContract(&vc2, "task-t1", "t1", false);
  ASSERT_FALSE(seal);
  EXPECT_EQ(seal.error().message(), "sealed task contract needs the immutable planning hypothesis");
}

// A goal that prescribes src/api.ts as a transparent facade under a decorated heading seals a
// host clause of the task carrying the canonical shape.
TEST(SealTaskContract, GoalPrescribedFacadeIsSealedAsAHostClause) {
  Fixture f;
  f.bb["agentloop/goal"] =
      "Build the shop API.\n\n=== src/api.ts ===\n"
      "The module must contain exactly these 3 public exports:\n"
      "```ts\nexport type Shape = { id: string };\nexport { create, parse } from './impl.ts';\n"
      "```\n";
  f.card("t1.code", "t1", {"src/api.ts is a transparent facade over src/impl.ts"},
         {"src/api.ts", "src/impl.ts"});
  base::TempDir dir("seal-facade-");
  auto vc = f.context("t1", dir.path());
  auto seal = sealApprovedTaskContract(&vc, "task-t1", "t1", false);
  ASSERT_TRUE(seal) << seal.error().message();
  ASSERT_EQ(seal->Clauses.size(), 2u);
  const auto& host = seal->Clauses[1];
  EXPECT_TRUE(RE2::FullMatch(host.ID, "t1/host-transparent-ts-facade-v1-[0-9a-f]{64}")) << host.ID;
  EXPECT_TRUE(host.Text.starts_with("TESSIVANE_HOST_TRANSPARENT_TS_FACADE_V1 {")) << host.Text;
  EXPECT_EQ(host.Category, "source_shape");
  EXPECT_TRUE(changedClosureTransparentFacadeSpecFromHostClause(host));
}

std::string sh(const std::string& dir, const std::string& script) {
  return testing::Run(dir, {"bash", "-c", script});
}

// Two approved tasks stamped on compiled cards of a Go module: the card writes the sealed file
// whose seal an outside tool recomputes; the aggregate seals the task seals again.
TEST(SealTaskContract, CardWritesCheckableSeal) {
  base::TempDir dir("seal-card-");
  const std::string ws = dir.Join("ws"), artifacts = dir.Join("artifacts");
  ASSERT_TRUE(base::MkdirAll(artifacts, 0700));
  dir.Write("ws/go.mod", "module example.com/p\n\ngo 1.19\n");
  dir.Write("ws/parse.go", "package p\n\nfunc Parse(s string) error { return nil }\n");
  dir.Write(
      "ws/parse_test.go",
      "package p\n\nimport \"testing\"\n\nfunc TestParse(t *testing.T) { _ = Parse(\"\") }\n");
  Fixture f;
  f.card("t1.code", "t1", {kParseClause}, {"parse.go", "parse_test.go"},
         {validation("v1", kParseClause)});
  f.card("t2.code", "t2", {kFormatClause}, {"format.go"});
  f.bb["agentloop/run-global-task-contract"] = {"- Keep the public API unchanged"};

  auto registry = newLoopValidators(nullptr, {}, nullptr);
  std::shared_ptr<nlohmann::json> board = std::make_shared<nlohmann::json>(f.bb);
  auto run = [&](const std::string& task) {
    auto built = registry->Build("seal_task_contract", nullptr);
    EXPECT_TRUE(built);
    auto vc = f.context(task, artifacts);
    vc.Workdir = ws;
    vc.Blackboard = board;
    auto r = (*built)->Validate(base::Context::Background(), vc);
    EXPECT_TRUE(r);
    return r ? *r : agentloop::ValidationResult{};
  };

  auto t1 = run("t1");
  ASSERT_TRUE(t1.Passed) << t1.Evidence;
  const std::string file =
      artifacts + "/verification/contract-rules/task-t1/sealed-task-contract.json";
  ASSERT_EQ(t1.ArtifactRefs, std::vector<std::string>{file});
  auto doc = nlohmann::json::parse(*base::ReadFile(file));
  const std::string seal = doc["sealSha256"];
  EXPECT_EQ(t1.Evidence, "sealed 1 immutable task-t1 task-contract clause(s): " + seal);
  const std::string recomputed =
      sh(dir.path(), "{ printf 'tessivane/sealed-task-contract/v1\\0'; jq -cj '.sealSha256=\"\"' " +
                         file + "; } | sha256sum | cut -d' ' -f1");
  EXPECT_EQ(seal, "sha256:" + std::string(base::TrimSpace(recomputed)));
  ASSERT_EQ(doc["validationBindings"].size(), 1u);
  EXPECT_EQ(doc["validationBindings"][0]["clauseId"], doc["clauses"][0]["id"]);
  EXPECT_EQ((*board)["contract_rules/sealed_contract/task-t1"]["sealSha256"], seal);

  // One of two tasks sealed: the aggregate refuses.
  auto partial = run("");
  EXPECT_FALSE(partial.Passed);
  EXPECT_EQ(partial.Disposition, "coverage_gap");
  EXPECT_EQ(partial.Evidence, "aggregate contract has sealed handoffs for 1 of 2 task owners");

  ASSERT_TRUE(run("t2").Passed);
  auto aggregate = run("");
  ASSERT_TRUE(aggregate.Passed) << aggregate.Evidence;
  auto agg = nlohmann::json::parse(*base::ReadFile(
      artifacts + "/verification/contract-rules/aggregate/sealed-task-contract.json"));
  EXPECT_EQ(agg["taskId"], "run-finalization");
  std::set<std::string> ids;
  for (const auto& c : agg["clauses"]) ids.insert(c["id"].get<std::string>());
  EXPECT_TRUE(ids.contains(doc["clauses"][0]["id"].get<std::string>()));
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(agg["validationBindings"], doc["validationBindings"]);

  // A sealed file changed on disk is refused by the reader.
  auto vc = f.context("t1", artifacts);
  vc.Blackboard = board;
  ASSERT_TRUE(contractRulesReadSealArtifact(&vc, "task-t1", "t1", false));
  doc["clauses"][0]["text"] = "changed";
  ASSERT_TRUE(base::WriteFile(file, doc.dump(2)));
  EXPECT_FALSE(contractRulesReadSealArtifact(&vc, "task-t1", "t1", false));
}

}  // namespace
}  // namespace tessivane::services
