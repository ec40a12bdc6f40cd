#include "internal/agentloop/skills/playbooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivane::agentloop::skills {
namespace {

std::vector<std::string> ids(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.id);
  return out;
}

TEST(PlaybooksTest, MarkersFromFiles) {
  Markers m = MarkersFromFiles({"go.mod", "./pkg/main_test.go"});
  EXPECT_TRUE(m.go && m.any_source && m.seeded_suite);
  EXPECT_FALSE(m.node || m.python);

  m = MarkersFromFiles({" Pipfile ", "web/package.json", "next.config.mjs", "README.md"});
  EXPECT_TRUE(m.python && m.node && m.next && m.any_source);
  EXPECT_FALSE(m.seeded_suite || m.go);

  m = MarkersFromFiles({"tests/test_wc.py", "notes.txt"});
  EXPECT_TRUE(m.seeded_suite && m.any_source);
  EXPECT_FALSE(m.python);
  EXPECT_FALSE(MarkersFromFiles({"docs/readme.md"}).any_source);
}

TEST(PlaybooksTest, ForGoal) {
  struct Case {
    std::string goal;
    std::vector<std::string> files;
    int limit;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Fix the failing parser test",
       {"go.mod", "main_test.go"},
       2,
       {"taskclass-bugfix-seeded-suite", "go-http"}},
      {"Create a Flask todo app with pytest", {}, 2, {"taskclass-new-project", "flask-setup"}},
      {"Add a blog with pages",
       {"package.json", "next.config.mjs"},
       2,
       {"taskclass-multi-page-feature", "nextjs-app-router"}},
      {"Add a blog with pages",
       {"package.json", "next.config.mjs"},
       1,
       {"taskclass-multi-page-feature"}},
      {"Port the python tool to golang", {"tool.py"}, 0, {}},
      {"Build a Vue dashboard", {}, 5, {"taskclass-new-project", "vue-setup"}},
      {"go test fails", {}, 2, {"go-http"}},
  };
  for (const auto& c : cases) {
    auto got = ForGoal(c.goal, MarkersFromFiles(c.files), c.limit);
    EXPECT_EQ(ids(got), c.want) << c.goal;
    for (const auto& s : got) EXPECT_FALSE(s.body.empty()) << s.id;
  }
}

TEST(PlaybooksTest, RenderAndNewProjectFiles) {
  EXPECT_EQ(Render({}), "");
  EXPECT_TRUE(NewProjectFiles({}).empty());
  std::vector<Skill> list = {{"a", "A", "body a", {"./x.ts", "b.ts"}},
                             {"b", "B", "body b", {" x.ts", ""}}};
  EXPECT_EQ(Render(list),
            "\n\nHOST PLAYBOOK (curated conventions for this task class — follow them unless the "
            "locked contract and acceptance criteria say otherwise; on any conflict the contract "
            "wins):\n\n## A\nbody a\n\n## B\nbody b\n");
  EXPECT_EQ(NewProjectFiles(list), (std::vector<std::string>{"b.ts", "x.ts"}));

  auto vue = ForGoal("use vue", {}, 2);
  ASSERT_EQ(ids(vue), std::vector<std::string>{"vue-setup"});
  auto files = NewProjectFiles(vue);
  EXPECT_EQ(files.size(), 17u);
  EXPECT_EQ(files.front(), ".gitignore");
  EXPECT_EQ(files.back(), "vitest.config.ts");
}

TEST(PlaybooksTest, EstimateDifficulty) {
  struct Case {
    std::string goal;
    std::vector<std::string> files;
    int score, level;
    std::vector<std::string> reasons;
  };
  const std::vector<Case> cases = {
      {"Fix the failing parser test",
       {"go.mod", "main_test.go"},
       3,
       2,
       {"strict-spec domain: parser", "seeded/read-only suite"}},
      {"Implement a concurrent worker pool", {}, 3, 2, {"concurrency vocabulary: worker pool"}},
      {"Edit a.go b.go ./c.go c.go d.py e.ts f.json", {}, 3, 2, {"6 explicit goal artifacts"}},
      {"Edit a.go b.go c.go d.go", {}, 2, 1, {"4 explicit goal artifacts"}},
      {"Edit a.go b.go c.go", {}, 0, 1, {}},
      {"Add a dashboard; do not modify the tests",
       {},
       2,
       1,
       {"multi-page framework feature", "seeded/read-only suite"}},
  };
  for (const auto& c : cases) {
    auto d = EstimateDifficulty(c.goal, MarkersFromFiles(c.files));
    EXPECT_EQ(d.score, c.score) << c.goal;
    EXPECT_EQ(d.level, c.level) << c.goal;
    EXPECT_EQ(d.reasons, c.reasons) << c.goal;
  }
}

}  // namespace
}  // namespace tessivane::agentloop::skills
