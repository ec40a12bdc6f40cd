#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"
#include "services/agentloop/exact_worktree_index.h"
#include "services/agentloop/workspace_coverage.h"

namespace tessivane::services {
namespace {

class CoverageEvaluatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TESSIVANE_VERIFY_ORACLE", "0", 1);
    ws_ = dir_.Join("ws");
    art_ = dir_.Join("art");
    dir_.Write("ws/go.mod", "module example.com/m\n\ngo 1.22\n");
    dir_.Write("ws/main.go",
               "package main\n\nfunc Add(a, b int) int { return a + b }\n\nfunc main() { "
               "_ = Add(1, 2) }\n");
    dir_.Write("ws/web/app.ts",
               "export function greet(name: string): string {\n  return 'hi ' + name;\n}\n");
    dir_.Write("ws/tool.raku", "say 'hi';\n");
    dir_.Write("ws/big.go", "package main\n//" + std::string(1048577 - 15, 'x') + "\n");
    dir_.Write("ws/node_modules/dep/index.js", "module.exports = 1;\n");
    dir_.Write("ws/.git/HEAD", "ref: refs/heads/main\n");
    ASSERT_TRUE(base::MkdirAll(art_));
  }
  agentloop::ValidationResult gate(const std::string& run_id) {
    workspaceRuleCoverageValidator v;
    v.evaluator = std::make_shared<workspaceRuleCoverageEvaluator>();
    auto node = std::make_shared<agentloop::Node>(agentloop::Node{.ID = "cov"});
    auto r = v.Validate(
        base::Context::Background(),
        {.RunID = run_id, .Workdir = ws_, .ArtifactDir = art_, .Node = node, .Blackboard = bb_});
    EXPECT_TRUE(r);
    return r ? *r : agentloop::ValidationResult{};
  }
  const WorkspaceRuleCoverageSource* row(const WorkspaceRuleCoverageReport& r,
                                         std::string_view path) {
    for (const auto& s : r.Sources)
      if (s.Path == path) return &s;
    return nullptr;
  }

  base::TempDir dir_{"coverage-eval-"};
  std::string ws_, art_;
  std::shared_ptr<nlohmann::json> bb_ = std::make_shared<nlohmann::json>(nlohmann::json::object());
};

TEST_F(CoverageEvaluatorTest, GateRecordsUnattestedInventoryAndReusesTheRunIndex) {
  std::vector<std::pair<std::string, std::vector<std::string>>> rebuilds;
  auto& cache = contractRulesExactWorktreeIndexes();
  cache.SetRebuildObserver([&](std::string_view k, const std::vector<std::string>& p) {
    rebuilds.emplace_back(std::string(k), p);
  });

  auto first = gate("run-1");
  EXPECT_TRUE(first.Passed) << first.Evidence;
  auto text = base::ReadFile(art_ + "/workspace-rule-coverage.json");
  ASSERT_TRUE(text);
  const auto doc = nlohmann::json::parse(*text);
  EXPECT_EQ(doc["status"], "recorded");
  EXPECT_EQ(doc["certifying"], false);
  EXPECT_EQ(doc["trustClosure"], "unattested");
  EXPECT_NE(doc["summary"].get<std::string>().find("— UNATTESTED:"), std::string::npos);
  auto report = WorkspaceRuleCoverageReportFromJSON(doc);
  ASSERT_TRUE(report);
  const auto* big = row(*report, "big.go");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Status, "oversized");
  EXPECT_EQ(big->Bytes, 1048577);
  EXPECT_TRUE(big->BytesLowerBound);
  EXPECT_TRUE(big->SHA256.empty());
  EXPECT_EQ(doc["sources"][0]["path"], ".git");
  for (auto [path, status, directory] : {std::tuple{".git", "excluded_directory", true},
                                         {"node_modules", "excluded_directory", true},
                                         {"main.go", "supported", false},
                                         {"web/app.ts", "supported", false},
                                         {"tool.raku", "unsupported", false}}) {
    const auto* s = row(*report, path);
    ASSERT_TRUE(s) << path;
    EXPECT_EQ(s->Status, status) << path;
    EXPECT_EQ(s->Directory, directory) << path;
  }
  EXPECT_EQ(row(*report, ".git")->Detail,
            "directory contents excluded by verifier scan policy: .git");
  EXPECT_EQ(row(*report, "tool.raku")->Language, "raku");
  EXPECT_EQ(row(*report, "tool.raku")->Detail, "no installed verifier language pack");
  EXPECT_FALSE(row(*report, "main.go")->IndexGap);
  EXPECT_EQ(report->SourceFiles, 4);
  EXPECT_EQ(report->ExcludedDirectories, 2);
  EXPECT_GT(report->Symbols, 0);
  ASSERT_EQ(rebuilds.size(), 1u);
  EXPECT_EQ(rebuilds[0].first, "full");

  // A second evaluation under another run id: same digest, no index rebuilt.
  auto second = gate("run-2");
  EXPECT_TRUE(second.Passed) << second.Evidence;
  auto again = WorkspaceRuleCoverageReportFromJSON(
      nlohmann::json::parse(*base::ReadFile(art_ + "/workspace-rule-coverage.json")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->SourceInventoryDigest, report->SourceInventoryDigest);
  EXPECT_EQ(rebuilds.size(), 1u);

  // One changed Go source is the only path re-indexed.
  dir_.Write("ws/main.go", "package main\n\nfunc Add(a, b int) int { return b + a }\n");
  auto third = gate("run-3");
  EXPECT_TRUE(third.Passed) << third.Evidence;
  ASSERT_EQ(rebuilds.size(), 2u);
  EXPECT_EQ(rebuilds[1].first, "paths");
  EXPECT_EQ(rebuilds[1].second, std::vector<std::string>{"main.go"});
  cache.SetRebuildObserver(nullptr);
  (void)cache.Invalidate(ws_);
}

