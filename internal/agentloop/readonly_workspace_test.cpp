#include "internal/agentloop/readonly_workspace.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "internal/agentloop/workspace_project_test.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

std::string linkText(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
  return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

using Strings = std::vector<std::string>;

TEST(ReadOnlyWorkspaceTest, CopiesTheWorkspace) {
  base::TempDir tmp("readonly-src-");
  tmp.Write("ws/.git/HEAD", "ref");
  tmp.Write("ws/sub/.git", "gitdir: elsewhere");
  tmp.Write("ws/locked/file.txt", "l");
  tmp.Write("ws/a.txt", "a");
  ASSERT_TRUE(base::Chmod(tmp.Join("ws/locked"), 0555));
  ASSERT_TRUE(base::Symlink("a.txt", tmp.Join("ws/rel")));
  ASSERT_TRUE(base::Symlink(tmp.Join("ws/locked/file.txt"), tmp.Join("ws/sub/abs")));
  ASSERT_TRUE(base::Symlink(tmp.Join("ws"), tmp.Join("alias")));

  auto ro = BeginReadOnlyWorkspace(tmp.Join("alias"));
  ASSERT_TRUE(ro) << ro.error().message();
  EXPECT_EQ(ro->sourcePaths(), (Strings{tmp.Join("alias"), tmp.Join("ws")}));
  EXPECT_TRUE(ro->root().find("/tessivane-readonly-script-") != std::string::npos);
  const std::string& w = ro->workdir();
  EXPECT_FALSE(base::Exists(w + "/.git"));
  EXPECT_TRUE(base::Exists(w + "/sub/.git"));
  EXPECT_EQ(base::Stat(w + "/locked")->perm(), 0555u);
  EXPECT_EQ(base::ReadFile(w + "/locked/file.txt").value_or(""), "l");
  EXPECT_EQ(linkText(w + "/rel"), "a.txt");
  EXPECT_EQ(linkText(w + "/sub/abs"), "../locked/file.txt");
  for (const char* d : {"home", "tmp", "xdg-cache", "xdg-config", "xdg-data", "xdg-state"})
    EXPECT_EQ(base::Stat(ro->root() + "/" + d)->perm(), 0700u) << d;
  EXPECT_EQ(*ro->AttemptedWrites(), Strings{});
  std::string root = ro->root();
  ro->Close();
  EXPECT_FALSE(base::Exists(root));
  ASSERT_TRUE(base::Chmod(tmp.Join("ws/locked"), 0755));
}

TEST(ReadOnlyWorkspaceTest, RefusesWhatCannotBeCopiedSafely) {
  struct Case {
    std::string name;
    std::function<void(const base::TempDir&)> setup;
    std::string message;
  };
  std::vector<Case> cases = {
      {"named pipe",
       [](const base::TempDir& t) { ASSERT_EQ(mkfifo(t.Join("ws/p").c_str(), 0644), 0); },
       "agentloop: workspace path \"p\" has unsupported mode prw-r--r--"},
      {"link leading outside",
       [](const base::TempDir& t) { ASSERT_TRUE(base::Symlink("../../etc", t.Join("ws/out"))); },
       "agentloop: isolate workspace symlink \"out\": target escapes the workspace"},
      {"temporary folder inside the workspace",
       [](const base::TempDir& t) {
         ASSERT_TRUE(base::MkdirAll(t.Join("ws/tmp")));
         setenv("TMPDIR", t.Join("ws/tmp").c_str(), 1);
       },
       "agentloop: read-only script temp directory overlaps the source workspace"},
      {"empty path", [](const base::TempDir& t) { (void)t; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir t("readonly-bad-");
    t.Write("ws/a.txt", "a");
    std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    c.setup(t);
    auto ro = BeginReadOnlyWorkspace(c.message.empty() ? " " : t.Join("ws"));
    if (saved.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", saved.c_str(), 1);
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().message(),
              c.message.empty() ? "agentloop: read-only workspace path is empty" : c.message);
  }
}

TEST(ReadOnlyWorkspaceTest, FailedCloneFallsBackToACopyWithTheSourceTime) {
  base::TempDir tmp("readonly-clone-");
  tmp.Write("ws/big.txt", std::string(200000, 'x') + "end");
  ASSERT_TRUE(base::Chmod(tmp.Join("ws/big.txt"), 0640));
  struct timespec old[2] = {{1000000000, 5}, {1000000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.Join("ws/big.txt").c_str(), old, 0), 0);
  // A clone that leaves a torn destination behind before it fails.
  auto saved = readOnlyWorkspaceClone;
  int calls = 0;
  readOnlyWorkspaceClone = [&](int out, int) {
    ++calls;
    (void)!::write(out, "torn", 4);
    errno = EOPNOTSUPP;
    return -1;
  };
  auto ro = BeginReadOnlyWorkspace(tmp.Join("ws"));
  readOnlyWorkspaceClone = saved;
  ASSERT_TRUE(ro) << ro.error().message();
  EXPECT_EQ(calls, 1);
  const std::string copy = ro->workdir() + "/big.txt";
  EXPECT_EQ(base::ReadFile(copy).value_or(""), std::string(200000, 'x') + "end");
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
}

TEST(ReadOnlyWorkspaceTest, AbsolutePathCandidates) {
  struct Case {
    std::string text;
    Strings want;
  };
  const std::vector<Case> cases = {
      {R"(cat "/tmp/a.txt")", {"/tmp/a.txt"}},
      {"open file:///etc/hosts, then", {"/etc/hosts"}},
      {"see /var/log.", {"/var/log"}},
      {"x=/a:b:/c: (/d) [/e]{/f}`/g`;/h<'/i'>", {"/a:b:/c", "/d", "/e", "/f", "/g", "/h", "/i"}},
      {"relative/path and ./x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(absolutePathCandidates(c.text), c.want) << c.text;
}

TEST(ReadOnlyWorkspaceTest, ConfinedScriptWritesAreReportedAndTheWorkspaceStaysUnchanged) {
  testing::Project p;
  std::string before = p.digest("");
  auto ro = BeginReadOnlyWorkspace(p.ws.path());
  ASSERT_TRUE(ro) << ro.error().message();
  auto tmpDir = ro->AllowWritableDir(p.run.Join("tmp"));
  ASSERT_TRUE(tmpDir) << tmpDir.error().message();

  auto workdir = ResolveWorkspaceWorkdir(ro->workdir(), "src");
  ASSERT_TRUE(workdir) << workdir.error().message();
  // The script computes the real workspace's path, so no reference check can see it coming.
  std::string real = p.ws.path();
  std::string head = real.substr(0, real.size() - 3), tail = real.substr(real.size() - 3);
  std::string script =
      "echo changed > app.js; mkdir -p gen && echo x > gen/out.txt; "
      "echo t > \"$TMPDIR/scratch\"; "
      "REAL=$(printf '%s%s' '" +
      head + "' '" + tail +
      "'); "
      "echo evil > \"$REAL/src/app.js\" 2>/dev/null; echo evil > \"$REAL/new\" "
      "2>/dev/null; true";
  WorkspaceCommand cmd;
  cmd.command = {.path = "/bin/sh", .args = {"-c", script}, .dir = *workdir};
  cmd.command.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TMPDIR=" + *tmpDir};
  ASSERT_TRUE(ro->RejectSourceReferences({"/bin/sh", "-c", script}));
  auto constrained = ro->ConstrainCommand(cmd);
  if (!constrained) {
    EXPECT_EQ(constrained.error().message(),
              "agentloop: enforceable read-only script confinement is unavailable on linux");
    GTEST_SKIP() << "confinement unavailable here";
  }
  auto res = RunWorkspaceCommand(base::Context::Background(), std::move(cmd));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(res->Success()) << res->out << res->err;
  auto writes = ro->AttemptedWrites();
  ASSERT_TRUE(writes) << writes.error().message();
  EXPECT_EQ(*writes, (Strings{"src", "src/app.js", "src/gen", "src/gen/out.txt"}));
  EXPECT_EQ(base::ReadFile(*tmpDir + "/scratch").value_or(""), "t\n");
  EXPECT_EQ(p.digest(""), before);
}

// A platform where confinement cannot be enforced.
class RefusingConfiner : public platform::sandbox::Confiner {
 public:
  base::Status Available() const override { return base::Fail("namespaces refused"); }
  base::Result<base::Process> Start(const base::Context&, base::Command,
                                    const platform::sandbox::Policy&) const override {
    return base::Fail("namespaces refused");
  }
};

TEST(ReadOnlyWorkspaceTest, NoUnconfinedFallback) {
  base::TempDir t("readonly-refuse-");
  t.Write("ws/a.txt", "a");
  auto ro = BeginReadOnlyWorkspace(t.Join("ws"));
  ASSERT_TRUE(ro);
  WorkspaceCommand cmd;
  cmd.command = {.path = "/bin/true"};
  auto st = ro->ConstrainCommand(cmd, std::make_shared<RefusingConfiner>());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "agentloop: enforceable read-only script confinement is unavailable on linux");
  EXPECT_EQ(cmd.confiner, nullptr);
  ro->Close();
  auto closed = ro->ConstrainCommand(cmd);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "agentloop: read-only workspace is unavailable");
}

TEST(ReadOnlyWorkspaceTest, ReferencesToTheRealWorkspace) {
  base::TempDir t("readonly-ref-");
  t.Write("ws/a.txt", "a");
  auto ro = BeginReadOnlyWorkspace(t.Join("ws"));
  ASSERT_TRUE(ro);
  std::string ws = t.Join("ws");
  struct Case {
    std::string text;
    bool refused;
  };
  for (const Case& c :
       {Case{ws + "/src", true}, Case{"--out=" + ws, true}, Case{"file://" + ws + "/a.txt.", true},
        Case{"cat " + ws + "/missing/x", true}, Case{"x" + ws, false},
        Case{"ls " + t.path(), false}, Case{"plain words", false}, Case{"", false}}) {
    EXPECT_EQ(!ro->RejectSourceReferences({c.text}).has_value(), c.refused) << c.text;
  }
  auto refused = ro->RejectSourceReferences({"ok", ws + "/x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "read-only script input targets the real workspace path \"" + ws + "\"");

  struct Dir {
    std::string dir;
    std::string message;
  };
  for (const Dir& d : {Dir{ws + "/cache", "overlaps the read-only workspace"},
                       Dir{t.path(), "overlaps the read-only workspace"},
                       Dir{"relative/dir", "must be absolute"}}) {
    auto r = ro->AllowWritableDir(d.dir);
    ASSERT_FALSE(r) << d.dir;
    EXPECT_EQ(r.error().message(),
              "agentloop: writable directory " + base::Quote(d.dir) + " " + d.message);
  }
}

TEST(ReadOnlyWorkspaceTest, WorkingDirectoryStaysInside) {
  base::TempDir t("readonly-wd-");
  t.Write("ws/src/a.txt", "a");
  t.Write("outside/b.txt", "b");
  ASSERT_TRUE(base::Symlink(t.Join("outside"), t.Join("ws/out")));
  struct Case {
    std::string dir;
    std::string result;  // the path, or the error
  };
  std::string ws = t.Join("ws");
  for (const Case& c : {Case{"", ws}, Case{"src", ws + "/src"},
                        Case{"..", "working directory \"..\" escapes the execution workspace"},
                        Case{"/etc", "working directory \"/etc\" escapes the execution workspace"},
                        Case{"out",
                             "working directory \"out\" resolves outside and escapes the "
                             "execution workspace"},
                        Case{"src/a.txt", "working directory \"src/a.txt\" is not a directory"}}) {
    auto r = ResolveWorkspaceWorkdir(ws, c.dir);
    EXPECT_EQ(r ? *r : r.error().message(), c.result) << c.dir;
  }
}

}  // namespace
}  // namespace tessivane::agentloop
