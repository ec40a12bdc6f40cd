#include "internal/dirwalk/dirwalk.h"

#include <gtest/gtest.h>

namespace tessivane::dirwalk {
namespace {

TEST(UpToTest, Chains) {
  struct Case {
    std::string dir, root;
    std::vector<std::string> want;
  } cases[] = {
      {"/r/a/b", "/r", {"/r/a/b", "/r/a", "/r"}},
      {"/r/a/b/", "/r/./", {"/r/a/b", "/r/a", "/r"}},
      {"/r", "/r", {"/r"}},
      {"/elsewhere/x", "/r", {"/r"}},
      {"/r/../q", "/r", {"/r"}},
      {"r/a", "r", {"r/a", "r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(UpTo(c.dir, c.root), c.want) << c.dir << " " << c.root;
}

}  // namespace
}  // namespace tessivane::dirwalk
