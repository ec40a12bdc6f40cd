#include "internal/launch/manager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/launch/test_host.h"

namespace tessivane::launch {
namespace {

using testing::TestHost;
using V = std::vector<std::string>;
using namespace std::chrono_literals;

// Processes of the group that are still alive (zombies left to a non-reaping init count as gone).
int liveMembers(pid_t pgid) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    long ppid, pgrp;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  ::closedir(d);
  return n;
}

bool waitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

TEST(RunArgs, PortFlags) {
  struct Case {
    V run;
    V port_args;
    V want;
  } cases[] = {
      {{"npm", "run", "dev"}, {"--", "--port"}, {"npm", "run", "dev", "--", "--port", "4242"}},
      {{"npm", "run", "dev", "--", "--port", "3000"}, {}, {"npm", "run", "dev", "--"}},
      {{"uv", "run", "python", "-m", "uvicorn", "app:app", "--port", "8000"},
       {},
       {"uv", "run", "python", "-m", "uvicorn", "app:app"}},
      {{"x", "-p", "1", "--port=2", "-p=3", "y"}, {}, {"x", "y"}},
      {{"--port", "3000"}, {}, {"--port", "3000"}},  // nothing would remain
      {{"next", "dev", "-p"}, {"--port"}, {"next", "dev", "--port", "4242"}},
  };
  for (const auto& c : cases) {
    Spec s;
    s.Run = c.run;
    s.PortArgs = c.port_args;
    EXPECT_EQ(detail::runArgsForPort(s, 4242), c.want);
  }
}

TEST(DetectURL, Forms) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"  \x1b[32m➜\x1b[39m  Local: \x1b[1mhttp://0.0.0.0:5173/\x1b[22m", "http://127.0.0.1:5173"},
      {"ready on https://localhost:8443/app?x", "http://localhost:8443"},
      {"listening http://[::1]:9000", "http://[::1]:9000"},
      {"http://127.0.0.1:80 and http://localhost:81", "http://127.0.0.1:80"},
      {"see http://example.com:80", std::nullopt},
      {"no address", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectURL(c.text), c.want) << c.text;
}

class DevServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::IsRegularFile("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  }
  TestHost h{/*system_path=*/true};
};

