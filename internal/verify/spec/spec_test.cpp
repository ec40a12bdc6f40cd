#include "internal/verify/spec/spec.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace tessivane::verify::spec {
namespace {

TEST(BoundedContext, TrimsAndCutsAtCharacters) {
  EXPECT_EQ(BoundedContext("  abc  ", 10), "abc");
  EXPECT_EQ(BoundedContext("h\xc3\xa9llo", 2), "h\n[context truncated: 1 of 6 bytes shown]");
  EXPECT_EQ(BoundedContext("abcdef", 0), "\n[context truncated: 0 of 6 bytes shown]");
  EXPECT_EQ(BoundedContext("abcdef", 6), "abcdef");
}

TEST(CallerContext, Json) {
  CallerContext c;
  c.Upstream.push_back({"main", "", "", 12, "if ok"});
  c.UpstreamRecorded = 1;
  EXPECT_EQ(*base::Marshal(ToJson(c)),
            R"({"upstream":[{"caller":"main","line":12,"guard":"if ok"}],"upstream_recorded":1})");
}

}  // namespace
}  // namespace tessivane::verify::spec
