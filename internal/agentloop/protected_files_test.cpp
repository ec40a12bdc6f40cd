#include "internal/agentloop/protected_files.h"

#include <gtest/gtest.h>

#include "internal/agentloop/engine_util_test.h"
#include "internal/agentloop/go_fixture_test.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

using Paths = std::vector<std::string>;

std::string Read(const std::string& p) {
  auto r = base::ReadFile(p);
  return r ? *r : "<missing>";
}

TEST(ProtectedFiles, PathAndKeyRules) {
  struct Case {
    std::string path;
    bool isProtected, isTest;
  } cases[] = {
      {"bun.lockb", true, false},      {"bun.lock", false, false},
      {"sub/Cargo.toml", true, false}, {"cargo.toml", false, false},
      {"pkg/a_test.go", true, true},   {"web/a.spec.tsx", true, true},
      {"web/a.test.mjs", true, true},  {"web/a.test.cjs", false, false},
      {"t_test.py", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isProtectedPath(c.path), c.isProtected) << c.path;
    EXPECT_EQ(isTestPath(c.path), c.isTest) << c.path;
  }
  EXPECT_TRUE(isHostReservedBlackboardKey(" touched:coder"));
  EXPECT_TRUE(isHostReservedBlackboardKey("pub:"));
  EXPECT_TRUE(isHostReservedBlackboardKey("agentloop/patch-compile-baseline:t1.code"));
  EXPECT_FALSE(isHostReservedBlackboardKey("agentloop/goalx"));
  Node n{.ID = "t3.coder"};
  EXPECT_EQ(ExecutionEvidenceBlackboardKey(&n), "agentloop/execution-evidence:t3");
  n.ParentID = " task9 ";
  EXPECT_EQ(ExecutionEvidenceBlackboardKey(&n), "agentloop/execution-evidence:task9");
  Node plain{.ID = "coder"};
  EXPECT_EQ(ExecutionEvidenceBlackboardKey(&plain), "agentloop/execution-evidence:global");
  EXPECT_EQ(ExecutionEvidenceBlackboardKey(nullptr), "agentloop/execution-evidence:global");
}

TEST(ProtectedFiles, SnapshotsAndArming) {
  testing::GoWorkspace ws;
  auto snap = SnapshotProtectedFiles(ws.root);
  Paths keys;
  for (const auto& [k, v] : snap) keys.push_back(k);
  EXPECT_EQ(keys, (Paths{"go.mod", "todo/external_test.go", "todo/helpers_test.go",
                         "todo/todo_test.go"}));
  EXPECT_EQ(SnapshotSeededPaths(ws.root).size(), 6u);
  base::TempDir other("agentloop-ws-");
  other.Write("build/go.mod", "module m\n");
  EXPECT_TRUE(SnapshotProtectedFiles(other.Join("build")).empty());
  EXPECT_TRUE(SnapshotSeededPaths(other.Join("build")).empty());

  testing::EngineFixture fx;
  auto cfg = fx.MakeConfig();
  cfg.Workdir = ws.root;
  auto e = New(cfg);
  ASSERT_TRUE(e);
  (*e)->armProtectedSnapshot();
  EXPECT_EQ((*e)->BlackboardValue("agentloop/goal"), "test goal");
  EXPECT_EQ((*e)->BlackboardValue("agentloop/protected/snapshot")["go.mod"],
            Read(ws.root + "/go.mod"));
  EXPECT_EQ((*e)->BlackboardValue("agentloop/protected/seeded-paths")["main.go"], true);
  // A second arming keeps the first snapshot.
  ASSERT_TRUE(base::WriteFile(ws.root + "/go.mod", "module changed\n"));
  (*e)->armProtectedSnapshot();
  EXPECT_EQ((*e)->BlackboardValue("agentloop/protected/snapshot")["go.mod"], snap["go.mod"]);
}

