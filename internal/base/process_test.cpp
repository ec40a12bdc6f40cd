#include "internal/base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/temp_dir.h"

namespace tessivane::base {
namespace {

using ::testing::HasSubstr;

Command Sh(std::string script) {
  Command c;
  c.path = "sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// True once `pid` no longer runs (gone, or a zombie waiting for its new parent to reap it).
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool EventuallyGone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (Gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::set<std::string> OpenFds() {
  std::set<std::string> out;
  DIR* d = opendir("/proc/self/fd");
  while (auto* e = readdir(d)) out.insert(e->d_name);
  closedir(d);
  return out;
}

TEST(ProcessRun, CapturesOutputAndStatus) {
  struct Case {
    std::string script;
    std::string out, err;
    int exit_code, signal;
    std::string status;
  } cases[] = {
      {"echo hi; echo oops >&2", "hi\n", "oops\n", 0, 0, ""},
      {"printf 'a'; exit 3", "a", "", 3, 0, "exit status 3"},
      {"kill -TERM $$", "", "", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", "", "", -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = base::Run(Context::Background(), Sh(c.script));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_GT(r->pid, 0);
    auto st = r->ExitStatus();
    if (c.status.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.status);
      ASSERT_NE(st.error().As<ExitErrorDetail>(), nullptr);
      EXPECT_EQ(st.error().As<ExitErrorDetail>()->signal, c.signal);
    }
  }
}

TEST(ProcessRun, ArgumentsReachTheProgramVerbatim) {
  Command c;
  c.path = "printf";
  c.args = {"%s|", "a b", "$HOME", "; rm -rf x", "'\"", ""};
  auto r = base::Run(Context::Background(), c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "a b|$HOME|; rm -rf x|'\"||");
}

TEST(ProcessRun, EnvironmentDirectoryAndArg0) {
  TempDir tmp;
  Command c = Sh("echo \"$0|$FOO|$HOME|$(pwd)\"");
  c.env = std::vector<std::string>{"FOO=bar baz", "PATH=/usr/bin:/bin"};
  c.dir = tmp.path();
  auto r = base::Run(Context::Background(), c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "sh|bar baz||" + tmp.path() + "\n");

  // The full list replaces the environment: nothing is inherited.
  Command e;
  e.path = "/usr/bin/env";
  e.env = std::vector<std::string>{"ONLY=1"};
  r = base::Run(Context::Background(), e);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "ONLY=1\n");

  // One value per name: a later entry replaces an earlier one, where the later one stands.
  e.env = std::vector<std::string>{"A=1", "B=2", "A=3", "NOEQUALS", "B=", "C=4"};
  r = base::Run(Context::Background(), e);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "A=3\nNOEQUALS\nB=\nC=4\n");

  // A program name is looked up on the PATH of the given environment.
  std::string tool = tmp.Write("bin/mytool", "#!/bin/sh\necho from-tool\n");
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  Command t;
  t.path = "mytool";
  t.env = std::vector<std::string>{"PATH=/usr/bin", "PATH=/nonexistent:" + tmp.Join("bin")};
  r = base::Run(Context::Background(), t);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "from-tool\n");
}

TEST(ProcessRun, StartFailuresAreClearErrors) {
  TempDir tmp;
  std::string plain = tmp.Write("plain", "not a program");
  Command missing;
  missing.path = "tessivane-no-such-program";
  auto r = base::Run(Context::Background(), missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotFound()));
  EXPECT_EQ(r.error().message(),
            "exec: \"tessivane-no-such-program\": executable file not found in $PATH");

  struct Case {
    std::string path, dir, message;
  } cases[] = {
      {tmp.Join("nope"), "", "fork/exec " + tmp.Join("nope") + ": no such file or directory"},
      {plain, "", "fork/exec " + plain + ": permission denied"},
      {"/bin/true", tmp.Join("missing"),
       "chdir " + tmp.Join("missing") + ": no such file or directory"},
      {"/bin/true", plain, "chdir " + plain + ": not a directory"},
  };
  for (const auto& c : cases) {
    Command cmd;
    cmd.path = c.path;
    cmd.dir = c.dir;
    auto res = base::Run(Context::Background(), cmd);
    ASSERT_FALSE(res) << c.path;
    EXPECT_EQ(res.error().message(), c.message);
    EXPECT_FALSE(res.error().Is(ErrNotFound()));
    ASSERT_NE(res.error().As<StartErrorDetail>(), nullptr);
  }
}

