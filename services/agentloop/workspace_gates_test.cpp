#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"
#include "internal/guardian/guardian.h"
#include "internal/guardian/testing.h"
#include "internal/llm/fake_provider.h"
#include "internal/llm/llm.h"
#include "services/agentloop/deviation_review.h"
#include "services/agentloop/guard.h"
#include "services/agentloop/loop_model.h"
#include "services/agentloop/workspace_preflight.h"
#include "services/agentloop/workspace_trust.h"

namespace tessivane::services {
namespace {

using llm::testing::FakeProvider;
using llm::testing::Reply;

// The texts of the messages with `role` in a provider request, one after the other.
std::string messageText(const base::ServerRequest& r, const std::string& role) {
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  std::string out;
  if (body.is_object() && body["messages"].is_array())
    for (const auto& m : body["messages"])
      if (m.value("role", "") == role && m["content"].is_string())
        out += m["content"].get<std::string>();
  return out;
}

// A guardian whose default model is a loopback fake provider.
class GuardedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guardian::testing::TraceCapture::Get();
    auto cfg = guardian::testing::LoopbackModelConfig(fake_.URL());
    ASSERT_TRUE(g_->SaveConfig(base::Context::Background(), &cfg));
  }
  void answer(const std::string& content) {
    fake_.PushJSON(200, Reply(nlohmann::json(content).dump()));
  }

  FakeProvider fake_;
  std::shared_ptr<guardian::Guardian> g_ = std::make_shared<guardian::Guardian>();
  base::TempDir dir_{"ws-gates-"};
};

// ---- deviation review ----

TEST(DeviationVerdictTest, ParsesLeniently) {
  struct Case {
    std::string reply;
    std::string sense;
    bool ok;
  } cases[] = {
      {R"(thinking {"sense":"no"} </THINK> {"sense":"yes","reason":"fine"})", "yes", true},
      {R"(Here you go: {"Sense":" Probably ","REASON":"ok","extra":1} thanks)", " Probably ", true},
      {R"({"sense":"unsure","reason":"?"})", "", false},
      {"", "", false},
      {"} no object {", "", false},
      {R"({"sense": 3})", "", false},
      {R"({"sense":"maybe")", "", false},
  };
  for (const auto& c : cases) {
    auto [sense, reason, ok] = parseDeviationVerdict(c.reply);
    EXPECT_EQ(ok, c.ok) << c.reply;
    EXPECT_EQ(sense, c.sense) << c.reply;
  }
  EXPECT_TRUE((deviationVerdict{.Sense = " Probably "}.waives()));
  EXPECT_TRUE((deviationVerdict{.Sense = "MAYBE"}.waives()));
  EXPECT_FALSE((deviationVerdict{.Sense = "no"}.waives()));
  EXPECT_FALSE((deviationVerdict{.Sense = "unsure"}.waives()));
}

TEST(DeviationVerdictTest, ListsAtMostSixtyFilesSorted) {
  std::vector<std::string> files;
  for (int i = 74; i >= 0; --i) files.push_back(fmt::format("f{:02}.go", i));
  const std::string msg =
      detail::deviationReviewUserMessage(" add a cache ", files, " gate said no ");
  EXPECT_TRUE(
      msg.starts_with("THE USER'S REQUEST\nadd a cache\n\nFILES THIS RUN CHANGED\n- f00.go\n"
                      "- f01.go\n"));
  EXPECT_NE(msg.find("- f59.go\n- … and 15 more\n\nTHE GATE'S OBJECTION\ngate said no\n\n"
                     "Did these changes make sense given the request?"),
            std::string::npos);
  EXPECT_EQ(msg.find("f60.go"), std::string::npos);
  EXPECT_EQ(deviationWaiverEvidence(" obj ", " yes ", " sound "),
            "ARCHITECT REVIEW WAIVED THIS OBJECTION.\nVerdict: yes — the changes made sense for "
            "the request.\nArchitect's reason: sound\nWaived objection (retained for audit):\nobj");
}

