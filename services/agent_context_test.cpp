#include "services/agent_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/paths/project_state.h"
#include "internal/skills/skill_store.h"
#include "services/run_tmp.h"

namespace tessivane::services {
namespace {

// Points the application data folder and the product home into a temp folder for one test.
class ScopedFolders {
 public:
  explicit ScopedFolders(const base::TempDir& dir) {
    save("TESSIVANE_DATA_DIR", dir.Join("data"));
    save("TESSIVANE_HOME", dir.Join("home"));
  }
  ~ScopedFolders() {
    for (const auto& [name, value, had] : saved_) {
      if (had)
        ::setenv(name.c_str(), value.c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  void save(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.push_back({name, old ? old : "", old != nullptr});
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  struct Saved {
    std::string name, value;
    bool had;
  };
  std::vector<Saved> saved_;
};

size_t pos(const std::string& text, const std::string& part) {
  return text.find(part);
}

TEST(AgentContextTest, BlankRootsGiveNoBlock) {
  for (const char* root : {"", "  ", "."}) {
    auto env = buildAgentContextEnv(root);
    EXPECT_EQ(env.ProjectName, "") << root;
    EXPECT_EQ(agentContextBlock({}, true, env), "") << root;
    EXPECT_EQ(RunTmpDir(root, ""), "") << root;
  }
  auto env = buildAgentContextEnv(" /work/my app ");
  EXPECT_EQ(env.ProjectRoot, "/work/my app");
  EXPECT_EQ(env.ProjectName, "my app");
  EXPECT_FALSE(env.MemoryProjectID.empty());
}

TEST(AgentContextTest, LoopNodeBlockIsAStaticSnapshotWithOnlyTheBoundPlaybook) {
  base::TempDir dir;
  ScopedFolders folders(dir);
  ASSERT_TRUE(base::WriteFile(dir.Join("go.mod"), "module x\n"));
  auto env = buildAgentContextEnv(dir.path());
  env.MemoryProjectID = "local_proj";
  env.TmpDir = "/scratch/run-1";
  env.StaticSnapshot = true;
  env.BoundSkillsOnly = true;
  env.Skills = {AgentSkill{.Name = "Bound One",
                           .Description = "first\nsecond",
                           .Body = "BODY-1",
                           .Framework = "go",
                           .Bound = true},
                AgentSkill{.Name = "User Skill", .Body = "USER-BODY"}};
  const auto block = agentContextBlock({"a.go", "b.go"}, true, env);

  const std::vector<std::string> order = {
      "\n\n<secret_context>\n",
      "When speaking to the user, call delegated agents subagents",
      "## Environment & Project Context\n",
      "This orientation carries no browse tools of its own",
      "PROJECT_ROOT: " + dir.path() + "\n",
      "## Project toolchain\n\n",
      "PROJECT_NAME: " + env.ProjectName + "\n",
      "RECOLLO_PROJECT: local_proj\n",
      "FUNCTION_CONTRACTS: per-function rules live in recollo",
      "LOCKED_FILES: a.go, b.go — these files are locked by the user",
      "TMP_DIR: /scratch/run-1 (scratchpad",
      "CURRENT_DATE_TIME: ",
      "AVAILABLE SKILLS (this project's bound playbook — load it only if this card actually "
      "needs it):\n  - Bound One (go): first\n",
      "The playbook above is NOT in context",
      "PRIMARY STACK: Go · tests: `go test ./...`. Match THIS stack",
      "\n## Confidentiality\n",
      "</secret_context>\n",
  };
  size_t at = 0;
  for (const auto& part : order) {
    const auto p = block.find(part, at);
    ASSERT_NE(p, std::string::npos) << "missing or out of order: " << part << "\n" << block;
    at = p + part.size();
  }
  EXPECT_EQ(at, block.size());
  // Only bound playbooks are listed, and without inlining no body enters the block.
  EXPECT_EQ(pos(block, "User Skill"), std::string::npos);
  EXPECT_EQ(pos(block, "BODY-1"), std::string::npos);
  EXPECT_EQ(pos(block, "find_skills"), std::string::npos);

  // Enabled skills but no bound one: the heading and the note, no catalog line.
  env.Skills = {AgentSkill{.Name = "User Skill"}};
  const auto unbound = agentContextBlock({}, true, env);
  EXPECT_NE(pos(unbound, "AVAILABLE SKILLS (this project's bound playbook"), std::string::npos);
  EXPECT_EQ(pos(unbound, "  - User Skill"), std::string::npos);
  EXPECT_EQ(pos(unbound, "LOCKED_FILES"), std::string::npos);
}

TEST(AgentContextTest, InlinedBoundPlaybooksStayWithinTheirBudget) {
  struct Case {
    std::vector<std::pair<std::string, int>> bodies;
    std::vector<std::string> written;
    int omitted;
  };
  // The first body that no longer fits ends the list, even when a later one would fit.
  const Case cases[] = {
      {{{"A", 30000}, {"B", 30000}, {"C", 10000}}, {"A", "B"}, 1},
      {{{"A", 30000}, {"B", 30000}, {"C", 5000}, {"D", 1000}}, {"A", "B"}, 2},
  };
  for (const auto& c : cases) {
    auto env = buildAgentContextEnv("/proj");
    env.StaticSnapshot = true;
    env.BoundSkillsOnly = true;
    env.InlineBoundPlaybooks = true;
    for (const auto& [name, size] : c.bodies)
      env.Skills.push_back(AgentSkill{
          .Name = name, .Body = std::string(size, name[0]), .Source = "tessivane", .Bound = true});
    const auto block = agentContextBlock({}, true, env);
    EXPECT_NE(pos(block, "AVAILABLE SKILLS (this project's bound playbook only):\n"),
              std::string::npos);
    EXPECT_NE(pos(block, "BOUND PROJECT PLAYBOOKS (already in context"), std::string::npos);
    for (const auto& [name, size] : c.bodies) {
      const bool want = std::find(c.written.begin(), c.written.end(), name) != c.written.end();
      EXPECT_EQ(pos(block, "\n### " + name + " [tessivane]\n" + std::string(size, name[0]) +
                               "\n") != std::string::npos,
                want)
          << name;
    }
    EXPECT_NE(pos(block, "[Additional bound playbook instructions omitted by Tessivane: " +
                             std::to_string(c.omitted) + ".]"),
              std::string::npos);
  }
}

TEST(AgentContextTest, TheFrameworkBindingPutsItsBuiltInSkillFirstAndBound) {
  base::TempDir dir;
  ScopedFolders folders(dir);
  const auto root = dir.Join("proj");
  ASSERT_TRUE(base::MkdirAll(root));
  const auto bundled = skills::BundledStore{}.List();
  ASSERT_GE(bundled.size(), 2u);
  const auto& framework = bundled[1];

  agentContextEnv env;
  env.Skills = {AgentSkill{.Name = "mine"},
                AgentSkill{.Name = " " + base::ToUpper(framework.name) + " "}};
  prependProjectFrameworkSkill(env, root);
  ASSERT_EQ(env.Skills.size(), 2u);  // no binding yet: nothing changes
  EXPECT_FALSE(env.Skills[0].Bound);

  auto state = paths::ProjectStateDir(root);
  ASSERT_TRUE(state);
  ASSERT_TRUE(base::MkdirAll(*state));
  const auto binding = *state + "/framework-skill.json";
  // A binding of another schema version is no binding.
  ASSERT_TRUE(
      base::WriteFile(binding, R"({"schemaVersion": 2, "skillId": ")" + framework.id + R"("})"));
  prependProjectFrameworkSkill(env, root);
  EXPECT_FALSE(env.Skills[0].Bound);

  ASSERT_TRUE(base::WriteFile(binding, R"({"SchemaVersion": 1, "skillid": " )" + framework.id +
                                           R"( ", "framework": "X"})"));
  prependProjectFrameworkSkill(env, root);
  ASSERT_EQ(env.Skills.size(), 2u);  // the same-named skill gave way to the bound one
  EXPECT_TRUE(env.Skills[0].Bound);
  EXPECT_EQ(env.Skills[0].ID, framework.id);
  EXPECT_EQ(env.Skills[0].Body, framework.body);
  EXPECT_EQ(env.Skills[1].Name, "mine");

  // The enabled skills of the store come unbound, the framework playbook still first.
  agentContextEnv all;
  appendEnabledAgentSkillsForProject(all, root);
  ASSERT_GT(all.Skills.size(), 1u);
  EXPECT_TRUE(all.Skills[0].Bound);
  for (size_t i = 1; i < all.Skills.size(); ++i) EXPECT_FALSE(all.Skills[i].Bound);
}

TEST(AgentContextTest, ToolchainGuidanceFollowsTheProjectAndThePermission) {
  base::TempDir dir;
  const auto node = dir.Join("node");
  const auto py = dir.Join("py");
  ASSERT_TRUE(base::MkdirAll(node));
  ASSERT_TRUE(base::MkdirAll(py));
  ASSERT_TRUE(base::WriteFile(node + "/package.json", R"({"name": "x"})"));
  ASSERT_TRUE(base::WriteFile(node + "/yarn.lock", ""));
  ASSERT_TRUE(base::WriteFile(node + "/package-lock.json", "{}"));
  ASSERT_TRUE(base::WriteFile(py + "/pyproject.toml", "[project]\nname='x'\n"));
  ASSERT_TRUE(base::WriteFile(py + "/uv.lock", ""));

  const auto nodeLines = agentProjectToolchain(node);
  EXPECT_TRUE(base::HasPrefix(nodeLines, "PROJECT_TOOLCHAIN: configuration needs resolution: \""))
      << nodeLines;
  const auto pyLines = agentProjectToolchain(py);
  EXPECT_TRUE(base::HasPrefix(pyLines, "PROJECT_PYTHON: execute through \"")) << pyLines;
  EXPECT_EQ(base::Split(pyLines, "\n").size(), 2u) << pyLines;  // one line
  EXPECT_EQ(agentProjectToolchain(dir.Join("none")), "");

  const auto ro = piProjectToolchainContext(py, true);
  const auto rw = piProjectToolchainContext(py, false);
  for (const auto* text : {&ro, &rw}) {
    EXPECT_TRUE(base::HasPrefix(*text, "\n\n" + pyLines + "## Project toolchain\n\n"));
  }
  const std::string readOnly = "This card is read-only: inspect manifests and report missing";
  const std::vector<std::string> sections = {"## Commands that run long or never return\n",
                                             "## REQUIRED container environment\n",
                                             "## Toolchain\n"};
  EXPECT_NE(pos(ro, readOnly), std::string::npos);
  EXPECT_EQ(pos(rw, readOnly), std::string::npos);
  for (const auto& s : sections) {
    EXPECT_EQ(pos(ro, s), std::string::npos) << s;
    EXPECT_NE(pos(rw, s), std::string::npos) << s;
  }
}

TEST(AgentContextTest, StackDetection) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  };
  const Case cases[] = {
      {{{"package.json", R"({"dependencies": {"next": "1", "react": "1"}})"}},
       "Next.js (React) · JavaScript"},
      {{{"package.json",
         R"({"devDependencies": {"typescript": "5"}, "scripts": {"test": "vitest"}})"}},
       "Node.js · TypeScript · tests: `npm test` (vitest)"},
      {{{"package.json", "not json"}, {"tsconfig.json", "{}"}}, "Node.js · TypeScript"},
      {{{"package.json", R"({"dependencies": {"fastify": "4"}})"}}, "Node.js server · JavaScript"},
      {{{"Cargo.toml", ""}, {"go.mod", ""}}, "Go · tests: `go test ./...`"},
      {{{"requirements.txt", ""}}, "Python · tests: `pytest`"},
      {{{"pom.xml", ""}}, "JVM (Java/Kotlin)"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    base::TempDir dir;
    for (const auto& [name, text] : c.files) ASSERT_TRUE(base::WriteFile(dir.Join(name), text));
    EXPECT_EQ(detectProjectStack(dir.path()), c.want);
  }
}

TEST(AgentContextTest, FirstLineAndNonEmptyUnique) {
  EXPECT_EQ(firstLine("  one two \n three", 0), "one two");
  EXPECT_EQ(firstLine("abcdef", 3), "abc…");
  EXPECT_EQ(firstLine("äöüß", 4), "äöüß");
  EXPECT_EQ(nonEmptyUnique({" a", "", "b", "a ", "  "}), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tessivane::services