TEST(ProcessRun, StdinDataLargerThanPipeBuffers) {
  std::string data;
  for (int i = 0; i < 200000; ++i) data += std::to_string(i) + "\n";
  Command c;
  c.path = "cat";
  c.stdin_input = Input::Data(data);
  auto r = base::Run(Context::Background(), c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, data);

  // A child that ignores its input and exits does not break the run (no SIGPIPE here).
  Command early = Sh("exit 0");
  early.stdin_input = Input::Data(data);
  r = base::Run(Context::Background(), early);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Success());

  // Without data the child reads end of file at once.
  r = base::Run(Context::Background(), Command{.path = "cat"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
}

TEST(ProcessRun, LimitsLinesAndMergedStreams) {
  Command head = Sh("printf '0123456789abcdef'");
  head.stdout_output.limit = 4;
  auto r = base::Run(Context::Background(), head);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "0123");
  EXPECT_TRUE(r->out_truncated);

  Command tail = Sh("head -c 300000 /dev/zero | tr '\\0' a; printf 'END'");
  tail.stdout_output.limit = 5;
  tail.stdout_output.keep_tail = true;
  r = base::Run(Context::Background(), tail);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "aaEND");
  EXPECT_TRUE(r->out_truncated);

  std::vector<std::string> lines;
  std::string chunks;
  Command cb = Sh("printf 'one\\ntwo\\r\\n\\nthree'; printf 'x\\n' >&2");
  cb.stdout_output.keep = false;
  cb.stdout_output.on_line = [&](std::string_view l) { lines.emplace_back(l); };
  cb.stdout_output.on_chunk = [&](std::string_view c) { chunks.append(c); };
  r = base::Run(Context::Background(), cb);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "x\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
  EXPECT_EQ(chunks, "one\ntwo\r\n\nthree");

  Command merged = Sh("echo 1; echo 2 >&2; echo 3");
  merged.stderr_output = Output::ToStdout();
  r = base::Run(Context::Background(), merged);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "1\n2\n3\n");
  EXPECT_EQ(r->err, "");
}

TEST(ProcessRun, OutputToDescriptorsAndNowhere) {
  TempDir tmp;
  std::string log = tmp.Join("server.log");
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  Command c = Sh("echo to-log; echo err-to-log >&2; cat");
  c.stdout_output = Output::Fd(fd);
  c.stderr_output = Output::ToStdout();
  int in = open(tmp.Write("in.txt", "from-input\n").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  c.stdin_input = Input::Fd(in);
  auto r = base::Run(Context::Background(), c);
  close(fd);
  close(in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "");
  std::ifstream f(log);
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "to-log\nerr-to-log\nfrom-input\n");

  // The caller's own descriptor 1, not the child's stdout pipe that lands on 1 first. (This
  // prints one line on the test's standard output.)
  Command to_own_stdout = Sh("echo captured; echo '[child stderr, sent to the test stdout]' >&2");
  to_own_stdout.stderr_output = Output::Fd(STDOUT_FILENO);
  r = base::Run(Context::Background(), to_own_stdout);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "captured\n");

  Command quiet = Sh("echo gone; echo gone >&2");
  quiet.stdout_output = Output::Discard();
  quiet.stderr_output = Output::Discard();
  r = base::Run(Context::Background(), quiet);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out + r->err, "");
}

TEST(ProcessRun, ConcurrentRuns) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 5; ++i) {
        std::string data(70000 + t * 1000 + i, static_cast<char>('a' + t));
        Command c;
        c.path = "cat";
        c.stdin_input = Input::Data(data);
        auto r = base::Run(Context::Background(), c);
        if (r && r->out == data && r->Success()) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 40);
}

TEST(ProcessRun, NoDescriptorLeaks) {
  // A descriptor opened without close-on-exec does not reach the child either.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto before = OpenFds();
  auto r = base::Run(Context::Background(), Sh("ls /proc/$$/fd"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "0\n1\n2\n");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(base::Run(Context::Background(), Sh("echo x >&2")));
  EXPECT_EQ(OpenFds(), before);
  close(stray);
}

TEST(ProcessRun, CancelKillsTheWholeGroup) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::promise<pid_t> grandchild;
  Command c = Sh("sleep 60 & echo $!; wait");
  c.stdout_output.on_line = [&](std::string_view l) {
    grandchild.set_value(std::stoi(std::string(l)));
  };
  std::thread canceller([&, cancel = cancel] {
    grandchild.get_future().wait();
    cancel();
  });
  auto r = base::Run(ctx, c);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ContextCanceled()));
  EXPECT_EQ(r.error().message(), "sh: context canceled");
  const ProcessResult* partial = PartialResult(r.error());
  ASSERT_NE(partial, nullptr);
  pid_t pid = std::stoi(partial->out);
  EXPECT_EQ(partial->signal, SIGKILL);
  EXPECT_TRUE(EventuallyGone(pid));
}

