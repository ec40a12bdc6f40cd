#include "internal/agentloop/attempt_snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

using Strings = std::vector<std::string>;

mode_t modeOf(const std::string& path) {
  auto st = base::Lstat(path);
  return st ? st->perm() : 0;
}

std::string read(const std::string& path) {
  return base::ReadFile(path).value_or("<missing>");
}

struct Workspace {
  base::TempDir ws{"attempt-ws-"};
  base::TempDir run{"attempt-run-"};
  WorkspaceLease lease;

  Workspace() {
    auto l = acquireWorkspaceMutation(base::Context::Background(), ws.path());
    EXPECT_TRUE(l);
    lease = *l;
  }
  ~Workspace() {
    if (lease) lease->close();
  }
  std::string at(const std::string& rel) const { return ws.Join(rel); }
  void write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    ws.Write(rel, content);
    EXPECT_TRUE(base::Chmod(at(rel), mode));
  }
  std::unique_ptr<attemptWorkspaceSnapshot> snapshot() const {
    auto s =
        beginAttemptWorkspaceSnapshotOwned(run.path(), ws.path(), defaultShadowExcludes(), lease);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
};

pathDeniedFunc denyPrefix(std::string prefix) {
  return [prefix](const std::string& p) { return p.starts_with(prefix); };
}

