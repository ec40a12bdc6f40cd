#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/agentloop/attempt_snapshot.h"
#include "internal/agentloop/workspace_project_test.h"
#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

using Strings = std::vector<std::string>;

TEST(ShadowRestoreTest, RollsBackToCheckpoint) {
  testing::Project p;
  std::string gitBefore = p.digest(".git");
  std::string modulesBefore = p.digest("node_modules");

  auto tree = shadowSnapshot(p.run.path(), p.ws.path());
  ASSERT_TRUE(tree) << tree.error().message();

  // What an agent might do after the checkpoint.
  p.ws.Write("src/app.js", "broken();\n");
  p.ws.Write("assets/blob.bin", std::string(3, '\0') + "tampered");
  ASSERT_TRUE(base::Remove(p.ws.Join("scripts/build.sh")));
  ASSERT_TRUE(base::Chmod(p.ws.Join("src/util.js"), 0755));
  p.ws.Write("src/extra/new.js", "new");
  ASSERT_TRUE(base::MkdirAll(p.ws.Join("empty/dir")));
  p.ws.Write("node_modules/pkg0/index.js", "left alone");
  p.ws.Write("pkg/node_modules/dep.js", "left alone");
  std::string modulesChanged = p.digest("node_modules");

  auto restored = shadowRestore(p.run.path(), p.ws.path(), *tree);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(*restored, (Strings{"assets/blob.bin", "empty", "empty/dir", "scripts/build.sh",
                                "src/app.js", "src/extra", "src/extra/new.js", "src/util.js"}));
  p.expectOriginal();
  EXPECT_EQ(p.digest(".git"), gitBefore);
  EXPECT_EQ(p.digest("node_modules"), modulesChanged);
  EXPECT_NE(modulesChanged, modulesBefore);
  // The new folder holding a node_modules folder is kept with it.
  EXPECT_TRUE(base::Exists(p.ws.Join("pkg/node_modules/dep.js")));

  // Nothing changed since: nothing to restore.
  auto again = shadowRestore(p.run.path(), p.ws.path(), *tree);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, Strings{});

  auto none = shadowRestore("", p.ws.path(), *tree);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "agentloop: no shadow dir configured for this run");
}

}  // namespace
}  // namespace tessivane::agentloop