TEST(ProcessRun, DeadlineAndGracePeriod) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto r = base::Run(ctx, Command{.path = "sleep", .args = {"60"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ContextDeadlineExceeded()));

  // SIGTERM first: a child that handles it gets to finish its output.
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  Command polite = Sh("trap 'echo bye; exit 0' TERM; echo ready; while :; do sleep 0.01; done");
  polite.kill_grace = std::chrono::seconds(30);
  polite.stdout_output.on_line = [&, cancel2 = cancel2](std::string_view l) {
    if (l == "ready") cancel2();
  };
  r = base::Run(ctx2, polite);
  ASSERT_FALSE(r);
  ASSERT_NE(PartialResult(r.error()), nullptr);
  EXPECT_EQ(PartialResult(r.error())->out, "ready\nbye\n");

  // One that ignores SIGTERM is killed once the grace period ends.
  auto [ctx3, cancel3] = Context::WithCancel(Context::Background());
  Command stubborn = Sh("trap '' TERM; echo ready; while :; do sleep 0.01; done");
  stubborn.kill_grace = std::chrono::milliseconds(50);
  stubborn.stdout_output.on_line = [&, cancel3 = cancel3](std::string_view) { cancel3(); };
  r = base::Run(ctx3, stubborn);
  ASSERT_FALSE(r);
  EXPECT_EQ(PartialResult(r.error())->signal, SIGKILL);

  // An ended context starts nothing.
  auto [done, cancel4] = Context::WithCancel(Context::Background());
  cancel4();
  TempDir tmp;
  r = base::Run(done, Sh("touch " + tmp.Join("started")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ContextCanceled()));
  EXPECT_NE(access(tmp.Join("started").c_str(), F_OK), 0);
}

TEST(ProcessRun, BackgroundChildHoldingOutput) {
  // The shell exits at once but leaves a child that keeps standard output open.
  Command c = Sh("sleep 60 & echo $!");
  c.wait_delay = std::chrono::milliseconds(100);
  auto r = base::Run(Context::Background(), c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrWaitDelay()));
  ASSERT_NE(PartialResult(r.error()), nullptr);
  pid_t pid = std::stoi(PartialResult(r.error())->out);
  EXPECT_FALSE(Gone(pid));
  kill(pid, SIGKILL);

  Command reaper = Sh("sleep 60 & echo $!");
  reaper.kill_group_on_exit = true;
  r = base::Run(Context::Background(), reaper);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Success());
  EXPECT_TRUE(EventuallyGone(std::stoi(r->out)));
}

TEST(ProcessRun, RejectsPipesAndEmptyCommand) {
  EXPECT_FALSE(base::Run(Context::Background(), Command{}));
  Command c = Sh("true");
  c.stdin_input = Input::Pipe();
  EXPECT_FALSE(base::Run(Context::Background(), c));
}

TEST(ProcessHandle, InteractiveChild) {
  Command c;
  c.path = "cat";
  c.stdin_input = Input::Pipe();
  std::mutex mu;
  std::vector<std::string> lines;
  std::promise<void> got_two;
  c.stdout_output.on_line = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
    if (lines.size() == 2) got_two.set_value();
  };
  auto p = Process::Start(Context::Background(), std::move(c));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->pgid(), p->pid());
  EXPECT_EQ(getpgid(p->pid()), p->pid());
  ASSERT_TRUE(p->WriteStdin("hello\nworld\n"));
  got_two.get_future().wait();  // the child answered while it still runs
  EXPECT_FALSE(p->Exited());
  p->CloseStdin();
  auto r = p->Wait();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Success());
  EXPECT_EQ(r->out, "hello\nworld\n");
  EXPECT_TRUE(p->Exited());
  EXPECT_FALSE(p->WriteStdin("late"));
  // Wait is repeatable.
  EXPECT_EQ(p->Wait()->out, "hello\nworld\n");
}