TEST(AttemptSnapshotTest, PlansAndRestoresDeniedChanges) {
  struct Case {
    std::string name;
    std::function<void(const Workspace&)> before, agent;
    pathDeniedFunc path;
    contentDeniedFunc content;
    Strings allowed, restored, byContent;
    std::function<void(const Workspace&)> verify;
  };
  auto allowAll = [](const std::string&) { return false; };
  std::vector<Case> cases = {
      {"allowed new files only",
       {},
       [](const Workspace& w) { w.write("src/new.js", "n"); },
       denyPrefix("secret/"),
       {},
       {"src/new.js"},
       {},
       {},
       [](const Workspace& w) { EXPECT_EQ(read(w.at("src/new.js")), "n"); }},
      {"denied new file in a new folder",
       {},
       [](const Workspace& w) { w.write("secret/deep/x.txt", "x"); },
       denyPrefix("secret/"),
       {},
       {},
       {"secret", "secret/deep", "secret/deep/x.txt"},
       {},
       [](const Workspace& w) { EXPECT_FALSE(base::Exists(w.at("secret"))); }},
      {"denied edit written back with its recorded mode",
       [](const Workspace& w) { w.write("secret/key.txt", "old", 0600); },
       [](const Workspace& w) { w.write("secret/key.txt", "new content", 0644); },
       denyPrefix("secret/"),
       {},
       {},
       {"secret/key.txt"},
       {},
       [](const Workspace& w) {
         EXPECT_EQ(read(w.at("secret/key.txt")), "old");
         EXPECT_EQ(modeOf(w.at("secret/key.txt")), 0600u);
       }},
      {"allowed edit keeps content but not a new execute bit",
       [](const Workspace& w) { w.write("run.sh", "a"); },
       [](const Workspace& w) { w.write("run.sh", "b", 0755); },
       allowAll,
       {},
       {"run.sh"},
       {"run.sh"},
       {},
       [](const Workspace& w) {
         EXPECT_EQ(read(w.at("run.sh")), "b");
         EXPECT_EQ(modeOf(w.at("run.sh")), 0644u);
       }},
      {"touched but unchanged file",
       [](const Workspace& w) { w.write("a.txt", "same"); },
       [](const Workspace& w) {
         struct timespec times[2] = {{1, 0}, {1, 0}};
         utimensat(AT_FDCWD, w.at("a.txt").c_str(), times, 0);
       },
       [](const std::string&) { return true; },
       {},
       {},
       {},
       {},
       {}},
      {"new empty folder removed, folder holding node_modules kept",
       {},
       [](const Workspace& w) {
         ASSERT_TRUE(base::MkdirAll(w.at("empty/inner")));
         w.write("tool/node_modules/m.js", "m");
       },
       allowAll,
       {},
       {},
       {"empty", "empty/inner"},
       {},
       [](const Workspace& w) {
         EXPECT_FALSE(base::Exists(w.at("empty")));
         EXPECT_TRUE(base::Exists(w.at("tool/node_modules/m.js")));
       }},
      {"deleted folder re-created top-down with its files",
       [](const Workspace& w) {
         w.write("lib/a/one.txt", "1");
         w.write("lib/a/b/two.sh", "2", 0750);
         ASSERT_TRUE(base::Chmod(w.at("lib/a"), 0711));
         ASSERT_TRUE(base::Symlink("one.txt", w.at("lib/a/link")));
       },
       [](const Workspace& w) { ASSERT_TRUE(base::RemoveAll(w.at("lib"))); },
       [](const std::string&) { return true; },
       {},
       {},
       {"lib", "lib/a", "lib/a/b", "lib/a/b/two.sh", "lib/a/link", "lib/a/one.txt"},
       {},
       [](const Workspace& w) {
         EXPECT_EQ(read(w.at("lib/a/b/two.sh")), "2");
         EXPECT_EQ(modeOf(w.at("lib/a/b/two.sh")), 0750u);
         EXPECT_EQ(modeOf(w.at("lib/a")), 0711u);
         auto st = base::Lstat(w.at("lib/a/link"));
         ASSERT_TRUE(st);
         EXPECT_TRUE(st->is_symlink);
       }},
      {"content predicate refuses a new body",
       [](const Workspace& w) { w.write("doc.md", "fine"); },
       [](const Workspace& w) {
         w.write("doc.md", "TODO: leaked");
         w.write("ok.md", "ok");
       },
       allowAll,
       [](const std::string&, const std::string& c) { return c.find("leaked") != c.npos; },
       {"ok.md"},
       {"doc.md"},
       {"doc.md"},
       [](const Workspace& w) { EXPECT_EQ(read(w.at("doc.md")), "fine"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.write("README.md", "readme");
    if (c.before) c.before(w);
    auto snap = w.snapshot();
    ASSERT_TRUE(snap);
    if (c.agent) c.agent(w);
    auto res = restoreDeniedSideEffects(snap.get(), w.ws.path(), c.path, c.content);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->allowed, c.allowed);
    EXPECT_EQ(res->restored, c.restored);
    EXPECT_EQ(res->restoredByContent, c.byContent);
    if (c.verify) c.verify(w);
    EXPECT_EQ(read(w.at("README.md")), "readme");
    // A second restore of the same snapshot finds nothing more to undo.
    auto again = restoreDeniedSideEffects(snap.get(), w.ws.path(), c.path, c.content);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->restored, Strings{});
    std::string dir = snap->dir;
    closeAttemptSnapshot(snap.get());
    EXPECT_FALSE(base::Exists(dir));
  }
}

TEST(AttemptSnapshotTest, OperationOrder) {
  using OpK = workspaceRestoreOperationKind;
  std::vector<workspaceRestoreOperation> ops = {
      {OpK::restoreMode, "a/b"},          {OpK::restoreMode, "a"},
      {OpK::restoreShadowEntry, "a/b/c"}, {OpK::restoreShadowEntry, "z"},
      {OpK::restoreRemoveDirectory, "d"}, {OpK::restoreRemoveDirectory, "d/e"},
      {OpK::restoreRemovePath, "d/e/f"},  {OpK::restoreCreateDirectory, "x/y"},
      {OpK::restoreCreateDirectory, "x"}, {OpK::restoreRemovePath, "q/b"},
      {OpK::restoreRemovePath, "q/a"},
  };
  sortWorkspaceRestoreOperations(ops);
  Strings paths;
  for (const auto& op : ops) paths.push_back(op.path);
  EXPECT_EQ(paths, (Strings{"x", "x/y", "d/e/f", "q/a", "q/b", "d/e", "d", "z", "a/b/c", "a/b", "a"}));
}

TEST(AttemptSnapshotTest, GenerationAdvancesOnlyWhenSomethingChanged) {
  Workspace w;
  w.write("a.txt", "a");
  auto snap = w.snapshot();
  ASSERT_TRUE(snap);
  ASSERT_TRUE(restoreAllSideEffects(snap.get(), w.ws.path()));
  EXPECT_EQ(w.lease->generation, 0u);
  w.write("a.txt", "changed");
  auto restored = restoreAllSideEffects(snap.get(), w.ws.path());
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, Strings{"a.txt"});
  EXPECT_EQ(w.lease->generation, 1u);
  EXPECT_EQ(snap->generation, 1u);

  // A second snapshot taken before that restore is now stale.
  auto other = beginAttemptWorkspaceSnapshotOwned(w.run.path(), w.ws.path(),
                                                  defaultShadowExcludes(), w.lease);
  ASSERT_TRUE(other);
  (*other)->generation = 0;
  auto stale = restoreAllSideEffects(other->get(), w.ws.path());
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().message().starts_with(
      "agentloop: concurrent workspace owner invalidated attempt restore generation 0; shadow "
      "evidence retained at "))
      << stale.error().message();
  EXPECT_TRUE(base::Exists((*other)->dir));
}

