#include "internal/guardian/pdp/pdp.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace tessivane::guardian::pdp {
namespace {

struct Case {
  std::string tool;
  std::string args;
  base::Json ctx;
  std::string rule;  // the deciding rule
};

TEST(Policy, BuiltinRules) {
  const base::Json locked = {{"locked_paths", {"./src/a.go", 7, "../a.go"}}};
  const std::vector<Case> cases = {
      {"bash", R"({"command":"rm -rf /"})", nullptr, "block.shell.rm-rf-root"},
      {"bash", R"({"command":"rm -rf /tmp/x"})", nullptr, "default-allow"},
      {"Bash", R"({"command":"sudo rm -fr ~ "})", nullptr, "block.shell.rm-rf-root"},
      {"bash", R"({"args":["rm","-rf","~"]})", nullptr, "block.shell.rm-rf-root"},
      {"bash", R"({"command":null,"cmd":7,"script":"rm -rf $HOME"})", nullptr,
       "block.shell.rm-rf-root"},
      {"run_command", R"({"command":"dd if=x of=/dev/sda1"})", nullptr, "block.shell.dd-to-device"},
      {"shell", R"({"command":"mkfs.ext4 /dev/x"})", nullptr, "block.shell.mkfs"},
      {"terminal", R"({"command":"FORMAT C:"})", nullptr, "block.shell.format-windows"},
      {"exec", R"({"command":"chmod -R 777 /"})", nullptr, "block.shell.chmod-777-root"},
      {"bash", R"j({"command":":(){ :|:& };:"})j", nullptr, "block.shell.fork-bomb"},
      {"write_file", R"({"command":"rm -rf /"})", nullptr, "default-allow"},
      {"python_execution", R"j({"code":"os.system('rm -rf ~ ')"})j", nullptr,
       "block.python.rm-rf-root"},
      {"read_file", R"({"path":"config/.env"})", nullptr, "block.workspace.secrets-file"},
      {"read_file", R"({"path":".env.example"})", nullptr, "default-allow"},
      {"read_file", R"({"file":".env.local"})", nullptr, "block.workspace.secrets-file"},
      {"read_file", R"({"path":"dir\\.ENV"})", nullptr, "block.workspace.secrets-file"},
      {"bash", R"({"command":"cat .env && rm -rf /"})", nullptr, "block.workspace.secrets-file"},
      {"python_execution", "open('.env') not json", nullptr, "block.workspace.secrets-file"},
      {"edit_active_file",
       "not json",
       {{"co_edit_file", "app/.env"}},
       "block.workspace.secrets-file"},
      {"read_file", "[\".env\"]", nullptr, "default-allow"},
      {"write_file", R"({"path":"src/a.go"})", locked, "block.filesystem.write-locked-path"},
      {"write_file", R"({"path":"/src//./a.go"})", locked, "block.filesystem.write-locked-path"},
      {"write_file", R"({"path":"a.go"})", locked, "default-allow"},
      {"write_file", R"({"path":"../src/a.go"})", locked, "default-allow"},
      {"edit_active_file",
       R"({})",
       {{"locked_paths", {"src/a.go"}}, {"co_edit_file", "src/a.go"}},
       "block.filesystem.write-locked-path"},
      {"write_file", R"({"path":"/etc/hosts"})", nullptr, "block.filesystem.write-outside-home"},
      {"fs.write", R"({"path":"/Library/System/x"})", nullptr,
       "block.filesystem.write-outside-home"},
      {"write_file", R"({"path":"//etc/hosts"})", nullptr, "block.filesystem.write-outside-home"},
      {"write_file", R"({"path":"/tmp/../etc/x"})", nullptr, "block.filesystem.write-outside-home"},
      {"write_file", R"({"path":"C:\\Windows\\x"})", nullptr,
       "block.filesystem.write-outside-home"},
      {"write_file", R"({"path":"/home/me/etc/x"})", nullptr, "default-allow"},
      {"read_file", R"({"path":"/etc/hosts"})", nullptr, "default-allow"},
  };
  Policy p;
  for (const auto& c : cases) {
    Decision d = p.Decide(c.tool, c.args, c.ctx);
    EXPECT_EQ(d.Rule, c.rule) << c.tool << " " << c.args;
    EXPECT_EQ(d.Allow, c.rule == "default-allow") << c.tool << " " << c.args;
    EXPECT_EQ(d.Verdict, d.Allow ? "allow" : "deny");
  }
  Decision locked1 = p.Decide("write_file", R"({"path":"src/a.go"})", locked);
  EXPECT_EQ(locked1.Reason,
            "file src/a.go is LOCKED by the user — Guardian blocked the write. Do not modify it by "
            "other means.");
  EXPECT_EQ(detail::builtinRules().size(), 10u);
}

TEST(Policy, ToolPolicy) {
  Policy p;
  ToolPolicy tp;
  tp.AllowTools = {" Git "};
  tp.DenyTools = {"curl", "read_file"};
  tp.UnknownToolAction = "ask";
  p.SetToolPolicy(tp);
  p.SetLocalDecisions({{"make", "deny"}, {"npm", "allow"}, {"go", "maybe"}});
  struct TP {
    std::string tool, args, rule, verdict, subject;
  };
  const std::vector<TP> cases = {
      {"bash", R"({"command":"FOO=1 BAR=2 /usr/bin/curl -s x"})", "policy.tool.server-deny", "deny",
       "curl"},
      {"bash", R"({"command":"\"git\" status"})", "policy.tool.server-allow", "allow", "git"},
      {"read_file", R"({"path":"x"})", "policy.tool.server-deny", "deny", "read_file"},
      {"bash", R"({"command":"make all"})", "policy.tool.local-deny", "deny", "make"},
      {"bash", R"({"command":"npm test"})", "policy.tool.local-allow", "allow", "npm"},
      {"bash", R"({"command":"go test"})", "policy.tool.unknown-ask", "ask", "go"},
      {"bash", R"({"command":"A=1"})", "policy.tool.unknown-ask", "ask", "bash"},
      {" list_dir ", "{}", "policy.tool.unknown-ask", "ask", "list_dir"},
  };
  for (const auto& c : cases) {
    Decision d = p.Decide(c.tool, c.args, nullptr);
    EXPECT_EQ(d.Rule, c.rule) << c.args;
    EXPECT_EQ(d.Verdict, c.verdict) << c.args;
    EXPECT_EQ(d.NormalizedVerdict(), c.verdict) << c.args;
    EXPECT_EQ(d.Subject, c.subject) << c.args;
  }
  EXPECT_EQ(p.Decide("bash", R"({"command":"curl x"})", nullptr).Reason,
            "curl is blocked by your organisation's tool policy.");
  EXPECT_EQ(p.Decide("bash", R"({"command":"go x"})", nullptr).Reason,
            "go has not been approved yet.");
  // Built-in rules come first.
  EXPECT_EQ(p.Decide("bash", R"({"command":"git rm -rf /"})", nullptr).Rule,
            "block.shell.rm-rf-root");

  tp.UnknownToolAction = "deny";
  p.SetToolPolicy(tp);
  EXPECT_EQ(p.Decide("bash", R"({"command":"go x"})", nullptr).Reason,
            "go is not on your organisation's approved tool list.");
  tp.UnknownToolAction = "whatever";
  p.SetToolPolicy(tp);
  EXPECT_EQ(p.Decide("bash", R"({"command":"go x"})", nullptr).Rule, "policy.tool.unknown-allow");
}

TEST(Policy, ShapesAndJSON) {
  EXPECT_EQ(detail::shellCommand(R"({"args":["a",1,"b"]})"), "a b");
  EXPECT_EQ(detail::shellCommand(R"({"args":[]})"), "");
  EXPECT_EQ(detail::shellCommand("[1]"), "");
  EXPECT_EQ(detail::pythonCode(R"({"code":"x"})"), "x");
  EXPECT_EQ((Decision{false, "r", "", "", ""}).NormalizedVerdict(), "deny");
  EXPECT_EQ((Decision{true, "r", "", "", ""}).NormalizedVerdict(), "allow");
  EXPECT_EQ(base::Marshal(ToJSON(Decision{true, "default-allow", "allow", "", ""})).value(),
            R"({"allow":true,"rule":"default-allow","verdict":"allow"})");
  ToolPolicy tp{"1", {"git"}, {}, "ask"};
  std::string text = base::Marshal(ToJSON(tp)).value();
  EXPECT_EQ(text, R"({"version":"1","allowTools":["git"],"unknownToolAction":"ask"})");
  EXPECT_EQ(ToolPolicyFromJSON(base::Json::parse(text)).value(), tp);
}

}  // namespace
}  // namespace tessivane::guardian::pdp
