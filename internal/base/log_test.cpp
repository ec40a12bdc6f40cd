#include "internal/base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/system.h"

namespace tessivane::base {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "log_test_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Log, FormatsComponentLinesAndRecords) {
  LogCapture capture;
  Logf("guardian", "started {} workers in {}", 3, "pool");
  Logf("", "verify: plain {}", "line");
  LogLine("[llm] already prefixed");
  Log("verify").Info("verify store: kept first writer on payload divergence",
                     {{"kind", "contract"}, {"hash", "ab12"}});
  Log("quit").Warn("slow shutdown", {{"took", 1500ms}, {"note", "two words"}, {"count", 7}});
  Log("x").Error("failed", {{"err", Error("disk \"full\"")}, {"empty", ""}, {"ok", true}});
  Log("x").Printf("{}%", 50);
  Log("x").Debug("hidden");  // Below the default level.
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{
                "[guardian] started 3 workers in pool",
                "verify: plain line",
                "[llm] already prefixed",
                "[verify] verify store: kept first writer on payload divergence kind=contract "
                "hash=ab12",
                "[quit] WARN slow shutdown took=1.5s note=\"two words\" count=7",
                R"([x] ERROR failed err="disk \"full\"" empty="" ok=true)",
                "[x] 50%",
            }));
}

TEST(Log, FormatRecordQuoting) {
  EXPECT_EQ(FormatRecord("c", LogLevel::kInfo, "m",
                         {{"a", "x=y"},
                          {"b", "tab\there"},
                          {"c", "line\n"},
                          {"d", "\xff"},
                          {"e", "naïve"},
                          {"f", 2.5},
                          {"g key", "v"}}),
            R"([c] m a="x=y" b="tab\there" c="line\n" d="\xff" e=naïve f=2.5 "g key"=v)");
  EXPECT_EQ(FormatRecord("", LogLevel::kDebug, "m", {}), "DEBUG m");
}

TEST(Log, LevelAndSinks) {
  LogCapture capture;
  SetLogLevel(LogLevel::kDebug);
  Log("x").Debug("shown");
  SetLogLevel(LogLevel::kWarn);
  Log("x").Info("dropped");
  Log("x").Warn("kept");
  SetLogLevel(LogLevel::kInfo);

  std::vector<std::string> seen;
  uint64_t id = AddLogSink([&](std::string_view l) { seen.emplace_back(l); });
  Logf("s", "one");
  RemoveLogSink(id);
  Logf("s", "two");
  EXPECT_EQ(seen, (std::vector<std::string>{"[s] one"}));
  EXPECT_EQ(capture.Text(), "[x] DEBUG shown\n[x] WARN kept\n[s] one\n[s] two\n");
}

TEST(Log, AppendsToAppLogWhenConfigured) {
  TempDir tmp;
  MapEnvironment env;
  EXPECT_FALSE(InitLogging(env).has_value());  // Unset: standard error only.

  std::string dir = tmp.path() + "/nested/logs";
  env.Set("TESSIVANE_LOG_DIR", dir);
  {
    LogCapture capture(/*quiet=*/false);
    auto path = InitLogging(env);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, dir + "/app.log");
    Logf("guardian", "first");
    Log("verify").Info("second", {{"k", "v w"}});
    StopFileLogging();
    Logf("guardian", "after stop");
  }
  std::string text = ReadFile(dir + "/app.log");
  // Go's standard prefix: "2006/01/02 15:04:05 ".
  auto lines = std::vector<std::string>{};
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0].substr(20), "[guardian] first");
  EXPECT_EQ(lines[1].substr(20), "[verify] second k=\"v w\"");
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][19], ' ');

  struct stat st;
  ASSERT_EQ(::stat((dir + "/app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u);

  // A folder that cannot be created leaves logging on standard error.
  std::ofstream(tmp.path() + "/file") << "x";
  env.Set("TESSIVANE_LOG_DIR", tmp.path() + "/file/logs");
  EXPECT_FALSE(InitLogging(env).has_value());
  EXPECT_FALSE(StartFileLogging(tmp.path() + "/file/logs").has_value());
}

}  // namespace
}  // namespace tessivane::base
