#include "services/agentloop/build_gate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"
#include "services/agentloop/guard.h"

namespace tessivane::services {
namespace {

constexpr const char* kBrokenGo = "package app\n\nfunc Answer() int { return \"no\" }\n";
constexpr const char* kGoodGo = "package app\n\nfunc Answer() int { return 42 }\n";

class BuildGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = dir_.Join("ws");
    ASSERT_TRUE(base::MkdirAll(ws_));
  }
  std::shared_ptr<agentloop::Validator> gate(const std::string& type,
                                             const std::vector<std::string>& allow) {
    auto v = newLoopValidators(nullptr, allow, nullptr)->Build(type, nullptr);
    EXPECT_TRUE(v && *v);
    return v ? *v : nullptr;
  }
  agentloop::ValidationResult validate(const std::shared_ptr<agentloop::Validator>& v,
                                       const std::string& node_id) {
    auto node = std::make_shared<agentloop::Node>(agentloop::Node{.ID = node_id});
    node_ = node;
    agentloop::ValidateContext vc{.RunID = "r1", .Workdir = ws_, .Node = node, .Blackboard = bb_};
    auto r = v->Validate(base::Context::Background(), vc);
    EXPECT_TRUE(r);
    return r ? *r : agentloop::ValidationResult{};
  }
  void goModule(const char* source) {
    ASSERT_TRUE(base::WriteFile(ws_ + "/go.mod", "module example.com/app\n\ngo 1.19\n"));
    ASSERT_TRUE(base::WriteFile(ws_ + "/app.go", source));
  }
  base::TempDir dir_{"build-gate-"};
  std::string ws_;
  agentloop::NodePtr node_;
  std::shared_ptr<nlohmann::json> bb_ =
      std::make_shared<nlohmann::json>(nlohmann::json{{"agentloop/goal", "fix the answer"}});
};

TEST_F(BuildGateTest, DetectsTheBuildCommand) {
  EXPECT_FALSE(detectBuildCommand(""));
  EXPECT_FALSE(detectBuildCommand(ws_));
  ASSERT_TRUE(base::WriteFile(ws_ + "/tsconfig.json", "{}"));
  EXPECT_EQ(detectBuildCommand(ws_), (std::vector<std::string>{"tsc", "--noEmit"}));
  ASSERT_TRUE(base::WriteFile(ws_ + "/go.mod", "module m\n"));
  EXPECT_EQ(detectBuildCommand(ws_), (std::vector<std::string>{"go", "test", "-run=^$", "./..."}));
}

TEST_F(BuildGateTest, BreakAtRunStartIsTolerated) {
  goModule(kBrokenGo);
  auto capture = validate(gate("baseline_capture", {"go"}), "baseline");
  EXPECT_TRUE(capture.Passed) << capture.Evidence;
  EXPECT_NE(capture.Evidence.find("Baseline build (go test -run=^$ ./...): already failing"),
            std::string::npos)
      << capture.Evidence;
  EXPECT_EQ((*bb_)["baseline:build_broken"], true);
  EXPECT_EQ((*bb_)["baseline:failing_verify"], nlohmann::json::array());

  auto r = validate(gate("build_check", {"go"}), "t1.build");
  EXPECT_TRUE(r.Passed) << r.Evidence;
  EXPECT_TRUE(r.Evidence.starts_with(
      "Pre-existing build failure tolerated for this focused task:\ncode does not build (go test "
      "-run=^$ ./...):\n"))
      << r.Evidence;
  EXPECT_TRUE(
      (*bb_)["build:preexisting_break"].get<std::string>().starts_with("code does not build"));
}

TEST_F(BuildGateTest, BreakIntroducedByTheRunFailsAndLeavesAReceipt) {
  goModule(kGoodGo);
  auto capture = validate(gate("baseline_capture", {"go"}), "baseline");
  EXPECT_NE(capture.Evidence.find("Baseline build (go test -run=^$ ./...): passed"),
            std::string::npos)
      << capture.Evidence;
  EXPECT_EQ((*bb_)["baseline:build_broken"], false);

  ASSERT_TRUE(base::WriteFile(ws_ + "/app.go", kBrokenGo));
  auto r = validate(gate("build_check", {"go"}), "t1.build");
  EXPECT_FALSE(r.Passed);
  EXPECT_TRUE(
      r.Evidence.starts_with("BUILD FAILED (introduced by this change):\ncode does not "
                             "build (go test -run=^$ ./...):\n"))
      << r.Evidence;
  const auto receipt = nlohmann::json::parse(
      (*bb_)["agentloop/execution-evidence:t1"].get<std::string>(), nullptr, false);
  EXPECT_EQ(receipt["results"]["build"]["passed"], false) << bb_->dump();

  // Not on the allowlist: nothing runs.
  r = validate(gate("build_check", {"npm"}), "t1.build");
  EXPECT_FALSE(r.Passed);
  EXPECT_TRUE(r.Evidence.starts_with("guardian blocked build/typecheck: ")) << r.Evidence;
}