TEST(ProcessHandle, PipesKillAndDestruction) {
  Command c = Sh("echo out; echo err >&2");
  c.stdout_output = Output::Pipe();
  c.stderr_output = Output::Pipe();
  auto p = Process::Start(Context::Background(), std::move(c));
  ASSERT_TRUE(p) << p.error().message();
  auto read_all = [](auto read) {
    std::string all;
    char buf[16];
    while (true) {
      auto n = read(std::span<char>(buf));
      if (!n || *n == 0) break;
      all.append(buf, *n);
    }
    return all;
  };
  EXPECT_EQ(read_all([&](std::span<char> b) { return p->ReadStdout(b); }), "out\n");
  EXPECT_EQ(read_all([&](std::span<char> b) { return p->ReadStderr(b); }), "err\n");
  EXPECT_TRUE(p->Wait());

  // A child writing into a closed pipe gets SIGPIPE; the child's broken pipe is its own.
  auto sleeper = Process::Start(Context::Background(), Command{.path = "sleep", .args = {"60"}});
  ASSERT_TRUE(sleeper);
  ASSERT_TRUE(sleeper->Kill());
  auto r = sleeper->Wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_TRUE(sleeper->Kill().error().Is(ErrProcessDone()));

  // Without its own group only the child is signalled.
  auto alone = Process::Start(Context::Background(),
                              Command{.path = "sleep", .args = {"60"}, .own_process_group = false});
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->pgid(), getpgrp());
  ASSERT_TRUE(alone->Signal(SIGTERM));
  EXPECT_EQ(alone->Wait()->signal, SIGTERM);
  EXPECT_TRUE(alone->Signal(SIGTERM).error().Is(ErrProcessDone()));

  // Dropping a running Process ends its group.
  pid_t child, grandchild;
  {
    std::promise<pid_t> gc;
    Command tree = Sh("sleep 60 & echo $!; wait");
    tree.stdout_output.on_line = [&](std::string_view l) {
      gc.set_value(std::stoi(std::string(l)));
    };
    auto t = Process::Start(Context::Background(), std::move(tree));
    ASSERT_TRUE(t);
    child = t->pid();
    grandchild = gc.get_future().get();
  }
  EXPECT_TRUE(Gone(child));
  EXPECT_TRUE(EventuallyGone(grandchild));
}

TEST(ProcessHandle, ContextEndsALongRunningChild) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto p = Process::Start(ctx, Command{.path = "sleep", .args = {"60"}});
  ASSERT_TRUE(p);
  cancel();
  auto r = p->Wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ContextCanceled()));
  EXPECT_TRUE(Gone(p->pid()));
}

TEST(LookPath, GoSemantics) {
  TempDir a, b;
  auto exe = [](const TempDir& d, const std::string& name, mode_t mode) {
    std::string p = d.Write(name, "#!/bin/sh\n");
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    return p;
  };
  std::string tool_a = exe(a, "tool", 0755);
  exe(b, "tool", 0755);
  std::string plain = exe(a, "plain", 0644);
  exe(b, "plain", 0700);
  ASSERT_EQ(mkdir(a.Join("adir").c_str(), 0755), 0);
  ASSERT_EQ(symlink(tool_a.c_str(), a.Join("link").c_str()), 0);
  std::string path = "/nonexistent:" + a.path() + ":" + b.path();

  struct Case {
    std::string name;
    std::string want;  // empty: not found
  } cases[] = {
      {"tool", tool_a},            // first folder wins
      {"plain", b.Join("plain")},  // a non-executable file is skipped
      {"adir", ""},                // folders are not programs
      {"link", a.Join("link")},    // links are followed
      {"", ""},
      {"   ", ""},
      {"nope", ""},
      {tool_a, tool_a},  // a name with a slash is tested as it stands
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LookPath(c.name, path);
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrNotFound()));
      EXPECT_EQ(r.error().message(),
                "exec: \"" + c.name + "\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
  auto direct = LookPath(plain, path);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "exec: \"" + plain + "\": permission denied");
  EXPECT_FALSE(LookPath("tool", "").has_value());
  // A hit in a relative folder is refused rather than run from wherever the process stands.
  auto dot = LookPath("sh", "../../../../../../../../../../bin");
  ASSERT_FALSE(dot);
  EXPECT_TRUE(dot.error().Is(ErrDot()));
  EXPECT_TRUE(LookPath("sh").has_value());
}

}  // namespace
}  // namespace tessivane::base
