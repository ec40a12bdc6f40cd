#include "internal/base/system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace tessivane::base {
namespace {

using namespace std::chrono_literals;

TEST(System, MapEnvironment) {
  MapEnvironment env{{"HOME", "/home/u"}, {"EMPTY", ""}};
  EXPECT_EQ(env.LookupEnv("HOME"), "/home/u");
  EXPECT_EQ(env.LookupEnv("EMPTY"), "");  // Set but empty is not unset.
  EXPECT_FALSE(env.LookupEnv("MISSING").has_value());
  EXPECT_EQ(env.Getenv("MISSING"), "");
  env.Set("A", "1=2");
  env.Unset("EMPTY");
  EXPECT_EQ(env.Environ(), (std::vector<std::string>{"A=1=2", "HOME=/home/u"}));

  MapEnvironment parsed = MapEnvironment::FromEntries({"X=1", "bogus", "X=2", "Y="});
  EXPECT_EQ(parsed.Environ(), (std::vector<std::string>{"X=2", "Y="}));
  MapEnvironment copy = parsed;
  copy.Set("Z", "3");
  EXPECT_FALSE(parsed.LookupEnv("Z").has_value());
}

TEST(System, FoldersFromFakeSystem) {
  FakeSystem sys;
  auto home = sys.HomeDir();
  ASSERT_FALSE(home.has_value());
  EXPECT_EQ(home.error().message(), "$HOME is not defined");
  EXPECT_FALSE(sys.WorkingDir().has_value());
  EXPECT_FALSE(sys.Executable().has_value());
  EXPECT_EQ(sys.TempDir(), "/tmp");
  EXPECT_FALSE(sys.UserConfigDir().has_value());

  sys.env.Set("HOME", "/home/u");
  sys.env.Set("TMPDIR", "/var/tmp");
  sys.working_dir = "/work";
  sys.executable = "/opt/app/bin/app";
  EXPECT_EQ(sys.HomeDir().value(), "/home/u");
  EXPECT_EQ(sys.WorkingDir().value(), "/work");
  EXPECT_EQ(sys.Executable().value(), "/opt/app/bin/app");
  EXPECT_EQ(sys.TempDir(), "/var/tmp");
  EXPECT_EQ(sys.UserConfigDir().value(), "/home/u/.config");
  EXPECT_EQ(sys.UserCacheDir().value(), "/home/u/.cache");
  sys.env.Set("XDG_CONFIG_HOME", "/cfg");
  sys.env.Set("XDG_CACHE_HOME", "relative");
  EXPECT_EQ(sys.UserConfigDir().value(), "/cfg");
  EXPECT_FALSE(sys.UserCacheDir().has_value());
}

TEST(System, RealSystemReadsTheProcess) {
  const System& sys = RealSystem::Get();
  EXPECT_EQ(sys.WorkingDir().value(), std::filesystem::current_path().string());
  auto exe = sys.Executable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->starts_with("/")) << *exe;
  EXPECT_TRUE(std::filesystem::equivalent(*exe, "/proc/self/exe"));
  // PATH is set for any test run; Environ agrees with LookupEnv.
  auto path = sys.Env().LookupEnv("PATH");
  ASSERT_TRUE(path.has_value());
  bool found = false;
  for (const auto& e : sys.Env().Environ()) found = found || e == "PATH=" + *path;
  EXPECT_TRUE(found);
}

TEST(System, Sleepers) {
  FakeSleeper fake;
  EXPECT_TRUE(fake.Sleep(Context::Background(), 5s).has_value());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Status s = fake.Sleep(ctx, 1s);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ContextCanceled()));
  EXPECT_EQ(fake.Sleeps(), (std::vector<std::chrono::nanoseconds>{5s, 1s}));
  EXPECT_EQ(fake.Total(), 6s);

  EXPECT_TRUE(RealSleeper::Get().Sleep(Context::Background(), 1ms).has_value());
  EXPECT_FALSE(RealSleeper::Get().Sleep(ctx, 1h).has_value());
}

TEST(System, RandomSources) {
  SeededRandom a(42), b(42), c(43);
  std::vector<uint64_t> va, vb, vc;
  for (int i = 0; i < 8; ++i) {
    va.push_back(a.Uint64());
    vb.push_back(b.Uint64());
    vc.push_back(c.Uint64());
  }
  EXPECT_EQ(va, vb);
  EXPECT_NE(va, vc);

  RandomSource& r = RealRandom::Get();
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    uint64_t v = r.IntN(10);
    ASSERT_LT(v, 10u);
    seen.insert(v);
    double f = r.Float64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(r.IntN(1), 0u);
  EXPECT_EQ(r.IntN(0), 0u);
}

}  // namespace
}  // namespace tessivane::base
