#include "services/agentloop/architect_supervisor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/guardian/guardian.h"
#include "internal/guardian/testing.h"
#include "internal/llm/fake_provider.h"
#include "services/agentloop/architect_verify.h"
#include "services/agentloop/guard.h"
#include "services/agentloop/loop_model.h"

namespace tessivane::services {
namespace {

using llm::testing::FakeProvider;
using llm::testing::Reply;

const char* kSemverTest =
    "package semver\n"                                           // 1
    "\n"                                                         // 2
    "import \"testing\"\n"                                       // 3
    "\n"                                                         // 4
    "func TestParse(t *testing.T) {\n"                           // 5
    "\tcases := []struct {\n"                                    // 6
    "\t\tname, in string\n"                                      // 7
    "\t\tok       bool\n"                                        // 8
    "\t}{\n"                                                     // 9
    "\t\t{name: \"valid\", in: \"1.2.3\", ok: true},\n"          // 10
    "\t\t{name: \"empty input\", in: \"\", ok: false},\n"        // 11
    "\t\t{name: \"invalid char\", in: \"1.x.3\", ok: false},\n"  // 12
    "\t}\n"                                                      // 13
    "\tfor _, c := range cases {\n"                              // 14
    "\t\tif _, err := Parse(c.in); (err == nil) != c.ok {\n"     // 15
    "\t\t\tt.Fatalf(\"%s: err=%v\", c.name, err)\n"              // 16
    "\t\t}\n"                                                    // 17
    "\t}\n"                                                      // 18
    "}\n";                                                       // 19

constexpr const char* kReview =
    "Reviewed semver.go and semver_test.go: Parse splits on dots and rejects non-digits.";

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = guardian::testing::LoopbackModelConfig(fake_.URL());
    guardian::store::ConfigModel lvl2;
    lvl2.ID = "tessivane-verifier-level-2";
    lvl2.ProviderID = "p";
    lvl2.ModelName = "level-2-name";
    cfg.LLMModels.push_back(lvl2);
    ASSERT_TRUE(g_->SaveConfig(base::Context::Background(), &cfg));
    dir_.Write("ws/semver.go",
               "package semver\n\nfunc Parse(s string) (string, error) { return s, nil }\n");
    dir_.Write("ws/semver_test.go", kSemverTest);
    node_->SetOutput("task.id", "t1");
    node_->SetOutput("task.title", "Semantic version parsing");
    node_->SetOutput("task.acceptance", "Parse returns an error for every malformed version.");
    node_->SetOutput("task.files", nlohmann::json::array({"semver.go", "semver_test.go"}));
    (*bb_)["out:t1.code"] = "Implemented Parse in semver.go.";
    (*bb_)["out:t1.review"] = kReview;
    auto model = std::make_shared<guardianLoopLLM>();
    model->g = g_;
    model->modelID = "m";
    vc_ = {.RunID = "r1",
           .Workdir = dir_.Join("ws"),
           .Node = node_,
           .LLM = model,
           .LLMModel = "m",
           .Blackboard = bb_};
  }
  void reply(const nlohmann::json& verdict) {
    fake_.PushJSON(200, Reply(nlohmann::json(verdict.dump()).dump()));
  }
  void replyText(const std::string& text) {
    fake_.PushJSON(200, Reply(nlohmann::json(text).dump()));
  }
  agentloop::ValidationResult validate() {
    architectSupervisorValidator v;
    auto r = v.Validate(base::Context::Background(), vc_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : agentloop::ValidationResult{};
  }
  // The user message and model of the n-th model request.
  std::pair<std::string, std::string> request(size_t n) {
    auto reqs = fake_.Requests();
    if (n >= reqs.size()) return {};
    auto body = nlohmann::json::parse(reqs[n].body);
    std::string user;
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "user")
        user = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    return {user, body.value("model", "")};
  }

  FakeProvider fake_;
  std::shared_ptr<guardian::Guardian> g_ = std::make_shared<guardian::Guardian>();
  base::TempDir dir_{"supervisor-"};
  agentloop::NodePtr node_ =
      std::make_shared<agentloop::Node>(agentloop::Node{.ID = "t1.supervise"});
  std::shared_ptr<nlohmann::json> bb_ = std::make_shared<nlohmann::json>(nlohmann::json::object());
  agentloop::ValidateContext vc_;
};

