#include "services/agentloop/run_tmp.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir.h"
#include "internal/paths/project_state.h"

namespace tessivane::services {
namespace {

TEST(RunTmpDirTest, UnderTheContainerProjectFolder) {
  base::TempDir tmp;
  base::FakeSystem sys;
  sys.env.Set("HOME", tmp.Join("home"));
  sys.env.Set("TESSIVANE_HOME", tmp.Join("th"));
  sys.working_dir = "/work";
  auto state = paths::ContainerProjectStateDir(sys, "/proj");
  ASSERT_TRUE(state);
  EXPECT_EQ(RunTmpDir(sys, " /proj ", " run-1 "), *state + "/tmp/run-1");
  EXPECT_EQ(RunTmpDir(sys, "/proj", ""), *state + "/tmp");
  EXPECT_EQ(RunTmpDir(sys, " ", "run-1"), "");
  EXPECT_EQ(RunTmpDir(sys, ".", "run-1"), "");
}

}  // namespace
}  // namespace tessivane::services