TEST_F(GuardedTest, DeviationReviewAsksTheArchitectOnce) {
  answer("<think>hmm</think>{\"sense\":\"maybe\",\"reason\":\"plausible\"}");
  auto [sense, reason, ok] = reviewDeviation(base::Context::Background(), g_, "", "add a cache",
                                             {"b.go", "a.go"}, "objection text");
  EXPECT_TRUE(ok);
  EXPECT_EQ(sense, "maybe");
  EXPECT_EQ(reason, "plausible");
  const auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The guardian may put its own identity before the role text.
  EXPECT_NE(messageText(reqs[0], "system")
                .find("You are the architect on a software team, reviewing whether a set of file "
                      "changes made sense."),
            std::string::npos);
  EXPECT_NE(messageText(reqs[0], "user").find("- a.go\n- b.go\n"), std::string::npos);
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body.value("max_tokens", 0), 600) << reqs[0].body.substr(0, 300);

  // A blank goal, no files or no guardian skip the call.
  for (auto [g, goal, files] : std::vector<
           std::tuple<std::shared_ptr<guardian::Guardian>, std::string, std::vector<std::string>>>{
           {g_, "  ", {"a.go"}}, {g_, "goal", {}}, {nullptr, "goal", {"a.go"}}}) {
    EXPECT_FALSE(
        std::get<2>(reviewDeviation(base::Context::Background(), g, "", goal, files, "x")));
  }
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

// ---- acceptance tests in front of a working role's system prompt ----

TEST_F(GuardedTest, WorkingRolesSeeTheAcceptanceTests) {
  const std::string ws = dir_.Join("accept");
  ASSERT_TRUE(base::MkdirAll(ws));
  ASSERT_TRUE(base::WriteFile(ws + "/add_test.go", "func TestAdd(t *testing.T) {}\n"));
  auto router = newLoopRouterWithContextMode(g_, "", {}, ws, nullptr, "", {});
  for (const std::string role : {"coder", "planner"}) {
    answer("done");
    agentloop::CompletionRequest req;
    req.System = "  You write code.  ";
    req.Messages = {{.Role = "user", .Content = "go"}};
    req.Meta = {{"role", role}};
    ASSERT_TRUE(router->For(role)->Complete(base::Context::Background(), req));
    const std::string system = messageText(fake_.Requests().back(), "system");
    const bool shown =
        system.find("## ACCEPTANCE TESTS — THE AUTHORITATIVE CONTRACT\n") != std::string::npos;
    EXPECT_EQ(shown, role == "coder") << role;
    if (shown) {
      const auto file = system.find("=== add_test.go ===\nfunc TestAdd(t *testing.T) {}\n");
      ASSERT_NE(file, std::string::npos);
      EXPECT_LT(file, system.find("You write code."));
    }
  }
}

// ---- guardian workspace preflight ----

TEST_F(GuardedTest, PreflightRefusesDeletingSeededFilesTerminally) {
  auto reg = newLoopValidators(nullptr, {}, g_);
  auto v = reg->Build("guardian_workspace_preflight", nullptr);
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->Name(), "guardian_workspace_preflight");

  auto bb = std::make_shared<nlohmann::json>(nlohmann::json{
      {"agentloop/goal", "Delete src/main.go and start over"},
      {"agentloop/protected/seeded-paths", {{"src/main.go", true}, {"src/keep.go", false}}}});
  auto node = std::make_shared<agentloop::Node>(agentloop::Node{.ID = "preflight"});
  agentloop::ValidateContext vc{
      .RunID = "r1", .Workdir = dir_.path(), .Node = node, .Blackboard = bb};
  auto r = (*v)->Validate(base::Context::Background(), vc);
  ASSERT_FALSE(r);
  const auto* conflict = r.error().As<llm::PolicyConflictError>();
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->Rule, "workspace.protect.no-delete-seeded");
  const std::string sentence = node->OutputText("evidence");
  EXPECT_TRUE(
      sentence.starts_with("REFUSED (policy conflict, terminal): policy conflict: blocked "
                           "by workspace.protect.no-delete-seeded: "))
      << sentence;
  EXPECT_NE(sentence.find("src/main.go"), std::string::npos);
  EXPECT_EQ(sentence.find("src/keep.go"), std::string::npos);
  EXPECT_EQ(node->OutputText("policy_rule"), "workspace.protect.no-delete-seeded");
  EXPECT_EQ(node->OutputText("failure.kind"), "policy_denial");
  EXPECT_EQ(node->OutputText("failure.remediation"), kPolicyDenialRemediation);
  EXPECT_EQ(node->Out("automatic_retry_executed"), false);
  EXPECT_EQ((*bb)["guardian/workspace-preflight"],
            (nlohmann::json{{"status", "refused"},
                            {"rule", "workspace.protect.no-delete-seeded"},
                            {"evidence", sentence}}));

  // Only the false entry is seeded: nothing to refuse.
  (*bb)["agentloop/goal"] = "Delete src/keep.go";
  auto ok = (*v)->Validate(base::Context::Background(), vc);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Passed);
  EXPECT_EQ(ok->Evidence,
            "Guardian workspace preflight passed: no destructive seeded-file requirement "
            "detected.");

  // No goal: passes without asking.
  bb->erase("agentloop/goal");
  auto none = (*v)->Validate(base::Context::Background(), vc);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Passed);
  EXPECT_EQ(none->Evidence, "Guardian workspace preflight passed (no run goal available)");
}