TEST_F(SupervisorTest, BlocksOnlyWhenGrounded) {
  // Requirement and review quoted, 8+ bytes each: the block stands.
  reply({{"analysis", "coverage gap"},
         {"concerns", "The review skips the error path."},
         {"block", "Yes"},
         {"citations",
          {{{"source", "requirement"}, {"quote", "returns an error for every"}},
           {{"source", "review"}, {"quote", "rejects non-digits"}}}}});
  auto r = validate();
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Name, "architect_supervisor");
  EXPECT_EQ(r.Evidence, "architect supervisor BLOCKED: The review skips the error path.");
  auto [user, model] = request(0);
  EXPECT_EQ(model, "m-name");
  EXPECT_NE(user.find("AUTHORITATIVE USER GOAL + APPROVED TASK ACCEPTANCE:\nAPPROVED TASK:"),
            std::string::npos);
  EXPECT_NE(user.find("(semver.go, semver_test.go)"), std::string::npos);

  // A 7-byte requirement quote does not ground the block.
  reply({{"analysis", "coverage gap"},
         {"concerns", "The review skips the error path."},
         {"block", true},
         {"citations",
          {{{"source", "requirement"}, {"quote", "Parse r"}},
           {{"source", "review"}, {"quote", "rejects non-digits"}}}}});
  r = validate();
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.Evidence,
            "supervisor PASS \u2014 rejected ungrounded block (no exact "
            "user-goal/approved-acceptance citation): The review skips the error path.");

  // Blocks the host does not take on the model's word.
  const nlohmann::json grounded = {
      {{"source", "requirement"}, {"quote", "returns an error for every"}},
      {{"source", "review"}, {"quote", "rejects non-digits"}}};
  nlohmann::json exec_cites = grounded;
  exec_cites.push_back({{"source", "build/test"}, {"quote", "FAIL: TestParse (0.00s)"}});
  reply({{"analysis", "a"},
         {"concerns", "The parser is wrong."},
         {"block", true},
         {"citations", exec_cites}});
  r = validate();
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.Evidence,
            "supervisor PASS \u2014 execution citation is not a fresh failed receipt for the "
            "current candidate: no task-scoped deterministic execution receipt is available; "
            "finding: The parser is wrong.");
  reply({{"analysis", "a"},
         {"concerns", "TestParse will fail on the runner."},
         {"block", true},
         {"citations", grounded}});
  r = validate();
  EXPECT_TRUE(r.Passed);
  EXPECT_TRUE(
      r.Evidence.starts_with("supervisor PASS \u2014 deferred unproved test-outcome "
                             "prediction to downstream deterministic build/test: "))
      << r.Evidence;
  reply({{"analysis", "the rule expects the old format"},
         {"concerns", ""},
         {"block", true},
         {"staleRule", "y"},
         {"citations", grounded}});
  r = validate();
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.Evidence,
            "supervisor PASS \u2014 rejected ungrounded block (verdict marked the rule/test "
            "stale): \u26a0 possible OUTDATED rule/test \u2014 the rule may be the bug; review "
            "the rule, not just the code.\nthe rule expects the old format");

  // "maybe" is no boolean: one format repair, whose answer then decides.
  replyText(R"({"analysis":"a","concerns":"none","block":"maybe","citations":[]})");
  replyText(R"({"analysis":"looks complete","concerns":"none","block":false,"citations":[]})");
  r = validate();
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.Evidence,
            "supervisor PASS \u2014 looks complete (one bounded Architect-supervisor format "
            "repair was recorded)");
  auto [repair_user, _] = request(6);
  EXPECT_NE(repair_user.find("MALFORMED PRIOR RESPONSE:\n{\"analysis\":\"a\""), std::string::npos);

  // Unparseable twice: fail closed.
  replyText("no json here");
  replyText("still none");
  r = validate();
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Evidence,
            "architect supervisor returned an unparseable verdict after one format repair "
            "(fail-closed): still none");
}

