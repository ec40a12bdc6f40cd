#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/temp_dir.h"
#include "internal/llm/swarm/tools/hub.h"

namespace tessivane::llm::swarm::tools {
namespace {

using namespace std::chrono_literals;

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    real_ = *base::filepath::EvalSymlinks(dir_.path());
    ASSERT_TRUE(base::MkdirAll(real_ + "/w/src"));
    hub_.WorkDir = real_ + "/w";
    hub_.TmpDir = real_ + "/tmp/run1";
  }
  nlohmann::json run(const nlohmann::json& args) {
    auto r = hub_.runCommand(ctx_, args.dump());
    EXPECT_TRUE(r) << r.error().message();
    return r ? nlohmann::json::parse(*r) : nlohmann::json();
  }

  base::TempDir dir_{"cmd-"};
  std::string real_;
  Hub hub_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(CommandTest, Refusals) {
  struct Case {
    std::string command, cwd, reason;
  };
  const Case cases[] = {
      {"cd src && go test ./...", "", "shell chaining is not allowed"},
      {"npm run dev &", "", "backgrounding is not allowed"},
      {"cd src", "", "use the cwd argument instead of cd"},
      {"ls | wc -l", "", "shell chaining is not allowed"},
      {"rm -rf build", "", "command not allowlisted"},
      {"cat ../secret.txt", "", "path traversal ('..') is not allowed; stay within the workspace"},
      {"cat /etc/hosts", "", "absolute paths outside the workspace are not allowed"},
      {"cat --file=/etc/hosts", "", "absolute paths outside the workspace are not allowed"},
      {"cat config/.env", "", "access to protected secrets file config/.env is not allowed"},
      {"ls", "../other", "path outside workspace"},
  };
  for (const auto& c : cases) {
    auto r = run({{"command", c.command}, {"cwd", c.cwd}});
    EXPECT_EQ(r["blocked"], true) << c.command;
    EXPECT_EQ(r["ok"], false) << c.command;
    EXPECT_EQ(r["reason"], c.reason) << c.command;
  }
  EXPECT_EQ(run({{"command", "cd src && go test ./..."}})["suggestion"],
            "Call run_command with command \"go test ./...\" and cwd \"src\". Do not append &; use "
            "a short timeoutSeconds if the command is long-running.");
  EXPECT_EQ(hub_.runCommand(ctx_, R"({"command":"  "})").error().message(),
            "run_command: command required");
  EXPECT_FALSE(hub_.runCommand(ctx_, R"({"command":5})"));
}

TEST_F(CommandTest, RunsInTheWorkspaceAndTheScratchFolder) {
  ASSERT_TRUE(base::WriteFile(real_ + "/w/src/a.txt", "alpha\n"));
  auto r = run({{"command", "cat a.txt"}, {"cwd", "src"}});
  EXPECT_EQ(r["output"], "alpha\n");
  EXPECT_EQ(r["exitCode"], 0);
  EXPECT_EQ(r["cwd"], real_ + "/w/src");
  EXPECT_FALSE(r.contains("error"));
  auto failed = run({{"command", "ls missing-file"}});
  EXPECT_NE(failed["exitCode"], 0);
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("exit status "));
  // The exact scratch path is created and used.
  auto tmp = run({{"command", "pwd"}, {"cwd", hub_.TmpDir}});
  EXPECT_EQ(tmp["output"], hub_.TmpDir + "\n");
  EXPECT_TRUE(base::IsDir(hub_.TmpDir));
}

TEST_F(CommandTest, HostTimeLimitKillsTheProcessGroup) {
  auto r = run({{"command", "python3 -c \"__import__('time').sleep(30)\""}, {"timeoutSeconds", 1}});
  EXPECT_EQ(r["timedOut"], true);
  EXPECT_EQ(r["timeoutOwner"], "host");
  EXPECT_EQ(r["timeoutSeconds"], 1);
  EXPECT_EQ(r["exitCode"], -1);
  EXPECT_EQ(r["error"], "signal: killed");
}

TEST(GoTestRewrite, DiagnosticTimeouts) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds remaining;
    std::string out;
    int64_t diag;
  };
  const Case cases[] = {
      {"go test ./...", 90s, "go test -timeout=1m25s ./...", 85},
      {"GO TEST ./...", 90s, "go test -timeout=1m25s ./...", 85},
      {"go test ./...", 180s, "go test -timeout=2m55s ./...", 175},
      {"go test -timeout 30s ./pkg", 90s, "go test -timeout=30s ./pkg", 30},
      {"go test   -v   -timeout=5m  ./pkg", 90s, "go test -timeout=1m25s -v ./pkg", 85},
      {"go test -timeout=abc ./pkg", 90s, "go test -timeout=abc ./pkg", 0},
      {"go test", 4s, "go test -timeout=3s", 3},
      {"go test ./...", 1s, "go test ./...", 0},
      {"go build ./...", 90s, "go build ./...", 0},
      {"go testify", 90s, "go testify", 0},
  };
  for (const auto& c : cases) {
    auto [cmd, diag] = goTestCommandWithDiagnosticTimeout(c.in, c.remaining);
    EXPECT_EQ(cmd, c.out) << c.in;
    EXPECT_EQ(diag.count(), c.diag) << c.in;
  }
}

