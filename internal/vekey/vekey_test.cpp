#include "internal/vekey/vekey.h"

#include <gtest/gtest.h>

namespace tessivane::vekey {
namespace {

TEST(CacheKeyTest, KindsAndInvalidSegments) {
  struct Case {
    std::string kind, engine, hash, want;
  } cases[] = {
      {"verdict", "v2", "ab", "kx:ve:v2:ab:rules:verdict"},
      {"intent", "v2", "ab", "kx:ve:v2:ab:rules:intent"},
      {"spec", "v2", "ab", "kx:ve:v2:ab:spec:payload"},
      {"response", "v2", "ab", "kx:ve:v2:ab:response:payload"},
      {"rule:r1", "v2", "ab", "kx:ve:v2:ab:rules:rule:r1"},
      {"rule:", "v2", "ab", ""},
      {"rule:a b", "v2", "ab", ""},
      {"extraction", "v2", "ab", ""},
      {"verdict", " ", "ab", ""},
      {"verdict", "v2", "a:b", ""},
      {"verdict", "v2", "a\nb", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CacheKey(c.kind, c.engine, c.hash), c.want)
        << c.kind << "|" << c.engine << "|" << c.hash;
  }
}

}  // namespace
}  // namespace tessivane::vekey
