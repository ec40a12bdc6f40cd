#include "internal/paths/folders.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/system.h"
#include "internal/base/temp_dir.h"

namespace tessivane::paths {
namespace {

TEST(Folders, ApplicationDataDefaultsAndOverrides) {
  base::FakeSystem sys;
  sys.env.Set("HOME", "/home/u");
  EXPECT_EQ(AppDataDir(sys).value(), "/home/u/.local/share/Tessivane");
  EXPECT_EQ(AppDataDir(sys, "darwin").value(), "/home/u/Library/Application Support/Tessivane");
  sys.env.Set("XDG_DATA_HOME", "/xdg//data/");
  EXPECT_EQ(AppDataDir(sys).value(), "/xdg/data/Tessivane");
  EXPECT_EQ(AppDataDir(sys, "darwin").value(), "/home/u/Library/Application Support/Tessivane");
  sys.env.Set("XDG_DATA_HOME", "");
  EXPECT_EQ(AppDataDir(sys).value(), "/home/u/.local/share/Tessivane");

  sys.env.Set("TESSIVANE_DATA_DIR", "");
  EXPECT_EQ(AppDataDir(sys).value(), "/home/u/.local/share/Tessivane");
  sys.env.Set("TESSIVANE_DATA_DIR", "a//b/../c");
  EXPECT_EQ(AppDataDir(sys).value(), "a/c");
  EXPECT_EQ(AppDataDir(sys, "darwin").value(), "a/c");
  EXPECT_EQ(DataDir(sys).value(), "a/c/data");
  EXPECT_EQ(LogsDir(sys).value(), "a/c/logs");
  EXPECT_EQ(ModelsCacheDir(sys).value(), "a/c/cache/llm-models");
  EXPECT_EQ(StarterProjectsDir(sys).value(), "a/c/starter-projects");
  EXPECT_EQ(DownloadedLSPDir(sys).value(), "a/c/lsp/bin");
  sys.env.Set("TESSIVANE_DATA_DIR", " /spaced ");  // not trimmed
  EXPECT_EQ(AppDataDir(sys).value(), " /spaced ");

  sys.env.Set("TESSIVANE_LOG_DIR", "/var/log/t/");
  EXPECT_EQ(LogsDir(sys).value(), "/var/log/t");

  EXPECT_EQ(TessivaneHomeDir(sys).value(), "/home/u/.tessivane");
  EXPECT_EQ(ContainerRuntimeStateDir(sys).value(), "/home/u/.tessivane/container-runtime");
  sys.env.Set("TESSIVANE_HOME", "/th/./x");
  EXPECT_EQ(TessivaneHomeDir(sys).value(), "/th/x");
  EXPECT_EQ(ContainerRuntimeStateDir(sys).value(), "/th/x/container-runtime");
}

TEST(Folders, UnknownHomeFailsWhereItIsNeeded) {
  base::FakeSystem sys;
  sys.env.Unset("HOME");
  for (auto r : {AppDataDir(sys), DataDir(sys), LogsDir(sys), TessivaneHomeDir(sys),
                 ContainerRuntimeStateDir(sys), SwarmWorktreesDir(sys)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "resolve user home: $HOME is not defined");
  }
  sys.env.Set("TESSIVANE_LOG_DIR", "/logs");
  EXPECT_EQ(LogsDir(sys).value(), "/logs");
  sys.env.Set("XDG_DATA_HOME", "/xdg");  // the home folder is still required
  EXPECT_FALSE(AppDataDir(sys).has_value());
  sys.env.Set("TESSIVANE_DATA_DIR", "/d");
  EXPECT_EQ(DataDir(sys).value(), "/d/data");
}

TEST(Folders, SwarmWorktreesDir) {
  base::TempDir tmp;
  base::FakeSystem sys;
  sys.env.Set("HOME", "/home/u");
  EXPECT_EQ(SwarmWorktreesDir(sys).value(), "/home/u/.tessivane-worktrees");
  sys.env.Set("TESSIVANE_HOME", "/Volumes/Work/th");
  EXPECT_EQ(SwarmWorktreesDir(sys).value(), "/Volumes/Work/th-worktrees");
  sys.env.Set("TESSIVANE_HOME", "/Volumes/Work");
  EXPECT_EQ(SwarmWorktreesDir(sys).value(), "/home/u/.tessivane-worktrees");
  sys.env.Set("TESSIVANE_HOME", "/th");
  EXPECT_EQ(SwarmWorktreesDir(sys).value(), "/home/u/.tessivane-worktrees");

  // Links are resolved before the sibling is formed.
  ASSERT_TRUE(base::MkdirAll(tmp.Join("real/home")).has_value());
  ASSERT_TRUE(base::Symlink(tmp.Join("real/home"), tmp.Join("link")).has_value());
  sys.env.Set("TESSIVANE_HOME", tmp.Join("link"));
  EXPECT_EQ(SwarmWorktreesDir(sys).value(), tmp.Join("real/home-worktrees"));
}

TEST(Folders, BundledResources) {
  base::TempDir tmp;
  base::FakeSystem sys;
  sys.env.Set("HOME", "/home/u");
  const std::string app = tmp.Join("X.app/Contents");
  sys.executable = app + "/MacOS/X";
  for (auto r : {BundledLSPDir(sys), BundledLLMDir(sys), BundledVoiceDir(sys),
                 BundledHalvernApp(sys), BundledCordonBinary(sys), BundledSkeinBinary(sys)})
    EXPECT_EQ(r, "");

  ASSERT_TRUE(base::MkdirAll(app + "/Resources/llm/darwin-arm64").has_value());
  ASSERT_TRUE(base::MkdirAll(app + "/Resources/Halvern.app").has_value());
  ASSERT_TRUE(base::MkdirAll(app + "/Resources/cordon/linux-arm64/cordon").has_value());
  tmp.Write("X.app/Contents/Resources/lsp/darwin-arm64", "a file, not a folder");
  tmp.Write("X.app/Contents/Resources/skein/linux-arm64/tessivane-skein", "elf");
  EXPECT_EQ(BundledLLMDir(sys), app + "/Resources/llm/darwin-arm64");
  EXPECT_EQ(BundledHalvernApp(sys), app + "/Resources/Halvern.app");
  EXPECT_EQ(BundledLSPDir(sys), "");
  EXPECT_EQ(BundledCordonBinary(sys), "");
  EXPECT_EQ(BundledSkeinBinary(sys), app + "/Resources/skein/linux-arm64/tessivane-skein");
  EXPECT_EQ(BundledVoiceDir(sys), "");

  sys.env.Set("TESSIVANE_LSP_DIR", " /opt/lsp ");
  sys.env.Set("TESSIVANE_CORDON_BINARY", "rel//cordon");
  sys.env.Set("TESSIVANE_SKEIN_BINARY", "   ");
  EXPECT_EQ(BundledLSPDir(sys), "/opt/lsp");
  EXPECT_EQ(BundledCordonBinary(sys), "rel/cordon");
  EXPECT_EQ(BundledSkeinBinary(sys), app + "/Resources/skein/linux-arm64/tessivane-skein");

  sys.executable.clear();
  EXPECT_EQ(BundledLLMDir(sys), "");
  EXPECT_EQ(BundledSkeinBinary(sys), "");
  EXPECT_FALSE(IsPackagedDesktopApp(sys));
}

TEST(Folders, IsPackagedDesktopExecutable) {
  using detail::isPackagedDesktopExecutable;
  EXPECT_TRUE(isPackagedDesktopExecutable("/Applications/Tessivane.app/Contents/MacOS/Tessivane",
                                          "darwin"));
  EXPECT_FALSE(
      isPackagedDesktopExecutable("/Applications/Tessivane.app/Contents/MacOS/Tessivane", "linux"));
  EXPECT_FALSE(
      isPackagedDesktopExecutable("/Applications/Tessivane.app/Contents/Resources/x", "darwin"));
  EXPECT_TRUE(
      isPackagedDesktopExecutable(" /Applications/Tessivane.APP/Contents/MacOS/x ", "darwin"));
  EXPECT_FALSE(isPackagedDesktopExecutable("", "darwin"));
  EXPECT_FALSE(isPackagedDesktopExecutable(".", "darwin"));
  EXPECT_FALSE(isPackagedDesktopExecutable("/Contents/MacOS/x", "darwin"));
}

TEST(Folders, SafeJoin) {
  struct Case {
    std::string root, rel, want, err;
  } cases[] = {
      {"/r", "a/../b", "/r/b", ""},
      {"/r", "..", "", "path escapes root: \"..\""},
      {"/r", "../rx", "", "path escapes root: \"../rx\""},
      {"/r", "", "/r", ""},
      {"/r/", "/etc", "/r/etc", ""},
      {"/", "x", "/x", ""},
      {"rel/root", "f", "/work/rel/root/f", ""},
      {"", "x", "", "root cannot be empty"},
      {"/r", "a\n/../../b", "", "path escapes root: \"a\\n/../../b\""},
  };
  base::FakeSystem sys;
  sys.working_dir = "/work";
  for (const auto& c : cases) {
    auto r = SafeJoin(sys, c.root, c.rel);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.root << " " << c.rel << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.root << " " << c.rel;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  sys.working_dir.clear();
  auto r = SafeJoin(sys, "rel", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "resolve root: getwd: working folder unknown");
}

}  // namespace
}  // namespace tessivane::paths
