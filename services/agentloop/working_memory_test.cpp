#include "services/agentloop/working_memory.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir.h"
#include "services/agentloop/run_lock.h"

namespace tessivane::services {
namespace {

TEST(WorkingMemoryBlock, EmptyWritableCoderBlock) {
  WorkingMemory wm;
  const std::string b = workingMemoryBlock("coder", {{"node", "t1.code"}}, &wm, true);
  EXPECT_TRUE(
      b.starts_with("## SWARM WORKING MEMORY — shared, in-memory, survives across nodes "
                    "and recovery laps\nYou are node `t1.code` (role: coder)."));
  EXPECT_NE(b.find("  nodes.t1.code.<field>  — YOUR private scratch namespace\nWrite with the "
                   "tools memory_set(key,value)"),
            std::string::npos);
  EXPECT_TRUE(b.ends_with("\nCurrent working memory: (empty — you're first to write)\n")) << b;
  const std::string ro = workingMemoryBlock(" ", nlohmann::json::object(), nullptr, false);
  EXPECT_NE(ro.find("You are node `this-node` (role: agent)."), std::string::npos);
  EXPECT_NE(ro.find("(This is your READ-ONLY view"), std::string::npos);
}

TEST(WorkingMemoryBlock, Rendering) {
  WorkingMemory wm;
  wm.Set("goal", "g");
  wm.Set("input_context", "ctx");
  EXPECT_EQ(renderWorkingMemoryForNode(&wm, {{"task_scoped", " TRUE "}}), "");
  EXPECT_EQ(renderWorkingMemoryForNode(&wm, {{"task_scoped", false}}),
            "- goal: g\n- input_context: ctx\n");
  wm.Set("b", "line one\nline two\n");
  wm.Set("a", "  padded  ");
  wm.Set("Z", "upper");
  EXPECT_EQ(renderWorkingMemoryForNode(&wm, {{"task_scoped", true}}),
            "- Z: upper\n- a:   padded  \n- b:\n    line one\n    line two\n");
}

TEST(RunOwnership, OneHolderPerRunFolder) {
  base::TempDir dir("run-lock-");
  std::mutex mu;
  OwnedRun first{.ID = "r1", .RunDir = dir.path()};
  OwnedRun second{.ID = "r1", .RunDir = dir.path()};
  ASSERT_TRUE(claimRunOwnership(mu, &first));
  ASSERT_TRUE(claimRunOwnership(mu, &first));  // idempotent while held
  auto st = claimRunOwnership(mu, &second);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agentloop: run r1 is active in another Tessivane process");
  releaseRunOwnership(mu, &first);
  EXPECT_TRUE(claimRunOwnership(mu, &second));
  OwnedRun incomplete{.ID = "r2"};
  EXPECT_EQ(claimRunOwnership(mu, &incomplete).error().message(),
            "agentloop: cannot claim ownership of an incomplete run");
  OwnedRun gone{.ID = "r3", .RunDir = dir.Join("missing")};
  auto g = claimRunOwnership(mu, &gone);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().message().starts_with("agentloop: acquire run ownership: open "));
}

}  // namespace
}  // namespace tessivane::services