TEST_F(SupervisorTest, ProbeWitnessCertificate) {
  node_->SetOutput("task.contract", nlohmann::json::array({"Parse rejects malformed input"}));
  const auto reqs = lockedTaskContractProbeRequirements(&vc_);
  std::vector<std::string> ids;
  for (const auto& q : reqs) ids.push_back(q.ID);
  ASSERT_EQ(ids, (std::vector<std::string>{"grammar-empty-or-missing", "grammar-invalid-character",
                                           "grammar-valid-representative"}));
  const nlohmann::json full = {
      {{"requirementId", "grammar-valid-representative"}, {"candidateId", "c2"}},
      {{"requirementId", "grammar-empty-or-missing"}, {"candidateId", "c3"}},
      {{"requirementId", "grammar-invalid-character"}, {"candidateId", "c4"}}};
  reply({{"analysis", "tests cover the grammar"},
         {"concerns", "none"},
         {"block", false},
         {"probeWitnesses", full}});
  auto r = validate();
  EXPECT_TRUE(r.Passed) << r.Evidence;
  EXPECT_EQ(r.Evidence, "supervisor PASS \u2014 tests cover the grammar");
  auto [user, _] = request(0);
  EXPECT_NE(user.find("CURRENT TASK-OWNED TEST / PROBE SOURCE ("), std::string::npos);
  EXPECT_NE(user.find("FILE: semver_test.go\n1 | package semver"), std::string::npos);
  EXPECT_NE(user.find("c4  semver_test.go:12  {name: \"invalid char\""), std::string::npos);
  EXPECT_NE(user.find("REQUIRED CASES:\n- grammar-empty-or-missing: "), std::string::npos);

  // One requirement left unmapped, and both repairs keep it unmapped.
  const nlohmann::json partial = {full[0], full[1]};
  reply({{"analysis", "tests cover the grammar"},
         {"concerns", "none"},
         {"block", false},
         {"probeWitnesses", partial}});
  reply({{"block", false}, {"probeWitnesses", partial}});
  replyText(
      "{\"requirementId\":\"grammar-valid-representative\",\"candidateId\":\"c2\"},\n"
      "{\"requirementId\":\"grammar-empty-or-missing\",\"candidateId\":\"c3\"}");
  r = validate();
  EXPECT_FALSE(r.Passed);
  EXPECT_TRUE(r.Evidence.starts_with(
      "architect verification has an incomplete source-grounded probe witness certificate: "
      "missing probe witness(es): grammar-invalid-character; bounded probe-certificate repair "
      "also failed: missing probe witness(es): grammar-invalid-character; required verifier "
      "cases: grammar-empty-or-missing, grammar-invalid-character, "
      "grammar-valid-representative."))
      << r.Evidence;
  EXPECT_NE(r.Evidence.find("\n- grammar-invalid-character \u2014 "), std::string::npos);
  ASSERT_EQ(fake_.Requests().size(), 4u);
  auto [first_repair, first_model] = request(2);
  EXPECT_EQ(first_model, "m-name");
  EXPECT_NE(first_repair.find("PRECEDING VERDICT (conclusion is immutable"), std::string::npos);
  EXPECT_NE(first_repair.find("LINE-ADDRESSED TEST / PROBE SOURCE (seeded read-only files are "
                              "valid witness evidence):\nFILE: semver_test.go"),
            std::string::npos);
  EXPECT_EQ(request(3).second, "level-2-name");

  // The stronger lane's repair completes the map.
  reply({{"analysis", "tests cover the grammar"},
         {"concerns", "none"},
         {"block", false},
         {"probeWitnesses", partial}});
  reply({{"block", false}, {"probeWitnesses", partial}});
  reply({{"block", false}, {"probeWitnesses", full}});
  r = validate();
  EXPECT_TRUE(r.Passed) << r.Evidence;
  EXPECT_EQ(r.Evidence,
            "supervisor PASS \u2014 tests cover the grammar (one bounded Architect "
            "probe-certificate repair and one stronger-lane repair were recorded)");

  // A first repair without any JSON is the gate's error.
  reply({{"analysis", "x"}, {"concerns", "none"}, {"block", false}, {"probeWitnesses", partial}});
  replyText("I cannot map these.");
  architectSupervisorValidator v;
  EXPECT_FALSE(v.Validate(base::Context::Background(), vc_));
}