TEST(WorkspacePreflightTest, ManifestReaderAndPlainCheck) {
  EXPECT_FALSE(workspaceDeliverableManifestFromBlackboard(nullptr));
  EXPECT_FALSE(workspaceDeliverableManifestFromBlackboard({{"files", nlohmann::json::array()}}));
  EXPECT_FALSE(workspaceDeliverableManifestFromBlackboard({{"schemaVersion", "x"}}));
  auto m = workspaceDeliverableManifestFromBlackboard(
      {{"SCHEMAVERSION", 1},
       {"Files", {{{"Path", "lib/keep.py"}, {"disposition", "read_only_seeded"}}}}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->SchemaVersion, 1);
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0].Path, "lib/keep.py");

  // Without a guardian the plain check decides, from the manifest alone.
  guardianWorkspacePreflightValidator v(nullptr);
  auto bb = std::make_shared<nlohmann::json>(nlohmann::json{
      {"agentloop/goal", "Delete lib/keep.py"},
      {"agentloop/workspace-deliverable-manifest",
       {{"schemaVersion", 1},
        {"files", {{{"path", "lib/keep.py"}, {"disposition", "read_only_seeded"}}}}}}});
  auto node = std::make_shared<agentloop::Node>(agentloop::Node{.ID = "p"});
  auto r = v.Validate(base::Context::Background(),
                      {.RunID = "r1", .Workdir = "/tmp", .Node = node, .Blackboard = bb});
  ASSERT_FALSE(r);
  // The reason is empty-free; the outputs map was created from nothing.
  EXPECT_TRUE(node->Outputs.is_object());
  EXPECT_EQ(node->Outputs.size(), 5u);

  auto none = v.Validate(base::Context::Background(), {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Passed);
  EXPECT_EQ(none->Evidence, "Guardian workspace preflight needs run context");
}

// ---- workspace trust ----

// A trust evaluator that answers a fixed report, optionally with the manifest verifier face.
class fixedTrustEvaluator : public WorkspaceTrustEvaluator {
 public:
  WorkspaceTrustReport report;
  std::optional<WorkspaceTrustRequest> seen;
  base::Result<WorkspaceTrustReport> EvaluateWorkspaceTrust(
      const base::Context&, const WorkspaceTrustRequest& req) override {
    seen = req;
    return report;
  }
};
class verifyingTrustEvaluator : public fixedTrustEvaluator, public WorkspaceTrustManifestVerifier {
 public:
  std::string refuse;
  base::Status ValidateWorkspaceTrustManifest(const base::Context&, const WorkspaceTrustRequest&,
                                              const WorkspaceTrustReport&) override {
    if (!refuse.empty()) return base::Fail(refuse);
    return {};
  }
};

WorkspaceTrustReport trustedReport(const std::string& workdir) {
  WorkspaceTrustReport r;
  r.Status = "trusted";
  r.Profile = "whole_workspace";
  r.Workdir = workdir;
  r.SourceFiles = r.SupportedFiles = 2;
  r.Symbols = r.Verified = r.Signed = 3;
  r.Rules = 4;
  r.ManifestPath = "/art/manifest.json";
  r.Attestation = {.Workdir = workdir, .ManifestHash = "h", .Signature = "s", .Signer = "k"};
  return r;
}

