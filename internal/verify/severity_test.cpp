#include "internal/verify/severity.h"

#include <gtest/gtest.h>

namespace tessivane::verify {
namespace {

TEST(ClassifyFinding, Levels) {
  const struct {
    const char* category;
    const char* severity;
    const char* detail;
    int level;
  } cases[] = {
      {"crash", "low", "", 5},
      {"complexity", "high", "", 2},
      {"complexity", "high", "may cause unbounded recursion", 4},
      {"style", "medium", "", 3},
      {"nullability", "low", "Null  pointer dereference when x is nil", 5},
      {"Crash", "", "", 2},
      {"intent", "blocker", "a data\n\trace here", 5},
      {"concurrency", "low", "", 4},
  };
  for (const auto& c : cases) {
    FindingSeverity f = ClassifyFinding(c.category, c.severity, c.detail);
    EXPECT_EQ(f.Level, c.level) << c.category << "/" << c.severity << "/" << c.detail;
    EXPECT_EQ(f.Blocking, c.level >= 3);
    EXPECT_EQ(f.Category, c.category);
  }
}

TEST(AggregateClassifications, Summary) {
  auto empty = AggregateClassifications({});
  EXPECT_EQ(empty.MaxLevel, 0);
  EXPECT_EQ(empty.Level, 0);
  EXPECT_TRUE(empty.Categories.empty());
  EXPECT_EQ(empty.BlockingCount + empty.AdvisoryCount, 0);

  EXPECT_EQ(AggregateClassifications({{"a", 3, true}, {"a", 3, true}}).Level, 4);
  auto capped = AggregateClassifications(
      {{"a", 4, true}, {"b", 4, true}, {"c", 4, true}, {"a", 4, true}, {"d", 1, false}});
  EXPECT_EQ(capped.Level, 5);
  EXPECT_EQ(capped.BlockingCount, 4);
  EXPECT_EQ(capped.AdvisoryCount, 1);
  EXPECT_EQ(capped.Categories, (std::vector<std::string>{"a", "b", "c", "d"}));

  auto primary = AggregateClassifications({{"termination", 4, true}, {"concurrency", 4, true}});
  EXPECT_EQ(primary.PrimaryCategory, "concurrency");
  auto later =
      AggregateClassifications({{"termination", 4, true}, {"concurrency", 4, true}, {"", 5, true}});
  EXPECT_EQ(later.PrimaryCategory, "");
  EXPECT_EQ(later.MaxLevel, 5);
}

}  // namespace
}  // namespace tessivane::verify
