#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"
#include "internal/hostexec/hostexec.h"

namespace tessivane::hostexec {
namespace {

using V = std::vector<std::string>;
using namespace std::chrono_literals;

hostpath::Cmd shell(std::string script) {
  hostpath::Cmd c;
  c.path = "/bin/sh";
  c.args = {"sh", "-c", std::move(script)};
  return c;
}

TEST(RunCommand, ExitCodesAndErrors) {
  auto bg = base::Context::Background();
  auto r = detail::runCommand(bg, shell("echo oops >&2; echo out; exit 65"));
  EXPECT_EQ(r.ExitCode, 65);
  EXPECT_EQ(r.Output, "oops\nout\n");
  EXPECT_EQ(r.Err, "");

  r = detail::runCommand(bg, shell("exit 3"));
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.Err, "exit status 3");

  r = detail::runCommand(bg, shell("kill -9 $$"));
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Err, "signal: killed");

  r = detail::runCommand(bg, shell("echo fine"));
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Err, "");

  hostpath::Cmd missing;
  missing.path = "/nonexistent/tool";
  missing.args = {"tool"};
  r = detail::runCommand(bg, missing);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Err, "");

  auto [ctx, cancel] = base::Context::WithTimeout(bg, 200ms);
  r = detail::runCommand(ctx, shell("echo started; sleep 30"));
  cancel();
  EXPECT_EQ(r.Err, "hostexec: timed out");
  EXPECT_NE(r.ExitCode, 0);
}

TEST(RunCommand, OutputCap) {
  auto bg = base::Context::Background();
  const std::string exact =
      "head -c " + std::to_string(detail::kMaxOutput) + " /dev/zero | tr '\\0' a";
  auto r = detail::runCommand(bg, shell(exact));
  EXPECT_EQ(r.Output, std::string(detail::kMaxOutput, 'a'));

  auto over = detail::runCommand(bg, shell("printf b; " + exact));
  ASSERT_EQ(over.Output.size(), 15 + detail::kMaxOutput);
  EXPECT_EQ(over.Output.substr(0, 15), "\u2026[truncated]\n");
  EXPECT_EQ(over.Output.substr(15), std::string(detail::kMaxOutput, 'a'));
}

TEST(Run, PreparesFoldersThenRefusesOffMac) {
  base::TempDir tmp("hostexec-run-");
  std::string tool = tmp.Write("bin/tool", "#!/bin/sh\necho hi\n");
  base::Chmod(tool, 0755).value();
  base::MkdirAll(tmp.Join("wt")).value();
  Request req;
  req.Tool = Tool{"tool", "tool", tool, true, false, {}};
  req.Argv = {"a"};
  req.Worktree = tmp.Join("wt");
  auto r = hostexec::Run(std::nullopt, req);
  EXPECT_EQ(r.ExitCode, 1);
#if !defined(__APPLE__)
  EXPECT_EQ(r.Err,
            "hostexec: Mac developer tools are only available on macOS (this host is linux)");
#endif
  for (const char* d : {"wt/.tessivane-hostexec", "wt/.tessivane-hostexec/tmp"}) {
    auto info = base::Stat(tmp.Join(d));
    ASSERT_TRUE(info.has_value()) << d;
    EXPECT_EQ(info->perm(), 0700u) << d;
  }

  // A link planted where the private folders go is refused before anything runs, since its
  // target would become writable under the sandbox.
  base::MkdirAll(tmp.Join("dotssh")).value();
  base::MkdirAll(tmp.Join("wt2")).value();
  base::Symlink(tmp.Join("dotssh"), tmp.Join("wt2/.tessivane-hostexec")).value();
  base::MkdirAll(tmp.Join("dd")).value();
  base::Symlink(tmp.Join("dotssh"), tmp.Join("dd/tmp")).value();
  for (const Request& planted :
       {Request{req.Tool, {"a"}, tmp.Join("wt2"), "", ""},
        Request{req.Tool, {"a"}, req.Worktree, tmp.Join("dd"), ""}}) {
    auto got = hostexec::Run(base::Context::Background(), planted);
    EXPECT_EQ(got.ExitCode, 1);
    EXPECT_TRUE(got.Err.starts_with("hostexec: prepare dirs: ")) << got.Err;
  }
  EXPECT_FALSE(base::Lstat(tmp.Join("dotssh/tmp")).has_value());  // nothing made in the target

  struct Case {
    Request req;
    std::string want;
  } cases[] = {
      {Request{req.Tool, {"a"}, "  ", "", ""}, "hostexec: worktree is required"},
      {Request{req.Tool, {}, req.Worktree, "", ""}, "hostexec: argv is required"},
      {Request{Tool{"sh", "", "/bin/sh", true}, {"a"}, req.Worktree, "", ""},
       "hostexec: executable is not allowlisted: sh"},
  };
  for (const auto& c : cases) {
    auto got = hostexec::Run(base::Context::Background(), c.req);
    EXPECT_EQ(got.ExitCode, 1);
    EXPECT_EQ(got.Err, c.want);
  }
}

