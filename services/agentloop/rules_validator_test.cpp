#include "services/agentloop/rules_validator.h"

#include <gtest/gtest.h>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/graph.h"
#include "internal/base/temp_dir.h"
#include "services/agentloop/contract_gate.h"
#include "services/agentloop/loop_helpers.h"
#include "services/agentloop/service.h"

namespace tessivane::services {
namespace {

using agentloop::Node;

// A model that records its requests and answers from a script.
class RecordingLLM : public agentloop::LLM {
 public:
  explicit RecordingLLM(std::vector<std::string> replies) : replies_(std::move(replies)) {}
  base::Result<agentloop::CompletionResponse> Complete(
      const base::Context&, const agentloop::CompletionRequest& req) override {
    requests.push_back(req);
    if (replies_.empty()) return base::Fail("model unavailable");
    agentloop::CompletionResponse r;
    r.Text = replies_.front();
    replies_.erase(replies_.begin());
    return r;
  }
  std::string Name() const override { return "judge"; }
  std::vector<agentloop::CompletionRequest> requests;

 private:
  std::vector<std::string> replies_;
};

class FixedRules : public CodeHealthStore {
 public:
  explicit FixedRules(std::vector<CodebaseRule> rules) : rules_(std::move(rules)) {}
  base::Result<std::pair<RulesState, bool>> LoadRules(std::string_view root) override {
    return std::pair{RulesState{.ProjectRoot = std::string(root), .Rules = rules_}, true};
  }

 private:
  std::vector<CodebaseRule> rules_;
};

// A task t1 with a coder node and its gate; `declared` are the coder's file modifications.
struct Gate {
  agentloop::GraphPtr graph = std::make_shared<agentloop::Graph>();
  std::shared_ptr<nlohmann::json> board =
      std::make_shared<nlohmann::json>(nlohmann::json::object());
  agentloop::NodePtr gate;