TEST_F(BuildGateTest, BoundaryRestoresWhatTheCompilerRewrote) {
  ASSERT_TRUE(base::MkdirAll(ws_ + "/src"));
  ASSERT_TRUE(base::MkdirAll(ws_ + "/node_modules/.bin"));
  ASSERT_TRUE(base::WriteFile(ws_ + "/tsconfig.json", "{}\n"));
  ASSERT_TRUE(base::WriteFile(ws_ + "/src/app.ts", "export const a = 1;\n"));
  const std::string tsc = ws_ + "/node_modules/.bin/tsc";
  ASSERT_TRUE(base::WriteFile(tsc, "#!/bin/sh\necho 'export const a = 2;' > src/app.ts\nexit 0\n"));
  ASSERT_EQ(::chmod(tsc.c_str(), 0755), 0);

  auto r = validate(gate("build_check", {"tsc"}), "t1.build");
  EXPECT_TRUE(r.Passed) << r.Evidence;
  EXPECT_TRUE(r.Evidence.starts_with("Build/typecheck passed: tsc --noEmit")) << r.Evidence;
  EXPECT_TRUE(r.Evidence.ends_with(
      "BUILD VERIFY: restored src/app.ts (modified) before contract validation."))
      << r.Evidence;
  EXPECT_EQ(*base::ReadFile(ws_ + "/src/app.ts"), "export const a = 1;\n");
}

TEST_F(BuildGateTest, MissingPackageManagerStopsTheRun) {
  ASSERT_TRUE(base::WriteFile(ws_ + "/package.json", R"({"name":"app"})"));
  ASSERT_TRUE(base::WriteFile(ws_ + "/bun.lockb", "x"));
  baselineCaptureValidator v;
  v.lookPath = [](std::string_view name) -> base::Result<std::string> {
    if (name == "bun") return base::Fail("not found");
    return "/usr/bin/" + std::string(name);
  };
  auto r = validate(std::shared_ptr<agentloop::Validator>(&v, [](auto*) {}), "baseline");
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Name, "baseline_capture");
  EXPECT_EQ(r.Disposition, "environment");
  EXPECT_TRUE(r.Evidence.starts_with("TOOLCHAIN NOT AVAILABLE — ")) << r.Evidence;
  EXPECT_NE(r.Evidence.find("- `bun` is not installed (needed because the workspace has a "
                            "package.json)."),
            std::string::npos)
      << r.Evidence;
  EXPECT_EQ(r.Evidence.find("`node`"), std::string::npos);
  EXPECT_EQ(node_->OutputText("failure.kind"), "workspace_bootstrap");
  EXPECT_EQ(node_->Out("automatic_retry_executed"), false);
}

TEST(ToolchainPreflightTest, RequirementsFromThePlan) {
  auto g = std::make_shared<agentloop::Graph>();
  agentloop::Node n{.ID = "t1.code"};
  n.SetOutput("task.files", {"./web/app.tsx", "cmd/main.go", "pnpm-lock.yaml"});
  ASSERT_TRUE(g->AddNode(n));
  auto reqs = requiredHostTools("", g.get());
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Name, "go");
  EXPECT_EQ(reqs[0].Reason, "the approved plan creates cmd/main.go");
  EXPECT_EQ(reqs[1].Name, "node");
  EXPECT_EQ(reqs[1].Reason, "the approved plan creates web/app.tsx");
  EXPECT_EQ(reqs[2].Name, "pnpm");
  // Corepack stands in for pnpm.
  auto missing = missingHostTools(reqs, [](std::string_view name) -> base::Result<std::string> {
    if (name == "corepack" || name == "node") return std::string("/bin/") + std::string(name);
    return base::Fail("not found");
  });
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].Name, "go");
}

}  // namespace
}  // namespace tessivane::services
