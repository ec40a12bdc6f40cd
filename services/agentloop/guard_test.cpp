#include "services/agentloop/guard.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir.h"
#include "internal/guardian/pdp/pdp.h"
#include "services/agentloop/gate_test_util.h"

namespace tessivane::services {
namespace {

TEST(LoopCommandGuard, BlockedReasonRules) {
  // A decision point that refuses nothing: only the basic rules speak.
  commandPolicy open{.Policy = [](const std::string&, const std::string&, const std::string&) {
    return base::Result<PolicyRefusal>(PolicyRefusal{});
  }};
  commandPolicy allow{.Allow = loopAllowlistSet({" go ", "npm", ""})};
  struct Case {
    const commandPolicy* p;
    std::string cmd, dir;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {&open,
       "./run.sh",
       "",
       {},
       "\"./run.sh\" must be a bare executable name resolved from PATH, not a path"},
      {&open,
       "/usr/bin/go",
       "",
       {},
       "\"/usr/bin/go\" must be a bare executable name resolved from PATH, not a path"},
      {&open,
       "bin/tool",
       "",
       {},
       "\"bin/tool\" must be a bare executable name resolved from PATH, not a path"},
      {&allow, "  go  ", "", {}, ""},
      {&allow, "make", "", {}, "\"make\" is not on the agent-loop command allowlist"},
      {&open, "make", "", {}, ""},
      {&open, "go", "sub/../..", {}, "working directory \"sub/../..\" escapes the run workspace"},
      {&open, "go", "sub/..", {}, ""},
      {&open, "go", ".", {}, ""},
      {&open, "go", "..foo", {}, ""},
      {&open, "go", "", {" path =x"}, "validator env may not override PATH"},
      {&open, "go", "", {"PATHX=1"}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.p->blockedReason(c.cmd, {}, c.dir, c.env, "r1", "/w"), c.want) << c.cmd;

  commandPolicy guarded{.Policy = pdpCommandPolicyCheck(std::make_shared<guardian::pdp::Policy>())};
  const std::string reason = guarded.blockedReason("rm", {"-rf", "/"}, "", {}, "r1", "/w");
  EXPECT_TRUE(reason.starts_with("`rm -rf` targeting filesystem root")) << reason;
  EXPECT_TRUE(reason.ends_with(". (block.shell.rm-rf-root)")) << reason;
  EXPECT_EQ(guarded.blockedReason("go", {"test", "./..."}, "", {}, "r1", "/w"), "");
}

TEST(LoopCommandGuard, CommandGateRefusesAndRuns) {
  auto reg = newLoopValidators(nullptr, {"go", "npm"}, nullptr);
  const auto types = reg->Types();
  EXPECT_EQ(types.size(), 27u);
  EXPECT_EQ(types, (std::vector<std::string>{"architect_supervisor",
                                             "baseline_capture",
                                             "build_check",
                                             "command",
                                             "contract_rules_regression",
                                             "diff_scope",
                                             "evaluate_changed_closure",
                                             "guardian",
                                             "guardian_proof_audit",
                                             "guardian_workspace_preflight",
                                             "llm_judge",
                                             "materialize_proof_map",
                                             "record_dynamic_evidence",
                                             "refresh_contract_rules",
                                             "required_test_evidence",
                                             "review_verdict",
                                             "screenshot_overlap",
                                             "seal_task_contract",
                                             "spec_surface",
                                             "tessivane_rules",
                                             "ui_test",
                                             "unit_test",
                                             "verify",
                                             "verify_self_check",
                                             "web_extraction",
                                             "workspace_rule_coverage",
                                             "workspace_trust"}));
  EXPECT_EQ((*reg->Build("unit_test", nullptr))->Name(), "unit_tests");
  EXPECT_FALSE(reg->Build("command", nullptr));

  base::TempDir dir;
  dir.Write("go.mod", "module example.com/m\n\ngo 1.19\n");
  dir.Write("m_test.go", "package m\n\nimport \"testing\"\n\nfunc TestOK(t *testing.T) {}\n");
  agentloop::ValidateContext vc{.RunID = "r1", .Workdir = dir.path()};
  const auto ctx = base::Context::Background();
  struct Case {
    nlohmann::json params;
    bool passed;
    std::string evidence;  // the whole evidence when refused
  } cases[] = {
      {{{"cmd", "./run.sh"}},
       false,
       "guardian blocked command: \"./run.sh\" must be a bare executable name resolved from "
       "PATH, not a path"},
      {{{"cmd", "make"}},
       false,
       "guardian blocked command: \"make\" is not on the agent-loop command allowlist"},
      {{{"cmd", "go"}, {"args", {"version"}}, {"env", {" path =x"}}},
       false,
       "guardian blocked command: validator env may not override PATH"},
      {{{"cmd", "go"}, {"args", {"test", "./..."}}, {"dir", "."}}, true, ""},
  };
  for (const auto& c : cases) {
    auto v = reg->Build("command", c.params);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ((*v)->Name(), "command:" + c.params["cmd"].get<std::string>());
    auto r = (*v)->Validate(ctx, vc);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Passed, c.passed) << r->Evidence;
    if (!c.passed) {
      EXPECT_EQ(r->Evidence, c.evidence);
    }
  }
}

TEST(LoopCommandGuard, FinalizeGate) {
  using agentloop::Node;
  const Node verify_run{.ID = "v",
                        .Kind = "verify",
                        .Title = "Finalize",
                        .Spec = {{"validator", {{"params", {{"scope", " run "}}}}}}};
  const Node verify_task{.ID = "v", .Kind = "verify", .Title = "Finalize"};
  const std::pair<Node, bool> cases[] = {
      {Node{.ID = "t3.finalize_gate", .Kind = "test"}, true},
      {Node{.ID = "finalize.t3", .Kind = "test"}, false},
      {Node{.ID = "g", .Kind = "test", .Title = " Finalize and ship"}, true},
      {verify_task, false},
      {verify_run, true},
  };
  for (const auto& [node, want] : cases) EXPECT_EQ(isFinalizeGate(&node), want) << node.ID;
  EXPECT_FALSE(isFinalizeGate(nullptr));
  EXPECT_EQ(compiledVerifyScope(&verify_task), "task");
}

}  // namespace
}  // namespace tessivane::services
