#include "services/agentloop/test_evidence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"
#include "services/agentloop/guard.h"

namespace tessivane::services {
namespace {

class TestEvidenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = dir_.Join("ws");
    ASSERT_TRUE(base::MkdirAll(ws_ + "/src/__tests__"));
  }
  agentloop::ValidationResult run(nlohmann::json files, nlohmann::json spans) {
    auto node = std::make_shared<agentloop::Node>(agentloop::Node{.ID = "t1.tests"});
    node->SetOutput("task.files", std::move(files));
    node->SetOutput("task.required_test_evidence", std::move(spans));
    auto v = newLoopValidators(nullptr, {}, nullptr)->Build("required_test_evidence", nullptr);
    EXPECT_TRUE(v && *v);
    auto r =
        (*v)->Validate(base::Context::Background(), {.RunID = "r1", .Workdir = ws_, .Node = node});
    EXPECT_TRUE(r);
    EXPECT_EQ(r->Disposition, "");
    return *r;
  }
  base::TempDir dir_{"evidence-"};
  std::string ws_;
};

TEST_F(TestEvidenceTest, SpansMustBeInTheCardsOwnTests) {
  ASSERT_TRUE(base::WriteFile(ws_ + "/src/__tests__/app.test.ts",
                              "it('adds', () => {\n  expect(add(1, 2)).toBe(3);\n});\n"));
  auto r = run({"./src/__tests__/app.test.ts", "src/app.ts"}, {"expect(add(1, 2)).toBe(3)"});
  EXPECT_TRUE(r.Passed) << r.Evidence;
  EXPECT_EQ(r.Evidence,
            "Required test evidence verified in this card's declared test files: "
            "`expect(add(1, 2)).toBe(3)`");

  r = run({"src/app.ts"}, {"x"});
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Evidence,
            "Required test evidence `x` is attached to this visible card, but the card declares "
            "no writable test file. Add the focused test path to this card; do not rely on a "
            "seeded or sibling-card test.");

  // A span differing only in indentation is missing; an unsafe path is unreadable.
  r = run({"src/__tests__/app.test.ts", "../x_test.go"},
          {"expect(add(1, 2)).toBe(3)", "it('adds', () => {\nexpect"});
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Evidence,
            "Required test evidence is incomplete in this card's declared test files "
            "(src/__tests__/app.test.ts, ../x_test.go). Missing exact required test span(s): "
            "`it('adds', () => {\nexpect`. Unreadable declared test file(s): ../x_test.go (not a "
            "safe workspace-relative path). Add the missing cases to this card's authored test; "
            "source files, seeded tests, and sibling cards do not count.");

  r = run(nlohmann::json::array(), nlohmann::json::array());
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.Evidence, "No explicit exact test evidence is attached to this visible card.");
}

TEST_F(TestEvidenceTest, DeclaredFilesLeadingOutOrSpecialAreUnreadable) {
  ASSERT_TRUE(base::WriteFile(dir_.Join("secret_test.go"), "TOKEN=abc\n"));
  ASSERT_EQ(::symlink(dir_.Join("secret_test.go").c_str(), (ws_ + "/leak_test.go").c_str()), 0);
  ASSERT_EQ(::mkfifo((ws_ + "/pipe_test.go").c_str(), 0600), 0);
  auto r = run({"leak_test.go", "pipe_test.go"}, {"TOKEN=abc"});
  EXPECT_FALSE(r.Passed);
  EXPECT_NE(r.Evidence.find("Missing exact required test span(s): `TOKEN=abc`."), std::string::npos)
      << r.Evidence;
  EXPECT_NE(r.Evidence.find("leak_test.go (file does not resolve inside the workspace)"),
            std::string::npos)
      << r.Evidence;
  EXPECT_NE(r.Evidence.find("pipe_test.go (not a regular file)"), std::string::npos);
}

TEST(TestFileNames, Rules) {
  EXPECT_TRUE(isTestFileName("FooTest.JAVA"));
  EXPECT_FALSE(isTestFileName("app.test.mjs"));
  EXPECT_TRUE(isTestFileName("utils_test.exs"));
  EXPECT_TRUE(isTestFileName("test_app.py"));
  EXPECT_TRUE(isDeclaredTestFile("pkg/tests/helper.go"));
  EXPECT_TRUE(isDeclaredTestFile("web/app.test.mjs"));
  EXPECT_FALSE(isDeclaredTestFile("src/app.ts"));
}

TEST_F(TestEvidenceTest, AcceptanceBlockIsBoundedAndScoped) {
  ASSERT_TRUE(base::MkdirAll(ws_ + "/node_modules/x"));
  ASSERT_TRUE(base::WriteFile(ws_ + "/node_modules/x/x.test.js", "hidden"));
  for (auto name : {"a_test.go", "b_test.go", "c_test.go"})
    ASSERT_TRUE(base::WriteFile(ws_ + "/" + name, std::string(10000, name[0])));
  const std::string block = acceptanceTestsBlock(ws_);
  EXPECT_TRUE(block.starts_with("## ACCEPTANCE TESTS — THE AUTHORITATIVE CONTRACT\n"));
  const size_t header = block.find("\n\n=== a_test.go ===\n");
  ASSERT_NE(header, std::string::npos);
  EXPECT_EQ(header, 975u);
  EXPECT_NE(block.find("=== a_test.go ===\n" + std::string(10000, 'a') + "\n\n=== b_test.go ===\n" +
                       std::string(2000, 'b') +
                       "\n… (truncated) …\n\n… (further test files "
                       "omitted to bound context) …"),
            std::string::npos);
  EXPECT_TRUE(block.ends_with("…")) << block.substr(block.size() - 80);
  EXPECT_EQ(block.find("c_test.go"), std::string::npos);
  EXPECT_EQ(block.find("hidden"), std::string::npos);

  // Scoped requests.
  EXPECT_EQ(acceptanceTestsBlockForMeta(ws_, {{"task_scoped", " TRUE "}}), "");
  const std::string scoped = acceptanceTestsBlockForMeta(
      ws_, {{"task_scoped", true}, {"file_scope", "src/x.go, ./c_test.go, ../a_test.go"}});
  EXPECT_NE(scoped.find("=== c_test.go ==="), std::string::npos);
  EXPECT_EQ(scoped.find("=== a_test.go ==="), std::string::npos);
  EXPECT_EQ(acceptanceTestsBlockForMeta(ws_, {{"task_scoped", false}}), block);
}

}  // namespace
}  // namespace tessivane::services