class TrustGateTest : public GuardedTest {
 protected:
  void SetUp() override {
    GuardedTest::SetUp();
    ws_ = dir_.Join("ws");
    ASSERT_TRUE(base::MkdirAll(ws_));
    bb_ = std::make_shared<nlohmann::json>(
        nlohmann::json{{"agentloop/goal", "add a config loader"},
                       {"touched:a", {"src/b.go", " ./src/a.go ", "../out.go", "/etc/passwd", 7}},
                       {"touched:b", "not a list"},
                       {"touched:c", {"src/a.go"}},
                       {"workspace_trust_artifacts",
                        {{"runId", "other"}, {"sealedContractPath", "s"}, {"proofMapPath", "p"}}}});
  }
  base::Result<agentloop::ValidationResult> run(std::shared_ptr<WorkspaceTrustEvaluator> ev,
                                                nlohmann::json params = nullptr) {
    auto reg = newLoopValidators(nullptr, {}, g_, {loopValidatorOptions{.Trust = ev}});
    auto v = reg->Build("workspace_trust", params);
    if (!v) return std::unexpected(v.error());
    vc_ = {.RunID = "r1", .Workdir = ws_, .Node = node_, .Blackboard = bb_};
    return (*v)->Validate(base::Context::Background(), vc_);
  }
  std::string ws_;
  std::shared_ptr<nlohmann::json> bb_;
  agentloop::NodePtr node_ = std::make_shared<agentloop::Node>(agentloop::Node{.ID = "trust"});
  agentloop::ValidateContext vc_;
};

TEST_F(TrustGateTest, TrustedWholeWorkspacePasses) {
  auto ev = std::make_shared<fixedTrustEvaluator>();
  // The report names the workspace through a symbolic link.
  ASSERT_EQ(::symlink(ws_.c_str(), dir_.Join("link").c_str()), 0);
  ev->report = trustedReport(dir_.Join("link"));
  auto r = run(ev);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Passed) << r->Evidence;
  EXPECT_EQ(r->Name, "workspace_trust");
  EXPECT_EQ(r->Evidence, ev->report.Summary());
  EXPECT_EQ(r->ArtifactRefs, std::vector<std::string>{"/art/manifest.json"});
  ASSERT_TRUE(ev->seen);
  EXPECT_EQ(ev->seen->Profile, "whole_workspace");
  EXPECT_EQ(ev->seen->ChangedFiles, (std::vector<std::string>{"src/a.go", "src/b.go"}));
  EXPECT_EQ(ev->seen->SealedContractPath, "");  // artefacts of another run are not taken
  EXPECT_EQ((*bb_)["trust:trust"]["Status"], "trusted");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(TrustGateTest, StaleSymbolIsWaivedOnlyByAPlausibleReview) {
  auto ev = std::make_shared<fixedTrustEvaluator>();
  ev->report = trustedReport(ws_);
  ev->report.Stale = 1;
  const std::string objection =
      "workspace trust report is internally incomplete — trusted requires complete verified and "
      "signed per-symbol coverage with non-zero rules: " +
      ev->report.Summary();

  answer(R"({"sense":"maybe","reason":"a loader needs a config file"})");
  auto r = run(ev);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Passed);
  EXPECT_TRUE(r->Evidence.starts_with("ARCHITECT REVIEW WAIVED THIS OBJECTION.\nVerdict: maybe"));
  EXPECT_TRUE(r->Evidence.ends_with(objection)) << r->Evidence;
  EXPECT_NE(messageText(fake_.Requests().at(0), "user").find(objection), std::string::npos);

  answer(R"({"sense":"no","reason":"unrelated"})");
  r = run(ev);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Passed);
  EXPECT_EQ(r->Evidence, objection);

  // An invalid attestation is never put to the review.
  ev->report.Disposition = "invalid_attestation";
  answer(R"({"sense":"yes","reason":"fine"})");
  r = run(ev);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Passed);
  EXPECT_EQ(r->Disposition, "invalid_attestation");
  EXPECT_EQ(fake_.Requests().size(), 2u);
}