TEST(ConstrainCommand, RewritesUnderSandboxExec) {
  base::TempDir tmp("hostexec-sb-");
  std::string fake = tmp.Write("sandbox-exec", "");
  base::Chmod(fake, 0755).value();
  base::MkdirAll(tmp.Join("wt")).value();
  hostpath::Cmd cmd;
  cmd.path = "/usr/bin/xcodebuild";
  cmd.args = {"/usr/bin/xcodebuild", "-list"};
  cmd.err = base::Error("earlier lookup failure");
  auto st = detail::constrainCommandOn("darwin", fake, &cmd, tmp.Join("wt"), tmp.Join("dd"),
                                       tmp.Join("dd/tmp"), "/usr/bin/xcodebuild", "", {});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(cmd.path, fake);
  ASSERT_EQ(cmd.args.size(), 5u);
  EXPECT_EQ(cmd.args[0], "sandbox-exec");
  EXPECT_EQ(cmd.args[1], "-p");
  EXPECT_TRUE(cmd.args[2].starts_with("(version 1)\n"));
  EXPECT_EQ(cmd.args[3], "/usr/bin/xcodebuild");
  EXPECT_EQ(cmd.args[4], "-list");
  EXPECT_FALSE(cmd.err.has_value());

  hostpath::Cmd c2 = cmd;
  EXPECT_EQ(detail::constrainCommandOn("darwin", fake, nullptr, "w", "", "", "x", "", {})
                .error()
                .message(),
            "hostexec: command is required");
  EXPECT_EQ(detail::constrainCommandOn("darwin", tmp.Join("none"), &c2, "w", "", "", "x", "", {})
                .error()
                .message(),
            "hostexec: sandbox-exec is unavailable");
  EXPECT_EQ(
      detail::constrainCommandOn("darwin", fake, &c2, " ", "", "", "x", "", {}).error().message(),
      "hostexec: jail worktree and binary are required");
  EXPECT_EQ(ConstrainCommand(&c2, "w", "", "", "x", "", {}).has_value(),
#if defined(__APPLE__)
            true
#else
            false
#endif
  );
}

TEST(Profile, FullText) {
  base::TempDir tmp("hostexec-profile-");
  const std::string t = tmp.path();
  base::MkdirAll(tmp.Join("real-wt")).value();
  base::Symlink(tmp.Join("real-wt"), tmp.Join("wt")).value();
  base::MkdirAll(tmp.Join("real-dd/tmp")).value();
  base::Symlink(tmp.Join("real-dd"), tmp.Join("dd")).value();
  base::MkdirAll(tmp.Join("home/Library/Developer")).value();
  base::MkdirAll(tmp.Join("store")).value();
  base::Symlink(tmp.Join("store"), tmp.Join("home/.tessivane")).value();
  Tool tool;
  tool.StateDirs = {"~/Library/Developer", "~", "/", " ", "relative/x", "/opt/state/"};
  auto state = detail::resolvedStateDirs(tool, tmp.Join("home"));
  EXPECT_EQ(state, (V{tmp.Join("home/Library/Developer"), "/opt/state"}));

  auto text =
      detail::profile(tmp.Join("wt"), tmp.Join("dd"), tmp.Join("dd/tmp"), tmp.Join("home"), state);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  const std::string roots = " (subpath \"" + t + "/real-wt\") (subpath \"" + t +
                            "/dd\") (subpath \"" + t + "/real-dd\") (subpath \"" + t +
                            "/dd/tmp\") (subpath \"" + t + "/real-dd/tmp\") (subpath \"" + t +
                            "/home/Library/Developer\") (subpath \"/opt/state\")";
  const std::string h = t + "/home";
  std::string want =
      "(version 1)\n(deny default)\n(allow process*)\n(allow signal (target same-sandbox))\n"
      "(allow sysctl-read)\n(allow mach-lookup)\n(allow network*)\n(allow file-read*)\n"
      "(allow file-write* (literal \"/dev/null\") (literal \"/dev/zero\")" +
      roots + ")\n" + "(allow file-write* (subpath \"" + h + "\"))\n" +
      "(deny file-write* (subpath \"" + h + "/Documents\") (subpath \"" + h +
      "/Desktop\") (subpath \"" + h + "/Downloads\") (subpath \"" + h + "/Pictures\") (subpath \"" +
      h + "/Movies\") (subpath \"" + h + "/Music\") (subpath \"" + h +
      "/Library/Keychains\") (subpath \"" + h + "/Library/Mobile Documents\") (subpath \"" + h +
      "/.ssh\") (subpath \"" + h + "/.gnupg\"))\n" + "(deny file-write* (subpath \"" + h +
      "/.tessivane-worktrees\") (subpath \"" + t + "/store-worktrees\"))\n" +
      "(deny file-write* (subpath \"" + h + "/.tessivane/worktrees\") (subpath \"" + t +
      "/store/worktrees\"))\n" + "(allow file-write*" + roots + ")\n";
  EXPECT_EQ(*text, want);

  auto no_home = detail::profile(tmp.Join("wt"), "", "", "", {});
  ASSERT_TRUE(no_home.has_value());
  EXPECT_TRUE(
      no_home->ends_with("(allow file-read*)\n(allow file-write* (literal \"/dev/null\") "
                         "(literal \"/dev/zero\") (subpath \"" +
                         t + "/real-wt\"))\n"))
      << *no_home;
}

TEST(Profile, Helpers) {
  EXPECT_EQ(detail::quoteSB(R"(/a "b" \c)"), R"(/a \"b\" \\c)");
  EXPECT_EQ(detail::resolvedDir("/"), "");
  EXPECT_EQ(detail::resolvedDir("relative"), "");
  EXPECT_EQ(detail::resolvedDir(" /no/such/dir "), "/no/such/dir");
  base::MapEnvironment env{{"PATH", "/bin"},
                           {"HOME", "/h"},
                           {"TMPDIR", "/elsewhere"},
                           {"SECRET", "x"},
                           {"DEVELOPER_DIR", "/dev"}};
  EXPECT_EQ(detail::sanitizedEnv(env, "/t", "/d"),
            (V{"TMPDIR=/t", "CFFIXED_USER_HOME=/d", "PATH=/bin", "HOME=/h", "DEVELOPER_DIR=/dev"}));
}

}  // namespace
}  // namespace tessivane::hostexec