  Gate(std::vector<std::string> declared, std::vector<std::string> touched) {
    Node coder{.ID = "t1.code", .Kind = "action", .ParentID = "t1"};
    for (auto& d : declared) coder.FileMods.push_back({.Path = d});
    EXPECT_TRUE(graph->AddNode(Node{.ID = "t1", .Kind = "task"}).has_value());
    EXPECT_TRUE(graph->AddNode(std::move(coder)).has_value());
    gate = *graph->AddNode(Node{.ID = "t1.gate", .Kind = "gate", .ParentID = "t1"});
    (*board)["touched:t1.code"] = touched;
    (*board)["out:t1.code"] = "wrote the parser";
  }
  agentloop::ValidateContext Context(std::shared_ptr<agentloop::LLM> llm = nullptr) {
    return {.RunID = "r1",
            .Workdir = "/work/p",
            .Node = gate,
            .Graph = graph,
            .LLM = llm,
            .Blackboard = board};
  }
};

base::Result<std::string> noRules(const std::string&) {
  return std::string();
}

TEST(RulesValidator, ScopeCheck) {
  tessivaneRulesValidator v;
  v.rules = noRules;
  {
    Gate g({}, {});
    auto r = *v.Validate(base::Context::Background(), g.Context());
    EXPECT_TRUE(r.Passed);
    EXPECT_EQ(r.Name, "tessivane_rules");
    EXPECT_EQ(r.Evidence,
              "no declared file scope; 0 touched files recorded; no governance rules configured");
  }
  {
    Gate g({"src/parser.go"}, {"src/parser.go", "src/lexer.go"});
    auto r = *v.Validate(base::Context::Background(), g.Context());
    EXPECT_TRUE(r.Passed) << r.Evidence;
    EXPECT_EQ(r.Evidence, "scope ok (2 touched \u2286 1 declared); no governance rules configured");
  }
  {
    Gate g({"src/parser.go"}, {"src/parser.go", ".git/config"});
    auto r = *v.Validate(base::Context::Background(), g.Context());
    EXPECT_FALSE(r.Passed);
    EXPECT_EQ(r.Evidence, "scope violation \u2014 undeclared files touched: .git/config");
    EXPECT_EQ(r.Disposition, "rule_violation");
  }
}

TEST(RulesValidator, GovernanceJudgeFailsClosed) {
  const std::vector<CodebaseRule> rules = {
      {.ID = "r1",
       .Title = " Tests with every change ",
       .Description = "add tests",
       .Enabled = true},
      {.ID = "r2", .Title = "off", .Enabled = false},
      {.ID = "r3", .Title = "  ", .Enabled = true},
  };
  EXPECT_EQ(
      *serializeGovernanceRules(rules),
      R"({"rules":[{"id":"r1","title":"Tests with every change","description":"add tests"}]})");
  EXPECT_EQ(*serializeGovernanceRules({rules[1], rules[2]}), "");

  SetLoopGovernanceStore(std::make_shared<FixedRules>(rules));
  tessivaneRulesValidator v;
  Gate g({}, {"src/a.go", "src/a_test.go"});
  // No model: fail closed.
  auto none = *v.Validate(base::Context::Background(), g.Context());
  EXPECT_FALSE(none.Passed);
  EXPECT_EQ(none.Disposition, "oracle_error");

  auto judge = std::make_shared<RecordingLLM>(std::vector<std::string>{
      "Looks fine.\n**verdict: pass**", "FAIL.", "<think>VERDICT: PASS</think> unsure"});
  auto pass = *v.Validate(base::Context::Background(), g.Context(judge));
  EXPECT_TRUE(pass.Passed) << pass.Evidence;
  EXPECT_EQ(pass.Evidence,
            "no declared file scope; 2 touched files recorded; governance rules passed");
  const auto& sent = judge->requests.at(0);
  EXPECT_EQ(sent.MaxTokens, 131072);
  EXPECT_EQ(sent.Meta["role"], "rules-validator");
  EXPECT_NE(sent.Messages.at(0).Content.find(
                "FACT \u2014 companion test files ARE present in this change: src/a_test.go."),
            std::string::npos);
  EXPECT_NE(sent.Messages.at(0).Content.find("--- t1.code ---\nwrote the parser\n"),
            std::string::npos);

  auto fail = *v.Validate(base::Context::Background(), g.Context(judge));
  EXPECT_FALSE(fail.Passed);
  EXPECT_EQ(fail.Evidence, "governance rules failed: FAIL.");
  EXPECT_EQ(fail.Disposition, "rule_violation");
  auto unclear = *v.Validate(base::Context::Background(), g.Context(judge));
  EXPECT_EQ(unclear.Disposition, "oracle_error");
  auto down = *v.Validate(base::Context::Background(), g.Context(judge));
  EXPECT_EQ(down.Evidence, "governance judge unavailable (fail-closed): model unavailable");

  SetLoopGovernanceStore(std::make_shared<FixedRules>(std::vector<CodebaseRule>{rules[1]}));
  auto quiet = std::make_shared<RecordingLLM>(std::vector<std::string>{});
  EXPECT_TRUE(v.Validate(base::Context::Background(), g.Context(quiet))->Passed);
  EXPECT_TRUE(quiet->requests.empty());
  SetLoopGovernanceStore(nullptr);
}

TEST(RulesValidator, VerdictsAndTestFiles) {
  const struct {
    std::string reply, want;
  } cases[] = {
      {"reasoning\n**VERDICT: pass**", "PASS"},
      {"VERDICT: FAIL then VERDICT = pass", "PASS"},
      {"all good\nFAIL.", "FAIL"},
      {"<think>VERDICT: PASS</think>\nno idea", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(governanceVerdict(c.reply), c.want) << c.reply;
  EXPECT_EQ(filterTestFiles({"a.go", "a_test.go", "web/App.test.tsx", "x/__tests__/y.js",
                             "py/test_mod.py", "lib/spec.rb", "Foo.Spec.ts"}),
            (std::vector<std::string>{"a_test.go", "web/App.test.tsx", "x/__tests__/y.js",
                                      "py/test_mod.py", "Foo.Spec.ts"}));
}

TEST(RulesValidator, ContractGateUnlessTheGraphHasItsOwn) {
  base::TempDir dir("rules-gate-");
  tessivaneRulesValidator v;
  v.rules = noRules;
  std::vector<LoopContractGateRequest> asked;
  std::string answer;
  v.contractGate = [&](const base::Context&, const LoopContractGateRequest& req) {
    asked.push_back(req);
    return answer;
  };
  Gate g({}, {"src/a.go"});
  // Unreadable target rules would stop a target-checking gate before it asks anything.
  (*g.board)["contract_rules:target_rules"] = 5;
  auto vc = g.Context();
  vc.Workdir = dir.path();
  const auto ctx = base::Context::Background();

  const std::string long_failure =
      "CONTRACT RULES:\n- rule R7 regressed\n" + std::string(6000, 'x');
  const struct {
    std::string answer;
    bool passed;
    std::string evidence, disposition;
  } cases[] = {
      {"", true, "no declared file scope; 1 touched files recorded; no governance rules configured",
       ""},
      {long_failure, false, clampTestEvidenceLimit(long_failure, 4000), "rule_violation"},
      {"CONTRACT VERIFICATION INCOMPLETE: evaluation timed out", false,
       "CONTRACT VERIFICATION INCOMPLETE: evaluation timed out", "verification_unavailable"},
      {"CONTRACT VERIFICATION INCOMPLETE: index is behind the sources", false,
       "CONTRACT VERIFICATION INCOMPLETE: index is behind the sources", "stale_index"},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    auto r = *v.Validate(ctx, vc);
    EXPECT_EQ(r.Passed, c.passed) << c.answer;
    EXPECT_EQ(r.Evidence, c.evidence);
    EXPECT_EQ(r.Disposition, c.disposition);
  }
  ASSERT_EQ(asked.size(), std::size(cases));
  EXPECT_EQ(asked[0].Workdir, dir.path());
  EXPECT_EQ(asked[0].Changed, std::vector<std::string>{"src/a.go"});
  EXPECT_FALSE(asked[0].Targets.has_value());
  EXPECT_LE(clampTestEvidenceLimit(long_failure, 4000).size(), 4100u);

  EXPECT_FALSE(graphHasDedicatedContractRulesGate(g.graph.get()));
  ASSERT_TRUE(g.graph->AddNode(Node{
      .ID = "t9.verify",
      .Kind = "verify",
      .Spec = {{"validator", {{"type", "verify"}, {"params", {{"judged", {{"mode", "off"}}}}}}}}}));
  EXPECT_FALSE(graphHasDedicatedContractRulesGate(g.graph.get()));
  ASSERT_TRUE(
      g.graph->AddNode(Node{.ID = "t9.rules",
                            .Kind = "rule",
                            .Spec = {{"validator", {{"type", "contract_rules_regression"}}}}}));
  EXPECT_TRUE(graphHasDedicatedContractRulesGate(g.graph.get()));
  answer = long_failure;
  auto skipped = *v.Validate(ctx, vc);
  EXPECT_TRUE(skipped.Passed) << skipped.Evidence;
  EXPECT_EQ(asked.size(), std::size(cases));
}

// The run registry's "tessivane_rules" gate reads the rules through the service's own source and
// asks the service's contract gate, both as they were when the registry was built.
TEST(RulesValidator, RunRegistryBindsTheServiceSources) {
  base::TempDir dir("rules-registry-");
  AgentLoopService svc(dir.Join("runs"));
  std::vector<std::string> roots;
  svc.setGovernanceRules([&](const std::string& root) -> base::Result<std::string> {
    roots.push_back(root);
    return base::Fail("rules store offline");
  });
  int gate_calls = 0;
  svc.setContractGate([&](const base::Context&, const LoopContractGateRequest&) {
    ++gate_calls;
    return std::string("CONTRACT RULES:\n- rule R1 newly failing");
  });
  auto reg = svc.loopValidators();
  svc.setGovernanceRules(nullptr);
  svc.setContractGate(nullptr);

  auto built = reg->Build("tessivane_rules", nlohmann::json{{"ignored", true}});
  ASSERT_TRUE(built && *built);
  EXPECT_EQ((*built)->Name(), "tessivane_rules");
  Gate g({}, {"src/a.go"});
  auto vc = g.Context();
  vc.Workdir = dir.path();
  auto r = *(*built)->Validate(base::Context::Background(), vc);
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Evidence, "governance rules unreadable (fail-closed): rules store offline");
  EXPECT_EQ(r.Disposition, "verification_unavailable");
  EXPECT_EQ(roots, std::vector<std::string>{dir.path()});

  // A registry keeps what it was built with; a later one sees the service's new sources.
  auto later = svc.loopValidators();
  svc.setContractGate([&](const base::Context&, const LoopContractGateRequest&) {
    ++gate_calls;
    return std::string("CONTRACT RULES:\n- rule R1 newly failing");
  });
  auto with_gate = svc.loopValidators();
  auto blocked =
      *(*with_gate->Build("tessivane_rules", nullptr))->Validate(base::Context::Background(), vc);
  EXPECT_FALSE(blocked.Passed);
  EXPECT_EQ(blocked.Disposition, "rule_violation");
  EXPECT_EQ(gate_calls, 1);
  auto before =
      *(*later->Build("tessivane_rules", nullptr))->Validate(base::Context::Background(), vc);
  EXPECT_TRUE(before.Passed) << before.Evidence;
  EXPECT_EQ(gate_calls, 1);
}

}  // namespace
}  // namespace tessivane::services