TEST_F(TrustGateTest, FailsClosed) {
  bb_->erase("agentloop/goal");  // no deviation review
  auto ev = std::make_shared<verifyingTrustEvaluator>();
  auto other = dir_.Join("other");
  ASSERT_TRUE(base::MkdirAll(other));
  struct Case {
    std::string name;
    std::function<void(WorkspaceTrustReport&)> edit;
    std::string evidence;
  } cases[] = {
      {"blank workdir", [](auto& r) { r.Workdir = " "; },
       "workspace trust report omitted the evaluated workspace (fail-closed)"},
      {"other workdir", [&](auto& r) { r.Workdir = other; },
       "workspace trust report evaluated \"" + other + "\", not this run workspace \"" + ws_ +
           "\" (fail-closed)"},
      {"other attested workdir", [&](auto& r) { r.Attestation.Workdir = other; },
       "workspace trust attestation binds \"" + other + "\", not this run workspace \"" + ws_ +
           "\" (fail-closed)"},
      {"profile mismatch", [](auto& r) { r.Profile = "changed_closure"; }, ""},
  };
  for (const auto& c : cases) {
    ev->report = trustedReport(ws_);
    c.edit(ev->report);
    auto r = run(ev);
    ASSERT_TRUE(r) << c.name;
    EXPECT_FALSE(r->Passed) << c.name;
    if (!c.evidence.empty()) {
      EXPECT_EQ(r->Evidence, c.evidence) << c.name;
    }
  }

  // No evaluator; an evaluator that cannot judge.
  auto r = run(nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Evidence, "workspace trust evaluator is not configured (fail-closed)");
  r = run(std::make_shared<WorkspaceTrustEvaluator>());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Passed);
  EXPECT_TRUE(r->Evidence.starts_with("workspace trust evaluation unavailable (fail-closed): "));

  // The configuration.
  auto bad = run(ev, {{"profile", "Whole_Workspace"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "workspace trust validator has unsupported profile \"Whole_Workspace\"");
}

TEST(WorkspaceTrustTest, ReportRules) {
  auto r = trustedReport("/w");
  EXPECT_TRUE(r.Trusted());
  r.Profile = "changed_closure";
  EXPECT_FALSE(r.Trusted());
  r.Profile = "";
  EXPECT_TRUE(r.Trusted());
  r.Status = "";
  EXPECT_FALSE(r.Trusted());
  EXPECT_TRUE(
      r.Summary().starts_with("workspace trust (whole_workspace): unknown — 2 source "
                              "files (2 supported), 3 symbols, 4 rules,"));
  r.Detail = " more ";
  EXPECT_TRUE(r.Summary().ends_with(", 0 stale — more"));
  for (auto [status, sentence] : std::vector<std::pair<std::string, std::string>>{
           {"failed", "workspace trust failed — one or more rules/functions failed: "},
           {"no_rules", "workspace trust found zero rules — zero-rule coverage is not trusted: "},
           {"odd", "workspace trust did not establish a signed proof: "}}) {
    r.Status = status;
    EXPECT_TRUE(trustFailureEvidence(r).starts_with(sentence)) << status;
  }
  EXPECT_EQ(normalizeWorkspaceTrustProfile(""), "whole_workspace");
  EXPECT_EQ(normalizeWorkspaceTrustProfile(" changed_closure"), "");

  nlohmann::json bb{{"workspace_trust_artifacts",
                     {{"runId", " r1 "}, {"sealedContractPath", "s"}, {"proofMapPath", "p"}}}};
  EXPECT_EQ(workspaceTrustArtifactsForRun(bb, "r1"), std::make_tuple("r1", "s", "p", true));
  EXPECT_FALSE(std::get<3>(workspaceTrustArtifactsForRun(bb, "r2")));
}

TEST_F(TrustGateTest, ChangedClosureNeedsTheManifestVerifier) {
  auto plain = std::make_shared<fixedTrustEvaluator>();
  auto r = run(plain, {{"profile", "changed_closure"}});
  ASSERT_TRUE(r);
  // Without a contract scope derivable from the run this is a coverage gap.
  EXPECT_FALSE(r->Passed);
  EXPECT_EQ(r->Disposition, "coverage_gap");
  EXPECT_TRUE(r->Evidence.starts_with("workspace trust cannot "));
}

}  // namespace
}  // namespace tessivane::services
