#include "services/agentloop/workspace_coverage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/json_fwd.h"
#include "internal/base/temp_dir.h"

namespace tessivane::services {
namespace {

class fixedCoverageEvaluator : public WorkspaceRuleCoverageEvaluator {
 public:
  WorkspaceRuleCoverageReport returned;
  base::Result<WorkspaceRuleCoverageReport> EvaluateWorkspaceRuleCoverage(
      const base::Context&, const WorkspaceRuleCoverageRequest&) override {
    return returned;
  }
};

class CoverageGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = dir_.Join("ws");
    art_ = dir_.Join("art");
    ASSERT_TRUE(base::MkdirAll(ws_));
    ASSERT_TRUE(base::MkdirAll(art_));
    ASSERT_TRUE(base::WriteFile(art_ + "/cache.db", "c"));
    auto& r = ev_->returned;
    r = WorkspaceRuleCoverageReport{};
    r.CoverageSchemaVersion = 2;
    r.RequestedWorkdir = r.Workdir = ws_;
    r.ArtifactPath = art_ + "/coverage.json";
    r.CachePath = art_ + "/cache.db";
    r.Status = "recorded";
    r.TrustClosure = "unattested";
    r.Summary = "Trust closure: UNATTESTED";
    r.Sources = {
        {.Path = "a.go", .Status = "unsupported"},
        {.Path = "b.rb", .Status = "unsupported", .Detail = "no grammar"},
        {.Path = "vendor", .Status = "excluded_directory", .Directory = true, .IndexGap = true}};
    r.SourceFiles = 2;
    r.UnsupportedFiles = 2;
    r.ExcludedDirectories = 1;
    r.IndexGapFiles = 1;
    r.SourceInventoryDigest = workspaceCoverageInventoryDigest(r.Sources);
  }
  void persist(const WorkspaceRuleCoverageReport& r) {
    auto text = base::Marshal(base::Json(ToJSON(r)), {.indent = true});
    ASSERT_TRUE(text);
    ASSERT_TRUE(base::WriteFile(art_ + "/coverage.json", *text));
  }
  agentloop::ValidationResult run() {
    workspaceRuleCoverageValidator v;
    v.evaluator = ev_;
    auto node = std::make_shared<agentloop::Node>(agentloop::Node{.ID = "cov"});
    auto r = v.Validate(
        base::Context::Background(),
        {.RunID = "r1", .Workdir = ws_, .ArtifactDir = art_, .Node = node, .Blackboard = bb_});
    EXPECT_TRUE(r);
    EXPECT_EQ(r->Name, "workspace_rule_coverage");
    return *r;
  }
  base::TempDir dir_{"coverage-"};
  std::string ws_, art_;
  std::shared_ptr<fixedCoverageEvaluator> ev_ = std::make_shared<fixedCoverageEvaluator>();
  std::shared_ptr<nlohmann::json> bb_ = std::make_shared<nlohmann::json>(nlohmann::json::object());
};

TEST_F(CoverageGateTest, RecordedReportPassesUnattested) {
  persist(ev_->returned);
  auto r = run();
  EXPECT_TRUE(r.Passed) << r.Evidence;
  EXPECT_TRUE(
      r.Evidence.starts_with("Workspace rules coverage recorded — UNATTESTED. This "
                             "diagnostic artifact does not certify"));
  EXPECT_EQ((*bb_)["rule-coverage:cov"]["status"], "recorded");
}

TEST_F(CoverageGateTest, DefectsFail) {
  const std::string prefix = "Workspace rules coverage was not recorded — UNATTESTED: ";
  struct Case {
    std::string name;
    std::function<void(WorkspaceRuleCoverageReport& returned, WorkspaceRuleCoverageReport& kept)>
        edit;
    std::string reason;
  } cases[] = {
      {"detail differs",
       [](auto&, auto& kept) {
         kept.Sources[1].Detail = "other";
         kept.SourceInventoryDigest = workspaceCoverageInventoryDigest(kept.Sources);
       },
       "persisted coverage evidence does not match the returned coverage report"},
      {"artifact is the folder", [&](auto& ret, auto&) { ret.ArtifactPath = art_; },
       "coverage evidence artifact \"" + art_ + "\" is not a regular file"},
      {"requested workspace missing", [](auto& ret, auto&) { ret.RequestedWorkdir = ""; },
       "coverage report omitted the requested workspace"},
      {"certifying", [](auto& ret, auto&) { ret.Certifying = true; },
       "coverage report claimed certification; this visible node must remain UNATTESTED"},
      {"counts", [](auto& ret, auto&) { ret.IndexGapFiles = 0; },
       "coverage report aggregate counts do not match its source inventory"},
      {"summary", [](auto& ret, auto&) { ret.Summary = "all good"; },
       "coverage report summary must explicitly state that trust closure is unattested"},
  };
  for (const auto& c : cases) {
    SetUp();
    WorkspaceRuleCoverageReport kept = ev_->returned;
    c.edit(ev_->returned, kept);
    persist(kept);
    auto r = run();
    EXPECT_FALSE(r.Passed) << c.name;
    EXPECT_EQ(r.Evidence, prefix + c.reason) << c.name;
  }

  // A link inside the folder leading out of it.
  SetUp();
  ASSERT_TRUE(base::WriteFile(dir_.Join("outside.json"), "{}"));
  ASSERT_EQ(::symlink(dir_.Join("outside.json").c_str(), (art_ + "/link.json").c_str()), 0);
  ev_->returned.ArtifactPath = art_ + "/link.json";
  auto r = run();
  EXPECT_EQ(r.Evidence, prefix + "coverage evidence artifact \"" + art_ +
                            "/link.json\" is outside the run artifact directory");

  workspaceRuleCoverageValidator none;
  auto n = none.Validate(base::Context::Background(), {.Workdir = ws_, .ArtifactDir = art_});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Evidence, prefix + "evaluator is not configured; no coverage evidence was recorded");
}

}  // namespace
}  // namespace tessivane::services