TEST(ProtectedFiles, AuthorizationsFromTheApprovedPlan) {
  std::string goal = "Add the archived status to the todo list";
  std::vector<std::string> evidence = {"FAIL web/status.test.ts: expected archived"};
  struct Case {
    std::string name, line;
    bool accepted;
  } cases[] = {
      {"accepted without ./",
       R"j(TEST_EDIT_AUTHORIZATION: {"Path":"./web/status.test.ts","OLD":"['open']","new":"['open','archived']"})j",
       true},
      {"absolute path",
       R"j(TEST_EDIT_AUTHORIZATION: {"path":"/web/status.test.ts","old":"a","new":"archived"})j",
       false},
      {"not a test file",
       R"j(TEST_EDIT_AUTHORIZATION: {"path":"web/status.ts","old":"a","new":"archived"})j", false},
      {"adds a skip",
       R"j(TEST_EDIT_AUTHORIZATION: {"path":"web/status.test.ts","old":"it(","new":"it.skip( archived"})j",
       false},
      {"drops an expect",
       R"j(TEST_EDIT_AUTHORIZATION: {"path":"web/status.test.ts","old":"expect(a) expect(b)","new":"expect(archived)"})j",
       false},
      {"no goal word",
       R"j(TEST_EDIT_AUTHORIZATION: {"path":"web/status.test.ts","old":"a","new":"b"})j", false},
      {"file not named by the failure",
       R"j(TEST_EDIT_AUTHORIZATION: {"path":"web/other.test.ts","old":"a","new":"archived"})j",
       false},
      {"not JSON", "TEST_EDIT_AUTHORIZATION: path=web/status.test.ts", false},
  };
  for (const auto& c : cases) {
    auto got = ParseTestEditAuthorizations("Plan:\n" + c.line + "\nDone.", goal, evidence);
    EXPECT_EQ(got.size(), c.accepted ? 1u : 0u) << c.name;
    if (c.accepted && got.size() == 1) {
      EXPECT_EQ(got[0].Path, "web/status.test.ts");
      EXPECT_EQ(got[0].Old, "['open']");
    }
  }
}

TEST(ProtectedFiles, StaleCollectionInference) {
  std::string goal = "Support the archived status";
  std::vector<std::string> evidence = {
      "FAIL web/status.test.ts\nAssertionError: expected [ 'open', 'done' ] to include 'archived'"};
  std::string test =
      "const allowed = ['open', 'done'];\nit('x', () => { expect(allowed).toContain(s); });\n";
  ProtectedSnapshot snap = {{"web/status.test.ts", test}};
  auto got = InferStaleCollectionTestAuthorizations(goal, evidence, snap);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (TestEditAuthorization{
                        "web/status.test.ts", "['open', 'done']", "['open', 'done', 'archived']",
                        "test's allowed collection predates the goal-required literal archived"}));
  snap["web/status.spec.ts"] = test;
  evidence[0] += "\nFAIL web/status.spec.ts";
  EXPECT_TRUE(InferStaleCollectionTestAuthorizations(goal, evidence, snap).empty());
}

TEST(ProtectedFiles, MissingFixturePropertyInference) {
  std::string goal = "Every todo has a priority";
  std::string old = "const item: Todo = {\n  title: 'a',\n};\nexpect(item).toBeDefined();\n";
  std::string added =
      "const item: Todo = {\n  title: 'a',\n  priority: 1,\n};\nexpect(item).toBeDefined();\n";
  std::vector<std::string> evidence = {
      "/home/u/ws/web/src/todo.test.ts(1,7): error TS2741: Property 'priority' is missing in type"};
  ProtectedSnapshot snap = {{"web/src/todo.test.ts", old}};
  struct Case {
    std::string name, current;
    bool authorized;
  } cases[] = {
      {"one property line added", added, true},
      {"another line added", base::ReplaceAll(added, "priority: 1", "extra: 1"), false},
      {"an expectation removed", "const item: Todo = {\n  title: 'a',\n  priority: 1,\n};\n",
       false},
      {"unchanged", old, false},
  };
  for (const auto& c : cases) {
    auto got = InferMissingPropertyFixtureAuthorizations(goal, evidence, snap,
                                                         {{"web/src/todo.test.ts", c.current}});
    ASSERT_EQ(got.size(), c.authorized ? 1u : 0u) << c.name;
    if (c.authorized) {
      EXPECT_EQ(got[0], (TestEditAuthorization{
                            "web/src/todo.test.ts", old, added,
                            "compiler-named fixture is missing goal-required property priority"}));
    }
  }
  EXPECT_TRUE(InferMissingPropertyFixtureAuthorizations("unrelated goal", evidence, snap,
                                                        {{"web/src/todo.test.ts", added}})
                  .empty());
}

TEST(ProtectedFiles, RevertsUnauthorisedEditsThroughTheWorkspaceRoot) {
  testing::GoWorkspace ws;
  base::TempDir outside("agentloop-outside-");
  std::string target = outside.Write("victim.txt", "outside\n");
  auto snap = SnapshotProtectedFiles(ws.root);
  const std::string todoTest = ws.root + "/todo/todo_test.go";
  const std::string helpers = ws.root + "/todo/helpers_test.go";
  const std::string external = ws.root + "/todo/external_test.go";

  // Unauthorised edit, authorised edit (final line feed dropped), deletion, a link put in place
  // of a protected file, and an allowed manifest change.
  ASSERT_TRUE(base::WriteFile(todoTest, "package todo\n// tests removed\n"));
  std::string helpersNew =
      base::ReplaceAll(snap["todo/helpers_test.go"], "\"fixture\"", "\"archived\"");
  ASSERT_TRUE(base::WriteFile(helpers, helpersNew.substr(0, helpersNew.size() - 1)));
  ASSERT_TRUE(base::Remove(external));
  ASSERT_TRUE(base::Remove(ws.root + "/go.mod"));
  ASSERT_TRUE(base::Symlink(target, ws.root + "/go.mod"));
  std::vector<TestEditAuthorization> auths = {
      {"todo/helpers_test.go", "\"fixture\"", "\"archived\"", ""}};

  auto res = RevertProtectedChangesScoped(ws.root, snap,
                                          {"./todo/todo_test.go", "todo/helpers_test.go",
                                           "/todo/external_test.go", "go.mod", "main.go"},
                                          auths);
  EXPECT_EQ(res.Reverted, (Paths{"todo/todo_test.go", "todo/external_test.go", "go.mod"}));
  EXPECT_EQ(res.Authorized, Paths{"todo/helpers_test.go"});
  EXPECT_TRUE(res.Err());
  EXPECT_EQ(Read(todoTest), snap["todo/todo_test.go"]);
  EXPECT_EQ(Read(external), snap["todo/external_test.go"]);
  EXPECT_EQ(Read(ws.root + "/go.mod"), snap["go.mod"]);
  EXPECT_FALSE(base::Lstat(ws.root + "/go.mod")->is_symlink);
  EXPECT_EQ(Read(target), "outside\n");

  // An allowed manifest change stays and is reported nowhere.
  ASSERT_TRUE(base::WriteFile(ws.root + "/go.mod", "module changed\n"));
  auto allowed = RevertProtectedChangesScoped(ws.root, snap, {"go.mod"}, {},
                                              [](const std::string& p) { return p == "go.mod"; });
  EXPECT_TRUE(allowed.Reverted.empty() && allowed.Authorized.empty() && allowed.Failed.empty());

  // A folder swapped for a link cannot be written through: the revert fails loudly.
  ASSERT_TRUE(base::RemoveAll(ws.root + "/todo"));
  ASSERT_TRUE(base::Symlink(outside.path(), ws.root + "/todo"));
  auto failed = RevertProtectedChangesScoped(ws.root, snap, {"todo/todo_test.go"}, {});
  EXPECT_EQ(failed.Failed, Paths{"todo/todo_test.go"});
  EXPECT_EQ(failed.Err().error().message(),
            "agentloop: protected file(s) could not be restored: todo/todo_test.go");
  EXPECT_FALSE(base::Exists(outside.Join("todo_test.go")));
}

TEST(ProtectedFiles, AppliesExactAuthorizations) {
  testing::GoWorkspace ws;
  auto snap = SnapshotProtectedFiles(ws.root);
  auto written = ApplyExactTestEditAuthorizations(
      ws.root, snap,
      {{"./todo/helpers_test.go", "\"fixture\"", "\"archived\"", ""},
       {"todo/todo_test.go", "missing text", "x", ""},
       {"go.mod", "go 1.19", "go 1.20", ""}});
  EXPECT_EQ(written, Paths{"todo/helpers_test.go"});
  EXPECT_EQ(Read(ws.root + "/todo/helpers_test.go"),
            base::ReplaceAll(snap["todo/helpers_test.go"], "\"fixture\"", "\"archived\""));
}

}  // namespace
}  // namespace tessivane::agentloop
