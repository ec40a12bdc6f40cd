#include <gtest/gtest.h>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/temp_dir.h"
#include "internal/hostexec/hostexec.h"

namespace tessivane::hostexec {
namespace {

using V = std::vector<std::string>;

struct Fixture {
  base::TempDir tmp{"hostexec-"};
  std::string exe(std::string_view rel) {
    std::string p = tmp.Write(rel, "#!/bin/sh\necho ok\n");
    base::Chmod(p, 0755).value();
    return p;
  }
  std::string dir(std::string_view rel) {
    base::MkdirAll(tmp.Join(rel)).value();
    return tmp.Join(rel);
  }
};

TEST(NormalizeConfig, FiltersAndDeduplicates) {
  Config cfg;
  cfg.CustomTools = {
      {"Xcode Build!", "", "/opt/x/xb", true},   // sanitises to xcodebuild
      {"", "", "/bin/bash", true},               // forbidden name
      {"py", "", "/usr/bin/Python3", true},      // forbidden after lower-casing
      {"rel", "", "tools/rel", true},            // relative
      {"", " ", " /opt/tools/My_Tool ", false},  // ID from the path
      {"dup", "First", "/opt/a/dup", true},
      {"DUP", "Second", "/opt/b/dup", true},
      {"ünï", "", "/opt/c/x", true},  // non-ASCII letters dropped
  };
  cfg.CustomTools[0].Builtin = true;
  auto got = NormalizeConfig(cfg).CustomTools;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Tool{"mytool", "mytool", "/opt/tools/My_Tool", false, false, {}}));
  EXPECT_EQ(got[1], (Tool{"dup", "First", "/opt/a/dup", true, false, {}}));
  EXPECT_EQ(got[2].ID, "n");
}

TEST(ValidatePath, Refusals) {
  Fixture f;
  std::string good = f.exe("bin/good");
  std::string wt = f.dir("wt");
  std::string inside = f.exe("wt/tools/t");
  base::Symlink("/bin/sh", f.tmp.Join("bin/harmless")).value();
  base::Symlink(inside, f.tmp.Join("bin/via-link")).value();
  f.tmp.Write("bin/plain", "x");
  std::string zsh_like = f.exe("bin/zsh");

  EXPECT_EQ(ValidatePath(" " + good + " ", wt).value(), good);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"bin/good", "hostexec: executable is not allowlisted: path must be absolute"},
      {zsh_like, "hostexec: executable is not allowlisted: zsh"},
      {f.tmp.Join("bin/harmless"),
       "hostexec: executable is not allowlisted: " +
           std::string(base::filepath::Base(base::filepath::EvalSymlinks("/bin/sh").value()))},
      {f.tmp.Join("bin/missing"), "hostexec: executable is not allowlisted: lstat " +
                                      f.tmp.Join("bin/missing") + ": no such file or directory"},
      {f.tmp.Join("bin/plain"), "hostexec: executable is not allowlisted: not an executable file"},
      {f.tmp.Join("bin"), "hostexec: executable is not allowlisted: not an executable file"},
      {inside,
       "hostexec: executable is not allowlisted: binaries inside the agent worktree are "
       "not allowed"},
      {f.tmp.Join("bin/via-link"),
       "hostexec: executable is not allowlisted: binaries inside the "
       "agent worktree are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ValidatePath(c.path, wt);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrDenied()));
    EXPECT_EQ(got.error().message(), c.want);
  }
  // A worktree that cannot be resolved does not refuse anything.
  EXPECT_TRUE(ValidatePath(inside, f.tmp.Join("no-such-worktree")).has_value());
}

TEST(Lookup, CustomToolsAndDisabledBuiltins) {
  Fixture f;
  std::string tool = f.exe("bin/lint-it");
  Config cfg;
  cfg.DisabledBuiltins = {" xcodebuild ", "SIMCTL"};
  cfg.CustomTools = {{"Lint-It", "Lint", tool, true}, {"off", "", f.exe("bin/off"), false}};
  auto got = Lookup(cfg, f.dir("wt"), " LINT-it ");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Path, tool);
  EXPECT_EQ(got->Label, "Lint");
  for (const char* name : {"off", "xcodebuild", "nothing"}) {
    auto missing = Lookup(cfg, "", name);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(base::Is(missing.error(), ErrDenied()));
    EXPECT_EQ(missing.error().message(),
              "hostexec: executable is not allowlisted: " + std::string(name));
  }
}