TEST_F(CoverageEvaluatorTest, OverlappingFoldersAreRefusedAndWriteNothing) {
  workspaceRuleCoverageEvaluator ev;
  struct Case {
    std::string workdir, artifact, want;
  } cases[] = {
      {ws_, ws_,
       "workspace rule coverage artifact directory \"" + ws_ + "\" is inside workdir \"" + ws_ +
           "\""},
      {ws_, ws_ + "/web",
       "workspace rule coverage artifact directory \"" + ws_ + "/web\" is inside workdir \"" + ws_ +
           "\""},
      {ws_ + "/web", ws_,
       "workspace rule coverage artifact directory \"" + ws_ + "\" contains workdir \"" + ws_ +
           "/web\"; artifact and workdir must not overlap"},
  };
  for (const auto& c : cases) {
    WorkspaceRuleCoverageReport report;
    auto st = evaluateWorkspaceRuleCoverage(
        base::Context::Background(), {.Workdir = c.workdir, .ArtifactDir = c.artifact}, report);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(report, WorkspaceRuleCoverageReport{});
  }
  auto missing = ev.EvaluateWorkspaceRuleCoverage(
      base::Context::Background(), {.Workdir = ws_, .ArtifactDir = dir_.Join("nope")});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().message().starts_with("workspace rule coverage resolve artifact directory: "))
      << missing.error().message();
}

TEST(CoverageInventoryTest, WalkRulesAndDigest) {
  base::TempDir dir{"coverage-walk-"};
  dir.Write("ws/.idea/x.go", "package x\n");
  dir.Write("ws/sub/.idea/y.go", "package y\n");
  dir.Write("ws/exact.go", "package main\n//" + std::string(1048576 - 16, 'x') + "\n");
  dir.Write("ws/notes.txt", "plain\n");
  ASSERT_EQ(::symlink((dir.Join("ws") + "/exact.go").c_str(), dir.Join("ws/link.go").c_str()), 0);
  auto inv = collectWorkspaceRuleCoverageInventory(base::Context::Background(), dir.Join("ws"));
  ASSERT_TRUE(inv) << inv.error().message();
  std::vector<std::string> paths;
  for (const auto& r : inv->Rows) paths.push_back(r.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{".idea", "exact.go", "sub/.idea"}));
  EXPECT_EQ(inv->Rows[0].Detail, "hidden directory contents not scanned");
  EXPECT_EQ(inv->Rows[1].Status, "supported");
  EXPECT_EQ(inv->Rows[1].Bytes, 1048576);
  EXPECT_EQ(inv->Rows[1].SHA256.size(), 71u);
  ASSERT_EQ(inv->Supported.size(), 1u);

  // The digest ignores details and order, and follows every byte.
  auto rows = inv->Rows;
  const std::string d = workspaceCoverageInventoryDigest(rows);
  EXPECT_EQ(d.size(), 71u);
  rows[0].Detail = "other";
  std::swap(rows[0], rows[2]);
  EXPECT_EQ(workspaceCoverageInventoryDigest(rows), d);
  rows[1].SHA256.back() = rows[1].SHA256.back() == '0' ? '1' : '0';
  EXPECT_NE(workspaceCoverageInventoryDigest(rows), d);

  WorkspaceRuleCoverageReport blank;
  blank.SourceFiles = 3;
  EXPECT_EQ(blank.OneLineSummary(),
            "workspace rules coverage recorded for the scanned eligible source set — UNATTESTED: 3 "
            "source files (0 supported, 0 unsupported, 0 unreadable, 0 oversized), 0 excluded "
            "directories (contents not scanned), 0 symbols, 0 rules, 0 provisional, 0 failed, 0 "
            "unknown, 0 zero-rule, 0 opaque dependencies; trust closure: unattested");
}

}  // namespace
}  // namespace tessivane::services
