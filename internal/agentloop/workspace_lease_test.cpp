#include "internal/agentloop/workspace_lease.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

using namespace std::chrono_literals;

// An acquisition that must wait: it gives up after a short deadline.
base::Status acquireBriefly(std::string_view dir) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 100ms);
  auto lease = acquireWorkspaceMutation(ctx, dir);
  cancel();
  if (!lease) return base::Fail(lease.error());
  (*lease)->close();
  return base::Ok();
}

TEST(WorkspaceLeaseTest, OneHolderPerCanonicalRoot) {
  base::TempDir tmp("lease-");
  ASSERT_TRUE(base::MkdirAll(tmp.Join("ws")));
  ASSERT_TRUE(base::MkdirAll(tmp.Join("other")));
  ASSERT_TRUE(base::Symlink(tmp.Join("ws"), tmp.Join("alias")));

  auto held = acquireWorkspaceMutation(base::Context::Background(), tmp.Join("ws") + "/./");
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ((*held)->root, tmp.Join("ws"));
  auto blocked = acquireBriefly(tmp.Join("alias"));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), base::ContextDeadlineExceeded()));
  EXPECT_TRUE(acquireBriefly(tmp.Join("other")));

  // A waiter gets in once the holder closes; closing twice hands the lease back only once.
  std::thread waiter([&] {
    auto next = acquireWorkspaceMutation(base::Context::Background(), tmp.Join("alias"));
    ASSERT_TRUE(next);
    (*next)->close();
  });
  (*held)->close();
  (*held)->close();
  waiter.join();
  auto again = acquireWorkspaceMutation(base::Context::Background(), tmp.Join("ws"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(acquireBriefly(tmp.Join("ws")));
  (*again)->close();
}

TEST(WorkspaceLeaseTest, SecondCloseDoesNotDropAWaitersCoordinator) {
  base::TempDir tmp("lease-");
  auto held = acquireWorkspaceMutation(base::Context::Background(), tmp.path());
  ASSERT_TRUE(held);
  // Someone else waits for the root: they hold a reference to its coordinator.
  auto waiting = retainWorkspaceMutationCoordinator((*held)->root);
  (*held)->close();
  (*held)->close();
  auto next = acquireWorkspaceMutation(base::Context::Background(), tmp.path());
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->coordinator, waiting);
  (*next)->close();
  releaseWorkspaceMutationCoordinator((*held)->root, waiting);
}

TEST(WorkspaceLeaseTest, GenerationStartsOverWhenEveryoneLeft) {
  base::TempDir tmp("lease-");
  auto a = acquireWorkspaceMutation(base::Context::Background(), tmp.path());
  ASSERT_TRUE(a);
  (*a)->advanceGeneration();
  EXPECT_EQ((*a)->generation, 1u);
  (*a)->close();
  auto b = acquireWorkspaceMutation(base::Context::Background(), tmp.path());
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->generation, 0u);
}

TEST(WorkspaceLeaseTest, RootErrors) {
  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c : {Case{"  ", "agentloop: workspace mutation requires a workspace"},
                        Case{"/nonexistent/ws", "agentloop: resolve workspace mutation root: "}}) {
    auto lease = acquireWorkspaceMutation(base::Context::Background(), c.path);
    ASSERT_FALSE(lease);
    EXPECT_TRUE(lease.error().message().starts_with(c.message)) << lease.error().message();
  }
}

std::vector<std::string> treePaths(const std::string& shadow, const std::string& ws,
                                   const std::string& tree) {
  auto out = shadowGit(shadow, ws, {"ls-tree", "-r", "-z", "--name-only", "--full-tree", tree});
  EXPECT_TRUE(out) << out.error().message();
  std::vector<std::string> paths;
  std::string cur;
  for (char c : out.value_or("")) {
    if (c == '\0') {
      paths.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return paths;
}

TEST(ShadowSnapshotTest, SnapshotsWorkTreeWithoutExcludedFolders) {
  base::TempDir ws("shadow-ws-");
  base::TempDir run("shadow-run-");
  for (const char* p :
       {"src/app.js", "ignored.log", "node_modules/x/index.js", "pkg/node_modules/y.js",
        "pkg/dist/out.js", "dist/bundle.js", "café/naïve.txt", "distant/kept.txt"})
    ws.Write(p, p);
  ws.Write(".gitignore", "*.log\n");
  auto init =
      base::Run(base::Context::Background(), {.path = "git", .args = {"init", "-q", ws.path()}});
  ASSERT_TRUE(init && init->Success());

  auto first = shadowSnapshot(run.path(), ws.path());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(base::IsDir(run.Join("shadow.git/objects")));
  EXPECT_EQ(treePaths(run.path(), ws.path(), *first),
            (std::vector<std::string>{".gitignore", "café/naïve.txt", "distant/kept.txt",
                                      "ignored.log", "src/app.js"}));
  auto second = shadowSnapshot(run.path(), ws.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);

  auto none = shadowSnapshot("", ws.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "agentloop: no shadow dir configured for this run");
}

TEST(ShadowSnapshotTest, GitFailureNamesTheCommand) {
  base::TempDir ws("shadow-ws-");
  auto out = shadowGit(ws.path(), ws.path(), {"write-tree"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("shadow git write-tree: exit status "))
      << out.error().message();
}

}  // namespace
}  // namespace tessivane::agentloop