TEST(ValidateArgv, Rules) {
  EXPECT_EQ(ValidateArgv({}).error().message(), "hostexec: argv is required");
  EXPECT_EQ(ValidateArgv({"ok", std::string("a\0\xff", 3)}).error().message(),
            "hostexec: argv must not contain NUL");
  EXPECT_EQ(ValidateArgv({"a", "\xff", std::string("\0", 1)}).error().message(),
            "hostexec: argv must be valid UTF-8");
  EXPECT_EQ(ValidateArgv({"\xef\xbf\xbd"}).error().message(), "hostexec: argv must be valid UTF-8");
  EXPECT_TRUE(ValidateArgv({"-scheme", "Ünïcode ✓"}));
}

TEST(Argv, XcodeAndSimctl) {
  EXPECT_EQ(
      XcodeArgv("test", "App", "platform=iOS", "", "", "/dd").value(),
      (V{"-scheme", "App", "-destination", "platform=iOS", "-derivedDataPath", "/dd", "test"}));
  EXPECT_EQ(XcodeArgv("list", "ignored", "x", "y", "z", "").value(), (V{"-list", "-json"}));
  EXPECT_EQ(XcodeArgv("build", " S ", "", "Debug", "iphoneos", "").value(),
            (V{"-scheme", " S ", "-configuration", "Debug", "-sdk", "iphoneos", "build"}));
  EXPECT_EQ(XcodeArgv("build", " ", "", "", "", "").error().message(),
            "hostexec: scheme is required");
  EXPECT_EQ(XcodeArgv("archive", "", "", "", "", "").error().message(),
            "hostexec: unknown xcode action \"archive\"");

  EXPECT_EQ(SimctlArgv("list", "", "").value(), (V{"list", "devices", "-j"}));
  EXPECT_EQ(SimctlArgv("boot", "D1", "").value(), (V{"boot", "D1"}));
  EXPECT_EQ(SimctlArgv("launch", "D1", "com.x").value(), (V{"launch", "D1", "com.x"}));
  EXPECT_EQ(SimctlArgv("screenshot", "D1", "/o.png").value(),
            (V{"io", "D1", "screenshot", "/o.png"}));
  EXPECT_EQ(SimctlArgv("shutdown", " ", "").error().message(), "hostexec: device is required");
  EXPECT_EQ(SimctlArgv("install", "D1", "").error().message(),
            "hostexec: device and app are required");
  EXPECT_EQ(SimctlArgv("screenshot", "D1", "").error().message(),
            "hostexec: device and output path are required");
  EXPECT_EQ(SimctlArgv("erase", "D1", "").error().message(),
            "hostexec: unknown sim action \"erase\"");
}

TEST(AppPathAllowed, ResolvesLinks) {
  Fixture f;
  std::string wt = f.dir("wt");
  std::string dd = f.dir("dd");
  std::string outside = f.dir("outside");
  f.dir("wt/build/App.app");
  base::Symlink(outside, f.tmp.Join("wt/escape")).value();
  base::Symlink(f.tmp.Join("outside/nothing-here"), f.tmp.Join("wt/dangling.png")).value();
  base::Symlink(wt, f.tmp.Join("wt-link")).value();

  struct Case {
    std::string path;
    std::string worktree;
    std::string derived;
    bool want;
  } cases[] = {
      {f.tmp.Join("wt/build/App.app"), wt, dd, true},
      {f.tmp.Join("wt/new/shot.png"), wt, "", true},        // not yet existing
      {f.tmp.Join("wt-link/build/App.app"), wt, "", true},  // reached through a link
      {f.tmp.Join("wt/escape/x.png"), wt, "", false},       // link leading out
      {f.tmp.Join("wt/escape/x.png"), wt, outside, true},   // ...into the derived data
      {f.tmp.Join("wt/dangling.png"), wt, "", false},
      {f.tmp.Join("wt/../outside/a"), wt, "", false},
      {f.tmp.Join("dd/Build/App.app"), wt, dd, true},
      {f.tmp.Join("dd/Build/App.app"), wt, "", false},
      {"relative/App.app", wt, dd, false},
      {"  ", wt, dd, false},
      {f.tmp.Join("wt/a"), "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.worktree + " / " + c.derived);
    EXPECT_EQ(AppPathAllowed(c.path, c.worktree, c.derived), c.want);
  }
}

TEST(Tool, JSONAndDerivedData) {
  Tool t{"xcodebuild", "xcodebuild", "/usr/bin/xcodebuild", true, false, {}};
  EXPECT_EQ(
      base::Marshal(t.ToJSON()).value(),
      R"({"id":"xcodebuild","label":"xcodebuild","path":"/usr/bin/xcodebuild","enabled":true})");
  t.Builtin = true;
  t.StateDirs = {"~/Library/Developer"};
  auto back = Tool::FromJSON(base::Json::parse(base::Marshal(t.ToJSON()).value()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  EXPECT_EQ(DerivedDataDir("/data/", "run-1"), "/data/hostexec/run-1");
}

}  // namespace
}  // namespace tessivane::hostexec