TEST(AttemptSnapshotTest, FailsClosed) {
  struct Case {
    std::string name;
    std::function<void(Workspace&)> agent;
    std::string message;
  };
  std::vector<Case> cases = {
      {"parent replaced by a link",
       [](Workspace& w) {
         ASSERT_TRUE(base::RemoveAll(w.at("dir")));
         ASSERT_TRUE(base::Symlink(w.run.path(), w.at("dir")));
       },
       "agentloop: unsafe substituted intermediate symlink at \"dir\" while restoring "
       "\"dir/f.txt\""},
      {"workspace folder replaced",
       [](Workspace& w) {
         ASSERT_TRUE(base::Rename(w.ws.path(), w.ws.path() + ".moved"));
         ASSERT_TRUE(base::MkdirAll(w.ws.path()));
       },
       "agentloop: workspace root changed after attempt snapshot"},
      {"file replaced by a folder that is not empty",
       [](Workspace& w) {
         ASSERT_TRUE(base::Remove(w.at("dir/f.txt")));
         w.write("dir/f.txt/node_modules/m.js", "m");
       },
       "agentloop: fail-closed restore at \"dir/f.txt\": remove dir/f.txt: directory not empty"},
      {"lease closed", [](Workspace& w) { w.lease->close(); },
       "agentloop: concurrent workspace owner invalidated attempt restore generation 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.write("dir/f.txt", "f");
    auto snap = w.snapshot();
    ASSERT_TRUE(snap);
    c.agent(w);
    auto res = restoreAllSideEffects(snap.get(), w.ws.path());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.message + "; shadow evidence retained at " + snap->dir);
    closeAttemptSnapshot(snap.get());
    EXPECT_TRUE(base::Exists(snap->dir + "/shadow.git"));
    (void)base::RemoveAll(w.ws.path() + ".moved");
  }
}

TEST(AttemptSnapshotTest, EditBetweenPlanningAndApplyingKeepsItsBytes) {
  Workspace w;
  w.write("a.txt", "a");
  w.write("b.txt", "b");
  auto snap = w.snapshot();
  ASSERT_TRUE(snap);
  w.write("a.txt", "agent a");
  w.write("b.txt", "agent b");
  auto plan = prepareDeniedSideEffectRestore(snap.get(), w.ws.path(),
                                             [](const std::string&) { return true; }, {});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ((*plan)->operations.size(), 2u);
  w.write("b.txt", "user b");
  auto res = applyRestorePlan(plan->get());
  (*plan)->close();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "agentloop: concurrent workspace edit at \"b.txt\"; current bytes were preserved; "
            "shadow evidence retained at " +
                snap->dir);
  // The verification pass failed, so nothing was written.
  EXPECT_EQ(read(w.at("a.txt")), "agent a");
  EXPECT_EQ(read(w.at("b.txt")), "user b");
  EXPECT_EQ(w.lease->generation, 0u);
  closeAttemptSnapshot(snap.get());
  EXPECT_TRUE(base::IsDir(snap->dir));
}

TEST(AttemptSnapshotTest, ModeOnlyChangeIsPlannedAsModeChange) {
  Workspace w;
  w.write("x.sh", "echo");
  auto snap = w.snapshot();
  ASSERT_TRUE(snap);
  ASSERT_TRUE(base::Chmod(w.at("x.sh"), 0755));
  auto before = base::Lstat(w.at("x.sh"));
  auto plan = prepareDeniedSideEffectRestore(snap.get(), w.ws.path(),
                                             [](const std::string&) { return true; }, {});
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ((*plan)->operations.size(), 1u);
  EXPECT_EQ((*plan)->operations[0].kind, workspaceRestoreOperationKind::restoreMode);
  ASSERT_TRUE(applyRestorePlan(plan->get()));
  (*plan)->close();
  EXPECT_EQ(modeOf(w.at("x.sh")), 0644u);
  closeAttemptSnapshot(snap.get());
}

TEST(AttemptSnapshotTest, BlankWorkdirGivesNoSnapshot) {
  auto snap = beginAttemptWorkspaceSnapshotOwned("", "  ", defaultShadowExcludes(), nullptr);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->get(), nullptr);
  auto res = restoreAllSideEffects(nullptr, "  ");
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->empty());
}

}  // namespace
}  // namespace tessivane::agentloop
