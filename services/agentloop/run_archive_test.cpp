#include "services/agentloop/run_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/temp_dir.h"
#include "services/agentloop/service.h"

namespace tessivane::services {
namespace {

const base::Context kBg = base::Context::Background();

base::Result<base::ProcessResult> unzip(std::vector<std::string> args) {
  base::Command cmd;
  cmd.path = "unzip";
  cmd.args = std::move(args);
  cmd.stderr_output = base::Output::ToStdout();
  return base::Run(kBg, cmd);
}

TEST(RunArchiveTest, RegularFilesOnlyAndUnzipAccepts) {
  base::TempDir runs;
  AgentLoopService service(runs.path());
  const std::string run = runs.Join("loop-0000aaaa");
  ASSERT_TRUE(base::MkdirAll(run + "/empty"));
  ASSERT_TRUE(base::MkdirAll(run + "/artifacts/deep"));
  ASSERT_TRUE(base::WriteFile(run + "/meta.json", R"({"state":"done"})"));
  ASSERT_TRUE(base::WriteFile(run + "/artifacts/deep/big.txt", std::string(300000, 'z')));
  ASSERT_TRUE(base::Symlink("/etc/passwd", run + "/link"));
  ASSERT_EQ(::mkfifo((run + "/pipe").c_str(), 0600), 0);

  const std::string zip = runs.Join("out.zip");
  ASSERT_TRUE(ZipSwarmRunTo(service, "loop-0000aaaa", zip));
  auto test = unzip({"-t", zip});
  ASSERT_TRUE(test);
  EXPECT_EQ(test->exit_code, 0) << test->out;
  auto list = unzip({"-Z1", zip});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->out, "loop-0000aaaa/artifacts/deep/big.txt\nloop-0000aaaa/meta.json\n");

  for (const char* bad : {"../x", ".", "a/b"})
    EXPECT_FALSE(ZipSwarmRunTo(service, bad, zip)) << bad;
  auto missing = ZipSwarmRunTo(service, "loop-ffffffff", runs.Join("none.zip"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "run \"loop-ffffffff\" not found");
  EXPECT_FALSE(base::Exists(runs.Join("none.zip")));
}

TEST(RunArchiveTest, FileAndTotalCaps) {
  base::TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir.Join("a.bin"), std::string(1500, 'a')));
  ASSERT_TRUE(base::WriteFile(dir.Join("b.bin"), std::string(800, 'b')));
  std::string bytes;
  auto sink = [&](std::string_view b) {
    bytes.append(b);
    return base::Ok();
  };
  ASSERT_TRUE(zipRunFolder(dir.path(), "r", sink, {.FileCap = 1000, .TotalCap = 5000}));
  const std::string zip = dir.Join("capped.zip");
  ASSERT_TRUE(base::WriteFile(zip, bytes));
  auto test = unzip({"-t", zip});
  ASSERT_TRUE(test);
  EXPECT_EQ(test->exit_code, 0) << test->out;
  auto listed = unzip({"-l", zip});
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->out.find("     1000  "), std::string::npos) << listed->out;
  EXPECT_NE(listed->out.find("      800  "), std::string::npos) << listed->out;

  bytes.clear();
  auto over = zipRunFolder(dir.path(), "r", sink, {.FileCap = 1000, .TotalCap = 1500});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "zip: the run folder holds more than 1500 bytes of files");
}

TEST(RunArchiveTest, UnreadableFileFailsTheArchive) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  base::TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir.Join("secret"), "x", 0000));
  auto st = zipRunFolder(dir.path(), "r", [](std::string_view) { return base::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("open "), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace tessivane::services