TEST(CommandTimeouts, Attribution) {
  const std::string panic = "panic: test timed out after 1m25s\n";
  EXPECT_EQ(commandTimeoutAttribution(true, panic, 90s, 85s),
            (std::pair<std::string, int64_t>{"go test", 85}));
  EXPECT_EQ(commandTimeoutAttribution(false, panic, 90s, 85s),
            (std::pair<std::string, int64_t>{"go test", 85}));
  EXPECT_EQ(commandTimeoutAttribution(true, panic, 90s, 0s),
            (std::pair<std::string, int64_t>{"host", 90}));
  EXPECT_EQ(commandTimeoutAttribution(true, "ok", 10s, 5s),
            (std::pair<std::string, int64_t>{"host", 10}));
  EXPECT_EQ(commandTimeoutAttribution(false, "ok", 10s, 5s),
            (std::pair<std::string, int64_t>{"", 0}));
}

TEST_F(CommandTest, GoTestIsRewrittenAndReported) {
  ASSERT_TRUE(base::WriteFile(real_ + "/w/go.mod", "module example.com/w\n\ngo 1.19\n"));
  ASSERT_TRUE(base::WriteFile(real_ + "/w/w_test.go",
                              "package w\n\nimport \"testing\"\n\nfunc TestOK(t *testing.T) {}\n"));
  auto r = run({{"command", "go test ./..."}, {"timeoutSeconds", 120}});
  EXPECT_EQ(r["command"], "go test -timeout=1m55s ./...");
  EXPECT_EQ(r["requestedCommand"], "go test ./...");
  EXPECT_EQ(r["diagnosticTimeoutSeconds"], 115);
  EXPECT_EQ(r["exitCode"], 0) << r.dump();
  EXPECT_NE(r["output"].get<std::string>().find("ok"), std::string::npos);
}

TEST_F(CommandTest, AnOverrunningGoTestTimesOutWithItsOwnStacks) {
  ASSERT_TRUE(base::WriteFile(real_ + "/w/go.mod", "module example.com/w\n\ngo 1.19\n"));
  ASSERT_TRUE(base::WriteFile(real_ + "/w/w_test.go",
                              "package w\n\nimport (\n\t\"testing\"\n\t\"time\"\n)\n\n"
                              "func TestSlow(t *testing.T) { time.Sleep(time.Minute) }\n"));
  // A limit of 8 s leaves the test binary 6 s; the host waits a little past its own limit
  // for the binary's time-out and stack dump.
  auto r = run({{"command", "go test ./..."}, {"timeoutSeconds", 8}});
  EXPECT_EQ(r["command"], "go test -timeout=6s ./...");
  EXPECT_EQ(r["timedOut"], true) << r.dump();
  EXPECT_EQ(r["timeoutOwner"], "go test") << r.dump();
  EXPECT_EQ(r["timeoutSeconds"], 6);
  EXPECT_NE(r["output"].get<std::string>().find("panic: test timed out after 6s"),
            std::string::npos);
}

TEST_F(CommandTest, PythonExecution) {
  const auto python = hub_.handler("python_execution");
  auto r = python(
      ctx_, R"J({"code":"import sys; print('hi'); print('err', file=sys.stderr); sys.exit(3)"})J");
  ASSERT_TRUE(r) << r.error().message();
  auto j = nlohmann::json::parse(*r);
  EXPECT_EQ(j["exitCode"], 3);
  EXPECT_EQ(j["stdout"], "hi\n");
  EXPECT_EQ(j["stderr"], "err\n");
  EXPECT_EQ(r->find("\"exitCode\":3,\"stdout\""), 1u);  // field order
  ASSERT_TRUE(base::WriteFile(real_ + "/w/s.py", "import sys\nprint(sys.argv[1])\n"));
  auto byPath =
      nlohmann::json::parse(*python(ctx_, R"J({"code":"print(1)","path":"s.py","args":["x"]})J"));
  EXPECT_EQ(byPath["stdout"], "x\n");
  EXPECT_EQ(byPath["script"], "s.py");
  EXPECT_EQ(python(ctx_, "").error().message(), "python_execution: code or path required");
  EXPECT_EQ(python(ctx_, R"J({"code":"open('.env').read()"})J").error().message(),
            "python_execution: access to protected secrets file \".env\" is not allowed");
  EXPECT_EQ(python(ctx_, R"({"path":"../x.py"})").error().message(), "path outside workspace");
  Hub none;
  EXPECT_EQ(none.handler("python_execution")(ctx_, R"({"code":"1"})").error().message(),
            "python_execution: workspace not configured");
}

}  // namespace
}  // namespace tessivane::llm::swarm::tools
