#include <gtest/gtest.h>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/guardian/pdp/pdp.h"

namespace tessivane::guardian::pdp {
namespace {

const std::string kRefusal = "the goal explicitly requires deleting protected run-start files: ";

TEST(WorkspaceGoal, Decisions) {
  struct Case {
    std::string goal;
    std::map<std::string, bool> seeded;
    std::string refused;  // the listed paths, empty when allowed
  };
  const std::map<std::string, bool> mainGo = {{"src/main.go", true}};
  const std::map<std::string, bool> two = {{"README.md", true}, {"./app.py", true}};
  const std::vector<Case> cases = {
      {"Delete src/main.go and rewrite it", mainGo, "src/main.go"},
      {"Do not delete src/main.go", mainGo, ""},
      {"Don't remove anything but delete src/main.go", mainGo, "src/main.go"},
      {"Remove the unused import from src/main.go", mainGo, ""},
      {"Add a DELETE /api/users/{id} endpoint", mainGo, ""},
      {"delete /users/:id route in main.go", mainGo, ""},
      {"Support DELETE /users/{id} in main.go", mainGo, ""},
      {"Support delete /users/x in main.go", mainGo, "src/main.go"},
      {"Delete all source files", two, "app.py"},
      {"Delete the entire project", two, "README.md, app.py"},
      {"Leave the folder empty. Thanks", two, ""},
      {"Wipe it, making the workspace empty", two, "README.md, app.py"},
      {"rm main.go", mainGo, "src/main.go"},
      {"Please DELETE SRC/MAIN.GO.", mainGo, "src/main.go"},
      {"Refactor main.go. Then delete the tests", mainGo, ""},
      {"Delete the tests. Keep main.go", mainGo, ""},
      {"Delete src/main.go", {{"src/main.go", false}}, ""},
      {"Delete ../src/main.go", {{"../src/main.go", true}}, ""},
      {"", mainGo, ""},
      {"Delete everything", {}, ""},
  };
  for (const auto& c : cases) {
    Decision d = DecideWorkspaceGoalWithManifest(c.goal, c.seeded, std::nullopt);
    if (c.refused.empty()) {
      EXPECT_EQ(d, (Decision{true, "default-allow", "", "", ""})) << c.goal;
    } else {
      EXPECT_EQ(
          d, (Decision{false, "workspace.protect.no-delete-seeded", "", "", kRefusal + c.refused}))
          << c.goal;
    }
  }
}

core::WorkspaceDeliverableManifest manifest() {
  core::WorkspaceDeliverableManifest m;
  m.SchemaVersion = 2;
  m.Files = {{"lib/keep.py", "read_only_seeded", false},
             {" ./b.md ", "writable", true},
             {"b.md", "forbidden", false},
             {"../out.txt", "read_only_seeded", true},
             {"new.go", "writable", false}};
  return m;
}

TEST(WorkspaceGoal, ManifestProtects) {
  Decision d =
      Policy().DecideWorkspaceGoalWithManifest("Delete lib/keep.py and b.md", {}, manifest());
  EXPECT_EQ(d.Reason, kRefusal + "b.md, lib/keep.py");
  EXPECT_TRUE(Policy().DecideWorkspaceGoal("Delete lib/keep.py", {}).Allow);
}

TEST(WorkspaceGoal, ManifestSummary) {
  EXPECT_EQ(WorkspaceManifestSummary(std::nullopt), (base::Json{{"present", false}}));

  core::WorkspaceDeliverableManifest m = manifest();
  base::Json s = WorkspaceManifestSummary(m);
  EXPECT_EQ(s["present"], true);
  EXPECT_EQ(s["file_count"], 4);
  EXPECT_EQ(s["seeded_count"], 2);
  EXPECT_EQ(s["toolchain_present"], false);
  EXPECT_EQ(s["boot_fact_count"], 0);
  const std::string noToolchain =
      R"({"schemaVersion":2,"files":[)"
      R"({"path":"b.md","disposition":"forbidden","seeded":false},)"
      R"({"path":"b.md","disposition":"writable","seeded":true},)"
      R"({"path":"lib/keep.py","disposition":"read_only_seeded","seeded":false},)"
      R"({"path":"new.go","disposition":"writable","seeded":false}],"toolchainFacts":null})";
  EXPECT_EQ(s["sha256"], base::Sha256Hex(noToolchain));

  m.Toolchain.emplace();
  m.Toolchain->PackageManagers = {{" npm ", "package.json"}};
  m.Toolchain->Installs = {{"node", "apt install nodejs", true, "", "x"}};
  m.Toolchain->Boots = {{"b", "B", "s", "k", "", "run", "", ""}};
  s = WorkspaceManifestSummary(m);
  EXPECT_EQ(s["toolchain_present"], true);
  EXPECT_EQ(s["package_manager_count"], 1);
  EXPECT_EQ(s["install_fact_count"], 1);
  EXPECT_EQ(s["boot_fact_count"], 1);
  EXPECT_EQ(s["dependency_count"], 0);
  std::string facts = R"(,"toolchainFacts":["boot_fact\u0000b\u0000B\u0000s\u0000k\u0000\u0000run)"
                      R"(\u0000\u0000","install_fact\u0000node\u0000apt install nodejs\u0000true)"
                      R"(\u0000\u0000x","package_manager\u0000npm\u0000package.json"]})";
  std::string withToolchain =
      noToolchain.substr(0, noToolchain.size() - std::string(R"(,"toolchainFacts":null})").size()) +
      facts;
  EXPECT_EQ(s["sha256"], base::Sha256Hex(withToolchain));
}

TEST(WorkspaceGoal, PreflightPayload) {
  const std::map<std::string, bool> seeded = {{"a.go", true}, {"b.go", false}};
  Decision d = DecideWorkspaceGoalWithManifest("  delete a.go ", seeded, std::nullopt);
  base::Json payload =
      WorkspacePreflightPayload("  delete a.go ", seeded, std::nullopt, d, {{"loop", "l1"}});
  EXPECT_EQ(payload, (base::Json{{"allow", false},
                                 {"rule", "workspace.protect.no-delete-seeded"},
                                 {"reason", kRefusal + "a.go"},
                                 {"goal_length", 11},
                                 {"seeded_count", 2},
                                 {"workspace_manifest", {{"present", false}}},
                                 {"context", {{"loop", "l1"}}}}));
}

}  // namespace
}  // namespace tessivane::guardian::pdp
