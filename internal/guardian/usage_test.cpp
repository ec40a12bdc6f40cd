#include "internal/guardian/usage.h"

#include <gtest/gtest.h>

namespace tessivane::guardian {
namespace {

TEST(MemUsageTracker, AddsPerKeyAndModelAndHandsOutCopies) {
  auto t = NewMemUsageTracker();
  t->Record("", "m", 5, 5);
  t->Record("s1", "m", 0, 0);
  EXPECT_EQ(t->Usage("s1"), core::TokenUsage{});
  EXPECT_FALSE(t->Usage("").ByModel.has_value());

  t->Record("s1", "m", 10, 5);
  t->Record("s1", "m", 1, 0);
  t->Record("s1", "", 2, 2);
  auto u = t->Usage("s1");
  EXPECT_EQ(u.TotalInput, 13);
  EXPECT_EQ(u.TotalOutput, 7);
  ASSERT_TRUE(u.ByModel.has_value());
  EXPECT_EQ(u.ByModel->at("m"), (core::ModelTokens{11, 5}));
  EXPECT_EQ(u.ByModel->size(), 1u);

  (*u.ByModel)["m"].Input = 999;
  EXPECT_EQ(t->Usage("s1").ByModel->at("m").Input, 11);

  t->Reset("s1");
  t->Reset("never");
  EXPECT_EQ(t->Usage("s1"), core::TokenUsage{});
}

}  // namespace
}  // namespace tessivane::guardian