TEST_F(DevServer, RunScriptBecomesReadyAndStopLeavesNothing) {
  std::string proj = h.project();
  h.tmp.Write("proj/run.sh",
              "#!/bin/bash\n"
              "sleep 300 &\n"
              "exec node -e \"require('http').createServer((q,s)=>{s.statusCode=404;s.end()})"
              ".listen(+process.env.PORT,'127.0.0.1')\"\n");
  Manager m(h.opts);
  auto r = m.EnsureStarted("k", proj, "", 60s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_NE(*r, nullptr);
  auto server = *r;
  EXPECT_EQ(server->BaseURL(), "http://127.0.0.1:" + std::to_string(server->Hint()));
  EXPECT_EQ(server->Spec().Name, "run.sh");
  EXPECT_EQ(m.Peek("k"), server);
  auto again = m.EnsureStarted("k", proj, "", 60s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, server);

  struct stat st;
  ASSERT_EQ(::stat(server->LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(h.opts.log_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const pid_t pgid = server->Pid();
  ASSERT_GT(pgid, 0);
  EXPECT_GE(liveMembers(pgid), 2);  // the server and the background sleep
  m.Stop("k");
  EXPECT_TRUE(server->Exited());
  EXPECT_TRUE(waitUntil([&] { return liveMembers(pgid) == 0; }));
  EXPECT_EQ(m.Peek("k"), nullptr);
  m.Stop("k");  // not registered any more: nothing happens
}

// Variables the program inherits do not override the ones the manager sets for the server
// (node reads the first entry of a name it is given twice).
TEST_F(DevServer, ManagerSettingsWinOverInheritedOnes) {
  h.sys.env.Set("PORT", "1111");
  h.sys.env.Set("CI", "false");
  h.sys.env.Set("BROWSER", "firefox");
  std::string proj = h.project();
  h.tmp.Write("proj/server.js",
              "console.log('CI=' + process.env.CI + ' BROWSER=' + process.env.BROWSER);\n"
              "require('http').createServer((q, s) => s.end())"
              ".listen(+process.env.PORT, '127.0.0.1');\n");
  Spec spec;
  spec.Name = "node";
  spec.Kind = "web";
  spec.Run = {"node", "server.js"};
  auto r = Start(proj, spec, h.opts);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto st = (*r)->WaitReady(30s);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_NE((*r)->Hint(), 1111);
  EXPECT_EQ((*r)->BaseURL(), "http://127.0.0.1:" + std::to_string((*r)->Hint()));
  EXPECT_EQ(base::ReadFile((*r)->LogPath()).value_or(""), "CI=1 BROWSER=none\n");
  (*r)->Stop();
}

TEST_F(DevServer, ExitBeforeReadiness) {
  struct Case {
    std::string script;
    std::string cause;
    std::string detail;
  } cases[] = {
      {"echo bye", "process exited", "bye"},
      {"echo broken >&2; exit 3", "exit status 3", "broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::string proj = h.project();
    h.tmp.Write("proj/run.sh", c.script + "\n");
    Manager m(h.opts);
    auto r = m.EnsureStarted("k", proj, "", 60s);
    ASSERT_FALSE(r.has_value());
    const auto* d = r.error().As<ProcessExitError>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Detail, c.detail);
    EXPECT_EQ(r.error().message(), "launch: \"run.sh\" exited before readiness: " + c.cause +
                                       " (log: " + d->LogPath + ")\n" + c.detail);
    EXPECT_EQ(m.Peek("k"), nullptr);
  }
}

TEST_F(DevServer, NativeAndExitedServers) {
  std::string proj = h.project();
  h.tmp.Write("proj/run.sh", "# tessivane:native\nsleep 0.2\n");
  Manager m(h.opts);
  auto r = m.EnsureStarted("k", proj, "", 60s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_NE(*r, nullptr);
  EXPECT_EQ((*r)->BaseURL(), "");
  ASSERT_TRUE(waitUntil([&] { return (*r)->Exited(); }));
  // A server that has ended is not handed out again; EnsureStarted starts a fresh one.
  EXPECT_EQ(m.Peek("k"), nullptr);
  auto fresh = m.EnsureStarted("k", proj, "", 60s);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(*fresh, *r);
  m.StopAll();
  EXPECT_EQ(m.Peek("k"), nullptr);
}

TEST_F(DevServer, NothingToRun) {
  Manager m(h.opts);
  auto r = m.EnsureStarted("k", h.project(), "", 1s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, nullptr);
  Stop(nullptr);
}

TEST_F(DevServer, StartFailures) {
  std::string proj = h.project();
  Spec build_fails;
  build_fails.Name = "b";
  build_fails.Build = {"sh", "-c", "echo broken; exit 2"};
  build_fails.Run = {"true"};
  auto r = Start(proj, build_fails, h.opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "launch: build [sh -c echo broken; exit 2] failed: exit status 2\nbroken\n");

  Spec no_run;
  no_run.Name = "x";
  EXPECT_EQ(Start(proj, no_run, h.opts).error().message(), "launch: spec \"x\" has no run command");

  Spec missing;
  missing.Run = {"no-such-program-xyz"};
  r = Start(proj, missing, h.opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("launch: start [no-such-program-xyz]: "));
  EXPECT_TRUE(base::Is(r.error(), base::ErrNotFound()));

  Spec silent;
  silent.Name = "silent";
  silent.Kind = "web";
  silent.Run = {"sleep", "30"};
  auto port = detail::freePort();
  ASSERT_TRUE(port.has_value());
  silent.ReadyURL = "http://127.0.0.1:" + std::to_string(*port);
  auto started = Start(proj, silent, h.opts);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto st = (*started)->WaitReady(1s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "launch: \"silent\" not ready within 1s (log: " + (*started)->LogPath() + ")");
  (*started)->Stop();
  EXPECT_TRUE((*started)->Exited());
}

TEST(PrivateLog, RefusesLinksAndTightensFolder) {
  base::TempDir tmp("launch-log-");
  std::string dir = tmp.Join("logs");
  base::MkdirAll(dir, 0755).value();
  base::Chmod(dir, 0755).value();
  std::string victim = tmp.Write("victim", "keep");
  base::Symlink(victim, dir + "/launch-1.log").value();
  EXPECT_EQ(detail::openPrivateLog(dir, "launch-1.log"), -1);
  EXPECT_EQ(base::ReadFile(victim).value(), "keep");
  int fd = detail::openPrivateLog(dir, "launch-2.log");
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  base::Symlink(tmp.Join("elsewhere"), tmp.Join("linked-logs")).value();
  base::MkdirAll(tmp.Join("elsewhere")).value();
  EXPECT_EQ(detail::openPrivateLog(tmp.Join("linked-logs"), "a.log"), -1);
}

}  // namespace
}  // namespace tessivane::launch
