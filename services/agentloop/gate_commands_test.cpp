#include "services/agentloop/gate_commands.h"

#include <gtest/gtest.h>

#include "internal/guardian/guardian.h"
#include "internal/guardian/testing.h"

namespace tessivane::services {
namespace {

TEST(GateCommands, AllowlistAndGuardianPolicyApplyToPlannedCommands) {
  guardian::testing::TraceCapture::Get();
  auto g = std::make_shared<guardian::Guardian>();
  commandPolicy policy;
  policy.Allow = {"grep", "rm", "go"};
  policy.Policy = guardianCommandPolicyCheck(g);
  auto auth = gateCommandAuthorizer(policy);
  struct Case {
    std::string name;
    agentloop::GateCommand cmd;
    std::string refusal;  // empty: allowed; else a part of the refusal
  };
  const std::vector<Case> cases = {
      {"allowed", {.Program = "grep", .Args = {"-q", "x", "a.txt"}, .Workdir = "/w"}, ""},
      {"not on the allowlist",
       {.Program = "curl", .Args = {"http://x"}, .Workdir = "/w"},
       "\"curl\" is not on the agent-loop command allowlist"},
      {"guardian refuses", {.Program = "rm", .Args = {"-rf", "/"}, .Workdir = "/w"}, "blocked"},
      {"folder escapes",
       {.Program = "go", .Args = {"test"}, .Dir = "../x", .Workdir = "/w"},
       "escapes the run workspace"},
      {"path override",
       {.Program = "go", .Env = {"PATH=/tmp"}, .Workdir = "/w"},
       "may not override PATH"},
  };
  for (const auto& c : cases) {
    auto st = auth(base::Context::Background(), c.cmd);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().message().find(c.refusal), std::string::npos)
          << c.name << ": " << st.error().message();
    }
  }
}

TEST(GateCommands, GuardianJudgesResolvedScripts) {
  guardian::testing::TraceCapture::Get();
  commandPolicy policy;
  policy.Resolved = guardianResolvedScriptCheck(std::make_shared<guardian::Guardian>());
  EXPECT_EQ(policy.blockedResolvedScriptReason("ls", "/bin/ls", {"-l"}, "", "/w", "/w", "r1"), "");
  const std::string refusal =
      policy.blockedResolvedScriptReason("sh", "/bin/sh", {"-c", "rm -rf /"}, "", "/w", "/w", "r1");
  EXPECT_NE(refusal.find("blocked"), std::string::npos) << refusal;
}

}  // namespace
}  // namespace tessivane::services