TEST_F(SupervisorTest, WithoutModel) {
  vc_.LLM = nullptr;
  node_->SetOutput("task.files", nlohmann::json::array({"pkg/parser.go"}));
  (*bb_)["out:t1.review"] = "parser.go reads the header first.";
  architectSupervisorValidator v;
  auto r = v.Validate(base::Context::Background(), vc_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Passed);
  (*bb_)["out:t1.review"] = "looks fine";
  r = v.Validate(base::Context::Background(), vc_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Evidence, "review never addresses edited file(s): pkg/parser.go");
  (*bb_)["out:t1.review"] = "parser.go reads the header first.";
  node_->SetOutput("task.contract", nlohmann::json::array({"Parse rejects malformed input"}));
  r = v.Validate(base::Context::Background(), vc_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Passed);
  EXPECT_TRUE(r->Evidence.starts_with(
      "architect verification has an incomplete source-grounded probe witness certificate: the "
      "configured verification model is unavailable; required verifier cases: "))
      << r->Evidence;
}

TEST(SupervisorSources, OnlyRegularFilesInsideTheWorkspace) {
  base::TempDir dir("supervisor-src-");
  dir.Write("outside_test.go", "package x\n");
  dir.Write("ws/a_test.go", "package a\n");
  ASSERT_EQ(::symlink(dir.Join("outside_test.go").c_str(), dir.Join("ws/link_test.go").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Join("ws/pipe_test.go").c_str(), 0600), 0);
  auto node = std::make_shared<agentloop::Node>(agentloop::Node{.ID = "t1.supervise"});
  node->SetOutput("task.files", nlohmann::json::array({"a_test.go", "link_test.go", "pipe_test.go",
                                                       "../outside_test.go"}));
  agentloop::ValidateContext vc{.Workdir = dir.Join("ws"), .Node = node};
  const auto src = taskTestSources(&vc);
  ASSERT_EQ(src.size(), 1u);
  EXPECT_EQ(src[0].Path, "a_test.go");
  EXPECT_EQ(src[0].Text, "package a\n");
}

TEST(SupervisorSources, LineAddressedRendering) {
  std::string text;
  for (int i = 1; i <= 400; ++i) text += "line number " + std::to_string(i) + " of the test\n";
  const std::string out = renderLineAddressedTestSource("big_test.go", text, 2000);
  EXPECT_TRUE(out.starts_with("FILE: big_test.go\n1 | line number 1 of the test\n"));
  EXPECT_NE(out.find("\n\u2026 | host omitted lines "), std::string::npos);
  EXPECT_TRUE(out.ends_with("401 | ")) << out.substr(out.size() - 80);
  EXPECT_LE(out.size(), 2000u);
  EXPECT_EQ(renderLineAddressedTestSource("s.go", "a\nb", 2000), "FILE: s.go\n1 | a\n2 | b");
  EXPECT_EQ(renderLineAddressedTaskTestSources({}, 32000),
            "(No task-owned test/probe source is present.)");
  // The omitted range is exact: the lines shown and the range cover every line once.
  const auto lines = base::Split(out, "\n");
  int shown = 0;
  int from = 0, to = 0;
  for (auto l : lines) {
    if (l.starts_with("\u2026 | host omitted lines ")) {
      auto range = l.substr(std::string_view("\u2026 | host omitted lines ").size());
      sscanf(std::string(range).c_str(), "%d-%d", &from, &to);
    } else if (!l.starts_with("FILE: ")) {
      shown++;
    }
  }
  EXPECT_EQ(shown + (to - from + 1), 401);

  supervisorVerdict v{.concerns = "TestParse will fail on the runner"};
  EXPECT_TRUE(supervisorForecastsDownstreamTestOutcome(v));
  v.concerns = "none";
  v.analysis = "the parser is wrong";
  EXPECT_FALSE(supervisorForecastsDownstreamTestOutcome(v));
  EXPECT_FALSE(flexBool(nlohmann::json(1)));
  EXPECT_EQ(flexBool(nlohmann::json(1)).error().message(), "services: cannot read 1 as a boolean");
  EXPECT_FALSE(parseSupervisorVerdict(R"({"block":false,"citations":["a bare string"]})"));
}

}  // namespace
}  // namespace tessivane::services
