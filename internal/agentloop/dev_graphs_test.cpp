#include "internal/agentloop/dev_graphs.h"

#include <gtest/gtest.h>

#include "internal/agentloop/embedded_files.h"
#include "internal/agentloop/loop_library.h"
#include "internal/agentloop/loop_spec.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

// A fresh folder per call, removed when the test program ends: parallel test runs never share it.
std::string tempDir(const std::string& name) {
  static std::vector<std::unique_ptr<base::TempDir>> keep;
  keep.push_back(std::make_unique<base::TempDir>("devgraphs-" + name + "-"));
  return keep.back()->path();
}

TEST(DevelopmentGraphs, EmbeddedSetIsSortedAndRoundTrips) {
  auto files = developmentGraphFiles();
  ASSERT_EQ(files.size(), 22u);
  for (size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
  const std::string dir = tempDir("roundtrip");
  ASSERT_TRUE(base::MkdirAll(dir));
  for (const auto& f : files) {
    SCOPED_TRACE(std::string(f.path));
    const std::string path = base::filepath::Join({dir, std::string(base::filepath::Base(f.path))});
    if (f.path.starts_with("devgraphs/library/")) {
      auto spec = ParseLoopSpec(f.data);
      ASSERT_TRUE(spec) << spec.error().message();
      EXPECT_TRUE(IsDevelopmentGraph(&*spec));
      ASSERT_TRUE(SaveLoopSpec(*spec, path));
      auto back = LoadLoopSpec(path);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_TRUE(sameDevelopmentDefinition(*back, *spec));
      EXPECT_TRUE(IsDevelopmentGraph(&*back));
      auto byID = DevelopmentGraphSpec(spec->ID);
      ASSERT_TRUE(byID);
      EXPECT_TRUE(sameDevelopmentDefinition(*byID, *spec));
    } else {
      ASSERT_TRUE(base::WriteFile(path, f.data));
      auto flow = LoadFlowSpec(path);
      ASSERT_TRUE(flow) << flow.error().message();
      ASSERT_TRUE(SaveFlowSpec(*flow, path));
      auto back = LoadFlowSpec(path);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_TRUE(sameDevelopmentDefinition(*back, *flow));
      EXPECT_TRUE(IsDevelopmentFlow(&*back));
    }
  }
}

TEST(DevelopmentGraphs, InstallWritesOnceAndKeepsExistingFiles) {
  const std::string dir = tempDir("install");
  ASSERT_TRUE(base::MkdirAll(base::filepath::Join({dir, "flows"})));
  const std::string wrapA = base::filepath::Join({dir, "flows", "wrap-a.yaml"});
  ASSERT_TRUE(base::WriteFile(wrapA, "mine\n"));
  auto st = InstallDevelopmentGraphs(dir);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(base::ReadFile(wrapA).value(), "mine\n");

  auto flows = NewFlowLibrary(base::filepath::Join({dir, "flows"}));
  auto loops = NewLoopLibrary(base::filepath::Join({dir, "library"}));
  ASSERT_TRUE(flows && loops);
  auto check = flows->Get("browser-ui-check");
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_FALSE(check->Builtin);
  EXPECT_TRUE(IsDevelopmentFlow(&*check));
  auto listed = loops->List();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 13u);

  // A second installation writes nothing: every file keeps its content and time.
  std::vector<std::pair<std::string, base::FileInfo>> before;
  for (const auto* sub : {"flows", "library"}) {
    auto entries = base::ReadDir(base::filepath::Join({dir, sub}));
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) {
      auto p = base::filepath::Join({dir, sub, e.name});
      before.emplace_back(p, base::Stat(p).value());
    }
  }
  ASSERT_EQ(before.size(), 22u);
  ASSERT_TRUE(InstallDevelopmentGraphs(dir));
  for (const auto& [p, info] : before) {
    auto now = base::Stat(p);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->mtime, info.mtime) << p;
    EXPECT_EQ(now->size, info.size) << p;
  }

  // Moving one node on the canvas makes the loop an ordinary user loop.
  auto loop = loops->Get("call-hello");
  ASSERT_TRUE(loop);
  EXPECT_TRUE(IsDevelopmentGraph(&*loop));
  loop->Nodes[1].Position = NodePositionYAML{5, 5};
  EXPECT_FALSE(IsDevelopmentGraph(&*loop));
  loop->Nodes[1].Position.reset();
  loop->ID = "Call-Hello";
  EXPECT_FALSE(IsDevelopmentGraph(&*loop));
  EXPECT_FALSE(IsDevelopmentGraph(nullptr));
}

}  // namespace
}  // namespace tessivane::agentloop
